"""Simulated cycles per second of the VM driven from Python: a long stream of
timesteps through an IO-only program with `run_timesteps`, in each mode.

    PYTHONPATH=build/python /usr/bin/python3 bench/vm_timesteps.py [timesteps]
"""
import sys
import time
import warnings

import numpy as np

from quarn_compiler import Config, Program


def main():
    # VM.cycle_count is deprecated but is the VM's own running count of cycles.
    warnings.simplefilter("ignore", DeprecationWarning)
    timesteps = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    program = Program.io_only_test(Config.bittware_ia420f_c6b32(), input_values=32, output_values=32)
    inputs = np.random.default_rng(0).standard_normal((timesteps, 32)).astype(np.float32)
    for mode, kwargs in (("no-compute", dict(no_compute=True)), ("single precision", dict(bit_accurate=False)),
                         ("bit-accurate", dict(bit_accurate=True))):
        vm = program.to_vm(**kwargs)
        start_cycles = vm.cycle_count()
        start = time.perf_counter()
        vm.run_timesteps(inputs, 0, 0)
        seconds = time.perf_counter() - start
        cycles = vm.cycle_count() - start_cycles
        print(f"{mode:>16}: {timesteps} timesteps, {cycles} cycles in {seconds:.3f} s "
              f"= {cycles / seconds / 1e6:.2f} M simulated cycles/s")


if __name__ == "__main__":
    main()
