/*
 * Places every node of a GIR on a core with a list scheduler, then finalises the buffers.
 * busy_place loads any prior weights into the AllocationState, builds the CachedGir view and a
 * BusyAttempt, and places inputs, constants, zeros and previous-timestep nodes on their fixed
 * cores. It then runs allocate_loop twice: first over main compute with the post-compute nodes
 * excluded, then over the rest, optionally ordered by each node's last main-compute dependency. A
 * pass repeatedly picks a ready node, copies it into the allocated graph, ranks its allowed cores
 * and takes the first core the state accepts. The allocated graph is then sorted by first output
 * time and replaces gir.graph. busy_allocate finalises it and checks the row totals against the
 * last mid-allocation assignment.
 */
#include "quarn2_compiler_core/gir/allocation/busy_alloc/busy_allocate.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <set>
#include <tuple>

#include "base/debug.h"
#include "base/stop.h"
#include "quarn2_compiler_core/gir/allocation/busy_alloc/weight_remap.h"
#include "quarn2_compiler_core/gir/allocation/finalize.h"
#include "quarn2_compiler_core/interrupt.h"

namespace quarn2_compiler_core::gir::allocation::busy_alloc {

namespace {

using LK = LayerDiscriminants;
using schedule::Core;

// Stops the compiler when a per-node lookup that must exist is missing.
[[noreturn]] void no_entry() { base::stop("no entry found for key"); }

// A relaxed load is enough, because the flag is only polled between steps.
bool interrupted() { return INTERRUPT_FLAG.load(std::memory_order_relaxed); }

// Kinds chosen as soon as they are ready, before any key is computed.
bool is_immediate(LK kind) {
  // Nodes of these kinds skip the selection key and go first, smallest id first.
  return kind == LK::Sum || kind == LK::WeightWrite || kind == LK::RepeatBlock || kind == LK::BlockAlignedConcat ||
         kind == LK::BlockAlignedSlice;
}

// Kinds the driver places before the scheduling passes.
bool is_placed_by_driver(LK kind) {
  // place_no_compute_nodes places these kinds, so a pass never makes them ready.
  return kind == LK::Input || kind == LK::PreviousTimestep || kind == LK::Constant || kind == LK::Zeros;
}

// The node selection key: last main-compute dependency (absent first, then
// by index), incomplete MxV group, depth, earliest start, concat position.
using SelectionKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                                std::uint64_t>;

// The candidate ranking key, each component ascending.
struct CandidateKey {
  // Every component prefers 0. Here 0 means wws is on and k is the core that took this node's
  // weight write; it is 0 for all cores when wws is off.
  std::int32_t weight_write_affinity;
  std::int32_t no_input_on_core;
  // Position of k in the LRU list, where 0 is the least recently used; it is 0 for all cores
  // without lru.
  std::uint64_t core_age;
  std::int32_t weights_elsewhere;
  std::int32_t group_affinity;
  std::uint64_t first_output_time;
  // The core id without a seed, or a random draw with one. The id makes keys of distinct cores
  // differ.
  std::uint64_t tie_break;
  friend auto operator<=>(const CandidateKey&, const CandidateKey&) = default;
};

CompileError every_core_refused(std::vector<std::optional<errors::CoreAllocationError>> outcomes) {
  BusyAllocateError error;
  // Cores with no recorded outcome were never tried (outside the partition) and are reported as
  // disallowed, one entry per core.
  for (auto& o : outcomes) error.errors.push_back(o ? std::move(*o) : errors::CoreAllocationError::disallowed());
  return AllocationError(AllocationError::BusyAllocError{std::move(error)});
}

class Pass {
 public:
  // An empty exclusion set is stored as null, so can_schedule skips the lookup.
  Pass(BusyAttempt& a, const std::unordered_set<Id>* excluded, const std::unordered_map<Id, Id>* dependencies)
      : a_(a),
        graph_(a.view->gir().graph),
        excluded_(excluded != nullptr && !excluded->empty() ? excluded : nullptr),
        dependencies_(dependencies),
        fit_(a.options->fit),
        lru_(a.options->lru) {
    const CachedGir& view = *a.view;
    users_ = &view.users_map();
    weight_writes_ = &view.user_to_weight_write_map(a.hw_config->block_size);
    // The group and concat maps are fetched only under fit, and choose reads them only when fit_
    // is set.
    if (fit_) {
      mxv_groups_ = &view.sum_direct_mxv_inputs();
      concat_ixs_ = &view.sum_block_concat_ixs();
    }
    // Depths are fetched only under lru, and choose requires one for every ready node in that
    // case.
    if (lru_) depths_ = &view.node_max_depth();
    default_cores_.resize(a.hw_config->num_cores);
    std::iota(default_cores_.begin(), default_cores_.end(), std::size_t{0});
    // The LRU list starts in core order, so core 0 counts as least recently used.
    lru_list_ = default_cores_;
    // Seeds the ready set with every unscheduled node whose inputs are all scheduled. Nodes placed
    // by an earlier pass or by the driver are skipped.
    for (std::size_t i = 0; i < graph_.size(); ++i)
      if (can_schedule(graph_.id_at(i))) make_ready(graph_.id_at(i));
  }

