/*
 * Runs internal consistency checks over a compiled program. Most of them stop on the first
 * violation, while check_tensor_descriptors returns an allocation error instead. Phases are
 * visited setup first and then each model, through for_each_phase. The checks cover tensors
 * written both by a write unit and by compute writeback, broadcast slices longer than one block,
 * per-model pointer balance for each tensor descriptor, tag lengths against instruction lengths,
 * and descriptor span and count limits. The pointer check keeps its totals in Counts maps keyed by
 * unit and tensor index, which add_read fills from advance_of.
 */
#include "quarn2_compiler_core/program/lints/lints.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/debug.h"
#include "base/stop.h"

namespace quarn2_compiler_core::program {

namespace {

namespace op = hw::instr::compute_op;
using TI = hw::instr::TensorIndex;

// The unit whose tensor a pointer count belongs to.
struct CoreKey {
  enum class Kind { Input, Compute, Output };
  Kind kind = Kind::Input;
  std::size_t core = 0;

  // The defaulted ordering lets CoreKey be part of the Counts map key.
  auto operator<=>(const CoreKey&) const = default;
  // "Input", "Output" or "Compute(2)".
  std::string debug() const {
    switch (kind) {
      case Kind::Input: return "Input";
      case Kind::Output: return "Output";
      case Kind::Compute: break;
    }
    return fmt::format("Compute({})", core);
  }
};

using Counts = std::map<std::pair<CoreKey, TI>, std::size_t>;

// Reads that name no tensor, such as zeros, and tensor reads whose mode is not advancing count as
// zero blocks.
std::size_t advance_of(const hw::instr::InputRead<TI>& read) {
  const auto* t = read.tensor();
  if (t == nullptr) return 0;
  const auto* a = t->read_mode.advancing();
  return a ? std::size_t{a->advance_amount} : 0;
}

void add_read(Counts& reads, CoreKey key, const hw::instr::InputRead<TI>& read) {
  // A read with no tensor id adds no key at all, so it cannot create a zero entry.
  if (const auto id = read.tensor_id()) reads[{key, *id}] += advance_of(read);
}

template <class F>
void for_each_phase(const Program<>& program, F&& f) {
  f(program.setup);
  for (const auto& phase : program.model_instructions) f(phase);
}

void check_tag(std::size_t num_blocks, const hw::instr::tag::Tag& tag, const char* which) {
  // The tag length must equal the instruction's len field, even when the number of blocks read or
  // output differs.
  base::assert_eq(num_blocks, tag.len(),
                  fmt::format("internal compiler error: {} tag length must match instruction size (not number of "
                              "blocks read/output)",
                              which));
}

void check_read_tag(std::size_t num_blocks, const hw::instr::InputRead<TI>& read) {
  if (const auto* t = read.tensor()) check_tag(num_blocks, t->tag, "input");
}

}  // namespace

// For each core, this first gathers every tensor id that the write unit writes across all phases.
// It then stops if any compute instruction on the same core writes its output to one of those
// tensors.
void check_tensor_lock_correctness(const Program<>& program) {
  for (std::size_t c = 0; c < program.hw_config().num_cores; ++c) {
    std::set<TI> written;
    for_each_phase(program, [&](const PhaseInstructions<>& phase) {
      for (const auto& w : base::at(phase.write_instrs, c))
        if (w.write_tensor) written.insert(w.tensor_id);
    });
    // If nothing was written through the write unit, the second scan is skipped.
    if (written.empty()) continue;
    for_each_phase(program, [&](const PhaseInstructions<>& phase) {
      for (const auto& i : base::at(phase.core_instrs, c))
        if (i.write_output && written.contains(i.output_tensor_id))
          base::stopf("internal compiler error: found tensor id {} written by NOC and writeback", i.output_tensor_id);
    });
  }
}

void assert_broadcast_slices_read_one_block(const Program<>& program) {
  // Only model phases are checked, not setup.
  for (const auto& phase : program.model_instructions) {
    for (const auto& list : phase.core_instrs)
      for (const auto& i : list)
        if (const auto* s = i.compute_op.get_if<op::Slice>(); s && s->slice.broadcast)
          base::assert_eq(i.len, std::size_t{1}, "broadcast slice reads one block");
    for (const auto& i : phase.input_instrs)
      if (i.slice.broadcast) base::assert_eq(i.len, std::size_t{1}, "broadcast slice reads one block");
  }
}

void assert_tensor_descriptor_read_write_pointers_advance_same_amount(const Program<>& program, std::size_t model) {
  const PhaseInstructions<>& phase = base::at(program.model_instructions, model);
  const std::size_t block_size = program.hw_config().block_size;
  Counts written, read;
  // The input and output units are each keyed as core 0.
  const CoreKey input{CoreKey::Kind::Input, 0}, output{CoreKey::Kind::Output, 0};

  for (const auto& io : phase.io_instrs) {
    if (!io.is_input()) continue;
    // The check sits inside the loop, so a zero block size stops only when an input I/O
    // instruction exists.
    if (block_size == 0) base::stop("attempt to divide by zero");
    const std::size_t m = precision::num_elements_to_num_memory_elements(io.slice.precision, io.slice.len);
    // The memory-element count is rounded up to blocks: 130 memory elements with block size 64 add
    // 3 blocks written to input tensor 0.
    written[{input, 0}] += (m + block_size - 1) / block_size;
  }
  for (std::size_t c = 0; c < phase.write_instrs.size(); ++c)
    for (const auto& w : phase.write_instrs[c])
      if (w.write_tensor) written[{{CoreKey::Kind::Compute, c}, w.tensor_id}] += w.len;
  for (std::size_t c = 0; c < phase.core_instrs.size(); ++c)
    for (const auto& i : phase.core_instrs[c]) {
      const CoreKey key{CoreKey::Kind::Compute, c};
      if (i.write_output)
        written[{key, i.output_tensor_id}] += i.output_tag.present();
      add_read(read, key, i.input);
      if (const auto* p = i.compute_op.get_if<op::Pointwise<TI>>()) add_read(read, key, p->second_input);
    }
  for (const auto& w : phase.output_write_instrs)
    if (w.write_tensor) written[{output, w.tensor_id}] += w.len;
  for (const auto& i : phase.input_instrs) add_read(read, input, i.read);
  for (const auto& i : phase.output_instrs) add_read(read, output, i.read);

  // Giving both maps the same keys makes a tensor written but never read, or read but never
  // written, compare against 0, and read.at cannot miss a key. Example from io_only with 130
  // inputs: input tensor 0 is written 3 blocks and read 2 + 1 = 3.
  for (const auto& [k, n] : written) read.try_emplace(k, 0);
  for (const auto& [k, n] : read) written.try_emplace(k, 0);
  for (const auto& [k, w] : written) {
    const std::size_t r = read.at(k);
    base::assert_eq(w, r,
                    fmt::format("tensor descriptor {} on core {} has its read pointer advanced {} blocks per "
                                "inference but has {} blocks written to it per inference",
                                k.second, k.first.debug(), r, w));
  }
}

void check_tag_lengths(const Program<>& program) {
  for_each_phase(program, [&](const PhaseInstructions<>& phase) {
    for (const auto& list : phase.core_instrs)
      for (const auto& i : list) {
        // Compute instructions must have output tags and any tensor-read tags matching their len.
        check_tag(i.len, i.output_tag, "output");
        check_read_tag(i.len, i.input);
        if (const auto* p = i.compute_op.get_if<op::Pointwise<TI>>()) check_read_tag(i.len, p->second_input);
      }
  });
  for_each_phase(program, [&](const PhaseInstructions<>& phase) {
    for (const auto& i : phase.input_instrs) {
      // Input instructions' own tags are reported with the "output" label.
      check_tag(i.len, i.tag, "output");
      check_read_tag(i.len, i.read);
    }
  });
  for_each_phase(program, [&](const PhaseInstructions<>& phase) {
    // Output instructions have no tag of their own, so only their read tags are checked.
    for (const auto& i : phase.output_instrs) check_read_tag(i.len, i.read);
  });
}

std::expected<void, gir::allocation::AllocationError> check_tensor_descriptors(
    std::size_t tensor_ram_depth, std::size_t tensor_descriptor_count,
    const std::map<hw::instr::TensorIndex, hw::core::TensorDescriptor>& descriptors) {
  if (!descriptors.empty()) {
    std::size_t end = 0;
    // The end is the highest start plus size over all descriptors. For example, start 100 and size
    // 50 give an end of 150, which fails against a depth of 128.
    for (const auto& [ix, d] : descriptors) end = std::max(end, std::size_t{d.start} + d.size);
    if (end > tensor_ram_depth)
      return std::unexpected(gir::allocation::AllocationError::CombiningTensorsError{});
  }
  // The span check runs first, so when both limits are exceeded the error is
  // CombiningTensorsError.
  if (descriptors.size() > tensor_descriptor_count)
    return std::unexpected(
        gir::allocation::AllocationError::InsufficientTensorDescriptors{tensor_descriptor_count, descriptors.size()});
  return {};
}

}  // namespace quarn2_compiler_core::program
