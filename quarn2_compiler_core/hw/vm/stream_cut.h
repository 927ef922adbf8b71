// Cutting one block off a stored record: the piece in front and the
// remainder, as the instruction set's `pop` of one block does it. Included by
// stream.h; inline because the cycle loop cuts a piece for every unit that
// issues.
#pragma once

#include <algorithm>
#include <span>

#include "base/stop.h"

namespace quarn2_compiler_core::hw::vm {

namespace cut {

[[noreturn, gnu::cold]] void tag_too_short();

// The first entry of a run of tags that has one.
[[gnu::always_inline]] inline OptTag front(const TagRef& t, std::span<const OptTag> tags) {
  return t.kind == TagRef::Kind::Pool ? tags[t.first] : PackedTag::from_bits(t.first);
}

// The first entry of a run of tags, or none for an empty run.
[[gnu::always_inline]] inline OptTag front_or_none(const TagRef& t, std::span<const OptTag> tags) {
  return t.count > 0 ? front(t, tags) : std::nullopt;
}

// The first entry of a run of tags, taken off the run: the next pool entry,
// or the next block of a consecutive run, follows.
[[gnu::always_inline]] inline OptTag pop_tag(TagRef& t, std::span<const OptTag> tags) {
  if (t.count == 0) [[unlikely]]
    tag_too_short();
  const OptTag first = front(t, tags);
  t.first += t.step;
  --t.count;
  return first;
}

// The fields every piece of a read takes as they are; false for a read of
// zeros, of which only that is meaningful (the other fields are left alone).
[[gnu::always_inline]] inline bool start_read(const StoredRead& r, Read& p) {
  p.zeros = r.zeros;
  if (r.zeros) return false;
  p.incr_read_offset = r.incr_read_offset;
  p.condition = r.condition;
  p.tensor_id = r.tensor_id;
  return true;
}

// The whole remaining read as one piece.
[[gnu::always_inline]] inline void whole(const StoredRead& r, std::span<const OptTag> tags, Read& p) {
  if (!start_read(r, p)) return;
  p.advancing = r.advancing;
  p.amount = r.amount;
  p.tag_len = r.tag.count;
  p.tag = front_or_none(r.tag, tags);
}

// The fields of the first block's read that vary from block to block, for a
// piece whose other read fields are set (`start_read`); `other_advance` is
// what another read of the same tensor by the same block moves the read
// pointer by.
[[gnu::always_inline]] inline void pop_read_varying(StoredRead& r, std::size_t other_advance,
                                                    std::span<const OptTag> tags, Read& p) {
  if (r.zeros) return;
  p.tag = pop_tag(r.tag, tags);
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

// The read of the first block.
[[gnu::always_inline]] inline void pop_read(StoredRead& r, std::size_t other_advance, std::span<const OptTag> tags,
                                            Read& p) {
  if (!start_read(r, p)) return;
  p.tag_len = 1;
  pop_read_varying(r, other_advance, tags, p);
}

// Blocks by which a read moves its tensor's read pointer per block.
inline std::size_t advance_of(bool zeros, bool incr, bool advancing, std::size_t amount) {
  return !zeros && incr && advancing ? std::min<std::size_t>(1, amount) : 0;
}

// The matrix-vector fields that vary from one piece of a record to the
// next: the addresses and LSTM controls.
[[gnu::always_inline]] inline void set_mxv_fields(const StoredCore& s, CorePiece& p) {
  p.accumulate_with = s.mxv.accumulate_with;
  p.accumulate_into = s.mxv.accumulate_into;
  p.weight_block = s.mxv.weight_addr;
  p.fp8_second = s.mxv.fp8_odd;
  p.lstm.reset();
}

// The operation's fields that vary from one piece of a record to the next:
// the matrix-vector ones, the conversion halves.
[[gnu::always_inline]] inline void set_varying_fields(const StoredCore& s, CorePiece& p) {
  if (s.op == OpKind::MatrixVector) set_mxv_fields(s, p);
  else if (s.op == OpKind::SingleToHalf || s.op == OpKind::HalfToSingle) p.half_flag = s.half_flag;
}

inline LstmPiece lstm_piece(const instr::LstmInstr& l) {
  return LstmPiece{l.cell_state_addr, l.reset_cell_state, l.load_cell_state, l.output};
}
}  // namespace cut

// Sets the fields that every piece of the record but the last shares; the
// last piece, cut from the whole remainder, sets its own.
inline void start_record(const StoredCore& s, CorePiece& p) {
  cut::start_read(s.input, p.input);
  p.input.tag_len = 1;
  if (s.op == OpKind::Pointwise) {
    cut::start_read(s.second, p.read2);
    p.read2.tag_len = 1;
  } else {
    p.read2.zeros = true;
  }
  p.out_tag_len = 1;
  p.valid_elements = 64;
  p.send_sync = false;
  p.destinations = s.output_at_end ? DestRef{} : s.destinations;
  p.write_back = !s.output_at_end && s.write_output;
  p.op = s.op;  // the operation's varying fields are set with every piece
  p.identity_weights = s.mxv.identity;
  p.fp8_mode = s.mxv.fp8_mode;
  p.pointwise_op = s.pointwise_op;
  p.single_precision = s.op == OpKind::Slice ? s.slice.single : s.single;
  p.single_result = s.op == OpKind::HalfToSingle ||
                    ((s.op == OpKind::Pointwise || s.op == OpKind::Slice) && p.single_precision);
  p.slice = s.slice;
  p.slice_plain = slice_moves_nothing(s.slice);
  p.clamp = s.clamp;
  p.write_back_tensor = s.output_tensor_id;
}

inline void pop_block(StoredCore& s, std::size_t position, std::span<const OptTag> tags, CorePiece& p) {
  p.position = position;
  if (s.len == 1) {
    // The last piece is the remainder itself.
    cut::set_varying_fields(s, p);
    cut::whole(s.input, tags, p.input);
    cut::whole(s.second, tags, p.read2);
    if (s.mxv.lstm_inst) p.lstm = cut::lstm_piece(*s.mxv.lstm_inst);
    const bool produces_nothing = (s.op == OpKind::MatrixVector && s.mxv.lstm_inst && !s.mxv.lstm_inst->output) ||
                                  (s.op == OpKind::SingleToHalf && !s.half_flag && !s.flush);
    p.destinations = produces_nothing ? DestRef{} : s.destinations;
    p.write_back = !produces_nothing && s.write_output;
    p.out_tag_len = s.output_tag.count;
    p.out_tag = cut::front_or_none(s.output_tag, tags);
    p.valid_elements = s.output_keep;
    p.wait_sync = s.wait_sync;
    p.send_sync = s.signal_sync;
    s.len = 0;
    s.wait_sync = false;
    return;
  }

  // Whether this piece's result goes anywhere, where that varies by piece.
  auto set_keep = [&](bool keep) {
    keep = keep && !s.output_at_end;
    p.destinations = keep ? s.destinations : DestRef{};
    p.write_back = keep && s.write_output;
  };
  // Each case sets the operation's varying fields before it moves them on.
  switch (s.op) {
    case OpKind::MatrixVector: {
      cut::set_mxv_fields(s, p);
      auto& m = s.mxv;
      if (!s.output_at_end && m.lstm_inst) {
        p.lstm = cut::lstm_piece(m.lstm_inst->pop(1));
        set_keep(p.lstm->output);
      }
      if (m.incr_weight_addr) m.weight_addr += !m.fp8_mode ? 1 : (m.fp8_odd ? 1 : 0);
      if (m.fp8_mode && m.incr_weight_addr) m.fp8_odd = !m.fp8_odd;
      if (m.incr_accumulate_into) {
        if (m.accumulate_with && m.incr_accumulate_with) m.accumulate_with = *m.accumulate_with + 1;
        if (m.accumulate_into) m.accumulate_into = *m.accumulate_into + 1;
      } else {
        base::check(!m.incr_accumulate_with, "assertion failed: !*incr_accumulate_with");
        m.accumulate_with = m.accumulate_into;
      }
      cut::pop_read_varying(s.input, 0, tags, p.input);
      break;
    }
    case OpKind::Pointwise: {
      if (s.input.zeros || s.second.zeros || s.input.tensor_id != s.second.tensor_id) {
        cut::pop_read_varying(s.input, 0, tags, p.input);
        cut::pop_read_varying(s.second, 0, tags, p.read2);
      } else {
        const StoredRead& second = s.second;
        cut::pop_read_varying(s.input, cut::advance_of(false, second.incr_read_offset, second.advancing, second.amount),
                              tags, p.input);
        const Read& first = p.input;
        cut::pop_read_varying(
            s.second, cut::advance_of(first.zeros, first.incr_read_offset, first.advancing, first.amount), tags,
            p.read2);
      }
      break;
    }
    case OpKind::Slice: cut::pop_read_varying(s.input, 0, tags, p.input); break;
    case OpKind::SingleToHalf: {
      p.half_flag = s.half_flag;
      s.half_flag = !s.half_flag;
      cut::pop_read_varying(s.input, 0, tags, p.input);
      set_keep(p.half_flag);
      break;
    }
    case OpKind::HalfToSingle: {
      p.half_flag = s.half_flag;
      const bool upper = s.half_flag;
      s.half_flag = !s.half_flag;
      if (upper) {
        // After a lower half, which sets the whole read.
        cut::pop_read(s.input, 0, tags, p.input);
      } else if (!s.input.zeros) {
        // A lower half reads the current block without moving on.
        p.input = Read{};
        p.input.zeros = false;
        p.input.tensor_id = s.input.tensor_id;
        p.input.tag = cut::pop_tag(s.input.tag, tags);
        p.input.tag_len = 1;
        p.input.amount = s.input.advancing ? 0 : s.input.amount;
        p.input.condition = s.input.condition;
      } else {
        p.input = Read{};
      }
      break;
    }
  }
  p.out_tag = cut::pop_tag(s.output_tag, tags);
  p.wait_sync = s.wait_sync;
  --s.len;
  s.wait_sync = false;
}

inline void start_record(const StoredInput& s, InputPiece& p) {
  p.slice = s.slice;
  p.slice_plain = slice_moves_nothing(s.slice);
  p.destinations = s.destinations;
  p.setup_done = s.setup_done;
  p.num_blocks = 1;
  cut::start_read(s.read, p.input);
  p.input.tag_len = 1;
  p.out_tag_len = 1;
}

inline void pop_block(StoredInput& s, std::span<const OptTag> tags, InputPiece& p) {
  if (s.len == 1) {
    cut::whole(s.read, tags, p.input);
    p.out_tag_len = s.tag.count;
    p.out_tag = cut::front_or_none(s.tag, tags);
    s.len = 0;
    return;
  }
  cut::pop_read_varying(s.read, 0, tags, p.input);
  p.out_tag = cut::pop_tag(s.tag, tags);
  --s.len;
}

inline void start_record(const StoredOutput& s, OutputPiece& p) {
  p.slice = s.slice;
  p.slice_plain = slice_moves_nothing(s.slice);
  p.send_to_host = s.to_host;
  p.num_blocks = 1;
  cut::start_read(s.read, p.input);
  p.input.tag_len = 1;
}

inline void pop_block(StoredOutput& s, std::span<const OptTag> tags, OutputPiece& p) {
  if (s.len == 1) {
    cut::whole(s.read, tags, p.input);
    s.len = 0;
    return;
  }
  cut::pop_read_varying(s.read, 0, tags, p.input);
  --s.len;
}

inline void start_record(const StoredWrite& s, WritePiece& p) {
  p = s;
  p.len = 1;
}

// The piece holds the record's fields from `start_record` on; only those
// that move from block to block are set again.
inline void pop_block(StoredWrite& s, WritePiece& p) {
  p.wait_sync = s.wait_sync;
  p.signal_sync = s.signal_sync && s.len == 1;
  if (s.write_weights) [[unlikely]] {
    p.weight_addr = s.weight_addr;
    p.weight_line = s.weight_line;
    if (s.incr_weight_addr) ++s.weight_addr;
    else s.weight_line = static_cast<std::uint8_t>((s.weight_line + 1) % 256);
  }
  --s.len;
  s.wait_sync = false;
}

}  // namespace quarn2_compiler_core::hw::vm
