"""The VM's fingerprint on a fixed set of compiled programs: what every mode
computes and counts, hashed, so that a change to the VM that alters any
output bit or any cycle count shows.

The programs are stored compiled (vm_identity_programs/*.quarn.zlib, the saved bytes
compressed), so a change to the compiler does not change them. `expected.json` holds one digest per program
and mode, made by running this file as a script:

    PYTHONPATH=build/python /usr/bin/python3 quarn_compiler/tests/vm_identity.py

which compiles the networks below, saves them and records the digests of the
VM in that build. Run it only with a VM known to be right: the test holds
every later VM to what it records.
"""
import hashlib
import json
import os
import sys
import warnings
import zlib

import numpy as np

from quarn_compiler import NNIR, Config, NodeMeta, NumberFormat, Program, ProgramBuilder

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vm_identity_programs")
EXPECTED = os.path.join(DATA, "expected.json")
MODES = {"no_compute": {"no_compute": True}, "single": {"bit_accurate": False}, "bit_accurate": {"bit_accurate": True}}
INFERENCES = 3

B, F = NumberFormat.BF16, NumberFormat.FP32
M = NodeMeta()

# Values that reach every corner of the arithmetic: signed zeros,
# subnormals, the extremes of the formats, infinities and NaNs.
SPECIAL = np.array([0.0, -0.0, 1e-40, -1e-40, 1.1754944e-38, 3.0e38, -3.0e38, 448.0, 465.0, -1.0e-3,
                    np.inf, -np.inf, np.nan, 1.0, -2.5, 0.00390625], dtype=np.float32)


def inputs(program, model, step, rng):
    """The inputs of one inference: ordinary values, values scaled far up and
    down, and in the last step the special values among them."""
    xs = []
    for i in range(program.model_num_inputs(model)):
        shape = program.model_input_shape(model, i)
        x = rng.standard_normal(shape).astype(np.float32)
        if step == 1:
            x *= np.float32(2.0) ** rng.integers(-40, 40, shape).astype(np.float32)
        elif step == 2:
            flat = x.reshape(-1)
            picks = rng.random(flat.size) < 0.4
            flat[picks] = rng.choice(SPECIAL, int(picks.sum()))
        xs.append(x)
    return xs


def digest(program, mode):
    """The hash of everything a VM of `mode` gives on `program`: per model,
    the outputs and the VM's cycle count after each of a few inferences, one
    run over several timesteps, and, where a model can be reset, a reset and
    one more inference."""
    h = hashlib.sha256()
    vm = program.to_vm(**MODES[mode])
    rng = np.random.default_rng(11)

    def add(out):
        for a in (out if isinstance(out, tuple) else (out,)):
            a = np.ascontiguousarray(a, dtype=np.float32)
            h.update(repr(a.shape).encode())
            h.update(a.view(np.uint32).tobytes())
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            h.update(str(vm.cycle_count()).encode())

    for model in range(program.num_models()):
        if not _is_compute(program, model):
            continue
        for step in range(INFERENCES):
            add(vm.run(inputs(program, model, step, rng), model_index=model))
        steps = [inputs(program, model, 0, rng) for _ in range(3)]
        stacked = [np.stack([s[i] for s in steps]) for i in range(len(steps[0]))]
        add(vm.run_timesteps(stacked, [0] * len(stacked), [0] * program.model_num_outputs(model), model))
        if program.model_is_resettable(model):
            vm.reset(model)
            add(vm.run(inputs(program, model, 0, rng), model_index=model))
        h.update(repr(program.cycle_summary_per_inference(model_index=model)).encode())
        h.update(repr(program.cycle_summary_per_inference(model_index=model, spaced=False)).encode())
    return h.hexdigest()[:32]


def _is_compute(program, model):
    """State-reset models come after the compute models and run through
    `reset` only; asking one whether it can be reset is refused."""
    try:
        program.model_is_resettable(model)
        return True
    except ValueError:
        return False


# ---- the networks ----

def uniform(rng, *shape):
    return rng.uniform(-0.5, 0.5, shape).astype(np.float32)


def mlp(widths, seed, fp8=False, fmt=B, act="add_tanh"):
    rng = np.random.default_rng(seed)
    g = NNIR()
    x = g.add_input([widths[0]], fmt, M, "x")
    for i in range(1, len(widths)):
        lin = g.add_linear(uniform(rng, widths[i], widths[i - 1]), fp8, uniform(rng, widths[i]), x, B, M)
        x = getattr(g, act)(lin, B, M)
    g.add_output_from(x, fmt, M)
    return g


def lstm(inputs_, hidden, seed, fp8=False):
    rng = np.random.default_rng(seed)
    g = NNIR()
    x = g.add_input([inputs_], B, M, "x")
    h = g.add_streaming_lstm(x, uniform(rng, 4 * hidden, inputs_), uniform(rng, 4 * hidden, hidden), fp8,
                             uniform(rng, 4 * hidden), uniform(rng, 4 * hidden), None, None, B, M)
    g.add_output_from(h, B, M)
    return g


def dynamic_product():
    """A product of two computed operands: weights written at run time."""
    g = NNIR()
    a = g.add_input([40 * 37], B, M, "a")
    b = g.add_input([37], B, M, "b")
    m = g.add_matmul(g.add_reshape(g.add_tanh(a, B, M), [40, 37], B, M), g.add_sigmoid(b, B, M), False, B, M)
    g.add_output_from(m, B, M)
    return g


