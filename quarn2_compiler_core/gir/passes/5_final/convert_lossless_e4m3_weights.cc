/*
 * Switches a static weight slot to E4M3 when every element, padding included, comes back from E4M3
 * as the same bf16 word it would otherwise be stored as. Slots are reached through each node's
 * weight references, so a slot shared by several nodes is converted on its first visit and skipped
 * after that; only the precision field changes.
 */
#include "quarn2_compiler_core/gir/passes/5_final/convert_lossless_e4m3_weights.h"

#include <algorithm>
#include <bit>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/model/rewriter.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/e4m3.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/rounding.h"

namespace quarn2_compiler_core::gir {

namespace {

bool is_nan_word(std::uint16_t word) { return (word & 0x7FFFu) > 0x7F80u; }

}  // namespace

bool e4m3_is_lossless(float x) {
  namespace ba = hw::vm::bit_accurate;
  const auto e = ba::e4m3::E4M3::from_f32(x);
  if (!e) return false;
  // Every finite E4M3 value is a bf16 value, so its f32 form is exact.
  const auto back = e->to_f32();
  if (!back) return false;
  // The upper 16 bits of an f32 are its bf16 word.
  const auto stored = static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(*back) >> 16);
  const std::uint16_t as_bf16 = ba::rounding::round_bf16_quiet_word(x);
  if (is_nan_word(stored) || is_nan_word(as_bf16)) return false;
  // Lets -0.0 match +0.0, and lets an f32 subnormal such as 1e-45, which becomes zero in both
  // forms, pass.
  const bool both_zero = (stored & 0x7FFFu) == 0 && (as_bf16 & 0x7FFFu) == 0;
  return stored == as_bf16 || both_zero;
}

void convert_lossless_e4m3_weights(Gir& gir) {
  rewriter::check_not_allocated(gir);
  for (const Node& node : gir.graph.nodes) {
    for (const GirWeightInfo* info : node.layer.weight_infos()) {
      const auto it = gir.weights.id_to_weights.find(info->id);
      if (it == gir.weights.id_to_weights.end())
        base::stop("internal compiler error: weight id should have an entry");
      weights::Weights* w = it->second.as_static_mut();
      // Non-static slots give null; an E4M3 slot, including one converted earlier in this loop, is
      // not checked again.
      if (w == nullptr || w->precision == precision::WeightPrecision::E4M3) continue;
      if (w->all_padded_values(e4m3_is_lossless)) w->precision = precision::WeightPrecision::E4M3;
    }
  }
}

}  // namespace quarn2_compiler_core::gir
