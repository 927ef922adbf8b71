// Vectors of eight 32-bit lanes for the kernels that work on independent
// values side by side (rows of a matrix, elements of a block), each lane
// computing exactly what the scalar code computes for its value. The vector
// extension lowers them to whatever the function they are used in is
// compiled for: two 4-lane halves on the baseline, one 8-lane register
// where 256-bit vectors exist. Each kernel is compiled for both (see
// VectorPath); the helpers below are always inlined into it, so no call
// passes a vector between code of different instruction sets.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#endif

namespace quarn2_compiler_core::hw::vm::bit_accurate::vectors {

using F32x8 = float __attribute__((vector_size(32)));
using U32x8 = unsigned __attribute__((vector_size(32)));
using I32x8 = int __attribute__((vector_size(32)));
using U16x8 = std::uint16_t __attribute__((vector_size(16)));

// Which copy of a kernel runs. Each kernel is compiled twice: for the
// baseline instruction set, which every x86-64 processor has, and for
// 256-bit vectors (AVX2), which the widest path takes where the processor
// has them. The copies perform the same operations lane for lane and give
// the same results; the tests run both.
enum class VectorPath : std::uint8_t { Widest, Baseline };
void use_vector_path(VectorPath path);
// Whether the kernels run their 256-bit copy.
bool wide_vectors();

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// Unaligned loads and stores.
[[gnu::always_inline]] inline F32x8 load(const float* p) {
  F32x8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store(float* p, F32x8 v) { std::memcpy(p, &v, sizeof v); }
// Eight 16-bit words, each in the upper half of its lane (a bf16 word as
// the f32 pattern of its value), and back.
[[gnu::always_inline]] inline U32x8 load_upper_halves(const std::uint16_t* p) {
  U16x8 w;
  std::memcpy(&w, p, sizeof w);
  // Each word after a zero word: interleaving takes fewer instructions than
  // widening and shifting.
  using U16x16 = std::uint16_t __attribute__((vector_size(32)));
  const U16x16 v = __builtin_shufflevector(U16x8{}, w, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  return std::bit_cast<U32x8>(v);
}
[[gnu::always_inline]] inline void store_upper_halves(std::uint16_t* p, U32x8 v) {
  const U16x8 w = __builtin_convertvector(v >> 16, U16x8);
  std::memcpy(p, &w, sizeof w);
}

[[gnu::always_inline]] inline U32x8 u(F32x8 v) { return std::bit_cast<U32x8>(v); }
[[gnu::always_inline]] inline F32x8 f(U32x8 v) { return std::bit_cast<F32x8>(v); }
// a where the mask lane is set, b elsewhere.
[[gnu::always_inline]] inline U32x8 when(I32x8 mask, U32x8 a, U32x8 b) {
  const U32x8 m = std::bit_cast<U32x8>(mask);
  return (a & m) | (b & ~m);
}
// Bit i set when lane i of the mask is set.
[[gnu::always_inline]] inline std::uint32_t lane_bits(I32x8 mask) {
#if defined(__x86_64__) || defined(__i386__)
  __m128 half[2];
  std::memcpy(half, &mask, sizeof half);
  return static_cast<std::uint32_t>(_mm_movemask_ps(half[0]) | _mm_movemask_ps(half[1]) << 4);
#else
  std::uint32_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint32_t>(mask[i] != 0) << i;
  return bits;
#endif
}
// The lanes whose bit is set in the low eight bits of `bits`.
[[gnu::always_inline]] inline I32x8 lanes_of(std::uint32_t bits) {
  return ((U32x8{} + bits) & U32x8{1, 2, 4, 8, 16, 32, 64, 128}) != 0u;
}

// The single-precision steps of primitives.h and rounding.h, lane by lane,
// on f32 bit patterns.
[[gnu::always_inline]] inline U32x8 flush(U32x8 b) { return when((b & 0x7F800000u) == 0, b & 0x80000000u, b); }
[[gnu::always_inline]] inline I32x8 is_nan(U32x8 b) {
  return std::bit_cast<I32x8>(b & 0x7FFFFFFFu) > static_cast<int>(0x7F800000u);
}
[[gnu::always_inline]] inline U32x8 canonical_nan(U32x8 b) { return when(is_nan(b), U32x8{} + 0x7FC00000u, b); }
[[gnu::always_inline]] inline U32x8 round_bf16(U32x8 b) { return (b + 0x7FFFu + ((b >> 16) & 1u)) & 0xFFFF0000u; }

#pragma GCC diagnostic pop

}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::vectors
