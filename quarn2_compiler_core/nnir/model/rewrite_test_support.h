// Builders and views shared by the tests of whole-network rewrites.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir::rewrite_test_support {

const auto kBf16 = ActivationPrecision::Bf16;
const auto kF32 = ActivationPrecision::F32;

// One "Id(i) - node" line per node: the network text without generations, so
// that rebuilt networks compare by content.
inline std::string text(const NNIR& net) {
  std::string out;
  for (auto [id, node] : net.graph.iter()) out += fmt::format("{} - {}\n", id.display(), node.display());
  return out;
}

// Adds a layer that must be accepted.
inline Id add(NNIR& net, Layer layer, std::optional<std::string> name = std::nullopt, NodeMeta meta = {}) {
  base::Result<Id> id = net.add_layer(std::move(name), std::move(layer), std::move(meta));
  if (!id) ADD_FAILURE() << id.error().long_form();
  return *id;
}

// Appends a node without any check, for networks that adding refuses.
inline Id raw(NNIR& net, Layer layer, Shape dim, std::optional<std::string> name = std::nullopt, NodeMeta meta = {}) {
  return net.graph.add_node(Node{std::move(name), std::move(layer), std::move(dim), std::move(meta)});
}

inline Id constant(NNIR& net, Array data, Shape dim, std::optional<std::string> name = std::nullopt,
                   NodeMeta meta = {}) {
  return add(net, layers::Constant{std::move(data), std::move(dim)}, std::move(name), std::move(meta));
}

inline Id output(NNIR& net, std::vector<Id> inputs, std::size_t concat_dim = 0,
                 ActivationPrecision precision = kBf16) {
  base::Result<Id> id = net.add_model_output(std::nullopt, std::move(inputs), concat_dim, precision);
  if (!id) ADD_FAILURE() << id.error().long_form();
  return *id;
}

// The node a model output reads (its first input).
inline const Node& fed(const NNIR& net, std::size_t model_output = 0) {
  const std::vector<Id> outs = net.graph.iter_outputs_model_order();
  const Node& out = net.graph[outs.at(model_output)];
  return net.graph[out.input_ids()[0]];
}

inline NodeMeta cores(std::vector<std::size_t> c) { return NodeMeta{std::move(c)}; }

}  // namespace quarn2_compiler_core::nnir::rewrite_test_support
