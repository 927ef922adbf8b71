// The FPGA family of the accelerator; it fixes the kind of DSP blocks the
// arithmetic uses.
#pragma once

#include <cstdint>

namespace quarn2_compiler_core::hw::config {

enum class Fabric : std::uint8_t { Agilex = 0, Versal = 1, Ultrascale = 2 };

}  // namespace quarn2_compiler_core::hw::config
