import numpy as np
import pytest

from quarn_compiler import NNIR, NodeMeta, NumberFormat

BF16 = NumberFormat.BF16


def network():
    n = NNIR()
    x = n.add_input([2, 4], BF16, NodeMeta.default(), "x")
    y = n.add_linear(np.ones((3, 4), dtype=np.float32), False, None, x, BF16, NodeMeta.default(), "fc")
    return n, x, y


@pytest.mark.parametrize("method", ["split_convs", "unweave"])
def test_prints_a_notice_and_returns_an_independent_copy(method, capfd):
    n, x, y = network()
    before = str(n)
    copy = getattr(n, method)()
    captured = capfd.readouterr()
    assert captured.err == (
        f"deprecation warning: `{method}` is now performed automatically \u2014 "
        "explicitly calling it is now a noop and is deprecated\n"
    )
    assert captured.out == ""
    assert copy is not n and str(copy) == before
    # The caller's ids are valid in the copy, and changing it leaves the original alone.
    copy.add_output_from(y, BF16, NodeMeta.default())
    assert str(n) == before and str(copy) != before
    # A notice on every call.
    getattr(n, method)()
    assert capfd.readouterr().err.count("deprecation warning") == 1


@pytest.mark.parametrize("method", ["split_convs", "unweave"])
def test_takes_no_arguments(method):
    n, _, _ = network()
    with pytest.raises(TypeError):
        getattr(n, method)(1)
    assert getattr(NNIR, method).__doc__.startswith(f"{method}() -> NNIR\n")
