#include "quarn2_compiler_core/gir/clamp.h"

namespace quarn2_compiler_core::gir {

NodeClamp compose_clamps(const NodeClamp& outer, const NodeClamp& inner) {
  // Everything inner lets through lies below outer's range: all of it is
  // raised to outer's minimum.
  if (outer.min && inner.max && *outer.min > *inner.max) return {outer.min, outer.min};
  // ... or above it: all of it is lowered to outer's maximum.
  if (outer.max && inner.min && *inner.min > *outer.max) return {outer.max, outer.max};
  NodeClamp out;
  if (outer.min && inner.min) {
    out.min = *outer.min > *inner.min ? outer.min : inner.min;
  } else {
    out.min = outer.min ? outer.min : inner.min;
  }
  if (outer.max && inner.max) {
    out.max = *outer.max < *inner.max ? outer.max : inner.max;
  } else {
    out.max = outer.max ? outer.max : inner.max;
  }
  return out;
}

}  // namespace quarn2_compiler_core::gir
