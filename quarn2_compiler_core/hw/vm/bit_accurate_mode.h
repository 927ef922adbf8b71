// The bit-accurate mode: the accelerator's arithmetic bit for bit. Tensor
// memory holds 16-bit words; a half-precision word is a bf16 value and a
// single-precision f32 takes two words, its low half first. Weights are what
// the weight store holds (bf16 or E4M3 values, as f32), accumulators keep
// full f32, and every unit rounds, truncates, flushes and saturates as the
// hardware of the configured FPGA family does.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

#include "quarn2_compiler_core/hw/vm/bit_accurate/mxv.h"
#include "quarn2_compiler_core/hw/vm/mode.h"

namespace quarn2_compiler_core::hw::vm::mode {

struct BitAccurateMode {
  using TensorElement = std::uint16_t;
  using ComputeElement = float;  // a bf16 value: the low 16 bits are clear
  using HalfBlockComputeElement = float;
  using HalfPrecisionIoElement = std::uint16_t;
  using SinglePrecisionIoElement = float;
  using WeightElement = float;
  using AccumElement = float;
  using E = TensorElement;

  static constexpr bool computes = true;
  // A bf16 NaN: fresh memory reads as a value no program makes.
  static constexpr E FILL = 0xFFFFu;
  static constexpr float ACCUM_FILL = std::numeric_limits<float>::quiet_NaN();

  static void clamp_unit(config::Fabric fabric, const core::ClampConfig& clamp, DynBlockData<E>& block, bool single) {
    // The clamp to (-inf, +inf) changes no word of a block in the expected
    // precision, so most results need no call.
    const BlockKind refused = single ? BlockKind::Half : BlockKind::Single;
    if (block.kind != refused && std::bit_cast<std::uint32_t>(clamp.min) == 0xFF800000u &&
        std::bit_cast<std::uint32_t>(clamp.max) == 0x7F800000u) [[likely]]
      return;
    clamp_block(fabric, clamp, block, single);
  }
  // The clamp unit's work, and its refusal of a block in the other precision.
  static void clamp_block(config::Fabric, const core::ClampConfig& clamp, DynBlockData<E>& block, bool single);
  static StaticData<float> static_data(const program::Program<>& program);
  static std::vector<E> initial_data(const program::Program<>& program);
  static core::WeightBlock<float> identity_block(std::size_t n);
  static DynBlockData<E> pointwise_unit(config::Fabric fabric, instr::PointwiseOp op, const DynBlockData<E>& left,
                                        const DynBlockData<E>& right, FlagSet& equal_flags, FlagSet& sign_flags,
                                        bool single, std::span<const paf::PafConfigEntry> tables);
  static Elems<E> half_to_single_unit(config::Fabric, bool upper, Elems<E> data);
  static Elems<E> single_to_half_unit(config::Fabric, bool second, Elems<E>& pending, Elems<E> data);
  static Elems<E> broadcast_first_elem(Elems<E> data, bool single, std::size_t block_size);

  static Elems<E> half_precision_io_to_tensor_data(const Elems<E>& values) { return values; }
  static Elems<E> tensor_data_to_half_precision_io(const Elems<E>& words) { return words; }
  static Elems<E> single_precision_io_to_tensor_data(const Elems<float>& values) { return pack_single(values); }
  static Elems<float> tensor_data_to_single_precision_io(const Elems<E>& words) { return unpack_single(words); }
  // The values reaching it are bf16 values: the upper halves, no rounding.
  static Elems<E> compute_elements_to_half_precision_tensor_data(Elems<float> values) {
    Elems<E> out;
    out.resize(values.size());
    for (std::size_t k = 0; k < values.size(); ++k)
      out[k] = static_cast<E>(std::bit_cast<std::uint32_t>(values[k]) >> 16);
    return out;
  }
  static Elems<float> half_precision_tensor_data_to_compute_elements(Elems<E> words) {
    Elems<float> out;
    out.resize(words.size());
    for (std::size_t k = 0; k < words.size(); ++k) out[k] = widen(words[k]);
    return out;
  }
  static Elems<E> half_block_compute_to_single_precision_tensor_data(Elems<float> values) {
    return pack_single(values);
  }
  static Elems<float> single_precision_tensor_data_to_half_block_compute(Elems<E> words) {
    return unpack_single(words);
  }

  // A weight block laid out for the matrix-vector unit, once per block.
  using PreparedWeights = bit_accurate::mxv::PreparedWeights;
  static PreparedWeights prepare_weights(core::BlockValues<float> weights);

  // The fabric's adder tree (started from zeros inside, from `start` last);
  // the destination receives the raw sums, the result is their bf16 rounding
  // with subnormal sums flushed to signed zeros.
  static Elems<float> mxv_unit(config::Fabric fabric, const PreparedWeights& weights, Elems<float> start,
                               Elems<float>& destination, const Elems<float>& input);
  // The same, preparing the weights first.
  static Elems<float> mxv_unit(config::Fabric fabric, const nd::Array<float>& weights, Elems<float> start,
                               Elems<float>& destination, const Elems<float>& input) {
    return mxv_unit(fabric, prepare_weights(weights), std::move(start), destination, input);
  }
  // One LSTM cell with the sigmoid and tanh tables; h is a bf16 value. On
  // Ultrascale the cell state is a bf16 sum, elsewhere an unrounded f32.
  static float lstm_unit(config::Fabric fabric, bool load_cell_state, float& cell, float i, float f, float o,
                         float g);

  // The bf16 value of a tensor word.
  static float widen(E word) { return std::bit_cast<float>(std::uint32_t{word} << 16); }
  // Two words per value, its low half then its high half.
  static Elems<E> pack_single(const Elems<float>& values);
  // One value per pair of words (low, high) from the start; a last unpaired
  // word is ignored.
  static Elems<float> unpack_single(const Elems<E>& words);
};

static_assert(Mode<BitAccurateMode>);

}  // namespace quarn2_compiler_core::hw::vm::mode
