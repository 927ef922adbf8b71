"""The SHA-256 of the saved program of every network of the compile
benchmarks (bench/compile_scaling.py): speed work must leave them byte for
byte as they are, on any number of threads. Too slow for the test suite,
which pins small networks (quarn_compiler/tests/pinned_networks.py).

    PYTHONPATH=build-rel/python /usr/bin/python3 bench/program_hashes.py [--write | --check] [name ...]

prints each network's hash as it is compiled; --write stores them all in
bench/program_hashes.json, --check compares with that table and exits with
status 1 on a difference. Run it under `taskset -c 0` too to compare one
thread with many.
"""
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "quarn_compiler", "tests"))
sys.path.insert(0, HERE)

import pinned_networks  # noqa: E402
from compile_scaling import CONFIG, lstm_hidden, mlp_width  # noqa: E402

TABLE = os.path.join(HERE, "program_hashes.json")


def networks():
    """Name -> builder expression over pinned_networks, as the benchmarks build them."""
    out = {}
    for millions in (0.1, 1, 4, 16):
        d = mlp_width(millions * 1e6)
        out[f"mlp {millions} M"] = f"mlp([{d}, {2 * d}, {d}])"
    h = lstm_hidden(16e6)
    out["lstm 16 M"] = f"lstm({h}, {h})"
    for layers in (100, 400, 700, 800):
        out[f"deep mlp {layers}"] = f"deep_mlp({layers})"
    out["one 2048 x 1024 linear"] = "mlp([1024, 2048], activation=None)"
    for n in (512, 1024, 2048):
        out[f"chained {n}"] = f"chained_linears({n})"
        out[f"chained {n} on [4, n]"] = f"chained_linears({n}, batch=4)"
    return out


def main():
    args = sys.argv[1:]
    write, check = "--write" in args, "--check" in args
    names = [a for a in args if not a.startswith("--")]
    table = networks()
    config = eval(CONFIG, vars(pinned_networks))
    old = {}
    if os.path.exists(TABLE):
        with open(TABLE) as f:
            old = json.load(f)
    got = {}
    for name, build in table.items():
        if names and name not in names:
            continue
        start = time.perf_counter()
        program = eval(build, vars(pinned_networks)).to_program(config(), "bench")
        got[name] = pinned_networks.sha256(program)
        mark = "" if name not in old else ("  same" if old[name] == got[name] else "  DIFFERENT")
        print(f"{name:>26}: {got[name]}  ({time.perf_counter() - start:.1f} s){mark}", flush=True)
    if write:
        with open(TABLE, "w") as f:
            json.dump({**old, **got}, f, indent=2, sort_keys=True)
            f.write("\n")
    if check and any(old.get(k) != v for k, v in got.items()):
        sys.exit(1)


if __name__ == "__main__":
    main()
