"""The main job end to end, from an ONNX file to a measured program: a small
keyword-spotting-style network (an LSTM over 8 features per timestep, then a
Gemm and a sigmoid per timestep) written as an ONNX model, imported with
`NNIR.from_onnx`, made streaming over its time axis (one inference per
timestep), compiled for a six-core board preset, saved as a `.quarn` file,
loaded back and run over a whole sequence on both VMs beside a NumPy
evaluation of the ONNX operators, with the cycles and latency of one
timestep.

Run with the module on the path, e.g.
    PYTHONPATH=build/python /usr/bin/python3 examples/onnx_end_to_end.py
"""
import os
import tempfile
import time

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from quarn_compiler import NNIR, Config, Program

STEPS, FEATURES, HIDDEN, CLASSES = 20, 8, 16, 4


def bf16(a):
    """The nearest bf16 values (ties to even), kept as float32: the
    accelerator holds weights and activations in bf16, so parameters and
    inputs that are bf16 values already leave the reference comparison with
    only the network's own rounding of intermediate values."""
    bits = np.asarray(a, np.float32).view(np.uint32)
    bits = (bits + np.uint32(0x7FFF) + ((bits >> np.uint32(16)) & np.uint32(1))) & np.uint32(0xFFFF0000)
    return bits.view(np.float32)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def onnx_model(rng):
    """The model (x [STEPS, 1, FEATURES] -> y [STEPS, CLASSES]) and its NumPy
    evaluation. ONNX orders an LSTM's gates input, output, forget, cell."""
    w = bf16(rng.uniform(-0.4, 0.4, (1, 4 * HIDDEN, FEATURES)))
    r = bf16(rng.uniform(-0.4, 0.4, (1, 4 * HIDDEN, HIDDEN)))
    b = bf16(rng.uniform(-0.2, 0.2, (1, 8 * HIDDEN)))
    fc = bf16(rng.uniform(-0.5, 0.5, (CLASSES, HIDDEN)))
    fc_bias = bf16(rng.uniform(-0.5, 0.5, CLASSES))
    tensors = {"W": w, "R": r, "B": b, "fc": fc, "fc_bias": fc_bias,
               "shape": np.array([STEPS, HIDDEN], np.int64)}
    nodes = [
        helper.make_node("LSTM", ["x", "W", "R", "B"], ["lstm_y"], hidden_size=HIDDEN),
        helper.make_node("Reshape", ["lstm_y", "shape"], ["h"]),
        helper.make_node("Gemm", ["h", "fc", "fc_bias"], ["logits"], transB=1),
        helper.make_node("Sigmoid", ["logits"], ["y"]),
    ]
    graph = helper.make_graph(
        nodes, "keyword_spotter",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [STEPS, 1, FEATURES])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [STEPS, CLASSES])],
        initializer=[numpy_helper.from_array(v, name) for name, v in tensors.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])

    def reference(x):
        wx, wh, bias = w[0].astype(np.float64), r[0].astype(np.float64), b[0].astype(np.float64)
        h, c = np.zeros(HIDDEN), np.zeros(HIDDEN)
        ys = []
        for t in range(STEPS):
            g = wx @ x[t, 0] + wh @ h + bias[:4 * HIDDEN] + bias[4 * HIDDEN:]
            i, o, f, cell = (g[k * HIDDEN:(k + 1) * HIDDEN] for k in range(4))
            c = sigmoid(f) * c + sigmoid(i) * np.tanh(cell)
            h = sigmoid(o) * np.tanh(c)
            ys.append(sigmoid(fc @ h + fc_bias))
        return np.stack(ys)

    return model, reference


def main():
    """Prints the road's figures; returns the largest difference from the
    reference of each VM mode."""
    rng = np.random.default_rng(0)
    model, reference = onnx_model(rng)
    config = Config.bittware_ia420f_c6b32()
    x = bf16(rng.uniform(-1, 1, (STEPS, 1, FEATURES)))
    expected = reference(x.astype(np.float64))

    with tempfile.TemporaryDirectory() as tmp:
        onnx_path = os.path.join(tmp, "keyword_spotter.onnx")
        with open(onnx_path, "wb") as f:
            f.write(model.SerializeToString())

        start = time.perf_counter()
        nnir = NNIR.from_onnx(onnx_path)
        # Axis 0 of the input is time: each inference takes one timestep and
        # the LSTM's state carries over between them.
        streaming, output_axis = nnir.streaming_transform(0)
        program = streaming.to_program(config, "keyword_spotter")
        seconds = time.perf_counter() - start
        quarn_path = os.path.join(tmp, "keyword_spotter.quarn")
        program.save(quarn_path)
        loaded = Program.load(quarn_path)
        print(f"{os.path.basename(onnx_path)}: imported, made streaming and compiled in {seconds:.2f} s "
              f"for {config.num_cores} cores; saved {os.path.getsize(quarn_path)} bytes and loaded them back")

    last_input, first_output, last_output = loaded.cycle_summary_per_inference()
    print(f"  one timestep, cycles from the first input word: last input {last_input}, "
          f"first output {first_output}, last output {last_output}")
    print(f"  cycles per timestep: {loaded.cycle_count_per_inference()}; "
          f"latency at {config.clock_mhz} MHz: {loaded.compute_duration_per_inference_us():.3f} us")

    np.set_printoptions(precision=4, suppress=True)
    print(f"  NumPy reference, last timestep: {expected[-1]}")
    differences = {}
    for name, bit_accurate in (("single precision", False), ("bit-accurate", True)):
        got = np.asarray(loaded.to_vm(bit_accurate=bit_accurate).run_timesteps(x, 0, output_axis))
        got = got.reshape(expected.shape)
        differences[name] = float(np.max(np.abs(got - expected)))
        print(f"  VM, {name + ':':17} {got[-1]}  (largest difference over {STEPS} timesteps "
              f"{differences[name]:.2e})")
    return differences


if __name__ == "__main__":
    main()
