// Checks that a rewrite kept a network's meaning: the network before and
// after run on the same random inputs give the same outputs, within single
// precision rounding, NaN where NaN and the same infinities.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "quarn2_compiler_core/nnir/model/nnir_eval_test_support.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"

namespace quarn2_compiler_core::nnir::equivalence_test_support {

// Model outputs of one evaluation, in model-output order.
inline eval_test_support::Values outputs_of(const NNIR& net, const eval_test_support::Values& inputs) {
  return eval_test_support::run(net, {inputs}).at(0);
}

// Random model inputs in [-1, 1) for the network's input shapes.
inline eval_test_support::Values random_inputs(const NNIR& net, std::mt19937& rng) {
  eval_test_support::Values values;
  for (Id in : net.graph.iter_inputs_model_order())
    values.push_back(eval_test_support::random_array(rng, net.graph[in].dim));
  return values;
}

// `actual` equals `expected` up to a relative error of `rtol` (scaled by the
// larger magnitude, at least 1); NaNs and infinities must match exactly.
inline void expect_close_values(const Array& expected, const Array& actual, float rtol, const std::string& what) {
  ASSERT_EQ(expected.shape(), actual.shape()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const float e = expected.data()[i], a = actual.data()[i];
    if (std::isnan(e) || std::isnan(a) || std::isinf(e) || std::isinf(a)) {
      EXPECT_TRUE((std::isnan(e) && std::isnan(a)) || e == a) << what << " element " << i << ": " << e << " vs " << a;
      continue;
    }
    EXPECT_NEAR(e, a, rtol * std::max({1.0f, std::fabs(e), std::fabs(a)})) << what << " element " << i;
  }
}

// Runs both networks on `trials` sets of random inputs and compares every
// model output.
inline void expect_equivalent(const NNIR& before, const NNIR& after, float rtol = 1e-5f, std::size_t trials = 4,
                              std::uint32_t seed = 11) {
  std::mt19937 rng(seed);
  for (std::size_t t = 0; t < trials; ++t) {
    const eval_test_support::Values inputs = random_inputs(before, rng);
    const eval_test_support::Values e = outputs_of(before, inputs), a = outputs_of(after, inputs);
    ASSERT_EQ(e.size(), a.size());
    for (std::size_t o = 0; o < e.size(); ++o)
      expect_close_values(e[o], a[o], rtol, fmt::format("trial {} output {}", t, o));
  }
}

// A [rows, cols] matrix of values in [-1, 1).
inline Array random_matrix(std::mt19937& rng, std::size_t rows, std::size_t cols) {
  return eval_test_support::random_array(rng, {rows, cols});
}

// The Linear layer a model output reads.
inline const layers::Linear& linear_fed(const NNIR& net, std::size_t model_output = 0) {
  const auto* l = rewrite_test_support::fed(net, model_output).layer.get_if<layers::Linear>();
  if (!l) {
    ADD_FAILURE() << "the output does not read a Linear: " << net.display();
    static const layers::Linear none;
    return none;
  }
  return *l;
}

// The number of nodes of each kind, e.g. "Input 1, Linear 1, Output 1", in
// first-seen order.
inline std::string kinds(const NNIR& net) {
  std::vector<std::pair<std::string, std::size_t>> counts;
  for (auto [id, node] : net.graph.iter()) {
    const std::string k(node.layer.kind_name());
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == k; });
    if (it == counts.end())
      counts.emplace_back(k, 1);
    else
      ++it->second;
  }
  std::string out;
  for (const auto& [k, n] : counts) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", k, n);
  return out;
}

}  // namespace quarn2_compiler_core::nnir::equivalence_test_support
