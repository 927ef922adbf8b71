"""NNIR.to_program end to end: its signature and options, the same program
from every compile, the exception of each refusal, and the state reset of
stateful programs run on the VM."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from quarn_compiler import NNIR, AllocationError, Config, NodeMeta, NumberFormat, Program, SaveError

from compile_support import bf16

BF16 = NumberFormat.BF16


def meta():
    return NodeMeta.default()


def rand(rng, *shape):
    return rng.uniform(-0.5, 0.5, shape).astype(np.float32)


def mlp(widths=(8, 16, 12), seed=0, fp8=False):
    rng = np.random.default_rng(seed)
    n = NNIR()
    x = n.add_input([widths[0]], BF16, meta(), "x")
    for i in range(1, len(widths)):
        x = n.add_linear(rand(rng, widths[i], widths[i - 1]), fp8, rand(rng, widths[i]), x, BF16, meta(), f"lin{i}")
        x = n.add_tanh(x, BF16, meta(), f"tanh{i}")
    n.add_output_from(x, BF16, meta())
    return n


def streaming_lstm(inputs=8, hidden=12, seed=1, initial_states=False):
    rng = np.random.default_rng(seed)
    n = NNIR()
    x = n.add_input([inputs], BF16, meta(), "x")
    h0, c0 = (rand(rng, hidden), rand(rng, hidden)) if initial_states else (None, None)
    h = n.add_streaming_lstm(x, rand(rng, 4 * hidden, inputs), rand(rng, 4 * hidden, hidden), False,
                             rand(rng, 4 * hidden), rand(rng, 4 * hidden), h0, c0, BF16, meta(), "lstm")
    n.add_output_from(h, BF16, meta())
    return n


def streaming_conv(channels=8, out=16, kernel=3, seed=2, initial_value=False):
    rng = np.random.default_rng(seed)
    n = NNIR()
    x = n.add_input([channels], BF16, meta(), "x")
    buf = n.add_seq_buffer(x, kernel, BF16, meta(), "buffer", rand(rng, channels) if initial_value else None)
    y = n.add_streaming_conv1d(buf, rand(rng, out, channels, kernel), False, rand(rng, out), 1, 1, BF16, meta(),
                               "conv")
    n.add_output_from(y, BF16, meta())
    return n


def two_outputs(seed=3):
    """A sequence buffer whose newest and oldest slots leave as two outputs,
    the oldest through a linear layer."""
    rng = np.random.default_rng(seed)
    n = NNIR()
    x = n.add_input([8], BF16, meta(), "x")
    buf = n.add_seq_buffer(x, 3, BF16, meta(), "buffer", None)
    newest = n.add_seq_index(buf, 2, BF16, meta(), "newest")
    oldest = n.add_seq_index(buf, 0, BF16, meta(), "oldest")
    lin = n.add_linear(rand(rng, 16, 8), False, None, oldest, BF16, meta(), "lin")
    n.add_output_from(newest, BF16, meta())
    n.add_output_from(lin, BF16, meta())
    return n


def sequence_lstm():
    """An LSTM that must become a streaming one first: refused until transformed."""
    rng = np.random.default_rng(4)
    n = NNIR()
    x = n.add_input([6, 8], BF16, meta(), "x")
    h = n.add_lstm(x, rand(rng, 20, 8), rand(rng, 20, 5), False, None, None, None, None, False, BF16, meta(),
                   streaming_transform_required=True, name="lstm")
    n.add_output_from(h, BF16, meta())
    return n


# ---- signature and options ----


def test_docstring():
    doc = NNIR.to_program.__doc__
    assert doc.startswith(
        "to_program(config: Config, name: Optional[str] = None, *, optimize_transforms: bool = True, "
        "allow_mixed_precision_fusion: bool = True, max_sparse_entries: int = 512, quick_compile: bool = False, "
        "output_buffer_capacity: int = 64, write_queue_capacity: int = 32, random_seeds: List[int] = [0], "
        "allow_unserializable: bool = False, generate_state_reset: bool = False) -> Program\n")
    for line in ["Compile a NNIR graph to a :class:`Program`.",
                 "Note that the NNIR model given must be a streaming model.",
                 "config: The hardware configuration to compile the program for",
                 "optimize_transforms: Whether to run the VM to decide whether to apply certain transformations "
                 "or not",
                 "allow_mixed_precision_fusion: Whether to allow the compiler to edit fp8 weights when fusing "
                 "operations for optimisation",
                 "name: The name of the program"]:
        assert line in doc
    # Every option is described, the dynamic-weight one too although the
    # signature line leaves it out.
    for arg in ["allow_dynamic_weights:", "max_sparse_entries:", "quick_compile:", "output_buffer_capacity:",
                "write_queue_capacity:", "random_seeds:", "allow_unserializable:", "generate_state_reset:"]:
        assert arg in doc.split("Args:")[1]


@pytest.mark.parametrize("call", [
    lambda n, c: n.to_program(c, "net", quick_compile=True),
    lambda n, c: n.to_program(c, name="net"),
    lambda n, c: n.to_program(config=c),
    lambda n, c: n.to_program(c, allow_dynamic_weights=True),
    lambda n, c: n.to_program(c, random_seeds=[3, 1], max_sparse_entries=64, allow_unserializable=True),
])
def test_accepted_calls_give_a_program(call):
    program = call(mlp(), Config(1, 32))
    assert isinstance(program, Program) and program.num_models() == 1


@pytest.mark.parametrize("call, error, text", [
    (lambda n, c: n.to_program(c, "net", True), TypeError, ""),
    (lambda n, c: n.to_program(c, random_seeds=[-1]), OverflowError, ""),
    (lambda n, c: n.to_program(c, random_seeds=[2 ** 64]), OverflowError, ""),
    (lambda n, c: n.to_program(c, quick_compile=None), TypeError, "quick_compile"),
    (lambda n, c: n.to_program(c, random_seeds=["1"]), TypeError, "random_seeds"),
    (lambda n, c: n.to_program(c, 7), TypeError, "name"),
    (lambda n, c: n.to_program("config"), TypeError, "config"),
    (lambda n, c: n.to_program(c, seeds=[1]), TypeError, "seeds"),
])
def test_refused_arguments(call, error, text):
    with pytest.raises(error, match=text):
        call(mlp(), Config(1, 32))


def test_without_optimize_transforms_seeds_and_capacities_do_not_matter():
    n, config = mlp((16, 40, 24)), Config(2, 32)
    base = n.to_program(config, "net", optimize_transforms=False).save_bytes()
    for kwargs in [dict(random_seeds=[5, 9]), dict(output_buffer_capacity=1), dict(write_queue_capacity=1)]:
        assert n.to_program(config, "net", optimize_transforms=False, **kwargs).save_bytes() == base, kwargs


# ---- the same program every time ----

DETERMINISM_SCRIPT = textwrap.dedent("""
    import sys
    sys.path.insert(0, {tests!r})
    from quarn_compiler import Config
    from test_to_program import mlp, streaming_lstm
    for net in [mlp((16, 40, 24)), streaming_lstm()]:
        sys.stdout.write(net.to_program(Config(2, 32), "net", random_seeds=[0, 7]).save_bytes().hex() + "\\n")
