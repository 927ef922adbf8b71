// The fixed pass pipeline between a validated layer-level network and its
// lowering to the TIR: the rewrites before the unweave, the unweave itself
// and the tidying of what it leaves behind.
#include "quarn2_compiler_core/nnir/model/nnir.h"
#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave.h"

namespace quarn2_compiler_core::nnir {

base::Result<NNIR> NNIR::pre_tir_transformations(const hw::config::HwConfig& hw_config,
                                                 const NnirCompileOptions& transform_options) const {
  NNIR net = QTRY(necessary_transforms_pre_unweave(hw_config));
  net.cancel_duplicate_recip();
  net.graph.prune();
  // The unweave prunes by itself.
  net = QTRY(net.unweave_optimised(hw_config, transform_options));
  for (void (NNIR::*step)() : {&NNIR::normalise_slices, &NNIR::collapse_concats, &NNIR::collapse_concats_into_outputs,
                               &NNIR::replace_empty_outputs}) {
    (net.*step)();
    net.graph.prune();
  }
  return net;
}

}  // namespace quarn2_compiler_core::nnir
