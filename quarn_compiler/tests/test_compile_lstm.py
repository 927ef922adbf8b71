"""Recurrent networks compiled with NNIR.to_program and run on the VM agree
with a NumPy LSTM over many timesteps: the cell and hidden states carried from
one timestep to the next are what these runs check."""
import numpy as np
import pytest

from quarn_compiler import NNIR, Config, NumberFormat

from compile_support import LstmWeights as Weights, bf16, meta

BF16 = NumberFormat.BF16
STEPS = 12

# (bit_accurate, relative tolerance, absolute tolerance): the single-precision
# VM keeps f32 values, the bit-accurate one rounds every activation to bf16.
MODES = [
    pytest.param(False, 1e-3, 1e-3, id="f32"),
    pytest.param(True, 1e-2, 2e-2, id="bit-accurate"),
]
CORES = [1, 2, 6]


def compile_and_vm(net, cores, bit_accurate):
    program = net.to_program(Config(cores, 32), "lstm")
    return program.to_vm(bit_accurate=bit_accurate)


def check(actual, expected, rtol, atol):
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=atol)


# (name, features, hidden sizes of the stacked layers, initial states, fp8 weights)
STREAMING_CASES = [
    ("one layer", 8, [16], False, False),
    ("initial states", 5, [12], True, False),
    ("two stacked layers", 8, [16, 8], False, False),
    ("two stacked layers with initial states", 10, [20, 12], True, False),
    ("e4m3 weights", 8, [16], False, True),
    # Gates over more than one group of four blocks, and a ragged last group.
    ("wide layers", 40, [72, 40], True, False),
]


def stacked(rng, features, hiddens, initial, fp8):
    layers, width = [], features
    for h in hiddens:
        w = Weights(rng, width, h, fp8)
        states = (bf16(rng.uniform(-0.8, 0.8, h)), bf16(rng.uniform(-0.8, 0.8, h))) if initial else (None, None)
        layers.append((w, states))
        width = h
    return layers


def reference(layers, xs):
    for w, (h0, c0) in layers:
        xs = w.run(xs, h0, c0)
    return xs


@pytest.mark.parametrize("bit_accurate, rtol, atol", MODES)
@pytest.mark.parametrize("cores", CORES)
@pytest.mark.parametrize("name, features, hiddens, initial, fp8", STREAMING_CASES, ids=[c[0] for c in STREAMING_CASES])
@pytest.mark.parametrize("build", ["streaming_transform", "add_streaming_lstm"])
def test_streaming_lstms_match_numpy(build, name, features, hiddens, initial, fp8, cores, bit_accurate, rtol, atol):
    rng = np.random.default_rng(len(name) + features)
    layers = stacked(rng, features, hiddens, initial, fp8)
    xs = bf16(rng.uniform(-1, 1, (STEPS, features)))
    n = NNIR()
    if build == "streaming_transform":
        y = n.add_input([STEPS, features], BF16, meta(), "x")
        for w, (h0, c0) in layers:
            y = n.add_lstm(y, w.w_ih, w.w_hh, w.fp8, w.b_ih, w.b_hh, h0, c0, False, BF16, meta(),
                           streaming_transform_required=True)
        n.add_output_from(y, BF16, meta())
        n, axis = n.streaming_transform(0)
        assert axis == 0
    else:
        y = n.add_input([features], BF16, meta(), "x")
        for w, (h0, c0) in layers:
            y = n.add_streaming_lstm(y, w.w_ih, w.w_hh, w.fp8, w.b_ih, w.b_hh, h0, c0, BF16, meta())
        n.add_output_from(y, BF16, meta())
    vm = compile_and_vm(n, cores, bit_accurate)
    check(vm.run_timesteps(xs, 0, 0), reference(layers, xs), rtol, atol)