""")


def test_compiles_are_identical_across_calls_processes_and_thread_counts():
    config = Config(2, 32)
    ours = []
    for net in [mlp((16, 40, 24)), streaming_lstm()]:
        first = net.to_program(config, "net", random_seeds=[0, 7]).save_bytes()
        assert net.to_program(config, "net", random_seeds=[0, 7]).save_bytes() == first
        ours.append(first.hex())
    script = DETERMINISM_SCRIPT.format(tests=os.path.dirname(__file__))
    # The work-stealing pool sizes itself from the CPUs the process may use.
    for prefix in [[], ["taskset", "-c", "0"], ["taskset", "-c", "0,1,2"]]:
        out = subprocess.run(prefix + [sys.executable, "-c", script], check=True, capture_output=True, text=True,
                             env=os.environ.copy())
        assert out.stdout.split() == ours, prefix


# ---- refusals ----


@pytest.mark.parametrize("name, shown", [(None, ""), ("big", "big")])
def test_a_network_that_does_not_fit_raises_allocation_error(name, shown):
    config = Config(1, 32, weight_store_depth=4)
    with pytest.raises(AllocationError) as info:
        mlp((64, 128, 64)).to_program(config, name, optimize_transforms=False)
    assert str(info.value).startswith(f"Failed to allocate NNIR (name: {shown})\n")
    assert len(str(info.value)) > len(f"Failed to allocate NNIR (name: {shown})\n")


@pytest.mark.parametrize("build, config, text", [
    (sequence_lstm, Config(1, 32), "encountered streaming LSTM node. Consider calling the streaming transform"),
    (lambda: mlp(fp8=True), Config(1, 32, features=["pw"]), "FP8 weights (E4M3) not supported on"),
])
def test_other_compile_failures_raise_runtime_error(build, config, text):
    n = build()
    with pytest.raises(RuntimeError) as info:
        n.to_program(config, "net")
    assert text in str(info.value)
    assert not isinstance(info.value, AllocationError)


def test_the_network_is_unchanged_and_compiles_again_after_a_failure():
    n = mlp((64, 128, 64))
    before = str(n)
    with pytest.raises(AllocationError):
        n.to_program(Config(1, 32, weight_store_depth=4), optimize_transforms=False)
    assert str(n) == before
    assert n.to_program(Config(1, 32), "net").num_models() == 1

    lstm = sequence_lstm()
    with pytest.raises(RuntimeError):
        lstm.to_program(Config(1, 32))
    streamed, _ = lstm.streaming_transform(0)
    assert streamed.to_program(Config(1, 32), "net").num_models() == 1



# A sum that drops the axis running along the lanes of the hardware vector
# (the innermost axis of an input) is refused. x is [6, 8, 4] streamed on
# axis 0. Each case: the layers after x and the first line of the refusal,
# which names what compiles instead.
KEEP_THE_AXIS = ("ReduceSum with keep_dim=false over data dimension not supported: keep the summed axis "
                 "(keep_dim=true, ONNX keepdims=1)")
LANE_SUMS = {
    "keep_dim=False": (lambda n, x: n.add_reducesum(x, 2, False, BF16, meta()),
                       KEEP_THE_AXIS + " and drop it with a Reshape, not a Squeeze\n"),
    # The transpose only renames the axes: the sum is still over the lanes.
    "after a transpose": (lambda n, x: n.add_reducesum(n.add_transpose(x, 1, 2, BF16, meta()), 1, False, BF16,
                                                       meta()), KEEP_THE_AXIS + "\n"),
    "keep_dim=True, then a squeeze": (
        lambda n, x: n.add_squeeze(n.add_reducesum(x, 2, True, BF16, meta()), 2, BF16, meta(), None),
        "squeezing the data dimension is not supported: a Reshape to the squeezed shape is\n"),
}
FEED_TRANSPOSED = ("Suggestion: try to feed network input 0 (counting from 0) with axes 1 and 2 transposed, and "
                   "transpose them back at the start of the network")


def lane_sum(body, feed_transposed=False):
    """x [6, 8, 4] -> body, streamed on axis 0; fed as [6, 4, 8] and
    transposed back first when asked."""
    n = NNIR()
    x = n.add_input([6, 4, 8] if feed_transposed else [6, 8, 4], BF16, meta(), "x")
    if feed_transposed:
        x = n.add_transpose(x, 1, 2, BF16, meta())
    n.add_output_from(body(n, x), BF16, meta())
    return n.streaming_transform(0)


@pytest.mark.parametrize("case", list(LANE_SUMS))
def test_a_sum_dropping_the_lane_axis_is_refused_with_the_reason_first(case):
    body, reason = LANE_SUMS[case]
    n, _ = lane_sum(body)
    with pytest.raises(RuntimeError) as info:
        n.to_program(Config.ip_core(1, 32))
    text = str(info.value)
    assert text.startswith(reason), text
    # The only suggestion changes how the input is fed, counting the axes of
    # the [6, 8, 4] tensor; the test below follows it.
    assert [line for line in text.splitlines() if "Suggestion" in line] == [FEED_TRANSPOSED], text


# What the refusals name, and the suggestion followed: (the layers after x,
# whether x is fed transposed, NumPy's result over the [6, 8, 4] tensor).
LANE_SUM_REMEDIES = {
    "keep_dim=True": (lambda n, x: n.add_reducesum(x, 2, True, BF16, meta()), False,
                      lambda x: x.sum(2, keepdims=True)),
    "keep_dim=True, then a reshape": (
        lambda n, x: n.add_reshape(n.add_reducesum(x, 2, True, BF16, meta()), [6, 8], BF16, meta()), False,
        lambda x: x.sum(2)),
    **{f"{case}, input fed transposed": (body, True, lambda x: x.sum(2)) for case, (body, _) in LANE_SUMS.items()},
}


@pytest.mark.parametrize("case", list(LANE_SUM_REMEDIES))
def test_what_a_lane_sum_refusal_names_compiles_and_matches_numpy(case):
    body, feed_transposed, reference = LANE_SUM_REMEDIES[case]
    n, out_axis = lane_sum(body, feed_transposed)
    program = n.to_program(Config.ip_core(1, 32))
    x = bf16(np.random.default_rng(5).uniform(-1, 1, (6, 8, 4)))
    fed = np.ascontiguousarray(x.transpose(0, 2, 1)) if feed_transposed else x
    want = reference(x.astype(np.float64))
    for bit_accurate, tol in ((False, 1e-5), (True, 3e-2)):
        out = program.to_vm(32, 64, bit_accurate).run_timesteps(fed, 0, out_axis)
        np.testing.assert_allclose(out, want, rtol=tol, atol=tol)


# ---- state reset ----

STATEFUL = {
    "lstm": (streaming_lstm, 1),
    "conv": (streaming_conv, 1),
    "lstm on 2 cores": (lambda: streaming_lstm(16, 40), 2),
    "conv on 2 cores": (lambda: streaming_conv(16, 48), 2),
    "lstm with initial states": (lambda: streaming_lstm(initial_states=True), 1),
    "buffer with an initial value": (lambda: streaming_conv(initial_value=True), 1),
}


def run_steps(vm, steps):
    out = []
    for x in steps:
        y = vm.run(x)
        out.append(tuple(np.asarray(v).copy() for v in y) if isinstance(y, tuple) else np.asarray(y).copy())
    return out


def assert_same_runs(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        xs, ys = (x, y) if isinstance(x, tuple) else ((x,), (y,))
        assert len(xs) == len(ys)
        for u, v in zip(xs, ys):
            np.testing.assert_array_equal(u.view(np.uint32), v.view(np.uint32))


def steps_for(n_inputs, count=5, seed=9):
    rng = np.random.default_rng(seed)
    return [rng.uniform(-1, 1, n_inputs).astype(np.float32) for _ in range(count)]


@pytest.mark.parametrize("label", list(STATEFUL))
@pytest.mark.parametrize("optimize", [True, False])
def test_reset_returns_a_stateful_program_to_its_first_outputs(label, optimize):
    build, cores = STATEFUL[label]
    n = build()
    program = n.to_program(Config(cores, 32), "net", generate_state_reset=True, optimize_transforms=optimize)
    # The reset model is not a compute model: it only shows as resettable.
    assert program.num_models() == 1 and program.model_is_resettable(0)
    steps = steps_for(program.model_input_shape(0, 0)[0])
    fresh = run_steps(program.to_vm(32, 64, True), steps)
    # The state really carries: the same input twice gives different outputs.
    vm = program.to_vm(32, 64, True)
    again = run_steps(vm, [steps[0], steps[0]])
    assert not np.array_equal(again[0], again[1])
    vm.reset()
    assert_same_runs(run_steps(vm, steps), fresh)
    vm.reset()
    vm.reset()
    assert_same_runs(run_steps(vm, steps), fresh)


def test_reset_of_a_multi_output_program_keeps_its_tuples():
    program = two_outputs().to_program(Config(1, 32), "net", generate_state_reset=True)
    assert program.model_is_resettable(0)
    steps = steps_for(8)
    fresh = run_steps(program.to_vm(32, 64, True), steps)
    assert all(isinstance(y, tuple) and len(y) == 2 for y in fresh)
    vm = program.to_vm(32, 64, True)
    run_steps(vm, steps[:3])
    vm.reset()
    assert_same_runs(run_steps(vm, steps), fresh)


@pytest.mark.parametrize("build", [streaming_lstm, mlp])
def test_without_reset_model_a_reset_is_refused(build):
    program = build().to_program(Config(1, 32), "net")
    assert not program.model_is_resettable(0)
    vm = program.to_vm(32, 64, True)
    with pytest.raises(RuntimeError, match="cannot reset model because it was compiled with generate_state_reset = "
                                           "False"):
        vm.reset()


def test_a_stateless_program_may_ask_for_a_reset_model():
    program = mlp().to_program(Config(1, 32), "net", generate_state_reset=True)
    steps = steps_for(8)
    vm = program.to_vm(32, 64, True)
    first = run_steps(vm, steps)
    vm.reset()
    assert_same_runs(run_steps(vm, steps), first)
    # The reset model itself cannot be named.
    with pytest.raises(ValueError, match="Model index 1 out of range for program with 1 models"):
        vm.reset(1)


# Initial values a fresh VM holds bit for bit: signed zeros, NaNs of either
# sign with and without payloads (one signalling), infinities.
HOSTILE_INITIAL = np.array([0x80000000, 0x7FC00000, 0xFFC00000, 0xFFC12345, 0x7F812345, 0xFF800000, 0x7F800000,
                            0x80000000, 0x3F800000, 0xBF400000, 0x80000000, 0x00000000], np.uint32).view(np.float32)


def delayed_input(fmt):
    """The input read back two timesteps later from a buffer whose initial
    values are the hostile ones: the first outputs are those values."""
    n = NNIR()
    x = n.add_input([12], fmt, meta(), "x")
    b = n.add_seq_buffer(x, 3, fmt, meta(), "buffer", HOSTILE_INITIAL.copy())
    n.add_output_from(n.add_seq_index(b, 0, fmt, meta(), "oldest"), fmt, meta())
    return n


def lstm_after_a_dropped_input(units=33):
    """[12, 17] → DropTimesteps (2) → Linear (17 → 8) → LSTM with hostile
    initial hidden and cell states, concatenated with the dropped input."""
    rng = np.random.default_rng(5)
    n = NNIR()
    x = n.add_input([12, 17], BF16, meta(), "x")
    d = n.add_timestep_drop(x, 2, 0, BF16, meta(), "drop")
    lin = n.add_linear(rand(rng, 8, 17), False, None, d, BF16, meta(), "lin")
    h0 = np.resize(HOSTILE_INITIAL, units)
    c0 = np.resize(HOSTILE_INITIAL[::-1], units)
    h = n.add_lstm(lin, rand(rng, 4 * units, 8), rand(rng, 4 * units, units), False, None, None, h0, c0, False, BF16,
                   meta(), streaming_transform_required=True, name="lstm")
    n.add_output_from(n.add_concat([h, d], 1, BF16, meta()), BF16, meta())
    return n.streaming_transform([0])[0]


def run_time_matrix():
    """A matrix of the last eight inputs, from hostile initial values, times
    the input: its initial values are a dynamic weight's."""
    n = NNIR()
    x = n.add_input([8], BF16, meta(), "x")
    m = n.add_seq_buffer(x, 8, BF16, meta(), "rows", HOSTILE_INITIAL[:8].copy())
    n.add_output_from(n.add_matmul(m, x, False, BF16, meta(), "product"), BF16, meta())
    return n


