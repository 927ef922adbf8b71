// The networks the benchmarks compile: dense MLPs and one streaming LSTM
// step with seeded random weights, and the configurations they are compiled
// for.
#pragma once

#include <cstddef>
#include <random>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/nnir/model/nnir.h"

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

// widths[0] -> widths[1] -> ... with biases and a tanh after every layer:
// the sum of widths[i] * widths[i + 1] + widths[i + 1] parameters.
inline NNIR mlp(const std::vector<std::size_t>& widths, unsigned seed) {
  std::mt19937 rng(seed);
  NNIR net;
  Id x = net.add_model_input("x", {widths.front()}, ActivationPrecision::Bf16);
  for (std::size_t i = 0; i + 1 < widths.size(); ++i) {
    const std::size_t in = widths[i], out = widths[i + 1];
    x = add(net, Linear{SharedArray(random_array(rng, {out, in})), WeightPrecision::Bf16, random_array(rng, {out}), x});
    x = add(net, Pointwise{tir::PointwiseOp::tanh(), {x, x}});
  }
  (void)net.add_model_output(std::nullopt, {x}, 0, ActivationPrecision::Bf16);
  return net;
}

// One streaming LSTM step with both biases:
// 4 * hidden * (inputs + hidden) + 2 * 4 * hidden parameters.
inline NNIR lstm(std::size_t inputs, std::size_t hidden, unsigned seed) {
  std::mt19937 rng(seed);
  NNIR net;
  const Id x = net.add_model_input("x", {inputs}, ActivationPrecision::Bf16);
  const Id h = add(net, StreamingLstm{SharedArray(random_array(rng, {4 * hidden, inputs})),
                                      SharedArray(random_array(rng, {4 * hidden, hidden})), WeightPrecision::Bf16,
                                      random_array(rng, {4 * hidden}), random_array(rng, {4 * hidden}), x,
                                      std::nullopt, std::nullopt, std::nullopt});
  (void)net.add_model_output(std::nullopt, {h}, 0, ActivationPrecision::Bf16);
  return net;
}

// The one-million-parameter networks of the compile and VM benchmarks.
// 500 -> 1000 -> 500 with biases: 1,001,500 parameters, of which the
// matrices' weights (two floating-point operations each per inference):
inline constexpr std::size_t MLP_1M_WEIGHTS = 500 * 1000 + 1000 * 500;
inline NNIR mlp_1m() { return mlp({500, 1000, 500}, 1); }

// One streaming LSTM step, 354 inputs and 354 hidden units with both biases:
// 4*354*(354+354) + 2*4*354 = 1,005,360 parameters.
inline constexpr std::size_t LSTM_1M_INPUTS = 354;
inline NNIR lstm_1m() { return lstm(LSTM_1M_INPUTS, 354, 2); }

inline const std::vector<std::string> ALL_FEATURES = {"fp32pw", "fp8", "pw", "slice", "dynweights"};

// The IP core with every feature.
inline hw::config::HwConfig ip_core_all_features(std::size_t cores, std::size_t block_size) {
  auto config = hw::config::HwConfig::ip_core(cores, block_size);
  config.features = hw::config::HwFeaturesStatic::from(ALL_FEATURES);
  return config;
}

// The eight-core, 32-wide board with deep weight stores that the Python
// module offers as a preset (silicom_artena_c8b32).
inline hw::config::HwConfig artena_c8b32() {
  hw::config::HwConfig c;
  c.name = "silicom-artena-c8b32";
  c.num_cores = 8;
  c.tensor_ram_depth = 4096;
  c.tensor_descriptor_count = 16;
  c.weight_store_depth = 4096;
  c.accum_store_depth = 1024;
  c.cell_state_depth = 512;
  c.clamp_store_depth = 32;
  c.num_paf = 4;
  c.block_size = 32;
  c.max_read_size = 16;
  c.io_size = 32;
  c.fabric = hw::config::Fabric::Versal;
  c.program_size = 1024;
  c.core_instrs_size = 4096;
  c.clock_mhz = 265.0f;
  c.features = hw::config::HwFeaturesStatic::from(ALL_FEATURES);
  c.backend_kind = hw::config::BackendKind::Hardware;
  return c;
}

// The six-core, 32-wide IP core the one-million-parameter networks are
// compiled for.
inline hw::config::HwConfig six_cores() { return ip_core_all_features(6, 32); }

}  // namespace bench_networks
