/*
 * Stops unless the dynamic weight of every Standard-mode MxV comes directly from a WeightWrite
 * node. Other modes, and MxVs with static weights, are skipped.
 */
#include "base/stop.h"
#include "quarn2_compiler_core/gir/lints/lints.h"

namespace quarn2_compiler_core::gir::lints {

void lint_dynamic_weight_mxvs(const Gir& gir) {
  for (const Node& node : gir.graph.nodes) {
    const auto* mxv = node.layer.get_if<layers::MxV>();
    // Only the Standard mode is checked here, so other modes are never examined for a dynamic
    // weight.
    if (mxv == nullptr || mxv->mode.kind() != mxv::MxVMode::Kind::Standard) continue;
    const std::optional<Id> weight = mxv->mode.dynamic_weight();
    if (!weight) continue;
    if (gir.graph[*weight].layer.kind() != LayerDiscriminants::WeightWrite)
      base::stop("internal compiler error: Expected WeightWrite directly on input");
  }
}

}  // namespace quarn2_compiler_core::gir::lints
