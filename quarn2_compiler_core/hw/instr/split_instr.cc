/*
 * Cuts the first n blocks off read modes and LSTM state. Each pop returns the piece and leaves the
 * receiver as the remainder, so calls must follow block order. Slice requests are expanded into
 * per-block slice operations, each paired with the output tag it emits or with an absent tag of
 * its size.
 */
#include "quarn2_compiler_core/hw/instr/split_instr.h"

#include <limits>

namespace quarn2_compiler_core::hw::instr {

namespace detail {
void pop_size_zero() { base::stop("internal compiler error: pop_size should not be 0"); }
}  // namespace detail

// Offset pieces keep the current offset. When incrementing, the rest moves on by n less the other
// operand's advance (offset 2, n 3, advance 1 gives 4); otherwise it drops by that advance.
// Advancing reads give at most their amount: 5 with n 3 yields Advancing{3} and leaves
// Advancing{2}, while 2 with n 3 yields Advancing{2} and leaves Offset{1}.
ReadMode ReadMode::pop(std::size_t n, bool incr_read_offset, std::size_t other_advance) {
  const std::size_t a = other_advance;
  if (auto* o = std::get_if<Offset>(&mode_)) {
    const ReadMode piece = *o;
    if (incr_read_offset) {
      if (a <= n) o->offset += n - a;
    } else {
      base::check(a <= o->offset, "cannot pop more than the offset");
      o->offset -= a;
    }
    return piece;
  }
  auto& adv = std::get<Advancing>(mode_);
  base::check(a == 0, "can't both be advancing");
  // Without incrementing, every block reads the same tensor block and the
  // last piece consumes it.
  if (!incr_read_offset) return Offset{0};
  const std::size_t d = adv.advance_amount;
  if (d > n) {
    adv.advance_amount = d - n;
    return Advancing{n};
  }
  mode_ = Offset{n - d};
  return Advancing{d};
}

LstmInstr LstmInstr::pop(std::size_t n) {
  base::check(incr_cell_state,
              "!lstm_inst.incr_cell_state is not yet tested, please edit Arbitrary instance before removing "
              "this assert");
  LstmInstr piece = *this;
  // Only the piece that completes a group of four gates keeps the output flag: counter 2 with n 2
  // outputs and resets the counter to 0.
  piece.output = output && gate_counter + n >= 4;
  cell_state_addr += n;
  gate_counter = static_cast<std::uint8_t>((gate_counter + n) % 4);
  return piece;
}

namespace {

std::uint8_t to_u8(std::size_t v) {
  if (v > std::numeric_limits<std::uint8_t>::max())
    base::stopf("internal compiler error: slice position {} does not fit in a byte", v);
  return static_cast<std::uint8_t>(v);
}

std::int8_t to_i8(std::int64_t v) {
  if (v < std::numeric_limits<std::int8_t>::min() || v > std::numeric_limits<std::int8_t>::max())
    base::stopf("internal compiler error: slice shift {} does not fit in a signed byte", v);
  return static_cast<std::int8_t>(v);
}

}  // namespace

std::vector<std::pair<SliceOpWithMeta, tag::Tag>> SliceOp::gen_instrs_slice(
    std::size_t block_size, std::size_t start, std::size_t len, std::size_t out_pos, bool flush, bool repeat,
    tag::Tag& output_tag, bool single) {
  base::check(block_size != 0, "attempt to divide by zero");
  const std::size_t bs = block_size;
  std::size_t q = start / bs;  // current source block
  std::size_t p = out_pos;     // current output position
  std::vector<SliceOpWithMeta> entries;

  auto partial = [&](std::size_t s, std::size_t m) {
    SliceOp op;
    op.shift = to_i8((static_cast<std::int64_t>(p) - static_cast<std::int64_t>(s)) % static_cast<std::int64_t>(bs));
    op.start = to_u8(p);
    op.keep_output = to_u8(std::min(bs, p + m));
    op.complete = p + m >= bs;
    op.broadcast = false;
    op.single = single;
    entries.push_back({q, 1, op, op.complete});
    q += 1;
    p = (p + m) % bs;
  };

  // The slice splits into a first partial block, whole blocks, then a remainder: block size 4,
  // start 6, len 9 gives f 2, k 1, r 3. An aligned start gives f 0, unless len is under one block,
  // in which case all of it goes into f.
  const std::size_t f = std::min(len, bs - start % bs) % bs;
  const std::size_t k = (len - f) / bs;
  const std::size_t r = (len - f) % bs;
  if (f > 0) partial(start % bs, f);
  if (repeat) {
    for (std::size_t i = 0; i < k; ++i) partial(0, bs);
  } else if (k > 0) {
    SliceOp op;
    op.shift = to_i8(static_cast<std::int64_t>(p % bs));
    op.start = to_u8(p);
    op.keep_output = to_u8(bs);
    op.complete = true;
    op.single = single;
    entries.push_back({q, k, op, true});
    q += k;
  }
  if (r > 0) partial(0, r);
  // With repeat, every entry rereads the first source block.
  if (repeat)
    for (auto& e : entries) e.read_block = start / bs;
  // A partly filled output block is pushed out by the last entry if that entry does not emit yet,
  // or else by an extra entry with no source block.
  if (flush && p != 0) {
    if (!entries.empty() && !entries.back().emits) {
      entries.back().emits = true;
    } else {
      SliceOp op;
      op.shift = 0;
      op.start = to_u8(p);
      op.keep_output = to_u8(p);
      op.complete = true;
      op.single = single;
      entries.push_back({std::nullopt, 1, op, true});
    }
  }

  std::vector<std::pair<SliceOpWithMeta, tag::Tag>> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    tag::Tag t;
    if (e.emits) {
      base::check(output_tag.len() >= e.read_size, "assertion failed: output_tag.len() >= slice.read_size");
      t = output_tag.pop(e.read_size);
    } else {
      t = tag::Tag::absent(e.read_size);
    }
    out.emplace_back(e, std::move(t));
  }
  return out;
}

}  // namespace quarn2_compiler_core::hw::instr
