/*
 * Tests how compiled programs are combined. The descriptor merge by sharing mark and size, the
 * bit-level weight equality and hash, and the accumulator address formulas are checked directly.
 * Whole programs are then appended with `append_program_mut`: small hand-built one- or two-core
 * models are placed on various core mappings and run on the bit-accurate VM, and each model's
 * outputs are compared with its program run alone. Bare single-core programs with hand-written
 * compute instructions probe each per-core merge: weight runs, dynamic weight writes, fp8 entries,
 * cell states and activation tables. Failure cases compare the program's packed, encoded bytes
 * before and after, to show that a failed append changes nothing.
 */
#include "quarn2_compiler_core/program/combining/combining.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "quarn2_compiler_core/hw/vm/test_programs.h"
#include "quarn2_compiler_core/hw/vm/vm.h"
#include "quarn2_compiler_core/program/pack/pack.h"
#include "quarn2_compiler_core/program/program.h"
#include "zek_program/container.h"

namespace quarn2_compiler_core::program::combining {
namespace {

using namespace hw::vm::testing;
using hw::core::ClampConfig;
using hw::core::TensorDescriptor;
using hw::core::WeightBlock;
using hw::core::WeightBlockType;
using hw::vm::VM;
using hw::vm::mode::BitAccurateMode;
using MxV = hw::instr::compute_op::MxV;
using Kind = AllocationError::Kind;

// Vector length and weight-block side of every hand-built model. `config` passes it to
// `small_config`, and every input and output is BS 16-bit words.
constexpr std::size_t BS = 32;
// A quiet NaN compares bit-equal to itself for weight sharing, yet a clamp bound holding it is
// never found equal, so a clamp with it is always added.
const float NaN = std::numeric_limits<float>::quiet_NaN();

// ---------------------------------------------------------------------------
// Tensor descriptors

TEST(CombineDescriptors, SharesByMarkAndSizeThenAppendsTheRest) {
  // The 1-marked descriptors pair up smallest with smallest after the
  // shorter list is padded at its front; unshared ones follow, first table
  // first.
  const DescriptorTable comb{{0, {0, 4, 1}}, {1, {4, 2, 1}}, {2, {6, 3, 2}}};
  const DescriptorTable sub{{0, {0, 5, 1}}, {1, {5, 1, 0}}};
  // Mark 1: the first table has sizes 4 (id 0) and 2 (id 1), and the second has 5 (id 0). Sorting
  // ascending and padding the second at its front gives the pair (id 1, none) of size 2 and the
  // pair (id 0, id 0) of size max(4, 5) = 5, at offsets 0 and 2. The second table's mark-0 entry
  // pairs with nothing and takes offset 7. The first table's mark-2 descriptor is unshared and
  // comes last at offset 8.
  const auto r = combine_program_tensor_descriptors(comb, sub);
  EXPECT_EQ(r.merged, (DescriptorTable{{0, {0, 2, 1}}, {1, {2, 5, 1}}, {2, {7, 1, 0}}, {3, {8, 3, 2}}}));
  // Both id-0 entries map to row 1 because they form one pair; the first table's id 1 goes to row
  // 0 as the smaller.
  EXPECT_EQ(r.first, (IdMap{{0, 1}, {1, 0}, {2, 3}}));
  EXPECT_EQ(r.second, (IdMap{{0, 1}, {1, 2}}));
}

// Table-driven edge cases of the same merge; each expected map gives the row chosen for every
// input id.
TEST(CombineDescriptors, StableBySizeAndMarksThatNeverShare) {
  struct Case {
    const char* what;
    DescriptorTable first, second, merged;
    IdMap first_map, second_map;
  };
  // Equal-size case: the first table sorted by size is id 2 (1), id 0 (2), id 1 (2), keeping id
  // order among the 2s. The second is padded to (none, none, id 7), so id 1 pairs with id 7 and
  // that row takes size 3.
  const Case cases[] = {
      {"marks 2 and 3 are concatenated",
       {{0, {0, 3, 2}}, {5, {3, 1, 3}}},
       {{0, {0, 2, 3}}},
       {{0, {0, 3, 2}}, {1, {3, 1, 3}}, {2, {4, 2, 3}}},
       {{0, 0}, {5, 1}},
       {{0, 2}}},
      {"equal sizes keep id order; the larger of a pair decides",
       {{0, {0, 2, 0}}, {1, {2, 2, 0}}, {2, {4, 1, 0}}},
       {{7, {0, 3, 0}}},
       {{0, {0, 1, 0}}, {1, {1, 2, 0}}, {2, {3, 3, 0}}},
       {{2, 0}, {0, 1}, {1, 2}},
       {{7, 2}}},
      {"mark-1 pairs come before mark-0 pairs",
       {{0, {0, 4, 0}}, {1, {4, 1, 1}}},
       {{0, {0, 6, 0}}, {1, {6, 2, 1}}},
       {{0, {0, 2, 1}}, {1, {2, 6, 0}}},
       {{1, 0}, {0, 1}},
       {{1, 0}, {0, 1}}},
      {"empty tables", {}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    const auto r = combine_program_tensor_descriptors(c.first, c.second);
    EXPECT_EQ(r.merged, c.merged) << c.what;
    EXPECT_EQ(r.first, c.first_map) << c.what;
    EXPECT_EQ(r.second, c.second_map) << c.what;
  }
}

// Input offsets are ignored: id 7 starts at 0 in the input but is packed after id 3's four rows,
// at offset 4.
TEST(CombineDescriptors, RepackRenumbersFromZero) {
  const auto [map, table] = repack_tensor_descriptors({{3, {10, 4, 1}}, {7, {0, 2, 2}}});
  EXPECT_EQ(table, (DescriptorTable{{0, {0, 4, 1}}, {1, {4, 2, 2}}}));
  EXPECT_EQ(map, (IdMap{{3, 0}, {7, 1}}));
}

// ---------------------------------------------------------------------------
// Weights and accumulator layout

WeightBlockType<float> bf16_block(std::vector<float> v) {
  // Wraps the values as one Bf16 block of shape 1 × n, so a test can build bit-different blocks
  // one value at a time.
  const std::size_t n = v.size();
  return WeightBlockType<float>::Bf16{WeightBlock<float>(nd::Array<float>({1, n}, std::move(v)))};
}

// Equality is on raw 32-bit patterns, so 0.0 and -0.0 differ while two identical NaNs match. Shape
// and variant must also agree.
TEST(CombineWeights, BitEqualityIsOnPatterns) {
  struct Case {
    WeightBlockType<float> a, b;
    bool equal;
  };
  // `one` is reused, so the E4M3 cases differ from the Bf16 case only by variant.
  const WeightBlock<float> one(nd::Array<float>({1, 2}, {1.0f, 2.0f}));
  const Case cases[] = {
      {bf16_block({1.0f, 0.0f}), bf16_block({1.0f, 0.0f}), true},
      {bf16_block({1.0f, 0.0f}), bf16_block({1.0f, -0.0f}), false},
      {bf16_block({NaN, 1.0f}), bf16_block({NaN, 1.0f}), true},
      {bf16_block({1.0f, 2.0f}), WeightBlockType<float>::Bf16{WeightBlock<float>(nd::Array<float>({2, 1}, {1.0f, 2.0f}))},
       false},
      {WeightBlockType<float>::Bf16{one}, WeightBlockType<float>::E4M3{one, one}, false},
      {WeightBlockType<float>::E4M3{one, one}, WeightBlockType<float>::E4M3{one, one}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bit_eq(c.a, c.b), c.equal) << c.a.debug() << " vs " << c.b.debug();
    // The hash only has to agree for equal entries; unequal entries may still collide, so nothing
    // is checked for them.
    if (c.equal) {
      EXPECT_EQ(bit_hash(c.a), bit_hash(c.b));
    }
  }
}

TEST(CombineAccumulators, LayoutFormulas) {
  // B_c 2, N_c 5, B_s 1, N_s 4 and one new bias group of length 1.
  const AccumLayout l{.bc = 2, .nc = 5, .bs = 1, .ns = 4, .new_bias = 3};
  // ephemeral_start = new_bias + (nc − bc) + (ns − bs) = 3 + 3 + 3 = 9. required adds the larger
  // ephemeral space, 9 + 6 = 15, in either argument order.
  EXPECT_EQ(l.ephemeral_start(), 9u);
  EXPECT_EQ(l.required(3, 6), 15u);
  EXPECT_EQ(l.required(6, 3), 15u);
  struct Case {
    bool sub;
    std::size_t from, to;
  };
  // Combined addresses 0 and 1 are bias and stay put; 2..4 shift by new_bias − bc = +1; 5 and 6
  // are ephemeral and start at 9. Sub-program addresses 1..3 lie past its one bias address and
  // land at 1 − 1 + 3 + 3 = 6 onward. Its addresses 4 and 5 are ephemeral and overlay the combined
  // ones at 9 and 10.
  const Case cases[] = {{false, 0, 0}, {false, 1, 1}, {false, 2, 3}, {false, 3, 4}, {false, 4, 5},
                        {false, 5, 9}, {false, 6, 10}, {true, 1, 6}, {true, 2, 7}, {true, 3, 8},
                        {true, 4, 9}, {true, 5, 10}};
  for (const Case& c : cases)
    EXPECT_EQ(c.sub ? l.sub_address(c.from) : l.combined_address(c.from), c.to)
        << (c.sub ? "sub-program " : "combined ") << c.from;
  // Appending to an empty program: the sub-program's bias groups from 0,
  // its other persistent accumulators after them.
  const AccumLayout empty{.bc = 0, .nc = 0, .bs = 2, .ns = 3, .new_bias = 2};
  // Here ephemeral_start = 2 + 0 + 1 = 3. Address 2 (below ns) maps to 2 − 2 + 2 = 2, address 3
  // (at ns, so ephemeral) maps to 3, and required(0, 4) = 3 + 4 = 7.
  EXPECT_EQ(empty.sub_address(2), 2u);
  EXPECT_EQ(empty.sub_address(3), 3u);
  EXPECT_EQ(empty.required(0, 4), 7u);
}

// ---------------------------------------------------------------------------
// Hand-built models

hw::config::HwConfig config(std::size_t cores) { return small_config(cores, BS); }

// A BS × BS row-major matrix: `seed` on the diagonal and −0.25·(i mod 3) three columns to the
// right, wrapping. Different seeds give blocks that are not bit-equal.
std::vector<float> weight_values(float seed) {
  std::vector<float> w(BS * BS, 0.0f);
  for (std::size_t i = 0; i < BS; ++i) {
    w[i * BS + i] = seed;
    w[i * BS + (i + 3) % BS] = -0.25f * static_cast<float>(i % 3);
  }
  return w;
}

struct ModelSpec {
  // Equal seeds give bit-equal weight blocks, which the append can share.
  float weight_seed = 1.0f;
  // Fills the whole bias accumulator; equal values let the bias group be shared.
  float bias = 0.0f;
  ClampConfig clamp{};  // used by the matrix-vector instruction
  bool square_first = false;  // a second core squares the input before the product
};

// A one-model program: a block from the host, y = W x + bias on the last
// core (optionally after x * x on the first), clamped, back to the host.
Program<> model(const hw::config::HwConfig& hw_base, const ModelSpec& s) {
  // The core count is overridden so the program has exactly the one or two cores it uses. An
  // append's core map must list that many entries, as the checked-call test shows.
  auto hw = hw_base;
  hw.num_cores = s.square_first ? 2 : 1;
  ProgramBuilder b(hw);
  b.no_op_clamps();
  const std::size_t last = hw.num_cores - 1;
  // One model with a BS input and a BS output; `ph` collects its phase instructions by kind and by
  // core.
  auto& ph = b.add_model({BS}, {BS});
  ph.io_instrs = {host_input(0, BS, BS), host_output(0, BS, BS)};
  ph.input_instrs.push_back(send_host_blocks({Location::compute(0)}));
  if (s.square_first) {
    // With square_first, core 0 stores the host block, applies the pointwise Mul to it and sends
    // the result to core 1. The last core's store then reads from core 0 instead of the host.
    b.tensor(0, 0, 0, 8);
    ph.write_instrs[0].push_back(store(WriteFrom::Host, 0));
    ph.core_instrs[0].push_back(compute(
        hw::instr::compute_op::Pointwise<TI>{at_offset(0), hw::instr::PointwiseOp::Mul, false}, 0,
        {Location::compute(1)}));
  }
  b.tensor(last, 0, 0, 8);
  ph.write_instrs[last].push_back(store(s.square_first ? WriteFrom::compute(0) : WriteFrom::Host, 0));
  // Weights, bias accumulator and clamp sit only on the last core, so with square_first core 0
  // holds no weights. The later-core failure test relies on this.
  b.weights(last, nd::Array<float>({BS, BS}, weight_values(s.weight_seed)));
  std::vector<float> bias(BS, s.bias);
  b.accumulator(last, bias);
  b.clamp(last, s.clamp);
  // The product starts from the bias in accumulator 0 and writes accumulator 1. The append
  // overlays this result accumulator with other models' results; the shared-weights test shows it
  // landing at 2.
  MxV op;
  op.accumulate_with = 0;
  op.accumulate_into = 1;
  ph.core_instrs[last].push_back(compute(op, 0, {Location::Host}));
  // Selects clamp 1 of the core's table. Only clamps that instructions select are carried into a
  // combined core.
  ph.core_instrs[last].back().clamp = 1;
  // The result goes back to the host through output tensor 0, written from the last core.
  b.output_tensor(0, 0, 16);
  ph.output_write_instrs.push_back(store(WriteFrom::compute(last), 0));
  ph.output_instrs.push_back(send_to_host(0));
  return b.build();
}

using IO = hw::vm::mode::DynIO<BitAccurateMode>;

// Deterministic inputs: each word is the upper 16 bits of a float k·0.375, with k in −6..6 derived
// from the element, model and run, so models and runs get different vectors. For element 0, model
// 0, run 0 the index is 0 % 13 − 6 = −6, giving −2.25. These values have few significant bits, so
// dropping the low 16 bits loses nothing.
std::vector<std::uint16_t> input_words(std::size_t model_index, std::size_t run) {
  std::vector<std::uint16_t> w(BS);
  for (std::size_t k = 0; k < BS; ++k) {
    const float x = static_cast<float>(static_cast<int>((k * 7 + model_index * 5 + run * 3) % 13) - 6) * 0.375f;
    w[k] = static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(x) >> 16);
  }
  return w;
}

// Runs model `model_index` once on the inputs for seed `input_seed` and round `run`, and returns
// the first output's 16-bit words. A VM error is recorded as a test failure and yields an empty
// vector.
std::vector<std::uint16_t> run_model(VM<BitAccurateMode>& vm, std::size_t model_index, std::size_t input_seed,
                                     std::size_t run) {
  std::vector<IO> in;
  in.push_back(IO::half(nd::Array<std::uint16_t>::vector(input_words(input_seed, run))));
  auto out = vm.run_flat(model_index, std::move(in));
  if (!out) {
    ADD_FAILURE() << out.error().message();
    return {};
  }
  const auto d = out->at(0).half_array().data();
  return {d.begin(), d.end()};
}

// Packs and encodes a program to bytes, so two programs compare equal exactly when their encodings
// match. If packing fails, it records a failure and returns an empty vector.
std::vector<std::uint8_t> saved(const Program<>& p) {
  auto packed = pack::pack_program(p);
  if (!packed) {
    ADD_FAILURE() << "packing failed";
    return {};
  }
  return zek_program::encode_to_vec(*packed);
}

// Each model of `combined` (model i built from specs[i]) gives on the VM
// exactly the outputs of its program alone, over several rounds in the
// given order of models.
void expect_same_outputs(const Program<>& combined, const std::vector<Program<>>& alone,
                         const std::vector<std::size_t>& order, const std::string& what) {
  auto vm = VM<BitAccurateMode>::create(combined, 32, 64);
  std::vector<VM<BitAccurateMode>> solo;
  for (const auto& p : alone) solo.push_back(VM<BitAccurateMode>::create(p, 32, 64));
  // Per-model run counters give the solo and the combined VM the same input sequence for each
  // model however the order interleaves. The several orders check that a model's outputs do not
  // depend on which models ran before it on the same VM.
  std::vector<std::size_t> runs(alone.size(), 0);
  for (int round = 0; round < 2; ++round)
    for (const std::size_t m : order) {
      // Each solo VM holds a one-model program, hence model index 0 there.
      const auto want = run_model(solo[m], 0, m, runs[m]);
      const auto got = run_model(vm, m, m, runs[m]);
      ++runs[m];
      // runs[m] has already been incremented, so the reported run number counts from 1.
      EXPECT_EQ(got, want) << what << ": model " << m << " run " << runs[m];
      // Guards against both sides failing alike, since two empty vectors would compare equal.
      EXPECT_FALSE(want.empty());
    }
}

// One placement of the three models. maps[i] gives, for each core of model i's program, the
// combined core it lands on; `cores` is the size of the combined program.
struct Scenario {
  const char* what;
  std::size_t cores;
  std::vector<std::vector<std::size_t>> maps;
};

TEST(AppendProgram, ModelsKeepTheirOutputsOnDisjointAndSharedCores) {
  const auto hw = config(4);
  const std::vector<Program<>> alone = {
      model(hw, {.weight_seed = 1.0f, .bias = 0.5f, .clamp = {-4.0f, 4.0f, false}}),
      // Same weights (shared on a shared core), another bias and clamp.
      model(hw, {.weight_seed = 1.0f, .bias = -1.0f, .clamp = {-2.0f, 3.0f, false}}),
      // Two cores, with the same bias and clamp as the first.
      model(hw, {.weight_seed = 0.5f, .bias = 0.5f, .clamp = {-4.0f, 4.0f, false}, .square_first = true}),
  };
  // Disjoint: model 2's cores go to 3 and 2, so nothing is shared. Shared: models 0 and 1 both
  // compute on core 1, and model 2 squares there while its product runs on core 0. One core pair:
  // all three products run on core 0, where model 2's bias 0.5 equals model 0's.
  const Scenario scenarios[] = {
      {"disjoint cores", 4, {{0}, {1}, {3, 2}}},
      {"shared cores", 2, {{1}, {1}, {1, 0}}},
      {"everything on one core pair", 2, {{0}, {0}, {1, 0}}},
  };
  for (const Scenario& s : scenarios) {
    // Each scenario starts from an empty program of its own core count and appends the three
    // models in order.
    Program<> combined = Program<>::empty(config(s.cores));
    for (std::size_t i = 0; i < alone.size(); ++i) {
      const auto r = combined.append_program_mut(s.maps[i], alone[i]);
      ASSERT_TRUE(r) << s.what << ": " << r.error().message();
    }
    ASSERT_EQ(combined.model_instructions.size(), 3u);
    ASSERT_EQ(combined.metadata.models_metadata.size(), 3u);
    std::size_t markers = 0;
    // After three appends, exactly one setup_done mark may remain among the setup input
    // instructions.
    for (const auto& i : combined.setup.input_instrs) markers += i.setup_done;
    EXPECT_EQ(markers, 1u) << s.what;
    expect_same_outputs(combined, alone, {0, 1, 2}, s.what);
    expect_same_outputs(combined, alone, {2, 0, 1, 1}, s.what);
    expect_same_outputs(combined, alone, {1, 2, 2, 0}, s.what);
  }
}

TEST(AppendProgram, SharesEqualWeightsBiasesAndClamps) {
  const auto hw = config(1);
  const auto a = model(hw, {.weight_seed = 1.0f, .bias = 0.5f, .clamp = {-4.0f, 4.0f, false}});
  const auto b = model(hw, {.weight_seed = 1.0f, .bias = 0.5f, .clamp = {-4.0f, 4.0f, false}});
  const auto c = model(hw, {.weight_seed = 2.0f, .bias = 1.5f, .clamp = {NaN, 4.0f, false}});
  Program<> combined = Program<>::empty(hw);
  // All three go to core 0. a and b are identical; c differs in weights, bias and clamp.
  for (const auto* p : {&a, &b, &c}) ASSERT_TRUE(combined.append_program_mut({0}, *p));
  const auto& core = combined.cores[0];
  // a and b share everything; c adds its weight block, its bias and its
  // clamp (a NaN bound never equals anything). Only the clamps that
  // instructions use are carried over.
  EXPECT_EQ(core.weight_blocks.size(), 2u);
  EXPECT_EQ(core.clamps.size(), 2u);
  // Biases 0.5 and 1.5, then the ephemeral result accumulators overlaid at 2.
  ASSERT_EQ(core.accum_blocks.size(), 2u);
  // Reads the first compute instruction on core 0 of model m, which is its MxV product.
  const auto mxv = [&](std::size_t m) { return *combined.model_instructions[m].core_instrs[0][0].compute_op.get_if<MxV>(); };
  EXPECT_EQ(mxv(0).weight_addr, 0u);
  EXPECT_EQ(mxv(1).weight_addr, 0u);
  EXPECT_EQ(mxv(2).weight_addr, 1u);
  EXPECT_EQ(mxv(1).accumulate_with, 0u);
  EXPECT_EQ(mxv(2).accumulate_with, 1u);
  // Each program has one bias address with its result just above it. a and b leave new_bias at 1;
  // c adds a bias group, so new_bias and ephemeral_start become 2. Both a's result (address 1, at
  // nc = 1) and c's result then move to 1 − 1 + 2 = 2.
  for (std::size_t m = 0; m < 3; ++m) EXPECT_EQ(mxv(m).accumulate_into, 2u) << m;
  EXPECT_EQ(combined.model_instructions[1].core_instrs[0][0].clamp, 0u);
  EXPECT_EQ(combined.model_instructions[2].core_instrs[0][0].clamp, 1u);
  // Appending c again adds another NaN clamp, nothing else.
  ASSERT_TRUE(combined.append_program_mut({0}, c));
  EXPECT_EQ(combined.cores[0].clamps.size(), 3u);
  EXPECT_EQ(combined.cores[0].weight_blocks.size(), 2u);
}

TEST(AppendProgram, ResourceFailuresLeaveTheProgramAsItWas) {
  struct Case {
    const char* what;
    void (*limit)(hw::config::HwConfig&);
    AllocationError error;
  };
  // Accumulators: the first model leaves its bias at 0 and its result at 1. The second model's
  // bias 2.5 is new, so new_bias is 2 and the core needs 2 + 1 = 3 addresses against a depth of 2.
  const Case cases[] = {
      {"weights", [](hw::config::HwConfig& h) { h.weight_store_depth = 1; }, {.kind = Kind::CombiningWeightsError}},
      {"accumulators", [](hw::config::HwConfig& h) { h.accum_store_depth = 2; },
       {.kind = Kind::AccumulatorOverflowError, .limit = 2, .required = 3}},
      {"tensor RAM", [](hw::config::HwConfig& h) { h.tensor_ram_depth = 16; }, {.kind = Kind::CombiningTensorsError}},
      {"descriptors", [](hw::config::HwConfig& h) { h.tensor_descriptor_count = 1; },
       {.kind = Kind::InsufficientTensorDescriptors, .max_tensor_descriptors = 1, .required_tensor_descriptors = 2}},
  };
  for (const Case& c : cases) {
    auto hw = config(2);
    c.limit(hw);
    auto first = model(hw, {.weight_seed = 1.0f, .bias = 0.5f, .clamp = {-4.0f, 4.0f, false}});
    auto second = model(hw, {.weight_seed = 3.0f, .bias = 2.5f, .clamp = {-4.0f, 4.0f, false}});
    // Descriptors of mark 2 are never shared.
    if (c.error.kind == Kind::CombiningTensorsError) second.cores[0].tensor_descriptors[0] = {0, 9, 2};
    // Changing only the mark makes the two descriptors unpairable, so the merged table needs 2
    // rows against a count of 1.
    if (c.error.kind == Kind::InsufficientTensorDescriptors) second.cores[0].tensor_descriptors[0].kind = 2;
    Program<> combined = Program<>::empty(hw);
    ASSERT_TRUE(combined.append_program_mut({0}, first)) << c.what;
    // Encoded bytes before the failing append, compared afterwards to show nothing changed.
    const auto before = saved(combined);
    const auto r = combined.append_program_mut({0}, second);
    ASSERT_FALSE(r) << c.what;
    // Resource errors carry an AllocationError payload, whose kind and counts are compared as a
    // whole.
    const auto* e = r.error().payload<AllocationError>();
    ASSERT_NE(e, nullptr) << c.what << ": " << r.error().message();
    EXPECT_EQ(*e, c.error) << c.what << ": " << r.error().message();
    EXPECT_EQ(saved(combined), before) << c.what;
    // Another mapping fits.
    ASSERT_TRUE(combined.append_program_mut({1}, second)) << c.what;
    expect_same_outputs(combined, {first, second}, {1, 0}, c.what);
  }
}

// The sub-program's first core is merged (descriptors, clamps) before its
// second core runs out of weight store: still nothing of the combined program
// may have changed.
TEST(AppendProgram, FailureOnALaterCoreChangesNothing) {
  auto hw = config(2);
  // One weight-store entry per core. Each model's weights sit only on its second core.
  hw.weight_store_depth = 1;
  const auto first = model(hw, {.weight_seed = 1.0f, .clamp = {-4.0f, 4.0f, false}, .square_first = true});
  const auto second = model(hw, {.weight_seed = 3.0f, .clamp = {-1.0f, 1.0f, false}, .square_first = true});
  Program<> combined = Program<>::empty(hw);
  ASSERT_TRUE(combined.append_program_mut({0, 1}, first));
  const auto before = saved(combined);
  // The same mapping puts the second model's weights on combined core 1, which is already full.
  const auto r = combined.append_program_mut({0, 1}, second);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().payload<AllocationError>(), nullptr) << r.error().message();
  EXPECT_EQ(r.error().payload<AllocationError>()->kind, Kind::CombiningWeightsError);
  EXPECT_EQ(saved(combined), before);
  // Its second core on the combined core without weights fits.
  ASSERT_TRUE(combined.append_program_mut({1, 0}, second)) << r.error().message();
  expect_same_outputs(combined, {first, second}, {1, 0, 1}, "rotated");
}

TEST(AppendProgram, FullClampTableIsAnErrorThatChangesNothing) {
  auto hw = config(1);
  // Room for one clamp. The second model's bounds differ, so its clamp cannot be shared.
  hw.clamp_store_depth = 1;
  const auto first = model(hw, {.clamp = {-4.0f, 4.0f, false}});
  const auto second = model(hw, {.clamp = {-1.0f, 1.0f, false}});
  Program<> combined = Program<>::empty(hw);
  ASSERT_TRUE(combined.append_program_mut({0}, first));
  const auto before = saved(combined);
  const auto r = combined.append_program_mut({0}, second);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "adding clamp would exceed clamp store depth on core 0");
  // Unlike the resource errors, this one carries no AllocationError payload, only a message naming
  // the core.
  EXPECT_EQ(r.error().payload<AllocationError>(), nullptr);
  EXPECT_EQ(saved(combined), before);
}

