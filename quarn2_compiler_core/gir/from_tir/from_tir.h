// Lowering of a TIR (with activation shapes) to the first GIR of a
// compilation: every TIR node becomes a small fixed pattern of hardware
// operations, constants go into the deduplicating stores, and activation
// precisions are reconciled at the end.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/report.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/tir/tir.h"

namespace quarn2_compiler_core::gir {

// The state shared by the per-node steps of one lowering.
struct TirLoweringContext {
  GirBuilder& builder;
  std::uint64_t block_size;
  // Receives stores, activation functions, cell states; its graph is a
  // placeholder, not the graph being built.
  Gir& gir;
  // The most distinct activation functions the GIR may use.
  std::uint64_t num_paf;
  // Lookups only; their order never matters.
  std::unordered_map<Id, GirStatefulTensorTag> stateful_tensor_tag_by_tir_id{};
  std::unordered_map<GirStatefulTensorTag, Id> gir_id_by_stateful_tensor_tag{};
  std::unordered_map<std::uint64_t, nd::Array<float>> timestep_states{};
  // The weight store's entry for each shared matrix lowered so far, by its
  // address and precision. The copies of a layer (one per position of a
  // batched input, say) share one matrix, which the store would otherwise
  // pad, hash and find again for each. The held matrix keeps its address
  // from being reused. Lookups only.
  std::map<std::pair<const nd::Array<float>*, precision::WeightPrecision>, std::pair<tir::SharedMatrix, GirWeightId>>
      shared_weights{};
};

// Lowers the whole TIR; an error report of a step comes back unchanged.
base::Result<Gir> from_tir(tir::TIR tir, std::uint64_t block_size, std::uint64_t num_paf);

// Appends the GIR nodes for one TIR node and records in id_map the one that
// stands for it.
base::Result<void> lower_tir_node(TirLoweringContext& context, GirGraph& graph, ml_graph::RewriteIdMap& id_map,
                                  Id tir_id, tir::TIR::Node node);

// Maps a TIR element-wise operation onto the pointwise unit: the inputs to
// use and the unit's operation. A single-precision Exp2 appends its two
// halves and yields their product.
base::Result<std::pair<std::array<Id, 2>, PointwiseOp>> pointwise_args_from_tir(
    Gir& gir, GirBuilder& builder, GirGraph& graph, std::uint64_t max_paf, Id source_id,
    const tir::TIR::Node& source_node, bool single_precision, std::size_t len, const tir::PointwiseOp& op,
    std::array<Id, 2> inputs);

// Gate rows i, f, g, o (runs of h rows) interleaved per hidden unit: row
// 4k + j of the result is row j*h + k of the input. The rows of a weight
// matrix in that order:
std::vector<std::size_t> interleaved_ifgo_rows(std::size_t rows);
nd::Array<float> interleave_ifgo_biases(const nd::Array<float>& biases);

}  // namespace quarn2_compiler_core::gir
