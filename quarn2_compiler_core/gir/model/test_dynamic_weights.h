// Test-only helpers for fixtures with dynamic weights: weight writes into
// fresh dynamic slots, the products reading them, and state pairs
// (TimestepSink and PreviousTimestep) for activations and weights.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quarn2_compiler_core/gir/model/test_builder.h"

namespace quarn2_compiler_core::gir::test_support {

// A write of `inputs` (rows for RowWise, columns for ColWise) into a new
// dynamic slot; the slot is the write's `weight`.
inline Id weight_write(GirFixture& f, std::vector<Id> inputs, DynamicWeightOrder order = DynamicWeightOrder::RowWise) {
  const std::size_t len = f.gir.graph[inputs.at(0)].output_features.unwrap_activation().num_elements;
  const bool rows = order == DynamicWeightOrder::RowWise;
  const std::size_t out = rows ? inputs.size() : len, in = rows ? len : inputs.size();
  const GirWeightId slot = f.gir.weights.next_id();
  f.gir.weights.id_to_weights.emplace(slot, weights::WeightSlot::dynamic_weights({f.block_size(), in, out, order}));
  return f.gir.graph.add_node(Node{layers::WeightWrite{std::move(inputs), {slot}, order}, {},
                                   WeightOutputFeatures{{out, in}}, GirCore::unneeded(), {}});
}

// The slot a weight write fills.
inline GirWeightId slot_of(const GirFixture& f, Id weight_write) {
  return f.gir.graph[weight_write].layer.get_if<layers::WeightWrite>()->weight.id;
}

// x times the weight delivered by `w` (a weight write or a PreviousTimestep
// of one), stored in `slot`.
inline Id dynamic_mxv(GirFixture& f, Id x, Id w, GirWeightId slot, std::optional<GirBiasId> bias = {}) {
  const std::size_t rows = f.gir.graph[w].output_features.unwrap_weight().dim[0];
  return f.add(layers::MxV{mxv::MxVMode::standard_with_dynamic_weight(x, w), {slot}, bias, f.act()}, rows);
}

// A TimestepSink storing `input` under `tag`, starting from zeros.
inline Id sink(GirFixture& f, Id input, std::uint64_t tag) {
  const OutputFeatures features = f.gir.graph[input].output_features;
  InitialValues init = ActivationInitialValues::zeros(0);
  if (const auto* a = features.activation()) init = ActivationInitialValues::zeros(a->num_elements);
  else init = WeightInitialValues{nd::Array<float>::zeros({features.weight()->dim[0], features.weight()->dim[1]})};
  return f.gir.graph.add_node(Node{layers::TimestepSink{input, GirStatefulTensorTag{tag}, {init, init}}, {}, features,
                                   GirCore::unneeded(), {}});
}

// The value stored under `tag`, `back` timesteps ago.
inline Id prev(GirFixture& f, std::uint64_t tag, std::size_t back, OutputFeatures features) {
  return f.gir.graph.add_node(Node{layers::PreviousTimestep{back, GirStatefulTensorTag{tag}}, {}, std::move(features),
                                   GirCore::unneeded(), {}});
}

// The graph in one line: every node as its kind and the indices it reads,
// "Input[] | Pointwise[0,0] | WeightWrite[1]".
inline std::string structure(const Gir& gir) {
  std::string out;
  for (const Node& n : gir.graph.nodes) {
    if (!out.empty()) out += " | ";
    out += std::string(n.layer.layer_type_name()) + "[";
    const auto ins = n.input_ids();
    for (std::size_t i = 0; i < ins.size(); ++i) out += (i ? "," : "") + std::to_string(ins[i].index);
    out += "]";
  }
  return out;
}

}  // namespace quarn2_compiler_core::gir::test_support
