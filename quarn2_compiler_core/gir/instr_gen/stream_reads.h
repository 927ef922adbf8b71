// Reads of one unit's instruction stream made relative to the running buffer
// pointers, and the pointer advances that keep every read within reach.
//
// Instructions are first generated with absolute block offsets into each
// buffer. The hardware reads at a buffer's read pointer (plus an offset), and
// an advancing read moves the pointer on. `convert_reads_to_relative` walks a
// stream backwards from the pointer positions at the end of one inference;
// `gen_advance_bottom_pointer_for_core` then moves each pointer to where the
// first read expects it and splits advances one read cannot carry, inserting
// read-only no-op instructions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "base/stop.h"
#include "quarn2_compiler_core/gir/allocation/buffers.h"
#include "quarn2_compiler_core/hw/config/features.h"
#include "quarn2_compiler_core/hw/instr/instr.h"

namespace quarn2_compiler_core::gir::instr_gen {

using allocation::buffers::BufferId;
// Buffer → block position of its read pointer.
using PointerTable = std::map<BufferId, std::size_t>;
// Buffer → size in blocks.
using BufferSizes = std::map<BufferId, std::uint64_t>;

namespace stream {

using hw::instr::InputRead;
using hw::instr::ReadMode;

// The input read of every instruction kind.
inline InputRead<BufferId>& first_read(hw::instr::CoreInstr<BufferId>& i) { return i.input; }
inline InputRead<BufferId>& first_read(hw::instr::InputInstr<BufferId>& i) { return i.read; }
inline InputRead<BufferId>& first_read(hw::instr::OutputInstr<BufferId>& i) { return i.read; }

// The second operand of a pointwise compute operation.
inline InputRead<BufferId>* second_read(hw::instr::CoreInstr<BufferId>& i) {
  auto* p = i.compute_op.get_if<hw::instr::compute_op::Pointwise<BufferId>>();
  return p ? &p->second_input : nullptr;
}
inline InputRead<BufferId>* second_read(hw::instr::InputInstr<BufferId>&) { return nullptr; }
inline InputRead<BufferId>* second_read(hw::instr::OutputInstr<BufferId>&) { return nullptr; }

// Whether the instruction moves single-precision data.
bool is_single(const hw::instr::CoreInstr<BufferId>& i);
inline bool is_single(const hw::instr::InputInstr<BufferId>& i) { return i.slice.single; }
inline bool is_single(const hw::instr::OutputInstr<BufferId>& i) { return i.slice.single; }

// Blocks the input read covers: a half-precision block feeds two blocks of a
// conversion to single precision.
std::size_t first_read_blocks(const hw::instr::CoreInstr<BufferId>& i);
inline std::size_t first_read_blocks(const hw::instr::InputInstr<BufferId>& i) { return i.len; }
inline std::size_t first_read_blocks(const hw::instr::OutputInstr<BufferId>& i) { return i.len; }

// A read that only moves buffer `buffer`'s pointer by `amount` blocks.
InputRead<BufferId> advance_read(BufferId buffer, std::size_t amount);

// The read-only no-op of each unit.
hw::instr::InputInstr<BufferId> input_noop(InputRead<BufferId> read, bool single);
hw::instr::OutputInstr<BufferId> output_noop(InputRead<BufferId> read, bool single);
hw::instr::CoreInstr<BufferId> core_noop(InputRead<BufferId> read, bool single,
                                         const hw::config::HwFeaturesStatic& features, std::size_t clamp);

// The absolute offset `offset` against pointer position p.
inline ReadMode relative_mode(std::size_t offset, std::size_t p) {
  if (offset >= p) return ReadMode::Offset{offset - p};
  return ReadMode::Advancing{p - offset};
}

inline std::size_t& pointer_of(PointerTable& table, BufferId b) {
  auto it = table.find(b);
  if (it == table.end()) base::stopf("internal compiler error: tensor {} has no read pointer", b.debug());
  return it->second;
}

// Makes one absolute read relative to position p.
inline void make_relative(InputRead<BufferId>& read, std::size_t p) {
  auto* t = read.tensor_mut();
  const auto* offset = t->read_mode.offset();
  if (offset == nullptr)
    base::stopf("internal compiler error: read of {} should be absolute before it is made relative",
                t->tensor_id.debug());
  t->read_mode = relative_mode(offset->offset, p);
}

// Both reads of one instruction name one buffer: only the lower read moves
// the pointer; the other is expressed from the pointer before the
// instruction.
void share_pointer(InputRead<BufferId>& first, InputRead<BufferId>& second);

}  // namespace stream

// Rewrites the stream's absolute reads into pointer-relative ones, walking
// back from `end_positions` (each buffer's pointer after the stream); gives
// each buffer's pointer position before the stream.
template <class I>
PointerTable convert_reads_to_relative(std::vector<I>& list, PointerTable end_positions) {
  PointerTable& table = end_positions;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    hw::instr::InputRead<BufferId>& first = stream::first_read(*it);
    hw::instr::InputRead<BufferId>* second = stream::second_read(*it);
    if (first.tensor()) stream::make_relative(first, stream::pointer_of(table, first.tensor()->tensor_id));
    if (second && second->tensor())
      stream::make_relative(*second, stream::pointer_of(table, second->tensor()->tensor_id));
    if (second && first.tensor() && second->tensor() && first.tensor()->tensor_id == second->tensor()->tensor_id)
      stream::share_pointer(first, *second);
    for (hw::instr::InputRead<BufferId>* read : {&first, second})
      if (read && read->tensor())
        if (const auto* a = read->tensor()->read_mode.advancing())
          stream::pointer_of(table, read->tensor()->tensor_id) -= a->advance_amount;
  }
  return end_positions;
}

