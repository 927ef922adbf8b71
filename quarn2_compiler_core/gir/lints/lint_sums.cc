/*
 * Checks that every input of every Sum resolves to a matrix-vector product that only that Sum
 * consumes. An input counts either as such a product itself or as a one-step PreviousTimestep
 * whose TimestepSink stores one. `validate_sum_inputs` builds the user counts and the tag-to-sink
 * map once and reuses them for every input, stops the compile on the first report, and then
 * rejects two inputs of one Sum that resolve to the same product.
 */
#include <algorithm>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/data_sources/walk.h"
#include "quarn2_compiler_core/gir/lints/lints.h"

namespace quarn2_compiler_core::gir::lints {

namespace {

// Callers reach this only with an MxV node, so any other layer stops instead of reporting. The
// product must have exactly one user, the Sum or the TimestepSink, and no clamp. A bias is refused
// unless `allow_bias` is set. On success it returns `id` unchanged.
base::Result<Id> validate_product(const Gir& gir, Id id, bool allow_bias, const UserCounts& user_counts) {
  const Node& node = gir.graph[id];
  const auto* mxv = node.layer.get_if<layers::MxV>();
  if (mxv == nullptr) base::stop("internal error: entered unreachable code");
  if (!allow_bias && mxv->bias) return base::error("Sum inputs should not have a bias");
  const std::size_t* users = user_counts.get(id);
  if (users == nullptr) base::stop("no entry found for key");
  if (*users != 1) return base::error("Sum inputs must not be an input to anything else");
  if (!node.clamp.is_noop()) return base::error("Sum inputs must not have a clamp");
  return id;
}

}  // namespace

base::Result<Id> validate_sum_input(const Gir& gir, Id id, bool allow_bias, const UserCounts& user_counts,
                                    const TagToSink& sinks) {
  const Node& node = gir.graph[id];
  if (node.layer.kind() == LayerDiscriminants::MxV) return validate_product(gir, id, allow_bias, user_counts);
  const auto* previous = node.layer.get_if<layers::PreviousTimestep>();
  // Only a state read one step back qualifies; any other lag or layer is a report, not a stop.
  if (previous == nullptr || previous->timesteps_back != 1) return base::error("invalid node going into Sum");
  const Id* sink_id = sinks.get(previous->stateful_tensor_tag);
  if (sink_id == nullptr) base::stop("no entry found for key");
  const auto* sink = gir.graph[*sink_id].layer.get_if<layers::TimestepSink>();
  if (sink == nullptr) base::stop("expected TimestepSink");
  if (gir.graph[sink->input].layer.kind() != LayerDiscriminants::MxV)
    return base::error("invalid node going into TimestepSink going into Sum");
  // The product found behind the sink is returned, not the PreviousTimestep id, so duplicate
  // detection compares real products.
  return validate_product(gir, sink->input, allow_bias, user_counts);
}

void validate_sum_inputs(const Gir& gir) {
  const UserCounts user_counts = gir.graph.num_users_map();
  const TagToSink sinks = data_sources::stateful_tensor_tag_to_sink_map(gir);
  for (const Node& node : gir.graph.nodes) {
    const auto* sum = node.layer.get_if<layers::Sum>();
    if (sum == nullptr) continue;
    std::vector<Id> products;
    for (Id input : sum->inputs) {
      auto valid = validate_sum_input(gir, input, false, user_counts, sinks);
      if (!valid) base::stopf("internal compiler error: {}", valid.error().long_form());
      products.push_back(*valid);
    }
    // Sorting by index puts equal ids next to each other, so `adjacent_find` finds a repeat. For
    // example, two PreviousTimestep inputs with one tag both resolve to the same sink's product.
    std::ranges::sort(products, {}, &Id::index);
    if (std::ranges::adjacent_find(products) != products.end())
      base::stop("internal compiler error: Sum inputs must come from distinct products");
  }
}

}  // namespace quarn2_compiler_core::gir::lints
