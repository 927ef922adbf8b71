"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<reader>/.

ONNX models need only Python's onnx package; the configurations and the
program containers are written by the module, so its build directory must be
on the path:

    PYTHONPATH=build/python /usr/bin/python3 fuzz/make_seeds.py [which ...]

`which` names corpora to write (onnx, config_json, container, vm_inputs);
all of them without it. The files are small and checked in; running the
script again writes the same bytes.
"""
import json
import pathlib
import struct
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"
I64 = np.int64


def write(reader, name, data):
    folder = CORPUS / reader
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


# ---- ONNX models: one per imported operator, and a few whole networks ----

def inp(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def init(name, values, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(values, dtype), name)


def model(nodes, inputs, outputs, inits=(), opset=13):
    outs = [helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in outputs]
    graph = helper.make_graph(nodes, "g", inputs, outs, initializer=list(inits))
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)], producer_name="seeds")
    return m.SerializeToString()


def op(op_type, ins, inputs, inits=(), opset=13, **attrs):
    return model([helper.make_node(op_type, ins, ["y"], name="n", **attrs)], inputs, ["y"], inits, opset)


def onnx_seeds():
    x = [inp("x", [2, 3])]
    r = np.arange
    seeds = {
        "gemm": op("Gemm", ["x", "W", "b"], [inp("x", [1, 4])], [init("W", r(12).reshape(3, 4)), init("b", [1, 2, 3])],
                   transB=1, alpha=0.5, beta=2.0),
        "clip_attributes": op("Clip", ["x"], x, opset=10, min=-1.0, max=1.0),
        "clip_inputs": op("Clip", ["x", "lo", "hi"], x, [init("lo", 0.0), init("hi", 6.0)]),
        "relu": op("Relu", ["x"], x),
        "sub": op("Sub", ["x", "c"], x, [init("c", [1.0, 2.0, 3.0])]),
        "add": op("Add", ["x", "x"], x),
        "mul": op("Mul", ["x", "c"], x, [init("c", 2.0)]),
        "div": op("Div", ["x", "c"], x, [init("c", [2.0, 4.0, -1.0])]),
        "min": op("Min", ["x", "x", "x"], x),
        "max": op("Max", ["x", "c"], x, [init("c", 0.5)]),
        "neg": op("Neg", ["x"], x),
        "gather": op("Gather", ["x", "i"], [inp("x", [3, 4])], [init("i", [0, 2, -1], I64)], axis=1),
        "concat": op("Concat", ["x", "x"], x, axis=-1),
        "reduce_sum": op("ReduceSum", ["x", "a"], [inp("x", [2, 3, 4])], [init("a", [1], I64)], keepdims=0),
        "where_greater": model([helper.make_node("Greater", ["a", "b"], ["c"]),
                                helper.make_node("Where", ["c", "a", "b"], ["y"])],
                               [inp("a", [4]), inp("b", [4])], ["y"]),
        "where_greater_or_equal": model([helper.make_node("GreaterOrEqual", ["a", "b"], ["c"]),
                                         helper.make_node("Where", ["c", "b", "a"], ["y"])],
                                        [inp("a", [4]), inp("b", [4])], ["y"], opset=16),
        "where_less": model([helper.make_node("Less", ["a", "b"], ["c"]),
                             helper.make_node("Where", ["c", "a", "b"], ["y"])],
                            [inp("a", [4]), inp("b", [4])], ["y"]),
        "where_less_or_equal": model([helper.make_node("LessOrEqual", ["a", "b"], ["c"]),
                                      helper.make_node("Where", ["c", "a", "b"], ["y"])],
                                     [inp("a", [4]), inp("b", [4])], ["y"], opset=16),
        "matmul": op("MatMul", ["a", "b"], [inp("a", [2, 3]), inp("b", [3, 4])]),
        "matmul_initializer": op("MatMul", ["x", "W"], x, [init("W", r(12).reshape(3, 4))]),
        "identity": op("Identity", ["x"], x),
        "conv": op("Conv", ["x", "w", "b"], [inp("x", [1, 4, 10])],
                   [init("w", np.ones((2, 4, 3))), init("b", [0.5, -0.5])], dilations=[2], pads=[4, 0]),
        "transpose": op("Transpose", ["x"], [inp("x", [2, 3, 4])], perm=[1, 0, 2]),
        "lstm": op("LSTM", ["x", "W", "R", "B"], [inp("x", [5, 1, 3])],
                   [init("W", np.full((1, 8, 3), 0.1)), init("R", np.full((1, 8, 2), 0.2)),
                    init("B", np.full((1, 16), 0.3))], hidden_size=2),
        "lstm_reverse": op("LSTM", ["x", "W", "R"], [inp("x", [5, 1, 3])],
                           [init("W", np.ones((1, 8, 3))), init("R", np.ones((1, 8, 2)))], hidden_size=2,
                           direction="reverse"),
        "squeeze": op("Squeeze", ["x", "a"], [inp("x", [1, 3, 1])], [init("a", [0, -1], I64)]),
        "squeeze_attribute": op("Squeeze", ["x"], [inp("x", [1, 3, 1])], opset=11, axes=[0]),
        "unsqueeze": op("Unsqueeze", ["x", "a"], x, [init("a", [1], I64)]),
        "unsqueeze_attribute": op("Unsqueeze", ["x"], x, opset=11, axes=[0, 3]),
        "batch_normalization": op("BatchNormalization", ["x", "s", "b", "m", "v"], [inp("x", [2, 3, 4])],
                                  [init("s", [1.0, 2.0, 3.0]), init("b", [0.0, 0.5, 1.0]),
                                   init("m", [0.1, 0.2, 0.3]), init("v", [1.0, 1.0, 2.0])], epsilon=0.001),
        "slice": op("Slice", ["x", "s", "e", "a", "t"], [inp("x", [4, 10])],
                    [init("s", [1], I64), init("e", [9], I64), init("a", [1], I64), init("t", [2], I64)]),
        "slice_attributes": op("Slice", ["x"], [inp("x", [4, 10])], opset=9, starts=[0], ends=[2], axes=[0]),
        "reciprocal": op("Reciprocal", ["x"], x),
        "pow": op("Pow", ["x", "p"], x, [init("p", 2.0)]),
        "layer_normalization": op("LayerNormalization", ["x", "s", "b"], [inp("x", [2, 5, 8])],
                                  [init("s", np.ones(8)), init("b", np.zeros(8))], opset=17, axis=-1),
        "sqrt": op("Sqrt", ["x"], x),
        "tanh": op("Tanh", ["x"], x),
        "exp": op("Exp", ["x"], x),
        "softplus": op("Softplus", ["x"], x),
        "softmax": op("Softmax", ["x"], [inp("x", [2, 3, 4])], axis=1),
        "sigmoid": op("Sigmoid", ["x"], x),
        "gelu": op("Gelu", ["x"], x, opset=20, approximate="tanh"),
        "expand": op("Expand", ["x", "s"], [inp("x", [3, 1])], [init("s", [2, 1, 4], I64)]),
        "reshape": op("Reshape", ["x", "s"], [inp("x", [2, 3, 4])], [init("s", [0, -1], I64)]),
        "constant": model([helper.make_node("Constant", [], ["c"], value=init("v", [1.0, 2.0, 3.0])),
                           helper.make_node("Add", ["x", "c"], ["y"])], x, ["y"]),
        "symbolic_dimension": op("Relu", ["x"], [inp("x", ["batch", 3])]),
    }
    # Whole networks: a perceptron, and an LSTM followed by a projection.
    seeds["network_mlp"] = model(
        [helper.make_node("Gemm", ["x", "W1", "b1"], ["h"], transB=1),
         helper.make_node("Tanh", ["h"], ["t"]),
         helper.make_node("Gemm", ["t", "W2", "b2"], ["y"], transB=1)],
        [inp("x", [1, 8])], ["y"],
        [init("W1", np.full((16, 8), 0.1)), init("b1", np.zeros(16)), init("W2", np.full((4, 16), -0.1)),
         init("b2", np.ones(4))])
    seeds["network_lstm"] = model(
        [helper.make_node("LSTM", ["x", "W", "R"], ["h"], hidden_size=4),
         helper.make_node("Squeeze", ["h", "a"], ["s"]),
         helper.make_node("MatMul", ["s", "P"], ["y"])],
        [inp("x", [6, 1, 3])], ["y"],
        [init("W", np.full((1, 16, 3), 0.1)), init("R", np.full((1, 16, 4), 0.05)), init("a", [1], I64),
         init("P", np.ones((4, 2)))])
    for name, data in seeds.items():
        write("onnx", f"{name}.onnx", data)


# ---- configurations: every preset, the IP core, and the other forms ----

PRESETS = ["bittware_ia420f_c6b32", "bittware_ia840f_c3b64", "bittware_ia840f_c2b64d", "napatech_nt400d11_c6b32",
           "amd_v80_c6b32", "amd_v80ll_c6b32", "silicom_artena_c8b32", "silicom_artena_c8b32lstm",
           "silicom_fb4cgg3_c3b32"]


def saved(config, tmp):
    config.save(str(tmp))
    return tmp.read_text()


def config_seeds(tmp):
    from quarn_compiler import Config
    for name in PRESETS:
        write("config_json", f"{name}.json", saved(getattr(Config, name)(), tmp))
    plain = saved(Config.ip_core(4, 32), tmp)
    write("config_json", "ip_core.json", plain)
    fields = json.loads(plain)
    write("config_json", "versioned.json", json.dumps({"version": "28.0", "quarn_config": fields}))
    write("config_json", "versioned_array.json", json.dumps([fields, "27.3"]))
    write("config_json", "array.json", json.dumps(list(fields.values()) + ["vm"]))
    required = {k: fields[k] for k in ["num_cores", "tensor_ram_depth", "tensor_descriptor_count", "weight_store_depth",
                                       "accum_store_depth", "cell_state_depth", "clamp_store_depth", "block_size",
                                       "max_read_size", "io_size", "fabric"]}
    write("config_json", "required_only.json", json.dumps(required))
    other = dict(fields, name="n\u00e9\\\"", clock_mhz=1e39, backend_kind={"stub": None}, fabric={"Versal": None},
                 features=["pw", {"fp8": None}, "newthing", "pw"], comment=[1, {"a": None}])
    write("config_json", "other_forms.json", json.dumps(other, ensure_ascii=True))


# ---- program containers: one model (with and without a lookup table), ----
# ---- a model with state and its reset, single-precision IO, two inputs, ----
# ---- several models in one program                                     ----

def container_seeds():
    from quarn_compiler import NNIR, Config, NodeMeta, NumberFormat, ProgramBuilder
    B, F, M = NumberFormat.BF16, NumberFormat.FP32, NodeMeta()
    rng = np.random.default_rng(0)

    def u(*shape):
        return rng.uniform(-0.5, 0.5, shape).astype(np.float32)

    def mlp(n_in, hidden, n_out, in_format=B, out_format=B, table=False):
        # A lookup-table activation costs each core its table in the
        # container; a clamp costs nothing, which keeps most seeds small.
        g = NNIR()
        x = g.add_input([n_in], in_format, M, "x")
        h = g.add_linear(u(hidden, n_in), False, u(hidden), x, B, M)
        h = g.add_tanh(h, B, M) if table else g.add_clamp(-1.0, 1.0, h, B, M)
        g.add_output_from(g.add_linear(u(n_out, hidden), False, u(n_out), h, B, M), out_format, M)
        return g

    def lstm(n_in, hidden):
        g = NNIR()
        x = g.add_input([n_in], B, M, "x")
        h = g.add_streaming_lstm(x, u(4 * hidden, n_in), u(4 * hidden, hidden), False, u(4 * hidden), u(4 * hidden),
                                 None, None, B, M)
        g.add_output_from(h, B, M)
        return g

    def two_inputs():
        g = NNIR()
        a = g.add_input([8], B, M, "a")
        b = g.add_input([8], F, M, "b")
        g.add_output_from(g.add_pointwise("add", a, b, B, M), F, M)
        return g

    # Small memories: the VM-input target builds a VM for every input, and
    # a VM's memories are as deep as the configuration says.
    def small(cores):
        config = Config(cores, 32)
        config.tensor_ram_depth, config.weight_store_depth, config.accum_store_depth, config.cell_state_depth = \
            256, 64, 64, 64
        return config

    config = small(2)
    write("container", "mlp.quarn", mlp(8, 16, 4).to_program(config, "mlp").save_bytes())
    write("container", "mlp_table.quarn", mlp(4, 4, 4, table=True).to_program(small(1), "table").save_bytes())
    write("container", "mlp_f32_io.quarn", mlp(8, 8, 8, F, F).to_program(config, "f32").save_bytes())
    write("container", "lstm_with_reset.quarn",
          lstm(4, 8).to_program(config, "lstm", generate_state_reset=True).save_bytes())
    write("container", "two_inputs.quarn", two_inputs().to_program(config, "two").save_bytes())
    builder = ProgramBuilder(config)
    builder.add_nnir(mlp(8, 8, 4), "first", core_indices=[0])
    builder.add_nnir(lstm(4, 4), "second", core_indices=[1])
    write("container", "two_models.quarn", builder.to_program().save_bytes())


# ---- VM inputs: the target's own byte layout (see vm_inputs_target.cc) ----

class Draws:
    """Bytes that the target reads back as the values written here."""

    def __init__(self):
        self.data = bytearray()

    def u8(self, v):
        self.data += bytes([v])
        return self

    def below(self, v):
        self.data += struct.pack("<H", v)
        return self

    def u32(self, v):
        self.data += struct.pack("<I", v)
        return self

    def f32(self, *values):
        for v in values:
            self.data += struct.pack("<f", v)
        return self


# Inputs of the first model of each container seed, in file-name order.
PROGRAM_INPUTS = {"lstm_with_reset": [4], "mlp": [8], "mlp_f32_io": [8], "mlp_table": [4], "two_inputs": [8, 8],
                  "two_models": [8]}


def vm_input_seeds():
    # Conversions: two inputs (bf16, f32), two arrays, rounding; special
    # values drawn one by one, then one NaN pattern repeated.
    d = Draws().u8(1).below(2).u8(0).u8(1).below(2).u8(1)
    d.below(2).u8(2).u8(3).u8(0).u32(0).f32(1.0, -0.0, float("nan"), 3.5, 1e38, 1e-40)
    d.below(1).u8(4).u8(1).u32(0x7F818000)
    write("vm_inputs", "conversions.bin", bytes(d.data))
    # Each road in each mode on each program, with arrays of the model's
    # shapes (two timesteps along axis 0 for the per-timestep roads).
    for index, (program, inputs) in enumerate(PROGRAM_INPUTS.items()):
        for road in range(4):
            for mode in range(3):
                timesteps = road >= 2
                d = Draws().u8(0).below(index).u8(road | 4 | (mode << 3)).below(0).below(len(inputs)).below(2)
                for n in inputs:
                    d.u8(1)
                    if timesteps:
                        d.below(0)
                    d.u8(0).u32(0).f32(*[0.25 * (k % 7) - 0.5 for k in range(n * (2 if timesteps else 1))])
                if timesteps:
                    d.below(1).below(0)
                write("vm_inputs", f"{program}_road{road}_mode{mode}.bin", bytes(d.data))


def main():
    which = set(sys.argv[1:]) or {"onnx", "config_json", "container", "vm_inputs"}
    tmp = CORPUS / ".seed.tmp"
    try:
        if "onnx" in which:
            onnx_seeds()
        if "config_json" in which:
            config_seeds(tmp)
        if "container" in which:
            container_seeds()
        if "vm_inputs" in which:
            vm_input_seeds()
    finally:
        tmp.unlink(missing_ok=True)


if __name__ == "__main__":
    main()
