// The instruction streams of a phase. The stored instructions of a phase are
// converted once, when the VM first runs it, into compact records without
// heap storage (their block tags and destination lists go to pools of the
// VM); a stream then cuts the record in front of it into single-block pieces
// one at a time, exactly as the instruction set's block splitting does, so
// that the cycle loop neither allocates nor holds more than one piece per
// stream. A stream has one-item look-ahead: a unit takes the piece in front
// only when it accepts it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "quarn2_compiler_core/hw/instr/instr.h"
#include "quarn2_compiler_core/hw/vm/block.h"
#include "quarn2_compiler_core/precision.h"
#include "quarn2_compiler_core/program/phase.h"

namespace quarn2_compiler_core::hw::vm {

using OptTag = PackedTag;

// A run of block-tag entries. Most runs are the blocks of one value in
// order, or carry no tags at all; those are held as the run itself, and only
// other runs are copied into the VM's tag pool.
struct TagRef {
  enum class Kind : std::uint8_t { Pool, Consecutive, Absent };
  // Pool: the offset of the first entry in the pool. Consecutive: the first
  // tag, packed; each next entry is the next block of the same value.
  // Absent: no tag, packed.
  std::uint64_t first = PackedTag().bits();
  std::uint32_t count = 0;
  Kind kind = Kind::Absent;
  std::uint8_t step = 0;  // what `first` moves by per entry: 0 for Absent, else 1
};

// The pools the stored records point into; they only grow, so references
// stay valid for the VM's life.
struct StreamPools {
  std::vector<instr::Location> destinations;
  // Beside each destination, the side of the network that receives it: 0
  // for the host (the output core), c + 1 for compute core c; a core index
  // too large for any machine maps beyond every core.
  std::vector<std::uint32_t> receivers;
  std::vector<OptTag> tags;

  DestRef add(std::span<const instr::Location> dests);
  TagRef add(const instr::tag::Tag& tag);
};

// The read of one block.
struct Read {
  bool zeros = true;
  bool advancing = false;  // Advancing read mode (else Offset)
  bool incr_read_offset = false;
  instr::ReadCondition condition = instr::ReadCondition::Wait;
  std::uint32_t tag_len = 0;  // entries of the read's tag; a well-formed piece has one
  std::size_t amount = 0;     // advance_amount of an Advancing read, offset of an Offset read
  std::size_t tensor_id = 0;
  OptTag tag;  // the first entry

  bool advances() const { return !zeros && advancing; }
  // The read as an instruction holds it, for messages.
  instr::InputRead<instr::TensorIndex> to_input_read() const;
};

enum class OpKind : std::uint8_t { MatrixVector = 0, Pointwise = 1, Slice = 2, SingleToHalf = 3, HalfToSingle = 4 };

struct LstmPiece {
  std::size_t cell_state = 0;
  bool reset_cell_state = false;
  bool load_cell_state = false;
  bool output = false;
};

// Whether a slice leaves every element where it is and keeps nothing of
// earlier blocks: a whole block then passes through it unchanged.
inline bool slice_moves_nothing(const instr::SliceOp& op) {
  return op.shift == 0 && op.start == 0 && !op.complete && !op.broadcast;
}

// One block of a compute-core instruction.
struct CorePiece {
  std::size_t position = 0;  // of this piece among the pieces of its instruction
  Read input;
  OpKind op = OpKind::MatrixVector;
  // MatrixVector
  std::optional<std::size_t> accumulate_with;
  std::optional<std::size_t> accumulate_into;
  std::size_t weight_block = 0;
  bool identity_weights = false;
  bool fp8_mode = false;
  bool fp8_second = false;
  std::optional<LstmPiece> lstm;
  // Pointwise
  Read read2;
  instr::PointwiseOp pointwise_op = instr::PointwiseOp::Add;
  // Pointwise and Slice: single-precision operation
  bool single_precision = false;
  // The result is a single-precision block (the same for every piece of an
  // instruction).
  bool single_result = false;
  // Slice
  instr::SliceOp slice;
  bool slice_plain = false;  // slice_moves_nothing(slice), or false
  // SingleToHalf: second half; HalfToSingle: upper half
  bool half_flag = false;
  // Result
  DestRef destinations;
  bool write_back = false;
  std::size_t write_back_tensor = 0;
  std::uint32_t out_tag_len = 0;
  OptTag out_tag;
  std::size_t clamp = 0;
  // `clamp` names one of the core's clamp entries: known for the record when
  // the stream was told how many the core has (see `Stream`), else false.
  bool clamp_known = false;
  std::uint8_t valid_elements = 64;
  bool wait_sync = false;
  bool send_sync = false;

