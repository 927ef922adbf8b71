// Scheduling targets: the units a GIR node can be scheduled on.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quarn2_compiler_core::gir::allocation::schedule {

class Core {
 public:
  // Declaration order of the variants.
  enum class Kind : std::uint8_t { Compute = 0, Input = 1, Output = 2 };

  static Core compute(std::size_t core_id) { return Core(Kind::Compute, core_id); }
  static Core input() { return Core(Kind::Input, 0); }
  static Core output() { return Core(Kind::Output, 0); }

  Kind kind() const { return kind_; }
  bool is_compute() const { return kind_ == Kind::Compute; }
  // The compute core's id; only meaningful for `Compute`.
  std::size_t core_id() const { return core_id_; }

  friend bool operator==(const Core&, const Core&) = default;
  friend auto operator<=>(const Core&, const Core&) = default;

  // "Compute(2)", "Input", "Output".
  std::string debug() const {
    switch (kind_) {
      case Kind::Compute: return fmt::format("Compute({})", core_id_);
      case Kind::Input: return "Input";
      case Kind::Output: return "Output";
    }
    return {};
  }

 private:
  Core(Kind kind, std::size_t core_id) : kind_(kind), core_id_(core_id) {}

  Kind kind_;
  std::size_t core_id_;
};

// Slots of a dense map: Input 0, Output 1, compute core c at c + 2.
inline std::size_t dense_index(const Core& c) {
  switch (c.kind()) {
    case Core::Kind::Input: return 0;
    case Core::Kind::Output: return 1;
    case Core::Kind::Compute: return c.core_id() + 2;
  }
  return 0;
}

}  // namespace quarn2_compiler_core::gir::allocation::schedule