  std::expected<void, CompileError> run() {
    // The flag is checked before the first step too, so an interrupted pass returns an error even
    // when it would have done nothing.
    if (interrupted()) return std::unexpected(CompileError::interrupt());
    // Ends when nothing is ready. Excluded nodes, and any node depending on them, stay unscheduled
    // for a later pass.
    while (!ready_.empty()) {
      if (auto r = step(); !r) return r;
      if (interrupted()) return std::unexpected(CompileError::interrupt());
    }
    return {};
  }

 private:
  bool can_schedule(Id id) const {
    const Node& node = graph_[id];
    if (a_.schedule.is_scheduled(id) || is_placed_by_driver(node.layer.kind())) return false;
    if (excluded_ != nullptr && excluded_->contains(id)) return false;
    // A node becomes ready only once every one of its inputs is scheduled.
    return std::ranges::all_of(node.input_ids(), [&](Id in) { return a_.schedule.is_scheduled(in); });
  }

  void make_ready(Id id) {
    ready_.insert(id);
    if (is_immediate(graph_[id].layer.kind())) ready_immediate_.insert(id);
  }

  std::span<const std::size_t> allowed_cores(Id id) const {
    const auto& partition = graph_[id].meta.core_partition;
    // Without a partition every core is allowed. An empty partition makes choose fail the pass.
    return partition ? std::span<const std::size_t>(*partition) : std::span<const std::size_t>(default_cores_);
  }

  // Whether some MxV feeding the same Sum directly is neither ready nor scheduled.
  bool incomplete_mxv_group(Id id) const {
    // Reached only under fit_: the && in choose short-circuits, so mxv_groups_ is never null here.
    const std::size_t* group = mxv_groups_->id_to_group.get(id);
    if (group == nullptr) return false;
    return std::ranges::any_of(mxv_groups_->groups.at(*group),
                               [&](Id m) { return !ready_.contains(m) && !a_.schedule.is_scheduled(m); });
  }

