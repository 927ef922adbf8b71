"""The NNIR builder methods family by family: one network per family with
its printed text, then the calls each family refuses."""
import re

import numpy as np
import pytest

from quarn_compiler import NNIR, NodeMeta, NumberFormat

B, F = NumberFormat.BF16, NumberFormat.FP32
M = NodeMeta()


def ones(*shape):
    return np.ones(shape, np.float32)


def text(nnir):
    """The printed network with each generation written G0, G1, ... in the
    order of first appearance."""
    s = str(nnir)
    assert s == repr(nnir)
    order = []
    for g in re.findall(r"Id\(\d+v(\d+)\)", s):
        if g not in order:
            order.append(g)
    return re.sub(r"(Id\(\d+)v(\d+)\)", lambda m: f"{m.group(1)}vG{order.index(m.group(2))})", s)


def generation(nnir):
    return int(re.search(r"Id\(\d+v(\d+)\)", str(nnir)).group(1))


# ---- one network per family ----

def test_inputs_outputs_and_constants():
    g = NNIR()
    a = g.add_input([2, 3], B, M, "a")
    assert g.add_input([], F, NodeMeta([1, 0])) is not None
    c = g.add_constant(np.array([[1, 2, 3], [1, 2, 3]], np.float32), M, "c")
    assert g.set_input(c) is None
    g.set_input(c)  # already there: no change
    g.add_input([5], B, M)  # counts the Constant registered above
    g.add_constant_from_value(1.0, [2, 3], M)
    g.add_constant(np.array(2.5, np.float32), M)
    o1 = g.add_output_from(a, F, M)
    g.add_output_from(a, B, NodeMeta([3]))
    g.add_output_from(c, B, M)
    assert o1 is not a
    assert text(g) == (
        "Inputs: [Id(0vG0), Id(1vG0), Id(2vG0), Id(3vG0)]\n"
        "Outputs: [Id(6vG0), Id(7vG0), Id(8vG0)]\n"
        "Id(0vG0) - (a) Input(model_input_index: 0, activation_precision: Bf16) - [2, 3] \n"
        "Id(1vG0) - Input(model_input_index: 1, activation_precision: F32) - [] core(s) 1, 0\n"
        "Id(2vG0) - (c) Constant(data: [1, 3], expanded to: [2, 3]) - [2, 3] \n"
        "Id(3vG0) - Input(model_input_index: 3, activation_precision: Bf16) - [5] \n"
        "Id(4vG0) - Constant(val: 1) - [2, 3] \n"
        "Id(5vG0) - Constant(val: 2.5) - [] \n"
        "Id(6vG0) - (a) Output(model_output_index: 0, concat_dim: 0, inputs: [Id(0)], activation_precision: F32)"
        " - [2, 3] \n"
        "Id(7vG0) - (a) Output(model_output_index: 1, concat_dim: 0, inputs: [Id(0)], activation_precision: Bf16)"
        " - [2, 3] core(s) 3\n"
        "Id(8vG0) - (c) Output(model_output_index: 2, concat_dim: 0, inputs: [Id(2)], activation_precision: Bf16)"
        " - [2, 3] \n"
        "\n")


def test_output_of_an_output_is_refused():
    g = NNIR()
    x = g.add_input([2], B, M)
    for _ in range(3):
        g.add_tanh(x, B, M)
    out = g.add_output_from(x, B, M)
    before = str(g)
    with pytest.raises(RuntimeError) as info:
        g.add_output_from(out, F, M)
    assert str(info.value) == f"Id Id(4v{generation(g)}) is already an Output layer."
    assert str(g) == before


