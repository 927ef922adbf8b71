/*
 * Checks how hardware instructions are cut into pieces and joined back together, along with the
 * read-mode arithmetic, read merging and slice generation that both directions rely on. Small
 * builders (`tags`, `tensor`, `core`, `pw_zeros`, `entry`) make instructions whose fields all
 * differ from the defaults, so each expected value shows exactly which fields a pop or merge
 * changes. Most tests are tables: each row fixes an input, applies `pop`, `split_by_block`,
 * `combine`, `merge_into`, `merge_consecutive`, `combine_instrs_mut` or `gen_instrs_slice`, and
 * compares both the returned piece and the mutated remainder. `EXPECT_STOP` checks that invalid
 * requests stop with the quoted message instead of producing an instruction.
 */
#include "quarn2_compiler_core/hw/instr/split_instr.h"
#include "quarn2_compiler_core/hw/instr/merge_reads.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "base/testing.h"

namespace quarn2_compiler_core::hw::instr {

// Failure messages show the debug texts.
template <class T>
void PrintTo(const CoreInstr<T>& i, std::ostream* os) { *os << i.debug(); }
template <class T>
void PrintTo(const InputInstr<T>& i, std::ostream* os) { *os << i.debug(); }
template <class T>
void PrintTo(const OutputInstr<T>& i, std::ostream* os) { *os << i.debug(); }
template <class T>
void PrintTo(const WriteInstr<T>& i, std::ostream* os) { *os << i.debug(); }
template <class T>
void PrintTo(const InputRead<T>& r, std::ostream* os) { *os << r.debug(); }
// These overloads sit in the instruction namespace, not the anonymous one, so that gtest's
// argument-dependent lookup of `PrintTo` finds them for every comparison below.
inline void PrintTo(const ReadMode& m, std::ostream* os) { *os << m.debug(); }
inline void PrintTo(const LstmInstr& l, std::ostream* os) { *os << l.debug(); }
inline void PrintTo(const SliceOpWithMeta& s, std::ostream* os) { *os << s.debug(); }

namespace {

using tag::BlockTag;
using tag::Tag;
using Read = InputRead<std::size_t>;
using Core = CoreInstr<std::size_t>;
using Op = ComputeOp<std::size_t>;
using Adv = ReadMode::Advancing;
using Off = ReadMode::Offset;

// Tags (id, first), (id, first + 1), ... of n blocks.
Tag tags(std::size_t id, std::size_t first, std::size_t n) {
  Tag t;
  // Block indices count up from `first`, so tags(1, 2, 3) holds (1,2), (1,3), (1,4), and n = 0
  // gives an empty tag.
  for (std::size_t i = 0; i < n; ++i) t.push_back(BlockTag{id, first + i});
  return t;
}

// The condition defaults to Wait, so only the rows that test a condition have to spell it out; the
// argument order differs from the order of the `Read::Tensor` fields.
Read tensor(std::size_t id, ReadMode mode, bool incr, Tag t, ReadCondition cond = ReadCondition::Wait) {
  return Read::Tensor{id, std::move(t), mode, incr, cond};
}

// ---------------------------------------------------------------------------
// Read modes and reads

TEST(ReadModePop, Table) {
  // `pop(n, incr, other)` returns the mode for the first n blocks and leaves the remainder's mode
  // in place. With increment, an offset grows by n minus other, with other capped at n: 4+2-0=6,
  // 4+2-1=5, and with other 3 it gives 4+2-2=4. Without increment, only `other` is taken off:
  // 4-3=1 and 4-4=0. An advancing mode gives the piece at most n of its advance (Adv{3}, n=2 gives
  // Adv{2} and leaves Adv{1}). Once the advance is used up, the remainder becomes an offset, as in
  // 5-3=2. A non-incrementing pop reads at Off{0} and leaves the advance as it was.
  const struct {
    ReadMode mode;
    std::size_t n;
    bool incr;
    std::size_t other;
    ReadMode piece, rest;
  } cases[] = {
      {Off{4}, 2, true, 0, Off{4}, Off{6}},
      {Off{4}, 2, true, 1, Off{4}, Off{5}},
      {Off{4}, 2, true, 3, Off{4}, Off{4}},  // other advance beyond n
      {Off{4}, 2, false, 3, Off{4}, Off{1}},
      {Off{4}, 9, false, 4, Off{4}, Off{0}},
      {Adv{3}, 2, false, 0, Off{0}, Adv{3}},
      {Adv{3}, 2, true, 0, Adv{2}, Adv{1}},
      {Adv{3}, 3, true, 0, Adv{3}, Off{0}},
      {Adv{3}, 5, true, 0, Adv{3}, Off{2}},
  };
  for (const auto& c : cases) {
    ReadMode m = c.mode;
    // The piece always keeps the original offset; only the remainder moves.
    EXPECT_EQ(m.pop(c.n, c.incr, c.other), c.piece) << c.mode.debug() << " n=" << c.n;
    EXPECT_EQ(m, c.rest) << c.mode.debug() << " n=" << c.n;
  }
  ReadMode off{Off{4}};
  // Without increment, taking off more than the offset (5 > 4) would go below zero, so the pop
  // stops.
  EXPECT_STOP(off.pop(1, false, 5), "cannot pop more than the offset");
  ReadMode adv{Adv{2}};
  // An advancing mode cannot also absorb another read's movement, whatever the increment flag.
  EXPECT_STOP(adv.pop(1, true, 1), "can't both be advancing");
  EXPECT_STOP(adv.pop(1, false, 1), "can't both be advancing");
}

TEST(InputReadPop, MovesTagsAndMode) {
  // Popping 2 of 4 tags splits Adv{3} into Adv{2} for the piece and Adv{1} for the rest; both keep
  // the tensor id, the increment flag and the Force condition.
  Read r = tensor(3, Adv{3}, true, tags(3, 0, 4), ReadCondition::Force);
  Read piece = r.pop(2, 0);
  EXPECT_EQ(piece, tensor(3, Adv{2}, true, tags(3, 0, 2), ReadCondition::Force));
  EXPECT_EQ(r, tensor(3, Adv{1}, true, tags(3, 2, 2), ReadCondition::Force));
  // Only 2 tags remain, so asking for 3 stops.
  EXPECT_STOP(r.pop(3, 0), "cannot pop more than the tag length");

  // A zeros read has no tags or mode, so any size pops into another zeros read and leaves zeros
  // behind.
  Read z = Read::Zeros();
  EXPECT_TRUE(z.pop(5, 0).is_zeros());
  EXPECT_TRUE(z.is_zeros());

  const Read whole = tensor(1, Off{2}, true, tags(1, 0, 3));
  // `split_into_two` works on a const read and returns both halves. The incrementing Off{2} gives
  // Off{3} to the second half, which starts one block later.
  auto [first, rest] = whole.split_into_two(1);
  EXPECT_EQ(first, tensor(1, Off{2}, true, tags(1, 0, 1)));
  EXPECT_EQ(rest, tensor(1, Off{3}, true, tags(1, 1, 2)));
  EXPECT_EQ(whole, tensor(1, Off{2}, true, tags(1, 0, 3)));
}

TEST(InputReadCombine, Table) {
  const Tag a = tags(1, 0, 3), b = tags(1, 3, 2);
  const Tag ab = tags(1, 0, 5);
  // `combine(first, n, second)` returns the single read that covers both, or nullopt; n is the
  // length of `first` in blocks. Incrementing offsets must continue: 2+3=5 joins, but 6 leaves a
  // gap. Without increment, both offsets must be equal. Advancing reads join only when the first
  // advance equals n, and the advances add up: 3+4=7. A non-incrementing Off{0} followed by an
  // advance joins as that advance. Any difference in tensor, condition or increment gives nullopt,
  // and zeros join only with zeros.
  const struct {
    const char* name;
    Read first;
    std::size_t n;
    Read second;
    std::optional<Read> expected;
  } cases[] = {
      {"zeros", Read::Zeros(), 3, Read::Zeros(), Read::Zeros()},
      {"zeros and tensor", Read::Zeros(), 3, tensor(1, Off{0}, true, b), std::nullopt},
      {"tensor and zeros", tensor(1, Off{0}, true, a), 3, Read::Zeros(), std::nullopt},
      {"offsets continue", tensor(1, Off{2}, true, a), 3, tensor(1, Off{5}, true, b), tensor(1, Off{2}, true, ab)},
      {"offsets gap", tensor(1, Off{2}, true, a), 3, tensor(1, Off{6}, true, b), std::nullopt},
      {"same offset without increment", tensor(1, Off{2}, false, a), 3, tensor(1, Off{2}, false, b),
       tensor(1, Off{2}, false, ab)},
      {"moved offset without increment", tensor(1, Off{2}, false, a), 3, tensor(1, Off{5}, false, b), std::nullopt},
      {"advancing runs", tensor(1, Adv{3}, true, a), 3, tensor(1, Adv{4}, true, b), tensor(1, Adv{7}, true, ab)},
      {"advancing short of its blocks", tensor(1, Adv{2}, true, a), 3, tensor(1, Adv{4}, true, b), std::nullopt},
      {"advancing without increment", tensor(1, Adv{3}, false, a), 3, tensor(1, Adv{4}, false, b), std::nullopt},
      {"advancing then offset", tensor(1, Adv{3}, true, a), 3, tensor(1, Off{0}, true, b), std::nullopt},
      {"offset 0 then advancing", tensor(1, Off{0}, false, a), 3, tensor(1, Adv{4}, false, b),
       tensor(1, Adv{4}, false, ab)},
      {"offset 1 then advancing", tensor(1, Off{1}, false, a), 3, tensor(1, Adv{4}, false, b), std::nullopt},
      {"incrementing offset then advancing", tensor(1, Off{0}, true, a), 3, tensor(1, Adv{4}, true, b),
       std::nullopt},
      {"other tensor", tensor(1, Off{2}, true, a), 3, tensor(2, Off{5}, true, b), std::nullopt},
      {"other condition", tensor(1, Off{2}, true, a), 3, tensor(1, Off{5}, true, b, ReadCondition::Force),
       std::nullopt},
      {"other increment", tensor(1, Off{2}, true, a), 3, tensor(1, Off{5}, false, b), std::nullopt},
  };
  // The row name is streamed so that a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(Read::combine(c.first, c.n, c.second), c.expected) << c.name;
}

// The tensor reads continue at offsets 2+3=5 and 5+2=7, so the first three fold into one read of 6
// blocks. The fourth starts at 9, not 7+1=8, and stays apart. The two zeros runs fold into 2+1=3.
TEST(MergeConsecutiveReads, LeftToRight) {
  using Sized = SizedInputRead<std::size_t>;
  // Three reads that continue each other, then one with a gap, a zeros run
  // and a second zeros run.
  std::vector<Sized> reads = {
      {tensor(1, Off{2}, true, tags(1, 0, 3)), 3}, {tensor(1, Off{5}, true, tags(1, 3, 2)), 2},
      {tensor(1, Off{7}, true, tags(1, 5, 1)), 1}, {tensor(1, Off{9}, true, tags(1, 6, 1)), 1},
      {Read::Zeros(), 2},                           {Read::Zeros(), 1},
  };
  merge_consecutive(reads);
  const std::vector<Sized> expected = {
      {tensor(1, Off{2}, true, tags(1, 0, 6)), 6},
      {tensor(1, Off{9}, true, tags(1, 6, 1)), 1},
      {Read::Zeros(), 3},
  };
  EXPECT_EQ(reads, expected);

  // Zeros between two tensor reads keep them apart.
  std::vector<Sized> apart = {{tensor(1, Off{0}, true, tags(1, 0, 1)), 1}, {Read::Zeros(), 1},
                              {tensor(1, Off{1}, true, tags(1, 1, 1)), 1}};
  // The copy is taken before the call so that an unchanged result can be checked.
  const std::vector<Sized> same = apart;
  // Combining works only on neighbouring entries, so two tensor reads that would continue each
  // other stay apart across a zeros entry.
  merge_consecutive(apart);
  EXPECT_EQ(apart, same);
  std::vector<Sized> none;
  // An empty list is accepted and stays empty.
  merge_consecutive(none);
  EXPECT_TRUE(none.empty());
}

TEST(LstmInstrPop, Table) {
  const struct {
    // In the lstm literals, the first field is the cell-state address, the second the gate
    // counter, the third the cell-state increment flag and the last the output flag, as the
    // expected values below set them.
    LstmInstr lstm;
    std::size_t n;
    bool piece_output;
    std::size_t rest_addr;
    std::uint8_t rest_counter;
  } cases[] = {
      {{10, 1, true, false, false, true}, 2, false, 12, 3},
      {{10, 1, true, false, false, true}, 3, true, 13, 0},
      {{10, 3, true, true, false, true}, 1, true, 11, 0},
      {{10, 3, true, false, true, false}, 5, false, 15, 0},  // no output to keep
  };
  // The cell-state address moves by n (10+2=12). In these rows the counter runs modulo 4 (1+2=3,
  // 1+3=4→0, 3+5=8→0). The piece keeps output only when its end reaches a multiple of 4 and the
  // output flag was set; in the last row the flag is off, so even 3+5=8 gives none.
  for (const auto& c : cases) {
    LstmInstr l = c.lstm;
    LstmInstr piece = l.pop(c.n);
    LstmInstr expected_piece = c.lstm;
    expected_piece.output = c.piece_output;
    EXPECT_EQ(piece, expected_piece);
    LstmInstr expected_rest = c.lstm;
    expected_rest.cell_state_addr = c.rest_addr;
    expected_rest.gate_counter = c.rest_counter;
    EXPECT_EQ(l, expected_rest);
  }
  // Popping a step with a fixed cell-state address stops instead of guessing how it should split.
  LstmInstr fixed{10, 0, false, false, false, true};
  EXPECT_STOP(fixed.pop(1), "!lstm_inst.incr_cell_state is not yet tested");
}

// ---------------------------------------------------------------------------
// Popping compute instructions

// A compute instruction of `len` blocks whose fields all differ from the
// values a piece or a remainder gets by default.
Core core(std::size_t len, Op op) {
  // Every field gets a non-default value, so a pop that resets or forgets a field shows up as a
  // mismatch.
  Core i;
  i.len = len;
  i.input = tensor(1, Off{0}, true, tags(1, 0, len));
  i.compute_op = std::move(op);
  i.clamp = 3;
  i.destinations = {Location::Host, Location::compute(2)};
  i.write_output = true;
  i.output_tensor_id = 7;
  i.output_tag = tags(9, 0, len);
  i.wait_sync = true;
  i.signal_sync = true;
  i.output_keep = 10;
  return i;
}

// Both addresses increment, so each block popped moves the weights and the accumulator: from 100
// and 40, popping one block leaves 101 and 41.
Op::MxV mxv() {
  Op::MxV m;
  m.weight_addr = 100;
  m.incr_weight_addr = true;
  m.accumulate_into = 40;
  m.incr_accumulate_into = true;
  return m;
}

// What pop(n) of `whole` gives without any operation-specific change.
Core plain_piece(const Core& whole, std::size_t n) {
  // A piece keeps the first n tags of the input and the output. It never signals, because only the
  // last piece may signal, and it keeps the whole block (64) rather than the original
  // `output_keep` of 10.
  Core p = whole;
  p.len = n;
  p.input = tensor(1, Off{0}, true, tags(1, 0, n));
  p.output_tag = tags(9, 0, n);
  p.signal_sync = false;
  p.output_keep = 64;
  return p;
}
// The remainder starts n blocks later in both tags, its incrementing input offset moves to n, and
// it drops `wait_sync`, because only the first piece waits.
Core plain_rest(const Core& whole, std::size_t n) {
  Core r = whole;
  r.len = whole.len - n;
  r.input = tensor(1, Off{n}, true, tags(1, n, whole.len - n));
  r.output_tag = tags(9, n, whole.len - n);
  r.wait_sync = false;
  return r;
}

template <class V>
V& op_of(Core& i) {
  // The result is dereferenced without a check, so each caller uses it only where the row fixes
  // the operation kind.
  return *i.compute_op.get_if<V>();
}

// This is how a piece looks when it produces no result: no destinations and no write.
void no_output(Core& i) {
  i.destinations.clear();
  i.write_output = false;
}

// A row states only how its piece and remainder differ from the plain ones; an empty
// `std::function` means no difference, as the loop checks.
struct PopCase {
  const char* name;
  Core whole;
  std::size_t n;
  std::function<void(Core&)> piece_change;  // on top of plain_piece
  std::function<void(Core&)> rest_change;   // on top of plain_rest
};

TEST(CoreInstrPop, Table) {
  // These lambdas vary one part of `mxv()` at a time, so each row shows the effect of a single
  // flag.
  auto fp8 = [](bool odd) {
    Op::MxV m = mxv();
    m.fp8_mode = true;
    m.fp8_odd = odd;
    return m;
  };
  // The lstm step starts at cell state 20 with the given gate counter and an incrementing cell
  // state.
  auto lstm = [](std::uint8_t counter, bool output) {
    Op::MxV m = mxv();
    m.lstm_inst = LstmInstr{20, counter, true, false, false, output};
    return m;
  };
  auto at_end = [](Core i) {
    i.output_at_end = true;
    return i;
  };
  auto with_accum = [](bool incr_into, std::optional<std::size_t> with, bool incr_with) {
    Op::MxV m = mxv();
    m.incr_accumulate_into = incr_into;
    m.accumulate_with = with;
    m.incr_accumulate_with = incr_with;
    return m;
  };

  const std::vector<PopCase> cases = {
      {"mxv moves weights and accumulator", core(4, mxv()), 1, {},
       [](Core& r) {
         // One block moves both incrementing addresses by one, from 100 and 40.
         op_of<Op::MxV>(r).weight_addr = 101;
         op_of<Op::MxV>(r).accumulate_into = 41;
       }},
      {"mxv without weight increment", core(4, [] { auto m = mxv(); m.incr_weight_addr = false; return m; }()), 2,
       {}, [](Core& r) { op_of<Op::MxV>(r).accumulate_into = 42; }},
      {"fp8 even row popped by 3", core(4, fp8(false)), 3, {},
       [](Core& r) {
         // With fp8, two rows share a weight address. Starting from an even row, 3 rows move the
         // address by (0+3)/2 = 1 and leave an odd row, while the accumulator moves by all 3 (40
         // to 43).
         auto& m = op_of<Op::MxV>(r);
         m.weight_addr = 101;
         m.fp8_odd = true;
         m.accumulate_into = 43;
       }},
      {"fp8 odd row popped by 3", core(4, fp8(true)), 3, {},
       [](Core& r) {
         // Starting from an odd row, 3 rows move the address by (1+3)/2 = 2 and leave an even row.
         auto& m = op_of<Op::MxV>(r);
         m.weight_addr = 102;
         m.fp8_odd = false;
         m.accumulate_into = 43;
       }},
      {"fp8 popped by 2", core(4, fp8(true)), 2, {},
       [](Core& r) {
         // From an odd row, 2 rows move the address by (1+2)/2 = 1 and keep the parity odd.
         op_of<Op::MxV>(r).weight_addr = 101;
         op_of<Op::MxV>(r).accumulate_into = 42;
       }},
      {"incrementing accumulate_with moves too", core(4, with_accum(true, 5, true)), 2, {},
       [](Core& r) {
         // An incrementing `accumulate_with` moves with the blocks, 5+2=7, just as
         // `accumulate_into` goes from 40 to 42.
         auto& m = op_of<Op::MxV>(r);
         m.weight_addr = 102;
         m.accumulate_with = 7;
         m.accumulate_into = 42;
       }},
      {"fixed accumulate_with stays", core(4, with_accum(true, 5, false)), 2, {},
       [](Core& r) {
         // A fixed `accumulate_with` keeps 5 while everything else moves by 2.
         auto& m = op_of<Op::MxV>(r);
         m.weight_addr = 102;
         m.accumulate_into = 42;
       }},
      {"chained accumulation reads what the piece left", core(4, with_accum(false, 5, false)), 1, {},
       [](Core& r) {
         // `accumulate_into` stays at 40, so the remainder must add onto what the piece wrote
         // there: its `accumulate_with` becomes 40 instead of 5.
         auto& m = op_of<Op::MxV>(r);
         m.weight_addr = 101;
         m.accumulate_with = 40;
       }},
      {"lstm piece without output", core(4, lstm(1, true)), 2,
       [](Core& p) {
         // The counter goes from 1 to 1+2=3, which does not complete a group of 4, so the piece
         // has no output anywhere.
         op_of<Op::MxV>(p).lstm_inst->output = false;
         no_output(p);
       },
       [](Core& r) {
         // The remainder's cell state moves from 20 to 22, and its counter continues at 3.
         auto& m = op_of<Op::MxV>(r);
         m.weight_addr = 102;
         m.accumulate_into = 42;
         m.lstm_inst->cell_state_addr = 22;
         m.lstm_inst->gate_counter = 3;
       }},
      {"lstm piece completing a group", core(4, lstm(1, true)), 3, {},
       [](Core& r) {
         // 1+3 completes the group, so the piece keeps its output, the remainder starts a new
         // group at counter 0 and its cell state is 23.
         auto& m = op_of<Op::MxV>(r);
         m.weight_addr = 103;
         m.accumulate_into = 43;
         m.lstm_inst->cell_state_addr = 23;
         m.lstm_inst->gate_counter = 0;
       }},
      {"output at end drops the piece's lstm and output", at_end(core(4, lstm(1, true))), 3,
       [](Core& p) {
         // With output at end, the piece carries no lstm step at all, and the remainder keeps the
         // lstm fields as they were (cell state 20, counter 1).
         op_of<Op::MxV>(p).lstm_inst.reset();
         no_output(p);
       },
       [](Core& r) {
         op_of<Op::MxV>(r).weight_addr = 103;
         op_of<Op::MxV>(r).accumulate_into = 43;
       }},
      {"slice", core(3, Op::Slice{SliceOp{true, false, true, -2, 1, 5}}), 1, {}, {}},
      {"single to half, first of a pair", core(3, Op::SingleToHalf{false, true}), 1,
       [](Core& p) {
         // The first half of a pair cannot flush or write on its own; the remainder starts at the
         // second half.
         op_of<Op::SingleToHalf>(p).flush = false;
         no_output(p);
       },
       [](Core& r) { op_of<Op::SingleToHalf>(r).second = true; }},
      {"single to half, second of a pair", core(3, Op::SingleToHalf{true, true}), 1,
       [](Core& p) { op_of<Op::SingleToHalf>(p).flush = false; },
       [](Core& r) { op_of<Op::SingleToHalf>(r).second = false; }},
      {"single to half, two blocks", core(3, Op::SingleToHalf{false, true}), 2,
       [](Core& p) { op_of<Op::SingleToHalf>(p).flush = false; }, {}},
  };
  // The expected piece and remainder are both built from the untouched row, before `pop` changes
  // `instr`.
  for (const auto& c : cases) {
    Core instr = c.whole;
    Core want_piece = plain_piece(c.whole, c.n);
    Core want_rest = plain_rest(c.whole, c.n);
    if (c.piece_change) c.piece_change(want_piece);
    if (c.rest_change) c.rest_change(want_rest);
    // `pop` returns an optional, so the expected piece is wrapped to compare with it.
    EXPECT_EQ(instr.pop(c.n), std::optional(want_piece)) << c.name;
    EXPECT_EQ(instr, want_rest) << c.name;
  }
}

TEST(CoreInstrPop, WholeInstructionAndEmpty) {
  Core i = core(4, mxv());
  // Popping the full length returns the instruction unchanged, including its syncs and
  // `output_keep`.
  EXPECT_EQ(i.pop(4), std::optional(core(4, mxv())));
  EXPECT_EQ(i.len, 0u);
  // The empty remainder has length 0 and no longer waits; popping from it gives nullopt instead of
  // stopping.
  EXPECT_FALSE(i.wait_sync);
  EXPECT_EQ(i.pop(1), std::nullopt);

  // A whole piece that produces nothing carries no destinations.
  const struct {
    const char* name;
    Op op;
    std::size_t len;
    bool keeps_output;
  } cases[] = {
      {"lstm step without output", Op::MxV{std::nullopt, 1, LstmInstr{0, 0, true, false, false, false}}, 2, false},
      {"lstm step with output", Op::MxV{std::nullopt, 1, LstmInstr{0, 3, true, false, false, true}}, 2, true},
      {"lone first half", Op::SingleToHalf{false, false}, 1, false},
      {"lone first half flushed", Op::SingleToHalf{false, true}, 1, true},
      {"two halves", Op::SingleToHalf{false, false}, 2, true},
  };
  // A pop of 9 is larger than every length here, so it takes the whole instruction. In these rows
  // the lstm output flag alone decides the output, and a lone first half writes only when flushed,
  // while two halves always write. Every piece keeps its full output tag.
  for (const auto& c : cases) {
    Core instr = core(c.len, c.op);
    auto piece = instr.pop(9);
    ASSERT_TRUE(piece) << c.name;
    EXPECT_EQ(piece->write_output, c.keeps_output) << c.name;
    EXPECT_EQ(piece->destinations.empty(), !c.keeps_output) << c.name;
    EXPECT_EQ(piece->output_tag, tags(9, 0, c.len)) << c.name;
  }
}

TEST(CoreInstrPop, Stops) {
  Core i = core(4, mxv());
  // A zero-sized pop stops, both directly and through `split_by_block`.
  EXPECT_STOP(i.pop(0), "internal compiler error: pop_size should not be 0");
  EXPECT_STOP(core(4, mxv()).split_by_block(0), "internal compiler error: pop_size should not be 0");

  // An incrementing `accumulate_with` together with a fixed `accumulate_into` is refused when
  // popping.
  Core bad_accum = core(4, [] {
    Op::MxV m = mxv();
    m.incr_accumulate_into = false;
    m.incr_accumulate_with = true;
    return m;
  }());
  EXPECT_STOP(bad_accum.pop(1), "assertion failed: !*incr_accumulate_with");

  Core short_tag = core(4, mxv());
  // An output tag shorter than the pop stops, even though the length and the input allow the pop.
  short_tag.output_tag = tags(9, 0, 1);
  EXPECT_STOP(short_tag.pop(2), "cannot pop more than the tag length");
}

TEST(CoreInstrPop, PointwiseReadsOfOneTensor) {
  // `pw` puts the first read in `input` and the second in the pointwise op, so the two reads can
  // be set independently.
  auto pw = [](Read first, Read second) {
    Core i = core(3, Op::Pointwise{std::move(second), PointwiseOp::Add, false});
    i.input = std::move(first);
    return i;
  };
  const struct {
    const char* name;
    Read input, second;
    Read piece_input, piece_second, rest_input, rest_second;
  } cases[] = {
      {"different tensors pop on their own",
       tensor(1, Adv{3}, true, tags(1, 0, 3)), tensor(2, Off{0}, true, tags(2, 0, 3)),
       tensor(1, Adv{2}, true, tags(1, 0, 2)), tensor(2, Off{0}, true, tags(2, 0, 2)),
       tensor(1, Adv{1}, true, tags(1, 2, 1)), tensor(2, Off{2}, true, tags(2, 2, 1))},
      {"second advances the shared pointer",
       tensor(1, Off{0}, true, tags(1, 0, 3)), tensor(1, Adv{3}, true, tags(2, 0, 3)),
       tensor(1, Off{0}, true, tags(1, 0, 2)), tensor(1, Adv{2}, true, tags(2, 0, 2)),
       tensor(1, Off{0}, true, tags(1, 2, 1)), tensor(1, Adv{1}, true, tags(2, 2, 1))},
      {"input advances the shared pointer",
       tensor(1, Adv{1}, true, tags(1, 0, 3)), tensor(1, Off{0}, true, tags(2, 0, 3)),
       tensor(1, Adv{1}, true, tags(1, 0, 2)), tensor(1, Off{0}, true, tags(2, 0, 2)),
       tensor(1, Off{1}, true, tags(1, 2, 1)), tensor(1, Off{1}, true, tags(2, 2, 1))},
      {"zeros second", tensor(1, Off{1}, true, tags(1, 0, 3)), Read::Zeros(),
       tensor(1, Off{1}, true, tags(1, 0, 2)), Read::Zeros(), tensor(1, Off{3}, true, tags(1, 2, 1)), Read::Zeros()},
  };
  // Two reads of one tensor share a pointer, so each is popped with the other's advance
  // subtracted. For example, Off{0} popped by 2 after Adv{2} stays at 0+2-2=0, and Off{0} after
  // Adv{1} ends at 0+2-1=1. Reads of different tensors and zeros reads pop as if they were alone.
  for (const auto& c : cases) {
    Core i = pw(c.input, c.second);
    auto piece = i.pop(2);
    ASSERT_TRUE(piece) << c.name;
    EXPECT_EQ(piece->input, c.piece_input) << c.name;
    EXPECT_EQ(op_of<Op::Pointwise>(*piece).second_input, c.piece_second) << c.name;
    EXPECT_EQ(i.input, c.rest_input) << c.name;
    EXPECT_EQ(op_of<Op::Pointwise>(i).second_input, c.rest_second) << c.name;
  }
  Core both = pw(tensor(1, Adv{3}, true, tags(1, 0, 3)), tensor(1, Adv{3}, true, tags(1, 0, 3)));
  // When both reads of one tensor advance, there is no way to split the shared movement, so the
  // pop stops.
  EXPECT_STOP(both.pop(2), "can't both be advancing");
}

TEST(CoreInstrPop, HalfToSingle) {
  // `h2s` replaces the input with the given read while keeping the rest of `core`.
  auto h2s = [](bool upper, Read input) {
    Core i = core(4, Op::HalfToSingle{upper});
    i.input = std::move(input);
    return i;
  };
  const struct {
    const char* name;
    bool upper;
    Read input;
    std::size_t n;
    Read piece_input, rest_input;
    bool rest_upper;
  } cases[] = {
      {"lower half reads without advancing", false, tensor(1, Adv{2}, true, tags(1, 0, 4)), 1,
       tensor(1, Off{0}, false, tags(1, 0, 1)), tensor(1, Adv{2}, true, tags(1, 1, 3)), true},
      {"lower half at an offset", false, tensor(1, Off{3}, true, tags(1, 0, 4)), 1,
       tensor(1, Off{3}, false, tags(1, 0, 1)), tensor(1, Off{3}, true, tags(1, 1, 3)), true},
      {"upper half consumes its block", true, tensor(1, Adv{2}, true, tags(1, 0, 4)), 1,
       tensor(1, Adv{1}, true, tags(1, 0, 1)), tensor(1, Adv{1}, true, tags(1, 1, 3)), false},
      {"three blocks from a lower half", false, tensor(1, Adv{2}, true, tags(1, 0, 4)), 3,
       tensor(1, Adv{1}, true, tags(1, 0, 3)), tensor(1, Adv{1}, true, tags(1, 3, 1)), true},
      {"two blocks from an upper half", true, tensor(1, Off{0}, true, tags(1, 0, 4)), 2,
       tensor(1, Off{0}, true, tags(1, 0, 2)), tensor(1, Off{1}, true, tags(1, 2, 2)), true},
      {"zeros", false, Read::Zeros(), 1, Read::Zeros(), Read::Zeros(), true},
      {"zeros, several blocks", true, Read::Zeros(), 3, Read::Zeros(), Read::Zeros(), false},
  };
  // Each source block yields a lower half and then an upper half, and only upper halves consume
  // input. So a lower-half piece of 1 rereads at Off{0} without increment and leaves the advance
  // for the upper half. Lower, upper, lower (n=3) consumes one block, and upper, lower (n=2) moves
  // Off{0} to Off{1}. The remainder's flag is the start flag flipped when n is odd, for zeros too.
  for (const auto& c : cases) {
    Core i = h2s(c.upper, c.input);
    auto piece = i.pop(c.n);
    ASSERT_TRUE(piece) << c.name;
    EXPECT_EQ(op_of<Op::HalfToSingle>(*piece).upper, c.upper) << c.name;
    EXPECT_EQ(piece->input, c.piece_input) << c.name;
    EXPECT_EQ(i.input, c.rest_input) << c.name;
    EXPECT_EQ(op_of<Op::HalfToSingle>(i).upper, c.rest_upper) << c.name;
  }
  // The input carries 2 tags, so popping 3 blocks stops, whatever its advance.
  Core short_tag = h2s(false, tensor(1, Adv{2}, true, tags(1, 0, 2)));
  EXPECT_STOP(short_tag.pop(3), "cannot pop more than the tag length");
}

TEST(CoreInstrSplit, SingleBlocks) {
  Core i = core(3, mxv());
  // Each of the 3 pieces moves the weights and the input offset by one. Only the first waits, and
  // only the last signals and keeps the original 10.
  auto pieces = std::move(i).split_by_block(1);
  ASSERT_EQ(pieces.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(pieces[k].len, 1u);
    EXPECT_EQ(op_of<Op::MxV>(pieces[k]).weight_addr, 100 + k);
    EXPECT_EQ(pieces[k].input, tensor(1, Off{k}, true, tags(1, k, 1)));
    EXPECT_EQ(pieces[k].wait_sync, k == 0);
    EXPECT_EQ(pieces[k].signal_sync, k == 2);
    EXPECT_EQ(pieces[k].output_keep, k == 2 ? 10 : 64);
  }
  // 5 blocks split by 2 give 2, 2 and 1, and the short last piece starts at weight 100+4=104.
  auto twos = std::move(core(5, mxv())).split_by_block(2);
  ASSERT_EQ(twos.size(), 3u);
  EXPECT_EQ(twos[2].len, 1u);
  EXPECT_EQ(op_of<Op::MxV>(twos[2]).weight_addr, 104u);
}

// ---------------------------------------------------------------------------
// Popping the other kinds

TEST(InputInstrPop, Split) {
  // The fields are given in order: length, read, slice, destinations, output tag and the
  // setup-done flag.
  InputInstr<std::size_t> i{3, tensor(0, Adv{3}, true, tags(0, 0, 3)), SliceOp{true, false, false, 1, 0, 64},
                            {Location::compute(1)}, tags(4, 0, 3), false};
  // The advance Adv{3} splits as 2 and 1 together with both tags; slice and destinations are
  // copied to each piece.
  auto pieces = InputInstr<std::size_t>(i).split_by_block(2);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], (InputInstr<std::size_t>{2, tensor(0, Adv{2}, true, tags(0, 0, 2)), i.slice,
                                                 i.destinations, tags(4, 0, 2), false}));
  EXPECT_EQ(pieces[1], (InputInstr<std::size_t>{1, tensor(0, Adv{1}, true, tags(0, 2, 1)), i.slice,
                                                 i.destinations, tags(4, 2, 1), false}));
  EXPECT_STOP(InputInstr<std::size_t>(i).split_by_block(0), "pop_size should not be 0");

