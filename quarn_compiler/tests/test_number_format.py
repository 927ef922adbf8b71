"""NumberFormat: representation, integer value, equality and its refusals."""
import pytest

from quarn_compiler import NumberFormat

BF16, FP32 = NumberFormat.BF16, NumberFormat.FP32


def test_members():
    assert NumberFormat.__doc__ == "What format a floating point number is represented in."
    assert NumberFormat.BF16 is NumberFormat.BF16
    assert type(BF16) is NumberFormat
    assert (repr(BF16), repr(FP32)) == ("NumberFormat.BF16", "NumberFormat.FP32")
    assert (str(BF16), str(FP32)) == ("NumberFormat.BF16", "NumberFormat.FP32")
    assert (int(BF16), int(FP32)) == (0, 1)


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize("fmt, other, equal", [
    (BF16, 0, True), (BF16, 1, False), (FP32, 1, True), (FP32, True, True), (BF16, False, True),
    (FP32, Index(1), True), (BF16, -1, False), (BF16, 2**63 - 1, False),
    (BF16, BF16, True), (BF16, FP32, False), (FP32, FP32, True),
])
def test_equality(fmt, other, equal):
    assert (fmt == other) is equal
    assert (fmt != other) is (not equal)
    assert (other == fmt) is equal  # the reflected comparison follows the same rules
    assert (other != fmt) is (not equal)


@pytest.mark.parametrize("other, type_name", [
    ("BF16", "str"), (None, "NoneType"), (0.0, "float"), (2**64, "int"), ([0], "list"),
])
def test_equality_refuses_other_objects(other, type_name):
    message = f"^'{type_name}' object cannot be converted to 'NumberFormat'$"
    with pytest.raises(TypeError, match=message):
        BF16 == other
    with pytest.raises(TypeError, match=message):
        BF16 != other


def test_refusals():
    with pytest.raises(TypeError, match="^No constructor defined$"):
        NumberFormat()
    with pytest.raises(TypeError, match="^No constructor defined$"):
        NumberFormat(0)
    with pytest.raises(TypeError, match="unhashable"):
        hash(BF16)
    with pytest.raises(TypeError):
        {FP32}
    for compare in (lambda: BF16 < FP32, lambda: BF16 <= 1, lambda: FP32 > 0, lambda: FP32 >= FP32):
        with pytest.raises(TypeError, match="not supported"):
            compare()
    assert not hasattr(BF16, "__index__")
    with pytest.raises(TypeError, match="integer"):
        [0, 1][FP32]


def test_instances_are_immutable():
    with pytest.raises(AttributeError):
        BF16.value = 1
    assert int(BF16) == 0
