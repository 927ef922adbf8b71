// Element-wise layers and concatenation: the layers keep their parameters and
// are only re-pointed at the vectors of each position. There is no
// broadcasting here: every input already has the layer's shape.
#include <utility>

#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave_handlers.h"

namespace quarn2_compiler_core::nnir::unweave {

namespace {

using namespace layers;

// One copy of `layer` per position, its input slots filled with the vectors
// its inputs hold at that position (slot order kept, a repeated input in
// every slot it fills).
IdArray gathered_copies(Context& cx, const OldNode& n, const Layer& layer) {
  const std::span<const Id> inputs = layer.input_ids();
  const IdArray& first = cx.ids_of(base::at(inputs, 0));
  std::vector<const IdArray*> arrays;
  arrays.reserve(inputs.size());
  for (Id in : inputs) {
    const IdArray& ids = cx.ids_of(in);
    base::assert_eq(ids.shape(), first.shape());
    arrays.push_back(&ids);
  }
  std::vector<Id> out;
  out.reserve(first.size());
  for (std::size_t k = 0; k < first.size(); ++k) {
    Layer copy = layer;
    std::span<Id> slots = copy.input_ids_mut();
    for (std::size_t s = 0; s < slots.size(); ++s) slots[s] = arrays[s]->data()[k];
    out.push_back(cx.add(n, std::move(copy), n.len));
  }
  return arrange(std::move(out), first.shape());
}

IdArray unweave_concat(Context& cx, const OldNode& n, const Concat& concat) {
  if (concat.dimension == n.d) {
    Concat lane = concat;
    lane.dimension = 0;
    return gathered_copies(cx, n, lane);
  }
  std::vector<IdArray> parts;
  parts.reserve(concat.inputs.size());
  for (Id in : concat.inputs) parts.push_back(cx.ids_of(in));
  return IdArray::concat(concat.dimension, parts);
}

}  // namespace

IdArray unweave_elementwise(Context& cx, const OldNode& n) {
  const Layer& l = n.node.layer;
  if (l.is<Pointwise>() || l.is<WhereCmp>() || l.is<WeightedSum>()) return gathered_copies(cx, n, l);
  if (const auto* x = l.get_if<Clamp>()) return per_vector_copies(cx, n, l, cx.ids_of(x->input));
  if (const auto* x = l.get_if<BatchNorm>()) return per_vector_copies(cx, n, l, cx.ids_of(x->input));
  if (const auto* x = l.get_if<Concat>()) return unweave_concat(cx, n, *x);
  base::unreachable();
}

}  // namespace quarn2_compiler_core::nnir::unweave
