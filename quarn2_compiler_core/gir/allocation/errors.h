// Why a node does not fit a core, why an allocation failed, and what a compile
// attempt returns. Their texts are what users read when a network does not fit,
// so every newline and blank in them is part of the contract.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/report.h"
#include "quarn2_compiler_core/gir/allocation/metrics.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/program/pack/packing_error.h"

namespace quarn2_compiler_core::gir::allocation::errors {

// The on-chip memory that ran out.
enum class Resource : std::uint8_t { TensorRAM = 0, CellStateRAM = 1, WeightRAM = 2, ClampStore = 3 };

// "TensorRAM", "CellStateRAM", "WeightRAM", "ClampStore".
std::string_view name(Resource r);

struct ResourceExceededError {
  Resource resource = Resource::TensorRAM;
  std::uint64_t current = 0;   // already in use on the core
  std::uint64_t increase = 0;  // what the refused step would add
  std::uint64_t limit = 0;     // the core's capacity

  // "{resource} cannot exceed limit of {limit} (current value: {current}, attempted increase: {increase})".
  std::string display() const;
  std::string debug() const;
  friend bool operator==(const ResourceExceededError&, const ResourceExceededError&) = default;
};

struct AccumulatorOverflowError {
  std::uint64_t limit = 0;
  std::uint64_t required = 0;

  // "Insufficient accumulator space: {required} / {limit}\n".
  std::string display() const;
  std::string debug() const;
  friend bool operator==(const AccumulatorOverflowError&, const AccumulatorOverflowError&) = default;
};

// Why one node cannot go on one particular core.
class CoreAllocationError {
 public:
  struct ResourceExceeded {
    ResourceExceededError error;
    friend bool operator==(const ResourceExceeded&, const ResourceExceeded&) = default;
  };
  struct InsufficientTensorDescriptors {
    std::uint64_t limit = 0;
    std::uint64_t required = 0;
    friend bool operator==(const InsufficientTensorDescriptors&, const InsufficientTensorDescriptors&) = default;
  };
  struct Disallowed {
    friend bool operator==(const Disallowed&, const Disallowed&) = default;
  };
  using Variant = std::variant<ResourceExceeded, InsufficientTensorDescriptors, Disallowed>;

  CoreAllocationError(ResourceExceededError e) : v_(ResourceExceeded{e}) {}  // NOLINT(google-explicit-constructor)
  CoreAllocationError(InsufficientTensorDescriptors e) : v_(e) {}            // NOLINT(google-explicit-constructor)
  CoreAllocationError(Disallowed e) : v_(e) {}                               // NOLINT(google-explicit-constructor)
  static CoreAllocationError disallowed() { return Disallowed{}; }

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }
  // The exhausted resource of a `ResourceExceeded`.
  std::optional<Resource> resource() const;

  // The resource error's text, "Insufficient tensor descriptors: {required} / {limit}" or "Disallowed".
  std::string display() const;
  std::string debug() const;
  friend bool operator==(const CoreAllocationError&, const CoreAllocationError&) = default;

 private:
  Variant v_;
};

}  // namespace quarn2_compiler_core::gir::allocation::errors

namespace quarn2_compiler_core::gir::allocation {

// Failure while reserving the extra resources of the state-reset program.
class StateResetModelError {
 public:
  using Variant = std::variant<errors::AccumulatorOverflowError, errors::CoreAllocationError>;
  StateResetModelError(errors::AccumulatorOverflowError e) : v_(e) {}       // NOLINT(google-explicit-constructor)
  StateResetModelError(errors::CoreAllocationError e) : v_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }

  // "failed allocating extra resources required for the state reset program: " and the inner text.
  std::string display() const;
  // "AccumulatorOverflowError(...)" or "CoreAllocationError(...)".
  std::string debug() const;
  friend bool operator==(const StateResetModelError&, const StateResetModelError&) = default;

 private:
  Variant v_;
};

// Failure of finalisation; its callers turn it into an `AllocationError`.
struct FinalizationError {
  struct ResourceExceeded {
    errors::ResourceExceededError error;
    friend bool operator==(const ResourceExceeded&, const ResourceExceeded&) = default;
  };
  struct InsufficientOutputCoreRAM {
    std::uint64_t limit = 0;     // the output core's depth, in rows
    std::uint64_t required = 0;  // the row at which a buffer's layout ends
    friend bool operator==(const InsufficientOutputCoreRAM&, const InsufficientOutputCoreRAM&) = default;
  };
  struct InsufficientTensorDescriptors {
    std::uint64_t limit = 0;
    std::uint64_t required = 0;
    friend bool operator==(const InsufficientTensorDescriptors&, const InsufficientTensorDescriptors&) = default;
  };
  std::variant<ResourceExceeded, InsufficientOutputCoreRAM, InsufficientTensorDescriptors> v;

