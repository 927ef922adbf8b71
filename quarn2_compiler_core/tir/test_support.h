// Hand-built TIR networks for the tests.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/tir/tir.h"

namespace quarn2_compiler_core::tir::test_support {

const auto kBf16 = ActivationPrecision::Bf16;
const auto kF32 = ActivationPrecision::F32;

inline Array vec(std::vector<float> v) { return Array::vector(std::move(v)); }
// A rows × cols matrix with values 0, 1, 2, ... in row-major order, scaled.
inline SharedMatrix iota_matrix(std::size_t rows, std::size_t cols, float scale = 1.0f) {
  return SharedMatrix(Array::from_fn({rows, cols}, [&](const nd::Index& i) {
    return static_cast<float>(i[0] * cols + i[1]) * scale;
  }));
}

// A lowered TIR built node by node; model inputs and outputs are entered in
// the graph's sets as they are added.
struct Builder {
  LoweredTIR tir;

  Id add(Layer layer, std::optional<std::string> name = std::nullopt, NodeMeta meta = {}) {
    const bool is_input = layer.is<layers::Input>(), is_output = layer.is<layers::Output>();
    const Id id = tir.graph.add_node(LoweredTIR::Node{std::move(name), std::move(layer), {}, std::move(meta)});
    if (is_input) tir.graph.set_input(id);
    if (is_output) tir.graph.insert_output(id);
    return id;
  }
  Id input(std::size_t len, std::size_t index = 0, ActivationPrecision p = kBf16) {
    return add(layers::Input{len, index, p});
  }
  Id output(std::vector<Id> inputs, std::size_t index = 0, ActivationPrecision p = kBf16) {
    return add(layers::Output{index, std::move(inputs), p});
  }
};

}  // namespace quarn2_compiler_core::tir::test_support
