// The instructions of the accelerator as the compiler and the VM hold them:
// compute-core, input-core, output-core and write-unit instructions with
// their reads, compute operations, slice and LSTM controls and network
// locations. Every instruction and read is generic over its tensor
// identifier: buffer ids while instruction generation builds them, indexes
// into the core's tensor descriptors afterwards.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/debug.h"
#include "base/narrow.h"
#include "base/small_vector.h"
#include "base/stop.h"
#include "quarn2_compiler_core/hw/config/features.h"
#include "quarn2_compiler_core/hw/instr/tag.h"

namespace quarn2_compiler_core::hw::instr {

// The tensor identifier of a finished program: an index into a core's tensor
// descriptors.
using TensorIndex = std::size_t;

// A block count, address or index as an instruction holds it: in 32 bits,
// so that a decoded program of a million instructions stays lean.
using Count32 = base::Narrow<std::uint32_t>;

// How an instruction holds its tensor identifiers: a finished program's
// index in 32 bits (a core holds a few dozen tensors), any other identifier
// as it is.
template <class T>
using HeldId = std::conditional_t<std::is_same_v<T, TensorIndex>, Count32, T>;

// ---------------------------------------------------------------------------
// Network locations

// A core index as locations hold it: 32 bits, which no machine comes near,
// keep a location, and so every destination list, small.
constexpr std::uint32_t narrow_core(std::size_t core, std::size_t widest = UINT32_MAX) {
  if (core > widest) base::stopf("core index {} beyond any machine", core);
  return static_cast<std::uint32_t>(core);
}

// Where a block is sent on the on-chip network: the host side or a compute
// core. Ordered host first, then cores by index.
class Location {
 public:
  enum class Kind : std::uint8_t { Host = 0, Compute = 1 };

  // The widest core index a location holds.
  static constexpr std::size_t kMaxCore = UINT32_MAX - 1;

  static const Location Host;
  static constexpr Location compute(std::size_t core) { return Location(narrow_core(core, kMaxCore) + 1); }

  constexpr Kind kind() const { return code_ == 0 ? Kind::Host : Kind::Compute; }
  constexpr bool is_host() const { return code_ == 0; }
  // The core index of a `Compute` location.
  constexpr std::optional<std::size_t> core() const {
    return code_ != 0 ? std::optional<std::size_t>(code_ - 1) : std::nullopt;
  }

  friend constexpr bool operator==(const Location&, const Location&) = default;
  friend constexpr auto operator<=>(const Location&, const Location&) = default;

  // "Host" or "Compute(3)".
  std::string debug() const { return is_host() ? "Host" : fmt::format("Compute({})", code_ - 1); }

 private:
  constexpr explicit Location(std::uint32_t code) : code_(code) {}

  // 0 for the host, core + 1 for a core: ordered host first, then cores by
  // index, in one word.
  std::uint32_t code_;
};

inline constexpr Location Location::Host{0};

// Dense-map slots of an optional location: none 0, host 1, core c at c + 2.
inline std::size_t dense_index(const std::optional<Location>& l) {
  if (!l) return 0;
  return l->is_host() ? 1 : *l->core() + 2;
}

// Where an instruction's result blocks go, in order. An instruction sends to
// one or two places nearly always, and those are held inside it.
using Destinations = base::SmallVector<Location, 2>;

// ---------------------------------------------------------------------------
// Reads

enum class ReadCondition : std::uint8_t {
  Wait = 0,   // wait until the block has been written
  Force = 1,  // read whatever the write pointer says
};

// Where a read falls relative to the tensor's read pointer.
class ReadMode {
 public:
  // The read consumes blocks (moves the read pointer).
  struct Advancing {
    Count32 advance_amount = 0;
    friend bool operator==(const Advancing&, const Advancing&) = default;
  };
  // The read starts `offset` blocks beyond the read pointer, which stays.
  struct Offset {
    Count32 offset = 0;
    friend bool operator==(const Offset&, const Offset&) = default;
  };

