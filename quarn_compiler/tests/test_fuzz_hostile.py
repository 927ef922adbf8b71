"""Seeded fuzzing of the module's surface with hostile values: the network
builder and the streaming transform, the configuration and program loaders,
and the VM. Every call must give a result or raise an ordinary exception (a
subclass of Exception); the module's panic exception, a crash or a hang is a
finding. The numbers are chosen so that every size either stays small or is
far beyond any memory, so that no call can take the machine's memory.

QUARN_FUZZ_SCALE multiplies the number of calls (`make fuzz-asan` runs a
longer campaign under the sanitizers); QUARN_FUZZ_SEED changes the seed."""
import collections
import json
import os
import random

import numpy as np
import pytest

from quarn_compiler import NNIR, VM, Config, NodeMeta, NumberFormat, Program

SEED = int(os.environ.get("QUARN_FUZZ_SEED", "22"))
SCALE = float(os.environ.get("QUARN_FUZZ_SCALE", "1"))
M = NodeMeta.default()
FORMATS = [NumberFormat.BF16, NumberFormat.FP32]

SMALL = [0, 1, 2, 3, 4, 5, 8, 16, 31, 32, 33]
HUGE = [2**40, 2**62, 2**63 - 1, 2**63, 2**63 + 3, 2**64 - 1]
OUT_OF_RANGE = [-1, 2**64, 2**70]


def count(rng):
    return rng.choice(SMALL) if rng.random() < 0.8 else rng.choice(HUGE)


def any_int(rng):
    r = rng.random()
    return rng.choice(SMALL) if r < 0.7 else rng.choice(HUGE) if r < 0.9 else rng.choice(OUT_OF_RANGE)


def shape(rng, max_rank=3):
    return [count(rng) for _ in range(rng.randint(0, max_rank))]


def small_shape(rng, max_rank=3):
    return [rng.randint(0, 4) for _ in range(rng.randint(0, max_rank))]


def values(rng, s):
    a = rng.choice([0.0, 1.0, -2.5, np.nan, np.inf, -np.inf, 3e38, 1e-45])
    out = np.full(s, a, np.float32)
    if out.size and rng.random() < 0.5:
        out.flat[rng.randrange(out.size)] = rng.choice([np.nan, -0.0, 65504.0])
    return out


# A handle of another network used with this one is a broken invariant of
# the caller, which the module reports with its panic exception.
EXPECTED_PANICS = ("Graph and Id generations need to match",)


class Campaign:
    """Counts the calls per target; lets ordinary exceptions pass."""

    def __init__(self):
        self.calls = collections.Counter()
        self.refused = collections.Counter()

    def call(self, target, fn, *args, **kwargs):
        self.calls[target] += 1
        try:
            return fn(*args, **kwargs)
        except Exception:
            self.refused[target] += 1
            return None
        except BaseException as e:
            if type(e).__name__ != "InternalPanic" or not any(p in str(e) for p in EXPECTED_PANICS):
                raise
            self.refused[target] += 1
            return None

    def report(self):
        for target in sorted(self.calls):
            print(f"fuzz {target}: {self.calls[target]} calls, {self.refused[target]} refused")


@pytest.fixture(scope="module")
def campaign():
    c = Campaign()
    yield c
    c.report()


def calls(n):
    return max(1, int(n * SCALE))


# ---- The network builder and the streaming transform ----

def random_layer(rng, n, ids, foreign):
    """One add_* call with hostile arguments; returns its Id or None."""
    pick = lambda: rng.choice(ids) if ids and rng.random() < 0.9 else foreign
    f = rng.choice(FORMATS)
    kind = rng.randrange(16)
    if kind == 0:
        return n.add_input(shape(rng), f, M)
    if kind == 1:
        return n.add_constant_from_value(rng.choice([0.0, np.nan, 1e39]), shape(rng), M)
    if kind == 2:
        return n.add_constant(values(rng, small_shape(rng)), M)
    if kind == 3:
        return n.add_transpose(pick(), any_int(rng), any_int(rng), f, M)
    if kind == 4:
        return n.add_reshape(pick(), shape(rng), f, M)
    if kind == 5:
        return n.add_broadcast(pick(), shape(rng), f, M)
    if kind == 6:
        return n.add_concat([pick() for _ in range(rng.randint(0, 4))], any_int(rng), f, M)
    if kind == 7:
        return n.add_slice(pick(), any_int(rng), any_int(rng), any_int(rng), f, M)
    if kind == 8:
        return n.add_pointwise(rng.choice(["add", "mul", "max", "div", "sub"]), pick(), pick(), f, M)
    if kind == 9:
        w = values(rng, [rng.randint(0, 3), rng.randint(0, 3), rng.randint(0, 3)])
        return n.add_conv1d(w, rng.random() < 0.5, None, any_int(rng), any_int(rng), pick(), f, M)
    if kind == 10:
        return n.add_linear(values(rng, small_shape(rng, 2)), False, None, pick(), f, M)
    if kind == 11:
        return n.add_seq_buffer(pick(), any_int(rng), f, M)
    if kind == 12:
        return n.add_timestep_drop(pick(), any_int(rng), any_int(rng), f, M)
    if kind == 13:
        return n.add_maxpool1d(pick(), any_int(rng), any_int(rng), 0, any_int(rng), f, M)
    if kind == 14:
        n.set_input(pick())
        return None
    return n.add_output_from(pick(), f, M)


