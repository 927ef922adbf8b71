/*
 * Builds a per-node pipeline timing model and, one placement at a time, the timeline of nodes on
 * their scheduling targets. node_timings gives each node, by node index, its core cycles,
 * first-output latency and block intervals for its layer kind. Schedule keeps those timings with
 * each node's output block count. It derives start times from the producers' output times, a fixed
 * transfer delay between different targets, and each target's free time. Inputs must be placed
 * before their readers, because start and ready times call at() on every input, which stops when
 * one is unplaced. Ready times, Sum cycle counts and last output times are memoized and never
 * recomputed.
 */
#include "quarn2_compiler_core/gir/allocation/schedule.h"

#include <algorithm>

#include "base/debug.h"
#include "base/stop.h"
#include "quarn2_compiler_core/hw/vm/compute_core.h"

namespace quarn2_compiler_core::gir::allocation::schedule {

namespace {

using LK = LayerDiscriminants;

[[noreturn]] void no_entry() { base::stop("no entry found for key"); }

// Rounds up, so ceil_div(100, 32) = 4; a = 0 gives 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// Block counts are this element count divided by the block size, rounded up.
std::uint64_t elements(const Node& n) { return n.output_features.unwrap_activation().num_memory_elements(); }

}  // namespace

std::string Timings::debug() const {
  return base::DebugStruct("Timings")
      .field("core_cycles", core_cycles)
      .field("first_output_latency", first_output_latency)
      .field("input_block_interval", input_block_interval)
      .field("output_block_interval", output_block_interval)
      .field("is_setup_only", is_setup_only)
      .finish();
}

std::string NodeSchedule::debug() const {
  return base::DebugStruct("NodeSchedule")
      .field("core", core)
      .field("id", id)
      .field("start", start)
      .field("first_output_latency", first_output_latency)
      .field("is_setup_only", is_setup_only)
      .finish();
}

// The VM models the same pipeline, so the delays are the VM's.
std::uint64_t mxv_delay(const hw::config::HwConfig& config) {
  return hw::vm::core_delay(config, hw::vm::DelayKind::MatrixVector);
}
std::uint64_t pointwise_delay(const hw::config::HwConfig& config) {
  return hw::vm::core_delay(config, hw::vm::DelayKind::Elementwise);
}
std::uint64_t lstm_delay(const hw::config::HwConfig& config) {
  return hw::vm::core_delay(config, hw::vm::DelayKind::Maximum);
}
// Derived from the matrix-vector delay: 28 - 9 = 19 at block size 32 on Agilex.
std::uint64_t adder_tree_latency(const hw::config::HwConfig& config) { return mxv_delay(config) - 9; }

// One Timings per node, pushed in graph.iter() order; readers index the result by node index.
std::vector<Timings> node_timings(const CachedGir& view, const hw::config::HwConfig& config) {
  const GirGraph& graph = view.gir().graph;
  const std::uint64_t bs = config.block_size;
  const bool versal = config.fabric == hw::config::Fabric::Versal;
  // For example, 100 elements at block size 32 give 4 blocks.
  const auto blocks = [&](const Node& n) { return ceil_div(elements(n), bs); };
  std::vector<Timings> out;
  out.reserve(graph.size());
  for (const auto& [id, node] : graph.iter()) {
    Timings t;
    const Layer& layer = node.layer;
    switch (layer.kind()) {
      case LK::MxV: {
        const auto& mode = layer.get_if<layers::MxV>()->mode;
        const std::uint64_t b = blocks(node);
        switch (mode.kind()) {
          case mxv::MxVMode::Kind::Standard: {
            const std::uint64_t o = b;
            const std::uint64_t i = blocks(graph[mode.input()]);
            // Off Versal, a single output block costs two cycles per input block, and the spare
            // cycle x is dropped once from the total. With 3 input blocks and 1 output block on
            // Agilex, s = 2 gives 3*2 - 1 = 5 cycles and a latency of 2*2 + mxv_delay.
            const std::uint64_t x = !versal && o == 1 ? 1 : 0;
            const std::uint64_t s = o + x;
            t = {i * s - x, (i - 1) * s + mxv_delay(config), s, 1, false};
            break;
          }
          case mxv::MxVMode::Kind::BlockDiagonal:
          // One cycle per output block; the first output comes after the other b - 1 blocks plus
          // the matrix-vector delay.
          case mxv::MxVMode::Kind::RepeatWeightOverDiagonal: t = {b, (b - 1) + mxv_delay(config), 1, 1, false}; break;
          case mxv::MxVMode::Kind::RepeatWeightOverRow: {
            // Only a single output block is modelled for this mode; any other count stops
            // compilation.
            if (b != 1) base::stop("assertion failed: output_blocks == 1");
            const std::uint64_t i = blocks(graph[mode.input()]);
            // Two cycles per input block, minus one at the end: 3 input blocks give 5 cycles and a
            // latency of 4 plus the delay.
            t = {2 * i - 1, 2 * (i - 1) + mxv_delay(config), 2, 1, false};
            break;
          }
        }
        break;
      }
      case LK::Pointwise:
      case LK::Noop:
      case LK::Slice: t = {blocks(node), pointwise_delay(config), 1, 1, false}; break;
      case LK::Cmp: {
        const std::uint64_t b = blocks(node);
        // Two cycles per output block, and the first output waits b cycles beyond the pointwise
        // delay: 3 blocks give 6 cycles and a latency of 3 + 13 at block size 8.
        t = {2 * b, b + pointwise_delay(config), 1, 1, false};
        break;
      }
      case LK::Concat: {
        const auto& features = node.output_features.unwrap_activation();
        // Slices are counted in units of the block size, or of half of it for single-precision
        // output, which therefore needs an even block size.
        std::uint64_t u = bs;
        if (features.kind == ActivationOutputFeatures::Kind::Single) {
          base::assert_eq(bs % 2, std::uint64_t{0}, "block_size must be even for single-precision concat");
          u = bs / 2;
        }
        std::uint64_t cycles = 0;
        // Each slice [start, end) spans units floor(start/u) up to ceil(end/u). With u = 8, {0,
        // 20} gives 3 units and {4, 12} gives 2 - 0 = 2.
        for (const auto& [start, end] : layer.get_if<layers::Concat>()->slices) cycles += ceil_div(end, u) - start / u;
        t = {cycles, pointwise_delay(config), 1, 1, false};
        break;
      }
      case LK::SubtractMean: {
        const std::uint64_t b = blocks(node);
        // With b = 3: Versal gives 7 cycles and a latency of 4 plus the delay; other fabrics give
        // 9 cycles and read one block every 2 cycles.
        t = versal ? Timings{2 * b + 1, b + 1 + mxv_delay(config), 1, 1, false}
                   : Timings{3 * b, 2 * b + mxv_delay(config), 2, 1, false};
        break;
      }
      case LK::Sum:
        // A Sum's cycles stay 0 here because Schedule::core_cycles derives them from where its
        // inputs sit. With the LSTM stage, output blocks come every 4 cycles after the LSTM delay.
        t = layer.get_if<layers::Sum>()->lstm_post_op ? Timings{0, lstm_delay(config), 1, 4, false}
                                                      : Timings{0, mxv_delay(config) + 1, 1, 1, false};
        break;
      // One cycle per block; the input interval of 0 means the node reads nothing.
      case LK::Input: t = {blocks(node), 0, 0, 1, false}; break;
      case LK::PreviousTimestep:
      case LK::TimestepSink: t = {0, 0, 1, 0, false}; break;
      case LK::Constant:
      // Constants and zeros are setup-only: zero cycles, zero latency and zero input interval.
      case LK::Zeros: t = {0, 0, 0, 1, true}; break;
      case LK::WeightWrite: {
        const auto& inputs = layer.get_if<layers::WeightWrite>()->inputs;
        // The number of inputs times the first input's block count, so 2 inputs of 3 blocks give
        // 6; with no inputs it is 0.
        const std::uint64_t first = inputs.empty() ? 0 : blocks(graph[inputs.front()]);
        t = {0, inputs.size() * first, 1, 0, false};
        break;
      }
      case LK::RepeatBlock:
      case LK::BlockAlignedConcat:
      // Zero output interval, so every output block of these kinds shares the first output time.
      case LK::BlockAlignedSlice: t = {0, 0, 0, 0, false}; break;
      case LK::Output: t = {0, 0, 0, 1, false}; break;
      case LK::HalfToSingle: t = {blocks(node), pointwise_delay(config), 2, 1, false}; break;
      case LK::SingleToHalf:
        // Cycles follow the single-precision input's block count, and the output comes one block
        // every 2 cycles.
        t = {blocks(graph[layer.get_if<layers::SingleToHalf>()->input]), pointwise_delay(config), 1, 2, false};
        break;
    }
    out.push_back(t);
  }
  return out;
}

// Computed once per copy: first output time plus the interval times (blocks - 1). Weight outputs
// and zero-block outputs end at the first output. For example, first output 25, 4 blocks and
// interval 1 give 28.
std::uint64_t NodeSchedule::last_output_time(const Schedule& schedule) const {
  if (!last_output_cache_) {
    const auto blocks = schedule.output_blocks(id).value_or(0);
    const std::uint64_t interval = schedule.timings(id).output_block_interval;
    last_output_cache_ = first_output_time() + (blocks == 0 ? 0 : interval * (blocks - 1));
  }
  return *last_output_cache_;
}

// Target slots follow dense_index: the input core at 0, always-available at 1, and compute core c
// at c + 2, so there are num_cores + 2 slots.
Schedule::Schedule(const CachedGir& view, const hw::config::HwConfig& config)
    : view_(&view), config_(&config), num_targets_(config.num_cores + 2) {
  const GirGraph& graph = view.gir().graph;
  timings_ = node_timings(view, config);
  blocks_.reserve(graph.size());
  // Indexed by position in graph.nodes; weight outputs get no block count.
  for (const Node& n : graph.nodes)
    blocks_.push_back(n.output_features.is_activation() ? std::optional(ceil_div(elements(n), config.block_size))
                                                        : std::nullopt);
  node_schedules_.resize(graph.size());
  core_schedules_.resize(num_targets_);
  // One cell per node and target, all unset until data_ready_time fills them.
  data_ready_times_.resize(graph.size() * num_targets_);
  core_cycle_counts_.resize(graph.size());
  core_free_times_.assign(num_targets_, 0);
}

// A compute core id at or beyond num_cores falls past the last slot and stops like a missing key.
std::size_t Schedule::slot(Core core) const {
  const std::size_t s = dense_index(core);
  if (s >= num_targets_) no_entry();
  return s;
}

// Ids from another graph generation, or with an index past the node count, stop before any table
// is indexed.
std::size_t Schedule::node_index(ml_graph::Id id) const {
  if (id.generation != view_->gir().graph.generation) base::stop("Graph and Id generations need to match");
  if (id.index >= node_schedules_.size()) no_entry();
  return id.index;
}

// Null until add_node_schedule has recorded the node.
const NodeSchedule* Schedule::find(ml_graph::Id id) const {
  const auto& s = node_schedules_[node_index(id)];
  return s ? &*s : nullptr;
}

const NodeSchedule& Schedule::at(ml_graph::Id id) const {
  const NodeSchedule* s = find(id);
  if (!s) no_entry();
  return *s;
}

const CoreSchedule& Schedule::core_schedule(Core core) const { return core_schedules_[slot(core)]; }
std::uint64_t Schedule::core_free_time(Core core) const { return core_free_times_[slot(core)]; }
const Timings& Schedule::timings(ml_graph::Id id) const { return timings_[node_index(id)]; }
std::optional<std::uint64_t> Schedule::output_blocks(ml_graph::Id id) const { return blocks_[node_index(id)]; }

// Every input must already be placed, because at() stops otherwise. A Sum without inputs never
// counts.
bool Schedule::node_is_single_core_sum(ml_graph::Id id) const {
  const Node& node = view_->gir().graph[id];
  if (node.layer.kind() != LK::Sum) return false;
  const auto inputs = node.input_ids();
  if (inputs.empty()) return false;
  const Core first = at(inputs.front()).core;
  return std::ranges::all_of(inputs, [&](ml_graph::Id in) { return at(in).core == first; });
}

// Because of >=, a tie on start goes to the input that comes later in input order.
const NodeSchedule& Schedule::input_with_latest_start(ml_graph::Id sum) const {
  const NodeSchedule* best = nullptr;
  for (ml_graph::Id in : view_->gir().graph[sum].input_ids()) {
    const NodeSchedule& s = at(in);
    if (!best || s.start >= best->start) best = &s;  // a later input wins a tie
  }
  if (!best) base::stop("Sum should have at least one input");
  return *best;
}

// Memoized per node and target. The outer optional marks a computed cell; the inner one is empty
// for nodes without inputs, which then start when the target is free. A node with inputs may only
// be asked about a compute core.
std::optional<std::uint64_t> Schedule::data_ready_time(ml_graph::Id id, Core core) {
  auto& cell = data_ready_times_[node_index(id) * num_targets_ + slot(core)];
  if (cell) return *cell;
  const Node& node = view_->gir().graph[id];
  const auto inputs = node.input_ids();
  std::optional<std::uint64_t> ready;
  if (!inputs.empty()) {
    if (!core.is_compute())
      base::stopf("assertion `left != right` failed\n  left: {}\n right: {}", core.debug(),
                  core == Core::input() ? Core::input().debug() : Core::always_available().debug());
    const std::uint64_t interval = timings(id).input_block_interval;
    for (ml_graph::Id in : inputs) {
      const NodeSchedule& p = at(in);
      const std::uint64_t transfer =
          p.core.kind() == Core::Kind::AlwaysAvailable || p.core == core ? 0 : 12;
      const auto p_blocks = output_blocks(in);
      std::uint64_t t;
      // If the node reads no faster than the producer writes, or the producer has no block count,
      // the producer's first output is enough to start.
      if (interval >= timings(in).output_block_interval || !p_blocks) {
        t = p.first_output_time() + transfer;
      } else {
        // The node consumes faster than the producer produces: its last read
        // must not come before the last block is there.
        t = p.last_output_time(*this) - interval * (*p_blocks == 0 ? 0 : *p_blocks - 1) + transfer;
      }
      // Example: producer last output 28, 4 blocks, reader interval 0 gives 28 on the same core
      // and 40 on another compute core. The latest input decides.
      ready = std::max(ready.value_or(0), t);
    }
  }
  // Stored even when empty, so a node without inputs is not recomputed either.
  cell = ready;
  return ready;
}

// A single-core Sum placed on its inputs' core runs alongside them and starts with the
// latest-starting input. On any other core it waits for its data and for the core, like any other
// node.
std::uint64_t Schedule::node_schedule_start(ml_graph::Id id, Core core) {
  if (node_is_single_core_sum(id)) {
    const ml_graph::Id first = view_->gir().graph[id].input_ids().front();
    if (at(first).core == core) return input_with_latest_start(id).start;
  }
  const std::uint64_t free = core_free_times_[slot(core)];
  const auto ready = data_ready_time(id, core);
  // Example: data ready at 12 on a core free since 0 starts at 12.
  return ready ? std::max(*ready, free) : free;
}

// Returns the placement without recording it, so callers can compare cores before choosing; every
// input must be placed first.
NodeSchedule Schedule::node_schedule(ml_graph::Id id, Core core) {
  NodeSchedule n;
  n.core = core;
  n.id = id;
  if (node_is_single_core_sum(id)) {
    const Node& node = view_->gir().graph[id];
    if (at(node.input_ids().front()).core == core) {
      const NodeSchedule& chosen = input_with_latest_start(id);
      n.start = chosen.start;
      n.first_output_latency = chosen.first_output_latency;
      // Without the LSTM stage the partial sums still pass the final adder.
      if (!node.layer.get_if<layers::Sum>()->lstm_post_op) n.first_output_latency += lstm_delay(*config_) - mxv_delay(*config_);
      return n;
    }
  }
  const Timings& t = timings(id);
  n.start = node_schedule_start(id, core);
  // Setup-only nodes keep latency 0 and skip the bound from the previous node, which
  // add_node_schedule also exempts.
  if (t.is_setup_only) {
    n.is_setup_only = true;
    return n;
  }
  const auto& placed = core_schedules_[slot(core)].nodes;
  n.first_output_latency = t.first_output_latency;
  if (!placed.empty()) {
    // Example: a previous last output of 40 and a start of 30 raise a latency of 5 to 10; a start
    // after 40 leaves it unchanged.
    const std::uint64_t prev_last = placed.back().last_output_time(*this);
    // The node's first output never precedes the previous node's last one.
    n.first_output_latency = std::max(n.first_output_latency, prev_last > n.start ? prev_last - n.start : 0);
  }
  return n;
}

// Checks two orders against the target's previous node: starts never go backwards, and the first
// output never precedes the previous node's last output, except for single-core sums and
// setup-only nodes.
void Schedule::add_node_schedule(ml_graph::Id id, Core core) {
  NodeSchedule n = node_schedule(id, core);
  const auto& placed = core_schedules_[slot(core)].nodes;
  if (!placed.empty()) {
    const NodeSchedule& q = placed.back();
    if (n.start < q.start)
      base::stop(
          "assertion failed: node_schedule.start >=\n    core_prev_node_schedule.map_or(0, |node_schedule| { "
          "node_schedule.start })");
    if (n.first_output_time() < q.last_output_time(*this) && !node_is_single_core_sum(id) && !n.is_setup_only)
      base::stop(
          "assertion failed: node_schedule.first_output_time() >=\n            core_prev_node_schedule.map_or(0,\n"
          "                |node_schedule| { node_schedule.last_output_time(self) }) ||\n        "
          "self.node_is_single_core_sum(&self.gir.get().graph[id]) ||\n    node_schedule.is_setup_only");
  }
  // Stored before core_cycles runs, because a Sum's cycle count looks up its own core through
  // at().
  node_schedules_[node_index(id)] = n;
  // The target is busy only for the node's core cycles, not until its last output, so the next
  // node overlaps in the pipeline.
  core_free_times_[slot(core)] = n.start + core_cycles(id);
  // This copy and the one in node_schedules_ each keep their own last-output cache.
  core_schedules_[slot(core)].nodes.push_back(n);
}

// Memoized. A Sum must already be placed, together with its inputs.
std::uint64_t Schedule::core_cycles(ml_graph::Id id) {
  auto& cell = core_cycle_counts_[node_index(id)];
  if (cell) return *cell;
  const Node& node = view_->gir().graph[id];
  std::uint64_t cycles;
  if (node.layer.kind() != LK::Sum) {
    cycles = timings(id).core_cycles;
  } else {
    // Example: inputs on two other cores and a 3-block output give 2 * 3 = 6 cycles.
    const Core own = at(id).core;
    std::vector<Core> others;
    for (ml_graph::Id in : node.input_ids()) {
      const Core c = at(in).core;
      if (c != own && std::ranges::find(others, c) == others.end()) others.push_back(c);
    }
    // With every input on its own core, a Sum costs what its latest-starting input costs. It
    // starts with that input, so its core free time equals the one that input set.
    if (others.empty()) {
      cycles = core_cycles(input_with_latest_start(id).id);
    } else {
      const auto blocks = output_blocks(id);
      if (!blocks) base::stop("internal compiler error: Sum should output an activation");
      // One block per cycle arrives from each other core.
      cycles = others.size() * *blocks;
    }
  }
  cell = cycles;
  return cycles;
}

// Gives 0 when nothing is placed. Afterwards every target, including the input and
// always-available ones, is free only from that time.
void Schedule::finish_main_compute() {
  std::uint64_t m = 0;
  for (const CoreSchedule& cs : core_schedules_)
    for (const NodeSchedule& n : cs.nodes) m = std::max(m, n.last_output_time(*this));
  main_compute_finish_ = m;
  std::ranges::fill(core_free_times_, m);
}

// Stops unless finish_main_compute has run.
std::uint64_t Schedule::main_compute_finish_time() const {
  if (!main_compute_finish_) base::stop("Main-compute should be finished");
  return *main_compute_finish_;
}

}  // namespace quarn2_compiler_core::gir::allocation::schedule
