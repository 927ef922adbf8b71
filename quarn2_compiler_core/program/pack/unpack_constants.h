// Reading constants back from a container: the per-core weights,
// accumulators, clamps, activation tables and tensor descriptors and the
// output core's descriptors, recognised by the memory region each write is
// aimed at; and the write-unit instruction memories. A container that breaks
// the rules the writer keeps stops the load with the failed check's message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/program/pack/kernel_image.h"
#include "zek_program/flat_program.h"

namespace quarn2_compiler_core::program::pack {

using zek_program::WriteView;
using zek_program::WriteViews;
// The two words of one instruction-RAM unit, the most significant block first.
using Unit = std::array<std::uint32_t, 2>;

struct UnpackedConstants {
  std::vector<Core> cores;  // one per compute core of the configuration
  TensorDescriptors output_core_tensor_descriptors;
};

UnpackedConstants unpack_constants(const hw::config::HwConfig& hw, WriteViews constants);

// Descriptor k for every word k whose row count (lower half) is not zero.
TensorDescriptors unpack_tensor_descriptors(std::span<const std::uint32_t> words);

// The setup list (the first `setup_count` units, fewer when the RAM holds
// fewer) and one list per (start, count) range of units.
std::pair<std::vector<WriteInstr>, std::vector<std::vector<WriteInstr>>> unpack_write_instrs(
    std::size_t setup_count, std::span<const std::pair<std::size_t, std::size_t>> ranges,
    std::span<const Unit> units);

}  // namespace quarn2_compiler_core::program::pack
