"""Random valid networks through the whole compile road, compared with an
independent NumPy evaluation under the tolerance model of
`difftest_support` (read its docstring). Every case runs in a worker
process, so a crash or a hang is a failure of the case, not of the run.

QUARN_DIFFTEST_CASES and QUARN_DIFFTEST_SEED change the in-test campaign;
`make fuzz-compile CASES=N SEED=S` runs a long one with its counts."""
import collections
import os

import numpy as np
import pytest

import difftest_support as d
from difftest_support import A, Case, Node, nan, inf  # noqa: F401 (the kept cases use them)

SEED = int(os.environ.get("QUARN_DIFFTEST_SEED", "5"))
CASES = int(os.environ.get("QUARN_DIFFTEST_CASES", "1000"))
WORKERS = 2
# Outcomes of a healthy compile road: a program that agrees with NumPy, or
# an ordinary error that says what to change.
HEALTHY = ("pass", "refused")

# Seeds of the in-test campaign that meet a fault still open; each such
# fault has a shrunk case below, which runs instead.
OPEN_SEEDS = {
    5000428: 'F-001',
    5000648: 'sequence buffer over a constant',
}


def test_random_networks_compile_and_agree_with_numpy():
    seeds = [SEED * 1_000_003 + k for k in range(CASES)]
    seeds = [s for s in seeds if s not in OPEN_SEEDS]
    outcomes, failures = collections.Counter(), []
    for seed, result in d.Pool(WORKERS, timeout=300).run(seeds):
        outcomes[result["outcome"]] += 1
        if result["outcome"] not in HEALTHY:
            failures.append(f"seed {seed}: {result['outcome']}: {result['detail']}")
    print(dict(outcomes))
    assert not failures, "\n".join(failures)
    # The generator is meant to make networks that compile: a campaign that
    # mostly refuses checks little.
    assert outcomes["pass"] >= len(seeds) // 2


@pytest.fixture(scope="module")
def open_seed_results():
    return dict(d.Pool(WORKERS, timeout=300).run(sorted(OPEN_SEEDS)))


@pytest.mark.parametrize("seed", [
    pytest.param(seed, marks=pytest.mark.xfail(strict=True, reason=reason)) for seed, reason in OPEN_SEEDS.items()])
def test_open_seed_is_mended(seed, open_seed_results):
    assert open_seed_results[seed]["outcome"] in HEALTHY, open_seed_results[seed]


# ---- Shrunk cases of the faults the campaigns found ----

def kept(nodes, outputs, steps=2, cores=1, **options):
    return Case("stream", nodes, outputs, steps, options, {"kind": "ip", "cores": cores, "block": 32}, (32, 64))


FOUND = [
    pytest.param(kept([Node("input", [], (4,), {"data": A([-1, 0, 0.25, 1, 2, -2, 0.5, 0], [2, 4])}),
                       Node("clamp", [0], (4,), {"lo": 0.5, "hi": 0.25})], [1]),
                 id="clamp-bounds-out-of-order", marks=pytest.mark.xfail(strict=True, reason="F-001")),
    pytest.param(kept([Node("input", [], (8,), {"data": A([1.0] * 16, [2, 8])}),
                       Node("linear", [0], (4,), {"w": A([0.5] * 10 + [nan] + [0.5] * 21, [4, 8]), "b": None,
                                                  "fp8": True})], [1]),
                 id="fp8-nan-weight", marks=pytest.mark.xfail(strict=True, reason="F-002")),
    pytest.param(kept([Node("input", [], (1,), {"data": A([1.0, -0.5], [2, 1])}),
                       Node("constv", [], (1,), {"value": 0.0}),
                       Node("binary", [1, 0], (1,), {"op": "mul"}),
                       Node("linear", [2], (5,), {"w": A([0.25, -0.5, 0.75, -1.0, 0.5], [5, 1]), "b": None,
                                                  "fp8": False}),
                       Node("cell", [3, 2], (1,), {"w_ih": A([0.25] * 20, [4, 5]), "w_hh": A([0.5] * 4, [4, 1]),
                                                   "b_ih": None, "b_hh": None, "fp8": False})], [4]),
                 id="lstm-cell-of-constant-inputs", marks=pytest.mark.xfail(strict=True, reason="F-003")),
    pytest.param(kept([Node("input", [], (4,), {"data": A([1.0] * 12, [3, 4])}),
                       Node("seqbuf", [0], (4, 2), {"size": 2, "init": A([2.0] * 4, [4])}),
                       Node("matmul", [0, 1], (2,))], [2], steps=3, optimize_transforms=False,
                      allow_dynamic_weights=True),
                 id="buffer-initial-value-as-weight"),
]


