// Graphviz DOT drawing of a network: one rounded box per node, laid out left
// to right, and one edge statement per node with inputs.
#pragma once

#include <string>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir {

struct GraphvizWrapper {
  const NNIR& network;

  // The whole drawing. Labels hold the node's name, its layer text without
  // the input ids (the edges show them) and its shape.
  std::string display() const;
};

}  // namespace quarn2_compiler_core::nnir
