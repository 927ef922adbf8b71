"""ONNX models from file to results: imported, made streaming, compiled and
run on the VM, each compared with NumPy evaluations of the operators' ONNX
definitions. Inputs and parameters are bf16 values, so the only differences
left are the network's own rounding of intermediate values."""
import math
import os
import sys

import numpy as np
import pytest

from quarn_compiler import NNIR, Config

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "quarn_onnx", "tests"))
from onnx_models import init, inp, model, node, save  # noqa: E402

RNG_SEED = 1216


def bf16(a):
    """Rounds to the nearest bf16 value (ties to even), kept as float32."""
    bits = np.atleast_1d(np.asarray(a, np.float32)).view(np.uint32)
    one, half = np.uint32(1), np.uint32(0x7FFF)
    bits = (bits + half + ((bits >> np.uint32(16)) & one)) & np.uint32(0xFFFF0000)
    return bits.view(np.float32).reshape(np.shape(a))


def values(rng, *shape, scale=1.0):
    return bf16(rng.standard_normal(shape).astype(np.float32) * scale)


# ---- NumPy evaluations of the ONNX operators ----

def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def gemm(a, b, c=None, alpha=1.0, beta=1.0, trans_a=0, trans_b=0):
    a = a.T if trans_a else a
    b = b.T if trans_b else b
    y = alpha * (a @ b)
    return y if c is None else y + beta * c


def lstm(x, w, r, b=None, direction="forward"):
    """x [seq, batch, in], w [dirs, 4h, in], r [dirs, 4h, h], b [dirs, 8h];
    gates in the order i, o, f, c; the result is Y [seq, dirs, batch, h]."""
    seq, batch, _ = x.shape
    dirs, four_h, _ = w.shape
    h = four_h // 4
    ys = []
    for d in range(dirs):
        reverse = direction == "reverse" or (direction == "bidirectional" and d == 1)
        bias = np.zeros(8 * h) if b is None else b[d]
        wb, rb = bias[:4 * h], bias[4 * h:]
        ht, ct = np.zeros((batch, h)), np.zeros((batch, h))
        y = np.zeros((seq, batch, h))
        for t in (range(seq - 1, -1, -1) if reverse else range(seq)):
            g = x[t] @ w[d].T + ht @ r[d].T + wb + rb
            i, o, f, c = (g[:, k * h:(k + 1) * h] for k in range(4))
            ct = sigmoid(f) * ct + sigmoid(i) * np.tanh(c)
            ht = sigmoid(o) * np.tanh(ct)
            y[t] = ht
        ys.append(y)
    return np.stack(ys, axis=1)


def conv1d(x, w, b=None, pads=(0, 0), dilation=1, group=1):
    """x [n, c, l], w [m, c / group, k]."""
    n, c, _ = x.shape
    m, cg, k = w.shape
    xp = np.pad(x, ((0, 0), (0, 0), tuple(pads)))
    length = xp.shape[2] - dilation * (k - 1)
    y = np.zeros((n, m, length))
    per_group = m // group
    for o in range(m):
        g = o // per_group
        for j in range(k):
            y[:, o] += np.einsum("nct,c->nt", xp[:, g * cg:(g + 1) * cg, j * dilation:j * dilation + length], w[o, :, j])
    return y if b is None else y + b[None, :, None]


def softmax(x, axis=-1):
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


def layer_norm(x, scale, bias, epsilon=1e-5):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + epsilon) * scale + bias


def gelu(x, approximate="none"):
    if approximate == "tanh":
        return 0.5 * x * (1 + np.tanh(np.sqrt(2 / np.pi) * (x + 0.044715 * x ** 3)))
    return 0.5 * x * (1 + np.vectorize(math.erf)(x / np.sqrt(2)))


# ---- the road ----

def compile_onnx(tmp_path, m, axis, config=None, **options):
    """The model saved and imported, streamed along `axis` of its input
    (None: one inference takes the whole input) and compiled on one core."""
    nnir = NNIR.from_onnx(save(tmp_path, m))
    out_axis = None
    if axis is not None:
        nnir, out_axis = nnir.streaming_transform(axis)
    program = nnir.to_program(config or Config.ip_core(1, 32), "onnx", **options)
    return program, out_axis


def run(program, x, in_axis, out_axis, bit_accurate=True):
    vm = program.to_vm(32, 64, bit_accurate)
    x = np.ascontiguousarray(x, np.float32)
    return vm.run(x) if in_axis is None else vm.run_timesteps(x, in_axis, out_axis)


