// The rewrites every layer-level network undergoes before it is unweaved.
// Their order matters: the division rewrite works on broadcast shapes, the
// activation-function count is taken after it and before the exponential
// rewrite, and the reciprocals it leaves are cancelled in pairs afterwards.
#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir {

base::Result<NNIR> NNIR::necessary_transforms_pre_unweave(const hw::config::HwConfig& hw_config) const {
  NNIR net = resolve_broadcasting();
  net.rewrite_div();
  QTRY(net.handle_activation_functions(hw_config));
  net.rewrite_exp();
  net.handle_reverse_lstm();
  return net;
}

}  // namespace quarn2_compiler_core::nnir
