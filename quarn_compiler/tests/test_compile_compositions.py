"""Compositions of layers that each compile right on their own but meet in a
rewrite: compiled with NNIR.to_program and run on both VMs, against NumPy."""
import numpy as np
import pytest

from quarn_compiler import NNIR, Config, NumberFormat

from compile_support import LstmWeights, bf16, fp8_exact, meta

BF16 = NumberFormat.BF16
# (bit_accurate, relative tolerance, absolute tolerance)
MODES = [
    pytest.param(False, 1e-5, 1e-5, id="f32"),
    pytest.param(True, 1e-2, 2e-2, id="bit-accurate"),
]
# The activation tables of an LSTM's gates hold samples: the single-precision
# VM is close to NumPy, not equal.
LSTM_MODES = [
    pytest.param(False, 1e-3, 1e-3, id="f32"),
    pytest.param(True, 1e-2, 2e-2, id="bit-accurate"),
]


@pytest.mark.parametrize("bit_accurate, rtol, atol", MODES)
@pytest.mark.parametrize("second", ["linear", "lstm_cell"])
def test_fp8_layers_in_a_row_keep_their_weights_without_mixed_precision_fusion(second, bit_accurate, rtol, atol):
    # Fusing the pair would round their product to E4M3 again: on the
    # bit-accurate VM many times the error of the chain as built.
    rng = np.random.default_rng(4)
    w1 = fp8_exact(rng, 32, 24)
    n = NNIR()
    x = n.add_input([24], BF16, meta(), "x")
    y = n.add_linear(w1, True, None, x, BF16, meta())
    if second == "linear":
        w2 = fp8_exact(rng, 32, 32)
        n.add_output_from(n.add_linear(w2, True, None, y, BF16, meta()), BF16, meta())
    else:
        cell = LstmWeights(rng, 32, 16, fp8=True)
        h = n.add_input([16], BF16, meta(), "h")
        z = n.add_lstm_cell(y, h, cell.w_ih, cell.w_hh, True, cell.b_ih, cell.b_hh, BF16, meta())
        n.add_output_from(z, BF16, meta())
    program = n.to_program(Config(1, 32), allow_mixed_precision_fusion=False)
    vm = program.to_vm(bit_accurate=bit_accurate)
    c = np.zeros(16)
    for _ in range(4):
        xs = bf16(rng.uniform(-1, 1, 24))
        middle = w1.astype(np.float64) @ xs
        if bit_accurate:
            middle = bf16(middle)
        if second == "linear":
            out, expected = vm.run(xs), w2.astype(np.float64) @ middle
        else:
            hs = bf16(rng.uniform(-1, 1, 16))
            expected, c = cell.step(middle, hs, c)
            out = vm.run([xs, hs])
        np.testing.assert_allclose(out, expected, rtol=rtol, atol=atol)


def product_plus_itself(n, x, w):
    y = n.add_linear(w, False, None, x, BF16, meta())
    return n.add_pointwise("add", y, y, BF16, meta()), lambda xs: 2 * (w @ xs[-1])


def product_plus_reshaped_itself(n, x, w):
    y = n.add_linear(w, False, None, x, BF16, meta())
    r = n.add_reshape(y, [w.shape[0]], BF16, meta())
    return n.add_pointwise("add", y, r, BF16, meta()), lambda xs: 2 * (w @ xs[-1])


def stored_product_plus_itself(n, x, w):
    # Two reads of the slot that stores the product one timestep back.
    y = n.add_linear(w, False, None, x, BF16, meta())
    buffer = n.add_seq_buffer(y, 2, BF16, meta(), None, None)
    a = n.add_seq_index(buffer, 0, BF16, meta(), None)
    b = n.add_seq_index(buffer, 0, BF16, meta(), None)
    return n.add_pointwise("add", a, b, BF16, meta()), lambda xs: 2 * (w @ xs[-2]) if len(xs) > 1 else np.zeros(3)


@pytest.mark.parametrize("bit_accurate, rtol, atol", MODES)
@pytest.mark.parametrize("build", [product_plus_itself, product_plus_reshaped_itself, stored_product_plus_itself],
                         ids=lambda f: f.__name__)
