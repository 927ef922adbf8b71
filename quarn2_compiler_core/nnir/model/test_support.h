// Small builders shared by the network tests.
#pragma once

#include <vector>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir::test_support {

inline constexpr ActivationPrecision kBf16 = ActivationPrecision::Bf16;
inline constexpr WeightPrecision kE4M3 = WeightPrecision::E4M3;
inline const tir::PointwiseOp kAdd = tir::PointwiseOp::add(ActivationPrecision::Bf16);

// A model input of the given shape, in brain floats.
inline Id input(NNIR& net, Shape shape) { return net.add_model_input(std::nullopt, std::move(shape), kBf16); }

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
