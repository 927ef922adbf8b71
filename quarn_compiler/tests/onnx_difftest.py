"""Random ONNX models through the whole road (file, import, streaming
transform, compile, both VMs) against NumPy evaluations of the operators'
ONNX definitions.

A case is a seed: `Case(seed)` draws an input shape and a chain of
operators, each reading the newest value and now and then an older one, and
evaluates every value in float64 while it builds the model. Inputs and
constants are bf16 values; divisors and Gemm's factors are powers of two.
Now and then one element of an operator's parameter (a weight matrix, a
bias, a scale, a statistic) is a NaN or an infinity instead: the compile
must refuse the model with an ordinary error naming that node (or refuse it
as it refuses the same model without the NaN).

Tolerance. A compiled program run in single precision computes with the
values the compiler derived, unrounded, so it must agree with the reference
to single-precision rounding: an output passes within 1e-4 of |want| plus a
share of the largest value the chain went through on the way to it.
Bit-accurate runs round weights (the compiler's own constants, such as a
mean's 1/n, too) and every value between operations to bf16, which a
difference of nearly equal values can make large: they must run and stay
within a bound of 0.2 on the same scale, which still catches a wrong axis,
permutation, broadcast, slice or operand. The
program saved and loaded back must save to the same bytes and give the
same bits in bit-accurate runs; in single precision it is held to the
bit-accurate bound, since its weights come back rounded to bf16 and its
activation tables without their exact functions.

Run a campaign: python3 onnx_difftest.py --cases N --seed S --workers K
(needs the module on PYTHONPATH)."""
import collections
import concurrent.futures
import math
import os
import re
import sys
import tempfile
import traceback

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import difftest_support
from quarn_compiler import NNIR, Program
from test_onnx_compile import bf16, conv1d, lstm, sigmoid

F32_TOL = 1e-4
BF16_TOL = 0.2


class Value:
    """A tensor of the model: its name, float64 value and the largest
    magnitude on the way to it; `floor` is the smallest value (for the
    operators that need positive inputs)."""

    def __init__(self, name, v, mag):
        self.name, self.v = name, np.asarray(v, np.float64)
        self.mag = max(float(mag), float(np.abs(self.v).max(initial=0.0)))

    @property
    def shape(self):
        return tuple(self.v.shape)

    @property
    def floor(self):
        return float(self.v.min(initial=0.0)) if self.v.size else 0.0


class Model:
    """A model under construction with its reference values."""

    def __init__(self, rng):
        self.rng = rng
        self.nodes, self.inits, self.values, self.ops = [], [], [], []
        self.opset = 13
        self.dynamic = False
        # The initializers an operator keeps as its parameters (weights,
        # biases, scales, statistics): (node index, initializer index).
        self.parameters = []

    def name(self, prefix):
        return f"{prefix}{len(self.nodes)}_{len(self.inits)}"

    def const(self, values, dtype=np.float32):
        n = self.name("c")
        self.inits.append(numpy_helper.from_array(np.asarray(values, dtype), n))
        return n

    def parameter(self, values):
        """An initializer the next node keeps as one of its parameters."""
        self.parameters.append((len(self.nodes), len(self.inits)))
        return self.const(values)

    def add(self, op, ins, v, mag, **attrs):
        out = self.name("t")
        self.nodes.append(helper.make_node(op, ins, [out], **attrs))
        self.ops.append(op)
        value = Value(out, v, mag)
        self.values.append(value)
        return value

    def weights(self, *shape, scale=1.0):
        return bf16(self.rng.standard_normal(shape) * scale).astype(np.float64)


# ---- the operators: each takes the model and its operand, returns the new
# value or None when the operand does not suit it ----

