"""Every layer kind besides recurrent, convolution and normalisation layers,
compiled with NNIR.to_program and run on the VM, against NumPy: the
single-precision VM within a single-precision tolerance, the bit-accurate VM
within a bf16 one, on 1, 2 and 6 cores, with the naive allocator and with the
default race. Each program also saves and loads back byte for byte, and a
no-compute VM counts the cycles the single-precision VM does."""
import math
import warnings

import numpy as np
import pytest

from quarn_compiler import NNIR, Config, NodeMeta, NumberFormat, Program

from compile_support import bf16

B, F = NumberFormat.BF16, NumberFormat.FP32
M = NodeMeta()
TIMESTEPS = 4
# The single-precision VM computes in f32 (clamp bounds are stored in bf16);
# the bit-accurate one rounds to bf16 along the way.
SINGLE_TOLERANCE = 1e-5
BF16_TOLERANCE = 2e-2


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


ERF = np.vectorize(math.erf)

UNARY = {
    "add_tanh": np.tanh,
    "add_sigmoid": sigmoid,
    "add_silu": lambda x: x * sigmoid(x),
    "add_softplus": lambda x: np.log1p(np.exp(x)),
    "add_exp": np.exp,
}


class Case:
    """A network builder: `build(g)` adds the inputs, layers and outputs and
    returns the NumPy meaning, a function of the input arrays giving the list
    of outputs. `inputs` gives each input's shape and number format."""

    def __init__(self, name, inputs, build, dynamic=False, max_sparse_entries=512):
        self.name, self.inputs, self.build, self.dynamic = name, inputs, build, dynamic
        self.max_sparse_entries = max_sparse_entries

    def __repr__(self):
        return self.name


def one_input(name, width, body, fmt=B):
    """A case of one input of `width` whose body maps (g, x) to (node, ref)."""
    def build(g):
        x = g.add_input([width], fmt, M, "x")
        node, ref = body(g, x)
        g.add_output_from(node, fmt, M)
        return lambda xs: [ref(xs[0])]
    return Case(name, [([width], fmt)], build)


def two_inputs(name, widths, body, fmt=B, dynamic=False):
    def build(g):
        x = g.add_input([widths[0]], fmt, M, "x")
        y = g.add_input([widths[1]], fmt, M, "y")
        node, ref = body(g, x, y)
        g.add_output_from(node, fmt, M)
        return lambda xs: [ref(*xs)]
    return Case(name, [([widths[0]], fmt), ([widths[1]], fmt)], build, dynamic)


def positive(g, x, width):
    """sigmoid(x) + 0.5: an operand kept away from zero for the divisions."""
    s = g.add_sigmoid(x, B, M)
    return g.add_pointwise("add", s, g.add_constant_from_value(0.5, [width], M), B, M)


BINARY = {"add": np.add, "sub": np.subtract, "mul": np.multiply, "max": np.maximum, "min": np.minimum}

RNG = np.random.default_rng(7)
W_MATMUL = (RNG.uniform(-0.5, 0.5, (20, 11))).astype(np.float32)
W_LINEAR = (RNG.uniform(-0.5, 0.5, (9, 19))).astype(np.float32)
B_LINEAR = (RNG.uniform(-0.5, 0.5, 9)).astype(np.float32)
W_LEFT = (RNG.uniform(-0.5, 0.5, (4, 20))).astype(np.float32)


def concat_case():
    def build(g):
        x = g.add_input([20], B, M, "x")
        y = g.add_input([13], B, M, "y")
        g.add_output_from(g.add_concat([g.add_tanh(x, B, M), y, x], 0, B, M), B, M)
        return lambda xs: [np.concatenate([np.tanh(xs[0]), xs[1], xs[0]])]
    return Case("concat", [([20], B), ([13], B)], build)


def shape_case():
    def body(g, x):
        u = g.add_unsqueeze(x, 0, B, M)
        t = g.add_transpose(u, 0, 1, B, M)
        s = g.add_squeeze(t, 1, B, M)
        r = g.add_reshape(g.add_tanh(s, B, M), [4, 5], B, M)
        return g.add_reshape(r, [20], B, M), np.tanh
    return one_input("reshape squeeze unsqueeze transpose", 20, body)


def reducesum_case():
    def build(g):
        x = g.add_input([20], B, M, "x")
        g.add_output_from(g.add_reducesum(g.add_reshape(x, [4, 5], B, M), 0, False, B, M), B, M)
        g.add_output_from(g.add_reducesum(x, 0, True, B, M), B, M)
        return lambda xs: [xs[0].reshape(4, 5).sum(0), xs[0].sum(keepdims=True)]
    return Case("reducesum, two outputs", [([20], B)], build)


