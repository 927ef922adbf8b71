"""Networks whose compiled programs are pinned by the SHA-256 of their saved
bytes: compile-speed work must leave every program byte for byte as it was,
in any process and on any number of threads.

    PYTHONPATH=build/python /usr/bin/python3 quarn_compiler/tests/pinned_networks.py [--write]

prints the hash of every pinned program (and with --write stores them in
`pinned_program_hashes.json`, next to this file). Builders take sizes, so the
benchmarks' bigger networks (bench/program_hashes.py) come from the same
functions."""
import hashlib
import json
import os
import sys

import numpy as np

from quarn_compiler import NNIR, Config, NodeMeta, NumberFormat, ProgramBuilder

B = NumberFormat.BF16
M = NodeMeta.default()
TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pinned_program_hashes.json")


def uniform(rng, *shape, scale=0.5):
    return rng.uniform(-scale, scale, shape).astype(np.float32)


def mlp(widths, seed=0, fp8=False, activation="tanh", batch=None):
    """Linears between the given widths, each followed by the activation
    (none when it is None); a batch puts that many rows on the input."""
    rng = np.random.default_rng(seed)
    g = NNIR()
    x = g.add_input(([batch] if batch else []) + [widths[0]], B, M, "x")
    scale = 1.0 / np.sqrt(max(widths))
    for i in range(1, len(widths)):
        x = g.add_linear(uniform(rng, widths[i], widths[i - 1], scale=scale), fp8,
                         uniform(rng, widths[i], scale=scale), x, B, M, f"lin{i}")
        if activation == "tanh":
            x = g.add_tanh(x, B, M)
        elif activation == "sigmoid":
            x = g.add_sigmoid(x, B, M)
    g.add_output_from(x, B, M)
    return g


def deep_mlp(layers, width=64, seed=0):
    return mlp([width] * (layers + 1), seed)


def chained_linears(n, count=2, batch=None, seed=0):
    """`count` n x n Linears in a row with nothing between them: the
    sequential-linear collapse fuses them into one."""
    return mlp([n] * (count + 1), seed, activation=None, batch=batch)


def lstm(inputs, hidden, seed=0, layers=1, fp8=False, initial=False):
    rng = np.random.default_rng(seed)
    g = NNIR()
    x = g.add_input([inputs], B, M, "x")
    for _ in range(layers):
        h0, c0 = (uniform(rng, hidden), uniform(rng, hidden)) if initial else (None, None)
        x = g.add_streaming_lstm(x, uniform(rng, 4 * hidden, inputs), uniform(rng, 4 * hidden, hidden), fp8,
                                 uniform(rng, 4 * hidden), uniform(rng, 4 * hidden), h0, c0, B, M)
        inputs = hidden
    g.add_output_from(x, B, M)
    return g


def sequence_lstm(seed=0):
    """A bidirectional-style pair of sequence LSTMs made streaming."""
    rng = np.random.default_rng(seed)
    g = NNIR()
    x = g.add_input([6, 8], B, M, "x")
    f = g.add_lstm(x, uniform(rng, 20, 8), uniform(rng, 20, 5), False, uniform(rng, 20), None, None, None, False,
                   B, M, streaming_transform_required=True)
    g.add_output_from(f, B, M)
    g, _ = g.streaming_transform(0)
    return g


def conv_net(channels=4, seed=0):
    """Two causal convolutions with a batch norm and a sigmoid over a batch
    of two, time last."""
    rng = np.random.default_rng(seed)
    g = NNIR()
    y = g.add_input([2, channels, 16], B, M, "x")
    y = g.add_conv1d(uniform(rng, 8, channels, 3), False, uniform(rng, 8), 1, 1, y, B, M)
    y = g.add_batchnorm(y, uniform(rng, 8), uniform(rng, 8) + 1.0, uniform(rng, 8) + 1.0, uniform(rng, 8), 1e-5, B, M)
    y = g.add_tanh(y, B, M)
    y = g.add_conv1d(uniform(rng, 6, 8, 5), False, uniform(rng, 6), 2, 1, y, B, M)
    y = g.add_sigmoid(y, B, M)
    g.add_output_from(y, B, M)
    g, _ = g.streaming_transform(2)
    return g


def norm_net(width=24, seed=0):
    """A layer norm and an RMS norm around a Linear, over [2, width] steps."""
    rng = np.random.default_rng(seed)
    g = NNIR()
    x = g.add_input([16, 2, width], B, M, "x")
    y = g.add_layernorm([width], uniform(rng, width) + 1.0, uniform(rng, width), 1e-5, x, B, M)
    y = g.add_linear(uniform(rng, width, width), False, uniform(rng, width), y, B, M)
    y = g.add_rmsnorm([width], uniform(rng, width) + 1.0, 1e-5, y, B, M)
    g.add_output_from(g.add_pointwise("add", y, x, B, M), B, M)
    g, _ = g.streaming_transform(0)
    return g


def buffers_net(seed=0):
    """Sequence buffers read at several slots, a dynamic product of two
    inputs and a clamp."""
    rng = np.random.default_rng(seed)
    g = NNIR()
    x = g.add_input([10], B, M, "x")
    buf = g.add_seq_buffer(x, 4, B, M, None, uniform(rng, 10))
    d = g.add_pointwise("sub", g.add_seq_index(buf, 3, B, M), g.add_seq_index(buf, 0, B, M), B, M)
    y = g.add_clamp(-0.75, 0.75, g.add_linear(uniform(rng, 12, 10), False, None, d, B, M), B, M)
    g.add_output_from(y, B, M)
    g.add_output_from(g.add_exp(g.add_seq_index(buf, 1, B, M), B, M), B, M)
    return g


