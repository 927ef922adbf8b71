"""Small ONNX models built with onnx.helper, and the imported network's text
with generations left out."""
import re

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from quarn_compiler import NNIR

FLOAT = TensorProto.FLOAT


def inp(name, shape, elem=FLOAT):
    return helper.make_tensor_value_info(name, elem, shape)


def out(name):
    return helper.make_tensor_value_info(name, FLOAT, None)


def init(name, values, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(values, dtype), name)


def node(op, ins, outs, name=None, **attrs):
    return helper.make_node(op, ins, outs, name=name, **attrs)


def model(nodes, inputs, outputs, initializers=(), opset=13):
    outputs = [out(o) if isinstance(o, str) else o for o in outputs]
    graph = helper.make_graph(nodes, "g", inputs, outputs, initializer=list(initializers))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


def op_model(op, ins, inputs, inits=(), opset=13, name=None, outs=("y",), **attrs):
    """One operator node whose first output is the model output."""
    return model([node(op, ins, list(outs), name=name, **attrs)], inputs, [outs[0]], inits, opset)


def save(tmp_path, m, file="model.onnx"):
    path = tmp_path / file
    path.write_bytes(m if isinstance(m, bytes) else m.SerializeToString())
    return str(path)


def load(tmp_path, m, *shapes):
    """The imported network; `shapes` is the override argument when given."""
    return NNIR.from_onnx(save(tmp_path, m), *shapes)


def refusal(tmp_path, m, *shapes):
    """The RuntimeError text of an import that must fail."""
    try:
        load(tmp_path, m, *shapes)
    except RuntimeError as e:
        return str(e)
    raise AssertionError("the import succeeded")


def lines(nnir):
    """The node lines of the network's text, ids without their generation."""
    text = re.sub(r"Id\((\d+)v\d+\)", r"Id(\1)", str(nnir))
    return [l.rstrip() for l in text.splitlines()[2:] if l]


def layers(nnir):
    """Only the layer part of each node line: '(name) Kind(fields) - shape'."""
    return [l.split(" - ", 1)[1] for l in lines(nnir)]
