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
# fault has a shrunk case below, which runs too.
OPEN_SEEDS = {}
# The share of the campaign's cases run a second time, on one processor and
# in another order, to see that outcomes, programs and outputs repeat.
RECHECKED = 0.05


def test_random_networks_compile_and_agree_with_numpy():
    seeds = [SEED * 1_000_003 + k for k in range(CASES)]
    seeds = [s for s in seeds if s not in OPEN_SEEDS]
    results = dict(d.Pool(WORKERS, timeout=300).run(seeds))
    outcomes = collections.Counter(r["outcome"] for r in results.values())
    failures = [f"seed {seed}: {r['outcome']}: {r['detail']}" for seed, r in results.items()
                if r["outcome"] not in HEALTHY]
    print(dict(outcomes))
    assert not failures, "\n".join(failures)
    # The generator is meant to make networks that compile: a campaign that
    # mostly refuses checks little.
    assert outcomes["pass"] >= 0.8 * len(seeds)
    again = [s for s in seeds if d.checked_share(s, RECHECKED)]
    assert len(again) >= 20
    differ = d.recheck(again, results, WORKERS)
    assert not differ, "\n".join(f"seed {s}: {d.fingerprint(a)} then {d.fingerprint(b)}" for s, a, b in differ)


@pytest.fixture(scope="module")
def open_seed_results():
    return dict(d.Pool(WORKERS, timeout=300).run(sorted(OPEN_SEEDS)))


@pytest.mark.parametrize("seed", [
    pytest.param(seed, marks=pytest.mark.xfail(strict=True, reason=reason)) for seed, reason in OPEN_SEEDS.items()])
def test_open_seed_is_mended(seed, open_seed_results):
    assert open_seed_results[seed]["outcome"] in HEALTHY, open_seed_results[seed]


# ---- Shrunk cases of the faults the campaigns found ----

def kept(nodes, outputs, steps=2, cores=1, block=32, **options):
    return Case("stream", nodes, outputs, steps, options, {"kind": "ip", "cores": cores, "block": block}, (32, 64))


STEPS_X = Node("input", [], (1,), {"data": A([1.0, 1.0, 2.0, 3.0], [4, 1])})
# A product's value one step back.
PREVIOUS_PRODUCT = [Node("linear", [0], (1,), {"w": A([1.0], [1, 1]), "b": None, "fp8": False}),
                    Node("seqbuf", [1], (1, 2), {"size": 2}),
                    Node("seqindex", [2], (1,), {"index": 0})]

