/*
 * Checks that the unweave keeps a network's values. A small network is built with the test-support
 * helpers and taken through the data-dimension pass and the unweave. expect_same_outputs then
 * compares the network before the unweave, with its dimension map, against the network after.
 */
#include "quarn2_compiler_core/nnir/unweave.h"

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/nnir_eval_test_support.h"
#include "quarn2_compiler_core/nnir/rewrite_test_support.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace layers;
using eval_test_support::expect_same_outputs;

const auto kAdd = tir::PointwiseOp::add(ActivationPrecision::Bf16);
const auto kMax = tir::PointwiseOp::max(ActivationPrecision::Bf16);

// Fills the shape with a rising ramp in from_fn's visiting order, so each weight differs: with the
// default scale 0.1 the values run -0.4, -0.3, -0.2 and so on.
Array iota(Shape shape, float scale = 0.1f) {
  float v = 0.0f;
  return Array::from_fn(std::move(shape), [&](const nd::Index&) { return (v += scale) - 0.5f; });
}

// The network after the data-dimension pass, its map and its unweave.
struct Unweaved {
  NNIR before;
  DataDimsMap dims;
  NNIR after;
};

// Runs the data-dimension pass with dynamic weights off and at most 512 sparse entries. If the
// pass fails, the failure is recorded and the input network stands on both sides with an empty
// map.
Unweaved unweave(const NNIR& net) {
  base::Result<NNIR> prepared = net.data_dims_pass(false, 512);
  if (!prepared) {
    ADD_FAILURE() << prepared.error().long_form();
    return {net, {}, net};
  }
  DataDimsMap dims = *prepared->data_dims_map(false);
  NNIR after = prepared->unweave_internal(dims);
  return {*std::move(prepared), std::move(dims), std::move(after)};
}

TEST(Unweave, MlpKeepsItsValues) {
  NNIR net;
  const Id x = net.add_model_input("x", {3, 8}, kBf16);
  const Id h = add(net, Linear{SharedArray(iota({5, 8})), WeightPrecision::Bf16, iota({5}), x}, "fc1");
  const Id z = constant(net, Array::scalar(0.0f), {3, 5});
  const Id r = add(net, Pointwise{kMax, {h, z}}, "relu");
  const Id y = add(net, Linear{SharedArray(iota({4, 5}, 0.07f)), WeightPrecision::Bf16, std::nullopt, r}, "fc2");
  output(net, {y});
  const Unweaved u = unweave(net);
  expect_same_outputs(u.before, u.dims, u.after, 2);
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
