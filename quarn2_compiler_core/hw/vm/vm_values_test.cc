// Hand-built programs carrying values through the whole machine: host input,
// input core, network, write unit, tensor RAM, a compute core's data path,
// output core and host output. Bit-accurate results are checked bit for bit
// on every fabric and single-precision results by value; every program is
// also run without computing, and the three modes must count the same cycles.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/testing.h"
#include "quarn2_compiler_core/hw/vm/test_programs.h"
#include "quarn2_compiler_core/hw/vm/vm.h"

namespace quarn2_compiler_core::hw::vm {
namespace {

using namespace testing;
using config::Fabric;
using instr::PointwiseOp;
using mode::BitAccurateMode;
using mode::F32Mode;
using mode::NoComputeMode;
using Values = std::vector<std::vector<float>>;

const float inf = std::numeric_limits<float>::infinity();
constexpr Fabric FABRICS[] = {Fabric::Agilex, Fabric::Versal, Fabric::Ultrascale};
constexpr std::size_t BS = 32;

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }
float bf16(std::uint16_t w) { return from_bits(std::uint32_t{w} << 16); }
double sigmoid(double x) { return 1 / (1 + std::exp(-x)); }

config::HwConfig fabric_config(Fabric f) {
  auto hw = small_config(1, BS);
  hw.fabric = f;
  return hw;
}

// The model's inputs in a mode's IO form; half-precision values must be bf16
// values for the bit-accurate mode.
template <class M>
std::vector<mode::DynIO<M>> make_inputs(const program::Program<>& p, const Values& in) {
  using IO = mode::DynIO<M>;
  std::vector<IO> v;
  const auto& meta = p.metadata.models_metadata.at(0).inputs_metadata;
  for (std::size_t i = 0; i < meta.size(); ++i) {
    const std::size_t n = meta[i].num_elements();
    if constexpr (!M::computes) {
      v.push_back(IO::zeros(meta[i].precision, n));
    } else if (meta[i].precision == ActivationPrecision::Bf16) {
      auto a = IO::HalfArray::zeros({n});
      for (std::size_t k = 0; k < n; ++k) {
        const float x = in.at(i).at(k);
        if constexpr (std::is_same_v<M, BitAccurateMode>) {
          EXPECT_EQ(bits(x) & 0xFFFF, 0u) << "not a bf16 input: " << x;
          a.data_mut()[k] = static_cast<std::uint16_t>(bits(x) >> 16);
        } else {
          a.data_mut()[k] = x;
        }
      }
      v.push_back(IO::half(std::move(a)));
    } else {
      v.push_back(IO::single(nd::Array<float>::vector(in.at(i))));
    }
  }
  return v;
}

template <class M>
std::vector<float> values_of(const mode::DynIO<M>& io) {
  std::vector<float> out;
  if constexpr (!M::computes) {
    out.resize(io.num_elements());
  } else if (io.precision() == ActivationPrecision::F32) {
    for (float x : io.single_array().data()) out.push_back(x);
  } else if constexpr (std::is_same_v<M, BitAccurateMode>) {
    for (std::uint16_t w : io.half_array().data()) out.push_back(bf16(w));
  } else {
    for (float x : io.half_array().data()) out.push_back(x);
  }
  return out;
}

template <class M>
struct Ran {
  VM<M> vm;
  std::vector<float> out;  // output 0
};

template <class M>
Ran<M> run(const program::Program<>& p, const Values& in) {
  auto vm = VM<M>::create(p, 32, 64);
  auto out = vm.run_flat(0, make_inputs<M>(p, in));
  if (!out) {
    ADD_FAILURE() << out.error().message();
    return {std::move(vm), {}};
  }
  return {std::move(vm), values_of<M>(out->at(0))};
}

// The program run in all three modes; the cycle summaries must agree.
struct AllModes {
  Ran<F32Mode> f32;
  Ran<BitAccurateMode> ba;
};
AllModes run_all(const program::Program<>& p, const Values& in) {
  AllModes r{run<F32Mode>(p, in), run<BitAccurateMode>(p, in)};
  const CycleSummary cycles = run<NoComputeMode>(p, in).vm.cycle_summary();
  EXPECT_EQ(r.f32.vm.cycle_summary(), cycles);
  EXPECT_EQ(r.ba.vm.cycle_summary(), cycles);
  return r;
}

void expect_bits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k)
    EXPECT_EQ(bits(got[k]), bits(want[k])) << what << " at " << k << ": " << got[k] << " vs " << want[k];
}
void expect_near(const std::vector<float>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-6) << what << " at " << k;
}

