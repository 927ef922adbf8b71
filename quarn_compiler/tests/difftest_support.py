"""Differential testing of the whole compile road: random valid networks are
built through the Python builder, compiled with `NNIR.to_program` under
random options and configurations, run for several timesteps on both VMs
and compared with an independent NumPy evaluation of the layer definitions.

A case is a `Case`: a network in this module's own small form (a list of
nodes with per-timestep shapes and parameters), the options of the compile,
the configuration, the inputs of every timestep. The same form is built
into an `NNIR` (`build`), evaluated in NumPy (`reference`), shrunk
(`shrink`) and printed as a standalone reproducer (`reproducer`). Every
compiled program is also saved and loaded back: it must save to the same
bytes and give the same bits on the bit-accurate VM.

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
flushing of subnormal results to zero. The coefficients are those of the
VM that runs the program (class `Ctx`):

- Storing a value computed within e of v: nothing when v is exact (e = 0)
  and representable in the stored format, else rho (|v| + e). On the
  bit-accurate VM bf16 activations round to nearest, rho = 2^-8 (half a
  unit in the last place of 8 significant bits); every
  other store (single-precision activations, and every activation of the
  single-precision VM, which never rounds to bf16) has rho = 2^-22. A layer
  in bf16 reads an fp32 value rounded to bf16, and so does a matrix product
  in any format (the matrix unit reads bf16). A value the accelerator must
  hold exactly therefore has e = 0, and ties of compare-and-select are
  checked exactly.
- add, sub: e_a + e_b + store. mul: |a| e_b + |b| e_a + e_a e_b + store.
  max, min, clamp: the larger input bound (they pick a value). With a
  constant operand the compiler may fold the operation into a product
  with the layers before it (a bias, a scaled weight matrix, a diagonal
  product) or combine its constant with that of the operation before it
  ((c1 - x) + c2 as (c1 + c2) - x, the constant rounded): then add and
  sub get edit m, mul (acc + edit) m, unless the other operand's magnitude
  is its own and it is no operation with a constant (nothing to fold
  with) and the result is exact. On a fabric
  whose bit-accurate adder truncates (Ultrascale) add and sub lose up to
  2^-7 (|a| + |b|) unless the smaller operand lies on the larger one's
  grid and the sum is representable.
- Matrix products (linear, matmul, convolutions, reductions, the gates of
  LSTMs): sum |W| e_x + (acc + edit) sum |W| m_x + store, where m is the
  value's magnitude through the linear layers that made it (a product
  the compiler fuses with the layers before it multiplies their inputs,
  so its roundings scale with |W2| |W1| |x|, not |W2| |W1 x|). acc is the
  accumulation: on the bit-accurate VM the pair products and pair sums
  keep 10 fraction bits rounded toward zero (2^-9) and the rest adds in
  single precision (2^-15 covers 256 terms); on the single-precision VM
  2^-15. edit is the rounding of weights the compiler computes by fusing
  or folding layers: 2^-8 (bf16) on the bit-accurate VM, 2^-22 on the
  single-precision VM (its weights are single precision; it also computes
  with unrounded fp8 weights). fp8 weights are drawn from values E4M3
  holds exactly; on the bit-accurate VM they are edited only when
  `allow_mixed_precision_fusion` allows it, then with 2^-4 (half an E4M3
  step) plus E4M3's subnormal step 2^-10 times the size of the rows the
  fused product reads (s, the sum of magnitudes of the row a chain of
  linear layers started from), and so for an operation with a constant
  folded into them; else edit = 0 for them. On a fabric whose
  matrix unit truncates, every block of 16 columns adds 2^-7 sum |W| m_x.
- Lookup-table activations (tanh, sigmoid, silu, softplus, gelu): the table
  reads f at the input truncated to bf16 and returns a bf16 entry, so
  e = L_f (e_x + 2^-7 |x| + 2^-11) + 2^-8 |f(x)|, L_f the function's
  largest slope (tanh and softplus 1, sigmoid 1/4, silu 1.1, gelu 1.13),
  2^-11 the finest step of the tables (2^(o-14) with offset o <= 3 or 4).
  The tables saturate beyond 8 or 16 to values within that bound.
- exp, exp2: relative 2^-6 of the result plus what the input's error d
  (its bound and its rounding, 2^-7 |x|) makes of it: |f| (e^(2 k d) - 1) / 2,
  k = 1 for exp and ln 2 for exp2 (not a first-order term: the error grows
  exponentially). recip, rsqrt: relative 2^-6 of the result plus the input
  bound scaled by the slope (|f| / |x| for recip, |f| / 2|x| for rsqrt); an
  input bound of half the input or more makes the element unchecked (the
  function is not bounded there). div is a product with the reciprocal.
- Normalisations: means as products with weights 1/count, then the
  subtraction, the square, the reciprocal square root and the products as
  above.
- compare-and-select: when the bounds of the two compared values are both
  zero the reference's comparison (IEEE, ties, signed zeros and NaN
  included) must hold exactly; when the difference of the two compared
  values is within their bounds either branch passes.
- Non-finite values: an element whose reference is infinite or NaN, or
  whose bound is not finite, is not compared, nor is anything a matrix
  product computes from a non-finite value. The compiler may compute
  several layers as one product over a timestep's values (block-diagonal
  fusions, data moved by permutation matrices), and zeros times a NaN are
  NaN, so at a timestep where a layer that may become a product (MIXING,
  and elementwise operations that continue one another: 2 x + 1,
  2 (x + y), x - y + 1 are one product; each alone is not; on a
  configuration with neither "pw" nor "slice" the clamp too) reads a
  non-finite value, or one left uncompared because it may be non-finite
  on the accelerator (a reciprocal whose input's bound reaches zero), (a
  convolution over time: anywhere in its kernel's window), no element such
  a layer computes is compared.
  A NaN output where the reference is finite and untainted is a wrong
  result.
- Non-finite parameters: a layer whose weights, biases, normalisation
  scale or shift, batch-norm statistics or constant matrix operand hold a
  NaN or an infinity must be refused at compile with a message naming it
  (or the case be refused for another reason, as its finite twin is); it
  compiling, or a refusal for its values that does not name it, is a wrong
  result. Every compiled layer's parameters are therefore finite, and
  nothing is left uncompared for them; a batch norm's scale that is not
  finite (a variance at or below -eps) stays with its channel.
"""
import atexit
import base64
import collections
import functools
import hashlib
import json
import math
import os
import pickle
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

from quarn_compiler import NNIR, Config, NodeMeta, NumberFormat, Program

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
LARGEST = float(np.float32(3.3895314e38))  # the largest finite bf16 value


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
    `t`, the elements that are not compared, `m`, the magnitude of the
    value through the linear layers that made it, and `s`, the size (sum
    of magnitudes) of the row those layers started from (see the module's
    text)."""

    def __init__(self, v, e=None, t=None, m=None, s=None):
        self.v = np.asarray(v, np.float64)
        shape = self.v.shape

        def full(a, default):
            return default if a is None else np.broadcast_to(np.asarray(a, default.dtype), shape).copy()
        self.e = full(e, np.zeros(shape))
        self.t = full(t, np.zeros(shape, bool))
        with np.errstate(all="ignore"):
            self.m = full(m, np.abs(self.v))
            row = np.abs(self.v).sum(-1, keepdims=True) if self.v.ndim else np.abs(self.v)
            self.s = full(s, np.broadcast_to(row, shape))

    def arrays(self):
        return self.v, self.e, self.t, self.m, self.s

    def map(self, f):
        """The value with `f` applied to each of its arrays (slicing, moving axes)."""
        return V(*[f(a) for a in self.arrays()])

    @staticmethod
    def join(f, vs):
        """`f` (a concatenation or a stack) of the arrays of several values."""
        return V(*[f(list(arrays)) for arrays in zip(*[x.arrays() for x in vs])])


FABRIC_SUM_TRUNCATES = {"Ultrascale"}


class Ctx:
    """The arithmetic of one VM: its roundings as error coefficients."""

    def __init__(self, bit_accurate, fp8_edit, fabric="Agilex"):
        self.bit_accurate, self.fp8_edit, self.fabric = bit_accurate, fp8_edit, fabric
        # Sums on this fabric truncate (the bit-accurate adder and the
        # matrix unit's narrowing to bf16), else they round to nearest.
        self.truncating = bit_accurate and fabric in FABRIC_SUM_TRUNCATES
        if bit_accurate:
            # A matrix product's accumulation: the pair products and sums
            # that keep 10 fraction bits, rounded toward zero (2^-9), and
            # single-precision sums of up to 256 terms (2^-15).
            self.acc = 2.0 ** -9 + 2.0 ** -15
            # A weight or constant the compiler computes by folding layers
            # is rounded to bf16.
            self.fold = 2.0 ** -8
        else:
            self.acc = 2.0 ** -15
            self.fold = 2.0 ** -22

    def rho(self, fmt):
        """Relative error of storing an inexact value in `fmt`."""
        if self.bit_accurate and fmt == "bf16":
            # Round to nearest with 8 significant bits: half a unit in the
            # last place is up to 2^-8 of the value.
            return 2.0 ** -8
        return 2.0 ** -22

    def store(self, v, fmt, e=0.0):
        """The rounding error of storing a value computed within `e` of v:
        none when v is exact and representable."""
        fmt = fmt if self.bit_accurate else "f32"
        with np.errstate(all="ignore"):
            return np.where(representable(v, fmt) & (e == 0), 0.0, self.rho(fmt) * (np.abs(v) + e))

    def weight_edit(self, fp8):
        """Relative error of a layer's weights the compiler may fuse with
        other layers' and store again."""
        if not fp8:
            return self.fold
        if not self.bit_accurate:
            # The single-precision VM computes with unrounded fp8 weights.
            return self.fold
        return 2.0 ** -4 if self.fp8_edit else 0.0

    def compare_unknown(self, *operands):
        """Where a comparison's operand is an infinity or a NaN that the
        truncating adder may have taken for zero: the bit-accurate adder of
        this fabric gives zero for such an operand, and copies, clamps and
        comparisons with a constant may pass through it, so the side chosen
        is not modelled here."""
        if not self.truncating:
            return False
        return np.logical_or.reduce([~np.isfinite(o) for o in np.broadcast_arrays(*operands)])

    def finish(self, v, e, t, fmt, m=None, s=None):
        with np.errstate(all="ignore"):
            e = e + self.store(v, fmt, e)
            # Beyond the largest bf16 value the accelerator may give infinity.
            t = t | ~(np.abs(v) + e <= LARGEST)
        return V(v, np.where(np.isfinite(e), e, 0.0), t, m, s)


def product_error(ctx, e_in, chain, n, fp8, edit_floor):
    """The error of a matrix product of length n: `e_in` propagated from
    its inputs, `chain` the magnitude sum |W| m of its input's magnitude
    through the linear layers before it (what a fused product multiplies),
    `edit_floor` the input's size to which E4M3's smallest step applies."""
    e = e_in + ctx.acc * chain + ctx.weight_edit(fp8) * chain
    if fp8 and ctx.bit_accurate and ctx.fp8_edit:
        # Fused weights stored again in E4M3 can fall to its subnormal step.
        e = e + 2.0 ** -10 * edit_floor
    if ctx.truncating:
        # Every block of up to 16 columns is narrowed to bf16 toward zero and
        # added to the running sum by the truncating adder.
        e = e + 2.0 ** -7 * (math.ceil(n / 16) + 1) * chain
    return e


def matvec(ctx, x, w, b=None, fp8=False, fmt="bf16"):
    """x: V (..., n); w: (m, n) constant; gives (..., m)."""
    with np.errstate(all="ignore"):
        aw = np.abs(w.astype(np.float64)).T
        v = x.v @ w.astype(np.float64).T
        ab = 0.0
        if b is not None:
            v = v + b
            ab = np.abs(b.astype(np.float64))
        chain = x.m @ aw + ab
        source = x.s.max(-1, keepdims=True) if x.s.shape[-1] else np.zeros(x.s.shape[:-1] + (1,))
        e = product_error(ctx, x.e @ aw, chain, w.shape[1], fp8, np.abs(x.v).sum(-1, keepdims=True) + source)
        # The weights are finite: the compile refuses a layer whose are not.
        taint = np.any(x.t | ~np.isfinite(x.v), -1, keepdims=True)
        taint = np.broadcast_to(taint, v.shape)
    return ctx.finish(v, e, taint, fmt, chain, np.broadcast_to(source, v.shape))


