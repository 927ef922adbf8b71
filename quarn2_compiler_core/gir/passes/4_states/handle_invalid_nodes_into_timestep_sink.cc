/*
 * Clears views from the paths that feed stateful sinks, in two phases per round. find traces each
 * TimestepSink back through its inputs and records, per path, the first BlockAlignedSlice or
 * RepeatBlock it meets. Clearing then walks the old graph once and rebuilds it, turning recorded
 * slices into Slices, compacting sinks and their PreviousTimestep readers for recorded repeated
 * states, and inserting Noops on recorded edges. The step is repeated until a round changes
 * nothing, since a rewrite can expose a new view to a later trace.
 */
#include "quarn2_compiler_core/gir/passes/4_states/handle_invalid_nodes_into_timestep_sink.h"

#include <set>
#include <unordered_map>
#include <unordered_set>

#include "quarn2_compiler_core/gir/model/rewriter.h"
#include "quarn2_compiler_core/gir/passes/4_states/sink_paths.h"

namespace quarn2_compiler_core::gir {

namespace {

using precision::num_memory_elements_to_num_elements;

// Per-path state carried along each traced path, so only the first view on a path is acted on.
struct Path {
  bool handled = false;  // the first view on this path has been dealt with
  sink_paths::SinkTrail trail;
};

struct Findings {
  std::unordered_set<Id> slices_to_convert;
  std::unordered_map<GirStatefulTensorTag, Id> repeated_states;  // tag -> the sink's RepeatBlock input
  // Pairs of an old-graph node Id and one of its input slots; copy_with_noops puts a Noop on each
  // such input.
  std::set<std::pair<Id, std::size_t>> noop_edges;
};

std::vector<float> values_of(const InitialValues& v) {
  const ActivationInitialValues& a = v.unwrap_activation();
  // Zeros entries are expanded to count zeros; unwrap_activation on weight values stops, as the
  // weight test expects.
  return a.kind == ActivationInitialValues::Kind::Zeros ? std::vector<float>(a.count, 0.0f) : a.values;
}

// Every value equals the one a whole number of blocks before it (a NaN
// equals nothing, so it breaks the period).
bool repeats_every(const std::vector<InitialValues>& initial, std::size_t block) {
  for (const InitialValues& entry : initial) {
    const std::vector<float> v = values_of(entry);
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (block == 0) base::stop("attempt to calculate the remainder with a divisor of zero");
      // Example with block 4: {1, 2, 3, 4, 1, 2, 3, 5} fails at i = 7 since 5 differs from v[3] =
      // 4; an empty list of entries, or entries no longer than one block, always pass.
      if (!(v[i] == v[i % block])) return false;
    }
  }
  return true;
}

Findings find(const Gir& gir, std::size_t block_size) {
  Findings f;
  sink_paths::trace_every_sink<Path>(gir, block_size, [&](data_sources::PathInfo<Path>& info, Id traced) {
    // Once a path's first view is handled, nodes further back on it are ignored.
    if (info.extra.handled) return;
    switch (info.node->layer.kind()) {
      case LayerDiscriminants::BlockAlignedSlice:
        f.slices_to_convert.insert(info.id);
        info.extra.handled = true;
        return;
      case LayerDiscriminants::RepeatBlock: {
        const ActivationOutputFeatures& out =
            info.node->output_features.expect_activation("internal compiler error: RepeatBlock should output an activation");
        // Block length in elements, from the block size in memory elements and the RepeatBlock's
        // precision.
        const std::size_t block = num_memory_elements_to_num_elements(out.precision(), block_size);
        // Only a RepeatBlock that feeds the traced sink directly can shrink
        // what that sink stores; one further back (behind a weight write, say,
        // where the sink holds a weight) is read through a Noop instead.
        const auto& sink = *gir.graph[traced].layer.get_if<layers::TimestepSink>();
        if (info.depth == 1 && repeats_every(sink.initial_values, block))
          f.repeated_states[sink.stateful_tensor_tag] = sink.input;
        else
          f.noop_edges.insert(*info.prev);
        info.extra.handled = true;
        return;
      }
      default:
        return;
    }
  });
  return f;
}

// Rebuilds the graph from a Findings in one ordered walk; run consumes the object and reports
// whether any rewrite happened.
class Clearing {
 public:
  Clearing(const Gir& gir, Findings findings, std::size_t block_size)
      : f_(std::move(findings)), block_size_(block_size), rebuild_(gir) {}