  InputInstr<std::size_t> short_tag = i;
  short_tag.tag = tags(4, 0, 1);
  EXPECT_STOP(short_tag.pop(2), "cannot pop more than the tag length");

  // A setup-done instruction comes out of `split_by_block` as a single unchanged piece.
  auto setup = InputInstr<std::size_t>::new_setup_done();
  EXPECT_EQ(InputInstr<std::size_t>(setup).split_by_block(1), std::vector{setup});
}

TEST(OutputInstrPop, OnlyTheLastPieceIsLast) {
  OutputInstr<std::size_t> o{3, tensor(2, Off{1}, true, tags(2, 0, 3)), SliceOp{}, true, true};
  // Every piece goes to the host, and each reads one block later (offset 1+k); only the final
  // piece keeps `last`.
  auto pieces = OutputInstr<std::size_t>(o).split_by_block(1);
  ASSERT_EQ(pieces.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(pieces[k].read, tensor(2, Off{1 + k}, true, tags(2, k, 1)));
    EXPECT_TRUE(pieces[k].to_host);
    EXPECT_EQ(pieces[k].last, k == 2);
  }
  EXPECT_STOP(OutputInstr<std::size_t>(o).split_by_block(0), "pop_size should not be 0");
}

TEST(WriteInstrPop, AddressesAndSyncs) {
  WriteInstr<std::size_t> w;
  w.from = WriteFrom::compute(2);
  w.len = 3;
  w.write_weights = true;
  w.incr_weight_addr = true;
  w.weight_addr = 10;
  w.weight_line = 254;
  w.wait_sync = true;
  w.signal_sync = true;

  auto lines = [](WriteInstr<std::size_t> x, bool incr, bool weights) {
    x.incr_weight_addr = incr;
    x.write_weights = weights;
    std::vector<std::pair<std::size_t, unsigned>> out;
    // Each one-block piece is reduced to its weight address and line, so the three address rules
    // can be compared as plain lists.
    for (const auto& p : std::move(x).split_by_block(1)) out.emplace_back(p.weight_addr, p.weight_line);
    return out;
  };
  using P = std::vector<std::pair<std::size_t, unsigned>>;
  // With increment, the address moves and the line stays. Without it, the line moves and wraps
  // 254, 255, 0. Without weights, neither moves.
  EXPECT_EQ(lines(w, true, true), (P{{10, 254}, {11, 254}, {12, 254}}));
  EXPECT_EQ(lines(w, false, true), (P{{10, 254}, {10, 255}, {10, 0}}));
  EXPECT_EQ(lines(w, true, false), (P{{10, 254}, {10, 254}, {10, 254}}));

  auto pieces = WriteInstr<std::size_t>(w).split_by_block(1);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(pieces[k].wait_sync, k == 0);
    EXPECT_EQ(pieces[k].signal_sync, k == 2);
    EXPECT_EQ(pieces[k].from, WriteFrom::compute(2));
    EXPECT_EQ(pieces[k].len, 1u);
  }
  // A block size larger than the length returns the instruction as a single piece.
  auto big = WriteInstr<std::size_t>(w).split_by_block(8);
  EXPECT_EQ(big, std::vector{w});
  EXPECT_STOP(WriteInstr<std::size_t>(w).split_by_block(0), "pop_size should not be 0");
}

