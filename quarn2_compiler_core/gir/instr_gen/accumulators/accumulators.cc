/*
 * Lays out each compute core's accumulator rows and tells every member node what its first
 * accumulation starts from. group_size sizes a group from its first member's layer.
 * allocate_accumulators then places deduplicated bias constants, optional reset copies, stateful
 * groups and ephemeral groups on each core. Ephemeral groups are placed by a scan over member-id
 * intervals, using a min-heap of live intervals and a FreeIntervalTracker of coalesced free rows.
 * The high-water mark becomes the core's depth.
 */
#include "quarn2_compiler_core/gir/instr_gen/accumulators/accumulators.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <tuple>

#include "base/ceil_div.h"
#include "base/debug.h"
#include "base/stop.h"

namespace quarn2_compiler_core::gir::instr_gen::accumulators {
namespace {

using base::ceil_div;

// Elements of a half-precision activation.
std::size_t half_elements(const Node& node) {
  // Any activation that is not half precision stops compilation.
  const auto& f = node.output_features.unwrap_activation();
  if (f.kind != ActivationOutputFeatures::Kind::Half) base::stop("Called unwrap_half on single mode tensor");
  return f.num_elements;
}

// The lifetime of one ephemeral group; compared field by field.
struct AccumulatorInterval {
  // Compared first, so the min-heap in allocate_accumulators pops the interval whose last member
  // comes earliest.
  Id last;
  Id first;
  std::size_t group_index = 0;
  std::size_t size = 0;

