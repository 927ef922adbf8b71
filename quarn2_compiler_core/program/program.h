// A compiled program as it lives in memory: per-core static contents, the
// output core's tensor descriptors, the setup phase, one phase per model, the
// initial data and the metadata. Generic over the tensor identifier: buffer
// ids while instruction generation builds it, descriptor indexes afterwards.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/report.h"
#include "base/stop.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/hw/core/core.h"
#include "quarn2_compiler_core/hw/instr/instr.h"
#include "quarn2_compiler_core/hw/vm/cycle_summary.h"
#include "quarn2_compiler_core/hw/vm/vm_options.h"
#include "quarn2_compiler_core/program/metadata.h"
#include "quarn2_compiler_core/program/phase.h"

namespace quarn2_compiler_core::program {

// One 16-bit memory element of the initial-data stream.
class InitialDataMemoryElem {
 public:
  enum class Kind : std::uint8_t {
    SingleUpper = 0,  // upper half of a single-precision value
    SingleLower = 1,  // lower half of a single-precision value
    Half = 2,         // a half-precision element given as an f32
    Word = 3,         // a plain word (Word(0) fills the stream up)
  };

  static InitialDataMemoryElem SingleUpper(std::uint16_t w) { return {Kind::SingleUpper, w, 0.0f}; }
  static InitialDataMemoryElem SingleLower(std::uint16_t w) { return {Kind::SingleLower, w, 0.0f}; }
  static InitialDataMemoryElem Half(float v) { return {Kind::Half, 0, v}; }
  static InitialDataMemoryElem Word(std::uint16_t w) { return {Kind::Word, w, 0.0f}; }

  Kind kind() const { return kind_; }
  // The word of every kind but Half.
  std::uint16_t word() const { return word_; }
  // The value of Half.
  float half() const { return half_; }

  friend bool operator==(const InitialDataMemoryElem&, const InitialDataMemoryElem&) = default;
  std::string debug() const;

 private:
  InitialDataMemoryElem(Kind kind, std::uint16_t word, float half) : kind_(kind), word_(word), half_(half) {}

  Kind kind_;
  std::uint16_t word_;
  float half_;
};

template <class T = hw::instr::TensorIndex>
struct Program {
  std::vector<hw::core::Core<T>> cores;  // one per compute core
  std::map<T, hw::core::TensorDescriptor> output_core_tensor_descriptors;
  PhaseInstructions<T> setup;
  std::vector<PhaseInstructions<T>> model_instructions;  // position = model index
  std::vector<InitialDataMemoryElem> initial_data;
  ProgramMetadata metadata;

  // Empty cores, a setup phase without the setup-done marker and one empty
  // model phase (without a model entry in the metadata).
  static Program create(const hw::config::HwConfig& hw) {
    Program p = empty(hw);
    p.setup = PhaseInstructions<T>::create(hw.num_cores);
    p.model_instructions.push_back(PhaseInstructions<T>::create(hw.num_cores));
    return p;
  }
  // Empty cores, a setup phase holding only the setup-done marker and no
  // models.
  static Program empty(const hw::config::HwConfig& hw) {
    return Program{std::vector<hw::core::Core<T>>(hw.num_cores), {}, PhaseInstructions<T>::empty_setup_phase(hw),
                   {}, {}, ProgramMetadata{ProgramMetadata::current_version(), hw, {}, {}}};
  }

  const hw::config::HwConfig& hw_config() const { return metadata.hw_config; }

  // The position of `clamp` in the core's clamp table, appended when no equal
  // entry is there.
  std::size_t find_or_add_clamp(std::size_t core, const hw::core::ClampConfig& clamp);

  // Appends the models of `sub_program` after this program's models, placing
  // its compute core k on this program's core `core_map[k]` and merging the
  // cores' static data and the setup phases; then sorts the models. On any
  // error this program is unchanged. A resource that would overflow is
  // reported with a `combining::AllocationError` payload, after which the
  // caller may retry with another mapping. Provided by the combining library.
  base::Result<void> append_program_mut(const std::vector<std::size_t>& core_map, const Program& sub_program);
  // Reorders the models (metadata and phase together) so that every compute
  // model comes before every state-reset model, keeping the order within each
  // kind and the state-reset indexes of the compute models.
  void sort_compute_models_first();