// ---------------------------------------------------------------------------
// Combining

Core pw_zeros(std::size_t len, std::size_t offset, std::size_t first_tag) {
  // Pointwise exp2 with a zeros second input and no syncs, keeping the whole block (64), is a
  // shape that merges when consecutive. The offset and first tag place the run: pw_zeros(3, 2, 2)
  // continues pw_zeros(2, 0, 0).
  Core i = core(len, Op::Pointwise{Read::Zeros(), PointwiseOp::Exp2(PointwiseExp2Mode::Low), true});
  i.input = tensor(1, Off{offset}, true, tags(1, first_tag, len));
  i.output_tag = tags(9, first_tag, len);
  i.wait_sync = false;
  i.signal_sync = false;
  i.output_keep = 64;
  return i;
}

TEST(CombineCoreInstrs, MergeRules) {
  const Core c = pw_zeros(2, 0, 0);
  const Core x = pw_zeros(3, 2, 2);
  {
    // Offsets 0+2=2 continue, so the two give 5 blocks, and the merged instruction takes the
    // second's signal and `output_keep`.
    Core merged = c;
    Core next = x;
    next.signal_sync = true;
    next.output_keep = 5;
    ASSERT_TRUE(merge_into(merged, next));
    Core want = pw_zeros(5, 0, 0);
    want.signal_sync = true;
    want.output_keep = 5;
    EXPECT_EQ(merged, want);
  }
  const struct {
    const char* name;
    std::function<void(Core&, Core&)> change;
  } no_merge[] = {
      {"second input is a tensor",
       [](Core& a, Core& b) {
         // Even tensor second inputs that continue each other (0 then 0+2=2) block the merge.
         op_of<Op::Pointwise>(a).second_input = tensor(5, Off{0}, true, tags(5, 0, 2));
         op_of<Op::Pointwise>(b).second_input = tensor(5, Off{2}, true, tags(5, 2, 3));
       }},
      {"other exp2 mode",
       [](Core&, Core& b) { op_of<Op::Pointwise>(b).op = PointwiseOp::Exp2(PointwiseExp2Mode::High); }},
      {"other precision", [](Core&, Core& b) { op_of<Op::Pointwise>(b).single = false; }},
      {"reads do not continue", [](Core&, Core& b) { b.input = tensor(1, Off{3}, true, tags(1, 2, 3)); }},
      {"other clamp", [](Core&, Core& b) { b.clamp = 4; }},
      {"other output tensor", [](Core&, Core& b) { b.output_tensor_id = 8; }},
      {"other write flag", [](Core&, Core& b) { b.write_output = false; }},
      {"destinations in another order",
       [](Core&, Core& b) { b.destinations = {Location::compute(2), Location::Host}; }},
      {"first keeps part of its last block", [](Core& a, Core&) { a.output_keep = 63; }},
      {"first outputs at end", [](Core& a, Core&) { a.output_at_end = true; }},
      {"second outputs at end", [](Core&, Core& b) { b.output_at_end = true; }},
      {"first signals", [](Core& a, Core&) { a.signal_sync = true; }},
      {"second waits", [](Core&, Core& b) { b.wait_sync = true; }},
      {"mxv",
       [](Core& a, Core& b) {
         // Matrix-vector steps do not merge, even when everything else would.
         a.compute_op = Op::MxV{};
         b.compute_op = Op::MxV{};
       }},
      {"half to single",
       [](Core& a, Core& b) {
         a.compute_op = Op::HalfToSingle{};
         b.compute_op = Op::HalfToSingle{};
       }},
      {"single to half",
       [](Core& a, Core& b) {
         a.compute_op = Op::SingleToHalf{};
         b.compute_op = Op::SingleToHalf{};
       }},
      {"pointwise and slice", [](Core&, Core& b) { b.compute_op = Op::Slice{}; }},
      {"broadcasting slices",
       [](Core& a, Core& b) {
         // Broadcasting slices do not merge, even when equal.
         a.compute_op = Op::Slice{SliceOp{true, true, false, 0, 0, 64}};
         b.compute_op = Op::Slice{SliceOp{true, true, false, 0, 0, 64}};
       }},
      {"different slices",
       [](Core& a, Core& b) {
         // The slices differ in their fourth field.
         a.compute_op = Op::Slice{SliceOp{true, false, false, 0, 0, 64}};
         b.compute_op = Op::Slice{SliceOp{true, false, false, 1, 0, 64}};
       }},
  };
  // A refused merge must leave the target exactly as it was.
  for (const auto& n : no_merge) {
    Core a = c, b = x;
    n.change(a, b);
    const Core a0 = a;
    EXPECT_FALSE(merge_into(a, b)) << n.name;
    EXPECT_EQ(a, a0) << n.name;
  }
  Core a = c, b = x;
  // Equal non-broadcast slices merge like the pointwise case, giving 2+3=5 blocks.
  a.compute_op = b.compute_op = Op::Slice{SliceOp{true, false, true, 2, 0, 64}};
  EXPECT_TRUE(merge_into(a, b));
  EXPECT_EQ(a.len, 5u);
}