def test_a_product_added_to_itself_counts_twice(build, bit_accurate, rtol, atol):
    rng = np.random.default_rng(3)
    w = bf16(rng.uniform(-1, 1, (3, 8)))
    n = NNIR()
    x = n.add_input([8], BF16, meta(), "x")
    out, reference = build(n, x, w)
    n.add_output_from(out, BF16, meta())
    vm = n.to_program(Config(1, 32)).to_vm(bit_accurate=bit_accurate)
    xs = []
    for _ in range(3):
        xs.append(bf16(rng.uniform(-1, 1, 8)))
        np.testing.assert_allclose(vm.run(xs[-1]), reference(np.array(xs, np.float64)), rtol=rtol, atol=atol)


# Compare-and-select: where(q >= 0, l, r) and where(0 >= q, l, r) with q an
# element-wise operation, over ties, signed zeros and infinities. Pairs whose
# q is NaN are left out: a NaN computed at run time selects as the
# accelerator's comparison flags say.
SPECIAL = np.array([0.0, -0.0, 1.0, -1.0, 2.5, -2.5, np.inf, -np.inf], np.float32)
PAIRS = np.array([(u, v) for u in SPECIAL for v in SPECIAL], np.float32).T
BINARY = {"sub": np.subtract, "add": np.add, "mul": np.multiply, "max": np.maximum, "min": np.minimum}
UNARY = {"tanh": ("add_tanh", np.tanh), "exp": ("add_exp", np.exp), "recip": ("add_recip", lambda u: 1 / u)}


def compared_operation(n, op, a, b, fmt):
    if op in BINARY:
        return n.add_pointwise(op, a, b, fmt, meta())
    return getattr(n, UNARY[op][0])(a, BF16, meta())  # tables hold bf16 only


def select_case(op):
    """The operands (u, v) this operation is compared on, and its values."""
    u, v = PAIRS
    with np.errstate(all="ignore"):
        if op in BINARY:
            q = BINARY[op](u, v)
        else:
            # Activation tables approximate near zero: the sign of the
            # argument is what is tested there.
            u = v = SPECIAL[np.abs(SPECIAL) >= 1]
            q = UNARY[op][1](u)
    keep = ~np.isnan(q)
    return u[keep], v[keep], q[keep]


@pytest.mark.parametrize("bit_accurate", [False, True], ids=["f32", "bit-accurate"])
@pytest.mark.parametrize("fmt", [NumberFormat.BF16, NumberFormat.FP32], ids=["bf16", "fp32"])
@pytest.mark.parametrize("zero_on_right", [True, False], ids=["q>=0", "0>=q"])
@pytest.mark.parametrize("op", list(BINARY) + list(UNARY))
def test_an_operation_compared_with_zero_selects_as_numpy(op, zero_on_right, fmt, bit_accurate):
    u, v, q = select_case(op)
    width = len(u)
    n = NNIR()
    a = n.add_input([width], fmt, meta(), "u")
    b = n.add_input([width], fmt, meta(), "v")
    zero = n.add_constant_from_value(0.0, [width], meta(), None)
    left = n.add_constant_from_value(1.0, [width], meta(), None)
    right = n.add_constant_from_value(-1.0, [width], meta(), None)
    compared = compared_operation(n, op, a, b, fmt)
    cmp_l, cmp_r = (compared, zero) if zero_on_right else (zero, compared)
    n.add_output_from(n.add_wherecmp(cmp_l, cmp_r, left, right, fmt, meta()), fmt, meta())
    vm = n.to_program(Config(1, 32)).to_vm(bit_accurate=bit_accurate)
    expected = np.where(q >= 0 if zero_on_right else 0 >= q, 1.0, -1.0)
    np.testing.assert_array_equal(vm.run([u, v]), expected)


NAN = np.float32(np.nan)


@pytest.mark.parametrize("bit_accurate", [False, True], ids=["f32", "bit-accurate"])
@pytest.mark.parametrize("constant", [[NAN] * 4, [NAN, 0.0, 2.0, NAN]], ids=["all NaN", "some NaN"])
@pytest.mark.parametrize("constant_on_right", [True, False], ids=["x>=c", "c>=x"])
def test_a_comparison_with_a_nan_constant_is_false(constant_on_right, constant, bit_accurate):
    c = np.array(constant, np.float32)
    n = NNIR()
    x = n.add_input([4], BF16, meta(), "x")
    k = n.add_constant(c, meta(), None)
    left = n.add_constant_from_value(1.0, [4], meta(), None)
    right = n.add_constant_from_value(-1.0, [4], meta(), None)
    cmp_l, cmp_r = (x, k) if constant_on_right else (k, x)
    n.add_output_from(n.add_wherecmp(cmp_l, cmp_r, left, right, BF16, meta()), BF16, meta())
    vm = n.to_program(Config(1, 32)).to_vm(bit_accurate=bit_accurate)
    xs = np.array([-1.0, 0.0, 2.0, 3.0], np.float32)
    with np.errstate(invalid="ignore"):
        expected = np.where(xs >= c if constant_on_right else c >= xs, 1.0, -1.0)
    np.testing.assert_array_equal(vm.run(xs), expected)


