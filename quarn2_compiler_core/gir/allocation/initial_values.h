// What must stand in tensor RAM before the first inference: the values an
// activation read through PreviousTimestep nodes has before it was ever
// computed (one per timestep back), a constant's values, and how the
// accumulations of Sums that add earlier-timestep inputs on another core
// start (from zeros, or from the sum of those inputs' initial values).
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/data_sources/data_sources.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir::allocation {

// Entry i of an activation's list holds its value i + 1 timesteps back; a
// constant's list has its one value.
using ActivationInitialValuesMap = std::map<GirActivationId, std::vector<ActivationInitialValues>>;

// Zeros equal zeros of the same length, or constants of that length that
// all compare equal to 0.0; constants compare element by element, NaN equal
// to NaN.
bool same_initial_values(const ActivationInitialValues& a, const ActivationInitialValues& b);

namespace detail {
// Enters the initial values `values` that a PreviousTimestep read of
// activation `a` sees; false, with `out` unchanged, when they disagree with
// an earlier read's where both have values.
bool try_enter_initial_values(ActivationInitialValuesMap& out, GirActivationId a,
                              const std::vector<ActivationInitialValues>& values);
// The same; two reads must agree.
void enter_initial_values(ActivationInitialValuesMap& out, GirActivationId a,
                          const std::vector<ActivationInitialValues>& values);
void enter_constant(ActivationInitialValuesMap& out, const layers::Constant& constant);

// In node order: enter(activation, initial values, state read) for every
// source of a PreviousTimestep node, on_constant(layer) for a Constant node.
template <class LocationOf, class KeyOf, class Enter, class OnConstant>
void for_each_initial_value(const Gir& gir, const hw::config::HwConfig& hw_config, LocationOf& location_of,
                            KeyOf& key_of, const data_sources::TagToSink& sink_map, Enter&& enter,
                            OnConstant&& on_constant) {
  auto nothing = [](Id, const Node&, std::size_t) {};
  for (auto [id, node] : gir.graph.iter()) {
    if (const auto* prev = node.layer.template get_if<layers::PreviousTimestep>()) {
      for (const data_sources::DataSource& s : data_sources::data_sources_inner(
               gir, false, id, std::nullopt, hw_config, location_of, key_of, sink_map, 0, nothing)) {
        const auto a = gir.graph[s.node].layer.activation();
        base::check(a.has_value(), "Expected TimestepSink input to have an activation Id");
        enter(*a, s.initial_values, prev->stateful_tensor_tag);
      }
    } else if (const auto* c = node.layer.template get_if<layers::Constant>()) {
      on_constant(*c);
    }
  }
}
}  // namespace detail

// The initial values of every activation read through a PreviousTimestep and
// of every Constant, with the caller's location and source order functions.
template <class LocationOf, class KeyOf>
ActivationInitialValuesMap activation_initial_values(const Gir& gir, const hw::config::HwConfig& hw_config,
                                                     LocationOf& location_of, KeyOf& key_of,
                                                     const data_sources::TagToSink& sink_map) {
  ActivationInitialValuesMap out;
  detail::for_each_initial_value(
      gir, hw_config, location_of, key_of, sink_map,
      [&](GirActivationId a, const std::vector<ActivationInitialValues>& v, GirStatefulTensorTag) {
        detail::enter_initial_values(out, a, v);
      },
      [&](const layers::Constant& c) { detail::enter_constant(out, c); });
  return out;
}

// The states whose reads take an activation's history that two
// PreviousTimestep reads disagree on (its initial values, which no buffer
// could hold): the tag of every read of such an activation, empty where no
// reads disagree. Constants play no part: no state stores one.
template <class LocationOf, class KeyOf>
std::set<GirStatefulTensorTag> states_of_conflicting_initial_values(const Gir& gir,
                                                                    const hw::config::HwConfig& hw_config,
                                                                    LocationOf& location_of, KeyOf& key_of,
                                                                    const data_sources::TagToSink& sink_map) {
  ActivationInitialValuesMap seen;
  std::map<GirActivationId, std::set<GirStatefulTensorTag>> readers;
  std::set<GirActivationId> conflicting;
  detail::for_each_initial_value(
      gir, hw_config, location_of, key_of, sink_map,
      [&](GirActivationId a, const std::vector<ActivationInitialValues>& v, GirStatefulTensorTag state) {
        readers[a].insert(state);
        if (!detail::try_enter_initial_values(seen, a, v)) conflicting.insert(a);
      },
      [](const layers::Constant&) {});
  std::set<GirStatefulTensorTag> out;
  for (const GirActivationId a : conflicting) out.insert(readers[a].begin(), readers[a].end());
  return out;
}

// How Sum accumulations start on cores other than the Sum's own: from zeros,
// or from the summed initial values of their PreviousTimestep inputs.
struct SumSeeds {
  std::set<GirActivationId> zero_seeded_activations;
  std::map<GirActivationId, ActivationInitialValues> seeded_initial_values;
  friend bool operator==(const SumSeeds&, const SumSeeds&) = default;
};

// Every node must be placed (Input, Compute or Unneeded).
SumSeeds sum_seeds(const Gir& gir, std::size_t num_cores, std::size_t block_size,
                   const data_sources::TagToSink& sink_map);

}  // namespace quarn2_compiler_core::gir::allocation
