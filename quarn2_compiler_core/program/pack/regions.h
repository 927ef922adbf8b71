// The regions of the extended memory map that a saved program writes: per
// compute core its weights, accumulators, tensor descriptors, clamp banks,
// activation tables and two control blocks (the core's own and its write
// unit's), the same blocks of the input and output cores, and the input link
// that receives the initial data. Addresses count 32-bit words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "memory_map/quarn_maps.h"

namespace quarn2_compiler_core::program::pack::regions {

using memory_map::MMIndex;
using memory_map::MMRegion;
using hw::memory_map::RiscRegion;
using QuarnMM = hw::memory_map::QuarnExtendedMM;

inline MMIndex sub(std::uint64_t mm_ix, std::uint64_t repeated_ix = 0) { return MMIndex{mm_ix, repeated_ix}; }

// "Core" / "Other" of compute core c.
inline MMRegion core_other(std::size_t c) { return QuarnMM::core_region(c).index(sub(1)); }
// "MatrixVector" of compute core c, and one row of one of its blocks.
inline MMRegion weights(std::size_t c) { return QuarnMM::core_region(c).index(sub(0)); }
inline MMRegion weight_row(std::size_t c, std::size_t block, std::size_t row) {
  return weights(c).index(sub(0, block)).index(sub(0, row));
}
inline MMRegion bias(std::size_t c) { return core_other(c).index(sub(0)); }
inline MMRegion bias_row(std::size_t c, std::size_t row) { return bias(c).index(sub(0, row)); }
inline MMRegion tensor_descriptors(std::size_t c) { return core_other(c).index(sub(1)); }
inline MMRegion clamp_mins(std::size_t c) { return core_other(c).index(sub(2)).index(sub(0)); }
inline MMRegion clamp_maxes(std::size_t c) { return core_other(c).index(sub(2)).index(sub(1)); }
// The 8-word configuration window and the 2048-word entry window of
// activation-table slot p.
inline MMRegion paf_config(std::size_t c, std::size_t p) {
  return core_other(c).index(sub(5)).index(sub(0)).word_offset(8 * p).stricter_size(8);
}
inline MMRegion paf_lut(std::size_t c, std::size_t p) {
  return core_other(c).index(sub(5)).index(sub(1)).word_offset(2048 * p).stricter_size(2048);
}
// The first "Control" (the unit's own stream) and the second (its write unit).
inline RiscRegion core_control(std::size_t c) { return RiscRegion{core_other(c).index(sub(3))}; }
inline RiscRegion core_write_control(std::size_t c) { return RiscRegion{core_other(c).index(sub(4))}; }

inline RiscRegion input_core_control() { return QuarnMM::input_core_region().risc_region(); }
inline RiscRegion output_core_control() { return QuarnMM::output_core_region().core_control_region(); }
inline RiscRegion output_core_write_control() { return QuarnMM::output_core_region().write_unit_region(); }
inline MMRegion input_core_tensor_descriptors() { return QuarnMM::input_core_region().region.index(sub(1)).index(sub(1)); }
inline MMRegion output_core_tensor_descriptors() {
  return QuarnMM::output_core_region().region.index(sub(1)).index(sub(1));
}

// "ZekInstr" and "Enable" of a control block.
inline MMRegion zek_instr(const RiscRegion& r) { return r.region.index(sub(2)); }
inline MMRegion enable(const RiscRegion& r) { return r.region.index(sub(3)); }

// "Quarn Extended" / "Input Link".
inline MMRegion input_link() {
  return hw::memory_map::EXTENDED_MM.index(QuarnMM::WORD_SHIFT, sub(0)).index(sub(2));
}

}  // namespace quarn2_compiler_core::program::pack::regions
