#include "quarn2_compiler_core/hw/vm/bit_accurate_mode.h"

#include <array>
#include <cmath>

#include "base/stop.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/brain_float.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/clamp.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/e4m3.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/lstm_lut.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/mxv.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/pointwise.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/primitives.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/rounding.h"

namespace quarn2_compiler_core::hw::vm::mode {

// The vector helpers of the kernels below take and return vectors by value;
// they are always inlined, so no call passes a vector in registers of one
// instruction set to code compiled for another.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

using E = BitAccurateMode::E;
using Kind = instr::PointwiseOp::Kind;
using config::Fabric;
using bit_accurate::brain_float::BF;
using bit_accurate::pointwise::brain_add;
using bit_accurate::primitives::canonical_nan;
using bit_accurate::primitives::CANONICAL_NAN;
using bit_accurate::primitives::flush;
using bit_accurate::rounding::flushed_mul;
using bit_accurate::rounding::flushed_mul_add;
using bit_accurate::rounding::round_bf16;
using bit_accurate::rounding::round_bf16_quiet;
using bit_accurate::rounding::ultrascale_mul;

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }
float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }
bool is_nan(std::uint32_t b) { return (b & 0x7FFFFFFFu) > 0x7F800000u; }
std::uint32_t exponent(std::uint32_t b) { return (b >> 23) & 0xFF; }
float negate(float x) { return from_bits(bits(x) ^ 0x80000000u); }
bool has_bit(FlagSet set, std::size_t i) { return i < 64 && ((set >> i) & 1) != 0; }

constexpr float INF = std::numeric_limits<float>::infinity();

// The total order of Max and Min: -NaN < -inf < ... < -0 < +0 < ... < +inf
// < +NaN, NaNs by their patterns.
std::uint32_t order_key(float x) {
  const std::uint32_t b = bits(x);
  return (b >> 31) == 0 ? b | 0x80000000u : ~b;
}

float recip(float x) {
  const std::uint32_t b = bits(x);
  if (exponent(b) == 0 && (b & 0x7FFFFF) != 0) return from_bits((b & 0x80000000u) | 0x7F800000u);
  if (is_nan(b)) return x;
  const float q = 1.0f / x;
  if (exponent(bits(q)) == 0) return from_bits(bits(q) & 0x80000000u);
  return round_bf16(q);
}

float recip_sqrt(float x) {
  const std::uint32_t b = bits(x);
  if (exponent(b) == 0) return from_bits((b & 0x80000000u) | 0x7F800000u);
  if (is_nan(b)) return x;
  if ((b >> 31) != 0) return from_bits(CANONICAL_NAN);
  if (b == 0x7F800000u) return 0.0f;
  return round_bf16(1.0f / std::sqrt(x));
}

// 2^x in two halves: `High` takes the integer part and the bits of weight
// 2^-1 to 2^-8 of x in fixed point, `Low` the bits of weight 2^-9 to 2^-16;
// their product approximates 2^x.
float exp2(bool high, float x, bool single) {
  const std::uint32_t b = bits(x);
  const std::uint32_t e = exponent(b);
  const bool negative = (b >> 31) != 0;
  if (e > 133) {  // |x| >= 128, infinities and NaNs
    if (is_nan(b)) return high ? from_bits(b & ~7u) : x;
    return negative ? 0.0f : INF;
  }
  const std::uint32_t significand = (b & 0x7FFFFFu) | 0x800000u;
  const std::uint32_t m = e >= 109 ? significand >> (133 - e) : 0;  // floor(|x| * 2^17)
  const std::uint32_t add = high && !single ? 256 : 1;
  const auto q = static_cast<std::int32_t>((negative ? ~m : m) + add);
  if (!high) return from_bits(0x3F800000u | (*bit_accurate::lstm::lut::EXP2_LOW_LUT)[(static_cast<std::uint32_t>(q) >> 1) & 255]);
  const std::uint32_t index = (static_cast<std::uint32_t>(q) >> 9) & 255;
  const std::int32_t n = q >> 17;
  if (n > 127) [[unlikely]]
    base::stop("exp2hi: illegal exponent adjustment");
  if (n < -126) return 0.0f;
  const float r = from_bits(static_cast<std::uint32_t>(n + 127) << 23 | (*bit_accurate::lstm::lut::EXP2_HIGH_LUT)[index] << 3);
  return single ? r : round_bf16(r);
}