# label: (network, configuration, compile options, whether the first output
# is the initial values)
HOSTILE_STATES = {
    "bf16 buffer": (lambda: delayed_input(BF16), Config(1, 32), {}, True),
    "f32 buffer": (lambda: delayed_input(NumberFormat.FP32), Config(1, 32), {}, True),
    "lstm states": (lstm_after_a_dropped_input, Config(1, 32), {}, False),
    # The bf16 adder of this fabric flushes non-finite values to zero.
    "dynamic weight": (run_time_matrix, Config(1, 32, fabric="Ultrascale"), {"allow_dynamic_weights": True}, False),
}


@pytest.mark.parametrize("label", list(HOSTILE_STATES))
def test_reset_restores_hostile_initial_values_bit_for_bit(label):
    # The reset once copied initial values through the pointwise unit's
    # noop (x + 0): -0 came back as +0, NaNs lost their sign and payload.
    build, config, options, shown = HOSTILE_STATES[label]
    compiled = build().to_program(config, "net", generate_state_reset=True, **options)
    for program in (compiled, Program.load_bytes(compiled.save_bytes())):
        steps = steps_for(program.model_input_shape(0, 0)[0], count=4)
        for bit_accurate in (False, True):
            fresh = run_steps(program.to_vm(32, 64, bit_accurate), steps)
            if shown:
                assert (np.signbit(fresh[0]) == np.signbit(HOSTILE_INITIAL)).all()
                assert (np.isnan(fresh[0]) == np.isnan(HOSTILE_INITIAL)).all()
            vm = program.to_vm(32, 64, bit_accurate)
            run_steps(vm, steps)
            vm.reset()
            assert_same_runs(run_steps(vm, steps), fresh)


