"""Helpers the end-to-end compile tests share."""
import numpy as np

from quarn_compiler import NodeMeta


def meta():
    return NodeMeta.default()


def bf16(a):
    """Rounds to the nearest bf16 value (ties to even), kept as float32."""
    bits = np.ascontiguousarray(a, dtype=np.float32).view(np.uint32).astype(np.uint64)
    bits = (bits + 0x7FFF + ((bits >> 16) & 1)) & 0xFFFF0000
    return bits.astype(np.uint32).view(np.float32)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def lstm_step(w_ih, w_hh, b_ih, b_hh, x, h, c):
    """One LSTM step in float64; gate rows are runs of i, f, g, o."""
    gates = w_ih.astype(np.float64) @ x + b_ih + w_hh.astype(np.float64) @ h + b_hh
    i, f, g, o = np.split(gates, 4)
    c = sigmoid(f) * c + sigmoid(i) * np.tanh(g)
    return sigmoid(o) * np.tanh(c), c