  ReadMode(Advancing a) : mode_(a) {}  // NOLINT(google-explicit-constructor)
  ReadMode(Offset o) : mode_(o) {}     // NOLINT(google-explicit-constructor)

  const Advancing* advancing() const { return std::get_if<Advancing>(&mode_); }
  const Offset* offset() const { return std::get_if<Offset>(&mode_); }

  // Takes the mode of the first n blocks and leaves the remainder's.
  // `other_advance`: blocks by which another read of the same tensor, made by
  // the same blocks, moves the read pointer.
  ReadMode pop(std::size_t n, bool incr_read_offset, std::size_t other_advance);

  friend bool operator==(const ReadMode&, const ReadMode&) = default;
  // "Advancing { advance_amount: 3 }" or "Offset { offset: 2 }".
  std::string debug() const;

 private:
  // Lets a holder's small fields use the padding after the kind.
  [[no_unique_address]] std::variant<Advancing, Offset> mode_;
};

// The operand read of an instruction: zeros, or blocks of a tensor.
template <class T>
class InputRead {
 public:
  struct Tensor {
    HeldId<T> tensor_id{};
    tag::Tag tag;  // one entry per block of the instruction
    // The flags below, and a read's presence, fill the mode's padding.
    [[no_unique_address]] ReadMode read_mode = ReadMode::Offset{0};
    bool incr_read_offset = false;  // successive blocks read successive tensor blocks
    ReadCondition read_condition = ReadCondition::Wait;

    friend bool operator==(const Tensor&, const Tensor&) = default;
  };

  // Zeros.
  InputRead() = default;
  InputRead(Tensor t) : tensor_(std::move(t)) {}  // NOLINT(google-explicit-constructor)
  static InputRead Zeros() { return InputRead(); }

  bool is_zeros() const { return !tensor_; }
  const Tensor* tensor() const { return tensor_ ? &*tensor_ : nullptr; }
  Tensor* tensor_mut() { return tensor_ ? &*tensor_ : nullptr; }
  std::optional<T> tensor_id() const {
    return tensor_ ? std::optional<T>(tensor_->tensor_id) : std::nullopt;
  }
  bool advances() const { return tensor_ && tensor_->read_mode.advancing(); }

  // The first n blocks' read; this read becomes the remainder's.
  InputRead pop(std::size_t n, std::size_t other_advance);
  // (read of the first n blocks, read of the rest); this read is unchanged.
  std::pair<InputRead, InputRead> split_into_two(std::size_t n) const;
  // The read covering `first` (of n blocks) followed by `second`, if one read
  // can do both.
  static std::optional<InputRead> combine(const InputRead& first, std::size_t n, const InputRead& second);

  template <class F>
  auto map_tensor_id(F&& f) && -> InputRead<std::invoke_result_t<F&, T>>;

  friend bool operator==(const InputRead&, const InputRead&) = default;
  // "Zeros" or "Tensor { tensor_id: .., tag: .., read_mode: .., incr_read_offset: .., read_condition: .. }".
  std::string debug() const;

 private:
  // An optional tensor read whose presence flag lives in the read's padding,
  // where std::optional would add a word after it.
  class MaybeTensor {
   public:
    MaybeTensor() = default;
    explicit MaybeTensor(Tensor t) : tensor_(std::move(t)), present_(true) {}

    explicit operator bool() const { return present_; }
    Tensor& operator*() { return tensor_; }
    const Tensor& operator*() const { return tensor_; }
    Tensor* operator->() { return &tensor_; }
    const Tensor* operator->() const { return &tensor_; }

    // A zeros read holds a default tensor, so that equality of the members
    // is equality of the reads.
    friend bool operator==(const MaybeTensor&, const MaybeTensor&) = default;

   private:
    [[no_unique_address]] Tensor tensor_;
    bool present_ = false;
  };

  [[no_unique_address]] MaybeTensor tensor_;
};

// A read with its length in blocks.
template <class T>
struct SizedInputRead {
  InputRead<T> read;
  std::size_t len = 0;