INTERRUPT_SCRIPT = textwrap.dedent("""
    import signal, sys, time
    sys.path.insert(0, {tests!r})
    from quarn_compiler import Config
    from test_to_program import mlp

    def on_alarm(signum, frame):
        raise KeyboardInterrupt("timer")

    signal.signal(signal.SIGALRM, on_alarm)
    big = mlp((256, 512, 512, 256))
    before = str(big)
    # Enough seeds that the race outlasts the timer on any machine: a
    # thousand now take about 0.1 s on four cores, so eight times as many.
    signal.setitimer(signal.ITIMER_REAL, 0.15)
    start = time.monotonic()
    try:
        big.to_program(Config(2, 32), "big", random_seeds=list(range(8192)))
        print("not interrupted")
    except KeyboardInterrupt as e:
        print("interrupted", e, time.monotonic() - start < 5)
    print("unchanged", str(big) == before)
    print("models", big.to_program(Config(2, 32), "big", optimize_transforms=False).num_models())
""")


def test_ctrl_c_stops_a_compile_and_the_network_compiles_again():
    script = INTERRUPT_SCRIPT.format(tests=os.path.dirname(__file__))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                         env=os.environ.copy())
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:3] == ["interrupted timer True", "unchanged True", "models 1"]


def test_an_unserializable_program_is_refused_unless_allowed():
    config = Config(1, 32, tensor_ram_depth=8192)  # deeper than the architecture allows
    with pytest.raises(AllocationError) as info:
        mlp().to_program(config, "net")
    assert str(info.value).startswith(
        "Failed to allocate NNIR (name: net)\nCompiled program isn't serializable. You can still compile your program "
        "and use it in the VM by passing allow_unserializable = True to to_program, but you won't be able to save "
        "and run the resulting program: ")
    program = mlp().to_program(config, "net", allow_unserializable=True)
    assert program.to_vm(32, 64, True).run(steps_for(8)[0]).shape == (12,)
    with pytest.raises(SaveError):
        program.save_bytes()