FOUND = [
    pytest.param(kept([Node("input", [], (4,), {"data": A([-1, 0, 0.25, 1, 2, -2, 0.5, 0], [2, 4])}),
                       Node("clamp", [0], (4,), {"lo": 0.5, "hi": 0.25})], [1]),
                 id="clamp-bounds-out-of-order"),
    pytest.param(kept([Node("input", [], (1,), {"data": A([1.0, -0.5], [2, 1])}),
                       Node("constv", [], (1,), {"value": 0.0}),
                       Node("binary", [1, 0], (1,), {"op": "mul"}),
                       Node("linear", [2], (5,), {"w": A([0.25, -0.5, 0.75, -1.0, 0.5], [5, 1]), "b": None,
                                                  "fp8": False}),
                       Node("cell", [3, 2], (1,), {"w_ih": A([0.25] * 20, [4, 5]), "w_hh": A([0.5] * 4, [4, 1]),
                                                   "b_ih": None, "b_hh": None, "fp8": False})], [4]),
                 id="lstm-cell-of-constant-inputs"),
    pytest.param(kept([Node("input", [], (4,), {"data": A([1.0] * 12, [3, 4])}),
                       Node("seqbuf", [0], (4, 2), {"size": 2, "init": A([2.0] * 4, [4])}),
                       Node("matmul", [0, 1], (2,))], [2], steps=3, optimize_transforms=False,
                      allow_dynamic_weights=True),
                 id="buffer-initial-value-as-weight"),
    pytest.param(kept([Node("input", [], (1,), {"data": A([1.0, 3.0], [2, 1])}),
                       Node("broadcast", [0], (2,)),
                       Node("rmsnorm", [1], (2,), {"nshape": (2,), "w": None, "eps": 1e-5})], [2]),
                 id="rmsnorm-of-a-broadcast"),
    pytest.param(kept([Node("input", [], (1,), {"data": A([1.0, 3.0], [2, 1])}),
                       Node("broadcast", [0], (4,)),
                       Node("layernorm", [1], (4,), {"nshape": (4,), "w": None, "b": None, "eps": 1e-3})], [2]),
                 id="layernorm-of-a-broadcast"),
    pytest.param(kept([Node("input", [], (1,), {"data": A([1.0, -0.5], [2, 1])}),
                       Node("linear", [0], (1,), {"w": A([1.125 * 2.0 ** -5], [1, 1]), "b": None, "fp8": True}),
                       Node("linear", [1], (1,), {"w": A([1.125 * 2.0 ** -5], [1, 1]), "b": None, "fp8": True})],
                      [2], allow_mixed_precision_fusion=False),
                 id="fp8-layers-in-a-row-without-mixed-precision-fusion"),
    pytest.param(kept([Node("input", [], (2, 16), {"data": A(np.arange(64) / 8, [2, 2, 16])}),
                       Node("slice", [0], (2, 1), {"begin": 15, "end": 16, "axis": 1}),
                       Node("broadcast", [1], (2, 2))], [2], block=16),
                 id="broadcast-of-a-one-column-slice"),
    pytest.param(kept([Node("input", [], (3, 1), {"data": A([1.0, 2.0, 3.0, -0.5, 0.25, 4.0], [2, 3, 1])}),
                       Node("broadcast", [0], (3, 16)),
                       Node("reshape", [1], (48,)),
                       Node("reducesum", [2], (1,), {"axis": 0, "keepdim": True})], [3]),
                 id="sum-over-a-flattened-broadcast"),
    pytest.param(kept([Node("input", [], (3,), {"data": A([1.5, 1.5, -inf, nan, 0.25, 3.0], [2, 3])}),
                       Node("constv", [], (3,), {"value": 2.0}),
                       Node("binary", [1, 0], (3,), {"op": "sub"})], [2]),
                 id="subtraction-from-a-constant-of-a-non-finite-value"),
    pytest.param(kept([Node("input", [], (3,), {"data": A([1.5, inf, -0.5, 0.5, 1.0, -2.0], [2, 3])}),
                       Node("constv", [], (3,), {"value": 1.0}),
                       Node("binary", [0, 1], (3,), {"op": "add"}), Node("binary", [2, 2], (3,), {"op": "mul"}),
                       Node("binary", [3, 1], (3,), {"op": "add"})], [4]),
                 id="square-of-a-sum-with-an-infinity-then-a-sum"),
    # 0.5 / x - 1 is a scaled reciprocal with a bias: one product.
    pytest.param(kept([Node("input", [], (2,), {"data": A([1.0, -0.0, 2.0, 4.0], [2, 2])}),
                       Node("constv", [], (2,), {"value": 0.5}), Node("constv", [], (2,), {"value": 1.0}),
                       Node("binary", [1, 0], (2,), {"op": "div"}), Node("binary", [3, 2], (2,), {"op": "sub"})],
                      [4]),
                 id="scaled-reciprocal-of-a-zero-then-a-sum"),
    # The folded shift beta - mean scale is 0.00046, a difference of terms
    # near 0.47 whose rounding the single-precision result shows.
    pytest.param(kept([Node("input", [], (1, 1), {"data": A([0.0, 1.0], [2, 1, 1])}),
                       Node("batchnorm", [0], (1, 1), {"mean": A([0.408203125], [1]), "var": A([1.5234375], [1]),
                                                       "gamma": A([1.421875], [1]), "beta": A([0.470703125], [1]),
                                                       "eps": 1e-05})], [1]),
                 id="batchnorm-whose-shift-nearly-cancels"),
    pytest.param(kept([Node("input", [], (2, 31), {"data": A(np.arange(124) / 8, [2, 2, 31])}),
                       Node("constv", [], (2, 31), {"value": 0.0}),
                       Node("binary", [0, 1], (2, 31), {"op": "mul"})], [2]),
                 id="output-folded-to-zeros-with-rows-off-the-block"),
    pytest.param(Case("seq", [Node("input", [], (1,), {"data": A([0.5, 1.25, 0.75], [3, 1])}),
                              Node("constv", [], (1,), {"value": 1.0}),
                              Node("binary", [0, 1], (1,), {"op": "max"}),
                              Node("conv", [2], (1,), {"w": A([0.5, 0.25], [1, 1, 2]), "b": None, "fp8": False,
                                                       "dilation": 1, "groups": 1}),
                              Node("clamp", [3], (1,), {"lo": 0.298828125, "hi": 1.1875})], [4], 3, {},
                      {"kind": "ip", "cores": 2, "block": 32, "small": {"clamp_store_depth": 2}}, (32, 64)),
                 id="sum-placed-before-its-producers-with-a-small-clamp-store"),
    pytest.param(Case("stream", [Node("input", [], (4,), {"data": A([0.5, inf, 0.5, 0.5, 2.0, -3.0, nan, 0.25],
                                                                     [2, 4])}),
                                 Node("clamp", [0], (4,), {"lo": -1.0, "hi": 1.0})], [1], 2, {},
                      {"kind": "preset", "name": "silicom_artena_c8b32lstm"}, (32, 64)),
                 id="clamp-of-a-non-finite-value-without-the-pointwise-unit"),
    pytest.param(kept([Node("input", [], (1,), {"data": A([1.0, 2.0, 5.0, 3.0], [4, 1])}),
                       Node("reducesum", [0], (1,), {"axis": 0, "keepdim": True}),
                       Node("const", [], (1,), {"value": A([1.0], [1])}),
                       Node("binary", [1, 2], (1,), {"op": "sub"}),
                       Node("drop", [1], (1,), {"k": 1}),
                       Node("binary", [3, 4], (1,), {"op": "add"})], [5], steps=4, optimize_transforms=False),
                 id="product-added-one-step-later-with-the-naive-allocator"),
    pytest.param(kept([Node("input", [], (1,), {"data": A([1.0, -0.5, 0.25, 2.0, -1.0], [5, 1])}),
                       Node("linear", [0], (32,), {"w": A([1.0] * 32, [32, 1]), "b": A(np.arange(32) / 16 - 1, [32]),
                                                   "fp8": False}),
                       Node("seqbuf", [1], (32, 2), {"size": 2, "init": A(np.arange(32) / 8 - 2, [32])}),
                       Node("drop", [2], (32, 2), {"k": 2}),
                       Node("linear", [3], (32, 1), {"w": A([-0.5, 0.75], [1, 2]), "b": None, "fp8": False}),
                       Node("reshape", [4], (32,))], [5], steps=5, cores=2, block=16, allow_dynamic_weights=True),
                 id="buffer-of-a-buffer-over-a-product-split-in-bands"),
    pytest.param(kept([Node("input", [], (1,), {"data": A([1.0, -0.5, 0.25, 2.0], [4, 1])}),
                       Node("lstm", [0], (32,), {"w_ih": A(np.arange(128) / 256 - 0.25, [128, 1]),
                                                 "w_hh": A(np.arange(4096) % 7 / 64 - 0.05, [128, 32]),
                                                 "b_ih": None, "b_hh": A(np.arange(128) / 512, [128]), "fp8": False,
                                                 "h0": A(np.arange(32) / 32 - 0.5, [32]),
                                                 "c0": A(np.arange(32) / 16 - 1, [32])}),
                       Node("seqbuf", [1], (32, 3), {"size": 3}),
                       Node("seqindex", [2], (32,), {"index": 0}),
                       Node("lstm", [0], (1,), {"w_ih": A([0.5, -0.25, 0.75, 1.0], [4, 1]),
                                                "w_hh": A([0.25, 0.5, -0.5, 0.125], [4, 1]),
                                                "b_ih": A([0.125, 0.25, -0.125, 0.5], [4]), "b_hh": None,
                                                "fp8": False, "h0": A([0.375], [1])})],
                      [4, 3], steps=4, cores=2, block=16),
                 id="buffer-of-a-split-lstm-beside-an-lstm-with-an-initial-state"),
    # A product's value one step back, summed with another product: the
    # state is stored from the Sum's accumulator, so it held the Sum's bias
    # for its other readers.
    pytest.param(kept([STEPS_X, *PREVIOUS_PRODUCT,
                       Node("linear", [3], (1,), {"w": A([1.0], [1, 1]), "b": A([1.0], [1]), "fp8": False}),
                       Node("binary", [3, 4], (1,), {"op": "add"})], [5], steps=4),
                 id="previous-product-plus-a-product-of-it"),
    pytest.param(kept([STEPS_X, *PREVIOUS_PRODUCT,
                       Node("linear", [0], (1,), {"w": A([1.0], [1, 1]), "b": A([1.0], [1]), "fp8": False}),
                       Node("binary", [3, 4], (1,), {"op": "add"})], [5, 3], steps=4),
                 id="previous-product-summed-and-an-output"),
    pytest.param(kept([Node("input", [], (2,), {"data": A([1.0] * 4, [2, 2])}),
                       Node("const", [], (2,), {"value": A([1.0, 0.0003681182861328125], [2])}),
                       Node("binary", [0, 1], (2,), {"op": "div"}),
                       Node("linear", [2], (1,), {"w": A([1.0, 1.0], [1, 2]), "b": None, "fp8": True})], [3]),
                 id="division-folded-into-fp8-weights-beyond-their-range"),
    # A fixed product and one whose weights are a sequence buffer's earlier
    # values, added: the next write of those weights waits for the product,
    # which the Sum of the two reads alone.
    pytest.param(Case("stream", [Node("input", [], (1,), {"data": A([1.0, 1.0, 1.0], [3, 1])}, "bf16"),
                                 Node("seqbuf", [0], (1, 2), {"size": 2, "init": A([1.0], [1])}, "bf16"),
                                 Node("input", [], (1,), {"data": A([2.640625, 0.0235595703125, 1.1953125], [3, 1])},
                                      "bf16"),
                                 Node("linear", [2], (2,), {"w": A([0.322265625, -0.11083984375], [2, 1]), "b": None,
                                                            "fp8": False}, "bf16"),
                                 Node("matmul", [2, 1], (2,), {}, "bf16"),
                                 Node("binary", [3, 4], (2,), {"op": "add"}, "bf16")], [5], 1,
                      {"allow_dynamic_weights": True}, {"kind": "ip", "cores": 1, "block": 32}, (32, 64)),
                 id="sum-of-a-product-whose-weights-a-later-write-replaces"),
    # A value two steps back read through rows of 4: one delayed row each
    # on the output core, more than an instruction can name one by one.
    pytest.param(Case("stream", [Node("input", [], (288,), {"data": A(np.arange(864) % 17 / 4 - 2, [3, 288])}),
                                 Node("seqbuf", [0], (288, 3), {"size": 3}),
                                 Node("seqindex", [1], (288,), {"index": 0}),
                                 Node("reshape", [2], (72, 4))], [3], 3, {},
                      {"kind": "ip", "cores": 1, "block": 32, "ip_core": True}, (32, 64)),
                 id="delayed-value-read-through-rows-of-4-on-the-ip-core"),
]


