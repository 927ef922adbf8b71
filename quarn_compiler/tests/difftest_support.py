"""Differential testing of the whole compile road: random valid networks are
built through the Python builder, compiled with `NNIR.to_program` under
random options and configurations, run for several timesteps on both VMs
and compared with an independent NumPy evaluation of the layer definitions.

A case is a `Case`: a network in this module's own small form (a list of
nodes with per-timestep shapes and parameters), the options of the compile,
the configuration, the inputs of every timestep. The same form is built
into an `NNIR` (`build`), evaluated in NumPy (`reference`), shrunk
(`shrink`) and printed as a standalone reproducer (`reproducer`).

Networks come in two forms of one meaning. A streaming network is built
per timestep (sequence buffers, streaming LSTMs, LSTM cells); a sequence
network is built over whole sequences with the time axis first (sequence
convolutions, LSTMs, timestep drops) and made streaming with
`streaming_transform`. The evaluator works on the per-timestep meaning:
every value is held with a leading time axis.

Tolerance model
---------------
The reference computes in float64 from inputs, weights and constants that
bf16 (and E4M3 for fp8 weights) hold exactly. Every value carries an
element-wise bound e on the absolute error the accelerator may make, built
up operation by operation (first-order error propagation). A compiled
output element v' passes when |v' - v| <= 2 e + 2^-120: the factor 2
covers the second-order terms the propagation leaves out, the floor the
flushing of subnormal results to zero.

- Storing a value: 0 when the exact value is representable in the stored
  format, else rho |v|, rho = 2^-8 for bf16 (round to nearest gives half
  of that; the truncating paths give all of it) and 2^-22 for f32. On the
  single-precision VM activations are f32 throughout, so there rho is
  2^-22 for every activation; the bit-accurate VM stores bf16 activations.
  A value the accelerator must hold exactly therefore has e = 0, and ties
  of compare-and-select are checked exactly.
- add, sub: e_a + e_b + store. mul: |a| e_b + |b| e_a + e_a e_b + store.
  max, min, clamp: the larger input bound (they pick a value).
- Matrix products (linear, matmul, convolutions, reductions, the gates of
  LSTMs): sum |W| e_x + (2^-8 + n 2^-22) sum |W| |x| + store. The 2^-8
  term covers weights the compiler may fuse and store again in bf16 (the
  product of two bf16 matrices is not a bf16 matrix); n 2^-22 the
  truncating single-precision adder tree of n terms. fp8 weights are drawn
  from values E4M3 holds exactly; only when `allow_mixed_precision_fusion`
  lets the compiler edit them (fusing them into other products and storing
  the result in E4M3 again) the term grows by 2^-4 sum |W| |x| (half an
  E4M3 step) plus 2^-10 sum |x| (E4M3's subnormal step). The bound is
  too wide to see fp8 weights edited against the option (about eight times
  the error of the unedited chain); that needs a test of its own.
- Lookup-table activations (tanh, sigmoid, silu, softplus, gelu): the table
  reads f at the input truncated to bf16 and returns a bf16 entry, so
  e = L_f (e_x + 2^-7 |x| + 2^-11) + 2^-8 |f(x)|, L_f the function's
  largest slope (tanh and softplus 1, sigmoid 1/4, silu 1.1, gelu 1.13),
  2^-11 the finest step of the tables (2^(o-14) with offset o <= 3 or 4).
  The tables saturate beyond 8 or 16 to values within that bound.
- exp, exp2, recip, rsqrt: relative 2^-6 of the result plus the input bound
  scaled by the slope (|f| for exp, |f| ln 2 for exp2, |f| / |x| for recip,
  |f| / 2|x| for rsqrt); an input bound of half the input or more makes the
  element unchecked (the function is not bounded there). div is a product
  with the reciprocal.
- Normalisations: the reciprocal square root as above on the variance
  (with its own propagated bound), then products and sums as above.
- compare-and-select: when the bounds of the two compared values are both
  zero the reference's comparison (IEEE, ties, signed zeros and NaN
  included) must hold exactly; when the difference of the two compared
  values is within their bounds either branch passes.
- Non-finite values: an element whose reference is infinite or NaN, or
  whose bound is not finite, is not compared, nor is anything a matrix
  product computes from a non-finite value (zeros times a NaN are NaN on
  the accelerator where the layer has no product at all). A NaN output
  where the reference is finite and untainted is a wrong result.
"""
import base64
import collections
import json
import math
import os
import pickle
import re
import select
import subprocess
import sys
import time

import numpy as np

from quarn_compiler import NNIR, Config, NodeMeta, NumberFormat

from compile_support import bf16

nan, inf = float("nan"), float("inf")
BF = NumberFormat.BF16
FP = NumberFormat.FP32
M = NodeMeta.default()

ACT_SLOPE = {"tanh": 1.0, "sigmoid": 0.25, "silu": 1.1, "softplus": 1.0, "gelu": 1.13}
OTHER_UNARY = ["exp", "exp2", "recip", "rsqrt"]
BINARY = ["add", "sub", "mul", "max", "min", "div"]
PRESETS = ["bittware_ia420f_c6b32", "bittware_ia840f_c3b64", "bittware_ia840f_c2b64d",
           "napatech_nt400d11_c6b32", "amd_v80_c6b32", "amd_v80ll_c6b32", "silicom_artena_c8b32",
           "silicom_artena_c8b32lstm", "silicom_fb4cgg3_c3b32"]


# ---- Number formats ----

def e4m3_values():
    """Every finite value E4M3 holds (bias 7, largest 448)."""
    vals = [m / 8 * 2.0 ** -6 for m in range(8)]
    vals += [(1 + m / 8) * 2.0 ** (e - 7) for e in range(1, 16) for m in range(8)]
    vals = [v for v in vals if v <= 448]
    return np.array(sorted(set(vals + [-v for v in vals])), np.float32)


E4M3 = e4m3_values()


def representable(v, fmt):
    """Whether float64 values are held exactly by bf16 or f32."""
    with np.errstate(all="ignore"):
        f = v.astype(np.float32)
        ok = (f.astype(np.float64) == v) | ~np.isfinite(v)
        if fmt == "bf16":
            ok &= (bf16(f) == f) | ~np.isfinite(f)
    return ok


# ---- Values with error bounds ----

class V:
    """A value of the reference: exact float64 values `v`, error bounds `e`,
    and `t`, the elements that are not compared (see the module's text)."""

    def __init__(self, v, e=None, t=None):
        self.v = np.asarray(v, np.float64)
        self.e = np.zeros_like(self.v) if e is None else np.broadcast_to(np.asarray(e, np.float64), self.v.shape).copy()
        self.t = np.zeros(self.v.shape, bool) if t is None else np.broadcast_to(t, self.v.shape).copy()


class Ctx:
    def __init__(self, bit_accurate, fp8_edit):
        self.bit_accurate = bit_accurate
        self.fp8_edit = fp8_edit

    def store(self, v, fmt):
        fmt = fmt if self.bit_accurate else "f32"
        rho = 2.0 ** -8 if fmt == "bf16" else 2.0 ** -22
        with np.errstate(all="ignore"):
            return np.where(representable(v, fmt), 0.0, rho * np.abs(v))

    def finish(self, v, e, t, fmt):
        with np.errstate(all="ignore"):
            e = e + self.store(v, fmt)
            t = t | ~np.isfinite(e)
        return V(v, np.where(np.isfinite(e), e, 0.0), t)


def nonfinite_any(*arrays):
    return any(not np.all(np.isfinite(a)) for a in arrays)


def matvec(ctx, x, w, b=None, fp8=False, fmt="bf16"):
    """x: V (..., n); w: (m, n) constant; gives (..., m)."""
    with np.errstate(all="ignore"):
        aw = np.abs(w.astype(np.float64))
        v = x.v @ w.astype(np.float64).T
        if b is not None:
            v = v + b
        mag = np.abs(x.v) @ aw.T
        n = w.shape[1]
        # Weights may be fused with others and stored again in bf16; fp8
        # weights the compiler may edit are stored again in E4M3.
        e = x.e @ aw.T + (2.0 ** -8 + n * 2.0 ** -22) * mag
        if fp8 and ctx.fp8_edit:
            e = e + 2.0 ** -4 * mag
            e = e + 2.0 ** -10 * np.abs(x.v).sum(-1, keepdims=True)
        taint = np.any(x.t | ~np.isfinite(x.v), -1, keepdims=True) | nonfinite_any(w, b if b is not None else 0)
        taint = np.broadcast_to(taint, v.shape)
    return ctx.finish(v, e, taint, fmt)


def dyn_matmul(ctx, a, b, fmt="bf16"):
    """a (T, ..., n) by b (T, n, m), per timestep; a one-axis left operand is a row."""
    if a.v.ndim == b.v.ndim - 1:
        row = V(a.v[..., None, :], a.e[..., None, :], a.t[..., None, :])
        r = dyn_matmul(ctx, row, b, fmt)
        return V(r.v[..., 0, :], r.e[..., 0, :], r.t[..., 0, :])
    a, b = align(a, b)
    with np.errstate(all="ignore"):
        v = np.matmul(a.v, b.v)
        e = np.matmul(a.e, np.abs(b.v)) + np.matmul(np.abs(a.v), b.e) + np.matmul(a.e, b.e)
        n = a.v.shape[-1]
        e = e + (2.0 ** -8 + n * 2.0 ** -22) * np.matmul(np.abs(a.v), np.abs(b.v))
        bad_a = np.any(a.t | ~np.isfinite(a.v), -1, keepdims=True)
        bad_b = np.any(b.t | ~np.isfinite(b.v), -2, keepdims=True)
        taint = np.broadcast_to(bad_a, v.shape) | np.broadcast_to(bad_b, v.shape)
    return ctx.finish(v, e, taint, fmt)