def dyn_matmul(ctx, a, b, fmt="bf16"):
    """a (T, ..., n) by b (T, n, m), per timestep; a one-axis left operand is a row."""
    if a.v.ndim == b.v.ndim - 1:
        r = dyn_matmul(ctx, a.map(lambda z: z[..., None, :]), b, fmt)
        return r.map(lambda z: z[..., 0, :])
    a, b = align(a, b)
    with np.errstate(all="ignore"):
        v = np.matmul(a.v, b.v)
        ab = np.abs(b.v)
        e = np.matmul(a.e, ab) + np.matmul(np.abs(a.v), b.e) + np.matmul(a.e, b.e)
        chain = np.matmul(a.m, ab)
        e = product_error(ctx, e, chain, a.v.shape[-1], False, 0.0)
        bad_a = np.any(a.t | ~np.isfinite(a.v), -1, keepdims=True)
        bad_b = np.any(b.t | ~np.isfinite(b.v), -2, keepdims=True)
        taint = np.broadcast_to(bad_a, v.shape) | np.broadcast_to(bad_b, v.shape)
    return ctx.finish(v, e, taint, fmt, chain)


def align(*vs):
    """Values of per-timestep shapes of different ranks, given the same rank
    (axes of length 1 after the time axis), so they broadcast as the layers do."""
    rank = max(v.v.ndim for v in vs)

    def up(v):
        if v.v.ndim == rank:
            return v
        shape = v.v.shape[:1] + (1,) * (rank - v.v.ndim) + v.v.shape[1:]
        return v.map(lambda z: z.reshape(shape))
    return [up(v) for v in vs]


def ulp_bf16(x):
    """The unit in the last place of bf16 values of magnitude |x| (normal range)."""
    with np.errstate(all="ignore"):
        return np.exp2(np.floor(np.log2(np.abs(x))) - 7)


def truncating_add_error(a, b):
    """Bound on the error of the bit-accurate truncating adder on a + b (bf16
    values): the smaller operand's bits below the larger's last place are
    dropped, and so is the last bit after a carry; 0 where nothing is lost."""
    with np.errstate(all="ignore"):
        big = np.maximum(np.abs(a), np.abs(b))
        small = np.minimum(np.abs(a), np.abs(b))
        aligned = (small == 0) | (np.mod(small, ulp_bf16(big)) == 0)
        exact = aligned & representable(a + b, "bf16")
        return np.where(exact, 0.0, 2.0 ** -7 * (np.abs(a) + np.abs(b)))


def folded(ctx, x, v, e, m, coefficient, source=(False, False)):
    """The error of an operation with a constant that the compiler may fold
    into a product with the layers before it (a bias, a scaled weight, a
    diagonal matrix) or into the constant of the operation before it
    ((c1 - x) + c2 computed as (c1 + c2) - x, the constant rounded): none
    while nothing before it can fold (x's magnitude is its own, `source`
    says no layer to fold with) and the result is exact. `source` is what
    `fold_source` gives for x; folded into fp8 weights, the edit is E4M3's."""
    chained, fp8 = source
    with np.errstate(all="ignore"):
        alone = (x.m == np.abs(x.v)) & (e == 0) & representable(v, "bf16") & (not chained)
        edit = coefficient * m
        if fp8 and ctx.bit_accurate and ctx.fp8_edit:
            edit = edit + 2.0 ** -4 * m + 2.0 ** -10 * x.s
        return np.where(alone, 0.0, edit)


def fold_source(case, j):
    """Whether the value of node j comes from a layer an operation with a
    constant can fold into (a product, or another operation with a
    constant, through reshapes), and whether that product has fp8 weights."""
    n = case.nodes[j]
    if n.k in ("linear", "conv", "nsconv"):
        return True, bool(n.p.get("fp8"))
    constant = [case.nodes[i].k in ("const", "constv") for i in n.i]
    if n.k in ("reshape", "squeeze", "unsqueeze"):
        return fold_source(case, n.i[0])
    if affine(case, n) and constant.count(True) == 1:
        return True, fold_source(case, n.i[constant.index(False)])[1]
    return False, False


def binary(ctx, op, a, b, fmt, constant=None, source=(False, False)):
    """a op b; `constant` is "a" or "b" when that operand is a constant,
    `source` then what `fold_source` gives for the other."""
    a, b = align(a, b)
    other = {"a": b, "b": a}.get(constant)
    with np.errstate(all="ignore"):
        t = a.t | b.t
        if op in ("add", "sub"):
            v = a.v + b.v if op == "add" else a.v - b.v
            e = a.e + b.e
            m = a.m + b.m
            if ctx.truncating and fmt == "bf16":
                e = e + truncating_add_error(a.v, b.v if op == "add" else -b.v)
            if other is not None:
                e = e + folded(ctx, other, v, e, m, ctx.fold, source)
            return ctx.finish(v, e, t, fmt, m, np.maximum(a.s, b.s))
        if op == "mul":
            v = a.v * b.v
            e = np.abs(a.v) * b.e + np.abs(b.v) * a.e + a.e * b.e
            m = a.m * np.abs(b.v) + np.abs(a.v) * b.m
            if other is not None:
                # A product with a constant may run on the matrix unit.
                e = e + folded(ctx, other, v, e, m, ctx.acc + ctx.fold, source)
            return ctx.finish(v, e, t, fmt, m, np.maximum(a.s, b.s))
        if op in ("max", "min"):
            v = np.maximum(a.v, b.v) if op == "max" else np.minimum(a.v, b.v)
            return ctx.finish(v, np.maximum(a.e, b.e), t | ctx.compare_unknown(a.v, b.v), fmt)
        if op == "div":
            return binary(ctx, "mul", a, unary(ctx, "recip", b, fmt), fmt, constant, source)
    raise ValueError(op)


def unary(ctx, op, x, fmt="bf16"):
    with np.errstate(all="ignore"):
        xv, xe = x.v, x.e
        if op in ACT_SLOPE:
            f = {"tanh": np.tanh, "sigmoid": lambda z: 1 / (1 + np.exp(-z)), "silu": lambda z: z / (1 + np.exp(-z)),
                 "softplus": lambda z: np.where(z > 20, z, np.log1p(np.exp(np.minimum(z, 20)))),
                 "gelu": lambda z: 0.5 * z * (1 + np.tanh(0.7978845608 * (z + 0.044715 * z ** 3))),
                 "gelu_exact": None}[op](xv)
            return table(ctx, op, x, f)
        if op in ("exp", "exp2"):
            f = np.exp(xv) if op == "exp" else np.exp2(xv)
            k = 1.0 if op == "exp" else math.log(2)
            # f(x + d) = f(x) e^(k d): the error grows exponentially with the
            # input's (the factor 2 of the comparison taken inside).
            e = np.abs(f) * np.expm1(2 * k * (xe + 2.0 ** -7 * np.abs(xv))) / 2 + 2.0 ** -6 * np.abs(f)
            return ctx.finish(f, e, x.t, fmt)
        if op in ("recip", "rsqrt"):
            f = 1 / xv if op == "recip" else 1 / np.sqrt(xv)
            k = 1.0 if op == "recip" else 0.5
            e = np.abs(f) * (k * (xe + 2.0 ** -7 * np.abs(xv)) / np.abs(xv) + 2.0 ** -6)
            e = np.where(xe + 2.0 ** -7 * np.abs(xv) >= np.abs(xv) / 2, np.inf, e)
            return ctx.finish(f, e, x.t, "bf16")
    raise ValueError(op)


def table(ctx, op, x, f):
    """A lookup-table activation with exact values f."""
    with np.errstate(all="ignore"):
        e = ACT_SLOPE[op] * (x.e + 2.0 ** -7 * np.abs(x.v) + 2.0 ** -11) + 2.0 ** -8 * np.abs(f)
    return ctx.finish(f, e, x.t, "bf16")


def gelu_exact(z):
    return 0.5 * z * (1 + np.vectorize(math.erf)(z / math.sqrt(2))) if z.size else z


def where(ctx, cl, cr, a, b, fmt, decided):
    """where(cl >= cr, a, b). A NaN in the comparison that only exists at
    run time selects as the select's flags say: the left input on the
    bit-accurate VM, either input on the single-precision VM (by the NaN's
    sign); where `decided` (a NaN constant in the comparison) the compiler
    decides it as IEEE does."""
    cl, cr, a, b = align(cl, cr, a, b)
    with np.errstate(all="ignore"):
        d = cl.v - cr.v
        run_nan = np.isnan(d) & ~np.broadcast_to(decided, d.shape)
        take = (cl.v >= cr.v) | (run_nan & ctx.bit_accurate)
        bound = cl.e + cr.e
        ambiguous = ((bound > 0) & (np.abs(d) <= bound)) | (run_nan & ~ctx.bit_accurate)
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

    def __init__(self, mode, nodes, outputs, steps, options, config, vm_caps, seed=None, within_rules=True):
        self.mode, self.nodes, self.outputs, self.steps = mode, nodes, outputs, steps
        self.options, self.config, self.vm_caps, self.seed = options, config, vm_caps, seed
        # Whether the generator kept to the rules of what compiles (data
        # dimensions, the configuration's features) as it understands them.
        self.within_rules = within_rules

    def copy(self):
        return Case(self.mode, [n.copy() for n in self.nodes], list(self.outputs), self.steps, dict(self.options),
                    dict(self.config), tuple(self.vm_caps), self.seed, self.within_rules)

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
            if c.get("ip_core"):
                fams.append("ip_core")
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


# The parameters a layer keeps for itself: weights and biases, a
# normalisation's scale and shift, a batch norm's statistics.
PARAMETERS = ("w", "b", "w_ih", "w_hh", "b_ih", "b_hh", "mean", "var", "gamma", "beta")
# Layers that only move their input's values: over constants they give a
# constant, which a matrix product keeps as its weights.
MOVES_VALUES = {"transpose", "reshape", "squeeze", "unsqueeze", "broadcast", "slice", "concat"}


def moved_constant(case, j):
    """Whether node j's value is constants moved about."""
    n = case.nodes[j]
    return n.k in ("const", "constv") or (n.k in MOVES_VALUES and all(moved_constant(case, i) for i in n.i))


def spoiled_layers(case):
    """The layers whose parameters, or a matrix product's constant operand,
    hold a NaN or an infinity: the compile must refuse the network, naming
    one of them. (The streaming transform of a sequence network drops the
    layers no output reads.)"""
    found, vals = [], None
    read = set(case.outputs)
    for j in range(len(case.nodes) - 1, -1, -1):
        if j in read:
            read.update(case.nodes[j].i)
    for j, n in enumerate(case.nodes):
        if case.mode == "seq" and j not in read:
            continue
        if any(isinstance(n.p.get(k), np.ndarray) and not np.all(np.isfinite(n.p[k])) for k in PARAMETERS):
            found.append(j)
        elif n.k == "matmul" and any(moved_constant(case, i) for i in n.i):
            if vals is None:
                with np.errstate(all="ignore"):
                    vals = evaluate(case, context(case, True), 1)
            if any(moved_constant(case, i) and not np.all(np.isfinite(vals[i].v)) for i in n.i):
                found.append(j)
    return found


def finite_twin(case):
    """The case with every value of `spoiled_layers` made finite: its
    layers' parameters, and the constants a matrix product keeps."""
    c = case.copy()

    def finite(a):
        return np.where(np.isfinite(a), a, np.float32(0.5)).astype(np.float32)
    for j in spoiled_layers(case):
        n = c.nodes[j]
        for k in PARAMETERS:
            if isinstance(n.p.get(k), np.ndarray):
                n.p[k] = finite(n.p[k])
        stack = [i for i in n.i if moved_constant(case, i)] if n.k == "matmul" else []
        while stack:
            m = c.nodes[stack.pop()]
            if m.k == "const":
                m.p["value"] = finite(m.p["value"])
            elif m.k == "constv":
                m.p["value"] = 0.5 if not math.isfinite(m.p["value"]) else m.p["value"]
            stack += m.i
    return c


