// The Graphviz dot drawing of a GIR: one box per node with its operation,
// clamp, index and output size, filled with the colour of its compute core
// and thick-bordered in the post-compute stage; one arrow per input edge,
// dashed for inputs that only order a node.
#pragma once

#include <string>

#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir {

struct GraphvizWrapper {
  const Gir& gir;
  const hw::config::HwConfig& hw_config;  // only block_size is read

  // The whole dot text.
  std::string display() const;
};

}  // namespace quarn2_compiler_core::gir
