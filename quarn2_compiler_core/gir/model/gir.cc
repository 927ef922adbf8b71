/*
 * Implements the per-kind layer facts, the debug and display text, the node queries, the builder's
 * tag maps and the whole-graph queries of the GIR. Each fact that differs by layer kind is
 * answered either by visiting the Layer variant or by a switch over LayerDiscriminants. ids_of
 * feeds both input_ids spans, and data_input_ids narrows them for Noop. Node and Gir queries build
 * on those layer facts, walking graph.nodes or graph.iter(). prune must call graph.prune before
 * rewriter::renumber so that the renumbering sees only the surviving nodes.
 */
#include "quarn2_compiler_core/gir/model/gir.h"

#include <algorithm>

#include "base/overloaded.h"
#include "base/stop.h"

#include "quarn2_compiler_core/gir/model/rewriter.h"

namespace quarn2_compiler_core::gir {

namespace {

using base::Overloaded;

// Renders only each id's index: ids with indices 4 and 7 give "[4, 7]", and an empty span gives
// "[]".
std::string id_indices(std::span<const Id> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i].index);
  return out + "]";
}

// The ids a layer reads, as one span over its own storage: the single fact
// from which input_ids and input_ids_mut both come.
template <class V>
auto ids_of(V& v) {
  using IdT = std::conditional_t<std::is_const_v<V>, const Id, Id>;
  // Picks the span per layer type at compile time. IdT follows V's constness, so one visitor
  // serves both const and mutable callers.
  return std::visit(
      Overloaded{
          [](auto& l) -> std::span<IdT> {
            using L = std::remove_cvref_t<decltype(l)>;
            // An MxV keeps its ids inside its mode, which holds one or two of them, so the mode's
            // own count sets the span length.
            if constexpr (std::is_same_v<L, layers::MxV>) {
              if constexpr (std::is_const_v<V>) return l.mode.input_ids();
              else return l.mode.input_ids_mut();
            } else if constexpr (requires { l.inputs.data(); }) {
              return std::span<IdT>(l.inputs.data(), l.inputs.size());
            } else if constexpr (requires { l.input; }) {
              // Single-input kinds give a one-element span over the field itself, so writing
              // through input_ids_mut changes the layer.
              return std::span<IdT>(&l.input, 1);
            } else {
              // Kinds with neither field (Input, PreviousTimestep, Constant, Zeros) read nothing
              // and give an empty span.
              return {};
            }
          },
      },
      v);
}

}  // namespace

std::string_view name(LayerDiscriminants kind) {
  // Ordered as LayerDiscriminants, so the enum's value indexes this table. Reordering the enum
  // needs the same reordering here.
  static constexpr std::array<std::string_view, NUM_LAYER_KINDS> names = {
      "MxV",          "Pointwise",   "Cmp",         "Slice",              "Concat",
      "SubtractMean", "Sum",         "Noop",        "Input",              "PreviousTimestep",
      "Constant",     "Zeros",       "TimestepSink", "WeightWrite",       "RepeatBlock",
      "BlockAlignedConcat", "BlockAlignedSlice", "Output", "HalfToSingle", "SingleToHalf",
  };
  return base::at(names, static_cast<std::size_t>(kind));
}

// ---------------------------------------------------------------------------
// Small types

std::string GirCore::debug() const {
  switch (kind) {
    case Kind::Unallocated: return "Unallocated";
    case Kind::Input: return "Input";
    case Kind::Compute: return base::DebugStruct("Compute").field("core_id", core_id).finish();
    case Kind::Unneeded: return "Unneeded";
  }
  // Every enumerator returns inside the switch; only a value outside the enum gets here.
  base::unreachable();
}

std::string NodeClamp::debug() const {
  return base::DebugStruct("NodeClamp").field("min", min).field("max", max).finish();
}

std::string SliceOrBroadcast::debug() const {
  // Prints only the fields of the active kind: start and end for a slice, index for a broadcast.
  if (kind == Kind::Slice) return base::DebugStruct("Slice").field("start", start).field("end", end).finish();
  return base::DebugStruct("BroadcastToBlock").field("index", index).finish();
}

std::string Slice::debug() const {
  return base::DebugStruct("Slice").field("start", start).field("end", end).finish();
}