// `values` followed by zeros up to n.
std::vector<float> padded(std::vector<float> values, std::size_t n) {
  values.resize(n, 0.0f);
  return values;
}

// ---------------------------------------------------------------------------
// Programs

// Host -> input core -> output core -> host, `n` values.
program::Program<> pass_through(const config::HwConfig& hw, std::size_t n, ActivationPrecision p) {
  ProgramBuilder b(hw);
  auto& ph = b.add_model({n}, {n}, p);
  const std::size_t per_block = p == ActivationPrecision::Bf16 ? hw.block_size : hw.block_size / 2;
  const std::size_t blocks = (n + per_block - 1) / per_block;
  ph.io_instrs = {host_input(0, n, blocks * per_block, p), host_output(0, n, blocks * per_block, p)};
  ph.input_instrs.push_back(send_host_blocks({Location::Host}, blocks));
  b.output_tensor(0, 0, 16);
  ph.output_write_instrs.push_back(store(WriteFrom::Host, 0, blocks));
  ph.output_instrs.push_back(send_to_host(0, blocks));
  return b.build();
}

enum class Second { Zeros, Same, Other };

// One block (or two, for a second operand of its own) from the host into
// core 0, one compute instruction, one block back.
struct OneCore {
  ProgramBuilder b;
  CoreInstr<TI>* instr;
  std::size_t n;

  OneCore(const config::HwConfig& hw, bool single, std::size_t inputs)
      : b(hw), n(single ? hw.block_size / 2 : hw.block_size) {
    b.no_op_clamps();
    const auto p = single ? ActivationPrecision::F32 : ActivationPrecision::Bf16;
    auto& ph = b.add_model(std::vector<std::size_t>(inputs, n), {n}, p);
    for (std::size_t i = 0; i < inputs; ++i) ph.io_instrs.push_back(host_input(i, n, n, p));
    ph.io_instrs.push_back(host_output(0, n, n, p));
    ph.input_instrs.push_back(send_host_blocks({Location::compute(0)}, inputs));
    for (std::size_t i = 0; i < inputs; ++i) {
      b.tensor(0, i, static_cast<std::uint16_t>(8 * i), 8);
      ph.write_instrs[0].push_back(store(WriteFrom::Host, i));
    }
    ph.core_instrs[0].push_back(compute(instr::compute_op::MxV{}, 0, {Location::Host}));
    instr = &ph.core_instrs[0].back();
    b.output_tensor(0, 0, 16);
    ph.output_write_instrs.push_back(store(WriteFrom::compute(0), 0));
    ph.output_instrs.push_back(send_to_host(0));
  }
};

program::Program<> pointwise(const config::HwConfig& hw, PointwiseOp op, bool single, Second second,
                             std::size_t clamp = 0, std::uint8_t keep = 64) {
  OneCore c(hw, single, second == Second::Other ? 2 : 1);
  const InputRead<TI> read2 = second == Second::Zeros  ? InputRead<TI>::Zeros()
                              : second == Second::Same ? at_offset(0)
                                                       : advancing(1);
  c.instr->compute_op = instr::compute_op::Pointwise<TI>{read2, op, single};
  c.instr->clamp = clamp;
  c.instr->output_keep = keep;
  return c.b.build();
}

// ---------------------------------------------------------------------------
// Pass-through

