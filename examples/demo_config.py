"""Shows an accelerator configuration from Python: a board preset, printed,
saved as JSON and loaded back.

Run with the module on the path, e.g.
    PYTHONPATH=build/python /usr/bin/python3 examples/demo_config.py
"""
import os
import tempfile

from quarn_compiler import Config


def main():
    config = Config.bittware_ia420f_c6b32()
    print("preset bittware_ia420f_c6b32:")
    print(f"  {config}")
    print(f"  {config.num_cores} cores, block size {config.block_size}, clock {config.clock_mhz} MHz, "
          f"features {', '.join(config.features)}")

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bittware_ia420f_c6b32.json")
        config.save(path)
        print(f"saved as {path}:")
        with open(path, encoding="utf-8") as f:
            print(f.read())
        loaded = Config.load(path)
        print(f"loaded back equal to the preset: {loaded == config}")

    ip_core = Config.ip_core(4, 32)
    print(f"IP core with 4 cores, block size 32: {ip_core.name}, equal to the preset: {ip_core == config}")


if __name__ == "__main__":
    main()
