"""Hostile and extreme values a user can give: each call returns a sound
result or raises an ordinary exception naming what is wrong; none crashes,
returns a wrong result, panics or takes memory beyond the program's size."""
import json
import threading
import warnings

import numpy as np
import pytest

from quarn_compiler import NNIR, AllocationError, Config, NodeMeta, NumberFormat, Program, ProgramBuilder

BF16 = NumberFormat.BF16
FP32 = NumberFormat.FP32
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


@pytest.mark.parametrize("initial", [np.zeros([2, 4], np.float32), np.zeros([3], np.float32),
                                     np.zeros([], np.float32)], ids=["rank 2", "length 3", "scalar"])
def test_a_sequence_buffer_initial_value_of_another_shape_is_refused_when_added(initial):
    # Accepted, it stopped the compile inside when the buffer was split
    # into one buffer per vector.
    n = NNIR()
    x = n.add_input([4], BF16, M)
    with pytest.raises(RuntimeError, match=r"SeqBuffer initial value should match its input's shape\. "
                                           r"Expected \[4\], but got \["):
        n.add_seq_buffer(x, 3, BF16, M, None, initial)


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


def tanh_network(fmt=BF16, width=16):
    n = NNIR()
    n.add_output_from(n.add_tanh(n.add_input([width], fmt, M), fmt, M), fmt, M)
    return n


def compile_with_builder(network, config, **options):
    ProgramBuilder(config).add_nnir(network, **options)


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
    # A raced compile times its candidates on such a VM.
    options = {"write_queue_capacity": capacities[0], "output_buffer_capacity": capacities[1]}
    for compile_ in (tanh_network().to_program, lambda *a, **k: compile_with_builder(tanh_network(), *a, **k)):
        with pytest.raises(ValueError, match=message):
            compile_(Config(1, 32), **options)
        compile_(Config(1, 32), optimize_transforms=False, **options)  # a fixed compile does not use them


@pytest.mark.parametrize("block_size", [0, 65, 128, 1024, 2**20, 48])
def test_block_sizes_no_vm_can_hold_are_refused_where_a_program_is_made(tmp_path, block_size):
    # Loading stays permissive ...
    config = Config.ip_core(1, 16)
    config.block_size = block_size
    config.save(str(tmp_path / "c.json"))
    loaded = Config.load(str(tmp_path / "c.json"))
    assert loaded.block_size == block_size
    # ... and every way to a program for the VM names the field.
    uses = [lambda: Program.io_only_test(loaded, 4, 4)]
    for options in ({}, {"optimize_transforms": False}):
        uses.append(lambda o=options: tanh_network().to_program(loaded, allow_unserializable=True, **o))
        uses.append(lambda o=options: compile_with_builder(tanh_network(), loaded, allow_unserializable=True, **o))
    for use in uses:
        with pytest.raises(ValueError, match="block_size"):
            use()


# (fabric, block size, refused in the bit-accurate mode): the bit-accurate VM
# sums the products of a row the fabric's dot-product width at a time.
BIT_ACCURATE_WIDTHS = [("Agilex", 8, True), ("Agilex", 16, False), ("Versal", 8, False), ("Versal", 4, True),
                       ("Ultrascale", 4, False)]


@pytest.mark.parametrize("fabric, block_size, refused", BIT_ACCURATE_WIDTHS)
def test_bit_accurate_vm_needs_whole_dot_products(fabric, block_size, refused):
    x = np.linspace(-2, 2, 16, dtype=np.float32)
    program = tanh_network().to_program(Config(2, block_size, fabric=fabric), allow_unserializable=True)
    for bit_accurate in (False, True):
        if bit_accurate and refused:
            with pytest.raises(ValueError, match=f"block_size {block_size} is not a multiple of"):
                program.to_vm(bit_accurate=True)
            continue
        np.testing.assert_allclose(program.to_vm(bit_accurate=bit_accurate).run(x), np.tanh(x), atol=2e-2)
    assert program.cycle_count_per_inference() > 0