  std::expected<Id, CompileError> choose() {
    // Immediate kinds bypass the key and go first, smallest id first.
    if (!ready_immediate_.empty()) return *ready_immediate_.begin();
    std::optional<std::pair<SelectionKey, Id>> best;
    for (Id id : ready_) {
      const auto cores = allowed_cores(id);
      // A ready node no core may take fails the whole pass, with every core reported as
      // disallowed.
      if (cores.empty()) return std::unexpected(every_core_refused(outcomes_for_nothing()));
      std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
      // The node's earliest possible start over its allowed cores.
      for (std::size_t k : cores) earliest = std::min(earliest, a_.schedule.node_schedule_start(id, Core::compute(k)));
      std::uint64_t dep_present = 0, dep_index = 0;
      if (dependencies_ != nullptr)
        if (auto it = dependencies_->find(id); it != dependencies_->end()) dep_present = 1, dep_index = it->second.index;
      std::uint64_t depth = 0;
      if (lru_) {
        const std::size_t* d = depths_->get(id);
        if (d == nullptr) no_entry();
        depth = *d;
      }
      std::uint64_t concat = 0;
      if (fit_)
        if (auto it = concat_ixs_->find(id); it != concat_ixs_->end()) concat = it->second;
      const SelectionKey key{dep_present, dep_index, fit_ && incomplete_mxv_group(id) ? 1 : 0, depth, earliest,
                             concat};
      // ready_ iterates by ascending id and only a strictly smaller key replaces the best, so
      // equal keys keep the smaller id.
      if (!best || key < best->first) best.emplace(key, id);  // equal keys keep the smaller id
    }
    // best is always set here, because step runs only on a non-empty ready set and each node
    // either sets best or returns early.
    return best->second;
  }

  std::vector<std::optional<errors::CoreAllocationError>> outcomes_for_nothing() const {
    // One empty slot per core, filled in as each core refuses.
    return std::vector<std::optional<errors::CoreAllocationError>>(a_.hw_config->num_cores);
  }

  CandidateKey rank(Id id, const Node& node, std::size_t k, const schedule::NodeSchedule& candidate,
                    const Id* weight_write) {
    CandidateKey key{};
    if (a_.options->wws && weight_write != nullptr)
      key.weight_write_affinity = a_.weight_write_cores[weight_write->index] == k ? 0 : 1;
    if (lru_) {
      key.no_input_on_core = 1;
      for (Id in : node.input_ids()) {
        const auto& copy = a_.id_map[in.index];
        if (!copy) no_entry();
        // 0 as soon as any input's copy sits on core k; that needs every input copied already.
        if (a_.allocated[*copy].core == GirCore::compute(k)) key.no_input_on_core = 0;
      }
      // For example, the list [1, 0] gives core 1 age 0 and core 0 age 1.
      key.core_age = static_cast<std::uint64_t>(std::ranges::find(lru_list_, k) - lru_list_.begin());
    }
    // The only reading of ws (options_in_effect counts on it).
    key.weights_elsewhere = a_.options->ws ? 1 : 0;
    if (const auto* mxv = node.layer.get_if<layers::MxV>()) {
      const weights::WeightSlot& slot = a_.view->gir().weights.at(mxv->weights.id);
      const std::size_t bs = slot.block_size();
      // Blocks of the weight, rounded up on each side: 16 x 16 with a block size of 8 gives 2 * 2
      // = 4 and counts; 8 x 8 gives 1 and does not.
      const std::size_t blocks = ((slot.input_size() + bs - 1) / bs) * ((slot.output_size() + bs - 1) / bs);
      if (blocks > 1 && a_.state.core_weights.at(k).contains(mxv->weights.id)) key.weights_elsewhere = 0;
    }
    key.group_affinity = 1;
    // 0 only when the node belongs to a sum group whose recorded core is k.
    if (const SumGroup* g = a_.groups.groups.get(id); g != nullptr && a_.group_cores.at(g->value) == k)
      key.group_affinity = 0;
    key.first_output_time = candidate.first_output_time();
    // Uniform over [0, 2^64 - 1): the high half of x * (2^64 - 1), drawn
    // again while the low half is all ones.
    key.tie_break = a_.generator ? rng::uniform_below(*a_.generator, std::numeric_limits<std::uint64_t>::max()) : k;
    return key;
  }

