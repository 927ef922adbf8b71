"""Convolution, sequence-buffer and normalisation networks compiled with
NNIR.to_program and run on the VM over many timesteps agree with NumPy: the
windows a convolution keeps of earlier timesteps fill up and slide, and every
timestep's output is checked, on 1, 2 and 6 cores."""
import numpy as np
import pytest

from quarn_compiler import NNIR, Config, NumberFormat

from compile_support import bf16, causal_conv, meta, sigmoid

BF16 = NumberFormat.BF16
STEPS = 20  # more than the widest window here (kernel 5, dilation 2: 9 steps)

# (bit_accurate, relative tolerance, absolute tolerance): the single-precision
# VM keeps f32 values, the bit-accurate one rounds every activation to bf16.
MODES = [
    pytest.param(False, 1e-3, 1e-3, id="f32"),
    pytest.param(True, 2e-2, 3e-2, id="bit-accurate"),
]
CORES = [1, 2, 6]


def draw(rng, *shape, low=-0.5, high=0.5):
    return bf16(rng.uniform(low, high, size=shape))


def run(net, cores, bit_accurate, x, in_axis, out_axis):
    program = net.to_program(Config(cores, 32), "net")
    return program.to_vm(bit_accurate=bit_accurate).run_timesteps(x, in_axis, out_axis)


ACTIVATIONS = {None: lambda v: v, "tanh": np.tanh, "sigmoid": sigmoid}

# (name, input shape without time, layers of (c_out, kernel, dilation, groups, bias, activation))
CONV_CASES = [
    ("kernel 1", (4,), [(6, 1, 1, 1, True, None)]),
    ("kernel 3", (4,), [(8, 3, 1, 1, True, None)]),
    ("kernel 5 without bias", (3,), [(5, 5, 1, 1, False, None)]),
    ("kernel 3 dilation 2", (6,), [(4, 3, 2, 1, True, None)]),
    ("kernel 5 dilation 2, 20 -> 40", (20,), [(40, 5, 2, 1, True, None)]),
    ("depthwise kernel 3 dilation 3", (6,), [(6, 3, 3, 6, True, None)]),
    ("batch of 2", (2, 3), [(5, 3, 1, 1, True, None)]),
    ("wide, 100 -> 200, split over cores", (100,), [(200, 3, 1, 1, True, None)]),
    ("stacked with activations", (4,), [(8, 3, 1, 1, True, "tanh"), (6, 5, 2, 1, True, "sigmoid"),
                                        (3, 1, 1, 1, True, None)]),
]


