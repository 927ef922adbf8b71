"""Networks a user can build that once stopped the compiler with an internal
error: each must compile and give on both VMs what NumPy gives."""
import numpy as np
import pytest

from quarn_compiler import NNIR, AllocationError, Config, NumberFormat, Program, ProgramBuilder

from compile_support import bf16, causal_conv, lstm_step, meta

B = NumberFormat.BF16
STEPS = 5
# (bit_accurate, relative tolerance, absolute tolerance): the bit-accurate VM
# rounds every activation to bf16.
MODES = [(False, 1e-3, 1e-3), (True, 2e-2, 2e-2)]


def run_both(program, xs, expected, input_axis=0, output_axis=0):
    for bit_accurate, rtol, atol in MODES:
        vm = program.to_vm(bit_accurate=bit_accurate)
        got = vm.run_timesteps(xs, input_axis, output_axis)
        np.testing.assert_allclose(got, expected, rtol=rtol, atol=atol, err_msg=f"bit_accurate={bit_accurate}")


# (initial value of the window, or None for zeros; compile options; configuration)
SEQ_BUFFER_OF_CONSTANT = [
    pytest.param(None, {}, lambda: Config(2, 32), id="zeros-raced"),
    pytest.param(None, {"optimize_transforms": False}, lambda: Config(2, 32), id="zeros-naive"),
    pytest.param("same", {}, lambda: Config(1, 32), id="same-as-constant"),
    pytest.param("other", {}, Config.bittware_ia420f_c6b32, id="other-preset"),
    pytest.param("other", {"optimize_transforms": False}, Config.amd_v80_c6b32, id="other-naive-preset"),
]


@pytest.mark.parametrize("initial, options, config", SEQ_BUFFER_OF_CONSTANT)
def test_seq_buffer_over_a_constant(initial, options, config):
    # The window holds the constant from its first timestep on; before that
    # its slots hold the initial value.
    rng = np.random.default_rng(1)
    width, size = 40, 3
    v = bf16(rng.uniform(-2, 2, width))
    init = {None: None, "same": v, "other": bf16(rng.uniform(-2, 2, width))}[initial]
    n = NNIR()
    x = n.add_input([width], B, meta(), "x")
    window = n.add_seq_buffer(n.add_constant(v, meta(), "k"), size, B, meta(), "window", init)
    y = x
    for slot in range(size):
        y = n.add_pointwise("add", n.add_seq_index(window, slot, B, meta()), y, B, meta())
    n.add_output_from(y, B, meta())
    program = n.to_program(config(), "window", **options)
    xs = bf16(rng.uniform(-1, 1, (STEPS, width)))
    before = np.zeros(width) if init is None else init
    # Slot i holds the value of size - 1 - i timesteps back.
    expected = np.stack([xs[t] + sum(v if t >= size - 1 - i else before for i in range(size)) for t in range(STEPS)])
    run_both(program, xs, expected)


# (how the LSTM is built, where a NaN enters): through the LSTM's input,
# through a Linear before it, or through a cell's hidden input, at one
# timestep (weights holding NaN are refused: see
# test_non_finite_parameters_are_refused_naming_the_layer).
NAN_LSTM = [(build, where) for build in ["streaming", "made streaming", "cell"] for where in ["input", "linear"]] + \
    [("cell", "hidden")]


@pytest.mark.parametrize("build, where", NAN_LSTM, ids=[f"{b}-{w}" for b, w in NAN_LSTM])
def test_nan_reaching_an_lstm_propagates(build, where):
    rng = np.random.default_rng(2)
    features, hidden = 8, 8
    w_ih, w_hh = bf16(rng.uniform(-0.6, 0.6, (4 * hidden, features))), bf16(rng.uniform(-0.6, 0.6, (4 * hidden, hidden)))
    lin = bf16(rng.uniform(-0.6, 0.6, (features, features)))
    b_ih, b_hh = bf16(rng.uniform(-0.5, 0.5, 4 * hidden)), bf16(rng.uniform(-0.5, 0.5, 4 * hidden))
    xs = bf16(rng.uniform(-1, 1, (STEPS, features)))
    hs = bf16(rng.uniform(-1, 1, (STEPS, hidden)))
    (hs if where == "hidden" else xs)[2, 3] = np.nan

    n = NNIR()
    shape = [STEPS, features] if build == "made streaming" else [features]
    x = n.add_input(shape, B, meta(), "x")
    if where == "linear":
        x = n.add_linear(lin, False, None, x, B, meta())
    if build == "streaming":
        y = n.add_streaming_lstm(x, w_ih, w_hh, False, b_ih, b_hh, None, None, B, meta())
    elif build == "made streaming":
        y = n.add_lstm(x, w_ih, w_hh, False, b_ih, b_hh, None, None, False, B, meta(),
                       streaming_transform_required=True)
    else:
        y = n.add_lstm_cell(x, n.add_input([hidden], B, meta(), "h"), w_ih, w_hh, False, b_ih, b_hh, B, meta())
    n.add_output_from(y, B, meta())
    if build == "made streaming":
        n, _ = n.streaming_transform(0)
    program = n.to_program(Config(2, 32), "nan")

    inputs = xs @ lin.T.astype(np.float64) if where == "linear" else xs
    h, c, expected = np.zeros(hidden), np.zeros(hidden), []
    for t in range(STEPS):
        h, c = lstm_step(w_ih, w_hh, b_ih, b_hh, inputs[t], hs[t] if build == "cell" else h, c)
        expected.append(h)
    expected = np.stack(expected)
    # Finite before the NaN's timestep, NaN from it on.
    assert np.isfinite(expected[:2]).all() and np.isnan(expected[2:]).all()
    for bit_accurate, rtol, atol in MODES:
        vm = program.to_vm(bit_accurate=bit_accurate)
        got = np.stack([vm.run([xs[t], hs[t]]) for t in range(STEPS)]) if build == "cell" \
            else vm.run_timesteps(xs, 0, 0)
        np.testing.assert_allclose(got, expected, rtol=rtol, atol=atol, err_msg=f"bit_accurate={bit_accurate}")


