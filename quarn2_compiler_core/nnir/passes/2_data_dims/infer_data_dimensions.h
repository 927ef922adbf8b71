// Data-dimension inference: for every node, the axis of its output tensor
// that the unweave keeps inside each hardware vector (the axis that runs along
// the vector lanes). Model inputs start with it on their innermost axis, each
// layer kind carries it through or checks the axes it accepts, constants take
// whatever their consumers ask of them, and model outputs must end with it on
// their innermost axis.
//
// A run visits the nodes in storage order up to three times, so that the state
// written at the end of a timestep reaches the state read at its start.
// Everything is indexed by node, so the same network always gives the same
// candidates and the same failures in the same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/report.h"
#include "dense_hash_map/map.h"
#include "quarn2_compiler_core/nnir/model/nnir.h"
#include "quarn2_compiler_core/transform_error.h"

namespace quarn2_compiler_core::nnir::infer_data_dimensions {

using dense_hash_map::map::DenseHashMap;

// The candidate data dimension of one node.
class DataDim {
 public:
  enum class Kind : std::uint8_t {
    Known,     // this axis of the node's output
    Constant,  // a constant: decided by what its consumers require of it
    Error,     // a failure was reported here or upstream; consumers stay quiet
    Unknown,   // not decided yet (recurrent state before its update was seen)
  };

  static DataDim known(std::size_t axis) { return DataDim(Kind::Known, axis); }
  static DataDim constant() { return DataDim(Kind::Constant, 0); }
  static DataDim error() { return DataDim(Kind::Error, 0); }
  static DataDim unknown() { return DataDim(Kind::Unknown, 0); }

  Kind kind() const { return kind_; }
  bool is_known() const { return kind_ == Kind::Known; }
  // The axis of a Known candidate, nothing otherwise.
  std::optional<std::size_t> axis() const { return is_known() ? std::optional(axis_) : std::nullopt; }

  // "Known(2)", "Constant", "Error", "Unknown".
  std::string debug() const;
  bool operator==(const DataDim&) const = default;

 private:
  DataDim(Kind kind, std::size_t axis) : kind_(kind), axis_(axis) {}
  Kind kind_;
  std::size_t axis_;
};

// One recorded failure. `track_transposes` asks the report to look for the
// transposes that moved the data dimension onto the refused axis.
struct InferDataDimError {
  std::string message;
  std::optional<Id> node;
  bool track_transposes = false;

  std::string debug() const;
};

// One entry per model input (by model_input_index) or output (in model-output
// order): the axis a to move the data dimension to, and the innermost axis b.
using Suggestions = std::vector<std::optional<std::pair<std::size_t, std::size_t>>>;

// The state and result of one inference run. It holds nothing of the network.
struct InferDataDim {
  // Failures of the current round, in the order found.
  std::vector<InferDataDimError> failures;
  // Entry i: the data dimension given to model input i.
  std::vector<std::size_t> input_dims;
  DenseHashMap<Id, DataDim> dims;
  // For every Constant candidate: (requiring node, axis) in the order recorded.
  DenseHashMap<Id, std::vector<std::pair<Id, std::size_t>>> requirements;
  // For every timestep tag whose TimestepOutput was visited: its input's axis
  // when that was known.
  std::map<std::size_t, std::optional<std::size_t>> timestep_dims;
  bool failed = false;
  bool allow_dynamic_weights = false;

  // One run from the given seed. Never fails: the outcome is `failed` and
  // `failures`.
  static InferDataDim infer_data_dimensions(const NNIR& net, std::vector<std::size_t> input_dims,
                                            bool allow_dynamic_weights);

  // Asks `node` to have data dimension `axis` on behalf of `requiring`;
  // false when the node already has another one.
  bool require(Id node, std::size_t axis, Id requiring);

  // Records a failure without a node and gives it back for the caller to
  // complete.
  InferDataDimError& error(std::string message);

  // The candidate of a visited node.
  const DataDim& dim_of(Id id) const;

  // The one report describing this failed state, with the suggestions.
  base::Report format_combined_error(const NNIR& net, Suggestions input_suggestions,
                                     Suggestions output_suggestions) const;
};

// Refuses the first node (in index order) of a kind only a sequence network
// has, and the LSTMs the unweave cannot run: one that still needs the
// streaming transform, and one that starts from a non-zero cell state. The
// error names the node and carries the message for the user.
std::optional<transform_error::TransformNodeError> validate_streaming_nnir(const NNIR& net);

}  // namespace quarn2_compiler_core::nnir::infer_data_dimensions
