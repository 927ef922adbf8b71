#include "quarn2_compiler_core/gir/post_compute/pre_to_post_compute.h"

#include <unordered_set>

#include "quarn2_compiler_core/gir/model/rewriter.h"

namespace quarn2_compiler_core::gir::post_compute {

namespace {

using dense_hash_map::map::DenseHashMap;

// One node moved to the end of the timestep before.
struct Moved {
  Node node;
  std::vector<GirStatefulTensorTag> tags;      // of its inputs, in input order
  std::vector<std::size_t> timesteps_back;     // of its inputs, in input order
  Id old_id;
  GirStatefulTensorTag new_tag;
  InitialValues initial;
};

// The value an initial value stands for.
NodeValue value_of(const InitialValues& v) {
  if (const auto* w = v.weight()) return NodeValue::weight(w->values);
  const ActivationInitialValues& a = v.unwrap_activation();
  if (a.kind == ActivationInitialValues::Kind::Zeros) return NodeValue::activation(std::vector<float>(a.count, 0.0f));
  return NodeValue::activation(a.values);
}

InitialValues initial_of(NodeValue v) {
  if (v.is_weight()) return WeightInitialValues{std::move(v).into_array()};
  return ActivationInitialValues::from_array(std::move(v).into_array());
}

template <class V>
const V& lookup(const DenseHashMap<GirStatefulTensorTag, V>& map, GirStatefulTensorTag tag) {
  const V* v = map.get(tag);
  if (v == nullptr) base::stop("no entry found for key");
  return *v;
}

class Step {
 public:
  Step(const Gir& gir, CellStates& cell_states, const hw::config::HwConfig& config)
      : gir_(gir), cell_states_(cell_states), config_(config), rebuild_(gir) {
    for (auto [id, node] : old_.iter()) {
      const auto* sink = node.layer.get_if<layers::TimestepSink>();
      if (sink == nullptr) continue;
      if (initial_.contains_key(sink->stateful_tensor_tag))
        base::stop("Each TimestepSink should have a unique GirStatefulTensorTag");
      initial_.insert(sink->stateful_tensor_tag, sink->initial_values);
      sinks_.insert(sink->stateful_tensor_tag, id);
    }
  }

  std::pair<Gir, bool> run() && {
    const std::unordered_set<Id> post = gir_.graph_post_compute_ids();
    for (auto [id, node] : old_.iter()) {
      if (moves(id, node, post))
        move(id, node);
      else
        rebuild_.copy(id, node);
    }
    for (Moved& m : moved_) append(m);
    // The working cell states follow their LSTMs to the new ids.
    CellStates rekeyed;
    cell_states_.for_each([&](const GirCellStateId& id, const nd::Array<float>& v) { rekeyed.insert(rw_.map(id), v); });
    cell_states_ = std::move(rekeyed);
    return {std::move(rebuild_).finish(), !moved_.empty()};
  }

 private:
  bool moves(Id id, const Node& node, const std::unordered_set<Id>& post) const {
    const std::span<const Id> inputs = node.input_ids();
    bool all_state = !inputs.empty();
    for (Id in : inputs)  // every input is looked at, so each is checked
      all_state = old_[in].layer.kind() == LayerDiscriminants::PreviousTimestep && all_state;
    return all_state && !post.contains(id) && node.layer.kind() != LayerDiscriminants::Output;
  }

  // The node's value for the first timestep, computed now; a reader of a
  // new state stands in its place.
  void move(Id id, const Node& node) {
    Moved m{node, {}, {}, id, {}, ActivationInitialValues::zeros(0)};
    for (Id in : node.input_ids()) {
      const auto& prev = *old_[in].layer.get_if<layers::PreviousTimestep>();
      m.tags.push_back(prev.stateful_tensor_tag);
      m.timesteps_back.push_back(prev.timesteps_back);
    }
    std::vector<NodeValue> values;
    for (Id in : node.data_input_ids()) {
      const auto& prev = *old_[in].layer.get_if<layers::PreviousTimestep>();
      values.push_back(value_of(base::at(lookup(initial_, prev.stateful_tensor_tag), prev.timesteps_back - 1)));
    }
    // An LSTM step advances the working cell state: the step done now is the
    // first timestep's.
    m.initial = initial_of(eval_node(node, gir_, config_, std::move(values), cell_states_));
    m.new_tag = rw_.builder.new_stateful_tensor_tag();
    map_.insert(id, out_.add_node(Node{layers::PreviousTimestep{1, m.new_tag}, NodeClamp{}, node.output_features,
                                       GirCore::unneeded(), node.meta},
                                  {id}));
    moved_.push_back(std::move(m));
  }