def run_isolated(case):
    return d.run_one(d.Pool(1, timeout=300), case)


@pytest.mark.parametrize("case", FOUND)
def test_found_fault_stays_mended(case):
    result = run_isolated(case)
    assert result["outcome"] == "pass", result


def delayed_product(matrix="buffer", vector="input", other="linear", after=None, width=8, cores=1, block=32,
                    inputs_back=0, broadcast=False):
    """A product read one timestep back and added to another product. The
    first is a matrix times x2 (itself, a linear layer or tanh of it) or
    times a constant vector: a
    sequence buffer of x (transposed or not), whose next write must wait for
    the product, or a fixed matrix; the other a linear layer of x2, the same
    buffer times x, or the first product again. x and x2 may be read
    `inputs_back` timesteps back, and may each be one value broadcast to the
    width."""
    w = width
    n = 1 if broadcast else w
    nodes = [Node("input", [], (n,), {"data": A(np.arange(5 * n) % 7 / 8 - 0.375, [5, n])}),
             Node("input", [], (n,), {"data": A(np.arange(5 * n) % 5 / 4 - 0.5, [5, n])})]

    def add(kind, inputs, shape, params=None):
        nodes.append(Node(kind, inputs, shape, params))
        return len(nodes) - 1

    def linear(x, shift):
        return add("linear", [x], (w,), {"w": A((np.arange(w * w) + shift) % 9 / 32 - 0.125, [w, w]), "b": None,
                                         "fp8": False})

    x, v = 0, 1
    if broadcast:
        x, v = (add("broadcast", [i], (w,)) for i in (0, 1))
    if inputs_back:
        x, v = (add("drop", [i], (w,), {"k": inputs_back}) for i in (x, v))
    x2 = v
    if vector == "linear":
        v = linear(x2, 1)
    elif vector == "tanh":
        v = add("unary", [x2], (w,), {"op": "tanh"})
    elif vector == "constant":
        v = add("const", [], (w,), {"value": A(np.arange(w) % 4 / 4 - 0.375, [w])})
    if matrix == "fixed":
        p = linear(v, 2)
    else:
        m = add("seqbuf", [x], (w, w), {"size": w})
        if matrix == "transposed":
            m = add("transpose", [m], (w, w), {"d0": 0, "d1": 1})
        p = add("matmul", [m, v], (w,))
    d = add("seqindex", [add("seqbuf", [p], (w, 2), {"size": 2})], (w,), {"index": 0})
    q = {"linear": lambda: linear(x2, 3), "product": lambda: add("matmul", [m, x], (w,)),
         "same-product": lambda: add("matmul", [m, v], (w,))}[other]()
    s = add("binary", [q, d], (w,), {"op": "add"})
    if after:
        s = add("unary", [s], (w,), {"op": after})
    return kept(nodes, [s], steps=5, cores=cores, block=block, allow_dynamic_weights=True)


# A product read one timestep back and added to another product is taken
# into the other's accumulation at the end of the timestep before. The next
# write of a run-time matrix waited for the product by giving it a second
# reader, which such a summed product may not have, and a product split in
# bands over cores was stored as their join, which the accumulation cannot
# take in.
DELAYED_PRODUCTS = [
    pytest.param(delayed_product(), id="buffer"),
    pytest.param(delayed_product("transposed"), id="transposed-buffer"),
    pytest.param(delayed_product(vector="linear"), id="buffer-by-a-linear-layer"),
    pytest.param(delayed_product(vector="tanh"), id="buffer-by-tanh"),
    pytest.param(delayed_product(other="product"), id="plus-a-product-of-the-same-buffer"),
    pytest.param(delayed_product(after="tanh"), id="tanh-of-the-sum"),
    # With the inputs read a timestep back the whole sum moves to the end of
    # the timestep before, where the product of the old matrix is read
    # directly, beside a product of the new one the write must precede.
    pytest.param(delayed_product(other="product", inputs_back=1), id="plus-a-product-of-the-same-buffer-inputs-back"),
    pytest.param(delayed_product(vector="linear", other="same-product", inputs_back=1),
                 id="plus-the-same-product-inputs-back"),
    # The buffer's rows are one value broadcast, a repeated block: the walk
    # back from the buffer's state meets that repeat behind the write.
    pytest.param(delayed_product("transposed", other="product", inputs_back=1, broadcast=True),
                 id="plus-a-product-of-the-same-buffer-of-broadcast-inputs-back"),
    pytest.param(delayed_product(width=40, cores=2, block=16), id="buffer-split-in-bands"),
    pytest.param(delayed_product("fixed", width=40, cores=2, block=16), id="fixed-matrix-split-in-bands"),
    # A product of a constant stays a product when it is read through a
    # state, even where folding would have made it a constant.
    pytest.param(delayed_product("fixed", vector="constant"), id="fixed-matrix-by-a-constant"),
    pytest.param(delayed_product("fixed", vector="constant", width=40, cores=2, block=16),
                 id="fixed-matrix-by-a-constant-on-two-cores"),
]


@pytest.mark.parametrize("case", DELAYED_PRODUCTS)
def test_a_product_one_timestep_back_added_to_a_product(case):
    result = run_isolated(case)
    assert result["outcome"] == "pass", result