@pytest.mark.parametrize("bit_accurate, rtol, atol", MODES)
@pytest.mark.parametrize("buffer_on_left", [False, True], ids=["x @ window", "window @ z"])
@pytest.mark.parametrize("size", [2, 3])
def test_a_sequence_buffer_read_as_a_run_time_weight_starts_from_its_initial_value(size, buffer_on_left, bit_accurate,
                                                                                   rtol, atol):
    # The weight's line of the timestep before is written at the end of that
    # timestep: before the first it must hold the buffer's initial value, and
    # a state reset must put it back.
    rng = np.random.default_rng(size)
    init = bf16(rng.uniform(1, 2, 4))
    n = NNIR()
    x = n.add_input([4], BF16, meta(), "x")
    window = n.add_seq_buffer(x, size, BF16, meta(), None, init)
    if buffer_on_left:
        z = n.add_input([size], BF16, meta(), "z")
        out = n.add_matmul(window, z, False, BF16, meta())
    else:
        out = n.add_matmul(x, window, False, BF16, meta())
    n.add_output_from(out, BF16, meta())
    program = n.to_program(Config(1, 32), optimize_transforms=False, allow_dynamic_weights=True,
                           generate_state_reset=True)
    vm = program.to_vm(bit_accurate=bit_accurate)
    xs, zs = bf16(rng.uniform(-1, 1, (size + 1, 4))), bf16(rng.uniform(-1, 1, (size + 1, size)))
    for _ in range(2):
        slots = [init] * size
        for x_t, z_t in zip(xs, zs):
            slots = slots[1:] + [x_t]
            held = np.stack(slots, axis=1).astype(np.float64)
            if buffer_on_left:
                out, expected = vm.run([x_t, z_t]), held @ z_t
            else:
                out, expected = vm.run(x_t), x_t @ held
            np.testing.assert_allclose(out, expected, rtol=rtol, atol=atol)
        vm.reset()


@pytest.mark.parametrize("bit_accurate, rtol, atol", LSTM_MODES)
@pytest.mark.parametrize("after", ["fp32 output", "linear"])
def test_the_whole_window_of_an_lstm_starts_from_the_buffer_initial_value(after, bit_accurate, rtol, atol):
    # The slots are read through copies made at the end of the timestep
    # before, where the LSTM's accumulation also keeps its output.
    rng = np.random.default_rng(17)
    cell = LstmWeights(rng, 5, 17)
    init = bf16(rng.uniform(1, 2, 17))
    n = NNIR()
    x = n.add_input([5], BF16, meta(), "x")
    h = n.add_streaming_lstm(x, cell.w_ih, cell.w_hh, False, cell.b_ih, cell.b_hh, None, None, BF16, meta(), None)
    window = n.add_transpose(n.add_seq_buffer(h, 4, BF16, meta(), None, init), 0, 1, BF16, meta())
    w = bf16(rng.uniform(-0.5, 0.5, (6, 17)))
    if after == "linear":
        n.add_output_from(n.add_linear(w, False, None, window, BF16, meta()), BF16, meta())
    else:
        n.add_output_from(window, NumberFormat.FP32, meta())
    vm = n.to_program(Config(2, 32)).to_vm(bit_accurate=bit_accurate)
    slots, hs, cs = [init] * 4, np.zeros(17), np.zeros(17)
    for _ in range(6):
        xs = bf16(rng.uniform(-1, 1, 5))
        hs, cs = cell.step(xs, hs, cs)
        slots = slots[1:] + [hs]
        held = np.stack(slots)
        np.testing.assert_allclose(vm.run(xs), held @ w.T.astype(np.float64) if after == "linear" else held,
                                   rtol=rtol, atol=atol)


