// Per-node failures of graph passes: the failing node, the inputs the failure
// concerns and the pass's own report, rendered through the graph so that the
// user reads which node failed, what it was and what fed it.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/report.h"
#include "ml_graph/graph.h"

namespace quarn2_compiler_core::transform_error {

using ml_graph::Id;

struct TransformNodeError {
  Id node;
  std::vector<Id> inputs;
  base::Report report;
};

// Wraps a report as the failure at `node`; `inputs()` yields the input ids and
// is only called on failure.
template <class F>
TransformNodeError at_node_with_inputs(base::Report report, Id node, F&& inputs) {
  auto ids = inputs();
  return TransformNodeError{node, std::vector<Id>(std::begin(ids), std::end(ids)), std::move(report)};
}
template <class T, class F>
std::expected<T, TransformNodeError> at_node_with_inputs(base::Result<T> result, Id node, F&& inputs) {
  if (result) {
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return std::move(*result);
  }
  return std::unexpected(at_node_with_inputs(std::move(result).error(), node, std::forward<F>(inputs)));
}

// "{id} : {node}" with the id in display form.
template <class G>
std::string render_node(const G& graph, Id id) {
  return fmt::format("{} : {}", id.display(), graph[id].display());
}

// One failure as a report: "{stage} failed at node {node}" outermost, then the
// block of inputs when there are any, then the pass's own lines.
template <class G>
base::Report into_report(TransformNodeError e, std::string_view stage, const G& graph) {
  base::Report report = std::move(e.report);
  if (!e.inputs.empty()) {
    std::string rendered;
    for (Id in : e.inputs) {
      if (!rendered.empty()) rendered += ",\n  ";
      rendered += render_node(graph, in);
    }
    report = std::move(report).context(fmt::format("at node inputs {{\n  {}\n}}", rendered));
  }
  std::string node = render_node(graph, e.node);
  return std::move(report).context(fmt::format("{} failed at node {}", stage, node));
}

// Many failures gathered into one single-line report headed by the stage.
template <class G>
base::Report format_error_list(std::vector<TransformNodeError> errors, std::string_view stage, const G& graph) {
  std::string text = fmt::format("{} failed with {} errors:\n", stage, errors.size());
  for (TransformNodeError& e : errors) {
    text += fmt::format("\n{:#}\nat node {}\n", e.report, render_node(graph, e.node));
    if (!e.inputs.empty()) {
      text += "at node inputs {\n";
      for (Id in : e.inputs) text += fmt::format("  {}\n", render_node(graph, in));
      text += "}\n";
    }
  }
  return base::Report(std::move(text));
}

}  // namespace quarn2_compiler_core::transform_error