  friend bool operator==(const SizedInputRead&, const SizedInputRead&) = default;
};

// ---------------------------------------------------------------------------
// Pointwise-unit operations

enum class PointwiseExp2Mode : std::uint8_t { High = 0, Low = 1 };

// Activation tables a core can hold at most.
inline constexpr std::uint32_t MAX_PAF = 8;

class PointwiseOp {
 public:
  enum class Kind : std::uint8_t {
    Add = 0,
    Sub = 1,
    Mul = 2,
    Max = 3,
    Min = 4,
    Select = 5,
    Recip = 6,
    RecipSqrt = 7,
    Exp2 = 8,
    Paf = 9,
  };

  static const PointwiseOp Add, Sub, Mul, Max, Min, Select, Recip, RecipSqrt;
  static constexpr PointwiseOp Exp2(PointwiseExp2Mode mode) {
    return PointwiseOp(Kind::Exp2, static_cast<std::uint32_t>(mode));
  }
  static constexpr PointwiseOp Paf(std::uint32_t table) { return PointwiseOp(Kind::Paf, table); }

  constexpr Kind kind() const { return kind_; }
  // The mode of `Exp2`.
  constexpr PointwiseExp2Mode exp2_mode() const { return static_cast<PointwiseExp2Mode>(payload_); }
  // The table index of `Paf`.
  constexpr std::uint32_t paf_index() const { return payload_; }
  // Recip, RecipSqrt, Exp2 and Paf read one operand (both must be equal).
  constexpr bool is_unary() const {
    return kind_ == Kind::Recip || kind_ == Kind::RecipSqrt || kind_ == Kind::Exp2 || kind_ == Kind::Paf;
  }

  // Packed code: 0 to 7 for Add to RecipSqrt, 8 Exp2(High), 9 Exp2(Low),
  // 10 + index for Paf.
  std::uint32_t code() const;
  static PointwiseOp from_code(std::uint32_t code);

  friend constexpr bool operator==(const PointwiseOp&, const PointwiseOp&) = default;
  // "Add", "Exp2(Low)", "Paf(2)".
  std::string debug() const;

 private:
  constexpr PointwiseOp(Kind kind, std::uint32_t payload) : kind_(kind), payload_(payload) {}

  Kind kind_;
  std::uint32_t payload_;  // Exp2 mode or Paf index; 0 otherwise
};

inline constexpr PointwiseOp PointwiseOp::Add{Kind::Add, 0};
inline constexpr PointwiseOp PointwiseOp::Sub{Kind::Sub, 0};
inline constexpr PointwiseOp PointwiseOp::Mul{Kind::Mul, 0};
inline constexpr PointwiseOp PointwiseOp::Max{Kind::Max, 0};
inline constexpr PointwiseOp PointwiseOp::Min{Kind::Min, 0};
inline constexpr PointwiseOp PointwiseOp::Select{Kind::Select, 0};
inline constexpr PointwiseOp PointwiseOp::Recip{Kind::Recip, 0};
inline constexpr PointwiseOp PointwiseOp::RecipSqrt{Kind::RecipSqrt, 0};

// ---------------------------------------------------------------------------
// Slice controls

struct SliceOpWithMeta;

struct SliceOp {
  bool complete = false;   // the output block is complete; keep the overflow
  bool broadcast = false;  // repeat the first output element over the block
  bool single = false;     // single-precision data
  std::int8_t shift = 0;   // input element k lands at output position k + shift
  std::uint8_t start = 0;  // output positions below keep the partly built block
  std::uint8_t keep_output = 64;  // positions from here on are zero

  // The slice instructions that place `len` elements of a source tensor,
  // starting at element `start`, into the output from position `out_pos` of
  // the current output block; each paired with its output tag, taken from the
  // front of `output_tag`.
  static std::vector<std::pair<SliceOpWithMeta, tag::Tag>> gen_instrs_slice(
      std::size_t block_size, std::size_t start, std::size_t len, std::size_t out_pos, bool flush,
      bool repeat, tag::Tag& output_tag, bool single);