  friend auto operator<=>(const AccumulatorInterval& a, const AccumulatorInterval& b) {
    return std::tie(a.last, a.first, a.group_index, a.size) <=> std::tie(b.last, b.first, b.group_index, b.size);
  }
  friend bool operator==(const AccumulatorInterval&, const AccumulatorInterval&) = default;
};

}  // namespace

bool AccumulatorGroup::is_stateful() const {
  return std::any_of(members.begin(), members.end(),
                     [](const auto& m) { return m.first == InferenceStep::Previous; });
}

std::string AccumulatorGroup::debug() const {
  std::vector<std::string> ms;
  for (const auto& [step, id] : members)
    ms.push_back(fmt::format("({}, {})", step == InferenceStep::Current ? "Current" : "Previous", id.debug()));
  return base::DebugStruct("AccumulatorGroup")
      .field("bias", bias)
      .field("members", ms)
      .field("initial_values", initial_values)
      .finish();
}

std::string AccumWithBiasType::debug() const {
  return fmt::format("{}({})", kind == Kind::MultiBlock ? "MultiBlock" : "RepeatedBlock", address);
}

std::string AccumWithType::debug() const {
  return kind == Kind::Bias ? fmt::format("Bias({})", bias.debug()) : fmt::format("Accumulator({})", address);
}

// Absorbs a range ending at `start` and one starting at `end`, updating both maps together.
// Example: with [0, 4) and [6, 8) free, inserting [4, 6) leaves [0, 8).
void FreeIntervalTracker::insert_and_coalesce(std::size_t start, std::size_t end) {
  if (auto before = by_end_.find(start); before != by_end_.end()) {
    const std::size_t s = before->second;
    auto forward = by_start_.find(s);
    base::check(forward != by_start_.end(), "internal compiler error: free accumulator ranges out of step");
    by_start_.erase(forward);
    by_end_.erase(before);
    start = s;
  }
  if (auto after = by_start_.find(end); after != by_start_.end()) {
    const std::size_t e = after->second;
    auto backward = by_end_.find(e);
    base::check(backward != by_end_.end(), "internal compiler error: free accumulator ranges out of step");
    by_start_.erase(after);
    by_end_.erase(backward);
    end = e;
  }
  by_start_[start] = end;
  by_end_[end] = start;
}

// Ranges are scanned by ascending start, so the lowest fitting one wins. Example: with [0, 2) and
// [5, 10) free, size 3 returns 5 and leaves [0, 2) and [8, 10).
std::optional<std::size_t> FreeIntervalTracker::take_first_fit(std::size_t size) {
  for (auto it = by_start_.begin(); it != by_start_.end(); ++it) {
    const auto [start, end] = *it;
    if (end - start < size) continue;
    by_start_.erase(it);
    by_end_.erase(end);
    if (start + size < end) insert_and_coalesce(start + size, end);
    return start;
  }
  return std::nullopt;
}

// Only an exact end matches; a range that merely covers `end` is not found.
std::optional<std::size_t> FreeIntervalTracker::take_ending_at(std::size_t end) {
  auto it = by_end_.find(end);
  if (it == by_end_.end()) return std::nullopt;
  const std::size_t start = it->second;
  by_end_.erase(it);
  by_start_.erase(start);
  return start;
}

std::vector<std::pair<std::size_t, std::size_t>> FreeIntervalTracker::ranges() const {
  return {by_start_.begin(), by_start_.end()};
}

// Any layer other than MxV, SubtractMean or Sum stops compilation.
std::size_t group_size(const Gir& gir, Id first, const hw::config::HwConfig& hw_config) {
  gir.graph.check_generation(first);
  const Node& node = gir.graph[first];
  const std::size_t bs = hw_config.block_size;
  const Layer& layer = node.layer;
  if (const auto* m = layer.get_if<layers::MxV>()) {
    switch (m->mode.kind()) {
      case mxv::MxVMode::Kind::Standard:
      case mxv::MxVMode::Kind::BlockDiagonal: {
        const weights::WeightSlot& slot = gir.weights.at(m->weights.id);
        // The output is rounded up to whole weight blocks, then counted in hardware blocks.
        // Example: 100 outputs, weight block 32 and hardware block 16 give ceil(100/32) = 4, then
        // 4 * 32 / 16 = 8 rows.
        return ceil_div(slot.output_size(), slot.block_size()) * slot.block_size() / bs;
      }
      case mxv::MxVMode::Kind::RepeatWeightOverDiagonal:
        return ceil_div(half_elements(gir.graph[m->mode.input()]), bs);
      case mxv::MxVMode::Kind::RepeatWeightOverRow:
        return 1;
    }
  }
  // One row more than the input's blocks.
  if (const auto* s = layer.get_if<layers::SubtractMean>()) return ceil_div(half_elements(gir.graph[s->input]), bs) + 1;
  if (const auto* s = layer.get_if<layers::Sum>()) {
    base::check(!s->inputs.empty(), "internal compiler error: Sum should have at least one input");
    return ceil_div(half_elements(gir.graph[s->inputs[0]]), bs);
  }
  base::stop("nodes in accumulator groups should require some accumulator space");
}

// Each core's counter `a` grows through bias, reset and stateful rows in that order; ephemeral
// rows start where those end.
AccumulatorAllocation allocate_accumulators(const Gir& gir, AccumulatorGroups groups,
                                            const hw::config::HwConfig& hw_config, bool generate_state_reset) {
  const std::size_t bs = hw_config.block_size;
  AccumulatorAllocation out;
  out.accum_initial_values.resize(hw_config.num_cores);
  out.core_accum_addr_to_reset_addr.resize(hw_config.num_cores);

  for (std::size_t c = 0; c < groups.size(); ++c) {
    std::vector<AccumulatorGroup>& list = groups[c];
    std::vector<std::size_t> sizes;
    for (const AccumulatorGroup& g : list) {
      base::check(!g.members.empty(), "internal compiler error: an accumulator group should have members");
      sizes.push_back(group_size(gir, g.members.front().second, hw_config));
    }
    auto initial_values_of = [&]() -> std::map<std::size_t, nd::Array<float>>& {
      return base::at(out.accum_initial_values, c);
    };

    // Bias constants, one per distinct bias. Equal biases hash alike, so
    // the first equal one seen is the first equal one among those of its
    // hash (the index lists them in the order seen).
    std::size_t a = 0;
    // `seen` keeps the first bias of each distinct value with its placement; `bias_of` maps each
    // group to that shared placement.
    std::vector<std::pair<const weights::BiasType*, AccumWithBiasType>> seen;
    weights::ContentIndex<std::size_t> seen_by_hash;  // positions in `seen`
    std::map<std::size_t, AccumWithBiasType> bias_of;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!list[i].bias) continue;
      const weights::BiasType& bias = *list[i].bias;
      const std::uint64_t hash = weights::bias_type_hash(bias);
      const AccumWithBiasType* earlier = nullptr;
      // Hashes only narrow the search and equality decides, so biases that collide on hash still
      // get separate rows.
      if (const std::vector<std::size_t>* same_hash = seen_by_hash.candidates(hash))
        for (const std::size_t k : *same_hash)
          if (*seen[k].first == bias) {
            earlier = &seen[k].second;
            break;
          }
      if (earlier != nullptr) {
        bias_of[i] = *earlier;
        continue;
      }
      nd::Array<float> values =
          bias.is_repeated() ? bias.repeated()->to_array() : hw::core::AccumBlock::flatten(*bias.multi());
      // Example: 20 values with block size 16 take 2 rows.
      const std::size_t size = ceil_div(values.size(), bs);
      const AccumWithBiasType placed{
          bias.is_repeated() ? AccumWithBiasType::Kind::RepeatedBlock : AccumWithBiasType::Kind::MultiBlock, a};
      initial_values_of()[a] = std::move(values);
      seen_by_hash.add(hash, seen.size());
      seen.emplace_back(&bias, placed);
      bias_of[i] = placed;
      a += size;
    }