def test_shape_and_structure_layers():
    g = NNIR()
    x = g.add_input([2, 3, 4], B, M, "x")
    g.add_reshape(x, (6, 4), B, M)
    g.add_squeeze(g.add_unsqueeze(x, 0, F, M), None, B, M, "sq")
    g.add_squeeze(g.add_unsqueeze(x, 3, B, M), 3, B, M)
    g.add_transpose(x, 2, 0, B, M)
    g.add_transpose(x, 0, 2, B, M)
    g.add_slice(x, 1, 3, 2, F, M)
    g.add_broadcast(g.add_unsqueeze(x, 0, B, M), [5, 2, 3, 4], B, M)
    g.add_concat([x, g.add_slice(x, 0, 1, 1, B, M), x], 1, F, M)
    g.add_reducesum(x, 1, True, B, M)
    g.add_reducesum(x, 2, False, B, M, "sum")
    assert text(g) == (
        "Inputs: [Id(0vG0)]\n"
        "Outputs: []\n"
        "Id(0vG0) - (x) Input(model_input_index: 0, activation_precision: Bf16) - [2, 3, 4] \n"
        "Id(1vG0) - Reshape(input: Id(0), shape: [6, 4], activation_precision: Bf16) - [6, 4] \n"
        "Id(2vG0) - Unsqueeze(dim: 0, input: Id(0), activation_precision: F32) - [1, 2, 3, 4] \n"
        "Id(3vG0) - (sq) Squeeze(dim: None, input: Id(2), activation_precision: Bf16) - [2, 3, 4] \n"
        "Id(4vG0) - Unsqueeze(dim: 3, input: Id(0), activation_precision: Bf16) - [2, 3, 4, 1] \n"
        "Id(5vG0) - Squeeze(dim: Some(3), input: Id(4), activation_precision: Bf16) - [2, 3, 4] \n"
        "Id(6vG0) - Transpose(input: Id(0), dims: (2, 0), activation_precision: Bf16) - [4, 3, 2] \n"
        "Id(7vG0) - Transpose(input: Id(0), dims: (0, 2), activation_precision: Bf16) - [4, 3, 2] \n"
        "Id(8vG0) - Slice(slice: Slice { begin: 1, end: 3 }, axis: 2, input: Id(0), activation_precision: F32)"
        " - [2, 3, 2] \n"
        "Id(9vG0) - Unsqueeze(dim: 0, input: Id(0), activation_precision: Bf16) - [1, 2, 3, 4] \n"
        "Id(10vG0) - Broadcast(input: Id(9), shape: [5, 2, 3, 4], activation_precision: Bf16) - [5, 2, 3, 4] \n"
        "Id(11vG0) - Slice(slice: Slice { begin: 0, end: 1 }, axis: 1, input: Id(0), activation_precision: Bf16)"
        " - [2, 1, 4] \n"
        "Id(12vG0) - Concat(dim: 1, inputs: [Id(0), Id(11), Id(0)], activation_precision: F32) - [2, 7, 4] \n"
        "Id(13vG0) - ReduceSum(input: Id(0), dim: 1, keepdim: true) - [2, 1, 4] \n"
        "Id(14vG0) - (sum) ReduceSum(input: Id(0), dim: 2, keepdim: false) - [2, 3] \n"
        "\n")


def test_linear_convolution_normalisation_and_pooling_layers():
    g = NNIR()
    x = g.add_input([4, 8], B, M, "x")
    fc = g.add_linear(ones(16, 8), True, ones(15), x, B, M, "fc")  # the bias length is not checked
    g.add_linear(ones(3, 16), False, None, fc, B, M)
    k = g.add_input([8, 5], B, M)
    g.add_matmul(x, k, True, B, M)
    s = g.add_input([2, 4, 10], B, M, "seq")
    g.add_conv1d(ones(6, 2, 3), False, ones(6), 2, 2, s, B, M)
    g.add_non_streaming_conv1d(ones(6, 4, 3), True, None, 2, 1, 2, s, B, M)
    w = g.add_input([4, 5], B, M)
    g.add_streaming_conv1d(w, ones(7, 4, 3), False, None, 2, 1, B, M)
    g.add_layernorm([8], ones(8), ones(8), 1e-5, x, B, M)
    g.add_layernorm([4, 8], None, None, 0.5, x, B, M)
    g.add_rmsnorm([8], ones(8), 1e-6, x, B, M)
    g.add_rmsnorm([8], None, 1e-6, x, B, M)
    g.add_batchnorm(s, ones(4), ones(4), ones(4), ones(4), 1e-3, F, M)
    g.add_maxpool1d(s, 3, 2, 0, 1, F, M)
    assert text(g) == (
        "Inputs: [Id(0vG0), Id(3vG0), Id(5vG0), Id(8vG0)]\n"
        "Outputs: []\n"
        "Id(0vG0) - (x) Input(model_input_index: 0, activation_precision: Bf16) - [4, 8] \n"
        "Id(1vG0) - (fc) Linear(weight: (16, 8), weight_precision: E4M3, bias: 15, input: Id(0)) - [4, 16] \n"
        "Id(2vG0) - Linear(weight: (3, 16), weight_precision: Bf16, bias: None, input: Id(1)) - [4, 3] \n"
        "Id(3vG0) - Input(model_input_index: 1, activation_precision: Bf16) - [8, 5] \n"
        "Id(4vG0) - MatMul(Id(0), Id(3), weight_precision: E4M3) - [4, 5] \n"
        "Id(5vG0) - (seq) Input(model_input_index: 2, activation_precision: Bf16) - [2, 4, 10] \n"
        "Id(6vG0) - Conv1d(weight: (6, 2, 3), weight_precision: Bf16, bias: 6, dilation: 2, groups: 2,"
        " input: Id(5)) - [2, 6, 10] \n"
        "Id(7vG0) - NonStreamingConv1d(weight: (6, 4, 3), weight_precision: E4M3, bias: None, dilation: 2,"
        " groups: 1, stride: 2, input: Id(5)) - [2, 6, 3] \n"
        "Id(8vG0) - Input(model_input_index: 3, activation_precision: Bf16) - [4, 5] \n"
        "Id(9vG0) - StreamingConv1d(weight: (7, 4, 3), weight_precision: Bf16, bias: None, dilation: 2, groups: 1,"
        " input: Id(8)) - [7] \n"
        "Id(10vG0) - LayerNorm(normalized_shape: [8], weight: Some([8]), bias: Some([8]), epsilon: 1e-5,"
        " input: Id(0)) - [4, 8] \n"
        "Id(11vG0) - LayerNorm(normalized_shape: [4, 8], weight: None, bias: None, epsilon: 0.5, input: Id(0))"
        " - [4, 8] \n"
        "Id(12vG0) - RMSNorm(normalized_shape: [8], weight: Some([8]), epsilon: 1e-6, input: Id(0)) - [4, 8] \n"
        "Id(13vG0) - RMSNorm(normalized_shape: [8], weight: None, epsilon: 1e-6, input: Id(0)) - [4, 8] \n"
        "Id(14vG0) - BatchNorm(mean/var/gamma/beta shape: 4, epsilon: 0.001, input: Id(5)) - [2, 4, 10] \n"
        "Id(15vG0) - MaxPool1d(kernel_size: 3, stride: 2, dilation: 1, activation_precision: F32, input: Id(5))"
        " - [2, 4, 4] \n"
        "\n")