  // A result is produced and sent or written back.
  bool outputs() const { return !destinations.empty() || write_back; }
};

// One block of an input-core instruction.
struct InputPiece {
  Read input;
  DestRef destinations;
  std::uint32_t out_tag_len = 0;
  OptTag out_tag;
  std::size_t num_blocks = 1;
  instr::SliceOp slice;
  bool slice_plain = false;  // slice_moves_nothing(slice), or false
  bool setup_done = false;
};

// One block of an output-core instruction.
struct OutputPiece {
  Read input;
  std::size_t num_blocks = 1;
  instr::SliceOp slice;
  bool slice_plain = false;  // slice_moves_nothing(slice), or false
  bool send_to_host = false;
};

// Write instructions hold no heap storage: a one-block piece is kept as is.
using WritePiece = instr::WriteInstr<instr::TensorIndex>;

// One block's worth of a host transfer.
struct Chunk {
  bool input = true;
  std::size_t index = 0;  // model input or output
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t length = 0;  // values; beyond end - start they are zeros
  precision::ActivationPrecision precision = precision::ActivationPrecision::Bf16;
};

// ---------------------------------------------------------------------------
// Stored instructions in compact form

// A read of any number of blocks.
struct StoredRead {
  bool zeros = true;
  bool advancing = false;
  bool incr_read_offset = false;
  instr::ReadCondition condition = instr::ReadCondition::Wait;
  std::size_t amount = 0;
  std::size_t tensor_id = 0;
  TagRef tag;

  static StoredRead from(const instr::InputRead<instr::TensorIndex>& read, StreamPools& pools);
};

struct StoredCore {
  std::size_t len = 0;
  StoredRead input;
  OpKind op = OpKind::MatrixVector;
  instr::compute_op::MxV mxv;  // its LSTM controls included
  StoredRead second;             // Pointwise
  instr::PointwiseOp pointwise_op = instr::PointwiseOp::Add;
  bool single = false;    // Pointwise
  instr::SliceOp slice;   // Slice
  bool half_flag = false;  // SingleToHalf second, HalfToSingle upper
  bool flush = false;      // SingleToHalf
  std::size_t clamp = 0;
  DestRef destinations;
  bool write_output = false;
  std::size_t output_tensor_id = 0;
  TagRef output_tag;
  bool wait_sync = false;
  bool signal_sync = false;
  bool output_at_end = false;
  std::uint8_t output_keep = 64;

  static StoredCore from(const instr::CoreInstr<instr::TensorIndex>& i, StreamPools& pools);
};

struct StoredInput {
  std::size_t len = 0;
  StoredRead read;
  instr::SliceOp slice;
  DestRef destinations;
  TagRef tag;
  bool setup_done = false;

  static StoredInput from(const instr::InputInstr<instr::TensorIndex>& i, StreamPools& pools);
};

struct StoredOutput {
  std::size_t len = 0;
  StoredRead read;
  instr::SliceOp slice;
  bool to_host = false;

