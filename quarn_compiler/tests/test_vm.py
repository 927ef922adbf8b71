"""The VM class on IO-only programs, whose outputs echo their inputs: the
three modes, the bf16 conversion of inputs and outputs, single and flat runs,
argument refusals, state reset and the deprecated cycle queries."""
import warnings

import numpy as np
import pytest

from quarn_compiler import VM, Config, Metrics, Program

# (input pattern, output pattern when rounding, output pattern when truncating)
BF16_CASES = [
    (0x3F800000, 0x3F80, 0x3F80),
    (0x3F808000, 0x3F80, 0x3F80),
    (0x3F818000, 0x3F82, 0x3F81),
    (0x3F808001, 0x3F81, 0x3F80),
    (0x3F807FFF, 0x3F80, 0x3F80),
    (0xBF808001, 0xBF81, 0xBF80),
    (0x40490FDB, 0x4049, 0x4049),
    (0x7F7FFFFF, 0x7F80, 0x7F7F),
    (0x7F800000, 0x7F80, 0x7F80),
    (0xFF800000, 0xFF80, 0xFF80),
    (0x80000000, 0x8000, 0x8000),
    (0x00008000, 0x0000, 0x0000),
    (0x00008001, 0x0001, 0x0000),
    (0x00018000, 0x0002, 0x0001),
    (0x7FC00000, 0x7FC0, 0x7FC0),
    (0xFFC00000, 0xFFC0, 0xFFC0),
    (0x7F810000, 0x7FC1, 0x7FC1),
    (0x7F818000, 0x7FC2, 0x7FC1),
    # NaNs whose payload lies below the upper half, or that rounding would
    # carry out of the NaN range, stay NaNs.
    (0x7F800001, 0x7FC0, 0x7FC0),
    (0x7F808001, 0x7FC1, 0x7FC0),
    (0x7FFFFFFF, 0x7FFF, 0x7FFF),
    (0xFFFFFFFF, 0xFFFF, 0xFFFF),
]


def io_only(values):
    return Program.io_only_test(Config.ip_core(1, 32), values, values)


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


def from_bits(patterns):
    return np.array(patterns, dtype=np.uint32).view(np.float32)


@pytest.mark.parametrize("f32_round, column", [(True, 1), (False, 2)])
def test_bit_accurate_vm_returns_the_bf16_inputs(f32_round, column):
    program = io_only(len(BF16_CASES))
    x = from_bits([c[0] for c in BF16_CASES])
    out = program.to_vm().run(x, f32_round=f32_round)
    expected = np.array([c[column] for c in BF16_CASES], dtype=np.uint32) << 16
    assert out.dtype == np.float32 and out.shape == x.shape
    assert [hex(v) for v in bits(out)] == [hex(v) for v in expected]


@pytest.mark.parametrize("f32_round", [True, False])
def test_f32_vm_returns_the_inputs_unchanged(f32_round):
    program = io_only(len(BF16_CASES))
    x = from_bits([c[0] for c in BF16_CASES if c[0] not in (0x7F810000, 0x7F800001, 0x7F808001)])
    program = io_only(len(x))
    for vm in (program.to_vm(bit_accurate=False), VM(program, 32, 64, bit_accurate=False)):
        assert (bits(vm.run(x, f32_round=f32_round)) == bits(x)).all()


def test_no_compute_vm_returns_zeros_of_the_output_shape():
    x = np.arange(1, 6, dtype=np.float32)
    for vm in (io_only(5).to_vm(no_compute=True), VM(io_only(5), 32, 64, True, True)):
        out = vm.run(x)
        assert out.shape == (5,) and (bits(out) == 0).all()


def test_inputs_of_any_layout_give_the_contiguous_result():
    base = np.linspace(-3, 3, 40, dtype=np.float32).reshape(8, 5)
    strided = base[1:6, 1:3].reshape(-1)[::2]
    transposed = base.T[2, 1:6]
    vm = io_only(5).to_vm()
    for view in (strided, transposed):
        assert not view.flags.c_contiguous
        expected = vm.run(np.ascontiguousarray(view))
        assert (bits(vm.run(view)) == bits(expected)).all()
        assert (bits(vm.run([view])) == bits(expected)).all()