# (clamps, cores, compile options, whether it fits): a core's clamp store
# holds 32 settings, the unclamped one among them.
CLAMPS = [
    pytest.param(31, 1, {}, True, id="31-on-one-core"),
    pytest.param(40, 2, {}, True, id="40-on-two-cores"),
    pytest.param(40, 2, {"optimize_transforms": False}, True, id="40-on-two-cores-naive"),
    pytest.param(40, 1, {}, False, id="40-on-one-core"),
    pytest.param(40, 1, {"optimize_transforms": False}, False, id="40-on-one-core-naive"),
    pytest.param(70, 2, {}, False, id="70-on-two-cores"),
]


@pytest.mark.parametrize("count, cores, options, fits", CLAMPS)
def test_clamps_are_placed_where_the_clamp_store_has_room(count, cores, options, fits):
    n = NNIR()
    x = n.add_input([32], B, meta(), "x")
    bounds = [(-1 - i / 64, 1 + i / 64) for i in range(count)]
    n.add_output_from(n.add_concat([n.add_clamp(lo, hi, x, B, meta()) for lo, hi in bounds], 0, B, meta()), B,
                      meta())
    if not fits:
        with pytest.raises(AllocationError, match="ClampStore"):
            n.to_program(Config(cores, 32), "clamps", **options)
        return
    program = n.to_program(Config(cores, 32), "clamps", **options)
    xs = bf16(np.linspace(-2, 2, 32))
    expected = np.concatenate([np.clip(xs, bf16(lo), bf16(hi)) for lo, hi in bounds])
    for bit_accurate, rtol, atol in MODES:
        np.testing.assert_allclose(program.to_vm(bit_accurate=bit_accurate).run(xs), expected, rtol=rtol, atol=atol)


@pytest.mark.parametrize("depth, fits", [(1, False), (2, True), (3, True)])
def test_a_sum_placed_before_its_producers_counts_its_clamp_where_it_adds_up(depth, fits):
    # A causal convolution is a Sum of the current tap and the previous one;
    # placed before the previous tap's product, the Sum still adds up (and
    # clamps) on the products' core when they share one.
    n = NNIR()
    x = n.add_input([STEPS, 1], B, meta(), "x")
    v = n.add_pointwise("max", x, n.add_constant_from_value(1.0, [1], meta()), B, meta())
    v = n.add_conv1d(np.float32([[[0.5, 0.25]]]), False, None, 1, 1, n.add_transpose(v, 0, 1, B, meta()), B, meta())
    v = n.add_transpose(v, 0, 1, B, meta())
    n.add_output_from(n.add_clamp(0.3, 1.1875, v, B, meta()), B, meta())
    n, _ = n.streaming_transform(0)
    config = Config(2, 32, clamp_store_depth=depth)
    if not fits:
        with pytest.raises(AllocationError, match="ClampStore"):
            n.to_program(config, "clamped conv")
        return
    program = n.to_program(config, "clamped conv")
    xs = bf16(np.float32([[0.5], [1.25], [0.75], [1.5], [3.0]]))
    m = np.maximum(xs, 1)
    expected = np.clip(0.25 * m + 0.5 * np.concatenate([[[0.0]], m[:-1]]), bf16(0.3), 1.1875)
    run_both(program, xs, expected)


@pytest.mark.parametrize("build", ["seq buffer", "timestep drop"])
def test_past_values_read_further_back_on_another_core(build):
    # A value read two timesteps back by one core and one back by another:
    # the second keeps fewer copies of it than it has initial values.
    rng = np.random.default_rng(4)
    shape, back = [16, 7], 2
    n = NNIR()
    if build == "seq buffer":
        x = n.add_input(shape, B, meta(), "x")
        window = n.add_seq_buffer(n.add_tanh(x, B, meta()), back + 1, B, meta(), "window", None)
        s = n.add_seq_index(window, 0, B, meta())
    else:
        x = n.add_input([STEPS] + shape, B, meta(), "x")
        s = n.add_timestep_drop(n.add_tanh(x, B, meta()), back, 0, B, meta())
    weight = bf16(rng.uniform(0.5, 1.5, shape[-1]))
    y = n.add_pointwise("add", n.add_rmsnorm(shape[-1:], weight, 1e-5, s, B, meta()), s, B, meta())
    n.add_output_from(y, B, meta())
    if build == "timestep drop":
        n, _ = n.streaming_transform(0)
    program = n.to_program(Config(2, 32), "past")
    xs = bf16(rng.uniform(-1, 1, [STEPS] + shape))
    past = np.concatenate([np.zeros([back] + shape), np.tanh(xs[:-back].astype(np.float64))])
    expected = past / np.sqrt((past ** 2).mean(-1, keepdims=True) + 1e-5) * weight + past
    run_both(program, xs, expected)


