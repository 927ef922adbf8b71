// Reading instruction streams back from a container: each unit's control
// program gives its phase layout, its instruction-RAM writes give the
// instruction words, and the decoded instructions are cut into the setup
// phase and one phase per model.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/program/pack/unpack_constants.h"
#include "quarn2_compiler_core/program/phase.h"

namespace quarn2_compiler_core::program::pack {

// The most instructions a container may decode to, over all its units and
// phases. A control-program word streams up to 128 instructions from the
// RAM, so a container of a few megabytes could otherwise ask for tens of
// millions of instructions, and gigabytes to hold them. A compiled program
// stays far below this: the write units and the input and output cores
// hold every instruction in their RAM (at most 16384 each), and each
// compute-core instruction takes at least one cycle of every inference, so
// two million of them would be milliseconds per inference on a machine
// built for microseconds. At about 250 bytes per decoded instruction a
// program at the limit takes about half a gigabyte.
inline constexpr std::size_t MAX_DECODED_INSTRUCTIONS = std::size_t{1} << 21;

// The setup phase and the model phases (host transfers left empty). A
// container that decodes to more than MAX_DECODED_INSTRUCTIONS instructions
// is refused before any is decoded, naming the unit that crosses the limit. The
// number of model phases is the number of main phases of the input core's
// control program.
std::pair<PhaseInstructions<>, std::vector<PhaseInstructions<>>> unpack_core_instructions(
    const hw::config::HwConfig& hw, WriteViews instructions);

}  // namespace quarn2_compiler_core::program::pack
