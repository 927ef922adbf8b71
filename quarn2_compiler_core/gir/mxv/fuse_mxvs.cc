/*
 * Fuses a matrix-vector product n whose input is another product m into one product with matrix
 * Sn·Sm and bias bn + Sn·bm, working from both products' dense standard expansions. A first pass
 * over the nodes marks first products that must stay and records one Fusion per candidate user. A
 * product stays when it has a user that is not a product or uses dynamic weights, carries a clamp,
 * breaks the precision or range limits, or would grow the weight store. The same pass sums, for
 * each first product, the change in block products over all its users. Two filters then drop
 * fusions, and a rebuild replaces each remaining user with its fused product before the graph is
 * pruned.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/stop.h"
#include "ndarray/array.h"
#include "quarn2_compiler_core/gir/model/rewriter.h"
#include "quarn2_compiler_core/gir/mxv/passes.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/e4m3.h"
#include "quarn2_compiler_core/parallel/interruptible_matmul.h"

namespace quarn2_compiler_core::gir::mxv {

namespace {

using precision::WeightPrecision;
using weights::Weights;

// One pair (m, n) to become one product.
struct Fusion {
  // Set only when the fused bias has a nonzero element; otherwise the fused product has no bias.
  std::optional<weights::Bias> bias;
  // Union of the metadata of n and m.
  node_meta::NodeMeta meta;
  // Fused matrix after simplification: E4M3 only when both factors were E4M3, otherwise Bf16.
  Weights weights;
  // Id of the first product m, passed to add_node together with n's old id.
  Id first;
  // Mode of the fused product; its input ids still name nodes of the old graph and are remapped
  // during the rebuild.
  MxVMode mode;
};

const layers::MxV* as_mxv(const GirGraph& g, Id id) { return g[id].layer.get_if<layers::MxV>(); }
bool is_dynamic(const layers::MxV& l) { return l.mode.dynamic_weight().has_value(); }

// Stops compilation with the given message when the node's output is not an activation.
const ActivationOutputFeatures& activation_of(const Node& node, std::string_view message) {
  const ActivationOutputFeatures* a = node.output_features.activation();
  if (a == nullptr) base::stop(std::string(message));
  return *a;
}

// A missing weight id or dynamic weights stop compilation instead of returning.
const Weights& static_weights(const Gir& gir, GirWeightId id) {
  const auto it = gir.weights.id_to_weights.find(id);
  if (it == gir.weights.id_to_weights.end()) base::stop("no entry found for key");
  const Weights* w = it->second.as_static();
  if (w == nullptr) base::stop("Called unwrap_static on DynamicWeights");
  return *w;
}

// Weight-store space in half store blocks.
std::int64_t usage(const Weights& w) {
  // Counts each whole block twice and a half block once, so 3 whole blocks plus a half give 7.
  const auto [whole, half] = weights::WeightSlot::static_weights(w).weight_store_usage();
  return static_cast<std::int64_t>(2 * whole + (half ? 1 : 0));
}

nd::Array<float> unpadded(const Weights& w) {
  return w.unpadded_array();
}

bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Falls back to n zeros when there is no bias id or the stored bias cannot be recovered; an id
// missing from the map stops compilation.
std::vector<float> full_bias(const Gir& gir, std::optional<GirBiasId> id, std::size_t n) {
  if (id) {
    const auto it = gir.biases.id_to_bias.find(*id);
    if (it == gir.biases.id_to_bias.end()) base::stop("no entry found for key");
    if (auto b = it->second.recover_bias()) return std::move(*b).into_vec();
  }
  return std::vector<float>(n, 0.0f);
}

}  // namespace

bool fuse_mxvs_step(Gir& gir, std::size_t block_size, bool allow_mixed_precision_fusion) {
  const GirGraph& g = gir.graph;
  const std::size_t count = g.nodes.size();
  // All three are indexed by node index: membership and lookups only.
  std::vector<char> excluded(count, 0);
  // Per first product: the summed change in block products over its users, seeded with minus its
  // own count by the first user that reaches the cost step.
  std::vector<std::optional<std::int64_t>> cost(count);
  // Per user n: its pending fusion, if any.
  std::vector<std::optional<Fusion>> fusions(count);
  const auto exclude = [&](Id id) { excluded[id.index] = 1; };
  const auto ob = [&](const ActivationOutputFeatures& a) {
    base::check(block_size != 0, "attempt to divide by zero");
    // Blocks needed for the activation, rounded up: 70 elements at block size 32 give (70 + 31) /
    // 32 = 3.
    return (a.num_memory_elements() + block_size - 1) / block_size;
  };

  for (auto [n_id, n_node] : g.iter()) {
    const auto* n = n_node.layer.get_if<layers::MxV>();
    // A user that is not a product cannot absorb its product inputs, so those inputs stay.
    if (n == nullptr) {
      for (Id in : n_node.input_ids())
        if (as_mxv(g, in) != nullptr) exclude(in);
      continue;
    }
    const Id m_id = n->mode.input();
    if (is_dynamic(*n)) {
      // A dynamic-weight user keeps its product input.
      if (as_mxv(g, m_id) != nullptr) exclude(m_id);
      continue;
    }
    // m was already kept because of another user, so there is no fusion for this n.
    if (excluded[m_id.index]) continue;
    const Node& m_node = g[m_id];
    const auto* m = m_node.layer.get_if<layers::MxV>();
    // An input that is not a product, is clamped or has dynamic weights cannot be folded in.
    if (m == nullptr || !m_node.clamp.is_noop() || is_dynamic(*m)) {
      exclude(m_id);
      continue;
    }
    const Id g_id = m->mode.input();
    const auto& n_out = activation_of(n_node, "internal compiler error: MxV should output an activation");
    const auto& m_out = activation_of(m_node, "internal compiler error: input to MxV should be an activation");
    const auto& g_out = activation_of(g[g_id], "internal compiler error: input to MxV should be an activation");
    // Block products of n and m in their current modes, used for the cost balance below.
    const auto ops_n = static_cast<std::int64_t>(n->mode.num_block_ops(ob(n_out), ob(m_out)));
    const auto ops_m = static_cast<std::int64_t>(m->mode.num_block_ops(ob(m_out), ob(g_out)));
    const Weights& wn = static_weights(gir, n->weights.id);
    const Weights& wm = static_weights(gir, m->weights.id);
    const bool e4m3 = wn.precision == WeightPrecision::E4M3 && wm.precision == WeightPrecision::E4M3;
    // The fused matrix replaces both: fp8 weights on either side would be
    // rounded anew.
    if (!allow_mixed_precision_fusion &&
        (wn.precision == WeightPrecision::E4M3 || wm.precision == WeightPrecision::E4M3)) {
      exclude(m_id);
      continue;
    }

    // Dense Sn is out(n) by out(m) and Sm is out(m) by out(g), so their product maps g's output
    // straight to n's.
    const nd::Array<float> sn = unpadded(n->mode.expand_to_standard(wn, {n_out.num_elements, m_out.num_elements}));
    const nd::Array<float> sm = unpadded(m->mode.expand_to_standard(wm, {m_out.num_elements, g_out.num_elements}));
    // Interrupted: the compile is being abandoned; the graph stays as it is.
    const std::optional<nd::Array<float>> product = parallel::interruptible_matmul(sn, sm);
    // Returning before the rebuild leaves gir unchanged.
    if (!product) return false;
    // Stored in E4M3, a product beyond its range would saturate: a wrong
    // result, not a rounded one. A product that is not finite (it overflowed,
    // or a factor was not finite) would not keep a NaN or an infinity to its
    // own outputs: zeros of the other matrix times it are NaN.
    if (e4m3 ? !hw::vm::bit_accurate::e4m3::holds(product->data()) : !all_finite(product->data())) {
      exclude(m_id);
      continue;
    }
    // Picks the most compact mode the dense product allows, with g as the input.
    auto [mode, fused] = MxVMode::simplify_from_standard(
        g_id, Weights::from_array(*product, block_size, e4m3 ? WeightPrecision::E4M3 : WeightPrecision::Bf16));
    const auto ops_f = static_cast<std::int64_t>(mode.num_block_ops(ob(n_out), ob(g_out)));
    // Over all users this sums to the total of (ops_f - ops_n) minus ops_m. With one user and
    // ops_m = ops_n = ops_f = 4 it is -4 + 4 - 4 = -4, a saving that lets m fuse.
    cost[m_id.index] = cost[m_id.index].value_or(-ops_m) + ops_f - ops_n;
    // Fusing must not take more weight-store space than the two matrices together.
    if (usage(fused) > usage(wn) + usage(wm)) {
      exclude(m_id);
      continue;
    }

    // bf = bn + Sn·bm
    std::vector<float> bf = full_bias(gir, n->bias, n_out.num_elements);
    const std::vector<float> bm = full_bias(gir, m->bias, m_out.num_elements);
    // Sn is read row-major, with cols = out(m) columns, to compute Sn·bm.
    const auto s = sn.data();
    const std::size_t cols = sn.len(1);
    bool all_zero = true;
    for (std::size_t i = 0; i < bf.size(); ++i) {
      float dot = 0.0f;
      for (std::size_t j = 0; j < cols; ++j) dot = dot + s[i * cols + j] * bm[j];
      bf[i] = bf[i] + dot;
      // A result of -0.0 also counts as zero here.
      all_zero = all_zero && bf[i] == 0.0f;
    }
    // A NaN or infinite fused bias keeps m.
    if (!all_finite(bf)) {
      exclude(m_id);
      continue;
    }
    std::optional<weights::Bias> bias;
    // An all-zero bias is dropped rather than stored.
    if (!all_zero) bias = weights::Bias::split_and_pad(nd::Array<float>::vector(std::move(bf)), block_size);
    fusions[n_id.index] = Fusion{std::move(bias), node_meta::NodeMeta::union_of(n_node.meta, m_node.meta),
                                 std::move(fused), m_id, mode};
  }

  // A first product that would cost block products overall stays.
  for (std::size_t i = 0; i < count; ++i)
    if (cost[i] && *cost[i] > 0) excluded[i] = 1;
  // A first product is fused into all of its users or into none.
  for (std::size_t i = 0; i < count; ++i)
    for (Id in : g.nodes[i].input_ids())
      if (excluded[in.index]) fusions[i].reset();
  // Of a chain m -> n -> p only the earlier pair fuses in this round.
  for (std::size_t i = count; i-- > 0;)
    for (Id in : g.nodes[i].input_ids())
      if (fusions[in.index]) fusions[i].reset();

  // Nodes without a fusion, the first products included, are copied unchanged into the new graph.
  rewriter::Rebuild r(gir);
  bool changed = false;
  for (auto [old_id, node] : g.iter()) {
    std::optional<Fusion>& f = fusions[old_id.index];
    if (!f) {
      r.copy(old_id, node);
      continue;
    }
    // This copy of the mode gets its input ids rewritten to ids in the new graph.
    MxVMode mode = f->mode;
    for (Id& in : mode.input_ids_mut()) {
      const auto mapped = r.map.get(in);
      // An input that has not been mapped yet stops compilation.
      if (!mapped) base::stop("every input Id should have an entry in the map");
      in = *mapped;
    }
    layers::MxV mxv{mode, {r.rw.weights.find_or_add_weight(std::move(f->weights))},
                    f->bias ? std::optional(r.rw.biases.find_or_add_bias(std::move(*f->bias))) : std::nullopt,
                    r.rw.builder.new_activation_id()};
    // The fused node keeps n's clamp and output features, has no core allocated, and is mapped in
    // place of n so that later users read it.
    r.map.insert(old_id, r.out.add_node(Node{std::move(mxv), node.clamp, node.output_features, GirCore::unallocated(),
                                             std::move(f->meta)},
                                        {old_id, f->first}));
    changed = true;
  }
  gir = std::move(r).finish();
  gir.prune();
  // Reports whether any user was replaced in the rebuild.
  return changed;
}

}  // namespace quarn2_compiler_core::gir::mxv