def test_run_flat_matches_run_and_takes_rows_of_a_matrix_as_inputs():
    x = np.array([0.1, 0.2, 0.3, 0.4, 0.5], dtype=np.float32)
    vm = io_only(5).to_vm()
    assert (bits(vm.run_flat(x)) == bits(vm.run(x))).all()
    with pytest.raises(RuntimeError, match=r"the model has 1 input\(s\) but 2 input\(s\) were given"):
        vm.run_flat(np.stack([x, x]))


def test_runs_grow_the_cycle_count():
    vm = io_only(5).to_vm()
    with pytest.warns(DeprecationWarning, match="have been deprecated"):
        assert vm.cycle_count() == 0
    with pytest.warns(DeprecationWarning):
        assert vm.compute_duration_us() == 0.0
    vm.run(np.zeros(5, np.float32))
    with pytest.warns(DeprecationWarning):
        first = vm.cycle_count()
    vm.run(np.zeros(5, np.float32))
    with pytest.warns(DeprecationWarning):
        assert first > 0 and vm.cycle_count() == 2 * first
        assert vm.compute_duration_us(clock_mhz=2) == np.float32(2 * first) / np.float32(2)
        assert vm.compute_duration_us() == np.float32(2 * first) / np.float32(320)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            vm.cycle_count()


def test_metrics_are_the_programs():
    program = io_only(5)
    for vm in (program.to_vm(), program.to_vm(no_compute=True)):
        m = vm.metrics()
        assert isinstance(m, Metrics) and str(m) == str(program.metrics())


@pytest.mark.parametrize("call, error, text", [
    (lambda vm: vm.run(np.zeros(5, np.float32), model_index=1), ValueError,
     "Model index 1 out of range for program with 1 models"),
    (lambda vm: vm.run([np.zeros(5, np.float32)] * 3), RuntimeError,
     r"the model has 1 input\(s\) but 3 input\(s\) were given"),
    (lambda vm: vm.run([]), RuntimeError, r"the model has 1 input\(s\) but 0 input\(s\) were given"),
    (lambda vm: vm.run(np.zeros(4, np.float32)), RuntimeError, "input array 0 has shape"),
    (lambda vm: vm.run_flat(np.zeros(4, np.float32)), RuntimeError, "input 0 has 4 elements but expected 5"),
    (lambda vm: vm.run(np.zeros(5, np.float64)), TypeError, "inputs"),
    (lambda vm: vm.run([0.0] * 5), TypeError, "ValueOrSequence"),
    (lambda vm: vm.run_flat(np.zeros((1, 1, 5), np.float32)), TypeError, "inputs"),
    (lambda vm: vm.run(np.zeros(5, np.float32), f32_round=1), TypeError, "f32_round"),
    (lambda vm: vm.run(np.zeros(5, np.float32), model_index=-1), OverflowError, ""),
    (lambda vm: vm.reset(1), ValueError, "Model index 1 out of range for program with 1 models"),
    (lambda vm: vm.reset(), RuntimeError,
     "cannot reset model because it was compiled with generate_state_reset = False"),
    (lambda vm: vm.compute_duration_us(clock_mhz=4294967296), OverflowError, ""),
])
def test_bad_calls_are_refused_and_leave_the_vm_unchanged(call, error, text):
    for vm in (io_only(5).to_vm(), io_only(5).to_vm(bit_accurate=False), io_only(5).to_vm(no_compute=True)):
        with pytest.raises(error, match=text):
            call(vm)
        with pytest.warns(DeprecationWarning):
            assert vm.cycle_count() == 0


def test_construction_arguments():
    program = io_only(5)
    with pytest.raises(TypeError):
        VM(program)
    with pytest.raises(TypeError, match="py_program"):
        VM(object(), 32, 64)
    with pytest.raises(TypeError, match="no_compute"):
        program.to_vm(no_compute=1)
    with pytest.raises(OverflowError):
        program.to_vm(-1)
    vm = VM(py_program=program, write_queue_capacity=4, output_buffer_capacity=2, bit_accurate=False)
    x = np.full(5, 1.00390625, np.float32)
    assert (vm.run(x) == x).all()