TEST(AppendProgram, CheckedCallsFailBeforeAnyChange) {
  const auto hw = config(4);
  // A two-core program, plus copies that differ from it in metadata version or in the hardware
  // configuration they record.
  const auto two_core = model(hw, {.square_first = true});
  auto newer = two_core;
  newer.metadata.version.patch += 1;
  auto bigger = two_core;
  bigger.metadata.hw_config.weight_store_depth = hw.weight_store_depth + 1;
  struct Case {
    std::vector<std::size_t> map;
    const Program<>* sub;
    std::string message;
  };
  // Cases: a map shorter than the sub-program's core count, a core used twice, a core past the
  // combined count, a different version, and a different recorded configuration. Each message is
  // compared exactly.
  const Case cases[] = {
      {{0}, &two_core, "sub_program_core_to_combined_program_core should specify all core mappings for the sub-program"},
      {{0, 0}, &two_core, "sub_program_core_to_combined_program_core should not contain duplicate core mappings"},
      {{0, 5}, &two_core, "Core id 5 out of range for combined program with 4 cores"},
      {{0, 1}, &newer, "Program version mismatch: got 28.0.2 and 28.0.3"},
      {{0, 1}, &bigger, "when combining programs"},
  };
  for (const Case& c : cases) {
    Program<> combined = Program<>::empty(hw);
    // The combined program already holds one model on core 2, so the byte comparison covers a
    // non-empty program.
    ASSERT_TRUE(combined.append_program_mut({2}, model(hw, {})));
    const auto before = saved(combined);
    const auto r = combined.append_program_mut(c.map, *c.sub);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(saved(combined), before) << c.message;
  }
}

