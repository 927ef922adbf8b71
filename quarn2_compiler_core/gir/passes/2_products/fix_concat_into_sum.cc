/*
 * Rewrites each Sum whose inputs, after split_mxvs, are all Concats of equally many matching bands
 * into one Sum per band position, joined by a single Concat that takes over the old Sum's id; with
 * a single position no Concat is built. Nodes are visited in old-graph order through
 * rewriter::Rebuild, so each input is already mapped into the new graph when its Sum is reached.
 * The bias is cut into the same bands, and so are an LSTM Sum's cell state and its initial values.
 * Cell-state ids are shared between Sums through cell_state_bands, and the initial values are
 * added only once the new GIR is finished. The graph is then pruned.
 */
#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/model/rewriter.h"
#include "quarn2_compiler_core/gir/passes/2_products/split_mxvs.h"

namespace quarn2_compiler_core::gir::split_mxvs {

namespace {

// Length of a half-mode activation. It stops on a single-mode one, so every band and the old Sum
// must be half mode.
std::size_t half_elements(const Node& node) {
  const ActivationOutputFeatures& a = node.output_features.unwrap_activation();
  if (a.kind != ActivationOutputFeatures::Kind::Half) base::stop("Called unwrap_half on single mode tensor");
  return a.num_elements;
}

}  // namespace

void fix_concat_into_sum(Gir& gir, const hw::config::HwConfig& config) {
  const GirGraph& old = gir.graph;
  rewriter::Rebuild r(gir);
  // Old cell state -> its new id at each band position. Only looked up.
  std::map<GirCellStateId, std::vector<GirCellStateId>> cell_state_bands;
  // Initial values of the band cell states, stored once the new GIR exists.
  std::vector<std::pair<GirCellStateId, nd::Array<float>>> band_initial_values;

  for (auto [old_id, node] : old.iter()) {
    const auto* sum = node.layer.get_if<layers::Sum>();
    std::vector<Id> concats;
    if (sum != nullptr)
      for (Id in : sum->inputs) concats.push_back(r.map[in]);
    // Inputs are checked in the new graph, where split_mxvs has already replaced each split
    // product by its Concat.
    const auto is_concat = [&](Id id) { return r.out[id].layer.kind() == LayerDiscriminants::Concat; };
    if (sum == nullptr || std::ranges::none_of(concats, is_concat)) {
      r.copy(old_id, node);
      continue;
    }
    if (!std::ranges::all_of(concats, is_concat))
      base::stop(
          "internal compiler error: After split_mxvs, a Sum node should either have all or none of its inputs as "
          "Concats. This is because MxVs with the same number of output features are split into the same number of "
          "MxVs");
    // The bands of every input, position by position (new ids).
    std::vector<std::vector<Id>> bands;
    // Each Concat lists its bands in order, so bands[i][j] is band j of input i.
    for (Id c : concats) bands.push_back(r.out[c].layer.get_if<layers::Concat>()->inputs);
    const std::size_t positions = bands.front().size();
    for (const auto& b : bands)
      if (b.size() != positions)
        base::stop(
            "internal compiler error: The Concats should all have the same number of inputs because MxVs with the "
            "same number of output features are split into the same number of MxVs");
    // Band j of every input must have the same features as band j of the first input, so each band
    // Sum adds vectors of one size.
    for (std::size_t j = 0; j < positions; ++j)
      for (const auto& b : bands)
        if (!(r.out[b[j]].output_features == r.out[bands.front()[j]].output_features))
          base::stop(
              "internal compiler error: MxVs in corresponding positions in the Concats should have matching sizes so "
              "the Concats -> Sum swap is well-defined");

    std::vector<Id> sources{old_id};
    sources.insert(sources.end(), concats.begin(), concats.end());
    // The joining Concat gets the union of the inputs' metas, taken from the old graph, while the
    // band Sums keep the Sum's own meta. When the inputs have no partition, the Concat has none
    // either.
    node_meta::NodeMeta join = old[sum->inputs.front()].meta;
    for (std::size_t k = 1; k < sum->inputs.size(); ++k)
      join = node_meta::NodeMeta::union_of(std::move(join), old[sum->inputs[k]].meta);
    std::optional<nd::Array<float>> bias;
    if (sum->bias) {
      const auto it = gir.biases.id_to_bias.find(*sum->bias);
      if (it == gir.biases.id_to_bias.end()) base::stop("no entry found for key");
      bias = it->second.recover_bias();
    }
    // An LSTM Sum outputs a quarter of its gates.
    const unsigned shift = sum->lstm_post_op ? 2 : 0;
    // The bias is added to the gates, before an LSTM step.
    std::size_t bias_offset = 0, initial_offset = 0, total = 0;
    if (sum->lstm_post_op) {
      // A shared cell state is cut once, by the first Sum that reads it; a
      // later Sum must read the same cut.
      const auto it = cell_state_bands.find(sum->lstm_post_op->cell_state_id);
      // Only a Sum that finds its state already cut checks the band count. For example, a first
      // Sum over bands {8, 4} makes two ids, and a second Sum over {4, 4, 4} stops here.
      if (it != cell_state_bands.end() && it->second.size() != positions)
        base::stop("internal compiler error: Sums sharing a cell state should be split into the same bands");
    }
    std::vector<Id> band_sums;
    std::vector<std::pair<std::size_t, std::size_t>> slices;

    for (std::size_t j = 0; j < positions; ++j) {
      std::vector<Id> inputs;
      for (const auto& b : bands) inputs.push_back(b[j]);
      const std::size_t gates = half_elements(r.out[inputs.front()]);
      std::optional<LstmPostOp> post_op;
      if (sum->lstm_post_op) {
        // operator[] creates the entry for the first Sum that reads this state, and one id is
        // pushed per position. A later Sum with the same state reuses ids[j] and skips the
        // initial-value cut.
        std::vector<GirCellStateId>& ids = cell_state_bands[sum->lstm_post_op->cell_state_id];
        if (j >= ids.size()) {
          const GirCellStateId fresh = r.rw.builder.new_cell_state_id();
          if (const nd::Array<float>* init = gir.cell_state_initialisations.get(sum->lstm_post_op->cell_state_id)) {
            // Initial values are cut by outputs (gates / 4), not by gates. With bands of 8 and 4
            // gates, the initial value {1, 2, 3} becomes {1, 2} and {3}.
            band_initial_values.emplace_back(fresh, init->slice_axis(0, initial_offset, initial_offset + gates / 4));
            initial_offset += gates / 4;
          }
          ids.push_back(fresh);
        }
        post_op = LstmPostOp{ids[j], sum->lstm_post_op->reset_cell_state};
      }
      // Without LSTM, s is the band size, e.g. 32, 32, 36 for 100 gates. With LSTM, a band of 128
      // gates gives a Sum of 32 outputs.
      const std::size_t s = gates >> shift;
      std::optional<GirBiasId> band_bias;
      // The bias covers gates, so its slice advances by gates even for an LSTM Sum: a 512-entry
      // bias over four bands gives four slices of 128. The result may be empty; the tests show
      // that an all-zero slice yields no bias.
      if (bias)
        band_bias = r.rw.biases.find_or_add_bias(
            weights::Bias::split_and_pad(bias->slice_axis(0, bias_offset, bias_offset + gates), config.block_size));
      bias_offset += gates;
      total += s;
      layers::Sum band{std::move(inputs), r.rw.builder.new_activation_id(), band_bias, post_op};
      // Each band Sum keeps the old Sum's clamp and meta.
      band_sums.push_back(r.out.add_node(
          Node{std::move(band), node.clamp, ActivationOutputFeatures::half(s), GirCore::unallocated(), node.meta},
          sources));
      slices.emplace_back(0, s);
    }
    // The band outputs must add up to the old Sum's length. For example, bands {4, 4} under a Sum
    // of 7 stop here.
    if (total != half_elements(node))
      base::stop("internal compiler error: Swapping Concats -> Sum produced the wrong length");

    // With one position, the band Sum takes the old Sum's id directly.
    if (positions == 1) {
      r.map.insert(old_id, band_sums.front());
      continue;
    }
    // The Concat reads each band Sum whole through (0, s) slices and keeps the old Sum's features.
    // It has no clamp because each band Sum already applies it. With zero positions it has no
    // inputs.
    layers::Concat joined{std::move(band_sums), r.rw.builder.new_activation_id(), std::move(slices)};
    r.map.insert(old_id, r.out.add_node(
                             Node{std::move(joined), {}, node.output_features, GirCore::unallocated(), std::move(join)},
                             sources));
  }
  Gir rebuilt = std::move(r).finish();
  // Initial values are inserted into the finished GIR rather than through the rewriter.
  for (auto& [id, values] : band_initial_values) rebuilt.cell_state_initialisations.insert(id, std::move(values));
  gir = std::move(rebuilt);
  // The band Concats of swapped Sums are no longer read, so pruning removes them.
  gir.graph.prune();
}

}  // namespace quarn2_compiler_core::gir::split_mxvs
