/*
 * Builds write-unit instruction lists. For one unit, it collects the activations arriving over the
 * network into its buffers and those that write dynamic weights placed on the core, then sorts
 * them by the activation order key. It emits one WriteInstr per distinct activation, with its
 * length in blocks, its source core, its buffer target and its weight-line target with sync flags.
 * A unit holding any dynamic weight also gets a closing waiting write.
 * generate_write_instructions_and_tables runs this for every compute core and the output core into
 * model phase 0, then gives every core the GIR's activation-function tables.
 */
#include "quarn2_compiler_core/gir/instr_gen/write_instrs.h"

#include <algorithm>
#include <set>

#include "base/ceil_div.h"
#include "base/stop.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using allocation::buffers::BufferWriterMode;
using hw::instr::WriteFrom;

using base::ceil_div;

// Map lookup that stops with an internal compiler error naming the key and `what` when the key is
// absent.
template <class K, class V>
const V& entry(const std::map<K, V>& m, const K& k, std::string_view what) {
  const auto it = m.find(k);
  if (it == m.end()) base::stopf("internal compiler error: {} has no {}", base::dbg(k), what);
  return it->second;
}

// Whether the unit receives the buffer's activations over the network during
// an inference.
bool written_over_network(const allocation::CoreAllocationResult& core, BufferId b) {
  // Both the writer mode and the end offset must be recorded for the buffer; a Noc buffer whose
  // initial end offset is 0 counts as not written during an inference.
  return entry(core.buffer_to_writer_mode, b, "writer mode") == BufferWriterMode::Noc &&
         entry(core.buffer_initial_end_offsets, b, "end position") != 0;
}

}  // namespace

void gen_write_instructions_for_core(const allocation::CoreAllocationResult& core, hw::instr::Location unit,
                                     const ActivationOrderKey& activation_order_key,
                                     const DynamicWeightMappings& dynamic_weights,
                                     const std::map<GirWeightId, PlacedWeight>& core_weights, std::size_t block_size,
                                     const Gir& gir, std::vector<hw::instr::WriteInstr<BufferId>>& out,
                                     const WeightWriteSyncs& syncs, const ActivationIdMap& activation_id_map) {
  // The block size divides element counts into write lengths and line indices into weight-address
  // groups.
  base::check(block_size != 0, "internal compiler error: block size should not be 0");
  std::vector<GirActivationId> order;
  for (const auto& [buffer, members] : core.buffer_activations)
    if (written_over_network(core, buffer)) order.insert(order.end(), members.first.begin(), members.first.end());
  bool holds_dynamic_weight = false;
  // Adds every activation that writes a weight placed on this core, whether or not it also sits in
  // a buffer here, so an activation can be listed twice.
  for (const auto& [a, w] : dynamic_weights.activation_weight_ids)
    if (core_weights.contains(w)) {
      order.push_back(a);
      holds_dynamic_weight = true;
    }
  // A stable sort keeps collection order among activations with equal keys; the seen set below
  // then drops the second listing of an activation, so one write carries both the tensor and the
  // weight target.
  std::stable_sort(order.begin(), order.end(), [&](GirActivationId x, GirActivationId y) {
    return activation_order_key(x) < activation_order_key(y);
  });
  std::set<GirActivationId> seen;

  for (const GirActivationId a : order) {
    if (!seen.insert(a).second) continue;
    hw::instr::WriteInstr<BufferId> w;
    std::size_t m;
    // The element count comes from this core's allocation when the activation is buffered here,
    // otherwise from the dynamic weight mapping; for example, 200 elements with blocks of 64 gives
    // len 4.
    if (const auto f = core.activation_features_and_timesteps.find(a); f != core.activation_features_and_timesteps.end())
      m = f->second.features.num_memory_elements();
    else
      m = entry(dynamic_weights.activation_num_elements, a, "element count");
    w.len = ceil_div(m, block_size);

    const Id* producer = activation_id_map.get(a);
    if (producer == nullptr) base::stopf("internal compiler error: {} has no producing node", a.debug());
    gir.graph.check_generation(*producer);
    // The source of the data is the core the producing node was placed on; host-side inputs come
    // from the host.
    const GirCore& placement = gir.graph[*producer].core;
    switch (placement.kind) {
      case GirCore::Kind::Compute: w.from = WriteFrom::compute(placement.core_id); break;
      case GirCore::Kind::Input: w.from = WriteFrom::Host; break;
      case GirCore::Kind::Unallocated: base::stop("internal compiler error: encountered unallocated node");
      case GirCore::Kind::Unneeded: base::stop("internal compiler error unneeded core");
    }

    // The tensor target is set only when the activation's buffer is itself written over the
    // network.
    if (const auto b = core.activation_to_buffer_id.find(a);
        b != core.activation_to_buffer_id.end() && written_over_network(core, b->second)) {
      w.write_tensor = true;
      w.tensor_id = b->second;
    }

    if (const auto dw = dynamic_weights.activation_weight_ids.find(a);
        dw != dynamic_weights.activation_weight_ids.end() && core_weights.contains(dw->second)) {
      const GirWeightId weight = dw->second;
      const auto& [order_of_lines, lines] = entry(dynamic_weights.writes_by_weight, weight, "weight writes");
      // Finds the first line whose activation list contains a; its position is the line index i.
      const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::vector<GirActivationId>& l) {
        return std::find(l.begin(), l.end(), a) != l.end();
      });
      if (line == lines.end()) base::stopf("internal compiler error: {} writes no line of its weight", a.debug());
      const std::size_t i = static_cast<std::size_t>(line - lines.begin());
      const weights::WeightSlot& slot = gir.weights.at(weight);
      const bool row_wise = order_of_lines == DynamicWeightOrder::RowWise;
      // A line's length is the slot's input size for row-wise lines and its output size for
      // column-wise ones.
      const std::size_t l = row_wise ? slot.input_size() : slot.output_size();
      w.write_weights = true;
      w.weight_addr = core_weights.at(weight).start_row + (i / block_size) * ceil_div(l, block_size);
      w.weight_line = static_cast<std::uint8_t>(i % block_size);
      w.line_is_row = row_wise;
      // Syncs are looked up by this unit's own location, so a wait recorded for another core's
      // copy has no effect here.
      w.wait_sync = syncs.next_inference_write_waits.contains({unit, a});
      w.signal_sync = syncs.current_inference_write_sends.contains({unit, a});
    }
    w.incr_weight_addr = true;
    out.push_back(std::move(w));
  }

  if (holds_dynamic_weight) {
    // The write unit waits once more after its last data write, for the
    // compute core to finish reading its dynamic weights.
    hw::instr::WriteInstr<BufferId> close;
    // A single block of zeros: it carries no data and no target, only the wait.
    close.from = WriteFrom::Zeros;
    close.len = 1;
    close.incr_weight_addr = true;
    close.wait_sync = true;
    out.push_back(close);
  }
}