def emit(case, rec):
    """Builds the network; returns nothing (outputs are added)."""
    seq = case.mode == "seq"
    sh = 1 if seq else 0  # per-timestep axis to the built tensor's axis
    refs = []
    # A layer the compile must refuse is named after its node, so that the
    # refusal can be seen to name it.
    spoiled = set(spoiled_layers(case))
    for j, n in enumerate(case.nodes):
        ins = [refs[i] for i in n.i]
        p, f = n.p, fmt_of(n)
        k = n.k
        name = f"n{j}" if j in spoiled else None
        kw = {"name": name} if name else {}
        if k == "input":
            r = rec("add_input", ([case.steps] if seq else []) + list(n.s), f, M)
        elif k == "const":
            r = rec("add_constant", p["value"], M)
        elif k == "constv":
            r = rec("add_constant_from_value", float(p["value"]), list(n.s), M)
        elif k == "linear":
            r = rec("add_linear", p["w"], bool(p["fp8"]), p.get("b"), ins[0], f, M, **kw)
        elif k == "matmul":
            r = rec("add_matmul", ins[0], ins[1], False, f, M, **kw)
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
            r = rec("add_layernorm", list(p["nshape"]), p.get("w"), p.get("b"), float(p["eps"]), ins[0], f, M, **kw)
        elif k == "rmsnorm":
            r = rec("add_rmsnorm", list(p["nshape"]), p.get("w"), float(p["eps"]), ins[0], f, M, **kw)
        elif k == "batchnorm":
            r = rec("add_batchnorm", ins[0], p["mean"], p["var"], p["gamma"], p["beta"], float(p["eps"]), f, M, name)
        elif k == "maxpool":
            r = rec("add_maxpool1d", ins[0], p["kernel"], p["stride"], 0, p["dilation"], f, M)
        elif k == "nsconv":
            r = rec("add_non_streaming_conv1d", p["w"], False, p.get("b"), p["dilation"], p["groups"], p["stride"],
                    ins[0], f, M, **kw)
        elif k == "conv":
            span = 1 + (p["w"].shape[2] - 1) * p["dilation"]
            if seq:
                t = rec("add_transpose", ins[0], 0, 1, BF, M)
                c = rec("add_conv1d", p["w"], bool(p["fp8"]), p.get("b"), p["dilation"], p["groups"], t, f, M, **kw)
                r = rec("add_transpose", c, 0, 1, BF, M)
            else:
                b = rec("add_seq_buffer", ins[0], span, BF, M, None, None)
                bias = p.get("b") if p.get("b") is not None else np.zeros(p["w"].shape[0], np.float32)
                r = rec("add_streaming_conv1d", b, p["w"], bool(p["fp8"]), bias, p["dilation"], p["groups"], f, M, name)
        elif k == "drop":
            if seq:
                r = rec("add_timestep_drop", ins[0], p["k"], 0, f, M)
            else:
                b = rec("add_seq_buffer", ins[0], p["k"] + 1, f, M, None, None)
                r = rec("add_seq_index", b, 0, f, M, None)
        elif k == "lstm":
            args = (p["w_ih"], p["w_hh"], bool(p["fp8"]), p.get("b_ih"), p.get("b_hh"), p.get("h0"), p.get("c0"))
            if seq:
                r = rec("add_lstm", ins[0], *args, False, f, M, streaming_transform_required=True, **kw)
            else:
                r = rec("add_streaming_lstm", ins[0], *args, f, M, **kw)
        elif k == "lstm_inner":
            r = rec("add_lstm", ins[0], p["w_ih"], p["w_hh"], bool(p["fp8"]), p.get("b_ih"), p.get("b_hh"), None, None,
                    bool(p["reverse"]), f, M, **kw)
        elif k == "cell":
            r = rec("add_lstm_cell", ins[0], ins[1], p["w_ih"], p["w_hh"], bool(p["fp8"]), p.get("b_ih"), p.get("b_hh"),
                    f, M, **kw)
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
    if c.get("ip_core"):
        return Config.ip_core(c["cores"], c["block"])
    return Config(c["cores"], c["block"])


def config_src(c):
    if c["kind"] == "preset":
        return f"Config.{c['name']}()"
    if c.get("ip_core") and not c.get("small"):
        return f"Config.ip_core({c['cores']}, {c['block']})"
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
        return gates.map(lambda z: z[..., j * hid:(j + 1) * hid])
    i, f, g, o = unary(ctx, "sigmoid", part(0)), unary(ctx, "sigmoid", part(1)), unary(ctx, "tanh", part(2)), \
        unary(ctx, "sigmoid", part(3))
    c = binary(ctx, "add", binary(ctx, "mul", f, c, "bf16"), binary(ctx, "mul", i, g, "bf16"), "bf16")
    h = binary(ctx, "mul", o, unary(ctx, "tanh", c), "bf16")
    return h, c


def take_t(x, t):
    return x.map(lambda z: z[t])


def stack_t(vs):
    return V.join(np.stack, vs)


def mean(ctx, x, axes):
    """The mean over `axes`, a product with weights 1/count."""
    with np.errstate(all="ignore"):
        v = x.v.mean(axis=axes, keepdims=True)
        m = x.m.mean(axis=axes, keepdims=True)
        e = x.e.mean(axis=axes, keepdims=True) + (ctx.acc + ctx.fold) * m
        t = np.any(x.t | ~np.isfinite(x.v), axis=axes, keepdims=True)
    return ctx.finish(v, e, t, "bf16", m)


def norm(ctx, n, x):
    p = n.p
    axes = tuple(range(-len(p["nshape"]), 0))
    d = binary(ctx, "sub", x, mean(ctx, x, axes), "bf16") if n.k == "layernorm" else x
    var = mean(ctx, binary(ctx, "mul", d, d, "bf16"), axes)
    r = unary(ctx, "rsqrt", binary(ctx, "add", var, V(np.float64(np.float32(p["eps"]))), "bf16"))
    y = binary(ctx, "mul", d, r, "bf16")
    if p.get("w") is not None:
        y = binary(ctx, "mul", y, V(p["w"][None]), "bf16")
    if p.get("b") is not None:
        y = binary(ctx, "add", y, V(p["b"][None]), "bf16")
    with np.errstate(all="ignore"):
        taint = np.any(x.t | ~np.isfinite(x.v), axis=axes, keepdims=True)
    return V(y.v, y.e, y.t | taint, y.m, y.s)


def conv_taps(ctx, xs_taps, w, b, groups, fp8):
    """xs_taps: list over kernel taps of V (..., c_in); gives V (..., c_out)."""
    c_out, c_in_g, _ = w.shape
    og = c_out // groups
    outs = []
    for g in range(groups):
        cols = [x.map(lambda z: z[..., g * c_in_g:(g + 1) * c_in_g]) for x in xs_taps]
        xcat = V.join(lambda arrays: np.concatenate(arrays, -1), cols)
        wg = w[g * og:(g + 1) * og]  # (og, c_in_g, K)
        wmat = np.concatenate([wg[:, :, k] for k in range(w.shape[2])], 1)
        outs.append(matvec(ctx, xcat, wmat, None if b is None else b[g * og:(g + 1) * og], fp8))
    return V.join(lambda arrays: np.concatenate(arrays, -1), outs)


# Layers the compiler may compute as matrix products over a whole timestep's
# values (several nodes fused into one block-diagonal product, data moved by
# permutation matrices): a non-finite value read by one of them can reach
# every element such a product computes (zeros times NaN are NaN).
MIXING = {"linear", "matmul", "conv", "nsconv", "lstm", "lstm_inner", "cell", "reducesum", "layernorm", "rmsnorm",
          "batchnorm", "transpose", "broadcast"}


def affine(case, n):
    """An elementwise operation the compiler may fold into a matrix product:
    a sum or difference, or a scale by a constant (c / x scales the
    reciprocal of x)."""
    if n.k != "binary":
        return False
    constant = [case.nodes[j].k in ("const", "constv") for j in n.i]
    return n.p["op"] in ("add", "sub") or (n.p["op"] in ("mul", "div") and any(constant))


def clamp_is_a_product(case):
    """On a configuration with neither "pw" nor "slice" a clamp's only copy
    is the matrix unit's product with an identity block."""
    return not set(make_config(case.config).features) & {"pw", "slice"}


def varying(case, n):
    """The inputs of node `n` that are not constants."""
    return [case.nodes[j] for j in n.i if case.nodes[j].k not in ("const", "constv")]


def mixing(case, n):
    """Whether node `n` may be computed as a product over a timestep's
    values: a layer of MIXING, a clamp where `clamp_is_a_product`, or an
    elementwise operation that continues another (2 x + 1, 2 (x + y),
    x - y + 1: the compiler computes such a combination as one product;
    alone they keep the elements apart), or a product or quotient one of
    whose factors is such an operation ((x + 1)^2 + 1 is computed as
    x^2 + 2 x + 2, (x + 1) / y + 1 as x (1 / y) + 1 / y + 1)."""
    def continued(m):
        return affine(case, m) or (m.k == "binary" and m.p["op"] in ("mul", "div") and any(
            affine(case, f) for f in varying(case, m)))
    return n.k in MIXING or (n.k == "clamp" and clamp_is_a_product(case)) or (affine(case, n) and any(
        continued(m) for m in varying(case, n)))


def spoiled_steps(case, vals, steps):
    """The timesteps at which a layer that may be a product reads a value
    that is or may be non-finite (all of them when an LSTM's initial state
    is not finite: its recurrent product reads it, then what it made). An
    element left uncompared may be infinite on the accelerator though finite
    here: a reciprocal whose input's bound reaches zero, a value whose bound
    passes the largest bf16 value. (Weights, biases and the other parameters
    are finite: the compile refuses a layer whose are not.)"""
    bad = np.zeros(steps, bool)
    for n in case.nodes:
        if not mixing(case, n):
            continue
        if any(n.p.get(k) is not None and not np.all(np.isfinite(n.p[k])) for k in ("h0", "c0")):
            bad[:] = True
        # A convolution over time reads its kernel's window of timesteps.
        span = 1 + (n.p["w"].shape[2] - 1) * n.p["dilation"] if n.k == "conv" else 1
        for j in n.i:
            with np.errstate(all="ignore"):
                read = ~(np.isfinite(vals[j].v) & ~vals[j].t).reshape(steps, -1).all(1)
            for back in range(min(span, steps)):
                bad[back:] |= read[:steps - back]
    return bad


def operand(ctx, x, src, dst):
    """The value of node `src` as node `dst` reads it: a layer in bf16, and a
    matrix product whatever its format, reads an fp32 value rounded to bf16."""
    if src.f == "fp32" and (dst.f == "bf16" or dst.k in MIXING):
        return V(x.v, x.e + ctx.store(x.v, "bf16", x.e), x.t, x.m, x.s)
    return x


def constant_nan(case, compared, vals):
    """Where a constant in a comparison (or an operand of the operation
    compared) is NaN, per element of the comparison's shape."""
    found = []
    for j in compared:
        n = case.nodes[j]
        for c in [j] + (n.i if n.k == "binary" else []):
            if case.nodes[c].k in ("const", "constv"):
                found.append(V(np.isnan(vals[c].v)))
    if not found:
        return False
    masks = [x.v.astype(bool) for x in align(*found, *[vals[j] for j in compared])[:len(found)]]
    return functools.reduce(np.logical_or, masks)