def test_products_of_one_run_time_matrix_on_several_cores():
    # Each core holds its own copy of the matrix: the next write of each
    # copy waits for the last product on its core, not only for the last
    # product of all.
    x = Node("input", [], (1,), {"data": A([-1.375, -1.046875, 0.1669921875, -0.39453125, -1.8671875], [5, 1])})
    case = kept([x, Node("seqbuf", [0], (1, 8), {"size": 8}), Node("transpose", [1], (8, 1), {"d0": 0, "d1": 1}),
                 Node("linear", [0], (8,), {"w": A(np.arange(8) / 16 - 0.25, [8, 1]), "b": A(np.arange(8) / 8 - 0.5, [8]),
                                            "fp8": False}),
                 Node("matmul", [3, 2], (1,)), Node("linear", [0], (8,), {"w": A([0.5] * 8, [8, 1]), "b": None,
                                                                         "fp8": False}),
                 Node("matmul", [5, 2], (1,))], [4, 6], steps=5, cores=3, allow_dynamic_weights=True)
    result = run_isolated(case)
    assert result["outcome"] == "pass", result


# Every kind of fold that scales fp8 weights, by 1024 (or infinity): folded,
# a weight of 1 would leave E4M3's range and saturate at 448, so the layers
# stay apart.
X2 = Node("input", [], (2,), {"data": A([1.0, 0.5, -0.25, 1.0], [2, 2])})


def fp8_linear(source, w):
    return Node("linear", [source], (w.shape[0],), {"w": w, "b": None, "fp8": True})


E4M3_FOLDS = [
    pytest.param(kept([X2, Node("constv", [], (2,), {"value": 1024.0}), Node("binary", [0, 1], (2,), {"op": "mul"}),
                       fp8_linear(2, A([1.0] * 4, [2, 2]))], [3]),
                 id="scalar-product-before"),
    pytest.param(kept([X2, fp8_linear(0, A([1.0] * 4, [2, 2])), Node("constv", [], (2,), {"value": 1024.0}),
                       Node("binary", [1, 2], (2,), {"op": "mul"})], [3]),
                 id="scalar-product-after"),
    pytest.param(kept([X2, fp8_linear(0, A([1.0] * 4, [2, 2])), Node("const", [], (2,), {"value": A([1024.0, 1.0], [2])}),
                       Node("binary", [1, 2], (2,), {"op": "mul"})], [3]),
                 id="product-by-a-vector-after"),
    # Folded, an infinite factor gave an infinite fp8 weight, which the
    # compile then refused, naming a layer whose weights were finite.
    pytest.param(kept([X2, Node("const", [], (2,), {"value": A([inf, 1.0], [2])}),
                       Node("binary", [0, 1], (2,), {"op": "mul"}), fp8_linear(2, A([1.0] * 4, [2, 2]))], [3]),
                 id="infinite-product-before"),
    pytest.param(kept([Node("input", [], (1, 2), {"data": A([1.0, 0.5, -0.25, 1.0], [2, 1, 2])}),
                       Node("batchnorm", [0], (1, 2), {"mean": A([0.0, 0.5], [2]), "var": A([1.0, 1.0], [2]),
                                                       "gamma": A([1024.0, 1.0], [2]), "beta": A([0.0, 0.25], [2]),
                                                       "eps": 0.0}),
                       Node("linear", [1], (1, 2), {"w": A([1.0] * 4, [2, 2]), "b": None, "fp8": True})], [2]),
                 id="batchnorm-before"),
    pytest.param(kept([X2, fp8_linear(0, A([64.0, 0.0, 0.0, 1.0], [2, 2])), fp8_linear(1, A([16.0, 1.0, 1.0, 1.0], [2, 2]))],
                      [2]),
                 id="fp8-layers-in-a-row"),
    pytest.param(kept([X2, fp8_linear(0, A([64.0, 0.0, 0.0, 1.0], [2, 2])), fp8_linear(1, A([4.0, 1.0, 1.0, 1.0], [2, 2])),
                       fp8_linear(2, A([4.0, 1.0, 1.0, 1.0], [2, 2]))], [3]),
                 id="three-fp8-layers-in-a-row"),
]


@pytest.mark.parametrize("case", E4M3_FOLDS)
def test_folds_keep_fp8_weights_within_their_range(case):
    result = run_isolated(case)
    assert result["outcome"] == "pass", result


def test_a_product_fused_into_fp8_lstm_gates_keeps_their_weights_within_range():
    # The gates read W_ih (W x) with fp8 weights 32 and 32: fused, their
    # product 1024 would saturate at 448. The harness's bound of an LSTM
    # with fp8 weights is too wide to see that, so the outputs are held to
    # what the tables' and bf16's roundings allow (the products are exact).
    x = Node("input", [], (2,), {"data": A([2.0 ** -9, 0.5, -2.0 ** -9, 0.25, 2.0 ** -8, 0.0, 0.0, 1.0], [4, 2])})
    case = kept([x, fp8_linear(0, A([32.0, 0.0, 0.0, 1.0], [2, 2])),
                 Node("lstm", [1], (1,), {"w_ih": A([32.0, 0.0] * 4, [4, 2]), "w_hh": A([0.5] * 4, [4, 1]),
                                          "b_ih": None, "b_hh": None, "fp8": True})], [2], steps=4)
    rec = d.Recorder()
    d.emit(case, rec)
    program = rec.g.to_program(d.make_config(case.config), **case.options)
    want = d.reference(case, True)[0].v
    vm = program.to_vm(case.vm_caps[0], case.vm_caps[1], True)
    got = np.array([vm.run(x[t]) for x in case.inputs() for t in range(case.steps)])
    np.testing.assert_allclose(got, want, atol=2.0 ** -6)


# Faults mended by an ordinary refusal that says what to change.
REFUSED = [
    pytest.param(kept([Node("input", [], (8,), {"data": A([1.0] * 16, [2, 8])}),
                       Node("linear", [0], (4,), {"w": A([0.5] * 10 + [nan] + [0.5] * 21, [4, 8]), "b": None,
                                                  "fp8": True})], [1]),
                 id="fp8-nan-weight"),
    pytest.param(kept([Node("input", [], (24,), {"data": A([1.0] * 48, [2, 24])}),
                       Node("linear", [0], (2,), {"w": A([0.0] * 2 + [inf] + [0.0] * 9 + [1.0] + [0.0] * 12 + [0.5] +
                                                         [0.0] * 22, [2, 24]), "b": A([1.0, 1.0], [2]),
                                                  "fp8": True})], [1]),
                 id="mostly-zero-fp8-matrix-with-infinity"),
    pytest.param(Case("stream", [Node("input", [], (8,), {"data": A([1.0] * 16, [2, 8])}),
                                 Node("linear", [0], (40,), {"w": A([1.0] * 320, [40, 8]), "b": None, "fp8": False}),
                                 Node("slice", [1], (15,), {"begin": 12, "end": 27, "axis": 0})], [2], 2, {},
                      {"kind": "preset", "name": "silicom_artena_c8b32lstm"}, (32, 64)),
                 id="slice-on-a-configuration-without-slices"),
    pytest.param(Case("seq", [Node("input", [], (18, 65), {"data": A(np.ones(2 * 18 * 65), [2, 18, 65])}),
                              Node("drop", [0], (18, 65), {"k": 2})], [1], 2, {},
                      {"kind": "ip", "cores": 1, "block": 16, "small": {"tensor_ram_depth": 256}}, (32, 64)),
                 id="output-buffers-beyond-the-output-core-tensor-ram-together"),
]