# (second kernel, copies of z, scale): a window over a concatenation holding
# zeros, which have no activation of their own to keep.
ZERO_WINDOWS = [(4, 2, 0.0), (2, 2, 0.0), (4, 1, 0.0), (4, 2, 0.5)]


@pytest.mark.parametrize("kernel, copies, scale", ZERO_WINDOWS, ids=[f"k{k}-{c}x-{s}" for k, c, s in ZERO_WINDOWS])
def test_window_over_a_concatenation_with_zeros(kernel, copies, scale):
    rng = np.random.default_rng(5)
    steps = 8
    w1 = bf16(rng.uniform(-0.5, 0.5, (16, 4, 1)))
    w2 = bf16(rng.uniform(-0.5, 0.5, (8, 16 * (1 + copies), kernel)))
    n = NNIR()
    x = n.add_input([4, steps], B, meta(), "x")
    y = n.add_conv1d(w1, False, None, 1, 1, x, B, meta())
    z = n.add_pointwise("mul", y, n.add_constant_from_value(scale, [1], meta(), None), B, meta())
    c = n.add_concat([y] + [z] * copies, 0, B, meta())
    n.add_output_from(n.add_conv1d(w2, False, None, 1, 1, c, B, meta()), B, meta())
    n, out_axis = n.streaming_transform(1)
    program = n.to_program(Config(2, 32), "window")
    xs = bf16(rng.uniform(-1, 1, (4, steps)))
    ys = causal_conv(xs, w1, None, 1, 1)
    expected = causal_conv(np.concatenate([ys] + [ys * scale] * copies), w2, None, 1, 1)
    run_both(program, xs, expected, 1, out_axis)


NAN = float("nan")
INF = float("inf")


@pytest.mark.parametrize("lo, hi", [(0.5, 0.25), (-INF, NAN), (NAN, 0.5), (NAN, NAN), (1.0, -1.0)])
def test_clamp_bounds_crossed_or_nan_have_one_meaning(lo, hi):
    # The maximum with the lower bound, then the minimum with the upper one,
    # a NaN bound ignored as the Max and Min of a NaN operand ignore it.
    n = NNIR()
    x = n.add_input([4], B, meta(), "x")
    n.add_output_from(n.add_clamp(lo, hi, x, B, meta()), B, meta())
    program = n.to_program(Config(1, 32), "clamp")
    xs = bf16(np.float32([-1, 0, 0.3, 1]))
    for bit_accurate in (False, True):
        got = program.to_vm(bit_accurate=bit_accurate).run(xs)
        np.testing.assert_array_equal(got, np.fmin(np.fmax(xs, lo), hi), err_msg=f"bit_accurate={bit_accurate}")


# Layers that keep parameters, each over x [5, 8] (time first where the
# layer runs over a sequence): (parameter names, a builder taking the
# network, x, the parameters by name and whether the weights are fp8). The
# layer is named "layer".
def _conv_over_time(n, x, w, b, fp8, groups=1):
    c = n.add_conv1d(w, fp8, b, 1, groups, n.add_transpose(x, 0, 1, B, meta()), B, meta(), "layer")
    return n.add_transpose(c, 0, 1, B, meta())


def _lstm_weights(p):
    return p("weights_ih", (24, 8)), p("weights_hh", (24, 6))


def _lstm_biases(p):
    return p("bias_ih", (24,)), p("bias_hh", (24,))


