// Refuses a network whose layers need hardware features that the target
// configuration lacks, or hold NaN or infinity in their own parameters,
// naming the first such node.
#pragma once

#include <expected>

#include "base/report.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/nnir/model/nnir.h"
#include "quarn2_compiler_core/tir/pointwise_op.h"

namespace quarn2_compiler_core::nnir::check_hw_config_supports_layers {

// The first node the configuration cannot run, with the reason.
struct UnsupportedLayer {
  base::Report report;
  Id node;
};

// Visits the nodes in index order (a Scan's body in full, at the Scan node)
// and stops at the first unsupported one.
std::expected<void, UnsupportedLayer> check_hw_config_supports_layers_impl(const NNIR& network,
                                                                           const hw::config::HwConfig& hw_config);

// Visits the nodes in the same order and stops at the first layer whose own
// parameters (weights, biases, a normalisation's scale and shift, a batch
// norm's statistics) or constant matrix operand hold NaN or infinity,
// whatever the weight format.
std::expected<void, UnsupportedLayer> check_finite_parameters_impl(const NNIR& network);

// An operation in fp32 needs the "fp32pw" feature; in bf16, or without a
// precision, it is always supported.
base::Result<void> hw_config_supports_pointwise_op(const hw::config::HwConfig& hw_config, tir::PointwiseOp op);

}  // namespace quarn2_compiler_core::nnir::check_hw_config_supports_layers
