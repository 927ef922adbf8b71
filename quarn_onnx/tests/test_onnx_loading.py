"""NNIR.from_onnx: its arguments, reading and checking the model, and the
translation driver (inputs, initializers, Identity, outputs, pruning)."""
import subprocess
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from onnx_models import init, inp, layers, lines, load, model, node, op_model, out, refusal, save
from quarn_compiler import NNIR

X = inp("x", [2, 3])


def relu_model(x=X, inits=(), inputs=None):
    return model([node("Relu", ["x"], ["y"])], inputs or [x], ["y"], inits)


# ---- arguments ----

def test_path_alone_and_none_are_the_same(tmp_path):
    path = save(tmp_path, relu_model())
    assert lines(NNIR.from_onnx(path)) == lines(NNIR.from_onnx(path, None))
    assert lines(NNIR.from_onnx(onnx_path=path, override_input_shapes=None)) == lines(NNIR.from_onnx(path))


def test_override_shapes_one_shape_or_a_list(tmp_path):
    path = save(tmp_path, relu_model(inp("x", ["N", 3])))
    one = lines(NNIR.from_onnx(path, [4, 3]))
    assert one[0] == "Id(0) - (x) Input(model_input_index: 0, activation_precision: Bf16) - [4, 3]"
    assert lines(NNIR.from_onnx(path, [[4, 3]])) == one
    assert lines(NNIR.from_onnx(path, ((4, 3),))) == one


def test_two_inputs_take_one_shape_each(tmp_path):
    m = model([node("Add", ["a", "b"], ["y"])], [inp("a", ["N", 3]), inp("b", [1, "M"])], ["y"])
    assert layers(load(tmp_path, m, [[2, 3], [1, 3]]))[:3] == [
        "(a) Input(model_input_index: 0, activation_precision: Bf16) - [2, 3]",
        "(b) Input(model_input_index: 1, activation_precision: Bf16) - [1, 3]",
        "Pointwise(op: Add { activation_precision: Bf16 }, inputs: (Id(0), Id(1))) - [2, 3]"]


def test_an_empty_list_is_one_empty_shape(tmp_path):
    scalar = model([node("Relu", ["x"], ["y"])], [inp("x", [])], ["y"])
    assert "[]" in lines(load(tmp_path, scalar, []))[0]
    # One empty shape, so a two-input model is refused for its count.
    m = model([node("Add", ["a", "b"], ["y"])], [inp("a", [1]), inp("b", [1])], ["y"])
    assert refusal(tmp_path, m, []) == (
        "the ONNX model has 2 inputs but 1 shapes were provided in the override-input-shapes parameter")


@pytest.mark.parametrize("args, name", [
    (("1,16",), "override_input_shapes"),
    (([1, -2],), "override_input_shapes"),
    ((3,), "override_input_shapes"),
])
def test_bad_override_shapes_are_type_errors(tmp_path, args, name):
    path = save(tmp_path, relu_model())
    with pytest.raises(TypeError) as info:
        NNIR.from_onnx(path, *args)
    text = str(info.value)
    assert name in text and "ValueOrSequence" in text and "Sequence[T]" in text


def test_path_must_be_a_str(tmp_path):
    path = save(tmp_path, relu_model())
    for bad in (path.encode(), tmp_path / "model.onnx"):
        with pytest.raises(TypeError, match="onnx_path"):
            NNIR.from_onnx(bad)