def align(*vs):
    """Values of per-timestep shapes of different ranks, given the same rank
    (axes of length 1 after the time axis), so they broadcast as the layers do."""
    rank = max(v.v.ndim for v in vs)

    def up(v):
        if v.v.ndim == rank:
            return v
        shape = v.v.shape[:1] + (1,) * (rank - v.v.ndim) + v.v.shape[1:]
        return V(v.v.reshape(shape), v.e.reshape(shape), v.t.reshape(shape))
    return [up(v) for v in vs]


def binary(ctx, op, a, b, fmt):
    a, b = align(a, b)
    with np.errstate(all="ignore"):
        t = a.t | b.t
        if op == "add":
            return ctx.finish(a.v + b.v, a.e + b.e, t, fmt)
        if op == "sub":
            return ctx.finish(a.v - b.v, a.e + b.e, t, fmt)
        if op == "mul":
            return ctx.finish(a.v * b.v, np.abs(a.v) * b.e + np.abs(b.v) * a.e + a.e * b.e, t, fmt)
        if op in ("max", "min"):
            v = np.maximum(a.v, b.v) if op == "max" else np.minimum(a.v, b.v)
            return ctx.finish(v, np.maximum(a.e, b.e), t, fmt)
        if op == "div":
            return binary(ctx, "mul", a, unary(ctx, "recip", b, fmt), fmt)
    raise ValueError(op)


def unary(ctx, op, x, fmt="bf16"):
    with np.errstate(all="ignore"):
        xv, xe = x.v, x.e
        if op in ACT_SLOPE:
            f = {"tanh": np.tanh, "sigmoid": lambda z: 1 / (1 + np.exp(-z)), "silu": lambda z: z / (1 + np.exp(-z)),
                 "softplus": lambda z: np.where(z > 20, z, np.log1p(np.exp(np.minimum(z, 20)))),
                 "gelu": lambda z: 0.5 * z * (1 + np.tanh(0.7978845608 * (z + 0.044715 * z ** 3))),
                 "gelu_exact": None}[op](xv)
            e = ACT_SLOPE[op] * (xe + 2.0 ** -7 * np.abs(xv) + 2.0 ** -11) + 2.0 ** -8 * np.abs(f)
            return ctx.finish(f, e, x.t, "bf16")
        if op in ("exp", "exp2"):
            f = np.exp(xv) if op == "exp" else np.exp2(xv)
            slope = np.abs(f) * (1.0 if op == "exp" else math.log(2))
            e = slope * (xe + 2.0 ** -7 * np.abs(xv)) + 2.0 ** -6 * np.abs(f)
            return ctx.finish(f, e, x.t, fmt)
        if op in ("recip", "rsqrt"):
            f = 1 / xv if op == "recip" else 1 / np.sqrt(xv)
            k = 1.0 if op == "recip" else 0.5
            e = np.abs(f) * (k * (xe + 2.0 ** -7 * np.abs(xv)) / np.abs(xv) + 2.0 ** -6)
            e = np.where(xe + 2.0 ** -7 * np.abs(xv) >= np.abs(xv) / 2, np.inf, e)
            return ctx.finish(f, e, x.t, "bf16")
    raise ValueError(op)


def gelu_exact(z):
    return 0.5 * z * (1 + np.vectorize(math.erf)(z / math.sqrt(2))) if z.size else z


def where(ctx, cl, cr, a, b, fmt):
    cl, cr, a, b = align(cl, cr, a, b)
    with np.errstate(all="ignore"):
        take = cl.v >= cr.v
        d = cl.v - cr.v
        bound = cl.e + cr.e
        ambiguous = (bound > 0) & (np.abs(d) <= bound)
        v = np.where(take, a.v, b.v)
        e = np.where(take, a.e, b.e)
        e = np.where(ambiguous, np.maximum(e, np.abs(a.v - b.v) + np.maximum(a.e, b.e)), e)
        t = np.where(take, a.t, b.t) | cl.t | cr.t | (ambiguous & (a.t | b.t))
        t = t | (ambiguous & ~np.isfinite(a.v - b.v))
    return ctx.finish(v, e, t, fmt)


# ---- The network form ----

class Node:
    """One layer: kind `k`, input node indexes `i`, per-timestep shape `s`,
    activation format `f`, parameters `p`."""

    def __init__(self, k, i, s, p=None, f="bf16"):
        self.k, self.i, self.s, self.p, self.f = k, list(i), tuple(s), dict(p or {}), f

    def copy(self):
        return Node(self.k, self.i, self.s, dict(self.p), self.f)


class Case:
    """A network (input nodes hold their values of every timestep as `data`),
    its outputs, the number of timesteps, the compile options, the
    configuration and the VM's capacities."""

    def __init__(self, mode, nodes, outputs, steps, options, config, vm_caps, seed=None):
        self.mode, self.nodes, self.outputs, self.steps = mode, nodes, outputs, steps
        self.options, self.config, self.vm_caps, self.seed = options, config, vm_caps, seed

    def copy(self):
        return Case(self.mode, [n.copy() for n in self.nodes], list(self.outputs), self.steps, dict(self.options),
                    dict(self.config), tuple(self.vm_caps), self.seed)

    def inputs(self):
        return [n.p["data"][:self.steps] for n in self.nodes if n.k == "input"]

    def kinds(self):
        names = set()
        for n in self.nodes:
            names.add(kind_label(n))
        return sorted(names)

    def option_families(self):
        o, c = self.options, self.config
        fams = ["alloc:" + ("raced" if o.get("optimize_transforms", True) else "naive"), "form:" + self.mode]
        for key, label in [("quick_compile", "quick"), ("generate_state_reset", "state_reset"),
                           ("allow_dynamic_weights", "dynamic_weights")]:
            if o.get(key):
                fams.append(label)
        if o.get("allow_mixed_precision_fusion") is False:
            fams.append("no_mixed_fusion")
        if "random_seeds" in o:
            fams.append("seeds")
        if "output_buffer_capacity" in o or "write_queue_capacity" in o:
            fams.append("capacities")
        if "max_sparse_entries" in o:
            fams.append("sparse_limit")
        if c["kind"] == "preset":
            fams.append("preset:" + c["name"])
        else:
            fams.append(f"cores:{c['cores']}")
            fams.append(f"block:{c['block']}")
            if c.get("small"):
                fams.append("small_memories")
        return fams


def kind_label(n):
    if n.k in ("binary", "unary"):
        return f"{n.k}:{n.p['op']}"
    if n.k == "linear" and n.p.get("fp8"):
        return "linear:fp8"
    if n.k == "seqbuf" and n.p.get("init") is not None:
        return "seqbuf:init"
    if n.k == "lstm" and (n.p.get("h0") is not None or n.p.get("c0") is not None):
        return "lstm:states"
    return n.k


# ---- Building the network through the Python builder ----

class Ref:
    def __init__(self, name, value):
        self.name, self.value = name, value


def array_src(a):
    a = np.asarray(a, np.float32)
    flat = ", ".join(repr(float(v)) if np.isfinite(v) else ("nan" if np.isnan(v) else ("inf" if v > 0 else "-inf"))
                     for v in a.reshape(-1))
    return f"A([{flat}], {list(a.shape)})"


def src(x):
    if isinstance(x, Ref):
        return x.name
    if isinstance(x, np.ndarray):
        return array_src(x)
    if x is BF:
        return "BF"
    if x is FP:
        return "FP"
    if x is M:
        return "M"
    if isinstance(x, list):
        return "[" + ", ".join(src(v) for v in x) + "]"
    return repr(x)


def val(x):
    if isinstance(x, Ref):
        return x.value
    if isinstance(x, list):
        return [val(v) for v in x]
    return x


class Recorder:
    """Calls the builder and writes each call down as Python source."""

    def __init__(self):
        self.g = NNIR()
        self.lines = []
        self.count = 0

    def __call__(self, method, *args, **kwargs):
        result = getattr(self.g, method)(*[val(a) for a in args], **{k: val(v) for k, v in kwargs.items()})
        text = ", ".join([src(a) for a in args] + [f"{k}={src(v)}" for k, v in kwargs.items()])
        name = f"v{self.count}"
        self.count += 1
        self.lines.append(f"{name} = g.{method}({text})")
        return Ref(name, result)


def fmt_of(n):
    return FP if n.f == "fp32" else BF