TEST(VmValues, PassThroughKeepsEveryPattern) {
  for (Fabric f : FABRICS) {
    const auto hw = fabric_config(f);
    // Half precision: any bf16 pattern, NaN payloads included; 40 values
    // take two blocks.
    std::vector<float> half;
    for (std::uint16_t w : {0x3F80, 0xFFC1, 0x7F81, 0x8000, 0x0001, 0xC2F7}) half.push_back(bf16(w));
    half = padded(half, 40);
    const auto h = run_all(pass_through(hw, 40, ActivationPrecision::Bf16), {half});
    expect_bits(h.ba.out, half, "bit-accurate half");
    expect_bits(h.f32.out, half, "single-precision half");
    // The single-precision mode keeps whole f32 patterns in half precision.
    const std::vector<float> wide = padded({0.1f, from_bits(0x7FA00001), -3.3e-5f}, 5);
    expect_bits(run<F32Mode>(pass_through(hw, 5, ActivationPrecision::Bf16), {wide}).out, wide, "f32 half");
    // Single precision: two words per value in both modes.
    const std::vector<float> single = padded({0.1f, from_bits(0xFFA00001), -3.3e-5f, from_bits(0x00000001)}, 20);
    const auto s = run_all(pass_through(hw, 20, ActivationPrecision::F32), {single});
    expect_bits(s.ba.out, single, "bit-accurate single");
    expect_bits(s.f32.out, single, "single-precision single");
  }
}

// ---------------------------------------------------------------------------
// Pointwise operations

TEST(VmValues, PointwiseHalfPrecision) {
  auto doubling = [] {
    // Entry (s, k, m) holds twice its sample point (offset 3), and the exact
    // function doubles too; beyond the table: -5 below, the input above.
    std::vector<float> lut(2048);
    for (int i = 0; i < 2048; ++i) {
      const int m = i % 128;
      const int k = (i / 128) % 8;
      const float sample = k == 0 ? std::ldexp(static_cast<float>(m), -11) : std::ldexp(128.0f + m, k - 12);
      lut[i] = (i >= 1024 ? -2 : 2) * sample;
    }
    return paf::PafConfig::with_lut(paf::PafSaturation::Const(-5.0f), paf::PafSaturation::Identity(), std::move(lut),
                                    3, [](float x) { return 2 * x; });
  };
  struct Case {
    const char* name;
    PointwiseOp op;
    Second second;
    std::vector<float> x, y;
    std::vector<float> agilex, ultrascale;  // bit-accurate; Versal as Agilex
    std::vector<float> f32;
  } cases[] = {
      {"add", PointwiseOp::Add, Second::Other, {1.0f, -1.0f, 2.0f}, {3 * 0x1p-9f, 1.0f, -bf16(0x3FFF)},
       {1.0078125f, 0.0f, 0x1p-7f}, {1.0f, -0.0f, 0x1p-6f}, {1.005859375f, 0.0f, 0x1p-7f}},
      {"mul", PointwiseOp::Mul, Second::Other, {-1.0f, bf16(0x3F81), 3.0f}, {0.0f, 1.5f, 0.1015625f},
       {0.0f, 1.515625f, 0.3046875f}, {0.0f, 1.515625f, 0.3046875f}, {-0.0f, 1.51171875f, 0.3046875f}},
      {"exp2", PointwiseOp::Exp2(instr::PointwiseExp2Mode::High), Second::Same, {1.0f, 0.5f, -1.0f, 200.0f, -200.0f},
       {}, {2.0f, bf16(0x3FB5), 0.5f, inf, 0.0f}, {2.0f, bf16(0x3FB5), 0.5f, inf, 0.0f},
       {2.0f, std::exp2(0.5f), 0.5f, inf, 0.0f}},
      {"table", PointwiseOp::Paf(0), Second::Same, {1.0f, 1.5f * 0x1p-11f, -100.0f, 100.0f}, {},
       {2.0f, 0x1p-9f, -5.0f, 100.0f}, {2.0f, 0x1p-9f, -5.0f, 100.0f}, {2.0f, 3 * 0x1p-11f, -200.0f, 200.0f}},
  };
  for (const auto& c : cases)
    for (Fabric f : FABRICS) {
      auto p = pointwise(fabric_config(f), c.op, false, c.second);
      p.cores[0].paf_configs.push_back(paf::PafConfigEntry::owned(doubling()));
      Values in{padded(c.x, BS)};
      if (c.second == Second::Other) in.push_back(padded(c.y, BS));
      const auto r = run_all(p, in);
      const std::string what = std::string(c.name) + " on " + std::string(config::name(f));
      const auto zero = c.op == PointwiseOp::Exp2(instr::PointwiseExp2Mode::High) ? 1.0f : 0.0f;  // of the padding
      auto want = f == Fabric::Ultrascale ? c.ultrascale : c.agilex;
      want.resize(BS, zero);
      expect_bits(r.ba.out, want, what);
      auto want_f32 = c.f32;
      want_f32.resize(BS, zero);
      expect_bits(r.f32.out, want_f32, what + " (f32)");
    }
}

