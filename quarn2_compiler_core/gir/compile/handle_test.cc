#include "quarn2_compiler_core/gir/compile/handle.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/rewriter.h"
#include "quarn2_compiler_core/gir/test_builder.h"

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
  f.add(layers::Pointwise{{x, x}, PointwiseOp::Add, f.act()}, 3);
  f.output({y}, 2);
  return f;
}

TEST(HandleGir, KeepsMeaningAndRewritesInPlace) {
  for (HandleGirOptions options : {HandleGirOptions{false, false}, HandleGirOptions{true, true}}) {
    GirFixture f = small_network();
    Gir handled = f.gir;
    const auto generation = handled.graph.generation;
    handle(handled, f.config(), options);
    EXPECT_GT(handled.graph.generation, generation);
    EXPECT_EQ(handled.graph.nodes.size(), 3u) << "the dead node is pruned";
    test_support::expect_same_meaning(f.gir, handled, f.config());
  }
}

TEST(HandleGir, AllocatedGraphsStopAtTheFirstGuard) {
  GirFixture f = small_network();
  f.gir.graph.nodes[1].core = GirCore::compute(0);
  EXPECT_STOP(handle(f.gir, f.config(), {}), "Transformation should not be run after allocation");
  // Input, Unneeded and Unallocated nodes do not count.
  GirFixture g = small_network();
  g.gir.graph.nodes[0].core = GirCore::input();
  g.gir.graph.nodes[3].core = GirCore::unneeded();
  handle(g.gir, g.config(), {});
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
    f.gir.graph.nodes[1].meta.core_partition = c.partition;  // the MxV; config has 4 cores
    if (*c.error == '\0') {
      handle(f.gir, f.config(), {});
    } else {
      EXPECT_STOP(handle(f.gir, f.config(), {}), c.error);
    }
  }
}

TEST(HandleGir, FixedPointRoundCap) {
  const auto changes_for = [](std::size_t rounds) {
    return [rounds, calls = std::size_t{0}]() mutable { return ++calls <= rounds; };
  };
  // Changed by the 999th round, not by the 1000th: fine.
  run_to_fixed_point(changes_for(999), 1000);
  EXPECT_STOP(run_to_fixed_point(changes_for(1000), 1000),
              "internal compiler error: too many iterations - probably in an infinite loop");
  // Without a cap any number of rounds runs.
  run_to_fixed_point(changes_for(5000), std::nullopt);
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::compile
