/*
 * Turns initial values into initial-data stream elements and emits the setup-phase instructions
 * that put them in place. load_buffer_initial_values walks the output core's buffers with initial
 * values, then each compute core's. A buffer written over the network is streamed in through
 * load_initial_data. That function appends the padded elements to program.initial_data and adds,
 * in the same order, an input instruction reading them from stream buffer 0 and a host write into
 * the target buffer. A buffer its core writes back itself is zeroed by a compute instruction
 * instead, and accumulator initial values skip the stream and are appended straight to each core's
 * accumulator blocks.
 */
#include "quarn2_compiler_core/gir/instr_gen/initial_data.h"

#include <bit>
#include <cstdint>
#include <numeric>

#include "base/ceil_div.h"
#include "base/stop.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using hw::instr::InputRead;
using hw::instr::ReadCondition;
using hw::instr::ReadMode;
using hw::instr::tag::Tag;
using program::InitialDataMemoryElem;

using base::ceil_div;

// A Zeros set is expanded here to `count` values of 0.0f; any other kind is copied as it stands.
std::vector<float> values_of(const ActivationInitialValues& v) {
  return v.kind == ActivationInitialValues::Kind::Zeros ? std::vector<float>(v.count, 0.0f) : v.values;
}

// Reads `blocks` blocks of the initial-data stream.
InputRead<BufferId> stream_read(std::size_t blocks) {
  // Buffer 0 is the initial-data stream; the read carries absent tags and advances by `blocks`, so
  // successive reads consume the stream in the order their instructions are pushed.
  return InputRead<BufferId>::Tensor{BufferId{0}, Tag::absent(blocks), ReadMode::Advancing{blocks}, true,
                                     ReadCondition::Wait};
}

}  // namespace

std::vector<InitialDataMemoryElem> initial_values_to_single_precision_initial_data(const std::vector<float>& values) {
  std::vector<InitialDataMemoryElem> out;
  out.reserve(2 * values.size());
  for (const float x : values) {
    // Splits the IEEE-754 bit pattern into two 16-bit halves, low half first: 1.0f is 0x3F800000,
    // giving SingleLower(0x0000) then SingleUpper(0x3F80), so the output always holds two elements
    // per input value.
    const auto bits = std::bit_cast<std::uint32_t>(x);
    out.push_back(InitialDataMemoryElem::SingleLower(static_cast<std::uint16_t>(bits & 0xffff)));
    out.push_back(InitialDataMemoryElem::SingleUpper(static_cast<std::uint16_t>(bits >> 16)));
  }
  return out;
}

std::vector<InitialDataMemoryElem> initial_values_to_initial_data(const ActivationInitialValues& values, bool single) {
  const std::vector<float> v = values_of(values);
  // Single precision takes two stream elements per value, the half path below one; no block
  // padding is added at this stage.
  if (single) return initial_values_to_single_precision_initial_data(v);
  std::vector<InitialDataMemoryElem> out;
  out.reserve(v.size());
  for (const float x : v) out.push_back(InitialDataMemoryElem::Half(x));
  return out;
}

std::size_t load_initial_data(program::Program<BufferId>& program, const hw::config::HwConfig& hw_config,
                              const std::vector<InitialDataMemoryElem>& elements, hw::instr::Location target,
                              BufferId buffer, bool block_tags, GirActivationId tag_id, bool single) {
  const std::size_t b = hw_config.block_size;
  // Both sizes are used as divisors below (modulo and lcm), so a zero would make the padding
  // arithmetic meaningless.
  if (b == 0 || hw_config.io_size == 0) base::stop("internal compiler error: block_size and io_size should not be 0");
  const std::size_t l = std::lcm(b, hw_config.io_size);
  const std::size_t c = elements.size();
  // l is the smallest count that is both whole blocks and whole io transfers; p1 rounds the
  // element count up to whole blocks, and p2 then rounds that up to a multiple of l. With block 64
  // and io 128, 3 elements give p1 = 61, n = 64, p2 = 64 and blocks = 1; with io 64, 130 elements
  // give p1 = 62, n = 192, p2 = 0 and blocks = 3.
  const std::size_t p1 = (b - c % b) % b;
  const std::size_t n = c + p1;
  // n and l are both multiples of b, so p2 is too and p2 / b below is exact.
  const std::size_t p2 = (l - n % l) % l;
  const std::size_t blocks = n / b;

  hw::instr::SliceOp whole;
  whole.single = single;
  hw::instr::InputInstr<BufferId> deliver;
  deliver.len = blocks;
  deliver.read = stream_read(blocks);
  deliver.destinations.push_back(target);
  // With block tags the batch carries the activation's consecutive tags starting at 0 for `blocks`
  // blocks; without them it is delivered untagged.
  deliver.tag = block_tags ? Tag::consecutive(tag_id.value, 0, blocks) : Tag::absent(blocks);
  deliver.slice = whole;
  program.setup.input_instrs.push_back(std::move(deliver));
  // The transfer padding must still be read off the stream so that the next batch starts at its
  // own data; this instruction reads those p2 / b blocks with no destination, dropping them.
  if (p2 > 0) {
    hw::instr::InputInstr<BufferId> drop;
    drop.len = p2 / b;
    drop.read = stream_read(p2 / b);
    drop.tag = Tag::absent(p2 / b);
    drop.slice = whole;
    program.setup.input_instrs.push_back(std::move(drop));
  }
  // The zero words follow the real elements, matching the read order: first the n delivered blocks
  // (elements plus p1), then the p2 dropped ones.
  program.initial_data.insert(program.initial_data.end(), elements.begin(), elements.end());
  program.initial_data.insert(program.initial_data.end(), p1 + p2, InitialDataMemoryElem::Word(0));

  hw::instr::WriteInstr<BufferId> write;
  write.from = hw::instr::WriteFrom::Host;
  write.len = blocks;
  write.write_tensor = true;
  write.tensor_id = buffer;
  write.incr_weight_addr = true;
  // A target on a compute core puts the write in that core's setup write list; any other target,
  // such as the host location, puts it in the output write list.
  if (const auto core = target.core()) base::at(program.setup.write_instrs, *core).push_back(write);
  else program.setup.output_write_instrs.push_back(write);
  return blocks;
}

