"""ProgramBuilder: the core-list checks, several compiled networks combined
into one program that runs each exactly as it runs alone, the rotations of a
model's core list when it does not fit, and remembered weight placements."""
import numpy as np
import pytest

from quarn_compiler import NNIR, AllocationError, Config, NodeMeta, NumberFormat, ProgramBuilder

from pinned_networks import dynamic_product  # a product of two inputs: its weights are written at run time

B = NumberFormat.BF16
M = NodeMeta()
ROW_BYTES = 32 * 32 * 2  # one weight-store row of a block-32 configuration


def uniform(rng, *shape):
    return rng.uniform(-0.5, 0.5, shape).astype(np.float32)


def mlp(widths, seed, fp8=False):
    rng = np.random.default_rng(seed)
    g = NNIR()
    x = g.add_input([widths[0]], B, M, "x")
    for i in range(1, len(widths)):
        x = g.add_tanh(g.add_linear(uniform(rng, widths[i], widths[i - 1]), fp8, uniform(rng, widths[i]), x, B, M),
                       B, M)
    g.add_output_from(x, B, M)
    return g


def lstm(inputs, hidden, seed):
    rng = np.random.default_rng(seed)
    g = NNIR()
    x = g.add_input([inputs], B, M, "x")
    h = g.add_streaming_lstm(x, uniform(rng, 4 * hidden, inputs), uniform(rng, 4 * hidden, hidden), False,
                             uniform(rng, 4 * hidden), uniform(rng, 4 * hidden), None, None, B, M)
    g.add_output_from(h, B, M)
    return g


def clamped(bound, seed):
    rng = np.random.default_rng(seed)
    g = NNIR()
    x = g.add_input([8], B, M, "x")
    g.add_output_from(g.add_clamp(-bound, bound, g.add_linear(uniform(rng, 8, 8), False, None, x, B, M), B, M), B, M)
    return g


def indented(text):
    return "".join(f"    {line}\n" for line in text.splitlines())


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


def expect_same_outputs(combined, alone, steps, seed=7):
    """Runs `steps` (a model index, or ("reset", index)) on the combined
    program and on each model's own program, bit-accurately, and expects
    identical outputs at every step."""
    assert combined.num_models() == len(alone)
    vm = combined.to_vm(32, 64, True)
    solo = [p.to_vm(32, 64, True) for p in alone]
    rng = np.random.default_rng(seed)
    for step in steps:
        if isinstance(step, tuple):
            vm.reset(model_index=step[1])
            solo[step[1]].reset()
            continue
        x = [rng.uniform(-1, 1, combined.model_input_shape(step, i)).astype(np.float32)
             for i in range(combined.model_num_inputs(step))]
        got = vm.run(x, model_index=step)
        want = solo[step].run(x)
        assert bits(got).tolist() == bits(want).tolist(), f"model {step}"


def build(config, entries, remember=False):
    """A builder holding `entries` (network, name, core list, keywords), and
    each network compiled alone for the configuration its entry uses."""
    builder = ProgramBuilder(config, remember)
    alone = []
    for net, name, cores, kw in entries:
        builder.add_nnir(net, name, core_indices=cores, **kw)
        own = builder.config
        if cores is not None:
            own.num_cores = len(cores)
        alone.append(net.to_program(own, name, **kw))
    return builder, alone


# ---- core lists ----

@pytest.mark.parametrize("cores, message", [
    ([], "core_indices cannot be empty"),
    ("", "core_indices cannot be empty"),
    ([0, 4], "Config only has 4 cores but core_indices contains indices >= 4"),
    ([5, 5], "Config only has 4 cores but core_indices contains indices >= 4"),
    ([1, 1], "core_indices contains duplicate indices"),
    ([2, 0, 2], "core_indices contains duplicate indices"),
])
def test_bad_core_lists_are_refused_before_compiling(cores, message):
    builder = ProgramBuilder(Config(4, 32))
    with pytest.raises(ValueError) as e:
        builder.add_nnir(mlp([8, 16], 1), core_indices=cores)
    assert str(e.value) == message
    assert builder.programs == []