// The pointwise unit's activation-table lookup: the sample nearest to x on
// the table's scale, or the saturation beyond it.
float paf_lookup(const paf::PafConfig& table, float x) {
  const std::uint32_t b = bits(x);
  if (is_nan(b)) return x;
  const bool negative = (b >> 31) != 0;
  const int c = static_cast<int>(exponent(b)) - table.exp_offset;
  const int f7 = static_cast<int>((b >> 16) & 0x7F);
  const int d = c < 112 ? 0 : c >= 120 ? 2 * f7 : (128 + f7) >> (119 - c);
  const int segment = c < 119 ? 0 : ((c - 119) * 256 + d + 1) / 256;
  const int m = ((d + 1) / 2) % 128;
  if (segment > 7) {
    const paf::PafSaturation& s = negative ? table.below : table.above;
    if (s.kind() == paf::PafSaturation::Kind::Const) return s.value();
    return BF<16>::from_f32(x).to_f32();
  }
  const std::size_t index = (negative ? 1024u : 0u) + static_cast<std::size_t>(segment * 128 + m);
  return base::at(table.lut, index);
}

[[noreturn]] void eval_single_refused(instr::PointwiseOp op) {
  base::stopf("eval_single not implemented for op {}", op.debug());
}

// One element of a pointwise operation of kind K; e_in and s_in are the
// element's incoming comparison flags. The kind is a template argument so
// that a block's loop is compiled once per operation, without a switch per
// element.
template <Kind K>
float pointwise_elem(Fabric fabric, instr::PointwiseOp op, float x, float y, bool e_in, bool s_in, bool single,
                     std::span<const paf::PafConfigEntry> tables) {
  if constexpr (K == Kind::Add || K == Kind::Sub || K == Kind::Mul) {
    if (fabric == Fabric::Ultrascale) {
      if (single) [[unlikely]]
        base::stop("Ultrascale doesn't support single-precision arithmetic");
      if constexpr (K == Kind::Add) return brain_add(x, y);
      else if constexpr (K == Kind::Sub) return brain_add(x, BF<16>::from_f32(negate(y)).to_f32());
      else return ultrascale_mul(x, y);
    }
    float r;
    if constexpr (K == Kind::Add) r = flushed_mul_add(x, y, 1.0f);
    else if constexpr (K == Kind::Sub) r = flushed_mul_add(x, negate(y), 1.0f);
    else r = flushed_mul_add(0.0f, y, x);
    return single ? r : round_bf16(r);
  } else if constexpr (K == Kind::Max || K == Kind::Min) {
    const bool take_x = K == Kind::Max ? order_key(x) > order_key(y) : order_key(x) < order_key(y);
    const float r = take_x ? x : y;
    return single ? r : round_bf16(r);
  } else if constexpr (K == Kind::Select) {
    return e_in || !s_in ? x : y;
  } else if constexpr (K == Kind::Recip) {
    if (single) eval_single_refused(op);
    return recip(x);
  } else if constexpr (K == Kind::RecipSqrt) {
    if (single) eval_single_refused(op);
    return recip_sqrt(x);
  } else if constexpr (K == Kind::Exp2) {
    const bool high = op.exp2_mode() == instr::PointwiseExp2Mode::High;
    if (!high && !single) [[unlikely]]
      base::stopf("eval_half not implemented for op {}", op.debug());
    return exp2(high, x, single);
  } else {
    static_assert(K == Kind::Paf);
    if (single) eval_single_refused(op);
    if (op.paf_index() >= tables.size()) [[unlikely]]
      base::stop("assertion failed: index < paf_configs.len()");
    return paf_lookup(tables[op.paf_index()].get(), x);
  }
}

constexpr bool compares(Kind k) {
  return k == Kind::Add || k == Kind::Sub || k == Kind::Mul || k == Kind::Max || k == Kind::Min;
}