  friend bool operator==(const SliceOp&, const SliceOp&) = default;
  std::string debug() const;
};

struct SliceOpWithMeta {
  std::optional<std::size_t> read_block;  // source block read; none for a pure flush
  std::size_t read_size = 0;              // blocks of the instruction
  SliceOp slice;
  bool emits = false;  // sends out output blocks, so takes output tags

  friend bool operator==(const SliceOpWithMeta&, const SliceOpWithMeta&) = default;
  std::string debug() const;
};

// ---------------------------------------------------------------------------
// LSTM controls and compute operations

struct LstmInstr {
  base::Narrow<std::uint16_t> cell_state_addr = 0;  // below 4096
  std::uint8_t gate_counter = 0;    // position in the group of four; not packed
  bool incr_cell_state = false;
  bool reset_cell_state = false;
  bool load_cell_state = false;
  bool output = false;  // this block completes a group and produces output

  // The controls of the first n blocks; these become the remainder's.
  LstmInstr pop(std::size_t n);

  friend bool operator==(const LstmInstr&, const LstmInstr&) = default;
  std::string debug() const;
};

namespace compute_op {

// Matrix-vector unit.
struct MxV {
  base::OptionalNarrow<std::uint32_t> accumulate_with;  // start from this accumulator; none: zero
  base::OptionalNarrow<std::uint32_t> accumulate_into;  // leave the sum in this accumulator
  std::optional<LstmInstr> lstm_inst;
  Count32 weight_addr = 0;
  bool identity = false;  // pass the input through, reading no weights
  bool fp8_mode = false;  // weights are E4M3, two blocks per weight-store entry
  bool fp8_odd = false;   // this block uses the second half of its entry
  bool incr_weight_addr = false;
  bool incr_accumulate_with = false;
  bool incr_accumulate_into = false;

  friend bool operator==(const MxV&, const MxV&) = default;
  std::string debug() const;
};

// Pointwise unit: `input` op `second_input`.
template <class T>
struct Pointwise {
  [[no_unique_address]] InputRead<T> second_input;  // the fields below fill its padding
  PointwiseOp op = PointwiseOp::Add;
  bool single = false;

  friend bool operator==(const Pointwise&, const Pointwise&) = default;
  std::string debug() const {
    return base::DebugStruct("Pointwise")
        .field("second_input", second_input)
        .field("op", op)
        .field("single", single)
        .finish();
  }
};

// Slice unit.
struct Slice {
  SliceOp slice;

  friend bool operator==(const Slice&, const Slice&) = default;
  std::string debug() const { return fmt::format("Slice({})", slice.debug()); }
};

// Two single-precision blocks into one half-precision block.
struct SingleToHalf {
  bool second = false;  // second of a pair: completes an output block
  bool flush = false;   // end of data: a lone first half is still sent

  friend bool operator==(const SingleToHalf&, const SingleToHalf&) = default;
  std::string debug() const {
    return base::DebugStruct("SingleToHalf").field("second", second).field("flush", flush).finish();
  }
};

// One half-precision block into two single-precision blocks.
struct HalfToSingle {
  bool upper = false;  // which half of the input block this block converts

  friend bool operator==(const HalfToSingle&, const HalfToSingle&) = default;
  std::string debug() const { return base::DebugStruct("HalfToSingle").field("upper", upper).finish(); }
};

}  // namespace compute_op

template <class T>
using ComputeOpVariant = std::variant<compute_op::MxV, compute_op::Pointwise<T>, compute_op::Slice,
                                      compute_op::SingleToHalf, compute_op::HalfToSingle>;

template <class T>
struct ComputeOp : ComputeOpVariant<T> {
  using MxV = compute_op::MxV;
  using Pointwise = compute_op::Pointwise<T>;
  using Slice = compute_op::Slice;
  using SingleToHalf = compute_op::SingleToHalf;
  using HalfToSingle = compute_op::HalfToSingle;

