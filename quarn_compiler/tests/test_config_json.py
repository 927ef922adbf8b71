"""Config.load and Config.save."""
import json
import math
import os

import pytest

from quarn_compiler import Config

PLAIN = {"num_cores": 2, "tensor_ram_depth": 4096, "tensor_descriptor_count": 64, "weight_store_depth": 512,
         "accum_store_depth": 1024, "cell_state_depth": 512, "clamp_store_depth": 32, "block_size": 32,
         "max_read_size": 16, "io_size": 32, "fabric": "Agilex"}


def without(key):
    return {k: v for k, v in PLAIN.items() if k != key}


def versioned(version, config=PLAIN):
    return json.dumps({"version": version, "quarn_config": config})


@pytest.fixture
def write(tmp_path):
    def write(text, name="c.json"):
        path = tmp_path / name
        path.write_bytes(text.encode() if isinstance(text, str) else text)
        return str(path)
    return write


SAVED = """{
  "name": "board \\"x\\"\\u0001\\t",
  "num_cores": 6,
  "tensor_ram_depth": 4096,
  "tensor_descriptor_count": 64,
  "weight_store_depth": 512,
  "accum_store_depth": 1024,
  "cell_state_depth": 512,
  "clamp_store_depth": 32,
  "num_paf": 3,
  "block_size": 32,
  "max_read_size": 16,
  "io_size": 32,
  "fabric": "Versal",
  "program_size": 512,
  "core_instrs_size": 2048,
  "clock_mhz": 437.5,
  "features": [
    "fp8",
    "künftig",
    "fp8"
  ]
}"""


def test_save_layout(tmp_path):
    c = Config(6, 32, name='board "x"\x01\t', num_paf=3, fabric="Versal", clock_mhz=437.5,
               features=["fp8", "künftig", "fp8"])
    path = tmp_path / "c.json"
    assert c.save(str(path)) is None
    assert path.read_text(encoding="utf-8") == SAVED
    assert Config.load(str(path)) == c
    assert Config.load(str(path)).features == ["fp8", "künftig", "fp8"]


def test_save_nulls_and_empty_features(tmp_path):
    path = tmp_path / "c.json"
    Config(2, 32, features=[]).save(json_path=str(path))
    text = path.read_text()
    assert '  "name": null,\n' in text
    assert '  "clock_mhz": null,\n' in text
    assert text.endswith('  "features": []\n}')
    assert "backend_kind" not in text


@pytest.mark.parametrize("clock, written", [
    (300, "300.0"), (437.5, "437.5"), (0.1, "0.1"), (None, "null"), (float("inf"), "null"),
    (float("nan"), "null"), (1e300, "null"), (3e38, "3e+38"), (1e30, "1e+30"), (1e-7, "1e-7"),
    (123456789, "123456790.0"),
])
def test_clock_written_as_shortest_f32(tmp_path, clock, written):
    path = tmp_path / "c.json"
    Config(2, 32, clock_mhz=clock).save(str(path))
    line = next(l for l in path.read_text().split("\n") if '"clock_mhz"' in l)
    assert line == f'  "clock_mhz": {written},'
    loaded = Config.load(str(path)).clock_mhz
    stored = Config(2, 32, clock_mhz=clock).clock_mhz
    if stored is None or not math.isfinite(stored):
        assert loaded is None  # a clock that is not finite comes back as none
    else:
        assert loaded == stored


