/*
 * Computes the content hash that identifies an activation table, and looks a table up the way the
 * pointwise unit indexes it. hash_lut_content feeds the upper 16 bits of each entry, two bytes at
 * a time, into a SipHash-1-3 state. with_lut stores that hash beside the entries, so same_table
 * compares tables by hash and never reads the entries. eval_truncate turns the bit pattern of its
 * input into a segment and an offset in the 2048-entry layout, or into a saturation result beyond
 * it.
 */
#include "quarn2_compiler_core/hw/paf/paf_config.h"

#include <bit>
#include <cmath>

#include "base/debug.h"
#include "base/stop.h"

namespace quarn2_compiler_core::hw::paf {

namespace {

// A streaming hash state: bytes collect little-endian in tail_, and each full eight-byte word is
// compressed at once. finish mixes the state further and must come once, after the last byte.
class SipHash13 {
 public:
  // Zero key: v0..v3 are the initialisation constants themselves.
  void write_byte(std::uint8_t b) {
    tail_ |= std::uint64_t{b} << (8 * ntail_);
    ++len_;
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }

  std::uint64_t finish() {
    // The final word carries the 0..7 leftover bytes in its low bits and the byte count modulo 256
    // in its top byte. For an empty table that word is zero.
    const std::uint64_t last = tail_ | (std::uint64_t{static_cast<std::uint8_t>(len_)} << 56);
    compress(last);
    v2_ ^= 0xff;
    for (int i = 0; i < 3; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;
  int ntail_ = 0;
  std::uint64_t len_ = 0;
};

}  // namespace

std::uint64_t hash_lut_content(std::span<const float> lut) {
  SipHash13 h;
  for (float v : lut) {
    // Only the upper 16 bits, the bf16 part, are hashed, low byte first. Entries that differ only
    // in their low 16 bits hash alike.
    const std::uint32_t hi = std::bit_cast<std::uint32_t>(v) >> 16;
    h.write_byte(static_cast<std::uint8_t>(hi & 0xff));
    h.write_byte(static_cast<std::uint8_t>(hi >> 8));
  }
  return h.finish();
}

std::string PafSaturation::debug() const {
  if (kind_ == Kind::Identity) return "Identity";
  return fmt::format("Const({})", base::float_text(value_));
}

PafConfig PafConfig::with_lut(PafSaturation below, PafSaturation above, std::vector<float> lut,
                              std::int8_t exp_offset, std::function<float(float)> function) {
  // The hash is taken before lut is moved into the result, because after the move lut need not
  // hold the entries.
  const std::uint64_t hash = hash_lut_content(lut);
  return PafConfig{below, above, std::move(lut), std::move(function), hash, exp_offset};
}

float PafConfig::eval_truncate(float x) const {
  // A NaN comes back unchanged, payload and sign included, before any indexing.
  if (std::isnan(x)) return x;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const float truncated = std::bit_cast<float>(bits & 0xFFFF0000u);
  // e is the biased exponent less exp_offset. For example, with offset 4 the value 1.0 (biased
  // exponent 127) gives e = 123.
  const std::int64_t e = static_cast<std::int64_t>((bits >> 23) & 0xFF) - exp_offset;
  const std::uint64_t f = (bits >> 16) & 0x7F;

  // g: the magnitude in units of half a table step of segment 0 (e < 120),
  // or twice the top seven fraction bits (segments 1 and up).
  std::uint64_t g = 0;
  // From e = 120 up, g = 2f is even, so the index offset (g + 1) / 2 is just f. Between 112 and
  // 119 the hidden bit joins f and is shifted right once per step below 119; for example, e = 113
  // and f = 64 give g = 192 >> 6 = 3, which rounds up to offset 2. Below 112, g stays 0, the entry
  // of zero.
  if (e >= 120)
    g = 2 * f;
  else if (e >= 112)
    g = (f + 128) >> (119 - e);

  // e = 119 with f = 127 rounds up into segment 1.
  const std::uint64_t k =
      e < 119 ? 0 : static_cast<std::uint64_t>((e - 119) + static_cast<std::int64_t>((g + 1) / 256)) % 256;
  const bool negative = (bits >> 31) != 0;
  if (k <= 7) {
    // Negative inputs read from 1024 up, so -0.0 reads entry 1024. For example, 3.0 with offset 4
    // gives e = 124, f = 64, k = 5, and the index 640 + 64 = 704. base::at stops on an index past
    // the table's length.
    const std::size_t index = (negative ? 1024 : 0) + k * 128 + ((g + 1) / 2) % 128;
    return base::at(lut, index);
  }
  // Segments above 7, infinities included, take the saturation of the input's sign. A Const gives
  // its constant; Identity gives the input truncated to bf16.
  const PafSaturation& sat = negative ? below : above;
  return sat.kind() == PafSaturation::Kind::Const ? sat.value() : truncated;
}

std::string PafConfig::debug() const {
  return base::DebugStruct("PafConfig")
      .field("below", below)
      .field("above", above)
      .field("lut_len", lut.size())
      .field("has_function", static_cast<bool>(function))
      .field("lut_hash", lut_hash)
      .field("exp_offset", static_cast<int>(exp_offset))
      .finish();
}

// The function and the entries are never read here; only lut_hash stands for the contents. A NaN
// Const never matches, so such a table is not the same table even as itself.
bool same_table(const PafConfig& a, const PafConfig& b) {
  return a.exp_offset == b.exp_offset && a.below.same_as(b.below) && a.above.same_as(b.above) &&
         a.lut_hash == b.lut_hash;
}

}  // namespace quarn2_compiler_core::hw::paf
