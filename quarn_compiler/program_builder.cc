/*
 * Implements the Python ProgramBuilder, which compiles models one at a time and later merges them
 * into one program. The constructor stores a Config and, if remember_allocations is true, an empty
 * record of placed weights. Each add_nnir compiles one NNIR for its listed cores and stores the
 * program with that core list. When allocations are remembered, it also updates the record so
 * later models keep their weights clear of earlier ones. to_program needs at least one add_nnir
 * first; it appends the stored programs in order to an empty program and raises an allocation
 * error with byte metrics if one cannot be placed.
 */
#include "quarn_compiler/program_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/allocation/busy_alloc/prior_info.h"
#include "quarn2_compiler_core/metrics.h"
#include "quarn2_compiler_core/program/combining/combining.h"
#include "quarn_compiler/exceptions.h"
#include "quarn_compiler/nnir.h"
#include "quarn_compiler/nnir_compile.h"
#include "quarn_compiler/program.h"

namespace quarn_compiler {

py::Ref ProgramBuilder::to_python() && { return py::wrap(std::move(*this)); }

namespace {

namespace core = quarn2_compiler_core;

constexpr const char* add_nnir_doc =
    "add_nnir(nnir: NNIR, name: Optional[str] = None, *, optimize_transforms: bool = True, "
    "allow_mixed_precision_fusion: bool = True, max_sparse_entries: int = 512, quick_compile: bool = False, "
    "output_buffer_capacity: int = 64, write_queue_capacity: int = 32, random_seeds: List[int] = [0], "
    "allow_unserializable: bool = False, core_indices: Optional[List[int]] = None, "
    "generate_state_reset: bool = False)\n"
    "\n"
    "Adds a model program compiled from an NNIR to the ProgramBuilder\n"
    "\n"
    "Args:\n"
    "    nnir: The NNIR to add\n"
    "    optimize_transforms: Whether to run the VM to decide whether to apply certain transformations or not\n"
    "    allow_dynamic_weights: Whether to allow matrix multiplications whose operands are both computed at\n"
    "        run time (neither is a constant). Some matrix multiplications need it even when one operand is\n"
    "        constant.\n"
    "    allow_mixed_precision_fusion: Whether to allow the compiler to edit fp8 weights when fusing operations "
    "for optimisation\n"
    "    max_sparse_entries: The limit on entries of sparse matrix multiplications that do not operate on\n"
    "        tensors in channels-last memory format. Raising it can make compilation long.\n"
    "    quick_compile: Whether to skip some compiler checks for a much shorter compile, possibly giving a\n"
    "        program with a higher latency. Leave it False unless compiling takes prohibitively long.\n"
    "    output_buffer_capacity: The size of the output buffer in the VM (only used if optimise_transforms is "
    "true)\n"
    "    write_queue_capacity: The size of the write queue in the VM (only used if optimise_transforms is true)\n"
    "    random_seeds: The random seeds tried during allocation. More seeds cost compile time and make a\n"
    "        valid allocation more likely.\n"
    "    allow_unserializable: Whether to allow programs that cannot be serialized to a \".quarn\" program\n"
    "    cores: The indices of the cores to allocate on. None means all cores.\n"
    "    generate_state_reset: If True, the program can reset the model's state on request. This takes extra\n"
    "        resources, so the model may get a higher latency or no longer fit. Allowed for models without\n"
    "        state, where resetting does nothing.\n"
    "    name: The name of the model";

// Without remember_allocations, prior_allocations stays null, so add_nnir neither restricts nor
// updates a record.
py::Ref construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  static const py::Signature sig("ProgramBuilder", "__new__",
                                 {py::required("config"), py::optional("remember_allocations")});
  py::Bound a = sig.bind(args, kwargs);
  auto config = a.get<py::Shared<Config>>(0);
  ProgramBuilder b{.config = *config, .programs = {}, .core_index_lists = {}, .prior_allocations = nullptr};
  b.remember_allocations = a.get_or<bool>(1, false);
  if (b.remember_allocations) {
    b.prior_allocations = std::make_shared<const core::gir::allocation::busy_alloc::PriorGirAllocationInfo>(
        core::gir::allocation::busy_alloc::PriorGirAllocationInfo::create(config->to_hw_config_or_raise()));
  }
  return std::move(b).to_python();
}

using PriorRecord = core::gir::allocation::busy_alloc::PriorGirAllocationInfo;

// The record as a model compiled on `cores` alone sees it: every weight
// placed so far (so its own weight ids keep clear of them), and as its core
// j the weights of core cores[j].
PriorRecord restricted_to(const PriorRecord& all, const std::vector<std::size_t>& cores) {
  // The weights are copied whole, but only the listed cores are copied, in list order. For
  // example, cores {2, 0} gives core_weights [all[2], all[0]].
  PriorRecord out{.weights = all.weights, .core_weights = {}};
  for (const std::size_t c : cores) out.core_weights.push_back(base::at(all.core_weights, c));
  return out;
}

// `all` after a model compiled on `cores` handed back `compiled`, the
// restricted record extended by its own weights.
PriorRecord updated_from(const PriorRecord& all, const std::vector<std::size_t>& cores, const PriorRecord& compiled) {
  // Cores not in the list keep their old entries from `all`. For cores {2, 0}, out[2] takes
  // compiled[0] and out[0] takes compiled[1].
  PriorRecord out{.weights = compiled.weights, .core_weights = all.core_weights};
  for (std::size_t j = 0; j < cores.size(); ++j) base::at(out.core_weights, cores[j]) = base::at(compiled.core_weights, j);
  return out;
}

// The positions used with `a` follow the order in `sig`, not the docstring: 10 is core_indices, 11
// allow_unserializable, 12 generate_state_reset. Reordering the signature breaks these reads.
py::Ref add_nnir(PyObject* self, py::Args args) {
  static const py::Signature sig(
      "ProgramBuilder", "add_nnir",
      {py::required("nnir"), py::optional("name"), py::keyword_only("optimize_transforms"),
       py::keyword_only("allow_mixed_precision_fusion"), py::keyword_only("allow_dynamic_weights"),
       py::keyword_only("max_sparse_entries"), py::keyword_only("quick_compile"),
       py::keyword_only("output_buffer_capacity"), py::keyword_only("write_queue_capacity"),
       py::keyword_only("random_seeds"), py::keyword_only("core_indices"),
       py::keyword_only("allow_unserializable"), py::keyword_only("generate_state_reset")});
  // Exclusive access to the builder is held for the whole compile, because programs,
  // core_index_lists and prior_allocations are all changed below.
  py::Exclusive<ProgramBuilder> builder(self);
  py::Bound a = sig.bind(args);
  auto network = a.get<py::Shared<nnir::NNIR>>(0);
  auto name = a.get_or<std::optional<std::string>>(1, std::nullopt);
  // read_compile_args fills the other compile options from the same bound arguments.
  nnir::CompileArgs c = nnir::read_compile_args(a);
  auto core_indices = a.get_or<std::optional<std::vector<std::uint64_t>>>(10, std::nullopt);
  c.allow_unserializable = a.get_or<bool>(11, false);
  c.generate_state_reset = a.get_or<bool>(12, false);

  Config compile_config = builder->config;
  std::vector<std::size_t> cores;
  const std::uint64_t n = builder->config.num_cores;
  // A given list must be non-empty, below num_cores and free of repeats. The compile then sees a
  // machine with exactly that many cores.
  if (core_indices) {
    if (core_indices->empty()) py::raise(PyExc_ValueError, "core_indices cannot be empty");
    for (const std::uint64_t i : *core_indices) {
      if (i >= n) py::raise(PyExc_ValueError, fmt::format("Config only has {} cores but core_indices contains indices >= {}", n, n));
    }
    // The set removes repeats, so a smaller size means an index appears twice.
    if (std::set<std::uint64_t>(core_indices->begin(), core_indices->end()).size() != core_indices->size())
      py::raise(PyExc_ValueError, "core_indices contains duplicate indices");
    compile_config.num_cores = core_indices->size();
    cores.assign(core_indices->begin(), core_indices->end());
  } else {
    // With no list, cores is 0..n-1, which makes the model's core j the same as real core j.
    for (std::size_t i = 0; i < n; ++i) cores.push_back(i);
  }

  // The model is compiled for a machine of as many cores as listed, so it
  // sees the weights of its own cores only: its core j is cores[j].
  core::gir::compile::PriorInfo prior = builder->prior_allocations;
  // With no list the cores map to themselves, so the full record is passed unchanged.
  if (prior && core_indices) prior = std::make_shared<const PriorRecord>(restricted_to(*prior, cores));
  nnir::CompiledNetwork compiled = nnir::compile_program_given_prior_allocations_with_debug(
      network->nnir, compile_config, std::move(name), c, core::nnir::DebugInfo{}, std::move(prior));
  // The record is updated only when allocations are remembered and the compile returned a new one.
  // A restricted compile must be merged back core by core, but an unrestricted one replaces the
  // record outright.
  if (builder->prior_allocations && compiled.updated_prior_allocation_info) {
    builder->prior_allocations =
        core_indices ? std::make_shared<const PriorRecord>(
                           updated_from(*builder->prior_allocations, cores, *compiled.updated_prior_allocation_info))
                     : std::move(compiled.updated_prior_allocation_info);
  }
  // Both vectors are pushed together so that index p in each refers to the same model.
  builder->programs.push_back(std::move(compiled.program));
  builder->core_index_lists.push_back(std::move(cores));
  return py::none();
}

// Every line of `text` indented by four spaces and ended by "\n".
std::string indented(const std::string& text) {
  // Each line's trailing '\r' is removed before its '\n', so "a\r\nb" becomes "    a\n    b\n". A
  // final '\n' adds no empty line, so "a\n" gives "    a\n", and empty text gives "".
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::size_t cut = end;
    if (!last && cut > start && text[cut - 1] == '\r') --cut;
    out += "    " + text.substr(start, cut - start) + "\n";
    start = end + 1;
  }
  return out;
}