def f32_io_case():
    def build(g):
        x = g.add_input([19], F, M, "x")
        lin = g.add_linear(W_LINEAR, False, B_LINEAR, x, B, M)
        g.add_output_from(g.add_pointwise("add", x, x, F, M), F, M)
        g.add_output_from(g.add_tanh(lin, B, M), F, M)
        return lambda xs: [xs[0] + xs[0], np.tanh(W_LINEAR @ xs[0] + B_LINEAR)]
    return Case("f32 model io", [([19], F)], build)


def matmul_const_case():
    def build(g):
        x = g.add_input([1, 20], B, M, "x")
        w = g.add_constant(W_MATMUL, M)
        g.add_output_from(g.add_matmul(x, w, False, B, M), B, M)
        return lambda xs: [xs[0] @ W_MATMUL]
    return Case("matmul with a constant", [([1, 20], B)], build)


def dynamic_matmul_case():
    def body(g, a, b):
        m = g.add_reshape(g.add_tanh(a, B, M), [4, 5], B, M)
        return g.add_matmul(m, b, False, B, M), lambda a, b: np.tanh(a).reshape(4, 5) @ b
    return two_inputs("matmul of two computed operands", (20, 5), body, dynamic=True)


def wide_concat_case():
    """Pieces spanning several blocks, sliced across their joins."""
    def build(g):
        x, y, z = (g.add_input([n], B, M) for n in (45, 70, 33))
        c = g.add_concat([x, g.add_tanh(y, B, M), z, x], 0, B, M)
        g.add_output_from(g.add_pointwise("add", g.add_slice(c, 37, 151, 0, B, M), g.add_slice(c, 60, 174, 0, B, M),
                                          B, M), B, M)

        def ref(xs):
            c = np.concatenate([xs[0], np.tanh(xs[1]), xs[2], xs[0]])
            return [c[37:151] + c[60:174]]
        return ref
    return Case("wide concat and slices", [([45], B), ([70], B), ([33], B)], build)


def matrix_case():
    """Two-axis values: concatenations and slices along either axis, a sum
    over the other axis, a transpose of the outer axes and a broadcast row."""
    def build(g):
        x = g.add_input([3, 20], B, M)
        r = g.add_input([1, 20], B, M)
        u = g.add_input([2, 3, 20], B, M)
        t = g.add_tanh(x, B, M)
        g.add_output_from(g.add_concat([t, x], 0, B, M), B, M)
        g.add_output_from(g.add_slice(g.add_concat([x, t], 1, B, M), 7, 33, 1, B, M), B, M)
        g.add_output_from(g.add_reducesum(x, 0, True, B, M), B, M)
        g.add_output_from(g.add_pointwise("add", g.add_broadcast(r, [3, 20], B, M), x, B, M), B, M)
        tr = g.add_transpose(g.add_sigmoid(u, B, M), 0, 1, B, M)
        g.add_output_from(g.add_squeeze(g.add_unsqueeze(g.add_reshape(tr, [6, 20], B, M), 1, B, M), 1, B, M), B, M)

        def ref(xs):
            x, r, u = xs
            return [np.concatenate([np.tanh(x), x]), np.concatenate([x, np.tanh(x)], 1)[:, 7:33],
                    x.sum(0, keepdims=True), r + x, sigmoid(u).transpose(1, 0, 2).reshape(6, 20)]
        return ref
    return Case("two- and three-axis values", [([3, 20], B), ([1, 20], B), ([2, 3, 20], B)], build)


def constant_operands_case():
    """Constant operands of pointwise layers and a WhereCmp against zero; an
    f32 sum of bf16 values and an f32 input."""
    c = np.linspace(-1, 1, 37).astype(np.float32)

    def build(g):
        x = g.add_input([37], B, M)
        y = g.add_input([37], F, M)
        zero = g.add_constant_from_value(0.0, [37], M)
        a = g.add_pointwise("max", g.add_pointwise("mul", x, g.add_constant(c, M), B, M), zero, B, M)
        w = g.add_wherecmp(x, zero, x, zero, B, M)
        s = g.add_pointwise("add", a, w, F, M)
        g.add_output_from(g.add_pointwise("mul", s, y, F, M), F, M)
        return lambda xs: [(np.maximum(xs[0] * c, 0) + np.where(xs[0] >= 0, xs[0], 0)) * xs[1]]
    return Case("constant operands, mixed precisions", [([37], B), ([37], F)], build)


def constant_left_matmul_case(max_sparse_entries):
    """A constant matrix on the left: a product with a column, and a
    weighted sum of rows (a dynamic product past the sparse-entry limit)."""
    def build(g):
        col = g.add_input([20, 1], B, M)
        x = g.add_input([20, 5], B, M)
        g.add_output_from(g.add_matmul(g.add_constant(W_LEFT, M), col, False, B, M), B, M)
        g.add_output_from(g.add_matmul(g.add_constant(W_LEFT, M), g.add_tanh(x, B, M), False, B, M), B, M)
        return lambda xs: [W_LEFT @ xs[0], W_LEFT @ np.tanh(xs[1])]
    return Case(f"constant left operand, {max_sparse_entries} sparse entries", [([20, 1], B), ([20, 5], B)], build,
                dynamic=True, max_sparse_entries=max_sparse_entries)