def evaluate(case, ctx, steps=None, spoiled=None):
    """Values of every node over `steps` timesteps: V with a leading time
    axis. Layers that may be products (`mixing`) compare nothing at the
    `spoiled` timesteps."""
    steps = case.steps if steps is None else steps
    vals = []
    for n in case.nodes:
        ins = [operand(ctx, vals[j], case.nodes[j], n) for j in n.i]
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
        elif k == "matmul" and len(case.nodes[n.i[1]].s) == 1:
            # A matrix by a one-axis right operand, a column.
            r = dyn_matmul(ctx, ins[0], ins[1].map(lambda z: z[..., None]), n.f).map(lambda z: z[..., 0])
        elif k == "matmul":
            r = dyn_matmul(ctx, ins[0], ins[1], n.f)
        elif k == "binary":
            kinds = [case.nodes[j].k in ("const", "constv") for j in n.i]
            source = fold_source(case, n.i[kinds.index(False)]) if kinds.count(True) == 1 else (False, False)
            r = binary(ctx, p["op"], ins[0], ins[1], n.f, "a" if kinds[0] and not kinds[1] else
                       "b" if kinds[1] and not kinds[0] else None, source)
        elif k == "unary":
            if p["op"] == "gelu" and not p.get("approximate", True):
                with np.errstate(all="ignore"):
                    r = table(ctx, "gelu", ins[0], gelu_exact(ins[0].v))
            else:
                r = unary(ctx, p["op"], ins[0], n.f)
        elif k == "where":
            r = where(ctx, *ins, n.f, constant_nan(case, n.i[:2], vals))
        elif k == "clamp":
            x = ins[0]
            v = x.v
            if p["lo"] is not None:
                v = np.maximum(v, np.float64(np.float32(p["lo"])))
            if p["hi"] is not None:
                v = np.minimum(v, np.float64(np.float32(p["hi"])))
            r = ctx.finish(v, x.e, x.t | ctx.compare_unknown(x.v), n.f)
        elif k == "concat":
            r = V.join(lambda arrays: np.concatenate(arrays, p["axis"] + 1), ins)
        elif k == "slice":
            idx = (slice(None),) * (p["axis"] + 1) + (slice(p["begin"], p["end"]),)
            r = ins[0].map(lambda z: z[idx])
        elif k == "transpose":
            r = ins[0].map(lambda z: np.swapaxes(z, p["d0"] + 1, p["d1"] + 1))
        elif k in ("reshape", "squeeze", "unsqueeze"):
            r = ins[0].map(lambda z: z.reshape(full))
        elif k == "broadcast":
            r = ins[0].map(lambda z: np.broadcast_to(z, full))
        elif k == "reducesum":
            x = ins[0]
            a = p["axis"] + 1
            with np.errstate(all="ignore"):
                v = x.v.sum(a, keepdims=True)
                m = x.m.sum(a, keepdims=True)
                e = x.e.sum(a, keepdims=True) + (ctx.acc + ctx.fold) * m
                t = np.any(x.t | ~np.isfinite(x.v), a, keepdims=True)
                source = x.s.max(a, keepdims=True)
            r = ctx.finish(v.reshape(full), e.reshape(full), t.reshape(full), n.f, m.reshape(full), source.reshape(full))
        elif k in ("layernorm", "rmsnorm"):
            r = norm(ctx, n, ins[0])
        elif k == "batchnorm":
            x = ins[0]
            shape = (1, -1) + (1,) * (len(n.s) - 2)
            with np.errstate(all="ignore"):
                scale = p["gamma"].astype(np.float64) / np.sqrt(p["var"].astype(np.float64) +
                                                                np.float64(np.float32(p["eps"])))
            scale = scale.reshape(shape)
            with np.errstate(all="ignore"):
                v = (x.v - p["mean"].reshape(shape)) * scale + p["beta"].reshape(shape)
                # A product with a folded scale, plus a folded shift: the shift
                # beta - mean scale is rounded at the size of its terms, which
                # may be far larger than the shift itself.
                m = np.abs(scale) * x.m + np.abs(p["beta"].reshape(shape)) + np.abs(p["mean"].reshape(shape) * scale)
                e = np.abs(scale) * x.e + (ctx.acc + 2 * ctx.fold) * m
            # A scale or shift that is not finite (a variance at or below
            # -eps) stays with its channel: no fold takes it into a product.
            r = ctx.finish(v, e, x.t, n.f, m, x.s)
        elif k == "maxpool":
            x = ins[0]

            def pool(z, reduce):
                return np.stack([reduce(np.stack([z[..., j * p["stride"] + q * p["dilation"]]
                                                  for q in range(p["kernel"])]), 0) for j in range(n.s[-1])], -1)
            r = V(pool(x.v, np.max), pool(x.e, np.max), pool(x.t, np.any))
        elif k == "nsconv":
            x = ins[0]
            w, dil, st = p["w"], p["dilation"], p["stride"]
            outs = []
            for j in range(n.s[-1]):
                taps = [x.map(lambda z: z[..., j * st + q * dil]) for q in range(w.shape[2])]
                outs.append(conv_taps(ctx, taps, w, p.get("b"), p["groups"], False))
            r = V.join(lambda arrays: np.stack(arrays, -1), outs)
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
                h, c = lstm_step(ctx, p, x.map(lambda z: z[:, j]), h, c)
                outs[j] = h
            r = V.join(lambda arrays: np.stack(arrays, 1), outs)
        elif k == "cell":
            x, hin = ins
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
                outs.append(V.join(lambda arrays: np.stack(arrays, -1), window))
            r = stack_t(outs)
        elif k == "seqindex":
            r = ins[0].map(lambda z: z[..., p["index"]])
        else:
            raise ValueError(k)
        assert r.v.shape == full, (k, r.v.shape, full)
        if spoiled is not None and mixing(case, n):
            r.t |= spoiled.reshape((steps,) + (1,) * len(n.s))
        vals.append(r)
    return vals


def context(case, bit_accurate):
    return Ctx(bit_accurate, case.options.get("allow_mixed_precision_fusion", True), make_config(case.config).fabric)


def reference(case, bit_accurate, steps=None):
    ctx = context(case, bit_accurate)
    steps = case.steps if steps is None else steps
    vals = evaluate(case, ctx, steps)
    spoiled = spoiled_steps(case, vals, steps)
    if spoiled.any():
        vals = evaluate(case, ctx, steps, spoiled)
    # Model outputs are bf16.
    return [ctx.finish(*vals[o].arrays()[:3], "bf16", *vals[o].arrays()[3:]) for o in case.outputs]


def mismatch(ref, actual):
    """Elements of one output step that break the tolerance; a short text or None."""
    actual = np.asarray(actual, np.float64).reshape(ref.v.shape)
    with np.errstate(all="ignore"):
        checked = ~ref.t & np.isfinite(ref.v)
        bad = checked & ~(np.abs(actual - ref.v) <= 2 * ref.e + 2.0 ** -120)
        bad |= checked & np.isnan(actual)
    if bad.any():
        i = np.argwhere(bad)[0]
        t = tuple(i)
        return f"at {list(t)}: got {actual[t]!r}, want {ref.v[t]!r} (bound {2 * ref.e[t]:.3g}), {int(bad.sum())} elements"
    return None


# ---- The generator of random valid networks ----

SIZES = [1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 20, 24, 31, 32, 33, 40, 48, 63, 64, 65]
SIZE_WEIGHTS = np.array([8, 8, 8, 8, 6, 6, 6, 4, 4, 4, 5, 5, 3, 3, 3, 4, 3, 2, 2, 2, 2, 2], float)
SIZE_WEIGHTS /= SIZE_WEIGHTS.sum()
TIE_VALUES = np.array([-1.0, -0.5, -0.0, 0.0, 0.5, 1.0], np.float32)

# Kind weights of the two network forms; kinds only one form can express are
# absent from the other.
STREAM_KINDS = {"linear": 8, "matmul_const": 2, "matmul_dyn": 2, "delayed_product": 2, "binary": 10, "unary": 7,
                "where": 5, "clamp": 4, "concat": 3, "slice": 3, "transpose": 2, "reshape": 2, "squeeze": 2,
                "unsqueeze": 1, "broadcast": 2, "reducesum": 2, "layernorm": 2, "rmsnorm": 2, "batchnorm": 2,
                "maxpool": 2, "nsconv": 2, "conv": 3, "drop": 2, "lstm": 3, "lstm_inner": 2, "cell": 2, "seqbuf": 5,
                "seqindex": 4, "const_out": 1, "delayed_rows": 2}
SEQ_KINDS = {"linear": 8, "matmul_const": 2, "binary": 10, "unary": 7, "where": 5, "clamp": 4, "concat": 3, "slice": 3,
             "transpose": 2, "reshape": 2, "squeeze": 2, "unsqueeze": 1, "broadcast": 2, "reducesum": 2,
             "layernorm": 2, "rmsnorm": 2, "maxpool": 2, "nsconv": 2, "conv": 5, "drop": 4, "lstm": 4,
             "delayed_rows": 2}


# The share of layers (and outputs) kept although the data-dimension rules
# refuse them, so that the refusals stay tested.
REFUSABLE = 0.1


ALL_FEATURES = ("fp32pw", "fp8", "pw", "slice", "dynweights")
# Kinds made of pointwise operations, which a configuration without "pw" refuses.
NEED_PW = {"binary", "unary", "where", "clamp", "layernorm", "rmsnorm", "maxpool", "const_out", "batchnorm"}


