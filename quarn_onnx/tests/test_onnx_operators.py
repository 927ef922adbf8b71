"""Operator translations: the layers each ONNX operator becomes (one network
text per behaviour), and every refusal of the translations."""
import numpy as np
import pytest
from onnx import TensorProto, helper

from onnx_models import init, inp, layers, load, model, node, op_model, refusal

X = inp("x", [2, 3])
BF = "{ activation_precision: Bf16 }"
IN = "(x) Input(model_input_index: 0, activation_precision: Bf16)"


def body(nnir):
    """The layers between the model input(s) and the output."""
    return [l for l in layers(nnir) if "Input(" not in l and "Output(" not in l]


def pw(op, a, b, shape="[2, 3]", name=""):
    prefix = f"({name}) " if name else ""
    return f"{prefix}Pointwise(op: {op}, inputs: (Id({a}), Id({b}))) - {shape}"


# ---- element-wise, comparison and clipping ----

@pytest.mark.parametrize("op", ["Add", "Sub", "Mul"])
def test_binary_operators(tmp_path, op):
    assert body(load(tmp_path, op_model(op, ["x", "x"], [X], name="n"))) == [pw(f"{op} {BF}", 0, 0, name="n")]


def test_div_by_an_initializer_multiplies_by_the_reciprocal(tmp_path):
    m = op_model("Div", ["x", "d"], [X], [init("d", [2.0, 0.0, -0.0])], name="d")
    assert body(load(tmp_path, m)) == ["(d) Constant(data: [3], expanded to: [3]) - [3]", pw(f"Mul {BF}", 0, 1, name="d")]
    m = model([node("Relu", ["x"], ["r"]), node("Div", ["x", "r"], ["y"])], [X], ["y"])
    assert body(load(tmp_path, m))[1] == pw("Div", 0, 1)


def test_min_and_max_are_balanced_trees(tmp_path):
    assert body(load(tmp_path, op_model("Max", ["x"], [X]))) == []
    five = body(load(tmp_path, op_model("Min", ["x"] * 5, [X], name="m")))
    assert five == [pw(f"Min {BF}", 0, 0, name="m"), pw(f"Min {BF}", 0, 0, name="m"), pw(f"Min {BF}", 1, 2, name="m"),
                    pw(f"Min {BF}", 3, 0, name="m")]
    three = model([node("Relu", ["x"], ["b"]), node("Neg", ["x"], ["c"]), node("Max", ["x", "b", "c"], ["y"])],
                  [X], ["y"])
    assert body(load(tmp_path, three))[-2:] == [pw(f"Max {BF}", 0, 1), pw(f"Max {BF}", 4, 3)]


def test_neg_and_relu(tmp_path):
    assert body(load(tmp_path, op_model("Neg", ["x"], [X], name="n"))) == [
        "(n) Constant(val: 0) - []", pw(f"Sub {BF}", 1, 0, name="n")]
    assert body(load(tmp_path, op_model("Relu", ["x"], [X]))) == [
        "Clamp(min: 0, max: None, input: Id(0), activation_precision: Bf16) - [2, 3]"]


@pytest.mark.parametrize("opset, ins, inits, attrs, bounds", [
    (10, ["x"], [], {"min": 0.5, "max": 1.5}, "min: 0.5, max: 1.5"),
    (13, ["x", "", "mx"], [init("mx", 6.0)], {}, "min: None, max: 6"),
    (13, ["x"], [], {}, "min: None, max: None"),
    (11, ["x", "mn"], [init("mn", [[6.0]])], {}, "min: 6, max: None"),
    (13, ["x", "mn", "mx"], [init("mn", 6.0), init("mx", 0.0)], {}, "min: 6, max: 0"),
])
def test_clip_bounds(tmp_path, opset, ins, inits, attrs, bounds):
    m = op_model("Clip", ins, [X], inits, opset=opset, **attrs)
    assert body(load(tmp_path, m)) == [f"Clamp({bounds}, input: Id(0), activation_precision: Bf16) - [2, 3]"]


@pytest.mark.parametrize("cmp, cmp_ids, select_ids", [
    ("GreaterOrEqual", (0, 1), (0, 1)),
    ("Greater", (1, 0), (1, 0)),
    ("LessOrEqual", (1, 0), (0, 1)),
    ("Less", (0, 1), (1, 0)),
])
def test_where_over_each_comparison(tmp_path, cmp, cmp_ids, select_ids):
    # Comparison of a and b choosing between a and b: [A, B, X, Y] are ids 0, 1, 0, 1.
    m = model([node(cmp, ["a", "b"], ["c"]), node("Where", ["c", "a", "b"], ["y"])], [inp("a", [2]), inp("b", [2])], ["y"])
    assert body(load(tmp_path, m)) == [
        f"WhereCmp(op: Sub {BF}, cmp: (Id({cmp_ids[0]}), Id({cmp_ids[1]})), "
        f"select: (Id({select_ids[0]}), Id({select_ids[1]}))) - [2]"]


def test_two_wheres_share_one_comparison(tmp_path):
    m = model([node("Less", ["a", "b"], ["c"]), node("Where", ["c", "a", "b"], ["y"]),
               node("Where", ["c", "b", "a"], ["z"])], [inp("a", [2]), inp("b", [2])], ["y", "z"])
    assert body(load(tmp_path, m)) == [
        f"WhereCmp(op: Sub {BF}, cmp: (Id(0), Id(1)), select: (Id(1), Id(0))) - [2]",
        f"WhereCmp(op: Sub {BF}, cmp: (Id(0), Id(1)), select: (Id(0), Id(1))) - [2]"]


# ---- Gemm, MatMul, Gather, Concat, reductions, Conv ----

def test_gemm_with_transposed_initializer_and_bias(tmp_path):
    m = op_model("Gemm", ["x", "W", "b"], [inp("x", [1, 4])], [init("W", np.arange(12).reshape(3, 4)), init("b", [1, 2, 3])],
                 name="fc", transB=1, alpha=1.0)
    assert body(load(tmp_path, m)) == [
        "(b) Constant(data: [3], expanded to: [3]) - [3]",
        "(W) Constant(data: [4, 3], expanded to: [4, 3]) - [4, 3]",
        "(fc) MatMul(Id(0), Id(2), weight_precision: Bf16) - [1, 3]",
        pw(f"Add {BF}", 3, 1, "[1, 3]", "fc")]