LSTM_PARAMETERS = ["weights_ih", "weights_hh", "bias_ih", "bias_hh"]
WEIGHTED = {
    "linear": (["weight", "bias"], lambda n, x, p, fp8: n.add_linear(p("weight", (6, 8)), fp8, p("bias", (6,)), x, B,
                                                                      meta(), "layer")),
    "matmul": (["constant operand"], lambda n, x, p, fp8: n.add_matmul(
        x, n.add_constant(p("constant operand", (8, 6)), meta(), None), fp8, B, meta(), "layer")),
    "matmul, constant on the left": (["constant operand"], lambda n, x, p, fp8: n.add_matmul(
        n.add_constant(p("constant operand", (6, 5)), meta(), None), x, fp8, B, meta(), "layer")),
    "conv1d over time": (["weight", "bias"], lambda n, x, p, fp8: _conv_over_time(
        n, x, p("weight", (6, 8, 3)), p("bias", (6,)), fp8)),
    "depthwise conv1d over time": (["weight", "bias"], lambda n, x, p, fp8: _conv_over_time(
        n, x, p("weight", (8, 1, 2)), p("bias", (8,)), fp8, groups=8)),
    "non-streaming conv1d": (["weight", "bias"], lambda n, x, p, fp8: n.add_transpose(n.add_non_streaming_conv1d(
        p("weight", (6, 8, 2)), fp8, p("bias", (6,)), 1, 1, 1, n.add_transpose(x, 0, 1, B, meta()), B, meta(), "layer"),
        0, 1, B, meta())),
    "streaming conv1d": (["weight", "bias"], lambda n, x, p, fp8: n.add_streaming_conv1d(
        n.add_seq_buffer(x, 3, B, meta(), None, None), p("weight", (6, 8, 3)), fp8, p("bias", (6,)), 1, 1, B, meta(),
        "layer")),
    "lstm over time": (LSTM_PARAMETERS, lambda n, x, p, fp8: n.add_lstm(
        x, *_lstm_weights(p), fp8, *_lstm_biases(p), None, None, False, B, meta(), streaming_transform_required=True,
        name="layer")),
    "streaming lstm": (LSTM_PARAMETERS, lambda n, x, p, fp8: n.add_streaming_lstm(
        x, *_lstm_weights(p), fp8, *_lstm_biases(p), None, None, B, meta(), "layer")),
    "lstm cell": (LSTM_PARAMETERS, lambda n, x, p, fp8: n.add_lstm_cell(
        x, n.add_input([5, 6], B, meta(), "h"), *_lstm_weights(p), fp8, *_lstm_biases(p), B, meta(), "layer")),
    "layernorm": (["weight", "bias"], lambda n, x, p, fp8: n.add_layernorm([8], p("weight", (8,)), p("bias", (8,)),
                                                                           1e-5, x, B, meta(), "layer")),
    "rmsnorm": (["weight"], lambda n, x, p, fp8: n.add_rmsnorm([8], p("weight", (8,)), 1e-5, x, B, meta(), "layer")),
    "batchnorm": (["mean", "variance", "gamma", "beta"], lambda n, x, p, fp8: n.add_batchnorm(
        x, p("mean", (8,)), p("variance", (8,)), p("gamma", (8,)), p("beta", (8,)), 1e-5, B, meta(), "layer")),
}
# The kinds that run over a sequence: made streaming over time after building.
OVER_TIME = {"conv1d over time", "depthwise conv1d over time", "lstm over time"}
FP8_KINDS = ["linear", "matmul", "conv1d over time", "streaming conv1d", "streaming lstm", "lstm cell"]
WEIGHTED_CASES = [pytest.param(kind, parameter, False, id=f"{kind}-{parameter}")
                  for kind, (parameters, _) in WEIGHTED.items() for parameter in parameters] + \
                 [pytest.param(kind, WEIGHTED[kind][0][0], True, id=f"fp8-{kind}") for kind in FP8_KINDS]


def weighted_network(kind, bad=None, value=0.0):
    """The layer of `kind` over x with bf16 parameters of magnitude at most
    0.5 (E4M3 holds them), `value` at one element of the parameter `bad`."""
    rng = np.random.default_rng(7)

    def p(name, shape):
        a = bf16(rng.choice([-0.5, -0.25, 0.125, 0.25, 0.5], shape))
        if name == "variance":
            a = np.abs(a)
        if name == bad:
            a.flat[min(3, a.size - 1)] = value
        return a
    return p


def build_weighted(kind, fp8, p):
    n = NNIR()
    x = n.add_input([5, 8], B, meta(), "x")
    n.add_output_from(WEIGHTED[kind][1](n, x, p, fp8), B, meta())
    if kind in OVER_TIME:
        n, _ = n.streaming_transform(0)
    return n


@pytest.mark.parametrize("kind, parameter, fp8", WEIGHTED_CASES)
def test_non_finite_parameters_are_refused_naming_the_layer(kind, parameter, fp8):
    # A NaN or an infinity stored in a weight or bias store would not stay
    # with its own output element: the matrix unit adds partial sums and the
    # compiler fuses products through blocks whose zeros times a NaN are NaN.
    # So on one core as on several, whatever the weight format.
    for bad in (NAN, INF, -INF):
        for cores in (1, 2, 4):
            n = build_weighted(kind, fp8, weighted_network(kind, parameter, bad))
            with pytest.raises(RuntimeError) as info:
                n.to_program(Config(cores, 32))
            text = str(info.value)
            assert text.startswith("parameter validation failed at node Id("), text
            assert ": (layer) " in text.splitlines()[0], text
            assert text.endswith(f"this layer's {parameter} holds NaN or infinity: make every value finite"), text
    # The same layer with finite parameters compiles; in fp8, a large finite
    # weight saturates at 448.
    n = build_weighted(kind, fp8, weighted_network(kind, parameter, 1e6 if fp8 else 0.75))
    n.to_program(Config(2, 32))


def delayed_conv_network(w, after):
    """x [5, 7] per timestep -> dense streaming Conv1d (6 channels, kernel 3)
    -> `after` (an exp in f32, one timestep's delay, a min with 0.25)."""
    n = NNIR()
    x = n.add_input([5, 7], B, meta(), "x")
    c = n.add_streaming_conv1d(n.add_seq_buffer(x, 3, B, meta(), None, None), w, False, np.zeros(6, np.float32), 1,
                               1, B, meta(), "conv")
    if after == "f32 exp":
        y = n.add_exp(c, NumberFormat.FP32, meta())
    elif after == "delay":
        y = n.add_seq_index(n.add_seq_buffer(c, 2, B, meta(), None, None), 0, B, meta())
    else:
        y = n.add_pointwise("min", c, n.add_constant_from_value(0.25, [6], meta()), B, meta())
    n.add_output_from(y, B, meta())
    return n


