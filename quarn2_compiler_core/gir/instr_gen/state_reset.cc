/*
 * Builds the state-reset model, whose instructions in the second phase put state back to its
 * initial values. The allocation steps run first. They place reset constants as constant buffers:
 * LSTM cell-state initial values, non-zero timestep-buffer initial values and non-zero
 * dynamic-weight lines. Each is recorded as a ConstantRead. The instruction steps then emit reads
 * of those records, or zero reads where nothing was recorded. They reload cell states, copy
 * accumulators from their reset rows, rewrite dynamic weights line by line with one sync per core,
 * and advance and refill timestep buffers. Each instruction step needs the reset phase that create
 * makes with generate_state_reset.
 */
#include "quarn2_compiler_core/gir/instr_gen/state_reset.h"

#include <bit>
#include <functional>
#include <numeric>
#include <string>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/instr_gen/cell_states.h"
#include "quarn2_compiler_core/gir/instr_gen/placement.h"
#include "quarn2_compiler_core/gir/instr_gen/weight_writes/initial_values.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using allocation::buffers::BufferType;
using allocation::buffers::BufferWriterMode;
using hw::instr::ComputeOp;
using hw::instr::CoreInstr;
using hw::instr::InputRead;
using hw::instr::Location;
using hw::instr::ReadCondition;
using hw::instr::ReadMode;
using hw::instr::WriteFrom;
using hw::instr::WriteInstr;
using hw::instr::tag::Tag;
using precision::ActivationPrecision;

// Rounds up; for example, 10 elements in blocks of 4 give (10+3)/4 = 3. A zero divisor stops
// rather than dividing.
std::size_t checked_ceil_div(std::size_t a, std::size_t b) {
  base::check(b != 0, "internal compiler error: block_size should not be 0");
  return (a + b - 1) / b;
}

template <class M, class K>
const auto& entry(const M& map, const K& key, std::string_view what) {
  // Stops with a message naming `what` when the key is absent, so callers can treat the entry as
  // present; the returned reference points into the map.
  const auto it = map.find(key);
  if (it == map.end()) base::stopf("internal compiler error: no {} entry found", what);
  return it->second;
}

// F32 values take two memory elements each and every other precision takes one; block counts below
// multiply by this.
std::size_t memory_elements(ActivationPrecision p) { return p == ActivationPrecision::F32 ? 2 : 1; }

program::PhaseInstructions<BufferId>& reset_phase(program::Program<BufferId>& program) {
  // The reset phase exists only when the builder was created with the state-reset flag, so without
  // it every reset step stops here.
  if (program.model_instructions.size() < 2)
    base::stop("internal compiler error: the program has no state-reset model phase");
  return program.model_instructions[1];
}

// An advancing read of one whole pass of a tensor: `blocks` entries of the
// tag, the pointer moved by `advance`.
InputRead<BufferId> advancing_read(BufferId tensor, std::size_t blocks, std::size_t advance, ReadCondition condition) {
  // The tag covers `blocks` entries while the pointer moves by `advance`, and the two may differ:
  // the per-buffer advance reads one block but moves the pointer by a whole buffer size.
  return InputRead<BufferId>::Tensor{tensor, Tag::absent(blocks), ReadMode::Advancing{advance}, true, condition};
}

// The operation that passes a block read from a reset constant on bit for
// bit. A fresh VM holds initial values exactly as the program stores them
// (timestep buffers from the initial-data stream, dynamic weights in the
// weight store); the pointwise noop (x + 0) turns -0 into +0, quietens NaNs
// and, on the bf16 adders, drops NaN payloads or flushes non-finite values to
// zero. The slice unit moves a whole block unchanged, so it carries every
// reset constant wherever the configuration offers it.
ComputeOp<BufferId> exact_copy(const hw::config::HwFeaturesStatic& features, bool single) {
  // Only when no slice feature is configured does this fall back to the pointwise noop, with the
  // precision effects described above.
  for (const auto& f : features.features)
    if (f == hw::config::HwFeature::slice()) {
      hw::instr::SliceOp whole;
      whole.single = single;
      return hw::instr::compute_op::Slice{whole};
    }
  return ComputeOp<BufferId>::noop(features, single);
}

