// Identifiers of tensor-RAM buffers, the tensor identifiers instructions carry
// while instruction generation builds them.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <functional>
#include <string>

namespace quarn2_compiler_core::gir::allocation::buffers {

// One buffer in the tensor RAM of one core.
struct BufferId {
  std::size_t value = 0;

  friend bool operator==(BufferId, BufferId) = default;
  friend auto operator<=>(BufferId, BufferId) = default;

  // "BufferId(3)".
  std::string debug() const { return fmt::format("BufferId({})", value); }
};

}  // namespace quarn2_compiler_core::gir::allocation::buffers

template <>
struct std::hash<quarn2_compiler_core::gir::allocation::buffers::BufferId> {
  std::size_t operator()(quarn2_compiler_core::gir::allocation::buffers::BufferId b) const noexcept {
    return std::hash<std::size_t>{}(b.value);
  }
};