@pytest.mark.parametrize("after", ["f32 exp", "delay", "min"])
def test_a_non_finite_weight_in_one_conv_channel_is_refused(after):
    # On two cores or more its product's partial sums met through identity
    # products, and the NaN took whole rows, then wrong finite values past
    # the min.
    rng = np.random.default_rng(8)
    w = bf16(rng.uniform(-0.25, 0.25, (6, 7, 3)))
    xs = bf16(rng.uniform(-1, 1, (STEPS, 5, 7)))
    for bad in (NAN, INF):
        w_bad = w.copy()
        w_bad[2, 3, 1] = bad
        for cores in (1, 2, 4):
            with pytest.raises(RuntimeError, match=r"at node Id\(\d+\) : \(conv\) StreamingConv1d(?s:.*)this layer's "
                                                   r"weight holds NaN or infinity: make every value finite$"):
                delayed_conv_network(w_bad, after).to_program(Config(cores, 32))
    # With every weight finite it computes what NumPy does.
    window = np.concatenate([np.zeros((2, 5, 7)), xs.astype(np.float64)])
    conv = np.stack([np.einsum("rck,ock->ro", np.stack([window[t + k] for k in range(3)], -1), w)
                     for t in range(STEPS)])
    expected = {"f32 exp": np.exp(conv), "delay": np.concatenate([np.zeros((1, 5, 6)), conv[:-1]]),
                "min": np.minimum(conv, 0.25)}[after]
    for cores in (1, 2, 4):
        run_both(delayed_conv_network(w, after).to_program(Config(cores, 32)), xs, expected)


# (the constant, the operation): a constant whose NaN or infinity, folded
# into the Linear before it, would have given inf - inf in the folded row.
FOLDS = {"division by zero": ([0.5, 0.0], "div"), "product with infinities": ([INF, -INF], "mul"),
         "sum with an infinity": ([-INF, 0.0], "add")}


@pytest.mark.parametrize("fold", list(FOLDS))
def test_a_non_finite_constant_after_a_linear_stays_out_of_its_weights(fold):
    # Linear then an operation with a constant then a min with 1: the
    # operation stays elementwise, as NumPy computes it (a Linear's row
    # scaled by an infinity would meet its terms of opposite signs as
    # inf - inf: NaN where NumPy gives an infinity, then the min's NaN).
    constant, op = FOLDS[fold]
    w = np.float32([[1.0, -1.0, 0.5], [0.5, 0.25, -1.0]])
    c = np.float32(constant)
    n = NNIR()
    x = n.add_input([3], B, meta(), "x")
    y = n.add_pointwise(op, n.add_linear(w, False, None, x, B, meta()), n.add_constant(c, meta(), None), B, meta())
    n.add_output_from(n.add_pointwise("min", y, n.add_constant_from_value(1.0, [2], meta()), B, meta()), B, meta())
    xs = np.float32([[1.0, 0.5, 1.0], [-1.0, 0.5, 0.25]])
    with np.errstate(all="ignore"):
        expected = np.minimum({"div": np.divide, "mul": np.multiply, "add": np.add}[op](xs @ w.T, c), 1.0)
    assert not np.isfinite(expected).all()
    for cores in (1, 2, 4):
        program = n.to_program(Config(cores, 32))
        for bit_accurate in (False, True):
            vm = program.to_vm(bit_accurate=bit_accurate)
            np.testing.assert_array_equal(np.stack([vm.run(v) for v in xs]), expected,
                                          err_msg=f"{cores} cores, bit_accurate={bit_accurate}")


# An LSTM cell takes no initial states.
ZERO_INPUT_LSTMS = [("streaming", i) for i in ("none", "hidden", "cell", "both")] + [("cell", "none")]


@pytest.mark.parametrize("build, initial", ZERO_INPUT_LSTMS, ids=[f"{b}-{i}" for b, i in ZERO_INPUT_LSTMS])
def test_lstm_whose_inputs_are_always_zero(build, initial):
    # Its gates read no tensor: the core holding its cell state has no
    # buffer the network writes, yet the state's initial values must be
    # loaded in the setup phase.
    rng = np.random.default_rng(6)
    features = hidden = 4  # the cell's hidden input is z too
    w_ih, w_hh = bf16(rng.uniform(-0.5, 0.5, (4 * hidden, features))), bf16(rng.uniform(-0.5, 0.5, (4 * hidden, hidden)))
    h0 = bf16(rng.uniform(-0.8, 0.8, hidden)) if initial in ("hidden", "both") else None
    c0 = bf16(rng.uniform(-0.8, 0.8, hidden)) if initial in ("cell", "both") else None
    n = NNIR()
    x = n.add_input([features], B, meta(), "x")
    z = n.add_pointwise("mul", n.add_constant(np.zeros(features, np.float32), meta()), x, B, meta())
    if build == "streaming":
        y = n.add_streaming_lstm(z, w_ih, w_hh, False, None, None, h0, c0, B, meta())
    else:
        y = n.add_lstm_cell(z, z, w_ih, w_hh, False, None, None, B, meta())
    n.add_output_from(y, B, meta())
    program = n.to_program(Config(1, 32), "zeros")
    zero = np.zeros(4 * hidden)
    h = np.zeros(hidden) if h0 is None else h0.astype(np.float64)
    c = np.zeros(hidden) if c0 is None else c0.astype(np.float64)
    expected = []
    for _ in range(STEPS):
        h, c = lstm_step(w_ih, w_hh, zero, zero, np.zeros(features),
                         h if build == "streaming" else np.zeros(features), c)
        expected.append(h)
    run_both(program, bf16(rng.uniform(-1, 1, (STEPS, features))), np.stack(expected))