    // Reset copies of the groups with initial values.
    std::size_t reset_total = 0;
    std::map<std::size_t, std::size_t> reset_address;
    // Each group with initial values gets a copy of them here, and that copy must exactly fill the
    // group's size.
    if (generate_state_reset) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].initial_values) continue;
        base::assert_eq(ceil_div(list[i].initial_values->size(), bs), sizes[i],
                        "internal compiler error: reset copy should fill its accumulator group");
        reset_address[i] = a;
        initial_values_of()[a] = *list[i].initial_values;
        reset_total += sizes[i];
        a += sizes[i];
      }
    }

    // Stateful accumulators: rows of their own.
    std::map<std::size_t, std::size_t> address;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_stateful()) continue;
      // A stateful group's first Current member adds onto the stored rows, so those rows need a
      // starting value.
      if (!list[i].initial_values) base::stop("stateful accumulators should have an initial value");
      address[i] = a;
      a += sizes[i];
    }

    // Ephemeral accumulators: rows reused once a group's last member is done.
    std::vector<AccumulatorInterval> intervals;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].is_stateful()) continue;
      // The interval runs from the smallest to the largest member id, whatever order the members
      // are listed in.
      Id first = list[i].members.front().second, last = first;
      for (const auto& [_, id] : list[i].members) {
        first = std::min(first, id);
        last = std::max(last, id);
      }
      intervals.push_back({last, first, i, sizes[i]});
    }
    std::stable_sort(intervals.begin(), intervals.end(),
                     [](const AccumulatorInterval& x, const AccumulatorInterval& y) { return x.first < y.first; });
    std::size_t top = a;
    FreeIntervalTracker free;
    std::priority_queue<AccumulatorInterval, std::vector<AccumulatorInterval>, std::greater<>> active;
    for (const AccumulatorInterval& v : intervals) {
      // An interval expires only when its last id is strictly before this one's first, so two
      // groups sharing an id never share rows.
      while (!active.empty() && active.top().last < v.first) {
        const AccumulatorInterval u = active.top();
        active.pop();
        free.insert_and_coalesce(address.at(u.group_index), address.at(u.group_index) + u.size);
      }
      std::size_t at;
      if (const auto fit = free.take_first_fit(v.size)) {
        at = *fit;
      } else if (const auto below_top = free.take_ending_at(top)) {
        at = *below_top;
        top = at + v.size;
      } else {
        at = top;
        top += v.size;
      }
      address[v.group_index] = at;
      active.push(v);
    }

    // What every member starts from.
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto found = address.find(i);
      if (found == address.end()) base::stop("all accumulator groups should have been allocated accumulator addresses");
      const std::size_t addr = found->second;
      AccumulatorGroup& g = list[i];
      const bool stateful = g.is_stateful();
      std::vector<std::pair<InferenceStep, Id>> members = g.members;
      std::stable_sort(members.begin(), members.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
      for (std::size_t k = 0; k < members.size(); ++k) {
        std::optional<AccumWithType> with;
        // A stateful group's Current members add onto the carried sum; once
        // it has been read, the first Previous member starts the next one.
        const bool restarts = stateful && k > 0 && members[k].first == InferenceStep::Previous &&
                              members[k - 1].first == InferenceStep::Current;
        // Example: a stateful group [Current a, Current b, Previous c, Previous d] gives a, b and
        // d the group's rows and c its bias or zero. A non-stateful group [x, y] gives x its bias
        // or zero and y the rows.
        if (!restarts && (k > 0 || (stateful && members[k].first == InferenceStep::Current)))
          with = AccumWithType::accumulator(addr);
        else if (const auto b = bias_of.find(i); b != bias_of.end()) with = AccumWithType::with_bias(b->second);
        out.node_accumulators[members[k].second] = {with, addr};
      }
      // Groups with initial values, ephemeral ones included, get them loaded at their own rows.
      if (g.initial_values) initial_values_of()[addr] = *g.initial_values;
      if (generate_state_reset)
        if (const auto r = reset_address.find(i); r != reset_address.end())
          base::at(out.core_accum_addr_to_reset_addr, c)[addr] = r->second;
    }
    // The high-water mark counts every section, and subtracting the reset copies gives the depth
    // without them: e.g. top 40 with 6 reset rows gives 40 and 34.
    out.reset_accum_depth.push_back(top);
    out.accum_depth.push_back(top - reset_total);
  }
  return out;
}

}  // namespace quarn2_compiler_core::gir::instr_gen::accumulators
