/*
 * Tests the naive round-robin allocator, first on hand-built graphs and then on networks lowered
 * from TIR. Net builds graphs in the state the allocator receives: input on the input side, output
 * unneeded, the rest unallocated. config gives a small hardware setup whose block size of 4 keeps
 * the byte figures easy to check, and single fields are shrunk to force one kind of refusal. The
 * tests cover cursor movement, preset cores, per-core verdict labels, the failure-report figures
 * and text, interruption, and a stateful network on two cores.
 */
#include "quarn2_compiler_core/gir/allocation/naive_allocator.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/compile/handle.h"
#include "quarn2_compiler_core/gir/from_tir/from_tir.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"
#include "quarn2_compiler_core/interrupt.h"
#include "quarn2_compiler_core/tir/test_support.h"

namespace quarn2_compiler_core::gir::allocation {
namespace {

using precision::WeightPrecision;
using test_support::GirFixture;

// Block size 4 makes a tensor row 8 bytes and a weight block 32 bytes. Each test changes only the
// depths it needs to run out.
hw::config::HwConfig config(std::size_t num_cores) {
  hw::config::HwConfig c;
  c.num_cores = num_cores;
  c.block_size = 4;
  c.tensor_ram_depth = 64;
  c.tensor_descriptor_count = 8;
  c.weight_store_depth = 8;
  c.cell_state_depth = 8;
  return c;
}

// A network in the state the allocators receive it: the model input on the
// input side, the output unneeded, everything between unallocated.
struct Net {
  GirFixture f;
  Id x;
  std::vector<Id> compute;

