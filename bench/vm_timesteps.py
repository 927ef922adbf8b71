"""What the Python layer costs: per program and VM mode, one inference with
`VM.run` called from C++ (bench/vm_saved_program_bench, on the same saved
program), one `VM.run` from Python, and one timestep of a long
`VM.run_timesteps`; then the simulated cycles per second of the timesteps.
Times are processor time, the least of three measurements, so that a loaded
machine spoils them less.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/vm_timesteps.py [timesteps]

The C++ benchmark is taken from the build tree the module was loaded from.
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "quarn_compiler", "tests"))
import quarn_compiler  # noqa: E402
import vm_identity  # noqa: E402
from quarn_compiler import Config, Program  # noqa: E402

MODES = {"no_compute": {"no_compute": True}, "single": {"bit_accurate": False}, "bit_accurate": {"bit_accurate": True}}


def programs():
    six = Config.bittware_ia420f_c6b32()
    return {
        "io-only, 32 values": Program.io_only_test(six, 32, 32),
        "LSTM 24 -> 32": vm_identity.lstm(24, 32, 2).to_program(six, "lstm"),
        "LSTM 354 -> 354 (1M)": vm_identity.lstm(354, 354, 2).to_program(six, "lstm"),
    }


def cpp_run_seconds(path):
    """Seconds of processor time per `VM::run` from C++, by mode."""
    bench = os.path.join(os.path.dirname(os.path.dirname(quarn_compiler.__file__)), "bench", "vm_saved_program_bench")
    out = subprocess.run([bench, path, "--benchmark_format=json", "--benchmark_min_time=0.3",
                          "--benchmark_repetitions=3"], check=True, capture_output=True, text=True).stdout
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    best = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration":
            mode = b["name"].split("/")[1]
            best[mode] = min(best.get(mode, float("inf")), b["cpu_time"] * scale[b["time_unit"]])
    return best


def per_call(fn, calls):
    best = float("inf")
    for _ in range(3):
        start = time.process_time()
        for _ in range(calls):
            fn()
        best = min(best, (time.process_time() - start) / calls)
    return best


def main():
    warnings.simplefilter("ignore", DeprecationWarning)  # VM.cycle_count: the VM's own running count
    timesteps = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    print(f"{'program':>22} {'mode':>13} {'C++ run':>10} {'Python run':>11} {'per step':>10} {'step/C++':>9}"
          f" {'M cycles/s':>11}")
    with tempfile.TemporaryDirectory() as tmp:
        for name, program in programs().items():
            path = os.path.join(tmp, "program.quarn")
            program.save(path)
            program = Program.load(path)  # both sides run the program as saved
            cpp = cpp_run_seconds(path)
            shape = tuple(program.model_input_shape(0, 0))
            for mode, kwargs in MODES.items():
                vm = program.to_vm(**kwargs)
                steps = max(20, min(timesteps, int(0.5 / max(cpp[mode], 1e-6))))
                xs = np.random.default_rng(0).standard_normal((steps,) + shape).astype(np.float32)
                run = per_call(lambda: vm.run(xs[0]), steps)
                cycles = vm.cycle_count()
                step = per_call(lambda: vm.run_timesteps(xs, 0, 0), 1) / steps
                cycles = (vm.cycle_count() - cycles) / (3 * steps)
                print(f"{name:>22} {mode:>13} {cpp[mode] * 1e6:8.2f}us {run * 1e6:9.2f}us {step * 1e6:8.2f}us"
                      f" {step / cpp[mode]:9.2f} {cycles / step / 1e6:11.2f}", flush=True)


if __name__ == "__main__":
    main()
