// The busy allocator: one seeded attempt to place every node of a handled
// GIR on a core and in time. A list scheduler keeps the nodes whose inputs
// are all scheduled, picks one per step by a priority key, ranks one
// candidate placement per allowed compute core and offers them in that
// order to the allocation state until one core accepts. Nodes that need no
// compute (constants, zeros, state reads, model inputs) are placed first;
// the main compute is scheduled in one pass and the post-compute nodes in a
// second pass after it, and the allocated graph is ordered by the time each
// node produces its first output.
//
// An attempt depends only on the graph, the configuration and the options
// (seed included): every order it takes comes from node ids, core ids or the
// seeded generator, never from a hash map's iteration or from timing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/gir/allocation/allocation_state.h"
#include "quarn2_compiler_core/gir/allocation/buffers.h"
#include "quarn2_compiler_core/gir/allocation/busy_alloc/prior_info.h"
#include "quarn2_compiler_core/gir/allocation/busy_alloc/sum_groups.h"
#include "quarn2_compiler_core/gir/allocation/errors.h"
#include "quarn2_compiler_core/gir/allocation/exact_answers.h"
#include "quarn2_compiler_core/gir/allocation/result.h"
#include "quarn2_compiler_core/gir/allocation/schedule.h"
#include "quarn2_compiler_core/gir/model/cached_gir.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "random/chacha.h"

namespace quarn2_compiler_core::gir::allocation::busy_alloc {

// The options of one attempt, taken from the busy allocation algorithm, the
// seed and the compile options.
struct BusyAllocateOptions {
  std::optional<std::uint64_t> seed;  // none: the attempt without randomness
  SumGroupStrategy sum_group_strategy = SumGroupStrategy::all_or_none(std::numeric_limits<std::uint64_t>::max());
  bool ws = false;   // prefer a core that already holds a multi-block weight
  bool wws = false;  // prefer the core that last read the same written weight
  bool fit = false;  // finish the products of one Sum first; order by concat position
  bool lmc = false;  // post-compute nodes follow their last main-compute dependency
  bool lru = false;  // prefer cores holding an input, then the least recently used
  std::optional<PriorGirAllocationInfo> prior_allocation_info;
  bool check_tensor_ram = true;  // every placement checks the tensor RAM exactly
  bool noc = false;              // every activation reaches its buffers over the network
  // The exact tensor-RAM test's answers, shared with the other attempts on
  // copies of the same network for the same configuration; none: this
  // attempt's own. Not used with prior allocations, which change the copy.
  std::shared_ptr<ExactAnswers<std::pair<std::uint64_t, std::uint64_t>>> exact_answers;
};

// Which options an attempt on a network reads in a way that can change what
// it places. An entry is false only where every reading of that option is
// idle for this network, which follows from where the attempt reads it:
// - the Sum-group strategy only builds the accumulator groups, which only
//   Sums open: without a Sum every strategy gives no group;
// - fit only reads the products each Sum adds and the concat positions of
//   Sums: without a Sum both are empty and every selection key is as without;
// - lmc only gives the post-compute pass each node's last main-compute
//   dependency: when no post-compute node has one, the keys are as without;
// - ws only sets one component of every candidate's key, lowered to 0 for a
//   multi-block product on a core that already holds its weight; a core
//   holds a weight only once a node naming it is placed there, and each node
//   is ranked once, before its own placement. When no other node names a
//   multi-block product's weight, the component is one constant for all of
//   a step's candidates, and their order is as without.
// With prior allocations the attempt renumbers the weights against them and
// starts from their cores' weights first, so every option counts as read.
// Attempts whose options differ only in fields that are false here place
// every node alike and finish alike.
struct OptionsInEffect {
  bool sum_group_strategy = true;
  bool fit = true;
  bool lmc = true;
  bool ws = true;
  friend bool operator==(const OptionsInEffect&, const OptionsInEffect&) = default;
};
OptionsInEffect options_in_effect(const Gir& gir, bool with_prior_allocations);

// The allocation key of a placed node: its first output time and the index
// of its copy in the allocated graph.
using AllocationKey = std::pair<std::uint64_t, std::uint64_t>;

// The working data of one attempt, shared by both scheduling passes.
struct BusyAttempt {
  BusyAttempt(const CachedGir& view, const hw::config::HwConfig& hw_config, AllocationState state,
              const BusyAllocateOptions& options);