std::string ActivationOutputFeatures::display() const {
  return fmt::format("a{}{}", num_elements, kind == Kind::Single ? 's' : 'h');
}

std::string ActivationOutputFeatures::debug() const {
  return base::DebugStruct(kind == Kind::Single ? "Single" : "Half").field("num_elements", num_elements).finish();
}

ActivationInitialValues ActivationInitialValues::from_array(nd::Array<float> values) {
  const auto d = values.data();
  // An empty array also passes all_of, so it becomes zeros(0).
  if (std::all_of(d.begin(), d.end(), [](float v) { return v == 0.0f; })) return zeros(d.size());
  return constant(std::move(values).into_vec());
}

ActivationInitialValues ActivationInitialValues::slice(std::size_t start, std::size_t end) const {
  // Requires start <= end <= len(). For example, slice(2, 5) of Zeros(8) gives Zeros(3), and
  // slice(1, 3) of a Constant {a, b, c, d} gives {b, c}.
  base::assert_le(start, end, "slice end should not be before slice start");
  base::assert_le(end, len(), "slice out of range");
  if (kind == Kind::Zeros) return zeros(end - start);
  return constant(std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(start),
                                     values.begin() + static_cast<std::ptrdiff_t>(end)));
}

std::string ActivationInitialValues::debug() const {
  if (kind == Kind::Zeros) return fmt::format("Zeros({})", count);
  return fmt::format("Constant({})", base::dbg(values));
}

std::string LstmPostOp::debug() const {
  return base::DebugStruct("LstmPostOp")
      .field("cell_state_id", cell_state_id)
      .field("reset_cell_state", reset_cell_state)
      .finish();
}

namespace mxv {
std::string MxVMode::debug() const {
  // Indexed by Kind's value, so this list follows MxVMode::Kind order.
  const std::string_view names[] = {"Standard", "BlockDiagonal", "RepeatWeightOverDiagonal", "RepeatWeightOverRow"};
  // Non-Standard modes read a single id, printed as input.
  if (kind_ != Kind::Standard)
    return base::DebugStruct(names[static_cast<std::size_t>(kind_)]).field("input", ids_[0]).finish();
  // A Standard mode with two ids reads a dynamic weight as well as its buffer.
  const std::string inputs = num_ids_ == 2
                                 ? fmt::format("BufferAndDynamicWeight({}, {})", ids_[0].debug(), ids_[1].debug())
                                 : fmt::format("BufferOnly({})", ids_[0].debug());
  return fmt::format("Standard {{ inputs: {} }}", inputs);
}
}  // namespace mxv

// ---------------------------------------------------------------------------
// Per-kind facts of a layer

Layer::Layer(const Layer&) = default;
Layer::Layer(Layer&&) noexcept = default;
Layer& Layer::operator=(const Layer&) = default;
Layer& Layer::operator=(Layer&&) noexcept = default;
Layer::~Layer() = default;
// Defaulted equality over the variant: layers of different kinds are unequal, and layers of the
// same kind compare field by field.
bool operator==(const Layer&, const Layer&) = default;
// Nodes compare every field, including clamp, core and meta, so two nodes with the same layer but
// different placement are unequal.
bool operator==(const Node&, const Node&) = default;

// Both spans point into v_, so they stay valid only while this layer lives and keeps its kind.
std::span<const Id> Layer::input_ids() const { return ids_of(v_); }
std::span<Id> Layer::input_ids_mut() { return ids_of(v_); }

std::span<const Id> Layer::data_input_ids() const {
  std::span<const Id> all = input_ids();
  // A Noop's extra inputs only order it after other nodes, so only the first input carries data. A
  // Noop with no inputs fails the check.
  if (kind() == LayerDiscriminants::Noop) {
    base::check(!all.empty(), "internal compiler error: Noop should have at least one input");
    return all.first(1);
  }
  return all;
}

GirActivationId* Layer::activation_mut() {
  // Kinds with an activation field give its address. PreviousTimestep, Zeros, TimestepSink,
  // WeightWrite, RepeatBlock, BlockAlignedConcat, BlockAlignedSlice and Output give null.
  return std::visit([](auto& l) -> GirActivationId* {
    if constexpr (requires { l.activation; }) return &l.activation;
    else return nullptr;
  }, v_);
}