def constant_output_case():
    """A constant concatenated straight into a model output."""
    k = np.linspace(-2, 2, 7).astype(np.float32)

    def build(g):
        x = g.add_input([5], B, M)
        g.add_output_from(g.add_concat([x, g.add_constant(k, M)], 0, B, M), B, M)
        return lambda xs: [np.concatenate([xs[0], k])]
    return Case("constant into an output", [([5], B)], build)


def gelu(approximate):
    def ref(x):
        if approximate:
            return 0.5 * x * (1 + np.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)))
        return 0.5 * x * (1 + ERF(x / math.sqrt(2)))
    return one_input(f"gelu approximate={approximate}", 27, lambda g, x: (g.add_gelu(x, B, M, None, approximate), ref))


def all_in_one_case():
    """One network using every kind above."""
    def build(g):
        x = g.add_input([20], B, M, "x")
        y = g.add_input([13], B, M, "y")
        z = g.add_input([1, 20], B, M, "z")
        c = g.add_concat([g.add_silu(x, B, M), y], 0, B, M)                       # 33
        s = g.add_slice(c, 3, 23, 0, B, M)                                        # 20
        w = g.add_wherecmp(s, x, s, g.add_tanh(x, B, M), B, M)
        b = g.add_broadcast(g.add_slice(y, 0, 1, 0, B, M), [20], B, M)
        p = g.add_pointwise("mul", w, b, B, M)
        q = g.add_pointwise("div", g.add_gelu(p, B, M), positive(g, x, 20), B, M)
        r = g.add_recip(positive(g, s, 20), B, M)
        h = g.add_pointwise("max", g.add_clamp(-0.5, 0.5, q, B, M), g.add_rsqrt(g.add_exp(r, B, M), B, M), B, M)
        mm = g.add_squeeze(g.add_matmul(z, g.add_constant(W_MATMUL, M), False, B, M), 0, B, M)   # 11
        t = g.add_reshape(g.add_tanh(h, B, M), [4, 5], B, M)
        d = g.add_matmul(t, g.add_slice(x, 0, 5, 0, B, M), False, B, M)           # 4
        g.add_output_from(g.add_concat([mm, g.add_reducesum(t, 0, False, B, M), d], 0, B, M), B, M)
        g.add_output_from(g.add_pointwise("sub", g.add_sigmoid(h, B, M), x, F, M), F, M)

        def ref(xs):
            x, y, z = xs
            c = np.concatenate([x * sigmoid(x), y])
            s = c[3:23]
            w = np.where(s >= x, s, np.tanh(x))
            p = w * y[0]
            q = 0.5 * p * (1 + ERF(p / math.sqrt(2))) / (sigmoid(x) + 0.5)
            r = 1 / (sigmoid(s) + 0.5)
            h = np.maximum(np.clip(q, -0.5, 0.5), 1 / np.sqrt(np.exp(r)))
            t = np.tanh(h).reshape(4, 5)
            out0 = np.concatenate([(z @ W_MATMUL)[0], t.sum(0), t @ x[:5]])
            return [out0, sigmoid(h) - x]
        return ref
    return Case("all kinds in one network", [([20], B), ([13], B), ([1, 20], B)], build, dynamic=True)