@pytest.mark.parametrize("case", REFUSED)
def test_found_fault_stays_refused(case):
    result = run_isolated(case)
    assert result["outcome"] == "refused" and result["stage"] == "compile", result


# ---- Layers whose parameters hold NaN or infinity ----

X57 = Node("input", [], (5, 7), {"data": A(np.linspace(-1, 1, 105), [3, 5, 7])})
CONV_W = A(np.linspace(-0.25, 0.25, 126), [6, 7, 3])


def spoiled(a, value, at=1):
    a = a.copy()
    a.flat[at] = value
    return a


# (case, the spoiled layer): one of each kind of parameter, on several cores.
SPOILED = [
    pytest.param(kept([X57, Node("conv", [0], (5, 6), {"w": spoiled(CONV_W, nan, 50), "b": None, "dilation": 1,
                                                         "groups": 1, "fp8": False}),
                       Node("unary", [1], (5, 6), {"op": "exp"}, "fp32")], [2], steps=3, cores=4), 1,
                 id="conv-weight-then-f32-exp"),
    pytest.param(kept([X57, Node("linear", [0], (5, 3), {"w": A([0.5] * 21, [3, 7]), "b": A([0.0, -inf, 1.0], [3]),
                                                         "fp8": False})], [1], cores=2), 1, id="linear-bias"),
    pytest.param(kept([X57, Node("const", [], (3, 7), {"value": spoiled(A([0.5] * 21, [3, 7]), inf)}),
                       Node("transpose", [1], (7, 3), {"d0": 0, "d1": 1}), Node("matmul", [0, 2], (5, 3))], [3],
                      cores=2), 3, id="matmul-transposed-constant"),
    pytest.param(kept([X57, Node("batchnorm", [0], (5, 7), {"mean": A([0.0] * 7, [7]), "var": spoiled(A([1.0] * 7, [7]),
                                                                                                   nan),
                                                            "gamma": A([1.0] * 7, [7]), "beta": A([0.0] * 7, [7]),
                                                            "eps": 1e-5})], [1], cores=2), 1,
                 id="batchnorm-variance"),
]


@pytest.mark.parametrize("case, layer", SPOILED)
def test_a_layer_whose_parameters_are_not_finite_is_refused_naming_it(case, layer):
    assert d.spoiled_layers(case) == [layer]
    result = run_isolated(case)
    assert result["outcome"] == "refused" and result["stage"] == "compile", result
    assert d.SPOILED_REFUSAL.match(result["message"]).group(1) == str(layer), result
    # The same network with finite values compiles and agrees with NumPy.
    assert run_isolated(d.finite_twin(case))["outcome"] == "pass"


def test_spoiled_layers_are_the_ones_the_compile_must_refuse():
    lstm = {"w_ih": A([0.25] * 28, [4, 7]), "w_hh": A([0.5] * 4, [4, 1]), "b_ih": None, "b_hh": None, "fp8": False,
            "h0": A([nan] * 5, [5, 1]), "c0": A([inf] * 5, [5, 1])}
    sliced_constant = [Node("const", [], (7, 4), {"value": spoiled(A([0.5] * 28, [7, 4]), nan, 27)}),
                       Node("slice", [1], (7, 3), {"begin": 0, "end": 3, "axis": 1})]
    nodes = [X57.copy()] + sliced_constant + [Node("matmul", [0, 2], (5, 3)),          # the NaN sliced away
                                              Node("lstm", [0], (5, 1), lstm),          # initial states are values
                                              Node("matmul", [0, 1], (5, 4))]           # the NaN kept
    case = kept(nodes, [3, 4, 5])
    assert d.spoiled_layers(case) == [5]
    # A layer no output reads: the streaming transform of a sequence network
    # drops it, the compile of a streaming one refuses it.
    dead = kept([X57, Node("linear", [0], (5, 3), {"w": A([nan] * 21, [3, 7]), "b": None, "fp8": False}),
                 Node("unary", [0], (5, 7), {"op": "tanh"})], [2])
    assert d.spoiled_layers(dead) == [1]
    dead.mode = "seq"
    assert d.spoiled_layers(dead) == []


def test_a_refusal_of_a_spoiled_network_for_another_reason_is_checked_against_its_finite_twin():
    case = SPOILED[1].values[0]
    refused = d.refused(case, [1], "compile", RuntimeError("data dimensions inference failed"))
    assert refused["outcome"] == "wrong", refused
    # A refusal for its parameters when every one is finite is wrong too.
    twin = d.finite_twin(case)
    refused = d.refused(twin, [], "compile", RuntimeError("parameter validation failed at node Id(1) : Linear"))
    assert refused["outcome"] == "wrong", refused


def test_a_batch_norm_scale_that_is_not_finite_stays_with_its_channel():
    # A variance at -eps: that channel's scale is infinite; the other
    # channels are compared.
    bn = Node("batchnorm", [0], (5, 7), {"mean": A([0.25] * 7, [7]), "var": A([1.0, -1e-5, 1.0, 0.5, 2.0, -0.5, 1.0],
                                                                             [7]),
                                         "gamma": A([1.0] * 7, [7]), "beta": A([0.0] * 7, [7]), "eps": 1e-5})
    case = kept([X57, bn], [1], steps=3, cores=2)
    ref = step0(case)
    assert ref.t[:, [1, 5]].all() and not ref.t[:, [0, 2, 3, 4, 6]].any()
    assert run_isolated(case)["outcome"] == "pass"


# ---- The harness itself ----

def small_case(nodes, outputs, steps=2, config=None, **options):
    return Case("stream", nodes, outputs, steps, options, config or {"kind": "ip", "cores": 1, "block": 32}, (32, 64))


def step0(case, bit_accurate=True, output=0):
    return d.take_t(d.reference(case, bit_accurate)[output], 0)


def test_exact_values_are_compared_exactly():
    # bf16 holds 1.5 + 0.25; the sum must come back exactly, not within a bound.
    x = Node("input", [], (2,), {"data": A([1.5, 0.25, -3.0, 0.5], [2, 2])})
    case = small_case([x, Node("binary", [0, 0], (2,), {"op": "add"})], [1])
    ref = d.reference(case, True)[0]
    assert np.array_equal(ref.e, np.zeros((2, 2)))
    assert d.mismatch(d.take_t(ref, 0), np.float32([3.0, 0.5])) is None
    assert d.mismatch(d.take_t(ref, 0), np.float32([3.0, 0.50390625])) is not None


