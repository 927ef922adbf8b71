// The accelerator has a fixed number of programmable activation-function
// tables; a network needing more distinct functions cannot be compiled.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/gir/model/activation_functions.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir {

namespace {

using gir::activation_functions::ActivationFunction;
using tir::PointwiseOp;

// Maps a pointwise op to the activation function that needs a table, or to nothing if it needs
// none. The Gelu approximate flag is part of the function, so exact and approximate Gelu are two
// separate entries, and a missing flag counts as exact.
std::optional<ActivationFunction> activation_function_of(const PointwiseOp& op) {
  switch (op.kind()) {
    case PointwiseOp::Kind::Tanh: return ActivationFunction::tanh();
    case PointwiseOp::Kind::Sigmoid: return ActivationFunction::sigmoid();
    case PointwiseOp::Kind::Softplus: return ActivationFunction::softplus();
    case PointwiseOp::Kind::Silu: return ActivationFunction::silu();
    case PointwiseOp::Kind::Gelu: return ActivationFunction::gelu(op.approximate().value_or(false));
    default: return std::nullopt;
  }
}

// Tanh < Sigmoid < Softplus < Gelu < GeluApprox < Silu: the kinds are
// declared in that order.
std::pair<ActivationFunction::Kind, bool> order_key(const ActivationFunction& f) { return {f.kind(), f.approximate()}; }

}  // namespace

// Counts the distinct table functions used by Pointwise nodes; WhereCmp ops are not looked at.
// Equality lookup keeps repeated uses as one entry, so fifty Tanh nodes need one table.
base::Result<void> NNIR::handle_activation_functions(const hw::config::HwConfig& hw_config) const {
  std::vector<ActivationFunction> used;
  for (const Node& node : graph.nodes) {
    const auto* p = node.layer.get_if<layers::Pointwise>();
    if (p == nullptr) continue;
    if (auto f = activation_function_of(p->op); f && std::ranges::find(used, *f) == used.end()) used.push_back(*f);
  }
  // Reaching the limit exactly still passes; with zero tables, only a network using no table
  // function passes.
  if (used.size() <= hw_config.num_paf) return {};
  // Sorting happens only on failure, so the error lists functions in declared kind order whatever
  // the graph order: Silu then Tanh in the graph is reported as "Tanh, Silu".
  std::ranges::sort(used, {}, order_key);
  std::vector<std::string> names;
  for (const ActivationFunction& f : used) names.push_back(f.display());
  return base::errorf(
      "Number of activation functions required ({}) exceeds "
      "limit ({}). Activation functions: {}",
      used.size(), hw_config.num_paf, fmt::join(names, ", "));
}

}  // namespace quarn2_compiler_core::nnir
