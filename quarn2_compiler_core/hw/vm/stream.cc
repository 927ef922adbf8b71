#include "quarn2_compiler_core/hw/vm/stream.h"

#include <algorithm>
#include <utility>

#include "base/stop.h"

namespace quarn2_compiler_core::hw::vm {

using instr::InputRead;
using instr::Location;
using instr::TensorIndex;

namespace {

std::uint32_t to_u32(std::size_t n) { return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n); }

[[noreturn]] void tag_too_short() { base::stop("cannot pop more than the tag length"); }

// The first entry of a run of tags, taken off the run.
[[gnu::always_inline]] inline OptTag pop_tag(TagRef& t, std::span<const OptTag> tags) {
  if (t.count == 0) [[unlikely]]
    tag_too_short();
  const OptTag first = tags[t.offset];
  ++t.offset;
  --t.count;
  return first;
}

// The whole remaining read as one piece.
[[gnu::always_inline]] inline void whole(const StoredRead& r, std::span<const OptTag> tags, Read& p) {
  if (r.zeros) {
    p.zeros = true;
    return;
  }
  p.zeros = false;
  p.advancing = r.advancing;
  p.incr_read_offset = r.incr_read_offset;
  p.condition = r.condition;
  p.amount = r.amount;
  p.tensor_id = r.tensor_id;
  p.tag_len = r.tag.count;
  p.tag = r.tag.count > 0 ? tags[r.tag.offset] : std::nullopt;
}

// The read of the first block; `other_advance` is what another read of the
// same tensor by the same block moves the read pointer by. Only the fields
// of a tensor read are meaningful: a read of zeros leaves the rest alone.
[[gnu::always_inline]] inline void pop_read(StoredRead& r, std::size_t other_advance, std::span<const OptTag> tags,
                                            Read& p) {
  if (r.zeros) {
    p.zeros = true;
    return;
  }
  p.zeros = false;
  p.incr_read_offset = r.incr_read_offset;
  p.condition = r.condition;
  p.tensor_id = r.tensor_id;
  p.tag = pop_tag(r.tag, tags);
  p.tag_len = 1;
  const std::size_t a = other_advance;
  if (!r.advancing) {
    p.advancing = false;
    p.amount = r.amount;
    if (r.incr_read_offset) {
      if (a <= 1) r.amount += 1 - a;
    } else {
      base::check(a <= r.amount, "cannot pop more than the offset");
      r.amount -= a;
    }
    return;
  }
  base::check(a == 0, "can't both be advancing");
  if (!r.incr_read_offset) {  // Offset 0: the last piece consumes the block
    p.advancing = false;
    p.amount = 0;
    return;
  }
  p.advancing = true;
  if (r.amount > 1) {
    --r.amount;
    p.amount = 1;
    return;
  }
  p.amount = r.amount;
  r.advancing = false;
  r.amount = 1 - r.amount;
}

// Blocks by which a read moves its tensor's read pointer per block.
std::size_t advance_of(bool zeros, bool incr, bool advancing, std::size_t amount) {
  return !zeros && incr && advancing ? std::min<std::size_t>(1, amount) : 0;
}

// The operation's fields that vary from one piece of a record to the next:
// the matrix-vector addresses and LSTM controls, the conversion halves.
[[gnu::always_inline]] inline void set_varying_fields(const StoredCore& s, CorePiece& p) {
  if (s.op == OpKind::MatrixVector) {
    p.accumulate_with = s.mxv.accumulate_with;
    p.accumulate_into = s.mxv.accumulate_into;
    p.weight_block = s.mxv.weight_addr;
    p.fp8_second = s.mxv.fp8_odd;
    p.lstm.reset();
  } else if (s.op == OpKind::SingleToHalf || s.op == OpKind::HalfToSingle) {
    p.half_flag = s.half_flag;
  }
}

LstmPiece lstm_piece(const instr::LstmInstr& l) {
  return LstmPiece{l.cell_state_addr, l.reset_cell_state, l.load_cell_state, l.output};
}

}  // namespace

DestRef StreamPools::add(const std::vector<Location>& dests) {
  if (dests.empty()) return {};
  const DestRef r{to_u32(destinations.size()), to_u32(dests.size())};
  destinations.insert(destinations.end(), dests.begin(), dests.end());
  return r;
}