@pytest.mark.parametrize("config", [
    Config(2, 32),
    Config(3, 64, name="", tensor_ram_depth=0, io_size=2**64 - 1, num_paf=0, clock_mhz=1e-30, fabric="Ultrascale",
           features=[]),
    Config.silicom_fb4cgg3_c3b32(),
    Config.ip_core(8, 16),
    Config(1, 1, name="ü\u2028\x7f", features=["", "pw", " pw"]),
], ids=["defaults", "extremes", "preset", "ip_core", "odd texts"])
def test_round_trip(tmp_path, config):
    path = str(tmp_path / "c.json")
    config.save(path)
    loaded = Config.load(path)
    assert loaded == config
    fields = ["name", "num_cores", "block_size", "tensor_ram_depth", "tensor_descriptor_count",
              "weight_store_depth", "accum_store_depth", "cell_state_depth", "clamp_store_depth", "max_read_size",
              "io_size", "program_size", "core_instrs_size", "clock_mhz", "fabric", "num_paf", "features"]
    assert [getattr(loaded, f) for f in fields] == [getattr(config, f) for f in fields]


def test_save_replaces_an_existing_file(tmp_path):
    path = tmp_path / "c.json"
    path.write_text("x" * 10000)
    Config(2, 32).save(str(path))
    assert Config.load(str(path)) == Config(2, 32)


def test_load_plain_defaults_and_ignored_keys(write):
    c = Config.load(write(json.dumps({**PLAIN, "extra": {"deep": [1, None, "x"]}, "version": "1"})))
    assert (c.num_paf, c.program_size, c.core_instrs_size, c.clock_mhz, c.features, c.name) == \
        (4, 512, 2048, None, [], None)
    assert Config.load(write(json.dumps({**PLAIN, "clock_mhz": 300}))).clock_mhz == 300.0
    assert isinstance(Config.load(write(json.dumps({**PLAIN, "clock_mhz": 300}))).clock_mhz, float)
    assert Config.load(write(" \t\r\n" + json.dumps(PLAIN) + "\n ")).num_cores == 2


def test_load_array_form(write):
    values = [None, 2, 4096, 64, 512, 1024, 512, 32, 5, 32, 16, 32, "Versal", 512, 2048, None]
    c = Config.load(write(json.dumps(values)))
    assert (c.num_cores, c.num_paf, c.fabric, c.features) == (2, 5, "Versal", [])
    assert Config.load(write(json.dumps(values + [["pw"], "vm"]))).features == ["pw"]


def test_load_backend_kind_is_not_kept(write, tmp_path):
    c = Config.load(write(json.dumps({**PLAIN, "backend_kind": "vm"})))
    path = str(tmp_path / "again.json")
    c.save(path)
    assert "backend_kind" not in open(path).read()


def test_load_versioned(write):
    assert Config.load(write(versioned("28.0"))).num_cores == 2
    assert Config.load(write(json.dumps([PLAIN, "28.0"]))).num_cores == 2
    # A valid plain form wins, whatever wrapper keys it holds.
    assert Config.load(write(json.dumps({**PLAIN, "version": "1.2", "quarn_config": 5}))).num_cores == 2
    for version in ("27.3", "28.00", "028.0", " 28.0", "28."):
        path = write(versioned(version))
        assert Config.load(path, check_version=False).num_cores == 2
        assert Config.load(path, False).num_cores == 2
    features = {**PLAIN, "features": ["fp8", "flux", "fp8"]}
    assert Config.load(write(versioned("28.0", features))).features == ["fp8", "flux", "fp8"]