CASES = [
    concat_case(),
    one_input("slices", 45, lambda g, x: (
        g.add_pointwise("mul", g.add_sigmoid(g.add_slice(x, 3, 30, 0, B, M), B, M), g.add_slice(x, 17, 44, 0, B, M),
                        B, M),
        lambda x: sigmoid(x[3:30]) * x[17:44])),
    two_inputs("wherecmp", (21, 21), lambda g, x, y: (
        g.add_wherecmp(x, y, g.add_tanh(y, B, M), x, B, M), lambda x, y: np.where(x >= y, np.tanh(y), x))),
    two_inputs("broadcast", (1, 19), lambda g, x, y: (
        g.add_pointwise("mul", g.add_broadcast(x, [19], B, M), y, B, M), lambda x, y: x * y)),
    shape_case(),
    *[two_inputs(f"{op} {fmt}", (23, 23), lambda g, x, y, op=op, fmt=fmt: (
        g.add_pointwise(op, x, y, fmt, M), BINARY[op]), fmt=fmt) for fmt in (B, F) for op in BINARY],
    two_inputs("div", (18, 18), lambda g, x, y: (
        g.add_pointwise("div", x, positive(g, y, 18), B, M), lambda x, y: x / (sigmoid(y) + 0.5))),
    one_input("recip", 18, lambda g, x: (g.add_recip(positive(g, x, 18), B, M), lambda x: 1 / (sigmoid(x) + 0.5))),
    one_input("rsqrt", 18, lambda g, x: (
        g.add_rsqrt(positive(g, x, 18), B, M), lambda x: 1 / np.sqrt(sigmoid(x) + 0.5))),
    *[one_input(method, 27, lambda g, x, method=method, f=f: (getattr(g, method)(x, B, M), f))
      for method, f in UNARY.items()],
    one_input("exp f32", 27, lambda g, x: (g.add_exp(x, F, M), np.exp), fmt=F),
    gelu(False),
    gelu(True),
    one_input("clamp", 22, lambda g, x: (g.add_clamp(-0.3, 0.4, x, B, M), lambda x: np.clip(x, bf16(-0.3), bf16(0.4)))),
    one_input("clamp above only", 22, lambda g, x: (
        g.add_clamp(None, 0.1, x, B, M), lambda x: np.minimum(x, bf16(0.1)))),
    # Single-precision clamps keep their bounds in f32.
    one_input("clamp f32", 22, lambda g, x: (
        g.add_clamp(-0.3, 0.4, x, F, M), lambda x: np.clip(x, np.float32(-0.3), np.float32(0.4))), fmt=F),
    matmul_const_case(),
    dynamic_matmul_case(),
    two_inputs("larger product of two computed operands", (40 * 37, 37), lambda g, a, b: (
        g.add_matmul(g.add_reshape(g.add_tanh(a, B, M), [40, 37], B, M), g.add_sigmoid(b, B, M), False, B, M),
        lambda a, b: np.tanh(a).reshape(40, 37) @ sigmoid(b)), dynamic=True),
    constant_left_matmul_case(512),
    constant_left_matmul_case(10),
    wide_concat_case(),
    matrix_case(),
    constant_operands_case(),
    reducesum_case(),
    f32_io_case(),
    all_in_one_case(),
    constant_output_case(),
]


def inputs_for(case, rng):
    """bf16-exact inputs, so that the input rounding of either VM changes nothing."""
    return [bf16(rng.standard_normal(shape).astype(np.float32)) for shape, _ in case.inputs]


def as_list(out):
    return list(out) if isinstance(out, tuple) else [out]


@pytest.fixture(scope="module")
def programs():
    """Each case's program per (cores, race), compiled once."""
    cache = {}

    def get(case, cores, race):
        key = (case.name, cores, race)
        if key not in cache:
            g = NNIR()
            ref = case.build(g)
            program = g.to_program(Config(cores, 32), "kinds", optimize_transforms=race,
                                   allow_dynamic_weights=case.dynamic, max_sparse_entries=case.max_sparse_entries)
            cache[key] = (program, ref)
        return cache[key]
    return get


@pytest.mark.parametrize("race", [False, True], ids=["naive", "race"])
@pytest.mark.parametrize("cores", [1, 2, 6])
@pytest.mark.parametrize("case", CASES, ids=repr)
def test_kind_matches_numpy(programs, case, cores, race):
    program, ref = programs(case, cores, race)
    single = program.to_vm(32, 64, False)
    exact = program.to_vm(32, 64, True)
    rng = np.random.default_rng(cores)
    for t in range(TIMESTEPS):
        xs = inputs_for(case, rng)
        want = [np.asarray(w, np.float64) for w in ref([x.astype(np.float64) for x in xs])]
        for vm, tol in ((single, SINGLE_TOLERANCE), (exact, BF16_TOLERANCE)):
            got = as_list(vm.run(xs if len(xs) > 1 else xs[0]))
            assert len(got) == len(want)
            for o, (g, w) in enumerate(zip(got, want)):
                assert g.shape == w.shape, (t, o)
                np.testing.assert_allclose(g, w, rtol=tol, atol=tol, err_msg=f"timestep {t} output {o}")


@pytest.mark.parametrize("race", [False, True], ids=["naive", "race"])
@pytest.mark.parametrize("cores", [1, 2, 6])
@pytest.mark.parametrize("case", CASES, ids=repr)
def test_saved_program_loads_back_and_no_compute_counts_the_same_cycles(programs, case, cores, race):
    program, _ = programs(case, cores, race)
    saved = program.save_bytes()
    assert Program.load_bytes(saved).save_bytes() == saved
    single = program.to_vm(32, 64, False)
    counting = program.to_vm(32, 64, False, True)
    rng = np.random.default_rng(0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        for _ in range(2):
            xs = inputs_for(case, rng)
            single.run(xs if len(xs) > 1 else xs[0])
            counting.run(xs if len(xs) > 1 else xs[0])
            assert counting.cycle_count() == single.cycle_count() > 0
