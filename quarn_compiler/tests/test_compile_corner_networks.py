"""Networks a user can build that once stopped the compiler with an internal
error: each must compile and give on both VMs what NumPy gives."""
import numpy as np
import pytest

from quarn_compiler import NNIR, Config, NumberFormat

from compile_support import bf16, meta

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