  std::expected<void, CompileError> step() {
    auto chosen = choose();
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    const Id id = *chosen;
    const Node& node = graph_[id];
    const auto cores = allowed_cores(id);

    std::vector<schedule::NodeSchedule> candidates;
    candidates.reserve(cores.size());
    for (std::size_t k : cores) candidates.push_back(a_.schedule.node_schedule(id, Core::compute(k)));

    // The copy is made before any core is tried, so a node every core refuses still appears in
    // copied_from.
    const Id copy = a_.copy_into_allocated(id);

    const Id* weight_write = nullptr;
    if (auto it = weight_writes_->find(id); it != weight_writes_->end()) weight_write = &it->second;
    std::vector<std::pair<CandidateKey, std::size_t>> order;  // key, position in `candidates`
    order.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i)
      order.emplace_back(rank(id, node, cores[i], candidates[i], weight_write), i);
    // A stable sort, so candidates with equal keys keep partition order. Only seeded draws can
    // tie.
    std::ranges::stable_sort(order, {}, &std::pair<CandidateKey, std::size_t>::first);

    std::vector<std::optional<errors::CoreAllocationError>> outcomes = outcomes_for_nothing();
    const auto key_of = [this](Id n) -> std::optional<AllocationKey> { return a_.ordering.at(n.index); };
    for (const auto& [key, i] : order) {
      const schedule::NodeSchedule& candidate = candidates[i];
      if (!candidate.core.is_compute()) base::stop("Non-compute core nodes should already be allocated");
      const std::size_t k = candidate.core.core_id();
      // The node's ordering is set before try_allocate, because key_of reads it for this node. It
      // is cleared again on refusal so no stale key is left.
      a_.ordering[id.index] = AllocationKey{candidate.first_output_time(), copy.index};
      auto placed = a_.state.try_allocate<AllocationKey>(k, id, *a_.view, *a_.hw_config, key_of, a_.ordering_index,
                                                         a_.options->check_tensor_ram, a_.options->noc);
      if (!placed) {
        a_.ordering[id.index].reset();
        // The refusal is kept per core and the next ranked core is tried.
        outcomes.at(k) = std::move(placed.error());
        continue;
      }
      a_.schedule.add_node_schedule(id, Core::compute(k));
      Node& new_node = a_.allocated.index_mut(copy);
      // A core the copy already carries is kept; only an unallocated copy takes k.
      if (new_node.core.kind == GirCore::Kind::Unallocated) new_node.core = GirCore::compute(k);
      // The group's and the weight write's cores are recorded for the affinity components of later
      // ranks.
      if (const SumGroup* g = a_.groups.groups.get(id)) a_.group_cores.at(g->value) = k;
      if (weight_write != nullptr) a_.weight_write_cores.at(weight_write->index) = k;
      // Only the latest buffer assignment is kept; busy_place reads it after both passes.
      if (placed->buffers) a_.mid_allocation_buffers = std::move(placed->buffers);
      if (lru_) {
        // k moves to the back of the list and becomes the most recently used core.
        std::erase(lru_list_, k);
        lru_list_.push_back(k);
      }
      // The first core in rank order that accepts wins.
      break;
    }
    // No allowed core accepted the node, so the error reports every core's outcome.
    if (!a_.schedule.is_scheduled(id)) return std::unexpected(every_core_refused(std::move(outcomes)));

    ready_.erase(id);
    ready_immediate_.erase(id);
    const ml_graph::UserList* users = users_->get(id);
    if (users == nullptr) no_entry();
    // Users already ready are skipped; the others become ready once all their inputs are
    // scheduled.
    for (Id user : *users)
      if (!ready_.contains(user) && can_schedule(user)) make_ready(user);
    return {};
  }

  BusyAttempt& a_;
  const GirGraph& graph_;
  const std::unordered_set<Id>* excluded_;
  const std::unordered_map<Id, Id>* dependencies_;
  bool fit_, lru_;
  const dense_hash_map::map::DenseHashMap<Id, ml_graph::UserList>* users_ = nullptr;
  const std::unordered_map<Id, Id>* weight_writes_ = nullptr;
  const IdGroups* mxv_groups_ = nullptr;
  const std::unordered_map<Id, std::size_t>* concat_ixs_ = nullptr;
  const dense_hash_map::map::DenseHashMap<Id, std::size_t>* depths_ = nullptr;
  std::vector<std::size_t> default_cores_;
  std::vector<std::size_t> lru_list_;
  std::set<Id> ready_;            // by ascending id
  std::set<Id> ready_immediate_;  // the ready nodes of the immediate kinds
};

}  // namespace

