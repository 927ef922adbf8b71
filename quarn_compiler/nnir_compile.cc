// NNIR.to_program: a streaming network compiled for one configuration.
#include <fmt/format.h>

#include "quarn2_compiler_core/gir/compile/option_pools.h"
#include "quarn2_compiler_core/hw/vm/vm_limits.h"
#include "quarn2_compiler_core/nnir/compile/compile_driver.h"
#include "quarn_compiler/config.h"
#include "quarn_compiler/exceptions.h"
#include "quarn_compiler/interruptible.h"
#include "quarn_compiler/nnir_builder.h"
#include "quarn_compiler/nnir_compile.h"
#include "quarn_compiler/program.h"

namespace quarn_compiler::nnir {
namespace {

using py::keyword_only;
using py::optional;
using py::required;
namespace compile = quarn2_compiler_core::gir::compile;
using quarn2_compiler_core::gir::allocation::CompileError;

// Each default in this text matches the value used when the argument is omitted: 512 sparse
// entries, capacities 64 and 32, seeds [0], and quick_compile False, which read_compile_args turns
// into full checks.
constexpr const char* to_program_doc =
    "to_program(config: Config, name: Optional[str] = None, *, optimize_transforms: bool = True, "
    "allow_mixed_precision_fusion: bool = True, max_sparse_entries: int = 512, quick_compile: bool = False, "
    "output_buffer_capacity: int = 64, write_queue_capacity: int = 32, random_seeds: List[int] = [0], "
    "allow_unserializable: bool = False, generate_state_reset: bool = False) -> Program\n"
    "\n"
    "Compile a NNIR graph to a :class:`Program`.\n"
    "\n"
    "Note that the NNIR model given must be a streaming model.\n"
    "\n"
    "Args:\n"
    "    config: The hardware configuration to compile the program for\n"
    "    optimize_transforms: Whether to run the VM to decide whether to apply certain transformations or not\n"
    "    allow_dynamic_weights: Whether to allow matrix multiplications whose operands are both computed at\n"
    "        run time (neither is a constant). Some matrix multiplications need it even when one operand is\n"
    "        not constant.\n"
    "    allow_mixed_precision_fusion: Whether to allow the compiler to edit fp8 weights when fusing operations "
    "for optimisation\n"
    "    max_sparse_entries: The limit on entries of sparse MatMuls that do not operate on tensors in\n"
    "        channels-last memory format (see the documentation on memory formats). Raising it can make\n"
    "        compilation take longer.\n"
    "    quick_compile: Whether to skip some checks for a much shorter compile. The program may have a\n"
    "        higher latency, so leave it False unless compiling takes prohibitively long.\n"
    "    output_buffer_capacity: The size of the output buffer in the VM (only used when optimize_transforms is "
    "true)\n"
    "    write_queue_capacity: The size of the write queue in the VM (only used when optimize_transforms is true)\n"
    "    random_seeds: Random seeds for allocation. More seeds take longer, but make finding a valid\n"
    "        allocation more likely.\n"
    "    allow_unserializable: Whether to allow programs that cannot be saved as a .quarn program\n"
    "    generate_state_reset: If True, the program can reset the model's state on request. This takes extra\n"
    "        resources (a higher latency, or a model that no longer fits). Allowed on models without state,\n"
    "        where a reset does nothing.\n"
    "    name: The name of the program";


// Arguments bind by position: config is 0, name is 1, and the keyword-only ones are 2 to 11 in the
// order listed.
py::Ref to_program(PyObject* self, py::Args args) {
  static const py::Signature sig(
      "NNIR", "to_program",
      {required("config"), optional("name"), keyword_only("optimize_transforms"),
       keyword_only("allow_mixed_precision_fusion"), keyword_only("allow_dynamic_weights"),
       keyword_only("max_sparse_entries"), keyword_only("quick_compile"), keyword_only("output_buffer_capacity"),
       keyword_only("write_queue_capacity"), keyword_only("random_seeds"), keyword_only("allow_unserializable"),
       keyword_only("generate_state_reset")});
  py::Bound a = sig.bind(args);
  auto config = a.get<py::Shared<Config>>(0);
  auto name = a.get_or<std::optional<std::string>>(1, std::nullopt);
  // Positions 2 to 9 are read by the shared reader; 10 and 11 are read below, as they are specific
  // to this entry.
  CompileArgs c = read_compile_args(a);
  c.allow_unserializable = a.get_or<bool>(10, false);
  c.generate_state_reset = a.get_or<bool>(11, false);
  // The compile takes its network by value and consumes it, so a copy leaves this Python object's
  // graph intact for further building or another compile.
  core::NNIR copy = py::Shared<NNIR>(self)->nnir;
  // Passes an empty DebugInfo and nullptr as the prior info.
  CompiledNetwork compiled = compile_program_given_prior_allocations_with_debug(
      std::move(copy), *config, std::move(name), c, quarn2_compiler_core::nnir::DebugInfo{}, nullptr);
  return Program{std::move(compiled.program)}.to_python();
}

}  // namespace

// The steps run in order: configuration checks that raise ValueError, the options, an
// interruptible compile, and on failure a Python error chosen by its kind.
CompiledNetwork compile_program_given_prior_allocations_with_debug(core::NNIR network, const Config& config,
                                                                   std::optional<std::string> name,
                                                                   const CompileArgs& args,
                                                                   quarn2_compiler_core::nnir::DebugInfo debug,
                                                                   compile::PriorInfo prior) {
  // Refused before compiling, as the VMs the program is made for refuse
  // them: the compile times its candidates on one with these capacities.
  {
    namespace vm = quarn2_compiler_core::hw::vm;
    base::Result<void> ok = vm::check_compile_config(config.to_hw_config_or_raise());
    // The VM capacities are checked only when optimize_transforms is set, because only then is a
    // VM with those capacities used; a failing hardware check skips this one.
    if (ok && args.optimize_transforms)
      ok = vm::check_vm_options({args.output_buffer_capacity, args.write_queue_capacity});
    // Only the first failing check's message is reported.
    if (!ok) py::raise(PyExc_ValueError, ok.error().message());
  }
  // The default mode is a fixed naive allocation, carrying the state reset flag.
  quarn2_compiler_core::nnir::CompileOptions options{
      .mode = quarn2_compiler_core::nnir::FixedMode{compile::AllocationAlgorithm(compile::NaiveAlgorithm{}),
                                                    {args.generate_state_reset, {}}},
      .output_buffer_capacity = args.output_buffer_capacity,
      .write_queue_capacity = args.write_queue_capacity,
      .transform_options = {.max_sparse_entries = args.max_sparse_entries,
                            .allow_mixed_precision_fusion = args.allow_mixed_precision_fusion,
                            .allow_dynamic_weights = args.allow_dynamic_weights},
      .full_checks = args.full_checks,
      .allow_unserializable = args.allow_unserializable,
  };
  // With optimize_transforms the fixed mode is replaced by a pool built from the hardware's
  // defaults, using the caller's seeds and instruction generation options 0, 1 and 2.
  if (args.optimize_transforms) {
    auto pool = quarn2_compiler_core::nnir::VMRaceOptionsPool::default_for(config.to_hw_config_or_raise());
    pool.seeds = args.random_seeds;
    pool.instr_gen = quarn2_compiler_core::nnir::InstrGenOptionsPool{{0, 1, 2}, args.generate_state_reset};
    options.mode = std::move(pool);
  }
  // Kept before name is moved into the compile so the allocation message can still show it; a None
  // name shows as "(name: )".
  const std::string shown_name = name.value_or("");
  auto result = call_interruptible([&] {
    const auto hw = config.to_hw_config();
    // A hardware conversion failure is wrapped as a CompileError so it takes the same error path
    // as compile failures.
    if (!hw) return std::expected<CompiledNetwork, CompileError>(std::unexpected(CompileError(hw.error())));
    return quarn2_compiler_core::nnir::try_compile_given_prior_allocations_with_debug(
        std::move(network), *hw, std::move(name), options, std::move(debug), std::move(prior));
  });
  if (result) return std::move(*result);
  const CompileError& e = result.error();
  // Allocation failures raise the dedicated allocation error type rather than RuntimeError, with
  // the allocator's own display text after the name line.
  if (const auto* alloc = e.allocation_error()) {
    py::raise(allocation_error_type(), fmt::format("Failed to allocate NNIR (name: {})\n{}", shown_name, alloc->display()));
  }
  // An interrupt becomes the report "Compilation interrupted"; any other failure raises its own
  // report, and raise_py_err never returns, so nothing follows.
  raise_py_err(e.is_interrupt() ? base::Report("Compilation interrupted") : *e.other());
}

// The defaults here equal the struct's own, so an omitted argument and an unset field agree.
CompileArgs read_compile_args(const py::Bound& a) {
  CompileArgs c;
  c.optimize_transforms = a.get_or<bool>(2, true);
  c.allow_mixed_precision_fusion = a.get_or<bool>(3, true);
  c.allow_dynamic_weights = a.get_or<bool>(4, false);
  c.max_sparse_entries = a.get_or<std::uint64_t>(5, 512);
  // quick_compile is stored inverted: quick_compile=True gives full_checks false.
  c.full_checks = !a.get_or<bool>(6, false);
  c.output_buffer_capacity = a.get_or<std::uint64_t>(7, 64);
  c.write_queue_capacity = a.get_or<std::uint64_t>(8, 32);
  c.random_seeds = a.get_or<std::vector<std::uint64_t>>(9, {0});
  return c;
}

// Appended after the other families, just before the sentinel in create.
void append_compile_methods(std::vector<PyMethodDef>& methods) {
  methods.push_back(py::method<&to_program>("to_program", to_program_doc));
}

}  // namespace quarn_compiler::nnir
