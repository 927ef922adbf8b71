"""Compiles a small network built from Python and runs it on the VM: a
two-layer perceptron (16 -> 64 -> 8, tanh) compiled for a six-core board
with the default options, then timed (cycles and latency of one inference)
and run on one input in single precision and bit for bit, next to a NumPy
reference.

Run with the module on the path, e.g.
    PYTHONPATH=build/python /usr/bin/python3 examples/demo_compile.py
"""
import time

import numpy as np

from quarn_compiler import NNIR, Config, NodeMeta, NumberFormat


def mlp(rng):
    bf16, meta = NumberFormat.BF16, NodeMeta()
    w1 = rng.uniform(-0.5, 0.5, (64, 16)).astype(np.float32)
    b1 = rng.uniform(-0.5, 0.5, 64).astype(np.float32)
    w2 = rng.uniform(-0.5, 0.5, (8, 64)).astype(np.float32)
    b2 = rng.uniform(-0.5, 0.5, 8).astype(np.float32)
    nnir = NNIR()
    x = nnir.add_input([16], bf16, meta, "x")
    h = nnir.add_tanh(nnir.add_linear(w1, False, b1, x, bf16, meta, "fc1"), bf16, meta, "act1")
    y = nnir.add_tanh(nnir.add_linear(w2, False, b2, h, bf16, meta, "fc2"), bf16, meta, "act2")
    nnir.add_output_from(y, NumberFormat.FP32, meta)

    def reference(v):
        return np.tanh(w2 @ np.tanh(w1 @ v + b1) + b2)

    return nnir, 16, reference


def show(title, nnir, inputs, reference, config, rng):
    start = time.perf_counter()
    program = nnir.to_program(config, title)
    seconds = time.perf_counter() - start
    last_input, first_output, last_output = program.cycle_summary_per_inference()
    print(f"{title}: compiled in {seconds:.2f} s for {config.num_cores} cores")
    print(f"  cycles of one inference (from the first input word): last input {last_input}, "
          f"first output {first_output}, last output {last_output}")
    print(f"  cycles per inference: {program.cycle_count_per_inference()}; "
          f"latency at {config.clock_mhz} MHz: {program.compute_duration_per_inference_us():.3f} us")
    x = rng.uniform(-1, 1, inputs).astype(np.float32)
    expected = reference(x)
    exact = np.asarray(program.to_vm(bit_accurate=False).run(x)).reshape(-1)
    bf16 = np.asarray(program.to_vm(bit_accurate=True).run(x)).reshape(-1)
    np.set_printoptions(precision=4, suppress=True)
    print(f"  NumPy reference:       {expected}")
    print(f"  VM, single precision:  {exact}  (largest difference {np.max(np.abs(exact - expected)):.2e})")
    print(f"  VM, bit-accurate:      {bf16}  (largest difference {np.max(np.abs(bf16 - expected)):.2e})")


def main():
    rng = np.random.default_rng(0)
    config = Config.bittware_ia420f_c6b32()
    nnir, inputs, reference = mlp(rng)
    show("mlp_16_64_8", nnir, inputs, reference, config, rng)


if __name__ == "__main__":
    main()
