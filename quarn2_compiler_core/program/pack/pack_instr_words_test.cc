/*
 * Pins the bit layouts of packed instruction words: input reads, slice ops, pointwise op codes,
 * destination sets, and compute, input, output and write instructions. Each test packs a value and
 * compares its bits as a string, most significant bit first. It unpacks the word again to check
 * the round trip, then pushes fields past their widths to check that packing stops and names the
 * payload that did not fit. Several fields are stored minus one so that their top value fits:
 * lengths, advances, block counts and kept outputs. The last test checks that field_overflow names
 * the same first overflowing field, in word order, that packing stops on.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include <fmt/format.h>

#include "base/testing.h"
#include "quarn2_compiler_core/program/pack/instr_words.h"

namespace quarn2_compiler_core::program::pack {
namespace {

using bv::BV;
using hw::instr::Location;
using hw::instr::PointwiseOp;
using hw::instr::ReadCondition;
using hw::instr::ReadMode;
using hw::instr::SliceOp;
using hw::instr::WriteFrom;
namespace op = hw::instr::compute_op;
using hw::instr::tag::Tag;

// The bits of a vector, most significant first.
std::string bits(const BV& v) {
  // index_left(0) is the most significant bit, so the string reads left to right in word order.
  std::string s;
  for (std::uint32_t i = 0; i < v.bit_size(); ++i) s += v.index_left(i) ? '1' : '0';
  return s;
}

BV from_bits(const std::string& s) {
  std::vector<BV> parts;
  // Each character becomes a one-bit vector, concatenated in order. The tests use this to turn
  // edited strings from bits back into words.
  for (char c : s) parts.push_back(BV::from_bool(c == '1'));
  return BV::concat(parts);
}

InputRead tensor(std::size_t id, ReadMode mode, std::size_t num_blocks, bool incr = false,
                 ReadCondition cond = ReadCondition::Wait) {
  // The tag is absent over num_blocks blocks, which matches how unpacking rebuilds it.
  return InputRead(InputRead::Tensor{id, Tag::absent(num_blocks), mode, incr, cond});
}

TEST(InputReadWord, LayoutAndRanges) {
  // Zeros: a one and T + 15 zeros.
  EXPECT_EQ(bits(pack_input_read(InputRead::Zeros(), 6)), "1" + std::string(21, '0'));
  // Fields in order: Zeros flag, 6-bit tensor id (5 is 000101), advancing flag, 12-bit amount,
  // incr flag, then condition, where Force is 1. An advance is stored minus one, so 4096 fills all
  // 12 bits.
  EXPECT_EQ(bits(pack_input_read(tensor(5, ReadMode::Advancing{4096}, 1, true, ReadCondition::Force), 6)),
            "0" "000101" "1" "111111111111" "1" "1");
  // An offset of 0 and an advance of 1 differ only in the advancing bit.
  EXPECT_EQ(bits(pack_input_read(tensor(0, ReadMode::Offset{0}, 1), 6)), "0" "000000" "0" "000000000000" "00");
  // Advancing{1} is stored as 0, so only the mode bit tells it apart from offset 0.
  EXPECT_EQ(bits(pack_input_read(tensor(0, ReadMode::Advancing{1}, 1), 6)), "0" "000000" "1" "000000000000" "00");
  // 4097 is stored as 4096, which overflows. An advance of zero has no encoding and asserts.
  // Offsets are not shifted, so an offset of 4096 overflows. An id width of 0 holds only id 0.
  EXPECT_STOP(pack_input_read(tensor(0, ReadMode::Advancing{4097}, 1), 6), "payload 4096 doesn't fit in 12 bits");
  EXPECT_STOP(pack_input_read(tensor(0, ReadMode::Advancing{0}, 1), 6), "assertion failed: *advance_amount > 0");
  EXPECT_STOP(pack_input_read(tensor(0, ReadMode::Offset{4096}, 1), 6), "payload 4096 doesn't fit in 12 bits");
  EXPECT_STOP(pack_input_read(tensor(1, ReadMode::Offset{0}, 1), 0), "payload 1 doesn't fit in 0 bits");
  EXPECT_STOP(pack_input_read(tensor(64, ReadMode::Offset{0}, 1), 6), "payload 64 doesn't fit in 6 bits");

  const InputRead r = tensor(9, ReadMode::Offset{77}, 3, true, ReadCondition::Force);
  // The word carries neither the id width nor the block count, so unpacking takes both; 6 and 3
  // restore r exactly.
  EXPECT_EQ(unpack_input_read(pack_input_read(r, 6), 6, 3), r);
  // Bits after a Zeros marker are not looked at.
  EXPECT_EQ(unpack_input_read(from_bits("1" + std::string(15, '1')), 0, 2), InputRead::Zeros());
}

TEST(SliceOpWord, LayoutAndRanges) {
  SliceOp s;
  s.shift = -64;
  s.start = 5;
  s.keep_output = 64;
  s.complete = true;
  s.single = true;
  // Layout: 7-bit two's-complement shift (-64 is 1000000), 6-bit start, 6-bit kept count stored
  // minus one (64 is 111111), then three flags with complete first and single last.
  EXPECT_EQ(bits(pack_slice_op(s)), "1000000" "000101" "111111" "1" "0" "1");
  EXPECT_EQ(unpack_slice_op(pack_slice_op(s)), s);
  s.shift = 63;
  s.keep_output = 1;
  // 63 is the largest shift, and a kept count of 1 is stored as 000000.
  EXPECT_EQ(bits(pack_slice_op(s)).substr(0, 19), "0111111" "000101" "000000");
  EXPECT_EQ(unpack_slice_op(pack_slice_op(s)), s);

  SliceOp bad;
  bad.shift = 64;
  // The shift must lie in -64..63, so both 64 and -65 stop.
  EXPECT_STOP(pack_slice_op(bad), "payload 64 doesn't fit in 7 bits");
  bad.shift = -65;
  EXPECT_STOP(pack_slice_op(bad), "payload -65 doesn't fit in 7 bits");
  bad = SliceOp{};
  bad.keep_output = 65;
  // 65 is reported as payload 64 because of the minus-one storage; a kept count of 0 asserts
  // instead.
  EXPECT_STOP(pack_slice_op(bad), "payload 64 doesn't fit in 6 bits");
  bad.keep_output = 0;
  EXPECT_STOP(pack_slice_op(bad), "assertion failed: self.keep_output > 0");
  bad.keep_output = 64;
  bad.start = 64;
  EXPECT_STOP(pack_slice_op(bad), "payload 64 doesn't fit in 6 bits");
}

TEST(PointwiseCode, Codes) {
  const std::pair<PointwiseOp, std::uint32_t> table[] = {
      {PointwiseOp::Add, 0},  {PointwiseOp::Sub, 1},       {PointwiseOp::Mul, 2},
      {PointwiseOp::Max, 3},  {PointwiseOp::Min, 4},       {PointwiseOp::Select, 5},
      {PointwiseOp::Recip, 6}, {PointwiseOp::RecipSqrt, 7}, {PointwiseOp::Exp2(hw::instr::PointwiseExp2Mode::High), 8},
      {PointwiseOp::Exp2(hw::instr::PointwiseExp2Mode::Low), 9}, {PointwiseOp::Paf(0), 10}, {PointwiseOp::Paf(7), 17},
  };
  for (const auto& [op, code] : table) {
    CoreInstr i;
    i.compute_op = op::Pointwise<TensorIndex>{InputRead::Zeros(), op, false};
    const std::string word = bits(pack(i));
    // The code sits 58 bits in, after the 28-bit head, a 2-bit operation selector and 28 zero
    // bits. Paf(k) takes code 10 + k, so codes run from 0 to 17.
    EXPECT_EQ(word.substr(28 + 2 + 28, 5), bits(BV::from_value(code, 5))) << op.debug();
    EXPECT_EQ(unpack_pointwise_op(BV::from_value(code, 5)), op);
  }
  // 18 is past the last PAF code, 17, so unpacking it asserts. Packing Paf(22) gives code 32,
  // which does not fit in 5 bits.
  EXPECT_STOP(unpack_pointwise_op(BV::from_value(18, 5)), "assertion failed: ix < 10 + MAX_PAF");
  CoreInstr paf22;
  paf22.compute_op = op::Pointwise<TensorIndex>{InputRead::Zeros(), PointwiseOp::Paf(22), false};
  EXPECT_STOP(pack(paf22), "payload 32 doesn't fit in 5 bits");
}

TEST(Destinations, SetsAndOrder) {
  const std::vector<Location> list = {Location::compute(3), Location::Host, Location::compute(3), Location::compute(0)};
  // Host has its own bit, and the cores form an 8-bit mask with core 0 leftmost. The duplicate
  // core 3 sets the same bit, and unpacking lists Host first, then the cores in ascending order.
  const auto [host, cores] = pack_destinations(list);
  EXPECT_EQ(bits(host), "1");
  EXPECT_EQ(bits(cores), "10010000");
  EXPECT_EQ(unpack_destinations(host, cores),
            (std::vector<Location>{Location::Host, Location::compute(0), Location::compute(3)}));
  const auto [h0, c0] = pack_destinations({});
  // An empty list packs to nine zero bits and unpacks to nothing.
  EXPECT_EQ(bits(h0) + bits(c0), "000000000");
  EXPECT_TRUE(unpack_destinations(h0, c0).empty());
  const std::vector<Location> far = {Location::compute(8)};
  // Core 8 is past the end of the 8-bit mask.
  EXPECT_STOP(pack_destinations(far), "index out of bounds: the len is 8 but the index is 8");
}

CoreInstr sample_mxv() {
  CoreInstr i;
  i.len = 3;
  i.input = tensor(5, ReadMode::Advancing{2}, 3, true, ReadCondition::Force);
  i.wait_sync = true;
  op::MxV m;
  m.incr_weight_addr = true;
  m.fp8_odd = true;
  m.weight_addr = 0xABC;
  m.incr_accumulate_with = true;
  m.accumulate_with = 0x155;
  hw::instr::LstmInstr l;
  l.incr_cell_state = true;
  l.cell_state_addr = 0x123;
  l.load_cell_state = true;
  l.output = true;
  m.lstm_inst = l;
  i.compute_op = m;
  i.clamp = 31;
  i.output_keep = 64;
  i.output_tensor_id = 63;
  i.write_output = true;
  i.destinations = {Location::compute(7), Location::Host};
  i.output_tag = Tag::absent(3);
  return i;
}

TEST(CoreInstrWord, FieldPositions) {
  // num_blocks 3 and advance 2 are stored minus one, as 0010 and 000000000001. Weight address
  // 0xABC is 101010111100, output_keep 64 is stored as 111111, and core 7 is the last bit of the
  // mask.
  const std::string expected = "0010"                                  // num_blocks 3
                               "0" "000101" "1" "000000000001" "1" "1"  // input
                               "1" "0"                                  // requires_sync, sends_sync
                               "1" "1" "0" "0" "1" "101010111100"       // MxV flags, weight_addr
                               "1" "1" "0101010101"                     // accumulate_with
                               "0" "00000000000"                        // accumulate_to
                               "1" "1" "000100100011" "0" "1" "1"       // lstm
                               "11111"                                  // clamp 31
                               "111111"                                 // output_elements 64
                               "0"                                      // row_major
                               "111111" "1"                             // writeback
                               "1" "00000001";                          // destinations
  const BV word = pack(sample_mxv());
  EXPECT_EQ(word.bit_size(), 114u);
  EXPECT_EQ(bits(word), expected);
  const auto blocks = pack_blocks(sample_mxv());
  // Four 30-bit blocks hold 120 bits, so six zero bits pad the front of the 114-bit word.
  EXPECT_EQ(bits(blocks[0]) + bits(blocks[1]) + bits(blocks[2]) + bits(blocks[3]), "000000" + expected);

  CoreInstr back = unpack_core_instr(word);
  CoreInstr expect = sample_mxv();
  expect.destinations = {Location::Host, Location::compute(7)};  // canonical order
  EXPECT_EQ(back, expect);
}

TEST(CoreInstrWord, Operations) {
  CoreInstr pw;
  pw.compute_op = op::Pointwise<TensorIndex>{InputRead::Zeros(), PointwiseOp::Add, false};
  // The 58-bit operation field starts at bit 28 with a selector: 01 pointwise, 001 slice, 0001
  // single-to-half, 0000 half-to-single. After the pointwise code come the single flag and then
  // the 22-bit Zeros read, a 1 followed by 21 zeros.
  EXPECT_EQ(bits(pack(pw)).substr(28, 58), "01" + std::string(28, '0') + "00000" "0" "1" + std::string(21, '0'));

  CoreInstr mxv;
  mxv.compute_op = op::MxV{};
  // A default MxV leaves every bit from the accumulate_with presence bit onward cleared.
  EXPECT_EQ(bits(pack(mxv)).substr(28 + 18, 40), std::string(40, '0'));

  CoreInstr slice;
  SliceOp s;
  s.broadcast = true;
  slice.compute_op = op::Slice{s};
  // The packed slice op closes the operation field: 3 + 33 + 22 = 58 bits.
  EXPECT_EQ(bits(pack(slice)).substr(28, 58), "001" + std::string(33, '0') + bits(pack_slice_op(s)));

  CoreInstr s2h;
  s2h.compute_op = op::SingleToHalf{true, false};
  // The two single-to-half flags are the field's last two bits (10), and the half-to-single flag
  // is its last bit.
  EXPECT_EQ(bits(pack(s2h)).substr(28, 58), "0001" + std::string(52, '0') + "10");
  CoreInstr h2s;
  h2s.compute_op = op::HalfToSingle{true};
  EXPECT_EQ(bits(pack(h2s)).substr(28, 58), "0000" + std::string(53, '0') + "1");

  for (const CoreInstr* i : {&pw, &mxv, &slice, &s2h, &h2s}) {
    CoreInstr expect = *i;
    // Unpacking rebuilds the tag as absent over one block, so the expectation sets it before
    // comparing.
    expect.output_tag = Tag::absent(1);
    EXPECT_EQ(unpack_core_instr(pack(*i)), expect) << i->debug();
  }
}

TEST(CoreInstrWord, RangesAndRebuiltFields) {
  CoreInstr i;
  i.len = 16;
  // The length is stored minus one in 4 bits, so 16 is 1111 and 17 overflows.
  EXPECT_EQ(bits(pack(i)).substr(0, 4), "1111");
  EXPECT_EQ(unpack_core_instr(pack(i)).len, 16u);
  i.len = 17;
  EXPECT_STOP(pack(i), "payload 16 doesn't fit in 4 bits");
  i.len = 0;
  // A length of 0 minus one wraps to 2^64 - 1, and the fit check reports that value.
  EXPECT_STOP(pack(i), "payload 18446744073709551615 doesn't fit in 4 bits");
  i.len = 1;
  i.output_keep = 0;
  // output_keep 0 wraps to 255 when decremented.
  EXPECT_STOP(pack(i), "payload 255 doesn't fit in 6 bits");
  i.output_keep = 64;
  i.clamp = 32;
  EXPECT_STOP(pack(i), "payload 32 doesn't fit in 5 bits");
  i.clamp = 0;
  i.output_tensor_id = 64;
  EXPECT_STOP(pack(i), "payload 64 doesn't fit in 6 bits");
  i.output_tensor_id = 0;

  op::MxV m;
  m.accumulate_with = 1023;
  i.compute_op = m;
  // 1023 is the top of the 10-bit accumulate_with field and round-trips.
  EXPECT_EQ(unpack_core_instr(pack(i)).compute_op, i.compute_op);
  m.accumulate_with = 1024;
  i.compute_op = m;
  EXPECT_STOP(pack(i), "payload 1024 doesn't fit in 10 bits");
  m.accumulate_with.reset();
  m.weight_addr = 4096;
  i.compute_op = m;
  EXPECT_STOP(pack(i), "payload 4096 doesn't fit in 12 bits");

  // The LSTM counter is not carried.
  m.weight_addr = 0;
  hw::instr::LstmInstr l;
  l.gate_counter = 2;
  m.lstm_inst = l;
  i.compute_op = m;
  CoreInstr zero_counter = i;
  std::get<op::MxV>(zero_counter.compute_op).lstm_inst->gate_counter = 0;
  // gate_counter is not in the word, so packing ignores it and unpacking gives 0.
  EXPECT_EQ(pack(i), pack(zero_counter));
  EXPECT_EQ(std::get<op::MxV>(unpack_core_instr(pack(i)).compute_op).lstm_inst->gate_counter, 0);

  // A word whose absent-field bits are set unpacks as absent.
  std::string w = bits(pack(zero_counter));
  ASSERT_EQ(w[28 + 18], '0');                           // accumulate_with absent...
  for (int k = 0; k < 10; ++k) w[28 + 19 + k] = '1';  // ...but its value bits set
  EXPECT_FALSE(std::get<op::MxV>(unpack_core_instr(from_bits(w)).compute_op).accumulate_with);
  // A core word must be exactly 114 bits; 113 fails the width check.
  EXPECT_STOP(unpack_core_instr(BV::zero(113)), "assertion `left == right` failed");
}

TEST(InputInstrWord, SetupDoneMarker) {
  const InputInstr done = InputInstr::new_setup_done();
  // The setup-done marker packs to a fixed word and round-trips exactly.
  EXPECT_EQ(bits(pack(done)), "0000" "1" + std::string(15, '0') + std::string(13, '0') + "111111" "000" +
                                  std::string(9, '0') + "1");
  EXPECT_EQ(unpack_input_instr(pack(done)), done);

  InputInstr i;
  i.len = 4;
  i.read = tensor(0, ReadMode::Advancing{4}, 4, true);
  i.destinations = {Location::compute(2), Location::Host};
  i.tag = Tag::absent(4);
  const auto blocks = pack_blocks(i);
  // An input instruction packs into two 30-bit blocks: 8 leading padding bits, then the 52-bit
  // word.
  EXPECT_EQ(bits(blocks[0]).substr(0, 8), "00000000");
  InputInstr expect = i;
  expect.destinations = {Location::Host, Location::compute(2)};
  EXPECT_EQ(unpack_input_instr_blocks(blocks), expect);
  // Padding is never checked.
  const BV joined = BV::concat({blocks[0], blocks[1]});
  const auto [pad, word] = joined.split({8, 52});
  const BV ones_padded = BV::concat({BV::from_value(0xFF, 8), word});
  // The 8 padding bits are replaced with ones and the result is resplit into two 30-bit blocks; it
  // still unpacks to the same instruction.
  const auto [b0, b1] = ones_padded.split({30, 30});
  EXPECT_EQ(unpack_input_instr_blocks({b0, b1}), expect);

  i.read = tensor(1, ReadMode::Offset{0}, 4);
  // The tensor id of an input instruction has zero bits, so only id 0 packs.
  EXPECT_STOP(pack(i), "payload 1 doesn't fit in 0 bits");
  i.destinations = {Location::compute(9)};
  EXPECT_STOP(pack(i), "index out of bounds");  // destinations are checked first
}

TEST(OutputInstrWord, LayoutAndRoundTrip) {
  OutputInstr o;
  o.len = 2;
  o.read = tensor(63, ReadMode::Offset{3}, 2);
  o.to_host = true;
  o.last = true;
  // Layout: len 2 stored as 0001, then the read (Zeros flag, id 63, offset mode, offset 3
  // unshifted, incr, condition), then a default slice op, then to_host and last.
  EXPECT_EQ(bits(pack(o)), "0001" "0" "111111" "0" "000000000011" "0" "0" + bits(pack_slice_op(SliceOp{})) + "1" "1");
  EXPECT_EQ(unpack_output_instr_blocks(pack_blocks(o)), o);
  o.read = tensor(64, ReadMode::Offset{3}, 2);
  EXPECT_STOP(pack(o), "payload 64 doesn't fit in 6 bits");
}

TEST(WriteInstrWord, LayoutSourcesAndRanges) {
  WriteInstr w;
  w.from = WriteFrom::compute(7);
  w.len = 2;
  w.write_tensor = true;
  w.tensor_id = 33;
  w.write_weights = true;
  w.incr_weight_addr = false;
  w.weight_addr = 4095;
  w.weight_line = 63;
  w.line_is_row = false;
  w.wait_sync = true;
  EXPECT_EQ(bits(pack(w)), "10" "111" "0001" "1" "100001" "1" "0" "111111111111" "111111" "1" "1" "0");
  EXPECT_EQ(unpack_write_instr_blocks(pack_blocks(w)), w);
  // The first block's leading padding bit is zero.
  EXPECT_EQ(bits(pack_blocks(w)[0]).substr(0, 1), "0");

  // Source kinds: 00 zeros, 01 host (its core bits, 101 here, are ignored), 10 compute. 11 has no
  // meaning and stops.
  EXPECT_EQ(unpack_write_from(from_bits("00" "000")), WriteFrom::Zeros);
  EXPECT_EQ(unpack_write_from(from_bits("01" "101")), WriteFrom::Host);
  EXPECT_EQ(unpack_write_from(from_bits("10" "011")), WriteFrom::compute(3));
  EXPECT_STOP(unpack_write_from(from_bits("11" "000")), "unexpected payload");

  w.from = WriteFrom::compute(8);
  EXPECT_STOP(pack(w), "payload 8 doesn't fit in 3 bits");
  w.from = WriteFrom::Host;
  w.len = 0;
  w.tensor_id = 99;
  // The zero length trips its assertion before the oversized tensor id is reached. Once the length
  // is in range, 17 overflows (stored as 16), and then id 99 overflows.
  EXPECT_STOP(pack(w), "assertion failed: x > 0");
  w.len = 17;
  EXPECT_STOP(pack(w), "payload 16 doesn't fit in 4 bits");
  w.len = 1;
  EXPECT_STOP(pack(w), "payload 99 doesn't fit in 6 bits");
  w.tensor_id = 0;
  w.weight_addr = 4096;
  EXPECT_STOP(pack(w), "payload 4096 doesn't fit in 12 bits");
  w.weight_addr = 0;
  w.weight_line = 64;
  EXPECT_STOP(pack(w), "payload 64 doesn't fit in 6 bits");
}

// What packing stops on is what the fit check names: the field, its value
// and the largest value it holds; the first such field in word order.
template <class I>
void expect_overflow(const I& instr, const FieldOverflow& expected, const std::string& stop) {
  // field_overflow reports the field without stopping; pack then stops on the same payload.
  EXPECT_EQ(field_overflow(instr), expected) << instr.debug();
  EXPECT_STOP(pack(instr), stop);
}

TEST(FieldOverflow, NamesWhatPackingStopsOn) {
  EXPECT_EQ(field_overflow(sample_mxv()), std::nullopt);
  CoreInstr core;
  core.output_tensor_id = 64;
  expect_overflow(core, {"write-back tensor id", 64, 63}, "payload 64 doesn't fit in 6 bits");
  core.len = 17;  // before the write-back id in the word
  expect_overflow(core, {"length", 16, 15}, "payload 16 doesn't fit in 4 bits");
  core = CoreInstr{};
  core.input = tensor(64, ReadMode::Offset{0}, 1);
  expect_overflow(core, {"tensor id", 64, 63}, "payload 64 doesn't fit in 6 bits");
  core.input = tensor(1, ReadMode::Advancing{4097}, 1);
  expect_overflow(core, {"read offset or advance", 4096, 4095}, "payload 4096 doesn't fit in 12 bits");
  core.input = InputRead::Zeros();
  op::MxV m;
  m.weight_addr = 4096;
  core.compute_op = m;
  expect_overflow(core, {"weight address", 4096, 4095}, "payload 4096 doesn't fit in 12 bits");
  // The shift holds -64..63. 64 exceeds the positive limit of 63. -65 is reported by its magnitude
  // against the negative limit of 64, while the stop message keeps the sign.
  for (const auto& [shift, magnitude, limit] : {std::tuple{64, 64, 63}, std::tuple{-65, 65, 64}}) {
    SliceOp slice;
    slice.shift = static_cast<std::int8_t>(shift);
    core.compute_op = op::Slice{slice};
    expect_overflow(core, {"slice shift", static_cast<std::uint64_t>(magnitude), static_cast<std::uint64_t>(limit)},
                    fmt::format("payload {} doesn't fit in 7 bits", shift));
  }

  InputInstr input;
  input.read = tensor(1, ReadMode::Offset{0}, 1);
  // The tensor id of an input instruction has zero bits, so its limit is 0 and id 1 overflows.
  expect_overflow(input, {"tensor id", 1, 0}, "payload 1 doesn't fit in 0 bits");
  OutputInstr output;
  output.read = tensor(64, ReadMode::Offset{0}, 1);
  expect_overflow(output, {"tensor id", 64, 63}, "payload 64 doesn't fit in 6 bits");
  WriteInstr write;
  write.tensor_id = 64;
  expect_overflow(write, {"tensor id", 64, 63}, "payload 64 doesn't fit in 6 bits");
  write.tensor_id = 63;
  write.weight_line = 64;
  // The weight line is reached only after the tensor id has been brought back in range.
  expect_overflow(write, {"weight line", 64, 63}, "payload 64 doesn't fit in 6 bits");
}

}  // namespace
}  // namespace quarn2_compiler_core::program::pack
