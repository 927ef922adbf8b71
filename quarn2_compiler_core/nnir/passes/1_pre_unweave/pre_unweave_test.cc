/*
 * Tests the pre-unweave rewrites one at a time and as the combined step. Each rewrite test builds
 * a small network from model inputs, unary Pointwise ops and outputs, keeps a copy, applies the
 * rewrite, checks the new nodes by position, name, metadata and shape, and compares values with
 * expect_equivalent. The activation-function tests run handle_activation_functions over a table of
 * op lists and table limits and match the exact error text. The step tests check that the input
 * network is untouched, that every kind of rewrite happened, that tracing and input and output
 * metadata carry over, and that the activation limit ends the step.
 */
#include <gtest/gtest.h>

#include <bit>

#include "base/testing.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/nnir/model/equivalence_test_support.h"
#include "quarn2_compiler_core/nnir/model/nnir_eval_test_support.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"
#include "quarn2_compiler_core/trace_points.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace layers;
using equivalence_test_support::expect_equivalent;
using tir::PointwiseOp;

// A Pointwise always has two inputs, so a one-input op is given x twice.
Id unary(NNIR& net, PointwiseOp op, Id x, std::optional<std::string> name = std::nullopt, NodeMeta meta = {}) {
  return add(net, Pointwise{op, {x, x}}, std::move(name), std::move(meta));
}

std::size_t count_op(const NNIR& net, PointwiseOp::Kind kind) {
  std::size_t n = 0;
  for (const Node& node : net.graph.nodes)
    if (const auto* p = node.layer.get_if<Pointwise>(); p != nullptr && p->op.kind() == kind) ++n;
  return n;
}

hw::config::HwConfig with_tables(std::size_t num_paf) {
  // Only the number of activation-function tables varies between cases.
  hw::config::HwConfig hw = hw::config::HwConfig::ip_core(1, 16);
  hw.num_paf = num_paf;
  return hw;
}

// ---- Division ----

TEST(RewriteDiv, DivisionsBecomeProductsWithReciprocalsOfTheSameValue) {
  NNIR net;
  const Id a = net.add_model_input(std::nullopt, {2, 3}, kF32);
  const Id b = net.add_model_input(std::nullopt, {2, 3}, kF32);
  const Id c = net.add_model_input(std::nullopt, {2, 3}, kF32);
  const Id d = net.add_model_input(std::nullopt, {2, 3}, kF32);
  const Id q = add(net, Pointwise{PointwiseOp::div(), {a, b}}, "q", cores({1}));
  const Id w = add(net, WhereCmp{PointwiseOp::div(), {a, b, c, d}}, "w", cores({0}));
  // A division by a reciprocal: the double reciprocal stays for a later pass.
  const Id r = unary(net, PointwiseOp::recip(), b);
  const Id qr = add(net, Pointwise{PointwiseOp::div(), {a, r}});
  output(net, {q});
  output(net, {w});
  output(net, {qr});
  const NNIR before = net;
  // The rewrite must produce a graph of a newer generation.
  const std::uint64_t generation = net.graph.generation;
  net.rewrite_div();

  EXPECT_GT(net.graph.generation, generation);
  EXPECT_EQ(count_op(net, PointwiseOp::Kind::Div), 0u);
  // Ids 0 to 3 are inputs, so q's rewrite lands at 4 (Recip of b) and 5 (the product).
  const Node& mul = net.graph.nodes[5];
  const Node& recip = net.graph.nodes[4];
  EXPECT_EQ(std::get<Pointwise>(recip.layer),
            (Pointwise{PointwiseOp::recip(), {net.graph.id_at(1), net.graph.id_at(1)}}));
  EXPECT_EQ(std::get<Pointwise>(mul.layer),
            (Pointwise{PointwiseOp::mul(kBf16), {net.graph.id_at(0), net.graph.id_at(4)}}));
  for (const Node* n : {&recip, &mul}) {
    EXPECT_EQ(n->name, "q");
    EXPECT_EQ(n->meta, cores({1}));
    EXPECT_EQ(n->dim, (Shape{2, 3}));
  }
  // The WhereCmp keeps its passed-through inputs and reads the reciprocal
  // second.
  EXPECT_EQ(std::get<WhereCmp>(net.graph.nodes[7].layer),
            (WhereCmp{PointwiseOp::mul(kBf16),
                      {net.graph.id_at(0), net.graph.id_at(6), net.graph.id_at(2), net.graph.id_at(3)}}));
  EXPECT_EQ(net.graph.nodes[6].name, "w");
  EXPECT_EQ(net.graph.nodes[7].meta, cores({0}));
  // Recip(b), then the division by it: Recip(Recip(b)) · a.
  const Node& outer = net.graph.nodes[9];
  EXPECT_EQ(std::get<Pointwise>(outer.layer),
            (Pointwise{PointwiseOp::recip(), {net.graph.id_at(8), net.graph.id_at(8)}}));
  EXPECT_EQ(net.graph.size(), before.graph.size() + 3);
  expect_equivalent(before, net);
}