void store_accumulator_initial_values(program::Program<BufferId>& program,
                                      std::vector<std::map<std::size_t, nd::Array<float>>> values,
                                      const hw::config::HwConfig& hw_config) {
  // values is indexed by core number; a core with an empty map keeps its blocks untouched.
  for (std::size_t k = 0; k < values.size(); ++k) {
    std::vector<hw::core::AccumBlock>& blocks = base::at(program.cores, k).accum_blocks;
    for (auto& [address, v] : values[k]) {
      // The map visits addresses in ascending order and each insertion grows blocks, so every
      // address must equal the current size. A smaller one would overwrite and is checked first
      // for its own message; a larger one would leave a gap. E.g. 100 values at address 0 with
      // block 64 fill blocks 0 and 1, so the next address must be 2.
      base::check(!(address < blocks.size()),
                  "assertion failed: should not overwrite existing accumulator initial values");
      base::check(address == blocks.size(), "assertion failed: accumulator initial values should be stored densely");
      // v can be moved out because values was taken by value.
      const nd::Array<hw::core::AccumBlock> split = hw::core::AccumBlock::split_and_pad(std::move(v), hw_config.block_size);
      blocks.insert(blocks.end(), split.data().begin(), split.data().end());
    }
  }
}

void load_buffer_initial_values(program::Program<BufferId>& program, const allocation::AllocationResult& allocation,
                                const hw::config::HwConfig& hw_config) {
  using precision::ActivationPrecision;
  // Streams one entry into `b` at `target`; an F32 entry uses the two-elements-per-value encoding,
  // and the same flag is passed on for the slice.
  auto stream_in = [&](hw::instr::Location target, BufferId b, const allocation::BufferInitialValue& e) {
    const bool single = e.precision == ActivationPrecision::F32;
    // The state-reset model's constants belong to no activation of the
    // model (their ids stand outside the activation tables) and are only
    // ever read untagged, so they are delivered untagged.
    const allocation::CoreAllocationResult& unit = allocation.for_location(target);
    const auto type = unit.buffer_to_type.find(b);
    // A buffer with no recorded type does not count as a reset constant, so its entry is tagged.
    const bool reset_constant = type != unit.buffer_to_type.end() &&
                                type->second == allocation::buffers::BufferType::constant() &&
                                !unit.activation_to_buffer_id.contains(e.activation);
    const bool tagged = !reset_constant;
    load_initial_data(program, hw_config, initial_values_to_initial_data(e.values, single), target, b, tagged,
                      e.activation, single);
  };
  // The output core's entries come first, then each core in index order; the initial-data stream
  // and the setup input list follow this same order.
  for (const auto& [b, entries] : allocation.output_core_allocations.buffer_initial_values)
    for (const auto& e : entries) stream_in(hw::instr::Location::Host, b, e);

  for (std::size_t k = 0; k < hw_config.num_cores; ++k) {
    const allocation::CoreAllocationResult& core = base::at(allocation.core_allocations, k);
    for (const auto& [b, entries] : core.buffer_initial_values) {
      const auto mode = core.buffer_to_writer_mode.find(b);
      // Every buffer with initial values needs a writer mode; a missing one ends compilation.
      if (mode == core.buffer_to_writer_mode.end())
        base::stopf("internal compiler error: buffer {} with initial values has no writer mode", b.debug());
      for (const auto& e : entries) {
        // Noc buffers get their values over the stream; every other mode is handled as write-back
        // below.
        if (mode->second == allocation::buffers::BufferWriterMode::Noc) {
          stream_in(hw::instr::Location::compute(k), b, e);
          continue;
        }
        // A buffer the core writes back itself can only be zeroed.
        for (const float v : e.values.values)
          if (!(v == 0.0f))
            base::stopf("internal compiler error: write-back buffer {} should start as zeros", b.debug());
        const bool single = e.precision == ActivationPrecision::F32;
        base::check(hw_config.block_size != 0, "internal compiler error: block_size should not be 0");
        // Rows are the entry's memory elements in blocks, rounded up: 100 half values with block
        // 64 give 2; the same count in F32 is 200 elements and gives 4.
        const std::size_t rows = ceil_div(e.values.len() * (single ? 2 : 1), hw_config.block_size);
        hw::instr::CoreInstr<BufferId> zero;
        zero.len = rows;
        // The noop with a default clamp writes `rows` blocks into b, tagged with the activation's
        // consecutive tags so that readers find them as they would streamed data.
        zero.compute_op = hw::instr::ComputeOp<BufferId>::noop(hw_config.features, single);
        zero.clamp = program.find_or_add_clamp(k, hw::core::ClampConfig{});
        zero.write_output = true;
        zero.output_tensor_id = b;
        zero.output_tag = Tag::consecutive(e.activation.value, 0, rows);
        base::at(program.setup.core_instrs, k).push_back(std::move(zero));
      }
    }
  }
}

}  // namespace quarn2_compiler_core::gir::instr_gen