TagRef StreamPools::add(const instr::tag::Tag& tag) {
  const TagRef r{to_u32(tags.size()), to_u32(tag.len())};
  for (const auto& t : tag.inner) tags.emplace_back(t);
  return r;
}

InputRead<TensorIndex> Read::to_input_read() const {
  if (zeros) return InputRead<TensorIndex>::Zeros();
  instr::tag::Tag t;
  if (tag_len != 0) t.inner.push_back(tag.unpack());
  const instr::ReadMode mode =
      advancing ? instr::ReadMode(instr::ReadMode::Advancing{amount}) : instr::ReadMode(instr::ReadMode::Offset{amount});
  return InputRead<TensorIndex>::Tensor{tensor_id, std::move(t), mode, incr_read_offset, condition};
}

StoredRead StoredRead::from(const InputRead<TensorIndex>& read, StreamPools& pools) {
  StoredRead r;
  const auto* t = read.tensor();
  if (!t) return r;
  r.zeros = false;
  r.tensor_id = t->tensor_id;
  r.tag = pools.add(t->tag);
  if (const auto* a = t->read_mode.advancing()) {
    r.advancing = true;
    r.amount = a->advance_amount;
  } else {
    r.amount = t->read_mode.offset()->offset;
  }
  r.incr_read_offset = t->incr_read_offset;
  r.condition = t->read_condition;
  return r;
}

StoredCore StoredCore::from(const instr::CoreInstr<TensorIndex>& i, StreamPools& pools) {
  StoredCore s;
  s.len = i.len;
  s.input = StoredRead::from(i.input, pools);
  std::visit(
      [&](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, instr::compute_op::MxV>) {
          s.op = OpKind::MatrixVector;
          s.mxv = op;
        } else if constexpr (std::is_same_v<Op, instr::compute_op::Pointwise<TensorIndex>>) {
          s.op = OpKind::Pointwise;
          s.second = StoredRead::from(op.second_input, pools);
          s.pointwise_op = op.op;
          s.single = op.single;
        } else if constexpr (std::is_same_v<Op, instr::compute_op::Slice>) {
          s.op = OpKind::Slice;
          s.slice = op.slice;
        } else if constexpr (std::is_same_v<Op, instr::compute_op::SingleToHalf>) {
          s.op = OpKind::SingleToHalf;
          s.half_flag = op.second;
          s.flush = op.flush;
        } else {
          s.op = OpKind::HalfToSingle;
          s.half_flag = op.upper;
        }
      },
      static_cast<const instr::ComputeOpVariant<TensorIndex>&>(i.compute_op));
  s.clamp = i.clamp;
  s.destinations = pools.add(i.destinations);
  s.write_output = i.write_output;
  s.output_tensor_id = i.output_tensor_id;
  s.output_tag = pools.add(i.output_tag);
  s.wait_sync = i.wait_sync;
  s.signal_sync = i.signal_sync;
  s.output_at_end = i.output_at_end;
  s.output_keep = i.output_keep;
  return s;
}

StoredInput StoredInput::from(const instr::InputInstr<TensorIndex>& i, StreamPools& pools) {
  return StoredInput{i.len, StoredRead::from(i.read, pools), i.slice, pools.add(i.destinations), pools.add(i.tag),
                   i.setup_done};
}

StoredOutput StoredOutput::from(const instr::OutputInstr<TensorIndex>& i, StreamPools& pools) {
  return StoredOutput{i.len, StoredRead::from(i.read, pools), i.slice, i.to_host};
}

namespace {

std::size_t tag_count(const InputRead<TensorIndex>& read) {
  const auto* t = read.tensor();
  return t ? t->tag.len() : 0;
}

// Makes room in the pools for everything the phase adds, at once.
void reserve(const program::PhaseInstructions<>& phase, StreamPools& pools) {
  std::size_t tags = 0, dests = 0;
  for (const auto& list : phase.core_instrs) {
    for (const auto& i : list) {
      tags += tag_count(i.input) + i.output_tag.len();
      if (const auto* p = i.compute_op.get_if<instr::compute_op::Pointwise<TensorIndex>>())
        tags += tag_count(p->second_input);
      dests += i.destinations.size();
    }
  }
  for (const auto& i : phase.input_instrs) {
    tags += tag_count(i.read) + i.tag.len();
    dests += i.destinations.size();
  }
  for (const auto& o : phase.output_instrs) tags += tag_count(o.read);
  pools.tags.reserve(pools.tags.size() + tags);
  pools.destinations.reserve(pools.destinations.size() + dests);
}

}  // namespace