class Gen:
    def __init__(self, rng, mode, special, features=ALL_FEATURES):
        self.rng, self.mode, self.special = rng, mode, special
        self.fp8_ok, self.fp32_ok, self.dyn_ok = "fp8" in features, "fp32pw" in features, "dynweights" in features
        self.nodes = []
        self.dyn = []  # whether a node depends on a model input
        # Each node's data dimension: the axis of its per-timestep shape that
        # the compiler keeps inside its vectors (None for a constant, which
        # takes the one its users need).
        self.dd = []
        self.needs_dynamic_weights = False
        # Nodes made to be outputs, whatever else the network grows.
        self.wanted = []
        self.refusable = False
        self.kept_refusable = False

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
        return self.spoil(w)

    def bias(self, n):
        return self.spoil(bf16(self.rng.uniform(-0.5, 0.5, n))) if self.rng.random() < 0.6 else None

    def spoil(self, a):
        """A layer's parameter, which in special cases now and then holds a
        NaN or an infinity at one element: the compile refuses the layer."""
        if a is not None and self.special and a.size and self.rng.random() < 0.3:
            a = a.copy()
            a.flat[self.rng.integers(a.size)] = self.rng.choice([np.nan, np.inf, -np.inf])
        return a

    # -- nodes --
    def add(self, k, i, s, p=None, f="bf16", dyn=None, dd=None):
        self.nodes.append(Node(k, i, s, p, f))
        self.dyn.append(any(self.dyn[j] for j in i) if dyn is None else dyn)
        self.dd.append(dd)
        return len(self.nodes) - 1

    def pick(self, pred=lambda n, j: True, allow_const=False):
        cands = [j for j, n in enumerate(self.nodes) if pred(n, j) and (self.dyn[j] or allow_const)]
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
            d = self.dd[x]
            y = self.pick(lambda n, j: n.s == s and (d is None or self.dd[j] in (None, d)))
            if y is not None:
                return y
        shape = s if self.rng.random() < 0.6 else (s[-1:] if self.rng.random() < 0.5 else (1,) * len(s))
        return self.const(shape)

    def fmt(self, p=0.12):
        return "fp32" if self.fp32_ok and self.rng.random() < p else "bf16"

    def fp8(self, p):
        return self.fp8_ok and bool(self.rng.random() < p)

    def layer(self, kind):
        """Adds one layer of `kind` (with the constants and helper layers it
        needs) reading earlier nodes. A layer the data-dimension rules refuse
        (see `axis`) is kept only with probability REFUSABLE."""
        mark = len(self.nodes)
        self.refusable = False
        self._layer(kind)
        if self.refusable:
            if self.rng.random() >= REFUSABLE:
                del self.nodes[mark:], self.dyn[mark:], self.dd[mark:]
                self.wanted = [j for j in self.wanted if j < mark]
            else:
                self.kept_refusable = True

    def groups(self, c_in, per_group):
        """Groups and output channels of a convolution: plain or depthwise,
        or (refused but for depthwise ones) other grouped convolutions."""
        r = self.rng.random()
        if r < 0.3:
            return c_in, c_in
        if r < 1 - REFUSABLE / 2:
            return 1, per_group
        self.need(False)
        g = int(self.rng.choice([g for g in (2, 4) if c_in % g == 0] or [1]))
        return g, g * per_group

    def need(self, ok):
        """Notes a data-dimension rule the layer being added must meet."""
        if not ok:
            self.refusable = True

    def reshaped_dd(self, s, d, shape):
        """The data dimension of a reshape of a value of shape `s` whose data
        dimension is `d`: the axis that keeps its stride."""
        if d is None:
            return None
        stride = int(np.prod(s[d + 1:]))
        axes = [i for i in range(len(shape)) if int(np.prod(shape[i + 1:])) == stride]
        self.need(bool(axes))
        return axes[0] if axes else len(shape) - 1

    def uniform(self, ins):
        """The data dimension of a layer whose inputs must share one (constants take any)."""
        dds = {self.dd[j] for j in ins if self.dd[j] is not None}
        self.need(len(dds) <= 1)
        return min(dds) if dds else None

    def _layer(self, kind):
        rng, seq = self.rng, self.mode == "seq"
        x = self.pick(allow_const=not seq and rng.random() < 0.05)
        if x is None:
            return
        xn = self.nodes[x]
        s = xn.s
        r = len(s)
        d = self.dd[x]
        inner = d in (None, r - 1)
        if kind == "linear":
            fp8 = self.fp8(0.25)
            m = self.size()
            self.need(inner)
            self.add("linear", [x], s[:-1] + (m,), {"w": self.weights(m, s[-1], fp8), "b": self.bias(m), "fp8": fp8},
                     dd=r - 1)
        elif kind == "matmul_const":
            m = self.size()
            c = self.add("const", [], (s[-1], m), {"value": self.weights(s[-1], m, fan=s[-1])}, dyn=False)
            self.need(inner)
            self.add("matmul", [x, c], s[:-1] + (m,), dd=r - 1)
        elif kind == "matmul_dyn":
            if r != 1:
                return
            y = self.pick(lambda n, j: len(n.s) == 2 and n.s[0] == s[0])
            if y is None:
                return
            self.needs_dynamic_weights = True
            self.need(self.dyn_ok)
            self.add("matmul", [x, y], (self.nodes[y].s[1],), dd=0)
        elif kind == "delayed_product":
            self.delayed_product(x)
        elif kind == "binary":
            op = str(rng.choice(BINARY))
            y = self.operand_like(x)
            if rng.random() < 0.5:
                x, y = y, x
            shape = tuple(np.broadcast_shapes(self.nodes[x].s, self.nodes[y].s))
            if seq and not (self.dyn[x] or self.dyn[y]):
                return
            # Streaming a division with a constant operand is refused.
            self.need(not (seq and op == "div" and not (self.dyn[x] and self.dyn[y])))
            self.add("binary", [x, y], shape, {"op": op}, self.fmt() if op != "div" else "bf16",
                     dd=self.uniform([x, y]))
        elif kind == "unary":
            op = str(rng.choice(list(ACT_SLOPE) + OTHER_UNARY))
            if op in ("recip", "rsqrt") and rng.random() < 0.7:
                sq = self.add("binary", [x, x], s, {"op": "mul"}, dd=d)
                x = self.add("binary", [sq, self.const((1,) * r)], s, {"op": "add"}, dd=d)
                if op == "recip" and rng.random() < 0.5:
                    x = self.add("binary", [self.const((1,) * r), x], s, {"op": "sub"}, dd=d)
            p = {"op": op}
            if op == "gelu":
                p["approximate"] = bool(rng.random() < 0.5)
            self.add("unary", [x], s, p, self.fmt() if op in ("exp", "exp2") else "bf16", dd=d)
        elif kind == "where":
            form = rng.integers(4)
            a, b = x, self.operand_like(x)
            if form == 0:
                cl, cr = a, b
            else:
                op = str(rng.choice(["sub", "add", "mul", "max", "min"]))
                dd = self.uniform([a, b])
                diff = self.add("binary", [a, b], tuple(np.broadcast_shapes(s, self.nodes[b].s)), {"op": op}, dd=dd)
                zero = self.const((1,) * len(self.nodes[diff].s)) if rng.random() < 0.4 else \
                    self.add("constv", [], self.nodes[diff].s, {"value": 0.0 if not self.special else
                                                                float(rng.choice([0.0, np.nan]))}, dyn=False)
                cl, cr = (diff, zero) if form != 3 else (zero, diff)
            shape = tuple(np.broadcast_shapes(self.nodes[cl].s, self.nodes[cr].s))
            dd = self.uniform([cl, cr])
            il = self.pick(lambda n, j: n.s == shape and (dd is None or self.dd[j] in (None, dd))) \
                if rng.random() < 0.7 else self.const(shape)
            ir = self.operand_like(il) if il is not None else None
            if il is None or ir is None:
                return
            ins = [cl, cr, il, ir]
            full = tuple(np.broadcast_shapes(*[self.nodes[j].s for j in ins]))
            if full != shape or not any(self.dyn[j] for j in ins):
                return
            self.add("where", ins, shape, {}, self.fmt(), dd=self.uniform(ins))
        elif kind == "clamp":
            lo = float(bf16(rng.uniform(-2, 0.5))) if rng.random() < 0.75 else None
            hi = float(bf16(rng.uniform(-0.5, 2))) if rng.random() < 0.75 else None
            self.add("clamp", [x], s, {"lo": lo, "hi": hi}, self.fmt(), dd=d)
        elif kind == "concat":
            axis = int(rng.integers(r))
            y = self.pick(lambda n, j: len(n.s) == r and all(n.s[a] == s[a] for a in range(r) if a != axis) and
                          (d is None or self.dd[j] in (None, d)))
            if y is None:
                return
            ins = [x, y] + ([x] if rng.random() < 0.2 else [])
            total = sum(self.nodes[j].s[axis] for j in ins)
            self.add("concat", ins, s[:axis] + (total,) + s[axis + 1:], {"axis": axis}, dd=self.uniform(ins))
        elif kind == "slice":
            axis = int(rng.integers(r))
            begin = int(rng.integers(s[axis]))
            end = int(rng.integers(begin + 1, s[axis] + 1))
            self.add("slice", [x], s[:axis] + (end - begin,) + s[axis + 1:], {"begin": begin, "end": end, "axis": axis},
                     dd=d)
        elif kind == "transpose":
            if r < 2:
                return
            d0, d1 = (int(v) for v in rng.choice(r, 2, replace=False))
            t = list(s)
            t[d0], t[d1] = t[d1], t[d0]
            self.add("transpose", [x], tuple(t), {"d0": d0, "d1": d1},
                     dd={d0: d1, d1: d0}.get(d, d) if d is not None else None)
        elif kind == "reshape":
            total = int(np.prod(s))
            if r >= 2 and rng.random() < 0.6:
                shape = (total,)
            else:
                divs = [v for v in range(1, total + 1) if total % v == 0]
                a = int(rng.choice(divs))
                shape = (a, total // a)
            self.add("reshape", [x], shape, dd=self.reshaped_dd(s, d, shape))
        elif kind == "delayed_rows":
            # A value read some timesteps back through a reshape to another
            # row length: each row of the reshape is a delayed value of its
            # own, which the output core keeps when the reshape is an
            # output. Short rows make many of them, and a narrow value is
            # widened with copies of itself first.
            if r > 2:
                return
            if rng.random() < 0.6 and int(np.prod(s)) < 256:
                copies = min(8, -(-256 // int(np.prod(s))))
                x = self.add("concat", [x] * copies, s[:-1] + (s[-1] * copies,), {"axis": r - 1}, dd=d)
                s = self.nodes[x].s
            if seq:
                y = self.add("drop", [x], s, {"k": int(rng.integers(1, 3))}, dd=d)
            else:
                size = int(rng.integers(2, 5))
                init = self.vals(s) if rng.random() < 0.3 else None
                b = self.add("seqbuf", [x], s + (size,), {"size": size, "init": init}, dyn=True,
                             dd=len(s) - 1 if d is None else d)
                y = self.add("seqindex", [b], s, {"index": int(rng.integers(size - 1))}, dd=self.dd[b])
            total = int(np.prod(s))
            rows = [v for v in range(2, total) if total % v == 0 and v != s[-1]]
            if not rows:
                return
            short = [v for v in rows if v <= 4]
            row = int(rng.choice(short if short and rng.random() < 0.7 else rows))
            shape = (total // row, row)
            self.add("reshape", [y], shape, dd=self.reshaped_dd(s, self.dd[y], shape))
        elif kind == "squeeze":
            ones = [a for a in range(r) if s[a] == 1]
            if not ones or r < 2:
                return
            a = int(rng.choice(ones))
            self.need(d != a)
            self.add("squeeze", [x], s[:a] + s[a + 1:], {"dim": a},
                     dd=None if d is None else max(0, d - (a < d)))
        elif kind == "unsqueeze":
            if r > 2:
                return
            a = int(rng.integers(r + 1))
            self.add("unsqueeze", [x], s[:a] + (1,) + s[a:], {"dim": a}, dd=None if d is None else d + (d >= a))
        elif kind == "broadcast":
            ones = [a for a in range(r) if s[a] == 1]
            if not ones:
                return
            a = int(rng.choice(ones))
            self.add("broadcast", [x], s[:a] + (self.size(16),) + s[a + 1:], dd=d)
        elif kind == "reducesum":
            a = int(rng.integers(r))
            keep = r == 1 or bool(rng.random() < 0.5)
            dd = d
            if not keep and d is not None:
                self.need(a != d)
                dd = d - (a < d)
            self.add("reducesum", [x], s[:a] + ((1,) if keep else ()) + s[a + 1:], {"axis": a, "keepdim": keep}, dd=dd)
        elif kind in ("layernorm", "rmsnorm"):
            k = 2 if r >= 2 and rng.random() < 0.2 else 1
            ns = s[-k:]
            p = {"nshape": ns, "eps": float(rng.choice([1e-5, 1e-3, 0.1])),
                 "w": self.spoil(bf16(rng.uniform(0.5, 1.5, ns))) if rng.random() < 0.6 else None}
            if kind == "layernorm":
                p["b"] = self.spoil(bf16(rng.uniform(-0.5, 0.5, ns))) if rng.random() < 0.5 else None
            self.need(inner)
            self.add(kind, [x], s, p, dd=r - 1)
        elif kind == "batchnorm":
            if r < 2:
                return
            c = s[1]
            self.need(d in (None, 1))
            var = bf16(rng.uniform(0.25, 2, c))
            if self.special and rng.random() < 0.3:
                # Finite, but its channel's scale 1 / sqrt(var + eps) is not.
                var[rng.integers(c)] = float(rng.choice([-0.5, -1e-5]))
            self.add("batchnorm", [x], s, {"mean": self.spoil(bf16(rng.uniform(-1, 1, c))), "var": self.spoil(var),
                                           "gamma": self.spoil(bf16(rng.uniform(0.5, 1.5, c))),
                                           "beta": self.spoil(bf16(rng.uniform(-0.5, 0.5, c))), "eps": 1e-5}, dd=1)
        elif kind in ("maxpool", "nsconv") and r in ((2,) if seq else (2, 3)) and d == r - 1 and rng.random() < 0.9:
            # Channels first, as these layers read them, and back after.
            t = self.add("transpose", [x], s[:-2] + (s[-1], s[-2]), {"d0": r - 2, "d1": r - 1}, dd=r - 2)
            self.pool_or_conv(kind, t, seq)
            y = len(self.nodes) - 1
            if y != t and rng.random() < 0.8:
                ys = self.nodes[y].s
                self.add("transpose", [y], ys[:-2] + (ys[-1], ys[-2]), {"d0": r - 2, "d1": r - 1}, dd=r - 1)
        elif kind in ("maxpool", "nsconv"):
            self.pool_or_conv(kind, x, seq)

        elif kind == "conv":
            if r != 1:
                return
            c_in = s[0]
            groups, c_out = self.groups(c_in, self.size(24))
            kern, dil = int(rng.integers(1, 5)), int(rng.integers(1, 3))
            fp8 = self.fp8(0.2)
            w = np.stack([self.weights(c_out, c_in // groups, fp8, fan=c_in // groups * kern) for _ in range(kern)], -1)
            self.add("conv", [x], (c_out,), {"w": w, "b": self.bias(c_out), "dilation": dil, "groups": groups,
                                             "fp8": fp8}, dd=0)
        elif kind == "drop":
            self.add("drop", [x], s, {"k": int(rng.integers(0, 3))}, dd=d)
        elif kind in ("lstm", "cell", "lstm_inner"):
            if kind == "lstm_inner" and r != 2:
                return
            if kind != "lstm_inner" and (r > (1 if seq or kind == "cell" else 2)):
                return
            hid = self.size(40)
            hin = None
            if kind == "cell":
                hin = self.pick(lambda n, j: len(n.s) == 1)
                if hin is None:
                    return
                hid = self.nodes[hin].s[0]
            fp8 = self.fp8(0.2)
            p = {"w_ih": self.weights(4 * hid, s[-1], fp8), "w_hh": self.weights(4 * hid, hid, fp8),
                 "b_ih": self.bias(4 * hid), "b_hh": self.bias(4 * hid), "fp8": fp8}
            out = s[:-1] + (hid,)
            if kind == "lstm":
                state = out if not seq else (hid,)
                p["h0"] = bf16(rng.uniform(-0.8, 0.8, state)) if rng.random() < 0.3 else None
                p["c0"] = bf16(rng.uniform(-0.8, 0.8, state)) if rng.random() < 0.3 else None
            if kind == "lstm_inner":
                p["reverse"] = bool(rng.random() < 0.3)
            self.need(inner and (hin is None or self.dd[hin] in (None, 0)))
            self.add(kind, [x] if hin is None else [x, hin], out, p, dd=r - 1)
        elif kind == "seqbuf":
            if r > 2:
                return
            if rng.random() < 0.1:
                c = self.pick(lambda n, j: len(n.s) <= 2, allow_const=True)
                x = c if c is not None else x
                s, d = self.nodes[x].s, self.dd[x]
            size = int(rng.integers(1, 6))
            init = self.vals(s) if rng.random() < 0.5 else None
            self.add("seqbuf", [x], s + (size,), {"size": size, "init": init}, dyn=True,
                     dd=len(s) - 1 if d is None else d)
        elif kind == "seqindex":
            b = self.pick(lambda n, j: n.k == "seqbuf")
            if b is None:
                return
            bs = self.nodes[b].s
            self.add("seqindex", [b], bs[:-1], {"index": int(rng.integers(bs[-1]))}, dd=self.dd[b])
        elif kind == "const_out":
            # A network output that reads a constant through an operation.
            c = self.const(s)
            self.add("binary", [c, x], s, {"op": "mul"}, dd=d)

    def run_time_product(self, m, left, other=None):
        """A product of the run-time matrix m, on the left or on the right,
        with a vector of the model made before `other` and other than
        its, made to fit by a linear layer when no value fits (or at times
        when one does), maybe through tanh."""
        rng, ms = self.rng, self.nodes[m].s
        n = ms[1] if left else ms[0]
        before = len(self.nodes) if other is None else other
        used = set(self.nodes[other].i) if other is not None else set()
        v = self.pick(lambda nd, j: nd.s == (n,) and j < before and j not in used)
        if v is None or rng.random() < 0.3:
            x = self.pick(lambda nd, j: len(nd.s) == 1 and j < before)
            v = self.add("linear", [x], (n,), {"w": self.weights(n, self.nodes[x].s[0]), "b": self.bias(n),
                                               "fp8": False}, dd=0)
        if rng.random() < 0.2:
            v = self.add("unary", [v], (n,), {"op": "tanh"}, dd=0)
        return self.add("matmul", [m, v] if left else [v, m], (ms[0] if left else ms[1],), dd=0)

    def delayed_product(self, x):
        """A product read a timestep or more later and added to another
        product, a linear layer's or one of the same matrix. Mostly the
        matrix is a sequence buffer of x (maybe transposed), on either side:
        the next write of the matrix must wait for the first product, which
        the sum's accumulation may hold; else a linear layer's."""
        rng = self.rng
        s = self.nodes[x].s
        # The products' vectors are values of the model; a constant x may
        # leave none to pick.
        if len(s) != 1 or not self.dyn[x]:
            return
        m = left = None
        if rng.random() < 0.2:
            n, fp8 = self.size(), self.fp8(0.2)
            p = self.add("linear", [x], (n,), {"w": self.weights(n, s[0], fp8), "b": self.bias(n), "fp8": fp8}, dd=0)
        else:
            self.needs_dynamic_weights = True
            self.need(self.dyn_ok)
            size = int(rng.integers(2, 9))
            init = self.vals(s) if rng.random() < 0.5 else None
            m = self.add("seqbuf", [x], s + (size,), {"size": size, "init": init}, dyn=True, dd=0)
            if rng.random() < 0.3:
                m = self.add("transpose", [m], (size, s[0]), {"d0": 0, "d1": 1}, dd=1)
            left = bool(rng.random() < 0.5)
            p = self.run_time_product(m, left)
        ps = self.nodes[p].s
        r = rng.random()
        if r < 0.6:
            d = self.add("drop", [p], ps, {"k": 1}, dd=0)
        elif r < 0.8:
            # One timestep back from a longer buffer.
            n = int(rng.integers(3, 6))
            buf = self.add("seqbuf", [p], ps + (n,), {"size": n, "init": None}, dd=0)
            d = self.add("seqindex", [buf], ps, {"index": n - 2}, dd=0)
        else:
            d = self.add("drop", [p], ps, {"k": 2}, dd=0)
        if m is not None and rng.random() < 0.4:
            q = self.run_time_product(m, left, p)
        else:
            y, fp8 = self.pick(lambda nd, j: len(nd.s) == 1 and j < p), self.fp8(0.2)
            q = self.add("linear", [y], ps, {"w": self.weights(ps[0], self.nodes[y].s[0], fp8), "b": self.bias(ps[0]),
                                             "fp8": fp8}, dd=0)
        a, b = (q, d) if rng.random() < 0.5 else (d, q)
        out = self.add("binary", [a, b], ps, {"op": "add"}, self.fmt(), dd=0)
        if rng.random() < 0.3:
            out = self.add("unary", [out], ps, {"op": "tanh"}, dd=0)
        self.wanted.append(out)

    def pool_or_conv(self, kind, x, seq):
        rng = self.rng
        s, d = self.nodes[x].s, self.dd[x]
        r = len(s)
        if kind == "maxpool":
            if r not in ((2,) if seq else (2, 3)):
                return
            kern, stride, dil = int(rng.integers(1, 4)), int(rng.integers(1, 3)), int(rng.integers(1, 3))
            span = (kern - 1) * dil + 1
            if s[-1] < span:
                return
            self.need(d in (None, r - 2))
            self.add("maxpool", [x], s[:-1] + ((s[-1] - span) // stride + 1,),
                     {"kernel": kern, "stride": stride, "dilation": dil}, dd=r - 2)
        else:
            if r not in ((2,) if seq else (2, 3)):
                return
            c_in = s[-2]
            groups, c_out = self.groups(c_in, int(rng.integers(1, 5)))
            kern, stride, dil = int(rng.integers(1, 4)), int(rng.integers(1, 3)), int(rng.integers(1, 3))
            span = (kern - 1) * dil + 1
            if s[-1] < span:
                return
            w = np.stack([self.weights(c_out, c_in // groups, fan=c_in // groups * kern) for _ in range(kern)], -1)
            self.need(d in (None, r - 2))
            self.add("nsconv", [x], s[:-2] + (c_out, (s[-1] - span) // stride + 1),
                     {"w": w, "b": self.bias(c_out), "stride": stride, "dilation": dil, "groups": groups}, dd=r - 2)


def gen_config(rng):
    if rng.random() < 0.15:
        return {"kind": "preset", "name": str(rng.choice(PRESETS))}
    c = {"kind": "ip", "cores": int(rng.choice([1, 1, 2, 2, 3, 4, 5, 6, 8])), "block": int(rng.choice([16, 32, 32, 64]))}
    if rng.random() < 0.25:
        # The IP-core preset: a descriptor table of 1024 entries, of which
        # instructions name 64, and no fp8.
        c["ip_core"] = True
    elif rng.random() < 0.15:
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
    config = gen_config(rng)
    # Mostly layers the configuration's features allow; the rest tests the refusals.
    features = set(make_config(config).features) if rng.random() >= REFUSABLE else set(ALL_FEATURES)
    mode = "seq" if rng.random() < 0.35 else "stream"
    special = rng.random() < 0.04
    gen = Gen(rng, mode, special, features)
    steps = int(rng.integers(3, 7))
    for _ in range(1 if rng.random() < 0.75 else 2):
        shape = (gen.size(),) if rng.random() < 0.7 else (int(rng.integers(1, 5)), gen.size(40))
        gen.add("input", [], shape, {"data": gen.vals((steps,) + shape)}, dyn=True, dd=len(shape) - 1)
    kinds = SEQ_KINDS if mode == "seq" else STREAM_KINDS
    if "pw" not in features:
        kinds = {k: w for k, w in kinds.items() if k not in NEED_PW}
    names, weights = list(kinds), np.array(list(kinds.values()), float)
    for _ in range(int(rng.integers(1, 13))):
        gen.layer(str(rng.choice(names, p=weights / weights.sum())))
    cands = [j for j in range(len(gen.nodes)) if gen.dyn[j] and (mode == "stream" or gen.nodes[j].k != "seqbuf")]
    if rng.random() >= REFUSABLE:
        # Outputs must have their data dimension innermost.
        cands = [j for j in cands if gen.dd[j] in (None, len(gen.nodes[j].s) - 1)] or cands
    outputs = [cands[-1]]
    if len(cands) > 1 and rng.random() < 0.3:
        other = int(rng.choice(cands[:-1]))
        outputs.append(other)
    outputs += [j for j in gen.wanted if j not in outputs]
    within = not gen.kept_refusable and all(gen.dd[j] in (None, len(gen.nodes[j].s) - 1) for j in outputs)
    within &= features <= set(make_config(config).features)
    options = gen_options(rng, gen.needs_dynamic_weights)
    within &= not gen.needs_dynamic_weights or bool(options.get("allow_dynamic_weights"))
    caps = (32, 64) if rng.random() < 0.8 else (int(rng.choice([2, 8])), int(rng.choice([4, 16])))
    return Case(mode, gen.nodes, outputs, steps, options, config, caps, seed, bool(within))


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


def run_vm(case, program, bit_accurate, refs, steps, restart, seen):
    """Runs the program's VM over the case's timesteps (then a reset and a
    replay when `restart`), comparing each output step with `refs`; every
    output's bytes go into the hash `seen`. Gives the first mismatch or None."""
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
        for got in outs:
            seen.update(np.ascontiguousarray(got, np.float32).tobytes())
        if len(outs) != len(refs):
            return f"{len(outs)} outputs, want {len(refs)}"
        for o, (ref, got) in enumerate(zip(refs, outs)):
            bad = mismatch(take_t(ref, t), got)
            if bad:
                mode = "bit-accurate" if bit_accurate else "single-precision"
                return f"{mode} VM, step {t}{' after reset' if after_reset else ''}, output {o}: {bad}"
    return None


# The refusal of a layer whose parameters hold NaN or infinity, naming the
# layer (`emit` names such a layer after its node).
SPOILED_REFUSAL = re.compile(r"parameter validation failed at node Id\(\d+\) : \(n(\d+)\) .*holds NaN or infinity: "
                             r"make every value finite", re.S)


def compile_refusal(case):
    """What building, streaming and compiling `case` raise: the first line
    of the refusal, or None when it compiles."""
    rec = Recorder()
    try:
        emit(case, rec)
        stream(case, rec)
        rec.g.to_program(make_config(case.config), **case.options)
    except Exception as e:
        return str(e).splitlines()[0]
    return None


def refused(case, spoiled, stage, e):
    """The outcome of a refusal `e`. A case with layers whose parameters
    hold NaN or infinity must be refused naming one of them, unless the same
    case with finite values is refused alike (for a reason found first);
    any other case must not be refused for its parameters."""
    result = {"outcome": "refused", "detail": family(e), "stage": stage, "message": str(e)[:2000]}
    if not spoiled and str(e).startswith("parameter validation failed"):
        return {"outcome": "wrong", "stage": stage,
                "detail": f"refused for parameters that hold NaN or infinity, but all are finite: {family(e)}"}
    if spoiled:
        named = SPOILED_REFUSAL.match(str(e))
        # The twin's layers carry no names.
        unnamed = re.sub(r"\(n\d+\) ", "", str(e).splitlines()[0])
        if not (named and int(named.group(1)) in spoiled) and compile_refusal(finite_twin(case)) != unnamed:
            return {"outcome": "wrong", "stage": stage, "detail": f"refused for another reason than the NaN or "
                                                                  f"infinity in layers' parameters: {family(e)}"}
    return result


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
        spoiled = spoiled_layers(case)
        stage = "streaming_transform"
        try:
            stream(case, rec)
        except Exception as e:
            return refused(case, spoiled, stage, e)
        stage = "compile"
        try:
            program = rec.g.to_program(make_config(case.config), **case.options)
        except Exception as e:
            return refused(case, spoiled, stage, e)
        if spoiled:
            # (No layer number: shrinking renumbers the layers.)
            return {"outcome": "wrong", "detail": "compiled although layers' parameters hold NaN or infinity"}
        stage = "save"
        try:
            saved = program.save_bytes()
            digest = {"program": hashlib.sha256(saved).hexdigest()[:16]}
            loaded = Program.load_bytes(saved)
            if loaded.save_bytes() != saved:
                return {"outcome": "saveerror", "detail": "the loaded program saves to other bytes", **digest}
        except Exception as e:
            # A program the compiler gave must save and load back.
            return {"outcome": "saveerror", "detail": family(e), "message": str(e)[:2000]}
        stage = "run"
        restart = bool(case.options.get("generate_state_reset"))
        seen = hashlib.sha256()
        for bit_accurate in (False, True):
            refs = reference(case, bit_accurate)
            outputs = hashlib.sha256()
            try:
                bad = run_vm(case, program, bit_accurate, refs, case.steps, restart, outputs)
            except Exception as e:
                return {"outcome": "vmerror", "detail": family(e), "message": str(e)[:2000], **digest}
            seen.update(outputs.digest())
            if bad:
                return {"outcome": "wrong", "detail": bad, **digest, "outputs": seen.hexdigest()[:16]}
            if bit_accurate:
                # The loaded program must give the same bits. (In single
                # precision it may not: its weights come back rounded to
                # bf16 and its activation tables without exact functions.)
                again = hashlib.sha256()
                try:
                    run_vm(case, loaded, True, refs, case.steps, restart, again)
                except Exception as e:
                    return {"outcome": "vmerror", "detail": "loaded program: " + family(e),
                            "message": str(e)[:2000], **digest}
                if again.digest() != outputs.digest():
                    return {"outcome": "wrong", "detail": "the loaded program gives other bits (bit-accurate VM)",
                            **digest, "outputs": seen.hexdigest()[:16]}
        return {"outcome": "pass", **digest, "outputs": seen.hexdigest()[:16]}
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
        result["within_rules"] = case.within_rules
        sys.stdout.write(json.dumps(result) + "\n")
        sys.stdout.flush()


# Where worker processes import this module from (a long campaign takes a
# copy, so that editing the file does not change the cases it runs).
WORKER_DIR = os.path.dirname(os.path.abspath(__file__))


def snapshot():
    """Workers import a copy of this module and its helper from now on."""
    global WORKER_DIR
    here = os.path.dirname(os.path.abspath(__file__))
    copy = tempfile.mkdtemp(prefix="difftest-")
    for name in ("difftest_support.py", "compile_support.py"):
        shutil.copy(os.path.join(here, name), copy)
    WORKER_DIR = copy
    atexit.register(shutil.rmtree, copy, True)


class Pool:
    """Worker processes running cases, each with a timeout; a worker that
    dies or overruns is replaced and its case classed as crash or hang.
    With `single_cpu` every worker is held to one processor, so the
    compiler's parallel maps run on one thread."""

    def __init__(self, workers, timeout=300.0, single_cpu=False):
        self.n, self.timeout, self.single_cpu = workers, timeout, single_cpu
        self.procs = [None] * workers
        self.errs = [None] * workers

    def _start(self, i):
        env = dict(os.environ)
        paths = [os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
        env["PYTHONPATH"] = os.pathsep.join([WORKER_DIR] + paths)
        cpus = sorted(os.sched_getaffinity(0))
        pin = (lambda: os.sched_setaffinity(0, {cpus[i % len(cpus)]})) if self.single_cpu else None
        # Standard error goes to a file: a pipe nobody reads could fill and stall the worker.
        if self.errs[i] is not None:
            self.errs[i].close()
        self.errs[i] = tempfile.TemporaryFile()
        # `python -c` looks in its working directory first: the worker runs in
        # WORKER_DIR, so that a campaign started beside the module imports
        # its copy, not the file as edited since.
        return subprocess.Popen([sys.executable, "-c", "import difftest_support as d; d.worker_main()"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errs[i], env=env,
                                text=True, bufsize=1, preexec_fn=pin, cwd=WORKER_DIR)

    def _stderr(self, i):
        f = self.errs[i]
        f.seek(0)
        return f.read()[-1500:].decode(errors="replace")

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
                            self.procs[i] = self._start(i)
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
                        p.wait()
                        err = self._stderr(i)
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


def run_one(pool, job):
    """The result of one job."""
    return [r for _, r in pool.run([job])][0]


# ---- Determinism ----

def fingerprint(result):
    """What a second run of the same case must reproduce exactly: the
    outcome, its message, the saved program's bytes and every VM output
    (a crash's text and a hang's time are not compared)."""
    if result["outcome"] in ("crash", "hang"):
        return (result["outcome"],)
    return tuple(result.get(k) for k in ("outcome", "detail", "program", "outputs"))


def recheck(jobs, first, workers, timeout=300.0):
    """Runs `jobs` again on workers held to one processor each (the
    compiler's parallel maps on one thread), in reverse order (each worker
    with another history of earlier cases); gives [(job, first result,
    second result)] for every job whose second run differs from `first`
    (a dict from job to result)."""
    differ = []
    for job, again in Pool(workers, timeout, single_cpu=True).run(list(jobs)[::-1]):
        if fingerprint(again) != fingerprint(first[job]):
            differ.append((job, first[job], again))
    return differ


# ---- Shrinking ----

FINDINGS = ("wrong", "stop", "crash", "hang", "vmerror", "saveerror", "invalid", "harness")
# Failures told apart by their message (the others by their network's shape).
BY_MESSAGE = ("stop", "vmerror", "saveerror", "invalid", "harness")


def same_failure(a, b):
    if a["outcome"] != b["outcome"]:
        return False
    if a["outcome"] in BY_MESSAGE:
        return a["detail"] == b["detail"]
    if a["outcome"] == "wrong":
        # On the same VM.
        return a["detail"].split(" VM")[0] == b["detail"].split(" VM")[0]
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


# -- Sizes --

class Axes:
    """Union-find over the axes (node, axis) of a case's per-timestep shapes:
    axes that must keep one size are joined; an axis whose size a layer's
    parameters fix (a slice's bounds, a reshape, a buffer's window) is rigid."""

    def __init__(self, case):
        self.parent = {}
        self.rigid = set()
        for j, n in enumerate(case.nodes):
            for a in range(len(n.s)):
                self.parent[(j, a)] = (j, a)
        for j, n in enumerate(case.nodes):
            self.relate(case, j, n)

    def find(self, x):
        while self.parent[x] != x:
            self.parent[x] = self.parent[self.parent[x]]
            x = self.parent[x]
        return x

    def join(self, x, y):
        self.parent[self.find(x)] = self.find(y)

    def same(self, j, a, i, b):
        self.join((j, a), (i, b))

    def fix(self, j, *axes):
        self.rigid.update((j, a) for a in axes)

    def relate(self, case, j, n):
        ins = [case.nodes[i] for i in n.i]
        r, p, k = len(n.s), n.p, n.k
        if k in ("unary", "clamp", "drop", "binary", "where", "broadcast"):
            for i, x in zip(n.i, ins):
                # Broadcasting aligns the axes from the right; a size-1 axis stays 1.
                for a in range(len(x.s)):
                    o = a + r - len(x.s)
                    if x.s[a] == n.s[o] and (x.s[a] != 1 or k == "broadcast"):
                        self.same(j, o, i, a)
                    elif x.s[a] == 1:
                        self.fix(i, a)
        elif k == "linear":
            for a in range(r - 1):
                self.same(j, a, n.i[0], a)
        elif k == "matmul":
            x, y = ins
            if len(x.s) == 2 and len(y.s) == 1:
                self.same(n.i[0], 1, n.i[1], 0)
                self.same(j, 0, n.i[0], 0)
            elif len(y.s) == 2 and len(x.s) == 1 and case.nodes[n.i[1]].k not in ("const", "constv"):
                self.same(n.i[0], 0, n.i[1], 0)
                self.same(j, 0, n.i[1], 1)
            else:
                for a in range(r - 1):
                    self.same(j, a, n.i[0], a)
                self.same(n.i[0], len(x.s) - 1, n.i[1], 0)
                self.same(j, r - 1, n.i[1], 1)
        elif k in ("concat", "slice"):
            for i, x in zip(n.i, ins):
                for a in range(r):
                    if a == p["axis"]:
                        self.fix(i, a)
                        self.fix(j, a)
                    else:
                        self.same(j, a, i, a)
        elif k == "transpose":
            perm = list(range(r))
            perm[p["d0"]], perm[p["d1"]] = perm[p["d1"]], perm[p["d0"]]
            for a in range(r):
                self.same(j, a, n.i[0], perm[a])
        elif k in ("squeeze", "unsqueeze"):
            src = [a for a in range(len(ins[0].s)) if not (k == "squeeze" and a == p["dim"])]
            dst = [a for a in range(r) if not (k == "unsqueeze" and a == p["dim"])]
            for a, b in zip(dst, src):
                self.same(j, a, n.i[0], b)
            self.fix(n.i[0] if k == "squeeze" else j, p["dim"])
        elif k == "reducesum":
            src = [a for a in range(len(ins[0].s)) if a != p["axis"]]
            dst = [a for a in range(r) if not (p["keepdim"] and a == p["axis"])]
            for a, b in zip(dst, src):
                self.same(j, a, n.i[0], b)
            if p["keepdim"]:
                self.fix(j, p["axis"])
        elif k in ("layernorm", "rmsnorm", "batchnorm"):
            for a in range(r):
                self.same(j, a, n.i[0], a)
        elif k in ("maxpool", "nsconv"):
            for a in range(r - 2):
                self.same(j, a, n.i[0], a)
            if k == "maxpool":
                self.same(j, r - 2, n.i[0], r - 2)
            elif p["groups"] != 1:
                self.fix(j, r - 2)
                self.fix(n.i[0], r - 2)
            self.fix(j, r - 1)
            self.fix(n.i[0], r - 1)
        elif k == "conv":
            if p["groups"] != 1 and p["groups"] == n.s[0] == ins[0].s[0]:
                # Depthwise: one channel count in and out.
                self.same(j, 0, n.i[0], 0)
            elif p["groups"] != 1:
                self.fix(j, 0)
                self.fix(n.i[0], 0)
        elif k in ("lstm", "lstm_inner"):
            for a in range(r - 1):
                self.same(j, a, n.i[0], a)
        elif k == "cell":
            self.same(j, 0, n.i[1], 0)
        elif k == "seqbuf":
            for a in range(r - 1):
                self.same(j, a, n.i[0], a)
            self.fix(j, r - 1)
        elif k == "seqindex":
            for a in range(r):
                self.same(j, a, n.i[0], a)
        elif k == "reshape":
            self.fix(j, *range(r))
            self.fix(n.i[0], *range(len(ins[0].s)))

    def classes(self, case):
        """Joined axes that may change size together: {root: [(node, axis)]}."""
        groups = collections.defaultdict(list)
        for x in self.parent:
            groups[self.find(x)].append(x)
        bad = {self.find(x) for x in self.rigid}
        return {root: sorted(members) for root, members in groups.items() if root not in bad}


def cut(a, axis, n):
    """The first n entries of `a` along `axis`."""
    return np.take(a, np.arange(n), axis=axis)


def gates(w, hid, new, axis=0):
    """The first `new` rows of each of an LSTM's four gate blocks."""
    return np.concatenate([cut(np.take(w, np.arange(g * hid, (g + 1) * hid), axis=axis), axis, new)
                           for g in range(4)], axis)


def resize(case, members, size):
    """The case with every axis of `members` cut to `size` (keeping the first
    entries), and the parameters and data cut to match."""
    c = case.copy()
    changed = collections.defaultdict(set)
    for j, a in members:
        changed[j].add(a)
    for j, n in enumerate(c.nodes):
        old = case.nodes[j]
        n.s = tuple(size if a in changed[j] else v for a, v in enumerate(n.s))
        p, k = n.p, n.k
        x = c.nodes[n.i[0]] if n.i else None
        if k == "input":
            p["data"] = n_cut(p["data"], old.s, n.s, 1)
        elif k == "const":
            p["value"] = n_cut(p["value"], old.s, n.s, 0)
        elif k == "linear":
            p["w"] = p["w"][:n.s[-1], :x.s[-1]]
            if p.get("b") is not None:
                p["b"] = p["b"][:n.s[-1]]
        elif k in ("layernorm", "rmsnorm"):
            p["nshape"] = n.s[-len(p["nshape"]):]
            for key in ("w", "b"):
                if p.get(key) is not None:
                    p[key] = n_cut(p[key], old.s[-len(p["nshape"]):], p["nshape"], 0)
        elif k == "batchnorm":
            for key in ("mean", "var", "gamma", "beta"):
                p[key] = p[key][:n.s[1]]
        elif k == "nsconv":
            p["w"] = p["w"][:n.s[-2], :x.s[-2] // p["groups"]]
            if p.get("b") is not None:
                p["b"] = p["b"][:n.s[-2]]
        elif k == "conv":
            if p["groups"] != 1:
                p["groups"] = n.s[0]
                p["w"] = p["w"][:n.s[0]]
            else:
                p["w"] = p["w"][:n.s[0], :x.s[0]]
            if p.get("b") is not None:
                p["b"] = p["b"][:n.s[0]]
        elif k in ("lstm", "lstm_inner", "cell"):
            hid, new = old.s[-1], n.s[-1]
            p["w_ih"] = gates(p["w_ih"], hid, new)[:, :x.s[-1]]
            p["w_hh"] = gates(p["w_hh"], hid, new)[:, :new]
            for key in ("b_ih", "b_hh"):
                if p.get(key) is not None:
                    p[key] = gates(p[key], hid, new)
            for key in ("h0", "c0"):
                if p.get(key) is not None:
                    shape = p[key].shape
                    p[key] = n_cut(p[key], shape, shape[:-1] + (new,) if len(shape) == 1 else n.s, 0)
        elif k == "seqbuf" and p.get("init") is not None:
            p["init"] = n_cut(p["init"], old.s[:-1], n.s[:-1], 0)
    return c


def n_cut(a, old, new, lead):
    """`a`, of shape (`lead` leading axes) + old, cut to (the same) + new."""
    for axis, (o, m) in enumerate(zip(old, new)):
        if o != m:
            a = cut(a, lead + axis, m)
    return np.ascontiguousarray(a)


def shorter_kernels(case):
    """Variants whose streaming convolutions keep fewer of their most recent
    taps, or have no dilation."""
    for j, n in enumerate(case.nodes):
        if n.k != "conv":
            continue
        K = n.p["w"].shape[2]
        for k in sorted({1, K // 2}):
            if k < K:
                c = case.copy()
                c.nodes[j].p["w"] = np.ascontiguousarray(n.p["w"][:, :, K - k:])
                yield c
        if n.p["dilation"] != 1:
            c = case.copy()
            c.nodes[j].p["dilation"] = 1
            yield c
def as_input(case, j):
    """The case with node j replaced by a model input that holds the values
    the reference gives it (bf16), so the layers before it drop out; None
    when those values are not finite."""
    ref = evaluate(case, context(case, True))[j].v
    data = bf16(ref)
    if not np.all(np.isfinite(data)):
        return None
    c = case.copy()
    c.nodes[j] = Node("input", [], case.nodes[j].s, {"data": data}, "bf16")
    return prune(c)


def candidates(case):
    """Smaller variants of a case, the largest cuts first."""
    # Fewer outputs.
    for k in range(len(case.outputs)):
        if len(case.outputs) > 1:
            c = case.copy()
            del c.outputs[k]
            yield prune(c)
    # A computed node replaced by an input with its values.
    for j in range(len(case.nodes) - 1, -1, -1):
        if case.nodes[j].i and any(case.nodes[i].k not in ("const", "constv") for i in case.nodes[j].i):
            c = as_input(case, j)
            if c is not None and len(c.nodes) < len(case.nodes):
                yield c
    # A node replaced by one of its inputs of the same shape (users read that
    # input); in a sequence network not by a constant, which has no time axis.
    for j in range(len(case.nodes) - 1, -1, -1):
        n = case.nodes[j]
        for src_ in dict.fromkeys(n.i):
            if case.mode == "seq" and case.nodes[src_].k in ("const", "constv"):
                continue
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
    # Smaller sizes: every axis that must keep one size with it cut together.
    axes = Axes(case)
    for members in sorted(axes.classes(case).values(), key=lambda m: -case.nodes[m[0][0]].s[m[0][1]]):
        n = case.nodes[members[0][0]].s[members[0][1]]
        for size in sorted({1, 2, n // 2}):
            if 0 < size < n:
                yield resize(case, members, size)
    yield from shorter_kernels(case)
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
    first = prune(case)
    if len(first.nodes) < len(case.nodes) and same_failure(run_one(pool, first), result):
        case = first
    while progress and tried < budget:
        progress = False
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


def clamp_out_of_order(case):
    return any(n.k == "clamp" and None not in (n.p["lo"], n.p["hi"]) and not n.p["lo"] <= n.p["hi"]
               for n in case.nodes)


def norm_of_broadcast(case):
    return any(n.k in ("layernorm", "rmsnorm") and case.nodes[n.i[0]].k == "broadcast" for n in case.nodes)


# Faults already described, by a short name: a test of the failure's
# message, and of the (shrunk) network, so that a campaign's reader can set
# them aside and count them.
KNOWN = [
    ("clamp bounds out of order", lambda c, r: "min > max, or either was NaN" in r.get("detail", "") or
     (r["outcome"] == "wrong" and clamp_out_of_order(c))),
    ("LSTM cell without run-time inputs", lambda c, r: "cell state initialisation should have some Noc" in
     r.get("detail", "")),
    ("Sum input not allocated", lambda c, r: "Sum input should already be allocated" in r.get("detail", "")),
    ("program needs a feature the configuration lacks", lambda c, r: r["outcome"] == "saveerror" and
     "Incompatible features" in r.get("detail", "")),
    ("normalisation of a broadcast", lambda c, r: r["outcome"] == "wrong" and norm_of_broadcast(c)),
    ("broadcast of a one-column slice", lambda c, r: "broadcast slice reads one block" in r.get("detail", "")),
    ("buffer of a buffer with an initial value", lambda c, r: "conflicting initial values for buffer" in
     r.get("detail", "")),
    ("output decided when compiling", lambda c, r: "unexpected error on second data_dims inference" in
     r.get("detail", "")),
    ("output folded to zeros, rows shorter than a block", lambda c, r: "output_tag.len() >= slice.read_size" in
     r.get("detail", "")),
    ("clamp store overrun", lambda c, r: "adding clamp would exceed clamp store depth" in r.get("detail", "")),
    ("clamp without the pointwise unit spreads a non-finite value", lambda c, r: r["outcome"] == "wrong" and
     re.search(r"got -?(nan|inf)", r["detail"]) is not None and "pw" not in make_config(c.config).features and
     any(n.k == "clamp" for n in c.nodes)),
]


def known_fault(case, result):
    """The name of the described fault a failure shows, or ''."""
    return next((name for name, test in KNOWN if test(case, result)), "")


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
             "from quarn_compiler import NNIR, Config, NodeMeta, NumberFormat, Program",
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

def checked_share(seed, share):
    """Whether the determinism check runs the case of `seed` again (a fixed
    share of the seeds, the same in every campaign)."""
    return (seed * 2654435761) % 1_000_003 < share * 1_000_003


def campaign(seeds, workers, out=print, shrink_budget=300, timeout=300.0, max_shrunk=30, recheck_share=0.05,
             log=None):
    """Runs the cases of `seeds`; prints counts per layer kind and option
    family, runs every failure and a share of the other cases again to see
    that the outcome, the program and the outputs repeat, and prints the
    shrunk reproducer of every failure that is not a fault already
    described (KNOWN). Returns the outcomes and the failures [(seed,
    result, name of the known fault or '')]."""
    pool = Pool(workers, timeout)
    per_kind = collections.defaultdict(collections.Counter)
    per_family = collections.defaultdict(collections.Counter)
    outcomes = collections.Counter()
    refusals = collections.Counter()
    results = {}
    start = time.monotonic()
    for seed, result in pool.run(seeds):
        results[seed] = result
        o = result["outcome"]
        outcomes[o] += 1
        for k in result.get("kinds", []):
            per_kind[k][o] += 1
        for f in result.get("families", []):
            per_family[f][o] += 1
        if o == "refused":
            refusals[result.get("within_rules"), result["detail"]] += 1
        if o in FINDINGS:
            out(f"seed {seed}: {o}: {result['detail'][:300]}")
        if log:
            # With the hashes, so that a campaign cut short can still be checked for determinism.
            log.write(json.dumps({"seed": seed, **{k: result.get(k) for k in ("outcome", "detail", "kinds", "families",
                                                                                "within_rules", "program", "outputs")}})
                      + "\n")
            log.flush()
        if len(results) % 1000 == 0:
            out(f"... {len(results)} cases, {len(results) / (time.monotonic() - start):.2f} cases/s, {dict(outcomes)}")
    elapsed = time.monotonic() - start
    out(f"\n{len(results)} cases in {elapsed:.0f} s ({len(results) / max(elapsed, 1e-9):.2f} cases/s)")

    again = [s for s in seeds if results[s]["outcome"] in FINDINGS or checked_share(s, recheck_share)]
    differ = recheck(again, results, workers, timeout)
    out(f"determinism: {len(again)} cases run again on one processor each, in reverse order: {len(differ)} differ")
    for seed, first, second in differ:
        outcomes["nondeterministic"] += 1
        out(f"seed {seed}: nondeterministic: first {fingerprint(first)}, then {fingerprint(second)}")

    out("outcomes: " + ", ".join(f"{k} {v}" for k, v in sorted(outcomes.items())))
    header = ["pass", "refused"] + list(FINDINGS)

    def table(title, rows):
        out(f"\n{title:<34}" + "".join(f"{h:>10}" for h in header))
        for name in sorted(rows):
            out(f"{name:<34}" + "".join(f"{rows[name][h]:>10}" for h in header))
    table("layer kind", per_kind)
    table("option family", per_family)
    for within, title in ((True, "within the rules of what compiles"), (False, "outside those rules")):
        out(f"\nrefusals of networks {title}, by message family:")
        for (w, fam), cnt in refusals.most_common():
            if w == within:
                out(f"{cnt:>7}  {fam}")

    failures = [(seed, first, "nondeterministic") for seed, first, _ in differ]
    known = collections.Counter()
    seen, shrunk = set(), 0
    for seed in seeds:
        result = results[seed]
        if result["outcome"] not in FINDINGS:
            continue
        case = generate(seed)
        name = known_fault(case, result)
        key = (result["outcome"], result["detail"]) if result["outcome"] in BY_MESSAGE else None
        if not name and shrink_budget and shrunk < max_shrunk and key not in seen:
            small = shrink(case, result, pool, shrink_budget)
            final = run_one(Pool(1, timeout), small)
            name = known_fault(small, final)
            shape = key or (result["outcome"], tuple(n.k for n in small.nodes), tuple(sorted(small.options)))
            if not name and shape not in seen:
                seen.add(shape)
                shrunk += 1
                if not same_failure(final, result):
                    out(f"\n### seed {seed}: the shrunk case no longer fails as the campaign saw it "
                        f"(outcome {final['outcome']}): nondeterministic?")
                out(f"\n### seed {seed}: {result['outcome']}: {final.get('detail', '')[:400]}")
                out(reproducer(small, final))
                out("# as a case:")
                out(case_literal(small))
        if key:
            seen.add(key)
        known[name or "not described yet"] += 1
        failures.append((seed, result, name))
    out("\nfailures by fault: " + ", ".join(f"{k} {v}" for k, v in known.most_common()))
    return outcomes, failures


def main(argv):
    import argparse
    ap = argparse.ArgumentParser(description="Random networks through the compile road, against NumPy.")
    ap.add_argument("--cases", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--workers", type=int, default=3)
    ap.add_argument("--shrink", type=int, default=300, help="variants tried per failure (0: no shrinking)")
    ap.add_argument("--timeout", type=float, default=300.0)
    ap.add_argument("--recheck", type=float, default=0.05, help="share of the cases run again for determinism")
    ap.add_argument("--log", help="a file for one JSON line per case")
    args = ap.parse_args(argv)
    snapshot()
    seeds = [args.seed * 1_000_003 + k for k in range(args.cases)]
    with open(args.log, "w") if args.log else open(os.devnull, "w") as log:
        outcomes, _ = campaign(seeds, args.workers, shrink_budget=args.shrink, timeout=args.timeout,
                               recheck_share=args.recheck, log=log)
    return 1 if any(outcomes[o] for o in FINDINGS + ("nondeterministic",)) else 0


if __name__ == "__main__":
    # Through the module's own name, so the worker processes can read the cases it sends.
    import difftest_support
    sys.exit(difftest_support.main(sys.argv[1:]))