  std::pair<Gir, bool> run() && {
    for (auto [id, node] : old_.iter()) visit(id, node);
    return {std::move(rebuild_).finish(), changed_};
  }

 private:
  void visit(Id id, const Node& node) {
    // Order of checks: a recorded slice, then a compacted sink, then a compacted reader;
    // everything else is copied with any recorded Noops.
    if (node.layer.kind() == LayerDiscriminants::BlockAlignedSlice && f_.slices_to_convert.contains(id))
      return convert_slice(id, node);
    if (const auto* sink = node.layer.get_if<layers::TimestepSink>()) {
      if (auto it = f_.repeated_states.find(sink->stateful_tensor_tag); it != f_.repeated_states.end())
        return compact_sink(id, node, *sink, it->second);
    }
    if (const auto* prev = node.layer.get_if<layers::PreviousTimestep>()) {
      if (auto it = f_.repeated_states.find(prev->stateful_tensor_tag); it != f_.repeated_states.end())
        return expand_reader(id, node, *prev, it->second);
    }
    copy_with_noops(id, node);
  }

  // Whole blocks of the input, as a slice of its values.
  void convert_slice(Id id, const Node& node) {
    const auto& l = *node.layer.get_if<layers::BlockAlignedSlice>();
    const Id input = map_[l.input];
    const auto& in = out_[input].output_features.expect_activation(
        "internal compiler error: input to BlockAlignedSlice should be an activation");
    const auto& f =
        node.output_features.expect_activation("internal compiler error: BlockAlignedSlice should output an activation");
    const std::size_t start = num_memory_elements_to_num_elements(f.precision(), l.slice_blocks.start * block_size_);
    // The end is cut to the input's length because the last block may be only partly filled.
    const std::size_t end = std::min(
        num_memory_elements_to_num_elements(f.precision(), l.slice_blocks.end * block_size_), in.num_elements);
    map_.insert(id, out_.add_node(Node{layers::Slice{input, SliceOrBroadcast::slice(start, end),
                                                     rw_.builder.new_activation_id()},
                                       node.clamp, node.output_features, GirCore::unallocated(), node.meta},
                                  {id}));
    changed_ = true;
  }

  const layers::RepeatBlock& recorded_repeat(Id repeat) const {
    // Reads the old graph, since the RepeatBlock Id was recorded there.
    const auto* r = old_[repeat].layer.get_if<layers::RepeatBlock>();
    if (r == nullptr) base::stop("internal error: entered unreachable code: internal compiler error: expected RepeatBlock");
    return *r;
  }

  // The sink stores the one block its RepeatBlock repeats.
  void compact_sink(Id id, const Node& node, const layers::TimestepSink& sink, Id repeat) {
    const Node& copy = out_[map_[sink.input]];
    const bool sink_activation = node.output_features.is_activation();
    const bool copy_activation = copy.output_features.is_activation();
    if (!sink_activation && !copy_activation)
      base::stop("internal compiler error: RepeatBlock should not output a weight");
    if (sink_activation != copy_activation) base::stop("internal compiler error: node output type mismatch");
    const auto p = copy.output_features.activation()->precision();
    const std::size_t block = num_memory_elements_to_num_elements(p, block_size_);
    // The new sink stores the RepeatBlock's own input, so the repeat is bypassed.
    const Id input = map_[recorded_repeat(repeat).input];
    std::vector<InitialValues> initial;
    for (const InitialValues& v : sink.initial_values) {
      const ActivationInitialValues& a =
          v.expect_activation("should have already checked it outputs an activation");
      if (a.kind == ActivationInitialValues::Kind::Zeros) {
        initial.emplace_back(ActivationInitialValues::zeros(block));
      } else {
        // Constant values are cut to the first block and padded with zeros: {1, 2} with a block of
        // 4 becomes {1, 2, 0, 0}.
        std::vector<float> first(a.values.begin(), a.values.begin() + static_cast<std::ptrdiff_t>(std::min(block, a.values.size())));
        first.resize(block, 0.0f);
        initial.emplace_back(ActivationInitialValues::constant(std::move(first)));
      }
    }
    map_.insert(id, out_.add_node(Node{layers::TimestepSink{input, rw_.map(sink.stateful_tensor_tag), std::move(initial)},
                                       node.clamp, ActivationOutputFeatures::of(p, block), GirCore::unneeded(),
                                       node.meta},
                                  {id}));
    changed_ = true;
  }