  std::string debug() const;
  friend bool operator==(const FinalizationError&, const FinalizationError&) = default;
};

// The refusals of every compute core, in core order, for the node the busy
// scheduling loop could not place.
struct BusyAllocateError {
  std::vector<errors::CoreAllocationError> errors;

  // "Allocation error: \n" and the refusals joined by ", \n".
  std::string display() const;
  // "BusyAllocateError([...])".
  std::string debug() const;
  friend bool operator==(const BusyAllocateError&, const BusyAllocateError&) = default;
};

// The failure of a whole allocation, or of a later step that runs out of an
// on-chip resource.
class AllocationError {
 public:
  struct InsufficientComputeCoreRAM {
    hw::config::HwConfig config;
    std::vector<AllocationMetrics> core_allocations_at_failure;  // one per compute core
    std::vector<std::string> resource_exceeded_per_core;         // same length
    AllocationMetrics required_extra_ram;
  };
  struct InsufficientOutputCoreRAM {
    std::uint64_t limit = 0;
    std::uint64_t required_tensor_ram = 0;
  };
  struct InsufficientTensorDescriptors {
    std::uint64_t max_tensor_descriptors = 0;
    std::uint64_t required_tensor_descriptors = 0;
  };
  struct AccumulatorOverflowError {
    errors::AccumulatorOverflowError overflow_error;
  };
  struct CombiningWeightsError {};
  struct CombiningCellStateError {};
  struct CombiningTensorsError {};
  struct CombiningPafError {};
  struct BusyAllocError {
    BusyAllocateError allocation_error;
  };
  struct FinalizeResourceExceeded {
    errors::ResourceExceededError resource_exceeded;
  };
  struct StateResetModelError {
    allocation::StateResetModelError error;
  };
  struct PackingFailed {
    program::pack::PackingError err;
  };
  using Variant =
      std::variant<InsufficientComputeCoreRAM, InsufficientOutputCoreRAM, InsufficientTensorDescriptors,
                   AccumulatorOverflowError, CombiningWeightsError, CombiningCellStateError, CombiningTensorsError,
                   CombiningPafError, BusyAllocError, FinalizeResourceExceeded, StateResetModelError, PackingFailed>;

  template <class V>
    requires std::constructible_from<Variant, V&&>
  AllocationError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }

  // The user-visible text.
  std::string display() const;
  // The derived form, e.g. "InsufficientOutputCoreRAM { limit: 4096, required_tensor_ram: 5000 }".
  std::string debug() const;

 private:
  Variant v_;
};

// What a compile attempt returns: a lack of an on-chip resource, an
// interruption, or any other failure as an error report. Only moved.
class CompileError {
 public:
  struct Interrupt {};
  using Variant = std::variant<AllocationError, Interrupt, base::Report>;

  CompileError(AllocationError e) : v_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  CompileError(Interrupt e) : v_(e) {}                   // NOLINT(google-explicit-constructor)
  CompileError(base::Report r) : v_(std::move(r)) {}     // NOLINT(google-explicit-constructor)
  static CompileError interrupt() { return Interrupt{}; }
  CompileError(CompileError&&) = default;
  CompileError& operator=(CompileError&&) = default;
  CompileError(const CompileError&) = delete;
  CompileError& operator=(const CompileError&) = delete;

  const Variant& variant() const { return v_; }
  const AllocationError* allocation_error() const { return std::get_if<AllocationError>(&v_); }
  bool is_interrupt() const { return std::holds_alternative<Interrupt>(v_); }
  const base::Report* other() const { return std::get_if<base::Report>(&v_); }

  // The inner allocation text, "Compilation interrupted", or the report's message.
  std::string display() const;
  // The next cause in the chain: for `Other` the cause below the report's
  // message; nothing for the other variants.
  std::optional<std::string> source() const;
  // "AllocationError(...)", "Interrupt" or "Other(...)".
  std::string debug() const;

 private:
  Variant v_;
};

}  // namespace quarn2_compiler_core::gir::allocation

template <>
struct fmt::formatter<quarn2_compiler_core::gir::allocation::AllocationError> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const quarn2_compiler_core::gir::allocation::AllocationError& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