  static StoredOutput from(const instr::OutputInstr<instr::TensorIndex>& i, StreamPools& pools);
};

using StoredWrite = instr::WriteInstr<instr::TensorIndex>;

// A write of zeros takes its block from no receive buffer.
inline constexpr std::size_t NO_SOURCE = static_cast<std::size_t>(-1);

// Index of the receive buffer a write takes its block from: the host side
// first, then the compute cores; NO_SOURCE for a write of zeros.
inline std::size_t write_source_slot(const instr::WriteFrom& from) {
  switch (from.kind()) {
    case instr::WriteFrom::Kind::Zeros: return NO_SOURCE;
    case instr::WriteFrom::Kind::Host: return 0;
    default: return *from.core() + 1;
  }
}

// A phase in compact form. Write instructions and host transfers hold no
// heap storage, so their streams read the program's own lists: a prepared
// phase refers to the phase it was prepared from, which the VM keeps alive.
struct PreparedPhase {
  std::vector<std::vector<StoredCore>> core;
  std::vector<std::span<const StoredWrite>> write;
  std::span<const program::IOInstruction> io;
  std::vector<StoredInput> input;
  std::vector<StoredOutput> output;
  std::span<const StoredWrite> output_write;
};

PreparedPhase prepare_phase(const program::PhaseInstructions<>& phase, std::size_t block_size, StreamPools& pools);

// ---------------------------------------------------------------------------
// Cutting one block off a record: `start_record` sets the fields every piece
// of a record shares, once per record; `pop_block` fills the rest of the
// piece with the first block and leaves the remainder in the record.

}  // namespace quarn2_compiler_core::hw::vm

#include "quarn2_compiler_core/hw/vm/stream_cut.h"

namespace quarn2_compiler_core::hw::vm {

// A stream counted in a run's count of streams with items has run out.
inline void ran_out(std::size_t*& live) {
  --*live;
  live = nullptr;
}

// A stream of pieces cut from a list of records, with one-item look-ahead.
// An empty stream (default-constructed) has no items.
template <class Stored, class Piece>
class Stream {
 public:
  Stream() { rest_.len = 0; }
  Stream(std::span<const Stored> stored_list, std::span<const OptTag> tags) : stored_(stored_list), tags_(tags) {
    rest_.len = 0;
    advance();
  }
  // A stream of a compute core that has `clamp_entries` clamp entries: its
  // pieces tell whether their clamp index is one of them, found once per
  // record.
  Stream(std::span<const Stored> stored_list, std::span<const OptTag> tags, std::size_t clamp_entries)
    requires std::is_same_v<Stored, StoredCore>
      : stored_(stored_list), tags_(tags), clamp_entries_(clamp_entries) {
    rest_.len = 0;
    advance();
  }

  const Piece* peek() const { return has_ ? &piece_ : nullptr; }
  void take() { advance(); }
  bool has_item() const { return has_; }
  // Counts the stream in `live` while it has an item: the stream takes
  // itself off the count when it runs out, so that a run asks one number
  // whether any of its streams holds an item. `live` outlives the count.
  void count_in(std::size_t& live) {
    if (has_) {
      ++live;
      live_ = &live;
    }
  }
  // The receive buffer the piece in front takes its block from (see
  // `write_source_slot`), found once per record.
  std::size_t source_slot() const
    requires std::is_same_v<Stored, StoredWrite>
  {
    return source_slot_;
  }

 private:
  void advance() {
    while (rest_.len == 0) {
      if (next_ == stored_.size()) {
        has_ = false;
        if (live_) [[unlikely]]
          ran_out(live_);
        return;
      }
      rest_ = stored_[next_++];
      if (next_ + AHEAD < stored_.size()) prefetch(&stored_[next_ + AHEAD]);
      position_ = 0;
      start_record(rest_, piece_);
      if constexpr (std::is_same_v<Stored, StoredWrite>) source_slot_ = write_source_slot(rest_.from);
      if constexpr (std::is_same_v<Stored, StoredCore>) piece_.clamp_known = rest_.clamp < clamp_entries_;
    }
    if constexpr (std::is_same_v<Stored, StoredCore>) pop_block(rest_, position_++, tags_, piece_);
    else if constexpr (std::is_same_v<Stored, StoredWrite>) pop_block(rest_, piece_);
    else pop_block(rest_, tags_, piece_);
    has_ = true;
  }