  const CachedGir* view;
  const hw::config::HwConfig* hw_config;
  const BusyAllocateOptions* options;
  AllocationState state;
  // The per-core buffer assignment of the last exact placement check.
  std::optional<buffers::AssignmentSnapshot> mid_allocation_buffers;
  std::optional<rng::ChaCha12> generator;
  schedule::Schedule schedule;
  GirGraph allocated;
  std::vector<std::optional<Id>> id_map;              // by view index: the copy in `allocated`
  std::vector<Id> copied_from;                        // by allocated index: the view node
  std::vector<std::optional<AllocationKey>> ordering;  // by view index
  std::map<AllocationKey, Id> ordering_index;          // placed nodes by key
  SumGroups groups;
  std::vector<std::optional<std::size_t>> group_cores;  // the core of each group's last placed member
  std::vector<std::optional<std::size_t>> weight_write_cores;  // by WeightWrite index: last reader's core

  // Schedules the state reads, constants and zeros on the always-available
  // target (in node order) and the model inputs on the input core (in model
  // order), each copied into the allocated graph.
  void place_no_compute_nodes();
  // Copies view node `id`, already scheduled or about to be offered, into
  // the allocated graph.
  Id copy_into_allocated(Id id);
  // Records the allocation key of a node copied after it was scheduled.
  void set_ordering(Id id, std::uint64_t first_output_time);
};

// One scheduling pass over `attempt`. `excluded` nodes are not scheduled;
// `last_main_compute_dependency` orders the post-compute nodes. Fails with
// `Interrupt` when the interrupt flag is set, or with `BusyAllocError` when
// no allowed core accepts the chosen node.
std::expected<void, CompileError> allocate_loop(
    BusyAttempt& attempt, const std::unordered_set<Id>* excluded,
    const std::unordered_map<Id, Id>* last_main_compute_dependency);

// What a busy attempt produces before finalisation.
struct BusyPlacement {
  AllocationState state;
  // Every node of the final graph that produces an activation, by activation.
  std::map<GirActivationId, Id> activation_ordering;
  std::uint64_t finish_time = 0;  // main-compute finish, in cycles
  std::optional<PriorGirAllocationInfo> updated_prior_allocation_info;
  std::optional<std::vector<buffers::CoreBufferAllocationResult>> mid_allocation_buffers;
};

// One complete attempt: weights renumbered against earlier models, the
// accumulator groups, the no-compute nodes, both scheduling passes, the
// graph of `gir` replaced by the allocated graph in output-time order.
std::expected<BusyPlacement, CompileError> busy_place(Gir& gir, const hw::config::HwConfig& hw_config,
                                                      BusyAllocateOptions options);

// The outcome of a successful busy allocation.
struct BusyAllocResult {
  AllocationResult allocation_result;
  std::map<GirActivationId, Id> activation_ordering;
  std::uint64_t finish_time = 0;  // main-compute finish, in cycles
  // Present exactly when prior allocations were given: them and this model's weights.
  std::optional<PriorGirAllocationInfo> updated_prior_allocation_info;

  // "BusyAllocResult { allocation_result: .., activation_ordering: .., finish_time: .., updated_prior_allocation_info: .. }".
  std::string debug() const;
};

// One seeded busy attempt end to end: `busy_place`, then finalisation of
// the allocated graph, checked against the buffer assignment the placement
// checks last computed. On success `gir` holds the allocated graph in
// output-time order (and, with prior allocations, the renumbered weights).
std::expected<BusyAllocResult, CompileError> busy_allocate(Gir& gir, const hw::config::HwConfig& hw_config,
                                                           BusyAllocateOptions options);

}  // namespace quarn2_compiler_core::gir::allocation::busy_alloc