BusyAttempt::BusyAttempt(const CachedGir& view_, const hw::config::HwConfig& hw_config_, AllocationState state_,
                         const BusyAllocateOptions& options_)
    : view(&view_),
      hw_config(&hw_config_),
      options(&options_),
      state(std::move(state_)),
      schedule(view_, hw_config_),
      allocated(ml_graph::new_generation(), view_.gir().graph.node_trace) {
  // The per-node tables are indexed by the original node's index, one slot per node. A generator
  // exists only when a seed is given.
  const std::size_t n = view_.gir().graph.size();
  if (options_.seed) generator.emplace(rng::ChaCha12::seed_from_u64(*options_.seed));
  id_map.resize(n);
  ordering.resize(n);
  weight_write_cores.resize(n);
  copied_from.reserve(n);
}

Id BusyAttempt::copy_into_allocated(Id id) {
  const Node& node = view->gir().graph[id];
  Node copy = node;
  for (Id& in : copy.input_ids_mut()) {
    const auto& mapped = id_map.at(in.index);
    // Inputs must be copied before their users, so copying follows a topological order.
    if (!mapped) base::stop("every input Id should have an entry in the map");
    in = *mapped;
  }
  // The copy is added with its original's id as its trace.
  const Id new_id = allocated.add_node(std::move(copy), {id});
  id_map.at(id.index) = new_id;
  copied_from.push_back(id);
  return new_id;
}

void BusyAttempt::place_no_compute_nodes() {
  const GirGraph& graph = view->gir().graph;
  const auto place = [&](Id id, Core core) {
    schedule.add_node_schedule(id, core);
    // The node is copied before set_ordering, which needs the copy's id from id_map.
    copy_into_allocated(id);
    set_ordering(id, schedule.at(id).first_output_time());
  };
  for (const auto& [id, node] : graph.iter()) {
    const LK kind = node.layer.kind();
    // Previous-timestep, constant and zero nodes go on the always-available core.
    if (kind == LK::PreviousTimestep || kind == LK::Constant || kind == LK::Zeros) place(id, Core::always_available());
  }
  // Inputs are placed on the input core in model order.
  for (Id id : graph.iter_inputs_model_order()) place(id, Core::input());
}

void BusyAttempt::set_ordering(Id id, std::uint64_t first_output_time) {
  const auto& copy = id_map.at(id.index);
  if (!copy) no_entry();
  // Ordering is by first output time, then by the copy's index.
  ordering.at(id.index) = AllocationKey{first_output_time, copy->index};
}

std::expected<void, CompileError> allocate_loop(BusyAttempt& attempt, const std::unordered_set<Id>* excluded,
                                                const std::unordered_map<Id, Id>* last_main_compute_dependency) {
  return Pass(attempt, excluded, last_main_compute_dependency).run();
}