def unary(m, x):
    r = m.rng
    choices = ["Relu", "Sigmoid", "Tanh", "Neg", "Softplus"]
    if x.mag < 4:
        choices.append("Exp")
    if x.floor >= 0.05 and x.mag < 100:
        choices += ["Sqrt", "Reciprocal"]
    op = str(r.choice(choices))
    f = {"Relu": lambda v: np.maximum(v, 0), "Sigmoid": sigmoid, "Tanh": np.tanh, "Neg": np.negative,
         "Softplus": lambda v: np.logaddexp(0.0, v), "Exp": np.exp, "Sqrt": np.sqrt, "Reciprocal": lambda v: 1 / v}[op]
    return m.add(op, [x.name], f(x.v), x.mag)


def broadcast_shape(m, shape):
    """A constant's shape that broadcasts to `shape`: a suffix with some
    dimensions set to 1, or a scalar."""
    r = m.rng
    if not shape or r.random() < 0.15:
        return ()
    k = int(r.integers(1, len(shape) + 1))
    return tuple(d if r.random() < 0.7 else 1 for d in shape[-k:])


def with_constant(m, x):
    r = m.rng
    op = str(r.choice(["Add", "Sub", "Mul", "Div", "Max", "Min"]))
    shape = broadcast_shape(m, x.shape)
    if op == "Div":
        c = np.ldexp(np.where(r.random(shape) < 0.5, -1.0, 1.0), r.integers(-2, 3, shape))
    else:
        c = m.weights(*shape)
    name = m.const(c)
    first = op != "Div" and r.random() < 0.5
    f = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Div": np.divide, "Max": np.maximum,
         "Min": np.minimum}[op]
    v = f(c, x.v) if first else f(x.v, c)
    return m.add(op, [name, x.name] if first else [x.name, name], v, max(x.mag, float(np.abs(c).max(initial=0))))


def two_values(m, x):
    """x with an older value of a shape that broadcasts with it."""
    r = m.rng
    others = [o for o in m.values if o is not x]
    if not others:
        return None
    y = others[int(r.integers(len(others)))]
    try:
        out_shape = np.broadcast_shapes(x.shape, y.shape)
    except ValueError:
        return None
    if out_shape != x.shape and out_shape != y.shape:
        return None
    op = str(r.choice(["Add", "Sub", "Mul", "Max", "Min"]))
    f = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Max": np.maximum, "Min": np.minimum}[op]
    a, b = (x, y) if r.random() < 0.5 else (y, x)
    return m.add(op, [a.name, b.name], f(a.v, b.v), max(a.mag, b.mag))


def product(m, x):
    """MatMul with constant weights on the last axis, or Gemm on a matrix."""
    r = m.rng
    if not x.shape:
        return None
    k, n = x.shape[-1], int(r.integers(1, 9))
    scale = 1 / math.sqrt(k)
    if len(x.shape) == 2 and r.random() < 0.5:
        trans_b = int(r.random() < 0.5)
        w = m.weights(n, k, scale=scale) if trans_b else m.weights(k, n, scale=scale)
        alpha = 1.0 if r.random() < 0.9 else float(2.0 ** r.integers(-1, 2))
        ins, v = [x.name, m.parameter(w)], alpha * (x.v @ (w.T if trans_b else w))
        attrs = {"transB": trans_b, "alpha": alpha}
        if r.random() < 0.7:
            c = m.weights(*broadcast_shape(m, (x.shape[0], n)))
            beta = 1.0 if r.random() < 0.9 else float(2.0 ** r.integers(-1, 2))
            ins.append(m.const(c))
            v = v + beta * c
            attrs["beta"] = beta
        return m.add("Gemm", ins, v, x.mag * max(1.0, alpha), **attrs)
    w = m.weights(k, n, scale=scale)
    return m.add("MatMul", [x.name, m.parameter(w)], x.v @ w, x.mag)


def softmax(m, x):
    if not x.shape or x.mag > 30:
        return None
    axis = int(m.rng.integers(-len(x.shape), len(x.shape)))
    e = np.exp(x.v - x.v.max(axis=axis, keepdims=True))
    return m.add("Softmax", [x.name], e / e.sum(axis=axis, keepdims=True), x.mag, axis=axis)