def scan_body(outputs=2):
    """Two inputs of shape (3,) summed; with two outputs that is one step
    input and one state, with one output two step inputs and no state."""
    body = NNIR()
    first = body.add_input([3], B, M)
    second = body.add_input([3], B, M)
    total = body.add_pointwise("add", first, second, B, M)
    for _ in range(outputs):
        body.add_output_from(total, B, M)
    return body


def test_sequence_and_streaming_layers():
    body = scan_body()
    body_text = text(body)
    g = NNIR()
    x = g.add_input([7, 3], B, M, "x")
    scan = g.add_scan([x], body, [np.zeros(3, np.float32)], [0], [1], M, "scan")
    g.add_scan([x], body, (np.zeros(3, np.float32),), (0,), [0], M)
    body.add_tanh(body.add_input([1], B, M), B, M)  # later changes of the body do not reach the Scans
    g.add_scan_index(scan, 0, M)
    t = g.add_input([16], B, M)
    buf = g.add_seq_buffer(t, 4, B, M)
    g.add_seq_buffer(t, 2, F, M, "init", ones(16))
    g.add_seq_buffer(t, 2, F, M, initial_value=None)
    g.add_seq_index(buf, 3, F, M)
    g.add_timestep_drop(x, 7, 0, B, M)
    body_lines = body_text.replace("vG0", "vG1").rstrip("\n") + "\n\n"
    assert text(g) == (
        "Inputs: [Id(0vG0), Id(4vG0)]\n"
        "Outputs: []\n"
        "Id(0vG0) - (x) Input(model_input_index: 0, activation_precision: Bf16) - [7, 3] \n"
        f"Id(1vG0) - (scan) Scan(body: {body_lines}, inputs: [Id(0)], initial_states: [[3]], input_axes: [0],"
        " output_axes: [1]) - [7] \n"
        f"Id(2vG0) - Scan(body: {body_lines}, inputs: [Id(0)], initial_states: [[3]],"
        " input_axes: [0], output_axes: [0]) - [7] \n"
        "Id(3vG0) - ScanIndex(input: Id(1), index: 0) - [3, 7] \n"
        "Id(4vG0) - Input(model_input_index: 1, activation_precision: Bf16) - [16] \n"
        "Id(5vG0) - SeqBuffer(size: 4, input: Id(4), activation_precision: Bf16) - [16, 4] \n"
        "Id(6vG0) - (init) SeqBuffer(size: 2, input: Id(4), activation_precision: F32) - [16, 2] \n"
        "Id(7vG0) - SeqBuffer(size: 2, input: Id(4), activation_precision: F32) - [16, 2] \n"
        "Id(8vG0) - SeqIndex(index: 3, input: Id(5), activation_precision: F32) - [16] \n"
        "Id(9vG0) - DropTimesteps(num: 7, axis: 0, input: Id(0), activation_precision: Bf16) - [7, 3] \n"
        "\n")


