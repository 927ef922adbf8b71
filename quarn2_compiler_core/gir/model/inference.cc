/*
 * Evaluates a GIR one timestep per eval_flat call by walking its nodes in stored order. Each
 * node's value is kept in a slot indexed by node index. Input, PreviousTimestep and TimestepSink
 * nodes are handled here because they touch the model inputs or the per-tag histories; every other
 * node goes to eval_node with its data inputs' values and the shared cell-state map. The
 * constructor seeds each tag's history from its sink's initial values and each LSTM cell state
 * from the graph's initialisation or from zeros. Each sink pushes at the front of its history, and
 * at the end of the call every history drops its back element.
 */
#include "quarn2_compiler_core/gir/model/inference.h"

#include <fmt/format.h>

#include "base/stop.h"

namespace quarn2_compiler_core::gir {

namespace {

// Weight initial values are used as stored; activation initial values are either `count` zeros or
// the listed values.
NodeValue initial_value(const InitialValues& v) {
  if (const auto* w = v.weight()) return NodeValue::weight(w->values);
  const ActivationInitialValues& a = v.unwrap_activation();
  if (a.kind == ActivationInitialValues::Kind::Zeros) return NodeValue::activation(std::vector<float>(a.count, 0.0f));
  return NodeValue::activation(a.values);
}

}  // namespace

GirInference::GirInference(const Gir& gir, hw::config::HwConfig config) : config_(std::move(config)), gir_(gir) {
  for (const Node& node : gir.graph.nodes) {
    if (const auto* sink = node.layer.get_if<layers::TimestepSink>()) {
      std::deque<NodeValue> history;
      for (const InitialValues& v : sink->initial_values) history.push_back(initial_value(v));
      stateful_tensors_.insert(sink->stateful_tensor_tag, std::move(history));
    }
  }
  // Only Sum nodes carrying an LSTM post-op own a cell state; nodes of every other kind are
  // skipped.
  for (const Node& node : gir.graph.nodes) {
    const auto* sum = node.layer.get_if<layers::Sum>();
    if (sum == nullptr || !sum->lstm_post_op) continue;
    const GirCellStateId id = sum->lstm_post_op->cell_state_id;
    if (const nd::Array<float>* init = gir.cell_state_initialisations.get(id)) {
      cell_states_.insert(id, *init);
    } else {
      const ActivationOutputFeatures* a = node.output_features.activation();
      if (a == nullptr) base::stop("an LSTM node should output an activation");
      // The zeros have the length of the node's activation output, one per hidden value, which is
      // the length eval_lstm_post_op requires of the previous cell state.
      cell_states_.insert(id, nd::Array<float>::zeros({a->num_elements}));
    }
  }
}

std::vector<nd::Array<float>> GirInference::eval_flat(std::vector<nd::Array<float>> inputs) {
  // Counts and sizes are checked before any node runs, so a mismatch stops before any history or
  // cell state is touched.
  base::assert_eq(inputs.size(), gir_.inputs_metadata.size(), "Number of given inputs does not match expected number");
  for (std::size_t j = 0; j < inputs.size(); ++j)
    base::assert_eq(inputs[j].size(), gir_.inputs_metadata[j].num_elements(),
                    fmt::format("Received unexpected number of elements for model input {}", j));

  const auto& nodes = gir_.graph.nodes;
  // Slots start empty and a sink's slot stays empty, so value_of stops on any input that has not
  // been computed yet.
  std::vector<std::optional<NodeValue>> values(nodes.size());
  // Holds the tags whose sink has already run in this call; this decides how a later history read
  // is indexed.
  dense_hash_map::map::DenseHashMap<GirStatefulTensorTag, bool> written;
  auto value_of = [&](Id id) -> const NodeValue& {
    const auto& v = base::at(values, id.index);
    if (!v) base::stop("no entry found for key");
    return *v;
  };

  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Node& node = nodes[i];
    const Layer& layer = node.layer;
    if (const auto* l = layer.get_if<layers::Input>()) {
      const std::span<const float> x = base::at(inputs, l->model_input_index).data();
      std::vector<float> v;
      // A slice copies [start, end) of the model input; start == end gives an empty value.
      if (l->slice.is_slice()) {
        base::assert_le(l->slice.start, l->slice.end, "Slice end should be greater than or equal to the slice start");
        base::assert_le(l->slice.end, x.size(), "Slice out of range");
        v.assign(x.begin() + static_cast<std::ptrdiff_t>(l->slice.start),
                 x.begin() + static_cast<std::ptrdiff_t>(l->slice.end));
      } else {
        base::assert_lt(l->slice.index, x.size(), "Broadcast index out of range");
        // One block of the node's precision: half as many f32 values.
        const ActivationOutputFeatures* f = node.output_features.activation();
        const bool single = f != nullptr && f->kind == ActivationOutputFeatures::Kind::Single;
        // For example, with block_size 32 a Single node gets 16 copies of x[index] and any other
        // node gets 32.
        v.assign(single ? config_.block_size / 2 : config_.block_size, x[l->slice.index]);
      }
      values[i] = NodeValue::activation(std::move(v));
    } else if (const auto* l = layer.get_if<layers::PreviousTimestep>()) {
      const std::deque<NodeValue>* history = stateful_tensors_.get(l->stateful_tensor_tag);
      if (history == nullptr) base::stop("no entry found for key");
      // After the sink the new value sits at the front, so the same history
      // element is one further back.
      const bool after_sink = written.contains_key(l->stateful_tensor_tag);
      if (!after_sink && l->timesteps_back == 0) base::stop("Out of bounds access");
      // Example with history [h0] and timesteps_back 1: before the sink, k = 0 reads h0; after the
      // sink has pushed v the history is [v, h0] and k = 1 still reads h0. With timesteps_back 0 a
      // read after the sink returns v, and a read before it stops.
      const std::size_t k = after_sink ? l->timesteps_back : l->timesteps_back - 1;
      if (k >= history->size()) base::stop("Out of bounds access");
      values[i] = (*history)[k];
    } else if (const auto* l = layer.get_if<layers::TimestepSink>()) {
      NodeValue v = value_of(l->input);
      std::deque<NodeValue>* history = stateful_tensors_.get_mut(l->stateful_tensor_tag);
      if (history == nullptr) base::stop("GirStatefulTensorTag should have an entry");
      // The history is one longer from here until the pop after the loop.
      history->push_front(std::move(v));
      written.insert(l->stateful_tensor_tag, true);
    } else {
      std::vector<NodeValue> args;
      for (Id id : layer.data_input_ids()) args.push_back(value_of(id));
      values[i] = eval_node(node, gir_, config_, std::move(args), cell_states_);
    }
  }

