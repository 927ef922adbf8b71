// Compile-time evaluation of element-wise computations over constants, and
// the rewrite of element-wise operations with one scalar constant operand
// into cheaper layers. The pass itself is NNIR::collapse_constants.
//
// All arithmetic is single precision, rounded to nearest after every
// operation (a product is rounded before it is added), and works on the
// stored, compacted data of constants.
#pragma once

#include <optional>
#include <string>

#include <variant>
#include <vector>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir::collapse_constants {

using ml_graph::RewriteIdMap;

// What one input of the node being folded has become in the new graph.
struct InputType {
  // A constant whose stored data holds other than exactly one element.
  struct Tensor {
    Id id;
  };
  // A constant whose stored data holds exactly one element: its value.
  struct Scalar {
    float value;
  };
  struct NonConstant {
    Id id;
  };
  std::variant<Tensor, Scalar, NonConstant> value;

  // Classifies the new node of `new_id`.
  static InputType of(const NNIR::Graph& graph, Id new_id);

  // Compares equal to 0.0 everywhere (-0.0 included, NaN not; an empty
  // tensor counts as zero); never for a non-constant.
  bool is_zero(const NNIR::Graph& graph) const;
};

// Nodes of the old graph whose value reaches an Exp or Exp2 through layers
// that pass values on element by element or only rearrange them (also from
// the state read at the start of a timestep back to where it is written).
// Scalar rewrites would change such values' rounding, so they are kept.
class ExpFeeders {
 public:
  static ExpFeeders of(const NNIR::Graph& graph);
  bool contains(Id id) const { return id.index < member_.size() && member_[id.index]; }

 private:
  std::vector<bool> member_;
};

// The per-node step: adds what the old node becomes to `out` and returns the
// id that stands for it (an existing node when the node's value equals one of
// its inputs). An operation that cannot take a scalar constant operand is
// copied, and the first such refusal is kept in `refused`.
Id fold_node(const NNIR& old, const ExpFeeders& exp_feeders, NNIR::ZeroProducts zero_products, NNIR::Graph& out,
             const RewriteIdMap& map, Id id, const Node& node, std::optional<std::string>& refused);

}  // namespace quarn2_compiler_core::nnir::collapse_constants
