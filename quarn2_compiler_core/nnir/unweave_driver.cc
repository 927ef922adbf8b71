// The road from a streaming network of tensor nodes to the network of vector
// nodes that the TIR lowering takes, in one fixed order: clean-up before the
// unweave, the streaming validation, the data dimensions, the unweave itself
// (between the trace points "before_unweave" and "after_unweave") and the
// clean-up after it. Every step makes a new network; the caller's is only read.
#include <utility>

#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/nnir/infer_data_dimensions.h"
#include "quarn2_compiler_core/nnir/unweave.h"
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

NNIR pruned(NNIR net) {
  net.graph.prune();
  return net;
}

}  // namespace

base::Result<NNIR> NNIR::unweave_optimised([[maybe_unused]] const hw::config::HwConfig& hw_config,
                                           const NnirCompileOptions& options) const {
  NNIR net = collapse_constants();
  // The WhereCmp optimisation sweeps (each followed by a prune) until one
  // changes nothing; it arrives with the algebraic rewrites, and until then
  // the one sweep that changes nothing leaves only its prune.
  net = pruned(std::move(net));

  if (auto refused = infer_data_dimensions::validate_streaming_nnir(net))
    return std::unexpected(transform_error::into_report(*std::move(refused), "streaming validation", net.graph));

  net = QTRY(net.data_dims_pass(options.allow_dynamic_weights, options.max_sparse_entries));
  DataDimsMap data_dims = QTRY(net.data_dims_map(options.allow_dynamic_weights));

  register_trace_point(net, "before_unweave");
  net = net.unweave_internal(std::move(data_dims));
  register_trace_point(net, "after_unweave");

  // The clean-up after the unweave folds the many small vector nodes into
  // fewer, larger operations. The algebraic rewrites among them (single-input
  // sums, diagonal-linear decomposition when the configuration has "pw",
  // pointwise-linear input collapse, batch-norm collapse, sum merging, the
  // linear and weighted-sum and the sequential-linear collapses) arrive
  // together; until then the network passes those steps unchanged.
  net.handle_layernorm();
  net = net.collapse_constants();
  return net;
}

}  // namespace quarn2_compiler_core::nnir
