/*
 * Moves the biases of products that a Sum accumulates onto the Sum itself. collect walks back from
 * each Sum, through views, nested Sums and earlier timesteps, to the MxVs it adds. It folds their
 * biases into the Sum's own, and records the biased MxVs and every TimestepSink it passes.
 * collect_sum_biases then rebuilds the graph in one pass: recorded MxVs lose their bias, each Sum
 * gets its combined bias in the new store, and recorded sinks have their producer's bias
 * subtracted from their initial values.
 */
#include "quarn2_compiler_core/gir/passes/5_final/collect_sum_biases.h"

#include <unordered_map>
#include <unordered_set>

#include "quarn2_compiler_core/gir/data_sources/walk.h"
#include "quarn2_compiler_core/gir/model/rewriter.h"

namespace quarn2_compiler_core::gir {

namespace {

using hw::core::AccumBlock;
using weights::BiasType;

nd::Array<AccumBlock> blocks_of(std::vector<AccumBlock> blocks) {
  const std::size_t n = blocks.size();
  return nd::Array<AccumBlock>({n}, std::move(blocks));
}

// A repeated block plus a list of blocks: the list's values with the block
// added to every block, cut again into blocks of the repeated block's length.
BiasType repeated_plus_multi(const AccumBlock& x, const nd::Array<AccumBlock>& m, bool repeated_first) {
  // Example: x = {1,2} and m = {10,20},{30,40}. flat is 10,20,30,40, and position i adds block[i %
  // 2], giving 11,22,31,42, cut into blocks of 2.
  const nd::Array<float> flat = AccumBlock::flatten(m);
  const nd::Array<float> block = x.to_array();
  base::assert_eq(flat.size(), block.size() * m.size(), "internal compiler error: bias blocks differ in length");
  std::vector<float> sum(flat.size());
  for (std::size_t i = 0; i < sum.size(); ++i) {
    const float r = block.data()[i % block.size()];
    sum[i] = repeated_first ? r + flat.data()[i] : flat.data()[i] + r;
  }
  return BiasType::multi_block(AccumBlock::split_and_pad(nd::Array<float>::vector(std::move(sum)), x.len()));
}

// The element-wise sum of two biases, kept in their block form.
BiasType add_biases(const BiasType& a, const BiasType& b) {
  // Two repeated blocks stay one repeated block; if either side is multi, the result is multi.
  if (a.is_repeated() && b.is_repeated()) return BiasType::repeated_block(*a.repeated() + *b.repeated());
  if (a.is_repeated()) return repeated_plus_multi(*a.repeated(), *b.multi(), true);
  if (b.is_repeated()) return repeated_plus_multi(*b.repeated(), *a.multi(), false);
  const auto x = a.multi()->data();
  const auto y = b.multi()->data();
  // Two lists must have equal counts unless one has a single block, which is then added to every
  // block of the other: 1 and 3 blocks give 3, while 2 and 3 stop.
  if (x.size() != y.size() && x.size() != 1 && y.size() != 1)
    base::stopf("internal compiler error: cannot add biases of {} and {} blocks", x.size(), y.size());
  const std::size_t n = std::max(x.size(), y.size());
  std::vector<AccumBlock> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(x[x.size() == 1 ? 0 : i] + y[y.size() == 1 ? 0 : i]);
  return BiasType::multi_block(blocks_of(std::move(out)));
}

struct Collection {
  std::unordered_set<Id> sinks;  // whose initial values lose their product's bias
  std::unordered_set<Id> mxvs;   // whose bias moved to a Sum
  // The combined bias of each Sum that ends up with one, sized for the Sum's full output.
  std::unordered_map<Id, weights::Bias> sum_biases;
};

Collection collect(const Gir& gir, std::size_t block_size) {
  const GirGraph& g = gir.graph;
  const data_sources::TagToSink tag_to_sink = data_sources::stateful_tensor_tag_to_sink_map(gir);
  Collection out;
  for (auto [sum_id, node] : g.iter()) {
    const auto* sum = node.layer.get_if<layers::Sum>();
    if (sum == nullptr) continue;
    // Starts from the Sum's own bias, then adds each biased source's bias in turn.
    std::optional<weights::Bias> running = gir.bias(sum_id);
    // TraceThroughSums lets the walk pass nested Sums, so their products count here as well.
    // out.sinks collects every TimestepSink met across all Sums, and meeting one again stops the
    // pass.
    const data_sources::Sources sources = data_sources::potential_data_sources(
        gir, sum_id, block_size, tag_to_sink, data_sources::SumHandling::TraceThroughSums, data_sources::NoExtra{},
        [&](data_sources::PathInfo<data_sources::NoExtra>& info) {
          // A state reached twice would have its initial values corrected
          // twice.
          if (info.node->layer.kind() == LayerDiscriminants::TimestepSink && !out.sinks.insert(info.id).second)
            base::stop("assertion failed: timestep_sinks_to_remove_bias_from.insert(info.id)");
        });
    // A source without a bias adds nothing and is not recorded, so its clamp is never checked.
    for (const auto& [source, timesteps_back] : sources) {
      (void)timesteps_back;
      const Node& d = g[source];
      if (d.layer.kind() != LayerDiscriminants::MxV)
        base::stop("internal compiler error: Sum inputs' data sources must be MxVs");
      std::optional<weights::Bias> bias = gir.bias(source);
      if (!bias) continue;
      if (!d.clamp.is_noop()) base::stop("internal compiler error: inputs to Sum should not have a clamp");
      out.mxvs.insert(source);
      running = running ? weights::Bias{running->output_size, add_biases(running->bias_type, bias->bias_type)}
                        : std::move(bias);
    }
    if (!running) continue;
    const auto& f = node.output_features.expect_activation("internal compiler error: Sum should output an activation");
    // An LSTM step sums the four gates before its post-operation.
    const std::size_t outputs = f.num_elements * (sum->lstm_post_op ? 4 : 1);
    out.sum_biases.emplace(sum_id, weights::Bias{outputs, std::move(running->bias_type)});
  }
  return out;
}

// The initial values of a state whose producer no longer adds `bias`.
std::vector<InitialValues> without_bias(const std::vector<InitialValues>& values, const nd::Array<float>& bias) {
  // Zeros count as 0, and every result is stored as explicit values. Example: zeros minus
  // {0.5,-1,0,2} give {-0.5,1,0,-2}.
  std::vector<InitialValues> out;
  for (const InitialValues& v : values) {
    const ActivationInitialValues& a =
        v.expect_activation("internal compiler error: input to Sum should be an activation");
    base::assert_eq(a.len(), bias.size(), "internal compiler error: initial value and bias differ in length");
    std::vector<float> shifted(a.len());
    for (std::size_t i = 0; i < shifted.size(); ++i)
      shifted[i] = (a.kind == ActivationInitialValues::Kind::Zeros ? 0.0f : a.values[i]) - bias.data()[i];
    out.emplace_back(ActivationInitialValues::from_array(nd::Array<float>::vector(std::move(shifted))));
  }
  return out;
}

}  // namespace

void collect_sum_biases(Gir& gir, std::size_t block_size) {
  Collection c = collect(gir, block_size);
  rewriter::Rebuild r(gir);
  const GirGraph& old = gir.graph;
  for (auto [id, node] : old.iter()) {
    Node copy = node;
    // Only MxVs whose bias moved to a Sum lose it.
    if (auto* m = copy.layer.get_if_mut<layers::MxV>(); m != nullptr && c.mxvs.contains(id)) {
      m->bias.reset();
    } else if (auto* s = copy.layer.get_if_mut<layers::Sum>()) {
      // The old bias is cleared before mapping. The combined bias, which already includes it, is
      // added to the new store afterwards, and a Sum with no entry is left without a bias.
      s->bias.reset();
      copy = r.rw.map(std::move(copy));
      if (auto it = c.sum_biases.find(id); it != c.sum_biases.end()) {
        copy.layer.get_if_mut<layers::Sum>()->bias = r.rw.biases.find_or_add_bias(std::move(it->second));
        c.sum_biases.erase(it);
      }
      r.map.insert(id, r.out.add_node_mapping_input_ids(r.map, std::move(copy), id));
      continue;
    } else if (auto* t = copy.layer.get_if_mut<layers::TimestepSink>(); t != nullptr && c.sinks.contains(id)) {
      // The producer is read from the old graph, where it still holds the bias that the rebuilt
      // copy may have lost.
      const auto* producer = old[t->input].layer.get_if<layers::MxV>();
      if (producer == nullptr) base::stop("internal error: entered unreachable code");
      // If the producer has no bias, or its bias cannot be recovered, the initial values stay as
      // they are.
      if (producer->bias)
        if (std::optional<nd::Array<float>> bias = gir.biases.at(*producer->bias).recover_bias())
          t->initial_values = without_bias(t->initial_values, *bias);
    }
    r.copy(id, std::move(copy));
  }
  gir = std::move(r).finish();
}

}  // namespace quarn2_compiler_core::gir
