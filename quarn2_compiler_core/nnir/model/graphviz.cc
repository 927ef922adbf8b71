#include "quarn2_compiler_core/nnir/model/graphviz.h"

#include <fmt/format.h>

#include <cctype>
#include <optional>
#include <string_view>

namespace quarn2_compiler_core::nnir {

namespace {

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// The end of an input list starting at `i`, if one starts there: ", inputs: [..]"
// up to the first "]" on the same line, or ", input: Id(..)".
std::optional<std::size_t> input_part_end(std::string_view s, std::size_t i) {
  const std::string_view rest = s.substr(i);
  if (rest.starts_with(", inputs:")) {
    std::size_t j = skip_space(s, i + 9);
    if (j < s.size() && s[j] == '[') {
      for (++j; j < s.size() && s[j] != '\n' && s[j] != '\r'; ++j)
        if (s[j] == ']') return j + 1;
    }
  }
  if (rest.starts_with(", input:")) {
    std::size_t j = skip_space(s, i + 8);
    if (s.substr(j).starts_with("Id(")) {
      for (j += 3; j < s.size() && s[j] != '('; ++j)
        if (s[j] == ')') return j + 1;
    }
  }
  return std::nullopt;
}

// The label without its input lists (the edges show them), in one pass: a
// node can have many thousands of inputs.
std::string without_input_parts(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (std::size_t i = 0; i < label.size();) {
    if (const std::optional<std::size_t> end = input_part_end(label, i)) {
      i = *end;
    } else {
      out += label[i++];
    }
  }
  return out;
}

}  // namespace

std::string GraphvizWrapper::display() const {
  std::string out = "digraph {\n  rankdir=LR\n  node [ shape=box, style=rounded ]\n";
  for (auto [id, node] : network.graph.iter()) {
    const std::string label =
        fmt::format("{}\n{}\n{}", node.name.value_or(""), node.layer.display(), nd::shape_text(node.dim));
    out += fmt::format("  {} [label=\"{}\"];\n", id.index, without_input_parts(label));
    std::span<const Id> inputs = node.layer.input_ids();
    if (!inputs.empty()) {
      out += "  {";
      for (Id in : inputs) out += fmt::format(" {}", in.index);
      out += fmt::format(" }} -> {};\n", id.index);
    }
  }
  return out + "}\n";
}

}  // namespace quarn2_compiler_core::nnir