def lstm_network(width=8, hidden=4):
    n = NNIR()
    x = n.add_input([width], BF16, M)
    w_ih, w_hh = np.full((4 * hidden, width), 0.1, np.float32), np.full((4 * hidden, hidden), 0.1, np.float32)
    n.add_output_from(n.add_streaming_lstm(x, w_ih, w_hh, False, None, None, None, None, BF16, M), BF16, M)
    return n


def f32_network():
    n = NNIR()
    x = n.add_input([16], FP32, M)
    n.add_output_from(n.add_pointwise("add", x, x, FP32, M), FP32, M)
    return n


@pytest.mark.parametrize("build, block_size, message", [
    (f32_network, 3, "block_size 3 is odd, but this network holds f32 values"),
    (lstm_network, 2, "block_size 2 is not a multiple of 4, but this network holds an LSTM"),
    (lstm_network, 6, "block_size 6 is not a multiple of 4"),
])
def test_a_network_the_block_size_cannot_carry_is_refused_by_the_compile(build, block_size, message):
    for options in ({}, {"optimize_transforms": False}):
        with pytest.raises(RuntimeError, match=message):
            build().to_program(Config(1, block_size), allow_unserializable=True, **options)


@pytest.mark.parametrize("build, block_size", [(f32_network, 2), (lstm_network, 4), (tanh_network, 3)])
def test_small_block_sizes_that_carry_the_network_compile_and_run(build, block_size):
    program = build().to_program(Config(2, block_size), allow_unserializable=True)
    vm = program.to_vm(bit_accurate=False)
    x = np.linspace(-1, 1, 16, dtype=np.float32) if build is not lstm_network else np.linspace(0, 1, 8, dtype=np.float32)
    got = vm.run(x)
    if build is f32_network:
        np.testing.assert_array_equal(got, x + x)
    elif build is tanh_network:
        np.testing.assert_allclose(got, np.tanh(x), atol=1e-2)
    else:
        # One step from zero states: every gate sees 0.1 * sum(x).
        g = 0.1 * x.astype(np.float64).sum()
        s = 1 / (1 + np.exp(-g))
        np.testing.assert_allclose(got, np.full(4, s * np.tanh(s * np.tanh(g))), atol=1e-3)