  // Records are read in order, one every few cycles, and a program's
  // records together outgrow the caches: the record AHEAD places on is
  // fetched while this one is cut.
  static constexpr std::size_t AHEAD = 2;
  static void prefetch(const Stored* record) {
    const char* p = reinterpret_cast<const char*>(record);
    for (std::size_t b = 0; b < sizeof(Stored); b += 64) __builtin_prefetch(p + b);
  }

  std::span<const Stored> stored_;
  std::span<const OptTag> tags_;
  std::size_t* live_ = nullptr;  // see count_in
  std::size_t next_ = 0;
  Stored rest_;  // what is left of the record being cut
  std::size_t position_ = 0;
  std::size_t source_slot_ = NO_SOURCE;  // write streams only
  std::size_t clamp_entries_ = 0;        // compute-core streams only; 0 when not told
  Piece piece_;
  bool has_ = false;
};

// The chunks of the host transfers of a phase, in order.
class ChunkStream {
 public:
  ChunkStream() = default;
  ChunkStream(std::span<const program::IOInstruction> transfers, std::size_t block_size)
      : stored_(transfers), block_size_(block_size) {
    advance();
  }

  const Chunk* peek() const { return has_ ? &chunk_ : nullptr; }
  void take() { advance(); }
  bool has_item() const { return has_; }
  // As for Stream::count_in.
  void count_in(std::size_t& live) {
    if (has_) {
      ++live;
      live_ = &live;
    }
  }

 private:
  // A transfer's chunks follow one another: each starts where the one
  // before ended (`IOSlice::piece` at 0, chunk_values_, ...), so a chunk is
  // cut from the last one, once for every block the host sends or takes.
  void advance() {
    while (current_ < stored_.size()) {
      const program::IOInstruction& io = stored_[current_];
      const program::IOSlice& s = io.slice;
      if (!within_) {
        chunk_values_ = precision::num_memory_elements_to_num_elements(s.precision, block_size_);
        base::check(chunk_values_ != 0, "assertion failed: step != 0");
        if (s.len == 0) {  // an empty transfer
          ++current_;
          continue;
        }
        within_ = true;
        left_ = s.len;
        chunk_.input = io.is_input();
        chunk_.index = s.io_index;
        chunk_.precision = s.precision;
        chunk_.end = s.start <= s.end ? s.start : s.end;
      }
      chunk_.start = chunk_.end;
      chunk_.end = chunk_.start + std::min(chunk_values_, s.end - chunk_.start);
      chunk_.length = std::min(chunk_values_, left_);
      // The transfer's last chunk moves the stream on to the next transfer.
      if (chunk_values_ >= left_) {
        ++current_;
        within_ = false;
      } else {
        left_ -= chunk_values_;
      }
      has_ = true;
      return;
    }
    has_ = false;
    if (live_) [[unlikely]]
      ran_out(live_);
  }

  std::span<const program::IOInstruction> stored_;
  std::size_t* live_ = nullptr;  // see count_in
  std::size_t block_size_ = 0;
  std::size_t current_ = 0;       // transfer being cut
  bool within_ = false;           // some of its chunks have been cut
  std::size_t left_ = 0;          // its values from the next chunk on
  std::size_t chunk_values_ = 0;  // values per block of the transfer being cut
  Chunk chunk_;
  bool has_ = false;
};

// A stream over pieces cut beforehand.
template <class Piece>
class PieceStream {
 public:
  explicit PieceStream(std::span<const Piece> pieces) : cur_(pieces.data()), end_(pieces.data() + pieces.size()) {}
  const Piece* peek() const { return cur_ != end_ ? cur_ : nullptr; }
  void take() { ++cur_; }
  bool has_item() const { return cur_ != end_; }

 private:
  const Piece* cur_;
  const Piece* end_;
};

using CoreStream = Stream<StoredCore, CorePiece>;
using WriteStream = Stream<StoredWrite, WritePiece>;
using InputStream = Stream<StoredInput, InputPiece>;
using OutputStream = Stream<StoredOutput, OutputPiece>;

}  // namespace quarn2_compiler_core::hw::vm
