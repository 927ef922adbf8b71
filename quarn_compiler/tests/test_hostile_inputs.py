"""Hostile and extreme values a user can give: each call returns a sound
result or raises an ordinary exception naming what is wrong; none crashes,
returns a wrong result, panics or takes memory beyond the program's size."""
import threading

import numpy as np
import pytest

from quarn_compiler import NNIR, Config, NodeMeta, NumberFormat, Program

BF16 = NumberFormat.BF16
M = NodeMeta.default()
U64_MAX = 2**64 - 1


@pytest.mark.parametrize("shape", [[3, (2**64 + 2) // 3], [2**32, 2**32], [2**63 + 3, 2]])
def test_shapes_whose_element_count_wraps_are_refused(shape):
    n = NNIR()
    # 3 * ((2**64 + 2) // 3) wraps to 2; a transpose of such a constant once
    # read outside its two values.
    with pytest.raises(RuntimeError, match="has more elements than can be counted"):
        n.add_constant_from_value(1.0, shape, M)
    with pytest.raises(ValueError, match="has more elements than can be counted"):
        n.add_input(shape, BF16, M)
    assert str(n) == str(NNIR())


def test_reshape_to_a_wrapping_shape_is_refused():
    n = NNIR()
    x = n.add_input([2], BF16, M)
    with pytest.raises(RuntimeError, match="the number of elements overflows"):
        n.add_reshape(x, [2**63 + 1, 2], BF16, M)


def nested_scans(depth):
    """A network whose Scan bodies nest `depth` deep (0: no Scan)."""
    net = NNIR()
    x = net.add_input([4], BF16, M)
    net.add_output_from(net.add_clamp(0.0, None, x, BF16, M), BF16, M)
    shape = [4]
    for _ in range(depth):
        shape = [1] + shape
        outer = NNIR()
        x = outer.add_input(shape, BF16, M)
        scan = outer.add_scan([x], net, [], [0], [0], M)
        outer.add_output_from(scan, BF16, M)
        net = outer
    return net, shape


def test_scan_nesting_is_bounded_and_the_deepest_network_prints_on_a_small_stack():
    deepest, shape = nested_scans(64)
    outer = NNIR()
    x = outer.add_input([1] + shape, BF16, M)
    with pytest.raises(RuntimeError, match="Scan bodies may be nested at most 64 deep"):
        outer.add_scan([x], deepest, [], [0], [0], M)
    # Printing walks the bodies recursively: the deepest allowed network
    # fits a 512 KiB thread stack.
    texts = []
    previous = threading.stack_size(512 * 1024)
    try:
        t = threading.Thread(target=lambda: texts.append(str(deepest)))
        t.start()
        t.join()
    finally:
        threading.stack_size(previous)
    assert texts and texts[0].count("Scan(") == 64


@pytest.mark.parametrize("kernel, dilation, message", [
    (3, 2**63, "Conv1d kernel span overflows"),
    (0, 1, "Conv1d kernel size must be at least 1"),
])
def test_streaming_a_convolution_checks_its_window(kernel, dilation, message):
    n = NNIR()
    x = n.add_input([3, 8], BF16, M)
    w = np.zeros((2, 3, kernel), np.float32)
    n.add_output_from(n.add_conv1d(w, False, None, dilation, 1, x, BF16, M), BF16, M)
    with pytest.raises(RuntimeError, match=message):
        n.streaming_transform([1])


def test_registered_nodes_that_are_not_inputs():
    # set_input on a constant shifts the number of the next model input past
    # the input descriptions.
    n = NNIR()
    c = n.add_constant_from_value(1.0, [3, 4], M)
    n.set_input(c)
    x = n.add_input([3, 4], BF16, M)
    n.add_output_from(x, BF16, M)
    with pytest.raises(RuntimeError, match=r"Input node .* is model input 1, but the network describes only 1"):
        n.streaming_transform([0])
    # A Scan body whose registered input is a constant.
    body = NNIR()
    y = body.add_input([4], BF16, M)
    body.set_input(body.add_constant_from_value(0.0, [4], M))
    body.add_output_from(y, BF16, M)
    outer = NNIR()
    z = outer.add_input([2, 4], BF16, M)
    with pytest.raises(RuntimeError, match="is a Constant node, not an Input node"):
        outer.add_scan([z], body, [], [0], [0], M)


def io_only(config=None, values=4):
    return Program.io_only_test(config or Config.ip_core(1, 32), values, values)


@pytest.mark.parametrize("capacities, field", [((0, 64), "write_queue_capacity"), ((32, 0), "output_buffer_capacity")])
def test_vm_capacity_zero_is_refused_when_the_vm_is_built(capacities, field):
    program = io_only()
    message = f"{field} must be at least 1"
    with pytest.raises(ValueError, match=message):
        program.to_vm(*capacities)
    with pytest.raises(ValueError, match=message):
        program.cycle_count_per_inference(*capacities)
    with pytest.raises(ValueError, match=message):
        program.cycle_summary_per_inference(*capacities)


@pytest.mark.parametrize("field, value", [
    ("accum_store_depth", U64_MAX),
    ("block_size", 2**32),
    ("tensor_ram_depth", 0),
    ("tensor_descriptor_count", 0),
])
def test_configurations_that_load_but_cannot_run_are_refused_where_used(tmp_path, field, value):
    # Loading stays permissive ...
    config = Config.ip_core(1, 32)
    setattr(config, field, value)
    path = tmp_path / "c.json"
    config.save(str(path))
    loaded = Config.load(str(path))
    assert getattr(loaded, field) == value
    # ... and the use names the field (a block of 2**32 values is refused
    # already when the program is made).
    for use in (lambda: Program.io_only_test(loaded, 4, 4).to_vm(),
                lambda: Program.io_only_test(loaded, 4, 4).cycle_count_per_inference()):
        with pytest.raises(ValueError, match=field):
            use()


def test_io_only_test_refuses_a_core_count_it_cannot_hold():
    config = Config.ip_core(1, 32)
    config.num_cores = U64_MAX
    with pytest.raises(ValueError, match="num_cores"):
        Program.io_only_test(config, 4, 4)


@pytest.mark.parametrize("values", [(5, 2**63), (2**64 - 1, 5), (2**32, 1)])
def test_io_only_test_refuses_counts_beyond_one_host_transfer(values):
    # Such counts once built instruction lists without end.
    with pytest.raises(ValueError, match="more values than one host transfer carries"):
        Program.io_only_test(Config.ip_core(1, 32), *values)


@pytest.mark.parametrize("constant_first", [True, False], ids=["c/x", "x/c"])
def test_streaming_a_division_by_or_of_a_scalar_constant_is_an_ordinary_failure(constant_first):
    # Found by the fuzz campaign: a broadcast constant over a streamed input.
    n = NNIR()
    x = n.add_input([4, 1], BF16, M)
    c = n.add_constant_from_value(0.0 if constant_first else 2.0, [2], M)
    a, b = (c, x) if constant_first else (x, c)
    n.add_output_from(n.add_pointwise("div", a, b, BF16, M), BF16, M)
    before = str(n)
    with pytest.raises(RuntimeError, match="^Op Div with a scalar constant input not supported$"):
        n.streaming_transform([0])
    assert str(n) == before


# ---- Rank-0 (shape []) model inputs, values and outputs ----

F32 = NumberFormat.FP32


def bf16_exact(rng, shape):
    """Random values that bf16 holds exactly, in the given shape (also [])."""
    bits = np.asarray(rng.standard_normal(shape), np.float32).view(np.uint32) & np.uint32(0xFFFF0000)
    return np.asarray(bits.view(np.float32), np.float32).reshape(shape)


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


# name: (input shapes, body(n, ids) -> output ids, NumPy meaning of the inputs -> outputs)
SCALAR_NETWORKS = {
    "tanh of a scalar input": ([[]], lambda n, x: [n.add_tanh(x[0], BF16, M)], lambda x: [np.tanh(x[0])]),
    "unused f32 scalar input": ([[4], []], lambda n, x: [n.add_tanh(x[0], BF16, M)], lambda x: [np.tanh(x[0])]),
    "reshape of a scalar input to []": (
        [[3, 2], []], lambda n, x: [n.add_reshape(x[1], [], F32, M)], lambda x: [x[1]]),
    "scalar constant times a scalar input": (
        [[4], []],
        lambda n, x: [n.add_pointwise("mul", n.add_tanh(x[1], BF16, M), n.add_constant(np.array(3.0, np.float32), M),
                                      BF16, M)],
        lambda x: [3 * np.tanh(x[1])]),
    "scalar constant added to a vector input": (
        [[4]], lambda n, x: [n.add_pointwise("add", x[0], n.add_constant(np.array(2.5, np.float32), M), BF16, M)],
        lambda x: [x[0] + 2.5]),
    "scalar input broadcast over a matrix": (
        [[4, 3], []], lambda n, x: [n.add_pointwise("add", x[0], n.add_sigmoid(x[1], BF16, M), BF16, M)],
        lambda x: [x[0] + sigmoid(x[1])]),
    "sum to a scalar output beside a vector one": (
        [[4]], lambda n, x: [n.add_tanh(x[0], BF16, M), n.add_reducesum(x[0], 0, False, BF16, M)],
        lambda x: [np.tanh(x[0]), x[0].sum()]),
    "squeeze to a scalar and unsqueeze back": (
        [[1]], lambda n, x: [n.add_unsqueeze(n.add_tanh(n.add_squeeze(x[0], None, BF16, M), BF16, M), 0, BF16, M)],
        lambda x: [np.tanh(x[0])]),
    "scalar input as a model output": ([[]], lambda n, x: [x[0]], lambda x: [x[0]]),
    "scalar constant as a model output": (
        [[4]], lambda n, x: [n.add_tanh(x[0], BF16, M), n.add_constant(np.array(1.5, np.float32), M)],
        lambda x: [np.tanh(x[0]), np.float64(1.5)]),
}


@pytest.mark.parametrize("race", [False, True], ids=["naive", "race"])
@pytest.mark.parametrize("cores", [1, 2])
@pytest.mark.parametrize("name", sorted(SCALAR_NETWORKS))
def test_rank_zero_values_compile_as_one_element_and_run_like_numpy(name, cores, race):
    # Found by the compile fuzz: these stopped deep in the compile with an
    # internal error. A value of shape [] is one element.
    shapes, body, meaning = SCALAR_NETWORKS[name]
    n = NNIR()
    ids = [n.add_input(s, F32 if name.startswith("unused f32") and s == [] else BF16, M) for s in shapes]
    for out in body(n, ids):
        n.add_output_from(out, BF16, M)
    program = Program.load_bytes(n.to_program(Config(cores, 32), "scalars", optimize_transforms=race).save_bytes())
    for i, s in enumerate(shapes):
        assert list(program.model_input_shape(0, i)) == s
    rng = np.random.default_rng(cores)
    # Outputs are bf16: the single-precision VM rounds only there.
    for bit_accurate, tol in ((False, 8e-3), (True, 2e-2)):
        vm = program.to_vm(32, 64, bit_accurate)
        for _ in range(3):
            xs = [bf16_exact(rng, s) for s in shapes]
            got = vm.run(xs if len(xs) > 1 else xs[0])
            got = list(got) if isinstance(got, tuple) else [got]
            want = meaning([x.astype(np.float64) for x in xs])
            assert len(got) == len(want)
            for g, w in zip(got, want):
                assert g.shape == np.shape(w)
                np.testing.assert_allclose(g, w, rtol=tol, atol=tol)


def test_rank_zero_input_to_a_kind_without_a_one_element_meaning_is_refused():
    n = NNIR()
    x = n.add_input([], BF16, M)
    n.add_output_from(n.add_layernorm([], None, None, 1e-5, x, BF16, M), BF16, M)
    with pytest.raises(RuntimeError) as refused:
        n.to_program(Config(1, 32), "scalars", optimize_transforms=False)
    assert "rank-0 validation failed at node Id(1) : LayerNorm" in str(refused.value)
    assert "LayerNorm does not take values of shape [] (one element); reshape them to [1] first" in str(refused.value)