PreparedPhase prepare_phase(const program::PhaseInstructions<>& phase, std::size_t block_size, StreamPools& pools) {
  reserve(phase, pools);
  PreparedPhase d;
  for (const auto& list : phase.core_instrs) {
    auto& out = d.core.emplace_back();
    out.reserve(list.size());
    for (const auto& i : list) out.push_back(StoredCore::from(i, pools));
  }
  d.write.assign(phase.write_instrs.begin(), phase.write_instrs.end());
  for (const auto& io : phase.io_instrs)
    d.io.push_back(StoredTransfer{io.is_input(), io.slice,
                          precision::num_memory_elements_to_num_elements(io.slice.precision, block_size)});
  for (const auto& i : phase.input_instrs) d.input.push_back(StoredInput::from(i, pools));
  for (const auto& o : phase.output_instrs) d.output.push_back(StoredOutput::from(o, pools));
  d.output_write = phase.output_write_instrs;
  return d;
}

void start_record(const StoredCore& s, CorePiece& p) {
  p.accumulate_with = s.mxv.accumulate_with;
  p.accumulate_into = s.mxv.accumulate_into;
  p.weight_block = s.mxv.weight_addr;
  p.fp8_second = s.mxv.fp8_odd;
  p.lstm.reset();
  p.half_flag = s.half_flag;
  p.op = s.op;
  p.identity_weights = s.mxv.identity;
  p.fp8_mode = s.mxv.fp8_mode;
  p.pointwise_op = s.pointwise_op;
  p.single_precision = s.op == OpKind::Slice ? s.slice.single : s.single;
  p.slice = s.slice;
  p.clamp = s.clamp;
  p.write_back_tensor = s.output_tensor_id;
}

void pop_block(StoredCore& s, std::size_t position, std::span<const OptTag> tags, CorePiece& p) {
  p.position = position;
  set_varying_fields(s, p);
  if (s.len == 1) {
    // The last piece is the remainder itself.
    whole(s.input, tags, p.input);
    whole(s.second, tags, p.read2);
    if (s.mxv.lstm_inst) p.lstm = lstm_piece(*s.mxv.lstm_inst);
    const bool produces_nothing = (s.op == OpKind::MatrixVector && s.mxv.lstm_inst && !s.mxv.lstm_inst->output) ||
                                  (s.op == OpKind::SingleToHalf && !s.half_flag && !s.flush);
    p.destinations = produces_nothing ? DestRef{} : s.destinations;
    p.write_back = !produces_nothing && s.write_output;
    p.out_tag_len = s.output_tag.count;
    p.out_tag = s.output_tag.count > 0 ? tags[s.output_tag.offset] : std::nullopt;
    p.valid_elements = s.output_keep;
    p.wait_sync = s.wait_sync;
    p.send_sync = s.signal_sync;
    s.len = 0;
    s.wait_sync = false;
    return;
  }

  bool keep = true;
  p.read2.zeros = true;
  switch (s.op) {
    case OpKind::MatrixVector: {
      auto& m = s.mxv;
      if (!s.output_at_end && m.lstm_inst) {
        p.lstm = lstm_piece(m.lstm_inst->pop(1));
        keep = p.lstm->output;
      }
      if (m.incr_weight_addr) m.weight_addr += !m.fp8_mode ? 1 : (m.fp8_odd ? 1 : 0);
      if (m.fp8_mode && m.incr_weight_addr) m.fp8_odd = !m.fp8_odd;
      if (m.incr_accumulate_into) {
        if (m.accumulate_with && m.incr_accumulate_with) *m.accumulate_with += 1;
        if (m.accumulate_into) *m.accumulate_into += 1;
      } else {
        base::check(!m.incr_accumulate_with, "assertion failed: !*incr_accumulate_with");
        m.accumulate_with = m.accumulate_into;
      }
      pop_read(s.input, 0, tags, p.input);
      break;
    }
    case OpKind::Pointwise: {
      if (s.input.zeros || s.second.zeros || s.input.tensor_id != s.second.tensor_id) {
        pop_read(s.input, 0, tags, p.input);
        pop_read(s.second, 0, tags, p.read2);
      } else {
        pop_read(s.input, advance_of(false, s.second.incr_read_offset, s.second.advancing, s.second.amount), tags,
                 p.input);
        pop_read(s.second, advance_of(p.input.zeros, p.input.incr_read_offset, p.input.advancing, p.input.amount),
                 tags, p.read2);
      }
      break;
    }
    case OpKind::Slice: pop_read(s.input, 0, tags, p.input); break;
    case OpKind::SingleToHalf: {
      s.half_flag = !s.half_flag;
      pop_read(s.input, 0, tags, p.input);
      keep = p.half_flag;
      break;
    }
    case OpKind::HalfToSingle: {
      const bool upper = s.half_flag;
      s.half_flag = !s.half_flag;
      if (upper) {
        pop_read(s.input, 0, tags, p.input);
      } else if (!s.input.zeros) {
        // A lower half reads the current block without moving on.
        p.input = Read{};
        p.input.zeros = false;
        p.input.tensor_id = s.input.tensor_id;
        p.input.tag = pop_tag(s.input.tag, tags);
        p.input.tag_len = 1;
        p.input.amount = s.input.advancing ? 0 : s.input.amount;
        p.input.condition = s.input.condition;
      } else {
        p.input = Read{};
      }
      break;
    }
  }
  p.out_tag = pop_tag(s.output_tag, tags);
  p.out_tag_len = 1;
  if (s.output_at_end) keep = false;
  p.destinations = keep ? s.destinations : DestRef{};
  p.write_back = keep && s.write_output;
  p.valid_elements = 64;
  p.wait_sync = s.wait_sync;
  p.send_sync = false;
  --s.len;
  s.wait_sync = false;
}

