/*
 * Stops on the first node whose clamp is non-trivial but which can_do_clamp rejects given its
 * users. The users map is built once for all nodes.
 */
#include "base/stop.h"
#include "quarn2_compiler_core/gir/lints/lints.h"

namespace quarn2_compiler_core::gir::lints {

void assert_no_invalid_clamps(const Gir& gir) {
  const auto users = gir.graph.users_map();
  for (auto [id, node] : gir.graph.iter()) {
    if (!node.clamp.is_noop() && !gir.can_do_clamp(id, users))
      base::stop("internal compiler error: found a node that cannot / should not do a clamp but that has a non-trivial "
                 "clamp");
  }
}

}  // namespace quarn2_compiler_core::gir::lints
