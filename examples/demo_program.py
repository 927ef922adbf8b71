"""Shows a program from Python: an IO-only test program for a board preset,
saved to a file and loaded back, then measured (its static metrics, the
cycles of one inference and how long that takes at the board's clock) and run
on the VM, bit for bit and in single precision.

Run with the module on the path, e.g.
    PYTHONPATH=build/python /usr/bin/python3 examples/demo_program.py
"""
import os
import tempfile

import numpy as np

from quarn_compiler import Config, Program


def main():
    config = Config.bittware_ia420f_c6b32()
    program = Program.io_only_test(config, input_values=100, output_values=40, name="io_demo")

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "io_demo.quarn")
        program.save(path)
        loaded = Program.load(path)
        print(f"saved {os.path.getsize(path)} bytes and loaded them back; "
              f"identical: {loaded.save_bytes() == program.save_bytes()}")

    print(f"models: {loaded.num_models()}, input shape {loaded.model_input_shape()}, "
          f"output shape {loaded.model_output_shape()}")
    print(loaded.metrics())
    last_input, first_output, last_output = loaded.cycle_summary_per_inference()
    print(f"cycles from the first input word: last input {last_input}, first output {first_output}, "
          f"last output {last_output}")
    print(f"cycles per inference: {loaded.cycle_count_per_inference()} spaced, "
          f"{loaded.cycle_count_per_inference(spaced=False)} back to back")
    print(f"duration per inference at {config.clock_mhz} MHz: "
          f"{loaded.compute_duration_per_inference_us():.4f} us")

    echo = Program.io_only_test(config, input_values=32, output_values=32, name="echo")
    x = np.linspace(-1, 1, 32, dtype=np.float32) / 3
    exact = echo.to_vm(bit_accurate=False).run(x)
    bf16 = echo.to_vm(bit_accurate=True).run(x)
    print(f"VM run of a one-block (32-value) pass-through: single precision returns the inputs unchanged: "
          f"{np.array_equal(exact, x)}; bit-accurate rounds them to bf16 ({x[1]!r} -> {bf16[1]!r})")


if __name__ == "__main__":
    main()
