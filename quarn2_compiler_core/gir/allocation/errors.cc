/*
 * Renders the allocation and compile errors as text in two forms: display() for messages to the
 * user, and debug() for a structured dump built with fmt or base::DebugStruct. Wrapping errors
 * call their inner error's display or debug, so a message is built from the outermost error
 * inward. Variant-based types dispatch either through chains of get_if or through std::visit with
 * if constexpr. A packing failure that names missing hardware features also gets one hint line per
 * feature, saying which network constructs need it.
 */
#include "quarn2_compiler_core/gir/allocation/errors.h"

#include <fmt/format.h>

#include <iterator>
#include <type_traits>

#include "base/debug.h"
#include "base/stop.h"

namespace quarn2_compiler_core::gir::allocation {
namespace errors {

std::string_view name(Resource r) {
  switch (r) {
    case Resource::TensorRAM: return "TensorRAM";
    case Resource::CellStateRAM: return "CellStateRAM";
    case Resource::WeightRAM: return "WeightRAM";
    case Resource::ClampStore: return "ClampStore";
  }
  // Reached only for a value outside the four named enumerators, for example one cast from an
  // integer; the message then shows an empty name.
  return "";
}

// Example: TensorRAM with limit 100, current 90 and increase 20 gives "TensorRAM cannot exceed
// limit of 100 (current value: 90, attempted increase: 20)"; debug() below lists the same fields
// in a different order.
std::string ResourceExceededError::display() const {
  return fmt::format("{} cannot exceed limit of {} (current value: {}, attempted increase: {})", name(resource),
                     limit, current, increase);
}

std::string ResourceExceededError::debug() const {
  // The doubled braces are fmt escapes for literal braces around the field list.
  return fmt::format("ResourceExceededError {{ resource: {}, current: {}, increase: {}, limit: {} }}", name(resource),
                     current, increase, limit);
}

std::string AccumulatorOverflowError::display() const {
  // This text ends with a newline, as the AllocationError texts below do; ResourceExceededError's
  // text does not.
  return fmt::format("Insufficient accumulator space: {} / {}\n", required, limit);
}

std::string AccumulatorOverflowError::debug() const {
  return base::DebugStruct("AccumulatorOverflowError").field("limit", limit).field("required", required).finish();
}

// Only the ResourceExceeded alternative carries a resource; every other alternative gives nullopt.
std::optional<Resource> CoreAllocationError::resource() const {
  if (const auto* r = get_if<ResourceExceeded>()) return r->error.resource;
  return std::nullopt;
}

std::string CoreAllocationError::display() const {
  if (const auto* r = get_if<ResourceExceeded>()) return r->error.display();
  if (const auto* d = get_if<InsufficientTensorDescriptors>())
    return fmt::format("Insufficient tensor descriptors: {} / {}", d->required, d->limit);
  // Any alternative other than the two checked above falls through to the same fixed word.
  return "Disallowed";
}

std::string CoreAllocationError::debug() const {
  if (const auto* r = get_if<ResourceExceeded>()) return fmt::format("ResourceExceeded({})", r->error.debug());
  if (const auto* d = get_if<InsufficientTensorDescriptors>())
    return base::DebugStruct("InsufficientTensorDescriptors")
        .field("limit", d->limit)
        .field("required", d->required)
        .finish();
  return "Disallowed";
}

}  // namespace errors

std::string StateResetModelError::display() const {
  // std::visit needs every alternative of v_ to provide display(); the inner text follows a fixed
  // prefix.
  const std::string inner = std::visit([](const auto& e) { return e.display(); }, v_);
  return "failed allocating extra resources required for the state reset program: " + inner;
}

std::string StateResetModelError::debug() const {
  // Anything that is not an AccumulatorOverflowError is taken to be a CoreAllocationError;
  // std::get throws std::bad_variant_access if v_ holds some other type.
  if (const auto* a = std::get_if<errors::AccumulatorOverflowError>(&v_))
    return fmt::format("AccumulatorOverflowError({})", a->debug());
  return fmt::format("CoreAllocationError({})", std::get<errors::CoreAllocationError>(v_).debug());
}

// Tries ResourceExceeded, then InsufficientOutputCoreRAM, and treats anything else as
// InsufficientTensorDescriptors.
std::string FinalizationError::debug() const {
  if (const auto* r = std::get_if<ResourceExceeded>(&v)) return fmt::format("ResourceExceeded({})", r->error.debug());
  if (const auto* o = std::get_if<InsufficientOutputCoreRAM>(&v))
    return base::DebugStruct("InsufficientOutputCoreRAM").field("limit", o->limit).field("required", o->required).finish();
  const auto& d = std::get<InsufficientTensorDescriptors>(v);
  return base::DebugStruct("InsufficientTensorDescriptors").field("limit", d.limit).field("required", d.required).finish();
}

std::string BusyAllocateError::display() const {
  // The errors are joined with a comma and a newline between them: errors A and B give "Allocation
  // error: \nA, \nB". With no errors, only the header line remains.
  std::string out = "Allocation error: \n";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += ", \n";
    out += errors[i].display();
  }
  return out;
}

