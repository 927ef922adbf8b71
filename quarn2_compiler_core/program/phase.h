// The instructions of one phase of a program (the setup phase, or one model's
// phase): per compute core its compute and write instructions, the host
// transfers, the input-core and output-core instructions and the output
// core's write instructions.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "base/stop.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/hw/instr/instr.h"
#include "quarn2_compiler_core/metrics.h"
#include "quarn2_compiler_core/precision.h"

namespace quarn2_compiler_core::program {

// One host transfer of values of one model input or output.
struct IOSlice {
  std::size_t io_index = 0;  // which model input (or output)
  std::size_t start = 0;     // first element of the flattened host tensor carried
  std::size_t end = 0;       // one past the last element carried
  std::size_t len = 0;       // values transferred; beyond end - start is padding
  precision::ActivationPrecision precision = precision::ActivationPrecision::Bf16;

  // Pieces of n values (the last one shorter), each data range cut at the
  // end of the real data.
  std::vector<IOSlice> split(std::size_t n) const;
  // The piece of at most n values at offset d (below len) of the transfer.
  IOSlice piece(std::size_t d, std::size_t n) const;

  friend bool operator==(const IOSlice&, const IOSlice&) = default;
  std::string debug() const;
};

struct IOInstruction {
  enum class Kind : std::uint8_t {
    Input = 0,   // host to accelerator: a model input
    Output = 1,  // accelerator to host: a model output
  };

  Kind kind = Kind::Input;
  IOSlice slice;

  static IOInstruction Input(IOSlice s) { return {Kind::Input, s}; }
  static IOInstruction Output(IOSlice s) { return {Kind::Output, s}; }
  bool is_input() const { return kind == Kind::Input; }

  friend bool operator==(const IOInstruction&, const IOInstruction&) = default;
  // "Input(IOSlice { .. })" or "Output(..)".
  std::string debug() const;
};

template <class T = hw::instr::TensorIndex>
struct PhaseInstructions {
  std::vector<std::vector<hw::instr::CoreInstr<T>>> core_instrs;   // one list per compute core
  std::vector<std::vector<hw::instr::WriteInstr<T>>> write_instrs;  // one list per compute core
  std::vector<IOInstruction> io_instrs;
  std::vector<hw::instr::InputInstr<T>> input_instrs;
  std::vector<hw::instr::OutputInstr<T>> output_instrs;
  std::vector<hw::instr::WriteInstr<T>> output_write_instrs;

  // An empty phase for `num_cores` compute cores.
  static PhaseInstructions create(std::size_t num_cores) {
    PhaseInstructions p;
    p.core_instrs.resize(num_cores);
    p.write_instrs.resize(num_cores);
    return p;
  }
  // An empty phase holding only the marker that ends the setup phase.
  static PhaseInstructions empty_setup_phase(const hw::config::HwConfig& hw) {
    PhaseInstructions p = create(hw.num_cores);
    p.input_instrs.push_back(hw::instr::InputInstr<T>::new_setup_done());
    return p;
  }

  // Every instruction cut into pieces of at most `max_blocks` blocks, in
  // place in its list; host transfers unchanged.
  PhaseInstructions split_by_block(std::size_t max_blocks) &&;
  // Merges runs of consecutive instructions in every list.
  void combine_instrs_mut();
  // Every tensor identifier replaced by f of it.
  template <class F>
  auto map_tensor_id(F&& f) && -> PhaseInstructions<std::invoke_result_t<F&, T>>;

  // Instructions counted one each.
  metrics::PhaseInstrCount instr_counts() const { return count(false); }
  // Compute, input-core and output-core instructions counted per block.
  metrics::PhaseInstrCount micro_instr_counts() const { return count(true); }

  friend bool operator==(const PhaseInstructions&, const PhaseInstructions&) = default;
  std::string debug() const {
    return base::DebugStruct("PhaseInstructions")
        .field("core_instrs", core_instrs)
        .field("write_instrs", write_instrs)
        .field("io_instrs", io_instrs)
        .field("input_instrs", input_instrs)
        .field("output_instrs", output_instrs)
        .field("output_write_instrs", output_write_instrs)
        .finish();
  }

 private:
  metrics::PhaseInstrCount count(bool per_block) const;
};

namespace detail {
template <class I>
void split_list(std::vector<I>& list, std::size_t max_blocks) {
  std::vector<I> out;
  out.reserve(list.size());
  for (I& instr : list)
    for (I& piece : std::move(instr).split_by_block(max_blocks)) out.push_back(std::move(piece));
  list = std::move(out);
}

template <class I, class F>
auto map_list(std::vector<I>&& list, F& f) {
  std::vector<decltype(hw::instr::map_tensor_id(std::move(list.front()), f))> out;
  out.reserve(list.size());
  for (I& instr : list) out.push_back(hw::instr::map_tensor_id(std::move(instr), f));
  return out;
}
}  // namespace detail

template <class T>
PhaseInstructions<T> PhaseInstructions<T>::split_by_block(std::size_t max_blocks) && {
  detail::split_list(input_instrs, max_blocks);
  for (auto& list : core_instrs) detail::split_list(list, max_blocks);
  detail::split_list(output_instrs, max_blocks);
  for (auto& list : write_instrs) detail::split_list(list, max_blocks);
  detail::split_list(output_write_instrs, max_blocks);
  return std::move(*this);
}

template <class T>
void PhaseInstructions<T>::combine_instrs_mut() {
  hw::instr::combine_instrs_mut(input_instrs);
  for (auto& list : core_instrs) hw::instr::combine_instrs_mut(list);
  for (auto& list : write_instrs) hw::instr::combine_instrs_mut(list);
  hw::instr::combine_instrs_mut(output_instrs);
  hw::instr::combine_instrs_mut(output_write_instrs);
}

template <class T>
template <class F>
auto PhaseInstructions<T>::map_tensor_id(F&& f) && -> PhaseInstructions<std::invoke_result_t<F&, T>> {
  PhaseInstructions<std::invoke_result_t<F&, T>> out;
  for (auto& list : core_instrs) out.core_instrs.push_back(detail::map_list(std::move(list), f));
  for (auto& list : write_instrs) out.write_instrs.push_back(detail::map_list(std::move(list), f));
  out.io_instrs = std::move(io_instrs);
  out.input_instrs = detail::map_list(std::move(input_instrs), f);
  out.output_instrs = detail::map_list(std::move(output_instrs), f);
  out.output_write_instrs = detail::map_list(std::move(output_write_instrs), f);
  return out;
}

template <class T>
metrics::PhaseInstrCount PhaseInstructions<T>::count(bool per_block) const {
  metrics::PhaseInstrCount c;
  for (const auto& list : core_instrs) {
    std::array<std::size_t, 6> counts{};
    for (const auto& instr : list) {
      std::size_t slot = instr.compute_op.index() + 1;  // Pointwise 2, ..., HalfToSingle 5
      if (const auto* m = instr.compute_op.template get_if<hw::instr::compute_op::MxV>())
        slot = m->lstm_inst ? 1 : 0;
      counts[slot] += per_block ? std::size_t{instr.len} : 1;
    }
    c.core_counts.push_back(counts);
  }
  for (const auto& list : write_instrs) c.write_counts.push_back({list.size()});
  c.io_count = io_instrs.size();
  for (const auto& i : input_instrs) c.input_count += per_block ? std::size_t{i.len} : 1;
  for (const auto& o : output_instrs) c.output_count += per_block ? std::size_t{o.len} : 1;
  c.output_write_count = output_write_instrs.size();
  return c;
}

}  // namespace quarn2_compiler_core::program