// Uses the name of the program's first model if it has one, giving "\"net\" (index 3)"; otherwise
// it gives just "3".
std::string model_description(const core::program::Program<>& program, std::size_t index) {
  const auto& models = program.metadata.models_metadata;
  if (!models.empty() && models[0].name) return fmt::format("\"{}\" (index {})", *models[0].name, index);
  return fmt::format("{}", index);
}

// Each stored program is tried on its core list and then on each left rotation of that list, up to
// one try per core. For {0,1,2}, the tries are {0,1,2}, {1,2,0} and {2,0,1}.
py::Ref builder_to_program(PyObject* self, py::Args args) {
  static const py::Signature sig("ProgramBuilder", "to_program", {});
  py::Shared<ProgramBuilder> builder(self);
  sig.bind(args);
  if (builder->programs.empty())
    py::raise(PyExc_ValueError, "Cannot build a program with 0 models. Add NNIRs with add_nnir first.");
  auto combined = core::program::Program<>::empty(builder->config.to_hw_config_or_raise());
  for (std::size_t p = 0; p < builder->programs.size(); ++p) {
    // This is a copy, so rotating it leaves the stored list alone, and every call starts from the
    // order given to add_nnir.
    std::vector<std::size_t> cores = builder->core_index_lists[p];
    bool placed = false;
    for (std::size_t attempt = 0; attempt < cores.size() && !placed; ++attempt) {
      auto appended = combined.append_program_mut(cores, builder->programs[p]);
      // Only an AllocationError leads to the next rotation. Any other error is raised right away
      // as a Python exception.
      if (appended) {
        placed = true;
      } else if (appended.error().payload<core::program::combining::AllocationError>() != nullptr) {
        // The model does not fit this way round: try the next rotation.
        std::rotate(cores.begin(), cores.begin() + 1, cores.end());
      } else {
        nnir::raise_py_err(std::move(appended.error()));
      }
    }
    if (placed) continue;
    // m is the number of models already in the combined program. It sets the range of placed
    // models and also serves as the failing model's index.
    const std::size_t m = combined.metadata.models_metadata.size();
    std::string text = "Allocation failed in to_program - could not find a configuration where all NNIRs fit\n";
    if (m > 0) {
      text += fmt::format("Successful allocation on models 0 to {} (inclusive):\n", m - 1);
      text += indented(core::metrics::Bytes::metrics_from_program(combined).display());
    } else {
      text += "No model was allocated before it.\n";
    }
    text += fmt::format("Failed to allocate model {}:\n", model_description(builder->programs[p], m));
    text += indented(core::metrics::Bytes::metrics_from_program(builder->programs[p]).display());
    py::raise(allocation_error_type(), text);
  }
  // Models stay in the order they were added.
  return Program{std::move(combined)}.to_python();
}

