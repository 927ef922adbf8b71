/*
 * Rewrites the graph in two steps. First, a scan of every Sum records which weights must stay
 * whole and which nodes feed LSTM gates. Then one in-order rebuild walks the old nodes: each
 * splittable WeightWrite becomes band writes whose ids and row ranges are kept in `bands`, and
 * each later dynamic-weight product reading it looks those bands up to make one product per band
 * under a join. Because of this, a write must be visited before any product that reads it. The
 * rebuilt graph then goes through split_mxvs::fix_concat_into_sum and pruning.
 */
#include "quarn2_compiler_core/gir/passes/2_products/split_weight_writes.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/model/rewriter.h"
#include "quarn2_compiler_core/gir/passes/2_products/split_mxvs.h"

namespace quarn2_compiler_core::gir::split_weight_writes {

namespace {

// The product of a buffer and a dynamic weight, or null.
const layers::MxV* dynamic_weight_mxv(const Node& n) {
  // Only a Standard-mode MxV with a dynamic weight qualifies; every other layer, including static
  // products, gives null.
  const auto* m = n.layer.get_if<layers::MxV>();
  if (m == nullptr || m->mode.kind() != mxv::MxVMode::Kind::Standard || !m->mode.dynamic_weight()) return nullptr;
  return m;
}

// The weight writes standing for one old write, with the rows of each.
struct Bands {
  // Ids in the rebuilt graph; a write left whole has exactly one entry here and an empty `rows`.
  std::vector<Id> writes;
  // Half-open row ranges [start, end), one per entry of `writes` when split.
  std::vector<std::pair<std::size_t, std::size_t>> rows;
};

}  // namespace

void split_weight_writes(Gir& gir, const hw::config::HwConfig& config) {
  const GirGraph& old = gir.graph;
  const std::size_t block_size = config.block_size;

  // Weights whose products share a Sum with another kind of input (a state
  // among them) stay whole; writes feeding an LSTM's gates split in whole
  // gates.
  const data_sources::TagToSink sinks = data_sources::stateful_tensor_tag_to_sink_map(gir);
  // Weight ids none of whose products may be split.
  std::set<GirWeightId> keep;
  // Indexed by old node index; 1 marks an input of an LSTM Sum and the write that input's product
  // reads.
  std::vector<char> gates(old.size(), 0);
  for (const Node& n : old.nodes) {
    const auto* sum = n.layer.get_if<layers::Sum>();
    if (sum == nullptr) continue;
    // True as soon as one input is not a dynamic-weight product, e.g. a static MxV or a value read
    // back from state.
    const bool mixed = std::ranges::any_of(sum->inputs, [&](Id in) { return dynamic_weight_mxv(old[in]) == nullptr; });
    for (Id in : sum->inputs) {
      const Node& input = old[in];
      // The Sum input is resolved through the stateful sink map, so a product reaching the Sum
      // only one timestep later is still found and kept whole.
      const auto* summed = old[split_mxvs::summed_value(gir, sinks, in)].layer.get_if<layers::MxV>();
      if (summed != nullptr && mixed) keep.insert(summed->weights.id);
      if (!sum->lstm_post_op) continue;
      // Only LSTM Sums get here, so plain Sums never mark gates.
      gates[in.index] = 1;
      if (const auto* m = dynamic_weight_mxv(input)) gates[m->mode.dynamic_weight()->index] = 1;
    }
  }

  // `r.map` takes old ids to new ones; nodes added through `r.out` are recorded against the old id
  // given with them.
  rewriter::Rebuild r(gir);
  std::map<Id, Bands> bands;

  // Old nodes are visited in order, so a write's bands exist before the products that read it are
  // rebuilt.
  for (auto [old_id, node] : old.iter()) {
    if (const auto* w = node.layer.get_if<layers::WeightWrite>(); w != nullptr && !keep.contains(w->weight.id)) {
      // Fails with an index error on a write without inputs, and with an unwrap error if its first
      // input is not an activation.
      const ActivationOutputFeatures& first = old[base::at(w->inputs, 0)].output_features.unwrap_activation();
      // An LSTM Sum holds four gates, so its writes split only on four-block boundaries: with
      // block 4 the multiple is 16.
      const std::size_t multiple = gates[old_id.index] ? 4 * block_size : block_size;
      // A core partition on the write takes priority over the core count of the configuration.
      const std::size_t max_parts = node.meta.core_partition ? node.meta.core_partition->size() : config.num_cores;
      const bool row_wise = w->dynamic_weight_order == DynamicWeightOrder::RowWise;
      // Row-wise, each input is one row, so the row count is the number of inputs; column-wise,
      // each input is a whole column, so it is the first column's length.
      const std::size_t len = row_wise ? w->inputs.size() : first.num_elements;
      base::check(multiple != 0, "attempt to divide by zero");
      // E.g. 100 rows in blocks of 32 on 4 cores: 100 / 32 = 3 parts; 40 rows with LSTM multiple
      // 16: 40 / 16 = 2.
      const std::size_t parts = std::min(len / multiple, max_parts);
      // With fewer than two parts the write is copied unchanged, and its products are copied later
      // too.
      if (parts < 2) {
        bands[old_id] = Bands{{r.copy(old_id, node)}, {}};
        continue;
      }
      // In the tests, 100 rows, multiple 32, 3 parts gives {32, 32, 36}, and 40 rows, multiple 4,
      // 4 parts gives {12, 12, 8, 8}.
      const std::vector<std::size_t> sizes = split_mxvs::split_multiples(len, multiple, parts);
      Bands b;
      // Running offsets: {32, 32, 36} becomes [0, 32), [32, 64), [64, 100).
      for (std::size_t start = 0; std::size_t s : sizes) {
        b.rows.emplace_back(start, start + s);
        start += s;
      }
      // Column-wise: every column cut into the bands, column by column.
      std::vector<std::vector<Id>> columns(b.rows.size());
      if (!row_wise) {
        for (Id in : w->inputs) {
          for (std::size_t i = 0; i < b.rows.size(); ++i) {
            const auto [start, end] = b.rows[i];
            // Each slice reads the rebuilt column and keeps the write's metadata, so it stays on
            // the write's core partition.
            layers::Slice slice{r.map[in], SliceOrBroadcast::slice(start, end), r.rw.builder.new_activation_id()};
            const auto features = ActivationOutputFeatures::half(end - start);
            columns[i].push_back(
                r.out.add_node(Node{std::move(slice), {}, features, GirCore::unallocated(), node.meta}, {old_id}));
          }
        }
      }
      // The slot is looked up once; a missing slot stops on the first band.
      const auto slot = gir.weights.id_to_weights.find(w->weight.id);
      for (std::size_t i = 0; i < b.rows.size(); ++i) {
        const auto [start, end] = b.rows[i];
        if (slot == gir.weights.id_to_weights.end()) base::stop("no entry found for key");
        // A copy of the old features whose first dimension is narrowed to the band below.
        WeightOutputFeatures features = node.output_features.unwrap_weight();
        std::vector<Id> inputs;
        if (row_wise) {
          base::check(end <= w->inputs.size(), "range end index out of range for slice");
          // Row-wise bands take their rows' rebuilt inputs directly, so no Slice is made.
          for (std::size_t row = start; row < end; ++row) inputs.push_back(r.map[w->inputs[row]]);
        } else {
          // Moving is safe because each band's column list is used once.
          inputs = std::move(columns[i]);
        }
        // A slot of its own for every band, even when equal to another.
        const GirWeightId band_slot = r.rw.weights.next_id();
        r.rw.weights.id_to_weights.emplace(
            band_slot, weights::WeightSlot::dynamic_weights(
                           {block_size, slot->second.input_size(), end - start, w->dynamic_weight_order}));
        features.dim[0] = end - start;
        layers::WeightWrite band{std::move(inputs), {band_slot}, w->dynamic_weight_order};
        // The old write's id is never entered in `r.map`, so any other reader of a split write
        // fails when rebuilt.
        b.writes.push_back(
            r.out.add_node(Node{std::move(band), {}, features, GirCore::unneeded(), node.meta}, {old_id}));
      }
      bands[old_id] = std::move(b);
      continue;
    }

    // Anything that is neither a write nor a splittable product is copied as it is.
    const layers::MxV* m = dynamic_weight_mxv(node);
    if (m == nullptr || keep.contains(m->weights.id)) {
      r.copy(old_id, node);
      continue;
    }
    // The product's dynamic weight is still an old id, which is the key of `bands`. A product
    // reading its weight through state has no entry and stops here.
    const auto found = bands.find(*m->mode.dynamic_weight());
    if (found == bands.end()) base::stop("no entry found for key");
    const Bands& b = found->second;
    // The write was left whole, so the product needs no split either.
    if (b.writes.size() == 1) {
      r.copy(old_id, node);
      continue;
    }
    std::optional<nd::Array<float>> bias;
    // The whole bias is recovered once and then cut per band's rows, then padded to the block
    // size; find_or_add_bias reuses equal band biases.
    if (m->bias) bias = gir.biases.at(*m->bias).recover_bias();
    // All band products read the same rebuilt input buffer.
    const Id buffer = r.map[m->mode.input()];
    std::vector<Id> products;
    for (std::size_t i = 0; i < std::min(b.writes.size(), b.rows.size()); ++i) {
      const auto [start, end] = b.rows[i];
      const auto* write = r.out[b.writes[i]].layer.get_if<layers::WeightWrite>();
      if (write == nullptr) base::unreachable();
      std::optional<GirBiasId> band_bias;
      if (bias) {
        const nd::Array<float> part = bias->slice_axis(0, start, end);
        band_bias = r.rw.biases.find_or_add_bias(weights::Bias::split_and_pad(part, block_size));
      }
      // Each product reads its own band write and that write's slot. The product keeps the clamp,
      // because the join does not apply one.
      layers::MxV product{mxv::MxVMode::standard_with_dynamic_weight(buffer, b.writes[i]), write->weight, band_bias,
                          r.rw.builder.new_activation_id()};
      products.push_back(
          r.out.add_node(Node{std::move(product), node.clamp, ActivationOutputFeatures::half(end - start),
                              GirCore::unallocated(), node.meta},
                         {old_id}));
    }
    // The join takes the old product's full features and no core, and it stands for the old id to
    // every later reader.
    r.map.insert(old_id, r.out.add_node(Node{layers::BlockAlignedConcat{std::move(products)}, {}, node.output_features,
                                             GirCore::unneeded(), node.meta},
                                        {old_id}));
  }
  gir = std::move(r).finish();
  // Sums may now read joins, as when two split products are summed, and the split_mxvs helper
  // fixes those up.
  split_mxvs::fix_concat_into_sum(gir, config);
  // Pruning drops nodes that are left without readers.
  gir.graph.prune();
}

}  // namespace quarn2_compiler_core::gir::split_weight_writes
