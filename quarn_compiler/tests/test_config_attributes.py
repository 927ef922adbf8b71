"""The read-write attributes of Config."""
import math

import pytest

from quarn_compiler import Config

INTEGER_FIELDS = ["block_size", "num_cores", "tensor_ram_depth", "tensor_descriptor_count", "weight_store_depth",
                  "accum_store_depth", "cell_state_depth", "clamp_store_depth", "max_read_size", "io_size",
                  "program_size", "core_instrs_size", "num_paf"]
ALL_FIELDS = ["name"] + INTEGER_FIELDS[:12] + ["clock_mhz", "fabric", "num_paf", "features"]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("field", INTEGER_FIELDS)
def test_integer_attributes(field):
    c = Config(2, 32)
    for value, stored in [(0, 0), (3, 3), (100, 100), (True, 1), (Index(9), 9), (2**64 - 1, 2**64 - 1)]:
        setattr(c, field, value)
        assert getattr(c, field) == stored and type(getattr(c, field)) is int
    for bad, error in [(-1, OverflowError), (2**64, OverflowError), (2.0, TypeError), ("2", TypeError),
                       (None, TypeError), (Index(-1), OverflowError)]:
        with pytest.raises(error):
            setattr(c, field, bad)
        assert getattr(c, field) == 2**64 - 1  # unchanged
    with pytest.raises(TypeError, match="^'float' object cannot be interpreted as an integer$"):
        setattr(c, field, 2.5)


def test_text_attributes():
    c = Config(2, 32)
    c.name = "x"
    assert c.name == "x"
    c.name = None
    assert c.name is None
    c.fabric = "agilex"
    assert c.fabric == "agilex"
    with pytest.raises(TypeError, match="^'int' object cannot be converted to 'str'$"):
        c.name = 5
    with pytest.raises(TypeError, match="^'NoneType' object cannot be converted to 'str'$"):
        c.fabric = None
    assert (c.name, c.fabric) == (None, "agilex")


def test_clock_attribute():
    c = Config(2, 32)
    c.clock_mhz = 300
    assert c.clock_mhz == 300.0 and type(c.clock_mhz) is float
    c.clock_mhz = 0.1
    assert c.clock_mhz == 0.10000000149011612
    c.clock_mhz = Index(5)
    assert c.clock_mhz == 5.0
    c.clock_mhz = -1e300
    assert c.clock_mhz == -math.inf
    c.clock_mhz = None
    assert c.clock_mhz is None
    with pytest.raises(TypeError):
        c.clock_mhz = "300"
    with pytest.raises(TypeError):
        c.clock_mhz = [300]
    assert c.clock_mhz is None


def test_features_attribute():
    c = Config(2, 32)
    c.features = ("pw", "slice")
    assert c.features == ["pw", "slice"]
    c.features = "pw"
    assert c.features == ["p", "w"]
    c.features = []
    assert c.features == []
    c.features = ["fp8", "made-up", "fp8"]
    for bad in ({"pw"}, None, (f for f in ["pw"]), ["pw", 1], 5):
        with pytest.raises(TypeError):
            c.features = bad
    assert c.features == ["fp8", "made-up", "fp8"]
    c.features.append("pw")  # a new list on every read
    assert c.features == ["fp8", "made-up", "fp8"]
    assert c.features is not c.features


@pytest.mark.parametrize("field", ALL_FIELDS)
def test_delete_is_refused(field):
    c = Config.bittware_ia420f_c6b32()
    before = getattr(c, field)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(c, field)
    assert getattr(c, field) == before


def test_docstrings():
    assert Config.name.__doc__ == "Name of configuration"
    assert Config.clamp_store_depth.__doc__ == (
        "Amount of clamp store per-core (i.e. the maximum number of different clamp configurations that can be "
        "used on a single core)")
    assert Config.features.__doc__ == (
        "Set of HW features. It is advised not to manually modify this field as HW feature names are\n"
        "not stable across Quarn versions.")
    assert Config.num_paf.__doc__ == "Number of programmable activation functions (PAFs) supported (1-8)"


def test_no_other_attributes():
    c = Config(2, 32)
    with pytest.raises(AttributeError):
        c.backend_kind
    with pytest.raises(AttributeError):
        c.anything = 1


def test_python_code_run_by_a_setter_cannot_reach_the_same_config():
    c = Config(2, 32)

    class Reads:
        def __index__(self):
            return c.num_cores + 1

    class Writes:
        def __index__(self):
            c.num_paf = 1
            return 7

    class Nested:
        def __index__(self):
            c.num_cores = self  # recursion through __index__ stops at the borrow
            return 1

    class Features(list):
        def __iter__(self):
            c.features = ["x"]
            return super().__iter__()

    for value, message in [(Reads(), "Already mutably borrowed"), (Writes(), "Already borrowed"),
                           (Nested(), "Already borrowed")]:
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            c.num_cores = value
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        c.features = Features(["pw"])
    assert (c.num_cores, c.num_paf, c.features) == (2, 4, ["fp32pw", "fp8", "pw", "slice", "dynweights"])
    c.num_cores = 3  # every borrow was released
    assert c.num_cores == 3


def test_other_configs_stay_reachable_from_a_setter():
    a, b = Config(2, 32), Config(5, 32)

    class FromOther:
        def __index__(self):
            return b.num_cores

    a.num_cores = FromOther()
    assert a.num_cores == 5