// ---------------------------------------------------------------------------
// Per-core merges on bare programs: one core, one model phase whose compute
// instructions are given directly.

WeightBlockType<float> tiny_block(float v) { return bf16_block({v}); }

// A one-model compute program for per-core merge tests. Core 0 gets one single-value weight block
// per entry of `blocks`, in order, plus a default clamp and the given compute instructions. It
// also gets one weight-writing instruction per address in `dynamic`, which marks those addresses
// as filled at run time.
Program<> bare(const hw::config::HwConfig& hw, std::vector<float> blocks, std::vector<CoreInstr<TI>> instrs,
               std::vector<std::size_t> dynamic = {}) {
  Program<> p = Program<>::empty(hw);
  ModelMetadata m;
  m.model_type.kind = ModelType::Compute{};
  p.metadata.models_metadata.push_back(m);
  p.model_instructions.push_back(PhaseInstructions<>::create(hw.num_cores));
  for (float v : blocks) p.cores[0].weight_blocks.push_back(tiny_block(v));
  p.cores[0].clamps.push_back(ClampConfig{});
  p.model_instructions[0].core_instrs[0] = std::move(instrs);
  for (std::size_t a : dynamic) {
    WriteInstr<TI> w;
    w.write_weights = true;
    w.weight_addr = a;
    p.model_instructions[0].write_instrs[0].push_back(w);
  }
  return p;
}

