// The busy allocator's timeline: when each GIR node starts on the core it is
// placed on and when its outputs appear, from a pipeline timing model of
// every node. The scheduling loop asks for the start of every ready node on
// every allowed core at every step, so every derived value (timings,
// data-ready times, core-cycle counts, last output times) is computed once
// and kept; placements are never undone, so nothing is ever invalidated.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ml_graph/id.h"
#include "quarn2_compiler_core/gir/model/cached_gir.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir::allocation::schedule {

// A scheduling target: a compute core, the input core that delivers the
// graph inputs, or the pseudo-target of values that exist from the start
// (previous-timestep state, constants, zeros).
class Core {
 public:
  // Declaration order of the variants.
  enum class Kind : std::uint8_t { Compute = 0, Input = 1, AlwaysAvailable = 2 };

  static Core compute(std::size_t core_id) { return Core(Kind::Compute, core_id); }
  static Core input() { return Core(Kind::Input, 0); }
  static Core always_available() { return Core(Kind::AlwaysAvailable, 0); }

  Kind kind() const { return kind_; }
  bool is_compute() const { return kind_ == Kind::Compute; }
  // The compute core's id; only meaningful for `Compute`.
  std::size_t core_id() const { return core_id_; }

  friend bool operator==(const Core&, const Core&) = default;
  friend auto operator<=>(const Core&, const Core&) = default;

  // "Compute { core_id: 2 }", "Input", "AlwaysAvailable".
  std::string debug() const {
    switch (kind_) {
      case Kind::Compute: return fmt::format("Compute {{ core_id: {} }}", core_id_);
      case Kind::Input: return "Input";
      case Kind::AlwaysAvailable: return "AlwaysAvailable";
    }
    return {};
  }

 private:
  Core(Kind kind, std::size_t core_id) : kind_(kind), core_id_(core_id) {}

  Kind kind_;
  std::size_t core_id_;
};

// Slots of a dense map: Input 0, AlwaysAvailable 1, compute core c at c + 2.
inline std::size_t dense_index(const Core& c) {
  switch (c.kind()) {
    case Core::Kind::Input: return 0;
    case Core::Kind::AlwaysAvailable: return 1;
    case Core::Kind::Compute: return c.core_id() + 2;
  }
  return 0;
}

// The pipeline timing of one node, in core clock cycles.
struct Timings {
  std::uint64_t core_cycles = 0;            // cycles the node keeps its core busy
  std::uint64_t first_output_latency = 0;   // start to first output block
  std::uint64_t input_block_interval = 0;   // between two consumed input blocks
  std::uint64_t output_block_interval = 0;  // between two produced output blocks
  bool is_setup_only = false;               // only provides setup data, takes no time

  friend bool operator==(const Timings&, const Timings&) = default;
  std::string debug() const;
};

// The adder-tree latency, and the three pipeline delays of a compute core:
// matrix-vector results, pointwise results, LSTM results.
std::uint64_t adder_tree_latency(const hw::config::HwConfig& config);
std::uint64_t mxv_delay(const hw::config::HwConfig& config);
std::uint64_t pointwise_delay(const hw::config::HwConfig& config);
std::uint64_t lstm_delay(const hw::config::HwConfig& config);

// The timings of every node of the view, by node index.
std::vector<Timings> node_timings(const CachedGir& view, const hw::config::HwConfig& config);

class Schedule;

// The placement of one node.
struct NodeSchedule {
  Core core = Core::input();
  ml_graph::Id id;
  std::uint64_t start = 0;
  std::uint64_t first_output_latency = 0;
  bool is_setup_only = false;

  std::uint64_t first_output_time() const { return start + first_output_latency; }
  // The first output time plus the output block interval for every further
  // block of the node's activation output; computed once per copy.
  std::uint64_t last_output_time(const Schedule& schedule) const;

  // The cache is not part of the value.
  friend bool operator==(const NodeSchedule& a, const NodeSchedule& b) {
    return a.core == b.core && a.id == b.id && a.start == b.start &&
           a.first_output_latency == b.first_output_latency && a.is_setup_only == b.is_setup_only;
  }
  std::string debug() const;

 private:
  mutable std::optional<std::uint64_t> last_output_cache_;
};

struct CoreSchedule {
  std::vector<NodeSchedule> nodes;  // in placement order
};

class Schedule {
 public:
  // The empty schedule of one busy allocation over `view`; both must outlive it.
  Schedule(const CachedGir& view, const hw::config::HwConfig& config);

  // The placement `id` would get on `core`; records nothing.
  NodeSchedule node_schedule(ml_graph::Id id, Core core);
  // Records the placement of `id` on `core`, checked against the previous
  // node on that target.
  void add_node_schedule(ml_graph::Id id, Core core);
  // The earliest start of `id` on `core`.
  std::uint64_t node_schedule_start(ml_graph::Id id, Core core);
  // Cycles the scheduled node `id` keeps its core busy.
  std::uint64_t core_cycles(ml_graph::Id id);
  // A Sum with inputs, all placed on one target.
  bool node_is_single_core_sum(ml_graph::Id id) const;

  // Closes the main compute: records the latest output time of any placed
  // node and frees every target only from then on.
  void finish_main_compute();
  std::uint64_t main_compute_finish_time() const;

  const NodeSchedule* find(ml_graph::Id id) const;
  // The placement of a scheduled node ("no entry found for key" otherwise).
  const NodeSchedule& at(ml_graph::Id id) const;
  bool is_scheduled(ml_graph::Id id) const { return find(id) != nullptr; }
  const CoreSchedule& core_schedule(Core core) const;
  std::uint64_t core_free_time(Core core) const;
  const Timings& timings(ml_graph::Id id) const;
  // Output blocks of the node's activation, nothing for a weight output.
  std::optional<std::uint64_t> output_blocks(ml_graph::Id id) const;
  const CachedGir& view() const { return *view_; }

 private:
  std::size_t slot(Core core) const;
  std::size_t node_index(ml_graph::Id id) const;
  std::optional<std::uint64_t> data_ready_time(ml_graph::Id id, Core core);
  const NodeSchedule& input_with_latest_start(ml_graph::Id sum) const;

  const CachedGir* view_;
  const hw::config::HwConfig* config_;
  std::vector<Timings> timings_;
  std::vector<std::optional<std::uint64_t>> blocks_;
  std::size_t num_targets_;
  std::optional<std::uint64_t> main_compute_finish_;
  std::vector<std::optional<NodeSchedule>> node_schedules_;
  std::vector<CoreSchedule> core_schedules_;
  // Node index * targets + target slot: unset, or the (optional) ready time.
  std::vector<std::optional<std::optional<std::uint64_t>>> data_ready_times_;
  std::vector<std::optional<std::uint64_t>> core_cycle_counts_;
  std::vector<std::uint64_t> core_free_times_;
};

}  // namespace quarn2_compiler_core::gir::allocation::schedule
