// The one error type of turning an in-memory program into container
// contents, and the fit failure of instruction streams.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "memory_map/memory_map.h"
#include "quarn2_compiler_core/hw/config/features.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::program::pack {

// A program needs more of a resource than the configuration has.
struct ResourceExceedsConfigLimitErr {
  std::string resource;  // "core 2 program_size", "core 0 core_instrs_size", "Write instrs", ...
  std::size_t limit = 0;
  std::size_t required = 0;

  // "core 2 program_size (300) exceeds configured hardware maximum (256)".
  std::string display() const;
  std::string debug() const;
  friend bool operator==(const ResourceExceedsConfigLimitErr&, const ResourceExceedsConfigLimitErr&) = default;
};

class PackingError {
 public:
  struct ResourceExceedsArchitectureLimit {
    hw::config::HwConfigArchitectureCompatError err;
  };
  struct ResourceExceedsConfigLimit {
    ResourceExceedsConfigLimitErr err;
  };
  struct WriteDataError {
    std::string region;
    memory_map::WriteDataError err;
  };
  struct IncompatibleFeatures {
    hw::config::HwFeatures incompatible_features;
  };
  using Variant =
      std::variant<ResourceExceedsArchitectureLimit, ResourceExceedsConfigLimit, WriteDataError, IncompatibleFeatures>;

  PackingError(ResourceExceedsArchitectureLimit e) : v_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  PackingError(ResourceExceedsConfigLimit e) : v_(std::move(e)) {}        // NOLINT(google-explicit-constructor)
  PackingError(WriteDataError e) : v_(std::move(e)) {}                    // NOLINT(google-explicit-constructor)
  PackingError(IncompatibleFeatures e) : v_(std::move(e)) {}              // NOLINT(google-explicit-constructor)

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }

  std::string display() const;
  // "WriteDataError { region: \"initial data\", err: WriteDataError { .. } }" and the like.
  std::string debug() const;

 private:
  Variant v_;
};

}  // namespace quarn2_compiler_core::program::pack

template <>
struct fmt::formatter<quarn2_compiler_core::program::pack::PackingError> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const quarn2_compiler_core::program::pack::PackingError& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
