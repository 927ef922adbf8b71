// Reading instruction streams back from a container: each unit's control
// program gives its phase layout, its instruction-RAM writes give the
// instruction words, and the decoded instructions are cut into the setup
// phase and one phase per model.
#pragma once

#include <utility>
#include <vector>

#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/program/pack/unpack_constants.h"
#include "quarn2_compiler_core/program/phase.h"

namespace quarn2_compiler_core::program::pack {

// The setup phase and the model phases (host transfers left empty). The
// number of model phases is the number of main phases of the input core's
// control program.
std::pair<PhaseInstructions<>, std::vector<PhaseInstructions<>>> unpack_core_instructions(
    const hw::config::HwConfig& hw, const WriteDataField& instructions);

}  // namespace quarn2_compiler_core::program::pack