// The divisor {3} is broadcast against a {2, 3} dividend; each reciprocal must keep the divisor's
// own shape {3}, not the output's.
TEST(RewriteDiv, AReciprocalHasTheShapeOfABroadcastDivisor) {
  NNIR net;
  const Id a = net.add_model_input(std::nullopt, {2, 3}, kF32);
  const Id b = net.add_model_input(std::nullopt, {3}, kF32);
  output(net, {add(net, Pointwise{PointwiseOp::div(), {a, b}})});
  output(net, {add(net, WhereCmp{PointwiseOp::div(), {a, b, a, b}})});
  const NNIR before = net;
  net.rewrite_div();

  ASSERT_EQ(count_op(net, PointwiseOp::Kind::Div), 0u);
  std::size_t reciprocals = 0;
  for (const Node& n : net.graph.nodes) {
    const auto* p = n.layer.get_if<Pointwise>();
    if (p == nullptr || p->op.kind() != PointwiseOp::Kind::Recip) continue;
    ++reciprocals;
    EXPECT_EQ(n.dim, (Shape{3})) << n.display();
  }
  // One reciprocal for the Pointwise and one for the WhereCmp.
  EXPECT_EQ(reciprocals, 2u);
  expect_equivalent(before, net);
}

// ---- Activation functions ----

TEST(HandleActivationFunctions, CountsDistinctFunctionsAgainstTheTables) {
  struct Case {
    const char* name;
    std::vector<PointwiseOp> ops;
    std::size_t num_paf;
    std::optional<std::string> error;
  };
  std::vector<PointwiseOp> fifty_tanh(50, PointwiseOp::tanh());
  const Case cases[] = {
      {"exactly the limit", {PointwiseOp::tanh(), PointwiseOp::sigmoid()}, 2, std::nullopt},
      {"fifty Tanh count once", fifty_tanh, 1, std::nullopt},
      {"other ops need no table",
       {PointwiseOp::exp(kBf16), PointwiseOp::recip(), PointwiseOp::exp2(kF32)},
       0,
       std::nullopt},
      {"one more fails, listed in order",
       {PointwiseOp::silu(), PointwiseOp::tanh()},
       1,
       "Number of activation functions required (2) exceeds limit (1). "
       "Activation functions: Tanh, Silu"},
      {"both Gelu forms count",
       {PointwiseOp::gelu(true), PointwiseOp::gelu(false), PointwiseOp::gelu(true)},
       1,
       "Number of activation functions required (2) exceeds limit (1). "
       "Activation functions: Gelu, GeluApprox"},
      {"every function",
       {PointwiseOp::silu(), PointwiseOp::gelu(true), PointwiseOp::softplus(), PointwiseOp::gelu(false),
        PointwiseOp::sigmoid(), PointwiseOp::tanh()},
       5,
       "Number of activation functions required (6) exceeds limit (5). "
       "Activation functions: Tanh, Sigmoid, "
       "Softplus, Gelu, GeluApprox, Silu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    const Id x = net.add_model_input(std::nullopt, {4}, kBf16);
    // Every op reads x directly and has its own output.
    for (const PointwiseOp& op : c.ops) output(net, {unary(net, op, x)});
    const base::Result<void> r = net.handle_activation_functions(with_tables(c.num_paf));
    if (!c.error) {
      // A passing case has no error text to check.
      EXPECT_TRUE(r.has_value()) << r.error().long_form();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().long_form(), *c.error);
  }
}

TEST(HandleActivationFunctions, WhereCmpOperationsAreNotCounted) {
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {4}, kBf16);
  // Tanh inside a WhereCmp needs no table, so even zero tables pass.
  output(net, {add(net, WhereCmp{PointwiseOp::tanh(), {x, x, x, x}})});
  EXPECT_TRUE(net.handle_activation_functions(with_tables(0)).has_value());
}

// ---- Exponentials ----

