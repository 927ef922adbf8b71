"""Builds a small network layer by layer from Python and prints it: a
two-layer perceptron with layer normalisation, a residual sum and a clamp,
then shows how a refused layer is reported.

Run with the module on the path, e.g.
    PYTHONPATH=build/python /usr/bin/python3 examples/demo_nnir.py
"""
import numpy as np

from quarn_compiler import NNIR, NodeMeta, NumberFormat


def main():
    rng = np.random.default_rng(0)
    meta = NodeMeta()
    bf16 = NumberFormat.BF16

    nnir = NNIR()
    x = nnir.add_input([4, 16], bf16, meta, "x")
    hidden = nnir.add_linear(rng.standard_normal((32, 16), dtype=np.float32), False,
                             np.zeros(32, np.float32), x, bf16, meta, "fc1")
    hidden = nnir.add_gelu(hidden, bf16, meta, "act")
    hidden = nnir.add_linear(rng.standard_normal((16, 32), dtype=np.float32), True, None, hidden, bf16,
                             NodeMeta([0, 1]), "fc2")
    hidden = nnir.add_layernorm([16], np.ones(16, np.float32), np.zeros(16, np.float32), 1e-5, hidden, bf16,
                                meta, "norm")
    residual = nnir.add_pointwise("add", x, hidden, bf16, meta, "residual")
    clamped = nnir.add_clamp(-4.0, 4.0, residual, bf16, meta, "clamp")
    nnir.add_output_from(clamped, NumberFormat.FP32, meta)

    print("network:")
    print(nnir)

    print("a linear layer whose weight does not fit its input is refused:")
    try:
        nnir.add_linear(np.ones((8, 7), np.float32), False, None, x, bf16, meta)
    except RuntimeError as e:
        print(e)


if __name__ == "__main__":
    main()