def test_pointwise_and_activation_layers():
    g = NNIR()
    a = g.add_input([4, 1], B, M)
    b = g.add_input([1, 3], F, M)
    c = g.add_input([4, 3], B, M)
    for op in ["mul", "div", "add", "max", "min", "sub"]:
        g.add_pointwise(op, a, b, B, M, op)
    g.add_pointwise("add", a, b, F, M)
    for method in ["rsqrt", "recip", "tanh", "exp", "exp2", "silu", "softplus", "sigmoid", "gelu"]:
        getattr(g, "add_" + method)(a, B, M)
    g.add_exp(a, F, M)
    g.add_exp2(a, F, M)
    g.add_gelu(a, B, M, None, False)
    g.add_gelu(a, B, M, approximate=True, name="g")
    g.add_wherecmp(a, b, a, c, F, M)
    g.add_clamp(3, None, a, B, M)
    g.add_clamp(None, None, a, F, M)
    g.add_clamp(1.0, -1.5, a, B, M)
    g.add_clamp(0.1, 1e40, a, B, M)
    assert text(g) == (
        "Inputs: [Id(0vG0), Id(1vG0), Id(2vG0)]\n"
        "Outputs: []\n"
        "Id(0vG0) - Input(model_input_index: 0, activation_precision: Bf16) - [4, 1] \n"
        "Id(1vG0) - Input(model_input_index: 1, activation_precision: F32) - [1, 3] \n"
        "Id(2vG0) - Input(model_input_index: 2, activation_precision: Bf16) - [4, 3] \n"
        "Id(3vG0) - (mul) Pointwise(op: Mul { activation_precision: Bf16 }, inputs: (Id(0), Id(1))) - [4, 3] \n"
        "Id(4vG0) - (div) Pointwise(op: Div, inputs: (Id(0), Id(1))) - [4, 3] \n"
        "Id(5vG0) - (add) Pointwise(op: Add { activation_precision: Bf16 }, inputs: (Id(0), Id(1))) - [4, 3] \n"
        "Id(6vG0) - (max) Pointwise(op: Max { activation_precision: Bf16 }, inputs: (Id(0), Id(1))) - [4, 3] \n"
        "Id(7vG0) - (min) Pointwise(op: Min { activation_precision: Bf16 }, inputs: (Id(0), Id(1))) - [4, 3] \n"
        "Id(8vG0) - (sub) Pointwise(op: Sub { activation_precision: Bf16 }, inputs: (Id(0), Id(1))) - [4, 3] \n"
        "Id(9vG0) - Pointwise(op: Add { activation_precision: F32 }, inputs: (Id(0), Id(1))) - [4, 3] \n"
        "Id(10vG0) - Pointwise(op: RecipSqrt, inputs: (Id(0), Id(0))) - [4, 1] \n"
        "Id(11vG0) - Pointwise(op: Recip, inputs: (Id(0), Id(0))) - [4, 1] \n"
        "Id(12vG0) - Pointwise(op: Tanh, inputs: (Id(0), Id(0))) - [4, 1] \n"
        "Id(13vG0) - Pointwise(op: Exp { activation_precision: Bf16 }, inputs: (Id(0), Id(0))) - [4, 1] \n"
        "Id(14vG0) - Pointwise(op: Exp2 { activation_precision: Bf16 }, inputs: (Id(0), Id(0))) - [4, 1] \n"
        "Id(15vG0) - Pointwise(op: Silu, inputs: (Id(0), Id(0))) - [4, 1] \n"
        "Id(16vG0) - Pointwise(op: Softplus, inputs: (Id(0), Id(0))) - [4, 1] \n"
        "Id(17vG0) - Pointwise(op: Sigmoid, inputs: (Id(0), Id(0))) - [4, 1] \n"
        "Id(18vG0) - Pointwise(op: Gelu { approximate: true }, inputs: (Id(0), Id(0))) - [4, 1] \n"
        "Id(19vG0) - Pointwise(op: Exp { activation_precision: F32 }, inputs: (Id(0), Id(0))) - [4, 1] \n"
        "Id(20vG0) - Pointwise(op: Exp2 { activation_precision: F32 }, inputs: (Id(0), Id(0))) - [4, 1] \n"
        "Id(21vG0) - Pointwise(op: Gelu { approximate: false }, inputs: (Id(0), Id(0))) - [4, 1] \n"
        "Id(22vG0) - (g) Pointwise(op: Gelu { approximate: true }, inputs: (Id(0), Id(0))) - [4, 1] \n"
        "Id(23vG0) - WhereCmp(op: Sub { activation_precision: F32 }, cmp: (Id(0), Id(1)), select: (Id(0), Id(2)))"
        " - [4, 3] \n"
        "Id(24vG0) - Clamp(min: 3, max: None, input: Id(0), activation_precision: Bf16) - [4, 1] \n"
        "Id(25vG0) - Clamp(min: None, max: None, input: Id(0), activation_precision: F32) - [4, 1] \n"
        "Id(26vG0) - Clamp(min: 1, max: -1.5, input: Id(0), activation_precision: Bf16) - [4, 1] \n"
        "Id(27vG0) - Clamp(min: 0.1, max: inf, input: Id(0), activation_precision: Bf16) - [4, 1] \n"
        "\n")