def test_gemm_transposes_a_computed_operand_with_a_layer(tmp_path):
    m = model([node("Relu", ["x"], ["r"]), node("Gemm", ["r", "W"], ["y"], name="g", transA=1, transB=2)],
              [inp("x", [4, 1])], ["y"], [init("W", np.arange(12).reshape(4, 3))])
    assert body(load(tmp_path, m))[-2:] == [
        "(g) Transpose(input: Id(2), dims: (0, 1), activation_precision: Bf16) - [1, 4]",
        "(g) MatMul(Id(3), Id(1), weight_precision: Bf16) - [1, 3]"]


def test_matmul_of_two_computed_operands(tmp_path):
    m = op_model("MatMul", ["a", "b"], [inp("a", [2, 3]), inp("b", [3, 4])])
    assert body(load(tmp_path, m)) == ["MatMul(Id(0), Id(1), weight_precision: Bf16) - [2, 4]"]


def test_gather_scalar_and_list(tmp_path):
    m = op_model("Gather", ["x", "i"], [inp("x", [2, 5])], [init("i", -1, np.int64)], axis=1)
    assert body(load(tmp_path, m)) == [
        "Slice(slice: Index { ix: 4 }, axis: 1, input: Id(0), activation_precision: Bf16) - [2, 1]",
        "Squeeze(dim: Some(1), input: Id(1), activation_precision: Bf16) - [2]"]
    m = op_model("Gather", ["x", "i"], [inp("x", [3, 2])], [init("i", [0, 2, -1], np.int32)])
    assert body(load(tmp_path, m)) == [
        "Slice(slice: Slice { begin: 0, end: 1 }, axis: 0, input: Id(0), activation_precision: Bf16) - [1, 2]",
        "Slice(slice: Slice { begin: 2, end: 3 }, axis: 0, input: Id(0), activation_precision: Bf16) - [1, 2]",
        "Slice(slice: Slice { begin: 2, end: 3 }, axis: 0, input: Id(0), activation_precision: Bf16) - [1, 2]",
        "Concat(dim: 0, inputs: [Id(1), Id(2), Id(3)], activation_precision: Bf16) - [3, 2]"]


def test_concat_axis(tmp_path):
    three = inp("x", [2, 3, 4])
    assert body(load(tmp_path, op_model("Concat", ["x", "x"], [three])))[0].startswith("Concat(dim: 0,")
    assert body(load(tmp_path, op_model("Concat", ["x", "x"], [three], axis=-1))) == [
        "Concat(dim: 2, inputs: [Id(0), Id(0)], activation_precision: Bf16) - [2, 3, 8]"]


def reduce_sums(nnir):
    return [l[len("ReduceSum("):l.rindex(") - ")] for l in body(nnir) if l.startswith("ReduceSum")]


@pytest.mark.parametrize("opset, ins, inits, attrs, sums", [
    (13, ["x", "a"], [init("a", [-1, 0], np.int64)], {"keepdims": 0},
     ["input: Id(0), dim: 2, keepdim: false", "input: Id(1), dim: 0, keepdim: false"]),
    (13, ["x", "a"], [init("a", [], np.int64)], {}, []),
    (13, ["x", "a"], [init("a", [], np.int64)], {"noop_with_empty_axes": 1}, []),
    (13, ["x", "a"], [init("a", [], np.int64)], {"noop_with_empty_axes": 0},
     ["input: Id(0), dim: 2, keepdim: true", "input: Id(1), dim: 1, keepdim: true",
      "input: Id(2), dim: 0, keepdim: true"]),
    (11, ["x"], [], {"axes": [1, 1], "keepdims": 1},
     ["input: Id(0), dim: 1, keepdim: true", "input: Id(1), dim: 1, keepdim: true"]),
    (11, ["x"], [], {"axes": []}, []),
])
def test_reduce_sum_axes(tmp_path, opset, ins, inits, attrs, sums):
    m = op_model("ReduceSum", ins, [inp("x", [2, 3, 4])], inits, opset=opset, **attrs)
    assert reduce_sums(load(tmp_path, m)) == sums


def test_reduce_mean_multiplies_by_the_count(tmp_path):
    m = op_model("ReduceMean", ["x"], [X], opset=17, name="r", axes=[1])
    assert body(load(tmp_path, m)) == [
        "(r) ReduceSum(input: Id(0), dim: 1, keepdim: true) - [2, 1]",
        "(r) Constant(val: [[0.33333334]]) - [2, 1]",
        pw(f"Mul {BF}", 1, 2, "[2, 1]", "r")]
    m = op_model("ReduceMean", ["x"], [X], axes=[])
    assert body(load(tmp_path, m)) == ["Constant(val: [[1]]) - [2, 3]", pw(f"Mul {BF}", 0, 1)]
    m = op_model("ReduceMean", ["x"], [inp("x", [2, 3, 4])], axes=[0, -1], keepdims=0)
    assert body(load(tmp_path, m))[2] == "Constant(val: [0.125]) - [3]"


def test_conv_is_a_causal_conv1d(tmp_path):
    w, b = init("w", np.arange(96).reshape(8, 4, 3)), init("b", np.arange(8))
    m = op_model("Conv", ["x", "w", "b"], [inp("x", [1, 4, 10])], [w, b], name="c", dilations=[2], pads=[4, 0])
    assert body(load(tmp_path, m)) == [
        "(c) Conv1d(weight: (8, 4, 3), weight_precision: Bf16, bias: 8, dilation: 2, groups: 1, input: Id(0)) - [1, 8, 10]"]
    computed_bias = model([node("Relu", ["b"], ["rb"]), node("Conv", ["x", "w", "rb"], ["y"], dilations=[1],
                                                               pads=[2, 0], group=2, strides=[1])],
                          [inp("x", [1, 8, 10]), inp("b", [8])], ["y"], [w])
    assert body(load(tmp_path, computed_bias))[-1] == (
        "Conv1d(weight: (8, 4, 3), weight_precision: Bf16, bias: None, dilation: 1, groups: 2, input: Id(0)) - [1, 8, 10]")


# ---- activations and powers ----

@pytest.mark.parametrize("op, text", [
    ("Reciprocal", "Recip"), ("Exp", f"Exp {BF}"), ("Tanh", "Tanh"), ("Sigmoid", "Sigmoid"), ("Softplus", "Softplus"),
])
def test_unary_activations(tmp_path, op, text):
    assert body(load(tmp_path, op_model(op, ["x"], [X], name="u"))) == [pw(text, 0, 0, name="u")]


