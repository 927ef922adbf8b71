"""The NNIR and NodeMeta classes, node handles, argument conversion, borrow
checks and the text of core refusals."""
import re

import numpy as np
import pytest

import quarn_compiler
from quarn_compiler import NNIR, NodeMeta, NumberFormat

BF16, FP32 = NumberFormat.BF16, NumberFormat.FP32
M = NodeMeta()
PANIC = "Graph and Id generations need to match"


def generation(nnir):
    gens = set(re.findall(r"Id\(\d+v(\d+)\)", str(nnir)))
    assert len(gens) == 1, gens
    return int(gens.pop())


# ---- classes ----

def test_nnir_class():
    assert NNIR.__doc__ == (
        "Neural Network Intermediate Representation\n\n"
        "The representation of neural networks in the Quarn compiler. It can be built from a PyTorch\n"
        "model using :func:`quarn_torch.fx.nnir.to_nnir`, or from an ONNX model.")
    assert NNIR.__bases__ == (object,)
    assert "NNIR" in quarn_compiler.__all__ and "NodeMeta" in quarn_compiler.__all__


def test_empty_network_text_and_ignored_constructor_arguments():
    empty = "Inputs: []\nOutputs: []\n\n"
    assert str(NNIR()) == repr(NNIR()) == empty
    assert str(NNIR(1, 2, key="ignored")) == empty


def test_each_network_has_its_own_generation():
    a, b = NNIR(), NNIR()
    a.add_input([1], BF16, M)
    b.add_input([1], BF16, M)
    assert generation(a) != generation(b)


def test_id_handle_class():
    x = NNIR().add_input([1], BF16, M)
    Id = type(x)
    assert Id.__name__ == "Id"
    assert Id.__doc__ == "The index of a node in a [`Graph`]"
    assert Id.__bases__ == (object,)
    assert not hasattr(quarn_compiler, "Id") and "Id" not in quarn_compiler.__all__
    with pytest.raises(TypeError, match="^No constructor defined$"):
        Id()
    with pytest.raises(TypeError):
        type("Sub", (Id,), {})
    # Nothing of its own: identity comparison and hashing, no attributes.
    assert set(vars(Id)) == {"__new__", "__doc__", "__module__"}
    y = NNIR().add_input([1], BF16, M)
    assert x == x and x != y and hash(x) == hash(x)


def test_nodemeta_forms():
    assert NodeMeta.__doc__ == ""
    assert not NodeMeta.default.__doc__
    assert [a for a in dir(NodeMeta()) if not a.startswith("__")] == ["default"]
    nnir = NNIR()
    for meta in (NodeMeta(), NodeMeta(None), NodeMeta(core_partition=None), NodeMeta.default()):
        nnir.add_input([1], BF16, meta)
    nnir.add_input([1], BF16, NodeMeta([3, 0, 3]))
    nnir.add_input([1], BF16, NodeMeta((2,)))
    nnir.add_input([1], BF16, NodeMeta([]))  # refused only when compiled
    lines = str(nnir).splitlines()[2:-1]
    assert [line.split(" - ")[-1] for line in lines] == ["[1] "] * 4 + ["[1] core(s) 3, 0, 3", "[1] core(s) 2", "[1] core(s) "]


@pytest.mark.parametrize("args, exc, message", [
    (("01",), TypeError, "argument 'core_partition': 'str' object cannot be converted to 'Sequence'"),
    ((3,), TypeError, "argument 'core_partition': 'int' object cannot be converted to 'Sequence'"),
    (([1.5],), TypeError, "argument 'core_partition': 'float' object cannot be interpreted as an integer"),
    (([-1],), OverflowError, "can't convert negative int to unsigned"),
    (([], 1), TypeError, "NodeMeta.__new__() takes from 0 to 1 positional arguments but 2 were given"),
])
def test_nodemeta_refusals(args, exc, message):
    with pytest.raises(exc) as info:
        NodeMeta(*args)
    assert str(info.value) == message


def test_one_nodemeta_serves_many_nodes():
    meta = NodeMeta([1])
    nnir = NNIR()
    x = nnir.add_input([2], BF16, meta)
    nnir.add_tanh(x, BF16, meta)
    assert str(nnir).count("core(s) 1") == 2


# ---- handles of other networks ----

def build():
    nnir = NNIR()
    x = nnir.add_input([2, 4], BF16, M, "x")
    y = nnir.add_tanh(x, BF16, M)
    return nnir, x, y