std::expected<BusyPlacement, CompileError> busy_place(Gir& gir, const hw::config::HwConfig& hw_config,
                                                      BusyAllocateOptions options) {
  AllocationState state = AllocationState::create(hw_config);
  // Weights from a prior allocation are preloaded per core, and their store usage is added up. A
  // weight missing from the prior weight table stops the compiler.
  if (const auto& prior = options.prior_allocation_info) {
    state.core_weights = prior->core_weights;
    for (std::size_t k = 0; k < prior->core_weights.size(); ++k)
      for (const weights::GirWeightId& w : prior->core_weights[k]) {
        auto it = prior->weights.find(w);
        if (it == prior->weights.end()) no_entry();
        const auto [whole, half] = it->second.weight_store_usage();
        state.core_weight_usage.at(k) = add_weight_usage(state.core_weight_usage.at(k), WeightUsage{whole, half});
      }
    // Conflicting weights are remapped before the view is built, because the view reads gir.
    remap_weight_conflicts(gir, prior->weights);
  }

  const CachedGir view(gir);
  BusyAttempt a(view, hw_config, std::move(state), options);
  // The strategy, fit and lmc are read here and in the passes' keys only
  // (options_in_effect counts on it).
  a.groups = build_sum_groups(gir, view, hw_config.block_size, options.sum_group_strategy);
  a.group_cores.resize(a.groups.num_groups);
  const std::unordered_set<Id>& post_compute = view.post_compute_ids();
  const std::unordered_map<Id, Id>* dependencies =
      options.lmc ? &view.post_compute_to_last_main_compute_dependency() : nullptr;

  // The copy a shared answer speaks of must be the network as given.
  if (options.exact_answers && !options.prior_allocation_info && options.exact_answers->hw_config() == hw_config)
    a.state.tensor_ram_handler.share_exact_answers<AllocationKey>(options.exact_answers, &view);
  a.place_no_compute_nodes();

  // The first pass leaves post-compute nodes for the second. The second pass orders them by last
  // main-compute dependency only under lmc.
  if (auto r = allocate_loop(a, &post_compute, nullptr); !r) return std::unexpected(std::move(r.error()));
  a.schedule.finish_main_compute();
  if (auto r = allocate_loop(a, nullptr, dependencies); !r) return std::unexpected(std::move(r.error()));

  // After both passes every node must have been scheduled.
  for (std::size_t i = 0; i < gir.graph.size(); ++i)
    if (!a.schedule.is_scheduled(gir.graph.id_at(i))) base::stop("internal compiler error: all nodes should have been scheduled");
  const std::uint64_t finish_time = a.schedule.main_compute_finish_time();
  // The last assignment, while the network it was made for is still there.
  std::optional<std::vector<buffers::CoreBufferAllocationResult>> mid_allocation_buffers;
  // The results are taken, and the shared answers dropped, before gir.graph is replaced.
  if (a.mid_allocation_buffers) mid_allocation_buffers = a.mid_allocation_buffers->results();
  a.mid_allocation_buffers.reset();
  a.state.tensor_ram_handler.share_exact_answers<AllocationKey>(nullptr, nullptr);

  const auto mapped = [&](Id id) {
    const auto& m = a.id_map.at(id.index);
    if (!m) no_entry();
    return *m;
  };
  // Graph inputs and outputs are set to the copies of the originals.
  for (Id id : gir.graph.inputs) a.allocated.set_input(mapped(id));
  for (Id id : gir.graph.outputs) a.allocated.insert_output(mapped(id));

  // Output-time order; nodes of equal first output time keep their placement order.
  auto sorted = GirGraph::dag_sorted_by_key(std::move(a.allocated), [&](Id new_id, const Node&) {
    return std::pair(a.schedule.at(a.copied_from.at(new_id.index)).first_output_time(), new_id);
  });
  // This fails when the time order contradicts an edge of the graph.
  if (!sorted) base::stop("internal compiler error: Id ordering breaks DAG ordering");
  gir.graph = std::move(sorted->first);

  BusyPlacement out{std::move(a.state), {}, finish_time, std::nullopt, std::move(mid_allocation_buffers)};
  for (const auto& [id, node] : gir.graph.iter())
    if (const auto act = node.layer.activation()) out.activation_ordering.emplace(*act, id);
  if (options.prior_allocation_info) {
    // This run's weights and per-core weights are merged into the prior info for a later
    // allocation.
    PriorGirAllocationInfo mine{gir.weights.id_to_weights, out.state.core_weights};
    auto combined = std::move(*options.prior_allocation_info).combine(std::move(mine));
    if (!combined) base::stop("Combining shouldn't produce an inconsistency");
    out.updated_prior_allocation_info = std::move(*combined);
  }
  return out;
}

