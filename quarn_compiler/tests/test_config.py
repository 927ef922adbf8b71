"""Config construction, presets and their legacy aliases, ip_core, text,
equality and copy."""
import copy
import math
import warnings

import pytest

from quarn_compiler import Config

FIELDS = ["name", "num_cores", "block_size", "tensor_ram_depth", "tensor_descriptor_count", "weight_store_depth",
          "accum_store_depth", "cell_state_depth", "clamp_store_depth", "max_read_size", "io_size", "program_size",
          "core_instrs_size", "clock_mhz", "fabric", "num_paf", "features"]


def values(config):
    return {f: getattr(config, f) for f in FIELDS}


def test_constructor_defaults():
    assert values(Config(2, 32)) == {
        "name": None, "num_cores": 2, "block_size": 32, "tensor_ram_depth": 4096, "tensor_descriptor_count": 64,
        "weight_store_depth": 512, "accum_store_depth": 1024, "cell_state_depth": 512, "clamp_store_depth": 32,
        "max_read_size": 16, "io_size": 32, "program_size": 512, "core_instrs_size": 2048, "clock_mhz": None,
        "fabric": "Agilex", "num_paf": 4, "features": ["fp32pw", "fp8", "pw", "slice", "dynweights"],
    }


def test_constructor_takes_every_field_by_position_and_keyword():
    given = [3, 64, "n", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0.1, "Versal", 7, ("pw", "pw")]
    by_position = Config(*given)
    by_keyword = Config(**dict(zip(["num_cores", "block_size", "name", "tensor_ram_depth", "tensor_descriptor_count",
                                    "weight_store_depth", "accum_store_depth", "cell_state_depth",
                                    "clamp_store_depth", "max_read_size", "io_size", "program_size",
                                    "core_instrs_size", "clock_mhz", "fabric", "num_paf", "features"], given)))
    for config in (by_position, by_keyword):
        assert values(config) == {
            "name": "n", "num_cores": 3, "block_size": 64, "tensor_ram_depth": 1, "tensor_descriptor_count": 2,
            "weight_store_depth": 3, "accum_store_depth": 4, "cell_state_depth": 5, "clamp_store_depth": 6,
            "max_read_size": 7, "io_size": 8, "program_size": 9, "core_instrs_size": 10,
            "clock_mhz": 0.10000000149011612, "fabric": "Versal", "num_paf": 7, "features": ["pw", "pw"],
        }


def test_constructor_stores_without_validating():
    c = Config(0, 3, name="", fabric="agilex", num_paf=100, features="pw", clock_mhz=1e300,
               tensor_ram_depth=True, io_size=2**64 - 1)
    assert (c.num_cores, c.block_size, c.name, c.fabric, c.num_paf) == (0, 3, "", "agilex", 100)
    assert c.features == ["p", "w"]
    assert c.clock_mhz == math.inf
    assert (c.tensor_ram_depth, c.io_size) == (1, 2**64 - 1)
    assert Config(2, 32, name=None, clock_mhz=None).name is None


COMMON = {"tensor_ram_depth": 4096, "accum_store_depth": 1024, "cell_state_depth": 512, "clamp_store_depth": 32,
          "max_read_size": 16, "io_size": 32}