def dynamic_product():
    g = NNIR()
    a = g.add_input([32, 32], B, M, "a")
    v = g.add_input([32, 1], B, M, "v")
    g.add_output_from(g.add_matmul(a, v, False, B, M), B, M)
    return g


def shared_weights(seed=0):
    """One matrix in three Linears (two of them bf16, one E4M3) and one bias
    twice: the weight and bias stores keep each once per precision."""
    rng = np.random.default_rng(seed)
    w, b = uniform(rng, 48, 48, scale=0.2), uniform(rng, 48)
    g = NNIR()
    x = g.add_input([48], B, M, "x")
    a = g.add_tanh(g.add_linear(w, False, b, x, B, M), B, M)
    c = g.add_tanh(g.add_linear(w, False, b, a, B, M), B, M)
    d = g.add_linear(w, True, None, c, B, M)
    g.add_output_from(g.add_pointwise("add", d, a, B, M), B, M)
    return g


def compile_one(build, config, **options):
    return lambda: build().to_program(config(), "net", **options)


def compile_many(config, models):
    """A ProgramBuilder program of (builder, core indices, options) models."""
    def go():
        pb = ProgramBuilder(config())
        for build, cores, options in models:
            pb.add_nnir(build(), core_indices=cores, **options)
        return pb.to_program()
    return go


def ip(cores, block=32, **fields):
    """An IP-core configuration, with the given fields changed."""
    def make():
        c = Config(cores, block)
        for k, v in fields.items():
            setattr(c, k, v)
        return c
    return make


# Name -> function giving the program. Small networks only: the test compiles
# every one twice.
PINNED = {
    "mlp 8-16-12, 1 core": compile_one(lambda: mlp([8, 16, 12]), ip(1)),
    "mlp 8-16-12, 1 core, quick": compile_one(lambda: mlp([8, 16, 12]), ip(1), quick_compile=True),
    "mlp 40-96-40, 3 cores, seeds 0 1 2": compile_one(lambda: mlp([40, 96, 40], 1), ip(3), random_seeds=[0, 1, 2]),
    "mlp 64-128-64 fp8, v80": compile_one(lambda: mlp([64, 128, 64], 2, fp8=True), Config.amd_v80_c6b32),
    "mlp 40-64 sigmoid, fb4cgg3": compile_one(lambda: mlp([40, 64], 4, activation="sigmoid"),
                                              Config.silicom_fb4cgg3_c3b32),
    "mlp 100-200-100 sigmoid, block 64": compile_one(lambda: mlp([100, 200, 100], 3, activation="sigmoid"),
                                                     Config.bittware_ia840f_c2b64d),
    "deep mlp 24 x 64, 4 cores": compile_one(lambda: deep_mlp(24), ip(4)),
    "deep mlp 24 x 64, 4 cores, state reset": compile_one(lambda: deep_mlp(24, seed=5), ip(4),
                                                          generate_state_reset=True),
    "deep mlp 40 x 64, 2 cores, small tensor ram": compile_one(lambda: deep_mlp(40, seed=6),
                                                               ip(2, tensor_ram_depth=24)),
    "deep mlp 16 x 64, 3 cores, seeds 0-3": compile_one(lambda: deep_mlp(16, seed=7), ip(3),
                                                        random_seeds=[0, 1, 2, 3]),
    "mlp 256-512-256, 4 cores, small weight store": compile_one(lambda: mlp([256, 512, 256], 8),
                                                                ip(4, weight_store_depth=64)),
    "shared weights and biases": compile_one(shared_weights, ip(2)),
    "chained 96 x 96 linears": compile_one(lambda: chained_linears(96), ip(2)),
    "chained 3 x 80 x 80 linears on [4, 80]": compile_one(lambda: chained_linears(80, 3, batch=4), ip(2)),
    "lstm 16 -> 24, 1 core": compile_one(lambda: lstm(16, 24), ip(1)),
    "lstm 2 x 40 -> 48 with initial states, 6 cores": compile_one(lambda: lstm(40, 48, 1, layers=2, initial=True),
                                                                  ip(6)),
    "lstm 32 -> 32, artena lstm, state reset": compile_one(lambda: lstm(32, 32, 2), Config.silicom_artena_c8b32lstm,
                                                           generate_state_reset=True),
    "sequence lstm made streaming": compile_one(sequence_lstm, ip(2)),
    "conv, batch norm, conv": compile_one(conv_net, ip(2)),
    "conv, batch norm, conv, 6 cores": compile_one(conv_net, ip(6)),
    "layer norm, linear, rms norm": compile_one(norm_net, ip(3)),
    "sequence buffers, clamp, exp": compile_one(buffers_net, ip(2)),
    "dynamic product": compile_one(dynamic_product, ip(2), allow_dynamic_weights=True),
    "builder: mlp and lstm on their own cores": compile_many(ip(4), [
        (lambda: mlp([32, 64, 32], 7), [0, 1], {}),
        (lambda: lstm(16, 16, 8), [2, 3], {}),
    ]),
    "builder: two mlps sharing cores, state reset": compile_many(ip(2), [
        (lambda: mlp([16, 48, 16], 9), None, {}),
        (lambda: deep_mlp(6, 32, 10), None, {"generate_state_reset": True}),
    ]),
}


def sha256(program):
    return hashlib.sha256(program.save_bytes()).hexdigest()


def hashes(table):
    return {name: sha256(make()) for name, make in table.items()}


def load_table(path=TABLE):
    with open(path) as f:
        return json.load(f)


def write_table(values, path=TABLE):
    with open(path, "w") as f:
        json.dump(values, f, indent=2, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    values = hashes(PINNED)
    if "--write" in sys.argv[1:]:
        write_table(values)
    json.dump(values, sys.stdout, indent=2, sort_keys=True)
    print()