@pytest.mark.parametrize("bit_accurate, within, beyond", [
    (True, 2.0 ** -9, 2.0 ** -4),     # bf16 rounds to nearest, twice here
    (False, 2.0 ** -22, 2.0 ** -16),  # the single-precision VM never rounds to bf16
])
def test_inexact_values_get_a_bound_of_their_rounding(bit_accurate, within, beyond):
    # x^4 of x = 1 + 2^-7 needs 29 significant bits: neither bf16 nor f32 holds it.
    x = Node("input", [], (1,), {"data": A([1.0078125, 1.0], [2, 1])})
    case = small_case([x, Node("binary", [0, 0], (1,), {"op": "mul"}), Node("binary", [1, 1], (1,), {"op": "mul"})],
                      [2])
    exact = 1.0078125 ** 4
    assert d.mismatch(step0(case, bit_accurate), np.float64([exact * (1 + within)])) is None
    assert d.mismatch(step0(case, bit_accurate), np.float64([exact * (1 + beyond)])) is not None


def test_a_value_computed_with_an_error_is_rounded_again():
    # x + (x - 1) at x = -1.1953125: x - 1 rounds (a tie) to -2.1875, and the
    # sum of the rounded value rounds again, to -3.375, although the exact
    # sum -3.390625 is a bf16 value.
    x = Node("input", [], (1,), {"data": A([-1.1953125, 1.0], [2, 1])})
    nodes = [x, Node("constv", [], (1,), {"value": 1.0}), Node("binary", [0, 1], (1,), {"op": "sub"}),
             Node("binary", [0, 2], (1,), {"op": "add"})]
    assert d.mismatch(step0(small_case(nodes, [3])), np.float32([-3.375])) is None


def test_constants_of_operations_in_a_row_may_be_combined():
    # (c1 - x) + c2 is exact at every step, but the compiler computes
    # (c1 + c2) - x with c1 + c2 = 1.24609375 rounded to 1.25.
    nodes = [Node("input", [], (1,), {"data": A([0.328125, 1.0], [2, 1])}),
             Node("constv", [], (1,), {"value": -0.58984375}), Node("binary", [1, 0], (1,), {"op": "sub"}),
             Node("constv", [], (1,), {"value": 1.8359375}), Node("binary", [3, 2], (1,), {"op": "add"})]
    ref = step0(small_case(nodes, [4]))
    assert ref.v[0] == 0.91796875
    assert d.mismatch(ref, np.float32([0.921875])) is None
    assert d.mismatch(ref, np.float32([0.96875])) is not None


@pytest.mark.parametrize("config, passes", [
    ({"kind": "preset", "name": "silicom_fb4cgg3_c3b32"}, True),  # the truncating adder drops the last bit
    ({"kind": "ip", "cores": 1, "block": 32}, False),           # adders that round to nearest do not
])
def test_truncating_adders_have_a_bound_of_their_own(config, passes):
    # 0.78515625 - 1 = -0.21484375 exactly; aligned to 1's grid the small
    # operand loses its last bit.
    nodes = [Node("input", [], (1,), {"data": A([0.78515625, 1.0], [2, 1])}), Node("constv", [], (1,), {"value": -1.0}),
             Node("binary", [0, 1], (1,), {"op": "add"})]
    assert (d.mismatch(step0(small_case(nodes, [2], config=config)), np.float32([-0.21875])) is None) == passes


def fp8_pair(option):
    w = A([1.125 * 2.0 ** -5], [1, 1])
    return small_case([Node("input", [], (1,), {"data": A([1.0, -0.5], [2, 1])}),
                       Node("linear", [0], (1,), {"w": w, "b": None, "fp8": True}),
                       Node("linear", [1], (1,), {"w": w, "b": None, "fp8": True})], [2],
                      allow_mixed_precision_fusion=option)


@pytest.mark.parametrize("option", [False, True])
def test_fp8_weights_edited_are_seen_unless_the_option_allows_it(option):
    # The chain gives 1.265625 * 2^-10 exactly; the product of the two
    # weights stored again in E4M3 (2^-9) gives 2^-9. Only the bit-accurate
    # VM rounds fp8 weights.
    assert d.mismatch(step0(fp8_pair(option)), np.float32([1.265625 * 2.0 ** -10])) is None
    assert (d.mismatch(step0(fp8_pair(option)), np.float32([2.0 ** -9])) is None) == option
    assert d.mismatch(step0(fp8_pair(option), bit_accurate=False), np.float32([2.0 ** -9])) is not None


def test_a_constant_folded_into_fp8_weights_may_fall_to_the_subnormal_step():
    # -0.01953125 * -0.02001953125 = 0.000391 is below E4M3's smallest step
    # (2^-9): folded into the weight, the product gives 0.
    nodes = [Node("input", [], (1,), {"data": A([1.0, 1.0], [2, 1])}),
             Node("linear", [0], (1,), {"w": A([-0.01953125], [1, 1]), "b": None, "fp8": True}),
             Node("constv", [], (1,), {"value": -0.02001953125}), Node("binary", [2, 1], (1,), {"op": "mul"})]
    assert d.mismatch(step0(small_case(nodes, [3])), np.float32([0.0])) is None
    assert d.mismatch(step0(small_case(nodes, [3], allow_mixed_precision_fusion=False)), np.float32([0.0])) is not None


def test_products_of_fused_layers_are_bounded_by_their_magnitudes():
    # W2 (W1 x) with W1 x cancelling to 0: a fused product rounds W2 W1,
    # whose entries are as large as |W2| |W1|.
    nodes = [Node("input", [], (2,), {"data": A([1.0, 1.0, 1.0, 1.0], [2, 2])}),
             Node("linear", [0], (1,), {"w": A([1.0, -1.0], [1, 2]), "b": None, "fp8": False}),
             Node("linear", [1], (1,), {"w": A([3.0], [1, 1]), "b": None, "fp8": False})]
    ref = step0(small_case(nodes, [2]))
    assert ref.v[0] == 0 and ref.m[0] == 6 and ref.e[0] > 0


def test_a_value_read_in_bf16_from_single_precision_is_rounded():
    # (1 - x) in fp32 is 2.1953125, which bf16 rounds to 2.1875 before the square.
    nodes = [Node("input", [], (1,), {"data": A([-1.1953125, 1.0], [2, 1])}), Node("constv", [], (1,), {"value": 1.0}),
             Node("binary", [1, 0], (1,), {"op": "sub"}, "fp32"), Node("binary", [2, 2], (1,), {"op": "mul"})]
    assert d.mismatch(step0(small_case(nodes, [3])), np.float32([4.78125])) is None


