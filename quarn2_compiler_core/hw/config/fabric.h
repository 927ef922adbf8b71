// The FPGA family of the accelerator; it fixes the kind of DSP blocks the
// arithmetic uses.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quarn2_compiler_core::hw::config {

enum class Fabric : std::uint8_t { Agilex = 0, Versal = 1, Ultrascale = 2 };

// The variant's name; both the display and the debug text.
constexpr std::string_view name(Fabric f) {
  switch (f) {
    case Fabric::Agilex: return "Agilex";
    case Fabric::Versal: return "Versal";
    case Fabric::Ultrascale: return "Ultrascale";
  }
  return "Agilex";
}

// Refusal of a text that names no fabric.
struct FabricParseError {
  std::string debug() const { return "FabricParseError"; }
  bool operator==(const FabricParseError&) const = default;
};

// Exactly "Agilex", "Versal" or "Ultrascale": case matters, no blanks.
constexpr std::expected<Fabric, FabricParseError> parse_fabric(std::string_view text) {
  if (text == "Agilex") return Fabric::Agilex;
  if (text == "Versal") return Fabric::Versal;
  if (text == "Ultrascale") return Fabric::Ultrascale;
  return std::unexpected(FabricParseError{});
}

}  // namespace quarn2_compiler_core::hw::config

template <>
struct fmt::formatter<quarn2_compiler_core::hw::config::Fabric> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quarn2_compiler_core::hw::config::Fabric f, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quarn2_compiler_core::hw::config::name(f), ctx);
  }
};
