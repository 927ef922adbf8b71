// The unweave of LayerNorm and RMSNorm.
#include <random>

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/nnir_eval_test_support.h"
#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave_test_support.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace unweave_test_support;
using namespace layers;
using eval_test_support::random_array;

// This is the expected text of the input node, Id(0), holding runs · len elements, followed by one
// Slice per lane, Id(1) to Id(runs), where lane k is cut as [k·len, (k+1)·len). For runs 2 and len
// 4 the cuts are [0, 4) and [4, 8).
std::string input_and_runs(std::size_t runs, std::size_t len) {
  std::string out =
      fmt::format("Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [{}] \n", runs * len);
  for (std::size_t k = 0; k < runs; ++k)
    out += fmt::format(
        "Id({}) - Slice(slice: Slice {{ begin: {}, end: {} }}, axis: 0, input: Id(0), activation_precision: Bf16) - "
        "[{}] \n",
        k + 1, k * len, (k + 1) * len, len);
  return out;
}

// This is the expected text of a Concat, Id(id), that joins the count consecutive ids starting at
// first along dim into len elements.
std::string concat(std::size_t id, std::size_t first, std::size_t count, std::size_t dim, std::size_t len) {
  std::string ids;
  for (std::size_t k = 0; k < count; ++k) ids += fmt::format("{}Id({})", k ? ", " : "", first + k);
  return fmt::format("Id({}) - Concat(dim: {}, inputs: [{}], activation_precision: Bf16) - [{}] \n", id, dim, ids, len);
}

// A LayerNorm (weighted when `affine`) or RMSNorm vector node.
std::string norm(bool rms, std::size_t id, std::size_t input, std::size_t len, bool affine) {
  // Weights print as their shape only, so an affine LayerNorm shows the same Some([len]) for both
  // weight and bias.
  const std::string w = affine ? fmt::format("Some([{}])", len) : "None";
  if (rms)
    return fmt::format("Id({}) - RMSNorm(normalized_shape: [{}], weight: {}, epsilon: 1e-5, input: Id({})) - [{}] \n",
                       id, len, w, input, len);
  return fmt::format(
      "Id({}) - LayerNorm(normalized_shape: [{}], weight: {}, bias: {}, epsilon: 1e-5, input: Id({})) - [{}] \n", id,
      len, w, w, input, len);
}

// This is the expected text of count Slices, numbered from Id(first), that cut Id(of) into
// consecutive pieces of len elements each.
std::string pieces(std::size_t first, std::size_t of, std::size_t count, std::size_t len) {
  std::string out;
  for (std::size_t k = 0; k < count; ++k)
    out += fmt::format(
        "Id({}) - Slice(slice: Slice {{ begin: {}, end: {} }}, axis: 0, input: Id({}), activation_precision: Bf16) - "
        "[{}] \n",
        first + k, k * len, (k + 1) * len, of, len);
  return out;
}

// This is the expected text of the Output, Id(id), which concatenates count vectors along axis 0
// into count · len elements.
std::string output(std::size_t id, std::size_t first, std::size_t count, std::size_t len) {
  std::string ids;
  for (std::size_t k = 0; k < count; ++k) ids += fmt::format("{}Id({})", k ? ", " : "", first + k);
  return fmt::format(
      "Id({}) - Output(model_output_index: 0, concat_dim: 0, inputs: [{}], activation_precision: Bf16) - [{}] \n", id,
      ids, count * len);
}

// The network is input → norm → output. When affine is set, the weight is all 2.0 and the bias all
// 0.5, both in the normalised shape, so the unweave must flatten them to the joined length.
NNIR norm_net(bool rms, Shape input, Shape normalized, bool affine) {
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, input, kBf16);
  std::optional<Array> w, b;
  if (affine) {
    w = Array::full(normalized, 2.0f);
    b = Array::full(normalized, 0.5f);
  }
  rewrite_test_support::output(
      net, {rms ? add(net, RMSNorm{normalized, w, 1e-5f, x}) : add(net, LayerNorm{normalized, w, b, 1e-5f, x})});
  return net;
}

