/*
 * Tests the pipeline entry point `handle` and its loop helper on small fixture networks and on a
 * stateful network lowered from the TIR. Each test builds its network fresh, since `handle`
 * rewrites the GIR in place. Meaning is always checked against an untouched copy of the same
 * graph. Other tests cover the first allocation guard stopping an allocated graph, the closing
 * metadata check on core partitions, and exactly when the round cap of `run_to_fixed_point` fires.
 */
#include "quarn2_compiler_core/gir/compile/handle.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/from_tir/from_tir.h"
#include "quarn2_compiler_core/gir/model/rewriter.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"
#include "quarn2_compiler_core/tir/test_support.h"

namespace quarn2_compiler_core::gir::compile {
namespace {

using test_support::AF;
using test_support::GirFixture;

// x -> MxV -> output, plus a dead Pointwise nothing reads.
GirFixture small_network() {
  GirFixture f(4);
  test_support::RandomValues v;
  const Id x = f.input(3);
  const Id y = f.mxv(x, v.matrix(2, 3), f.bias({0.5f, -1}));
  // Nothing reads this node, so it gives the pipeline's prunes something to remove.
  f.add(layers::Pointwise{{x, x}, PointwiseOp::Add, f.act()}, 3);
  f.output({y}, 2);
  return f;
}

TEST(HandleGir, KeepsMeaningAndRewritesInPlace) {
  for (HandleGirOptions options : {HandleGirOptions{false, false}, HandleGirOptions{true, true}}) {
    GirFixture f = small_network();
    Gir handled = f.gir;
    // Saved so the test can see that the in-place rewrite advanced the graph's generation.
    const auto generation = handled.graph.generation;
    handle(handled, f.config(), options);
    EXPECT_GT(handled.graph.generation, generation);
    // Only the dead Pointwise goes; the input, product and output all survive the passes.
    EXPECT_EQ(handled.graph.nodes.size(), 3u) << "the dead node is pruned";
    test_support::expect_same_meaning(f.gir, handled, f.config());
  }
}

TEST(HandleGir, AllocatedGraphsStopAtTheFirstGuard) {
  GirFixture f = small_network();
  // A compute core on the product counts as allocated, so the first guard stops the run.
  f.gir.graph.nodes[1].core = GirCore::compute(0);
  EXPECT_STOP(handle(f.gir, f.config(), {}), "Transformation should not be run after allocation");
  // Input, Unneeded and Unallocated nodes do not count.
  GirFixture g = small_network();
  // These three kinds of core pass every guard, so this handle call runs to the end.
  g.gir.graph.nodes[0].core = GirCore::input();
  g.gir.graph.nodes[3].core = GirCore::unneeded();
  handle(g.gir, g.config(), {});
  // `f` still holds its compute core after the stop, so the internal guard refuses it too, with
  // its own lowercase wording.
  EXPECT_STOP(rewriter::check_not_allocated(f.gir, rewriter::kGuardInternal),
              "internal compiler error: transformation should not be run after allocation");
}

TEST(HandleGir, MetadataCheckAtTheEnd) {
  const struct {
    std::vector<std::size_t> partition;
    const char* error;  // empty: passes
  } cases[] = {
      {{}, "internal compiler error: invalid metadata after gir passes\nCore partition is empty"},
      {{0, 4}, "internal compiler error: invalid metadata after gir passes\nCore in partition 4 exceeds config limit 4"},
      {{0, 3}, ""},
  };
  for (const auto& c : cases) {
    GirFixture f = small_network();
    // The product's partition is read only by the closing metadata check. With 4 cores, {0, 4}
    // names a core past the limit, while {0, 3} stays in range.
    f.gir.graph.nodes[1].meta.core_partition = c.partition;  // the MxV; config has 4 cores
    // An empty message marks a case that must finish without stopping.
    if (*c.error == '\0') {
      handle(f.gir, f.config(), {});
    } else {
      EXPECT_STOP(handle(f.gir, f.config(), {}), c.error);
    }
  }
}

TEST(HandleGir, FixedPointRoundCap) {
  const auto changes_for = [](std::size_t rounds) {
    // Reports a change on the first `rounds` calls and none after, so the loop makes `rounds` + 1
    // calls.
    return [rounds, calls = std::size_t{0}]() mutable { return ++calls <= rounds; };
  };
  // Changed by the 999th round, not by the 1000th: fine.
  run_to_fixed_point(changes_for(999), 1000);
  EXPECT_STOP(run_to_fixed_point(changes_for(1000), 1000),
              "internal compiler error: too many iterations - probably in an infinite loop");
  // Without a cap any number of rounds runs.
  run_to_fixed_point(changes_for(5000), std::nullopt);
}

// A lowered network with state, LSTMs, constants and biased products keeps
// its meaning through the whole pipeline, timestep after timestep.
TEST(HandleGir, LoweredStatefulNetworkKeepsItsMeaning) {
  namespace tl = tir::layers;
  using tir::test_support::kBf16;
  using tir::test_support::vec;
  using TPw = tir::PointwiseOp;
  for (const auto& [options, block_size] : {std::pair{HandleGirOptions{false, false}, std::size_t{4}},
                                            std::pair{HandleGirOptions{true, true}, std::size_t{4}},
                                            std::pair{HandleGirOptions{true, false}, std::size_t{8}}}) {
    SCOPED_TRACE(block_size);
    // Seeded from the block size, so each configuration draws its own matrices.
    test_support::RandomValues v(static_cast<std::uint32_t>(block_size));
    auto matrix = [&](std::size_t r, std::size_t c) { return tir::SharedMatrix(v.matrix(r, c)); };
    tir::test_support::Builder b;
    const Id x = b.input(2);
    std::size_t outputs = 0;
    auto out = [&](Id id) { b.output({id}, outputs++, kBf16); };
    const Id buf = b.add(tl::SeqBuffer{3, {}, std::nullopt, x, kBf16});
    const Id newest = b.add(tl::SeqIndex{buf, 0, kBf16});
    const Id middle = b.add(tl::SeqIndex{buf, 1, kBf16});
    const Id oldest = b.add(tl::SeqIndex{buf, 2, kBf16});
    out(b.add(tl::Conv1d{{matrix(2, 2), matrix(2, 2), matrix(2, 2)}, precision::WeightPrecision::Bf16,
                         vec({0.5f, -0.5f}), {oldest, middle, newest}, 1}));
    // Work on earlier timesteps only.
    out(b.add(tl::Linear{matrix(2, 2), precision::WeightPrecision::Bf16, vec({1, -1}), oldest}));
    const Id c = b.add(tl::Constant{vec({1, 2})});
    out(b.add(tl::Pointwise{TPw::add(kBf16), {x, b.add(tl::Pointwise{TPw::mul(kBf16), {c, c}})}}));
    out(b.add(tl::Lstm{x, precision::WeightPrecision::Bf16, matrix(8, 2), vec(v.vector(8)), matrix(8, 2),
                       vec(v.vector(8)), vec({}), nnir::CellStateTag{0}, vec({0.5f, -0.25f}), vec({1, -1})}));
    const Id hidden = b.add(tl::TimestepInput{0, nd::Array<float>({1, 1}, {0}), kBf16});
    const Id cell = b.add(tl::LstmCell{{x, hidden}, precision::WeightPrecision::Bf16, matrix(4, 2), std::nullopt,
                                       matrix(4, 1), vec(v.vector(4)), nnir::CellStateTag{1}, true});
    b.add(tl::TimestepOutput{cell, 0, kBf16});
    out(cell);
    const tir::TIR t = std::move(b.tir).infer_activation_dims();
    auto lowered = from_tir(t, block_size, 8);
    ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
    Gir handled = *lowered;
    const hw::config::HwConfig config = hw::config::HwConfig::ip_core(4, block_size);
    handle(handled, config, options);
    // Six timesteps fill the three-deep buffer, so the oldest entry holds real inputs, and the
    // states are carried several times.
    test_support::expect_same_meaning(*lowered, handled, config, 6, 1e-4f);
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::compile