void pop_block(StoredInput& s, std::span<const OptTag> tags, InputPiece& p) {
  p.slice = s.slice;
  p.destinations = s.destinations;
  p.setup_done = s.setup_done;
  p.num_blocks = 1;
  if (s.len == 1) {
    whole(s.read, tags, p.input);
    p.out_tag_len = s.tag.count;
    p.out_tag = s.tag.count > 0 ? tags[s.tag.offset] : std::nullopt;
    s.len = 0;
    return;
  }
  pop_read(s.read, 0, tags, p.input);
  p.out_tag = pop_tag(s.tag, tags);
  p.out_tag_len = 1;
  --s.len;
}

void pop_block(StoredOutput& s, std::span<const OptTag> tags, OutputPiece& p) {
  p.slice = s.slice;
  p.send_to_host = s.to_host;
  p.num_blocks = 1;
  if (s.len == 1) {
    whole(s.read, tags, p.input);
    s.len = 0;
    return;
  }
  pop_read(s.read, 0, tags, p.input);
  --s.len;
}

void start_record(const StoredWrite& s, WritePiece& p) {
  p = s;
  p.len = 1;
}

void pop_block(StoredWrite& s, WritePiece& p) {
  p.weight_addr = s.weight_addr;
  p.weight_line = s.weight_line;
  p.wait_sync = s.wait_sync;
  p.signal_sync = s.signal_sync && s.len == 1;
  if (s.write_weights) {
    if (s.incr_weight_addr) ++s.weight_addr;
    else s.weight_line = static_cast<std::uint8_t>((s.weight_line + 1) % 256);
  }
  --s.len;
  s.wait_sync = false;
}

void ChunkStream::advance() {
  while (current_ < stored_.size()) {
    const StoredTransfer& io = stored_[current_];
    base::check(io.chunk != 0, "assertion failed: step != 0");
    const program::IOSlice& s = io.slice;
    const std::size_t d = k_ * io.chunk;
    if (d < s.len) {
      chunk_.input = io.input;
      chunk_.index = s.io_index;
      chunk_.precision = s.precision;
      chunk_.start = std::min(s.end, s.start + d);
      chunk_.end = std::max(chunk_.start, std::min(chunk_.start + io.chunk, s.end));
      chunk_.length = std::min(io.chunk, s.len - d);
      ++k_;
      has_ = true;
      return;
    }
    ++current_;
    k_ = 0;
  }
  has_ = false;
}

}  // namespace quarn2_compiler_core::hw::vm
