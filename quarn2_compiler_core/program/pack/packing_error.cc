/*
 * Renders packing errors as text: display gives the user-facing message, and debug gives a
 * struct-like dump in which each variant's name wraps its fields.
 */
#include "quarn2_compiler_core/program/pack/packing_error.h"

#include <fmt/format.h>

#include "base/debug.h"

namespace quarn2_compiler_core::program::pack {

std::string ResourceExceedsConfigLimitErr::display() const {
  return fmt::format("{} ({}) exceeds configured hardware maximum ({})", resource, required, limit);
}

std::string ResourceExceedsConfigLimitErr::debug() const {
  // The fields appear as resource, limit, required, whereas display puts required before limit.
  return base::DebugStruct("ResourceExceedsConfigLimitErr")
      .field("resource", resource)
      .field("limit", limit)
      .field("required", required)
      .finish();
}

std::string PackingError::display() const {
  // The first three alternatives are tried in turn. Anything else must be IncompatibleFeatures,
  // the fourth and last alternative, so the final get_if cannot be null.
  if (const auto* e = get_if<ResourceExceedsArchitectureLimit>()) return e->err.display();
  if (const auto* e = get_if<ResourceExceedsConfigLimit>()) return e->err.display();
  if (const auto* e = get_if<WriteDataError>()) return fmt::format("{}: {}", e->region, e->err.display());
  return fmt::format("Incompatible features: {}", get_if<IncompatibleFeatures>()->incompatible_features.display());
}

std::string PackingError::debug() const {
  if (const auto* e = get_if<ResourceExceedsArchitectureLimit>())
    return base::DebugStruct("ResourceExceedsArchitectureLimit").field("err", e->err).finish();
  if (const auto* e = get_if<ResourceExceedsConfigLimit>())
    return base::DebugStruct("ResourceExceedsConfigLimit").field("err", e->err).finish();
  if (const auto* e = get_if<WriteDataError>())
    return base::DebugStruct("WriteDataError").field("region", e->region).field("err", e->err).finish();
  return base::DebugStruct("IncompatibleFeatures")
      .field("incompatible_features", get_if<IncompatibleFeatures>()->incompatible_features)
      .finish();
}

}  // namespace quarn2_compiler_core::program::pack