std::string BusyAllocateError::debug() const { return fmt::format("BusyAllocateError({})", base::dbg(errors)); }

namespace {

// What in a network makes a compiled program need a feature: for a refusal
// to say what to change.
std::string_view users_of_feature(const hw::config::HwFeature& f) {
  using Kind = hw::config::HwFeature::Kind;
  // An empty string, returned for UnknownFeature and for any value outside the switch, makes the
  // caller add no hint for that feature.
  switch (f.kind()) {
    case Kind::Fp32PwFeature:
      return "f32 arithmetic and the conversions of f32 model inputs and outputs from and to bf16";
    case Kind::Fp8Feature: return "E4M3 (fp8) weights";
    case Kind::PwFeature: return "element-wise operations, compare-and-select and normalisations";
    case Kind::SliceFeature:
      return "slices, concatenations and broadcasts of computed values that do not start and end on a block boundary";
    case Kind::DynWeightsFeature: return "products with a matrix computed at run time (dynamic weights)";
    case Kind::UnknownFeature: return "";
  }
  return "";
}

// Each line of `text` (split at newlines, a carriage return before a newline
// dropped with it, no empty last line) as two blanks, the line and a newline.
void append_indented_lines(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The carriage return is removed only when a newline follows it, so a trailing '\r' on a final
    // unterminated line stays.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out += "  ";
    out += line;
    out += '\n';
    // Without a newline the rest of the text is the last line. Breaking here matters because npos
    // + 1 wraps to zero, and remove_prefix(0) would loop forever. Example: "a\r\nb" gives "  a\n
    // b\n", and "a\n" gives only "  a\n", since the loop ends on empty text.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::string compute_core_ram_text(const AllocationError::InsufficientComputeCoreRAM& e) {
  std::string out = "Insufficient RAM in compute cores\nCore resources used at failure:\n";
  // Cores are numbered by their index in core_allocations_at_failure; each header line is followed
  // by that core's usage, indented two blanks.
  for (std::size_t i = 0; i < e.core_allocations_at_failure.size(); ++i) {
    // The two per-core vectors are read at the same index, so resource_exceeded_per_core must be
    // at least as long; any extra entries in it are ignored.
    base::check(i < e.resource_exceeded_per_core.size(),
                "every compute core needs its reason in resource_exceeded_per_core");
    fmt::format_to(std::back_inserter(out), "Core {} - could not allocate {}:\n", i, e.resource_exceeded_per_core[i]);
    append_indented_lines(out, e.core_allocations_at_failure[i].display_against_config(e.config));
  }
  // The trailing two blanks indent the single line of required_extra_ram text that follows.
  out += "Remaining unallocated nodes require: \n  ";
  out += e.required_extra_ram.display_with_bytes(e.config);
  out += '\n';
  return out;
}

}  // namespace

std::string AllocationError::display() const {
  // if constexpr picks one branch per alternative at compile time. Any alternative not named in
  // the chain reaches the final else, which needs an err member offering display() and get_if.
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, InsufficientComputeCoreRAM>) {
          return compute_core_ram_text(e);
        } else if constexpr (std::is_same_v<E, InsufficientOutputCoreRAM>) {
          return fmt::format("Insufficient Tensor RAM in output core\nRequired tensor RAM: {} / {}\n",
                             e.required_tensor_ram, e.limit);
        } else if constexpr (std::is_same_v<E, InsufficientTensorDescriptors>) {
          return fmt::format("Insufficient Tensor descriptors\nTensor descriptors used: {} / {}\n",
                             e.required_tensor_descriptors, e.max_tensor_descriptors);
        } else if constexpr (std::is_same_v<E, AccumulatorOverflowError>) {
          return e.overflow_error.display();
        } else if constexpr (std::is_same_v<E, CombiningWeightsError>) {
          return "Weight RAM depth exceeded in combining\n";
        } else if constexpr (std::is_same_v<E, CombiningCellStateError>) {
          return "Cell State RAM depth exceeded in combining\n";
        } else if constexpr (std::is_same_v<E, CombiningTensorsError>) {
          return "Tensor RAM depth exceeded in combining\n";
        } else if constexpr (std::is_same_v<E, CombiningPafError>) {
          return "Activation function count exceeded in combining\n";
        } else if constexpr (std::is_same_v<E, BusyAllocError>) {
          return e.allocation_error.display() + "\n";
        } else if constexpr (std::is_same_v<E, FinalizeResourceExceeded>) {
          return fmt::format("Resource exceeded in finalization:\n{}\n", e.resource_exceeded.display());
        } else if constexpr (std::is_same_v<E, StateResetModelError>) {
          return fmt::format("Error when generating state reset program:\n{}\n", e.error.display());
        } else {
          std::string text = fmt::format(
              "Compiled program isn't serializable. You can still compile your program and use it in the VM by "
              "passing allow_unserializable = True to to_program, but you won't be able to save and run the "
              "resulting program: {}\n",
              e.err.display());
          // The template keyword is required because e's type depends on the generic lambda's
          // parameter. Only IncompatibleFeatures adds hints, one per feature with a known use. For
          // example, a missing Fp8Feature adds a line saying the configuration lacks it, which
          // E4M3 (fp8) weights need.
          if (const auto* missing = e.err.template get_if<program::pack::PackingError::IncompatibleFeatures>())
            for (const hw::config::HwFeature& f : missing->incompatible_features)
              if (const std::string_view uses = users_of_feature(f); !uses.empty())
                text += fmt::format("The configuration lacks \"{}\", which {} need.\n", f.name(), uses);
          return text;
        }
      },
      v_);
}

