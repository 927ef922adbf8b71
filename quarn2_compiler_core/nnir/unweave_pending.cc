// Temporary: the handlers of these families, and the norm weight handling,
// land separately. Until then a network that holds one of these kinds stops
// the unweave with a clear message, and the norm weight handling leaves the
// network as it is (no norm reaches it, since the norm handler stops first).
#include "quarn2_compiler_core/nnir/unweave_handlers.h"

namespace quarn2_compiler_core::nnir {

namespace unweave {

namespace {
[[noreturn]] void not_built(const OldNode& n) {
  base::stopf("unweave of {} is not built yet", n.node.layer.kind_name());
}
}  // namespace

IdArray unweave_conv(Context&, const OldNode& n) { not_built(n); }
IdArray unweave_lstm(Context&, const OldNode& n) { not_built(n); }
IdArray unweave_norm(Context&, const OldNode& n) { not_built(n); }

}  // namespace unweave

void NNIR::handle_layernorm() {}

}  // namespace quarn2_compiler_core::nnir
