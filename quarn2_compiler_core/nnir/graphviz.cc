/*
 * Renders a network as Graphviz dot text. Each node becomes a rounded box labelled with its name,
 * its layer display and its shape. Input lists are stripped from the label because they are drawn
 * as edges, one statement per node, from its inputs.
 */
#include "quarn2_compiler_core/nnir/graphviz.h"

#include <fmt/format.h>

#include <regex>

namespace quarn2_compiler_core::nnir {

namespace {

// ", inputs: [..]" (up to the next "]" on the same line) and ", input: Id(..)".
const std::regex& input_part() {
  static const std::regex re(R"((?:, inputs:\s*\[.*?\]|, input:\s*Id\([^()]*\)))");
  return re;
}

}  // namespace

std::string GraphvizWrapper::display() const {
  std::string out = "digraph {\n  rankdir=LR\n  node [ shape=box, style=rounded ]\n";
  for (auto [id, node] : network.graph.iter()) {
    const std::string label =
        fmt::format("{}\n{}\n{}", node.name.value_or(""), node.layer.display(), nd::shape_text(node.dim));
    out += fmt::format("  {} [label=\"{}\"];\n", id.index, std::regex_replace(label, input_part(), ""));
    std::span<const Id> inputs = node.layer.input_ids();
    if (!inputs.empty()) {
      out += "  {";
      for (Id in : inputs) out += fmt::format(" {}", in.index);
      // In fmt, "}}" prints a single brace; a repeated input id is listed once for each time it
      // appears.
      out += fmt::format(" }} -> {};\n", id.index);
    }
  }
  return out + "}\n";
}

}  // namespace quarn2_compiler_core::nnir