@pytest.mark.parametrize("bit_accurate, rtol, atol", MODES)
@pytest.mark.parametrize("cores", CORES)
@pytest.mark.parametrize("name, shape, layers", CONV_CASES, ids=[c[0] for c in CONV_CASES])
def test_conv1d_networks_match_numpy(name, shape, layers, cores, bit_accurate, rtol, atol):
    rng = np.random.default_rng(len(name))
    n = NNIR()
    y = n.add_input(list(shape) + [STEPS], BF16, meta(), "x")
    params, c_in = [], shape[-1]
    for c_out, k, dilation, groups, with_bias, act in layers:
        w = draw(rng, c_out, c_in // groups, k)
        b = draw(rng, c_out) if with_bias else None
        y = n.add_conv1d(w, False, b, dilation, groups, y, BF16, meta())
        if act == "tanh":
            y = n.add_tanh(y, BF16, meta())
        elif act == "sigmoid":
            y = n.add_sigmoid(y, BF16, meta())
        params.append((w, b, dilation, groups, act))
        c_in = c_out
    n.add_output_from(y, BF16, meta())
    time = len(shape)
    n, out_axis = n.streaming_transform(time)
    assert out_axis == time

    x = draw(rng, *shape, STEPS, low=-1, high=1)
    want = x.astype(np.float64)
    for w, b, dilation, groups, act in params:
        want = ACTIVATIONS[act](causal_conv(want, w, b, dilation, groups))
    np.testing.assert_allclose(run(n, cores, bit_accurate, x, time, out_axis), want, rtol=rtol, atol=atol)


@pytest.mark.parametrize("bit_accurate, rtol, atol", MODES)
@pytest.mark.parametrize("cores", CORES)
def test_sequence_buffer_slots_count_from_the_oldest(cores, bit_accurate, rtol, atol):
    rng = np.random.default_rng(7)
    initial = draw(rng, 10, low=1, high=2)
    n = NNIR()
    x = n.add_input([10], BF16, meta(), "x")
    buf = n.add_seq_buffer(x, 4, BF16, meta(), None, initial)
    oldest, newest = n.add_seq_index(buf, 0, BF16, meta()), n.add_seq_index(buf, 3, BF16, meta())
    n.add_output_from(n.add_pointwise("sub", newest, oldest, BF16, meta()), BF16, meta())

    xs = draw(rng, STEPS, 10, low=-1, high=1)
    history = np.concatenate([np.tile(initial, (3, 1)), xs])  # the initial value fills every earlier slot
    want = xs.astype(np.float64) - history[:STEPS]
    np.testing.assert_allclose(run(n, cores, bit_accurate, xs, 0, 0), want, rtol=rtol, atol=atol)


@pytest.mark.parametrize("bit_accurate, rtol, atol", MODES)
@pytest.mark.parametrize("cores", CORES)
@pytest.mark.parametrize("dropped", [0, 1, 3])
def test_timestep_drop_delays_the_sequence(dropped, cores, bit_accurate, rtol, atol):
    rng = np.random.default_rng(8)
    n = NNIR()
    x = n.add_input([STEPS, 9], BF16, meta(), "x")
    d = n.add_timestep_drop(x, dropped, 0, BF16, meta())
    n.add_output_from(n.add_pointwise("add", d, x, BF16, meta()), BF16, meta())
    n, out_axis = n.streaming_transform(0)

    xs = draw(rng, STEPS, 9, low=-1, high=1)
    delayed = np.concatenate([np.zeros((dropped, 9)), xs[:STEPS - dropped]])
    np.testing.assert_allclose(run(n, cores, bit_accurate, xs, 0, out_axis), xs + delayed, rtol=rtol, atol=atol)


def layer_norm(x, axes, weight, bias, eps):
    x = x.astype(np.float64)
    mean = x.mean(axis=axes, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=axes, keepdims=True)
    y = (x - mean) / np.sqrt(var + eps)
    return (y if weight is None else y * weight) + (0 if bias is None else bias)


def rms_norm(x, axes, weight, eps):
    x = x.astype(np.float64)
    y = x / np.sqrt((x ** 2).mean(axis=axes, keepdims=True) + eps)
    return y if weight is None else y * weight


# (name, per-step shape, normalised shape, with weight, with bias (LayerNorm only))
NORM_CASES = [
    ("over the features", (24,), [24], True, True),
    ("over two axes without weights", (3, 8), [3, 8], False, False),
    ("over the last of two axes", (2, 12), [12], True, False),
    ("over 300 features", (300,), [300], True, True),
]


@pytest.mark.parametrize("bit_accurate, rtol, atol", MODES)
@pytest.mark.parametrize("cores", CORES)
@pytest.mark.parametrize("kind", ["layernorm", "rmsnorm"])
@pytest.mark.parametrize("name, shape, normalized, with_weight, with_bias", NORM_CASES,
                         ids=[c[0] for c in NORM_CASES])
def test_norms_match_numpy(name, shape, normalized, with_weight, with_bias, kind, cores, bit_accurate, rtol, atol):
    rng = np.random.default_rng(len(name))
    weight = draw(rng, *normalized, low=0.5, high=1.5) if with_weight else None
    bias = draw(rng, *normalized) if with_bias else None
    eps = 1e-5
    n = NNIR()
    x = n.add_input([STEPS] + list(shape), BF16, meta(), "x")
    if kind == "layernorm":
        y = n.add_layernorm(normalized, weight, bias, eps, x, BF16, meta())
    else:
        y = n.add_rmsnorm(normalized, weight, eps, x, BF16, meta())
    n.add_output_from(y, BF16, meta())
    n, out_axis = n.streaming_transform(0)

    xs = draw(rng, STEPS, *shape, low=-2, high=2)
    axes = tuple(range(xs.ndim - len(normalized), xs.ndim))
    want = layer_norm(xs, axes, weight, bias, eps) if kind == "layernorm" else rms_norm(xs, axes, weight, eps)
    np.testing.assert_allclose(run(n, cores, bit_accurate, xs, 0, out_axis), want, rtol=rtol, atol=atol)


@pytest.mark.parametrize("bit_accurate, rtol, atol", MODES)
@pytest.mark.parametrize("cores", CORES)
@pytest.mark.parametrize("after_conv", [False, True])
def test_batchnorm_matches_numpy(after_conv, cores, bit_accurate, rtol, atol):
    rng = np.random.default_rng(9)
    mean, var = draw(rng, 6), draw(rng, 6, low=0.5, high=2)
    gamma, beta = draw(rng, 6, low=0.5, high=1.5), draw(rng, 6)
    eps = 1e-5
    channels = 4 if after_conv else 6
    n = NNIR()
    y = n.add_input([2, channels, STEPS], BF16, meta(), "x")
    w, b = draw(rng, 6, channels, 3), draw(rng, 6)
    if after_conv:
        y = n.add_conv1d(w, False, b, 1, 1, y, BF16, meta())
    y = n.add_batchnorm(y, mean, var, gamma, beta, eps, BF16, meta())
    n.add_output_from(y, BF16, meta())
    n, out_axis = n.streaming_transform(2)

    xs = draw(rng, 2, channels, STEPS, low=-1, high=1)
    z = causal_conv(xs, w, b, 1, 1) if after_conv else xs.astype(np.float64)
    c = (slice(None), None)
    want = (z - mean[c]) / np.sqrt(var[c] + eps) * gamma[c] + beta[c]
    np.testing.assert_allclose(run(n, cores, bit_accurate, xs, 2, out_axis), want, rtol=rtol, atol=atol)


# (kernel, stride, dilation, width)
POOLS = [(3, 2, 1, 11), (2, 1, 2, 9), (1, 3, 1, 10)]


@pytest.mark.parametrize("bit_accurate, rtol, atol", MODES)
@pytest.mark.parametrize("cores", CORES)
@pytest.mark.parametrize("kernel, stride, dilation, width", POOLS)
def test_maxpool1d_matches_numpy(kernel, stride, dilation, width, cores, bit_accurate, rtol, atol):
    # Pooling wants each step's channels as its vectors: the pooled axis is
    # brought last around it.
    rng = np.random.default_rng(kernel + width)
    n = NNIR()
    x = n.add_input([STEPS, width, 4], BF16, meta(), "x")
    t = n.add_transpose(x, 1, 2, BF16, meta())
    p = n.add_maxpool1d(t, kernel, stride, 0, dilation, BF16, meta())
    n.add_output_from(n.add_transpose(p, 1, 2, BF16, meta()), BF16, meta())
    n, out_axis = n.streaming_transform(0)

    xs = draw(rng, STEPS, width, 4, low=-1, high=1)
    out_len = (width - (kernel - 1) * dilation - 1) // stride + 1
    want = np.stack([np.max([xs[:, i * stride + j * dilation] for j in range(kernel)], axis=0)
                     for i in range(out_len)], axis=1)
    np.testing.assert_allclose(run(n, cores, bit_accurate, xs, 0, out_axis), want, rtol=rtol, atol=atol)


# (kernel, stride, dilation, length)
STRIDED = [(3, 2, 1, 10), (3, 1, 2, 9), (2, 3, 1, 11)]


@pytest.mark.parametrize("bit_accurate, rtol, atol", MODES)
@pytest.mark.parametrize("cores", CORES)
@pytest.mark.parametrize("kernel, stride, dilation, length", STRIDED)
def test_non_streaming_conv1d_over_each_step_matches_numpy(kernel, stride, dilation, length, cores, bit_accurate,
                                                           rtol, atol):
    # Each timestep holds a whole [length, channels] sequence, convolved
    # without padding along its length.
    rng = np.random.default_rng(kernel * length)
    w, b = draw(rng, 6, 4, kernel), draw(rng, 6)
    n = NNIR()
    x = n.add_input([STEPS, length, 4], BF16, meta(), "x")
    t = n.add_transpose(x, 1, 2, BF16, meta())
    y = n.add_non_streaming_conv1d(w, False, b, dilation, 1, stride, t, BF16, meta())
    n.add_output_from(n.add_transpose(y, 1, 2, BF16, meta()), BF16, meta())
    n, out_axis = n.streaming_transform(0)

    xs = draw(rng, STEPS, length, 4, low=-1, high=1)
    out_len = (length - dilation * (kernel - 1) - 1) // stride + 1
    want = np.zeros((STEPS, out_len, 6)) + b
    for i in range(out_len):
        for j in range(kernel):
            want[:, i] += xs[:, i * stride + j * dilation].astype(np.float64) @ w[:, :, j].T.astype(np.float64)
    np.testing.assert_allclose(run(n, cores, bit_accurate, xs, 0, out_axis), want, rtol=rtol, atol=atol)