TEST(CombineInputOutputInstrs, MergeRules) {
  using In = InputInstr<std::size_t>;
  // Advances 2 and 1 meet at block 2, and the output tags continue too.
  const In c{2, tensor(0, Adv{2}, true, tags(0, 0, 2)), SliceOp{}, {Location::compute(0)}, tags(4, 0, 2), false};
  const In x{1, tensor(0, Adv{1}, true, tags(0, 2, 1)), SliceOp{}, {Location::compute(0)}, tags(4, 2, 1), false};
  In merged = c;
  ASSERT_TRUE(merge_into(merged, x));
  // The merged instruction advances 3 blocks over 3 tags.
  EXPECT_EQ(merged, (In{3, tensor(0, Adv{3}, true, tags(0, 0, 3)), SliceOp{}, {Location::compute(0)},
                        tags(4, 0, 3), false}));
  for (auto change : std::vector<std::function<void(In&, In&)>>{
           [](In& a, In&) { a.setup_done = true; },
           [](In&, In& b) { b.setup_done = true; },
           [](In&, In& b) { b.slice.keep_output = 63; },
           [](In&, In& b) { b.destinations = {Location::Host}; },
           [](In&, In& b) { b.read = Read::Zeros(); },
           // A broadcast reads one block, whichever instruction it is in.
           [](In& a, In& b) { a.slice.broadcast = b.slice.broadcast = true; },
       }) {
    // Each change alone must be enough to keep the two apart.
    In a = c, b = x;
    change(a, b);
    EXPECT_FALSE(merge_into(a, b));
  }
  // Setup-done instructions are never folded, so both remain.
  std::vector<In> setup{In::new_setup_done(), In::new_setup_done()};
  combine_instrs_mut(setup);
  EXPECT_EQ(setup.size(), 2u);

  using Out = OutputInstr<std::size_t>;
  // The first read ends at block 2 where the second starts, and only the second is last.
  const Out oc{2, tensor(0, Off{0}, true, tags(0, 0, 2)), SliceOp{}, true, false};
  const Out ox{2, tensor(0, Off{2}, true, tags(0, 2, 2)), SliceOp{}, true, true};
  Out om = oc;
  ASSERT_TRUE(merge_into(om, ox));
  // The merged output is last because its final part was.
  EXPECT_EQ(om, (Out{4, tensor(0, Off{0}, true, tags(0, 0, 4)), SliceOp{}, true, true}));
  Out last_first = ox;
  // Once an output is last, nothing may follow it, and this order also breaks the offsets.
  EXPECT_FALSE(merge_into(last_first, oc));
  Out other_host = oc;
  Out x_no_host = ox;
  x_no_host.to_host = false;
  // Outputs with a different destination do not merge.
  EXPECT_FALSE(merge_into(other_host, x_no_host));
}