  explicit Net(std::size_t width = 4) {
    x = f.input(width);
    f.gir.graph.index_mut(x).core = GirCore::input();
  }
  Id mxv(Id in, float v, std::size_t rows = 4, WeightPrecision p = WeightPrecision::Bf16) {
    // The weight has `rows` rows and as many columns as the input has elements, every entry v; at
    // block size 4, a 4 × 4 weight is one block.
    const std::size_t cols = f.gir.graph[in].output_features.unwrap_activation().num_elements;
    const Id id = f.add(layers::MxV{mxv::MxVMode::standard_buffer_only(in),
                                    f.weight(nd::Array<float>({rows, cols}, std::vector<float>(rows * cols, v)), p),
                                    {}, f.act()},
                        rows);
    compute.push_back(id);
    return id;
  }
  Id lstm_sum(std::vector<Id> inputs, std::uint64_t cs) {
    // The Sum takes its width from the first input and carries an LSTM post-op on cell state `cs`.
    const std::size_t n = f.gir.graph[inputs.front()].output_features.unwrap_activation().num_elements;
    const Id id = f.add(layers::Sum{std::move(inputs), f.act(), {}, LstmPostOp{GirCellStateId{cs}, false}}, n);
    compute.push_back(id);
    return id;
  }
  void finish(std::vector<Id> outputs) {
    std::size_t n = 0;
    // The output's width is the sum of its inputs' widths.
    for (Id o : outputs) n += f.gir.graph[o].output_features.unwrap_activation().num_elements;
    const Id out = f.output(std::move(outputs), n);
    f.gir.graph.index_mut(out).core = GirCore::unneeded();
  }
  std::size_t core_of(Id id) const {
    const GirCore& c = f.gir.graph[id].core;
    // A node that is not on a compute core is recorded as a failure, but its core_id is still
    // returned.
    EXPECT_TRUE(c.is_compute()) << id.debug();
    return c.core_id;
  }
};

const AllocationError& allocation_error(const std::expected<AllocationResult, CompileError>& got) {
  static const AllocationError none = AllocationError::CombiningPafError{};
  EXPECT_FALSE(got.has_value());
  // On success, or on an error that is not an allocation error, a fixed CombiningPafError is
  // returned so callers can still compare against something; the EXPECT_FALSE above records the
  // failure.
  if (got.has_value() || got.error().allocation_error() == nullptr) return none;
  return *got.error().allocation_error();
}

std::vector<std::string> core_labels(const AllocationError& e) {
  const auto* r = e.get_if<AllocationError::InsufficientComputeCoreRAM>();
  EXPECT_NE(r, nullptr) << e.debug();
  // Another error kind yields an empty list, so the comparison in the caller fails visibly.
  return r ? r->resource_exceeded_per_core : std::vector<std::string>{};
}

TEST(NaiveAllocator, EmptyGraphFinalisesAtOnce) {
  Gir gir;
  const auto got = naive_round_robin_allocator(gir, config(3), true);
  ASSERT_TRUE(got.has_value());
  // Even with no nodes there is one core allocation per configured core, and no output buffers.
  EXPECT_EQ(got->core_allocations.size(), 3u);
  EXPECT_TRUE(got->output_core_allocations.buffer_to_type.empty());
}

// The cursor stays on the core that accepted the last node and moves on
// only when a core refuses.
TEST(NaiveAllocator, CursorStaysUntilACoreRefuses) {
  Net n;
  const Id a = n.mxv(n.x, 1), b = n.mxv(n.x, 2), c = n.mxv(n.x, 3);
  n.finish({a, b, c});
  auto hw = config(4);
  const auto wide = [&] {
    // Each run works on a copy, so both runs start from the same unallocated graph.
    Net copy = n;
    EXPECT_TRUE(naive_round_robin_allocator(copy.f.gir, hw, true).has_value());
    return std::vector<std::size_t>{copy.core_of(a), copy.core_of(b), copy.core_of(c)};
  };
  // Each 4 × 4 weight is one block and a core holds 8, so all three nodes stay on core 0.
  EXPECT_EQ(wide(), (std::vector<std::size_t>{0, 0, 0}));
  hw.weight_store_depth = 1;  // one weight per core
  // Core 0 takes a and refuses b, so the cursor moves to 1; core 1 then refuses c, so the cursor
  // moves to 2.
  EXPECT_EQ(wide(), (std::vector<std::size_t>{0, 1, 2}));
}

// A preset core is the only one tried, and the cursor does not move for it.
TEST(NaiveAllocator, PresetCoreIsTriedAlone) {
  Net n;
  const Id a = n.mxv(n.x, 1), b = n.mxv(n.x, 2);
  n.finish({a, b});
  n.f.gir.graph.index_mut(a).core = GirCore::compute(2);
  auto hw = config(4);
  ASSERT_TRUE(naive_round_robin_allocator(n.f.gir, hw, true).has_value());
  EXPECT_EQ(n.core_of(a), 2u);
  // a is placed on its preset core 2 without moving the cursor, so b lands on core 0.
  EXPECT_EQ(n.core_of(b), 0u);

  Net m;
  const Id p = m.mxv(m.x, 1);
  m.finish({p});
  m.f.gir.graph.index_mut(p).core = GirCore::compute(1);
  hw.weight_store_depth = 0;
  // With no weight storage the preset core refuses, and that stops compilation instead of
  // returning an error.
  EXPECT_STOP((void)naive_round_robin_allocator(m.f.gir, hw, true),
              "internal compiler error: failed to allocate to specified core");
}

// A core outside a node's partition is never tried and reads "Disallowed";
// every verdict is about descriptors only when all cores say so.
TEST(NaiveAllocator, VerdictsOfEveryCore) {
  const struct {
    std::optional<std::vector<std::size_t>> partition;
    std::size_t weight_store_depth, descriptors;
    std::vector<std::string> labels;
  } cases[] = {
      {std::vector<std::size_t>{2}, 0, 8, {"Disallowed", "Disallowed", "WeightRAM", "Disallowed"}},
      {std::vector<std::size_t>{}, 8, 8, {"Disallowed", "Disallowed", "Disallowed", "Disallowed"}},
      {std::vector<std::size_t>{0, 1, 3}, 8, 0,
       {"Tensor descriptors", "Tensor descriptors", "Disallowed", "Tensor descriptors"}},
  };
  for (const auto& c : cases) {
    Net n;
    const Id a = n.mxv(n.x, 1);
    n.finish({a});
    n.f.gir.graph.index_mut(a).meta.core_partition = c.partition;
    auto hw = config(4);
    hw.weight_store_depth = c.weight_store_depth;
    hw.tensor_descriptor_count = c.descriptors;
    hw.tensor_ram_depth = c.descriptors == 0 ? 0 : 64;  // only the exact test counts descriptors
    const Gir before = n.f.gir;
    const auto got = naive_round_robin_allocator(n.f.gir, hw, true);
    EXPECT_EQ(core_labels(allocation_error(got)), c.labels);
    // A failed allocation must leave every node's core as it was.
    EXPECT_TRUE(n.f.gir.graph.nodes == before.graph.nodes) << "a failed allocation wrote cores";
  }
}

TEST(NaiveAllocator, EveryCoreShortOfDescriptors) {
  Net n;
  const Id a = n.mxv(n.x, 1);
  n.finish({a});
  auto hw = config(2);
  hw.tensor_descriptor_count = 0;
  hw.tensor_ram_depth = 0;
  const auto got = naive_round_robin_allocator(n.f.gir, hw, true);
  // Both cores refuse for descriptors only, so the report is the descriptor one, taken from the
  // first verdict: 1 needed, 0 available.
  EXPECT_EQ(allocation_error(got).display(), "Insufficient Tensor descriptors\nTensor descriptors used: 1 / 0\n");
}

TEST(NaiveAllocator, InterruptBeforeAnyNode) {
  Net n;
  n.finish({n.mxv(n.x, 1)});
  const Gir before = n.f.gir;
  // The flag is set before the call, so the check at the first node returns an interrupt; it is
  // cleared afterwards so later tests are unaffected.
  INTERRUPT_FLAG = true;
  const auto got = naive_round_robin_allocator(n.f.gir, config(1), true);
  INTERRUPT_FLAG = false;
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is_interrupt());
  EXPECT_TRUE(n.f.gir.graph.nodes == before.graph.nodes);
}

// The figures of the failure report: every node this call had to place
// counts toward the tensor RAM, placed or not; only weights and cell states
// not yet on a core count, a cell state by the Sum's own elements.
TEST(NaiveAllocator, FailureReportFigures) {
  Net n(8);
  // With width 8 and block size 4, each 8 × 8 weight is 2 × 2 = 4 blocks; a and b use 8 of the 10,
  // so c's 4 blocks do not fit.
  const Id a = n.mxv(n.x, 1, 8), b = n.mxv(n.x, 2, 8);  // 2 x 2 blocks each
  const Id s = n.lstm_sum({a, b}, 0);                     // 8 elements: 4 x 8 / 4 = 8 units
  const Id c = n.mxv(s, 3, 8);                            // does not fit
  const Id d = n.mxv(c, 4, 4);                            // 1 x 2 blocks, never reached
  n.finish({d});
  auto hw = config(1);
  hw.weight_store_depth = 10;
  const auto got = naive_round_robin_allocator(n.f.gir, hw, true);
  const auto* r = allocation_error(got).get_if<AllocationError::InsufficientComputeCoreRAM>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->resource_exceeded_per_core, std::vector<std::string>{"WeightRAM"});
  // The report always lists 0 tensor-RAM rows per core; the weight figure is a's and b's 8 blocks.
  EXPECT_EQ(r->core_allocations_at_failure, (std::vector<AllocationMetrics>{{0, 8, 8}}));
  // Tensor rows: a, b, s, c 2 each, d 1; weights: c's 4 and d's 2 blocks;
  // the cell state is placed.
  EXPECT_EQ(r->required_extra_ram, (AllocationMetrics{9, 6, 0}));

