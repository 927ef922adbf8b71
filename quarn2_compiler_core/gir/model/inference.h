// The reference inference of a GIR: runs a whole graph in single precision,
// one timestep per call, carrying the histories of its stateful tensors and
// its LSTM cell states from one timestep to the next. Compiled programs and
// rewritten graphs are checked against it.
#pragma once

#include <deque>
#include <vector>

#include "dense_hash_map/map.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/gir/model/node_eval.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir {

class GirInference {
 public:
  // The graph is borrowed for the evaluator's life; histories start at the
  // sinks' initial values, cell states at their initialisations or zeros.
  GirInference(const Gir& gir, hw::config::HwConfig config);

  // One timestep: one flat array per model input (in inputs_metadata order);
  // returns one flat array per model output (in outputs_metadata order).
  std::vector<nd::Array<float>> eval_flat(std::vector<nd::Array<float>> inputs);

 private:
  // Front is the most recent value; between calls each queue is as long as
  // its sink's initial values.
  dense_hash_map::map::DenseHashMap<GirStatefulTensorTag, std::deque<NodeValue>> stateful_tensors_;
  CellStates cell_states_;
  hw::config::HwConfig config_;
  const Gir& gir_;
};

}  // namespace quarn2_compiler_core::gir