  // The moved node, computing at timestep t what it computed at t + 1, and
  // the sink that keeps it for t + 1.
  void append(Moved& m) {
    DenseHashMap<Id, Id> inputs;  // old input -> what the copy reads
    const std::vector<Id> old_inputs(m.node.input_ids().begin(), m.node.input_ids().end());
    for (std::size_t i = 0; i < old_inputs.size(); ++i) {
      const GirStatefulTensorTag tag = m.tags[i];
      const std::size_t back = m.timesteps_back[i];
      Id now;
      if (back == 1) {
        // What the state's sink stores during this timestep.
        now = out_[map_[lookup(sinks_, tag)]].layer.input_ids()[0];
      } else {
        now = out_.add_node(Node{layers::PreviousTimestep{back - 1, rw_.map(tag)}, NodeClamp{},
                                 old_[lookup(sinks_, tag)].output_features, GirCore::unneeded(), m.node.meta},
                            {m.old_id});
      }
      inputs.insert(old_inputs[i], now);
    }
    Node copy = m.node;
    for (Id& in : copy.input_ids_mut()) {
      const Id* now = inputs.get(in);
      if (now == nullptr) base::stop("no entry found for key");
      in = *now;
    }
    const Id moved = out_.add_node(rw_.map(std::move(copy)), {m.old_id});
    out_.add_node(Node{layers::TimestepSink{moved, m.new_tag, {std::move(m.initial)}}, NodeClamp{},
                       m.node.output_features, GirCore::unneeded(), m.node.meta},
                  {m.old_id});
  }

  const Gir& gir_;
  CellStates& cell_states_;
  const hw::config::HwConfig& config_;
  rewriter::Rebuild rebuild_;
  const GirGraph& old_ = rebuild_.old;
  rewriter::GirRewriter& rw_ = rebuild_.rw;
  GirGraph& out_ = rebuild_.out;
  ml_graph::RewriteIdMap& map_ = rebuild_.map;
  DenseHashMap<GirStatefulTensorTag, std::vector<InitialValues>> initial_;
  DenseHashMap<GirStatefulTensorTag, Id> sinks_;
  std::vector<Moved> moved_;
};

// Rebuilds the GIR copying every node, with `edit` deciding per node: it may
// change the copy or drop it (returning false).
template <class F>
void rebuild(Gir& gir, F&& edit) {
  rewriter::Rebuild r(gir);
  for (auto [id, node] : r.old.iter()) {
    Node copy = node;
    if (!edit(copy)) continue;
    r.copy(id, std::move(copy));
  }
  gir = std::move(r).finish();
}

}  // namespace

bool pre_compute_to_post_compute_step(Gir& gir, CellStates& cell_states, const hw::config::HwConfig& config) {
  auto [next, moved] = Step(gir, cell_states, config).run();
  gir = std::move(next);
  return moved;
}

void prune_unneeded_timestep_sinks(Gir& gir) {
  std::unordered_set<GirStatefulTensorTag> read;
  for (const Node& n : gir.graph.nodes)
    if (const auto* p = n.layer.get_if<layers::PreviousTimestep>()) read.insert(p->stateful_tensor_tag);
  rebuild(gir, [&](Node& n) {
    const auto* sink = n.layer.get_if<layers::TimestepSink>();
    return sink == nullptr || read.contains(sink->stateful_tensor_tag);
  });
}

void prune_unneeded_initial_values(Gir& gir) {
  DenseHashMap<GirStatefulTensorTag, std::size_t> furthest;
  for (const Node& n : gir.graph.nodes) {
    const auto* p = n.layer.get_if<layers::PreviousTimestep>();
    if (p == nullptr) continue;
    if (std::size_t* k = furthest.get_mut(p->stateful_tensor_tag))
      *k = std::max(*k, p->timesteps_back);
    else
      furthest.insert(p->stateful_tensor_tag, p->timesteps_back);
  }
  rebuild(gir, [&](Node& n) {
    auto* sink = n.layer.get_if_mut<layers::TimestepSink>();
    if (sink == nullptr) return true;
    const std::size_t k = lookup(furthest, sink->stateful_tensor_tag);
    if (sink->initial_values.size() < k)
      base::stop("Found TimestepSink that needs to store more timesteps than it has initial values");
    sink->initial_values.resize(k, ActivationInitialValues::zeros(0));
    return true;
  });
}

void pre_compute_to_post_compute(Gir& gir, const hw::config::HwConfig& config) {
  CellStates cell_states = std::move(gir.cell_state_initialisations);
  gir.cell_state_initialisations = {};
  // A non-resetting LSTM step evaluated now needs a cell state to start from.
  for (const Node& n : gir.graph.nodes) {
    const auto* sum = n.layer.get_if<layers::Sum>();
    if (sum == nullptr || !sum->lstm_post_op || cell_states.contains_key(sum->lstm_post_op->cell_state_id)) continue;
    const std::size_t len =
        n.output_features.expect_activation("internal compiler error: expected LSTM to output an activation").num_elements;
    cell_states.insert(sum->lstm_post_op->cell_state_id, nd::Array<float>::zeros({len}));
  }
  while (pre_compute_to_post_compute_step(gir, cell_states, config)) {
  }
  gir.graph.prune();
  prune_unneeded_timestep_sinks(gir);
  prune_unneeded_initial_values(gir);
  gir.graph.prune();
  // The clean-ups drop sinks only, so every LSTM keeps its cell-state id.
  gir.cell_state_initialisations = std::move(cell_states);
}

}  // namespace quarn2_compiler_core::gir::post_compute
