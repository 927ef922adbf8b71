// The one-million-parameter networks the compile and VM benchmarks share,
// and the six-core configuration they are compiled for.
#pragma once

#include <cstddef>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/nnir/nnir.h"

namespace bench_networks {

using namespace quarn2_compiler_core;
using namespace quarn2_compiler_core::nnir;
using namespace quarn2_compiler_core::nnir::layers;

inline Id add(NNIR& net, Layer layer) { return *net.add_layer(std::nullopt, std::move(layer), {}); }

inline Array random_array(std::mt19937& rng, Shape shape) {
  std::uniform_real_distribution<float> d(-0.1f, 0.1f);
  std::size_t n = 1;
  for (const std::size_t s : shape) n *= s;
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return Array(std::move(shape), std::move(v));
}

// Weights of the MLP's matrices (biases not counted): two multiply-adds
// make two floating-point operations per weight and inference.
inline constexpr std::size_t MLP_WEIGHTS = 500 * 1000 + 1000 * 500;

// 500 -> 1000 -> 500 with biases: 1,001,500 parameters.
inline NNIR mlp() {
  std::mt19937 rng(1);
  NNIR net;
  Id x = net.add_model_input("x", {500}, ActivationPrecision::Bf16);
  for (const auto& [in, out] : {std::pair<std::size_t, std::size_t>{500, 1000}, {1000, 500}}) {
    x = add(net, Linear{SharedArray(random_array(rng, {out, in})), WeightPrecision::Bf16, random_array(rng, {out}), x});
    x = add(net, Pointwise{tir::PointwiseOp::tanh(), {x, x}});
  }
  (void)net.add_model_output(std::nullopt, {x}, 0, ActivationPrecision::Bf16);
  return net;
}

inline constexpr std::size_t LSTM_INPUTS = 354;

// One streaming LSTM step, 354 inputs and 354 hidden units with both biases:
// 4*354*(354+354) + 2*4*354 = 1,005,360 parameters.
inline NNIR lstm() {
  constexpr std::size_t kIn = LSTM_INPUTS, kHidden = 354;
  std::mt19937 rng(2);
  NNIR net;
  const Id x = net.add_model_input("x", {kIn}, ActivationPrecision::Bf16);
  const Id h = add(net, StreamingLstm{SharedArray(random_array(rng, {4 * kHidden, kIn})),
                                      SharedArray(random_array(rng, {4 * kHidden, kHidden})), WeightPrecision::Bf16,
                                      random_array(rng, {4 * kHidden}), random_array(rng, {4 * kHidden}), x,
                                      std::nullopt, std::nullopt, std::nullopt});
  (void)net.add_model_output(std::nullopt, {h}, 0, ActivationPrecision::Bf16);
  return net;
}

inline hw::config::HwConfig six_cores() {
  auto config = hw::config::HwConfig::ip_core(6, 32);
  config.features = hw::config::HwFeaturesStatic::from({"fp32pw", "fp8", "pw", "slice", "dynweights"});
  return config;
}

}  // namespace bench_networks