@pytest.mark.parametrize("inner_init, outer_init", [(True, False), (False, True), (True, True), (False, False)])
def test_window_over_a_window_with_its_own_initial_value(inner_init, outer_init):
    # The outer window keeps earlier values of the inner one; where the two
    # start from different values, it keeps its own copy of them.
    rng = np.random.default_rng(7)
    width, inner, outer = 5, 3, 2
    i_init = bf16(rng.uniform(-2, 2, width)) if inner_init else None
    o_init = bf16(rng.uniform(-2, 2, (width, inner))) if outer_init else None
    n = NNIR()
    x = n.add_input([width], B, meta(), "x")
    y = n.add_tanh(x, B, meta())
    w_in = n.add_seq_buffer(y, inner, B, meta(), "inner", i_init)
    w_out = n.add_seq_buffer(w_in, outer, B, meta(), "outer", o_init)
    n.add_output_from(n.add_transpose(n.add_seq_index(w_out, 0, B, meta()), 1, 0, B, meta()), B, meta())
    program = n.to_program(Config(1, 32), "windows")
    xs = bf16(rng.uniform(-1, 1, (STEPS, width)))
    ys = np.tanh(xs.astype(np.float64))
    before = np.zeros(width) if i_init is None else i_init

    def inner_window(t):  # slot i holds the value of inner - 1 - i timesteps back
        return np.stack([ys[t - (inner - 1 - i)] if t >= inner - 1 - i else before for i in range(inner)], axis=1)

    first = np.zeros((width, inner)) if o_init is None else o_init
    expected = np.stack([(inner_window(t - 1) if t >= 1 else first).T for t in range(STEPS)])
    run_both(program, xs, expected)


@pytest.mark.parametrize("outputs", [65, 64])
def test_delayed_product_added_to_itself(outputs):
    # A sequence buffer read at its oldest slot, added to itself: one product
    # listed twice in one addition.
    rng = np.random.default_rng(8)
    features = 48
    w = bf16(rng.uniform(-0.25, 0.25, (outputs, features)))
    n = NNIR()
    x = n.add_input([STEPS, features], B, meta(), "x")
    d = n.add_timestep_drop(n.add_linear(w, False, None, x, B, meta()), 1, 0, B, meta())
    n.add_output_from(n.add_pointwise("add", d, d, B, meta()), B, meta())
    n, out_axis = n.streaming_transform([0])
    program = n.to_program(Config(2, 32), "delayed")
    xs = bf16(rng.uniform(-1, 1, (STEPS, features)))
    y = xs.astype(np.float64) @ w.T.astype(np.float64)
    run_both(program, xs, 2 * np.concatenate([np.zeros((1, outputs)), y[:-1]]), 0, out_axis)


@pytest.mark.parametrize("rows, width, block, column", [(2, 16, 16, 15), (2, 32, 32, 31), (3, 16, 16, 0), (1, 16, 16, 15),
                                                        (2, 8, 16, 7)])
def test_broadcast_of_a_one_column_slice_of_whole_block_rows(rows, width, block, column):
    # Each row's column is broadcast by an input-core instruction of its
    # own: with rows a whole block long, those read consecutive blocks.
    n = NNIR()
    x = n.add_input([rows, width], B, meta(), "x")
    column_of = n.add_slice(x, column, column + 1, 1, B, meta())
    n.add_output_from(n.add_broadcast(column_of, [rows, 2], B, meta(), None), B, meta())
    program = n.to_program(Config(1, block), "broadcast")
    xs = np.arange(rows * width, dtype=np.float32).reshape(rows, width)
    for bit_accurate in (False, True):
        np.testing.assert_array_equal(program.to_vm(bit_accurate=bit_accurate).run(xs),
                                      np.repeat(xs[:, column:column + 1], 2, axis=1))


@pytest.mark.parametrize("unsqueeze", [False, True], ids=["rank-1", "rank-2"])
def test_comparison_with_nan_decided_when_compiling_feeds_an_output(unsqueeze):
    # where(x >= nan, x, nan) is decided when compiling (a NaN compares
    # false): the output is a constant, of rank 2 once unsqueezed.
    n = NNIR()
    x = n.add_input([STEPS, 1], B, meta(), "x")
    nan = n.add_constant_from_value(float("nan"), [1], meta())
    y = n.add_wherecmp(x, nan, x, n.add_constant_from_value(float("nan"), [1], meta()), B, meta())
    if unsqueeze:
        y = n.add_unsqueeze(y, 1, B, meta(), None)
    n.add_output_from(y, B, meta())
    n, out_axis = n.streaming_transform([0])
    program = n.to_program(Config(1, 32), "decided")
    xs = np.float32([[0.5], [-2], [np.inf], [0], [3]])
    expected = np.where(xs >= np.float32(np.nan), xs, np.float32(np.nan))
    got_shape = (STEPS, 1, 1) if unsqueeze else (STEPS, 1)
    run_both(program, xs, expected.reshape(got_shape), 0, out_axis)


