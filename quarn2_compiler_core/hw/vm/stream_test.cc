// The streams cut stored instructions into single-block pieces themselves;
// every piece must be what the instruction set's own block splitting makes.
#include "quarn2_compiler_core/hw/vm/stream.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/testing.h"
#include "quarn2_compiler_core/hw/vm/test_programs.h"

namespace quarn2_compiler_core::hw::vm {
namespace {

using namespace testing;
using instr::ReadCondition;
using instr::ReadMode;
using instr::tag::BlockTag;
using instr::tag::Tag;

// Builds a run of `n` tags of value `id`, blocks 0 to n-1 in order: the shape `StreamPools::add`
// keeps as a Consecutive run. For example, tags(9, 3) gives {9,0}, {9,1}, {9,2}.
Tag tags(std::size_t id, std::size_t n) {
  Tag t;
  for (std::size_t i = 0; i < n; ++i) t.push_back(BlockTag{id, i});
  return t;
}

// Prints a piece's read in the same layout as the instruction overload below, so the two strings
// compare equal. A read of zeros prints only "Zeros", because `start_read` leaves a zeros piece's
// other fields as they were.
std::string text(const Read& r) {
  if (r.zeros) return "Zeros";
  return fmt::format("T{} {} {} incr={} {} tags={} {}", r.tensor_id, r.advancing ? "adv" : "off", r.amount,
                     r.incr_read_offset, r.condition, r.tag_len, base::dbg(r.tag));
}
// An Offset read prints its offset in the slot where an Advancing read prints advance_amount, as
// `Read::amount` holds either. An empty tag prints as none, as `front_or_none` gives it.
std::string text(const instr::InputRead<TI>& read) {
  const auto* t = read.tensor();
  if (!t) return "Zeros";
  const auto* a = t->read_mode.advancing();
  return fmt::format("T{} {} {} incr={} {} tags={} {}", t->tensor_id, a ? "adv" : "off",
                     a ? a->advance_amount : t->read_mode.offset()->offset, t->incr_read_offset, t->read_condition,
                     t->tag.len(), base::dbg(t->tag.empty() ? std::nullopt : t->tag.front()));
}
// Resolves a DestRef to its slice [offset, offset + count) of the destination pool, so a piece's
// destinations print like the instruction's own list.
std::string dests(DestRef d, const StreamPools& pools) {
  return base::dbg(std::vector<Location>(pools.destinations.begin() + d.offset,
                                         pools.destinations.begin() + d.offset + d.count));
}

// What the engine reads of a piece, from the instruction set's own piece.
std::string reference(std::size_t position, const CoreInstr<TI>& i) {
  std::string op;
  // The fields are in the order `piece_text` uses: weight_addr pairs with weight_block, and
  // fp8_odd with fp8_second.
  if (const auto* m = i.compute_op.get_if<instr::compute_op::MxV>()) {
    op = fmt::format("mxv {} {} w{} id={} fp8={} second={} lstm={}", base::dbg(m->accumulate_with),
                     base::dbg(m->accumulate_into), m->weight_addr, m->identity, m->fp8_mode, m->fp8_odd,
                     m->lstm_inst ? fmt::format("{} {} {} {}", m->lstm_inst->cell_state_addr, m->lstm_inst->reset_cell_state,
                                                m->lstm_inst->load_cell_state, m->lstm_inst->output)
                                  : "none");
  } else if (const auto* p = i.compute_op.get_if<instr::compute_op::Pointwise<TI>>()) {
    op = fmt::format("pw {} {} single={}", text(p->second_input), p->op.debug(), p->single);
  } else if (const auto* s = i.compute_op.get_if<instr::compute_op::Slice>()) {
    op = fmt::format("slice {}", s->slice.debug());
  } else if (const auto* s = i.compute_op.get_if<instr::compute_op::SingleToHalf>()) {
    op = fmt::format("s2h {}", s->second);
  } else {
    // The last branch takes HalfToSingle, the fifth operation kind.
    op = fmt::format("h2s {}", i.compute_op.get_if<instr::compute_op::HalfToSingle>()->upper);
  }
  // `position` is the index that `expect_same_pieces` counts within one instruction's split, from
  // 0.
  return fmt::format("#{} {} | {} | dests={} wb={} t{} tag={}x{} clamp={} keep={} sync={}{}", position, text(i.input),
                     op, base::dbg(i.destinations), i.write_output, i.output_tensor_id, i.output_tag.len(),
                     base::dbg(i.output_tag.empty() ? std::nullopt : i.output_tag.front()), i.clamp,
                     i.output_keep, i.wait_sync, i.signal_sync);
}

// Renders a piece in the layout of `reference`; destinations are looked up in the pools the
// records were stored into.
std::string piece_text(const CorePiece& p, const StreamPools& pools) {
  std::string op;
  switch (p.op) {
    case OpKind::MatrixVector:
      op = fmt::format("mxv {} {} w{} id={} fp8={} second={} lstm={}", base::dbg(p.accumulate_with),
                       base::dbg(p.accumulate_into), p.weight_block, p.identity_weights, p.fp8_mode, p.fp8_second,
                       p.lstm ? fmt::format("{} {} {} {}", p.lstm->cell_state, p.lstm->reset_cell_state,
                                            p.lstm->load_cell_state, p.lstm->output)
                              : "none");
      break;
    case OpKind::Pointwise:
      op = fmt::format("pw {} {} single={}", text(p.read2), p.pointwise_op.debug(), p.single_precision);
      break;
    case OpKind::Slice: op = fmt::format("slice {}", p.slice.debug()); break;
    case OpKind::SingleToHalf: op = fmt::format("s2h {}", p.half_flag); break;
    case OpKind::HalfToSingle: op = fmt::format("h2s {}", p.half_flag); break;
  }
  return fmt::format("#{} {} | {} | dests={} wb={} t{} tag={}x{} clamp={} keep={} sync={}{}", p.position,
                     text(p.input), op, dests(p.destinations, pools), p.write_back, p.write_back_tensor,
                     p.out_tag_len, base::dbg(p.out_tag), p.clamp, p.valid_elements, p.wait_sync, p.send_sync);
}

// Builds the wanted strings from each instruction's own `split_by_block(1)`, with positions
// restarting at 0 per instruction. It then stores all instructions into one shared pool set and
// drains a single stream over them. Comparing the whole sequence catches wrong fields, wrong piece
// counts and fields carried from one record into the next.
template <class I, class Stored, class Piece, class Ref, class Got>
void expect_same_pieces(const std::vector<I>& stored, Ref ref, Got got) {
  std::vector<std::string> want;
  for (const auto& i : stored) {
    std::size_t k = 0;
    // The split runs on a copy, because `stored` is const and is read again below for the
    // conversion.
    for (const auto& piece : I(i).split_by_block(1)) want.push_back(ref(k++, piece));
  }
  StreamPools pools;
  std::vector<Stored> stored_list;
  for (const auto& i : stored) stored_list.push_back(Stored::from(i, pools));
  // No clamp count is given, so `clamp_known` stays false for every piece; neither printer shows
  // it.
  Stream<Stored, Piece> s(stored_list, pools.tags);
  std::vector<std::string> have;
  while (const Piece* p = s.peek()) {
    have.push_back(got(*p, pools));
    s.take();
  }
  EXPECT_EQ(have, want);
}

// Sets every result field away from its default, so any field a piece fails to carry shows in the
// text. The output tag has one entry per block.
CoreInstr<TI> core_instr(instr::ComputeOp<TI> op, InputRead<TI> input, std::size_t len) {
  CoreInstr<TI> c;
  c.len = len;
  c.input = std::move(input);
  c.compute_op = std::move(op);
  c.destinations = {Location::compute(1), Location::Host};
  c.write_output = true;
  c.output_tensor_id = 4;
  c.output_tag = tags(9, len);
  c.clamp = 2;
  c.wait_sync = true;
  c.signal_sync = true;
  c.output_keep = 20;
  return c;
}

// A tensor read whose tag is `len` blocks of that same tensor in order.
InputRead<TI> read(std::size_t tensor, ReadMode mode, bool incr, std::size_t len, ReadCondition c = ReadCondition::Wait) {
  return InputRead<TI>::Tensor{tensor, tags(tensor, len), mode, incr, c};
}

TEST(Stream, CorePiecesMatchTheInstructionSet) {
  instr::compute_op::MxV plain;
  plain.accumulate_with = 3;
  plain.accumulate_into = 5;
  plain.weight_addr = 7;
  plain.incr_weight_addr = true;
  plain.incr_accumulate_into = true;
  plain.incr_accumulate_with = true;
  // With incr_accumulate_into false, `pop_block` sets accumulate_with to accumulate_into after
  // each block. The first piece has none; the later pieces accumulate with 2.
  instr::compute_op::MxV chained;  // each block accumulates onto the previous one
  chained.accumulate_into = 2;
  // Weights step only after the odd half. Starting at w1, the pieces are w1 second=false, w1 true,
  // w2 false, w2 true and w3 false.
  instr::compute_op::MxV fp8;
  fp8.fp8_mode = true;
  fp8.incr_weight_addr = true;
  fp8.weight_addr = 1;
  instr::compute_op::MxV lstm;
  lstm.lstm_inst = instr::LstmInstr{4, 1, true, true, false, true};
  const instr::compute_op::Pointwise<TI> same_tensor{read(1, ReadMode::Offset{2}, true, 5), instr::PointwiseOp::Max,
                                                     false};
  // This record is paired with a read of zeros, which takes the path where each read pops on its
  // own.
  const instr::compute_op::Pointwise<TI> other_tensor{read(2, ReadMode::Advancing{5}, true, 5),
                                                      instr::PointwiseOp::Sub, true};
  std::vector<CoreInstr<TI>> stored{
      core_instr(plain, read(1, ReadMode::Advancing{5}, true, 5), 5),
      core_instr(chained, read(1, ReadMode::Advancing{3}, false, 5), 5),
      core_instr(fp8, read(1, ReadMode::Offset{1}, true, 5, ReadCondition::Force), 5),
      core_instr(lstm, read(1, ReadMode::Advancing{6}, true, 6), 6),
      core_instr(same_tensor, read(1, ReadMode::Advancing{5}, true, 5), 5),
      core_instr(other_tensor, InputRead<TI>::Zeros(), 5),
      core_instr(instr::compute_op::Slice{instr::SliceOp{true, false, true, -3, 2, 40}},
                 read(1, ReadMode::Offset{0}, false, 3), 3),
      core_instr(instr::compute_op::SingleToHalf{false, false}, read(1, ReadMode::Advancing{5}, true, 5), 5),
      core_instr(instr::compute_op::SingleToHalf{false, true}, read(1, ReadMode::Advancing{1}, true, 1), 1),
      core_instr(instr::compute_op::HalfToSingle{false}, read(1, ReadMode::Advancing{3}, true, 5), 5),
      core_instr(instr::compute_op::HalfToSingle{true}, read(1, ReadMode::Offset{1}, true, 4), 4),
  };
  // Results only at the end of an instruction, between instructions that
  // send every block: what one record's pieces share must not leak into the
  // next record.
  for (const auto& op : {instr::ComputeOp<TI>(plain), instr::ComputeOp<TI>(lstm)}) {
    // `start_record` clears destinations and write-back for an output_at_end record; the plain
    // record after it must get them back.
    stored.push_back(core_instr(op, read(1, ReadMode::Advancing{4}, true, 4), 4));
    stored.back().output_at_end = true;
    stored.push_back(core_instr(plain, read(1, ReadMode::Advancing{3}, true, 3), 3));
  }
  stored[4].input = read(1, ReadMode::Advancing{5}, true, 5);
  // Runs that are not the blocks of one value in order: grouped output tags
  // and a read whose tags go backwards.
  stored[1].output_tag = Tag{{std::nullopt, std::nullopt, std::nullopt, BlockTag{6, 0}, std::nullopt}};
  // Backward tags, with one of another value, can't form a run: they go to the pool and are popped
  // by offset.
  stored[2].input = InputRead<TI>::Tensor{1, Tag{{BlockTag{1, 4}, BlockTag{1, 3}, BlockTag{1, 2}, BlockTag{2, 1},
                                                  BlockTag{1, 0}}},
                                          ReadMode::Offset{1}, true, ReadCondition::Force};
  expect_same_pieces<CoreInstr<TI>, StoredCore, CorePiece>(stored, reference, piece_text);
}

TEST(Stream, InputOutputAndWritePiecesMatchTheInstructionSet) {
  InputInstr<TI> in = send_host_blocks({Location::compute(0)}, 4);
  in.tag = tags(3, 4);
  InputInstr<TI> zeros;
  zeros.len = 3;
  // Absent tags become an Absent run with step 0, so each piece pops the same empty tag.
  zeros.tag = Tag::absent(3);
  expect_same_pieces<InputInstr<TI>, StoredInput, InputPiece>(
      std::vector{in, zeros},
      [](std::size_t, const InputInstr<TI>& i) {
        // Position is ignored here. A piece's num_blocks is always 1, matched against the len of
        // each one-block split.
        return fmt::format("{} {} {} {}x{} {}", text(i.read), base::dbg(i.destinations), i.slice.debug(), i.tag.len(),
                           base::dbg(i.tag.empty() ? std::nullopt : i.tag.front()), i.len);
      },
      [](const InputPiece& p, const StreamPools& pools) {
        return fmt::format("{} {} {} {}x{} {}", text(p.input), dests(p.destinations, pools), p.slice.debug(),
                           p.out_tag_len, base::dbg(p.out_tag), p.num_blocks);
      });
  expect_same_pieces<OutputInstr<TI>, StoredOutput, OutputPiece>(
      std::vector{send_to_host(2, 4)},
      [](std::size_t, const OutputInstr<TI>& o) { return fmt::format("{} {} {}", text(o.read), o.to_host, o.len); },
      [](const OutputPiece& p, const StreamPools&) {
        return fmt::format("{} {} {}", text(p.input), p.send_to_host, p.num_blocks);
      });
  WriteInstr<TI> w = store(WriteFrom::compute(1), 3, 4);
  w.write_weights = true;
  // Without incr_weight_addr, `pop_block` steps the line modulo 256. A record of more than two
  // blocks therefore wraps the line from 255 to 0.
  w.weight_line = 254;
  // `pop_block` clears wait_sync after the first piece and sets signal_sync only on the last one
  // (len == 1).
  w.wait_sync = w.signal_sync = true;
  WriteInstr<TI> by_addr = w;
  // Here the weight address steps by one per block, and the line stays at 254.
  by_addr.incr_weight_addr = true;
  std::vector<std::string> want, have;
  for (const auto& stored : {w, by_addr})
    for (const auto& piece : WriteInstr<TI>(stored).split_by_block(1)) want.push_back(piece.debug());
  std::vector<StoredWrite> stored_list{w, by_addr};
  // Write pieces read no tags, so the tag span is empty.
  WriteStream s(stored_list, {});
  for (; s.has_item(); s.take()) have.push_back(s.peek()->debug());
  EXPECT_EQ(have, want);
}

TEST(Stream, ChunksOfHostTransfers) {
  // Blocks of 32 words: 32 half-precision or 16 single-precision values.
  const std::size_t top = std::numeric_limits<std::size_t>::max();
  std::vector<program::IOInstruction> io{
      program::IOInstruction::Input(program::IOSlice{0, 0, 70, 96, ActivationPrecision::Bf16}),
      program::IOInstruction::Output(program::IOSlice{1, 10, 11, 0, ActivationPrecision::Bf16}),
      program::IOInstruction::Output(program::IOSlice{1, 5, 100, 40, ActivationPrecision::F32}),
      // A start past the end, and numbers at the top of the range: no chunk
      // may wrap around.
      program::IOInstruction::Input(program::IOSlice{2, 50, 20, 40, ActivationPrecision::Bf16}),
      program::IOInstruction::Output(program::IOSlice{3, top - 40, top - 1, 70, ActivationPrecision::Bf16})};
  std::vector<std::string> have, want;
  // The reference splits each transfer at 32 values for Bf16 and 16 for F32, matching what the
  // stream derives from 32 words.
  for (const auto& transfer : io)
    for (const auto& c : transfer.slice.split(transfer.slice.precision == ActivationPrecision::Bf16 ? 32 : 16))
      want.push_back(fmt::format("{} {} {} {} {}", transfer.is_input(), c.io_index, c.start, c.end, c.len));
  // Some traced chunks. The first transfer (0..70, 96 values) gives 0-32, 32-64 and 64-70, each of
  // length 32, with zeros past 70. The 0-value transfer gives no chunk. The start past the end
  // begins at 20 and gives 20-20 twice, of lengths 32 and 8. The chunks near the top end at top-8
  // and then top-1, because `min` bounds each chunk by `s.end - start`.
  ChunkStream s(io, 32);
  for (; s.has_item(); s.take()) {
    const Chunk& c = *s.peek();
    have.push_back(fmt::format("{} {} {} {} {}", c.input, c.index, c.start, c.end, c.length));
  }
  EXPECT_EQ(have, want);
}

TEST(Stream, TagRunsAreHeldAsRunsWherePossible) {
  using Kind = TagRef::Kind;
  // A run may reach the largest 32-bit id: {7, big-1}, {7, big} stays Consecutive. The check at
  // 1045 stops a run that would pass it.
  const std::size_t big = 0xFFFFFFFFu;
  struct Case {
    Tag tag;
    Kind kind;
  };
  // Empty or absent tags give Absent runs. Another value, a gap in the blocks or a mix with absent
  // entries sends the run to the pool.
  const std::vector<Case> cases{
      {Tag{}, Kind::Absent},
      {Tag::absent(3), Kind::Absent},
      {tags(7, 4), Kind::Consecutive},
      {Tag{{BlockTag{7, big - 1}, BlockTag{7, big}}}, Kind::Consecutive},
      {Tag{{BlockTag{7, 0}, BlockTag{8, 1}}}, Kind::Pool},
      {Tag{{BlockTag{7, 0}, BlockTag{7, 2}}}, Kind::Pool},
      {Tag{{BlockTag{7, 0}, std::nullopt}}, Kind::Pool},
      {Tag{{std::nullopt, BlockTag{7, 1}}}, Kind::Pool},
  };
  for (const auto& c : cases) {
    StreamPools pools;
    // A prior entry makes pool offsets nonzero, so a run read from offset 0 would fail. The pool
    // grows by the tag's length only for Pool runs.
    pools.tags.push_back(PackedTag(BlockTag{1, 1}));  // an earlier run
    TagRef r = pools.add(c.tag);
    EXPECT_EQ(r.kind, c.kind) << c.tag.debug();
    ASSERT_EQ(r.count, c.tag.len());
    std::vector<std::optional<BlockTag>> have;
    while (r.count > 0) have.push_back(cut::pop_tag(r, pools.tags).unpack());
    EXPECT_EQ(have, std::vector<std::optional<BlockTag>>(c.tag.begin(), c.tag.end())) << c.tag.debug();
    EXPECT_EQ(pools.tags.size(), c.kind == Kind::Pool ? 1 + c.tag.len() : 1);
  }
  // Every entry of a run is checked, not only its first.
  StreamPools pools;
  EXPECT_STOP(pools.add(Tag{{BlockTag{7, big}, BlockTag{7, big + 1}}}), "is beyond the 32-bit value ids");
}

TEST(Stream, ShortTagStops) {
  // A three-block record with a single output tag: the constructor already cuts the first piece,
  // which uses that tag.
  CoreInstr<TI> c = core_instr(instr::compute_op::Slice{}, read(1, ReadMode::Advancing{3}, true, 3), 3);
  c.output_tag = tags(1, 1);
  StreamPools pools;
  std::vector<StoredCore> stored_list{StoredCore::from(c, pools)};
  CoreStream s(stored_list, pools.tags);
  // Cutting the second piece pops its read tag, then finds the output run empty and stops in
  // `tag_too_short`.
  EXPECT_STOP(s.take(), "cannot pop more than the tag length");
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::vm
