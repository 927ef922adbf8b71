// The single-precision meaning of one GIR node: the value it produces from
// the values of its data inputs. It is the arithmetic of the reference
// inference (inference.h) and of the passes that fold or move computations.
// Precision conversions are identities here and activation functions are
// their exact single-precision functions; every broken expectation stops.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "dense_hash_map/map.h"
#include "ndarray/array.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir {

using CellStates = dense_hash_map::map::DenseHashMap<GirCellStateId, nd::Array<float>>;

// What a node produces: an activation (one dimension) or a weight (rows x
// columns).
class NodeValue {
 public:
  static NodeValue activation(nd::Array<float> a) { return NodeValue(std::move(a), false); }
  static NodeValue activation(std::vector<float> a) { return activation(nd::Array<float>::vector(std::move(a))); }
  static NodeValue weight(nd::Array<float> w) { return NodeValue(std::move(w), true); }

  bool is_activation() const { return !is_weight_; }
  bool is_weight() const { return is_weight_; }
  const nd::Array<float>& array() const { return value_; }
  nd::Array<float> into_array() && { return std::move(value_); }

  // `clamp` applied element by element (lower bound first, NaN kept); a weight
  // passes only a clamp that does nothing.
  NodeValue clamp(const NodeClamp& clamp) &&;

  friend bool operator==(const NodeValue&, const NodeValue&) = default;
  std::string debug() const;

 private:
  NodeValue(nd::Array<float> v, bool is_weight) : value_(std::move(v)), is_weight_(is_weight) {}
  nd::Array<float> value_;
  bool is_weight_ = false;
};

// The LSTM cell update: gates are 4n values (i, f, g, o per unit), `previous`
// the n cell values; returns (hidden output, new cell state).
std::pair<nd::Array<float>, nd::Array<float>> eval_lstm_post_op(const LstmPostOp& op, nd::Array<float> gates,
                                                                nd::Array<float> previous);

// The value of `node` (not an Input, PreviousTimestep or TimestepSink) from
// the values of its data inputs, in `Layer::data_input_ids` order. An LSTM
// post-operation of a Sum reads and replaces its entry of `cell_states`.
NodeValue eval_node(const Node& node, const Gir& gir, const hw::config::HwConfig& config,
                    std::vector<NodeValue> inputs, CellStates& cell_states);

}  // namespace quarn2_compiler_core::gir
