/*
 * Cuts Standard MxVs with static weights into bands of output rows, so each band can use its own
 * core. split_multiples chooses the band sizes, and summed_value follows a one-step-back state to
 * the product stored into it. split_mxvs first scans every Sum, marking products that must stay
 * whole and products that are cut in multiples of four blocks. It then rebuilds the graph through
 * rewriter::Rebuild, replacing each cut product by band MxVs joined by a Concat that takes over
 * the product's id. It must run before core allocation.
 */
#include "quarn2_compiler_core/gir/passes/2_products/split_mxvs.h"

#include <algorithm>
#include <numeric>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/model/rewriter.h"

namespace quarn2_compiler_core::gir::split_mxvs {

std::vector<std::size_t> split_multiples(std::size_t value, std::size_t multiple, std::size_t parts) {
  base::check(parts > 0, "assertion failed: num_split_into > 0");
  base::check(value / parts >= multiple, "assertion failed: value / num_split_into >= split_into_multiples_of");
  base::check(multiple != 0, "attempt to divide by zero");
  // base is the largest multiple not above value / parts. Because value - parts * base < parts *
  // multiple, the rest is at most parts - 1 multiples plus value % multiple: the first parts get
  // one multiple each and the last gets the remainder. For example, 256, 32, 3 gives base 64 and
  // extra 2, so 96, 96, 64; 100, 32, 3 gives base 32 and extra 0, so the last part is 32 + 4 = 36.
  const std::size_t base = value / parts / multiple * multiple;
  const std::size_t extra = (value - parts * base) / multiple;
  std::vector<std::size_t> out(parts, base);
  for (std::size_t i = 0; i + 1 < parts; ++i)
    if (i < extra) out[i] += multiple;
  out.back() += value % multiple;

  // Self-checks on the result: no empty part, an exact total, and whole multiples before the last
  // part.
  base::check(std::ranges::none_of(out, [](std::size_t p) { return p == 0; }),
              "internal compiler error: split should not have 0 output values");
  const std::size_t sum = std::accumulate(out.begin(), out.end(), std::size_t{0});
  base::check(sum >= value, "internal compiler error: splits don't account for the whole value");
  base::check(sum <= value, "internal compiler error: split goes beyond original value");
  for (std::size_t i = 0; i + 1 < parts; ++i)
    base::check(out[i] % multiple == 0,
                "internal compiler error: non-final split should be divisible by split_into_multiples_of");
  return out;
}

namespace {

// True for a Standard-mode MxV whose weights are not dynamic; only these are split.
bool is_buffer_only_standard(const Node& n) {
  const auto* l = n.layer.get_if<layers::MxV>();
  return l != nullptr && l->mode.kind() == mxv::MxVMode::Kind::Standard && !l->mode.dynamic_weight();
}

}  // namespace

Id summed_value(const Gir& gir, const data_sources::TagToSink& sinks, Id input) {
  const auto* previous = gir.graph[input].layer.get_if<layers::PreviousTimestep>();
  // Any other input, including a state read more than one step back, is its own summed value.
  if (previous == nullptr || previous->timesteps_back != 1) return input;
  const Id* sink = sinks.get(previous->stateful_tensor_tag);
  if (sink == nullptr) base::stop("no entry found for key");
  const auto* stored = gir.graph[*sink].layer.get_if<layers::TimestepSink>();
  if (stored == nullptr) base::stop("expected TimestepSink");
  // The sink's input is the value the state holds.
  return stored->input;
}

void split_mxvs(Gir& gir, const hw::config::HwConfig& config) {
  rewriter::check_not_allocated(gir);
  const GirGraph& old = gir.graph;
  const data_sources::TagToSink sinks = data_sources::stateful_tensor_tag_to_sink_map(gir);
  // Indexed by node: membership only.
  std::vector<char> keep(old.nodes.size(), 0), gates(old.nodes.size(), 0);
  for (const Node& n : old.nodes) {
    const auto* sum = n.layer.get_if<layers::Sum>();
    if (sum == nullptr) continue;
    base::check(!sum->inputs.empty(), "Sums should have at least one input");
    const bool all_splittable =
        std::ranges::all_of(sum->inputs, [&](Id in) { return is_buffer_only_standard(old[in]); });
    for (Id in : sum->inputs) {
      // If any input of a Sum can't be split, none is. Every input is kept, and through
      // summed_value so is the product stored into a state the Sum reads one step back. For
      // example, a Sum of two MxVs and x keeps both MxVs whole.
      if (!all_splittable) keep[in.index] = keep[summed_value(gir, sinks, in).index] = 1;
      if (sum->lstm_post_op) gates[in.index] = 1;
    }
  }

  const std::size_t block_size = config.block_size;
  rewriter::Rebuild r(gir);
  for (auto [old_id, node] : old.iter()) {
    if (!is_buffer_only_standard(node) || keep[old_id.index]) {
      r.copy(old_id, node);
      continue;
    }
    base::assert_eq(node.core, GirCore::unallocated(), "internal compiler error: Must not be run after allocation");
    // An LSTM input is cut in bands of four blocks. With block 32, 256 rows give two bands of 128,
    // while 200 rows give only one.
    const std::size_t multiple = gates[old_id.index] ? 4 * block_size : block_size;
    // A partition limits the bands to its number of cores; an empty partition gives 0, so no
    // split.
    const std::size_t max_parts = node.meta.core_partition ? node.meta.core_partition->size() : config.num_cores;
    const ActivationOutputFeatures& features = node.output_features.unwrap_activation();
    if (features.kind != ActivationOutputFeatures::Kind::Half) base::stop("Called unwrap_half on single mode tensor");
    const std::size_t len = features.num_elements;
    base::check(multiple != 0, "attempt to divide by zero");
    // For example, 100 rows with block 32 and 8 cores give min(3, 8) = 3 bands. Fewer than two
    // bands leaves the product whole.
    const std::size_t parts = std::min(len / multiple, max_parts);
    if (parts < 2) {
      r.copy(old_id, node);
      continue;
    }
    const auto& l = *node.layer.get_if<layers::MxV>();
    const std::vector<std::size_t> sizes = split_multiples(len, multiple, parts);
    const auto slot = gir.weights.id_to_weights.find(l.weights.id);
    if (slot == gir.weights.id_to_weights.end()) base::stop("no entry found for key");
    const weights::Weights* w = slot->second.as_static();
    if (w == nullptr) base::stop("MxV with BufferOnly inputs should have initialized weights");
    std::optional<nd::Array<float>> bias;
    if (l.bias) bias = gir.biases.at(*l.bias).recover_bias();
    // Every band reads the same input, already mapped into the new graph.
    const Id input = r.map[l.mode.input()];

    std::vector<Id> part_ids;
    std::vector<std::pair<std::size_t, std::size_t>> slices;
    std::size_t offset = 0;
    for (std::size_t s : sizes) {
      // Rows [offset, offset + s) of the weights. The tests show that equal bands get one shared
      // weight id.
      const GirWeightId wid =
          r.rw.weights.find_or_add_weight(weights::Weights::from_rows(*w, offset, offset + s, block_size));
      std::optional<GirBiasId> bid;
      if (bias)
        bid = r.rw.biases.find_or_add_bias(
            weights::Bias::split_and_pad(bias->slice_axis(0, offset, offset + s), block_size));
      layers::MxV part{mxv::MxVMode::standard_buffer_only(input), {wid}, bid, r.rw.builder.new_activation_id()};
      // Each band keeps the product's clamp and meta and names the old product as its source.
      part_ids.push_back(r.out.add_node(
          Node{std::move(part), node.clamp, ActivationOutputFeatures::half(s), GirCore::unallocated(), node.meta},
          {old_id}));
      slices.emplace_back(0, s);
      offset += s;
    }
    // The Concat reads each band whole and has no clamp, since each band applies it. It replaces
    // the old product in the map, so the product's users read the Concat.
    layers::Concat join{part_ids, r.rw.builder.new_activation_id(), slices};
    r.map.insert(
        old_id,
        r.out.add_node(Node{std::move(join), {}, node.output_features, GirCore::unallocated(), node.meta}, {old_id}));
  }
  gir = std::move(r).finish();
}

}  // namespace quarn2_compiler_core::gir::split_mxvs