TEST(CombineWriteInstrs, MergeRules) {
  using W = WriteInstr<std::size_t>;
  // `weights` builds a row write from compute core 1, so each row changes only address, line,
  // length or increment.
  auto weights = [](std::size_t addr, std::uint8_t line, std::size_t len, bool incr) {
    W w;
    w.from = WriteFrom::compute(1);
    w.len = len;
    w.write_weights = true;
    w.incr_weight_addr = incr;
    w.weight_addr = addr;
    w.weight_line = line;
    w.line_is_row = true;
    return w;
  };
  const struct {
    const char* name;
    W c, x;
    bool merges;
  } cases[] = {
      {"next address", weights(10, 0, 2, true), weights(12, 0, 1, true), true},
      {"address gap", weights(10, 0, 2, true), weights(13, 0, 1, true), false},
      {"line differs while addresses move", weights(10, 0, 2, true), weights(12, 1, 1, true), false},
      {"next line", weights(10, 4, 2, false), weights(10, 6, 1, false), true},
      {"line wraps at 256", weights(10, 255, 1, false), weights(10, 0, 1, false), true},
      {"line moves to another block", weights(10, 4, 2, false), weights(11, 6, 1, false), false},
      {"other increment", weights(10, 0, 2, true), weights(12, 0, 1, false), false},
      {"rows and columns", weights(10, 0, 2, true), [&] { W w = weights(12, 0, 1, true); w.line_is_row = false; return w; }(), false},
      {"other source", weights(10, 0, 2, true), [&] { W w = weights(12, 0, 1, true); w.from = WriteFrom::Host; return w; }(), false},
      {"first signals", [&] { W w = weights(10, 0, 2, true); w.signal_sync = true; return w; }(), weights(12, 0, 1, true), false},
      {"second waits", weights(10, 0, 2, true), [&] { W w = weights(12, 0, 1, true); w.wait_sync = true; return w; }(), false},
  };
  // With increment, the next address must be 10+2=12; without it, the line must continue, 4+2=6,
  // or 255+1 wrapping to 0, at the same address. The merged write always keeps the first's
  // address.
  for (const auto& c : cases) {
    W a = c.c;
    EXPECT_EQ(merge_into(a, c.x), c.merges) << c.name;
    EXPECT_EQ(a.len, c.merges ? c.c.len + c.x.len : std::size_t{c.c.len}) << c.name;
    EXPECT_EQ(a.weight_addr, c.c.weight_addr) << c.name;
  }

  // Tensor writes compare the tensor only when they write one; no address is
  // compared without weights.
  W t1, t2;
  // Two tensor writes to different tensors do not merge.
  t1.write_tensor = t2.write_tensor = true;
  t1.tensor_id = 1;
  t2.tensor_id = 2;
  t2.weight_addr = 99;
  EXPECT_FALSE(merge_into(t1, t2));
  // Without tensor or weights, the different weight address is ignored; the lengths add up to 2
  // and the second's signal is taken over.
  t1.write_tensor = t2.write_tensor = false;
  t2.signal_sync = true;
  EXPECT_TRUE(merge_into(t1, t2));
  EXPECT_EQ(t1.len, 2u);
  EXPECT_TRUE(t1.signal_sync);
}

