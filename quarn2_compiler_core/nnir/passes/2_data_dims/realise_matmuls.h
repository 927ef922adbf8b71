// Turning every matrix product of a network into a realised matrix-vector
// product once the data dimension of every node is known, and the checks that
// refuse the products the compile options or weight formats do not allow.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/report.h"
#include "quarn2_compiler_core/nnir/model/nnir.h"
#include "quarn2_compiler_core/nnir/passes/2_data_dims/matmul_as_mxv.h"
#include "quarn2_compiler_core/transform_error.h"

namespace quarn2_compiler_core::nnir::normalise_matmul {

using transform_error::TransformNodeError;

// Gives every MxV its realisation from its operands' data dimensions, in
// place. An MxV realised already keeps a compatible realisation.
void assign_mxv_impls(NNIR& net, const DataDimsMap& data_dims);

// Rebuilds the network with every MatMul replaced by an MxV and the transposes
// and unsqueeze it needs. Data dimensions are those of `net`.
NNIR normalise_matmuls(const NNIR& net, const DataDimsMap& data_dims);

// Realises as DynamicLinear, in place, the weighted sums that
// `non_sparse_matmuls` found too dense.
void convert_dense_weighted_sums(NNIR& net, const std::vector<TransformNodeError>& errors);

// The number of nonzero values of a constant's full value (NaN counts).
std::uint64_t nonzero_count(const layers::Constant& constant);

// Weighted sums whose constant holds more nonzero values than allowed.
std::vector<TransformNodeError> non_sparse_matmuls(const NNIR& net, std::uint64_t max_sparse_entries);

// Without dynamic weights: every DynamicLinear and every MxV realised as one,
// in one report.
std::optional<base::Report> refuse_dynamic_mxvs(const NNIR& net);

// Products whose E4M3 weights would reach the hardware as activations.
std::vector<TransformNodeError> refuse_fp8_weights_as_activations(const NNIR& net, const DataDimsMap& data_dims);

}  // namespace quarn2_compiler_core::nnir::normalise_matmul