  // Before the cell state has a core its Sum counts with its own 8 elements.
  Net m(8);
  const Id big = m.mxv(m.x, 1, 8);
  const Id t = m.lstm_sum({big}, 0);
  m.finish({t});
  hw.weight_store_depth = 1;
  const auto unplaced = naive_round_robin_allocator(m.f.gir, hw, true);
  const auto* u = allocation_error(unplaced).get_if<AllocationError::InsufficientComputeCoreRAM>();
  ASSERT_NE(u, nullptr);
  // Tensor: big and t take 2 rows each, giving 4. Weight: big's 4 blocks. Cell state: ceil(8 / 4)
  // = 2 for the Sum's own 8 elements.
  EXPECT_EQ(u->required_extra_ram, (AllocationMetrics{4, 4, 2}));
}

// Each resource that can run out, in a graph that lacks exactly that one.
TEST(NaiveAllocator, EachResourceRunsOut) {
  struct Case {
    const char* name;
    std::function<void(hw::config::HwConfig&)> shrink;
    bool check_tensor_ram;
    std::string text;
  };
  const std::string used = "Insufficient RAM in compute cores\nCore resources used at failure:\n";
  // In each case the graph is x -> a -> LSTM sum -> b, with 4 elements per node, so a, the sum and
  // b take one row each for the remaining 3. Each 4 × 4 weight is one 32 B block, and the cell
  // state of the 4-element Sum is ceil(4 / 4) = 1 unit when unplaced.
  const Case cases[] = {
      {"weights", [](auto& c) { c.weight_store_depth = 1; }, true,
       used + "Core 0 - could not allocate WeightRAM:\n"
              "  Tensor RAM: 0 / 64 (0 B / 512 B)\n"
              "  Weight RAM: 1 / 1 (32 B / 32 B)\n"
              "  Cell State RAM: 4 / 8 (8 B / 16 B)\n"
              "Remaining unallocated nodes require: \n"
              "  Tensor RAM: 3 (24 B), Weight RAM: 1 (32 B), Cell State RAM: 0 (0 B)\n\n"},
      {"cell state", [](auto& c) { c.cell_state_depth = 1; }, true,
       used + "Core 0 - could not allocate CellStateRAM:\n"
              "  Tensor RAM: 0 / 64 (0 B / 512 B)\n"
              "  Weight RAM: 1 / 8 (32 B / 256 B)\n"
              "  Cell State RAM: 0 / 1 (0 B / 2 B)\n"
              "Remaining unallocated nodes require: \n"
              "  Tensor RAM: 3 (24 B), Weight RAM: 1 (32 B), Cell State RAM: 1 (2 B)\n\n"},
      // The compute core holds x and a, one row each (b reads a through the sum).
      {"tensor RAM", [](auto& c) { c.tensor_ram_depth = 1; }, true,
       used + "Core 0 - could not allocate TensorRAM:\n"
              "  Tensor RAM: 0 / 1 (0 B / 8 B)\n"
              "  Weight RAM: 1 / 8 (32 B / 256 B)\n"
              "  Cell State RAM: 4 / 8 (8 B / 16 B)\n"
              "Remaining unallocated nodes require: \n"
              "  Tensor RAM: 3 (24 B), Weight RAM: 1 (32 B), Cell State RAM: 0 (0 B)\n\n"},
      {"tensor RAM, quick", [](auto& c) { c.tensor_ram_depth = 1; }, false,
       "Resource exceeded in finalization:\nTensorRAM cannot exceed limit of 1 (current value: 0, attempted "
       "increase: 2)\n"},
      {"descriptors", [](auto& c) { c.tensor_descriptor_count = 1; }, true,
       "Insufficient Tensor descriptors\nTensor descriptors used: 2 / 1\n"},
      // The compute core holds x (one row), the output core x and a (two).
      {"output core", [](auto& c) { c.tensor_ram_depth = 1; }, false,
       "Insufficient Tensor RAM in output core\nRequired tensor RAM: 2 / 1\n"},
  };
  for (const Case& c : cases) {
    // x -> a; a -> LSTM sum -> b; output a and b.
    Net n;
    const Id a = n.mxv(n.x, 1);
    // This case outputs x and a directly and has no Sum.
    if (std::string_view(c.name) == "output core") {
      n.finish({n.x, a});
    } else {
      const Id s = n.lstm_sum({a}, 0);
      n.finish({a, n.mxv(s, 2)});
    }
    auto hw = config(1);
    Gir roomy = n.f.gir;
    // The same graph must succeed under the unshrunk config, so each failure comes from the single
    // field that shrink changes.
    ASSERT_TRUE(naive_round_robin_allocator(roomy, hw, c.check_tensor_ram).has_value()) << c.name;
    c.shrink(hw);
    const auto got = naive_round_robin_allocator(n.f.gir, hw, c.check_tensor_ram);
    const std::string text = allocation_error(got).display();
    EXPECT_EQ(text, c.text) << c.name;
  }
}