TEST(CombineInstrsMut, MergesRunsInOrder) {
  // The three pointwise runs continue at offsets 2 and 3 and fold into 4 blocks. The matrix-vector
  // step between them ends the run, so the last one stays separate although its offset 4 would
  // continue.
  std::vector<Core> list{pw_zeros(2, 0, 0), pw_zeros(1, 2, 2), pw_zeros(1, 3, 3), core(2, mxv()),
                         pw_zeros(1, 4, 4)};
  combine_instrs_mut(list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], pw_zeros(4, 0, 0));
  EXPECT_EQ(list[1], core(2, mxv()));
  EXPECT_EQ(list[2], pw_zeros(1, 4, 4));

  std::vector<Core> empty;
  combine_instrs_mut(empty);
  EXPECT_TRUE(empty.empty());

  // Splitting a merged run gives back the original pieces.
  auto pieces = std::move(list[0]).split_by_block(2);
  EXPECT_EQ(pieces, (std::vector{pw_zeros(2, 0, 0), pw_zeros(2, 2, 2)}));
}

// ---------------------------------------------------------------------------
// Slice instruction generation

SliceOpWithMeta entry(std::optional<std::size_t> block, std::size_t size, int shift, unsigned start, unsigned keep,
                      bool complete, bool emits) {
  // The result holds the source block, the read size in blocks, the slice and whether it emits.
  // The source block is empty for an entry that only flushes.
  return {block, size,
          SliceOp{complete, false, false, static_cast<std::int8_t>(shift), static_cast<std::uint8_t>(start),
                  static_cast<std::uint8_t>(keep)},
          emits};
}