// The elements of a block through an operation of kind K: the results into
// r, the comparison flags updated.
template <Kind K>
void pointwise_elems(Fabric fabric, instr::PointwiseOp op, const Elems<float>& x, const Elems<float>& y, bool single,
                     std::span<const paf::PafConfigEntry> tables, Elems<float>& r, FlagSet& equal_flags,
                     FlagSet& sign_flags) {
  FlagSet equal = 0;
  FlagSet sign = 0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const bool e_in = has_bit(equal_flags, i);
    const bool s_in = has_bit(sign_flags, i);
    r[i] = pointwise_elem<K>(fabric, op, x[i], y[i], e_in, s_in, single, tables);
    bool e_out = e_in;
    bool s_out = s_in;
    if constexpr (compares(K)) {
      const std::uint32_t bx = bits(x[i]);
      const std::uint32_t by = bits(y[i]);
      e_out = (exponent(bx) == 0 && exponent(by) == 0) || bx == by;
      s_out = (bits(r[i]) >> 31) != 0;
    }
    equal |= FlagSet{e_out} << i;
    sign |= FlagSet{s_out} << i;
  }
  equal_flags = equal;
  sign_flags = sign;
}

// ---- half-precision blocks, eight elements at a time ----------------------
//
// Add, Sub, Mul (on the fabrics whose pointwise unit adds and multiplies in
// single precision), Max, Min and Select on half-precision blocks, one
// element per vector lane: each lane performs the operations of
// pointwise_elem for its element, and the flags come out as pointwise_elems
// sets them.

namespace lanes {

using namespace bit_accurate::vectors;
using bit_accurate::vectors::canonical_nan;
using bit_accurate::vectors::flush;
using bit_accurate::vectors::round_bf16;

constexpr std::size_t LANES = 8;

// The total order of Max and Min (order_key), lane by lane.
[[gnu::always_inline]] inline U32x8 order_keys(U32x8 b) { return when((b >> 31) == 0u, b | 0x80000000u, ~b); }

// `groups` groups of eight words of each operand into r; the new flags of
// those elements (comparing kinds), or the old ones kept (Select).
template <Kind K>
[[gnu::always_inline]] inline void half_block(const E* a, const E* b, E* r, std::size_t groups, FlagSet& equal_flags,
                                              FlagSet& sign_flags) {
  FlagSet equal = 0, sign = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const U32x8 x = load_upper_halves(a + g * LANES);
    const U32x8 y = load_upper_halves(b + g * LANES);
    U32x8 out;
    if constexpr (K == Kind::Select) {
      const I32x8 e_in = lanes_of(static_cast<std::uint32_t>(equal_flags >> (g * LANES)));
      const I32x8 s_in = lanes_of(static_cast<std::uint32_t>(sign_flags >> (g * LANES)));
      out = when(e_in | ~s_in, x, y);
    } else if constexpr (K == Kind::Max || K == Kind::Min) {
      // Both are bf16 values, which round_bf16 leaves as they are.
      const I32x8 take_x = K == Kind::Max ? order_keys(x) > order_keys(y) : order_keys(x) < order_keys(y);
      out = when(take_x, x, y);
    } else if constexpr (K == Kind::Mul) {
      // flushed_mul_add(+0, y, x). A NaN product leaves a NaN sum, which
      // the sum's own step makes canonical.
      const U32x8 p = flush(u(f(flush(y)) * f(flush(x))));
      out = round_bf16(flush(canonical_nan(u(F32x8{} + f(p)))));
    } else {
      // flushed_mul_add(x, m1, 1): Add (x, y, 1), Sub (x, -y, 1). m1 times
      // one is m1, and a NaN m1 leaves a NaN sum, made canonical there.
      const U32x8 m1 = K == Kind::Sub ? y ^ 0x80000000u : y;
      out = round_bf16(flush(canonical_nan(u(f(flush(x)) + f(flush(m1))))));
    }
    if constexpr (K != Kind::Select) {
      const I32x8 same = (((x & 0x7F800000u) == 0u) & ((y & 0x7F800000u) == 0u)) | (x == y);
      equal |= FlagSet{lane_bits(same)} << (g * LANES);
      sign |= FlagSet{lane_bits(std::bit_cast<I32x8>(out))} << (g * LANES);
    }
    store_upper_halves(r + g * LANES, out);
  }
  if constexpr (K != Kind::Select) {
    equal_flags = equal;
    sign_flags = sign;
  }
}