def assert_close(got, want, tol):
    assert got.shape == want.shape
    err = np.abs(got - want)
    bound = tol * (1 + np.abs(want))
    assert (err <= bound).all(), f"worst error {err.max()} at {np.unravel_index(np.argmax(err - bound), err.shape)}"


# Bit-accurate runs round activations to bf16 (8 significant bits) between
# layers; single-precision runs only carry the parameters' bf16 rounding.
BF16_TOL = 2e-2
F32_TOL = 1e-5


# ---- MLP ----

def mlp_model(rng, kind, act):
    """[T, 6] -> 8 -> `act` -> 4, by Gemm (the first with transB) or by
    MatMul + Add; returns the model and its NumPy evaluation."""
    w1, b1 = values(rng, 8, 6, scale=0.5), values(rng, 8)
    w2, b2 = values(rng, 8, 4, scale=0.5), values(rng, 4)
    acts = {"Relu": lambda v: np.maximum(v, 0), "Tanh": np.tanh, "Sigmoid": sigmoid}
    inits = [init("w1", w1), init("b1", b1), init("w2", w2), init("b2", b2)]
    if kind == "Gemm":
        nodes = [node("Gemm", ["x", "w1", "b1"], ["h"], transB=1),
                 node(act, ["h"], ["a"]), node("Gemm", ["a", "w2", "b2"], ["y"])]
        ref = lambda x: gemm(acts[act](gemm(x, w1, b1, trans_b=1)), w2, b2)  # noqa: E731
    else:
        nodes = [node("MatMul", ["x", "w1t"], ["m"]), node("Add", ["m", "b1"], ["h"]), node(act, ["h"], ["a"]),
                 node("MatMul", ["a", "w2"], ["m2"]), node("Add", ["b2", "m2"], ["y"])]
        inits.append(init("w1t", w1.T.copy()))
        ref = lambda x: acts[act](x @ w1.T + b1) @ w2 + b2  # noqa: E731
    return model(nodes, [inp("x", [5, 6])], ["y"], inits), ref


@pytest.mark.parametrize("kind", ["Gemm", "MatMul"])
@pytest.mark.parametrize("act", ["Relu", "Tanh", "Sigmoid"])
def test_mlp(tmp_path, kind, act):
    rng = np.random.default_rng(RNG_SEED)
    m, ref = mlp_model(rng, kind, act)
    program, out_axis = compile_onnx(tmp_path, m, 0)
    x = values(rng, 5, 6)
    want = ref(x.astype(np.float64))
    assert_close(run(program, x, 0, out_axis), want, BF16_TOL)
    assert_close(run(program, x, 0, out_axis, bit_accurate=False), want, F32_TOL)


# ---- stacked LSTM ----

def stacked_lstm_model(rng, direction, seq=6, features=3, hidden=4):
    """Two LSTMs, the second reading the first's directions side by side."""
    dirs = 2 if direction == "bidirectional" else 1
    params, inits = [], []
    size = features
    for layer in range(2):
        w = values(rng, dirs, 4 * hidden, size, scale=0.5)
        r = values(rng, dirs, 4 * hidden, hidden, scale=0.5)
        b = values(rng, dirs, 8 * hidden, scale=0.5)
        params.append((w, r, b))
        inits += [init(f"W{layer}", w), init(f"R{layer}", r), init(f"B{layer}", b)]
        size = dirs * hidden
    inits.append(init("shape", [seq, 1, dirs * hidden], np.int64))
    nodes = [node("LSTM", ["x", "W0", "R0", "B0"], ["y0"], hidden_size=hidden, direction=direction),
             node("Transpose", ["y0"], ["t0"], perm=[0, 2, 1, 3]), node("Reshape", ["t0", "shape"], ["x1"]),
             node("LSTM", ["x1", "W1", "R1", "B1"], ["y"], hidden_size=hidden, direction=direction)]

    def ref(x):
        y0 = lstm(x, *params[0], direction=direction)
        x1 = y0.transpose(0, 2, 1, 3).reshape(seq, 1, dirs * hidden)
        return lstm(x1, *params[1], direction=direction)

    return model(nodes, [inp("x", [seq, 1, features])], ["y"], inits), ref


@pytest.mark.parametrize("direction", ["forward", "reverse", "bidirectional"])
def test_stacked_lstm_over_a_whole_sequence(tmp_path, direction):
    # One inference takes the whole sequence, so every direction compiles.
    rng = np.random.default_rng(RNG_SEED)
    m, ref = stacked_lstm_model(rng, direction)
    program, _ = compile_onnx(tmp_path, m, None)
    x = values(rng, 6, 1, 3)
    want = ref(x.astype(np.float64))
    assert_close(run(program, x, None, None), want, BF16_TOL)
    assert_close(run(program, x, None, None, bit_accurate=False), want, F32_TOL)