  // Every phase cut into instructions of at most `max_blocks` blocks.
  Program split_by_block(std::size_t max_blocks) && {
    setup = std::move(setup).split_by_block(max_blocks);
    for (auto& phase : model_instructions) phase = std::move(phase).split_by_block(max_blocks);
    return std::move(*this);
  }
  // Merges runs of instructions in the setup phase, then in every model phase.
  void combine_instrs_mut() {
    setup.combine_instrs_mut();
    for (auto& phase : model_instructions) phase.combine_instrs_mut();
  }

  // The core's compute instructions: setup phase first, then the model phases
  // in order.
  std::vector<std::reference_wrapper<hw::instr::CoreInstr<T>>> core_instrs_mut(std::size_t core);

  // Weight-store addresses written by write instructions of the core.
  std::unordered_set<std::size_t> dynamic_weight_addresses(std::size_t core) const;

  // One past the highest accumulator address holding a starting value that a
  // model phase only reads: the bias values.
  std::size_t bias_accumulator_address_space(std::size_t core) const;
  // One past the highest accumulator address read before a model phase
  // writes it: values that live beyond one pass of the phase.
  std::size_t non_ephemeral_accumulator_address_space(std::size_t core) const;
  // Accumulator addresses that only hold values produced and consumed within
  // a phase.
  std::size_t ephemeral_accumulator_address_space(std::size_t core) const;

  // Cycles of one inference of the model on the no-compute VM. Provided by
  // the VM library.
  base::Result<hw::vm::CycleSummary> cycle_summary_per_inference(std::size_t model_index,
                                                                 const hw::vm::VmOptions& vm_options,
                                                                 bool back_to_back) const;
  // The summary's last output cycle for spaced inferences, its last cycle for
  // back-to-back ones.
  base::Result<std::uint64_t> cycle_count_per_inference(std::size_t model_index, const hw::vm::VmOptions& vm_options,
                                                        bool back_to_back) const {
    const hw::vm::CycleSummary s = QTRY(cycle_summary_per_inference(model_index, vm_options, back_to_back));
    return back_to_back ? s.last_cycle : s.last_output;
  }