@pytest.mark.parametrize("field, value", [
    ("accum_store_depth", U64_MAX),
    ("block_size", 2**32),
    ("tensor_ram_depth", 0),
    ("tensor_ram_depth", 65537),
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


def loaded_with(tmp_path, field, value, base=None):
    # Loading stays permissive: the value arrives as written.
    config = base or Config.ip_core(1, 16)
    config.save(str(tmp_path / "c.json"))
    text = json.loads((tmp_path / "c.json").read_text())
    text[field] = value
    (tmp_path / "c.json").write_text(json.dumps(text))
    loaded = Config.load(str(tmp_path / "c.json"))
    assert getattr(loaded, field) == value
    return loaded


@pytest.mark.parametrize("field, value, message", [
    ("io_size", 0, "io_size must be at least 1"),
    ("max_read_size", 0, "max_read_size must be at least 1"),
    ("clamp_store_depth", 0, "clamp_store_depth must be at least 1"),
    ("tensor_ram_depth", 65536, "tensor_ram_depth 65536 exceeds 65535"),
    ("tensor_ram_depth", 65537, "tensor_ram_depth 65537 exceeds 65535"),
    ("tensor_ram_depth", 2**64 - 1, "tensor_ram_depth 18446744073709551615 exceeds 65535"),
])
def test_configuration_values_no_compile_can_use_are_refused_naming_the_field(tmp_path, field, value, message):
    # Each once stopped the compile (unserializable programs allowed) inside
    # instruction generation or the VM that times the candidates.
    loaded = loaded_with(tmp_path, field, value)
    for options in ({}, {"optimize_transforms": False}):
        for build in (tanh_network, lstm_network):
            with pytest.raises(ValueError, match=message):
                build().to_program(loaded, allow_unserializable=True, **options)
            with pytest.raises(ValueError, match=message):
                compile_with_builder(build(), loaded, allow_unserializable=True, **options)


def test_a_configuration_without_cores_compiles_only_a_network_without_compute(tmp_path):
    loaded = loaded_with(tmp_path, "num_cores", 0)
    x = np.arange(-8, 8, dtype=np.float32) / 4
    for options in ({}, {"optimize_transforms": False}):
        n = NNIR()
        n.add_output_from(n.add_input([16], BF16, M), BF16, M)
        program = n.to_program(loaded, allow_unserializable=True, **options)
        for bit_accurate in (False, True):
            np.testing.assert_array_equal(program.to_vm(bit_accurate=bit_accurate).run(x), x)
        # The raced compile once stopped on the LSTM: it spreads sums over
        # the cores, of which there are none.
        for build in (tanh_network, lstm_network):
            with pytest.raises(AllocationError, match="Insufficient RAM in compute cores"):
                build().to_program(loaded, allow_unserializable=True, **options)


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


# ---- A node reading an Output node ----

READS_AN_OUTPUT = "an Output node cannot be an input of another node: read the node it was made from instead"


def tanh_of_output(read_output):
    n = NNIR()
    x = n.add_input([4], BF16, M)
    o = n.add_output_from(x, BF16, M)
    n.add_output_from(n.add_tanh(o if read_output else x, BF16, M), BF16, M)
    return n


def max_with_output(read_output):
    n = NNIR()
    x = n.add_input([4, 4], BF16, M)
    o = n.add_output_from(x, FP32, M)
    n.add_output_from(n.add_pointwise("max", o if read_output else x, x, FP32, M), BF16, M)
    return n


def concat_with_output(read_output):
    n = NNIR()
    x = n.add_input([1, 3], BF16, M)
    o = n.add_output_from(x, BF16, M)
    n.add_output_from(n.add_concat([x, o if read_output else x], 0, FP32, M), BF16, M)
    return n


@pytest.mark.parametrize("build, options", [
    (tanh_of_output, {"optimize_transforms": False}),
    (tanh_of_output, {}),
    (max_with_output, {}),
    (concat_with_output, {}),
], ids=["tanh-unoptimized", "tanh", "max", "concat"])
def test_a_node_reading_an_output_is_refused_before_compiling(build, options):
    # Found by the fuzz campaign: such networks once stopped deep in the road.
    with pytest.raises(RuntimeError) as info:
        build(True).to_program(Config(1, 32), "f", **options)
    assert type(info.value) is RuntimeError
    message = str(info.value)
    assert message.startswith("node input validation failed at node Id(2) : ")
    assert message.endswith(READS_AN_OUTPUT)
    # Reading the node the output was made from is what the message advises.
    build(False).to_program(Config(1, 32), "f", **options)


def test_streaming_a_node_reading_an_output_is_refused():
    n = max_with_output(True)
    before = str(n)
    with pytest.raises(RuntimeError, match=f"{READS_AN_OUTPUT}$"):
        n.streaming_transform([0])
    assert str(n) == before
    streamed, axes = max_with_output(False).streaming_transform([0])
    assert list(axes) == [0, 0]
    streamed.to_program(Config(1, 32), "s")


# ---- A graph input registered by hand on the compile road ----

@pytest.mark.parametrize("registered", ["constant", "output"])
def test_compiling_an_input_numbered_past_the_described_inputs_is_refused(registered):
    n = NNIR()
    x = n.add_input([4], BF16, M)
    if registered == "constant":
        n.set_input(n.add_constant_from_value(1.0, [4], M))
    else:
        n.set_input(n.add_output_from(n.add_tanh(x, BF16, M), BF16, M))
    y = n.add_input([4], BF16, M)
    n.add_output_from(n.add_tanh(y, BF16, M), BF16, M)
    for optimize in (False, True):
        with pytest.raises(RuntimeError, match=r"Input node .* is model input 2, but the network describes only 2"):
            n.to_program(Config(1, 32), "net", optimize_transforms=optimize)
# Model inputs the program never reads, and model IO sizes the road cannot hold.

FP32 = NumberFormat.FP32


@pytest.mark.parametrize("unused", [[], [([4], FP32)], [([4], BF16), ([2**19 + 5], FP32)]])
def test_a_constant_output_reading_no_input_still_consumes_the_inputs(unused):
    # Found by the fuzz campaign: no instruction read the host stream at all.
    n = NNIR()
    n.add_input([4], BF16, M)
    for shape, fmt in unused:
        n.add_input(shape, fmt, M)
    n.add_output_from(n.add_constant_from_value(2.5, [40], M), BF16, M)
    program = n.to_program(Config(1, 32), "f", optimize_transforms=False)
    inputs = [np.arange(4, dtype=np.float32)] + [np.ones(s, np.float32) for s, _ in unused]
    for vm in (program.to_vm(), program.to_vm(bit_accurate=False)):
        for _ in range(2):  # the next inference finds the stream where it began
            out = vm.run(inputs if len(inputs) > 1 else inputs[0])
            assert (np.asarray(out) == 2.5).all() and np.asarray(out).size == 40


@pytest.mark.parametrize("unused_first", [False, True])
def test_an_unused_input_longer_than_two_tensor_rams_is_skipped(unused_first):
    # Far more than the two tensor RAMs (8192 blocks) one advance and its
    # split can skip, within the input core's 65535 rows.
    n = NNIR()
    big = [2**20 + 5]
    if unused_first:
        big = [2**19 + 5]
        n.add_input(big, FP32, M)
    x = n.add_input([4], BF16, M)
    if not unused_first:
        n.add_input(big, BF16, M)
    n.add_output_from(n.add_tanh(x, BF16, M), BF16, M)
    program = n.to_program(Config(1, 32), "f", optimize_transforms=False)
    xs = np.linspace(-1, 1, 4).astype(np.float32)
    filler = np.full(big, 7.0, np.float32)
    inputs = [filler, xs] if unused_first else [xs, filler]
    vm = program.to_vm(bit_accurate=False)
    for _ in range(2):
        np.testing.assert_allclose(vm.run(inputs), np.tanh(xs), atol=1e-2)


@pytest.mark.parametrize("build, message", [
    # unused, beside a used input
    (lambda n: (n.add_output_from(n.add_tanh(n.add_input([4], BF16, M), BF16, M), BF16, M),
                n.add_input([2**40], BF16, M)),
     r"^model input 1 of shape \[1099511627776\] is more values than one host transfer carries$"),
    # routed straight to an output, beside inputs of other sizes
    (lambda n: (n.add_input([3, 4], BF16, M), n.add_output_from(n.add_input([2**63 - 1], BF16, M), BF16, M),
                n.add_input([4, 0], FP32, M)),
     r"^model input 1 of shape \[9223372036854775807\] is more values"),
    (lambda n: (n.add_input([2, 2], BF16, M), n.add_output_from(n.add_input([2**64 - 1], FP32, M), BF16, M)),
     r"^model input 1 of shape \[18446744073709551615\] is more values"),
    # computed on: refused before allocation is tried
    (lambda n: n.add_output_from(n.add_tanh(n.add_input([2**40], BF16, M), BF16, M), BF16, M),
     r"^model input 0 of shape \[1099511627776\] is more values"),
    # 2**32 - 1 values fill whole transfers of 32 only past the 32-bit length
    (lambda n: (n.add_output_from(n.add_tanh(n.add_input([4], BF16, M), BF16, M), BF16, M),
                n.add_input([2**32 - 1], BF16, M)),
     r"^model input 1 of shape \[4294967295\] is more values"),
])
def test_model_io_beyond_one_host_transfer_is_refused_before_the_road(build, message):
    n = NNIR()
    build(n)
    with pytest.raises(RuntimeError, match=message):  # an ordinary exception, not the panic
        n.to_program(Config(1, 32), "f", optimize_transforms=False)


def test_inputs_beyond_the_input_core_rows_compile_only_unserializable(tmp_path):
    # A one-model program holds its whole input in the input core, in rows
    # counted in 16 bits: 2**21 values and 4 more take 65537 rows of 32.
    from quarn_compiler import AllocationError, SaveError
    n = NNIR()
    x = n.add_input([4], BF16, M)
    n.add_input([2**21], BF16, M)
    n.add_output_from(n.add_tanh(x, BF16, M), BF16, M)
    with pytest.raises(AllocationError, match=r"input core tensor rows \(65537\) exceeds configured hardware maximum"):
        n.to_program(Config(1, 32), "f", optimize_transforms=False)
    program = n.to_program(Config(1, 32), "f", optimize_transforms=False, allow_unserializable=True)
    xs = np.linspace(-1, 1, 4).astype(np.float32)
    np.testing.assert_allclose(program.to_vm(bit_accurate=False).run([xs, np.zeros(2**21, np.float32)]),
                               np.tanh(xs), atol=1e-2)
    with pytest.raises(SaveError, match=r"input core tensor rows \(65537\)"):
        program.save(str(tmp_path / "p.quarn"))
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


# ---- An unused model input with an empty axis ----

def test_an_unused_input_with_an_empty_axis_compiles():
    n = NNIR()
    x = n.add_input([1, 4], BF16, M)
    n.add_input([4, 4, 0], BF16, M)
    n.add_output_from(n.add_tanh(x, BF16, M), BF16, M)
    v = np.array([[0.5, -1.0, 2.0, 0.0]], np.float32)
    for optimize in (False, True):
        program = n.to_program(Config(1, 32), "net", optimize_transforms=optimize)
        out = program.to_vm(bit_accurate=False).run([v, np.zeros((4, 4, 0), np.float32)])
        np.testing.assert_allclose(np.asarray(out).reshape(-1), np.tanh(v).reshape(-1), rtol=1e-2, atol=1e-2)


# ---- Timestep axes and output counts of the per-timestep runs ----

def delays():
    """Two inputs, x [3, 4] and y [5], each read back two timesteps later as
    outputs of ranks 2 and 1: a run that took place shows in the next ones."""
    n = NNIR()
    x = n.add_input([3, 4], BF16, M, "x")
    y = n.add_input([5], BF16, M, "y")
    for v in (x, y):
        n.add_output_from(n.add_seq_index(n.add_seq_buffer(v, 3, BF16, M), 0, BF16, M), BF16, M)
    return n.to_program(Config(1, 32), "delays")


STEPS = 4
X = (np.arange(STEPS * 12, dtype=np.float32).reshape(STEPS, 3, 4) + 1) / 8
Y = (np.arange(STEPS * 5, dtype=np.float32).reshape(STEPS, 5) - 7) / 4
XF, YF = X.reshape(STEPS, 12), Y.reshape(STEPS, 5)

# (call, exception, message): shaped inputs have ranks 3 and 2 with their
# timestep axes, outputs ranks 2 and 1 before stacking; flat ones ranks 2 and 1.
BAD_TIMESTEP_ARGUMENTS = {
    "input axis past the rank": (
        lambda vm: vm.run_timesteps([X, Y], [3, 0], [0, 0]), ValueError,
        r"^input_timestep_dims\[0\] is 3, out of range for input 0 of rank 3: it must be 0 to 2$"),
    "input axis of the second input": (
        lambda vm: vm.run_timesteps([X, Y], [0, 2], [0, 0]), ValueError,
        r"^input_timestep_dims\[1\] is 2, out of range for input 1 of rank 2: it must be 0 to 1$"),
    "negative input axis": (
        lambda vm: vm.run_timesteps([X, Y], [0, -1], [0, 0]), ValueError, r"^input_timestep_dims\[1\] is -1, out"),
    "flat input axis": (
        lambda vm: vm.run_flat_timesteps([XF, YF], [0, 2], [0, 0]), ValueError,
        r"^input_timestep_dims\[1\] is 2, out of range for input 1 of rank 2: it must be 0 to 1$"),
    "input axis of a rank-0 input": (
        lambda vm: vm.run_timesteps([np.array(1.0, np.float32), Y], [0, 0], [0, 0]), ValueError,
        r"^input_timestep_dims\[0\] is 0, but input 0 has rank 0: it has no axis to take timesteps along$"),
    "fewer input axes than inputs": (
        lambda vm: vm.run_timesteps([X, Y], [0], [0, 0]), ValueError,
        r"^Received 2 inputs but 1 input timestep dimensions: input_timestep_dims takes one axis per input$"),
    "inputs of different lengths": (
        lambda vm: vm.run_timesteps([X, Y[:3]], [0, 0], [0, 0]), ValueError,
        r"^inputs hold different numbers of timesteps along input_timestep_dims: input 0 has 4 \(axis 0\), "
        r"input 1 has 3 \(axis 0\)$"),
    "no timestep": (
        lambda vm: vm.run_flat_timesteps([XF[:0], YF[:0]], [0, 0], [0, 0]), ValueError,
        r"^inputs hold no timestep along input_timestep_dims: input 0 has length 0 on axis 0$"),
    "one output axis for two outputs": (
        lambda vm: vm.run_timesteps([X, Y], [0, 0], 0), ValueError,
        r"^output_timestep_dims has 1 value\(s\), but the model has 2 output\(s\): it takes one axis per output$"),
    "more output axes than outputs": (
        lambda vm: vm.run_flat_timesteps([XF, YF], [0, 0], [0, 0, 0]), ValueError,
        r"^output_timestep_dims has 3 value\(s\), but the model has 2 output\(s\)"),
    "no output axis": (
        lambda vm: vm.run_timesteps([X, Y], [0, 0], []), ValueError, r"^output_timestep_dims has 0 value\(s\)"),
    "output axis past the stacked rank": (
        lambda vm: vm.run_timesteps([X, Y], [0, 0], [3, 0]), ValueError,
        r"^output_timestep_dims\[0\] is 3, out of range for output 0 of rank 2: the stacked axis must be 0 to 2$"),
    "output axis of the second output": (
        lambda vm: vm.run_timesteps([X, Y], [0, 0], [0, 2]), ValueError,
        r"^output_timestep_dims\[1\] is 2, out of range for output 1 of rank 1: the stacked axis must be 0 to 1$"),
    "flat output axis": (
        lambda vm: vm.run_flat_timesteps([XF, YF], [0, 0], [2, 0]), ValueError,
        r"^output_timestep_dims\[0\] is 2, out of range for output 0 of rank 1"),
    "negative output axis": (
        lambda vm: vm.run_timesteps([X, Y], [0, 0], [-1, 0]), ValueError, r"^output_timestep_dims\[0\] is -1, out"),
    "input axis beyond 64 bits": (
        lambda vm: vm.run_timesteps([X, Y], [0, 2**64], [0, 0]), TypeError, "argument 'input_timestep_dims'"),
    "output axis of a float": (
        lambda vm: vm.run_timesteps([X, Y], [0, 0], [0, 1.0]), TypeError, "argument 'output_timestep_dims'"),
}


def cycles(vm):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return vm.cycle_count()


@pytest.mark.parametrize("bit_accurate", [False, True], ids=["f32", "bit-accurate"])
@pytest.mark.parametrize("case", list(BAD_TIMESTEP_ARGUMENTS))
def test_wrong_timestep_arguments_are_refused_before_any_timestep_runs(case, bit_accurate):
    # Axes and output counts were once checked only while stacking, after
    # every timestep had run: the stop came with the VM's state moved on.
    call, error, message = BAD_TIMESTEP_ARGUMENTS[case]
    program = delays()
    vm, fresh = program.to_vm(bit_accurate=bit_accurate), program.to_vm(bit_accurate=bit_accurate)
    with pytest.raises(error, match=message):
        call(vm)
    assert cycles(vm) == 0
    # The refused call left no trace: the first outputs are the buffers'
    # zeros, as on a VM that never saw it.
    for v in (vm, fresh):
        x_out, y_out = v.run_timesteps([X, Y], [0, 0], [1, 0])
        assert x_out.shape == (3, STEPS, 4) and y_out.shape == (STEPS, 5)
        assert (x_out[:, :2] == 0).all() and (y_out[:2] == 0).all()
        np.testing.assert_array_equal(x_out[:, 2:], X[:2].transpose(1, 0, 2))
        np.testing.assert_array_equal(y_out[2:], Y[:2])
    again = [v.run_flat_timesteps([XF, YF], [0, 0], [0, 0]) for v in (vm, fresh)]
    for a, b in zip(*again):
        np.testing.assert_array_equal(a.view(np.uint32), b.view(np.uint32))
    assert cycles(vm) == cycles(fresh) > 0