def test_recurrent_layers():
    g = NNIR()
    x = g.add_input([10, 16], B, M)
    g.add_lstm(x, ones(32, 16), ones(32, 8), False, None, None, None, None, False, B, M)
    y = g.add_input([4, 10, 16], B, M)
    g.add_lstm(y, ones(32, 16), ones(32, 8), True, ones(32), ones(32), ones(4, 8), np.zeros((4, 8), np.float32),
               True, B, M, True, True, "bi")
    g.add_lstm(y, ones(32, 16), ones(32, 8), False, None, None, ones(10, 8), None, False, B, M,
               streaming_transform_required=True)
    z = g.add_input([16], B, M)
    g.add_streaming_lstm(z, ones(32, 16), ones(32, 8), False, ones(32), None, ones(8), ones(8), B, M)
    h = g.add_input([3], B, M)
    g.add_lstm_cell(z, h, ones(32, 16), ones(32, 8), True, None, ones(32), B, M, "cell")
    assert text(g) == (
        "Inputs: [Id(0vG0), Id(2vG0), Id(5vG0), Id(7vG0)]\n"
        "Outputs: []\n"
        "Id(0vG0) - Input(model_input_index: 0, activation_precision: Bf16) - [10, 16] \n"
        "Id(1vG0) - Lstm(weights_ih: (32, 16), weights_hh: (32, 8), weight_precision: Bf16, bias_ih: None,"
        " bias_hh: None, input: Id(0), reverse: false, batch_first: false, streaming_transform_required: false)"
        " - [10, 8] \n"
        "Id(2vG0) - Input(model_input_index: 1, activation_precision: Bf16) - [4, 10, 16] \n"
        "Id(3vG0) - (bi) Lstm(weights_ih: (32, 16), weights_hh: (32, 8), weight_precision: E4M3, bias_ih: 32,"
        " bias_hh: 32, input: Id(2), reverse: true, batch_first: true, streaming_transform_required: true)"
        " - [4, 10, 8] \n"
        "Id(4vG0) - Lstm(weights_ih: (32, 16), weights_hh: (32, 8), weight_precision: Bf16, bias_ih: None,"
        " bias_hh: None, input: Id(2), reverse: false, batch_first: false, streaming_transform_required: true)"
        " - [4, 10, 8] \n"
        "Id(5vG0) - Input(model_input_index: 2, activation_precision: Bf16) - [16] \n"
        "Id(6vG0) - StreamingLstm(weights_ih: (32, 16), weights_hh: (32, 8), weight_precision: Bf16, bias_ih: 32,"
        " bias_hh: None, input: Id(5), cell_state_tag: None) - [8] \n"
        "Id(7vG0) - Input(model_input_index: 3, activation_precision: Bf16) - [3] \n"
        "Id(8vG0) - (cell) LstmCell(weights_ih: (32, 16), weights_hh: (32, 8), weight_precision: E4M3,"
        " bias_ih: None, bias_hh: 32, inputs: [Id(5vG0), Id(7vG0)], cell_state_tag: None, reset_cell_state: false)"
        " - [8] \n"
        "\n")


# ---- refused calls ----

def network():
    g = NNIR()
    ids = {
        "x": g.add_input([4, 8], B, M, "x"),      # 0
        "s": g.add_input([2, 4, 10], B, M),       # 1
        "v": g.add_input([16], B, M),             # 2
        "seq": g.add_input([10, 16], B, M),       # 3
        "b3": g.add_input([4, 10, 16], B, M),     # 4
        "m": g.add_input([2, 3], B, M),           # 5
        "n": g.add_input([4], B, M),              # 6
    }
    ids["buf"] = g.add_seq_buffer(ids["v"], 4, B, M)  # 7: shape (16, 4)
    ids["scan"] = g.add_scan([ids["m"]], scan_body(), [np.zeros(3, np.float32)], [0], [0], M)  # 8: shape (2,)
    return g, ids