def transpose(m, x):
    if len(x.shape) < 2:
        return None
    perm = [int(p) for p in m.rng.permutation(len(x.shape))]
    return m.add("Transpose", [x.name], np.transpose(x.v, perm), x.mag, perm=perm)


def factorizations(n, rank, rng):
    dims = []
    for _ in range(rank - 1):
        divisors = [d for d in range(1, n + 1) if n % d == 0]
        d = int(rng.choice(divisors))
        dims.append(d)
        n //= d
    return dims + [n]


def reshape(m, x):
    r = m.rng
    size = int(np.prod(x.shape, dtype=np.int64))
    shape = factorizations(size, int(r.integers(1, 4)), r)
    r.shuffle(shape)
    spec = list(shape)
    if r.random() < 0.3:
        spec[int(r.integers(len(spec)))] = -1
    return m.add("Reshape", [x.name, m.const(spec, np.int64)], x.v.reshape(shape), x.mag)


def concat(m, x):
    r = m.rng
    if not x.shape:
        return None
    axis = int(r.integers(len(x.shape)))
    others = [o for o in m.values if o is not x and len(o.shape) == len(x.shape)
              and all(a == b for i, (a, b) in enumerate(zip(o.shape, x.shape)) if i != axis)]
    y = others[int(r.integers(len(others)))] if others and r.random() < 0.7 else x
    parts = [x, y] if r.random() < 0.5 else [y, x]
    return m.add("Concat", [p.name for p in parts], np.concatenate([p.v for p in parts], axis=axis),
                 max(x.mag, y.mag), axis=axis if r.random() < 0.7 else axis - len(x.shape))


def slice_(m, x):
    r = m.rng
    if not x.shape:
        return None
    axes = sorted(int(a) for a in r.choice(len(x.shape), int(r.integers(1, len(x.shape) + 1)), replace=False))
    starts, ends, steps, index = [], [], [], [slice(None)] * len(x.shape)
    for a in axes:
        d = x.shape[a]
        step = 1 if r.random() < 0.9 else int(r.choice([2, -1]))
        if step > 0:
            s = int(r.integers(0, d))
            e = int(r.integers(s + 1, d + 1))
            starts.append(s - d if r.random() < 0.3 else s)
            ends.append(2**31 if e == d and r.random() < 0.5 else e)
            index[a] = slice(s, e, step)
        else:
            s = int(r.integers(0, d))
            e = int(r.integers(-1, s))
            starts.append(s)
            ends.append(e if e >= 0 else -(2**31))
            index[a] = slice(s, e if e >= 0 else None, step)
        steps.append(step)
    ins = [x.name, m.const(starts, np.int64), m.const(ends, np.int64), m.const(axes, np.int64),
           m.const(steps, np.int64)]
    return m.add("Slice", ins, x.v[tuple(index)], x.mag)


def reduce(m, x):
    r = m.rng
    if not x.shape:
        return None
    axes = sorted(int(a) for a in r.choice(len(x.shape), int(r.integers(1, len(x.shape) + 1)), replace=False))
    keep = int(r.random() < 0.5)
    if keep == 0 and len(axes) == len(x.shape):
        keep = 1
    if r.random() < 0.5:
        v = x.v.sum(axis=tuple(axes), keepdims=bool(keep))
        return m.add("ReduceSum", [x.name, m.const(axes, np.int64)], v, x.mag * x.v.size, keepdims=keep)
    v = x.v.mean(axis=tuple(axes), keepdims=bool(keep))
    return m.add("ReduceMean", [x.name], v, x.mag, axes=axes, keepdims=keep)


def unsqueeze(m, x):
    r = m.rng
    if len(x.shape) >= 3:
        return None
    axis = int(r.integers(0, len(x.shape) + 1))
    return m.add("Unsqueeze", [x.name, m.const([axis], np.int64)], np.expand_dims(x.v, axis), x.mag)


def squeeze(m, x):
    ones = [i for i, d in enumerate(x.shape) if d == 1]
    if not ones or len(x.shape) < 2:
        return None
    axis = int(m.rng.choice(ones))
    return m.add("Squeeze", [x.name, m.const([axis], np.int64)], np.squeeze(x.v, axis), x.mag)