def test_lstm_streamed_over_the_batch_axis(tmp_path):
    # Each timestep holds one batch entry's whole sequence.
    rng = np.random.default_rng(RNG_SEED)
    w, r, b = values(rng, 1, 8, 3, scale=0.5), values(rng, 1, 8, 2, scale=0.5), values(rng, 1, 16, scale=0.5)
    m = model([node("LSTM", ["x", "W", "R", "B"], ["y"], hidden_size=2)], [inp("x", [4, 3, 3])], ["y"],
              [init("W", w), init("R", r), init("B", b)])
    program, out_axis = compile_onnx(tmp_path, m, 1)
    x = values(rng, 4, 3, 3)
    want = lstm(x.astype(np.float64), w, r, b)
    assert_close(run(program, x, 1, out_axis), want, BF16_TOL)
    assert_close(run(program, x, 1, out_axis, bit_accurate=False), want, F32_TOL)


def test_stacked_lstm_streamed_over_time(tmp_path):
    rng = np.random.default_rng(RNG_SEED)
    m, ref = stacked_lstm_model(rng, "forward")
    program, out_axis = compile_onnx(tmp_path, m, 0)
    x = values(rng, 6, 1, 3)
    want = ref(x.astype(np.float64))
    assert_close(run(program, x, 0, out_axis, bit_accurate=False), want, F32_TOL)


@pytest.mark.parametrize("direction", ["reverse", "bidirectional"])
def test_a_backward_lstm_cannot_stream_over_time(tmp_path, direction):
    m, _ = stacked_lstm_model(np.random.default_rng(RNG_SEED), direction)
    with pytest.raises(RuntimeError) as info:
        NNIR.from_onnx(save(tmp_path, m)).streaming_transform(0)
    assert str(info.value).endswith("Caused by:\n    streaming transform does not support bidirectional/reverse Lstm")



# ---- a mean over an LSTM's hidden units ----

def lstm_mean_model(rng, squeezed, keepdims, reshape=False, seq=6, features=3, hidden=4):
    """An LSTM streamed over time, then ReduceMean over its hidden units (the
    innermost axis, which runs along the vector lanes): of Y [seq, 1, 1, h]
    itself, or `squeezed` of its directions axis as PyTorch exports
    `x.mean(-1)`; `reshape` drops the kept axis afterwards."""
    w, r, b = values(rng, 1, 4 * hidden, features, scale=0.5), values(rng, 1, 4 * hidden, hidden, scale=0.5), \
        values(rng, 1, 8 * hidden, scale=0.5)
    inits = [init("W", w), init("R", r), init("B", b), init("dirs", [1], np.int64)]
    nodes = [node("LSTM", ["x", "W", "R", "B"], ["y"], hidden_size=hidden)]
    y = "y"
    if squeezed:
        nodes.append(node("Squeeze", ["y", "dirs"], ["s"]))
        y = "s"
    nodes.append(node("ReduceMean", [y], ["m"], axes=[-1], keepdims=keepdims))
    kept_shape = [seq, 1] if squeezed else [seq, 1, 1]
    if reshape:
        inits.append(init("shape", kept_shape, np.int64))
        nodes.append(node("Reshape", ["m", "shape"], ["out"]))

    def ref(x):
        h = lstm(x, w, r, b)
        return (h[:, 0] if squeezed else h).mean(-1, keepdims=keepdims == 1 and not reshape)

    return model(nodes, [inp("x", [seq, 1, features])], ["out" if reshape else "m"], inits), ref


# The mean is refused; the refusal's first line names keepdims=1, and a
# Reshape where it puts the lanes back on the innermost axis (not so for the
# [1, 1, 1] of each timestep of the unsqueezed output, whose first axis has
# the same stride). No transpose of the input can help after an LSTM, and
# none is suggested.
KEEPDIMS_REASON = ("ReduceSum with keep_dim=false over data dimension not supported: keep the summed axis "
                   "(keep_dim=true, ONNX keepdims=1)")


