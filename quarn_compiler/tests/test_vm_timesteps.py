"""Per-timestep runs on IO-only programs, whose outputs echo their inputs:
slicing along the input axes, stacking along the output axes, the refusals
and their order, and interruption with a timer signal in a child
interpreter."""
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

from quarn_compiler import Config, Program


def io_only(values):
    return Program.io_only_test(Config.ip_core(1, 32), values, values)


def cycles(vm):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return vm.cycle_count()


SEQ = np.arange(12, dtype=np.float32).reshape(4, 3) + 0.00390625  # four timesteps of three values


@pytest.mark.parametrize("mode", [{"bit_accurate": False}, {}])
@pytest.mark.parametrize("flat", [False, True])
@pytest.mark.parametrize("in_axis, out_axis", [(0, 0), (0, 1), (1, 0), (1, 1)])
def test_timesteps_are_sliced_and_stacked_along_the_given_axes(mode, flat, in_axis, out_axis):
    vm = io_only(3).to_vm(**mode)
    x = SEQ if in_axis == 0 else SEQ.T
    run = vm.run_flat_timesteps if flat else vm.run_timesteps
    out = run(x, in_axis, out_axis)
    single = io_only(3).to_vm(**mode)
    expected = np.stack([single.run(step) for step in SEQ], axis=out_axis)
    assert out.dtype == np.float32 and out.shape == expected.shape
    assert (out.view(np.uint32) == expected.view(np.uint32)).all()
    # The same inferences as one call per timestep, state and cycles included.
    assert cycles(vm) == cycles(single)


def test_shaped_timesteps_insert_the_axis_into_the_output_shape():
    vm = io_only(3).to_vm(bit_accurate=False)
    x = SEQ.reshape(4, 3)
    assert vm.run_timesteps(x, 0, 1).shape == (3, 4)
    assert vm.run_timesteps([x[:1]], [0], [0]).shape == (1, 3)
    assert vm.run_timesteps(x.T, 1, 0, 0, False).shape == (4, 3)
    assert (vm.run_timesteps(inputs=x, input_timestep_dims=0, output_timestep_dims=1, model_index=0,
                             f32_round=True) == x.T).all()


def test_no_compute_timesteps_give_zeros_of_the_stacked_shape():
    out = io_only(3).to_vm(no_compute=True).run_flat_timesteps(SEQ, 0, 1)
    assert out.shape == (3, 4) and (out.view(np.uint32) == 0).all()


@pytest.mark.parametrize("call, error, text", [
    (lambda vm: vm.run_timesteps(SEQ, 0, 0, model_index=1), ValueError,
     "Model index 1 out of range for program with 1 models"),
    (lambda vm: vm.run_timesteps([SEQ, SEQ], 0, 0, model_index=1), ValueError, "Model index 1 out of range"),
    (lambda vm: vm.run_timesteps([SEQ, SEQ], 0, 0), ValueError, "Received 2 inputs but 1 input timestep dimensions"),
    (lambda vm: vm.run_timesteps([SEQ, SEQ], [0, 0], 0), RuntimeError,
     r"the model has 1 input\(s\) but 2 input\(s\) were given"),
    (lambda vm: vm.run_flat_timesteps(SEQ[0], 0, 0), TypeError, "inputs"),
    (lambda vm: vm.run_timesteps(SEQ.astype(np.float64), 0, 0), TypeError, "inputs"),
    (lambda vm: vm.run_timesteps(SEQ, -1, 0), ValueError,
     "^input_timestep_dims is -1, out of range for input 0 of rank 2: it must be 0 to 1$"),
    (lambda vm: vm.run_timesteps(SEQ, 0, "a"), TypeError, "output_timestep_dims"),
    (lambda vm: vm.run_timesteps(SEQ, 0, 0, 0, 1), TypeError, "f32_round"),
    (lambda vm: vm.run_flat_timesteps(SEQ, 2, 0), ValueError, "^input_timestep_dims is 2, out of range"),
    (lambda vm: vm.run_flat_timesteps(SEQ[:0], 0, 0), ValueError, "^inputs hold no timestep"),
    # Output axes are checked before the first timestep too, not only when
    # the outputs of every timestep are stacked.
    (lambda vm: vm.run_timesteps(SEQ, 0, [0, 0]), ValueError,
     r"^output_timestep_dims has 2 value\(s\), but the model has 1 output\(s\)"),
    (lambda vm: vm.run_timesteps(SEQ, 0, 3), ValueError,
     "^output_timestep_dims is 3, out of range for output 0 of rank 1: the stacked axis must be 0 to 1$"),
    (lambda vm: vm.run_timesteps(SEQ, 1, 0), RuntimeError, "input array 0 has shape"),
])
def test_refusals_before_any_inference_leave_the_vm_unchanged(call, error, text):
    vm = io_only(3).to_vm()
    with pytest.raises(error, match=text):
        call(vm)
    assert cycles(vm) == 0


def test_the_vm_is_borrowed_for_the_whole_run():
    vm = io_only(3).to_vm()

    # An index whose conversion calls back into the VM meets the borrow.
    class Index:
        def __index__(self):
            vm.run(SEQ[0])
            return 0

    with pytest.raises(RuntimeError, match="Already borrowed"):
        vm.run_timesteps(SEQ, 0, 0, Index())


def test_interrupt_stops_the_run_and_the_next_call_runs():
    body = """
        import signal, time, warnings
        import numpy as np
        from quarn_compiler import Config, Program
        warnings.simplefilter("ignore")

        def on_alarm(signum, frame):
            raise KeyboardInterrupt("timer")

        signal.signal(signal.SIGALRM, on_alarm)
        vm = Program.io_only_test(Config.ip_core(1, 32), 32, 32).to_vm(no_compute=True)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        start = time.monotonic()
        try:
            vm.run_flat_timesteps(np.zeros((400_000, 32), np.float32), 0, 0)
            print("no interrupt")
        except KeyboardInterrupt as e:
            print("interrupted", str(e), time.monotonic() - start < 10)
        before = vm.cycle_count()
        print(vm.run_flat_timesteps(np.ones((2, 32), np.float32), 0, 0).shape, vm.cycle_count() > before)
    """
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(body)], capture_output=True, text=True, timeout=120,
                       env=os.environ.copy())
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:2] == ["interrupted timer True", "(2, 32) True"]