def sliced_product():
    # A slice of a computed value off the block boundaries: cut by the slice unit.
    n = NNIR()
    x = n.add_input([8], BF16, meta(), "x")
    y = n.add_linear(np.ones((40, 8), np.float32), False, None, x, BF16, meta())
    n.add_output_from(n.add_slice(y, 12, 27, 0, BF16, meta()), BF16, meta())
    return n, lambda xs: np.full(15, xs.astype(np.float64).sum())


def product_out_in_f32():
    # A bf16 result sent out in f32: converted on a core.
    n = NNIR()
    x = n.add_input([8], BF16, meta(), "x")
    n.add_output_from(n.add_linear(np.ones((4, 8), np.float32), False, None, x, BF16, meta()), NumberFormat.FP32,
                      meta())
    return n, lambda xs: np.full(4, xs.astype(np.float64).sum())


def constant_out_in_f32():
    # An f32 output of a constant: copied to the output core in single
    # precision, which the matrix unit cannot pass.
    n = NNIR()
    n.add_input([8], BF16, meta(), "x")
    n.add_output_from(n.add_constant(np.float32([1, -2, 0.5]), meta()), NumberFormat.FP32, meta())
    return n, lambda xs: np.float32([1, -2, 0.5])


@pytest.mark.parametrize("build, preset, features", [
    (sliced_product, "silicom_artena_c8b32lstm", ["slice"]),
    (product_out_in_f32, "silicom_fb4cgg3_c3b32", ["fp32pw"]),
    (constant_out_in_f32, "silicom_artena_c8b32lstm", ["fp32pw", "pw"]),
], ids=["slice", "fp32pw", "f32-copy-without-units"])
def test_a_program_needing_a_feature_the_configuration_lacks_is_refused_unless_allowed(build, preset, features):
    config = getattr(Config, preset)()
    with pytest.raises(AllocationError) as info:
        build()[0].to_program(config, "net")
    listed = ", ".join(features)
    assert f"resulting program: Incompatible features: [ {listed} ]\nThe configuration lacks \"{features[0]}\", which " \
        in str(info.value)
    for feature in features:
        assert f"The configuration lacks \"{feature}\", which " in str(info.value)
    n, reference = build()
    program = n.to_program(config, "net", allow_unserializable=True)
    xs = np.float32([0.5, -1, 2, 0.25, 1, -0.5, 3, 1])
    for bit_accurate in (False, True):
        np.testing.assert_array_equal(program.to_vm(32, 64, bit_accurate).run(xs), reference(xs))
    with pytest.raises(SaveError):
        program.save_bytes()