def test_sqrt_is_the_reciprocal_of_the_reciprocal_square_root(tmp_path):
    m = model([node("Sqrt", ["x"], ["s"], name="s"), node("Relu", ["s"], ["y"])], [X], ["y"])
    assert body(load(tmp_path, m))[:2] == [pw("RecipSqrt", 0, 0, name="s"), pw("Recip", 1, 1, name="s")]
    assert body(load(tmp_path, m))[2].endswith("input: Id(2), activation_precision: Bf16) - [2, 3]")


@pytest.mark.parametrize("attrs, approximate", [
    ({"approximate": "tanh"}, "true"), ({"approximate": "none"}, "false"), ({"approximate": "TANH"}, "false"), ({}, "false"),
])
def test_gelu(tmp_path, attrs, approximate):
    assert body(load(tmp_path, op_model("Gelu", ["x"], [X], **attrs))) == [
        pw(f"Gelu {{ approximate: {approximate} }}", 0, 0)]


@pytest.mark.parametrize("opset, attrs, sums", [
    (13, {}, ["input: Id(1), dim: 2, keepdim: true"]),
    (11, {}, ["input: Id(1), dim: 2, keepdim: true", "input: Id(2), dim: 1, keepdim: true"]),
    (11, {"axis": -1}, ["input: Id(1), dim: 2, keepdim: true"]),
    (13, {"axis": 0}, ["input: Id(1), dim: 0, keepdim: true"]),
])
def test_softmax_sums(tmp_path, opset, attrs, sums):
    nnir = load(tmp_path, op_model("Softmax", ["x"], [inp("x", [2, 3, 4])], opset=opset, **attrs))
    b = body(nnir)
    assert b[0] == pw(f"Exp {BF}", 0, 0, "[2, 3, 4]")
    assert reduce_sums(nnir) == sums
    assert b[-1] == pw("Div", 1, len(sums) + 1, "[2, 3, 4]")


@pytest.mark.parametrize("x_shape, power, target", [
    ([4, 8], np.float32(2.0), "[4, 8]"),
    ([2, 1], [2.0, 2.0, 2.0], "[2, 3]"),
    ([2, 1], np.zeros((0,), np.float32), "[2, 0]"),
])
def test_pow_squares(tmp_path, x_shape, power, target):
    m = op_model("Pow", ["x", "p"], [inp("x", x_shape)], [init("p", power)], name="p")
    assert body(load(tmp_path, m)) == [
        f"(p) Broadcast(input: Id(0), shape: {target}, activation_precision: Bf16) - {target}",
        pw(f"Mul {BF}", 1, 1, target, "p")]


# ---- shape operators ----

def transposes(nnir):
    return [l.split("dims: ")[1].split(")")[0] + ")" for l in body(nnir)]


@pytest.mark.parametrize("shape, perm, swaps", [
    ([2, 3, 4], [0, 1, 2], []),
    ([2, 3, 4], None, ["(0, 2)"]),
    ([2, 3, 4, 5], None, ["(0, 3)", "(1, 2)"]),
    ([2], None, []),
    ([2, 3, 4, 5], [0, 2, 1, 3], ["(1, 2)"]),
    ([2, 3, 4], [1, 2, 0], ["(0, 1)", "(1, 2)"]),
    ([2, 3, 4], [2, 0, 1], ["(0, 2)", "(1, 2)"]),
])
def test_transpose_as_swaps(tmp_path, shape, perm, swaps):
    attrs = {} if perm is None else {"perm": perm}
    assert transposes(load(tmp_path, op_model("Transpose", ["x"], [inp("x", shape)], **attrs))) == swaps


@pytest.mark.parametrize("opset, ins, inits, attrs, dims", [
    (13, ["x", "a"], [init("a", [0, 2], np.int64)], {}, ["Some(2)", "Some(0)"]),
    (13, ["x", "a"], [init("a", [-1], np.int64)], {}, ["Some(2)"]),
    (13, ["x"], [], {}, ["None"]),
    (11, ["x"], [], {"axes": [0]}, ["Some(0)"]),
    (11, ["x"], [], {}, ["None"]),
    (13, ["x", "a"], [init("a", [], np.int64)], {}, []),
])
def test_squeeze_axes(tmp_path, opset, ins, inits, attrs, dims):
    nnir = load(tmp_path, op_model("Squeeze", ins, [inp("x", [1, 3, 1])], inits, opset=opset, **attrs))
    assert [l.split("dim: ")[1].split(",")[0] for l in body(nnir)] == dims


def test_unsqueeze_positions(tmp_path):
    m = op_model("Unsqueeze", ["x"], [X], opset=11, axes=[0, 3])
    assert body(load(tmp_path, m)) == [
        "Unsqueeze(dim: 0, input: Id(0), activation_precision: Bf16) - [1, 2, 3]",
        "Unsqueeze(dim: 3, input: Id(1), activation_precision: Bf16) - [1, 2, 3, 1]"]
    m = op_model("Unsqueeze", ["x", "a"], [X], [init("a", [1], np.int64)])
    assert body(load(tmp_path, m)) == ["Unsqueeze(dim: 1, input: Id(0), activation_precision: Bf16) - [2, 1, 3]"]


def slices(nnir):
    return [l.split("Slice { ")[1].split(" }")[0] + " axis " + l.split("axis: ")[1].split(",")[0] for l in body(nnir)]


I64 = np.int64


@pytest.mark.parametrize("opset, ins, inits, attrs, cuts", [
    (13, ["x", "s", "e", "a"], [init("s", [1], I64), init("e", [-1], I64), init("a", [1], I64)], {},
     ["begin: 1, end: 9 axis 1"]),
    (13, ["x", "s", "e", "a"], [init("s", [1], I64), init("e", [2**63 - 1], I64), init("a", [-1], I64)], {},
     ["begin: 1, end: 10 axis 1"]),
    (13, ["x", "s", "e", "a"], [init("s", [-20], I64), init("e", [3], I64), init("a", [1], I64)], {},
     ["begin: 0, end: 3 axis 1"]),
    (13, ["x", "s", "e"], [init("s", [0, 2], I64), init("e", [3, 5], I64)], {},
     ["begin: 0, end: 3 axis 0", "begin: 2, end: 5 axis 1"]),
    (13, ["x", "s", "e", "", "st"], [init("s", [1], I64), init("e", [3], I64), init("st", [1], I64)], {},
     ["begin: 1, end: 3 axis 0"]),
    (9, ["x"], [], {"starts": [1, 0], "ends": [3, 4], "axes": [1]}, ["begin: 1, end: 3 axis 1"]),
])
def test_slice_bounds(tmp_path, opset, ins, inits, attrs, cuts):
    m = op_model("Slice", ins, [inp("x", [4, 10])], inits, opset=opset, **attrs)
    assert slices(load(tmp_path, m)) == cuts


