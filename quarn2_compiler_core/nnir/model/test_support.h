// Small builders shared by the network tests.
#pragma once

#include <vector>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir::test_support {

inline Array zeros(Shape shape) { return Array::zeros(std::move(shape)); }

// A network whose model inputs have the given shapes; their ids are
// Id(0), Id(1), ... in order.
struct Net {
  NNIR net;
  std::vector<Id> in;

  explicit Net(const std::vector<Shape>& shapes) {
    for (const Shape& s : shapes) in.push_back(net.add_model_input(std::nullopt, s, ActivationPrecision::Bf16));
  }
};

}  // namespace quarn2_compiler_core::nnir::test_support