// A 256 -> 256 linear layer lowered and handled like a compiled network.
Gir linear_256() {
  namespace tl = tir::layers;
  tir::test_support::Builder b;
  const Id x = b.input(256);
  // A 256 × 256 weight with every entry 0.5.
  b.output({b.add(tl::Linear{tir::SharedMatrix(nd::Array<float>({256, 256}, std::vector<float>(256 * 256, 0.5f))),
                             WeightPrecision::Bf16, std::nullopt, x})});
  const tir::TIR t = std::move(b.tir).infer_activation_dims();
  auto gir = from_tir(t, 32, 8);
  EXPECT_TRUE(gir.has_value());
  return std::move(*gir);
}

TEST(NaiveAllocator, LinearNetworkOnOneCore) {
  auto hw = hw::config::HwConfig::ip_core(1, 32);
  Gir gir = linear_256();
  compile::handle(gir, hw, {});
  // The copy is allocated, leaving gir unplaced for the second run with fewer weight blocks.
  Gir copy = gir;
  const auto got = naive_round_robin_allocator(copy, hw, true);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  ASSERT_EQ(got->core_allocations.size(), 1u);
  EXPECT_FALSE(got->core_allocations[0].activation_features_and_timesteps.empty());
  EXPECT_EQ(got->output_core_allocations.activation_features_and_timesteps.size(), 1u);

  hw.weight_store_depth = 4;  // the layer needs 8 x 8 blocks
  const auto short_of_weights = naive_round_robin_allocator(gir, hw, true);
  // 8 rows of 32 elements at 2 bytes take 512 B; 64 blocks of 32 × 32 elements take 128 kiB.
  EXPECT_EQ(allocation_error(short_of_weights).display(),
            "Insufficient RAM in compute cores\n"
            "Core resources used at failure:\n"
            "Core 0 - could not allocate WeightRAM:\n"
            "  Tensor RAM: 0 / 4096 (0 B / 256.0 kiB)\n"
            "  Weight RAM: 0 / 4 (0 B / 8.0 kiB)\n"
            "  Cell State RAM: 0 / 512 (0 B / 8.0 kiB)\n"
            "Remaining unallocated nodes require: \n"
            "  Tensor RAM: 8 (512 B), Weight RAM: 64 (128.0 kiB), Cell State RAM: 0 (0 B)\n\n");
}

