/*
 * Instantiates the VM for its three numeric modes and times one inference on a program. A
 * no-compute VM borrows the caller's program, which runs its setup and clears the counters. The
 * chosen model's main phase then runs on zero inputs into zero outputs, and the counters of that
 * one phase become the summary. The program's own cycle_summary_per_inference forwards here.
 */
#include "quarn2_compiler_core/hw/vm/vm.h"

namespace quarn2_compiler_core::hw::vm {

// Explicit instantiations matching the extern declarations in vm.h, so files that include it do
// not instantiate the class themselves.
template class VM<mode::NoComputeMode>;
template class VM<mode::F32Mode>;
template class VM<mode::BitAccurateMode>;

base::Result<CycleSummary> cycle_summary_per_inference(const program::Program<>& program, std::size_t model_index,
                                                       const VmOptions& options, bool back_to_back) {
  // Borrowing needs no copy here, since the program outlives vm, which ends with this call.
  auto vm =
      VM<mode::NoComputeMode>::create_borrowing(program, options.write_queue_capacity, options.output_buffer_capacity);
  const auto& models = program.metadata.models_metadata;
  if (model_index >= models.size())
    return base::errorf("Model index {} out of bounds for program with {} models", model_index, models.size());
  std::vector<mode::DynIO<mode::NoComputeMode>> inputs;
  for (const auto& in : models[model_index].inputs_metadata)
    inputs.push_back(mode::DynIO<mode::NoComputeMode>::zeros(in.precision, in.num_elements()));
  // The same steps as a flat run, with the caller's choice of held-back input.
  const auto& model = models[model_index];
  std::vector<mode::DynIO<mode::NoComputeMode>> outputs;
  for (const auto& o : model.outputs_metadata)
    outputs.push_back(mode::DynIO<mode::NoComputeMode>::zeros(o.precision, o.num_elements()));
  if (INTERRUPT_FLAG.load(std::memory_order_relaxed)) return base::error("VM interrupted");
  // With back_to_back false the host feed is held back until the first stall; see run_phase.
  vm.run_phase(Phase::main(model_index), inputs, outputs, back_to_back);
  return vm.cycle_summary();
}

}  // namespace quarn2_compiler_core::hw::vm

namespace quarn2_compiler_core::program {

template <>
base::Result<hw::vm::CycleSummary> Program<hw::instr::TensorIndex>::cycle_summary_per_inference(
    std::size_t model_index, const hw::vm::VmOptions& vm_options, bool back_to_back) const {
  return hw::vm::cycle_summary_per_inference(*this, model_index, vm_options, back_to_back);
}

}  // namespace quarn2_compiler_core::program