std::optional<GirActivationId> Layer::activation() const {
  // Reuses the mutable lookup through const_cast; the pointer is only read and its value copied
  // into the optional.
  const GirActivationId* a = const_cast<Layer*>(this)->activation_mut();
  return a ? std::optional<GirActivationId>(*a) : std::nullopt;
}

std::vector<GirWeightInfo*> Layer::weight_infos_mut() {
  // Each listed kind holds exactly one store weight; every other kind gives an empty vector.
  if (auto* l = get_if_mut<layers::MxV>()) return {&l->weights};
  if (auto* l = get_if_mut<layers::SubtractMean>()) return {&l->neg_mean_scalar_weight};
  if (auto* l = get_if_mut<layers::WeightWrite>()) return {&l->weight};
  return {};
}

std::vector<const GirWeightInfo*> Layer::weight_infos() const {
  // Reuses the mutable lookup and converts each pointer to const when building the result.
  std::vector<GirWeightInfo*> m = const_cast<Layer*>(this)->weight_infos_mut();
  return {m.begin(), m.end()};
}

GirBiasId* Layer::bias_mut() {
  // Only MxV and Sum carry a bias, and only when it is set; in every other case the result is
  // null.
  if (auto* l = get_if_mut<layers::MxV>()) return l->bias ? &*l->bias : nullptr;
  if (auto* l = get_if_mut<layers::Sum>()) return l->bias ? &*l->bias : nullptr;
  return nullptr;
}

std::optional<GirBiasId> Layer::bias() const {
  const GirBiasId* b = const_cast<Layer*>(this)->bias_mut();
  return b ? std::optional<GirBiasId>(*b) : std::nullopt;
}

std::string Layer::display() const {
  return std::visit(
      Overloaded{
          [](const layers::MxV& l) -> std::string {
            // Indexed by the mode's kind in MxVMode::Kind order, so a RepeatWeightOverDiagonal
            // product displays as "WSum".
            static constexpr std::string_view prefix[] = {"MxV", "DiagMxV", "WSum", "RepRowMxV"};
            return fmt::format("{} {}", prefix[static_cast<std::size_t>(l.mode.kind())], l.weights.id.display());
          },
          [](const layers::Pointwise& l) -> std::string { return "PW " + l.op.debug(); },
          [](const layers::Slice& l) -> std::string {
            // A broadcast prints its index instead of a range.
            if (l.slice.is_slice()) return fmt::format("Slice {}..{}", l.slice.start, l.slice.end);
            return fmt::format("Broadcast {}", l.slice.index);
          },
          [](const layers::PreviousTimestep& l) -> std::string {
            return fmt::format("PrevTS ({}) [T{}]", l.timesteps_back, l.stateful_tensor_tag.value);
          },
          [](const layers::TimestepSink& l) -> std::string {
            return fmt::format("TimestepSink [T{}]", l.stateful_tensor_tag.value);
          },
          [](const layers::BlockAlignedConcat& l) -> std::string { return "BlockConcat " + id_indices(l.inputs); },
          [](const layers::BlockAlignedSlice& l) -> std::string {
            return fmt::format("BlockSlice {}..{}", l.slice_blocks.start, l.slice_blocks.end);
          },
          [this](const auto&) -> std::string { return std::string(layer_type_name()); },
      },
      v_);
}