FOREIGN_CALLS = {
    "set_input": lambda n, x, f: n.set_input(f),
    "add_output_from": lambda n, x, f: n.add_output_from(f, BF16, M),
    "add_linear": lambda n, x, f: n.add_linear(np.ones((3, 4), np.float32), False, None, f, BF16, M),
    "add_pointwise right": lambda n, x, f: n.add_pointwise("add", x, f, BF16, M),
    "add_concat item": lambda n, x, f: n.add_concat([x, f], 0, BF16, M),
    "add_lstm_cell hidden": lambda n, x, f: n.add_lstm_cell(x, f, np.ones((8, 4), np.float32),
                                                            np.ones((8, 2), np.float32), False, None, None, BF16, M),
    "add_scan input": lambda n, x, f: n.add_scan([f], NNIR(), [], [0], [], M),
}


@pytest.mark.parametrize("call", FOREIGN_CALLS.values(), ids=FOREIGN_CALLS.keys())
def test_foreign_id_is_refused_and_changes_nothing(call):
    nnir, x, _ = build()
    other, foreign, _ = build()
    before, other_before = str(nnir), str(other)
    with pytest.raises(BaseException) as info:
        call(nnir, x, foreign)
    assert not isinstance(info.value, Exception)
    assert info.type.__name__ == "InternalPanic"
    assert PANIC in str(info.value)
    assert str(nnir) == before and str(other) == other_before
    nnir.add_tanh(x, BF16, M)  # still usable
    assert len(str(nnir).splitlines()) == len(before.splitlines()) + 1


# ---- conversion ----

@pytest.mark.parametrize("call, message", [
    (lambda n, x: n.add_tanh(5, BF16, M), "argument 'input': 'int' object cannot be converted to 'Id'"),
    (lambda n, x: n.add_tanh(M, BF16, M), "argument 'input': 'NodeMeta' object cannot be converted to 'Id'"),
    (lambda n, x: n.add_tanh(x, 0, M),
     "argument 'number_format': 'int' object cannot be converted to 'NumberFormat'"),
    (lambda n, x: n.add_tanh(x, BF16, None), "argument 'meta': 'NoneType' object cannot be converted to 'NodeMeta'"),
    (lambda n, x: n.add_tanh(x, BF16, M, 5), "argument 'name': 'int' object cannot be converted to 'str'"),
    (lambda n, x: n.add_tanh(x, BF16, M, nme="a"), "NNIR.add_tanh() got an unexpected keyword argument 'nme'"),
    (lambda n, x: n.add_tanh(x, BF16, M, None, None),
     "NNIR.add_tanh() takes from 3 to 4 positional arguments but 5 were given"),
    (lambda n, x: n.add_tanh(x, BF16, input=x),
     "NNIR.add_tanh() got multiple values for argument 'input'"),
    (lambda n, x: n.add_tanh(x), "NNIR.add_tanh() missing 2 required positional arguments: 'number_format' and 'meta'"),
    (lambda n, x: n.add_output_from(x, BF16), "NNIR.add_output_from() missing 1 required positional argument: 'meta'"),
    (lambda n, x: n.add_input("12", BF16, M), "argument 'dim': 'str' object cannot be converted to 'Sequence'"),
    (lambda n, x: n.add_linear([[1.0] * 4], False, None, x, BF16, M),
     "argument 'weight': 'list' object cannot be converted to 'ndarray'"),
    (lambda n, x: n.add_linear(np.ones((3, 4)), False, None, x, FP32, M),
     "argument 'weight': array of dtype 'float64' cannot be converted to an array of dtype 'float32'"),
    (lambda n, x: n.add_linear(np.ones(4, np.float32), False, None, x, BF16, M),
     "argument 'weight': array of 1 dimensions cannot be converted to an array of 2 dimensions"),
    (lambda n, x: n.add_linear(np.ones((3, 4), np.float32), 0, None, x, BF16, M),
     "argument 'fp8_weight': 'int' object cannot be converted to 'bool'"),
    (lambda n, x: n.add_linear(np.ones((3, 4), np.float32), False, np.ones((3, 1), np.float32), x, BF16, M),
     "argument 'bias': array of 2 dimensions cannot be converted to an array of 1 dimensions"),
    (lambda n, x: n.add_linear(np.ones((3, 4), np.float32), False, x, BF16, M),
     "NNIR.add_linear() missing 1 required positional argument: 'meta'"),
])
def test_argument_refusals(call, message):
    nnir, x, _ = build()
    before = str(nnir)
    with pytest.raises(TypeError) as info:
        call(nnir, x)
    assert str(info.value) == message
    assert str(nnir) == before


def test_arguments_by_keyword_and_name_defaults():
    nnir, x, _ = build()
    nnir.add_tanh(meta=M, number_format=BF16, input=x)
    nnir.add_tanh(x, BF16, M, None)
    nnir.add_tanh(x, BF16, M, name="t")
    lines = str(nnir).splitlines()
    assert lines[-4:-1] == [
        f"Id({i}v{generation(nnir)}) - {name}Pointwise(op: Tanh, inputs: (Id(0), Id(0))) - [2, 4] "
        for i, name in [(2, ""), (3, ""), (4, "(t) ")]]