def random_network(campaign, rng, foreign, max_layers):
    """A model input of a shape that streams, then hostile layers; returns
    the network and the ids of the nodes made."""
    n = NNIR()
    ids = [n.add_input([rng.randint(1, 4), rng.randint(1, 4)], FORMATS[0], M)]
    for _ in range(rng.randint(1, max_layers)):
        made = campaign.call("builder", random_layer, rng, n, ids, foreign)
        if made is not None:
            ids.append(made)
    return n, ids


def test_fuzz_builder_and_streaming_transform(campaign):
    rng = random.Random(SEED)
    foreign = NNIR().add_input([1], FORMATS[0], M)
    for _ in range(calls(60)):
        n, ids = random_network(campaign, rng, foreign, 12)
        campaign.call("builder", str, n)
        if rng.random() < 0.8:
            campaign.call("builder", n.add_output_from, rng.choice(ids), FORMATS[0], M)
        axes = [rng.choice([0, 1, 1, 2, 2**40]) for _ in range(rng.choice([1, 1, 1, 0, 2]))]
        streamed = campaign.call("streaming_transform", n.streaming_transform, axes)
        if streamed is not None:
            campaign.call("streaming_transform", str, streamed[0])


# ---- The configuration loader ----

def hostile_config_text(rng):
    fields = json.loads(json.dumps({
        "name": "fuzz", "num_cores": 1, "tensor_ram_depth": 64, "tensor_descriptor_count": 16,
        "weight_store_depth": 64, "accum_store_depth": 8, "cell_state_depth": 8, "clamp_store_depth": 8,
        "num_paf": 4, "block_size": 32, "max_read_size": 32, "io_size": 32, "fabric": "Agilex",
        "program_size": 512, "core_instrs_size": 2048, "clock_mhz": 300.0, "features": ["pw"]}))
    for key in rng.sample(sorted(fields), rng.randint(0, 4)):
        fields[key] = rng.choice([any_int(rng), any_int(rng), None, "x", [], {}, 1.5, -0.0, 1e308, True])
    if rng.random() < 0.2:
        del fields[rng.choice(sorted(fields))]
    text = json.dumps(fields) if rng.random() < 0.8 else json.dumps({"version": "28.0", "quarn_config": fields})
    if rng.random() < 0.3:
        b = bytearray(text.encode())
        for _ in range(rng.randint(1, 3)):
            b[rng.randrange(len(b))] = rng.randrange(256)
        text = bytes(b).decode("utf-8", "replace")
    if rng.random() < 0.1:
        text = "[" * rng.choice([1, 127, 128, 129, 5000]) + "]" * rng.randint(0, 2)
    return text


def test_fuzz_config_load_and_use(campaign, tmp_path):
    rng = random.Random(SEED + 1)
    path = tmp_path / "config.json"
    for _ in range(calls(150)):
        path.write_text(hostile_config_text(rng))
        config = campaign.call("Config.load", Config.load, str(path), rng.random() < 0.5)
        if config is None:
            continue
        campaign.call("Config.load", config.save, str(tmp_path / "saved.json"))
        n_in, n_out = rng.choice([1, 5, 32, 33, 2**32, 2**64 - 1]), rng.choice([1, 7, 32, 2**63])
        program = campaign.call("io_only_test", Program.io_only_test, config, n_in, n_out)
        if program is not None:
            vm = campaign.call("VM", program.to_vm, 32, 64, rng.random() < 0.5, rng.random() < 0.3)
            if vm is not None and n_in <= 64:
                campaign.call("VM", vm.run, values(rng, [n_in]))


# ---- The program loader ----