# A broadcast of one value to a length that is not a whole number of blocks,
# read by a node that adds up the lanes of the blocks it reads. Each case:
# the layer over the broadcast vector v of `length` copies of x, and NumPy's
# result for that x.
LANE_SUMS = {
    "layernorm": (lambda n, v, length: n.add_layernorm([length], None, None, 1e-3, v, BF16, meta()),
                  lambda x, length: np.zeros(length)),
    "rmsnorm": (lambda n, v, length: n.add_rmsnorm([length], None, 1e-3, v, BF16, meta()),
                lambda x, length: np.full(length, x / np.sqrt(x * x + 1e-3))),
    "rmsnorm of v * v": (lambda n, v, length: n.add_rmsnorm([length], None, 1e-3,
                                                            n.add_pointwise("mul", v, v, BF16, meta()), BF16, meta()),
                         lambda x, length: np.full(length, x * x / np.sqrt(x ** 4 + 1e-3))),
    "linear": (lambda n, v, length: n.add_linear(np.ones((2, length), np.float32), False, None, v, BF16, meta()),
               lambda x, length: np.full(2, length * x)),
}


@pytest.mark.parametrize("bit_accurate", [False, True], ids=["f32", "bit-accurate"])
@pytest.mark.parametrize("length", [6, 40])
@pytest.mark.parametrize("case", list(LANE_SUMS))
def test_a_broadcast_read_by_a_lane_sum_counts_only_its_length(case, length, bit_accurate):
    # The same network on an input holding the broadcast values is the
    # reference bit for bit (rounding included); NumPy is, within the
    # single-precision VM's rounding of the mean's bf16 weight.
    layer, numpy_result = LANE_SUMS[case]
    xs = [3.0, -0.75] + ([np.inf] if case == "linear" else [])
    runs = []
    for broadcast in (True, False):
        n = NNIR()
        x = n.add_input([1] if broadcast else [length], BF16, meta(), "x")
        v = n.add_broadcast(x, [length], BF16, meta(), None) if broadcast else x
        n.add_output_from(layer(n, v, length), BF16, meta())
        vm = n.to_program(Config(1, 32)).to_vm(bit_accurate=bit_accurate)
        runs.append([vm.run(np.full(1 if broadcast else length, value, np.float32)) for value in xs])
    for value, got, materialised in zip(xs, *runs):
        np.testing.assert_array_equal(got, materialised)
        if not bit_accurate:
            np.testing.assert_allclose(got, numpy_result(value, length), rtol=1e-3, atol=1e-3)


@pytest.mark.parametrize("bit_accurate", [False, True], ids=["f32", "bit-accurate"])
@pytest.mark.parametrize("rows, width", [(3, 16), (5, 8), (5, 40)])
@pytest.mark.parametrize("total", ["reducesum", "linear of ones"])
def test_a_sum_over_a_flattened_broadcast_counts_each_value_once(total, rows, width, bit_accurate):
    # Each row's broadcast is a repeated block; flattened, the rows are
    # joined into blocks of 32, the last block holding a row's values short
    # of its end.
    n = NNIR()
    x = n.add_input([rows, 1], BF16, meta(), "x")
    flat = n.add_reshape(n.add_broadcast(x, [rows, width], BF16, meta(), None), [rows * width], BF16, meta())
    if total == "reducesum":
        y = n.add_reducesum(flat, 0, True, BF16, meta())
    else:
        y = n.add_linear(np.ones((2, rows * width), np.float32), False, None, flat, BF16, meta())
    n.add_output_from(y, BF16, meta())
    vm = n.to_program(Config(1, 32)).to_vm(bit_accurate=bit_accurate)
    xs = np.arange(1, rows + 1, dtype=np.float32).reshape(rows, 1)
    expected = np.repeat(xs, width, axis=1).sum()
    np.testing.assert_array_equal(vm.run(xs), [expected] * (1 if total == "reducesum" else 2))


# Subtractions from a constant, which constant folding and the merging of
# sums turn into one weighted sum of x: each case, the network over x and
# NumPy's result.
FROM_A_CONSTANT = {
    "c - x": (lambda n, x, c: n.add_pointwise("sub", c(2.0), x, BF16, meta()), lambda x: 2.0 - x),
    "(c - x) + 5": (lambda n, x, c: n.add_pointwise("add", n.add_pointwise("sub", c(2.0), x, BF16, meta()), c(5.0),
                                                    BF16, meta()), lambda x: 7.0 - x),
    "c - (x + 1)": (lambda n, x, c: n.add_pointwise("sub", c(2.0), n.add_pointwise("add", x, c(1.0), BF16, meta()),
                                                    BF16, meta()), lambda x: 1.0 - x),
}


