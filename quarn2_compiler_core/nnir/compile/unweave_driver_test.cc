/*
 * Checks the streaming validation and the unweave driver built on it. Each validation case puts
 * one layer after a [3, 5] input and a DropTimesteps after that, so every run has something to
 * refuse and the report shows which offender is found first. The driver cases build one small
 * network and check that unweave_optimised gives rank-one nodes with the same outputs and
 * metadata, the same text on every run, and before and after snapshots only when tracing is on,
 * with the caller's network left as it was.
 */
#include <functional>
#include <limits>

#include "base/testing.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/nnir/model/nnir_eval_test_support.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"
#include "quarn2_compiler_core/nnir/passes/2_data_dims/infer_data_dimensions.h"
#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave.h"
#include "quarn2_compiler_core/trace_points.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace layers;

// A NaN cell state is refused like a non-zero one, since NaN never compares equal to zero.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Only streaming_transform_required and the two initial states come from the arguments; the zero
// weights and other fields stay fixed, so a refusal in the cases can come only from those three.
Lstm lstm(Id x, bool streaming_transform_required, std::optional<Array> hidden, std::optional<Array> cell) {
  return Lstm{SharedArray(Array::zeros({8, 3})),
              SharedArray(Array::zeros({8, 2})),
              WeightPrecision::Bf16,
              {},
              {},
              false,
              false,
              streaming_transform_required,
              x,
              std::move(hidden),
              std::move(cell)};
}

// ---- Streaming validation ----

TEST(StreamingValidation, RefusesSequenceOnlyKindsAndLstmsItCannotRun) {
  // Only the start of each refusal is compared, so this shared prefix stops at the opening
  // bracket.
  const std::string docs = "Consider calling the streaming transform on your model (";
  struct Case {
    const char* name;
    std::function<Layer(Id)> layer;
    std::optional<std::string> message;  // the start of the refusal, or none when it passes
  };
  const Case cases[] = {
      {"Conv1d",
       [](Id x) {
         return Conv1d{SharedArray(Array::zeros({2, 3, 2})), WeightPrecision::Bf16, {}, 1, x, 1};
       },
       "encountered non-streaming node. " + docs},
      {"DropTimesteps",
       [](Id x) {
         return DropTimesteps{x, 1, 1, kBf16};
       },
       "encountered non-streaming node. " + docs},
      {"ScanIndex",
       [](Id x) {
         return ScanIndex{x, 0};
       },
       "encountered non-streaming node. " + docs},
      {"Lstm that needs the streaming transform", [](Id x) { return lstm(x, true, std::nullopt, std::nullopt); },
       "encountered streaming LSTM node. " + docs},
      {"Lstm with a non-zero cell state",
       [](Id x) {
         return lstm(x, false, std::nullopt, Array::vector({0, 1}));
       },
       "non-zero cell state initialization is not supported for non-streaming LSTMs"},
      {"Lstm with a NaN cell state",
       [](Id x) {
         // The NaN is in the first slot and the second is zero, so one non-zero-like entry is
         // enough to refuse.
         return lstm(x, false, std::nullopt, Array::vector({kNaN, 0}));
       },
       "non-zero cell state initialization is not supported for non-streaming LSTMs"},
      {"Lstm with a negative-zero cell state",
       [](Id x) {
         // Negative zero equals zero in a value comparison, so this cell state counts as zero and
         // the Lstm passes.
         return lstm(x, false, std::nullopt, Array::vector({-0.0f, -0.0f}));
       },
       std::nullopt},
      {"Lstm with a non-zero hidden state",
       [](Id x) {
         // A non-zero hidden state is accepted; only the cell state is checked.
         return lstm(x, false, Array::vector({1, 2}), std::nullopt);
       },
       std::nullopt},
      {"StreamingLstm",
       [](Id x) {
         return StreamingLstm{SharedArray(Array::zeros({8, 3})),
                              SharedArray(Array::zeros({8, 2})),
                              WeightPrecision::Bf16,
                              {},
                              {},
                              x,
                              std::nullopt,
                              std::nullopt,
                              Array::vector({1, 1})};
       },
       std::nullopt},
  };
  // Node 0 is the input and node 1 the layer under test, so the extra DropTimesteps is always node
  // 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    const Id x = net.add_model_input("x", {3, 5}, kBf16);
    const Id node = raw(net, c.layer(x), {3, 5});
    // A second offending node is never the one reported.
    raw(net, DropTimesteps{x, 1, 1, kBf16}, {3, 4});
    std::optional<transform_error::TransformNodeError> refused = infer_data_dimensions::validate_streaming_nnir(net);
    ASSERT_TRUE(refused.has_value());
    // A layer that passes leaves the DropTimesteps at node 2 as the only thing to refuse.
    if (!c.message) {
      EXPECT_EQ(refused->node, net.graph.id_at(2));
      continue;
    }
    EXPECT_EQ(refused->node, node);
    EXPECT_TRUE(refused->inputs.empty());
    // rfind with start 0 returns 0 only when the message begins with the expected text.
    EXPECT_EQ(refused->report.message().rfind(*c.message, 0), 0u) << refused->report.message();
  }
}

