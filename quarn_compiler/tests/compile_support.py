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
        """One LSTM step in float64; gate rows are runs of i, f, g, o."""
        gates = self.w_ih.astype(np.float64) @ x + self.b_ih + self.w_hh.astype(np.float64) @ h + self.b_hh
        i, f, g, o = np.split(gates, 4)
        c = sigmoid(f) * c + sigmoid(i) * np.tanh(g)
        return sigmoid(o) * np.tanh(c), c

    def run(self, xs, h0=None, c0=None):
        hidden = self.w_hh.shape[1]
        h = np.zeros(hidden) if h0 is None else h0.astype(np.float64)
        c = np.zeros(hidden) if c0 is None else c0.astype(np.float64)
        out = []
        for x in xs:
            h, c = self.step(x, h, c)
            out.append(h)
        return np.stack(out)