AGILEX = ["fp32pw", "pw", "slice", "dynweights"]
VERSAL = ["fp32pw", "fp8", "pw", "slice", "dynweights"]
# preset, alias, name, cores, block, descriptors, weights, program, instrs, paf, clock, fabric, features
PRESETS = [
    ("bittware_ia420f_c6b32", "ia_420f_c6b32", "bittware-ia420f-c6b32", 6, 32, 64, 512, 512, 2048, 3, 320.0,
     "Agilex", AGILEX),
    ("bittware_ia840f_c3b64", "ia_840f_c3b64", "bittware-ia840f-c3b64", 3, 64, 64, 512, 512, 2048, 4, 320.0,
     "Agilex", AGILEX),
    ("bittware_ia840f_c2b64d", "ia_840f_c2b64d", "bittware-ia840f-c2b64d", 2, 64, 64, 1024, 512, 2048, 4, 320.0,
     "Agilex", AGILEX),
    ("napatech_nt400d11_c6b32", "nt400d11_c6b32", "napatech-nt400d11-c6b32", 6, 32, 64, 512, 512, 2048, 3, 320.0,
     "Agilex", AGILEX),
    ("amd_v80_c6b32", "v80_c6b32", "amd-v80-c6b32", 6, 32, 16, 4096, 1024, 4096, 4, 300.0, "Versal", VERSAL),
    ("amd_v80ll_c6b32", "v80ll_c6b32", "amd-v80ll-c6b32", 6, 32, 16, 4096, 1024, 4096, 4, 330.0, "Versal", VERSAL),
    ("silicom_artena_c8b32", "artena_c8b32", "silicom-artena-c8b32", 8, 32, 16, 4096, 1024, 4096, 4, 265.0,
     "Versal", VERSAL),
    ("silicom_artena_c8b32lstm", "artena_c8b32lstm", "silicom-artena-c8b32lstm", 8, 32, 8, 4096, 1024, 4096, 4,
     290.0, "Versal", []),
    ("silicom_fb4cgg3_c3b32", "fb4cgg3_c3b32", "silicom-fb4cgg3-c3b32", 3, 32, 16, 4096, 512, 2048, 4, 130.0,
     "Ultrascale", ["fp8", "pw", "slice"]),
]


@pytest.mark.parametrize("row", PRESETS, ids=[r[0] for r in PRESETS])
def test_presets(row):
    preset, alias, name, cores, block, descriptors, weights, program, instrs, paf, clock, fabric, features = row
    expected = {"name": name, "num_cores": cores, "block_size": block, "tensor_descriptor_count": descriptors,
                "weight_store_depth": weights, "program_size": program, "core_instrs_size": instrs,
                "num_paf": paf, "clock_mhz": clock, "fabric": fabric, "features": features, **COMMON}
    made = getattr(Config, preset)()
    assert values(made) == expected
    assert getattr(Config(1, 1), preset)() == made  # also callable on an instance
    assert getattr(Config, preset)() is not made  # a new object every call

    with pytest.warns(DeprecationWarning) as caught:
        legacy = getattr(Config, alias)()
    assert [str(w.message) for w in caught] == [
        f"quarn_compiler.Config.{alias}() has been deprecated. Use quarn_compiler.Config.{preset}() instead."]
    assert caught[0].filename == __file__  # attributed to the caller
    assert values(legacy) == expected


def test_alias_under_error_filter_raises_and_returns_nothing():
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match="ia_840f_c3b64"):
            Config.ia_840f_c3b64()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert Config.ia_840f_c3b64() == Config.bittware_ia840f_c3b64()