// An MxV reading `len` weight entries from `addr`. With incr, addr..addr+len−1 forms the run the
// append must place.
CoreInstr<TI> weight_read(std::size_t addr, std::size_t len, bool incr = true) {
  MxV m;
  m.weight_addr = addr;
  m.incr_weight_addr = incr;
  CoreInstr<TI> c;
  c.len = len;
  c.compute_op = m;
  c.output_tag = hw::instr::tag::Tag::absent(len);
  return c;
}

TEST(CombineWeights, RunsFindBitEqualRunsOrArePlacedFresh) {
  struct Case {
    const char* what;
    std::vector<float> combined;
    std::vector<std::size_t> combined_dynamic;
    std::vector<float> sub;
    std::vector<std::size_t> sub_dynamic;
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // start, length
    std::vector<std::size_t> want;                           // combined address per run
    std::size_t added;
  };
  // The {1, 2, 3} run matches only at 7..9; address 2 also holds 1 but is followed by 5. In the
  // dynamic cases a matching range written at run time is not shared, so two fresh blocks follow
  // the two held. The last case's two reads start at 4 with lengths 1 and 3, and both map to 5,
  // where {1, 2, 3} is held. Unread sub-program blocks are not carried over.
  const Case cases[] = {
      {"one block equal to address 3", {9, 8, 7, 5, 6}, {}, {5}, {}, {{0, 1}}, {3}, 0},
      {"-0.0 is not 0.0", {0.0f}, {}, {-0.0f}, {}, {{0, 1}}, {1}, 1},
      {"only 7, 8, 9 hold the whole run", {0, 0, 1, 5, 0, 0, 0, 1, 2, 3}, {}, {1, 2, 3}, {}, {{0, 3}}, {7}, 0},
      {"a dynamic address of the combined core", {1, 2}, {1}, {1, 2}, {}, {{0, 2}}, {2}, 2},
      {"a dynamic address of the sub-program", {1, 2}, {}, {1, 2}, {0}, {{0, 2}}, {2}, 2},
      {"the longest run from one start", {4, 4, 4, 4, 4, 1, 2, 3}, {}, {0, 0, 0, 0, 1, 2, 3},
       {}, {{4, 1}, {4, 3}}, {5, 5}, 0},
  };
  for (const Case& c : cases) {
    const auto hw = config(1);
    std::vector<CoreInstr<TI>> reads;
    for (const auto& [a, r] : c.runs) reads.push_back(weight_read(a, r));
    Program<> combined = bare(hw, c.combined, {}, c.combined_dynamic);
    ASSERT_TRUE(combined.append_program_mut({0}, bare(hw, c.sub, reads, c.sub_dynamic))) << c.what;
    // The combined core grows only by the blocks placed fresh.
    EXPECT_EQ(combined.cores[0].weight_blocks.size(), c.combined.size() + c.added) << c.what;
    const auto& got = combined.model_instructions.back().core_instrs[0];
    for (std::size_t i = 0; i < c.want.size(); ++i)
      EXPECT_EQ(got.at(i).compute_op.get_if<MxV>()->weight_addr, c.want[i]) << c.what << ", run " << i;
  }
}

