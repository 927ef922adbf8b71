// The values a dynamic weight holds before its first write: traced from the
// node that feeds the weight to a matrix product, through state (the initial
// values of a TimestepSink) or through the WeightWrite that builds it line by
// line (constant lines known at compile time, the initial values of lines
// read one inference back, zeros elsewhere).
#pragma once

#include "ndarray/array.h"
#include "quarn2_compiler_core/gir/data_sources/walk.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir::instr_gen {

// Rows × columns of f32 values for the weight output by node `id`.
nd::Array<float> dynamic_weight_initial_values(Id id, const Gir& gir,
                                               const data_sources::TagToSink& stateful_tensor_tag_to_sink_map,
                                               const hw::config::HwConfig& hw_config);

}  // namespace quarn2_compiler_core::gir::instr_gen