def emit(case, rec):
    """Builds the network; returns nothing (outputs are added)."""
    seq = case.mode == "seq"
    sh = 1 if seq else 0  # per-timestep axis to the built tensor's axis
    refs = []
    for n in case.nodes:
        ins = [refs[j] for j in n.i]
        p, f = n.p, fmt_of(n)
        k = n.k
        if k == "input":
            r = rec("add_input", ([case.steps] if seq else []) + list(n.s), f, M)
        elif k == "const":
            r = rec("add_constant", p["value"], M)
        elif k == "constv":
            r = rec("add_constant_from_value", float(p["value"]), list(n.s), M)
        elif k == "linear":
            r = rec("add_linear", p["w"], bool(p["fp8"]), p.get("b"), ins[0], f, M)
        elif k == "matmul":
            r = rec("add_matmul", ins[0], ins[1], False, f, M)
        elif k == "binary":
            r = rec("add_pointwise", p["op"], ins[0], ins[1], f, M)
        elif k == "unary":
            op = p["op"]
            if op == "gelu":
                r = rec("add_gelu", ins[0], f, M, None, bool(p.get("approximate", True)))
            else:
                r = rec("add_" + op, ins[0], f, M)
        elif k == "where":
            r = rec("add_wherecmp", ins[0], ins[1], ins[2], ins[3], f, M)
        elif k == "clamp":
            r = rec("add_clamp", p["lo"], p["hi"], ins[0], f, M)
        elif k == "concat":
            r = rec("add_concat", ins, p["axis"] + sh, f, M)
        elif k == "slice":
            r = rec("add_slice", ins[0], p["begin"], p["end"], p["axis"] + sh, f, M)
        elif k == "transpose":
            r = rec("add_transpose", ins[0], p["d0"] + sh, p["d1"] + sh, f, M)
        elif k == "reshape":
            r = rec("add_reshape", ins[0], ([case.steps] if seq else []) + list(n.s), f, M)
        elif k == "squeeze":
            r = rec("add_squeeze", ins[0], p["dim"] + sh, f, M, None)
        elif k == "unsqueeze":
            r = rec("add_unsqueeze", ins[0], p["dim"] + sh, f, M, None)
        elif k == "broadcast":
            r = rec("add_broadcast", ins[0], ([case.steps] if seq else []) + list(n.s), f, M, None)
        elif k == "reducesum":
            r = rec("add_reducesum", ins[0], p["axis"] + sh, bool(p["keepdim"]), f, M)
        elif k == "layernorm":
            r = rec("add_layernorm", list(p["nshape"]), p.get("w"), p.get("b"), float(p["eps"]), ins[0], f, M)
        elif k == "rmsnorm":
            r = rec("add_rmsnorm", list(p["nshape"]), p.get("w"), float(p["eps"]), ins[0], f, M)
        elif k == "batchnorm":
            r = rec("add_batchnorm", ins[0], p["mean"], p["var"], p["gamma"], p["beta"], float(p["eps"]), f, M, None)
        elif k == "maxpool":
            r = rec("add_maxpool1d", ins[0], p["kernel"], p["stride"], 0, p["dilation"], f, M)
        elif k == "nsconv":
            r = rec("add_non_streaming_conv1d", p["w"], False, p.get("b"), p["dilation"], p["groups"], p["stride"],
                    ins[0], f, M)
        elif k == "conv":
            span = 1 + (p["w"].shape[2] - 1) * p["dilation"]
            if seq:
                t = rec("add_transpose", ins[0], 0, 1, BF, M)
                c = rec("add_conv1d", p["w"], bool(p["fp8"]), p.get("b"), p["dilation"], p["groups"], t, f, M)
                r = rec("add_transpose", c, 0, 1, BF, M)
            else:
                b = rec("add_seq_buffer", ins[0], span, BF, M, None, None)
                bias = p.get("b") if p.get("b") is not None else np.zeros(p["w"].shape[0], np.float32)
                r = rec("add_streaming_conv1d", b, p["w"], bool(p["fp8"]), bias, p["dilation"], p["groups"], f, M, None)
        elif k == "drop":
            if seq:
                r = rec("add_timestep_drop", ins[0], p["k"], 0, f, M)
            else:
                b = rec("add_seq_buffer", ins[0], p["k"] + 1, f, M, None, None)
                r = rec("add_seq_index", b, 0, f, M, None)
        elif k == "lstm":
            args = (p["w_ih"], p["w_hh"], bool(p["fp8"]), p.get("b_ih"), p.get("b_hh"), p.get("h0"), p.get("c0"))
            if seq:
                r = rec("add_lstm", ins[0], *args, False, f, M, streaming_transform_required=True)
            else:
                r = rec("add_streaming_lstm", ins[0], *args, f, M)
        elif k == "lstm_inner":
            r = rec("add_lstm", ins[0], p["w_ih"], p["w_hh"], bool(p["fp8"]), p.get("b_ih"), p.get("b_hh"), None, None,
                    bool(p["reverse"]), f, M)
        elif k == "cell":
            r = rec("add_lstm_cell", ins[0], ins[1], p["w_ih"], p["w_hh"], bool(p["fp8"]), p.get("b_ih"), p.get("b_hh"),
                    f, M)
        elif k == "seqbuf":
            r = rec("add_seq_buffer", ins[0], p["size"], f, M, None, p.get("init"))
        elif k == "seqindex":
            r = rec("add_seq_index", ins[0], p["index"], f, M, None)
        else:
            raise ValueError(k)
        refs.append(r)
    for o in case.outputs:
        rec("add_output_from", refs[o], BF, M)


def stream(case, rec):
    """Makes a sequence network streaming (time is the first axis of every input)."""
    if case.mode == "seq":
        axes = [0] * sum(1 for n in case.nodes if n.k == "input")
        rec.lines.append(f"g, _ = g.streaming_transform({axes})")
        rec.g = rec.g.streaming_transform(axes)[0]


def make_config(c):
    if c["kind"] == "preset":
        return getattr(Config, c["name"])()
    if c.get("small"):
        return Config(c["cores"], c["block"], **c["small"])
    return Config(c["cores"], c["block"])


def config_src(c):
    if c["kind"] == "preset":
        return f"Config.{c['name']}()"
    extra = "".join(f", {k}={v}" for k, v in sorted(c.get("small", {}).items()))
    return f"Config({c['cores']}, {c['block']}{extra})"


# ---- The NumPy reference ----

def lstm_step(ctx, p, x, h, c):
    """One LSTM step on values with a leading batch of any shape."""
    g1 = matvec(ctx, x, p["w_ih"], p.get("b_ih"), p["fp8"])
    g2 = matvec(ctx, h, p["w_hh"], p.get("b_hh"), p["fp8"])
    gates = binary(ctx, "add", g1, g2, "bf16")
    hid = p["w_hh"].shape[1]

    def part(j):
        return V(gates.v[..., j * hid:(j + 1) * hid], gates.e[..., j * hid:(j + 1) * hid],
                 gates.t[..., j * hid:(j + 1) * hid])
    i, f, g, o = unary(ctx, "sigmoid", part(0)), unary(ctx, "sigmoid", part(1)), unary(ctx, "tanh", part(2)), \
        unary(ctx, "sigmoid", part(3))
    c = binary(ctx, "add", binary(ctx, "mul", f, c, "bf16"), binary(ctx, "mul", i, g, "bf16"), "bf16")
    h = binary(ctx, "mul", o, unary(ctx, "tanh", c), "bf16")
    return h, c


def take_t(x, t):
    return V(x.v[t], x.e[t], x.t[t])


def stack_t(vs):
    return V(np.stack([v.v for v in vs]), np.stack([v.e for v in vs]), np.stack([v.t for v in vs]))


def norm(ctx, n, x):
    p = n.p
    axes = tuple(range(-len(p["nshape"]), 0))
    cnt = int(np.prod(p["nshape"]))
    with np.errstate(all="ignore"):
        if n.k == "layernorm":
            mu = x.v.mean(axis=axes, keepdims=True)
            d = x.v - mu
            emu = x.e.mean(axis=axes, keepdims=True) + 2.0 ** -8 * np.abs(x.v).mean(axis=axes, keepdims=True)
        else:
            d = x.v
            emu = 0.0
        ed = x.e + emu
        var = (d * d).mean(axis=axes, keepdims=True)
        evar = 2 * (np.abs(d) * ed).mean(axis=axes, keepdims=True) + (2.0 ** -7 + cnt * 2.0 ** -22) * var
        s = V(var + p["eps"], evar)
        r = unary(ctx, "rsqrt", s)
        y = binary(ctx, "mul", V(d, ed), r, "bf16")
        if p.get("w") is not None:
            y = binary(ctx, "mul", y, V(p["w"][None]), "bf16")
        if p.get("b") is not None:
            y = binary(ctx, "add", y, V(p["b"][None]), "bf16")
        taint = np.any(x.t | ~np.isfinite(x.v), axis=axes, keepdims=True)
    return V(y.v, y.e, y.t | taint)


def conv_taps(ctx, xs_taps, w, b, groups, fp8):
    """xs_taps: list over kernel taps of V (..., c_in); gives V (..., c_out)."""
    c_out, c_in_g, _ = w.shape
    og = c_out // groups
    outs = []
    for g in range(groups):
        cols = [V(x.v[..., g * c_in_g:(g + 1) * c_in_g], x.e[..., g * c_in_g:(g + 1) * c_in_g],
                  x.t[..., g * c_in_g:(g + 1) * c_in_g]) for x in xs_taps]
        xcat = V(np.concatenate([c.v for c in cols], -1), np.concatenate([c.e for c in cols], -1),
                 np.concatenate([c.t for c in cols], -1))
        wg = w[g * og:(g + 1) * og]  # (og, c_in_g, K)
        wmat = np.concatenate([wg[:, :, k] for k in range(w.shape[2])], 1)
        outs.append(matvec(ctx, xcat, wmat, None if b is None else b[g * og:(g + 1) * og], fp8))
    return V(np.concatenate([o.v for o in outs], -1), np.concatenate([o.e for o in outs], -1),
             np.concatenate([o.t for o in outs], -1))