  using ComputeOpVariant<T>::ComputeOpVariant;
  ComputeOp() : ComputeOpVariant<T>(MxV{}) {}

  template <class V>
  bool is() const { return std::holds_alternative<V>(*this); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(this); }
  template <class V>
  V* get_if() { return std::get_if<V>(this); }

  // The operation that passes a block through a core unchanged on hardware
  // with the given features.
  static ComputeOp noop(const config::HwFeaturesStatic& features, bool single);

  std::string debug() const {
    return std::visit([](const auto& op) { return op.debug(); }, static_cast<const ComputeOpVariant<T>&>(*this));
  }
};

// ---------------------------------------------------------------------------
// Instructions

// Compute-core instruction.
template <class T>
struct CoreInstr {
  // Fields are ordered, and the small ones fill the padding of the larger,
  // so that a decoded program of a million instructions stays lean.
  Count32 len = 1;  // blocks
  [[no_unique_address]] InputRead<T> input;
  [[no_unique_address]] ComputeOp<T> compute_op;
  bool write_output = false;  // also write each result block into this core's tensor RAM
  bool wait_sync = false;
  bool signal_sync = false;
  bool output_at_end = false;       // all blocks feed one result, produced after the last
  std::uint8_t output_keep = 64;    // elements kept of the last result block
  Destinations destinations;
  Count32 clamp = 0;  // entry of the core's clamp table
  HeldId<T> output_tensor_id{};
  tag::Tag output_tag;  // one entry per result block

  // Inserts the features the operation needs; true when the set grew.
  bool required_features(config::HwFeatures& features) const;

  // The first n blocks as an instruction of their own (none once `len` is
  // 0); this instruction becomes the remainder.
  std::optional<CoreInstr> pop(std::size_t n);
  // Pieces of n blocks (the last one shorter), in order.
  std::vector<CoreInstr> split_by_block(std::size_t n) &&;

  friend bool operator==(const CoreInstr&, const CoreInstr&) = default;
  std::string debug() const;
};

// Input-core instruction.
template <class T>
struct InputInstr {
  Count32 len = 1;
  [[no_unique_address]] InputRead<T> read;  // the slice fills its padding
  SliceOp slice;
  Destinations destinations;
  tag::Tag tag;  // one entry per block sent
  bool setup_done = false;

  // The marker that ends the setup phase.
  static InputInstr new_setup_done();

  // The first n blocks as an instruction of their own (none once `len` is
  // 0); this instruction becomes the remainder.
  std::optional<InputInstr> pop(std::size_t n);
  // Pieces of n blocks (the last one shorter), in order.
  std::vector<InputInstr> split_by_block(std::size_t n) &&;

  friend bool operator==(const InputInstr&, const InputInstr&) = default;
  std::string debug() const;
};

// Output-core instruction.
template <class T>
struct OutputInstr {
  Count32 len = 1;
  [[no_unique_address]] InputRead<T> read;  // the fields below fill its padding
  SliceOp slice;
  bool to_host = false;
  bool last = false;  // belongs to the last block only

  // The first n blocks as an instruction of their own (none once `len` is
  // 0); this instruction becomes the remainder.
  std::optional<OutputInstr> pop(std::size_t n);
  // Pieces of n blocks (the last one shorter), in order.
  std::vector<OutputInstr> split_by_block(std::size_t n) &&;

  friend bool operator==(const OutputInstr&, const OutputInstr&) = default;
  std::string debug() const;
};

// Source of a write-unit instruction's blocks.
class WriteFrom {
 public:
  enum class Kind : std::uint8_t { Host = 0, Compute = 1, Zeros = 2 };

  static const WriteFrom Host, Zeros;
  static constexpr WriteFrom compute(std::size_t core) { return WriteFrom(Kind::Compute, narrow_core(core)); }