def test_a_model_is_compiled_for_as_many_cores_as_listed_and_lands_on_them():
    builder = ProgramBuilder(Config(4, 32))
    builder.add_nnir(mlp([8, 16], 1), "listed", core_indices=[3, 1])
    builder.add_nnir(mlp([8, 12], 2), "everywhere")
    listed, everywhere = builder.programs
    assert listed.hw_config().num_cores == 2 and everywhere.hw_config().num_cores == 4
    # The listed model's core 0 becomes core 3, the other one keeps its cores.
    used = [p.metrics().weight_store_used for p in builder.programs]
    assert used[0][0] > 0 and used[1][0] > 0
    combined = builder.to_program().metrics().weight_store_used
    assert combined[3] == used[0][0] and combined[1] == used[0][1]
    assert combined[0] == used[1][0]
    # The stored lists are never rotated: a second build is the same program.
    assert builder.to_program().save_bytes() == builder.to_program().save_bytes()


def test_no_models_and_failed_adds_leave_nothing():
    builder = ProgramBuilder(Config(2, 32), remember_allocations=True)
    with pytest.raises(ValueError) as e:
        builder.to_program()
    assert str(e.value) == "Cannot build a program with 0 models. Add NNIRs with add_nnir first."
    with pytest.raises(OverflowError):
        builder.add_nnir(mlp([8, 16], 1), core_indices=[-1])
    with pytest.raises(ValueError):
        builder.add_nnir(mlp([8, 16], 1), core_indices=[2])
    assert builder.programs == []


def test_config_and_programs_are_copies():
    builder = ProgramBuilder(Config(2, 32))
    builder.add_nnir(mlp([8, 16], 1), "m")
    config = builder.config
    config.num_cores = 7
    assert builder.config.num_cores == 2
    first, second = builder.programs[0], builder.programs[0]
    assert first is not second and first.save_bytes() == second.save_bytes()
    assert builder.to_program().num_models() == 1


# ---- combined programs compute what each model computes alone ----

RESET = {"generate_state_reset": True}