def run_isolated(case):
    return next(r for _, r in d.Pool(1, timeout=300).run([case]))


@pytest.mark.parametrize("case", FOUND)
def test_found_fault_stays_mended(case):
    result = run_isolated(case)
    assert result["outcome"] == "pass", result


# ---- The harness itself ----

def small_case(nodes, outputs, steps=2, **options):
    return Case("stream", nodes, outputs, steps, options, {"kind": "ip", "cores": 1, "block": 32}, (32, 64))


def test_exact_values_are_compared_exactly():
    # bf16 holds 1.5 + 0.25; the sum must come back exactly, not within a bound.
    x = Node("input", [], (2,), {"data": A([1.5, 0.25, -3.0, 0.5], [2, 2])})
    case = small_case([x, Node("binary", [0, 0], (2,), {"op": "add"})], [1])
    ref = d.reference(case, True)[0]
    assert np.array_equal(ref.e, np.zeros((2, 2)))
    assert d.mismatch(d.take_t(ref, 0), np.float32([3.0, 0.5])) is None
    assert d.mismatch(d.take_t(ref, 0), np.float32([3.0, 0.50390625])) is not None


def test_inexact_values_get_a_bound_of_their_rounding():
    x = Node("input", [], (1,), {"data": A([1.0078125, 1.0], [2, 1])})
    case = small_case([x, Node("binary", [0, 0], (1,), {"op": "mul"})], [1])
    ref = d.take_t(d.reference(case, True)[0], 0)
    exact = 1.0078125 ** 2
    assert d.mismatch(ref, np.float32([exact * (1 + 2.0 ** -8)])) is None
    assert d.mismatch(ref, np.float32([exact * (1 + 2.0 ** -5)])) is not None


@pytest.mark.parametrize("left, right, picked", [
    (A([1.0], [1]), A([1.0], [1]), 10.0),    # a tie selects the left input
    (A([-0.0], [1]), A([0.0], [1]), 10.0),   # -0 >= +0
    (A([nan], [1]), A([0.0], [1]), 20.0),    # NaN >= 0 is false
    (A([0.5], [1]), A([1.0], [1]), 20.0),
])
def test_compare_and_select_is_decided_exactly_on_exact_values(left, right, picked):
    nodes = [Node("input", [], (1,), {"data": np.stack([left, left])}),
             Node("const", [], (1,), {"value": right}),
             Node("constv", [], (1,), {"value": 10.0}),
             Node("constv", [], (1,), {"value": 20.0})]
    case = small_case(nodes + [Node("where", [0, 1, 2, 3], (1,))], [4])
    ref = d.take_t(d.reference(case, True)[0], 0)
    assert d.mismatch(ref, np.float32([picked])) is None
    assert d.mismatch(ref, np.float32([30.0 - picked])) is not None


def test_a_reproducer_runs_on_its_own():
    case = d.generate(11)
    text = d.reproducer(case, {"outcome": "wrong"})
    scope = {}
    exec(compile(text, "reproducer", "exec"), scope)
    assert "p" in scope


def test_kept_cases_read_back_as_written():
    case = d.generate(12)
    again = eval(d.case_literal(case))
    assert d.case_literal(again) == d.case_literal(case)
    for a, b in zip(d.reference(case, True), d.reference(again, True)):
        assert np.array_equal(a.v, b.v, equal_nan=True)
