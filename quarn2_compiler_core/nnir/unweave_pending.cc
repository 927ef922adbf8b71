// Temporary: the handlers of these families land separately. Until then a
// network that holds one of them stops the unweave with a clear message.
#include "quarn2_compiler_core/nnir/unweave_handlers.h"

namespace quarn2_compiler_core::nnir::unweave {

namespace {
[[noreturn]] void not_built(const OldNode& n) {
  base::stopf("unweave of {} is not built yet", n.node.layer.kind_name());
}
}  // namespace

IdArray unweave_conv(Context&, const OldNode& n) { not_built(n); }
IdArray unweave_lstm(Context&, const OldNode& n) { not_built(n); }
IdArray unweave_norm(Context&, const OldNode& n) { not_built(n); }

}  // namespace quarn2_compiler_core::nnir::unweave