// Arguments are the block size, the start element, the element count, the output position, flush,
// repeat, the output tag and the single-precision flag. Starting at element 2 of 4-element blocks,
// block 0 is read shifted by -2 without emitting, and block 1 is read shifted by 2 and emits.
// Aligned whole blocks give one emitting entry of 2 blocks. With repeat, block 1 is read again for
// each entry.
TEST(GenInstrsSlice, Table) {
  const struct {
    const char* name;
    std::size_t bs, start, len, out_pos;
    bool flush, repeat;
    std::vector<SliceOpWithMeta> expected;
  } cases[] = {
      {"aligned whole blocks", 4, 0, 8, 0, false, false, {entry(0, 2, 0, 0, 4, true, true)}},
      {"only a flush", 4, 0, 0, 3, true, false, {entry(std::nullopt, 1, 0, 3, 3, true, true)}},
      {"nothing", 4, 0, 0, 3, false, false, {}},
      {"leading and trailing parts", 4, 2, 5, 0, false, false,
       {entry(0, 1, -2, 0, 2, false, false), entry(1, 1, 2, 2, 4, true, true)}},
      {"leading and trailing parts, flushed", 4, 2, 5, 0, true, false,
       {entry(0, 1, -2, 0, 2, false, false), entry(1, 1, 2, 2, 4, true, true),
        entry(std::nullopt, 1, 0, 1, 1, true, true)}},
      {"a short run made to emit", 4, 0, 2, 0, true, false, {entry(0, 1, 0, 0, 2, false, true)}},
      {"whole blocks into a shifted output", 4, 4, 4, 1, true, false,
       {entry(1, 1, 1, 1, 4, true, true), entry(std::nullopt, 1, 0, 1, 1, true, true)}},
      {"repeat reads one source block", 4, 5, 8, 0, false, true,
       {entry(1, 1, -1, 0, 3, false, false), entry(1, 1, 3, 3, 4, true, true), entry(1, 1, 3, 3, 4, true, true)}},
  };
  for (const auto& c : cases) {
    // The output tag is passed by reference and shrinks. Each emitting entry takes its read size
    // of tags from the front, a non-emitting entry gets absent tags of the same length, and 8
    // minus the emitted count remain.
    Tag out_tag = tags(6, 0, 8);
    auto got = SliceOp::gen_instrs_slice(c.bs, c.start, c.len, c.out_pos, c.flush, c.repeat, out_tag, false);
    std::vector<SliceOpWithMeta> slices;
    std::size_t emitted = 0;
    for (const auto& [s, t] : got) {
      slices.push_back(s);
      EXPECT_EQ(t.len(), s.read_size) << c.name;
      EXPECT_EQ(t, s.emits ? tags(6, emitted, s.read_size) : Tag::absent(s.read_size)) << c.name;
      if (s.emits) emitted += s.read_size;
    }
    EXPECT_EQ(slices, c.expected) << c.name;
    EXPECT_EQ(out_tag.len(), 8 - emitted) << c.name;
  }
}

TEST(GenInstrsSlice, SinglePrecisionAndStops) {
  Tag t = tags(6, 0, 4);
  // The single-precision flag is copied into the generated slice.
  auto got = SliceOp::gen_instrs_slice(4, 0, 4, 0, false, false, t, true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].first.slice.single);

  Tag short_tag = tags(6, 0, 1);
  // The output tag of 1 block is too short for the 2 blocks the slice would emit.
  EXPECT_STOP(SliceOp::gen_instrs_slice(4, 0, 8, 0, false, false, short_tag, false),
              "assertion failed: output_tag.len() >= slice.read_size");
  Tag any = tags(6, 0, 4);
  // A block size of 0 stops at the division, and the other inputs stop with an internal compiler
  // error.
  EXPECT_STOP(SliceOp::gen_instrs_slice(0, 0, 4, 0, false, false, any, false), "attempt to divide by zero");
  EXPECT_STOP(SliceOp::gen_instrs_slice(512, 300, 10, 0, false, false, any, false), "internal compiler error");
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::instr