@pytest.mark.parametrize("bit_accurate, rtol, atol", MODES)
@pytest.mark.parametrize("cores", CORES)
@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
def test_unrolled_sequence_lstms_restart_every_timestep(reverse, cores, bit_accurate, rtol, atol):
    # An LSTM over an inner sequence axis of each inference: every inference
    # starts again from zero states.
    rng = np.random.default_rng(11)
    w = Weights(rng, 6, 8)
    n = NNIR()
    x = n.add_input([5, 6], BF16, meta(), "x")
    n.add_output_from(n.add_lstm(x, w.w_ih, w.w_hh, False, w.b_ih, w.b_hh, None, None, reverse, BF16, meta()),
                      BF16, meta())
    vm = compile_and_vm(n, cores, bit_accurate)
    for _ in range(6):
        xs = bf16(rng.uniform(-1, 1, (5, 6)))
        expected = w.run(xs[::-1])[::-1] if reverse else w.run(xs)
        check(vm.run(xs), expected, rtol, atol)


@pytest.mark.parametrize("bit_accurate, rtol, atol", MODES)
@pytest.mark.parametrize("cores", CORES)
def test_lstm_cell_keeps_its_cell_state_across_timesteps(cores, bit_accurate, rtol, atol):
    # The hidden input comes from outside; the cell state stays on the
    # accelerator from one timestep to the next.
    rng = np.random.default_rng(12)
    w = Weights(rng, 6, 16)
    n = NNIR()
    x = n.add_input([6], BF16, meta(), "x")
    h = n.add_input([16], BF16, meta(), "h")
    n.add_output_from(n.add_lstm_cell(x, h, w.w_ih, w.w_hh, False, w.b_ih, w.b_hh, BF16, meta()), BF16, meta())
    vm = compile_and_vm(n, cores, bit_accurate)
    xs = bf16(rng.uniform(-1, 1, (STEPS, 6)))
    hs = bf16(rng.uniform(-1, 1, (STEPS, 16)))
    c = np.zeros(16)
    for t in range(STEPS):
        expected, c = w.step(xs[t], hs[t], c)
        check(vm.run([xs[t], hs[t]]), expected, rtol, atol)


@pytest.mark.parametrize("bit_accurate, rtol, atol", MODES)
@pytest.mark.parametrize("cores", [1, 6])
def test_batched_lstm_keeps_one_state_per_position(cores, bit_accurate, rtol, atol):
    rng = np.random.default_rng(13)
    batch, w = 3, Weights(rng, 8, 16)
    h0, c0 = bf16(rng.uniform(-0.8, 0.8, (batch, 16))), bf16(rng.uniform(-0.8, 0.8, (batch, 16)))
    xs = bf16(rng.uniform(-1, 1, (STEPS, batch, 8)))
    n = NNIR()
    x = n.add_input([STEPS, batch, 8], BF16, meta(), "x")
    y = n.add_lstm(x, w.w_ih, w.w_hh, False, w.b_ih, w.b_hh, h0, c0, False, BF16, meta(),
                   streaming_transform_required=True)
    n.add_output_from(y, BF16, meta())
    n, _ = n.streaming_transform(0)
    vm = compile_and_vm(n, cores, bit_accurate)
    expected = np.stack([w.run(xs[:, b], h0[b], c0[b]) for b in range(batch)], axis=1)
    check(vm.run_timesteps(xs, 0, 0), expected, rtol, atol)


@pytest.mark.parametrize("cores", CORES)
def test_state_reset_restores_the_initial_states(cores):
    rng = np.random.default_rng(14)
    layers = stacked(rng, 8, [16, 40], True, False)
    n = NNIR()
    y = n.add_input([8], BF16, meta(), "x")
    for w, (h0, c0) in layers:
        y = n.add_streaming_lstm(y, w.w_ih, w.w_hh, False, w.b_ih, w.b_hh, h0, c0, BF16, meta())
    n.add_output_from(y, BF16, meta())
    vm = n.to_program(Config(cores, 32), "lstm", generate_state_reset=True).to_vm(bit_accurate=False)
    xs = bf16(rng.uniform(-1, 1, (STEPS, 8)))
    expected = reference(layers, xs)
    check(vm.run_timesteps(xs, 0, 0), expected, 1e-3, 1e-3)
    vm.reset()
    check(vm.run_timesteps(xs, 0, 0), expected, 1e-3, 1e-3)
