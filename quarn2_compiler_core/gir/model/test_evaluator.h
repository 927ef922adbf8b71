// The tests' step-by-step view of the reference inference: plain float
// vectors in and out, one call per timestep.
#pragma once

#include <vector>

#include "quarn2_compiler_core/gir/model/inference.h"

namespace quarn2_compiler_core::gir::test_support {

using Vec = std::vector<float>;

class Evaluator {
 public:
  Evaluator(const Gir& gir, std::size_t block_size) : inference_(gir, hw::config::HwConfig::ip_core(4, block_size)) {}

  // One timestep: one vector per model input; one vector per model output,
  // in model output order.
  std::vector<Vec> step(const std::vector<Vec>& inputs) {
    std::vector<nd::Array<float>> in;
    for (const Vec& v : inputs) in.push_back(nd::Array<float>::vector(v));
    std::vector<Vec> out;
    for (nd::Array<float>& a : inference_.eval_flat(std::move(in))) out.push_back(std::move(a).into_vec());
    return out;
  }

 private:
  GirInference inference_;
};

}  // namespace quarn2_compiler_core::gir::test_support
