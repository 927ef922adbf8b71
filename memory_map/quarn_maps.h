// The accelerator's three address spaces as constant memory maps ("Config",
// "Hps" and "Extended"), with the named paths to its cores, control
// processors, write units and program memories.
#pragma once

#include <cstdint>

#include "memory_map/memory_map.h"

namespace quarn2_compiler_core::hw::memory_map {

using ::memory_map::MM;
using ::memory_map::MMIndex;
using ::memory_map::MMRegion;

// Compute-core slots of the "Extended" map.
inline constexpr std::size_t MAX_CORES = 8;

// Roots of the three maps.
extern const MM CONFIG_MM;
extern const MM HPS_MM;
extern const MM EXTENDED_MM;

// A "Control" level: a control processor (or core control, or write unit)
// with its program memory.
struct RiscRegion {
  MMRegion region;

  // The first `program_size` words of its "Program" memory (65536 at most).
  MMRegion program(std::uint64_t program_size) const;
};

// The input core's "Core" level.
struct InputCoreRegion {
  MMRegion region;

  // Its RISC-V control processor: the first "Control" of "Other".
  RiscRegion risc_region() const;
};

// The output core's "Core" level.
struct OutputCoreRegion {
  MMRegion region;

  // The first "Control" of "Other".
  RiscRegion core_control_region() const;
  // The second "Control" of "Other".
  RiscRegion write_unit_region() const;
};

// The "Extended" map, 4-byte words.
struct QuarnExtendedMM {
  static constexpr std::uint8_t WORD_SHIFT = 2;

  // The "Core" level of compute core `core_ix` (below MAX_CORES).
  static MMRegion core_region(std::size_t core_ix);
  static InputCoreRegion input_core_region();
  static OutputCoreRegion output_core_region();
};

}  // namespace quarn2_compiler_core::hw::memory_map