std::vector<float> cell_state_layout(const nd::Array<float>& values) {
  // One value per four memory elements: the value, then three zeros.
  std::vector<float> out;
  // For example, values {1.5, -2} become {1.5, 0, 0, 0, -2, 0, 0, 0}, eight floats.
  out.reserve(4 * values.size());
  for (const float v : values.data()) out.insert(out.end(), {v, 0.0f, 0.0f, 0.0f});
  return out;
}

StateResetResult placed(std::expected<allocation::ConstantPlace, allocation::errors::CoreAllocationError> place,
                        ConstantRead& out) {
  // On failure the core allocation error is wrapped as a state-reset model error and `out` is left
  // as it was; on success `out` reads the whole constant.
  if (!place) return std::unexpected(allocation::StateResetModelError(std::move(place.error())));
  out = constant_read(*place);
  return {};
}

}  // namespace

ConstantRead constant_read(const allocation::ConstantPlace& place) {
  // The read starts at the constant's offset in its buffer, waits, and is tagged with place.size
  // entries; len equals the constant's size.
  return ConstantRead{InputRead<BufferId>::Tensor{place.buffer, Tag::absent(place.size), ReadMode::Offset{place.offset},
                                                  true, ReadCondition::Wait},
                      place.size};
}

ActivationPrecisionMap activation_precision_map(const Gir& gir) {
  ActivationPrecisionMap out;
  // Each activation id maps to the precision of its producing node's output. Nodes without an
  // activation id are skipped, and a later node with the same id overwrites an earlier one.
  for (auto [id, node] : gir.graph.iter()) {
    const std::optional<GirActivationId> a = node.layer.activation();
    if (!a) continue;
    out[*a] = node.output_features.expect_activation("nodes with an activation id should return an activation")
                  .precision();
  }
  return out;
}

StateResetResult reset_program_allocate_lstm_cell_constants(const Gir& gir, const hw::config::HwConfig& hw_config,
                                                            allocation::AllocationResult& allocation,
                                                            ResetProgramConstantAllocations& constants) {
  // Only cells with an initialisation get a constant; the others are loaded from zeros in
  // load_reset_cell_states. Each constant is placed in bf16 on the cell's core and keyed by (cell,
  // core).
  for (const auto& [cell, core] : allocation.cell_state_cores) {
    const nd::Array<float>* values = gir.cell_state_initialisations.get(cell);
    if (values == nullptr) continue;
    ConstantRead read;
    if (auto r = placed(allocation::activation_reset_alloc_const_buffer(allocation, hw_config, core,
                                                                         cell_state_layout(*values),
                                                                         ActivationPrecision::Bf16),
                        read);
        !r)
      return r;
    constants.lstm_cell_constants.emplace(std::pair(cell, std::size_t{core}), std::move(read));
  }
  return {};
}

