// Checks of GIR invariants that the passes and the later stages rely on.
// None of them changes the graph; all but `validate_sum_input` stop the
// compile on the first violation.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/report.h"
#include "base/stop.h"
#include "dense_hash_map/map.h"
#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir::lints {

using UserCounts = dense_hash_map::map::DenseHashMap<Id, std::size_t>;
using TagToSink = dense_hash_map::map::DenseHashMap<GirStatefulTensorTag, Id>;

// Whether `id` may be one addend of a Sum, which the accumulators of the
// products feeding it perform: a matrix-vector product read by nothing else
// and without clamp (and without bias unless `allow_bias`), or a
// PreviousTimestep one step back whose TimestepSink stores such a product.
// Gives the product whose accumulation adds the addend; any other addend is
// an error report; a malformed graph stops.
base::Result<Id> validate_sum_input(const Gir& gir, Id id, bool allow_bias, const UserCounts& user_counts,
                                    const TagToSink& sinks);

// Every input of every Sum passes `validate_sum_input` without bias, and no
// two inputs of one Sum come from one product: its accumulation adds it once.
void validate_sum_inputs(const Gir& gir);

// Only nodes that can apply a clamp carry one.
void assert_no_invalid_clamps(const Gir& gir);

// The nodes of each placement group (the input core, then each compute core
// in ascending order), in index order; Unneeded nodes belong to none and an
// Unallocated node stops.
std::vector<std::vector<Id>> nodes_by_core(const Gir& gir);

// On every core, the activation-producing nodes in graph order have strictly
// increasing `order_key(activation id)`.
template <class OrderKey>
void assert_graph_order_matches_activation_ordering(const Gir& gir, OrderKey&& order_key) {
  for (const std::vector<Id>& group : nodes_by_core(gir)) {
    std::optional<std::decay_t<decltype(order_key(GirActivationId{}))>> previous;
    for (Id id : group) {
      const std::optional<GirActivationId> activation = gir.graph[id].layer.activation();
      if (!activation) continue;
      auto key = order_key(*activation);
      if (previous && !(*previous < key))
        base::stop("internal compiler error: graph order does not match activation ordering");
      previous = std::move(key);
    }
  }
}

// Every product with a dynamic weight reads it straight from its WeightWrite.
void lint_dynamic_weight_mxvs(const Gir& gir);

}  // namespace quarn2_compiler_core::gir::lints
