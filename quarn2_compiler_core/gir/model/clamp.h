// Clamps of GIR nodes combined: when a rewrite folds a node that clamps the
// output of another node into it, the remaining node must clamp exactly as
// the two did one after the other.
#pragma once

#include <optional>

#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/core/core.h"
#include "quarn2_compiler_core/precision.h"

namespace quarn2_compiler_core::gir {

// The clamp with the effect of applying `inner` and then `outer`. When the
// two ranges do not meet, the result pins every value to the bound of
// `outer` nearest the range of `inner`. Comparisons are ordered: a NaN bound
// never pins, and loses to a real bound of `inner`.
NodeClamp compose_clamps(const NodeClamp& outer, const NodeClamp& inner);

// A clamp of a network's bounds with one meaning everywhere: a NaN bound
// does not clamp (as the Max and Min of a NaN operand give the other one),
// and a lower bound above the upper one makes every value the upper bound
// (the maximum with the lower bound, then the minimum with the upper one).
// The clamp unit, the reference and the bit-accurate VM then agree: none of
// them sees a NaN bound or crossed bounds.
NodeClamp canonical_clamp(std::optional<float> min, std::optional<float> max);

// The clamp-store setting of a node whose output is `precision`. Bounds of a
// bf16 output are held rounded to bf16, as the hardware (and a saved program)
// holds them; single-precision bounds stay as they are and are flagged when
// bf16 cannot hold them.
hw::core::ClampConfig clamp_setting(const NodeClamp& clamp, precision::ActivationPrecision precision);

}  // namespace quarn2_compiler_core::gir