StateResetResult reset_program_allocate_timestep_buffer_constants(const CachedGir& view,
                                                                  const hw::config::HwConfig& hw_config,
                                                                  const ActivationPrecisionMap& precisions,
                                                                  allocation::AllocationResult& allocation,
                                                                  ResetProgramConstantAllocations& constants) {
  const Gir& gir = view.gir();
  // Constants go into the allocation being walked, so each unit's entries
  // are copied out before any is placed.
  std::vector<const allocation::CoreAllocationResult*> units{&allocation.output_core_allocations};
  // Unit 0 is the output allocation and units 1 to num_cores are the cores. When two units name
  // the same (activation, timestep), the later unit's constant is the one kept.
  for (std::size_t k = 0; k < hw_config.num_cores; ++k) units.push_back(&base::at(allocation.core_allocations, k));
  for (std::size_t u = 0; u < units.size(); ++u) {
    std::vector<allocation::BufferInitialValue> timestep_entries;
    // Constant buffers are skipped, a scratchpad with initial values stops, and every other
    // buffer's entries are collected.
    for (const auto& [b, entries] : units[u]->buffer_initial_values) {
      const BufferType type = entry(units[u]->buffer_to_type, b, "buffer type");
      if (type.kind == BufferType::Kind::Constant) continue;
      if (type.kind == BufferType::Kind::Scratchpad) {
        if (!entries.empty()) base::stop("internal compiler error: scratchpad shouldn't have initial value");
        continue;
      }
      timestep_entries.insert(timestep_entries.end(), entries.begin(), entries.end());
    }
    for (const allocation::BufferInitialValue& e : timestep_entries) {
      // Zero-valued entries get no constant, so the refill reads zeros for them.
      if (e.values.kind == ActivationInitialValues::Kind::Zeros) continue;  // the refill sends zeros
      const Id* producer = view.activation_id_map().get(e.activation);
      // An activation with no producing node in the view gets no constant either, so it is also
      // refilled with zeros.
      if (producer == nullptr) continue;
      gir.graph.check_generation(*producer);
      const GirCore& placement = gir.graph[*producer].core;
      // The constant goes on the core that writes the activation: the producer's compute core, or
      // core 0 for an input node. The refill later runs from that core.
      std::size_t writer = 0;
      switch (placement.kind) {
        case GirCore::Kind::Compute: writer = placement.core_id; break;
        case GirCore::Kind::Input: writer = 0; break;
        case GirCore::Kind::Unneeded: base::stop("writer nodes must have a core");
        case GirCore::Kind::Unallocated: base::stop(std::string(ALL_NODES_ALLOCATED));
      }
      const ActivationPrecision p = entry(precisions, e.activation, "activation precision");
      ConstantRead read;
      if (auto r = placed(
              allocation::activation_reset_alloc_const_buffer(allocation, hw_config, writer, e.values.values, p), read);
          !r)
        return r;
      // A later entry for the same (activation, timestep) replaces the earlier record.
      constants.timestep_buffer_constants.insert_or_assign(std::pair(e.activation, e.timestep),
                                                           std::pair(writer, std::move(read)));
    }
  }
  return {};
}

StateResetResult reset_program_allocate_weight_constants(const Gir& gir, const hw::config::HwConfig& hw_config,
                                                         const data_sources::TagToSink& stateful_tensor_tag_to_sink_map,
                                                         allocation::AllocationResult& allocation,
                                                         ResetProgramConstantAllocations& constants) {
  const std::size_t b = hw_config.block_size;
  for (auto [id, node] : gir.graph.iter()) {
    // WeightWrite nodes are skipped; only nodes that use a weight are considered.
    if (node.layer.get_if<layers::WeightWrite>() != nullptr) continue;
    for (const GirWeightInfo* info : node.layer.weight_infos()) {
      switch (node.core.kind) {
        case GirCore::Kind::Compute: break;
        case GirCore::Kind::Unallocated: base::stop(std::string(ALL_NODES_ALLOCATED));
        default: base::stop("Expected weighted node to be compute core allocated node");
      }
      const std::size_t core = node.core.core_id;
      // A weight used by several nodes on one core gets its constants once, keyed by (weight,
      // core); the same weight on another core gets its own set.
      if (constants.weight_constants.contains({info->id, core})) continue;
      const weights::WeightSlot& slot = gir.weights.at(info->id);
      const auto* d = slot.as_dynamic();
      // Only dynamic weights go on; each must belong to a standard-mode MxV with a dynamic weight,
      // or the step stops.
      if (d == nullptr) continue;  // static weights are never rewritten
      const auto* m = node.layer.get_if<layers::MxV>();
      if (m == nullptr || m->mode.kind() != mxv::MxVMode::Kind::Standard || !m->mode.dynamic_weight())
        base::stopf("internal compiler error: found unexpected node with dynamic weight: {}",
                    node.layer.layer_type_name());
      base::assert_eq(d->block_size, b, "internal compiler error: dynamic weight block size");
      const nd::Array<float> values =
          dynamic_weight_initial_values(*m->mode.dynamic_weight(), gir, stateful_tensor_tag_to_sink_map, hw_config);
      base::assert_eq(values.shape(), nd::Shape{d->output_size, d->input_size},
                      "internal compiler error: dynamic weight initial values should have the weight's shape");

      // Row-wise weights split into output_size lines of input_size values, otherwise into
      // input_size lines of output_size values. For example, a 3x5 (output x input) weight gives 3
      // lines of 5 row-wise, or 5 lines of 3 column-wise.
      const bool row_wise = d->order == DynamicWeightOrder::RowWise;
      const std::size_t lines = row_wise ? d->output_size : d->input_size;
      const std::size_t length = row_wise ? d->input_size : d->output_size;
      std::vector<ConstantRead> reads;
      reads.reserve(lines);
      for (std::size_t i = 0; i < lines; ++i) {
        std::vector<float> line(length);
        bool zero = true;
        for (std::size_t j = 0; j < length; ++j) {
          line[j] = row_wise ? values.at({i, j}) : values.at({j, i});
          // +0 only: the zeros a line of zeros is read as are +0, so a -0
          // (or a NaN) keeps its line stored.
          zero = zero && std::bit_cast<std::uint32_t>(line[j]) == 0;
        }
        // An all +0 line is read as zeros, not stored, with ceil(length / b) blocks; for example,
        // length 5 with block 4 gives 2.
        if (zero) {
          reads.push_back(ConstantRead{InputRead<BufferId>::Zeros(), checked_ceil_div(length, b)});
          continue;
        }
        ConstantRead read;
        // Any other line is placed as a bf16 constant on the weight's core. A placement failure
        // returns at once, and the constants placed so far stay in the allocation.
        if (auto r = placed(allocation::activation_reset_alloc_const_buffer(allocation, hw_config, core, line,
                                                                             ActivationPrecision::Bf16),
                            read);
            !r)
          return r;
        reads.push_back(std::move(read));
      }
      // reads holds one entry per line in order, and add_reset_weight_instrs maps entry i to
      // weight line i.
      constants.weight_constants.emplace(std::pair(info->id, core), std::move(reads));
    }
  }
  return {};
}