@pytest.mark.parametrize("hidden, block, options", [
    (32, 16, {}), (32, 16, {"optimize_transforms": False}), (48, 16, {}), (16, 16, {}), (32, 32, {}),
])
def test_lstm_output_buffered_with_other_initial_values_than_its_hidden_state(hidden, block, options):
    # The LSTM reads its output one timestep back starting from h0; a
    # sequence buffer of the same output starts from zeros. Placed with the
    # output's products on one core, both read one history.
    rng = np.random.default_rng(9)
    w_ih = bf16(rng.uniform(-0.5, 0.5, (4 * hidden, 1)))
    w_hh = bf16(rng.uniform(-0.25, 0.25, (4 * hidden, hidden)))
    h0, c0 = bf16(rng.uniform(-0.8, 0.8, (1, hidden))), bf16(rng.uniform(-0.8, 0.8, (1, hidden)))
    n = NNIR()
    x = n.add_input([1, 1], B, meta(), "x")
    h = n.add_streaming_lstm(x, w_ih, w_hh, False, None, None, h0, c0, B, meta())
    n.add_output_from(n.add_seq_index(n.add_seq_buffer(h, 3, B, meta(), None, None), 0, B, meta(), None), B, meta())
    program = n.to_program(Config(2, block), "buffered", **options)
    xs = bf16(rng.uniform(-1, 1, (STEPS, 1, 1)))
    zero = np.zeros(4 * hidden)
    hs, hh, c = [], h0[0].astype(np.float64), c0[0].astype(np.float64)
    for t in range(STEPS):
        hh, c = lstm_step(w_ih, w_hh, zero, zero, xs[t, 0].astype(np.float64), hh, c)
        hs.append(hh)
    expected = np.stack([hs[t - 2] if t >= 2 else np.zeros(hidden) for t in range(STEPS)])[:, None, :]
    run_both(program, xs, expected)


# (width, how the old window is read, whether the outer window has an
# initial value, cores, compile options)
BANDED_WINDOWS = [
    (32, "linear", False, 2, {}),
    (33, "linear", True, 3, {}),
    (32, "transpose", False, 2, {"optimize_transforms": False}),
    (48, "transpose", True, 2, {}),
    (16, "linear", False, 2, {}),
]


@pytest.mark.parametrize("width, read, outer_init, cores, options", BANDED_WINDOWS,
                         ids=[f"w{w}-{r}-{'init' if i else 'zeros'}-c{c}-{'naive' if o else 'raced'}"
                              for w, r, i, c, o in BANDED_WINDOWS])
def test_window_over_a_window_of_a_product_split_in_bands(width, read, outer_init, cores, options):
    # The product's bands are gathered once for the inner window and for the
    # outer window's copy of the inner one's newest slot; the two windows
    # start from different values.
    rng = np.random.default_rng(11)
    w, b = bf16(rng.uniform(-1, 1, (width, 4))), bf16(rng.uniform(-1, 1, width))
    i_init = bf16(rng.uniform(-2, 2, width))
    o_init = bf16(rng.uniform(-2, 2, (width, 2))) if outer_init else None
    mix = bf16(rng.uniform(-1, 1, (1, 2)))
    n = NNIR()
    x = n.add_input([4], B, meta(), "x")
    h = n.add_linear(w, False, b, x, B, meta())
    inner = n.add_seq_buffer(h, 2, B, meta(), "inner", i_init)
    old = n.add_seq_index(n.add_seq_buffer(inner, 3, B, meta(), "outer", o_init), 0, B, meta())
    if read == "linear":
        y = n.add_reshape(n.add_linear(mix, False, None, old, B, meta()), [width], B, meta())
    else:
        y = n.add_transpose(old, 1, 0, B, meta())
    n.add_output_from(y, B, meta())
    program = n.to_program(Config(cores, 16), "windows", allow_dynamic_weights=True, **options)
    xs = bf16(rng.uniform(-1, 1, (STEPS, 4)))
    hs = xs.astype(np.float64) @ w.T.astype(np.float64) + b

    def inner_window(t):  # slot 0 holds the value one timestep back, slot 1 the newest
        return np.stack([hs[t - 1] if t >= 1 else i_init, hs[t]], axis=1)

    first = np.zeros((width, 2)) if o_init is None else o_init
    olds = [inner_window(t - 2) if t >= 2 else first for t in range(STEPS)]
    expected = np.stack([(o @ mix[0]) if read == "linear" else o.T for o in olds])
    run_both(program, xs, expected)


@pytest.mark.parametrize("rows, depth, fits", [(18, 256, False), (9, 128, False), (17, 256, True), (18, 272, True)])
def test_output_buffers_count_together_against_the_output_core_tensor_ram(rows, depth, fits):
    # Every row of a sequence delayed two steps keeps three timesteps of five
    # blocks in a buffer of its own on the output core; the buffers lie one
    # after another there.
    rng = np.random.default_rng(12)
    n = NNIR()
    x = n.add_input([STEPS, rows, 65], B, meta(), "x")
    n.add_output_from(n.add_timestep_drop(x, 2, 0, B, meta()), B, meta())
    n, _ = n.streaming_transform([0])
    config = Config(1, 16, tensor_ram_depth=depth)
    if not fits:
        with pytest.raises(AllocationError, match="output core"):
            n.to_program(config, "delayed")
        return
    program = n.to_program(config, "delayed")
    xs = bf16(rng.uniform(-1, 1, (STEPS, rows, 65)))
    expected = np.concatenate([np.zeros((2, rows, 65)), xs[:-2]])
    run_both(program, xs, expected)


