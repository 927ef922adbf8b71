/*
 * Renders a GIR as Graphviz dot text, laid out left to right, with one rounded, filled box per
 * node and one arrow per input edge. A box's fill comes from its node's compute core. A
 * PreviousTimestep node has no compute core of its own, so it takes the colour of the core of the
 * single potential data source behind its tag's sink. That lookup goes through a tag-to-sink map
 * built once per call. Nodes in the post-compute set get a thicker border, and edges from inputs
 * that are not data inputs are dashed.
 */
#include "quarn2_compiler_core/gir/model/graphviz.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/float_fmt.h"
#include "quarn2_compiler_core/gir/data_sources/walk.h"

namespace quarn2_compiler_core::gir {

namespace {

// Fill colours by compute core; cores beyond the table cycle through it.
constexpr std::array<std::string_view, 8> CORE_COLOURS = {"lightgreen", "lightblue", "crimson",  "lightyellow",
                                                          "lightpink",  "lavender",  "peachpuff", "turquoise"};

// The modulo wraps the core id onto the table, e.g. core 10 gives 10 % 8 = 2, "crimson".
std::string_view core_colour(std::size_t core_id) { return CORE_COLOURS[core_id % CORE_COLOURS.size()]; }

std::string clamp_text(const NodeClamp& clamp) {
  // A no-op clamp adds nothing to the label; otherwise the text is "C(min,max) ", with "_" for a
  // missing bound.
  if (clamp.is_noop()) return {};
  auto bound = [](const std::optional<float>& b) { return b ? base::float_plain_text(*b) : std::string("_"); };
  return fmt::format("C({},{}) ", bound(clamp.min), bound(clamp.max));
}

}  // namespace

std::string GraphvizWrapper::display() const {
  const auto& g = gir.graph;
  // Both the sink map and the post-compute set are built once and reused for every node below.
  const data_sources::TagToSink sinks = data_sources::stateful_tensor_tag_to_sink_map(gir);
  const std::unordered_set<Id> post = gir.graph_post_compute_ids();

  std::string out = "digraph {\n  rankdir=LR\n  node [ shape=box, style=\"rounded,filled\" ]\n";
  for (auto [id, node] : g.iter()) {
    const std::size_t i = id.index;
    std::string fill;
    if (node.core.is_compute()) {
      fill = core_colour(node.core.core_id);
    } else if (const auto* prev = node.layer.get_if<layers::PreviousTimestep>()) {
      // State read back is coloured by where its single producer runs.
      const Id sink = data_sources::detail::sink_of(sinks, prev->stateful_tensor_tag);
      const data_sources::Sources sources = data_sources::potential_data_sources(
          gir, sink, hw_config.block_size, sinks, data_sources::SumHandling::StopAtSums);
      // With zero or several potential sources the fill stays empty, so no fillcolor attribute is
      // written.
      if (sources.size() == 1) {
        const GirCore& core = g[sources.begin()->first].core;
        if (core.is_compute()) fill = core_colour(core.core_id);
      }
    }
    // The node's dot id is its index, which also appears in the label in parentheses, between the
    // clamp text and the output features.
    fmt::format_to(std::back_inserter(out), "  {} [label=\"{} {}- ({}) {}\"", i, node.layer.display(),
                   clamp_text(node.clamp), i, node.output_features.display());
    if (!fill.empty()) fmt::format_to(std::back_inserter(out), ", fillcolor=\"{}\"", fill);
    if (post.contains(id)) out += ", penwidth = 3.0";
    out += "];";
    const auto inputs = node.input_ids();
    // A node with no inputs writes no edge statements and no closing ";\n".
    if (inputs.empty()) continue;
    const auto data = node.data_input_ids();
    // Every input, data or ordering-only, gets its own edge statement on the node's line.
    for (Id in : inputs) {
      fmt::format_to(std::back_inserter(out), " {} -> {}", in.index, i);
      // Inputs that only order the node (a Noop's) are dashed.
      if (std::find(data.begin(), data.end(), in) == data.end()) out += " [style=dashed]";
    }
    out += ";\n";
  }
  out += "}\n";
  return out;
}

}  // namespace quarn2_compiler_core::gir