void load_reset_cell_states(ProgramBuilder& builder, const Gir& gir, const accumulators::LstmPostOps& lstm_post_ops,
                            const allocation::AllocationResult& allocation,
                            const ResetProgramConstantAllocations& constants) {
  program::Program<BufferId>& program = builder.program;
  // Every allocated cell must have a row count here, or the step stops.
  const std::map<GirCellStateId, std::size_t> rows_of = cell_state_rows(gir, lstm_post_ops, builder.hw_config);
  program::PhaseInstructions<BufferId>& phase = reset_phase(program);
  for (const auto& [cell, core_index] : allocation.cell_state_cores) {
    const std::size_t k = core_index;
    const std::size_t rows = entry(rows_of, cell, "cell-state rows");
    // A cell without a constant is loaded from zeros.
    InputRead<BufferId> read = InputRead<BufferId>::Zeros();
    if (const auto c = constants.lstm_cell_constants.find({cell, k}); c != constants.lstm_cell_constants.end()) {
      // A recorded constant's length must equal the cell's row count.
      base::assert_eq(c->second.len, rows, "internal compiler error: a cell-state constant should fill its rows");
      read = c->second.read;
    }
    // The address comes from the builder's cell-state map, so each allocated cell must already
    // have been placed with find_or_add_cell_state.
    const auto& placed = base::at(builder.core_cell_states, k);
    const auto address = placed.find(cell);
    if (address == placed.end()) base::stop("Cell state id not found");
    // Each load uses the clamp index that find_or_add_clamp returns for the default ClampConfig on
    // the cell's core.
    const std::size_t clamp = program.find_or_add_clamp(k, hw::core::ClampConfig{});
    base::at(phase.core_instrs, k).push_back(make_lstm_cell_load_instr(rows, std::move(read), address->second, clamp));
  }
}