// A network with state: sequence buffers, a stored accumulator with
// non-zero initial values, and two LSTM cells.
Gir stateful_network() {
  namespace tl = tir::layers;
  using tir::test_support::kBf16;
  using tir::test_support::vec;
  using TPw = tir::PointwiseOp;
  // Builds a shared r × c matrix with every entry v.
  auto m = [](std::size_t r, std::size_t c, float v) { return tir::SharedMatrix(nd::Array<float>({r, c}, std::vector<float>(r * c, v))); };
  tir::test_support::Builder b;
  const Id x = b.input(2);
  std::size_t outputs = 0;
  auto out = [&](Id id) { b.output({id}, outputs++); };
  const Id buf = b.add(tl::SeqBuffer{3, {}, std::nullopt, x, kBf16});
  out(b.add(tl::SeqIndex{buf, 2, kBf16}));
  const Id acc = b.add(tl::TimestepInput{0, nd::Array<float>({1, 2}, {10, 20}), kBf16});
  const Id sum = b.add(tl::Pointwise{TPw::add(kBf16), {acc, x}});
  b.add(tl::TimestepOutput{sum, 0, kBf16});
  out(sum);
  out(b.add(tl::Lstm{x, WeightPrecision::Bf16, m(8, 2, 0.5f), vec(std::vector<float>(8, 0.1f)), m(8, 2, 0.25f),
                     vec(std::vector<float>(8, 0.2f)), vec({}), nnir::CellStateTag{0}, vec({0.5f, -0.25f}),
                     vec({1, -1})}));
  const Id hidden = b.add(tl::TimestepInput{1, nd::Array<float>({1, 1}, {0}), kBf16});
  const Id cell = b.add(tl::LstmCell{{x, hidden}, WeightPrecision::Bf16, m(4, 2, 0.5f), std::nullopt, m(4, 1, 0.5f),
                                     vec(std::vector<float>(4, 0.1f)), nnir::CellStateTag{1}, true});
  b.add(tl::TimestepOutput{cell, 1, kBf16});
  out(cell);
  const tir::TIR t = std::move(b.tir).infer_activation_dims();
  auto gir = from_tir(t, 4, 8);
  EXPECT_TRUE(gir.has_value());
  return std::move(*gir);
}

TEST(NaiveAllocator, StatefulNetworkOnTwoCores) {
  const auto hw = hw::config::HwConfig::ip_core(2, 4);
  Gir gir = stateful_network();
  compile::handle(gir, hw, {});
  // The network must place both with and without the exact tensor-RAM test.
  for (const bool check : {true, false}) {
    Gir copy = gir;
    const auto got = naive_round_robin_allocator(copy, hw, check);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    // Both LSTM cell states, tags 0 and 1, must be given a core.
    EXPECT_EQ(got->cell_state_cores.size(), 2u);
    // The stored accumulator starts from its initial values 10, 20.
    bool seen = false;
    for (const auto& core : got->core_allocations)
      for (const auto& [b, values] : core.buffer_initial_values)
        for (const auto& v : values)
          if (v.values == ActivationInitialValues::constant({10, 20})) seen = true;
    EXPECT_TRUE(seen) << got->debug();
    // Nodes left unallocated after placement are set to unneeded, so none should remain
    // Unallocated.
    for (const Node& node : copy.graph.nodes) EXPECT_NE(node.core.kind, GirCore::Kind::Unallocated);
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::allocation