// The kernel's copy for each instruction set (see vectors::VectorPath);
// neither is inlined into the caller choosing between them, whose every call
// would otherwise pay for the baseline copy's registers and stack.
template <Kind K>
[[gnu::noinline]] void half_block_baseline(const E* a, const E* b, E* r, std::size_t groups, FlagSet& equal, FlagSet& sign) {
  half_block<K>(a, b, r, groups, equal, sign);
}
#if defined(__x86_64__) || defined(__i386__)
template <Kind K>
[[gnu::target("avx2")]] void half_block_wide(const E* a, const E* b, E* r, std::size_t groups, FlagSet& equal,
                                             FlagSet& sign) {
  half_block<K>(a, b, r, groups, equal, sign);
}
#endif
// Whether the operation of a half-precision block goes lane by lane.
bool in_lanes(Fabric fabric, Kind kind) {
  switch (kind) {
    case Kind::Add:
    case Kind::Sub:
    case Kind::Mul: return fabric != Fabric::Ultrascale;
    case Kind::Max:
    case Kind::Min:
    case Kind::Select: return true;
    default: return false;
  }
}

// `groups` groups of eight words through the kernel of the operation, in
// the copy for the instruction set.
void half_groups(Kind kind, const E* a, const E* b, E* r, std::size_t groups, FlagSet& equal_flags,
                 FlagSet& sign_flags) {
#if defined(__x86_64__) || defined(__i386__)
  if (wide_vectors()) {
    switch (kind) {
      case Kind::Add: return half_block_wide<Kind::Add>(a, b, r, groups, equal_flags, sign_flags);
      case Kind::Sub: return half_block_wide<Kind::Sub>(a, b, r, groups, equal_flags, sign_flags);
      case Kind::Mul: return half_block_wide<Kind::Mul>(a, b, r, groups, equal_flags, sign_flags);
      case Kind::Max: return half_block_wide<Kind::Max>(a, b, r, groups, equal_flags, sign_flags);
      case Kind::Min: return half_block_wide<Kind::Min>(a, b, r, groups, equal_flags, sign_flags);
      default: return half_block_wide<Kind::Select>(a, b, r, groups, equal_flags, sign_flags);
    }
  }
#endif
  switch (kind) {
    case Kind::Add: return half_block_baseline<Kind::Add>(a, b, r, groups, equal_flags, sign_flags);
    case Kind::Sub: return half_block_baseline<Kind::Sub>(a, b, r, groups, equal_flags, sign_flags);
    case Kind::Mul: return half_block_baseline<Kind::Mul>(a, b, r, groups, equal_flags, sign_flags);
    case Kind::Max: return half_block_baseline<Kind::Max>(a, b, r, groups, equal_flags, sign_flags);
    case Kind::Min: return half_block_baseline<Kind::Min>(a, b, r, groups, equal_flags, sign_flags);
    default: return half_block_baseline<Kind::Select>(a, b, r, groups, equal_flags, sign_flags);
  }
}

// A block of another length than whole groups of lanes, padded with zeros
// whose results and flags are dropped.
[[gnu::noinline]] void half_padded(Kind kind, const E* a, const E* b, E* r, std::size_t count, FlagSet& equal_flags,
                                   FlagSet& sign_flags) {
  constexpr std::size_t PADDED = MAX_BLOCK_WORDS + LANES;
  E pa[PADDED], pb[PADDED], pr[PADDED];
  std::fill(std::copy_n(a, count, pa), pa + PADDED, E{});
  std::fill(std::copy_n(b, count, pb), pb + PADDED, E{});
  half_groups(kind, pa, pb, pr, (count + LANES - 1) / LANES, equal_flags, sign_flags);
  std::copy_n(pr, count, r);
}

// The result block of `count` elements; flags beyond them clear.
DynBlockData<E> half(Kind kind, const Elems<E>& left, const Elems<E>& right, std::size_t count,
                     FlagSet& equal_flags, FlagSet& sign_flags) {
  DynBlockData<E> out;
  out.kind = BlockKind::Half;
  out.words.resize_for_overwrite(count);
  const E* a = left.span().data();
  const E* b = right.span().data();
  E* r = out.words.span().data();
  if (count % LANES == 0) [[likely]]
    half_groups(kind, a, b, r, count / LANES, equal_flags, sign_flags);
  else
    half_padded(kind, a, b, r, count, equal_flags, sign_flags);
  const FlagSet kept = count >= 64 ? ~FlagSet{0} : (FlagSet{1} << count) - 1;
  equal_flags &= kept;
  sign_flags &= kept;
  return out;
}

}  // namespace lanes

[[gnu::always_inline]] inline void check_layout(const DynBlockData<E>& b, bool single) {
  if (!single && b.kind == BlockKind::Single) [[unlikely]]
    base::stop("Pointwise not in single mode received tensor of singles");
  if (single && b.kind == BlockKind::Half) [[unlikely]]
    base::stop("Pointwise in single mode received tensor of halfs");
}