def evaluate(case, ctx, steps=None):
    """Values of every node over `steps` timesteps: V with a leading time axis."""
    steps = case.steps if steps is None else steps
    vals = []
    for n in case.nodes:
        ins = [vals[j] for j in n.i]
        p, k = n.p, n.k
        full = (steps,) + n.s
        if k == "input":
            r = V(p["data"][:steps].astype(np.float64))
        elif k == "const":
            r = V(np.broadcast_to(p["value"].astype(np.float64), full))
        elif k == "constv":
            r = V(np.full(full, np.float64(np.float32(p["value"]))))
        elif k == "linear":
            r = matvec(ctx, ins[0], p["w"], p.get("b"), p["fp8"], n.f)
        elif k == "matmul":
            r = dyn_matmul(ctx, ins[0], ins[1], n.f)
        elif k == "binary":
            r = binary(ctx, p["op"], ins[0], ins[1], n.f)
        elif k == "unary":
            if p["op"] == "gelu" and not p.get("approximate", True):
                x = ins[0]
                with np.errstate(all="ignore"):
                    f = gelu_exact(x.v)
                    e = ACT_SLOPE["gelu"] * (x.e + 2.0 ** -7 * np.abs(x.v) + 2.0 ** -11) + 2.0 ** -8 * np.abs(f)
                r = ctx.finish(f, e, x.t, "bf16")
            else:
                r = unary(ctx, p["op"], ins[0], n.f)
        elif k == "where":
            r = where(ctx, *ins, n.f)
        elif k == "clamp":
            x = ins[0]
            v = x.v
            if p["lo"] is not None:
                v = np.maximum(v, np.float64(np.float32(p["lo"])))
            if p["hi"] is not None:
                v = np.minimum(v, np.float64(np.float32(p["hi"])))
            r = ctx.finish(v, x.e, x.t, n.f)
        elif k == "concat":
            a = p["axis"] + 1
            r = V(np.concatenate([x.v for x in ins], a), np.concatenate([x.e for x in ins], a),
                  np.concatenate([x.t for x in ins], a))
        elif k == "slice":
            idx = (slice(None),) * (p["axis"] + 1) + (slice(p["begin"], p["end"]),)
            x = ins[0]
            r = V(x.v[idx], x.e[idx], x.t[idx])
        elif k == "transpose":
            x = ins[0]
            r = V(np.swapaxes(x.v, p["d0"] + 1, p["d1"] + 1), np.swapaxes(x.e, p["d0"] + 1, p["d1"] + 1),
                  np.swapaxes(x.t, p["d0"] + 1, p["d1"] + 1))
        elif k in ("reshape", "squeeze", "unsqueeze"):
            x = ins[0]
            r = V(x.v.reshape(full), x.e.reshape(full), x.t.reshape(full))
        elif k == "broadcast":
            x = ins[0]
            r = V(np.broadcast_to(x.v, full), np.broadcast_to(x.e, full), np.broadcast_to(x.t, full))
        elif k == "reducesum":
            x = ins[0]
            a = p["axis"] + 1
            cnt = x.v.shape[a]
            with np.errstate(all="ignore"):
                v = x.v.sum(a, keepdims=True)
                e = x.e.sum(a, keepdims=True) + (2.0 ** -8 + cnt * 2.0 ** -22) * np.abs(x.v).sum(a, keepdims=True)
                t = np.any(x.t | ~np.isfinite(x.v), a, keepdims=True)
            r = ctx.finish(v.reshape(full), e.reshape(full), t.reshape(full), n.f)
        elif k in ("layernorm", "rmsnorm"):
            r = norm(ctx, n, ins[0])
        elif k == "batchnorm":
            x = ins[0]
            shape = (1, -1) + (1,) * (len(n.s) - 2)
            scale = p["gamma"].astype(np.float64) / np.sqrt(p["var"].astype(np.float64) + np.float64(np.float32(p["eps"])))
            shift = p["beta"] - p["mean"] * scale
            with np.errstate(all="ignore"):
                v = (x.v - p["mean"].reshape(shape)) * scale.reshape(shape) + p["beta"].reshape(shape)
                e = np.abs(scale.reshape(shape)) * x.e + 2.0 ** -7 * (np.abs(scale.reshape(shape) * x.v)
                                                                      + np.abs(shift.reshape(shape)))
            r = ctx.finish(v, e, x.t | nonfinite_any(scale, shift), n.f)
        elif k == "maxpool":
            x = ins[0]
            L = n.s[-1]
            cols = [np.max(np.stack([x.v[..., j * p["stride"] + q * p["dilation"]] for q in range(p["kernel"])]), 0)
                    for j in range(L)]
            ecols = [np.max(np.stack([x.e[..., j * p["stride"] + q * p["dilation"]] for q in range(p["kernel"])]), 0)
                     for j in range(L)]
            tcols = [np.any(np.stack([x.t[..., j * p["stride"] + q * p["dilation"]] for q in range(p["kernel"])]), 0)
                     for j in range(L)]
            r = V(np.stack(cols, -1), np.stack(ecols, -1), np.stack(tcols, -1))
        elif k == "nsconv":
            x = ins[0]
            w, dil, st = p["w"], p["dilation"], p["stride"]
            L = n.s[-1]
            outs = []
            for j in range(L):
                taps = [V(x.v[..., j * st + q * dil], x.e[..., j * st + q * dil], x.t[..., j * st + q * dil])
                        for q in range(w.shape[2])]
                outs.append(conv_taps(ctx, taps, w, p.get("b"), p["groups"], False))
            r = V(np.stack([o.v for o in outs], -1), np.stack([o.e for o in outs], -1),
                  np.stack([o.t for o in outs], -1))
        elif k == "conv":
            x = ins[0]
            w, dil = p["w"], p["dilation"]
            K = w.shape[2]
            zero = V(np.zeros(x.v.shape[1:]))
            outs = []
            for t in range(steps):
                taps = [take_t(x, t - (K - 1 - q) * dil) if t - (K - 1 - q) * dil >= 0 else zero for q in range(K)]
                outs.append(conv_taps(ctx, taps, w, p.get("b"), p["groups"], p["fp8"]))
            r = stack_t(outs)
        elif k == "drop":
            x = ins[0]
            zero = V(np.zeros(x.v.shape[1:]))
            r = stack_t([take_t(x, t - p["k"]) if t >= p["k"] else zero for t in range(steps)])
        elif k == "lstm":
            x = ins[0]
            hid = p["w_hh"].shape[1]
            h = V(p["h0"]) if p.get("h0") is not None else V(np.zeros(n.s[:-1] + (hid,)))
            c = V(p["c0"]) if p.get("c0") is not None else V(np.zeros(n.s[:-1] + (hid,)))
            outs = []
            for t in range(steps):
                h, c = lstm_step(ctx, p, take_t(x, t), h, c)
                outs.append(h)
            r = stack_t(outs)
        elif k == "lstm_inner":
            x = ins[0]
            hid = p["w_hh"].shape[1]
            h = V(np.zeros((steps, hid)))
            c = V(np.zeros((steps, hid)))
            L = n.s[0]
            order = range(L - 1, -1, -1) if p["reverse"] else range(L)
            outs = [None] * L
            for j in order:
                h, c = lstm_step(ctx, p, V(x.v[:, j], x.e[:, j], x.t[:, j]), h, c)
                outs[j] = h
            r = V(np.stack([o.v for o in outs], 1), np.stack([o.e for o in outs], 1), np.stack([o.t for o in outs], 1))
        elif k == "cell":
            x, hin = ins
            hid = p["w_hh"].shape[1]
            c = V(np.zeros(n.s))
            outs = []
            for t in range(steps):
                h, c = lstm_step(ctx, p, take_t(x, t), take_t(hin, t), c)
                outs.append(h)
            r = stack_t(outs)
        elif k == "seqbuf":
            x = ins[0]
            init = V(np.broadcast_to(p["init"].astype(np.float64), x.v.shape[1:])) if p.get("init") is not None \
                else V(np.zeros(x.v.shape[1:]))
            outs = []
            for t in range(steps):
                window = [take_t(x, t - (p["size"] - 1) + j) if t - (p["size"] - 1) + j >= 0 else init
                          for j in range(p["size"])]
                outs.append(V(np.stack([w.v for w in window], -1), np.stack([w.e for w in window], -1),
                              np.stack([w.t for w in window], -1)))
            r = stack_t(outs)
        elif k == "seqindex":
            x = ins[0]
            r = V(x.v[..., p["index"]], x.e[..., p["index"]], x.t[..., p["index"]])
        else:
            raise ValueError(k)
        assert r.v.shape == full, (k, r.v.shape, full)
        vals.append(r)
    return vals


def reference(case, bit_accurate, steps=None):
    ctx = Ctx(bit_accurate, case.options.get("allow_mixed_precision_fusion", True))
    vals = evaluate(case, ctx, steps)
    # Model outputs are bf16.
    return [ctx.finish(vals[o].v, vals[o].e, vals[o].t, "bf16") for o in case.outputs]


def mismatch(ref, actual):
    """Elements of one output step that break the tolerance; a short text or None."""
    actual = np.asarray(actual, np.float64).reshape(ref.v.shape)
    with np.errstate(all="ignore"):
        checked = ~ref.t & np.isfinite(ref.v)
        bad = checked & ~(np.abs(actual - ref.v) <= 2 * ref.e + 2.0 ** -120)
        bad |= checked & np.isnan(actual)
        nan_ref = ~ref.t & np.isnan(ref.v)
    if bad.any():
        i = np.argwhere(bad)[0]
        t = tuple(i)
        return f"at {list(t)}: got {actual[t]!r}, want {ref.v[t]!r} (bound {2 * ref.e[t]:.3g}), {int(bad.sum())} elements"
    del nan_ref
    return None


# ---- The generator of random valid networks ----

SIZES = [1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 20, 24, 31, 32, 33, 40, 48, 63, 64, 65]
SIZE_WEIGHTS = np.array([8, 8, 8, 8, 6, 6, 6, 4, 4, 4, 5, 5, 3, 3, 3, 4, 3, 2, 2, 2, 2, 2], float)
SIZE_WEIGHTS /= SIZE_WEIGHTS.sum()
TIE_VALUES = np.array([-1.0, -0.5, -0.0, 0.0, 0.5, 1.0], np.float32)

