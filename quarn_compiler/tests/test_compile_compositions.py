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