def clip(m, x):
    lo, hi = sorted(float(v) for v in m.weights(2))
    if lo == hi:
        return None
    return m.add("Clip", [x.name, m.const(lo), m.const(hi)], np.clip(x.v, lo, hi), x.mag)


def where(m, x):
    """Where(x > c, x, y) with c away from every element of x, so that the
    comparison cannot flip on rounding."""
    r = m.rng
    c = float(bf16(r.standard_normal() * 0.5))
    if np.any(np.abs(x.v - c) < 0.02 * (1 + abs(c) + np.abs(x.v))):
        return None
    y = two_values_or_constant(m, x)
    op = str(r.choice(["Greater", "Less", "GreaterOrEqual"]))
    cond = m.name("b")
    m.nodes.append(helper.make_node(op, [x.name, m.const(c)], [cond]))
    mask = x.v < c if op == "Less" else x.v > c
    return m.add("Where", [cond, x.name, y[0]], np.where(mask, x.v, y[1]), max(x.mag, y[2]))


def two_values_or_constant(m, x):
    same = [o for o in m.values if o is not x and o.shape == x.shape]
    if same and m.rng.random() < 0.6:
        o = same[int(m.rng.integers(len(same)))]
        return o.name, o.v, o.mag
    c = m.weights(*broadcast_shape(m, x.shape))
    return m.const(c), c, float(np.abs(c).max(initial=0))


def layer_norm(m, x):
    r = m.rng
    if not x.shape:
        return None
    axis = int(r.integers(0, len(x.shape)))
    axes = tuple(range(axis, len(x.shape)))
    mean = x.v.mean(axis=axes, keepdims=True)
    var = ((x.v - mean) ** 2).mean(axis=axes, keepdims=True)
    # A variance that is all cancellation amplifies every rounding.
    if int(np.prod(x.shape[axis:])) < 2 or np.any(var < 1e-2 * max(x.mag, 1e-3) ** 2):
        return None
    scale, bias = m.weights(*x.shape[axis:]), m.weights(*x.shape[axis:])
    m.opset = 17
    v = (x.v - mean) / np.sqrt(var + 1e-5) * scale + bias
    return m.add("LayerNormalization", [x.name, m.parameter(scale), m.parameter(bias)], v, max(x.mag, 4.0),
                 axis=axis if r.random() < 0.6 else axis - len(x.shape))


def gather(m, x):
    r = m.rng
    if not x.shape:
        return None
    axis = int(r.integers(len(x.shape)))
    d = x.shape[axis]
    if r.random() < 0.4:
        idx = int(r.integers(-d, d))
        return m.add("Gather", [x.name, m.const(idx, np.int64)], np.take(x.v, idx, axis=axis), x.mag, axis=axis)
    idx = r.integers(-d, d, int(r.integers(1, 5)))
    return m.add("Gather", [x.name, m.const(idx, np.int64)], np.take(x.v, idx, axis=axis), x.mag, axis=axis)


def expand(m, x):
    r = m.rng
    if len(x.shape) > 2:
        return None
    shape = [d if d != 1 else int(r.integers(1, 4)) for d in x.shape]
    if r.random() < 0.4:
        shape = [int(r.integers(1, 4))] + shape
    return m.add("Expand", [x.name, m.const(shape, np.int64)], np.broadcast_to(x.v, shape), x.mag)


def dynamic_product(m, x):
    """MatMul of two values (weights that change per inference), or a
    constant matrix on the left of a value."""
    r = m.rng
    if len(x.shape) < 2:
        return None
    if r.random() < 0.5:
        w = m.weights(int(r.integers(1, 6)), x.shape[-2], scale=1 / math.sqrt(x.shape[-2]))
        return m.add("MatMul", [m.parameter(w), x.name], w @ x.v, x.mag)
    k = x.shape[-1]
    others = [o for o in m.values if o is not x and len(o.shape) >= 2 and o.shape[-2] == k
              and len(o.shape) <= len(x.shape) and o.shape[:-2] == x.shape[len(x.shape) - len(o.shape):-2]]
    if not others:
        return None
    y = others[int(r.integers(len(others)))]
    m.dynamic = True
    return m.add("MatMul", [x.name, y.name], x.v @ y.v, x.mag * y.mag * k)