TEST(UnweaveNorm, PerVectorNetworks) {
  struct Case {
    const char* name;
    NNIR net;
    std::size_t d;
    std::string expected;
  };
  std::vector<Case> cases;
  // [2, 4, 8] normalised over [4, 8] has 2 · 4 = 8 lanes of 8, Id(1) to Id(8). Two groups of four
  // are joined into 32-element vectors Id(9) and Id(10), normalised as Id(11) and Id(12), cut into
  // Id(13) to Id(20), and output as Id(21).
  for (bool rms : {false, true}) {
    cases.push_back({"over the data dimension alone: one norm per vector", norm_net(rms, {2, 4}, {4}, true), 1,
                     input_and_runs(2, 4) + norm(rms, 3, 1, 4, true) + norm(rms, 4, 2, 4, true) + output(5, 3, 2, 4)});
    // Groups of four vectors joined along the group axis (1, not 0), then
    // cut back into vectors.
    cases.push_back({"over two axes", norm_net(rms, {2, 4, 8}, {4, 8}, true), 2,
                     input_and_runs(8, 8) + concat(9, 1, 4, 1, 32) + concat(10, 5, 4, 1, 32) +
                         norm(rms, 11, 9, 32, true) + norm(rms, 12, 10, 32, true) + pieces(13, 11, 4, 8) +
                         pieces(17, 12, 4, 8) + output(21, 13, 8, 8)});
    // [4, 8] normalised over all of itself has no outer axes, so its single group is joined along
    // axis 0 by one Concat, Id(5), and weights print as None.
    cases.push_back({"without outer axes, without weights", norm_net(rms, {4, 8}, {4, 8}, false), 1,
                     input_and_runs(4, 8) + concat(5, 1, 4, 0, 32) + norm(rms, 6, 5, 32, false) + pieces(7, 6, 4, 8) +
                         output(11, 7, 4, 8)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three entries are d, so the input, the norm and the output share one data dimension.
    EXPECT_EQ(unweaved_text(c.net, {c.d, c.d, c.d}), c.expected);
  }
}

TEST(UnweaveNorm, WeightAndBiasAreFlattenedInRowMajorOrder) {
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {2, 3}, kBf16);
  const Array w({2, 3}, {1, 2, 3, 4, 5, 6}), b({2, 3}, {-1, -2, -3, -4, -5, -6});
  rewrite_test_support::output(net, {add(net, LayerNorm{{2, 3}, w, b, 1e-3f, x})});
  // With data dimension 1, [2, 3] splits into two lanes of 3 (nodes 1 and 2) joined by a Concat
  // (node 3). Node 4 is therefore the vector LayerNorm, whose 6-element weight and bias must read
  // the [2, 3] arrays row by row.
  const NNIR out = net.unweave_internal(dims_by_index(net, {1, 1, 1}));
  const auto& n = std::get<LayerNorm>(out.graph.nodes[4].layer);
  EXPECT_EQ(n.weight, Array::vector({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(n.bias, Array::vector({-1, -2, -3, -4, -5, -6}));
  // Epsilon is copied unchanged.
  EXPECT_EQ(n.epsilon, 1e-3f);
}

TEST(UnweaveNorm, BrokenNetworksStop) {
  struct Case {
    const char* name;
    Layer norm;
    std::size_t d;
    const char* message;
  };
  // Against input [2, 4, 8] normalised over [4, 8] with d = 2, the joined length is 32. A [4, 7]
  // weight has 28 elements and the bias has 33, so both stop.
  const Case cases[] = {
      {"a weight of the wrong size", LayerNorm{{4, 8}, Array::zeros({4, 7}), std::nullopt, 1e-5f, {}}, 2,
       "called `Result::unwrap()` on an `Err` value"},
      {"a bias of the wrong size", LayerNorm{{4, 8}, std::nullopt, Array::zeros({33}), 1e-5f, {}}, 2,
       "called `Result::unwrap()` on an `Err` value"},
      {"the data dimension not last", RMSNorm{{4, 8}, std::nullopt, 1e-5f, {}}, 1,
       "called `Result::unwrap()` on an `Err` value"},
      {"no normalised axes", RMSNorm{{}, std::nullopt, 1e-5f, {}}, 2, "index out of bounds"},
      {"more normalised axes than the input has", RMSNorm{{1, 2, 4, 8}, std::nullopt, 1e-5f, {}}, 2,
       "index out of bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    Layer norm = c.norm;
    // Each case is built with an empty input, which is pointed here at the [2, 4, 8] model input.
    norm.input_ids_mut()[0] = net.add_model_input(std::nullopt, {2, 4, 8}, kBf16);
    rewrite_test_support::output(net, {raw(net, norm, {2, 4, 8})});
    // With d = 1, the 16 lanes fail the check outer · group = 2 · 4 = 8. An empty normalised
    // shape, and four axes against the input's three, both fail the bounds checks.
    EXPECT_STOP(net.unweave_internal(dims_by_index(net, {c.d, c.d, c.d})), c.message);
  }
}

TEST(UnweaveNorm, NormsKeepTheirValues) {
  struct Case {
    const char* name;
    bool rms;
    Shape input, normalized;
  };
  const Case cases[] = {
      {"layer norm over two axes", false, {2, 4, 8}, {4, 8}},
      {"layer norm over the data dimension", false, {3, 8}, {8}},
      {"rms norm over three axes", true, {2, 3, 5}, {2, 3, 5}},
      {"rms norm over the data dimension", true, {3, 8}, {8}},
  };
  // A fixed seed keeps the random weights the same on every run.
  std::mt19937 rng(41);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    const Id x = net.add_model_input("x", c.input, kBf16);
    const Array w = random_array(rng, c.normalized), b = random_array(rng, c.normalized);
    const Id n = c.rms ? add(net, RMSNorm{c.normalized, w, 1e-5f, x}, "norm")
                       : add(net, LayerNorm{c.normalized, w, b, 1e-5f, x}, "norm");
    rewrite_test_support::output(net, {add(net, Pointwise{tir::PointwiseOp::tanh(), {n, n}})});
    const Unweaved u = prepare_and_unweave(net);
    eval_test_support::expect_same_outputs(u.before, u.dims, u.after, 2);
    // The weights taken out of the vector norms afterwards change nothing.
    NNIR bare = u.after;
    bare.handle_layernorm();
    eval_test_support::expect_same_outputs(u.before, u.dims, bare, 2);
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
