/*
 * Checks that only Constants read directly by an Output get a Noop copy, by listing the kinds each
 * Output reads after the pass and checking that the graph still computes the same values.
 */
#include "quarn2_compiler_core/gir/passes/4_states/insert_output_constant_noops.h"

#include <gtest/gtest.h>

#include "quarn2_compiler_core/gir/model/test_builder.h"

namespace quarn2_compiler_core::gir {
namespace {

using test_support::GirFixture;
using LD = LayerDiscriminants;

// The kinds an Output reads, after the pass, with a Noop shown as
// "Noop(<kind of its input>)".
std::vector<std::string> output_reads(const Gir& g) {
  std::vector<std::string> out;
  for (const Node& n : g.graph.nodes) {
    if (n.layer.kind() != LD::Output) continue;
    for (Id i : n.input_ids()) {
      const Node& src = g.graph[i];
      std::string s(name(src.layer.kind()));
      // A Noop has one input, so its first input id names the node it copies.
      if (src.layer.kind() == LD::Noop) s += "(" + std::string(name(g.graph[src.input_ids()[0]].layer.kind())) + ")";
      out.push_back(s);
    }
  }
  return out;
}

TEST(InsertOutputConstantNoops, OnlyConstantsReadByOutputsAreCopied) {
  GirFixture f;
  test_support::RandomValues v;
  const Id x = f.input(5);
  const Id k = f.add(layers::Constant{f.act(), v.vector(7)}, 7);
  const Id sum = f.add(layers::Pointwise{{x, x}, PointwiseOp::Add, f.act()}, 5);
  // This Constant is read only by a Pointwise, so it is left alone; the expected reads show the
  // Pointwise, not a copy.
  const Id used = f.add(layers::Constant{f.act(), v.vector(5)}, 5);
  const Id p = f.add(layers::Pointwise{{sum, used}, PointwiseOp::Mul, f.act()}, 5);
  f.output({x, k, p}, 17);
  // Each edge from k to an Output gets its own Noop, so k shows up as Noop(Constant) twice; 17 is
  // 5 + 7 + 5 values.
  f.output({k}, 7);
  Gir g = f.gir;
  insert_output_constant_noops(g);
  EXPECT_EQ(output_reads(g), (std::vector<std::string>{"Input", "Noop(Constant)", "Pointwise", "Noop(Constant)"}));
  test_support::expect_same_meaning(f.gir, g, f.config());
}

}  // namespace
}  // namespace quarn2_compiler_core::gir