@pytest.mark.parametrize("layer", ["WhereCmp", "LayerNorm", "RMSNorm"])
def test_a_layer_that_needs_the_pointwise_unit_is_refused_by_name_without_it(layer):
    n = NNIR()
    x = n.add_input([8], BF16, meta(), "x")
    if layer == "WhereCmp":
        y = n.add_wherecmp(x, n.add_constant(np.zeros(8, np.float32), meta()),
                           n.add_constant(np.ones(8, np.float32), meta()), x, BF16, meta())
    elif layer == "LayerNorm":
        y = n.add_layernorm([8], None, None, 1e-3, x, BF16, meta())
    else:
        y = n.add_rmsnorm([8], None, 1e-3, x, BF16, meta())
    n.add_output_from(y, BF16, meta())
    with pytest.raises(RuntimeError, match=rf"fabric layer validation failed at node Id\(\d+\) : {layer}\(") as info:
        n.to_program(Config.silicom_artena_c8b32lstm())
    assert f"{layer} layer (lowers to " in str(info.value)
    assert "not supported on" in str(info.value)


# Products whose matrix is computed at run time: each case, the network's
# output and NumPy's result over its inputs (None: a sequence buffer's
# window, whose state the compositions test follows).
DYNAMIC_PRODUCTS = {
    "computed matrix": lambda n, x, m: (n.add_matmul(x, n.add_pointwise("mul", m, m, BF16, meta()), False, BF16,
                                                     meta()), lambda x, m: x @ (m * m)),
    "computed left operand": lambda n, x, m: (
        n.add_matmul(n.add_transpose(n.add_tanh(m, BF16, meta()), 0, 1, BF16, meta()), x, False, BF16, meta()),
        lambda x, m: np.tanh(m).T @ x),
    "window of a sequence buffer": lambda n, x, m: (
        n.add_matmul(x, n.add_seq_buffer(x, 2, BF16, meta(), None, None), False, BF16, meta()), None),
}