py::Ref builder_config(PyObject* self) {
  py::Shared<ProgramBuilder> builder(self);
  return Config{builder->config}.to_python();
}

// Every read builds a new list, copying each stored program into a new Program wrapper.
py::Ref builder_programs(PyObject* self) {
  py::Shared<ProgramBuilder> builder(self);
  py::Ref list = py::own(PyList_New(0));
  for (const auto& p : builder->programs) {
    py::Ref item = Program{p}.to_python();
    if (PyList_Append(list.get(), item.get()) < 0) py::throw_error();
  }
  return list;
}

// A null setter makes the attribute read-only in Python, so assigning to it raises AttributeError.
template <py::GetterBody G>
PyGetSetDef read_only(const char* name) {
  return {name, &py::getter_entry<G>, nullptr, "", nullptr};
}

}  // namespace
}  // namespace quarn_compiler

namespace quarn_compiler::py {

PyTypeObject* PythonClass<ProgramBuilder>::create() {
  // These arrays are static because the type object keeps pointers to them. Each array ends with
  // the all-null entry that CPython requires.
  static PyMethodDef methods[] = {
      method<&add_nnir>("add_nnir", add_nnir_doc),
      method<&builder_to_program>("to_program", "Builds a program from the internal NNIRs"),
      {nullptr, nullptr, 0, nullptr},
  };
  static PyGetSetDef getset[] = {
      read_only<&builder_config>("config"),
      read_only<&builder_programs>("programs"),
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  // Python construction calls construct through new_entry.
  return make_type<ProgramBuilder>({
      .name = "ProgramBuilder",
      .doc = nullptr,
      .methods = methods,
      .getset = getset,
      .slots = {{Py_tp_new, reinterpret_cast<void*>(&new_entry<construct>)}},
  });
}

}  // namespace quarn_compiler::py