F32_REFUSALS = {
    "add_linear": (lambda g, i: g.add_linear(ones(3, 5), False, None, i["x"], F, M), "Linear"),
    "add_matmul": (lambda g, i: g.add_matmul(i["x"], i["x"], False, F, M), "MatMul"),
    "add_conv1d": (lambda g, i: g.add_conv1d(ones(6, 4, 3), False, None, 1, 1, i["s"], F, M), "Conv1d"),
    "add_non_streaming_conv1d": (lambda g, i: g.add_non_streaming_conv1d(ones(6, 4, 3), False, None, 1, 1, 1,
                                                                         i["s"], F, M), "NonStreamingConv1d"),
    "add_streaming_conv1d": (lambda g, i: g.add_streaming_conv1d(i["s"], ones(6, 4, 3), False, None, 1, 1, F, M),
                             "StreamingConv1d"),
    "add_layernorm": (lambda g, i: g.add_layernorm([8], None, None, 1e-5, i["x"], F, M), "LayerNorm"),
    "add_rmsnorm": (lambda g, i: g.add_rmsnorm([8], None, 1e-5, i["x"], F, M), "RMSNorm"),
    "add_reducesum": (lambda g, i: g.add_reducesum(i["x"], 1, True, F, M), "ReduceSum"),
    "add_lstm": (lambda g, i: g.add_lstm(i["x"], ones(10, 8), ones(8, 2), False, None, None, None, None, False, F, M),
                 "LSTM"),
    "add_lstm_cell": (lambda g, i: g.add_lstm_cell(i["x"], i["x"], ones(32, 8), ones(32, 8), False, None, None, F, M),
                      "LSTMCell"),
    "add_streaming_lstm": (lambda g, i: g.add_streaming_lstm(i["v"], ones(32, 16), ones(32, 8), False, None, None,
                                                             None, None, F, M), "StreamingLstm"),
    "add_sigmoid": (lambda g, i: g.add_sigmoid(i["x"], F, M), "sigmoid"),
    "add_softplus": (lambda g, i: g.add_softplus(i["x"], F, M), "softplus"),
    "add_gelu": (lambda g, i: g.add_gelu(i["x"], F, M), "gelu"),
    "add_silu": (lambda g, i: g.add_silu(i["x"], F, M), "SiLU"),
    "add_tanh": (lambda g, i: g.add_tanh(i["x"], F, M), "tanh"),
    "add_recip": (lambda g, i: g.add_recip(i["x"], F, M), "recip"),
    "add_rsqrt": (lambda g, i: g.add_rsqrt(i["x"], F, M), "rsqrt"),
    "add_pointwise div": (lambda g, i: g.add_pointwise("div", i["x"], i["s"], F, M), "division"),
}

