// The road from a streaming network of tensor nodes to the network of vector
// nodes that the TIR lowering takes, in one fixed order: clean-up before the
// unweave, the streaming validation, the data dimensions, the unweave itself
// (between the trace points "before_unweave" and "after_unweave") and the
// clean-up after it. Every step makes a new network; the caller's is only read.
#include <algorithm>
#include <utility>

#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/nnir/passes/2_data_dims/infer_data_dimensions.h"
#include "quarn2_compiler_core/nnir/passes/2_data_dims/optimise_wherecmp.h"
#include "quarn2_compiler_core/nnir/passes/2_data_dims/promote_rank_zero.h"
#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave.h"
#include "quarn2_compiler_core/nnir/passes/4_after_unweave/collapse_batchnorm.h"
#include "quarn2_compiler_core/nnir/passes/4_after_unweave/collapse_linear_weighted_sums.h"
#include "quarn2_compiler_core/nnir/passes/4_after_unweave/collapse_sequential_linears.h"
#include "quarn2_compiler_core/nnir/passes/4_after_unweave/decompose_diagonal_linear.h"
#include "quarn2_compiler_core/trace_points.h"

namespace quarn2_compiler_core::nnir {

namespace {

// Registers a snapshot of `net` (without its own trace) in `net`'s trace.
void register_trace_point(NNIR& net, const char* name) {
  if (!net.graph.node_trace.is_tracing()) return;
  NNIR::Graph::Trace trace = std::move(net.graph.node_trace);
  NNIR snapshot = net;
  net.graph.node_trace = std::move(trace);
  net.graph.node_trace.trace()->register_trace_point(name, trace_points::TracePointIR::nnir(std::move(snapshot)));
}

}  // namespace

base::Result<NNIR> NNIR::unweave_optimised(const hw::config::HwConfig& hw_config,
                                           const NnirCompileOptions& options) const {
  NNIR net = QTRY(try_collapse_constants());
  // A chain of subtractions compared with zero folds one link per sweep.
  for (bool changed = true; changed;) std::tie(net, changed) = optimise_wherecmp::sweep(net);

  if (auto refused = infer_data_dimensions::validate_streaming_nnir(net))
    return std::unexpected(transform_error::into_report(*std::move(refused), "streaming validation", net.graph));

  net = QTRY(promote_rank_zero::run(std::move(net)));
  net = QTRY(net.data_dims_pass(options.allow_dynamic_weights, options.max_sparse_entries));
  DataDimsMap data_dims = QTRY(net.data_dims_map(options.allow_dynamic_weights));

  register_trace_point(net, "before_unweave");
  net = net.unweave_internal(std::move(data_dims));
  register_trace_point(net, "after_unweave");

  // The clean-up after the unweave folds the many small vector nodes into
  // fewer, larger operations. Every pass below prunes what it leaves unused.
  net = net.rewrite_single_input_sums();
  net.handle_layernorm();
  const auto& features = hw_config.features.features;
  if (std::find(features.begin(), features.end(), hw::config::HwFeature::pw()) != features.end())
    net = decompose_diagonal_linear::run(net, hw_config.block_size);
  for (bool changed = true; changed;)
    std::tie(net, changed) = net.collapse_pointwise_linear_inputs_step(options.allow_mixed_precision_fusion);
  net = collapse_batchnorm::fold_into_linears(net, options.allow_mixed_precision_fusion);
  net = collapse_batchnorm::replace_remaining(net);
  net = QTRY(net.try_collapse_constants());
  net = net.collapse_sums();
  net = collapse_linear_weighted_sums::run(net, options.allow_mixed_precision_fusion);
  net = collapse_sequential_linears::run(net, hw_config.block_size, options.allow_mixed_precision_fusion);
  net = net.swap_mul_sum();
  return net.rewrite_single_input_sums();
}

}  // namespace quarn2_compiler_core::nnir