@pytest.mark.parametrize("bit_accurate", [False, True], ids=["f32", "bit-accurate"])
@pytest.mark.parametrize("length", [3, 40])
@pytest.mark.parametrize("case", list(FROM_A_CONSTANT))
def test_a_subtraction_from_a_constant_keeps_a_non_finite_element_to_itself(case, length, bit_accurate):
    build, reference = FROM_A_CONSTANT[case]
    n = NNIR()
    x = n.add_input([length], BF16, meta(), "x")
    n.add_output_from(build(n, x, lambda v: n.add_constant_from_value(v, [length], meta())), BF16, meta())
    vm = n.to_program(Config(1, 32)).to_vm(bit_accurate=bit_accurate)
    finite = np.resize(np.float32([1.5, -0.25, 3.0]), length)
    for bad in (np.inf, -np.inf, np.nan):
        xs = finite.copy()
        xs[-1] = bad
        np.testing.assert_array_equal(vm.run(xs), reference(xs))


@pytest.mark.parametrize("bit_accurate", [False, True], ids=["f32", "bit-accurate"])
@pytest.mark.parametrize("bad", [np.inf, -np.inf, np.nan])
def test_a_clamp_without_the_pointwise_unit_spreads_a_non_finite_element_over_its_block_only(bad, bit_accurate):
    # Without "pw" and "slice" the clamp is an identity product: the other
    # elements of the non-finite one's block are NaN, other blocks exact.
    n = NNIR()
    x = n.add_input([64], BF16, meta(), "x")
    n.add_output_from(n.add_clamp(-1.0, 1.0, x, BF16, meta()), BF16, meta())
    vm = n.to_program(Config.silicom_artena_c8b32lstm()).to_vm(bit_accurate=bit_accurate)
    xs = bf16(np.linspace(-2, 2, 64))
    np.testing.assert_array_equal(vm.run(xs), np.clip(xs, -1, 1))
    xs[33] = bad
    got, want = vm.run(xs), np.clip(xs, -1, 1)
    np.testing.assert_array_equal(got[:32], want[:32])
    np.testing.assert_array_equal(got[33], want[33])
    assert np.isnan(np.delete(got[32:], 1)).all()


# Layers over a value that constant folding turns into a constant (x * 0 plus
# a constant c, of two axes): each case, the layer over z and NumPy's result
# for c.
FOLDED = {
    "output": (lambda n, z: z, lambda c: c),
    "clamp": (lambda n, z: n.add_clamp(-0.25, 0.25, z, BF16, meta()), lambda c: np.clip(c, -0.25, 0.25)),
    "slice": (lambda n, z: n.add_slice(z, 1, 3, 1, BF16, meta()), lambda c: c[:, 1:3]),
    "concat": (lambda n, z: n.add_concat([z, z], 1, BF16, meta()), lambda c: np.concatenate([c, c], 1)),
    "reshape": (lambda n, z: n.add_reshape(z, [8], BF16, meta()), lambda c: c.reshape(8)),
    "tanh": (lambda n, z: n.add_tanh(z, BF16, meta()), np.tanh),
    "rmsnorm": (lambda n, z: n.add_rmsnorm([4], None, 1e-3, z, BF16, meta()),
                lambda c: c / np.sqrt((c.astype(np.float64) ** 2).mean(1, keepdims=True) + 1e-3)),
}


@pytest.mark.parametrize("bit_accurate, rtol, atol", MODES)
@pytest.mark.parametrize("layer", list(FOLDED))
def test_a_layer_over_a_value_folded_to_a_constant(layer, bit_accurate, rtol, atol):
    rng = np.random.default_rng(8)
    c = bf16(rng.uniform(-1, 1, (2, 4)))
    build, reference = FOLDED[layer]
    n = NNIR()
    x = n.add_input([2, 4], BF16, meta(), "x")
    zero = n.add_pointwise("mul", x, n.add_constant_from_value(0.0, [2, 4], meta()), BF16, meta())
    z = n.add_pointwise("add", zero, n.add_constant(c, meta()), BF16, meta())
    n.add_output_from(build(n, z), BF16, meta())
    vm = n.to_program(Config(1, 32)).to_vm(bit_accurate=bit_accurate)
    for _ in range(2):
        np.testing.assert_allclose(vm.run(bf16(rng.uniform(-1, 1, (2, 4)))), reference(c), rtol=rtol, atol=atol)


