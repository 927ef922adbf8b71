"""The VM's digests (see quarn_compiler/tests/vm_identity.py) on programs too
large for the test suite: one-million-parameter networks on six cores and
wide blocks, in every mode. Run it with two builds of the VM on the same
saved programs and compare the lines:

    PYTHONPATH=<build>/python /usr/bin/python3 bench/vm_identity_big.py DIR

The first run compiles the programs into DIR; later runs load them from
there, so both builds see the same programs.
"""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "quarn_compiler", "tests"))
import vm_identity  # noqa: E402
from quarn_compiler import Config, Program  # noqa: E402


def networks():
    six = Config.bittware_ia420f_c6b32()
    versal = Config.amd_v80_c6b32()
    ultrascale = Config.silicom_fb4cgg3_c3b32()
    return {
        "mlp_1m_agilex": (vm_identity.mlp([500, 1000, 500], 1), six, {}),
        "lstm_1m_agilex": (vm_identity.lstm(354, 354, 2), six, {"generate_state_reset": True}),
        "mlp_1m_versal_fp8": (vm_identity.mlp([500, 1000, 500], 3, fp8=True), versal, {}),
        "lstm_versal": (vm_identity.lstm(128, 160, 4), versal, {"generate_state_reset": True}),
        "mlp_ultrascale": (vm_identity.mlp([300, 600, 200], 5), ultrascale, {}),
        "lstm_ultrascale_fp8": (vm_identity.lstm(96, 128, 6, fp8=True), ultrascale, {}),
        "mlp_block64": (vm_identity.mlp([256, 512, 128], 7), Config.bittware_ia840f_c3b64(), {}),
        "dynamic_agilex": (vm_identity.dynamic_product(), six, {"allow_dynamic_weights": True}),
    }


def main():
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    for name, (net, config, kw) in networks().items():
        path = os.path.join(directory, name + ".quarn")
        if not os.path.exists(path):
            net.to_program(config, name, **kw).save(path)
        program = Program.load(path)
        for mode in vm_identity.MODES:
            start = time.perf_counter()
            d = vm_identity.digest(program, mode)
            print(f"{name:>22} {mode:>13} {d}  ({time.perf_counter() - start:.2f} s)", flush=True)


if __name__ == "__main__":
    main()