core::WeightBlock<float> map_weights(const core::WeightBlock<float>& block, float (*f)(float)) {
  nd::Array<float> a = block.get().to_array();
  for (float& w : a.data_mut()) w = f(w);
  return core::WeightBlock<float>(std::move(a));
}

// The nearest E4M3 value, saturated at +-448.
float to_e4m3(float w) {
  const auto code = bit_accurate::e4m3::E4M3::from_f32(w);
  if (!code) [[unlikely]]
    base::stopf("fp8 should not be NaN: {}", code.error().message());
  const auto value = code->to_f32();
  if (!value) [[unlikely]]
    base::stopf("fp8 should not be NaN: {}", value.error().message());
  return *value;
}

}  // namespace

Elems<E> BitAccurateMode::pack_single(const Elems<float>& values) {
  Elems<E> out;
  out.resize(2 * values.size());
  for (std::size_t k = 0; k < values.size(); ++k) {
    const std::uint32_t b = bits(values[k]);
    out[2 * k] = static_cast<E>(b & 0xFFFFu);
    out[2 * k + 1] = static_cast<E>(b >> 16);
  }
  return out;
}

Elems<float> BitAccurateMode::unpack_single(const Elems<E>& words) {
  Elems<float> out;
  out.resize(words.size() / 2);
  for (std::size_t k = 0; k < out.size(); ++k)
    out[k] = from_bits(std::uint32_t{words[2 * k + 1]} << 16 | words[2 * k]);
  return out;
}

void BitAccurateMode::clamp_block(config::Fabric, const core::ClampConfig& clamp, DynBlockData<E>& block,
                                  bool single) {
  if (!single && block.kind == BlockKind::Single) [[unlikely]]
    base::stop("clamp unit in half mode received single precision tensor");
  if (single && block.kind == BlockKind::Half) [[unlikely]]
    base::stop("clamp unit in single mode received half precision tensor");
  // The clamp to (-inf, +inf) changes no word in either precision.
  if (bits(clamp.min) == bits(-INF) && bits(clamp.max) == bits(INF)) return;
  const bit_accurate::clamp::Clamp c{clamp.min, clamp.max};
  if (single) {
    Elems<float> values = unpack_single(block.words);
    for (float& v : values.span()) v = c.eval(v);
    block.words = pack_single(values);
    return;
  }
  for (E& w : block.words.span()) w = static_cast<E>(BF<16>::from_f32(c.eval(widen(w))).bits() >> 16);
}