def pointwise_kinds(single):
    """Every pointwise kind the fabric has, one network; the single-precision
    operations where the fabric has them."""
    g = NNIR()
    x = g.add_input([20], B, M, "x")
    y = g.add_input([13], B, M, "y")
    c = g.add_concat([g.add_silu(x, B, M), y], 0, B, M)
    s = g.add_slice(c, 3, 23, 0, B, M)
    w = g.add_wherecmp(s, x, s, g.add_tanh(x, B, M), B, M)
    b = g.add_broadcast(g.add_slice(y, 0, 1, 0, B, M), [20], B, M)
    p = g.add_pointwise("mul", w, b, B, M)
    pos = g.add_pointwise("add", g.add_sigmoid(x, B, M), g.add_constant_from_value(0.5, [20], M), B, M)
    q = g.add_pointwise("div", g.add_gelu(p, B, M), pos, B, M)
    r = g.add_recip(pos, B, M)
    h = g.add_pointwise("max", g.add_clamp(-0.5, 0.5, q, B, M), g.add_rsqrt(g.add_exp(r, B, M), B, M), B, M)
    m = g.add_pointwise("min", h, g.add_exp2(s, B, M), B, M)
    sums = g.add_reducesum(g.add_reshape(h, [4, 5], B, M), 0, False, B, M)
    g.add_output_from(g.add_concat([m, sums], 0, B, M), B, M)
    fmt = F if single else B
    g.add_output_from(g.add_pointwise("add", g.add_exp(x, fmt, M), x, fmt, M), fmt, M)
    g.add_output_from(g.add_clamp(-0.3, 0.4, g.add_pointwise("mul", x, x, fmt, M), fmt, M), fmt, M)
    return g


def f32_io():
    rng = np.random.default_rng(5)
    g = NNIR()
    x = g.add_input([19], F, M, "x")
    lin = g.add_linear(uniform(rng, 9, 19), False, uniform(rng, 9), x, B, M)
    g.add_output_from(g.add_pointwise("sub", x, x, F, M), F, M)
    g.add_output_from(g.add_tanh(lin, B, M), F, M)
    return g


def combined(config):
    builder = ProgramBuilder(config, False)
    builder.add_nnir(mlp([40, 70, 20], 1), "mlp", core_indices=[0])
    builder.add_nnir(lstm(8, 16, 2), "lstm", core_indices=[1, 0], generate_state_reset=True)
    builder.add_nnir(mlp([33, 64, 10], 3), "mlp2", core_indices=[1])
    return builder.to_program()


AGILEX = Config(2, 32, fabric="Agilex", features=["fp32pw", "pw", "slice", "dynweights"])
VERSAL = Config(2, 32, fabric="Versal", features=["fp32pw", "fp8", "pw", "slice", "dynweights"])
ULTRASCALE = Config(2, 32, fabric="Ultrascale", features=["fp8", "pw", "slice"])


def build_programs():
    """name -> compiled program."""
    def compile_(net, config, **kw):
        return net.to_program(config, "identity", **kw)

    programs = {}
    for fabric, config in (("agilex", AGILEX), ("versal", VERSAL), ("ultrascale", ULTRASCALE)):
        single = fabric != "ultrascale"
        programs[f"{fabric}_mlp"] = compile_(mlp([70, 64, 33], 1), config)
        programs[f"{fabric}_mlp_sigmoid"] = compile_(mlp([40, 48, 8], 4, act="add_sigmoid"), config)
        programs[f"{fabric}_lstm"] = compile_(lstm(24, 32, 2), config, generate_state_reset=True)
        programs[f"{fabric}_pointwise"] = compile_(pointwise_kinds(single), config)
        if fabric != "agilex":
            programs[f"{fabric}_mlp_fp8"] = compile_(mlp([74, 48, 17], 46, fp8=True), config)
            programs[f"{fabric}_lstm_fp8"] = compile_(lstm(16, 24, 9, fp8=True), config)
        if fabric != "ultrascale":
            programs[f"{fabric}_dynamic"] = compile_(dynamic_product(), config, allow_dynamic_weights=True)
            programs[f"{fabric}_f32_io"] = compile_(f32_io(), config)
        programs[f"{fabric}_io_only"] = Program.io_only_test(config, 45, 70)
    programs["agilex_combined"] = combined(Config(2, 32))
    programs["agilex_b64_mlp"] = compile_(mlp([64, 80, 40], 8), Config(3, 64))
    programs["agilex_six_cores_mlp"] = compile_(mlp([96, 128, 40], 12), Config.bittware_ia420f_c6b32())
    return programs


SUFFIX = ".quarn.zlib"


def load_programs():
    """name -> program, as stored."""
    programs = {}
    for f in sorted(os.listdir(DATA)):
        if f.endswith(SUFFIX):
            with open(os.path.join(DATA, f), "rb") as stored:
                programs[f[:-len(SUFFIX)]] = Program.load_bytes(zlib.decompress(stored.read()))
    return programs


def regenerate():
    os.makedirs(DATA, exist_ok=True)
    for f in os.listdir(DATA):
        if f.endswith(SUFFIX):
            os.remove(os.path.join(DATA, f))
    for name, program in build_programs().items():
        with open(os.path.join(DATA, name + SUFFIX), "wb") as f:
            f.write(zlib.compress(program.save_bytes(), 9))
    table = {name: {mode: digest(p, mode) for mode in MODES} for name, p in load_programs().items()}
    with open(EXPECTED, "w") as f:
        json.dump(table, f, indent=1, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    regenerate()
    sys.exit(0)
