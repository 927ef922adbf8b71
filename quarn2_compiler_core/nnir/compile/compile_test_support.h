// Helpers shared by the end-to-end compile tests: the configuration they
// compile for, random data, a named network case and the naive allocation.
#pragma once

#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/nnir/compile/compile_driver.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"

namespace quarn2_compiler_core::nnir::compile_test_support {

// A configuration with every feature, as the Python Config has by default.
inline hw::config::HwConfig full_config(std::size_t cores) {
  auto config = hw::config::HwConfig::ip_core(cores, 32);
  config.features = hw::config::HwFeaturesStatic::from({"fp32pw", "fp8", "pw", "slice", "dynweights"});
  return config;
}

// Values drawn uniformly from [low, high).
inline Array random_array(std::mt19937& rng, Shape shape, float low = -0.5f, float high = 0.5f) {
  std::uniform_real_distribution<float> d(low, high);
  std::vector<float> v(nd::checked_size_of(shape).value());
  for (float& x : v) x = d(rng);
  return Array(std::move(shape), std::move(v));
}

inline Id unary(NNIR& net, tir::PointwiseOp op, Id x) {
  return rewrite_test_support::add(net, layers::Pointwise{op, {x, x}});
}

struct NetCase {
  std::string name;
  std::function<NNIR()> build;
};

inline CompileOptions fixed_naive() {
  return CompileOptions{.mode = FixedMode{gir::compile::AllocationAlgorithm(gir::compile::NaiveAlgorithm{}), {}}};
}

}  // namespace quarn2_compiler_core::nnir::compile_test_support