def test_negative_sizes_overflow():
    nnir, x, _ = build()
    with pytest.raises(OverflowError):
        nnir.add_unsqueeze(x, -1, BF16, M)
    with pytest.raises(OverflowError):
        nnir.add_input([2, -1], BF16, M)


def test_arrays_of_any_layout_are_copied_when_converted():
    nnir = NNIR()
    x = nnir.add_input([3, 8], BF16, M)
    weight = np.asfortranarray(np.ones((8, 8), np.float32))[:, ::1]
    nnir.add_linear(weight.T[::2], False, np.ones(8, np.float32)[::2], x, BF16, M)  # strided views

    # The weight is reshaped while a later argument converts; the layer
    # keeps the shape it was given.
    w = np.ones(8, np.float32)

    class Epsilon:
        def __float__(self):
            w.shape = (2, 4)
            return 1e-5

    nnir.add_layernorm([8], w, None, Epsilon(), x, BF16, M)
    assert w.shape == (2, 4)
    assert "LayerNorm(normalized_shape: [8], weight: Some([8])" in str(nnir)


# ---- borrows ----

def test_reentrant_calls_are_refused():
    nnir, x, _ = build()
    before = str(nnir)

    class ReadsNetwork:
        def __index__(self):
            str(nnir)
            return 0

    class WritesNetwork:
        def __index__(self):
            nnir.add_input([1], BF16, M)
            return 0

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        nnir.add_unsqueeze(x, ReadsNetwork(), BF16, M)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        nnir.add_unsqueeze(x, WritesNetwork(), BF16, M)
    assert str(nnir) == before
    nnir.add_unsqueeze(x, 0, BF16, M)


def test_scan_body_cannot_be_the_network_itself():
    nnir, x, _ = build()
    before = str(nnir)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        nnir.add_scan([x], nnir, [], [0], [0], M)
    assert str(nnir) == before


# ---- core refusals ----

def test_core_refusal_carries_the_long_report():
    nnir, x, _ = build()
    before = str(nnir)
    with pytest.raises(RuntimeError) as info:
        nnir.add_linear(np.ones((3, 5), np.float32), False, None, x, BF16, M)
    assert type(info.value) is RuntimeError
    assert str(info.value) == (
        "failed to add layer Linear(weight: (3, 5), weight_precision: Bf16, bias: None, input: Id(0))\n"
        "  with inputs {\n"
        "  Id(0) : (x) Input(model_input_index: 0, activation_precision: Bf16) - [2, 4] \n"
        "}\n"
        "\n"
        "Caused by:\n"
        "    expected axis 1 to have size 5 but received shape [2, 4] on input Id(0)")
    assert str(nnir) == before


# ---- signatures ----

def method_names():
    return sorted(m for m in dir(NNIR) if m.startswith("add_") or m == "set_input")


def test_method_set():
    assert method_names() == sorted([
        "add_input", "set_input", "add_constant", "add_constant_from_value", "add_output_from",
        "add_reshape", "add_squeeze", "add_unsqueeze", "add_transpose", "add_slice", "add_broadcast", "add_concat",
        "add_reducesum", "add_linear", "add_matmul", "add_conv1d", "add_non_streaming_conv1d",
        "add_streaming_conv1d", "add_layernorm", "add_rmsnorm", "add_batchnorm", "add_maxpool1d", "add_scan",
        "add_scan_index", "add_seq_buffer", "add_seq_index", "add_timestep_drop", "add_pointwise", "add_rsqrt",
        "add_recip", "add_tanh", "add_exp", "add_exp2", "add_silu", "add_softplus", "add_sigmoid", "add_gelu",
        "add_wherecmp", "add_clamp", "add_lstm", "add_lstm_cell", "add_streaming_lstm"])


# Optional parameters per method; every other parameter must be passed.
OPTIONAL = {"add_output_from": [], "set_input": [], "add_seq_buffer": ["name", "initial_value"],
            "add_gelu": ["name", "approximate"], "add_lstm": ["batch_first", "streaming_transform_required", "name"]}


@pytest.mark.parametrize("method", method_names())
def test_docstring_signature_matches_binding(method):
    doc = getattr(NNIR, method).__doc__
    head = re.match(rf"^{method} ?\((.*?)\)( -> Id)?\n", doc)
    assert head, doc
    params = [p.split(":")[0].strip() for p in head.group(1).split(",")]
    optional = OPTIONAL.get(method, ["name"])
    assert params[-len(optional):] == optional if optional else True
    required = params[:len(params) - len(optional)]

    nnir = NNIR()
    with pytest.raises(TypeError) as info:
        getattr(nnir, method)()
    assert re.findall(r"'(\w+)'", str(info.value).split(":", 1)[1]) == required
    with pytest.raises(TypeError) as info:
        getattr(nnir, method)(*range(len(params) + 1))
    assert f"{len(params)} positional arguments but {len(params) + 1} were given" in str(info.value)