// The driver wraps the validator's refusal in a context line that names the node by id, label and
// kind, and keeps the validator's text as the root message.
TEST(StreamingValidation, TheDriverReportsTheNodeUnderItsLabel) {
  NNIR net;
  const Id x = net.add_model_input("x", {3, 5}, kBf16);
  const Id conv =
      raw(net, Conv1d{SharedArray(Array::zeros({2, 3, 2})), WeightPrecision::Bf16, {}, 1, x, 1}, {2, 4}, "conv");
  output(net, {conv});
  const base::Result<NNIR> out = net.unweave_optimised(hw::config::HwConfig::ip_core(1, 16), {});
  ASSERT_FALSE(out.has_value());
  // The conv is Id(1) because the model input took Id(0).
  EXPECT_EQ(out.error().message().rfind("streaming validation failed at node Id(1) : (conv) Conv1d(", 0), 0u)
      << out.error().long_form();
  EXPECT_EQ(out.error().root_message().rfind("encountered non-streaming node. Consider calling the streaming "
                                             "transform on your model (",
                                             0),
            0u);
}

// ---- The driver ----

NNIR mlp() {
  // Input [3, 8] goes through a Linear with [5, 8] weights of 0.25, is doubled, is transposed to
  // [5, 3], is clamped below at 0 and is transposed back. For an input row of all ones, each fc
  // value is 0.25 × 8 = 2 and each scaled value is 4.
  NNIR net;
  const Id x = net.add_model_input("x", {3, 8}, kBf16);
  const Id h = add(net, Linear{SharedArray(Array::full({5, 8}, 0.25f)), WeightPrecision::Bf16, std::nullopt, x}, "fc");
  const Id k = constant(net, Array::scalar(2.0f), {3, 5});
  const Id m = add(net, Pointwise{tir::PointwiseOp::mul(kBf16), {h, k}}, "scale");
  const Id t = add(net, Transpose{m, 0, 1, kBf16});
  output(net, {add(net, Transpose{add(net, Clamp{0.0f, std::nullopt, t, kBf16}), 0, 1, kBf16})});
  return net;
}

TEST(UnweaveDriver, GivesAVectorNetworkOfTheSameValues) {
  const NNIR net = mlp();
  const base::Result<NNIR> out = net.unweave_optimised(hw::config::HwConfig::ip_core(1, 16), {});
  ASSERT_TRUE(out.has_value()) << out.error().long_form();
  // After the unweave, every node holds a vector, so each dim has exactly one axis.
  for (const Node& node : out->graph.nodes) EXPECT_EQ(node.dim.size(), 1u) << node.display();
  // Outputs are compared using the original network's data dims, which are computed without
  // dynamic weights.
  eval_test_support::expect_same_outputs(net, *net.data_dims_map(false), *out, 2);
  EXPECT_EQ(out->inputs_metadata, net.inputs_metadata);
  EXPECT_EQ(out->outputs_metadata, net.outputs_metadata);
  // The driver turns no trace on when the caller's network had none.
  EXPECT_FALSE(out->graph.node_trace.is_tracing());
}

TEST(UnweaveDriver, TheSameNetworkGivesTheSameVectorNetwork) {
  const hw::config::HwConfig hw = hw::config::HwConfig::ip_core(1, 16);
  const base::Result<NNIR> a = mlp().unweave_optimised(hw, {});
  const base::Result<NNIR> b = mlp().unweave_optimised(hw, {});
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Two networks built separately must give identical text, so the passes may not depend on
  // anything that varies from run to run.
  EXPECT_EQ(text(*a), text(*b));
  EXPECT_EQ(a->graph.inputs.size(), b->graph.inputs.size());
  EXPECT_EQ(a->graph.outputs.size(), b->graph.outputs.size());
}

TEST(UnweaveDriver, RegistersSnapshotsAroundTheUnweaveWhenTracing) {
  NNIR net = mlp();
  // Tracing is turned on, and each node is given an entry with no sources, before the driver runs.
  net.graph.node_trace = NNIR::Graph::Trace(ml_graph::node_trace::NodeTrace<trace_points::TracePointIR>());
  for (auto [id, node] : net.graph.iter()) net.graph.node_trace.add_sources(id, {});
  const base::Result<NNIR> out = net.unweave_optimised(hw::config::HwConfig::ip_core(1, 16), {});
  ASSERT_TRUE(out.has_value()) << out.error().long_form();
  const auto& points = out->graph.node_trace.trace()->trace_points;
  ASSERT_TRUE(points.contains("before_unweave"));
  ASSERT_TRUE(points.contains("after_unweave"));
  const auto& before = std::get<NNIR>(points.at("before_unweave").information->value);
  const auto& after = std::get<NNIR>(points.at("after_unweave").information->value);
  // register_trace_point moves the trace out before copying the network, so neither snapshot
  // carries a trace of its own.
  EXPECT_FALSE(before.graph.node_trace.is_tracing());
  EXPECT_FALSE(after.graph.node_trace.is_tracing());
  // The first node is the [3, 8] input, which is still rank two before the unweave.
  EXPECT_TRUE(before.graph.nodes.front().dim.size() == 2);
  for (const Node& node : after.graph.nodes) EXPECT_EQ(node.dim.size(), 1u) << node.display();
  // unweave_optimised is const and works on copies, so the caller's trace gets no trace points.
  EXPECT_FALSE(net.graph.node_trace.trace()->trace_points.contains("before_unweave"));
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