  // A reader of a compacted state reads one block and repeats it.
  void expand_reader(Id id, const Node& node, const layers::PreviousTimestep& prev, Id repeat) {
    const auto& f =
        node.output_features.expect_activation("internal compiler error: RepeatBlock should not output a weight");
    // The one-block read has block_size elements for Half and block_size / 2 for Single, and
    // carries the reader's clamp.
    const Id one_block = out_.add_node(
        Node{layers::PreviousTimestep{prev.timesteps_back, rw_.map(prev.stateful_tensor_tag)}, node.clamp,
             ActivationOutputFeatures::of(f.precision(), f.kind == ActivationOutputFeatures::Kind::Half ? block_size_
                                                                                                       : block_size_ / 2),
             GirCore::unneeded(), node.meta},
        {id});
    (void)recorded_repeat(repeat);
    // The repeat restores the reader's old output size and takes the old RepeatBlock's meta,
    // without a clamp.
    map_.insert(id, out_.add_node(Node{layers::RepeatBlock{one_block}, NodeClamp{}, node.output_features,
                                       GirCore::unneeded(), old_[repeat].meta},
                                  {repeat}));
    changed_ = true;
  }

  void copy_with_noops(Id id, const Node& node) {
    Layer layer = rw_.map(node.layer);
    const std::span<Id> inputs = layer.input_ids_mut();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const Id old_input = inputs[i];
      const Id input = map_[old_input];
      inputs[i] = input;
      if (!f_.noop_edges.contains({id, i})) continue;
      const Node& source = out_[input];
      // The Noop has no clamp and copies its source's output features and meta.
      inputs[i] = out_.add_node(Node{layers::Noop{{input}, rw_.builder.new_activation_id()}, NodeClamp{},
                                     source.output_features, GirCore::unallocated(), source.meta},
                                {old_input});
      changed_ = true;
    }
    map_.insert(id, out_.add_node(Node{std::move(layer), node.clamp, node.output_features, node.core, node.meta}, {id}));
  }

  Findings f_;
  std::size_t block_size_;
  rewriter::Rebuild rebuild_;
  // These references bind to rebuild_'s members and rely on being declared after rebuild_, which
  // is therefore initialized first.
  const GirGraph& old_ = rebuild_.old;
  rewriter::GirRewriter& rw_ = rebuild_.rw;
  GirGraph& out_ = rebuild_.out;
  ml_graph::RewriteIdMap& map_ = rebuild_.map;
  bool changed_ = false;
};

}  // namespace

bool handle_invalid_nodes_into_timestep_sink_step(Gir& gir, std::size_t block_size) {
  rewriter::check_not_allocated(gir, rewriter::kGuardInternal);
  // find reads the graph before Clearing rebuilds it; the prune then drops nodes bypassed by the
  // rewrites, such as a RepeatBlock that only fed a compacted sink.
  auto [next, changed] = Clearing(gir, find(gir, block_size), block_size).run();
  gir = std::move(next);
  gir.prune();
  return changed;
}

void handle_invalid_nodes_into_timestep_sink(Gir& gir, std::size_t block_size) {
  // Ends only when a round reports no change.
  while (handle_invalid_nodes_into_timestep_sink_step(gir, block_size)) {
  }
}

}  // namespace quarn2_compiler_core::gir