// Refills one timestep buffer of `unit` with its initial values, one instruction per (timestep,
// member activation). Each instruction runs on a writer core, which either writes back directly or
// sends to the unit, where a matching write stores the result.
void reset_program_timestep_buffer_reinit(const ResetProgramConstantAllocations& constants,
                                          const allocation::AllocationResult& allocation,
                                          const hw::config::HwConfig& hw_config, program::Program<BufferId>& program,
                                          Location unit, BufferId buffer) {
  const allocation::CoreAllocationResult& alloc = allocation.for_location(unit);
  const BufferType type = entry(alloc.buffer_to_type, buffer, "buffer type");
  if (type.kind != BufferType::Kind::Timestep) base::stop("only call on timestep buffer");
  const BufferWriterMode mode = entry(alloc.buffer_to_writer_mode, buffer, "writer mode");
  const std::vector<GirActivationId>& members = entry(alloc.buffer_activations, buffer, "buffer activations").first;
  program::PhaseInstructions<BufferId>& phase = reset_phase(program);

  std::size_t total = 0;
  // Timesteps run from type.n down to 1, and each timestep takes every member in buffer order. For
  // example, n = 2 with members a and b gives (a,2), (b,2), (a,1), (b,1).
  for (std::uint64_t t = type.n; t >= 1; --t) {
    for (const GirActivationId a : members) {
      const ActivationOutputFeatures& f = entry(alloc.activation_features_and_timesteps, a, "activation features").features;
      const bool single = f.precision() == ActivationPrecision::F32;
      // For example, 100 F32 elements take 200 memory elements, so with block size 64 they take
      // ceil(200/64) = 4 blocks.
      const std::size_t blocks = checked_ceil_div(f.num_elements * memory_elements(f.precision()), hw_config.block_size);
      // By default the unit's own core writes, or core 0 for the host. A constant moves the write
      // to the core it was placed on.
      std::size_t writer = unit.core().value_or(0);
      InputRead<BufferId> read = InputRead<BufferId>::Zeros();
      bool constant = false;
      if (const auto c = constants.timestep_buffer_constants.find({a, t}); c != constants.timestep_buffer_constants.end()) {
        writer = c->second.first;
        read = c->second.second.read;
        constant = true;
      }
      const std::size_t clamp = program.find_or_add_clamp(writer, hw::core::ClampConfig{});
      const bool writeback = mode == BufferWriterMode::Writeback;
      // A write-back buffer is written only by its own core, so the writer must be that core; a
      // host unit never matches and stops here.
      if (writeback && unit != Location::compute(writer))
        base::stop("internal compiler error: a write-back timestep buffer can only be refilled by its own core");

      CoreInstr<BufferId> refill;
      refill.len = blocks;
      refill.input = std::move(read);
      // Zeros come out of the noop as the +0 a fresh buffer holds.
      refill.compute_op = constant ? exact_copy(hw_config.features, single)
                                   : ComputeOp<BufferId>::noop(hw_config.features, single);
      refill.clamp = clamp;
      refill.output_tag = Tag::consecutive(a.value, 0, blocks);
      // For write-back the core writes the buffer itself. Otherwise the block is sent to the unit,
      // and the write below stores it.
      if (writeback) {
        refill.write_output = true;
        refill.output_tensor_id = buffer;
      } else {
        refill.destinations.push_back(unit);
      }
      base::at(phase.core_instrs, writer).push_back(std::move(refill));

      if (!writeback) {
        WriteInstr<BufferId> write;
        write.from = WriteFrom::compute(writer);
        write.len = blocks;
        write.write_tensor = true;
        write.tensor_id = buffer;
        // The write joins the unit's core write queue, or the host's output writes when the unit
        // has no core.
        if (const auto k = unit.core()) base::at(phase.write_instrs, *k).push_back(write);
        else phase.output_write_instrs.push_back(write);
      }
      total += blocks;
    }
  }
  // The blocks must add up to the buffer's required size. For example, two members of 3 blocks
  // over 2 timesteps need exactly 12.
  base::assert_eq(total, std::size_t{entry(alloc.buffer_required_sizes, buffer, "required size")},
                  "internal compiler error: a timestep buffer's refill should fill it exactly");
}

