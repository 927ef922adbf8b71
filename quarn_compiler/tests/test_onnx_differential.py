"""Random ONNX models through the whole road against NumPy (onnx_difftest):
a fixed set of seeds, each imported, streamed or not, compiled on one to four
cores and run on both VMs. Every model either runs within the tolerance or is
refused with an ordinary error; an internal stop, a VM error or a wrong value
fails. Longer campaigns: `python3 onnx_difftest.py --cases N --seed S`."""
import collections

import numpy as np
import pytest

import onnx_difftest as d

SEEDS = range(20261217, 20261217 + 400)


@pytest.fixture(scope="module")
def outcomes():
    return {seed: d.run_case(seed) for seed in SEEDS}


def test_every_model_runs_right_or_is_refused(outcomes):
    bad = [f"{d.Case(s).describe()}\n  {o}: {detail}" for s, (o, detail) in outcomes.items()
           if o not in ("pass", "refused")]
    assert not bad, "\n".join(bad)


def test_the_seeds_run_every_operator(outcomes):
    # A generator change that left an operator refused everywhere (or never
    # drawn) would quietly stop testing it.
    passed = collections.Counter(op for s, (o, _) in outcomes.items() if o == "pass" for op in d.Case(s).model_.ops)
    drawn = {"Relu", "Sigmoid", "Tanh", "Neg", "Softplus", "Exp", "Add", "Sub", "Mul", "Div", "Max", "Min", "Gemm",
             "MatMul", "Softmax", "Transpose", "Reshape", "Concat", "Slice", "ReduceSum", "ReduceMean", "Unsqueeze",
             "Squeeze", "Clip", "Where", "LayerNormalization", "Gather", "Expand", "BatchNormalization", "Pow",
             "LSTM", "Conv"}
    assert drawn <= set(passed), f"never compiled and run: {sorted(drawn - set(passed))}"
    cases = [d.Case(s) for s, (o, _) in outcomes.items() if o == "pass"]
    assert sum(c.axes is not None for c in cases) >= 20, "too few streamed models run"
    assert sum(len(c.fed) > 1 for c in cases) >= 10, "too few two-input models run"


def test_the_check_sees_a_permuted_output(outcomes):
    # The tolerance must stay tight enough for the faults it is aimed at:
    # the reference of a passing model, reversed along an axis where that
    # changes it, must fail the check.
    tried = 0
    for s, (o, _) in outcomes.items():
        if o != "pass":
            continue
        for out in d.Case(s).outputs:
            want = out.v
            for axis in range(want.ndim):
                moved = np.flip(want, axis)
                if np.abs(moved - want).max(initial=0) > 0.5 * (out.mag + 1):
                    assert d.compare(moved, want, out.mag, d.F32_TOL), f"seed {s}: a reversed output passes"
                    tried += 1
    assert tried >= 20
