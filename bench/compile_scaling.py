"""Compile time and memory at scale, one figure per goal: how the compile
grows with the parameter count, with depth and with the size of fused
Linears, and how much the work pool gains from more threads.

    PYTHONPATH=build-rel/python /usr/bin/python3 bench/compile_scaling.py [group ...] [--repeat N]

Groups: params (MLP d-2d-d at 0.1/1/4/16 M parameters: time and peak RSS
growth against the f32 weight bytes), depth (64-wide tanh MLP at
100/400/700/800 layers), chained (two chained n x n Linears on [4, n] and
[n] inputs against one 2048 x 1024 Linear), threads (16 M MLP and LSTM on 1
and 8 threads). Every compile runs in a fresh process held to the chosen
number of cores (the work pool sizes itself from them), so the peak RSS is
that compile's own: the growth is the peak during the compile less the
resident size just before it. The figures are medians over the repeats.
"""
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "quarn_compiler", "tests")

# The networks as (builder expression over pinned_networks, configuration).
# Eight cores with a weight store deep enough for 16 M parameters.
CONFIG = "ip(8, weight_store_depth=4096)"

CHILD = """
import gc, json, sys, time
sys.path.insert(0, {tests!r})
from pinned_networks import *

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024

net = {build}
config = {config}()
gc.collect()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak resident size starts again from the current one
before = status("VmRSS")
start = time.perf_counter()
program = net.to_program(config, "bench")
seconds = time.perf_counter() - start
print(json.dumps({{"seconds": seconds, "rss_growth": status("VmHWM") - before}}))
"""


def measure(build, threads, config=CONFIG):
    cores = sorted(os.sched_getaffinity(0))[:threads]
    code = CHILD.format(tests=TESTS, build=build, config=config)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ.copy(),
                       preexec_fn=lambda: os.sched_setaffinity(0, cores))
    if r.returncode != 0:
        raise RuntimeError(f"{build}: {r.stderr[-2000:]}")
    return json.loads(r.stdout.splitlines()[-1])


def median_of(build, threads, repeat, config=CONFIG):
    runs = [measure(build, threads, config) for _ in range(repeat)]
    return {k: statistics.median(r[k] for r in runs) for k in runs[0]}


def mlp_width(params):
    """d of a d-2d-d MLP with biases of about `params` parameters:
    4 d^2 + 3 d."""
    d = 1
    while 4 * (d + 1) ** 2 + 3 * (d + 1) <= params:
        d += 1
    return d


def lstm_hidden(params):
    """h of an h -> h streaming LSTM with both biases: 8 h^2 + 8 h."""
    h = 1
    while 8 * (h + 1) ** 2 + 8 * (h + 1) <= params:
        h += 1
    return h


def mib(n):
    return n / 2 ** 20


def params(repeat):
    print("MLP d-2d-d, 1 thread: compile time, peak RSS growth against the f32 weight bytes")
    for millions in (0.1, 1, 4, 16):
        d = mlp_width(millions * 1e6)
        weight_bytes = 4 * (4 * d * d + 3 * d)
        r = median_of(f"mlp([{d}, {2 * d}, {d}])", 1, repeat)
        print(f"  {millions:>4} M (d = {d}): {r['seconds']:7.3f} s, growth {mib(r['rss_growth']):7.1f} MiB "
              f"= {r['rss_growth'] / weight_bytes:4.2f} x weights")


def depth(repeat):
    print("64-wide tanh MLP, 1 thread: compile time by depth")
    times = {}
    for layers in (100, 400, 700, 800):
        times[layers] = median_of(f"deep_mlp({layers})", 1, repeat)["seconds"]
        print(f"  {layers:>4} layers: {times[layers]:7.3f} s")
    print(f"  800 / 100 layers: {times[800] / times[100]:.1f} x")


def chained(repeat):
    print("Chained n x n Linears, 1 thread, against one 2048 x 1024 Linear")
    one = median_of("mlp([1024, 2048], activation=None)", 1, repeat)["seconds"]
    print(f"  one 2048 x 1024 Linear on [1024]: {one:7.3f} s")
    for n in (512, 1024, 2048):
        for batch in (None, 4):
            r = median_of(f"chained_linears({n}, batch={batch})", 1, repeat)["seconds"]
            shape = f"[4, {n}]" if batch else f"[{n}]"
            print(f"  two {n}^2 on {shape:>10}: {r:7.3f} s = {r / one:5.2f} x one 2048 x 1024")


def threads(repeat):
    most = min(8, len(os.sched_getaffinity(0)))
    print(f"16 M parameters on 1 and {most} threads: wall time, peak RSS growth against the f32 weight bytes")
    d, h = mlp_width(16e6), lstm_hidden(16e6)
    for name, build, weight_bytes in (("MLP", f"mlp([{d}, {2 * d}, {d}])", 4 * (4 * d * d + 3 * d)),
                                      ("LSTM", f"lstm({h}, {h})", 4 * (8 * h * h + 8 * h))):
        one = median_of(build, 1, repeat)
        many = median_of(build, most, repeat)
        print(f"  {name:>4}: 1 thread {one['seconds']:7.3f} s, {most} threads {many['seconds']:7.3f} s "
              f"({one['seconds'] / many['seconds']:.2f} x), growth {many['rss_growth'] / weight_bytes:4.2f} x weights")


GROUPS = {"params": params, "depth": depth, "chained": chained, "threads": threads}


def main():
    args = sys.argv[1:]
    repeat = 3
    if "--repeat" in args:
        i = args.index("--repeat")
        repeat = int(args[i + 1])
        del args[i:i + 2]
    for name in args or list(GROUPS):
        GROUPS[name](repeat)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