def test_exp_of_an_inexact_input_has_an_exponential_bound():
    # 1 / (x^4 - 0.490234375) at x = 0.84375 is 60.3 exactly but about 73
    # after the roundings of x^4; exp turns that into a factor of e^13.
    x = Node("input", [], (1,), {"data": A([0.84375, 1.0], [2, 1])})
    nodes = [x, Node("binary", [0, 0], (1,), {"op": "mul"}), Node("binary", [1, 1], (1,), {"op": "mul"}),
             Node("const", [], (1,), {"value": A([-0.490234375], [1])}), Node("binary", [2, 3], (1,), {"op": "add"}),
             Node("unary", [4], (1,), {"op": "recip"}), Node("unary", [5], (1,), {"op": "exp"})]
    ref = step0(small_case(nodes, [6]))
    assert d.mismatch(ref, np.float32([5.736118966032738e+31])) is None


def test_values_beyond_the_bf16_range_are_not_compared():
    nodes = [Node("input", [], (1,), {"data": A([200.0, 1.0], [2, 1])}), Node("unary", [0], (1,), {"op": "exp2"})]
    assert step0(small_case(nodes, [1])).t[0]


def test_a_non_finite_value_read_by_a_product_spoils_its_timestep():
    # The NaN at step 0 can reach every element a product computes at that
    # step (block-diagonal fusion); at step 1 everything is compared again.
    nodes = [Node("input", [], (2,), {"data": A([nan, 1.0, 1.0, 1.0], [2, 2])}),
             Node("input", [], (2,), {"data": A([1.0, 1.0, 1.0, 1.0], [2, 2])}),
             Node("linear", [0], (1,), {"w": A([1.0, 1.0], [1, 2]), "b": None, "fp8": False}),
             Node("linear", [1], (1,), {"w": A([1.0, 1.0], [1, 2]), "b": None, "fp8": False})]
    ref = d.reference(small_case(nodes, [2, 3]), True)[1]
    assert ref.t[0].all() and not ref.t[1].any()


def test_a_value_that_may_be_infinite_read_by_a_product_spoils_its_timestep():
    # x^4 - 0.50390625 at x = 0.84375 is 0.0029 exactly, but the roundings of
    # x^2 and x^4 to bf16 make it 0, so its reciprocal may be infinite: the
    # product of the other input at that step may be NaN (block-diagonal
    # fusion with the reciprocal's product).
    nodes = [Node("input", [], (1,), {"data": A([0.84375, 1.0], [2, 1])}),
             Node("binary", [0, 0], (1,), {"op": "mul"}), Node("binary", [1, 1], (1,), {"op": "mul"}),
             Node("const", [], (1,), {"value": A([-0.50390625], [1])}), Node("binary", [2, 3], (1,), {"op": "add"}),
             Node("unary", [4], (1,), {"op": "recip"}),
             Node("input", [], (2,), {"data": A([1.0, 1.0, 1.0, 1.0], [2, 2])}),
             Node("linear", [5], (1,), {"w": A([1.0], [1, 1]), "b": None, "fp8": False}),
             Node("linear", [6], (2,), {"w": A([1.0, 0.0, 0.0, 1.0], [2, 2]), "b": None, "fp8": False})]
    recip, other = d.reference(small_case(nodes, [5, 8]), True)
    assert np.isfinite(recip.v[0]).all() and recip.t[0].all()
    assert other.t[0].all() and not other.t[1].any()


@pytest.mark.parametrize("config, spread", [
    ({"kind": "preset", "name": "silicom_artena_c8b32lstm"}, True),  # neither "pw" nor "slice": a product
    ({"kind": "ip", "cores": 1, "block": 32}, False),
])
def test_a_clamp_spreads_a_non_finite_value_only_without_pointwise_and_slice_units(config, spread):
    nodes = [Node("input", [], (2,), {"data": A([inf, 0.5, 0.5, 0.5], [2, 2])}),
             Node("clamp", [0], (2,), {"lo": -1.0, "hi": 1.0})]
    ref = step0(small_case(nodes, [1], config=config))
    # The whole timestep goes uncompared, or none of it.
    assert ref.t.all() == spread and ref.t.any() == spread and ref.v[0] == 1.0


ULTRASCALE = {"kind": "preset", "name": "silicom_fb4cgg3_c3b32"}


@pytest.mark.parametrize("special, layer", [
    # Each gives a finite value in IEEE arithmetic.
    (inf, Node("binary", [0, 1], (2,), {"op": "min"})),
    (-inf, Node("binary", [0, 1], (2,), {"op": "max"})),
    (inf, Node("clamp", [0], (2,), {"lo": 0.375, "hi": 0.875})),
])
@pytest.mark.parametrize("config, bit_accurate, compared", [
    # The truncating adder of this fabric gives zero for an infinite
    # operand, and the comparison may pass through it.
    (ULTRASCALE, True, False),
    (ULTRASCALE, False, True),
    ({"kind": "ip", "cores": 1, "block": 32}, True, True),
])
def test_a_comparison_of_a_non_finite_value_through_a_truncating_adder_is_not_compared(special, layer, config,
                                                                                       bit_accurate, compared):
    nodes = [Node("input", [], (2,), {"data": A([special, 0.5, 0.5, 0.5], [2, 2])}),
             Node("const", [], (2,), {"value": A([1.0, 1.0], [2])}), layer]
    ref = step0(small_case(nodes, [2], config=config), bit_accurate)
    # Only the infinite element's side is unknown; the finite one is compared.
    assert list(ref.t) == [not compared, False]


def test_a_non_finite_value_spoils_the_window_of_a_convolution_over_time():
    # Depthwise, kernel 2: the NaN of channel 1 at step 1 is read at steps 1
    # and 2 (every channel's product of that window may be NaN), not at 3.
    nodes = [Node("input", [], (2,), {"data": A([1.0, 1.0, 1.0, nan, 1.0, 1.0, 1.0, 1.0], [4, 2])}),
             Node("conv", [0], (2,), {"w": A([1.0] * 4, [2, 1, 2]), "b": None, "dilation": 1, "groups": 2,
                                      "fp8": False})]
    ref = d.reference(Case("seq", nodes, [1], 4, {}, {"kind": "ip", "cores": 1, "block": 32}, (32, 64)), True)[0]
    assert [bool(ref.t[t].all()) for t in range(4)] == [False, True, True, False]


def combination(*ops):
    """x (with an infinity at step 0) through `ops`: (op, "c") with the constant 2, (op, "y") with a second input,
    (op, "self") with the value itself."""
    nodes = [Node("input", [], (2,), {"data": A([inf, 1.0, 1.0, 1.0], [2, 2])}),
             Node("input", [], (2,), {"data": A([0.5, 0.5, 0.5, 0.5], [2, 2])}),
             Node("constv", [], (2,), {"value": 2.0})]
    last = 0
    for op, other in ops:
        j = {"c": 2, "y": 1, "self": last}[other]
        nodes.append(Node("binary", [j, last] if op == "sub" and other == "c" else [last, j], (2,), {"op": op}))
        last = len(nodes) - 1
    return small_case(nodes, [last])