// A run filled at run time is placed fresh; the writes that fill it must
// move with it, keeping their offsets in the run.
TEST(CombineWeights, DynamicWeightWritesFollowTheirRun) {
  const auto hw = config(1);
  Program<> combined = bare(hw, {1, 2, 3}, {});
  // The sub-program statically reads {5} at 0, and reads {1, 2} at 1..2, where both addresses are
  // written at run time.
  const auto r = combined.append_program_mut({0}, bare(hw, {5, 1, 2}, {weight_read(0, 1), weight_read(1, 2)}, {1, 2}));
  ASSERT_TRUE(r) << r.error().message();
  const auto& phase = combined.model_instructions.back();
  // The static run {5} goes to 3; the dynamic run {1, 2} is not shared with
  // the equal blocks at 0 and 1 but placed at 4.
  EXPECT_EQ(phase.core_instrs[0][1].compute_op.get_if<MxV>()->weight_addr, 4u);
  ASSERT_EQ(phase.write_instrs[0].size(), 2u);
  // Each write keeps its offset in the run: sub-program addresses 1 and 2 become 4 and 5.
  EXPECT_EQ(phase.write_instrs[0][0].weight_addr, 4u);
  EXPECT_EQ(phase.write_instrs[0][1].weight_addr, 5u);
}