StaticData<float> BitAccurateMode::static_data(const program::Program<>& program) {
  using WBT = core::WeightBlockType<float>;
  StaticData<float> out;
  out.reserve(program.cores.size());
  for (const auto& c : program.cores) {
    core::Core<instr::TensorIndex, float> s;
    s.tensor_descriptors = c.tensor_descriptors;
    for (const auto& w : c.weight_blocks) {
      if (const auto* b = w.bf16())
        s.weight_blocks.emplace_back(WBT::Bf16{map_weights(b->block, round_bf16_quiet)});
      else
        s.weight_blocks.emplace_back(
            WBT::E4M3{map_weights(w.e4m3()->first, to_e4m3), map_weights(w.e4m3()->second, to_e4m3)});
    }
    s.accum_blocks = c.accum_blocks;
    for (core::ClampConfig k : c.clamps) {
      if (!k.f32_bounds) {
        k.min = round_bf16_quiet(k.min);
        k.max = round_bf16_quiet(k.max);
      }
      s.clamps.push_back(k);
    }
    s.paf_configs = c.paf_configs;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<E> BitAccurateMode::initial_data(const program::Program<>& program) {
  std::vector<E> out;
  out.reserve(program.initial_data.size());
  for (const auto& e : program.initial_data) {
    if (e.kind() == program::InitialDataMemoryElem::Kind::Half)
      out.push_back(bit_accurate::rounding::round_bf16_quiet_word(e.half()));
    else
      out.push_back(e.word());
  }
  return out;
}

core::WeightBlock<float> BitAccurateMode::identity_block(std::size_t n) {
  auto a = nd::Array<float>::zeros({n, n});
  auto d = a.data_mut();
  for (std::size_t i = 0; i < n; ++i) d[i * n + i] = 1.0f;
  return core::WeightBlock<float>(std::move(a));
}

namespace {

// The operations that go element by element: single precision, and those
// not in lanes.
[[gnu::noinline]] DynBlockData<E> pointwise_elements(Fabric fabric, instr::PointwiseOp op, const DynBlockData<E>& left,
                                                     const DynBlockData<E>& right, FlagSet& equal_flags,
                                                     FlagSet& sign_flags, bool single,
                                                     std::span<const paf::PafConfigEntry> tables) {
  using M = BitAccurateMode;
  Elems<float> x, y;
  const std::size_t n = left.words.size();
  if (single) {
    base::check(n % 2 == 0, "assertion failed: input_len % 2 == 0");
    // Each operand extended by n/2 zeros: the loop runs over n elements.
    x = M::unpack_single(left.words);
    x.resize(x.size() + n / 2, 0.0f);
    y = M::unpack_single(right.words);
    y.resize(y.size() + n / 2, 0.0f);
  } else {
    x = M::half_precision_tensor_data_to_compute_elements(left.words);
    y = M::half_precision_tensor_data_to_compute_elements(right.words);
  }
  const std::size_t count = std::min(x.size(), y.size());
  Elems<float> r;
  r.resize(count);
  const auto elems = [&]<Kind K>() { pointwise_elems<K>(fabric, op, x, y, single, tables, r, equal_flags, sign_flags); };
  switch (op.kind()) {
    case Kind::Add: elems.operator()<Kind::Add>(); break;
    case Kind::Sub: elems.operator()<Kind::Sub>(); break;
    case Kind::Mul: elems.operator()<Kind::Mul>(); break;
    case Kind::Max: elems.operator()<Kind::Max>(); break;
    case Kind::Min: elems.operator()<Kind::Min>(); break;
    case Kind::Select: elems.operator()<Kind::Select>(); break;
    case Kind::Recip: elems.operator()<Kind::Recip>(); break;
    case Kind::RecipSqrt: elems.operator()<Kind::RecipSqrt>(); break;
    case Kind::Exp2: elems.operator()<Kind::Exp2>(); break;
    case Kind::Paf: elems.operator()<Kind::Paf>(); break;
    default:
      if (count > 0) base::unreachable();
      equal_flags = 0;
      sign_flags = 0;
  }

  if (!single) return {BlockKind::Half, M::compute_elements_to_half_precision_tensor_data(r)};
  r.resize(std::min(count, n / 2));  // the zero extension is dropped
  return {BlockKind::Single, M::pack_single(r)};
}

}  // namespace

DynBlockData<E> BitAccurateMode::pointwise_unit(config::Fabric fabric, instr::PointwiseOp op, const DynBlockData<E>& left,
                                                const DynBlockData<E>& right, FlagSet& equal_flags,
                                                FlagSet& sign_flags, bool single,
                                                std::span<const paf::PafConfigEntry> tables) {
  check_layout(left, single);
  check_layout(right, single);
  if (!single && lanes::in_lanes(fabric, op.kind())) [[likely]]
    return lanes::half(op.kind(), left.words, right.words, std::min(left.words.size(), right.words.size()),
                       equal_flags, sign_flags);
  return pointwise_elements(fabric, op, left, right, equal_flags, sign_flags, single, tables);
}

Elems<E> BitAccurateMode::half_to_single_unit(config::Fabric, bool upper, Elems<E> data) {
  const std::size_t h = data.size() / 2;
  const std::size_t from = upper ? h : 0;
  const std::size_t to = upper ? data.size() : h;
  Elems<E> out;
  for (std::size_t k = from; k < to; ++k) {
    out.push_back(0);
    out.push_back(data[k]);
  }
  return out;
}

Elems<E> BitAccurateMode::single_to_half_unit(config::Fabric, bool second, Elems<E>& pending, Elems<E> data) {
  Elems<E> words;
  for (std::size_t k = 0; k + 1 < data.size(); k += 2)
    words.push_back(bit_accurate::rounding::round_bf16_pair(data[k], data[k + 1]));
  return join_converted_halves(second, pending, words);
}

Elems<E> BitAccurateMode::broadcast_first_elem(Elems<E> data, bool single, std::size_t block_size) {
  if (!single) return Elems<E>::filled(block_size, data.at(0));
  const E first = data.at(0);
  return repeat_pair(first, data.at(1), block_size / 2);
}

BitAccurateMode::PreparedWeights BitAccurateMode::prepare_weights(core::BlockValues<float> weights) {
  base::check(weights.ndim() == 2, "assertion failed: weight.is_standard_layout()");
  return PreparedWeights::from(bit_accurate::mxv::WeightView{weights.data(), weights.len(0), weights.len(1)});
}

Elems<float> BitAccurateMode::mxv_unit(config::Fabric fabric, const PreparedWeights& weights, Elems<float> start,
                                       Elems<float>& destination, const Elems<float>& input) {
  const std::size_t rows = weights.rows();
  // The inner start values are zeros; the accumulators' values are added
  // last. A block holds at most MAX_BLOCK_WORDS rows.
  static constexpr std::array<float, MAX_BLOCK_WORDS> ZEROS{};
  const std::span<const float> inner(ZEROS.data(), std::min(rows, ZEROS.size()));
  // One sum per row (Ultrascale stops at the shortest of rows and start
  // values); a row beyond a block's words has no start value and stops.
  const std::size_t n = fabric == config::Fabric::Ultrascale ? std::min({rows, inner.size(), start.size()}) : rows;
  std::array<float, MAX_BLOCK_WORDS> raw;
  if (n > raw.size()) [[unlikely]] {
    (void)bit_accurate::mxv::MxV::eval_unchecked(fabric, input.span(), weights.source, inner, start.span());
    base::index_out_of_bounds(n, raw.size());
  }
  bit_accurate::mxv::MxV::eval_prepared(fabric, input.span(), weights, inner, start.span(), std::span(raw.data(), n));
  if (destination.size() != n) [[unlikely]]
    base::stopf("destination slice length {} does not match source slice length {}", destination.size(), n);
  Elems<float> out;
  out.resize_for_overwrite(n);
  for (std::size_t r = 0; r < n; ++r) {
    destination[r] = raw[r];
    out[r] = exponent(bits(raw[r])) == 0 ? from_bits(bits(raw[r]) & 0x80000000u) : round_bf16(raw[r]);
  }
  return out;
}

float BitAccurateMode::lstm_unit(config::Fabric fabric, bool load_cell_state, float& cell, float i, float f, float o,
                                 float g) {
  namespace lut = bit_accurate::lstm::lut;
  for (float gate : {i, f, o, g}) BF<16>::from_f32(gate);
  const float si = lut::lookup_sigmoid_hi(i);
  const float sf = lut::lookup_sigmoid_hi(f);
  const float so = lut::SIGMOID_LUT->eval(o);
  const float tg = lut::TANH_LUT->eval(g);

  if (fabric == Fabric::Ultrascale) {
    const float u = ultrascale_mul(si, tg);
    cell = load_cell_state ? i : brain_add(ultrascale_mul(cell, sf), u);
    const float tc = lut::TANH_LUT->eval(round_bf16(cell));
    // h = so x tc with 11-bit significands, rounded at 11 fraction bits and
    // then again to bf16.
    const std::uint32_t bo = bits(so);
    const std::uint32_t bt = bits(tc);
    const auto eo = static_cast<std::int32_t>(exponent(bo));
    const auto et = static_cast<std::int32_t>(exponent(bt));
    if (eo == 0 || et == 0) return 0.0f;
    const std::uint32_t sign = (bo ^ bt) & 0x80000000u;
    const std::uint32_t p = (2048 + ((bo >> 12) & 0x7FF)) * (2048 + ((bt >> 12) & 0x7FF));
    std::uint32_t m;
    std::int32_t e;
    if (p >= (1u << 23)) {
      m = p % (1u << 23);
      e = eo + et - 126;
    } else {
      m = (2 * p) % (1u << 23);
      e = eo + et - 127;
    }
    if (e > 254) return from_bits(sign | 0x7F800000u);
    if (e <= 0) return from_bits(sign);
    const std::uint32_t pattern = static_cast<std::uint32_t>(e) << 23 | m;
    const std::uint32_t rounded = (pattern + 0x7FFu + ((pattern >> 12) & 1u)) & ~0xFFFu;
    return round_bf16(from_bits(sign | rounded));
  }

  if (load_cell_state) cell = i;
  else cell = flush(canonical_nan(flushed_mul(cell, sf) + flushed_mul(si, tg)));
  const float tc = lut::TANH_LUT->eval(round_bf16(cell));
  return round_bf16(flushed_mul(so, tc));
}

}  // namespace quarn2_compiler_core::hw::vm::mode
