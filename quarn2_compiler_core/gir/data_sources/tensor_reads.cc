/*
 * Turns each instruction input of one allocated node into a list of sized tensor-RAM reads.
 * instr_inputs splits every input into pieces. A piece with no tensor becomes a zeros read. A
 * tensor piece has its buffer and start offset looked up in the caller's tables and gets block
 * tags. Reads that continue each other are then merged. GraphPositionKey gives instr_inputs a
 * node-order key per activation and builds its table only once, on the first call.
 */
#include "quarn2_compiler_core/gir/data_sources/tensor_reads.h"

#include "quarn2_compiler_core/hw/instr/merge_reads.h"

namespace quarn2_compiler_core::gir::data_sources {

namespace {

// Looks the key up with find, so a missing key stops instead of being inserted.
template <class M, class K>
const typename M::mapped_type& entry(const M& map, const K& key) {
  auto it = map.find(key);
  if (it == map.end()) [[unlikely]]
    base::stop("no entry found for key");
  return it->second;
}

std::size_t blocks_of(const ActivationOutputFeatures& f, std::size_t block_size) {
  base::check(block_size != 0, "attempt to divide by zero");
  // Rounds up to whole blocks. With block size 16, 48 memory elements give 3 blocks, and 20 give
  // (20+15)/16 = 2.
  return (f.num_memory_elements() + block_size - 1) / block_size;
}

// Position in node order of the first node carrying each activation, built
// on the first key asked for.
class GraphPositionKey {
 public:
  explicit GraphPositionKey(const Gir& gir) : gir_(&gir) {}
  std::size_t operator()(GirActivationId a) {
    // All nodes are scanned once. Later calls reuse the table, and an activation carried by
    // several nodes keeps the lowest index.
    if (!built_) {
      for (std::size_t i = 0; i < gir_->graph.nodes.size(); ++i)
        if (auto act = gir_->graph.nodes[i].layer.activation(); act && !positions_.contains_key(*act))
          positions_.insert(*act, i);
      built_ = true;
    }
    const std::size_t* p = positions_.get(a);
    if (p == nullptr) base::stop("called unwrap on a missing value: no node carries the activation");
    return *p;
  }

 private:
  const Gir* gir_;
  bool built_ = false;
  dense_hash_map::map::DenseHashMap<GirActivationId, std::size_t> positions_;
};

}  // namespace

std::vector<TensorRead> tensor_reads(const Gir& gir, Id id, const hw::config::HwConfig& hw_config,
                                     const ActivationToBufferId& activation_to_buffer_id,
                                     const BufferActivationOffsets& buffer_activation_offsets,
                                     const TagToSink& stateful_tensor_tag_to_sink_map) {
  using Read = hw::instr::InputRead<BufferId>;
  const std::size_t block_size = hw_config.block_size;
  const Node& node = gir.graph[id];
  // Only a compute core passes its id on. Any other core passes nullopt to instr_inputs.
  const std::optional<std::size_t> core =
      node.core.is_compute() ? std::optional<std::size_t>(node.core.core_id) : std::nullopt;
  // The fallback runs for a node whose core gives no location, such as an unallocated one, and
  // stops with "explicit panic".
  auto location_of = [&](Id n) {
    return location_of_core(gir.graph[n].core, []() -> std::optional<Location> { base::stop("explicit panic"); });
  };
  GraphPositionKey key_of(gir);

  // GCC 12 sees the optional core's payload read on the path where it is
  // absent (that path stops before the read).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  const std::vector<InstrInput> inputs =
      instr_inputs(gir, id, core, hw_config, location_of, key_of, stateful_tensor_tag_to_sink_map);
#pragma GCC diagnostic pop
  std::vector<TensorRead> out;
  out.reserve(inputs.size());
  for (const InstrInput& input : inputs) {
    TensorRead tr;
    tr.reads.reserve(input.size());
    for (const PartialInstrInput& piece : input) {
      const PartialInstrInputTensor* p = piece.tensor();
      if (p == nullptr) {
        tr.reads.push_back({Read::Zeros(), blocks_of(*piece.zeros_features(), block_size)});
        continue;
      }
      const BufferId buffer = entry(activation_to_buffer_id, p->activation);
      const std::size_t n = blocks_of(p->read_features, block_size);
      // The offset table is keyed by (activation, timesteps - 1). In the tests a plain read of a
      // product uses key 0.
      const std::size_t base = entry(entry(buffer_activation_offsets, buffer), std::pair(p->activation, p->timesteps - 1));
      using hw::instr::tag::Tag;
      // A normal read tags n consecutive blocks from block_offset. A repeat read tags the same
      // block n times and clears the increment flag, so the address stays at base + block_offset.
      Tag tag = p->repeat ? Tag{} : Tag::consecutive(p->activation.value, p->block_offset, n);
      if (p->repeat)
        for (std::size_t i = 0; i < n; ++i) tag.push_back(hw::instr::tag::BlockTag{p->activation.value, p->block_offset});
      tr.reads.push_back({Read::Tensor{buffer, std::move(tag), hw::instr::ReadMode::Offset{base + p->block_offset},
                                       !p->repeat, hw::instr::ReadCondition::Wait},
                          n});
    }
    // Only neighbouring reads merge. Product 7 at offset 10 for 3 blocks and product 9 at 13
    // become one read of 5, while a zeros read between them keeps them apart.
    hw::instr::merge_consecutive(tr.reads);
    out.push_back(std::move(tr));
  }
  return out;
}

}  // namespace quarn2_compiler_core::gir::data_sources