@pytest.mark.parametrize("bit_accurate, rtol, atol", MODES)
@pytest.mark.parametrize("shape, block", [([2, 31], 32), ([3, 30], 16), ([2, 33], 32), ([4, 5], 16)])
def test_an_output_folded_to_zeros_with_rows_off_the_block(shape, block, bit_accurate, rtol, atol):
    # Each row of zeros after the first starts inside a block; a second
    # output, computed, follows them.
    rng = np.random.default_rng(10)
    n = NNIR()
    x = n.add_input(shape, BF16, meta(), "x")
    n.add_output_from(n.add_pointwise("mul", x, n.add_constant_from_value(0.0, shape, meta()), BF16, meta()), BF16,
                      meta())
    n.add_output_from(n.add_tanh(x, BF16, meta()), BF16, meta())
    program = n.to_program(Config(1, block))
    xs = bf16(rng.uniform(-1, 1, shape))
    zeros, t = program.to_vm(bit_accurate=bit_accurate).run(xs)
    np.testing.assert_array_equal(zeros, np.zeros(shape))
    np.testing.assert_allclose(t, np.tanh(xs), rtol=rtol, atol=atol)


@pytest.mark.parametrize("bit_accurate, rtol, atol", MODES)
@pytest.mark.parametrize("after, axis", [("output", 0), ("output", 2), ("rmsnorm + x", 0)])
def test_a_sequence_value_folded_to_a_constant_keeps_its_time_axis(after, axis, bit_accurate, rtol, atol):
    # x * 0 takes x's time axis: rmsnorm(x * 0) + x is x, and x * 0 is zeros
    # of x's steps.
    rng = np.random.default_rng(9)
    shape = [2, 4]
    shape.insert(axis, 3)
    n = NNIR()
    x = n.add_input(shape, BF16, meta(), "x")
    z = n.add_pointwise("mul", n.add_constant_from_value(0.0, shape, meta()), x, BF16, meta())
    if after == "output":
        n.add_output_from(z, BF16, meta())
    else:
        n.add_output_from(n.add_pointwise("add", n.add_rmsnorm([4], None, 1e-3, z, BF16, meta()), x, BF16, meta()),
                          BF16, meta())
    streamed, out_axis = n.streaming_transform([axis])
    assert out_axis == axis
    xs = bf16(rng.uniform(-1, 1, shape))
    got = streamed.to_program(Config(1, 32)).to_vm(bit_accurate=bit_accurate).run_timesteps(xs, axis, axis)
    np.testing.assert_allclose(got, np.zeros(shape) if after == "output" else xs, rtol=rtol, atol=atol)


@pytest.mark.parametrize("bit_accurate, rtol, atol", MODES)
@pytest.mark.parametrize("optimize_transforms", [False, True], ids=["naive", "raced"])
@pytest.mark.parametrize("op, depth", [("mul", 0), ("sub", 0), ("mul", 2)])
def test_a_product_plus_another_products_value_one_step_back(op, depth, optimize_transforms, bit_accurate, rtol,
                                                              atol):
    # op(s, c) + s one step back adds up in one accumulator: the delayed
    # product may restart it only after the sum is read. `depth` tanh layers
    # before the second product let the first one be ready long before it.
    rng = np.random.default_rng(21)
    w = bf16(rng.uniform(-1, 1, (9, 9)).astype(np.float32))
    v = bf16(rng.uniform(1, 2, 9).astype(np.float32))
    n = NNIR()
    x = n.add_input([9], BF16, meta(), "x")
    s = n.add_linear(w, False, None, x, BF16, meta())
    previous = n.add_seq_index(n.add_seq_buffer(s, 2, BF16, meta(), None, v), 0, BF16, meta(), None)
    d = x
    for _ in range(depth):
        d = n.add_tanh(d, BF16, meta())
    t = n.add_linear(w, False, None, d, BF16, meta()) if depth else s
    c = n.add_constant(np.float32([2.0]), meta())
    n.add_output_from(n.add_pointwise("add", n.add_pointwise(op, t, c, BF16, meta()), previous, BF16, meta()),
                      BF16, meta())
    vm = n.to_program(Config(1, 32), optimize_transforms=optimize_transforms).to_vm(bit_accurate=bit_accurate)
    ops = {"mul": np.multiply, "sub": np.subtract}
    before = v.astype(np.float64)
    for _ in range(4):
        xt = bf16(rng.uniform(-1, 1, 9).astype(np.float32))
        d = xt.astype(np.float64)
        for _ in range(depth):
            d = np.tanh(d)
        now = w.astype(np.float64) @ xt
        want = ops[op](w.astype(np.float64) @ d, 2.0) + before
        np.testing.assert_allclose(np.asarray(vm.run(xt)).reshape(-1), want, rtol=rtol, atol=atol)
        before = now
