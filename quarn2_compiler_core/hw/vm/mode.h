// The numeric modes of the VM. The engine decides when each unit runs, what
// it reads and where its result goes; the mode decides what a block of data
// holds and what the arithmetic units compute on it. A mode is a type without
// fields or state: every operation is a static function of its arguments, and
// whatever persists between instructions (tensor RAM, accumulators, cell
// states, comparison flags, the pending half of a conversion) belongs to the
// engine and is handed over by reference. Every VM type is generic over the
// mode, so the cycle loop makes no virtual calls.
//
// What a mode provides:
//   types     TensorElement (a word of tensor RAM and of a block),
//             ComputeElement (a value of a half-precision block as the units
//             compute on it), HalfBlockComputeElement (a value of a
//             single-precision block), HalfPrecisionIoElement and
//             SinglePrecisionIoElement (model inputs and outputs),
//             WeightElement, AccumElement (accumulator and starting-sum
//             values)
//   constants `computes` (whether values exist at all), FILL (the word of a
//             fresh tensor RAM row and slice register), ACCUM_FILL (the value
//             of a fresh accumulator and cell state)
//   units     clamp_unit (in place), static_data, initial_data, identity_block,
//             pointwise_unit, half_to_single_unit, single_to_half_unit,
//             broadcast_first_elem, the eight conversions between IO, tensor
//             and compute data, mxv_unit, lstm_unit
//   weights   PreparedWeights (a weight block laid out for mxv_unit, with
//             its row count, rows()) and prepare_weights, which the engine
//             calls once per block
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/report.h"
#include "ndarray/array.h"
#include "quarn2_compiler_core/hw/config/fabric.h"
#include "quarn2_compiler_core/hw/core/core.h"
#include "quarn2_compiler_core/hw/instr/instr.h"
#include "quarn2_compiler_core/hw/paf/paf_config.h"
#include "quarn2_compiler_core/hw/vm/block.h"
#include "quarn2_compiler_core/hw/vm/elems.h"
#include "quarn2_compiler_core/precision.h"
#include "quarn2_compiler_core/program/program.h"

namespace quarn2_compiler_core::hw::vm::mode {

// Per-element comparison flags of the pointwise unit: bit i for element i
// (blocks are at most 64 words wide); a bit beyond the last element is clear.
using FlagSet = std::uint64_t;

// The block a single-to-half conversion puts out, from the half-precision
// words of one of its halves: the first half is kept in `pending` and goes
// out alone, padded with zeros to a whole block; the second goes out behind
// the first.
template <class E>
Elems<E> join_converted_halves(bool second, Elems<E>& pending, const Elems<E>& words) {
  Elems<E> out;
  if (second) {
    out = pending;
    for (E w : words.span()) out.push_back(w);
  } else {
    pending = words;
    out = words;
    out.resize(2 * words.size(), E{});
  }
  return out;
}

// `pairs` repetitions of the two words of one single-precision value.
template <class E>
Elems<E> repeat_pair(E first, E second, std::size_t pairs) {
  Elems<E> out;
  for (std::size_t k = 0; k < pairs; ++k) {
    out.push_back(first);
    out.push_back(second);
  }
  return out;
}

// Per-core static contents in a mode's weight format, one entry per core.
template <class W>
using StaticData = std::vector<core::Core<instr::TensorIndex, W>>;

template <class M>
concept Mode = requires {
  typename M::TensorElement;
  typename M::ComputeElement;
  typename M::HalfBlockComputeElement;
  typename M::HalfPrecisionIoElement;
  typename M::SinglePrecisionIoElement;
  typename M::WeightElement;
  typename M::AccumElement;
  typename M::PreparedWeights;
  { M::computes } -> std::convertible_to<bool>;
  { M::FILL } -> std::convertible_to<typename M::TensorElement>;
  { M::ACCUM_FILL } -> std::convertible_to<typename M::AccumElement>;
} && requires(const program::Program<>& program, std::size_t n) {
  { M::static_data(program) } -> std::same_as<StaticData<typename M::WeightElement>>;
  { M::initial_data(program) } -> std::same_as<std::vector<typename M::TensorElement>>;
  { M::identity_block(n) } -> std::same_as<core::WeightBlock<typename M::WeightElement>>;
} && requires(const typename M::PreparedWeights& w) {
  { w.rows() } -> std::convertible_to<std::size_t>;
};

// The mode that carries lengths and kinds only. The compiler times every
// candidate program in it: it runs the same control, queues and latencies as
// the computing modes, so it yields their cycle counts, without arithmetic.
struct NoComputeMode {
  using TensorElement = NoValue;
  using ComputeElement = NoValue;
  using HalfBlockComputeElement = NoValue;
  using HalfPrecisionIoElement = NoValue;
  using SinglePrecisionIoElement = NoValue;
  using WeightElement = NoValue;
  using AccumElement = NoValue;
  using E = NoValue;

  static constexpr bool computes = false;
  static constexpr NoValue FILL{};
  static constexpr NoValue ACCUM_FILL{};