std::string Layer::debug() const {
  auto ids = [](const auto& v) { return base::dbg(v); };
  return std::visit(
      Overloaded{
          [](const layers::MxV& l) {
            return base::DebugStruct("MxV")
                .field("mode", l.mode)
                .field("weights", l.weights)
                .field("bias", l.bias)
                .field("activation", l.activation)
                .finish();
          },
          [&](const layers::Pointwise& l) {
            return base::DebugStruct("Pointwise")
                .field("inputs", ids(l.inputs))
                .field("op", l.op)
                .field("activation", l.activation)
                .finish();
          },
          [&](const layers::Cmp& l) {
            return base::DebugStruct("Cmp")
                .field("inputs", ids(l.inputs))
                .field("op", l.op)
                .field("activation", l.activation)
                .finish();
          },
          [](const layers::Slice& l) {
            return base::DebugStruct("Slice")
                .field("input", l.input)
                .field("slice", l.slice)
                .field("activation", l.activation)
                .finish();
          },
          [](const layers::Concat& l) {
            return base::DebugStruct("Concat")
                .field("inputs", l.inputs)
                .field("activation", l.activation)
                .field("slices", l.slices)
                .finish();
          },
          [](const layers::SubtractMean& l) {
            return base::DebugStruct("SubtractMean")
                .field("input", l.input)
                .field("neg_mean_scalar_weight", l.neg_mean_scalar_weight)
                .field("activation", l.activation)
                .finish();
          },
          [](const layers::Sum& l) {
            return base::DebugStruct("Sum")
                .field("inputs", l.inputs)
                .field("activation", l.activation)
                .field("bias", l.bias)
                .field("lstm_post_op", l.lstm_post_op)
                .finish();
          },
          [](const layers::Noop& l) {
            return base::DebugStruct("Noop").field("inputs", l.inputs).field("activation", l.activation).finish();
          },
          [](const layers::Input& l) {
            return base::DebugStruct("Input")
                .field("slice", l.slice)
                .field("model_input_index", l.model_input_index)
                .field("activation", l.activation)
                .finish();
          },
          [](const layers::PreviousTimestep& l) {
            return base::DebugStruct("PreviousTimestep")
                .field("timesteps_back", l.timesteps_back)
                .field("stateful_tensor_tag", l.stateful_tensor_tag)
                .finish();
          },
          [](const layers::Constant& l) {
            return base::DebugStruct("Constant").field("activation", l.activation).field("values", l.values).finish();
          },
          [](const layers::Zeros& l) { return base::DebugStruct("Zeros").field("len", l.len).finish(); },
          [](const layers::TimestepSink& l) {
            return base::DebugStruct("TimestepSink")
                .field("input", l.input)
                .field("stateful_tensor_tag", l.stateful_tensor_tag)
                .field("initial_values", l.initial_values)
                .finish();
          },
          [](const layers::WeightWrite& l) {
            return base::DebugStruct("WeightWrite")
                .field("inputs", l.inputs)
                .field("weight", l.weight)
                .field("dynamic_weight_order", weights::name(l.dynamic_weight_order))
                .finish();
          },
          [](const layers::RepeatBlock& l) { return base::DebugStruct("RepeatBlock").field("input", l.input).finish(); },
          [](const layers::BlockAlignedConcat& l) {
            return base::DebugStruct("BlockAlignedConcat").field("inputs", l.inputs).finish();
          },
          [](const layers::BlockAlignedSlice& l) {
            return base::DebugStruct("BlockAlignedSlice")
                .field("input", l.input)
                .field("slice_blocks", l.slice_blocks)
                .finish();
          },
          [](const layers::Output& l) {
            return base::DebugStruct("Output")
                .field("model_output_index", l.model_output_index)
                .field("inputs", l.inputs)
                .finish();
          },
          [](const layers::HalfToSingle& l) {
            return base::DebugStruct("HalfToSingle").field("input", l.input).field("activation", l.activation).finish();
          },
          [](const layers::SingleToHalf& l) {
            return base::DebugStruct("SingleToHalf").field("input", l.input).field("activation", l.activation).finish();
          },
      },
      v_);
}

// ---------------------------------------------------------------------------
// Nodes

std::vector<std::optional<SliceOrBroadcast>> Node::data_input_slices(std::size_t block_size) const {
  std::vector<std::optional<SliceOrBroadcast>> out;
  // A Slice reads one part of its single input.
  if (const auto* l = layer.get_if<layers::Slice>()) {
    out.emplace_back(l->slice);
  } else if (const auto* l = layer.get_if<layers::Concat>()) {
    // A Concat takes slices[k] of its k-th input; the count check below needs exactly one pair per
    // input.
    for (const auto& [s, e] : l->slices) out.emplace_back(SliceOrBroadcast::slice(s, e));
  } else if (const auto* l = layer.get_if<layers::BlockAlignedSlice>()) {
    // Block counts are turned into element counts using this node's output precision, so a
    // BlockAlignedSlice that outputs a weight stops compilation here.
    const ActivationOutputFeatures* f = output_features.activation();
    if (f == nullptr) base::stop("internal compiler error: BlockAlignedSlice should output an activation");
    const auto p = f->precision();
    // Block bounds first become memory-element bounds: blocks 1..3 with block_size 64 cover memory
    // elements 64..192 before conversion to elements.
    out.emplace_back(SliceOrBroadcast::slice(
        precision::num_memory_elements_to_num_elements(p, l->slice_blocks.start * block_size),
        precision::num_memory_elements_to_num_elements(p, l->slice_blocks.end * block_size)));
  } else {
    // Every other kind reads each data input whole, which gives one empty entry per input.
    out.resize(data_input_ids().size());
  }
  // Catches per-kind answers that do not line up with data_input_ids, such as a Concat whose
  // slices and inputs differ in count.
  base::assert_eq(out.size(), data_input_ids().size(), "one input slice per data input");
  return out;
}