@pytest.mark.parametrize("case", list(DYNAMIC_PRODUCTS))
def test_a_product_with_a_matrix_computed_at_run_time_needs_dynamic_weights_and_says_so(case):
    def build():
        n = NNIR()
        x, m = n.add_input([8], BF16, meta(), "x"), n.add_input([8, 5], BF16, meta(), "m")
        y, reference = DYNAMIC_PRODUCTS[case](n, x, m)
        n.add_output_from(y, BF16, meta())
        return n, reference

    with pytest.raises(RuntimeError, match="not allowed: its matrix is computed at run time.\nUse the "
                                           "allow_dynamic_weights flag in to_program"):
        build()[0].to_program(Config(1, 32))
    n, reference = build()
    program = n.to_program(Config(1, 32), allow_dynamic_weights=True)
    if reference is None:
        return
    rng = np.random.default_rng(3)
    xs, ms = rng.uniform(-1, 1, 8).astype(np.float32), rng.uniform(-1, 1, (8, 5)).astype(np.float32)
    want = reference(xs.astype(np.float64), ms.astype(np.float64))
    for bit_accurate, tol in ((False, 1e-5), (True, 3e-2)):
        out = program.to_vm(32, 64, bit_accurate).run([xs, ms])
        np.testing.assert_allclose(out, want, rtol=tol, atol=tol)
