// Test-only shorthands for looking at rewritten GIRs: the nodes of one kind,
// and the two forms of an activation's initial value.
#pragma once

#include <vector>

#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir::test_support {

// The nodes of a kind, in index order; valid while `g` is.
inline std::vector<const Node*> of_kind(const Gir& g, LayerDiscriminants kind) {
  std::vector<const Node*> out;
  for (const Node& n : g.graph.nodes)
    if (n.layer.kind() == kind) out.push_back(&n);
  return out;
}

inline InitialValues constant_initial(std::vector<float> v) { return ActivationInitialValues::constant(std::move(v)); }
inline InitialValues zeros_initial(std::size_t n) { return ActivationInitialValues::zeros(n); }

}  // namespace quarn2_compiler_core::gir::test_support