# (rows the reshape makes of a [7, 64] value, the window's size, the slots
# read (one output each), whether the window starts from an initial value,
# configuration, compile options)
SHORT_ROWS = [
    pytest.param([112, 4], 3, [0], False, lambda: Config.ip_core(1, 32), {}, id="rows-of-4"),
    pytest.param([224, 2], 3, [0], False, lambda: Config.ip_core(1, 32), {}, id="rows-of-2"),
    pytest.param([112, 4], 3, [0], True, Config.bittware_ia420f_c6b32, {"generate_state_reset": True},
                 id="rows-of-4-initial-reset-preset"),
    pytest.param([224, 2], 4, [0, 1], True, lambda: Config.ip_core(2, 32), {"optimize_transforms": False},
                 id="rows-of-2-two-delays-naive"),
]


@pytest.mark.parametrize("shape, size, slots, initial, config, options", SHORT_ROWS)
def test_delayed_value_read_through_short_rows_saves_and_runs(shape, size, slots, initial, config, options):
    # A value kept some timesteps back reaches the output core as one
    # delayed row per row of the reshape, more rows than an instruction can
    # name tensors: the compiled program must save, load back and give
    # NumPy's values before and after.
    rng = np.random.default_rng(13)
    init = bf16(rng.uniform(-2, 2, (7, 64))) if initial else None
    n = NNIR()
    x = n.add_input([7, 64], B, meta(), "x")
    window = n.add_seq_buffer(x, size, B, meta(), "window", init)
    for slot in slots:
        y = n.add_seq_index(window, slot, B, meta())
        n.add_output_from(n.add_reshape(y, shape, B, meta()), NumberFormat.FP32, meta())
    program = n.to_program(config(), "short rows", **options)
    saved = program.save_bytes()
    loaded = Program.load_bytes(saved)
    assert loaded.save_bytes() == saved
    xs = bf16(rng.uniform(-1, 1, (STEPS, 7, 64)))
    before = np.zeros((7, 64)) if init is None else init
    # Slot i holds the value of size - 1 - i timesteps back.
    expected = [np.stack([xs[t - (size - 1 - i)] if t >= size - 1 - i else before for t in range(STEPS)])
                .reshape([STEPS] + shape) for i in slots]
    for p in (program, loaded):
        for bit_accurate, rtol, atol in MODES:
            vm = p.to_vm(bit_accurate=bit_accurate)
            resets = options.get("generate_state_reset", False)
            for _ in range(2 if resets else 1):
                got = vm.run_timesteps(xs, 0, [0] * len(slots))
                for g, e in zip(got if len(slots) > 1 else [got], expected):
                    np.testing.assert_allclose(g, e, rtol=rtol, atol=atol, err_msg=f"bit_accurate={bit_accurate}")
                if resets:
                    vm.reset()


def delays(count):
    """An input read back 1 .. count timesteps, each delay an output."""
    n = NNIR()
    x = n.add_input([8], B, meta(), "x")
    for d in range(1, count + 1):
        n.add_output_from(n.add_seq_index(n.add_seq_buffer(x, d + 1, B, meta(), f"w{d}", None), 0, B, meta()), B,
                          meta())
    return n


def test_more_delays_than_instructions_can_name_are_refused_when_compiling():
    # Every delay keeps its own buffer on the output core, the undelayed
    # values one more: 63 delays fill the 64 tensors an instruction can
    # name, whatever the descriptor table holds; 64 are refused, and so is a
    # combination of two models that together need more.
    config = Config.ip_core(1, 32)
    fits = delays(63).to_program(config, "63")
    assert Program.load_bytes(fits.save_bytes()).save_bytes() == fits.save_bytes()
    xs = bf16(np.random.default_rng(14).uniform(-1, 1, (STEPS, 8)))
    got = fits.to_vm(bit_accurate=True).run_timesteps(xs, 0, [0] * 63)
    for d in (1, 5, 63):
        expected = np.stack([xs[t - d] if t >= d else np.zeros(8) for t in range(STEPS)])
        np.testing.assert_array_equal(got[d - 1], expected)
    with pytest.raises(AllocationError, match="Tensor descriptors used: 65 / 64"):
        delays(64).to_program(config, "64")
    builder = ProgramBuilder(config)
    builder.add_nnir(delays(40), "a")
    builder.add_nnir(delays(40), "b")
    with pytest.raises(AllocationError, match="could not find a configuration where all NNIRs fit"):
        builder.to_program()


@pytest.mark.parametrize("rows, fits", [(2048, True), (2049, False)])
def test_output_rows_beyond_the_output_core_instruction_ram_are_refused_when_compiling(rows, fits):
    # One output instruction a row of 4: the output core's instruction RAM
    # holds 2048. A program that does not fit is refused when compiling, as
    # saving would refuse it, unless it is asked for the VM only.
    rng = np.random.default_rng(15)
    n = NNIR()
    x = n.add_input([rows * 4], B, meta(), "x")
    n.add_output_from(n.add_reshape(n.add_pointwise("add", x, x, B, meta()), [rows, 4], B, meta()), B, meta())
    xs = bf16(rng.uniform(-1, 1, (2, rows * 4)))
    expected = (2 * xs).reshape(2, rows, 4)
    if fits:
        program = n.to_program(Config(1, 32), "rows")
        run_both(Program.load_bytes(program.save_bytes()), xs, expected)
        return
    refusal = r"output core instrs \(2050\) exceeds configured hardware maximum \(2048\)"
    with pytest.raises(AllocationError, match=refusal):
        n.to_program(Config(1, 32), "rows")
    run_both(n.to_program(Config(1, 32), "rows", allow_unserializable=True), xs, expected)