// In fp8 mode a weight-store entry holds two blocks: n blocks from the first
// or the second half of an entry read (n + 1) / 2 or n / 2 + 1 entries.
TEST(CombineWeights, Fp8RunsCountEntriesNotBlocks) {
  struct Case {
    std::size_t start, blocks;
    bool odd;
    std::size_t want_address, added;
  };
  // Not odd means the first half, so (n + 1) / 2 entries: 4 blocks give 2 and 2 blocks give 1. Odd
  // means n / 2 + 1 entries: 3 blocks give 2. In the third case entry 0 holds 9 in the sub-program
  // but 5 in the combined core, so entries 0 and 1 are placed fresh at 3.
  const Case cases[] = {
      {1, 3, true, 1, 0},   // entries 1 and 2, found where they are
      {1, 4, false, 1, 0},  // entries 1 and 2
      {0, 3, true, 3, 2},   // entries 0 and 1 (9 is not held): placed fresh after the 3 held
      {2, 2, false, 2, 0},  // entry 2 alone
  };
  for (const Case& c : cases) {
    const auto hw = config(1);
    CoreInstr<TI> read = weight_read(c.start, c.blocks);
    read.compute_op.get_if<MxV>()->fp8_mode = true;
    read.compute_op.get_if<MxV>()->fp8_odd = c.odd;
    Program<> combined = bare(hw, {5, 6, 7}, {});
    const auto r = combined.append_program_mut({0}, bare(hw, {9, 6, 7}, {read}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(combined.cores[0].weight_blocks.size(), 3 + c.added) << c.start << " " << c.blocks;
    const auto* m = combined.model_instructions.back().core_instrs[0][0].compute_op.get_if<MxV>();
    EXPECT_EQ(m->weight_addr, c.want_address) << c.start << " " << c.blocks;
    // The half selector is carried over unchanged along with the new address.
    EXPECT_EQ(m->fp8_odd, c.odd);
  }
}

TEST(CombineWeights, WeightStoreDepthCountsFreshBlocks) {
  auto hw = config(1);
  hw.weight_store_depth = 12;
  const std::vector<float> ten(10, 7.0f);
  // Ten held blocks and a depth of 12: two fresh blocks fit at 10 and 11, while three would need
  // 13.
  for (const std::size_t fresh : {2u, 3u}) {
    Program<> combined = bare(hw, ten, {});
    const std::vector<float> sub(fresh, 1.0f);
    const auto r = combined.append_program_mut({0}, bare(hw, sub, {weight_read(0, fresh)}));
    if (fresh == 2) {
      ASSERT_TRUE(r);
      EXPECT_EQ(combined.model_instructions.back().core_instrs[0][0].compute_op.get_if<MxV>()->weight_addr, 10u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Weight RAM depth exceeded in combining\n");
    }
  }
}

// An MxV over one fixed weight entry that uses `len` cell states from `cell` upward. Programs
// built with blocks {1} share that entry, so only the cell states differ.
CoreInstr<TI> lstm_read(std::size_t cell, std::size_t len) {
  CoreInstr<TI> c = weight_read(0, 1, false);
  c.len = len;
  c.output_tag = hw::instr::tag::Tag::absent(len);
  hw::instr::LstmInstr l;
  l.cell_state_addr = cell;
  l.incr_cell_state = true;
  c.compute_op.get_if<MxV>()->lstm_inst = l;
  return c;
}

TEST(CombineCellStates, MovedPastTheCombinedCoreOrFail) {
  for (const std::size_t depth : {16u, 15u}) {
    auto hw = config(1);
    hw.cell_state_depth = depth;
    // The combined program uses cell states 0..9 and the sub-program uses 2..5. Moved past the
    // combined core's ten, they become 12..15, which needs depth 16, so depth 15 fails.
    Program<> combined = bare(hw, {1}, {lstm_read(0, 10)});
    const auto r = combined.append_program_mut({0}, bare(hw, {1}, {lstm_read(2, 4)}));
    if (depth == 16) {
      ASSERT_TRUE(r);
      EXPECT_EQ(combined.model_instructions[1].core_instrs[0][0].compute_op.get_if<MxV>()->lstm_inst->cell_state_addr,
                12u);
      // The combined program's own cell-state addresses are not moved.
      EXPECT_EQ(combined.model_instructions[0].core_instrs[0][0].compute_op.get_if<MxV>()->lstm_inst->cell_state_addr,
                0u);
    } else {
      ASSERT_FALSE(r);
      ASSERT_NE(r.error().payload<AllocationError>(), nullptr);
      EXPECT_EQ(r.error().payload<AllocationError>()->kind, Kind::CombiningCellStateError);
    }
  }
}

// An activation table with identity saturation at both ends and the given lookup values; equal
// values give equal tables.
hw::paf::PafConfig table(std::vector<float> lut) {
  return hw::paf::PafConfig::with_lut(hw::paf::PafSaturation::Identity(), hw::paf::PafSaturation::Identity(),
                                      std::move(lut), 0);
}

// A pointwise step on a zero input that applies activation table i, so the test can read back each
// instruction's index.
CoreInstr<TI> paf_use(std::uint32_t i) {
  CoreInstr<TI> c;
  c.compute_op = hw::instr::compute_op::Pointwise<TI>{InputRead<TI>::Zeros(), hw::instr::PointwiseOp::Paf(i), false};
  c.output_tag = hw::instr::tag::Tag::absent(1);
  return c;
}

TEST(CombinePafs, EqualTablesAreSharedNewOnesAppended) {
  const auto tanh_like = table({0.5f, 0.25f});
  const auto sigmoid_like = table({0.75f, 1.0f});
  const auto third = table({2.0f, 4.0f});
  // With three slots, the sub-program's tables (sigmoid_like, a separately built copy of
  // tanh_like, third) get indices 1, 0 and 2: the copy is found at 0 and the other two are
  // appended. With two slots, two new tables would make three, so the append fails and the table
  // keeps its single entry.
  for (const std::size_t num_paf : {3u, 2u}) {
    auto hw = config(1);
    hw.num_paf = num_paf;
    Program<> combined = bare(hw, {1}, {paf_use(0)});
    combined.cores[0].paf_configs.push_back(hw::paf::PafConfigEntry::owned(tanh_like));
    Program<> sub = bare(hw, {1}, {paf_use(0), paf_use(1), paf_use(2)});
    // The same entries built apart are the same table.
    for (const auto& t : {sigmoid_like, table({0.5f, 0.25f}), third})
      sub.cores[0].paf_configs.push_back(hw::paf::PafConfigEntry::owned(t));
    const auto r = combined.append_program_mut({0}, sub);
    if (num_paf == 2) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Activation function count exceeded in combining\n");
      EXPECT_EQ(combined.cores[0].paf_configs.size(), 1u);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(combined.cores[0].paf_configs.size(), 3u);
    EXPECT_EQ(combined.cores[0].paf_configs[1]->lut, sigmoid_like.lut);
    EXPECT_EQ(combined.cores[0].paf_configs[2]->lut, third.lut);
    std::vector<std::uint32_t> used;
    for (const auto& i : combined.model_instructions[1].core_instrs[0])
      used.push_back(i.compute_op.get_if<hw::instr::compute_op::Pointwise<TI>>()->op.paf_index());
    EXPECT_EQ(used, (std::vector<std::uint32_t>{1, 0, 2}));
  }
}

// ---------------------------------------------------------------------------
// Model order

ModelMetadata compute_model(std::optional<std::size_t> reset, std::string name) {
  ModelMetadata m;
  m.name = std::move(name);
  // The optional value is the index of this model's state-reset model.
  m.model_type.kind = ModelType::Compute{reset};
  return m;
}
ModelMetadata reset_model(std::string name) {
  ModelMetadata m;
  m.name = std::move(name);
  m.model_type.kind = ModelType::StateReset{};
  return m;
}

// A program with the given models, each phase told apart by its host
// transfer count.
Program<> with_models(std::vector<ModelMetadata> models) {
  // A one-core program whose phase i has i + 1 host transfer instructions, so after reordering
  // each phase can be matched to its model by that count.
  Program<> p = Program<>::empty(config(1));
  for (std::size_t i = 0; i < models.size(); ++i) {
    p.model_instructions.push_back(PhaseInstructions<>::create(1));
    p.model_instructions.back().io_instrs.resize(i + 1);
  }
  p.metadata.models_metadata = std::move(models);
  return p;
}

// Renders each model as its name, then "->" and its reset model's index if it has one, then "/"
// and the transfer count of the phase at the same position, which shows whether phases moved with
// their metadata.
std::vector<std::string> names(const Program<>& p) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < p.metadata.models_metadata.size(); ++i) {
    const auto& m = p.metadata.models_metadata[i];
    std::string s = *m.name;
    if (const auto* c = std::get_if<ModelType::Compute>(&m.model_type.kind))
      if (c->state_reset_model_model_index) s += fmt::format("->{}", *c->state_reset_model_model_index);
    s += fmt::format("/{}", p.model_instructions[i].io_instrs.size());
    out.push_back(s);
  }
  return out;
}

TEST(SortModels, ComputeModelsFirstWithResetIndexesFollowing) {
  Program<> p = with_models({reset_model("R"), compute_model(0, "C")});
  // R and C swap places. C's reset index 0 becomes R's new position 1, and C keeps its
  // two-transfer phase.
  p.sort_compute_models_first();
  EXPECT_EQ(names(p), (std::vector<std::string>{"C->1/2", "R/1"}));

  Program<> combined = with_models({compute_model(1, "A"), reset_model("RA")});
  const Program<> sub = with_models({compute_model(1, "B"), reset_model("RB")});
  // The append puts B after A and both reset models after them, so B's reset index 1 becomes 3 and
  // A's index 1 becomes 2.
  ASSERT_TRUE(combined.append_program_mut({0}, sub));
  EXPECT_EQ(names(combined), (std::vector<std::string>{"A->2/1", "B->3/1", "RA/2", "RB/2"}));
}

}  // namespace
}  // namespace quarn2_compiler_core::program::combining