  // Dropping the oldest value returns each history to its length from before the call, provided
  // its sink ran once.
  stateful_tensors_.for_each_mut([](const GirStatefulTensorTag&, std::deque<NodeValue>& history) {
    base::check(!history.empty(), "internal compiler error: a stateful tensor history is empty");
    history.pop_back();
  });

  std::vector<nd::Array<float>> outputs;
  // Outputs are gathered in model order. Each slot is moved out and reset, so a node listed twice
  // stops on its second read.
  for (Id id : gir_.graph.iter_outputs_model_order()) {
    std::optional<NodeValue>& v = base::at(values, id.index);
    if (!v) base::stop("Output should have an activation");
    if (!v->is_activation()) base::stop("Output nodes should output activations");
    outputs.push_back(std::move(*v).into_array());
    v.reset();
  }
  // The result count and each output's element count are checked against the metadata only after
  // the whole graph has run.
  base::assert_eq(outputs.size(), gir_.outputs_metadata.size(),
                  "Number of computed outputs does not match expected number");
  for (std::size_t o = 0; o < outputs.size(); ++o)
    base::assert_eq(outputs[o].size(), gir_.outputs_metadata[o].num_elements(),
                    fmt::format("Number of elements of computed output does not match expected number of elements "
                                "for model output {}",
                                o));
  return outputs;
}

}  // namespace quarn2_compiler_core::gir