void generate_write_instructions_and_tables(ProgramBuilder& builder, const allocation::AllocationResult& allocation,
                                            const ActivationOrderKey& activation_order_key,
                                            const DynamicWeightMappings& dynamic_weights,
                                            const WeightWriteSyncs& syncs, const ActivationIdMap& activation_id_map,
                                            const Gir& gir) {
  const std::size_t n = builder.hw_config.num_cores;
  // All write instructions go into the first model phase.
  program::PhaseInstructions<BufferId>& phase = base::at(builder.program.model_instructions, 0);
  for (std::size_t k = 0; k < n; ++k)
    gen_write_instructions_for_core(base::at(allocation.core_allocations, k), hw::instr::Location::compute(k),
                                    activation_order_key, dynamic_weights, base::at(builder.core_weights, k),
                                    builder.hw_config.block_size, gir, base::at(phase.write_instrs, k), syncs,
                                    activation_id_map);
  // The output core gets an empty weight map, so its list has no weight-line writes and no closing
  // write.
  gen_write_instructions_for_core(allocation.output_core_allocations, hw::instr::Location::Host, activation_order_key,
                                  dynamic_weights, {}, builder.hw_config.block_size, gir, phase.output_write_instrs,
                                  syncs, activation_id_map);

  std::vector<hw::paf::PafConfigEntry> tables;
  // Borrowed entries refer to the GIR's own configs, as the test checks by address; each core's
  // existing tables are replaced by this list.
  for (const auto& f : gir.activation_funcs.activation_funcs)
    tables.push_back(hw::paf::PafConfigEntry::borrowed(f.paf_config()));
  for (std::size_t k = 0; k < n; ++k) base::at(builder.program.cores, k).paf_configs = tables;
}

}  // namespace quarn2_compiler_core::gir::instr_gen