std::string AllocationError::debug() const {
  // Mirrors the dispatch in display(); the combining errors have no fields, so their debug text is
  // only the name.
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, InsufficientComputeCoreRAM>) {
          return base::DebugStruct("InsufficientComputeCoreRAM")
              .field("config", e.config)
              .field("core_allocations_at_failure", e.core_allocations_at_failure)
              .field("resource_exceeded_per_core", e.resource_exceeded_per_core)
              .field("required_extra_ram", e.required_extra_ram)
              .finish();
        } else if constexpr (std::is_same_v<E, InsufficientOutputCoreRAM>) {
          return base::DebugStruct("InsufficientOutputCoreRAM")
              .field("limit", e.limit)
              .field("required_tensor_ram", e.required_tensor_ram)
              .finish();
        } else if constexpr (std::is_same_v<E, InsufficientTensorDescriptors>) {
          return base::DebugStruct("InsufficientTensorDescriptors")
              .field("max_tensor_descriptors", e.max_tensor_descriptors)
              .field("required_tensor_descriptors", e.required_tensor_descriptors)
              .finish();
        } else if constexpr (std::is_same_v<E, AccumulatorOverflowError>) {
          return base::DebugStruct("AccumulatorOverflowError").field("overflow_error", e.overflow_error).finish();
        } else if constexpr (std::is_same_v<E, CombiningWeightsError>) {
          // These four alternatives carry no data worth dumping, so only their type name is
          // printed.
          return "CombiningWeightsError";
        } else if constexpr (std::is_same_v<E, CombiningCellStateError>) {
          return "CombiningCellStateError";
        } else if constexpr (std::is_same_v<E, CombiningTensorsError>) {
          return "CombiningTensorsError";
        } else if constexpr (std::is_same_v<E, CombiningPafError>) {
          return "CombiningPafError";
        } else if constexpr (std::is_same_v<E, BusyAllocError>) {
          return base::DebugStruct("BusyAllocError").field("allocation_error", e.allocation_error).finish();
        } else if constexpr (std::is_same_v<E, FinalizeResourceExceeded>) {
          return base::DebugStruct("FinalizeResourceExceeded").field("resource_exceeded", e.resource_exceeded).finish();
        } else if constexpr (std::is_same_v<E, StateResetModelError>) {
          return fmt::format("StateResetModelError({})", e.error.debug());
        } else {
          // The final else is labelled PackingFailed here; it is the same catch-all branch as in
          // display().
          return base::DebugStruct("PackingFailed").field("err", e.err).finish();
        }
      },
      v_);
}

std::string CompileError::display() const {
  // Checks an allocation error first, then an interrupt; otherwise other() is dereferenced, so it
  // must be non-null in that case.
  if (const auto* a = allocation_error()) return a->display();
  if (is_interrupt()) return "Compilation interrupted";
  return other()->message();
}

std::optional<std::string> CompileError::source() const {
  const base::Report* r = other();
  // A null report, or one whose chain has fewer than two entries, gives nullopt; otherwise the
  // result is the chain entry at index 1.
  if (r == nullptr || r->depth() < 2) return std::nullopt;
  return r->chain()[1];
}

std::string CompileError::debug() const {
  if (const auto* a = allocation_error()) return fmt::format("AllocationError({})", a->debug());
  if (is_interrupt()) return "Interrupt";
  // The '#' flag asks the report's fmt formatter for its alternate form, unlike display(), which
  // uses only message().
  return fmt::format("Other({:#})", *other());
}

}  // namespace quarn2_compiler_core::gir::allocation