BAD_FILES = [
    ("empty", "", True, "EOF while parsing a value at line 1 column 0"),
    ("byte order mark", "\ufeff" + json.dumps(PLAIN), True, "expected value at line 1 column 1"),
    ("missing fabric, plain", json.dumps(without("fabric")), True, "missing field `quarn_config` at line 1 column 231"),
    ("duplicate key, plain", '{"num_cores": 1, "num_cores": 2}', True,
     "missing field `quarn_config` at line 1 column 32"),
    ("fabric in wrong case, plain", json.dumps({**PLAIN, "fabric": "agilex"}), True,
     "missing field `quarn_config` at line 1 column 251"),
    ("syntax fault", '{"num_cores": 1,, }', True, "key must be a string at line 1 column 17"),
    ("versioned, missing fabric", versioned("28.0", without("fabric")), True,
     "missing field `fabric` at line 1 column 267"),
    ("versioned, missing everything", versioned("28.0", {}), True,
     "missing field `num_cores` at line 1 column 38"),
    ("versioned, bad fabric", versioned("28.0", {**PLAIN, "fabric": "agilex"}), True,
     "unknown variant `agilex`, expected one of `Agilex`, `Versal`, `Ultrascale` at line 1 column 286"),
    ("versioned, feature not a text", versioned("28.0", {**PLAIN, "features": [1]}), True,
     "data did not match any variant of untagged enum HwFeature at line 1 column 302"),
    ("versioned, no version", json.dumps({"quarn_config": PLAIN}), True,
     "missing field `version` at line 1 column 269"),
    ("versioned, no config", json.dumps({"version": "28.0"}), True,
     "missing field `quarn_config` at line 1 column 19"),
    ("versioned, duplicate version", '{"version": "28.0", "version": "28.0"}', True,
     "duplicate field `version` at line 1 column 29"),
    ("version mismatch", versioned("27.3"), True, "Version mismatch: expected 28.0 but got 27.3"),
    ("version texts compared as texts", versioned("28.00"), True, "Version mismatch: expected 28.0 but got 28.00"),
    ("empty minor", versioned("28."), True, "Version mismatch: expected 28.0 but got 28."),
    ("no dot", versioned("28"), False, "Invalid version: expected format 'major.minor'"),
    ("two dots", versioned("28.0.1"), False, "Invalid version: expected format 'major.minor'"),
    ("not an object", "5", True, "invalid type: integer `5`, expected struct HwConfigWithVersion at line 1 column 1"),
]


@pytest.mark.parametrize("text, check, message", [c[1:] for c in BAD_FILES], ids=[c[0] for c in BAD_FILES])
def test_bad_json_files(write, text, check, message):
    with pytest.raises(ValueError) as e:
        Config.load(write(text), check_version=check)
    assert str(e.value) == "Failed to parse JSON: " + message


def test_unreadable_files(write, tmp_path):
    cases = [
        (str(tmp_path / "missing.json"), "No such file or directory (os error 2)"),
        (str(tmp_path), "Is a directory (os error 21)"),
        (write(b'{"name": "\xff"}', "a.json"), "stream did not contain valid UTF-8"),
        (write(b'{"name": "\xed\xa0\x80"}', "b.json"), "stream did not contain valid UTF-8"),  # a surrogate
        (write("{}", "c.json") + "\0.json", "file name contained an unexpected NUL byte"),
    ]
    for path, reason in cases:
        with pytest.raises(ValueError) as e:
            Config.load(path)
        assert str(e.value) == "Failed to read file: " + reason


def test_unwritable_files(tmp_path):
    c = Config(2, 32)
    for path, reason in [(str(tmp_path / "no" / "c.json"), "No such file or directory (os error 2)"),
                         (str(tmp_path), "Is a directory (os error 21)"),
                         (str(tmp_path / "a\0b"), "file name contained an unexpected NUL byte")]:
        with pytest.raises(ValueError) as e:
            c.save(path)
        assert str(e.value) == "Failed to write file: " + reason
    assert os.listdir(tmp_path) == []


def test_argument_errors(write, tmp_path):
    path = write(json.dumps(PLAIN))
    with pytest.raises(TypeError, match="unexpected keyword argument 'check_version_matches'"):
        Config.load(path, check_version_matches=False)
    for bad in (0, 1, None, "True"):
        with pytest.raises(TypeError, match="^argument 'check_version': "):
            Config.load(path, bad)
    for call in (lambda: Config.load(tmp_path / "c.json"), lambda: Config(2, 32).save(tmp_path / "c.json"),
                 lambda: Config.load(b"c.json")):
        with pytest.raises(TypeError, match="^argument 'json_path': .* object cannot be converted to 'str'$"):
            call()
    assert Config(1, 1).load(path) == Config.load(path)  # static, callable on an instance