def saved_programs():
    return [Program.io_only_test(Config.ip_core(cores, block), n_in, n_out).save_bytes()
            for cores, block, n_in, n_out in [(1, 32, 5, 5), (2, 16, 40, 20), (1, 64, 1, 100)]]


def damaged(rng, data):
    b = bytearray(data)
    for _ in range(1 if rng.random() < 0.7 else rng.randint(2, 4)):
        how = rng.randrange(5)
        i = rng.randrange(len(b))
        if how == 0:
            b[i] ^= 1 << rng.randrange(8)
        elif how == 1:
            b[i] = rng.choice([0x00, 0x7F, 0x80, 0xFF])
        elif how == 2:
            del b[i:i + rng.randint(1, 8)]
        elif how == 3:
            # A varint as large as its field allows.
            b[i:i] = bytes([0xFF, 0xFF, 0xFF, 0xFF, 0x0F])
        else:
            b = b[:i]
        if not b:
            break
    return bytes(b)


def test_fuzz_program_load_bytes(campaign):
    rng = random.Random(SEED + 2)
    originals = saved_programs()
    for _ in range(calls(400)):
        data = damaged(rng, rng.choice(originals))
        program = campaign.call("Program.load_bytes", Program.load_bytes, data)
        if program is not None:
            campaign.call("Program.load_bytes", program.save_bytes)
            campaign.call("Program.load_bytes", program.metrics)


# ---- The VM ----

def test_fuzz_vm_runs(campaign):
    rng = random.Random(SEED + 3)
    programs = [Program.io_only_test(Config.ip_core(1, 32), n, n) for n in (1, 5, 33)]
    for _ in range(calls(200)):
        program = rng.choice(programs)
        capacities = (rng.choice([0, 1, 2, 32, 2**64 - 1]), rng.choice([0, 1, 64, 2**64 - 1]))
        vm = campaign.call("VM", VM, program, *capacities, rng.random() < 0.5, rng.random() < 0.3)
        if vm is None:
            continue
        for _ in range(rng.randint(1, 3)):
            x = values(rng, rng.choice([[1], [5], [33], [0], [1, 5], [33, 1]]))
            how = rng.randrange(4)
            if how == 0:
                campaign.call("VM", vm.run, x, f32_round=rng.random() < 0.5)
            elif how == 1:
                campaign.call("VM", vm.run_flat, x.reshape(-1))
            elif how == 2:
                # Timestep axes in and out of range, one per input and output
                # or a count off by one.
                k = rng.randint(0, 3)
                axis = lambda: rng.choice([0, 0, 1, 1, 2, 3, -1, 2**63 - 1])
                run = vm.run_timesteps if rng.random() < 0.5 else vm.run_flat_timesteps
                input_axes = [axis() for _ in range(rng.choice([k, k, k + 1, abs(k - 1)]))]
                output_axes = axis() if rng.random() < 0.5 else [axis() for _ in range(rng.randint(0, 2))]
                campaign.call("VM", run, [x] * k, input_axes, output_axes)
            else:
                campaign.call("VM", vm.run, [x, x], model_index=rng.choice([0, 1, 2**64 - 1]))


# ---- The compile road ----

def test_fuzz_compile_and_run(campaign):
    # Odd but buildable networks, as given and streamed, compiled and run.
    rng = random.Random(SEED + 4)
    foreign = NNIR().add_input([1], FORMATS[0], M)
    for _ in range(calls(40)):
        n, ids = random_network(campaign, rng, foreign, 8)
        campaign.call("builder", n.add_output_from, rng.choice(ids), FORMATS[0], M)
        streamed = campaign.call("streaming_transform", n.streaming_transform, [0])
        for net in [n] + ([streamed[0]] if streamed is not None else []):
            config = Config.ip_core(rng.choice([1, 2]), 32)
            program = campaign.call("to_program", net.to_program, config, "fuzz",
                                    optimize_transforms=rng.random() < 0.2)
            if program is None:
                continue
            vm = campaign.call("VM", program.to_vm, 32, 64, rng.random() < 0.5)
            shapes = [list(program.model_input_shape(0, i)) for i in range(program.model_num_inputs())]
            # Inputs too large to hold here are the loaders' and the VM's tests.
            if vm is not None and all(len(s) <= 8 and max(s, default=1) <= 4096 and np.prod(s, dtype=float) <= 4096
                                      for s in shapes):
                inputs = [values(rng, s) for s in shapes]
                campaign.call("VM", vm.run, inputs[0] if len(inputs) == 1 else inputs)