TEST(VmValues, PointwiseSinglePrecision) {
  for (Fabric f : FABRICS) {
    const auto hw = fabric_config(f);
    const Values in{padded({1.0f, 2.5f, 0.5f}, BS / 2), padded({0x1p-20f, -0.5f, -0.1f}, BS / 2)};
    const auto add = pointwise(hw, PointwiseOp::Add, true, Second::Other);
    const std::vector<float> sums = padded({1.0f + 0x1p-20f, 2.0f, 0.5f - 0.1f}, BS / 2);
    expect_bits(run<F32Mode>(add, in).out, sums, "f32");
    if (f == Fabric::Ultrascale) {
      EXPECT_STOP(run<BitAccurateMode>(add, in), "Ultrascale doesn't support single-precision arithmetic");
    } else {
      const auto r = run_all(add, in);
      expect_bits(r.ba.out, sums, "bit-accurate");  // single-precision sums are not rounded to bf16
    }
    // Exp2(High) keeps its 20-bit table fraction unrounded.
    const auto r = run_all(pointwise(hw, PointwiseOp::Exp2(instr::PointwiseExp2Mode::High), true, Second::Same),
                           {padded({0.5f}, BS / 2)});
    std::vector<float> powers(BS / 2, 1.0f);  // 2^0 in the padding
    powers[0] = from_bits(0x3FB504F0);
    expect_bits(r.ba.out, powers, "exp2");
    EXPECT_EQ(r.f32.out[0], std::exp2(0.5f));
  }
}

// ---------------------------------------------------------------------------
// Clamps and kept elements

TEST(VmValues, ClampsAndKeptElements) {
  const std::vector<float> x = padded({0.5f, -3.0f, 0.25f, -0.5f, 7.0f}, BS);
  for (Fabric f : FABRICS) {
    const auto hw = fabric_config(f);
    // Bounds not marked as single precision are rounded to bf16 for the
    // bit-accurate mode: 0.3 becomes 0.30078125.
    auto p = pointwise(hw, PointwiseOp::Add, false, Second::Zeros, 1, 4);
    p.cores[0].clamps.push_back({-1.0f, 0.3f, false});
    const auto r = run_all(p, {x});
    expect_bits(r.ba.out, padded({bf16(0x3E9A), -1.0f, 0.25f, -0.5f}, BS), "bit-accurate");
    expect_bits(r.f32.out, padded({0.3f, -1.0f, 0.25f, -0.5f}, BS), "f32");
    // A bound kept in single precision cannot be a half-precision result.
    p.cores[0].clamps[1].f32_bounds = true;
    EXPECT_STOP(run<BitAccurateMode>(p, {x}), "value is not a 16-bit brain float");
    expect_bits(run<F32Mode>(p, {x}).out, padded({0.3f, -1.0f, 0.25f, -0.5f}, BS), "f32, single bounds");
  }
}

// ---------------------------------------------------------------------------
// Matrix-vector products

TEST(VmValues, MatrixVectorWithBf16Weights) {
  // Row 0 sums 1 + 2^-8 + 2^-9: rounded up to bf16 on Agilex and Versal,
  // truncated by the Ultrascale wide path. Row 1 is -1.25 plus a start
  // value of 0.25. Row 2 holds the weight 0.1, which the weight store keeps
  // as the bf16 0.10009765625.
  std::vector<float> w(BS * BS, 0.0f);
  w[0] = 1.0f;
  w[1] = 0x1p-8f;
  w[2] = 0x1p-9f;
  w[BS + 0] = 0.5f;
  w[BS + 1] = 0.25f;
  w[BS + 2] = -2.0f;
  w[2 * BS] = 0.1f;
  const std::vector<float> x = padded({1.0f, 1.0f, 1.0f}, BS);
  for (Fabric f : FABRICS) {
    OneCore c(fabric_config(f), false, 1);
    c.b.weights(0, nd::Array<float>({BS, BS}, w));
    c.b.accumulator(0, padded({0.0f, 0.25f}, BS));
    instr::compute_op::MxV op;
    op.accumulate_with = 0;
    op.accumulate_into = 1;
    c.instr->compute_op = op;
    const auto r = run_all(c.b.build(), {x});
    const bool ultra = f == Fabric::Ultrascale;
    const std::string what(config::name(f));
    expect_bits(r.ba.out, padded({ultra ? 1.0f : 1.0078125f, -1.0f, bf16(0x3DCD)}, BS), what);
    const auto& acc = r.ba.vm.state.cores[0].accumulators[1].values;
    expect_bits({acc.span().begin(), acc.span().end()}, padded({ultra ? 1.0f : 1.005859375f, -1.0f, bf16(0x3DCD)}, BS),
                what + " accumulator");
    const std::vector<float> exact = padded({1.005859375f, -1.0f, 0.1f}, BS);
    expect_bits(r.f32.out, exact, what + " (f32)");
    const auto& f32_acc = r.f32.vm.state.cores[0].accumulators[1].values;
    expect_bits({f32_acc.span().begin(), f32_acc.span().end()}, exact, what + " f32 accumulator");
  }
}