def test_expand_broadcasts(tmp_path):
    m = op_model("Expand", ["x", "s"], [inp("x", [3, 1])], [init("s", [2, 1, 4], I64)])
    assert body(load(tmp_path, m)) == ["Broadcast(input: Id(0), shape: [2, 3, 4], activation_precision: Bf16) - [2, 3, 4]"]


@pytest.mark.parametrize("shape, attrs, result", [
    ([0, -1], {}, "[2, 12]"),
    ([-1], {}, "[24]"),
    ([4, 0, -1], {}, "[4, 3, 2]"),
    ([2, 3, 4], {"allowzero": 1}, "[2, 3, 4]"),
])
def test_reshape_lengths(tmp_path, shape, attrs, result):
    m = op_model("Reshape", ["x", "s"], [inp("x", [2, 3, 4])], [init("s", shape, I64)], **attrs)
    assert body(load(tmp_path, m)) == [f"Reshape(input: Id(0), shape: {result}, activation_precision: Bf16) - {result}"]


# ---- normalisation ----

def test_batch_normalization(tmp_path):
    params = [init(n, [1.0, 2.0, 3.0]) for n in ("s", "b", "m", "v")]
    m = op_model("BatchNormalization", ["x", "s", "b", "m", "v"], [inp("x", [2, 3, 4])], params, momentum=0.9)
    assert body(load(tmp_path, m)) == [
        "BatchNorm(mean/var/gamma/beta shape: 3, epsilon: 0.00001, input: Id(0)) - [2, 3, 4]"]
    m = op_model("BatchNormalization", ["x", "s", "b", "m", "v"], [inp("x", [2, 3, 4])], params, epsilon=0.001)
    assert "epsilon: 0.001," in body(load(tmp_path, m))[0]


@pytest.mark.parametrize("attrs, normalized", [
    ({}, [8]), ({"axis": 1}, [5, 8]), ({"axis": -3}, [2, 5, 8]), ({"stash_type": 0}, [8]),
])
def test_layer_normalization(tmp_path, attrs, normalized):
    shape = str(normalized)
    m = op_model("LayerNormalization", ["x", "s", "b"], [inp("x", [2, 5, 8])],
                 [init("s", np.ones(normalized)), init("b", np.zeros(normalized))], **attrs)
    assert body(load(tmp_path, m)) == [
        f"LayerNorm(normalized_shape: {shape}, weight: Some({shape}), bias: Some({shape}), epsilon: 1e-5, input: Id(0))"
        " - [2, 5, 8]"]
    m = op_model("LayerNormalization", ["x", "s"], [inp("x", [2, 5, 8])], [init("s", np.ones(normalized))], **attrs)
    assert "bias: None" in body(load(tmp_path, m))[0]


# ---- LSTM ----

def lstm_model(direction="forward", extra=(), inits=(), x_shape=(5, 1, 3), hidden=2, dirs=1, **attrs):
    base = [init("W", np.ones((dirs, 4 * hidden, x_shape[-1]))), init("R", np.ones((dirs, 4 * hidden, hidden)))]
    return op_model("LSTM", ["x", "W", "R", *extra], [inp("x", list(x_shape))], base + list(inits), name="l",
                    hidden_size=hidden, direction=direction, **attrs)


LSTM_FWD = ("(l) Lstm(weights_ih: (8, 3), weights_hh: (8, 2), weight_precision: Bf16, bias_ih: {b}, bias_hh: {b}, "
            "input: Id(0), reverse: {r}, batch_first: false, streaming_transform_required: false) - [5, 1, 2]")


@pytest.mark.parametrize("direction, reverse", [("forward", "false"), ("reverse", "true")])
def test_lstm_one_direction(tmp_path, direction, reverse):
    assert body(load(tmp_path, lstm_model(direction))) == [
        LSTM_FWD.format(b="None", r=reverse),
        "(l) Unsqueeze(dim: 1, input: Id(1), activation_precision: Bf16) - [5, 1, 1, 2]"]


def test_lstm_bidirectional_with_every_optional_input(tmp_path):
    inits = [init("B", np.ones((2, 16))), init("sl", [5], np.int32), init("h", np.ones((2, 1, 2))),
             init("c", np.ones((2, 1, 2))), init("P", [[0.0, -0.0, 0.0] * 2] * 2)]
    m = lstm_model("bidirectional", ["B", "sl", "h", "c", "P"], inits, dirs=2, activations=["Sigmoid", "Tanh", "Tanh"],
                   input_forget=0)
    assert body(load(tmp_path, m)) == [
        LSTM_FWD.format(b="8", r="false"), LSTM_FWD.format(b="8", r="true"),
        "(l) Unsqueeze(dim: 1, input: Id(1), activation_precision: Bf16) - [5, 1, 1, 2]",
        "(l) Unsqueeze(dim: 1, input: Id(2), activation_precision: Bf16) - [5, 1, 1, 2]",
        "(l) Concat(dim: 1, inputs: [Id(3), Id(4)], activation_precision: Bf16) - [5, 2, 1, 2]"]


# ---- refusals ----

def where_of(cond_node, inputs=(X,), inits=()):
    return model([cond_node, node("Where", ["c", "x", "x"], ["y"])], list(inputs), ["y"], list(inits))


def with_b(shape):
    return lstm_model(extra=["B"], inits=[init("B", np.ones(shape))])


F64 = np.float64

