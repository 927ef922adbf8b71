// The single-precision mode: every unit computes in ordinary f32, without the
// accelerator's bf16 rounding, truncating adders or lookup tables. A tensor
// word is 32 bits; a half-precision word holds a whole f32, so half and
// single precision differ only in layout and in which pointwise operations
// they allow. A single-precision value b takes two words: b << 16 (its low
// half in the word's upper half) and then b with its low half cleared.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

#include "quarn2_compiler_core/hw/vm/bit_accurate/panels.h"
#include "quarn2_compiler_core/hw/vm/mode.h"

namespace quarn2_compiler_core::hw::vm::mode {

struct F32Mode {
  using TensorElement = std::uint32_t;
  using ComputeElement = float;
  using HalfBlockComputeElement = float;
  using HalfPrecisionIoElement = float;
  using SinglePrecisionIoElement = float;
  using WeightElement = float;
  using AccumElement = float;
  using E = TensorElement;

  static constexpr bool computes = true;
  // The largest finite f32: fresh memory reads as a value no program makes.
  static constexpr E FILL = 0x7F7FFFFFu;
  static constexpr float ACCUM_FILL = std::numeric_limits<float>::quiet_NaN();

  static void clamp_unit(config::Fabric, const core::ClampConfig& clamp, DynBlockData<E>& block, bool single);
  static StaticData<float> static_data(const program::Program<>& program);
  static std::vector<E> initial_data(const program::Program<>& program);
  static core::WeightBlock<float> identity_block(std::size_t n);
  static DynBlockData<E> pointwise_unit(config::Fabric, instr::PointwiseOp op, const DynBlockData<E>& left,
                                        const DynBlockData<E>& right, FlagSet& equal_flags, FlagSet& sign_flags,
                                        bool single, std::span<const paf::PafConfigEntry> tables);
  static Elems<E> half_to_single_unit(config::Fabric, bool upper, Elems<E> data);
  static Elems<E> single_to_half_unit(config::Fabric, bool second, Elems<E>& pending, Elems<E> data);
  static Elems<E> broadcast_first_elem(Elems<E> data, bool single, std::size_t block_size);

  static Elems<E> half_precision_io_to_tensor_data(const Elems<float>& values) { return to_words(values); }
  static Elems<float> tensor_data_to_half_precision_io(const Elems<E>& words) { return to_values(words); }
  static Elems<E> single_precision_io_to_tensor_data(const Elems<float>& values) { return pack_single(values); }
  static Elems<float> tensor_data_to_single_precision_io(const Elems<E>& words) { return unpack_single(words); }
  static Elems<E> compute_elements_to_half_precision_tensor_data(Elems<float> values) { return to_words(values); }
  static Elems<float> half_precision_tensor_data_to_compute_elements(Elems<E> words) { return to_values(words); }
  static Elems<E> half_block_compute_to_single_precision_tensor_data(Elems<float> values) {
    return pack_single(values);
  }
  static Elems<float> single_precision_tensor_data_to_half_block_compute(Elems<E> words) {
    return unpack_single(words);
  }

  // A weight block laid out for the matrix-vector unit, once per block: as
  // bf16 words when every weight is a bf16 value (as stored weights are),
  // which halves what each product reads, and as f32 values otherwise.
  struct PreparedWeights {
    bit_accurate::panels::Panels panels;          // when `half` is clear
    bit_accurate::panels::HalfPanels halves;      // when `half` is set
    bool half = false;
    std::size_t rows() const { return half ? halves.rows : panels.rows; }
    std::size_t cols() const { return half ? halves.cols : panels.cols; }
    // Row r's weight of column c.
    float at(std::size_t r, std::size_t c) const {
      return half ? std::bit_cast<float>(std::uint32_t{halves.at(r, c)} << 16) : panels.at(r, c);
    }
  };
  static PreparedWeights prepare_weights(core::BlockValues<float> weights);

  // result[r] = start[r] + (row r . input), all in f32, the dot product
  // summed from the first column on; the destination receives the same
  // values.
  static Elems<float> mxv_unit(config::Fabric, const PreparedWeights& weights, Elems<float> start,
                               Elems<float>& destination, const Elems<float>& input);
  // The same, preparing the weights first.
  static Elems<float> mxv_unit(config::Fabric fabric, const nd::Array<float>& weights, Elems<float> start,
                               Elems<float>& destination, const Elems<float>& input) {
    return mxv_unit(fabric, prepare_weights(weights), std::move(start), destination, input);
  }
  static float lstm_unit(config::Fabric, bool load_cell_state, float& cell, float i, float f, float o, float g);

  // One word per value, the same bit pattern.
  static Elems<E> to_words(const Elems<float>& values) {
    Elems<E> out;
    out.resize(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) out[k] = std::bit_cast<E>(values[k]);
    return out;
  }
  static Elems<float> to_values(const Elems<E>& words) {
    Elems<float> out;
    out.resize(words.size());
    for (std::size_t k = 0; k < words.size(); ++k) out[k] = std::bit_cast<float>(words[k]);
    return out;
  }
  // Two words per value, in element order.
  static Elems<E> pack_single(const Elems<float>& values);
  // One value per pair of words from the start; a last unpaired word is
  // ignored. Both words of a pair must have their low 16 bits clear.
  static Elems<float> unpack_single(const Elems<E>& words);
};

static_assert(Mode<F32Mode>);

}  // namespace quarn2_compiler_core::hw::vm::mode
