/*
 * Moves broadcasts and repeats toward the nodes that produce their data, each in one rebuild of
 * the graph in node order. push_broadcasts_up_step replaces a broadcast-form Slice whose input has
 * one user with a node that yields the broadcast element directly. That node is a product with the
 * chosen weight row repeated, a Pointwise on a broadcast of its operand, or the producing slice or
 * model input retargeted. The step reports whether anything changed.
 * push_pointwise_through_repeat_block runs a Pointwise on the inputs of two RepeatBlocks and
 * repeats its result instead. Round gathers what the absorb helpers share during one step.
 */
#include "quarn2_compiler_core/gir/passes/1_simplify/optimise_broadcasts.h"

#include <algorithm>
#include <span>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/model/clamp.h"
#include "quarn2_compiler_core/gir/model/rewriter.h"

namespace quarn2_compiler_core::gir::optimise_broadcasts {

namespace {

using weights::AccumBlock;

// One round's rebuild state.
struct Round {
  // Sets the length of a broadcast block and locates the bias block holding an element.
  std::size_t block_size;
  rewriter::GirRewriter& rw;
  GirGraph& out;
  ml_graph::RewriteIdMap& map;
};

// The element of the underlying vector that element `index` of what `slice`
// reads stands for.
std::size_t element_of(const SliceOrBroadcast& slice, std::size_t index) {
  // A slice starting at 3 maps index 2 to element 5. A broadcast of element 7 maps every index to
  // 7.
  return slice.is_slice() ? slice.start + index : slice.index;
}

// The product's row `index` repeated over `rows` rows, and its bias element
// likewise; nothing for products that do not read a static matrix from
// their buffer alone.
std::optional<Id> absorb_into_mxv(Round& r, Id b, const Node& broadcast, Id x_new, std::size_t index,
                                  const ActivationOutputFeatures& features) {
  const Node& x = r.out[x_new];
  const auto& mxv = *x.layer.get_if<layers::MxV>();
  // Only standard products whose weights are not dynamic are rewritten; any other mode keeps the
  // broadcast.
  if (mxv.mode.kind() != mxv::MxVMode::Kind::Standard || mxv.mode.dynamic_weight()) return std::nullopt;
  const auto slot = r.rw.weights.id_to_weights.find(mxv.weights.id);
  if (slot == r.rw.weights.id_to_weights.end()) base::stop("no entry found for key");
  const weights::Weights* w = slot->second.as_static();
  if (w == nullptr) base::stop("MxV with BufferOnly inputs should have initialized weights");
  base::assert_lt(index, w->output_size, "the broadcast element is a row of the product's weights");

  // One row per output element of the block.
  const std::size_t rows = features.num_elements;
  // Row `index` is written into the first row, then copied into each later one. With 8 rows and 4
  // inputs that makes 32 values, every row equal to row `index`.
  std::vector<float> values(rows * w->input_size);
  w->padded_row(index, std::span<float>(values).first(w->input_size));
  for (std::size_t r_ix = 1; r_ix < rows; ++r_ix)
    std::copy_n(values.begin(), w->input_size, values.begin() + static_cast<std::ptrdiff_t>(r_ix * w->input_size));
  const GirWeightId weight = r.rw.weights.find_or_add_weight(weights::Weights::from_array(
      nd::Array<float>({rows, w->input_size}, std::move(values)), w->block_size, w->precision));

  std::optional<GirBiasId> bias;
  if (mxv.bias) {
    const auto it = r.rw.biases.id_to_bias.find(*mxv.bias);
    if (it == r.rw.biases.id_to_bias.end()) base::stop("no entry found for key");
    base::check(r.block_size != 0, "attempt to divide by zero");
    // The element's bias block is index / block_size and its place in it is index % block_size.
    // For example, block size 16 and index 20 give element 4 of block 1.
    const AccumBlock block = it->second.block(index / r.block_size);
    AccumBlock single = AccumBlock::Zeros(block.len());
    // A zero block stays zeros of the same length. Otherwise the one bias value fills a whole
    // block.
    if (!block.is_zeros()) {
      const nd::Array<float> values = block.to_array();
      base::assert_lt(index % r.block_size, values.size(), "the broadcast element lies in its bias block");
      single = AccumBlock::Values(
          nd::Array<float>::vector(std::vector<float>(r.block_size, values.data()[index % r.block_size])));
    }
    weights::Bias repeated{rows, weights::BiasType::multi_block(nd::Array<AccumBlock>::vector({std::move(single)}))};
    bias = r.rw.biases.find_or_add_bias(std::move(repeated));
  }
  layers::MxV row{mxv::MxVMode::standard_buffer_only(mxv.mode.input()), {weight}, bias, r.rw.builder.new_activation_id()};
  // The broadcast's clamp is composed over the product's own. The trace lists both the broadcast
  // and the original product.
  return r.out.add_node(Node{std::move(row), compose_clamps(broadcast.clamp, x.clamp), features, GirCore::unallocated(),
                             x.meta},
                        {b, x_new});
}

// The operation applied to the broadcast element of its operand.
std::optional<Id> absorb_into_pointwise(Round& r, Id b, const Node& broadcast, Id x_new, std::size_t index,
                                       const ActivationOutputFeatures& features) {
  // Copies: adding nodes may move the producer's storage.
  const Node x = r.out[x_new];
  const auto& pw = *x.layer.get_if<layers::Pointwise>();
  // Only a unary op, or one reading the same operand twice, gives a result at the element that
  // depends on that element alone.
  if (!pw.op.is_unary() && pw.inputs[0] != pw.inputs[1]) return std::nullopt;
  // The operand is broadcast first, then the op runs on that broadcast for both of its inputs.
  const Id s = r.out.add_node(Node{layers::Slice{pw.inputs[0], SliceOrBroadcast::broadcast_to_block(index),
                                                 r.rw.builder.new_activation_id()},
                                   {}, features, GirCore::unallocated(), broadcast.meta},
                              {b});
  layers::Pointwise q{{s, s}, pw.op, r.rw.builder.new_activation_id()};
  return r.out.add_node(
      Node{std::move(q), compose_clamps(broadcast.clamp, x.clamp), features, GirCore::unallocated(), x.meta}, {x_new});
}

// The broadcast folded into the slice or model input it reads, which then
// reads the element itself.
std::optional<Id> absorb_into_reader(Round& r, Id b, const Node& broadcast, Id x_new, std::size_t index,
                                     const ActivationOutputFeatures& features) {
  // Edited in place: the caller only gets here when the broadcast is this node's sole reader, so
  // no other reader sees the change.
  Node& x = r.out.index_mut(x_new);
  if (auto* slice = x.layer.get_if_mut<layers::Slice>()) {
    // The two selections compose. A slice starting at 3 broadcast at index 2 becomes a broadcast
    // of element 5.
    slice->slice = SliceOrBroadcast::broadcast_to_block(element_of(slice->slice, index));
    // Reset to unallocated because the node now computes something different.
    x.core = GirCore::unallocated();
    x.clamp = compose_clamps(broadcast.clamp, x.clamp);
  } else {
    auto* input = x.layer.get_if_mut<layers::Input>();
    // A model input applies no clamp of its own, so the broadcast's must stay.
    if (!broadcast.clamp.is_noop()) return std::nullopt;
    input->slice = SliceOrBroadcast::broadcast_to_block(element_of(input->slice, index));
    x.core = GirCore::input();
  }
  x.output_features = features;
  r.out.node_trace.add_sources(x_new, {b});
  return x_new;
}

// The node now standing for broadcast `b` of element `index`, or nothing
// when its producer cannot take it.
std::optional<Id> absorb(Round& r, Id b, const Node& broadcast, Id x_old, std::size_t index) {
  const Id x_new = r.map[x_old];
  const Node& x = r.out[x_new];
  const auto& produced =
      x.output_features.expect_activation("internal compiler error: input to broadcast must be an activation");
  // An index past the producer's elements is an internal error and stops.
  if (index >= produced.num_elements)
    base::stop("internal compiler error: BroadcastToBlock index is out of range of its input");
  // One block of the producer's precision.
  const std::size_t block_elements =
      produced.kind == ActivationOutputFeatures::Kind::Single ? r.block_size / 2 : r.block_size;
  const ActivationOutputFeatures features{produced.kind, block_elements};
  switch (x.layer.kind()) {
    case LayerDiscriminants::MxV: return absorb_into_mxv(r, b, broadcast, x_new, index, features);
    case LayerDiscriminants::Pointwise: return absorb_into_pointwise(r, b, broadcast, x_new, index, features);
    case LayerDiscriminants::Slice:
    case LayerDiscriminants::Input: return absorb_into_reader(r, b, broadcast, x_new, index, features);
    // Other producers cannot take a broadcast, so it is copied as it is.
    default: return std::nullopt;
  }
}

}  // namespace

bool push_broadcasts_up_step(Gir& gir, std::size_t block_size) {
  const GirGraph& old = gir.graph;
  const auto user_counts = old.num_users_map();
  rewriter::Rebuild r(gir);
  Round round{block_size, r.rw, r.out, r.map};
  bool changed = false;
  for (auto [old_id, node] : old.iter()) {
    const auto* slice = node.layer.get_if<layers::Slice>();
    if (slice != nullptr && !slice->slice.is_slice()) {
      const std::size_t* users = user_counts.get(slice->input);
      if (users == nullptr) base::stop("no entry found for key");
      // Requires the broadcast to be the only reader of its input, because absorbing can rewrite
      // or stand in for that producer.
      if (*users == 1) {
        if (const std::optional<Id> absorbed = absorb(round, old_id, node, slice->input, slice->slice.index)) {
          r.map.insert(old_id, *absorbed);
          changed = true;
          // Skips the copy, since the absorbing node already stands for the broadcast.
          continue;
        }
      }
    }
    r.copy(old_id, node);
  }
  gir = std::move(r).finish();
  // True when at least one broadcast was absorbed in this rebuild.
  return changed;
}

void push_pointwise_through_repeat_block(Gir& gir) {
  rewriter::check_not_allocated(gir, rewriter::kGuardPublic);
  const GirGraph& old = gir.graph;
  rewriter::Rebuild r(gir);
  // The new id of an old input, with its RepeatBlock layer, or null when it is not a repeat.
  const auto repeated = [&](Id old_input) -> std::pair<Id, const layers::RepeatBlock*> {
    const Id id = r.map[old_input];
    return {id, r.out[id].layer.get_if<layers::RepeatBlock>()};
  };
  for (auto [old_id, node] : old.iter()) {
    const auto* p = node.layer.get_if<layers::Pointwise>();
    if (p != nullptr) {
      const auto [r0, left] = repeated(p->inputs[0]);
      const auto [r1, right] = repeated(p->inputs[1]);
      if (left != nullptr && right != nullptr) {
        const Id a = left->input, c = right->input;
        // The op runs on the unrepeated inputs and takes the node's clamp, core and output size of
        // a. The repeat then restores the full size.
        const Id q = r.out.add_node(Node{layers::Pointwise{{a, c}, p->op, r.rw.builder.new_activation_id()}, node.clamp,
                                         r.out[a].output_features, node.core, node.meta},
                                    {old_id});
        node_meta::NodeMeta meta = node_meta::NodeMeta::union_of(old[p->inputs[0]].meta, old[p->inputs[1]].meta);
        r.map.insert(
            old_id,
            r.out.add_node(Node{layers::RepeatBlock{q}, {}, node.output_features, GirCore::unneeded(), std::move(meta)},
                           {r0, r1}));
        continue;
      }
    }
    r.copy(old_id, node);
  }
  gir = std::move(r).finish();
}

}  // namespace quarn2_compiler_core::gir::optimise_broadcasts