def batch_norm(m, x):
    if len(x.shape) < 2:
        return None
    c = x.shape[1]
    scale, bias, mean = m.weights(c), m.weights(c), m.weights(c)
    var = bf16(m.rng.uniform(0.25, 2.0, c)).astype(np.float64)
    at = (slice(None),) + (None,) * (len(x.shape) - 2)
    v = (x.v - mean[at]) / np.sqrt(var[at] + 1e-5) * scale[at] + bias[at]
    return m.add("BatchNormalization", [x.name] + [m.parameter(a) for a in (scale, bias, mean, var)], v,
                 max(x.mag, 4.0) * 3)


def power(m, x):
    e = 2.0
    if x.mag > 20:
        return None
    return m.add("Pow", [x.name, m.const(e)], x.v ** e, max(x.mag, x.mag ** e))


def many(m, x):
    """Max or Min of three values of one shape."""
    same = [o for o in m.values if o is not x and o.shape == x.shape]
    if len(same) < 2:
        return None
    a, b = (same[int(i)] for i in m.rng.choice(len(same), 2, replace=False))
    op = str(m.rng.choice(["Max", "Min"]))
    f = np.maximum if op == "Max" else np.minimum
    return m.add(op, [x.name, a.name, b.name], f(f(x.v, a.v), b.v), max(x.mag, a.mag, b.mag))


def lstm_layer(m, x):
    """ONNX LSTM over x [seq, batch, in], every direction, with or without
    biases; Y is [seq, directions, batch, hidden]."""
    r = m.rng
    if len(x.shape) != 3 or x.mag > 50:
        return None
    direction = str(r.choice(["forward", "reverse", "bidirectional"]))
    dirs, h, k = 2 if direction == "bidirectional" else 1, int(r.integers(1, 6)), x.shape[2]
    w, rr = m.weights(dirs, 4 * h, k, scale=0.5), m.weights(dirs, 4 * h, h, scale=0.5)
    ins = [x.name, m.parameter(w), m.parameter(rr)]
    b = None
    if r.random() < 0.7:
        b = m.weights(dirs, 8 * h, scale=0.5)
        ins.append(m.parameter(b))
    return m.add("LSTM", ins, lstm(x.v, w, rr, b, direction), max(x.mag, 1.0), hidden_size=h, direction=direction)


