// The instruction words of a saved program: every compute-core, input-core,
// output-core and write-unit instruction as a fixed-width bit field, most
// significant field first, with the shared sub-encodings (tensor reads,
// slice controls, pointwise codes, destination sets) and the padding and
// split into memory blocks. Packing checks every field's range and stops on
// a value that does not fit; unpacking is its exact inverse on every field
// the word carries (tags are not carried and come back empty).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bv/bv.h"
#include "quarn2_compiler_core/hw/instr/instr.h"

namespace quarn2_compiler_core::program::pack {

using TensorIndex = hw::instr::TensorIndex;
using CoreInstr = hw::instr::CoreInstr<TensorIndex>;
using InputInstr = hw::instr::InputInstr<TensorIndex>;
using OutputInstr = hw::instr::OutputInstr<TensorIndex>;
using WriteInstr = hw::instr::WriteInstr<TensorIndex>;
using InputRead = hw::instr::InputRead<TensorIndex>;

// Word widths and their block layout.
inline constexpr std::uint32_t CORE_INSTR_BITS = 114;
inline constexpr std::uint32_t INPUT_INSTR_BITS = 52;
inline constexpr std::uint32_t OUTPUT_INSTR_BITS = 50;
inline constexpr std::uint32_t WRITE_INSTR_BITS = 39;
inline constexpr std::uint32_t CORE_BLOCK_BITS = 30;   // 4 blocks
inline constexpr std::uint32_t IO_BLOCK_BITS = 30;     // 2 blocks, input and output core
inline constexpr std::uint32_t WRITE_BLOCK_BITS = 20;  // 2 blocks

// An unsigned field of `bits` bits; a larger value stops with
// "payload {} doesn't fit in {} bits".
bv::BV payload(std::uint64_t value, std::uint32_t bits);

// A field of an instruction given a value its bits cannot hold: its name
// ("tensor id", "read offset or advance", ...), the value and the largest
// the field holds (magnitudes, for a signed field).
struct FieldOverflow {
  std::string field;
  std::uint64_t value = 0;
  std::uint64_t limit = 0;

  friend bool operator==(const FieldOverflow&, const FieldOverflow&) = default;
};

// The first field, in word order, that cannot hold its value: what packing
// the instruction would stop on. None when the word can be packed.
std::optional<FieldOverflow> field_overflow(const CoreInstr& instr);
std::optional<FieldOverflow> field_overflow(const InputInstr& instr);
std::optional<FieldOverflow> field_overflow(const OutputInstr& instr);
std::optional<FieldOverflow> field_overflow(const WriteInstr& instr);

// A read with a tensor id of `tensor_id_bits` bits: T + 16 bits.
bv::BV pack_input_read(const InputRead& read, std::uint32_t tensor_id_bits);
// The read of an instruction of `num_blocks` blocks (its tag has that many
// empty entries).
InputRead unpack_input_read(const bv::BV& bits, std::uint32_t tensor_id_bits, std::size_t num_blocks);

// 22 bits.
bv::BV pack_slice_op(const hw::instr::SliceOp& slice);
hw::instr::SliceOp unpack_slice_op(const bv::BV& bits);

// The operation of a 5-bit code; codes of 18 and more stop.
hw::instr::PointwiseOp unpack_pointwise_op(const bv::BV& bits);

// (1-bit host piece, 8-bit cores piece with core 0 most significant).
std::pair<bv::BV, bv::BV> pack_destinations(std::span<const hw::instr::Location> destinations);
// Host first, then the cores in ascending order.
hw::instr::Destinations unpack_destinations(const bv::BV& host, const bv::BV& cores);

bv::BV pack(const CoreInstr& instr);
bv::BV pack(const InputInstr& instr);
bv::BV pack(const OutputInstr& instr);
bv::BV pack(const WriteInstr& instr);

CoreInstr unpack_core_instr(const bv::BV& word);
InputInstr unpack_input_instr(const bv::BV& word);
OutputInstr unpack_output_instr(const bv::BV& word);
WriteInstr unpack_write_instr(const bv::BV& word);
hw::instr::WriteFrom unpack_write_from(const bv::BV& bits);

// The word with zero padding in front, cut into equal blocks, most
// significant block first.
std::array<bv::BV, 4> pack_blocks(const CoreInstr& instr);
std::array<bv::BV, 2> pack_blocks(const InputInstr& instr);
std::array<bv::BV, 2> pack_blocks(const OutputInstr& instr);
std::array<bv::BV, 2> pack_blocks(const WriteInstr& instr);

// The blocks joined, the padding dropped unchecked, the word unpacked.
CoreInstr unpack_core_instr_blocks(const std::array<bv::BV, 4>& blocks);
InputInstr unpack_input_instr_blocks(const std::array<bv::BV, 2>& blocks);
OutputInstr unpack_output_instr_blocks(const std::array<bv::BV, 2>& blocks);
WriteInstr unpack_write_instr_blocks(const std::array<bv::BV, 2>& blocks);

}  // namespace quarn2_compiler_core::program::pack
