/*
 * Cuts the traced inputs of every Sum into numbered accumulator groups. Greedy and EvenSpread cut
 * each Sum on its own through cut_group_sizes. AllOrNone gives a small enough Sum a single group,
 * shared with the other Sums of its LSTM cell state. Grouping hands out the numbers in order and
 * keeps each product in one group.
 */
#include "quarn2_compiler_core/gir/allocation/busy_alloc/sum_groups.h"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <optional>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/data_sources/walk.h"

namespace quarn2_compiler_core::gir::allocation::busy_alloc {

std::string SumGroupStrategy::name() const {
  switch (kind_) {
    case Kind::AllOrNone:
      // With the largest n no Sum is too large, so the name says max.
      if (first_ == std::numeric_limits<std::uint64_t>::max()) return "allornone-max";
      return fmt::format("allornone-{}", first_);
    case Kind::Greedy:
      return fmt::format("greedy-{}", first_);
    case Kind::EvenSpread:
      return fmt::format("evenspread-{}-{}", first_, second_);
  }
  base::unreachable();
}

std::vector<std::size_t> cut_group_sizes(const SumGroupStrategy& strategy, std::size_t k) {
  std::vector<std::size_t> sizes;
  switch (strategy.kind()) {
    case SumGroupStrategy::Kind::AllOrNone:
      base::stop("internal compiler error: AllOrNone groups are not cut per Sum");
    case SumGroupStrategy::Kind::Greedy: {
      // n = 0 closes a group after every input, like n = 1.
      std::size_t c = 0;
      for (std::size_t i = 0; i < k; ++i) {
        ++c;
        // For example, n = 4 and k = 10: groups close at the 4th and 8th inputs, and the last
        // input closes a group of 2, giving {4, 4, 2}. k = 0 gives no group.
        if (c >= strategy.n() || i + 1 == k) sizes.push_back(c), c = 0;
      }
      return sizes;
    }
    case SumGroupStrategy::Kind::EvenSpread: {
      // The strategy pool never builds a = 0, which would divide by zero.
      if (strategy.a() == 0) base::stop("internal compiler error: EvenSpread needs at least one group");
      // For example, k = 7, a = 3, b = 2 gives q = 2 and r = 1, so the sizes are {3, 2, 2}. With q
      // = 0 and b = 0, each input forms a group of one, giving k groups, fewer than a.
      const std::uint64_t q = k / strategy.a(), r = k % strategy.a();
      if (q < strategy.b()) return {k};  // one group, even an empty one
      // The first r groups take q + 1 inputs, the rest q; the last input
      // closes whatever is open.
      std::size_t c = 0;
      std::uint64_t m = 0;
      for (std::size_t i = 0; i < k; ++i) {
        ++c;
        if ((m < r && c >= q + 1) || (m >= r && c >= q) || i + 1 == k) sizes.push_back(c), c = 0, ++m;
      }
      return sizes;
    }
  }
  base::unreachable();
}

namespace {

class Grouping {
 public:
  SumGroup open() { return SumGroup{result_.num_groups++}; }

  void record(Id id, SumGroup g) {
    // An input already grouped means one product feeds two Sums, or one Sum twice.
    if (result_.groups.contains_key(id)) base::stop("Sum node inputs must be unique");
    result_.groups.insert(id, g);
  }

  // A cell-state sibling may already sit in g, never in another group.
  void record_sibling(Id id, SumGroup g) {
    const SumGroup* existing = result_.groups.get(id);
    if (existing != nullptr && *existing != g)
      base::stop("assertion failed: existing_entry.is_none() || existing_entry == Some(group)");
    result_.groups.insert(id, g);
  }

  const SumGroup* group_of(Id id) const { return result_.groups.get(id); }
  SumGroups take() { return std::move(result_); }

 private:
  SumGroups result_;
};

// Sources are traced through Sums, and through PreviousTimestep reads to the producers behind
// their sinks, using the view's stateful tensor map. The timestep distance is not used.
std::vector<Id> traced_inputs(const Gir& gir, const CachedGir& view, Id sum, std::size_t block_size) {
  const data_sources::Sources sources =
      data_sources::potential_data_sources(gir, sum, block_size, view.stateful_tensor_tag_to_sink_map(),
                                           data_sources::SumHandling::TraceThroughSums);
  std::vector<Id> out;
  out.reserve(sources.size());
  for (const auto& [id, timesteps_back] : sources) {
    if (gir.graph[id].layer.kind() != LayerDiscriminants::MxV)
      base::stop(
          "assertion failed: traced_inputs.iter().all(|input|\n        matches!(gir.graph[*input].layer, "
          "Layer::MxV { .. }))");
    out.push_back(id);
  }
  return out;
}

}  // namespace

SumGroups build_sum_groups(const Gir& gir, const CachedGir& view, std::size_t block_size,
                           const SumGroupStrategy& strategy) {
  const bool all_or_none = strategy.kind() == SumGroupStrategy::Kind::AllOrNone;

  // The LSTM Sums of each cell state, in node order (ordered by the cell
  // state's number, though only look-ups happen).
  std::map<std::uint64_t, std::vector<Id>> cell_state_sums;
  // The sibling lists are needed only under AllOrNone; the other kinds ignore cell states.
  if (all_or_none)
    for (auto [id, node] : gir.graph.iter())
      if (const auto* s = node.layer.get_if<layers::Sum>(); s != nullptr && s->lstm_post_op)
        cell_state_sums[s->lstm_post_op->cell_state_id.value].push_back(id);

  Grouping grouping;
  for (auto [id, node] : gir.graph.iter()) {
    const auto* sum = node.layer.get_if<layers::Sum>();
    if (sum == nullptr) continue;
    const std::vector<Id> inputs = traced_inputs(gir, view, id, block_size);

    if (all_or_none) {
      // A Sum with more inputs than n records none of them, though an earlier sibling may already
      // have put the Sum itself in a group.
      if (inputs.size() > strategy.n()) continue;
      const SumGroup* own = grouping.group_of(id);
      // A Sum recorded by an earlier sibling reuses that group. Otherwise a new number is opened,
      // even for a Sum with no inputs.
      const SumGroup g = own != nullptr ? *own : grouping.open();
      for (Id input : inputs) grouping.record(input, g);
      // Every Sum of the cell state, this one included, is recorded into g so that later siblings
      // find it. at cannot miss, since the map was built from the same graph.
      if (sum->lstm_post_op)
        for (Id sibling : cell_state_sums.at(sum->lstm_post_op->cell_state_id.value))
          grouping.record_sibling(sibling, g);
      continue;
    }

    std::size_t next = 0;
    // The sizes add up to the input count, so next walks the inputs in traced order to the end.
    for (std::size_t size : cut_group_sizes(strategy, inputs.size())) {
      const SumGroup g = grouping.open();
      for (std::size_t i = 0; i < size; ++i) grouping.record(inputs[next++], g);
    }
  }
  return grouping.take();
}

}  // namespace quarn2_compiler_core::gir::allocation::busy_alloc
