#include "quarn2_compiler_core/gir/passes/3_block_aligned/fold_concat_slices.h"

#include <map>
#include <tuple>

#include "quarn2_compiler_core/gir/model/rewriter.h"

namespace quarn2_compiler_core::gir {

void fold_concat_slices(Gir& gir) {
  const GirGraph& old = gir.graph;
  // (concatenation, element start, element end) -> the piece covering that
  // range, all old ids. Ordered, and only looked up; of two empty pieces at
  // one place the later one stands.
  std::map<std::tuple<Id, std::size_t, std::size_t>, Id> pieces;
  for (auto [id, node] : old.iter()) {
    const auto* concat = node.layer.get_if<layers::BlockAlignedConcat>();
    if (concat == nullptr) continue;
    std::size_t start = 0;
    for (Id piece : concat->inputs) {
      const std::size_t end = start + old[piece].output_features.unwrap_activation().num_elements;
      pieces.insert_or_assign(std::make_tuple(id, start, end), piece);
      start = end;
    }
  }

  rewriter::Rebuild r(gir);
  for (auto [old_id, node] : old.iter()) {
    // A clamped Slice is kept: its users would lose the clamp.
    if (const auto* slice = node.layer.get_if<layers::Slice>();
        slice != nullptr && slice->slice.is_slice() && node.clamp.is_noop()) {
      if (auto it = pieces.find(std::make_tuple(slice->input, slice->slice.start, slice->slice.end));
          it != pieces.end()) {
        r.map.insert(old_id, r.map[it->second]);
        continue;
      }
    }
    r.copy(old_id, node);
  }
  gir = std::move(r).finish();
  gir.graph.prune();
}

}  // namespace quarn2_compiler_core::gir