  static void clamp_unit(config::Fabric, const core::ClampConfig&, DynBlockData<E>&, bool) {}
  // Per core: descriptors copied, weight blocks of the same kind and shape
  // without values, accumulator blocks as zero blocks of their length, one
  // valueless clamp entry per entry, activation tables copied.
  static StaticData<NoValue> static_data(const program::Program<>& program);
  static std::vector<NoValue> initial_data(const program::Program<>& program) {
    return std::vector<NoValue>(program.initial_data.size());
  }
  static core::WeightBlock<NoValue> identity_block(std::size_t n) {
    return core::WeightBlock<NoValue>(nd::Array<NoValue>::zeros({n, n}));
  }
  static DynBlockData<E> pointwise_unit(config::Fabric, instr::PointwiseOp, const DynBlockData<E>& left,
                                        const DynBlockData<E>&, FlagSet&, FlagSet&, bool single,
                                        std::span<const paf::PafConfigEntry>) {
    return {single ? BlockKind::Single : BlockKind::Half, left.words};
  }
  static Elems<E> half_to_single_unit(config::Fabric, bool, Elems<E> data) { return data; }
  static Elems<E> single_to_half_unit(config::Fabric, bool, Elems<E>&, Elems<E> data) { return data; }
  static Elems<E> broadcast_first_elem(Elems<E>, bool, std::size_t block_size) {
    return Elems<E>::filled(block_size);
  }
  static Elems<E> half_precision_io_to_tensor_data(const Elems<E>& values) { return values; }
  static Elems<E> tensor_data_to_half_precision_io(const Elems<E>& words) { return words; }
  static Elems<E> single_precision_io_to_tensor_data(const Elems<E>& values) {
    return Elems<E>::filled(2 * values.size());
  }
  static Elems<E> tensor_data_to_single_precision_io(const Elems<E>& words) {
    return Elems<E>::filled(words.size() / 2);
  }
  static Elems<E> compute_elements_to_half_precision_tensor_data(Elems<E> values) { return values; }
  static Elems<E> half_precision_tensor_data_to_compute_elements(Elems<E> words) { return words; }
  static Elems<E> half_block_compute_to_single_precision_tensor_data(Elems<E> values) {
    return Elems<E>::filled(2 * values.size());
  }
  static Elems<E> single_precision_tensor_data_to_half_block_compute(Elems<E> words) {
    return Elems<E>::filled(words.size() / 2);
  }
  // The shape alone.
  struct PreparedWeights {
    std::size_t row_count = 0;
    std::size_t rows() const { return row_count; }
  };
  static PreparedWeights prepare_weights(core::BlockValues<NoValue> w) { return {w.ndim() > 0 ? w.len(0) : 0}; }
  // A result of the input's length; the starting sums are dropped and the
  // destination is left as it was.
  static Elems<E> mxv_unit(config::Fabric, const PreparedWeights&, Elems<E>, Elems<E>&, const Elems<E>& input) {
    return input;
  }
  static Elems<E> mxv_unit(config::Fabric, const nd::Array<NoValue>&, Elems<E>, Elems<E>&, const Elems<E>& input) {
    return input;
  }
  static NoValue lstm_unit(config::Fabric, bool, NoValue&, NoValue, NoValue, NoValue, NoValue) { return {}; }
};

static_assert(Mode<NoComputeMode>);

// One model input or output of a run: its precision and an array of the
// mode's IO values (half-precision values for `Bf16`, single-precision values
// for `F32`).
template <class M>
class DynIO {
 public:
  using HalfArray = nd::Array<typename M::HalfPrecisionIoElement>;
  using SingleArray = nd::Array<typename M::SinglePrecisionIoElement>;

  static DynIO half(HalfArray a) { return DynIO(std::in_place_index<0>, std::move(a)); }
  static DynIO single(SingleArray a) { return DynIO(std::in_place_index<1>, std::move(a)); }
  // A one-dimensional tensor of n zeros.
  static DynIO zeros(precision::ActivationPrecision p, std::size_t n) {
    if (p == precision::ActivationPrecision::Bf16) return half(HalfArray::zeros({n}));
    return single(SingleArray::zeros({n}));
  }

  precision::ActivationPrecision precision() const {
    return array_.index() == 0 ? precision::ActivationPrecision::Bf16 : precision::ActivationPrecision::F32;
  }
  const nd::Shape& shape() const {
    return std::visit([](const auto& a) -> const nd::Shape& { return a.shape(); }, array_);
  }
  std::size_t num_elements() const {
    return std::visit([](const auto& a) { return a.size(); }, array_);
  }
  const HalfArray& half_array() const { return std::get<0>(array_); }
  HalfArray& half_array() { return std::get<0>(array_); }
  const SingleArray& single_array() const { return std::get<1>(array_); }
  SingleArray& single_array() { return std::get<1>(array_); }

  // Row-major into one dimension; the values are moved, not copied.
  DynIO flatten() && {
    const std::size_t n = num_elements();
    std::visit([n](auto& a) { a = std::move(a).reshape({n}); }, array_);
    return std::move(*this);
  }
  // Row-major into `shape`; fails when the element counts differ.
  base::Result<DynIO> reshape(nd::Shape shape) && {
    if (nd::checked_size_of(shape) != num_elements())
      return base::errorf("cannot reshape an array of {} elements into shape {}", num_elements(),
                          nd::shape_text(shape));
    std::visit([&](auto& a) { a = std::move(a).reshape(std::move(shape)); }, array_);
    return std::move(*this);
  }

 private:
  template <std::size_t I, class A>
  DynIO(std::in_place_index_t<I> i, A a) : array_(i, std::move(a)) {}

  std::variant<HalfArray, SingleArray> array_;
};

}  // namespace quarn2_compiler_core::hw::vm::mode
