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


# Values E4M3 and bf16 both hold exactly, so the reference sees the weights
# the accelerator stores.
E4M3_EXACT = np.array([0, 0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875], dtype=np.float32)


def fp8_exact(rng, *shape):
    """Random weights from E4M3_EXACT with random signs."""
    return (rng.choice(E4M3_EXACT, size=shape) * rng.choice([-1, 1], size=shape)).astype(np.float32)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def lstm_step(w_ih, w_hh, b_ih, b_hh, x, h, c):
    """One LSTM step in float64; gate rows are runs of i, f, g, o."""
    gates = w_ih.astype(np.float64) @ x + b_ih + w_hh.astype(np.float64) @ h + b_hh
    i, f, g, o = np.split(gates, 4)
    c = sigmoid(f) * c + sigmoid(i) * np.tanh(g)
    return sigmoid(o) * np.tanh(c), c


class LstmWeights:
    """An LSTM layer's weights drawn at random, bf16 or E4M3-exact, with a
    NumPy reference of its steps."""

    def __init__(self, rng, features, hidden, fp8=False):
        if fp8:
            def draw(*shape):
                return fp8_exact(rng, *shape)
        else:
            def draw(*shape):
                return bf16(rng.uniform(-0.6, 0.6, size=shape))
        self.fp8 = fp8
        self.w_ih, self.w_hh = draw(4 * hidden, features), draw(4 * hidden, hidden)
        self.b_ih, self.b_hh = bf16(rng.uniform(-0.5, 0.5, 4 * hidden)), bf16(rng.uniform(-0.5, 0.5, 4 * hidden))

    def step(self, x, h, c):
        return lstm_step(self.w_ih, self.w_hh, self.b_ih, self.b_hh, x, h, c)

    def run(self, xs, h0=None, c0=None):
        hidden = self.w_hh.shape[1]
        h = np.zeros(hidden) if h0 is None else h0.astype(np.float64)
        c = np.zeros(hidden) if c0 is None else c0.astype(np.float64)
        out = []
        for x in xs:
            h, c = self.step(x, h, c)
            out.append(h)
        return np.stack(out)


def causal_conv(x, w, b, dilation, groups):
    """x [..., c_in, T] -> [..., c_out, T]; output time t reads input times
    t - (K - 1 - k) * dilation for tap k, zeros before the first."""
    c_out, per_group, k = w.shape
    out = np.zeros(x.shape[:-2] + (c_out, x.shape[-1]))
    pad = (k - 1) * dilation
    xp = np.concatenate([np.zeros(x.shape[:-1] + (pad,)), x], axis=-1).astype(np.float64)
    outs_per_group = c_out // groups
    for o in range(c_out):
        g = o // outs_per_group
        xs = xp[..., g * per_group:(g + 1) * per_group, :]
        for j in range(k):
            window = xs[..., :, j * dilation:j * dilation + x.shape[-1]]
            out[..., o, :] += np.einsum("c,...ct->...t", w[o, :, j].astype(np.float64), window)
        if b is not None:
            out[..., o, :] += b[o]
    return out