def test_missing_file_and_undecodable_bytes_are_runtime_errors(tmp_path):
    with pytest.raises(RuntimeError) as info:
        NNIR.from_onnx(str(tmp_path / "absent.onnx"))
    assert str(info.value) == "No such file or directory (os error 2)"
    with pytest.raises(RuntimeError) as info:
        NNIR.from_onnx(str(tmp_path))
    assert str(info.value) == "Is a directory (os error 21)"
    good = relu_model().SerializeToString()
    for bad in (b"\xff\xff\xff", good[: len(good) // 2], b"\x0a\xff\xff\xff\xff\x0f"):
        assert refusal(tmp_path, bad) == "failed to decode ONNX model: the file is not a valid ModelProto"


def test_text_that_is_not_utf8_fails_to_decode(tmp_path):
    m = relu_model()
    m.graph.node[0].name = "relu"
    data = m.SerializeToString().replace(b"relu", b"rel\xff")
    assert refusal(tmp_path, data) == "failed to decode ONNX model: the file is not a valid ModelProto"


def test_unknown_fields_are_skipped(tmp_path):
    data = relu_model().SerializeToString() + b"\xa0\x06\x01"  # field 100, varint 1
    assert len(lines(load(tmp_path, data))) == 3


def test_two_imports_have_different_generations(tmp_path):
    path = save(tmp_path, relu_model())
    a, b = NNIR.from_onnx(path), NNIR.from_onnx(path)
    assert str(a) != str(b) and lines(a) == lines(b)


@pytest.mark.parametrize("first, second", [("onnx", "quarn_compiler"), ("quarn_compiler", "onnx")])
def test_importing_alongside_the_onnx_package_in_one_process(tmp_path, first, second):
    # Both use the system's ONNX schema; a second registration of it would
    # abort the process, so each order runs in a fresh interpreter.
    path = save(tmp_path, relu_model())
    script = (f"import {first}, {second}\n"
              "import onnx, quarn_compiler\n"
              f"m = onnx.load({path!r})\n"
              "onnx.shape_inference.infer_shapes(m)\n"
              f"print(str(quarn_compiler.NNIR.from_onnx({path!r})))\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "Clamp(min: 0, max: None" in done.stdout


# ---- model checks ----

def nameless_input():
    return onnx.ValueInfoProto()


def typeless_input():
    return onnx.ValueInfoProto(name="x")


def sequence_input():
    v = onnx.ValueInfoProto(name="x")
    v.type.sequence_type.SetInParent()
    return v


def valueless_type_input():
    v = onnx.ValueInfoProto(name="x")
    v.type.denotation = "TENSOR"
    return v


def empty_dim_input():
    v = inp("x", [2])
    v.type.tensor_type.shape.dim.add()
    return v


def relu_of(*inputs, inits=()):
    return model([node("Relu", ["x"], ["y"])], list(inputs), ["y"], inits)


def without_graph():
    m = relu_model()
    m.ClearField("graph")
    return m


def with_opsets(*opsets):
    m = relu_model()
    del m.opset_import[:]
    m.opset_import.extend(opsets)
    return m


def versionless_opset():
    return with_opsets(onnx.OperatorSetIdProto(domain=""))


def nameless_initializer():
    t = init("w", [1.0])
    t.ClearField("name")
    return relu_of(X, inits=[t])


def typeless_node():
    m = relu_model()
    m.graph.node[0].ClearField("op_type")
    return m


def nameless_output():
    m = relu_model()
    m.graph.output[0].ClearField("name")
    return m


LOADING_REFUSALS = [
    ("no graph", without_graph, None, "ModelProto should have a graph"),
    ("override count", relu_model, [[2, 3], [1]],
     "the ONNX model has 1 inputs but 2 shapes were provided in the override-input-shapes parameter"),
    ("nameless input, position counted", lambda: relu_of(X, nameless_input()), None,
     "model input 1 ValueInfoProto must have a name"),
    ("no type", lambda: relu_of(typeless_input()), None, "model input 0 has no tensor type"),
    ("sequence type", lambda: relu_of(sequence_input()), None, "model input 0 tensor type has no value attribute"),
    ("type without value", lambda: relu_of(valueless_type_input()), None,
     "model input 0 tensor type has no value attribute"),
    ("no shape", lambda: relu_of(inp("x", None)), None, "model input 0 tensor type must have a shape"),
    ("override rank", relu_model, [[2]],
     "shape for model input 0 does not match corresponding override-input-shapes parameter"),
    ("dimension without value", lambda: relu_of(empty_dim_input()), None, "Input TensorProto must have a shape"),
    ("dimension without value, overrides", lambda: relu_of(empty_dim_input()), [[2, 1]],
     "Input TensorProto must have a shape"),
    ("symbolic without overrides", lambda: relu_of(inp("x", [2, "T"])), None,
     "model input 0 has a dynamic shape, but override-input-shapes parameter not provided"),
    ("concrete differs from override", relu_model, [[2, 4]],
     "shape for model input 0 does not match corresponding override-input-shapes parameter"),
    ("negative dimension", lambda: relu_of(inp("x", [-1, 3])), None,
     "model input 0 dimensions shouldn't overflow usize"),
    ("duplicate input names", lambda: relu_of(X, X), None, "same name cannot be used for multiple nodes"),
    ("nameless initializer", nameless_initializer, None, "initializer TensorProto must have a name"),
    ("initializer named like an initializer", lambda: relu_of(X, inits=[init("w", 1.0), init("w", 2.0)]), None,
     "same name cannot be used for multiple nodes"),
    ("missing op_type", typeless_node, None, "NodeProto op_type must be specified"),
    ("unknown node input", lambda: model([node("Relu", ["z"], ["y"])], [X], ["y"]), None, "node input z not found"),
    ("producer after consumer", lambda: model([node("Relu", ["h"], ["y"]), node("Relu", ["x"], ["h"])], [X], ["y"]),
     None, "node input h not found"),
    ("output named like an input", lambda: model([node("Relu", ["x"], ["x"])], [X], ["x"]), None,
     "output ValueInfoProto name must be unique to the source node"),
    ("two omitted first outputs", lambda: model([node("Relu", ["x"], [""]), node("Relu", ["x"], [""])], [X], ["x"]),
     None, "output ValueInfoProto name must be unique to the source node"),
    ("nameless graph output", nameless_output, None, "ValueInfoProto name must be present"),
    ("unknown graph output", lambda: model([node("Relu", ["x"], ["y"])], [X], ["z"]), None,
     "Output should correspond to some node's output"),
    ("no operator set", lambda: with_opsets(), None,
     "multiple operator sets imported - only default ONNX opsets 7 to 17 are supported"),
    ("two operator sets", lambda: with_opsets(helper.make_opsetid("", 13), helper.make_opsetid("", 12)), None,
     "multiple operator sets imported - only default ONNX opsets 7 to 17 are supported"),
    ("no version", versionless_opset, None, "opset version must be specified"),
    ("named default domain", lambda: with_opsets(helper.make_opsetid("ai.onnx", 13)), None,
     "custom operator set imported - only default ONNX opsets 7 to 17 are supported"),
    ("opset 6", lambda: with_opsets(helper.make_opsetid("", 6)), None,
     "invalid opset version 6 - minimum supported version is 7"),
    ("opset 18", lambda: with_opsets(helper.make_opsetid("", 18)), None,
     "invalid opset version 18 - maximum supported version is 17"),
    ("second output as model output",
     lambda: model([node("Split", ["x"], ["s1", "s2"])], [X], ["s2"]), None,
     "Output s2 cannot be used by any node, as it is not the first output from the ONNX node"),
    ("LSTM hidden state used",
     lambda: model([node("LSTM", ["x"], ["y", "yh"], hidden_size=2), node("Relu", ["yh"], ["r"])], [X], ["r"]), None,
     "LSTM output hidden state and cell state cannot be used as inputs to other nodes"),
    ("BatchNormalization running mean used",
     lambda: model([node("BatchNormalization", ["x"], ["y", "m"])], [X], ["m"]), None,
     "BatchNormalization outputs mean/running_mean, var/running_var, saved_mean and saved_var cannot be used "
     "as inputs to other nodes"),
    ("Constant with two attributes",
     lambda: model([node("Constant", [], ["c"], name="c", value_float=1.0, value_int=1)], [], ["c"]), None,
     "Constant node expected to have 1 attribute, but found 2"),
    ("Constant attribute without name",
     lambda: model([helper.make_node("Constant", [], ["c"], name="c")], [], ["c"]), "nameless-attribute",
     "Attribute must have a name"),
    ("Constant string", lambda: model([node("Constant", [], ["c"], name="c", value_string="a")], [], ["c"]), None,
     "Constant node must have a value - string values are not supported"),
    ("Constant value without tensor", lambda: model([node("Constant", [], ["c"], name="c", value=1.5)], [], ["c"]),
     None, "Constant attribute value must hold a dense tensor"),
    ("Constant without name", lambda: model([node("Constant", [], ["c"], value_float=1.0)], [], ["c"]), None,
     "Constant node must have a name"),
]


@pytest.mark.parametrize("build, shapes, message", [c[1:] for c in LOADING_REFUSALS],
                         ids=[c[0] for c in LOADING_REFUSALS])
def test_loading_refusals(tmp_path, build, shapes, message):
    m = build()
    if shapes == "nameless-attribute":
        m.graph.node[0].attribute.add()
        shapes = None
    assert refusal(tmp_path, m, *([shapes] if shapes is not None else [])) == message


def test_inputs_that_name_initializers_are_skipped_but_counted(tmp_path):
    w = init("w", [[1.0, 2.0, 3.0]])
    listed = model([node("Add", ["x", "w"], ["y"])], [inp("w", [1, 3]), X], ["y"], [w])
    plain = model([node("Add", ["x", "w"], ["y"])], [X], ["y"], [w])
    assert lines(load(tmp_path, listed)) == lines(load(tmp_path, plain))
    # Override shapes count every listed entry; the initializer's is ignored.
    assert lines(load(tmp_path, listed, [[9], [2, 3]])) == lines(load(tmp_path, plain))
    assert refusal(tmp_path, listed, [[2, 3]]) == (
        "the ONNX model has 2 inputs but 1 shapes were provided in the override-input-shapes parameter")
    assert refusal(tmp_path, listed, [[9], [2, 4]]) == (
        "shape for model input 1 does not match corresponding override-input-shapes parameter")


def test_unused_inputs_disappear_and_the_rest_are_numbered_without_gaps(tmp_path):
    m = model([node("Relu", ["b"], ["y"])], [inp("a", [1]), inp("b", [2]), inp("c", [3])], ["y", "c"])
    assert layers(load(tmp_path, m)) == [
        "(b) Input(model_input_index: 0, activation_precision: Bf16) - [2]",
        "(c) Input(model_input_index: 1, activation_precision: Bf16) - [3]",
        "Clamp(min: 0, max: None, input: Id(0), activation_precision: Bf16) - [2]",
        "Output(model_output_index: 0, concat_dim: 0, inputs: [Id(2)], activation_precision: Bf16) - [2]",
        "(c) Output(model_output_index: 1, concat_dim: 0, inputs: [Id(1)], activation_precision: Bf16) - [3]"]


def test_secondary_outputs_only_matter_when_live(tmp_path):
    w, r = init("W", np.ones((1, 8, 3))), init("R", np.ones((1, 8, 2)))
    m = model([node("LSTM", ["x", "W", "R"], ["y", "yh"], hidden_size=2), node("Relu", ["yh"], ["dead"])],
              [inp("x", [5, 1, 3])], ["y"], [w, r])
    assert layers(load(tmp_path, m))[-1].endswith("- [5, 1, 1, 2]")


def test_constants_become_initializers_named_after_the_node(tmp_path):
    m = model([node("Constant", [], ["c"], name="half", value_float=2.5),
               node("Constant", [], ["s"], name="shape", value_ints=[3, 2]),
               node("Constant", [], ["k"], name="k", value=helper.make_tensor("t", TensorProto.FLOAT, [2], [1, 2])),
               node("Reshape", ["x", "s"], ["r"]), node("Mul", ["r", "c"], ["m"]), node("Add", ["m", "k"], ["y"])],
              [X], ["y"])
    assert layers(load(tmp_path, m)) == [
        "(x) Input(model_input_index: 0, activation_precision: Bf16) - [2, 3]",
        "(half) Constant(val: [2.5]) - [1]",
        "(k) Constant(data: [2], expanded to: [2]) - [2]",
        "Reshape(input: Id(0), shape: [3, 2], activation_precision: Bf16) - [3, 2]",
        "Pointwise(op: Mul { activation_precision: Bf16 }, inputs: (Id(3), Id(1))) - [3, 2]",
        "Pointwise(op: Add { activation_precision: Bf16 }, inputs: (Id(4), Id(2))) - [3, 2]",
        "Output(model_output_index: 0, concat_dim: 0, inputs: [Id(5)], activation_precision: Bf16) - [3, 2]"]


# ---- translation driver ----

def test_output_straight_from_an_input_and_through_identities(tmp_path):
    m = model([node("Identity", ["x"], ["a"]), node("Identity", ["a"], ["b"])], [X], ["b", "x", "b"])
    assert layers(load(tmp_path, m)) == [
        "(x) Input(model_input_index: 0, activation_precision: Bf16) - [2, 3]",
        "(x) Output(model_output_index: 0, concat_dim: 0, inputs: [Id(0)], activation_precision: Bf16) - [2, 3]",
        "(x) Output(model_output_index: 1, concat_dim: 0, inputs: [Id(0)], activation_precision: Bf16) - [2, 3]",
        "(x) Output(model_output_index: 2, concat_dim: 0, inputs: [Id(0)], activation_precision: Bf16) - [2, 3]"]


def test_a_model_of_initializers_only_has_no_inputs(tmp_path):
    m = model([node("Relu", ["w"], ["y"])], [], ["y"], [init("w", [1.0, -1.0])])
    nnir = load(tmp_path, m)
    assert str(nnir).startswith("Inputs: []\n")
    assert layers(nnir)[0] == "(w) Constant(data: [2], expanded to: [2]) - [2]"


def test_folded_initializers_leave_no_constant(tmp_path):
    m = op_model("Conv", ["x", "w"], [inp("x", [1, 2, 6])], [init("w", np.ones((4, 2, 3)))], dilations=[1],
                 pads=[2, 0])
    assert not any("Constant" in l for l in lines(load(tmp_path, m)))


DRIVER_REFUSALS = [
    ("int64 initializer as a value", lambda: op_model("Add", ["x", "i"], [X], [init("i", [1, 2, 3], np.int64)]),
     "Initializer node expected to be an f32 tensor, but found non-f32 tensor"),
    ("absent input as a value", lambda: op_model("Add", ["x", ""], [X]), "Empty node as non-optional input"),
    ("Identity of nothing", lambda: op_model("Identity", [], [X]), "Identity node must have an input"),
    ("Identity of an absent input", lambda: op_model("Identity", [""], [X]), "Identity node must have an input"),
    ("Identity of an int64 initializer", lambda: op_model("Identity", ["i"], [X], [init("i", [1], np.int64)]),
     "Identity node must have an input"),
    ("comparison as a model output", lambda: op_model("Greater", ["x", "x"], [X]),
     "Greater node has no value of its own: it can only be used as the condition of a Where node"),
    ("comparison as a Where value",
     lambda: model([node("Less", ["x", "x"], ["c"]), node("Less", ["x", "x"], ["d"]), node("Where", ["c", "d", "x"], ["y"])],
                   [X], ["y"]),
     "Less node has no value of its own: it can only be used as the condition of a Where node"),
]


@pytest.mark.parametrize("build, message", [c[1:] for c in DRIVER_REFUSALS], ids=[c[0] for c in DRIVER_REFUSALS])
def test_driver_refusals(tmp_path, build, message):
    assert refusal(tmp_path, build()) == message


def test_unsupported_operator_lists_the_supported_ones(tmp_path):
    text = refusal(tmp_path, op_model("Cos", ["x"], [X]))
    first, rest = text.split("\n", 1)
    assert first == (
        "Unsupported op-type: Cos. Supported op-types are: Gemm, Clip, Relu, Sub, Add, Mul, Div, Min, Max, Neg, "
        "Gather, Concat, ReduceSum, Where, Greater, GreaterOrEqual, Less, LessOrEqual, MatMul, Identity, Conv, "
        "Transpose, LSTM, Squeeze, Unsqueeze, BatchNormalization, Slice, Reciprocal, Pow, LayerNormalization, Sqrt, "
        "Tanh, Exp, Softplus, Softmax, Sigmoid, Gelu, Expand, Reshape")
    assert rest.startswith("\n") and "simplif" in rest
    assert rest.endswith("\nSee 'ONNX Support' in the docs for more details.")
    # The lookup is exact and case-sensitive; ReduceMean is translated though not listed.
    assert refusal(tmp_path, op_model("relu", ["x"], [X])).startswith("Unsupported op-type: relu.")
    assert "ReduceMean" not in first
    load(tmp_path, op_model("ReduceMean", ["x"], [X], axes=[1]))