@pytest.mark.parametrize("ops, spread", [
    ([("sub", "c")], False),              # c - x alone keeps the elements apart
    ([("mul", "c")], False),              # and so does a scale alone
    ([("add", "y")], False),
    ([("mul", "c"), ("add", "c")], True),  # 2 x + 2 is one product
    ([("add", "y"), ("mul", "c")], True),  # 2 (x + y)
    ([("sub", "y"), ("add", "c")], True),  # x - y + 2
    ([("add", "c"), ("div", "c")], True),  # (x + 2) / 2
    ([("add", "c"), ("mul", "self")], False),  # (x + 2)^2 alone keeps the elements apart
    ([("mul", "y"), ("add", "c")], False),     # and so does x y + 2
    ([("add", "c"), ("mul", "self"), ("add", "c")], True),  # (x + 2)^2 + 2 is x^2 + 4 x + 6
    ([("sub", "c"), ("mul", "y"), ("mul", "c")], True),     # 2 (2 - x) y is 4 y - 2 x y
    ([("mul", "c"), ("mul", "y"), ("add", "c")], True),     # 2 x y + 2 scales the product
    ([("div", "y"), ("add", "c")], False),                  # x / y + 2 keeps the elements apart
    ([("add", "c"), ("div", "y"), ("add", "c")], True),     # (x + 2) / y + 2 is x (1 / y) + 2 (1 / y) + 2
])
def test_a_non_finite_value_through_elementwise_layers_computed_as_one_product(ops, spread):
    ref = step0(combination(*ops))
    assert ref.t[1] == spread and ref.t[0]
    assert not d.take_t(d.reference(combination(*ops), True)[0], 1).t.any()


@pytest.mark.parametrize("left, right, bit_accurate, picked", [
    (1.0, A([1.0], [1]), True, [10.0]),        # a tie selects the left input
    (-0.0, A([0.0], [1]), True, [10.0]),       # -0 >= +0
    (0.5, A([1.0], [1]), True, [20.0]),
    (0.5, A([nan], [1]), True, [20.0]),        # NaN constant: decided as IEEE, NaN >= 0 false
    (nan, A([0.0], [1]), True, [10.0]),        # NaN at run time: the select's flags pick the left input
    (nan, A([0.0], [1]), False, [10.0, 20.0]),  # the single-precision VM keeps the NaN's sign
])
def test_compare_and_select_is_decided_exactly_on_exact_values(left, right, bit_accurate, picked):
    nodes = [Node("input", [], (1,), {"data": A([left, left], [2, 1])}),
             Node("const", [], (1,), {"value": right}),
             Node("constv", [], (1,), {"value": 10.0}),
             Node("constv", [], (1,), {"value": 20.0})]
    ref = step0(small_case(nodes + [Node("where", [0, 1, 2, 3], (1,))], [4]), bit_accurate)
    for value in (10.0, 20.0):
        assert (d.mismatch(ref, np.float32([value])) is None) == (value in picked)


def test_a_reproducer_runs_on_its_own():
    case = next(c for c in map(d.generate, range(11, 40)) if d.run_case(c)["outcome"] == "pass")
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


def test_most_generated_networks_keep_the_rules_of_what_compiles():
    # The generator's own account (data dimensions, features): few networks
    # outside them, kept to test the refusals.
    outside = sum(not d.generate(seed).within_rules for seed in range(200))
    assert 0 < outside < 60


def test_delayed_values_are_drawn_through_reshapes_to_other_rows():
    # The shape that kept more delayed rows on the output core than an
    # instruction can name: a value read back in time, reshaped to shorter
    # rows, as an output; in both network forms.
    def delayed_rows(case):
        return any(case.nodes[o].k == "reshape" and case.nodes[case.nodes[o].i[0]].k in ("seqindex", "drop") and
                   case.nodes[o].s[-1] < case.nodes[case.nodes[o].i[0]].s[-1] and
                   int(np.prod(case.nodes[o].s[:-1])) >= 64 for o in case.outputs)
    modes = {c.mode for c in map(d.generate, range(3000)) if delayed_rows(c)}
    assert modes == {"stream", "seq"}


@pytest.mark.parametrize("seed", [3, 17, 40, 41, 77])
def test_every_smaller_variant_builds_and_evaluates(seed):
    case = d.prune(d.generate(seed))
    variants = list(d.candidates(case))
    assert variants
    for small in variants:
        d.emit(small, d.Recorder())
        for node, value in zip(small.nodes, d.evaluate(small, d.context(small, True))):
            assert value.v.shape == (small.steps,) + node.s


class FakePool:
    """Runs no compiler: a case 'fails' when `fails` says so."""

    def __init__(self, fails):
        self.n, self.fails = 2, fails

    def run(self, jobs):
        for job in jobs:
            yield job, {"outcome": "wrong", "detail": "bit-accurate VM"} if self.fails(job) else {"outcome": "pass"}


def test_shrinking_cuts_nodes_sizes_and_steps():
    # A 'fault' of any network with a layer normalisation of at least two
    # features over a broadcast: the shrunk case keeps just that.
    def fails(case):
        return any(n.k == "layernorm" and n.s[-1] >= 2 and case.nodes[n.i[0]].k == "broadcast" for n in case.nodes)
    x = Node("input", [], (3,), {"data": A(np.arange(12) / 4, [4, 3])})
    nodes = [x, Node("linear", [0], (1,), {"w": A([1.0, 2.0, 3.0], [1, 3]), "b": None, "fp8": False}),
             Node("unary", [1], (1,), {"op": "tanh"}),
             Node("broadcast", [2], (16,)),
             Node("layernorm", [3], (16,), {"nshape": (16,), "w": A([1.0] * 16, [16]), "b": None, "eps": 1e-3}),
             Node("binary", [4, 4], (16,), {"op": "add"})]
    case = Case("stream", nodes, [5, 2], 4, {"quick_compile": True}, {"kind": "ip", "cores": 3, "block": 64}, (32, 64))
    assert fails(case)
    small = d.shrink(case, {"outcome": "wrong", "detail": "bit-accurate VM"}, FakePool(fails))
    assert [n.k for n in small.nodes] == ["input", "broadcast", "layernorm"]
    assert small.nodes[2].s == (2,) and small.steps == 1 and small.options == {}
    assert small.config == {"kind": "ip", "cores": 1, "block": 32}


def test_the_determinism_check_reports_a_different_program():
    seeds = [5 * 1_000_003 + k for k in range(4)]
    first = dict(d.Pool(2).run(seeds))
    assert not d.recheck(seeds, first, 2)
    first[seeds[0]] = dict(first[seeds[0]], program="0" * 16)
    assert [s for s, _, _ in d.recheck(seeds, first, 2)] == [seeds[0]]