// The host stream of the input core can hold runs of blocks that no
// instruction reads (model inputs the network never reads, or their unread
// parts), longer than `gen_advance_bottom_pointer` can skip, or with no read
// at all after them. Skips such runs of `buffer` (of `size` blocks) with
// no-ops that each wait for the block at the pointer and advance at most
// `size` blocks, so that the reader never runs a lap ahead of the host;
// called between `convert_reads_to_relative` and `gen_advance_bottom_pointer`
// (whose `start_positions` it updates), and leaves every shorter skip as it
// was.
void skip_long_unread_runs(std::vector<hw::instr::InputInstr<BufferId>>& list, PointerTable& start_positions,
                           BufferId buffer, std::size_t size);

// Inserts the pointer advances a relative stream needs: before the first read
// of each buffer whose pointer must first move (`start_positions`, from
// `convert_reads_to_relative`), and after any read advancing further than a
// read may (its buffer's size plus the blocks it reads, minus one).
// `make_noop(read, single)` builds the unit's read-only no-op.
template <class I, class MakeNoop>
void gen_advance_bottom_pointer(std::vector<I>& list, PointerTable start_positions, const BufferSizes& sizes,
                                MakeNoop&& make_noop) {
  std::vector<I> lead;
  lead.reserve(list.size());
  for (I& instr : list) {
    const bool single = stream::is_single(instr);
    for (hw::instr::InputRead<BufferId>* read : {&stream::first_read(instr), stream::second_read(instr)}) {
      if (!read || !read->tensor()) continue;
      std::size_t& p = stream::pointer_of(start_positions, read->tensor()->tensor_id);
      if (p != 0) {
        lead.push_back(make_noop(stream::advance_read(read->tensor()->tensor_id, p), single));
        p = 0;
      }
    }
    lead.push_back(std::move(instr));
  }

  std::vector<I> out;
  out.reserve(lead.size());
  for (I& instr : lead) {
    const bool single = stream::is_single(instr);
    const std::size_t len = instr.len;
    std::vector<I> after;
    bool first = true;
    for (hw::instr::InputRead<BufferId>* read : {&stream::first_read(instr), stream::second_read(instr)}) {
      const bool is_first = std::exchange(first, false);
      if (!read || !read->tensor() || !read->tensor()->read_mode.advancing()) continue;
      auto* t = read->tensor_mut();
      const std::size_t a = t->read_mode.advancing()->advance_amount;
      const auto size = sizes.find(t->tensor_id);
      if (size == sizes.end()) base::stopf("internal compiler error: tensor {} has no size", t->tensor_id.debug());
      const std::size_t s = size->second;
      const std::size_t b = !t->incr_read_offset ? 1 : is_first ? stream::first_read_blocks(instr) : len;
      if (a + 1 <= s + b) continue;
      const std::size_t rest = a - s;
      base::assert_le(rest, s, "internal compiler error: noop_advance_amount <= buffer_size");
      t->read_mode = hw::instr::ReadMode::Advancing{s};
      after.push_back(make_noop(stream::advance_read(t->tensor_id, rest), single));
    }
    out.push_back(std::move(instr));
    for (I& n : after) out.push_back(std::move(n));
  }
  list = std::move(out);

  for (const auto& [buffer, p] : start_positions)
    if (p != 0) base::stopf("internal compiler error: tensor {} has {} blocks left unread", buffer.debug(), p);
}

}  // namespace quarn2_compiler_core::gir::instr_gen