def conv(m, x):
    """1-D Conv over x [n, c, l]."""
    r = m.rng
    if len(x.shape) != 3:
        return None
    c, length = x.shape[1], x.shape[2]
    group = int(r.choice([g for g in range(1, c + 1) if c % g == 0]))
    out = group * int(r.integers(1, 4))
    k, dilation = int(r.integers(1, 4)), int(r.choice([1, 1, 2]))
    pads = [dilation * (k - 1), 0] if r.random() < 0.85 else [int(r.integers(0, k)), int(r.integers(0, k))]
    if length + sum(pads) - dilation * (k - 1) < 1:
        return None
    w = m.weights(out, c // group, k, scale=1 / math.sqrt(k * c // group))
    ins, b = [x.name, m.parameter(w)], None
    if r.random() < 0.6:
        b = m.weights(out)
        ins.append(m.parameter(b))
    v = conv1d(x.v, w, b, pads=pads, dilation=dilation, group=group)
    return m.add("Conv", ins, v, x.mag * 2, pads=pads, dilations=[dilation], group=group, kernel_shape=[k])


OPERATORS = [(unary, 3), (with_constant, 3), (two_values, 2), (product, 3), (softmax, 1), (transpose, 1.5),
             (reshape, 1.5), (concat, 1), (slice_, 1), (reduce, 1), (unsqueeze, 0.5), (squeeze, 0.5), (clip, 0.5),
             (where, 0.5), (layer_norm, 0.7), (gather, 0.7), (expand, 0.5),
             (dynamic_product, 1), (batch_norm, 0.5), (power, 0.3), (many, 0.5),
             (lstm_layer, 1), (conv, 1.5)]


class Case:
    def __init__(self, seed, poison=True):
        self.seed = seed
        r = np.random.default_rng(seed)
        self.model_ = m = Model(r)
        rank = int(r.choice([1, 2, 3, 4], p=[0.2, 0.3, 0.35, 0.15]))
        shape = tuple(int(d) for d in r.integers(1, 7, rank))
        # Now and then a second input, of the same shape or of one that
        # broadcasts with the first.
        shapes = [shape]
        if r.random() < 0.3:
            shapes.append(shape if r.random() < 0.5 else broadcast_shape(m, shape) or (1,))
        self.inputs = [("x", "y")[k] for k in range(len(shapes))]
        self.arrays = [bf16(r.standard_normal(s)).astype(np.float32) for s in shapes]
        for name, a in zip(self.inputs, self.arrays):
            m.values.append(Value(name, a, 0))
        fns, weights = zip(*OPERATORS)
        p = np.array(weights) / sum(weights)
        for _ in range(int(r.integers(1, 10))):
            for _ in range(10):
                src = m.values[-1] if r.random() < 0.75 else m.values[int(r.integers(len(m.values)))]
                fn = fns[int(r.choice(len(fns), p=p))]
                if int(np.prod(src.shape, dtype=np.int64)) > 512:
                    break
                if fn(m, src) is not None:
                    break
        outs = [m.values[-1]]
        if len(m.values) > 2 and r.random() < 0.25:
            o = m.values[int(r.integers(1, len(m.values) - 1))]
            if o is not outs[0]:
                outs.append(o)
        self.outputs = outs
        # The import drops inputs no output depends on; the runs feed the
        # others.
        needed = {o.name for o in outs}
        for n in reversed(m.nodes):
            if any(o in needed for o in n.output):
                needed.update(n.input)
        self.fed = [k for k, name in enumerate(self.inputs) if name in needed]
        # Now and then a NaN or an infinity at one element of a parameter of
        # an operator the outputs depend on: the compile must refuse the
        # model, naming that node. Drawn apart from the model, which stays
        # the one the seed gives otherwise.
        self.poisoned = None
        live = [(k, i) for k, i in m.parameters if m.nodes[k].output[0] in needed]
        pr = np.random.default_rng([seed, 1])
        if poison and live and pr.random() < 0.08:
            k, i = live[int(pr.integers(len(live)))]
            a = numpy_helper.to_array(m.inits[i]).copy()
            a.flat[int(pr.integers(a.size))] = pr.choice([np.nan, np.inf, -np.inf])
            m.inits[i] = numpy_helper.from_array(a, m.inits[i].name)
            m.nodes[k].name = "poisoned"
            self.poisoned = k
        shapes = [shapes[k] for k in self.fed]
        # Streaming over an axis of each input of the same length, when
        # there is one: a convolution's or LSTM's time axis more often than
        # not.
        self.axes = None
        timed = {"Conv": 2, "LSTM": 0}
        axis = next((timed[op] for op in m.ops if op in timed), None)
        if shapes and len(shapes[0]) >= 2 and r.random() < (0.8 if axis is not None else 0.4):
            shape, rank = shapes[0], len(shapes[0])
            axis = axis if axis is not None and axis < rank and r.random() < 0.8 else int(r.integers(rank))
            other = [k for s in shapes[1:] for k, d in enumerate(s) if d == shape[axis] and len(s) >= 2]
            if len(shapes) == 1 or other:
                self.axes = [axis] + ([int(r.choice(other))] if len(shapes) > 1 else [])
        # The compile road's configurations and options, drawn as the
        # differential test of the builder's networks draws them.
        self.config = difftest_support.gen_config(r)
        self.options = difftest_support.gen_options(r, m.dynamic)
        graph = helper.make_graph(m.nodes, "g", [helper.make_tensor_value_info(n, TensorProto.FLOAT, list(a.shape))
                                                 for n, a in zip(self.inputs, self.arrays)],
                                  [helper.make_tensor_value_info(o.name, TensorProto.FLOAT, None) for o in outs],
                                  initializer=m.inits)
        self.onnx = helper.make_model(graph, opset_imports=[helper.make_opsetid("", m.opset)])

    def describe(self):
        ins = ", ".join(f"{n} {list(a.shape)}" for n, a in zip(self.inputs, self.arrays))
        poisoned = "" if self.poisoned is None else f", a parameter of node {self.poisoned} not finite"
        return f"seed {self.seed}: {ins}, streamed over {self.axes}, {self.config}, {self.options}{poisoned}: " + \
            " -> ".join(f"{n.op_type}{list(n.input)}" for n in self.model_.nodes)

    def compile(self, d, stage=None):
        """The model through the road up to a program, in directory `d`:
        the program and the output timestep axes. `stage[0]` says how far
        it came."""
        stage = [None] if stage is None else stage
        stage[0] = "import"
        path = os.path.join(d, "m.onnx")
        with open(path, "wb") as f:
            f.write(self.onnx.SerializeToString())
        nnir = NNIR.from_onnx(path)
        out_axes = None
        stage[0] = "streaming_transform"
        if self.axes is not None:
            nnir, out_axes = nnir.streaming_transform(self.axes)
        stage[0] = "compile"
        return nnir.to_program(difftest_support.make_config(self.config), "onnx", **self.options), out_axes


def compare(got, want, mag, tol):
    got = np.asarray(got, np.float64)
    if got.shape != want.shape:
        return f"shape {list(got.shape)}, want {list(want.shape)}"
    bound = tol * (np.abs(want) + 0.1 * mag + 0.01)
    err = np.abs(got - want)
    bad = ~(err <= bound)
    if bad.any():
        i = np.unravel_index(int(np.argmax(np.where(bad, err - bound, -np.inf))), err.shape)
        return f"at {tuple(int(k) for k in i)}: {got[i]} want {want[i]} (bound {bound[i]:.3g})"
    return None


def first_line(e):
    return str(e).splitlines()[0][:200]


def poisoned_refusal(case, e):
    """None when the refusal `e` of a model with a parameter that is not
    finite is right: it names that node as holding NaN or infinity, or the
    model without the NaN or infinity is refused alike; else the fault."""
    text = str(e)
    if text.startswith("parameter validation failed") and ": (poisoned) " in text.splitlines()[0] and \
            "holds NaN or infinity: make every value finite" in text:
        return None
    try:
        with tempfile.TemporaryDirectory() as d:
            Case(case.seed, poison=False).compile(d)
    except Exception as twin:
        # The same refusal, but for the name the poisoned node was given.
        if str(twin).splitlines()[0] == text.splitlines()[0].replace(": (poisoned) ", ": ", 1):
            return None
    return f"refused for another reason than the NaN or infinity in node {case.poisoned}: {first_line(e)}"


def run_case(seed):
    """The outcome of one case: ("pass"|"refused"|"wrong"|"stop"|"error", detail)."""
    case = Case(seed)
    at = ["import"]  # how far the case came
    try:
        with tempfile.TemporaryDirectory() as d:
            try:
                program, out_axes = case.compile(d, at)
            except Exception as e:
                if case.poisoned is not None:
                    fault = poisoned_refusal(case, e)
                    if fault:
                        return "wrong", fault
                elif str(e).startswith("parameter validation failed"):
                    return "wrong", "refused for parameters that hold NaN or infinity, but all are finite: " + \
                        first_line(e)
                return "refused", f"{at[0]}: {first_line(e)}"
        if case.poisoned is not None:
            return "wrong", f"compiled although a parameter of node {case.poisoned} is not finite"
        at[0] = "run"
        wants = [o.v for o in case.outputs]
        if case.axes is not None:
            # Each output gains the timestep axis where the transform put it.
            axes = out_axes if isinstance(out_axes, (list, tuple)) else [out_axes]
            if len(axes) != len(wants):
                return "wrong", f"{len(axes)} output axes for {len(wants)} outputs"
        # The program as saved and loaded back must be the same bytes and
        # give the same bits.
        at[0] = "save and load"
        saved = program.save_bytes()
        loaded = Program.load_bytes(saved)
        if loaded.save_bytes() != saved:
            return "wrong", "the loaded program saves to other bytes"
        at[0] = "run"
        xs = [np.ascontiguousarray(case.arrays[k]) for k in case.fed]

        def run(p, bit_accurate):
            vm = p.to_vm(32, 64, bit_accurate)
            got = vm.run(xs) if case.axes is None else vm.run_timesteps(xs, case.axes, out_axes)
            return list(got) if isinstance(got, (list, tuple)) else [got]

        for bit_accurate, tol in ((False, F32_TOL), (True, BF16_TOL)):
            try:
                got, again = run(program, bit_accurate), run(loaded, bit_accurate)
            except Exception as e:
                return "error", f"VM ({'bit-accurate' if bit_accurate else 'f32'}): {str(e)[:300]}"
            if bit_accurate and [np.asarray(g).tobytes() for g in got] != [np.asarray(g).tobytes() for g in again]:
                return "wrong", "bit-accurate: the loaded program gives other bits"
            if len(got) != len(wants) or len(again) != len(wants):
                return "wrong", f"{len(got)} outputs, want {len(wants)}"
            # In single precision a loaded program differs from the compiled
            # one by design: its weights (the compiler's own constants too,
            # such as a mean's 1/n) come back rounded to bf16, and its
            # activation tables without their exact functions. So it is held
            # to the bit-accurate bound.
            checked = [(g, tol) for g in got] + ([] if bit_accurate else [(g, BF16_TOL) for g in again])
            for k, ((g, t), o) in enumerate(zip(checked, case.outputs * 2)):
                bad = compare(g, o.v, o.mag, t)
                if bad:
                    which = "loaded " if k >= len(wants) else ""
                    return "wrong", f"{'bit-accurate' if bit_accurate else 'f32'} {which}output {k % len(wants)}: {bad}"
        return "pass", ""
    except BaseException as e:
        if difftest_support.is_panic(e):
            return "stop", f"{at[0]}: {str(e)[:400]}"
        if isinstance(e, Exception):
            return "error", f"{at[0]}: {type(e).__name__}: {e}"[:400] + traceback.format_exc()[-600:]
        raise


def campaign(seeds, workers):
    """Runs the cases; prints each failure as it comes. Returns the counts
    of outcomes, of refusal messages, and the failures."""
    counts, refusals, failures = collections.Counter(), collections.Counter(), []
    with concurrent.futures.ProcessPoolExecutor(workers) as pool:
        for k, (seed, (outcome, detail)) in enumerate(zip(seeds, pool.map(run_case, seeds, chunksize=8)), 1):
            counts[outcome] += 1
            if k % 5000 == 0:
                print(f"... {k} cases, {dict(counts)}", flush=True)
            if outcome == "refused":
                refusals[re.sub(r"\d+", "N", re.sub(r"Id\(\d+\).*", "Id(N) ...", detail))[:160]] += 1
            elif outcome != "pass":
                failures.append((seed, outcome, detail))
                print(f"{Case(seed).describe()}\n  {outcome}: {detail}", flush=True)
    return counts, refusals, failures


def main(argv):
    import argparse
    ap = argparse.ArgumentParser(description="Random ONNX models through the compile road, against NumPy.")
    ap.add_argument("--cases", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--workers", type=int, default=2)
    args = ap.parse_args(argv)
    seeds = [args.seed * 1_000_003 + k for k in range(args.cases)]
    counts, refusals, failures = campaign(seeds, args.workers)
    print("outcomes:", ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
    print("refusals by message:")
    for msg, n in refusals.most_common(20):
        print(f"{n:>7}  {msg}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
