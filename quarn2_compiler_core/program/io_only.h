// A program that moves data through the accelerator's input and output paths
// and computes nothing, for testing host input and output in isolation: the
// compute cores hold no data and run no instructions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/program/program.h"

namespace quarn2_compiler_core::program {

// One model taking `input_values` bf16 values and giving `output_values`; its
// output only starts once all of the input is on the accelerator. The first
// output block is the last input block; the others are zeros.
Program<> io_only(const hw::config::HwConfig& config, std::optional<std::string> name, std::size_t input_values,
                  std::size_t output_values);

}  // namespace quarn2_compiler_core::program