REFUSALS = [
    # element-wise
    ("Add one input", op_model("Add", ["x"], [X]), "expected 2 inputs for pointwise node, but found 1"),
    ("Mul three inputs", op_model("Mul", ["x"] * 3, [X]), "expected 2 inputs for pointwise node, but found 3"),
    ("Div computed, three inputs", model([node("Relu", ["x"], ["r"]), node("Div", ["x", "r", "r"], ["y"])], [X], ["y"]),
     "expected 2 inputs for pointwise node, but found 3"),
    ("Div one input", op_model("Div", ["x"], [X]), "Div node needs at least 2 input(s), but found 1"),
    ("Div by int64", op_model("Div", ["x", "d"], [X], [init("d", [2], I64)]),
     "Tensor does not contain correct data-type for conversion. expected: Float, got: 7"),
    ("Min none", op_model("Min", [], [X]), "Min node needs at least 1 input(s), but found 0"),
    ("Relu none", op_model("Relu", [], [X]), "Relu node needs at least 1 input(s), but found 0"),
    ("Clip opset 10 min only", op_model("Clip", ["x"], [X], opset=10, min=0.0), "no attribute max found on Clip node"),
    ("Clip opset 10 max only", op_model("Clip", ["x"], [X], opset=10, max=1.0), "no attribute min found on Clip node"),
    ("Clip opset 10 int max", op_model("Clip", ["x"], [X], opset=10, max=1), "attribute max must be a float"),
    ("Clip computed min", model([node("Relu", ["x"], ["r"]), node("Clip", ["x", "r"], ["y"])], [X], ["y"]),
     "Clip input min must be an initializer or Empty"),
    ("Clip computed max", op_model("Clip", ["x", "", "x"], [X]), "Clip input max must be an initializer or Empty"),
    ("Clip two-value min", op_model("Clip", ["x", "m"], [X], [init("m", [1.0, 2.0])]),
     "expected a single element, but found 2"),
    ("Where on an input", op_model("Where", ["x", "x", "x"], [X]), "Where condition node must be an Op node"),
    ("Where on an initializer", op_model("Where", ["w", "x", "x"], [X], [init("w", [1.0])]),
     "Where condition node must be an Op node"),
    ("Where on three inputs", where_of(node("Greater", ["x", "x", "x"], ["c"])),
     "Expected Where comparison node to have 2 inputs, but found 3"),
    ("Where on Add", where_of(node("Add", ["x", "x"], ["c"])),
     "Unsupported Where condition node: expected 'Greater', 'Less', 'GreaterOrEqual' or 'LessOrEqual' but found Add"),
    ("Where two inputs", model([node("Less", ["x", "x"], ["c"]), node("Where", ["c", "x"], ["y"])], [X], ["y"]),
     "Where node needs at least 3 input(s), but found 2"),
    ("comparison read by Add",
     model([node("Greater", ["x", "x"], ["c"]), node("Where", ["c", "x", "x"], ["w"]), node("Add", ["c", "w"], ["y"])],
           [X], ["y"]),
     "Greater node can only be used by Where nodes, but found a Add node"),
    # Gemm, MatMul, Gather, Concat, reductions, Conv
    ("Gemm computed operands", op_model("Gemm", ["x", "x"], [X]), "Gemm input A or B must be an initializer"),
    ("Gemm alpha", op_model("Gemm", ["x", "W"], [X], [init("W", np.ones((3, 2)))], alpha=0.5),
     "Gemm alpha attribute must be 1.0"),
    ("Gemm beta", op_model("Gemm", ["W", "x"], [X], [init("W", np.ones((3, 2)))], alpha=1.0, beta=2.0),
     "Gemm beta attribute must be 1.0 "),
    ("Gemm absent bias", op_model("Gemm", ["x", "W", ""], [X], [init("W", np.ones((3, 2)))]),
     "Empty node as non-optional input"),
    ("MatMul three", op_model("MatMul", ["x", "x", "x"], [X]), "expected 2 inputs for MatMul node, but found 3"),
    ("Gather computed indices", op_model("Gather", ["x", "x"], [X]), "Gather input indices must be an initializer"),
    ("Gather 2-D indices", op_model("Gather", ["x", "i"], [X], [init("i", np.zeros((2, 3)), I64)]),
     "indices must be a 1D tensor, got shape [2, 3]"),
    ("Gather float indices", op_model("Gather", ["x", "i"], [X], [init("i", [0.0])]),
     "Tensor does not contain correct data-type for conversion. expected: Int32, got: 1"),
    ("Gather index out of range", op_model("Gather", ["x", "i"], [X], [init("i", [0, 3], I64)], axis=1),
     "index must be in the range [-3, 2]"),
    ("Concat none", op_model("Concat", [], [X]), "Concat node needs at least 1 input(s), but found 0"),
    ("Concat axis", op_model("Concat", ["x", "x"], [X], axis=2), "index must be in the range [-2, 1]"),
    ("ReduceSum computed axes", op_model("ReduceSum", ["x", "x"], [X]), "ReduceSum input axes must be an initializer"),
    ("ReduceSum no axes input", op_model("ReduceSum", ["x"], [X]), "ReduceSum node needs at least 2 input(s), but found 1"),
    ("ReduceSum attribute road", op_model("ReduceSum", ["x"], [X], opset=11), "axes attribute must be present (no default)"),
    ("ReduceMean attribute road", op_model("ReduceMean", ["x"], [X]), "axes attribute must be present (no default)"),
    ("ReduceSum float axes", op_model("ReduceSum", ["x", "a"], [X], [init("a", [1.0])]),
     "Tensor does not contain correct data-type for conversion. expected: Int64, got: 1"),
    ("Conv computed weight", op_model("Conv", ["x", "x"], [X]), "Conv weight must be a constant"),
    ("Conv 2-D weight", op_model("Conv", ["x", "w"], [X], [init("w", np.ones((2, 2)))]),
     "Conv weight must be a 3D tensor, but found shape [2, 2]"),
    ("Conv no dilations", op_model("Conv", ["x", "w"], [X], [init("w", np.ones((2, 2, 3)))], pads=[2, 0]),
     "Expected Conv node to have dilations attribute"),
    ("Conv 2-D dilations", op_model("Conv", ["x", "w"], [X], [init("w", np.ones((2, 2, 3)))], dilations=[1, 1]),
     "Conv dilations must be a single value - currently only Conv1d is supported"),
    ("Conv zero dilation", op_model("Conv", ["x", "w"], [X], [init("w", np.ones((2, 2, 3)))], dilations=[0]),
     "Conv dilations must be >= 1, found dilations = [0]"),
    ("Conv group 0", op_model("Conv", ["x", "w"], [X], [init("w", np.ones((2, 2, 3)))], dilations=[1], group=0),
     "Conv group must be >= 1"),
    ("Conv stride 2", op_model("Conv", ["x", "w"], [X], [init("w", np.ones((2, 2, 3)))], dilations=[1], strides=[2],
                               auto_pad="SAME_UPPER"),
     "Only stride 1 on each spatial axis is supported for Conv layers, found strides = [2]"),
    ("Conv no pads", op_model("Conv", ["x", "w"], [X], [init("w", np.ones((2, 2, 3)))], dilations=[1]),
     "Expected pads attribute on Conv since auto_pad == NOTSET"),
    ("Conv VALID", op_model("Conv", ["x", "w"], [X], [init("w", np.ones((2, 2, 3)))], dilations=[1], auto_pad="VALID"),
     "Conv nodes must be padded on the time axis on the left, but auto_pad = VALID"),
    ("Conv SAME_LOWER", op_model("Conv", ["x", "w"], [X], [init("w", np.ones((2, 2, 3)))], dilations=[1],
                                 auto_pad="SAME_LOWER"),
     "Only auto_pad = NOTSET is supported for Conv nodes, found auto_pad = SAME_LOWER"),
    ("Conv symmetric pads", op_model("Conv", ["x", "w"], [X], [init("w", np.ones((8, 4, 3)))], dilations=[2], pads=[2, 2]),
     "Conv nodes must be left-padded on the time axis Expected pads to be [4, 0], but found pads = [2, 2]"),
    # activations and powers
    ("Exp none", op_model("Exp", [], [X]), "Exp node needs at least 1 input(s), but found 0"),
    ("Gelu int approximate", op_model("Gelu", ["x"], [X], approximate=1), "attribute approximate must be a string"),
    ("Softmax axis", op_model("Softmax", ["x"], [inp("x", [2, 3, 4])], axis=3), "index must be in the range [-3, 2]"),
    ("Pow computed", model([node("Relu", ["x"], ["r"]), node("Pow", ["x", "r"], ["y"])], [X], ["y"]),
     "Pow is currently not supported for variable powers"),
    ("Pow absent", op_model("Pow", ["x", ""], [X]), "Pow is currently not supported for variable powers"),
    ("Pow one input", op_model("Pow", ["x"], [X]), "Pow node needs at least 2 input(s), but found 1"),
    ("Pow int64", op_model("Pow", ["x", "p"], [X], [init("p", 2, I64)]), "Could not convert Pow power to tensor(float)"),
    ("Pow cube", op_model("Pow", ["x", "p"], [X], [init("p", 3.0)]), "Pow is currently only supported for squaring"),
    ("Pow NaN", op_model("Pow", ["x", "p"], [X], [init("p", [2.0, np.nan])]),
     "Pow is currently only supported for squaring"),
    ("Pow shapes", op_model("Pow", ["x", "p"], [X], [init("p", [2.0, 2.0])]),
     "Pow input shape [2, 3] cannot be broadcast with the exponent shape [2]"),
    # shape operators
    ("Transpose duplicate", op_model("Transpose", ["x"], [X], perm=[0, 0]),
     "axis_to_move must be >= seq_axis, because the previous axes have already been moved, and perm cannot contain "
     "duplicates"),
    ("Transpose axis 5", op_model("Transpose", ["x"], [X], perm=[0, 5]), "axis must exist in axis_locations"),
    ("Transpose axis -1", op_model("Transpose", ["x"], [X], perm=[0, -1]), "axis must exist in axis_locations"),
    ("Transpose short perm", op_model("Transpose", ["x"], [inp("x", [2, 3, 4])], perm=[1, 0]),
     "Transposes must transform axis_locations into perm"),
    ("Squeeze computed axes", op_model("Squeeze", ["x", "x"], [X]), "Squeeze axes must be an initializer"),
    ("Squeeze absent axes", op_model("Squeeze", ["x", ""], [X]), "Squeeze axes must be an initializer"),
    ("Squeeze axis", op_model("Squeeze", ["x"], [X], opset=11, axes=[2]), "index must be in the range [-2, 1]"),
    ("Unsqueeze computed axes", op_model("Unsqueeze", ["x", "x"], [X]), "Unsqueeze axes must be an initializer"),
    ("Unsqueeze without axes input", op_model("Unsqueeze", ["x"], [X]),
     "Unsqueeze node needs at least 2 input(s), but found 1"),
    ("Unsqueeze without axes", op_model("Unsqueeze", ["x"], [X], opset=11), "Unsqueeze axes must be present"),
    ("Slice computed starts", op_model("Slice", ["x", "x", "x"], [X]), "Slice starts must be an initializer"),
    ("Slice computed ends", op_model("Slice", ["x", "s", "x"], [X], [init("s", [0], I64)]),
     "Slice ends must be an initializer"),
    ("Slice computed axes", op_model("Slice", ["x", "s", "s", "x"], [X], [init("s", [0], I64)]),
     "Slice axes must be an initializer"),
    ("Slice computed steps", op_model("Slice", ["x", "s", "s", "", "x"], [X], [init("s", [0], I64)]),
     "Slice steps must be an initializer or Empty"),
    ("Slice no starts", op_model("Slice", ["x"], [X], opset=9, ends=[1]), "Slice starts must be present"),
    ("Slice no ends", op_model("Slice", ["x"], [X], opset=9, starts=[1]), "Slice ends must be present"),
    ("Slice step 2", op_model("Slice", ["x", "s", "e", "a", "t"], [X],
                              [init("s", [0], I64), init("e", [2], I64), init("a", [1], I64), init("t", [2], I64)]),
     "Slice steps must be 1"),
    ("Slice two inputs", op_model("Slice", ["x", "s"], [X], [init("s", [0], I64)]),
     "Slice node needs at least 3 input(s), but found 2"),
    ("Expand computed", op_model("Expand", ["x", "x"], [X]), "Expand shape must be an initializer"),
    ("Expand float", op_model("Expand", ["x", "s"], [X], [init("s", [2.0, 3.0])]), "Expected Expand shape to be tensor(int64)"),
    ("Expand 2-D", op_model("Expand", ["x", "s"], [X], [init("s", [[2, 3]], I64)]), "Expected Expand shape to be a 1D tensor"),
    ("Expand incompatible", op_model("Expand", ["x", "s"], [inp("x", [3])], [init("s", [2], I64)]),
     "Expand input should be broadcastable with shape"),
    ("Expand negative", op_model("Expand", ["x", "s"], [X], [init("s", [-1, 3], I64)]),
     "Expand shape must not contain negative dimensions, but found -1"),
    ("Reshape computed", op_model("Reshape", ["x", "x"], [X]), "Reshape shape must be an initializer"),
    ("Reshape float", op_model("Reshape", ["x", "s"], [X], [init("s", [6.0])]), "Expected Reshape shape to be tensor(int64)"),
    ("Reshape 2-D", op_model("Reshape", ["x", "s"], [X], [init("s", [[6]], I64)]), "Expected Reshape shape to be a 1D tensor"),
    ("Reshape zero beyond", op_model("Reshape", ["x", "s"], [X], [init("s", [0, 0, 0], I64)]),
     "For Reshape, when allowzero is not set, a 0 dimension in the new shape must not be in a position beyond the "
     "bounds of the original shape"),
    ("Reshape allowzero with -1", op_model("Reshape", ["x", "s"], [X], [init("s", [0, -1], I64)], allowzero=1),
     "When allowzero is set in Reshape, the new shape cannot contain both a 0 and a -1"),
    ("Reshape two -1", op_model("Reshape", ["x", "s"], [X], [init("s", [-1, -1], I64)]),
     "For Reshape, at most one dimension of the new shape can be -1"),
    ("Reshape -3", op_model("Reshape", ["x", "s"], [X], [init("s", [2, -3], I64)]),
     "Reshape shape must not contain negative dimensions except -1"),
    ("Reshape uninferable", op_model("Reshape", ["x", "s"], [X], [init("s", [5, -1], I64)]),
     "Could not infer -1 dimension in Reshape"),
    ("Reshape count", op_model("Reshape", ["x", "s"], [X], [init("s", [7], I64)]),
     "input Id(0) has shape [2, 3], which has 6 elements, so cannot be reshaped to [7], which has 7 elements"),
    # normalisation
    ("BatchNormalization four inputs", op_model("BatchNormalization", ["x", "s", "s", "s"], [X], [init("s", [1.0])]),
     "BatchNormalization node needs at least 5 input(s), but found 4"),
    ("BatchNormalization computed scale", op_model("BatchNormalization", ["x", "x", "s", "s", "s"], [X], [init("s", [1.0])]),
     "BatchNormalization scale must be an initializer"),
    ("BatchNormalization computed bias", op_model("BatchNormalization", ["x", "s", "x", "s", "s"], [X], [init("s", [1.0])]),
     "BatchNormalization bias must be an initializer"),
    ("BatchNormalization computed mean", op_model("BatchNormalization", ["x", "s", "s", "x", "s"], [X], [init("s", [1.0])]),
     "BatchNormalization mean must be an initializer"),
    ("BatchNormalization computed var", op_model("BatchNormalization", ["x", "s", "s", "s", "x"], [X], [init("s", [1.0])]),
     "BatchNormalization var must be an initializer"),
    ("BatchNormalization 2-D scale and var",
     op_model("BatchNormalization", ["x", "m", "s", "s", "m"], [X], [init("s", [1.0]), init("m", [[1.0]])]),
     "BatchNormalization var must be a 1D tensor"),
    ("BatchNormalization 2-D scale",
     op_model("BatchNormalization", ["x", "m", "s", "s", "s"], [X], [init("s", [1.0]), init("m", [[1.0]])]),
     "BatchNormalization scale must be a 1D tensor"),
    ("BatchNormalization 2-D bias",
     op_model("BatchNormalization", ["x", "s", "m", "s", "s"], [X], [init("s", [1.0]), init("m", [[1.0]])]),
     "BatchNormalization bias must be a 1D tensor"),
    ("BatchNormalization 2-D mean",
     op_model("BatchNormalization", ["x", "s", "s", "m", "s"], [X], [init("s", [1.0]), init("m", [[1.0]])]),
     "BatchNormalization mean must be a 1D tensor"),
    ("BatchNormalization int64 scale",
     op_model("BatchNormalization", ["x", "i", "s", "s", "s"], [X], [init("s", [1.0]), init("i", [1], I64)]),
     "Tensor does not contain correct data-type for conversion. expected: Float, got: 7"),
    ("BatchNormalization channel count",
     op_model("BatchNormalization", ["x", "s", "s", "s", "s"], [X], [init("s", [1.0, 2.0])]),
     "input Id(0) has shape [2, 3], but batchnorm mean has shape 2"),
    ("LayerNormalization one input", op_model("LayerNormalization", ["x"], [X]),
     "LayerNormalization node needs at least 2 input(s), but found 1"),
    ("LayerNormalization computed scale", op_model("LayerNormalization", ["x", "x"], [X]),
     "LayerNormalization scale must be an initializer"),
    ("LayerNormalization absent bias", op_model("LayerNormalization", ["x", "s", ""], [X], [init("s", [1.0] * 3)]),
     "LayerNormalization bias must be an initializer"),
    ("LayerNormalization axis", op_model("LayerNormalization", ["x", "s"], [X], [init("s", [1.0] * 3)], axis=2),
     "index must be in the range [-2, 1]"),
    # LSTM, in the order its checks run
    ("LSTM two inputs", op_model("LSTM", ["x", "W"], [inp("x", [5, 1, 3])], [init("W", np.ones((1, 8, 3)))]),
     "LSTM node needs at least 3 input(s), but found 2"),
    ("LSTM activations before hidden_size",
     op_model("LSTM", ["x", "W", "R"], [inp("x", [5, 1, 3])], [init("W", np.ones((1, 8, 3))), init("R", np.ones((1, 8, 2)))],
              activations=["sigmoid", "Tanh", "Tanh"]),
     'Only LSTM activations [Sigmoid, Tanh, Tanh] are supported, but found ["sigmoid", "Tanh", "Tanh"]'),
    ("LSTM six activations", lstm_model("bidirectional", dirs=2, activations=["Sigmoid", "Tanh", "Tanh"] * 2),
     'Only LSTM activations [Sigmoid, Tanh, Tanh] are supported, but found ["Sigmoid", "Tanh", "Tanh", "Sigmoid", '
     '"Tanh", "Tanh"]'),
    ("LSTM no hidden_size",
     op_model("LSTM", ["x", "W", "R"], [inp("x", [5, 1, 3])], [init("W", np.ones((1, 8, 3))), init("R", np.ones((1, 8, 2)))]),
     "LSTM hidden_size attribute must be present"),
    ("LSTM clip 0", lstm_model(clip=0.0), "LSTM clip attribute is not supported"),
    ("LSTM input_forget", lstm_model(input_forget=1), "LSTM input_forget attribute is not supported"),
    ("LSTM P non-zero", lstm_model(extra=["", "", "", "", "P"], inits=[init("P", [[0.0] * 5 + [1.0]])]),
     "LSTM input P must be an initializer of all zeroes, or Empty"),
    ("LSTM P NaN", lstm_model(extra=["", "", "", "", "P"], inits=[init("P", [[0.0] * 5 + [np.nan]])]),
     "LSTM input P must be an initializer of all zeroes, or Empty"),
    ("LSTM P computed", lstm_model(extra=["", "", "", "", "x"]), "LSTM input P must be an initializer of all zeroes, or Empty"),
    ("LSTM P int64", lstm_model(extra=["", "", "", "", "P"], inits=[init("P", [[0] * 6], I64)]),
     "Tensor does not contain correct data-type for conversion. expected: Float, got: 7"),
    ("LSTM initial_h computed", lstm_model(extra=["", "", "x"]), "LSTM input initial_h must be an initializer or Empty"),
    ("LSTM initial_c computed", lstm_model(extra=["", "", "", "x"]), "LSTM input initial_c must be an initializer or Empty"),
    ("LSTM X rank", lstm_model(x_shape=(5, 3)), "LSTM input X must have 3 dimensions, but found 2"),
    ("LSTM sequence_lens length", lstm_model(extra=["", "sl"], inits=[init("sl", [5, 5, 5], np.int32)], x_shape=(5, 2, 3)),
     "LSTM input sequence_lens must have the same length as the batch size"),
    ("LSTM sequence_lens short", lstm_model(extra=["", "sl"], inits=[init("sl", [5, 4], np.int32)], x_shape=(5, 2, 3)),
     "LSTM input sequence_lens must be an initializer of all seq_length (5) but found [5, 4]"),
    ("LSTM sequence_lens computed", lstm_model(extra=["", "x"]), "LSTM input sequence_lens must be an initializer or Empty"),
    ("LSTM sequence_lens int64", lstm_model(extra=["", "sl"], inits=[init("sl", [5], I64)]),
     "Tensor does not contain correct data-type for conversion. expected: Int32, got: 7"),
    ("LSTM W computed", op_model("LSTM", ["x", "x", "x"], [inp("x", [5, 1, 3])], hidden_size=2),
     "LSTM input W must be an initializer"),
    ("LSTM R computed", op_model("LSTM", ["x", "W", "x"], [inp("x", [5, 1, 3])], [init("W", np.ones((1, 8, 3)))],
                                 hidden_size=2), "LSTM input R must be an initializer"),
    ("LSTM W 2-D", op_model("LSTM", ["x", "W", "W"], [inp("x", [5, 1, 3])], [init("W", np.ones((8, 3)))], hidden_size=2),
     "LSTM input W must be a 3D tensor, but found shape [8, 3]"),
    ("LSTM B computed", lstm_model(extra=["x"]), "LSTM input B must be an initializer or Empty"),
    ("LSTM B 1-D", with_b((16,)), "LSTM input B must be a 2D tensor, but found shape [16]"),
    ("LSTM W input size",
     op_model("LSTM", ["x", "W", "R"], [inp("x", [5, 1, 4])], [init("W", np.ones((1, 8, 3))), init("R", np.ones((1, 8, 2)))],
              hidden_size=2), "LSTM W input_size must be the same as the input tensor input_size"),
    ("LSTM R directions",
     op_model("LSTM", ["x", "W", "R"], [inp("x", [5, 1, 3])], [init("W", np.ones((1, 8, 3))), init("R", np.ones((2, 8, 2)))],
              hidden_size=2), "LSTM R num_directions (2) must be the same as W num_directions (1)"),
    ("LSTM R hidden before direction",
     op_model("LSTM", ["x", "W", "R"], [inp("x", [5, 1, 3])], [init("W", np.ones((1, 8, 3))), init("R", np.ones((1, 8, 3)))],
              hidden_size=2, direction="backward"), "LSTM R hidden_size must be the same as hidden_size attribute"),
    ("LSTM B directions", with_b((2, 16)), "LSTM B num_directions (2) must be the same as W num_directions (1)"),
    ("LSTM B hidden", with_b((1, 8)), "LSTM B hidden_size must be 8 * hidden_size (16) but found 8"),
    ("LSTM forward with two directions", lstm_model(dirs=2),
     "W tensor must have num_directions=1 for forward/reverse directions"),
    ("LSTM bidirectional with one direction", lstm_model("bidirectional"),
     "W tensor must have num_directions=2 for bidirectional"),
    ("LSTM direction", lstm_model("backward"), "unsupported Lstm direction: backward"),
    ("LSTM gate axis", op_model("LSTM", ["x", "W", "R"], [inp("x", [5, 1, 3])],
                                [init("W", np.ones((1, 6, 3))), init("R", np.ones((1, 6, 2)))], hidden_size=2),
     "Expected tensor to have output axis size 4 * hidden_size"),
    ("LSTM empty gate axis", op_model("LSTM", ["x", "W", "R"], [inp("x", [5, 1, 3])],
                                      [init("W", np.ones((1, 0, 3))), init("R", np.ones((1, 0, 2)))], hidden_size=2),
     "LSTM input W must not have an empty gate axis"),
    ("LSTM B pieces", op_model("LSTM", ["x", "W", "R", "B"], [inp("x", [5, 1, 3])],
                               [init("W", np.ones((1, 4, 3))), init("R", np.ones((1, 4, 2))), init("B", np.ones((1, 16)))],
                               hidden_size=2),
     "LSTM input B must hold two bias vectors of 4 * 1 entries, but holds 16 entries"),
    ("LSTM initial_h directions", lstm_model("bidirectional", ["", "", "h"], [init("h", np.ones((1, 1, 2)))], dirs=2),
     "LSTM input initial_h must have an entry for each direction on its first axis, but has shape [1, 1, 2]"),
    ("LSTM initial_c scalar", lstm_model(extra=["", "", "", "c"], inits=[init("c", 1.0)]),
     "LSTM input initial_c must have an entry for each direction on its first axis, but has shape []"),
]


@pytest.mark.parametrize("m, message", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_refusals(tmp_path, m, message):
    text = refusal(tmp_path, m)
    if message.startswith("input Id(0)"):  # a shape inference error keeps its context
        assert text.split("\n")[0].startswith("failed to add layer") and message in text
    else:
        assert text == message