# (call, exception type, exact message, or a regular expression when it
# starts with "~"). The call is made on the network above, which must stay
# unchanged.
REFUSALS = {
    # conversion comes first
    "float64 weight before precision": (
        lambda g, i: g.add_linear(np.ones((3, 8)), False, None, i["x"], F, M), TypeError,
        "argument 'weight': array of dtype 'float64' cannot be converted to an array of dtype 'float32'"),
    "lstm 1-D weight_hh": (
        lambda g, i: g.add_lstm(i["seq"], ones(32, 16), ones(32), False, None, None, None, None, False, F, M),
        TypeError, "argument 'weight_hh': array of 1 dimensions cannot be converted to an array of 2 dimensions"),
    "bad op and bad meta": (
        lambda g, i: g.add_pointwise("nope", i["x"], i["x"], B, None), TypeError,
        "argument 'meta': 'NoneType' object cannot be converted to 'NodeMeta'"),
    "squeeze dim omitted": (
        lambda g, i: g.add_squeeze(i["x"], number_format=B, meta=M), TypeError,
        "NNIR.add_squeeze() missing 1 required positional argument: 'dim'"),
    "concat tuple": (
        lambda g, i: g.add_concat((i["x"], i["x"]), 0, B, M), TypeError,
        "argument 'inputs': 'tuple' object cannot be converted to 'list'"),
    "concat non-Id item": (
        lambda g, i: g.add_concat([i["x"], 5], 0, B, M), TypeError, "'int' object cannot be converted to 'Id'"),
    "reducesum int keepdim": (
        lambda g, i: g.add_reducesum(i["x"], 1, 1, B, M), TypeError,
        "argument 'keepdim': 'int' object cannot be converted to 'bool'"),
    "gelu int approximate": (
        lambda g, i: g.add_gelu(i["x"], B, M, None, 1), TypeError,
        "argument 'approximate': 'int' object cannot be converted to 'bool'"),
    "clamp text bound": (
        lambda g, i: g.add_clamp("1", None, i["x"], B, M), TypeError, "argument 'min': must be real number, not str"),
    "lstm int reverse": (
        lambda g, i: g.add_lstm(i["seq"], ones(32, 16), ones(32, 8), False, None, None, None, None, 0, B, M),
        TypeError, "argument 'reverse': 'int' object cannot be converted to 'bool'"),
    "scan body not a network": (
        lambda g, i: g.add_scan([i["m"]], 5, [], [0], [0], M), TypeError,
        "argument 'body': 'int' object cannot be converted to 'NNIR'"),
    "unsqueeze negative axis": (
        lambda g, i: g.add_unsqueeze(i["x"], -1, B, M), OverflowError, "can't convert negative int to unsigned"),
    # the methods' own checks
    "maxpool zero kernel before padding": (
        lambda g, i: g.add_maxpool1d(i["s"], 0, 1, 1, 1, B, M), ValueError,
        "maxpool1d requires kernel_size, stride and dilation to be >= 1"),
    "maxpool zero stride": (
        lambda g, i: g.add_maxpool1d(i["s"], 2, 0, 0, 1, F, M), ValueError,
        "maxpool1d requires kernel_size, stride and dilation to be >= 1"),
    "maxpool zero dilation": (
        lambda g, i: g.add_maxpool1d(i["s"], 2, 1, 0, 0, B, M), ValueError,
        "maxpool1d requires kernel_size, stride and dilation to be >= 1"),
    "maxpool padding": (
        lambda g, i: g.add_maxpool1d(i["s"], 2, 1, 1, 1, B, M), ValueError,
        "maxpool1d with padding != 0 is not supported"),
    # the core's checks
    "concat of nothing": (
        lambda g, i: g.add_concat([], 0, B, M), RuntimeError, "~Caused by:\n    Cannot concat zero inputs$"),
    "empty slice": (
        lambda g, i: g.add_slice(i["x"], 2, 2, 0, B, M), RuntimeError,
        "~Caused by:\n    slice begin must be strictly less than its end$"),
    "slice beyond axis": (
        lambda g, i: g.add_slice(i["x"], 0, 9, 1, B, M), RuntimeError,
        r"~Caused by:\n    slice end 9 out of bounds for axis 1 on shape \[4, 8\] \(from input Id\(0\)\)$"),
    "pointwise unbroadcastable": (
        lambda g, i: g.add_pointwise("add", i["m"], i["n"], B, M), RuntimeError,
        r"~Caused by:\n    input shapes aren't broadcastable: input Id\(5\) has shape \[2, 3\] but input Id\(6\)"
        r" has shape \[4\]$"),
    "wherecmp unbroadcastable": (
        lambda g, i: g.add_wherecmp(i["x"], i["x"], i["m"], i["m"], B, M), RuntimeError,
        r"~^failed to add layer WhereCmp.*Caused by:\n    input shapes aren't broadcastable: input Id\(0\)"
        r" has shape \[4, 8\] but input Id\(5\) has shape \[2, 3\]$"),
    "layernorm weight": (
        lambda g, i: g.add_layernorm([8], ones(4), None, 1e-5, i["x"], B, M), RuntimeError,
        r"~^failed to add layer .*\n\nCaused by:\n    layernorm weight should match normalized_shape\. Expected"
        r" weight shape to be .*, but got \[4\]$"),
    "batchnorm variance": (
        lambda g, i: g.add_batchnorm(i["s"], ones(4), ones(3), ones(4), ones(4), 1e-5, B, M), RuntimeError,
        r"~Caused by:\n    input Id\(1\) has shape \[2, 4, 10\], but batchnorm variance has shape 3$"),
    "maxpool input too short": (
        lambda g, i: g.add_maxpool1d(i["s"], 6, 1, 0, 2, B, M), RuntimeError, "~^failed to add layer MaxPool1d"),
    "streaming conv window": (
        lambda g, i: g.add_streaming_conv1d(i["s"], ones(6, 4, 3), False, None, 2, 1, B, M), RuntimeError,
        r"~Caused by:\n    expected axis 2 to have size 5 but received shape \[2, 4, 10\] on input Id\(1\)$"),
    "lstm rows differ before divisibility": (
        lambda g, i: g.add_lstm(i["seq"], ones(10, 16), ones(8, 2), False, None, None, None, None, False, B, M),
        RuntimeError, "~Caused by:\n    LSTM weights_ih and weights_hh shapes must match$"),
    "lstm rows not divisible by 4": (
        lambda g, i: g.add_lstm(i["seq"], ones(10, 16), ones(10, 2), False, None, None, None, None, False, B, M),
        RuntimeError, "~Caused by:\n    LSTM weight shape output size must be divisible by 4$"),
    "lstm short bias_hh": (
        lambda g, i: g.add_lstm(i["seq"], ones(32, 16), ones(32, 8), False, ones(32), ones(31), None, None, False,
                                B, M), RuntimeError, "~Caused by:\n    LSTM bias_hh shape must match h_out$"),
    "lstm h0 batch": (
        lambda g, i: g.add_lstm(i["b3"], ones(32, 16), ones(32, 8), False, None, None, ones(10, 8), None, False, B, M,
                                batch_first=True), RuntimeError,
        r"~Caused by:\n    LSTM h0 batch dimension \(10\) must match input batch size \(4\)$"),
    "lstm c0 dimensions": (
        lambda g, i: g.add_lstm(i["b3"], ones(32, 16), ones(32, 8), False, None, None, None, ones(8), False, B, M),
        RuntimeError,
        r"~Caused by:\n    LSTM c0 must have 2 dimension\(s\) \(output ndim 3 minus sequence axis\), got 1$"),
    "lstm 1-D input": (
        lambda g, i: g.add_lstm(i["v"], ones(32, 16), ones(32, 8), False, None, None, None, None, False, B, M),
        RuntimeError, r"~Caused by:\n    expected input Id\(2\) to have ndim:2\|3 but got ndim=1$"),
    "streaming lstm h0 shape": (
        lambda g, i: g.add_streaming_lstm(i["v"], ones(32, 16), ones(32, 8), False, None, None, ones(16), None, B, M),
        RuntimeError, r"~Caused by:\n    StreamingLSTM h0 must match output shape \[8\]$"),
    "scan without inputs": (
        lambda g, i: g.add_scan([], scan_body(), [np.zeros(3, np.float32)], [], [0], M), RuntimeError,
        "~Caused by:\n    Scan must have at least one input$"),
    "scan axis count first": (
        lambda g, i: g.add_scan([i["m"], i["m"]], scan_body(), [], [0], [0], M), RuntimeError,
        "~Caused by:\n    Scan must have exactly one input axis per input$"),
    "scan body inputs": (
        lambda g, i: g.add_scan([i["m"]], scan_body(), [], [0], [0], M), RuntimeError,
        "~Caused by:\n    Scan body has 2 input nodes but expected 1 inputs and 0 states$"),
    "scan sequence lengths": (
        lambda g, i: g.add_scan([i["m"], i["x"]], scan_body(1), [], [0, 0], [0], M), RuntimeError,
        "~Caused by:\n    Scan inputs must all have the same sequence length$"),
    "scan index out of range": (
        lambda g, i: g.add_scan_index(i["scan"], 1, M), RuntimeError,
        r"~Caused by:\n    ScanIndex index 1 out of range of number of Scan outputs \(1\)$"),
    "seq index out of range": (
        lambda g, i: g.add_seq_index(i["buf"], 4, B, M), RuntimeError,
        r"~Caused by:\n    index 4 out of bounds for axis 1 on input shape \[16, 4\] from input Id\(7\)$"),
    "timestep drop too many": (
        lambda g, i: g.add_timestep_drop(i["seq"], 11, 0, B, M), RuntimeError,
        r"~Caused by:\n    cannot drop 11 timesteps on axis 0 with input shape \[10, 16\] from input Id\(3\)$"),
    "timestep drop axis": (
        lambda g, i: g.add_timestep_drop(i["seq"], 1, 2, B, M), RuntimeError,
        r"~Caused by:\n    axis 2 is out of bounds for input Id\(3\) with shape \[10, 16\]$"),
    "matmul of vectors": (
        lambda g, i: g.add_matmul(i["v"], i["v"], False, B, M), RuntimeError,
        "~Caused by:\n    MatMul of two 1D inputs not supported$"),
}
for _key, (_call, _word) in F32_REFUSALS.items():
    REFUSALS[f"f32 {_key}"] = (_call, ValueError, f"{_word} does not support f32 precision")
for _op in ["Add", "add ", "", "addd", "mu"]:
    REFUSALS[f"pointwise op {_op!r}"] = (
        lambda g, i, op=_op: g.add_pointwise(op, i["x"], i["x"], B, M), ValueError,
        'pointwise op must be one of "mul", "div", "add", "max", "min" or "sub"')


@pytest.mark.parametrize("call, exc, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_refused_calls(call, exc, message):
    g, ids = network()
    before = str(g)
    with pytest.raises(exc) as info:
        call(g, ids)
    assert type(info.value) is exc
    if message.startswith("~"):
        assert re.search(message[1:], str(info.value), re.S), str(info.value)
    else:
        assert str(info.value) == message
    assert str(g) == before