TEST(VmValues, MatrixVectorWithFp8Weights) {
  // The weight store holds E4M3 values: 1.0625 -> 1, 1000 -> 448 and
  // -0.3 -> -0.3125, so row 0 sums 448.6875, which is 448 in bf16.
  std::vector<float> first(BS * BS, 0.0f);
  first[0] = 1.0625f;
  first[1] = 1000.0f;
  first[2] = -0.3f;
  std::vector<float> second(BS * BS, 0.0f);
  second[BS + 0] = 2.0f;
  const std::vector<float> x = padded({1.0f, 1.0f, 1.0f}, BS);
  for (Fabric f : FABRICS) {
    for (bool odd : {false, true}) {
      OneCore c(fabric_config(f), false, 1);
      c.b.fp8_weights(0, nd::Array<float>({BS, BS}, first), nd::Array<float>({BS, BS}, second));
      instr::compute_op::MxV op;
      op.fp8_mode = true;
      op.fp8_odd = odd;
      c.instr->compute_op = op;
      const auto r = run_all(c.b.build(), {x});
      const std::string what = std::string(config::name(f)) + (odd ? " second" : " first");
      expect_bits(r.ba.out, odd ? padded({0.0f, 2.0f}, BS) : padded({448.0f}, BS), what);
      expect_bits(r.f32.out, odd ? padded({0.0f, 2.0f}, BS) : padded({1.0625f + 1000.0f - 0.3f}, BS), what + " (f32)");
    }
  }
  // Weights and instructions must agree on the format.
  OneCore c(fabric_config(Fabric::Agilex), false, 1);
  c.b.fp8_weights(0, nd::Array<float>({BS, BS}, first), nd::Array<float>({BS, BS}, second));
  EXPECT_STOP(run<BitAccurateMode>(c.b.build(), {x}), "fp8 weights should be read with fp8_mode set");
  c.b.program().cores[0].weight_blocks[0].block = core::WeightBlockType<float>::Bf16{
      core::WeightBlock<float>(nd::Array<float>({BS, BS}, first))};
  instr::compute_op::MxV op;
  op.fp8_mode = true;
  c.instr->compute_op = op;
  EXPECT_STOP(run<F32Mode>(c.b.build(), {x}), "bf16 weights should not be read with fp8_mode set");
  // A weight the E4M3 format cannot hold stops the bit-accurate mode only.
  first[5] = std::numeric_limits<float>::quiet_NaN();
  OneCore d(fabric_config(Fabric::Agilex), false, 1);
  d.b.fp8_weights(0, nd::Array<float>({BS, BS}, first), nd::Array<float>({BS, BS}, second));
  d.instr->compute_op = op;
  EXPECT_STOP(VM<BitAccurateMode>::create(d.b.build(), 32, 64),
              "fp8 should not be NaN: NaN and infinity conversion not implemented yet for BrainFloat -> E4M3");
  EXPECT_TRUE(run<F32Mode>(d.b.build(), {x}).out.size() == BS);
}

// ---------------------------------------------------------------------------
// LSTM

