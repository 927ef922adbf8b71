// The seedable pseudo-random generator: a ChaCha stream with a 64-bit block
// counter, its seeding from one 64-bit value, an unbiased bounded draw and a
// standard-normal sampler.
//
// Reproducibility is the point: a compile with a given seed must pick the
// same placement in every process, on every thread count and on every
// machine, so the stream is fully specified here (no std:: distributions,
// whose outputs differ between standard libraries).
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <optional>

namespace rng {

// The sixteen 32-bit words of one ChaCha state: four constants, eight key
// words, the 64-bit block counter (low word 12, high word 13) and the 64-bit
// stream number (low word 14, high word 15).
using ChaChaState = std::array<std::uint32_t, 16>;
using ChaChaKey = std::array<std::uint32_t, 8>;

// The block function: `rounds` rounds (two per double round) over a copy of
// the input, then the input added word by word.
template <int Rounds>
ChaChaState chacha_block(const ChaChaState &input) {
  static_assert(Rounds > 0 && Rounds % 2 == 0, "ChaCha runs whole double rounds");
  ChaChaState x = input;
  const auto quarter = [&x](int a, int b, int c, int d) {
    x[a] += x[b], x[d] = std::rotl(x[d] ^ x[a], 16);
    x[c] += x[d], x[b] = std::rotl(x[b] ^ x[c], 12);
    x[a] += x[b], x[d] = std::rotl(x[d] ^ x[a], 8);
    x[c] += x[d], x[b] = std::rotl(x[b] ^ x[c], 7);
  };
  for (int r = 0; r < Rounds; r += 2) {
    quarter(0, 4, 8, 12), quarter(1, 5, 9, 13), quarter(2, 6, 10, 14), quarter(3, 7, 11, 15);
    quarter(0, 5, 10, 15), quarter(1, 6, 11, 12), quarter(2, 7, 8, 13), quarter(3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

// The input state of block `counter` of stream `stream` under `key`.
ChaChaState chacha_input(const ChaChaKey &key, std::uint64_t counter, std::uint64_t stream);

// The 256-bit key of the seeding from one 64-bit value. A 64-bit seed has too
// little structure to be a key by itself (small seeds would leave most key
// words zero), so it drives eight steps of a PCG32 generator (multiplier
// 6364136223846793005, increment 11634580027462260723), each output one key
// word: the state advances first, then the XSH-RR output function
// (xorshift by 18, shift right by 27, rotate right by the top five bits).
// These are the constants of the widely used standard seeding, so a seed
// gives the same stream as other generators seeded that way.
ChaChaKey seed_key_from_u64(std::uint64_t seed);

// A ChaCha keystream read as 32-bit words in block order; a 64-bit value is
// two consecutive words, the first one low (also across a block boundary).
template <int Rounds>
class ChaCha {
 public:
  explicit ChaCha(const ChaChaKey &key, std::uint64_t stream = 0, std::uint64_t block_counter = 0)
      : key_(key), stream_(stream), counter_(block_counter) {}

  // The standard seeding: key from `seed_key_from_u64`, stream 0, block 0.
  static ChaCha seed_from_u64(std::uint64_t seed) { return ChaCha(seed_key_from_u64(seed)); }

  std::uint32_t next_u32() {
    if (index_ == 16) refill();
    return block_[index_++];
  }

  std::uint64_t next_u64() {
    const std::uint64_t low = next_u32();
    return low | (std::uint64_t{next_u32()} << 32);
  }

 private:
  void refill() {
    block_ = chacha_block<Rounds>(chacha_input(key_, counter_++, stream_));
    index_ = 0;
  }

  ChaChaKey key_;
  std::uint64_t stream_;
  std::uint64_t counter_;  // the next block to generate
  ChaChaState block_{};
  unsigned index_ = 16;  // next unread word of block_; 16: none left
};

using ChaCha12 = ChaCha<12>;
using ChaCha20 = ChaCha<20>;

template <class G>
concept Word64Source = requires(G g) {
  { g.next_u64() } -> std::same_as<std::uint64_t>;
};

namespace detail {
template <class U>
struct Wider;
template <>
struct Wider<std::uint8_t> {
  using type = std::uint16_t;
};
template <>
struct Wider<std::uint32_t> {
  using type = std::uint64_t;
};
template <>
struct Wider<std::uint64_t> {
  using type = unsigned __int128;
};
}  // namespace detail

// One attempt of the bounded draw over [0, n), n >= 1, from a full-width
// random word x: the double-width product x * n, whose high half is the
// result unless its low half falls in the top (2^w mod n) values, where
// the high halves would be uneven. Returns nothing for a rejected x.
// Accepting the low halves [0, 2^w - (2^w mod n)), a multiple of n of them,
// gives every result exactly floor(2^w / n) words.
template <std::unsigned_integral U>
std::optional<U> bounded_attempt(U x, U n) {
  using W = typename detail::Wider<U>::type;
  constexpr int bits = 8 * sizeof(U);
  const W product = W{x} * W{n};
  const U low = static_cast<U>(product);
  const U high = static_cast<U>(product >> bits);
  // Only low > 2^w - 1 - n can reject, since 2^w mod n < n: the division is
  // left out of the common case.
  if (low > static_cast<U>(~n)) {
    const U excess = static_cast<U>(static_cast<U>(U{0} - n) % n);  // 2^w mod n
    if (low > static_cast<U>(static_cast<U>(~U{0}) - excess)) return std::nullopt;
  }
  return high;
}

// A uniform draw from [0, n), n >= 1, without modulo bias: 64-bit words
// are drawn until one is accepted. For n = 2^64 - 1 this rejects exactly the
// words whose product has all low bits set.
template <Word64Source G>
std::uint64_t uniform_below(G &g, std::uint64_t n) {
  for (;;) {
    if (const auto r = bounded_attempt<std::uint64_t>(g.next_u64(), n)) return *r;
  }
}

// A uniform draw from [low, high), low < high.
template <Word64Source G>
std::uint64_t uniform_in(G &g, std::uint64_t low, std::uint64_t high) {
  return low + uniform_below(g, high - low);
}

// A double uniform over [-1, 1) on a grid of 2^-52, from the top 53 bits.
template <Word64Source G>
double uniform_signed_unit(G &g) {
  return static_cast<double>(g.next_u64() >> 11) * 0x1p-52 - 1.0;
}

// A standard-normal sample (mean 0, variance 1) in double precision by the
// polar method: a point uniform in the unit disc (redrawn outside it or at
// its centre) scaled by sqrt(-2 ln s / s). The method yields two samples per
// point; only the first is returned, so a sample depends on nothing but the
// generator's position (no hidden spare to keep in step).
template <Word64Source G>
double standard_normal(G &g) {
  for (;;) {
    const double u = uniform_signed_unit(g);
    const double v = uniform_signed_unit(g);
    const double s = u * u + v * v;
    if (s >= 1.0 || s == 0.0) continue;
    return u * std::sqrt(-2.0 * std::log(s) / s);
  }
}

}  // namespace rng
