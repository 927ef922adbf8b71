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