void add_reset_accumulator_instrs(program::Program<BufferId>& program,
                                  const accumulators::AccumulatorAllocation& accumulators,
                                  const hw::config::HwConfig& hw_config, bool generate_state_reset) {
  // Without a reset model no reset copies may be recorded; with one, each recorded accumulator
  // address is refilled from its reset address.
  if (!generate_state_reset) {
    for (const auto& reset : accumulators.core_accum_addr_to_reset_addr)
      base::check(reset.empty(), "internal compiler error: accumulator reset copies without a state-reset model");
    return;
  }
  program::PhaseInstructions<BufferId>& phase = reset_phase(program);
  for (std::size_t c = 0; c < accumulators.core_accum_addr_to_reset_addr.size(); ++c) {
    for (const auto& [address, reset] : accumulators.core_accum_addr_to_reset_addr[c]) {
      const auto& initial = base::at(accumulators.accum_initial_values, c);
      const auto values = initial.find(reset);
      // Each reset address must have initial values recorded on its core.
      if (values == initial.end()) base::stop("allocate_reset_accumulators should do this");
      // One block per block_size values; for example, 130 values in blocks of 64 give 3.
      const std::size_t n = checked_ceil_div(values->second.size(), hw_config.block_size);
      // Zeros through an identity product, starting from the copy and left in
      // the row that carries the state.
      hw::instr::compute_op::MxV copy;
      copy.identity = true;
      copy.accumulate_with = reset;
      copy.accumulate_into = address;
      copy.incr_accumulate_with = true;
      copy.incr_accumulate_into = true;
      CoreInstr<BufferId> instr;
      instr.len = n;
      instr.compute_op = copy;
      // Each copy uses the default clamp config's index on core c.
      instr.clamp = program.find_or_add_clamp(c, hw::core::ClampConfig{});
      instr.output_tag = Tag::absent(n);
      base::at(phase.core_instrs, c).push_back(std::move(instr));
    }
  }
}

// For each (weight, core) with constants, sends every line through the core and writes it into the
// weight store at the weight's placed start. The line count is rounded up to a multiple of b.
void add_reset_weight_instrs(ProgramBuilder& builder, const Gir& gir, const ResetProgramConstantAllocations& constants) {
  program::Program<BufferId>& program = builder.program;
  const hw::config::HwConfig& hw = builder.hw_config;
  const std::size_t b = hw.block_size;
  program::PhaseInstructions<BufferId>& phase = reset_phase(program);
  // Each core that received weight writes is recorded once, so it gets a single wait/signal pair
  // after all its writes.
  std::map<std::size_t, bool> cores;
  for (const auto& [key, reads] : constants.weight_constants) {
    const auto& [weight, c] = key;
    const auto* d = gir.weights.at(weight).as_dynamic();
    if (d == nullptr) base::stop("allocated reset weights for non-dynamic weight");
    base::assert_eq(d->block_size, b, "internal compiler error: dynamic weight block size");
    const bool row_wise = d->order == DynamicWeightOrder::RowWise;
    const std::size_t line_blocks = checked_ceil_div(row_wise ? d->input_size : d->output_size, b);
    // For example, with b = 4 a row-wise 3x5 weight gives line_blocks = ceil(5/4) = 2 and padded =
    // 4, so one extra zero line is written.
    const std::size_t padded = b * checked_ceil_div(row_wise ? d->output_size : d->input_size, b);
    base::check(reads.size() <= padded, "internal compiler error: more weight lines than the weight holds");
    // The weight must already be placed on core c in builder.core_weights, or the step stops.
    const auto placed_weight = base::at(builder.core_weights, c).find(weight);
    if (placed_weight == base::at(builder.core_weights, c).end())
      base::stopf("internal compiler error: {} has no place on core {}", weight.debug(), c);
    const std::size_t clamp = program.find_or_add_clamp(c, hw::core::ClampConfig{});
    for (std::size_t i = 0; i < padded; ++i) {
      // Lines past the recorded ones are zeroed too, so the whole padded area
      // of the weight is rewritten.
      const ConstantRead read = i < reads.size() ? reads[i] : ConstantRead{InputRead<BufferId>::Zeros(), line_blocks};
      // Every read, stored or zero, must be exactly one line of line_blocks blocks.
      base::assert_eq(read.len, line_blocks, "internal compiler error: a weight line read should be one line long");
      CoreInstr<BufferId> send;
      send.len = line_blocks;
      send.input = read.read;
      send.compute_op =
          read.read.is_zeros() ? ComputeOp<BufferId>::noop(hw.features, false) : exact_copy(hw.features, false);
      send.clamp = clamp;
      send.destinations.push_back(Location::compute(c));
      send.output_tag = Tag::absent(line_blocks);
      base::at(phase.core_instrs, c).push_back(std::move(send));

      WriteInstr<BufferId> write;
      write.from = WriteFrom::compute(c);
      write.len = line_blocks;
      write.write_weights = true;
      write.weight_addr = placed_weight->second.start_row + (i / b) * line_blocks;
      write.weight_line = static_cast<std::uint8_t>(i % b);
      write.line_is_row = row_wise;
      write.incr_weight_addr = true;
      base::at(phase.write_instrs, c).push_back(write);
    }
    cores[c] = true;
  }
  // Both sync instructions come after all of the core's sends and writes, because they are pushed
  // only once the loop over weights has finished.
  for (const auto& [c, unused] : cores) {
    // The write unit signals once the weights are written; the core waits.
    CoreInstr<BufferId> wait;
    wait.compute_op = ComputeOp<BufferId>::noop(hw.features, false);
    wait.clamp = program.find_or_add_clamp(c, hw::core::ClampConfig{});
    wait.output_tag = Tag::absent(1);
    wait.wait_sync = true;
    base::at(phase.core_instrs, c).push_back(std::move(wait));
    WriteInstr<BufferId> signal;
    signal.from = WriteFrom::Zeros;
    signal.signal_sync = true;
    base::at(phase.write_instrs, c).push_back(signal);
  }
}

