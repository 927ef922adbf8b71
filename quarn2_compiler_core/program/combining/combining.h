// Appending one compiled program into another so that several models share
// the compute cores: tensor descriptors are merged and shared by their
// sharing mark, weight runs and bias groups that already exist bit for bit
// are reused, the accumulator stores are laid out side by side with the
// ephemeral regions overlaid, cell states are moved past each other, and
// activation tables and clamp settings are shared where equal. The append
// itself is `Program::append_program_mut`; the pieces here are its parts.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/hw/core/core.h"
#include "quarn2_compiler_core/hw/instr/instr.h"

namespace quarn2_compiler_core::program::combining {

// A resource of a combined core that would overflow. After one of these the
// combined program is unchanged and the caller may retry with another core
// mapping. It travels as the payload of the append's error report.
struct AllocationError {
  enum class Kind : std::uint8_t {
    CombiningTensorsError,
    InsufficientTensorDescriptors,
    CombiningWeightsError,
    AccumulatorOverflowError,
    CombiningCellStateError,
    CombiningPafError,
  };
  Kind kind = Kind::CombiningTensorsError;
  // InsufficientTensorDescriptors: the configuration's count and the table's size.
  std::size_t max_tensor_descriptors = 0;
  std::size_t required_tensor_descriptors = 0;
  // AccumulatorOverflowError: the store depth and the space needed.
  std::size_t limit = 0;
  std::size_t required = 0;

  std::string display() const;
  friend bool operator==(const AllocationError&, const AllocationError&) = default;
};

using TensorIndex = hw::instr::TensorIndex;
using DescriptorTable = std::map<TensorIndex, hw::core::TensorDescriptor>;
using IdMap = std::map<TensorIndex, TensorIndex>;
using DescriptorList = std::vector<std::pair<TensorIndex, hw::core::TensorDescriptor>>;

// Pairs the descriptors of both lists whose sharing mark is `mark`, smallest
// with smallest after padding the shorter list at its front, and appends one
// descriptor per pair (the larger size) to `merged`. Returns the new ids of
// the paired descriptors of the first and of the second list.
std::pair<IdMap, IdMap> share_tensor_descriptors(DescriptorTable& merged, const DescriptorList& first,
                                                 const DescriptorList& second, std::uint8_t mark);

struct CombinedDescriptors {
  IdMap first;
  IdMap second;
  DescriptorTable merged;
};
// One table from two: the mark-1 pairs, the mark-0 pairs, then the unshared
// descriptors of the first and of the second table, packed from row 0.
CombinedDescriptors combine_program_tensor_descriptors(const DescriptorTable& first, const DescriptorTable& second);

// A table renumbered from 0 in id order and packed from row 0.
std::pair<IdMap, DescriptorTable> repack_tensor_descriptors(const DescriptorTable& table);

// Same shape and the same 32-bit pattern at every element.
bool bit_eq(const hw::core::WeightBlock<float>& a, const hw::core::WeightBlock<float>& b);
// Same variant and pairwise bit-equal blocks.
bool bit_eq(const hw::core::WeightBlockType<float>& a, const hw::core::WeightBlockType<float>& b);
// A hash over the element bit patterns: bit-equal entries hash equally.
std::size_t bit_hash(const hw::core::WeightBlockType<float>& w);

// The accumulator layout of a combined core that receives a sub-program
// core. Addresses 0 .. bc-1 keep the combined program's bias values,
// bc .. new_bias-1 hold the sub-program's bias groups not found among them,
// then come the combined program's other persistent accumulators, then the
// sub-program's, and from `ephemeral_start()` up both programs' ephemeral
// accumulators overlaid.
struct AccumLayout {
  std::size_t bc = 0;        // combined program's bias space
  std::size_t nc = 0;        // combined program's non-ephemeral space
  std::size_t bs = 0;        // sub-program's bias space
  std::size_t ns = 0;        // sub-program's non-ephemeral space
  std::size_t new_bias = 0;  // bias space of the combined core afterwards

  std::size_t ephemeral_start() const { return new_bias + (nc - bc) + (ns - bs); }
  // Addresses the combined core needs with these ephemeral spaces.
  std::size_t required(std::size_t combined_ephemeral, std::size_t sub_ephemeral) const {
    return ephemeral_start() + std::max(combined_ephemeral, sub_ephemeral);
  }
  // Where a combined-program address moves.
  std::size_t combined_address(std::size_t x) const {
    if (x < bc) return x;
    if (x < nc) return x - bc + new_bias;
    return x - nc + ephemeral_start();
  }
  // Where a sub-program address at or above its bias space moves (bias
  // addresses go through the bias map).
  std::size_t sub_address(std::size_t x) const {
    if (x < ns) return x - bs + new_bias + (nc - bc);
    return x - ns + ephemeral_start();
  }
};

}  // namespace quarn2_compiler_core::program::combining

template <>
struct fmt::formatter<quarn2_compiler_core::program::combining::AllocationError> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const quarn2_compiler_core::program::combining::AllocationError& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