@pytest.mark.parametrize("squeezed, reason", [
    (False, KEEPDIMS_REASON + "\n"),
    (True, KEEPDIMS_REASON + " and drop it with a Reshape, not a Squeeze\n"),
], ids=["lstm output", "squeezed as exported"])
def test_a_mean_over_the_hidden_units_is_refused_with_the_reason_first(tmp_path, squeezed, reason):
    m, _ = lstm_mean_model(np.random.default_rng(RNG_SEED), squeezed, keepdims=0)
    with pytest.raises(RuntimeError) as info:
        compile_onnx(tmp_path, m, 0)
    text = str(info.value)
    assert text.startswith(reason), text
    assert "Suggestion" not in text, text


@pytest.mark.parametrize("squeezed, reshape", [(False, False), (True, False), (True, True)],
                         ids=["keepdims", "squeezed, keepdims", "squeezed, keepdims and a reshape"])
def test_the_mean_a_refusal_names_compiles_and_matches_numpy(tmp_path, squeezed, reshape):
    rng = np.random.default_rng(RNG_SEED)
    m, ref = lstm_mean_model(rng, squeezed, keepdims=1, reshape=reshape)
    program, out_axis = compile_onnx(tmp_path, m, 0)
    x = values(rng, 6, 1, 3)
    want = ref(x.astype(np.float64))
    assert_close(run(program, x, 0, out_axis), want, BF16_TOL)
    assert_close(run(program, x, 0, out_axis, bit_accurate=False), want, F32_TOL)


# ---- 1-D convolutions ----

def conv_model(rng, length=9):
    """[1, 4, T] -> causal Conv 4->6 (k 3) -> Relu -> causal depthwise,
    dilated Conv (k 2, dilation 2) -> Sigmoid."""
    w1, b1 = values(rng, 6, 4, 3, scale=0.5), values(rng, 6)
    w2, b2 = values(rng, 6, 1, 2), values(rng, 6)
    nodes = [node("Conv", ["x", "w1", "b1"], ["c1"], dilations=[1], pads=[2, 0], kernel_shape=[3]),
             node("Relu", ["c1"], ["r"]),
             node("Conv", ["r", "w2", "b2"], ["c2"], dilations=[2], pads=[2, 0], group=6),
             node("Sigmoid", ["c2"], ["y"])]

    def ref(x):
        r = np.maximum(conv1d(x, w1, b1, (2, 0)), 0)
        return sigmoid(conv1d(r, w2, b2, (2, 0), dilation=2, group=6))

    inits = [init("w1", w1), init("b1", b1), init("w2", w2), init("b2", b2)]
    return model(nodes, [inp("x", [1, 4, length])], ["y"], inits), ref


def test_conv1d_network(tmp_path):
    rng = np.random.default_rng(RNG_SEED)
    m, ref = conv_model(rng)
    program, out_axis = compile_onnx(tmp_path, m, 2)
    x = values(rng, 1, 4, 9)
    want = ref(x.astype(np.float64))
    assert_close(run(program, x, 2, out_axis), want, BF16_TOL)
    assert_close(run(program, x, 2, out_axis, bit_accurate=False), want, F32_TOL)


# ---- attention-like block: MatMul of two computed operands, Softmax, LayerNorm, Gelu ----

def block_model(rng, steps=3, tokens=4, width=8, approximate="none"):
    """Each timestep holds `tokens` rows: scores = (x Wq)(x Wk)^T / sqrt(width),
    softmax over the last axis, times x Wv, plus x, LayerNorm, Gelu."""
    wq, wk, wv = (values(rng, width, width, scale=0.4) for _ in range(3))
    scale = np.float32(1 / np.sqrt(width))
    g, b = values(rng, width) + 1, values(rng, width, scale=0.1)
    nodes = [node("MatMul", ["x", "wq"], ["q"]), node("MatMul", ["x", "wk"], ["k"]),
             node("MatMul", ["x", "wv"], ["v"]), node("Transpose", ["k"], ["kt"], perm=[0, 2, 1]),
             node("MatMul", ["q", "kt"], ["s0"]), node("Mul", ["s0", "scale"], ["s"]),
             node("Softmax", ["s"], ["p"], axis=-1), node("MatMul", ["p", "v"], ["a"]),
             node("Add", ["a", "x"], ["res"]), node("LayerNormalization", ["res", "g", "b"], ["n"], axis=-1),
             node("Gelu", ["n"], ["y"], approximate=approximate)]
    inits = [init("wq", wq), init("wk", wk), init("wv", wv), init("scale", [bf16(scale)]), init("g", g),
             init("b", b)]

    def ref(x):
        s = (x @ wq) @ (x @ wk).transpose(0, 2, 1) * bf16(scale)
        return gelu(layer_norm(softmax(s) @ (x @ wv) + x, g, b), approximate)

    return model(nodes, [inp("x", [steps, tokens, width])], ["y"], inits, opset=17), ref