namespace {

// Sizes of the reset model's single input and output, which share one shape and precision.
struct ResetIoSizes {
  std::size_t n = 0;       // values
  std::size_t padded = 0;  // values with the transfer padding
  std::size_t blocks = 0;
  bool single = false;
};

// The transfer unit l is lcm(block_size, io_size), halved for F32. n is padded to a multiple of l,
// and blocks counts the padded memory elements. For example, bf16 with n = 10, block 8 and io 12
// gives l = 24, padded = 24 and blocks = 3. F32 gives l = 12, padded = 12 and blocks = ceil(24/8)
// = 3.
ResetIoSizes reset_io_sizes(const hw::config::HwConfig& hw) {
  const program::IOMetadata& m = program::state_reset_model_io_metadata();
  ResetIoSizes s;
  s.n = std::accumulate(m.shape.begin(), m.shape.end(), std::size_t{1}, std::multiplies<>());
  s.single = m.precision == ActivationPrecision::F32;
  const std::size_t w = s.single ? 2 : 1;
  // A zero block size or io size gives l = 0, which the check below stops on.
  std::size_t l = (hw.block_size == 0 || hw.io_size == 0) ? 0 : std::lcm(hw.block_size, hw.io_size);
  if (s.single) {
    base::check(l % 2 == 0, "internal compiler error: the transfer unit of single-precision values should be even");
    l /= 2;
  }
  base::check(l != 0, "internal compiler error: the transfer unit should not be 0");
  s.padded = checked_ceil_div(s.n, l) * l;
  s.blocks = checked_ceil_div(s.padded * w, hw.block_size);
  return s;
}

}  // namespace

// Adds the host input slice of n values padded to s.padded. It also adds one input instruction
// that reads s.blocks blocks from BufferId{0} and moves the pointer by that same count.
void add_reset_model_input(program::Program<BufferId>& program, const hw::config::HwConfig& hw_config) {
  const ResetIoSizes s = reset_io_sizes(hw_config);
  program::PhaseInstructions<BufferId>& phase = reset_phase(program);
  phase.io_instrs.push_back(program::IOInstruction::Input(
      program::IOSlice{0, 0, s.n, s.padded, program::state_reset_model_io_metadata().precision}));
  hw::instr::InputInstr<BufferId> drop;
  drop.len = s.blocks;
  drop.read = advancing_read(BufferId{0}, s.blocks, s.blocks, ReadCondition::Wait);
  drop.tag = Tag::absent(s.blocks);
  drop.slice.single = s.single;
  phase.input_instrs.push_back(std::move(drop));
}