LAYOUTS = {
    "two networks on every core": (
        [(mlp([40, 70, 20], 1), "mlp", None, {}), (lstm(20, 40, 2), "lstm", None, RESET)],
        [0, 1, 1, 0, ("reset", 1), 1, 0, 1]),
    "three networks on disjoint cores": (
        [(mlp([8, 16, 12], 1), "mlp", [0], RESET), (lstm(8, 16, 2), "lstm", [1], RESET),
         (mlp([33, 64, 10], 3), "mlp2", [2, 3], {})],
        [2, 1, 0, 1, 1, ("reset", 1), 1, 2, ("reset", 0), 0]),
    "three networks sharing cores": (
        [(lstm(8, 16, 4), "lstm", [1, 0], RESET), (mlp([20, 24], 3), "mlp", [1], {}),
         (lstm(20, 40, 2), "lstm2", [0, 1, 3], RESET)],
        [0, 2, 0, 1, 2, ("reset", 2), 2, 0, ("reset", 0), 0, 1]),
    "the same network twice beside another": (
        [(mlp([40, 70, 20], 1), "a", [0], {}), (lstm(8, 16, 2), "lstm", [0], RESET),
         (mlp([40, 70, 20], 1), "b", [0], {})],
        [1, 0, 2, 1, 2, 0, 1]),
    "E4M3 weights beside bf16 ones": (
        [(mlp([74, 48, 17], 46, fp8=True), "fp8", [1, 0, 2], {}), (mlp([20, 24], 3), "bf16", [0], {}),
         (mlp([40, 33], 5, fp8=True), "fp8 again", [0, 2], RESET)],
        [0, 1, 2, 0, 2, 1]),
    "run-time weights after another model on one core": (
        [(mlp([40, 70, 20], 1), "mlp", [0], {}), (dynamic_product(), "dynamic", [0], {"allow_dynamic_weights": True})],
        [1, 0, 1, 1, 0]),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_combined_models_give_their_own_outputs_in_any_order(layout):
    entries, steps = LAYOUTS[layout]
    builder, alone = build(Config(4, 32), entries)
    combined = builder.to_program()
    for m, (_, name, _, kw) in enumerate(entries):
        assert combined.model_is_resettable(m) == kw.get("generate_state_reset", False)
    expect_same_outputs(combined, alone, steps)


# ---- rotations and remembered placements ----

def test_a_model_that_does_not_fit_is_rotated_onto_other_cores():
    # Eight weight rows per core: the first model takes six rows of core 0,
    # the second needs four rows on its core 0.
    config = Config(2, 32, weight_store_depth=8)
    builder, alone = build(config, [(mlp([64, 96], 1), "a", [0], {}), (mlp([64, 64], 2), "b", None, {})])
    assert builder.programs[1].metrics().weight_store_used == [4 * ROW_BYTES, 0]
    combined = builder.to_program()
    assert combined.metrics().weight_store_used == [6 * ROW_BYTES, 4 * ROW_BYTES]
    expect_same_outputs(combined, alone, [1, 0, 1, 0])


def test_remembered_weights_place_a_later_model_around_the_earlier_ones():
    config = Config(2, 32, weight_store_depth=8)
    builder, _ = build(config, [(mlp([64, 96], 1), "a", [0], {}), (mlp([64, 64], 2), "b", None, {})],
                       remember=True)
    # The second model knew core 0 had two rows left, so it fits unrotated.
    used = builder.programs[1].metrics().weight_store_used
    assert used[0] <= 2 * ROW_BYTES and sum(used) == 4 * ROW_BYTES
    combined = builder.to_program()
    assert combined.metrics().weight_store_used == [6 * ROW_BYTES + used[0], used[1]]
    # The reference is the stored program: compiled around the first model,
    # it may split its sums differently from a compile of its own.
    expect_same_outputs(combined, builder.programs, [0, 1, 1, 0])


@pytest.mark.parametrize("first, second, fits", [
    ([1], [0], True),
    ([1], [1], False),
    ([0], [1], True),
    ([0], [0], False),
])
def test_remembered_weights_follow_the_listed_cores(first, second, fits):
    # The first model fills six of the eight rows of its core 0; the second,
    # compiled on one core, needs four rows there.
    builder = ProgramBuilder(Config(2, 32, weight_store_depth=8), remember_allocations=True)
    builder.add_nnir(mlp([64, 96], 1), "a", core_indices=first)
    assert builder.programs[0].metrics().weight_store_used[0] == 6 * ROW_BYTES
    if fits:
        builder.add_nnir(mlp([64, 64], 2), "b", core_indices=second)
        assert builder.to_program().num_models() == 2
    else:
        with pytest.raises(AllocationError) as e:
            builder.add_nnir(mlp([64, 64], 2), "b", core_indices=second)
        assert str(e.value).startswith("Failed to allocate NNIR (name: b)\n")
        assert len(builder.programs) == 1


def test_a_model_spread_over_every_core_counts_on_each_listed_core():
    builder = ProgramBuilder(Config(2, 32, weight_store_depth=8), remember_allocations=True)
    builder.add_nnir(mlp([64, 96, 64], 3), "a")
    assert all(u > 4 * ROW_BYTES for u in builder.programs[0].metrics().weight_store_used)
    for cores in ([0], [1]):
        with pytest.raises(AllocationError):
            builder.add_nnir(mlp([64, 64], 2), "b", core_indices=cores)
    assert len(builder.programs) == 1


@pytest.mark.parametrize("name, described", [("b", '"b" (index 2)'), (None, "2")])
def test_a_model_that_fits_no_rotation_raises_allocation_error(name, described):
    config = Config(2, 32, weight_store_depth=8)
    builder = ProgramBuilder(config)
    # With its state-reset model the first program holds two models.
    builder.add_nnir(mlp([64, 96], 1), "a", core_indices=[0], generate_state_reset=True)
    placed = builder.to_program()
    builder.add_nnir(mlp([64, 64], 2), name, core_indices=[0])
    with pytest.raises(AllocationError) as e:
        builder.to_program()
    assert str(e.value) == (
        "Allocation failed in to_program - could not find a configuration where all NNIRs fit\n"
        "Successful allocation on models 0 to 1 (inclusive):\n"
        + indented(str(placed.metrics()))
        + f"Failed to allocate model {described}:\n"
        + indented(str(builder.programs[1].metrics())))
    assert "    Core 0:\n" in str(e.value)


def test_a_full_clamp_table_is_not_rotated_away():
    # Two clamp settings per core: the first two models take both of core 0.
    builder = ProgramBuilder(Config(2, 32, clamp_store_depth=2))
    builder.add_nnir(clamped(0.5, 1), core_indices=[0])
    builder.add_nnir(clamped(0.25, 2), core_indices=[0])
    assert builder.to_program().num_models() == 2
    builder.add_nnir(clamped(0.125, 3), core_indices=[0, 1])
    with pytest.raises(RuntimeError) as e:
        builder.to_program()
    assert str(e.value) == "adding clamp would exceed clamp store depth on core 0"