def test_docstrings():
    assert Config.__doc__ == (
        "A Quarn accelerator configuration.\n\n"
        "Each Quarn bitstream contains a specific configuration of the Quarn accelerator, e.g. number of\n"
        "cores, size of each core, etc. :class:`Program` s need to be compiled for the accelerator\n"
        "configuration that they will be run on.\n\n"
        "For the bitstreams included in the Quarn SDK, use the preset configs\n"
        ":meth:`bittware_ia420f_c6b32`, :meth:`bittware_ia840f_c3b64`, :meth:`bittware_ia840f_c2b64d`,\n"
        ":meth:`napatech_nt400d11_c6b32`, :meth:`amd_v80_c6b32`, :meth:`amd_v80ll_c6b32`,\n"
        ":meth:`silicom_artena_c8b32`, :meth:`silicom_artena_c8b32lstm`. ")
    assert Config.silicom_artena_c8b32lstm.__doc__ == (
        "silicom_artena_c8b32lstm() -> Config\n\n"
        "Artena configuration with 8 cores and block size 32, with deep weight stores, with support\n"
        "for LSTM models only\n\n"
        "Supports up to 34M parameters")
    assert Config.ia_840f_c3b64.__doc__ == (
        "ia_840f_c3b64() -> Config\n\nLegacy synonym for :func:`bittware_ia840f_c3b64`.\n\nWarning:\n"
        "    This method has been deprecated. Use\n    :func:`quarn_compiler.Config.bittware_ia840f_c3b64` instead.")
    assert Config.ia_420f_c6b32.__doc__.startswith(
        "ia_420f_c6b32() -> Config\n\nLegacy synonym for :func:`bittware_ia420f_c6b32`.\n\nWarning:\n\n    This")
    assert "\n   This method has been deprecated. Use\n   :func:`quarn_compiler.Config.napatech_nt400d11_c6b32` " \
           "instead." in Config.nt400d11_c6b32.__doc__
    assert Config.ip_core.__doc__ == ("ip_core(num_cores: int, block_size: int) -> Config\n\n"
                                      "Generate a Quarn IP Core configuration with a given number of cores and "
                                      "block size")
    assert Config.save.__doc__ == "save(json_path: str) -> None\n\nSave a hardware configuration to a JSON file"
    assert Config.load.__doc__.endswith("check that the version matches the current version\n")
    assert Config.__copy__.__doc__ is None


def test_ip_core():
    assert values(Config.ip_core(4, 32)) == {
        "name": "agilex-ip-c4b32", "num_cores": 4, "block_size": 32, "tensor_ram_depth": 4096,
        "tensor_descriptor_count": 1024, "weight_store_depth": 512, "accum_store_depth": 1024,
        "cell_state_depth": 512, "clamp_store_depth": 32, "max_read_size": 16, "io_size": 32,
        "program_size": 512, "core_instrs_size": 2048, "clock_mhz": None, "fabric": "Agilex", "num_paf": 4,
        "features": ["fp32pw", "pw", "slice", "dynweights"],
    }
    assert Config.ip_core(block_size=3, num_cores=0).name == "agilex-ip-c0b3"
    assert Config.ip_core(2**64 - 1, 1).name == "agilex-ip-c18446744073709551615b1"


def test_text():
    assert str(Config(2, 32)) == (
        "HwConfig { name: None, num_cores: 2, tensor_ram_depth: 4096, tensor_descriptor_count: 64, "
        "weight_store_depth: 512, accum_store_depth: 1024, cell_state_depth: 512, clamp_store_depth: 32, "
        "num_paf: 4, block_size: 32, max_read_size: 16, io_size: 32, fabric: Agilex, program_size: 512, "
        "core_instrs_size: 2048, clock_mhz: None, features: HwFeaturesStatic([Fp32PwFeature, Fp8Feature, "
        "PwFeature, SliceFeature, DynWeightsFeature]), backend_kind: Hardware }")
    assert str(Config.bittware_ia420f_c6b32()) == (
        'HwConfig { name: Some("bittware-ia420f-c6b32"), num_cores: 6, tensor_ram_depth: 4096, '
        "tensor_descriptor_count: 64, weight_store_depth: 512, accum_store_depth: 1024, cell_state_depth: 512, "
        "clamp_store_depth: 32, num_paf: 3, block_size: 32, max_read_size: 16, io_size: 32, fabric: Agilex, "
        "program_size: 512, core_instrs_size: 2048, clock_mhz: Some(320.0), features: HwFeaturesStatic("
        "[Fp32PwFeature, PwFeature, SliceFeature, DynWeightsFeature]), backend_kind: Hardware }")
    odd = Config(1, 1, name='a"b\\c\n', clock_mhz=0.1, fabric="Ultrascale", features=["pw", "Fp8", ""])
    text = str(odd)
    assert text.startswith('HwConfig { name: Some("a\\"b\\\\c\\n"), ')
    assert ", fabric: Ultrascale, " in text
    assert ", clock_mhz: Some(0.1), " in text
    assert 'features: HwFeaturesStatic([PwFeature, UnknownFeature("Fp8"), UnknownFeature("")]), ' in text
    assert repr(odd).startswith("<Config object at 0x")  # no representation of its own