// Adds one last, to-host output instruction of s.blocks blocks, matched by a host output slice of
// the same padded size as the input.
void add_reset_model_output(program::Program<BufferId>& program, const hw::config::HwConfig& hw_config) {
  const ResetIoSizes s = reset_io_sizes(hw_config);
  program::PhaseInstructions<BufferId>& phase = reset_phase(program);
  hw::instr::OutputInstr<BufferId> done;
  done.len = s.blocks;
  done.slice.single = s.single;
  done.to_host = true;
  done.last = true;
  phase.output_instrs.push_back(std::move(done));
  phase.io_instrs.push_back(program::IOInstruction::Output(
      program::IOSlice{0, 0, s.n, s.padded, program::state_reset_model_io_metadata().precision}));
}

// First moves each timestep buffer's read pointer by its whole size with a forced one-block read:
// through an output instruction for the output unit, and through a noop for each core. Then it
// refills every timestep buffer, cores in order first and the output unit last.
void add_reset_timestep_buffer_instrs(program::Program<BufferId>& program,
                                      const ResetProgramConstantAllocations& constants,
                                      const allocation::AllocationResult& allocation,
                                      const hw::config::HwConfig& hw_config) {
  // A timestep buffer's size and single-precision flag, after its checks.
  auto checked = [](const allocation::CoreAllocationResult& alloc, BufferId b, std::uint64_t t) {
    const std::uint64_t size = entry(alloc.buffer_required_sizes, b, "required size");
    const std::uint64_t end = entry(alloc.buffer_initial_end_offsets, b, "initial end offset");
    // A buffer of t timesteps must be exactly t times its initial end offset; for example, 3
    // timesteps ending at 8 need a size of 24.
    base::assert_eq(t * end, size, "internal compiler error: a timestep buffer should hold its timesteps exactly");
    const auto& initial = entry(alloc.buffer_initial_values, b, "initial values");
    base::check(!initial.empty(), "internal compiler error: a timestep buffer should have initial values");
    // The precision flag comes from the first initial value, which must exist.
    return std::pair(std::size_t{size}, initial.front().precision == ActivationPrecision::F32);
  };
  program::PhaseInstructions<BufferId>& phase = reset_phase(program);
  const allocation::CoreAllocationResult& out = allocation.output_core_allocations;
  for (const auto& [b, type] : out.buffer_to_type) {
    if (type.kind != BufferType::Kind::Timestep) continue;
    const auto [size, single] = checked(out, b, type.n);
    hw::instr::OutputInstr<BufferId> advance;
    advance.len = 1;
    // The read takes one block but moves by the buffer's full size, and Force means it does not
    // wait on its condition.
    advance.read = advancing_read(b, 1, size, ReadCondition::Force);
    advance.slice.single = single;
    phase.output_instrs.push_back(std::move(advance));
  }
  for (std::size_t k = 0; k < hw_config.num_cores; ++k) {
    const allocation::CoreAllocationResult& alloc = base::at(allocation.core_allocations, k);
    for (const auto& [b, type] : alloc.buffer_to_type) {
      if (type.kind != BufferType::Kind::Timestep) continue;
      const auto [size, single] = checked(alloc, b, type.n);
      CoreInstr<BufferId> advance;
      advance.input = advancing_read(b, 1, size, ReadCondition::Force);
      advance.compute_op = ComputeOp<BufferId>::noop(hw_config.features, single);
      advance.clamp = program.find_or_add_clamp(k, hw::core::ClampConfig{});
      advance.output_tag = Tag::absent(1);
      base::at(phase.core_instrs, k).push_back(std::move(advance));
    }
  }
  // Each timestep buffer of the allocation is refilled for the given unit.
  auto refill = [&](const allocation::CoreAllocationResult& alloc, Location unit) {
    for (const auto& [b, type] : alloc.buffer_to_type)
      if (type.kind == BufferType::Kind::Timestep)
        reset_program_timestep_buffer_reinit(constants, allocation, hw_config, program, unit, b);
  };
  for (std::size_t k = 0; k < hw_config.num_cores; ++k)
    refill(base::at(allocation.core_allocations, k), Location::compute(k));
  refill(out, Location::Host);
}

}  // namespace quarn2_compiler_core::gir::instr_gen
