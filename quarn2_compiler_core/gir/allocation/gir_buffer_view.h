// The buffer assignment's view of a real GIR: node locations and allocation
// keys come from the caller (a trial placement or a finished one), tensor
// reads from the data-source tracer. The same adapter serves the placement
// check, which asks about a node before it is booked, and finalisation.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/allocation/buffer_assignment.h"
#include "quarn2_compiler_core/gir/cached_gir.h"
#include "quarn2_compiler_core/gir/data_sources/instr_inputs.h"

namespace quarn2_compiler_core::gir::allocation {

// The producer of an activation; an activation no node produces stops.
inline Id producer_of(const CachedGir& cached, GirActivationId a) {
  const Id* p = cached.activation_id_map().get(a);
  base::check(p != nullptr, "no entry found for key");
  return *p;
}

// The pieces of `inputs` that read tensor RAM, in operand and piece order.
inline std::vector<buffers::TensorRead> tensor_reads_of(const CachedGir& cached,
                                                        const std::vector<data_sources::InstrInput>& inputs) {
  std::vector<buffers::TensorRead> out;
  for (const auto& input : inputs)
    for (const auto& piece : input)
      if (const auto* t = piece.tensor())
        out.push_back({t->activation, t->source_features, t->timesteps, t->stored_timesteps,
                       t->nonzero_initial_values, producer_of(cached, t->activation)});
  return out;
}

// `LocationOf`: Id -> optional<Location>; `NodeKey`: Id -> optional<K>;
// `ActivationKey`: GirActivationId -> an ordered key for the tracer.
template <class K, class LocationOf, class NodeKey, class ActivationKey>
class GirBufferView {
 public:
  GirBufferView(const CachedGir& cached, const hw::config::HwConfig& hw_config, LocationOf location_of,
                NodeKey node_key, ActivationKey activation_key)
      : cached_(&cached),
        hw_config_(&hw_config),
        location_of_(std::move(location_of)),
        node_key_(std::move(node_key)),
        activation_key_(std::move(activation_key)) {}

  std::size_t num_nodes() const { return cached_->gir().graph.nodes.size(); }
  Id id_at(std::size_t index) const {
    return cached_->gir().graph.id_at(index);
  }
  std::optional<hw::instr::Location> location(Id id) const { return location_of_(id); }
  std::vector<buffers::TensorRead> reads(Id id, std::size_t core) const {
    return tensor_reads_of(*cached_, data_sources::instr_inputs(cached_->gir(), id, core, *hw_config_, location_of_,
                                                                activation_key_,
                                                                cached_->stateful_tensor_tag_to_sink_map()));
  }
  std::vector<GirActivationId> weight_write_reads(Id id, std::size_t) const {
    return data_sources::weight_write_source_activations(cached_->gir(), id, *hw_config_, location_of_,
                                                         activation_key_, cached_->stateful_tensor_tag_to_sink_map());
  }
  Id producer(GirActivationId a) const { return producer_of(*cached_, a); }
  bool is_constant(GirActivationId a) const {
    return cached_->gir().graph[producer(a)].layer.kind() == LayerDiscriminants::Constant;
  }
  std::optional<K> key(Id id) const { return node_key_(id); }

 private:
  const CachedGir* cached_;
  const hw::config::HwConfig* hw_config_;
  LocationOf location_of_;
  NodeKey node_key_;
  ActivationKey activation_key_;
};

template <class K, class LocationOf, class NodeKey, class ActivationKey>
GirBufferView<K, LocationOf, NodeKey, ActivationKey> make_gir_buffer_view(const CachedGir& cached,
                                                                          const hw::config::HwConfig& hw_config,
                                                                          LocationOf location_of, NodeKey node_key,
                                                                          ActivationKey activation_key) {
  return {cached, hw_config, std::move(location_of), std::move(node_key), std::move(activation_key)};
}

}  // namespace quarn2_compiler_core::gir::allocation