def test_equality():
    assert Config(2, 32, features=["pw", "slice"]) == Config(2, 32, features=["slice", "pw", "pw"])
    assert Config(2, 32, features=["pw", "x"]) != Config(2, 32, features=["pw", "y"])
    assert Config(2, 32) != Config(2, 32, name="")
    assert Config(2, 32, name="") == Config(2, 32, name="")
    assert Config(2, 32, clock_mhz=300) == Config(2, 32, clock_mhz=300.0)
    assert Config(2, 32, clock_mhz=300) != Config(2, 32)
    assert Config(2, 32, fabric="Versal") != Config(2, 32)
    for field in FIELDS[1:13] + ["num_paf"]:
        assert Config(**{"num_cores": 2, "block_size": 32, field: 7}) != \
            Config(**{"num_cores": 2, "block_size": 32, field: 8}), field
    nan = Config(2, 32, clock_mhz=float("nan"))
    assert nan != nan and not (nan == nan)
    assert Config(2, 32) != 5 and not (Config(2, 32) == 5)
    c = Config(2, 32)
    assert (c == c) and not (c != c)


def test_ordering_and_hash_are_refused():
    for compare in (lambda a, b: a < b, lambda a, b: a <= b, lambda a, b: a > b, lambda a, b: a >= b):
        with pytest.raises(NotImplementedError, match="^Config only supports == and != comparisons$"):
            compare(Config(2, 32), Config(2, 32))
        with pytest.raises(TypeError, match="not supported"):
            compare(Config(2, 32), 5)
    with pytest.raises(TypeError, match="unhashable"):
        hash(Config(2, 32))


def test_unknown_fabric_is_stored_but_refused_by_conversions(tmp_path):
    c = Config(2, 32, fabric="agilex")
    assert c.fabric == "agilex"
    message = r'^Invalid fabric "agilex": expected "Agilex", "Versal" or "Ultrascale"$'
    with pytest.raises(ValueError, match=message):
        str(c)
    with pytest.raises(ValueError, match=message):
        c == Config(2, 32)
    with pytest.raises(ValueError, match=message):
        Config(2, 32) != c
    with pytest.raises(ValueError, match=message):
        c.save(str(tmp_path / "c.json"))
    assert not (tmp_path / "c.json").exists()
    assert (c == 5) is False and c != "x"  # a non-Config is not converted


def test_copy_is_independent():
    c = Config(2, 32, name="a", features=["pw"])
    d = copy.copy(c)
    assert d == c and d is not c and type(d) is Config
    d.num_cores = 5
    d.features = ["slice"]
    assert (c.num_cores, c.features) == (2, ["pw"])
    with pytest.raises(TypeError):
        copy.deepcopy(c)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_hostile_arguments_do_not_crash():
    assert Config(Index(3), Index(32)).block_size == 32
    for bad in (None, "1", 1.0, [1], b"1", object(), Index("x"), Index(2**64)):
        with pytest.raises((TypeError, OverflowError)):
            Config(bad, 32)
    for bad in (1, b"pw", None, iter(["pw"]), {"pw": 1}, [None], [b"pw"], ["\ud800"]):
        with pytest.raises((TypeError, UnicodeEncodeError)):
            Config(2, 32, features=bad)
    with pytest.raises(UnicodeEncodeError):
        Config(2, 32, name="\udcff")
    c = Config(2, 32, name="\0emb\0", features=["\0"])
    assert c.name == "\0emb\0" and c.features == ["\0"]