TEST(RewriteExp, ExpBecomesExp2OfTheScaledInput) {
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {3, 4}, kF32);
  const Id e = unary(net, PointwiseOp::exp(kF32), x, "e", cores({2}));
  output(net, {unary(net, PointwiseOp::tanh(), e)});
  const NNIR before = net;
  net.rewrite_exp();

  // Input, scale constant, product, Exp2, Tanh and output.
  ASSERT_EQ(net.graph.size(), 6u);
  const Node& k = net.graph.nodes[1];
  const auto& constant = std::get<Constant>(k.layer);
  EXPECT_EQ(constant.data.shape(), (Shape{1}));
  // The scale is compared by bit pattern, so any change to the stored F32 value fails.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(constant.data.data()[0]), 0x3FB8AA3Bu);
  // The scale is stored as one value, with expanded_dim giving the full shape {3, 4}.
  EXPECT_EQ(constant.expanded_dim, (Shape{3, 4}));
  const Id kx = net.graph.id_at(1), m = net.graph.id_at(2);
  EXPECT_EQ(std::get<Pointwise>(net.graph.nodes[2].layer),
            (Pointwise{PointwiseOp::mul(kF32), {net.graph.id_at(0), kx}}));
  EXPECT_EQ(std::get<Pointwise>(net.graph.nodes[3].layer), (Pointwise{PointwiseOp::exp2(kF32), {m, m}}));
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(net.graph.nodes[i].name, "e");
    EXPECT_EQ(net.graph.nodes[i].dim, (Shape{3, 4}));
    EXPECT_EQ(net.graph.nodes[i].meta, cores({2}));
  }
  // The Tanh now reads the Exp2 result.
  EXPECT_EQ(net.graph.nodes[4].input_ids()[0], net.graph.id_at(3));
  expect_equivalent(before, net);
}

// ---- The whole step ----

TEST(NecessaryTransformsPreUnweave, RewritesEverythingAndKeepsTheValues) {
  std::mt19937 rng(9);
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {5, 3}, kF32);
  const Id y = net.add_model_input(std::nullopt, {3}, kF32);
  // A division that needs broadcasting, an exponential and a reverse Lstm.
  const Id q = add(net, Pointwise{PointwiseOp::div(), {x, y}}, "q");
  const Id e = unary(net, PointwiseOp::exp(kF32), q);
  Lstm l = eval_test_support::random_lstm<Lstm>(rng, 3, 2);
  l.input = e;
  l.reverse = true;
  output(net, {unary(net, PointwiseOp::sigmoid(), add(net, l, "lstm"))});
  net.graph.node_trace = NNIR::Graph::Trace(ml_graph::node_trace::NodeTrace<trace_points::TracePointIR>());
  // Every existing node is registered with no sources so the trace is active before the step.
  for (auto [id, node] : net.graph.iter()) net.graph.node_trace.add_sources(id, {});
  const std::string original = text(net);

  // Only Sigmoid needs a table here, well under four.
  const base::Result<NNIR> out = net.necessary_transforms_pre_unweave(with_tables(4));
  ASSERT_TRUE(out.has_value()) << out.error().long_form();
  // The step is const: the input network's text must not change.
  EXPECT_EQ(text(net), original);
  EXPECT_EQ(count_op(*out, PointwiseOp::Kind::Div), 0u);
  EXPECT_EQ(count_op(*out, PointwiseOp::Kind::Exp), 0u);
  EXPECT_EQ(count_op(*out, PointwiseOp::Kind::Exp2), 1u);
  // The single Recip comes from the division.
  EXPECT_EQ(count_op(*out, PointwiseOp::Kind::Recip), 1u);
  for (const Node& n : out->graph.nodes)
    if (const auto* f = n.layer.get_if<Lstm>()) {
      EXPECT_FALSE(f->reverse);
    }
  EXPECT_TRUE(out->graph.node_trace.is_tracing());
  EXPECT_EQ(out->inputs_metadata, net.inputs_metadata);
  EXPECT_EQ(out->outputs_metadata, net.outputs_metadata);
  expect_equivalent(net, *out);
}

TEST(NecessaryTransformsPreUnweave, ANetworkWithNothingToDoKeepsItsNodesUnderANewGeneration) {
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {4}, kBf16);
  output(net, {unary(net, PointwiseOp::tanh(), x)});
  const base::Result<NNIR> out = net.necessary_transforms_pre_unweave(with_tables(1));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(text(*out), text(net));
  // Even with nothing to rewrite, the returned graph has a newer generation.
  EXPECT_GT(out->graph.generation, net.graph.generation);
}

TEST(NecessaryTransformsPreUnweave, TooManyActivationFunctionsEndTheStep) {
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {4}, kBf16);
  output(net, {unary(net, PointwiseOp::tanh(), x)});
  // Two table functions against one table.
  output(net, {unary(net, PointwiseOp::silu(), x)});
  const base::Result<NNIR> out = net.necessary_transforms_pre_unweave(with_tables(1));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().long_form(),
            "Number of activation functions required (2) exceeds limit (1). "
            "Activation functions: Tanh, Silu");
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