# Kind weights of the two network forms; kinds only one form can express are
# absent from the other.
STREAM_KINDS = {"linear": 8, "matmul_const": 2, "matmul_dyn": 2, "binary": 10, "unary": 7, "where": 5, "clamp": 4,
                "concat": 3, "slice": 3, "transpose": 2, "reshape": 2, "squeeze": 1, "unsqueeze": 1, "broadcast": 1,
                "reducesum": 2, "layernorm": 2, "rmsnorm": 2, "batchnorm": 1, "maxpool": 1, "nsconv": 1, "conv": 3,
                "drop": 2, "lstm": 3, "lstm_inner": 1, "cell": 2, "seqbuf": 5, "seqindex": 4, "const_out": 1}
SEQ_KINDS = {"linear": 8, "matmul_const": 2, "binary": 10, "unary": 7, "where": 5, "clamp": 4, "concat": 3, "slice": 3,
             "transpose": 2, "reshape": 2, "squeeze": 1, "unsqueeze": 1, "broadcast": 1, "reducesum": 2,
             "layernorm": 2, "rmsnorm": 2, "maxpool": 1, "nsconv": 1, "conv": 5, "drop": 4, "lstm": 4}


class Gen:
    def __init__(self, rng, mode, special):
        self.rng, self.mode, self.special = rng, mode, special
        self.nodes = []
        self.dyn = []  # whether a node depends on a model input
        self.needs_dynamic_weights = False

    # -- values --
    def size(self, hi=65):
        while True:
            s = int(self.rng.choice(SIZES, p=SIZE_WEIGHTS))
            if s <= hi:
                return s

    def vals(self, shape, lo=-2.0, hi=2.0):
        a = bf16(self.rng.uniform(lo, hi, shape))
        r = self.rng.random()
        if r < 0.15:
            a = self.rng.choice(TIE_VALUES, shape).astype(np.float32)
        if self.special and a.size and self.rng.random() < 0.3:
            a.flat[self.rng.integers(a.size)] = self.rng.choice([np.nan, np.inf, -np.inf])
        return a

    def weights(self, rows, cols, fp8=False, fan=None):
        fan = fan or cols
        if fp8:
            small = E4M3[np.abs(E4M3) <= 1.0]
            w = self.rng.choice(small, (rows, cols)).astype(np.float32)
            if fan > 4:
                w = np.where(self.rng.random((rows, cols)) < 0.5, w * np.float32(0.25), w)
                w = w.astype(np.float32)
                w = np.where(np.isin(w, E4M3), w, np.float32(0)).astype(np.float32)
        else:
            w = bf16(self.rng.uniform(-1, 1, (rows, cols)) / math.sqrt(fan))
        if self.special and self.rng.random() < 0.3:
            w.flat[self.rng.integers(w.size)] = self.rng.choice([np.nan, np.inf])
        return w

    def bias(self, n):
        return bf16(self.rng.uniform(-0.5, 0.5, n)) if self.rng.random() < 0.6 else None

    # -- nodes --
    def add(self, k, i, s, p=None, f="bf16", dyn=None):
        self.nodes.append(Node(k, i, s, p, f))
        self.dyn.append(any(self.dyn[j] for j in i) if dyn is None else dyn)
        return len(self.nodes) - 1

    def pick(self, pred=lambda n: True, allow_const=False):
        cands = [j for j, n in enumerate(self.nodes) if pred(n) and (self.dyn[j] or allow_const)]
        if not cands:
            return None
        # Later nodes are chosen more often, so networks grow deep as well as wide.
        w = np.arange(1, len(cands) + 1, dtype=float) ** 1.5
        return int(cands[self.rng.choice(len(cands), p=w / w.sum())])

    def const(self, shape):
        if self.rng.random() < 0.4:
            value = float(self.rng.choice([0.0, 1.0, -1.0, 0.5, float(bf16(self.rng.uniform(-2, 2)))]))
            if self.special and self.rng.random() < 0.3:
                value = float(self.rng.choice([np.nan, np.inf]))
            return self.add("constv", [], shape, {"value": value}, dyn=False)
        return self.add("const", [], shape, {"value": self.vals(shape)}, dyn=False)

    def operand_like(self, x):
        """A second operand for x: x itself, a node of its shape or a constant."""
        s = self.nodes[x].s
        r = self.rng.random()
        if r < 0.2:
            return x
        if r < 0.6:
            y = self.pick(lambda n: n.s == s)
            if y is not None:
                return y
        shape = s if self.rng.random() < 0.6 else (s[-1:] if self.rng.random() < 0.5 else (1,) * len(s))
        return self.const(shape)

    def fmt(self, p=0.12):
        return "fp32" if self.rng.random() < p else "bf16"

    def layer(self, kind):
        rng, seq = self.rng, self.mode == "seq"
        x = self.pick(allow_const=not seq and rng.random() < 0.05)
        if x is None:
            return
        xn = self.nodes[x]
        s = xn.s
        r = len(s)
        if kind == "linear":
            fp8 = rng.random() < 0.25
            m = self.size()
            self.add("linear", [x], s[:-1] + (m,), {"w": self.weights(m, s[-1], fp8), "b": self.bias(m), "fp8": fp8})
        elif kind == "matmul_const":
            m = self.size()
            c = self.add("const", [], (s[-1], m), {"value": self.weights(s[-1], m, fan=s[-1])}, dyn=False)
            self.add("matmul", [x, c], s[:-1] + (m,))
        elif kind == "matmul_dyn":
            if r != 1:
                return
            y = self.pick(lambda n: len(n.s) == 2 and n.s[0] == s[0])
            if y is None:
                return
            self.needs_dynamic_weights = True
            self.add("matmul", [x, y], (self.nodes[y].s[1],))
        elif kind == "binary":
            op = str(rng.choice(BINARY))
            y = self.operand_like(x)
            if rng.random() < 0.5:
                x, y = y, x
            shape = tuple(np.broadcast_shapes(self.nodes[x].s, self.nodes[y].s))
            if seq and not (self.dyn[x] or self.dyn[y]):
                return
            self.add("binary", [x, y], shape, {"op": op}, self.fmt() if op != "div" else "bf16")
        elif kind == "unary":
            op = str(rng.choice(list(ACT_SLOPE) + OTHER_UNARY))
            if op in ("recip", "rsqrt") and rng.random() < 0.7:
                sq = self.add("binary", [x, x], s, {"op": "mul"})
                x = self.add("binary", [sq, self.const((1,) * r)], s, {"op": "add"})
                if op == "recip" and rng.random() < 0.5:
                    x = self.add("binary", [self.const((1,) * r), x], s, {"op": "sub"})
            p = {"op": op}
            if op == "gelu":
                p["approximate"] = bool(rng.random() < 0.5)
            self.add("unary", [x], s, p, self.fmt() if op in ("exp", "exp2") else "bf16")
        elif kind == "where":
            form = rng.integers(4)
            a, b = x, self.operand_like(x)
            if form == 0:
                cl, cr = a, b
            else:
                op = str(rng.choice(["sub", "add", "mul", "max", "min"]))
                d = self.add("binary", [a, b], tuple(np.broadcast_shapes(s, self.nodes[b].s)), {"op": op})
                zero = self.const((1,) * len(self.nodes[d].s)) if rng.random() < 0.4 else \
                    self.add("constv", [], self.nodes[d].s, {"value": 0.0 if not self.special else
                                                             float(rng.choice([0.0, np.nan]))}, dyn=False)
                cl, cr = (d, zero) if form != 3 else (zero, d)
            shape = tuple(np.broadcast_shapes(self.nodes[cl].s, self.nodes[cr].s))
            il = self.pick(lambda n: n.s == shape) if rng.random() < 0.7 else self.const(shape)
            ir = self.operand_like(il) if il is not None else None
            if il is None or ir is None:
                return
            ins = [cl, cr, il, ir]
            full = tuple(np.broadcast_shapes(*[self.nodes[j].s for j in ins]))
            if full != shape or not any(self.dyn[j] for j in ins):
                return
            self.add("where", ins, shape, {}, self.fmt())
        elif kind == "clamp":
            lo = float(bf16(rng.uniform(-2, 0.5))) if rng.random() < 0.75 else None
            hi = float(bf16(rng.uniform(-0.5, 2))) if rng.random() < 0.75 else None
            self.add("clamp", [x], s, {"lo": lo, "hi": hi}, self.fmt())
        elif kind == "concat":
            axis = int(rng.integers(r))
            y = self.pick(lambda n: len(n.s) == r and all(n.s[a] == s[a] for a in range(r) if a != axis))
            if y is None:
                return
            ins = [x, y] + ([x] if rng.random() < 0.2 else [])
            total = sum(self.nodes[j].s[axis] for j in ins)
            self.add("concat", ins, s[:axis] + (total,) + s[axis + 1:], {"axis": axis})
        elif kind == "slice":
            axis = int(rng.integers(r))
            begin = int(rng.integers(s[axis]))
            end = int(rng.integers(begin + 1, s[axis] + 1))
            self.add("slice", [x], s[:axis] + (end - begin,) + s[axis + 1:], {"begin": begin, "end": end, "axis": axis})
        elif kind == "transpose":
            if r < 2:
                return
            d0, d1 = (int(v) for v in rng.choice(r, 2, replace=False))
            t = list(s)
            t[d0], t[d1] = t[d1], t[d0]
            self.add("transpose", [x], tuple(t), {"d0": d0, "d1": d1})
        elif kind == "reshape":
            total = int(np.prod(s))
            if r >= 2:
                shape = (total,)
            else:
                divs = [d for d in range(1, total + 1) if total % d == 0]
                a = int(rng.choice(divs))
                shape = (a, total // a)
            self.add("reshape", [x], shape)
        elif kind == "squeeze":
            ones = [a for a in range(r) if s[a] == 1]
            if not ones or r < 2:
                return
            a = int(rng.choice(ones))
            self.add("squeeze", [x], s[:a] + s[a + 1:], {"dim": a})
        elif kind == "unsqueeze":
            if r > 2:
                return
            a = int(rng.integers(r + 1))
            self.add("unsqueeze", [x], s[:a] + (1,) + s[a:], {"dim": a})
        elif kind == "broadcast":
            ones = [a for a in range(r) if s[a] == 1]
            if not ones:
                return
            a = int(rng.choice(ones))
            self.add("broadcast", [x], s[:a] + (self.size(16),) + s[a + 1:])
        elif kind == "reducesum":
            a = int(rng.integers(r))
            keep = r == 1 or bool(rng.random() < 0.5)
            self.add("reducesum", [x], s[:a] + ((1,) if keep else ()) + s[a + 1:], {"axis": a, "keepdim": keep})
        elif kind in ("layernorm", "rmsnorm"):
            k = 2 if r >= 2 and rng.random() < 0.2 else 1
            ns = s[-k:]
            p = {"nshape": ns, "eps": float(rng.choice([1e-5, 1e-3, 0.1])),
                 "w": bf16(rng.uniform(0.5, 1.5, ns)) if rng.random() < 0.6 else None}
            if kind == "layernorm":
                p["b"] = bf16(rng.uniform(-0.5, 0.5, ns)) if rng.random() < 0.5 else None
            self.add(kind, [x], s, p)
        elif kind == "batchnorm":
            if r < 2:
                return
            c = s[1]
            self.add("batchnorm", [x], s, {"mean": bf16(rng.uniform(-1, 1, c)), "var": bf16(rng.uniform(0.25, 2, c)),
                                           "gamma": bf16(rng.uniform(0.5, 1.5, c)),
                                           "beta": bf16(rng.uniform(-0.5, 0.5, c)), "eps": 1e-5})
        elif kind == "maxpool":
            if r not in ((2,) if seq else (2, 3)):
                return
            kern, stride, dil = int(rng.integers(1, 4)), int(rng.integers(1, 3)), int(rng.integers(1, 3))
            span = (kern - 1) * dil + 1
            if s[-1] < span:
                return
            self.add("maxpool", [x], s[:-1] + ((s[-1] - span) // stride + 1,),
                     {"kernel": kern, "stride": stride, "dilation": dil})
        elif kind == "nsconv":
            if r not in ((2,) if seq else (2, 3)):
                return
            c_in = s[-2]
            groups = int(rng.choice([g for g in (1, 2, 4) if c_in % g == 0]))
            c_out = groups * int(rng.integers(1, 5))
            kern, stride, dil = int(rng.integers(1, 4)), int(rng.integers(1, 3)), int(rng.integers(1, 3))
            span = (kern - 1) * dil + 1
            if s[-1] < span:
                return
            w = np.stack([self.weights(c_out, c_in // groups, fan=c_in // groups * kern) for _ in range(kern)], -1)
            self.add("nsconv", [x], s[:-2] + (c_out, (s[-1] - span) // stride + 1),
                     {"w": w, "b": self.bias(c_out), "stride": stride, "dilation": dil, "groups": groups})
        elif kind == "conv":
            if r != 1:
                return
            c_in = s[0]
            groups = int(rng.choice([g for g in (1, 1, 2, 4) if c_in % g == 0]))
            c_out = groups * self.size(24)
            kern, dil = int(rng.integers(1, 5)), int(rng.integers(1, 3))
            fp8 = rng.random() < 0.2
            w = np.stack([self.weights(c_out, c_in // groups, fp8, fan=c_in // groups * kern) for _ in range(kern)], -1)
            self.add("conv", [x], (c_out,), {"w": w, "b": self.bias(c_out), "dilation": dil, "groups": groups,
                                             "fp8": fp8})
        elif kind == "drop":
            self.add("drop", [x], s, {"k": int(rng.integers(0, 3))})
        elif kind in ("lstm", "cell", "lstm_inner"):
            if kind == "lstm_inner" and r != 2:
                return
            if kind != "lstm_inner" and (r > (1 if seq or kind == "cell" else 2)):
                return
            hid = self.size(40)
            hin = None
            if kind == "cell":
                hin = self.pick(lambda n: len(n.s) == 1)
                if hin is None:
                    return
                hid = self.nodes[hin].s[0]
            fp8 = rng.random() < 0.2
            p = {"w_ih": self.weights(4 * hid, s[-1], fp8), "w_hh": self.weights(4 * hid, hid, fp8),
                 "b_ih": self.bias(4 * hid), "b_hh": self.bias(4 * hid), "fp8": fp8}
            out = s[:-1] + (hid,)
            if kind == "lstm":
                state = out if not seq else (hid,)
                p["h0"] = bf16(rng.uniform(-0.8, 0.8, state)) if rng.random() < 0.3 else None
                p["c0"] = bf16(rng.uniform(-0.8, 0.8, state)) if rng.random() < 0.3 else None
            if kind == "lstm_inner":
                p["reverse"] = bool(rng.random() < 0.3)
            self.add(kind, [x] if hin is None else [x, hin], out, p)
        elif kind == "seqbuf":
            if r > 2:
                return
            if rng.random() < 0.1:
                c = self.pick(lambda n: len(n.s) <= 2, allow_const=True)
                x = c if c is not None else x
                s = self.nodes[x].s
            size = int(rng.integers(1, 6))
            init = self.vals(s) if rng.random() < 0.5 else None
            self.add("seqbuf", [x], s + (size,), {"size": size, "init": init}, dyn=True)
        elif kind == "seqindex":
            b = self.pick(lambda n: n.k == "seqbuf")
            if b is None:
                return
            bs = self.nodes[b].s
            self.add("seqindex", [b], bs[:-1], {"index": int(rng.integers(bs[-1]))})
        elif kind == "const_out":
            # A network output that reads a constant through an operation.
            c = self.const(s)
            self.add("binary", [c, x], s, {"op": "mul"})


def gen_config(rng):
    if rng.random() < 0.15:
        return {"kind": "preset", "name": str(rng.choice(PRESETS))}
    c = {"kind": "ip", "cores": int(rng.choice([1, 1, 2, 2, 3, 4, 5, 6, 8])), "block": int(rng.choice([16, 32, 32, 64]))}
    if rng.random() < 0.15:
        c["small"] = {"tensor_ram_depth": int(rng.choice([128, 256, 1024])),
                      "weight_store_depth": int(rng.choice([32, 64, 256])),
                      "accum_store_depth": int(rng.choice([16, 64, 256])),
                      "cell_state_depth": int(rng.choice([8, 32, 128])),
                      "clamp_store_depth": int(rng.choice([1, 2, 4, 8])),
                      "tensor_descriptor_count": int(rng.choice([16, 32, 64]))}
    return c


def gen_options(rng, needs_dynamic):
    o = {}
    if rng.random() < 0.3:
        o["optimize_transforms"] = False
    else:
        if rng.random() < 0.3:
            o["random_seeds"] = [int(v) for v in rng.integers(0, 2**63, int(rng.integers(1, 4)), dtype=np.uint64)]
        if rng.random() < 0.2:
            o["output_buffer_capacity"] = int(rng.choice([1, 2, 8, 64]))
            o["write_queue_capacity"] = int(rng.choice([1, 4, 32]))
    if rng.random() < 0.2:
        o["quick_compile"] = True
    if rng.random() < 0.25:
        o["generate_state_reset"] = True
    if rng.random() < 0.3:
        o["allow_mixed_precision_fusion"] = False
    if (needs_dynamic and rng.random() < 0.9) or rng.random() < 0.3:
        o["allow_dynamic_weights"] = True
    if rng.random() < 0.1:
        o["max_sparse_entries"] = int(rng.choice([0, 8, 64]))
    return o


def generate(seed):
    """The case of one seed; the same seed gives the same case."""
    rng = np.random.default_rng(seed)
    mode = "seq" if rng.random() < 0.35 else "stream"
    special = rng.random() < 0.04
    gen = Gen(rng, mode, special)
    steps = int(rng.integers(3, 7))
    for _ in range(1 if rng.random() < 0.75 else 2):
        shape = (gen.size(),) if rng.random() < 0.7 else (int(rng.integers(1, 5)), gen.size(40))
        gen.add("input", [], shape, {"data": gen.vals((steps,) + shape)}, dyn=True)
    kinds = SEQ_KINDS if mode == "seq" else STREAM_KINDS
    names, weights = list(kinds), np.array(list(kinds.values()), float)
    for _ in range(int(rng.integers(1, 13))):
        gen.layer(str(rng.choice(names, p=weights / weights.sum())))
    cands = [j for j in range(len(gen.nodes)) if gen.dyn[j] and (mode == "stream" or gen.nodes[j].k != "seqbuf")]
    outputs = [cands[-1]]
    if len(cands) > 1 and rng.random() < 0.3:
        other = int(rng.choice(cands[:-1]))
        outputs.append(other)
    options = gen_options(rng, gen.needs_dynamic_weights)
    config = gen_config(rng)
    caps = (32, 64) if rng.random() < 0.8 else (int(rng.choice([2, 8])), int(rng.choice([4, 16])))
    return Case(mode, gen.nodes, outputs, steps, options, config, caps, seed)


# ---- Running a case ----

def is_panic(e):
    return not isinstance(e, Exception) and type(e).__name__ == "InternalPanic"


def family(e):
    """A refusal's message family: its first telling line with numbers,
    ids and shapes taken out, so one cause counts once."""
    lines = [ln.strip() for ln in str(e).splitlines() if ln.strip()]
    if lines and lines[0].startswith("Failed to allocate NNIR") and len(lines) > 1:
        lines = lines[1:]
    text = lines[0] if lines else ""
    text = re.sub(r"Id\(\d+\)", "Id(N)", text)
    text = re.sub(r"\[[\d, ]*\]", "[..]", text)
    text = re.sub(r"\d+(\.\d+)?", "N", text)
    return f"{type(e).__name__}: {text[:140]}"


def run_vm(case, program, bit_accurate, refs, steps, restart):
    vm = program.to_vm(case.vm_caps[0], case.vm_caps[1], bit_accurate)
    xs = case.inputs()
    plan = list(range(steps))
    if restart:
        plan += ["reset"] + list(range(min(steps, 3)))
    after_reset = False
    for t in plan:
        if t == "reset":
            vm.reset()
            after_reset = True
            continue
        args = [x[t] for x in xs]
        out = vm.run(args[0] if len(args) == 1 else args)
        outs = out if isinstance(out, tuple) else (out,)
        if len(outs) != len(refs):
            return f"{len(outs)} outputs, want {len(refs)}"
        for o, (ref, got) in enumerate(zip(refs, outs)):
            bad = mismatch(take_t(ref, t), got)
            if bad:
                mode = "bit-accurate" if bit_accurate else "single-precision"
                return f"{mode} VM, step {t}{' after reset' if after_reset else ''}, output {o}: {bad}"
    return None


def run_case(case):
    """Builds, compiles and runs one case; gives its outcome as a dict with
    `outcome` (pass, refused, invalid, wrong, stop, vmerror) and `detail`."""
    stage = "build"
    try:
        rec = Recorder()
        try:
            emit(case, rec)
        except Exception as e:
            # The generator makes only networks the builder accepts: a refusal
            # here is a fault of this harness.
            return {"outcome": "invalid", "detail": f"{e} (after {len(rec.lines)} calls)"[:600]}
        stage = "streaming_transform"
        try:
            stream(case, rec)
        except Exception as e:
            return {"outcome": "refused", "detail": family(e), "stage": stage, "message": str(e)[:2000]}
        stage = "compile"
        try:
            program = rec.g.to_program(make_config(case.config), **case.options)
        except Exception as e:
            return {"outcome": "refused", "detail": family(e), "stage": stage, "message": str(e)[:2000]}
        stage = "run"
        restart = bool(case.options.get("generate_state_reset"))
        for bit_accurate in (False, True):
            refs = reference(case, bit_accurate)
            try:
                bad = run_vm(case, program, bit_accurate, refs, case.steps, restart)
            except Exception as e:
                return {"outcome": "vmerror", "detail": family(e), "message": str(e)[:2000]}
            if bad:
                return {"outcome": "wrong", "detail": bad}
        return {"outcome": "pass"}
    except BaseException as e:
        if is_panic(e):
            return {"outcome": "stop", "detail": family(e), "stage": stage, "message": str(e)[:2000]}
        raise


# ---- Worker processes: a crash or a hang of one case is caught ----

def encode(case):
    return base64.b64encode(pickle.dumps(case)).decode()


def decode(text):
    return pickle.loads(base64.b64decode(text))


def worker_main():
    """Reads one job a line (a seed, or an encoded case), writes one JSON result a line."""
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        case = generate(int(line)) if line.isdigit() else decode(line)
        try:
            result = run_case(case)
        except Exception as e:
            result = {"outcome": "harness", "detail": f"{type(e).__name__}: {e}"[:600]}
        result["kinds"] = case.kinds()
        result["families"] = case.option_families()
        sys.stdout.write(json.dumps(result) + "\n")
        sys.stdout.flush()


class Pool:
    """Worker processes running cases, each with a timeout; a worker that
    dies or overruns is replaced and its case classed as crash or hang."""

    def __init__(self, workers, timeout=300.0):
        self.n, self.timeout = workers, timeout
        self.procs = [None] * workers

    def _start(self):
        env = dict(os.environ)
        here = os.path.dirname(os.path.abspath(__file__))
        env["PYTHONPATH"] = os.pathsep.join(p for p in [env.get("PYTHONPATH", ""), here] if p)
        return subprocess.Popen([sys.executable, "-c", "import difftest_support as d; d.worker_main()"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                text=True, bufsize=1)

    def _stop(self, i):
        p = self.procs[i]
        if p is not None:
            p.kill()
            p.wait()
            self.procs[i] = None

    def run(self, jobs):
        """Yields (job, result) for every job (a seed or a Case), in completion order."""
        jobs = list(jobs)
        pending = collections.deque(range(len(jobs)))
        busy = {}  # worker -> (job index, start time)
        try:
            while pending or busy:
                for i in range(self.n):
                    if i not in busy and pending:
                        if self.procs[i] is None or self.procs[i].poll() is not None:
                            self.procs[i] = self._start()
                        j = pending.popleft()
                        job = jobs[j]
                        self.procs[i].stdin.write((str(job) if isinstance(job, int) else encode(job)) + "\n")
                        self.procs[i].stdin.flush()
                        busy[i] = (j, time.monotonic())
                ready, _, _ = select.select([self.procs[i].stdout for i in busy], [], [], 1.0)
                for i in list(busy):
                    p = self.procs[i]
                    j, start = busy[i]
                    if p.stdout in ready:
                        line = p.stdout.readline()
                        if line:
                            del busy[i]
                            yield jobs[j], json.loads(line)
                            continue
                        err = p.stderr.read()[-1500:]
                        p.wait()
                        self.procs[i] = None
                        del busy[i]
                        yield jobs[j], {"outcome": "crash", "detail": f"exit {p.returncode}: {err.strip()[-600:]}"}
                    elif time.monotonic() - start > self.timeout:
                        self._stop(i)
                        del busy[i]
                        yield jobs[j], {"outcome": "hang", "detail": f"no result within {self.timeout:.0f} s"}
        finally:
            for i in range(self.n):
                self._stop(i)


# ---- Shrinking ----

FINDINGS = ("wrong", "stop", "crash", "hang", "vmerror", "invalid", "harness")


def same_failure(a, b):
    if a["outcome"] != b["outcome"]:
        return False
    if a["outcome"] in ("stop", "vmerror"):
        return a["detail"] == b["detail"]
    return True


def prune(case):
    """Drops nodes no output reads and renumbers."""
    keep = set()
    stack = list(case.outputs)
    while stack:
        j = stack.pop()
        if j not in keep:
            keep.add(j)
            stack.extend(case.nodes[j].i)
    order = sorted(keep)
    new = {old: k for k, old in enumerate(order)}
    c = case.copy()
    c.nodes = [case.nodes[j].copy() for j in order]
    for n in c.nodes:
        n.i = [new[j] for j in n.i]
    c.outputs = [new[j] for j in case.outputs]
    return c


def candidates(case):
    """Smaller variants of a case, the largest cuts first."""
    # Fewer outputs.
    for k in range(len(case.outputs)):
        if len(case.outputs) > 1:
            c = case.copy()
            del c.outputs[k]
            yield prune(c)
    # A node replaced by one of its inputs of the same shape (users read that input).
    for j in range(len(case.nodes) - 1, -1, -1):
        n = case.nodes[j]
        for src_ in dict.fromkeys(n.i):
            if case.nodes[src_].s == n.s:
                c = case.copy()
                for m in c.nodes:
                    m.i = [src_ if v == j else v for v in m.i]
                c.outputs = [src_ if v == j else v for v in c.outputs]
                if len(set(c.outputs)) == len(c.outputs):
                    yield prune(c)
    # An output moved to an earlier node.
    for k, o in enumerate(case.outputs):
        for j in range(o):
            if j not in case.outputs and case.nodes[j].k not in ("const", "constv"):
                c = case.copy()
                c.outputs[k] = j
                yield prune(c)
    # Options back to their defaults, a plainer configuration.
    for key in list(case.options):
        c = case.copy()
        del c.options[key]
        yield c
    cfg = case.config
    plain = [{"kind": "ip", "cores": 1, "block": 32}]
    if cfg["kind"] == "preset":
        plain.append({"kind": "ip", "cores": 2, "block": 32})
    else:
        if cfg.get("small"):
            for key in cfg["small"]:
                c = case.copy()
                c.config = dict(cfg, small={k: v for k, v in cfg["small"].items() if k != key})
                yield c
        plain += [dict(cfg, cores=k) for k in range(1, cfg["cores"])] + [dict(cfg, block=32)]
    for p in plain:
        if p != cfg:
            c = case.copy()
            c.config = p
            yield c
    if tuple(case.vm_caps) != (32, 64):
        c = case.copy()
        c.vm_caps = (32, 64)
        yield c
    # Fewer timesteps.
    for steps in range(1, case.steps):
        c = case.copy()
        c.steps = steps
        yield c
    # Plainer values: arrays of ones, zeros, then values rounded to halves.
    for j, n in enumerate(case.nodes):
        for key, a in n.p.items():
            if isinstance(a, np.ndarray) and a.size and key not in ("data",):
                for simple in (np.ones_like(a), np.zeros_like(a), np.round(a * 2) / 2):
                    if not np.array_equal(simple, a, equal_nan=True):
                        c = case.copy()
                        c.nodes[j].p[key] = simple.astype(np.float32)
                        yield c
            elif key in ("b", "b_ih", "b_hh", "init", "h0", "c0", "w") and a is not None and not isinstance(a, np.ndarray):
                pass
        for key in ("b", "b_ih", "b_hh", "init", "h0", "c0"):
            if n.p.get(key) is not None:
                c = case.copy()
                c.nodes[j].p[key] = None
                yield c
        if n.k == "input":
            d = n.p["data"]
            for simple in (np.ones_like(d), np.round(d * 2) / 2):
                if not np.array_equal(simple, d, equal_nan=True):
                    c = case.copy()
                    c.nodes[j].p["data"] = simple.astype(np.float32)
                    yield c
        if n.f == "fp32":
            c = case.copy()
            c.nodes[j].f = "bf16"
            yield c
        if n.p.get("fp8"):
            c = case.copy()
            c.nodes[j].p["fp8"] = False
            yield c


def shrink(case, result, pool, budget=400, log=None):
    """The smallest variant of `case` found that fails as `result` says,
    trying at most `budget` variants."""
    tried = 0
    progress = True
    while progress and tried < budget:
        progress = False
        batch = []
        for c in candidates(case):
            batch.append(c)
            if len(batch) == pool.n:
                break
        # Try candidates a pool-full at a time, taking the first (largest cut) that still fails.
        gen = candidates(case)
        while tried < budget:
            batch = [c for _, c in zip(range(pool.n), gen)]
            if not batch:
                break
            tried += len(batch)
            results = {id(c): r for c, r in pool.run(batch)}
            hit = next((c for c in batch if same_failure(results[id(c)], result)), None)
            if hit is not None:
                case = hit
                progress = True
                if log:
                    log(f"  shrunk to {len(case.nodes)} nodes, {case.steps} steps")
                break
    return case


def resembles(case):
    """A short note when a shrunk failure has the shape of a fault already
    described (so a campaign's reader can set it aside), else ''."""
    kinds = {n.k for n in case.nodes}

    def producer(j):
        # Through the shape layers that do not move values.
        while case.nodes[j].k in ("reshape", "squeeze", "unsqueeze"):
            j = case.nodes[j].i[0]
        return j
    for n in case.nodes:
        if n.k == "where" and any(case.nodes[j].k == "binary" for j in n.i[:2]):
            return "compare-and-select over an operation moved into the comparison"
        if n.k == "binary" and n.p["op"] == "add" and producer(n.i[0]) == producer(n.i[1]) and \
                case.nodes[producer(n.i[0])].k in ("linear", "matmul", "conv", "nsconv", "lstm", "cell"):
            return "a product added to itself"
    if "clamp" in kinds and any(n.k == "clamp" and None not in (n.p["lo"], n.p["hi"]) and
                                not n.p["lo"] <= n.p["hi"] for n in case.nodes):
        return "clamp bounds out of order"
    return ""


# ---- Reproducers ----

def reproducer(case, result):
    """A standalone Python program that shows the fault."""
    rec = Recorder()
    try:
        emit(case, rec)
        stream(case, rec)
    except Exception:
        pass
    lines = ["import numpy as np",
             "from quarn_compiler import NNIR, Config, NodeMeta, NumberFormat",
             "BF, FP, M = NumberFormat.BF16, NumberFormat.FP32, NodeMeta.default()",
             "nan, inf = float('nan'), float('inf')",
             "def A(values, shape): return np.array(values, np.float32).reshape(shape)",
             "g = NNIR()"]
    lines += rec.lines
    opts = ", ".join(f"{k}={v!r}" for k, v in sorted(case.options.items()))
    lines.append(f"p = g.to_program({config_src(case.config)}{', ' if opts else ''}{opts})")
    if result["outcome"] in ("wrong", "vmerror", "crash", "hang"):
        xs = case.inputs()
        refs = reference(case, True)
        lines.append(f"xs = [{', '.join(array_src(x) for x in xs)}]")
        lines.append(f"want = [{', '.join(array_src(r.v.astype(np.float32)) for r in refs)}]  # per output, every step")
        lines.append("for bit_accurate in (False, True):")
        lines.append(f"    vm = p.to_vm({case.vm_caps[0]}, {case.vm_caps[1]}, bit_accurate)")
        lines.append(f"    for t in range({case.steps}):")
        lines.append("        out = vm.run([x[t] for x in xs] if len(xs) > 1 else xs[0][t])")
        lines.append("        out = out if isinstance(out, tuple) else (out,)")
        lines.append("        for o, w in zip(out, want):")
        lines.append("            print(bit_accurate, t, o, w[t])")
    return "\n".join(lines)


def literal(x):
    if isinstance(x, np.ndarray):
        return array_src(x)
    if isinstance(x, dict):
        return "{" + ", ".join(f"{k!r}: {literal(v)}" for k, v in x.items()) + "}"
    if isinstance(x, (list, tuple)):
        inner = ", ".join(literal(v) for v in x)
        return f"[{inner}]" if isinstance(x, list) else f"({inner}{',' if len(x) == 1 else ''})"
    if isinstance(x, float) and not math.isfinite(x):
        return f"float('{x}')"
    return repr(x)


def case_literal(case):
    """Python source of `case` (with this module's `Case`, `Node` and `A` in scope),
    the form in which shrunk cases are kept as regression tests."""
    nodes = ",\n        ".join(f"Node({n.k!r}, {n.i!r}, {literal(n.s)}, {literal(n.p)}, {n.f!r})" for n in case.nodes)
    return (f"Case({case.mode!r}, [\n        {nodes}],\n    {case.outputs!r}, {case.steps}, {literal(case.options)}, "
            f"{literal(case.config)}, {tuple(case.vm_caps)!r})")


def A(values, shape):
    return np.array(values, np.float32).reshape(shape)


# ---- Campaigns ----

def campaign(seeds, workers, out=print, shrink_budget=300, timeout=300.0, max_wrong=30):
    """Runs the cases of `seeds`; prints counts per layer kind and option
    family and the shrunk reproducer of every failure; returns the results."""
    pool = Pool(workers, timeout)
    per_kind = collections.defaultdict(collections.Counter)
    per_family = collections.defaultdict(collections.Counter)
    outcomes = collections.Counter()
    refusals = collections.Counter()
    failures = []
    start = time.monotonic()
    done = 0
    for seed, result in pool.run(seeds):
        done += 1
        o = result["outcome"]
        outcomes[o] += 1
        for k in result.get("kinds", []):
            per_kind[k][o] += 1
        for f in result.get("families", []):
            per_family[f][o] += 1
        if o == "refused":
            refusals[result["detail"]] += 1
        if o in FINDINGS:
            failures.append((seed, result))
            out(f"seed {seed}: {o}: {result['detail'][:300]}")
        if done % 500 == 0:
            out(f"... {done} cases, {done / (time.monotonic() - start):.2f} cases/s, {dict(outcomes)}")
    elapsed = time.monotonic() - start
    out(f"\n{done} cases in {elapsed:.0f} s ({done / max(elapsed, 1e-9):.2f} cases/s)")
    out("outcomes: " + ", ".join(f"{k} {v}" for k, v in sorted(outcomes.items())))
    header = ["pass", "refused", "wrong", "stop", "vmerror", "crash", "hang", "invalid", "harness"]

    def table(title, rows):
        out(f"\n{title:<34}" + "".join(f"{h:>9}" for h in header))
        for name in sorted(rows):
            out(f"{name:<34}" + "".join(f"{rows[name][h]:>9}" for h in header))
    table("layer kind", per_kind)
    table("option family", per_family)
    out("\nrefusals by message family:")
    for fam, cnt in refusals.most_common():
        out(f"{cnt:>7}  {fam}")
    if failures and shrink_budget:
        out("\nshrunk failures:")
        seen, shrunk_wrong = set(), 0
        for seed, result in failures:
            if result["outcome"] in ("stop", "vmerror", "invalid", "harness"):
                key = (result["outcome"], result["detail"])
                if key in seen:
                    continue
                seen.add(key)
            elif shrunk_wrong >= max_wrong:
                continue
            small = shrink(generate(seed), result, pool, shrink_budget)
            final = next(r for _, r in Pool(1, timeout).run([small]))
            if result["outcome"] not in ("stop", "vmerror", "invalid", "harness"):
                # Wrong results (and crashes) count once per shape of their shrunk network.
                key = (result["outcome"], tuple(n.k for n in small.nodes), tuple(sorted(small.options)))
                if key in seen:
                    continue
                seen.add(key)
                shrunk_wrong += 1
            note = resembles(small)
            out(f"\n### seed {seed}: {result['outcome']}: {final.get('detail', '')[:400]}" +
                (f" [resembles: {note}]" if note else ""))
            out(reproducer(small, final))
            out("# as a case:")
            out(case_literal(small))
    return outcomes, failures


def main(argv):
    import argparse
    ap = argparse.ArgumentParser(description="Random networks through the compile road, against NumPy.")
    ap.add_argument("--cases", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--workers", type=int, default=3)
    ap.add_argument("--shrink", type=int, default=300, help="variants tried per failure (0: no shrinking)")
    ap.add_argument("--timeout", type=float, default=300.0)
    args = ap.parse_args(argv)
    seeds = [args.seed * 1_000_003 + k for k in range(args.cases)]
    outcomes, _ = campaign(seeds, args.workers, shrink_budget=args.shrink, timeout=args.timeout)
    return 1 if any(outcomes[o] for o in FINDINGS) else 0


if __name__ == "__main__":
    # Through the module's own name, so the worker processes can read the cases it sends.
    import difftest_support
    sys.exit(difftest_support.main(sys.argv[1:]))
