/*
 * Decides how each matrix product is carried out once every node's data dimension is known, then
 * checks those choices against the options and weight formats. normalise_matmuls rebuilds the
 * graph with MatMuls turned into MxVs. assign_mxv_impls then sets each MxV's realisation from
 * where its matrix's data dimension lies. non_sparse_matmuls, convert_dense_weighted_sums,
 * refuse_dynamic_mxvs and refuse_fp8_weights_as_activations inspect or adjust the result. The
 * three checks stop outright when a MatMul remains or an MxV has no realisation, so they must run
 * after both rewrites; the refusals they make are returned as node errors rather than stopping.
 */
#include "quarn2_compiler_core/nnir/passes/2_data_dims/realise_matmuls.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

namespace quarn2_compiler_core::nnir::normalise_matmul {

namespace {

using namespace layers;

// Data dimension recorded for `id`; stops with the missing-key message when none is recorded,
// which tests expect word for word.
std::size_t lookup(const DataDimsMap& data_dims, Id id) {
  const std::size_t* d = data_dims.get(id);
  if (d == nullptr) base::stop("no entry found for key");
  return *d;
}

// Turns a realisation into an optional name so assert_eq can compare and print two optionals, e.g.
// Some("WeightedSum") against Some("DynamicLinear").
std::optional<std::string_view> impl_name(std::optional<MxVImpl> impl) {
  if (!impl) return std::nullopt;
  return name(*impl);
}

// The realisation an MxV's operands call for.
MxVImpl computed_impl(const NNIR::Graph& g, const MxV& l, const DataDimsMap& data_dims) {
  // `a` is the matrix and `b` the vector. A constant matrix means Linear whatever the vector is.
  // Otherwise the matrix's data dimension d among its r axes decides: d = r - 2 is the row axis
  // and d = r - 1 the column axis.
  const auto [a, b] = l.inputs;
  if (g[a].layer.is<Constant>()) return MxVImpl::Linear;
  const std::size_t d = lookup(data_dims, a), r = g[a].dim.size();
  // Example: matrix [4, 3] with d = 0 gives r = 2, so the data is on the rows; a constant vector
  // then gives WeightedSum and a data vector DynamicLinear.
  const bool on_rows = d + 2 == r;
  if (g[b].layer.is<Constant>() && on_rows) return MxVImpl::WeightedSum;
  // Data on the columns is DynamicLinear even with a constant vector, e.g. [2, 4, 3] with d = 2;
  // any other axis, such as d = 0 there, stops.
  if (on_rows || d + 1 == r) return MxVImpl::DynamicLinear;
  base::stop("shouldn't have passed infer_data_dims");
}

// Wraps a message as an error at node `id`; `inputs` is a callable giving the input ids to attach,
// forwarded as given.
template <class F>
TransformNodeError node_error(std::string message, Id id, F&& inputs) {
  return transform_error::at_node_with_inputs(base::Report(std::move(message)), id, std::forward<F>(inputs));
}

}  // namespace

void assign_mxv_impls(NNIR& net, const DataDimsMap& data_dims) {
  // The callback yields a replacement node or nullopt, which leaves the node unchanged.
  net.graph.fix([&](const NNIR::Graph& g, Id, const Node& node) -> std::optional<Node> {
    const auto* l = node.layer.get_if<MxV>();
    if (l == nullptr) return std::nullopt;
    // Computed for every MxV, even one already realised, so a stored realisation is checked
    // against its operands; this also stops on a data matrix without a recorded data dimension.
    const MxVImpl computed = computed_impl(g, *l, data_dims);
    // A stored realisation is kept if compatible. Where the operands call for WeightedSum, a
    // stored WeightedSum or DynamicLinear is kept and Linear stops; in every other case it must
    // match exactly or assert_eq stops.
    if (l->mxv_impl) {
      // A weighted sum may also run with dynamic weights (too dense a constant).
      if (computed == MxVImpl::WeightedSum)
        base::check(*l->mxv_impl != MxVImpl::Linear,
                    "assertion failed: an MxV realised as Linear cannot become a WeightedSum");
      else
        base::assert_eq(impl_name(l->mxv_impl), impl_name(computed));
      return std::nullopt;
    }
    // Only the realisation changes; operands, shape and metadata are copied.
    Node realised = node;
    realised.layer.get_if<MxV>()->mxv_impl = computed;
    return realised;
  });
}

NNIR normalise_matmuls(const NNIR& net, const DataDimsMap& data_dims) {
  const NNIR::Graph& old = net.graph;
  // Builds a fresh graph node by node; `map` turns ids of `old` into ids of `out`.
  NNIR::Graph g = old.rewrite([&](NNIR::Graph& out, const ml_graph::RewriteIdMap& map, Id id, const Node& node) {
    const auto* l = node.layer.get_if<MatMul>();
    if (l == nullptr) return out.add_node_mapping_input_ids(map, node, id);
    // Describes an operand by its id in `old`. Constants never carry a data dimension, and a
    // non-constant without a recorded one gets none instead of stopping.
    auto operand = [&](Id x) {
      std::optional<std::size_t> d;
      if (!old[x].layer.is<Constant>())
        if (const std::size_t* found = data_dims.get(x)) d = *found;
      return MatMulOperand{x, old[x].dim, d};
    };
    // The classification names a matrix and a vector operand, still as ids of `old`, or is empty
    // for a combination with no MxV form.
    auto product = MatMulAsMxV::classify(operand(l->inputs[0]), operand(l->inputs[1]), l->weight_precision);
    // Inference refuses these products first; a MatMul left here is kept.
    if (!product) return out.add_node_mapping_input_ids(map, node, id);
    // The operand ids came from `old` and must be remapped into `out` before the MxV and its
    // helper nodes are inserted there.
    product->matrix = map[product->matrix];
    product->vector = map[product->vector];
    return insert_mxv_from_matmul(out, *product, node.name, id, node.meta, node.dim);
  });
  return NNIR{std::move(g), net.inputs_metadata, net.outputs_metadata};
}

void convert_dense_weighted_sums(NNIR& net, const std::vector<TransformNodeError>& errors) {
  for (const TransformNodeError& e : errors) {
    // Each error must point at an MxV still realised as WeightedSum, so the same list applied a
    // second time stops.
    auto* l = net.graph.index_mut(e.node).layer.get_if<MxV>();
    base::check(l != nullptr, "assertion failed: a dense weighted sum is an MxV");
    base::assert_eq(impl_name(l->mxv_impl), impl_name(MxVImpl::WeightedSum));
    l->mxv_impl = MxVImpl::DynamicLinear;
  }
}

std::uint64_t nonzero_count(const Constant& constant) {
  // A constant may store fewer values than its full shape, repeated to fill `expanded_dim`.
  const std::size_t stored = constant.data.size();
  // A constant without elements has no nonzero value.
  if (stored == 0) return 0;
  // Integer division. Example: 3 stored values {1, 0, -1} with expanded shape [4, 3] give 12 / 3 =
  // 4 repeats of 2 nonzeros, so 8; -0.0 compares equal to 0.0 and is not counted.
  const std::size_t repeats = nd::size_of(constant.expanded_dim) / stored;
  const auto nonzero =
      std::ranges::count_if(constant.data.data(), [](float v) { return v != 0.0f; });  // NaN != 0.0 holds
  // Both factors are widened first so the product is computed in 64 bits.
  return static_cast<std::uint64_t>(repeats) * static_cast<std::uint64_t>(nonzero);
}

std::vector<TransformNodeError> non_sparse_matmuls(const NNIR& net, std::uint64_t max_sparse_entries) {
  std::vector<TransformNodeError> errors;
  // Stops on a MatMul or an unrealised MxV, so this must follow normalise_matmuls and
  // assign_mxv_impls.
  for (auto [id, node] : net.graph.iter()) {
    if (node.layer.is<MatMul>()) base::stop("resolve matmuls first");
    const auto* l = node.layer.get_if<MxV>();
    if (l == nullptr) continue;
    if (!l->mxv_impl) base::stop("assign mxv impls first");
    // Only weighted sums are limited; Linear and DynamicLinear MxVs pass at any count.
    if (*l->mxv_impl != MxVImpl::WeightedSum) continue;
    const auto [a, b] = l->inputs;
    const auto* constant = net.graph[b].layer.get_if<Constant>();
    // A weighted sum's vector must be a Constant node; anything else stops.
    if (constant == nullptr) base::stop("MxVImpl::WeightedSum on non-constant vector");
    const std::uint64_t count = nonzero_count(*constant);
    // The limit is inclusive: 12 nonzeros pass a limit of 12 and fail one of 11.
    if (count <= max_sparse_entries) continue;
    // The message names the data input `a` and the constant `b`, and both are attached as the
    // node's inputs.
    errors.push_back(node_error(
        fmt::format("unsupported data dimension on input {}\n(partial support for sparse constant MatMul with <={} "
                    "nonzeros; constant {} has {} nonzeros).\n\n                                This limit can be "
                    "adjusted with the max_sparse_entries argument or it can be converted to dynamic matmul by "
                    "setting allow_dynamic_weights argument in to_program/add_nnir",
                    a, max_sparse_entries, b, count),
        id, [&] {
          return std::array<Id, 2>{a, b};
        }));
  }
  return errors;
}

std::optional<base::Report> refuse_dynamic_mxvs(const NNIR& net) {
  // Each refusal message is the node kind followed by the shared hint on dynamic weights.
  auto not_allowed = [](const char* kind) {
    return fmt::format("{} node not allowed: its matrix is computed at run time.\n{}", kind, kDynamicWeightsHint);
  };
  std::vector<TransformNodeError> errors;
  for (auto [id, node] : net.graph.iter()) {
    auto inputs = [&] { return node.input_ids(); };
    if (const auto* l = node.layer.get_if<MxV>()) {
      // An MxV realised as DynamicLinear is refused and one with no realisation stops; Linear and
      // WeightedSum pass.
      if (l->mxv_impl == MxVImpl::DynamicLinear)
        errors.push_back(node_error(not_allowed("MxV::DynamicLinear"), id, inputs));
      else if (!l->mxv_impl)
        base::stop("resolve mxv impls first");
    } else if (node.layer.is<MatMul>()) {
      base::stop("resolve all matmuls first");
    } else if (node.layer.is<DynamicLinear>()) {
      // A standalone DynamicLinear layer is refused like a dynamic MxV.
      errors.push_back(node_error(not_allowed("DynamicLinear"), id, inputs));
    }
  }
  // No refusals gives nullopt; otherwise all of them go into one report headed with this pass's
  // name.
  if (errors.empty()) return std::nullopt;
  return transform_error::format_error_list(std::move(errors), "unsupported MatMul detection pass", net.graph);
}

std::vector<TransformNodeError> refuse_fp8_weights_as_activations(const NNIR& net, const DataDimsMap& data_dims) {
  std::vector<TransformNodeError> errors;
  for (auto [id, node] : net.graph.iter()) {
    auto inputs = [&] { return node.input_ids(); };
    if (const auto* l = node.layer.get_if<Linear>()) {
      // Only E4M3 weights are checked; other precisions pass.
      if (l->weight_precision != WeightPrecision::E4M3) continue;
      // A Linear whose data dimension is not innermost runs with its weights
      // as dynamic operands.
      if (lookup(data_dims, id) + 1 != node.dim.size())
        errors.push_back(node_error("Linear with dynamic weights incompatible with WeightPrecision::E4M3", id, inputs));
    } else if (const auto* m = node.layer.get_if<MxV>()) {
      if (!m->mxv_impl) base::stop("resolve mxv impls first");
      // Only the Linear realisation keeps its weights constant, so WeightedSum and DynamicLinear
      // with E4M3 are refused.
      if (*m->mxv_impl != MxVImpl::Linear && m->weight_precision == WeightPrecision::E4M3)
        errors.push_back(node_error("MxV with dynamic weights incompatible with WeightPrecision::E4M3", id, inputs));
    } else if (node.layer.is<MatMul>()) {
      base::stop("resolve all matmuls first");
    }
  }
  return errors;
}

}  // namespace quarn2_compiler_core::nnir::normalise_matmul