// Four identity products, one per input block, each updating a quarter of
// the hidden values: block q's gates go to cell-state vector q; the second
// block loads its cell states, the fourth emits the hidden block.
program::Program<> lstm_step(const config::HwConfig& hw, std::size_t clamp = 0) {
  ProgramBuilder b(hw);
  b.no_op_clamps();
  auto& ph = b.add_model({4 * BS}, {BS});
  ph.io_instrs = {host_input(0, 4 * BS, 4 * BS), host_output(0, BS, BS)};
  ph.input_instrs.push_back(send_host_blocks({Location::compute(0)}, 4));
  b.tensor(0, 0, 0, 8);
  ph.write_instrs[0].push_back(store(WriteFrom::Host, 0, 4));
  for (std::size_t q = 0; q < 4; ++q) {
    instr::compute_op::MxV op;
    op.identity = true;
    instr::LstmInstr l;
    l.cell_state_addr = q;
    l.reset_cell_state = true;
    l.load_cell_state = q == 1;
    l.output = q == 3;
    op.lstm_inst = l;
    auto c = compute(op, 0, q == 3 ? std::vector<Location>{Location::Host} : std::vector<Location>{});
    c.clamp = clamp;
    ph.core_instrs[0].push_back(c);
  }
  b.output_tensor(0, 0, 16);
  ph.output_write_instrs.push_back(store(WriteFrom::compute(0), 0));
  ph.output_instrs.push_back(send_to_host(0));
  return b.build();
}

TEST(VmValues, LstmStep) {
  // Gates (i, f, g, o) of two cells; all other gates are 0, which leaves
  // their cells and hidden values at 0.
  std::vector<float> x(4 * BS, 0.0f);
  // Block 1 (loading), cell 0: c' = i = 1, h = 1 x tanh(1).
  x[BS + 0] = 1.0f;
  x[BS + 1] = 9.0f;
  x[BS + 2] = 9.0f;
  x[BS + 3] = 32.0f;
  // Block 2, cell 3: c' = sigmoid(0) tanh(0.5), h = sigmoid(32) tanh(c').
  x[2 * BS + 12 + 2] = 0.5f;
  x[2 * BS + 12 + 3] = 32.0f;
  for (Fabric f : FABRICS) {
    const bool ultra = f == Fabric::Ultrascale;
    const auto r = run_all(lstm_step(fabric_config(f)), {x});
    const std::string what(config::name(f));
    // The tanh table gives 3119 x 2^-12 at 1; the cell of block 2 is
    // 0.5 x 3786 x 2^-13 on Agilex and Versal (unrounded) and 0.23046875 on
    // Ultrascale (its multiplier keeps 7 fraction bits of tanh), whose tanh
    // entries 3726 x 2^-14 and 3711 x 2^-14 round to 0x3E69 and 0x3E68.
    std::vector<float> h(BS, 0.0f);
    h[8] = bf16(0x3F43);
    h[19] = bf16(ultra ? 0x3E68 : 0x3E69);
    expect_bits(r.ba.out, h, what);
    const auto& cells = r.ba.vm.state.cores[0].cell_states;
    EXPECT_EQ(cells.row(1)[0], 1.0f) << what;
    EXPECT_EQ(bits(cells.row(2)[3]), bits(ultra ? 0.23046875f : 0.2310791015625f)) << what;

    std::vector<double> h_ref(BS, 0.0);
    h_ref[8] = sigmoid(32) * std::tanh(1.0);
    h_ref[19] = sigmoid(32) * std::tanh(0.5 * std::tanh(0.5));
    expect_near(r.f32.out, h_ref, what + " (f32)");
    EXPECT_NEAR(r.f32.vm.state.cores[0].cell_states.row(2)[3], 0.5 * std::tanh(0.5), 1e-6) << what;
    EXPECT_EQ(r.f32.vm.state.cores[0].lstm_counter, 0u);
  }
  // The clamp of an LSTM step must be the no-op clamp; the no-compute mode
  // cannot tell.
  auto p = lstm_step(fabric_config(Fabric::Agilex), 1);
  p.cores[0].clamps.push_back({-1.0f, 1.0f, false});
  EXPECT_STOP(run<BitAccurateMode>(p, {x}), "LSTM bypasses the clamp unit, so make sure the clamp is a no-op");
  EXPECT_STOP(run<F32Mode>(p, {x}), "LSTM bypasses the clamp unit, so make sure the clamp is a no-op");
  EXPECT_EQ(run<NoComputeMode>(p, {x}).vm.cycle_summary(), run<NoComputeMode>(lstm_step(fabric_config(Fabric::Agilex)), {x}).vm.cycle_summary());
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::vm