std::optional<std::size_t> Node::model_input_index() const {
  if (const auto* l = layer.get_if<layers::Input>()) return l->model_input_index;
  return std::nullopt;
}

std::optional<std::size_t> Node::model_output_index() const {
  if (const auto* l = layer.get_if<layers::Output>()) return l->model_output_index;
  return std::nullopt;
}

bool Node::kept_by_pruning() const {
  switch (layer.kind()) {
    case LayerDiscriminants::Input:
    case LayerDiscriminants::TimestepSink:
    case LayerDiscriminants::Output:
      return true;
    default:
      return false;
  }
}

std::string Node::debug() const {
  return base::DebugStruct("Node")
      .field("layer", layer)
      .field("clamp", clamp)
      .field("output_features", output_features)
      .field("core", core)
      .field("meta", meta)
      .finish();
}

// ---------------------------------------------------------------------------
// Builder

GirCellStateId GirBuilder::find_or_add_cell_state(std::uint64_t tag) {
  // try_emplace inserts only for an unseen tag, so the counter advances once per distinct tag.
  // From a fresh builder, tags 7, 9, 7 get ids 0, 1, 0.
  auto [it, fresh] = cell_states.try_emplace(tag, GirCellStateId{next_cell_state_id});
  if (fresh) ++next_cell_state_id;
  return it->second;
}

GirStatefulTensorTag GirBuilder::find_or_add_stateful_tensor_tag(std::uint64_t tag) {
  // Same scheme for stateful tensor tags, with its own counter, so the two numberings are
  // independent.
  auto [it, fresh] = stateful_tensor_tags.try_emplace(tag, GirStatefulTensorTag{next_stateful_tensor_tag});
  if (fresh) ++next_stateful_tensor_tag;
  return it->second;
}

// ---------------------------------------------------------------------------
// Whole-graph queries

bool Gir::can_do_clamp(Id id, const dense_hash_map::map::DenseHashMap<Id, ml_graph::UserList>& users_map) const {
  return gir::can_do_clamp(graph, id, users_map);
}

bool can_do_clamp(const GirGraph& graph, Id id,
                  const dense_hash_map::map::DenseHashMap<Id, ml_graph::UserList>& users_map) {
  const Node& node = graph[id];
  switch (node.layer.kind()) {
    case LayerDiscriminants::Pointwise:
    case LayerDiscriminants::Cmp:
    case LayerDiscriminants::Slice:
    case LayerDiscriminants::Concat:
    case LayerDiscriminants::SubtractMean:
    case LayerDiscriminants::Noop:
    case LayerDiscriminants::HalfToSingle:
    case LayerDiscriminants::SingleToHalf:
      return true;
    case LayerDiscriminants::MxV: {
      // A product feeding a Sum hands partial sums on; the clamp belongs after
      // the sum.
      const ml_graph::UserList* users = users_map.get(id);
      // users_map must hold an entry for every product queried, even an empty one; a missing key
      // fails the check.
      base::check(users != nullptr, "no entry found for key");
      // none_of over an empty user list is true, so a product with no users can clamp.
      return std::none_of(users->begin(), users->end(),
                          [&](Id u) { return graph[u].layer.kind() == LayerDiscriminants::Sum; });
    }
    case LayerDiscriminants::Sum:
      // A Sum carrying an LSTM post-op cannot clamp; a plain Sum can.
      return !node.layer.get_if<layers::Sum>()->lstm_post_op.has_value();
    case LayerDiscriminants::Input:
    case LayerDiscriminants::PreviousTimestep:
    case LayerDiscriminants::Constant:
    case LayerDiscriminants::Zeros:
    case LayerDiscriminants::TimestepSink:
    case LayerDiscriminants::WeightWrite:
    case LayerDiscriminants::RepeatBlock:
    case LayerDiscriminants::BlockAlignedConcat:
    case LayerDiscriminants::BlockAlignedSlice:
    case LayerDiscriminants::Output:
      // Model IO, timestep state, constants, weight writes and block-layout nodes never clamp.
      return false;
  }
  base::unreachable();
}