OptionsInEffect options_in_effect(const Gir& gir, bool with_prior_allocations) {
  // With prior allocations no option is reported as in effect.
  if (with_prior_allocations) return {};
  OptionsInEffect out{.sum_group_strategy = false, .fit = false, .lmc = false, .ws = false};
  // How many nodes name each weight, and the weights of multi-block products.
  std::map<weights::GirWeightId, std::size_t> named;
  std::vector<weights::GirWeightId> multi_block;
  for (const Node& node : gir.graph.nodes) {
    // A Sum makes the group strategy and fit matter, since only sum groups and Sum inputs use
    // them.
    if (node.layer.get_if<layers::Sum>() != nullptr) out.sum_group_strategy = out.fit = true;
    for (const GirWeightInfo* w : node.layer.weight_infos()) ++named[w->id];
    if (const auto* mxv = node.layer.get_if<layers::MxV>()) {
      // As the candidate ranking counts a product's blocks.
      const weights::WeightSlot& slot = gir.weights.at(mxv->weights.id);
      const std::size_t bs = slot.block_size();
      if (((slot.input_size() + bs - 1) / bs) * ((slot.output_size() + bs - 1) / bs) > 1)
        multi_block.push_back(mxv->weights.id);
    }
  }
  // ws matters only when a multi-block product's weight is named by more than one node.
  out.ws = std::ranges::any_of(multi_block, [&](const weights::GirWeightId& w) { return named.at(w) > 1; });
  // lmc matters only if some post-compute node has a last main-compute dependency.
  out.lmc = !CachedGir(gir).post_compute_to_last_main_compute_dependency().empty();
  return out;
}

std::string BusyAllocResult::debug() const {
  return base::DebugStruct("BusyAllocResult")
      .field("allocation_result", allocation_result)
      .field("activation_ordering", activation_ordering)
      .field("finish_time", finish_time)
      .field("updated_prior_allocation_info", updated_prior_allocation_info)
      .finish();
}

std::expected<BusyAllocResult, CompileError> busy_allocate(Gir& gir, const hw::config::HwConfig& hw_config,
                                                           BusyAllocateOptions options) {
  // These options are read before `options` is moved into busy_place.
  const bool check_tensor_ram = options.check_tensor_ram;
  const bool noc = options.noc;
  auto placed = busy_place(gir, hw_config, std::move(options));
  if (!placed) return std::unexpected(std::move(placed.error()));
  const auto& ordering = placed->activation_ordering;
  auto finalized = finalize_allocated_graph(
      gir,
      [&ordering](GirActivationId a) {
        auto it = ordering.find(a);
        if (it == ordering.end()) no_entry();
        return it->second;
      },
      hw_config, noc);
  if (!finalized) return std::unexpected(finalization_failure(finalized.error(), check_tensor_ram));

  if (const auto& mid = placed->mid_allocation_buffers) {
    // The placement checks and finalisation assign buffers to the same
    // placement, so every core must need the same rows.
    const auto rows = [](const auto& required) {
      std::uint64_t total = 0;
      for (const auto& [b, r] : required) total += r;
      return total;
    };
    std::vector<std::uint64_t> finalized_rows, mid_rows;
    for (const auto& c : finalized->core_allocations) finalized_rows.push_back(rows(c.buffer_required_sizes));
    for (const auto& c : *mid) mid_rows.push_back(rows(c.buffer_required_sizes));
    base::assert_eq(finalized_rows, mid_rows,
                    "internal compiler error: mid-allocation buffer sizes don't match finalized allocation");
  }
  return BusyAllocResult{std::move(*finalized), std::move(placed->activation_ordering), placed->finish_time,
                         std::move(placed->updated_prior_allocation_info)};
}

}  // namespace quarn2_compiler_core::gir::allocation::busy_alloc
