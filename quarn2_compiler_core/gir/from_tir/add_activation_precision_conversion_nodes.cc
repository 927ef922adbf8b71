/*
 * Rebuilds the graph in iteration order, mapping each node and rerouting each activation input
 * whose precision differs from what the consumer reads through a conversion node. Producers must
 * precede consumers in iteration order, since each input is looked up in the map built so far.
 */
#include "quarn2_compiler_core/gir/from_tir/add_activation_precision_conversion_nodes.h"

#include <map>

#include "quarn2_compiler_core/gir/model/rewriter.h"

namespace quarn2_compiler_core::gir {

Gir add_activation_precision_conversion_nodes(Gir gir) {
  using precision::ActivationPrecision;
  rewriter::check_not_allocated(gir);
  rewriter::Rebuild r(gir);
  const GirGraph& old = gir.graph;
  // (old producer, target precision) -> its conversion node; only looked up.
  std::map<std::pair<Id, ActivationPrecision>, Id> conversions;

  for (auto [old_id, old_node] : old.iter()) {
    Node node = r.rw.map(old_node);
    const ActivationOutputFeatures* own = node.output_features.activation();
    const ActivationPrecision target =
        own != nullptr && own->kind == ActivationOutputFeatures::Kind::Single ? ActivationPrecision::F32
                                                                               : ActivationPrecision::Bf16;
    for (Id& slot : node.input_ids_mut()) {
      const Id producer = slot;
      const Id copy = r.map[producer];
      const ActivationOutputFeatures* f = r.out[copy].output_features.activation();
      // Weight outputs, and activations already at the target precision, are wired straight to the
      // producer's copy.
      if (f == nullptr || f->precision() == target) {
        slot = copy;
        continue;
      }
      // Keyed by the old producer, so one conversion serves every later consumer wanting the same
      // target.
      auto [it, fresh] = conversions.try_emplace({producer, target}, copy);
      if (fresh) {
        const GirActivationId activation = r.rw.builder.new_activation_id();
        Layer layer = target == ActivationPrecision::F32 ? Layer(layers::HalfToSingle{copy, activation})
                                                         : Layer(layers::SingleToHalf{copy, activation});
        // The conversion keeps the producer's element count and meta and has no trace source.
        it->second = r.out.add_node(Node{std::move(layer), {}, ActivationOutputFeatures::of(target, f->num_elements),
                                         GirCore::unallocated(), r.out[copy].meta},
                                    std::span<const Id>{});
      }
      slot = it->second;
    }
    r.map.insert(old_id, r.out.add_node(std::move(node), {old_id}));
  }
  return std::move(r).finish();
}

}  // namespace quarn2_compiler_core::gir
