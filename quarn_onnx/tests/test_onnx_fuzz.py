"""Hostile files through the Python entry: damaged copies of valid models
(seeded, so every run sees the same files) and hand-made malformed tensors
each import or raise RuntimeError; none may crash the interpreter."""
import random

import numpy as np
import pytest
from onnx import TensorProto, helper

from onnx_models import init, inp, lines, load, model, node, op_model, refusal, save
from quarn_compiler import NNIR


def samples():
    x = inp("x", [2, 4])
    mlp = model([node("Gemm", ["x", "W", "b"], ["h"], transB=1), node("Relu", ["h"], ["r"]),
                 node("Softmax", ["r"], ["y"])], [x], ["y"],
                [init("W", np.arange(12).reshape(3, 4)), init("b", [1, 2, 3])])
    lstm = op_model("LSTM", ["x", "W", "R", "B"], [inp("x", [5, 1, 3])],
                    [init("W", np.ones((2, 8, 3))), init("R", np.ones((2, 8, 2))), init("B", np.ones((2, 16)))],
                    hidden_size=2, direction="bidirectional")
    shapes = model([node("Reshape", ["x", "s"], ["r"]), node("Transpose", ["r"], ["t"], perm=[1, 0]),
                    node("Slice", ["t", "a", "e", "a"], ["y"])], [x], ["y"],
                   [init("s", [4, -1], np.int64), init("a", [0], np.int64), init("e", [3], np.int64)])
    return [m.SerializeToString() for m in (mlp, lstm, shapes)]


def import_or_refuse(tmp_path, data):
    try:
        return load(tmp_path, data)
    except RuntimeError as e:
        assert str(e)
        return None


def test_seeded_byte_mutations_import_or_refuse(tmp_path):
    rng = random.Random(20261216)
    imported = refused = 0
    for data in samples():
        for _ in range(400):
            m = bytearray(data)
            for _ in range(rng.randint(1, 4)):
                at = rng.randrange(len(m))
                kind = rng.randrange(4)
                if kind == 0:
                    m[at] ^= 1 << rng.randrange(8)
                elif kind == 1:
                    m[at] = rng.randrange(256)
                elif kind == 2:
                    m[at:at] = b"\xff" * rng.randint(1, 9)
                else:
                    del m[at:at + rng.randint(1, 4)]
            if import_or_refuse(tmp_path, bytes(m)) is None:
                refused += 1
            else:
                imported += 1
    assert imported > 0 and refused > 0


def test_truncations_import_or_refuse(tmp_path):
    data = samples()[0]
    for n in range(0, len(data), 7):
        import_or_refuse(tmp_path, data[:n])


def raw_tensor(name, dims, raw, data_type=TensorProto.FLOAT):
    t = TensorProto(name=name, data_type=data_type, raw_data=raw)
    t.dims.extend(dims)
    return t


def external_tensor():
    t = init("w", [1.0, 2.0, 3.0])
    t.data_location = TensorProto.EXTERNAL
    e = t.external_data.add()
    e.key, e.value = "location", "/etc/passwd"
    return t


X = inp("x", [2, 3])


@pytest.mark.parametrize("tensor, message", [
    (raw_tensor("w", [3], b"\0" * 8), "Invalid shape"),
    (raw_tensor("w", [3], b"\0" * 14), "Raw data length is not a multiple of the data type size"),
    (raw_tensor("w", [-3], b""), "Invalid shape"),
    (raw_tensor("w", [2**62, 2**62], b""), "Invalid shape"),
    (raw_tensor("w", [2**40, 2**40, 0], b""), "Invalid shape"),
    (external_tensor(), "External data location not supported"),
])
def test_malformed_parameters_are_refused(tmp_path, tensor, message):
    m = op_model("Div", ["x", "w"], [X], [tensor])
    assert refusal(tmp_path, m).split("\n")[0] == message


def test_huge_declared_input_costs_no_memory(tmp_path):
    # Shapes travel as numbers: a ReduceMean over a vast input stores one value.
    m = op_model("ReduceMean", ["x"], [inp("x", [2**40, 2**20])], axes=[1])
    assert "Constant(val: [[0.0000009536743]]) - [1099511627776, 1]" in "\n".join(lines(load(tmp_path, m)))
    assert "dimensions shouldn't overflow" in refusal(tmp_path, op_model("Relu", ["x"], [inp("x", [-5])]))


def test_a_file_beyond_the_decoder_limit_is_refused_unread(tmp_path):
    path = tmp_path / "huge.onnx"
    with open(path, "wb") as f:
        f.truncate(2**31)  # sparse: no disk or memory is spent
    with pytest.raises(RuntimeError) as info:
        NNIR.from_onnx(str(path))
    assert str(info.value) == "failed to decode ONNX model: the file is not a valid ModelProto"


@pytest.mark.parametrize("m", [
    op_model("Relu", ["x"], [inp("x", [1] * 65)]),
    op_model("Unsqueeze", ["x", "a"], [X], [init("a", [0] * 100000, np.int64)]),
    op_model("Reshape", ["x", "s"], [X], [init("s", [1] * 64 + [6], np.int64)]),
    model([node("Relu", ["w"], ["y"])], [], ["y"], [helper.make_tensor("w", TensorProto.FLOAT, [1] * 65, [1.0])]),
])
def test_tensors_of_huge_rank_are_refused(tmp_path, m):
    # Chains of layers over such tensors would make memory grow with the
    # square of the file's size.
    assert refusal(tmp_path, m).startswith("tensors of 65 dimensions are not supported: at most 64 dimensions are")


def test_a_cycle_is_a_missing_producer(tmp_path):
    m = model([node("Relu", ["b"], ["a"]), node("Relu", ["a"], ["b"])], [X], ["b"])
    assert refusal(tmp_path, m) == "node input b not found"


def test_deeply_nested_graph_attributes_fail_to_decode(tmp_path):
    g = helper.make_graph([], "g", [], [])
    for _ in range(200):
        g = helper.make_graph([helper.make_node("If", ["c"], [], then_branch=g)], "g", [], [])
    data = model(list(g.node), [X], ["x"]).SerializeToString()
    assert refusal(tmp_path, data) == "failed to decode ONNX model: the file is not a valid ModelProto"