@pytest.mark.parametrize("approximate", ["none", "tanh"])
def test_attention_block(tmp_path, approximate):
    rng = np.random.default_rng(RNG_SEED)
    m, ref = block_model(rng, approximate=approximate)
    program, out_axis = compile_onnx(tmp_path, m, 0, allow_dynamic_weights=True)
    x = values(rng, 3, 4, 8)
    want = ref(x.astype(np.float64))
    assert_close(run(program, x, 0, out_axis), want, BF16_TOL)
    assert_close(run(program, x, 0, out_axis, bit_accurate=False), want, F32_TOL)


# ---- several cores ----

FAMILIES = [
    ("mlp", lambda rng: mlp_model(rng, "Gemm", "Tanh"), 0, (5, 6), {}),
    ("streamed lstm", lambda rng: stacked_lstm_model(rng, "forward"), 0, (6, 1, 3), {}),
    ("bidirectional lstm", lambda rng: stacked_lstm_model(rng, "bidirectional"), None, (6, 1, 3), {}),
    ("conv", conv_model, 2, (1, 4, 9), {}),
    ("attention block", block_model, 0, (3, 4, 8), {"allow_dynamic_weights": True}),
]


@pytest.mark.parametrize("cores", [2, 6])
@pytest.mark.parametrize("build, axis, shape, options", [f[1:] for f in FAMILIES], ids=[f[0] for f in FAMILIES])
def test_every_family_on_several_cores(tmp_path, cores, build, axis, shape, options):
    rng = np.random.default_rng(RNG_SEED)
    m, ref = build(rng)
    program, out_axis = compile_onnx(tmp_path, m, axis, Config.ip_core(cores, 32), **options)
    x = values(rng, *shape)
    want = ref(x.astype(np.float64))
    assert_close(run(program, x, axis, out_axis), want, BF16_TOL)
    assert_close(run(program, x, axis, out_axis, bit_accurate=False), want, F32_TOL)


# ---- parameters holding NaN or infinity ----

# One weighted operator named "bad" over x, with its initializers by input
# position: (node, inputs, initializer shapes, the model input's shape, the
# streamed axis, opset).
WEIGHTED_NODES = {
    "Gemm": (dict(transB=1), [(8, 6), (8,)], (5, 6), 0, 13),
    "MatMul": ({}, [(6, 8)], (5, 6), 0, 13),
    "Conv": (dict(dilations=[1], pads=[2, 0], kernel_shape=[3]), [(6, 4, 3), (6,)], (1, 4, 9), 2, 13),
    "LSTM": (dict(hidden_size=4), [(1, 16, 3), (1, 16, 4), (1, 32)], (6, 1, 3), 0, 13),
    "LayerNormalization": (dict(axis=-1), [(8,), (8,)], (5, 8), 0, 17),
    "BatchNormalization": ({}, [(8,), (8,), (8,), (8,)], (5, 8), None, 13),
}
# Gemm's third input is added to the product as a constant, elementwise: its
# NaN stays with its own elements, so only its matrix is a parameter here.
WEIGHTED_INITIALIZERS = [(op, k) for op, (_, shapes, _, _, _) in WEIGHTED_NODES.items() for k in range(len(shapes))
                         if not (op == "Gemm" and k == 1)]


@pytest.mark.parametrize("op, k", WEIGHTED_INITIALIZERS, ids=[f"{op}-input{k + 1}" for op, k in WEIGHTED_INITIALIZERS])
def test_an_initializer_holding_nan_or_infinity_is_refused_naming_the_node(tmp_path, op, k):
    attrs, shapes, shape, axis, opset = WEIGHTED_NODES[op]
    rng = np.random.default_rng(RNG_SEED)
    for bad in (np.nan, np.inf, -np.inf):
        arrays = [np.abs(values(rng, *s, scale=0.5)) + 0.5 for s in shapes]
        arrays[k].flat[1] = bad
        names = [f"p{i}" for i in range(len(shapes))]
        m = model([node(op, ["x"] + names, ["y"], name="bad", **attrs)], [inp("x", list(shape))], ["y"],
                  [init(n, a) for n, a in zip(names, arrays)], opset)
        for cores in (1, 2):
            with pytest.raises(RuntimeError) as info:
                compile_onnx(tmp_path, m, axis, Config.ip_core(cores, 32))
            text = str(info.value)
            assert text.startswith("parameter validation failed at node Id("), text
            assert ": (bad) " in text.splitlines()[0], text
            assert text.endswith("holds NaN or infinity: make every value finite"), text
