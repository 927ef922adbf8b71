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