dense_hash_map::map::DenseHashMap<GirActivationId, Id> Gir::activation_id_map() const {
  dense_hash_map::map::DenseHashMap<GirActivationId, Id> out;
  // Nodes without an activation are skipped; the map then finds a node from the activation it
  // produces.
  for (auto [id, node] : graph.iter())
    if (auto a = node.layer.activation()) out.insert(*a, id);
  return out;
}

std::unordered_set<Id> Gir::graph_post_compute_ids() const {
  // Data users per node (duplicates kept: only "all users" is asked).
  std::vector<std::vector<std::uint32_t>> users(graph.nodes.size());
  for (auto [id, node] : graph.iter())
    for (Id in : node.data_input_ids()) {
      (void)graph[in];  // generation and bounds
      // Users are filed by the input's slot index, so both arrays below follow graph.nodes order.
      users[in.index].push_back(id.index);
    }
  std::vector<char> post(graph.nodes.size(), 0);
  std::unordered_set<Id> out;
  // Walks slots from last to first so that users are marked before the nodes they read. The result
  // holds only when every user sits at a higher slot than its inputs, since a user at a lower slot
  // is still unmarked when tested.
  for (std::size_t i = graph.nodes.size(); i-- > 0;) {
    const bool sink = graph.nodes[i].layer.kind() == LayerDiscriminants::TimestepSink;
    const auto& u = users[i];
    // A TimestepSink is post-compute outright; any other node needs at least one data user, with
    // all of them marked. A node feeding only a TimestepSink is marked, while one also feeding an
    // Output is not, because an Output has no users.
    if (sink || (!u.empty() && std::all_of(u.begin(), u.end(), [&](std::uint32_t j) { return post[j] != 0; }))) {
      post[i] = 1;
      // id_at turns the slot back into an id for the result.
      out.insert(graph.id_at(i));
    }
  }
  return out;
}

dense_hash_map::map::DenseHashMap<GirStatefulTensorTag, const std::vector<InitialValues>*>
Gir::stateful_tensor_tag_to_initial_values_map() const {
  dense_hash_map::map::DenseHashMap<GirStatefulTensorTag, const std::vector<InitialValues>*> out;
  // Pointers go into the TimestepSink layers, so the map is valid only while the graph is left
  // unchanged.
  for (const Node& node : graph.nodes)
    if (const auto* s = node.layer.get_if<layers::TimestepSink>()) out.insert(s->stateful_tensor_tag, &s->initial_values);
  return out;
}

std::optional<weights::Bias> Gir::bias(Id id) const {
  const Node& node = graph[id];
  // Copies the bias from the bias store by its id; nodes without a bias give nullopt.
  if (auto b = node.layer.bias()) return biases.at(*b);
  return std::nullopt;
}

void Gir::prune() {
  // Pruning comes first so that renumbering sees only the nodes that remain.
  graph.prune();
  rewriter::renumber(*this);
}

std::string Gir::debug() const {
  std::vector<std::string> nodes;
  // Each node's own debug text is gathered first so the whole graph prints as a list.
  for (const Node& n : graph.nodes) nodes.push_back(n.debug());
  return base::DebugStruct("Gir")
      .field("nodes", nodes)
      .field("inputs", graph.inputs)
      .field("outputs", graph.outputs)
      .field("generation", graph.generation)
      .field("weights", weights)
      .field("biases", biases)
      .field("activation_funcs", activation_funcs)
      .field("cell_state_initialisations", cell_state_initialisations)
      .field("inputs_metadata", inputs_metadata)
      .field("outputs_metadata", outputs_metadata)
      .finish();
}

}  // namespace quarn2_compiler_core::gir