 private:
  // The MxV operations of the core in one model phase, with their lengths.
  template <class F>
  static void for_each_mxv(const PhaseInstructions<T>& phase, std::size_t core, F&& f) {
    for (const auto& instr : base::at(phase.core_instrs, core))
      if (const auto* m = instr.compute_op.template get_if<hw::instr::compute_op::MxV>()) f(*m, instr.len);
  }
};

// Defined with the VM engine, which builds a no-compute VM for the program.
template <>
base::Result<hw::vm::CycleSummary> Program<hw::instr::TensorIndex>::cycle_summary_per_inference(
    std::size_t model_index, const hw::vm::VmOptions& vm_options, bool back_to_back) const;

// Defined with the combining library.
template <>
base::Result<void> Program<hw::instr::TensorIndex>::append_program_mut(const std::vector<std::size_t>& core_map,
                                                                       const Program& sub_program);
template <>
void Program<hw::instr::TensorIndex>::sort_compute_models_first();

// The first entry with the same precision flag and bounds equal as floats (a
// NaN bound is never found).
inline std::optional<std::size_t> find_clamp(const std::vector<hw::core::ClampConfig>& clamps,
                                             const hw::core::ClampConfig& clamp) {
  for (std::size_t i = 0; i < clamps.size(); ++i)
    if (clamps[i].f32_bounds == clamp.f32_bounds && clamps[i].min == clamp.min && clamps[i].max == clamp.max)
      return i;
  return std::nullopt;
}

template <class T>
std::size_t Program<T>::find_or_add_clamp(std::size_t core, const hw::core::ClampConfig& clamp) {
  auto& clamps = base::at(cores, core).clamps;
  if (const auto found = find_clamp(clamps, clamp)) return *found;
  const std::size_t depth = hw_config().clamp_store_depth;
  if (!(clamps.size() < depth))
    base::stopf("assertion `left < right` failed: adding clamp would exceed clamp store depth on core {}\n  left: "
                "{}\n right: {}",
                core, clamps.size(), depth);
  clamps.push_back(clamp);
  return clamps.size() - 1;
}

template <class T>
std::vector<std::reference_wrapper<hw::instr::CoreInstr<T>>> Program<T>::core_instrs_mut(std::size_t core) {
  std::vector<std::reference_wrapper<hw::instr::CoreInstr<T>>> out;
  for (auto& instr : base::at(setup.core_instrs, core)) out.emplace_back(instr);
  for (auto& phase : model_instructions)
    for (auto& instr : base::at(phase.core_instrs, core)) out.emplace_back(instr);
  return out;
}

template <class T>
std::unordered_set<std::size_t> Program<T>::dynamic_weight_addresses(std::size_t core) const {
  std::unordered_set<std::size_t> addresses;
  auto collect = [&](const std::vector<hw::instr::WriteInstr<T>>& list) {
    for (const auto& instr : list)
      for (const auto& piece : hw::instr::WriteInstr<T>(instr).split_by_block(1))
        if (piece.write_weights) addresses.insert(piece.weight_addr);
  };
  collect(base::at(setup.write_instrs, core));
  for (const auto& phase : model_instructions) collect(base::at(phase.write_instrs, core));
  return addresses;
}

template <class T>
std::size_t Program<T>::bias_accumulator_address_space(std::size_t core) const {
  std::size_t space = 0;
  for (const auto& phase : model_instructions) {
    std::unordered_map<std::size_t, std::size_t> read_ends;  // start address -> end
    std::unordered_set<std::size_t> written_starts;
    for_each_mxv(phase, core, [&](const hw::instr::compute_op::MxV& m, std::size_t len) {
      if (m.accumulate_with) {
        const std::size_t a = *m.accumulate_with;
        const std::size_t end = a + (m.incr_accumulate_with ? len : 1);
        auto [it, fresh] = read_ends.emplace(a, end);
        if (!fresh) it->second = std::max(it->second, end);
      }
      if (m.accumulate_into) written_starts.insert(*m.accumulate_into);
    });
    for (const auto& [start, end] : read_ends)
      if (!written_starts.contains(start)) space = std::max(space, end);
  }
  return space;
}

template <class T>
std::size_t Program<T>::non_ephemeral_accumulator_address_space(std::size_t core) const {
  std::size_t space = 0;
  for (const auto& phase : model_instructions) {
    std::unordered_set<std::size_t> written;
    for_each_mxv(phase, core, [&](const hw::instr::compute_op::MxV& m, std::size_t len) {
      if (m.accumulate_with) {
        // Only the last address of a read range is tested.
        const std::size_t last = *m.accumulate_with + (m.incr_accumulate_with ? len - 1 : 0);
        if (!written.contains(last)) space = std::max(space, last + 1);
      }
      if (m.accumulate_into) {
        const std::size_t b = *m.accumulate_into;
        for (std::size_t i = 0; i < (m.incr_accumulate_into ? len : 1); ++i) written.insert(b + i);
      }
    });
  }
  return space;
}

template <class T>
std::size_t Program<T>::ephemeral_accumulator_address_space(std::size_t core) const {
  if (model_instructions.empty()) return 0;
  std::size_t used = 0;
  for (const auto& phase : model_instructions)
    for_each_mxv(phase, core, [&](const hw::instr::compute_op::MxV& m, std::size_t len) {
      if (m.accumulate_with) used = std::max(used, *m.accumulate_with + (m.incr_accumulate_with ? len : 1));
      if (m.accumulate_into) used = std::max(used, *m.accumulate_into + (m.incr_accumulate_into ? len : 1));
    });
  return used - non_ephemeral_accumulator_address_space(core);
}

}  // namespace quarn2_compiler_core::program