  constexpr Kind kind() const { return kind_; }
  constexpr std::optional<std::size_t> core() const {
    return kind_ == Kind::Compute ? std::optional(core_) : std::nullopt;
  }

  friend constexpr bool operator==(const WriteFrom&, const WriteFrom&) = default;
  // "Host", "Compute(2)", "Zeros".
  std::string debug() const;

 private:
  constexpr WriteFrom(Kind kind, std::uint32_t core) : kind_(kind), core_(core) {}

  Kind kind_;
  std::uint32_t core_;
};

inline constexpr WriteFrom WriteFrom::Host{WriteFrom::Kind::Host, 0};
inline constexpr WriteFrom WriteFrom::Zeros{WriteFrom::Kind::Zeros, 0};

// Write-unit instruction: blocks from the network, or zeros, into a core's
// tensor RAM and/or weight store.
template <class T>
struct WriteInstr {
  WriteFrom from = WriteFrom::Zeros;
  Count32 len = 1;
  bool write_tensor = false;
  HeldId<T> tensor_id{};
  bool write_weights = false;
  bool incr_weight_addr = false;  // else weight_line moves on per block
  Count32 weight_addr = 0;
  std::uint8_t weight_line = 0;  // row or column of the weight block
  bool line_is_row = false;
  bool wait_sync = false;
  bool signal_sync = false;

  // The first n blocks as an instruction of their own (none once `len` is
  // 0); this instruction becomes the remainder.
  std::optional<WriteInstr> pop(std::size_t n);
  // Pieces of n blocks (the last one shorter), in order.
  std::vector<WriteInstr> split_by_block(std::size_t n) &&;

  friend bool operator==(const WriteInstr&, const WriteInstr&) = default;
  std::string debug() const;
};

// ---------------------------------------------------------------------------
// Tensor-id mapping

template <class T, class F>
auto map_tensor_id(ComputeOp<T>&& op, F& f) -> ComputeOp<std::invoke_result_t<F&, T>>;
template <class T, class F>
auto map_tensor_id(CoreInstr<T>&& i, F& f) -> CoreInstr<std::invoke_result_t<F&, T>>;
template <class T, class F>
auto map_tensor_id(InputInstr<T>&& i, F& f) -> InputInstr<std::invoke_result_t<F&, T>>;
template <class T, class F>
auto map_tensor_id(OutputInstr<T>&& i, F& f) -> OutputInstr<std::invoke_result_t<F&, T>>;
template <class T, class F>
auto map_tensor_id(WriteInstr<T>&& i, F& f) -> WriteInstr<std::invoke_result_t<F&, T>>;

}  // namespace quarn2_compiler_core::hw::instr

template <>
struct std::hash<quarn2_compiler_core::hw::instr::Location> {
  std::size_t operator()(const quarn2_compiler_core::hw::instr::Location& l) const noexcept {
    const std::size_t kind = static_cast<std::size_t>(l.kind());
    return l.core() ? std::hash<std::size_t>{}(*l.core()) * 31 + kind : kind;
  }
};

template <>
struct fmt::formatter<quarn2_compiler_core::hw::instr::ReadCondition> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quarn2_compiler_core::hw::instr::ReadCondition c, Ctx& ctx) const {
    using quarn2_compiler_core::hw::instr::ReadCondition;
    return fmt::formatter<std::string_view>::format(c == ReadCondition::Wait ? "Wait" : "Force", ctx);
  }
};

template <>
struct fmt::formatter<quarn2_compiler_core::hw::instr::PointwiseExp2Mode> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quarn2_compiler_core::hw::instr::PointwiseExp2Mode m, Ctx& ctx) const {
    using quarn2_compiler_core::hw::instr::PointwiseExp2Mode;
    return fmt::formatter<std::string_view>::format(m == PointwiseExp2Mode::High ? "High" : "Low", ctx);
  }
};

#include "quarn2_compiler_core/hw/instr/instr_impl.h"
#include "quarn2_compiler_core/hw/instr/split_instr.h"
