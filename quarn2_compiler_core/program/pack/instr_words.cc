#include "quarn2_compiler_core/program/pack/instr_words.h"

#include <fmt/format.h>

#include "base/stop.h"

namespace quarn2_compiler_core::program::pack {

namespace {

using bv::BV;
using hw::instr::Location;
using hw::instr::ReadCondition;
using hw::instr::ReadMode;
using hw::instr::SliceOp;
using hw::instr::WriteFrom;
namespace op = hw::instr::compute_op;

constexpr std::uint32_t kMaxCores = 8;

// The value of an unsigned field of `bits` bits; a larger one stops.
std::uint64_t checked(std::uint64_t value, std::uint32_t bits) {
  if (bits < 64 && (value >> bits) != 0) base::stopf("payload {} doesn't fit in {} bits", value, bits);
  return value;
}

// Fields of a word appended one after the other, the first most
// significant, in one 128-bit integer: every word of the instruction set
// fits, and packing the millions of instructions of a large program costs
// a few shifts each. Values are range-checked before they are put.
class Fields {
 public:
  Fields& put(std::uint64_t value, std::uint32_t bits) { return join(value, bits); }
  Fields& flag(bool b) { return join(b ? 1 : 0, 1); }
  Fields& zeros(std::uint32_t bits) { return join(0, bits); }
  Fields& append(const Fields& f) { return join(f.value_, f.size_); }

  std::uint32_t size() const { return size_; }
  BV bv() const { return BV::from_value(value_, size_); }
  // The word with zero padding in front, cut into K blocks of `block_bits`,
  // the most significant first.
  template <std::size_t K>
  std::array<BV, K> blocks(std::uint32_t block_bits) const {
    base::check(size_ <= K * block_bits, "assertion failed: a word fits its blocks");
    const bv::u128 mask = (bv::u128{1} << block_bits) - 1;
    std::array<BV, K> out;
    for (std::size_t i = 0; i < K; ++i)
      out[i] = BV::from_value((value_ >> ((K - 1 - i) * block_bits)) & mask, block_bits);
    return out;
  }

 private:
  Fields& join(bv::u128 value, std::uint32_t bits) {
    if (bits == 0) return *this;
    base::check(size_ + bits <= 128, "assertion failed: an instruction word within 128 bits");
    value_ = bits == 128 ? value : (value_ << bits) | value;
    size_ += bits;
    return *this;
  }

  bv::u128 value_ = 0;
  std::uint32_t size_ = 0;
};

// A count of 1 .. 2^bits stored as count - 1; 0 wraps to the largest value
// and so fails the range check.
std::uint64_t count_minus_one(std::size_t count, std::uint32_t bits) {
  return checked(static_cast<std::uint64_t>(count) - 1, bits);
}

// (present bit, value) or all zeros.
Fields optional_address(const std::optional<std::size_t>& a) {
  if (!a) return Fields().zeros(11);
  const std::uint64_t value = checked(*a, 10);
  return Fields().flag(true).put(value, 10);
}

// A read with a tensor id of `tensor_id_bits` bits: T + 16 bits.
Fields input_read_fields(const InputRead& read, std::uint32_t tensor_id_bits) {
  const auto* t = read.tensor();
  if (t == nullptr) return Fields().flag(true).zeros(tensor_id_bits + 15);
  std::size_t amount = 0;
  if (const auto* a = t->read_mode.advancing()) {
    base::check(a->advance_amount > 0, "assertion failed: *advance_amount > 0");
    amount = a->advance_amount - 1;
  } else {
    amount = t->read_mode.offset()->offset;
  }
  const std::uint64_t id = checked(t->tensor_id, tensor_id_bits);
  const std::uint64_t amount_bits = checked(amount, 12);
  Fields out;
  out.flag(false).put(id, tensor_id_bits).flag(t->read_mode.advancing() != nullptr).put(amount_bits, 12);
  out.flag(t->incr_read_offset).flag(t->read_condition == ReadCondition::Force);
  base::assert_eq(out.size(), tensor_id_bits + 16);
  return out;
}

// 22 bits.
Fields slice_op_fields(const SliceOp& s) {
  base::check(s.keep_output > 0, "assertion failed: self.keep_output > 0");
  if (s.shift < -64 || s.shift > 63) base::stopf("payload {} doesn't fit in {} bits", s.shift, 7);
  const std::uint64_t shift = static_cast<std::uint8_t>(s.shift) & 0x7F;
  const std::uint64_t keep_previous = checked(s.start, 6);
  const std::uint64_t keep_output = checked(static_cast<std::uint64_t>(s.keep_output - 1), 6);
  Fields out;
  out.put(shift, 7).put(keep_previous, 6).put(keep_output, 6).flag(s.complete).flag(s.broadcast).flag(s.single);
  return out;
}

// (1-bit host piece, 8-bit cores piece with core 0 most significant).
std::pair<Fields, Fields> destination_fields(std::span<const Location> destinations) {
  bool host = false;
  bool cores[kMaxCores] = {};
  for (const Location& l : destinations) {
    if (l.is_host()) {
      host = true;
    } else {
      const std::size_t c = *l.core();
      if (c >= kMaxCores) base::index_out_of_bounds(c, kMaxCores);
      cores[c] = true;
    }
  }
  Fields core_bits;
  for (std::uint32_t c = 0; c < kMaxCores; ++c) core_bits.flag(cores[c]);
  return {Fields().flag(host), core_bits};
}

std::optional<std::size_t> unpack_optional_address(const BV& bits) {
  const auto [present, value] = bits.split({1, 10});
  if (!present.as_bool()) return std::nullopt;
  return value.as_usize();
}

// 58 bits.
Fields compute_op_fields(const hw::instr::ComputeOp<TensorIndex>& compute_op) {
  Fields sub;
  if (const auto* m = compute_op.get_if<op::MxV>()) {
    const std::uint64_t weight_addr = checked(m->weight_addr, 12);
    Fields lstm;
    if (const auto& l = m->lstm_inst) {
      const std::uint64_t cell = checked(l->cell_state_addr, 12);
      lstm.flag(true).flag(l->incr_cell_state).put(cell, 12).flag(l->reset_cell_state).flag(l->load_cell_state);
      lstm.flag(l->output);
    } else {
      lstm.zeros(17);
    }
    const Fields with = optional_address(m->accumulate_with);
    const Fields into = optional_address(m->accumulate_into);
    sub.flag(true).flag(m->incr_weight_addr).flag(m->identity).flag(m->fp8_mode).flag(m->fp8_odd);
    sub.put(weight_addr, 12).flag(m->incr_accumulate_with).append(with).flag(m->incr_accumulate_into).append(into);
    sub.append(lstm);
  } else if (const auto* p = compute_op.get_if<op::Pointwise<TensorIndex>>()) {
    const std::uint64_t code = checked(p->op.code(), 5);
    const Fields second = input_read_fields(p->second_input, 6);
    sub.flag(false).flag(true).zeros(28).put(code, 5).flag(p->single).append(second);
  } else if (const auto* s = compute_op.get_if<op::Slice>()) {
    sub.flag(false).flag(false).flag(true).zeros(33).append(slice_op_fields(s->slice));
  } else if (const auto* h = compute_op.get_if<op::SingleToHalf>()) {
    sub.zeros(3).flag(true).zeros(52).flag(h->second).flag(h->flush);
  } else {
    const auto& u = *compute_op.get_if<op::HalfToSingle>();
    sub.zeros(4).zeros(53).flag(u.upper);
  }
  base::assert_eq(sub.size(), std::uint32_t{58});
  return sub;
}

hw::instr::ComputeOp<TensorIndex> unpack_compute_op(const BV& sub, std::size_t num_blocks) {
  base::assert_eq(sub.bit_size(), std::uint32_t{58});
  if (sub.index_left(0)) {
    const auto [prefix, incr_weight, identity, fp8, fp8_odd, weight_addr, incr_with, with, incr_into, into, lstm] =
        sub.split({1, 1, 1, 1, 1, 12, 1, 11, 1, 11, 17});
    op::MxV m;
    m.incr_weight_addr = incr_weight.as_bool();
    m.identity = identity.as_bool();
    m.fp8_mode = fp8.as_bool();
    m.fp8_odd = fp8_odd.as_bool();
    m.weight_addr = weight_addr.as_usize();
    m.incr_accumulate_with = incr_with.as_bool();
    m.accumulate_with = unpack_optional_address(with);
    m.incr_accumulate_into = incr_into.as_bool();
    m.accumulate_into = unpack_optional_address(into);
    const auto [present, incr_cell, cell, reset, load, output] = lstm.split({1, 1, 12, 1, 1, 1});
    if (present.as_bool()) {
      hw::instr::LstmInstr l;
      l.incr_cell_state = incr_cell.as_bool();
      l.cell_state_addr = cell.as_usize();
      l.reset_cell_state = reset.as_bool();
      l.load_cell_state = load.as_bool();
      l.output = output.as_bool();
      m.lstm_inst = l;
    }
    return m;
  }
  if (sub.index_left(1)) {
    const auto [prefix, reserved, code, single, second] = sub.split({2, 28, 5, 1, 22});
    op::Pointwise<TensorIndex> p;
    p.op = unpack_pointwise_op(code);
    p.single = single.as_bool();
    p.second_input = unpack_input_read(second, 6, num_blocks);
    return p;
  }
  if (sub.index_left(2)) {
    const auto [prefix, reserved, slice] = sub.split({3, 33, 22});
    return op::Slice{unpack_slice_op(slice)};
  }
  if (sub.index_left(3)) {
    const auto [prefix, reserved, second, flush] = sub.split({4, 52, 1, 1});
    return op::SingleToHalf{second.as_bool(), flush.as_bool()};
  }
  const auto [prefix, reserved, upper] = sub.split({4, 53, 1});
  return op::HalfToSingle{upper.as_bool()};
}

// 5 bits: the source kind, then the source core.
Fields write_from_fields(const WriteFrom& from) {
  switch (from.kind()) {
    case WriteFrom::Kind::Zeros: return Fields().put(0, 2).zeros(3);
    case WriteFrom::Kind::Host: return Fields().put(1, 2).zeros(3);
    case WriteFrom::Kind::Compute: {
      const std::uint64_t core = checked(*from.core(), 3);
      return Fields().put(2, 2).put(core, 3);
    }
  }
  base::unreachable();
}

Fields core_instr_fields(const CoreInstr& instr) {
  const std::uint64_t num_blocks = count_minus_one(instr.len, 4);
  const Fields input = input_read_fields(instr.input, 6);
  const Fields compute_op = compute_op_fields(instr.compute_op);
  const std::uint64_t clamp = checked(instr.clamp, 5);
  const std::uint64_t output_elements = checked(static_cast<std::uint8_t>(instr.output_keep - 1), 6);
  const std::uint64_t writeback_id = checked(instr.output_tensor_id, 6);
  const auto [host, cores] = destination_fields(instr.destinations);
  Fields word;
  word.put(num_blocks, 4).append(input).flag(instr.wait_sync).flag(instr.signal_sync).append(compute_op);
  word.put(clamp, 5).put(output_elements, 6).flag(instr.output_at_end).put(writeback_id, 6).flag(instr.write_output);
  word.append(host).append(cores);
  base::assert_eq(word.size(), CORE_INSTR_BITS);
  return word;
}

Fields input_instr_fields(const InputInstr& instr) {
  const auto [host, cores] = destination_fields(instr.destinations);
  const Fields read = input_read_fields(instr.read, 0);
  const std::uint64_t num_blocks = count_minus_one(instr.len, 4);
  const Fields slice = slice_op_fields(instr.slice);
  Fields word;
  word.put(num_blocks, 4).append(read).append(slice).append(host).append(cores).flag(instr.setup_done);
  base::assert_eq(word.size(), INPUT_INSTR_BITS);
  return word;
}

Fields output_instr_fields(const OutputInstr& instr) {
  const Fields read = input_read_fields(instr.read, 6);
  const std::uint64_t num_blocks = count_minus_one(instr.len, 4);
  const Fields slice = slice_op_fields(instr.slice);
  Fields word;
  word.put(num_blocks, 4).append(read).append(slice).flag(instr.to_host).flag(instr.last);
  base::assert_eq(word.size(), OUTPUT_INSTR_BITS);
  return word;
}

Fields write_instr_fields(const WriteInstr& instr) {
  const Fields from = write_from_fields(instr.from);
  base::check(instr.len > 0, "assertion failed: x > 0");
  const std::uint64_t num_blocks = count_minus_one(instr.len, 4);
  const std::uint64_t tensor_id = checked(instr.tensor_id, 6);
  const std::uint64_t weight_addr = checked(instr.weight_addr, 12);
  const std::uint64_t weight_row = checked(instr.weight_line, 6);
  Fields word;
  word.append(from).put(num_blocks, 4).flag(instr.write_tensor).put(tensor_id, 6).flag(instr.write_weights);
  word.flag(instr.incr_weight_addr).put(weight_addr, 12).put(weight_row, 6).flag(!instr.line_is_row);
  word.flag(instr.wait_sync).flag(instr.signal_sync);
  base::assert_eq(word.size(), WRITE_INSTR_BITS);
  return word;
}

// The payload of joined blocks, the padding in front dropped.
BV from_blocks(const std::array<BV, 2>& blocks, std::uint32_t payload_bits) {
  const BV joined = BV::concat({blocks[0], blocks[1]});
  const auto [pad, word] = joined.split({joined.bit_size() - payload_bits, payload_bits});
  return word;
}

}  // namespace

BV payload(std::uint64_t value, std::uint32_t bits) { return BV::from_value(checked(value, bits), bits); }

BV pack_input_read(const InputRead& read, std::uint32_t tensor_id_bits) {
  return input_read_fields(read, tensor_id_bits).bv();
}

InputRead unpack_input_read(const BV& bits, std::uint32_t tensor_id_bits, std::size_t num_blocks) {
  base::assert_eq(bits.bit_size(), tensor_id_bits + 16);
  const std::uint32_t widths[] = {1, tensor_id_bits, 1, 12, 1, 1};
  const auto parts = bits.split(std::span<const std::uint32_t>(widths));
  if (parts[0].as_bool()) return InputRead::Zeros();
  InputRead::Tensor t;
  t.tensor_id = tensor_id_bits == 0 ? 0 : parts[1].as_usize();
  t.tag = hw::instr::tag::Tag::absent(num_blocks);
  const std::size_t amount = parts[3].as_usize();
  if (parts[2].as_bool())
    t.read_mode = ReadMode::Advancing{amount + 1};
  else
    t.read_mode = ReadMode::Offset{amount};
  t.incr_read_offset = parts[4].as_bool();
  t.read_condition = parts[5].as_bool() ? ReadCondition::Force : ReadCondition::Wait;
  return InputRead(std::move(t));
}

BV pack_slice_op(const SliceOp& s) { return slice_op_fields(s).bv(); }

SliceOp unpack_slice_op(const BV& bits) {
  base::assert_eq(bits.bit_size(), std::uint32_t{22});
  const auto [shift, keep_previous, keep_output, hold, broadcast, single] = bits.split({7, 6, 6, 1, 1, 1});
  SliceOp s;
  s.shift = shift.as_i8();
  s.start = keep_previous.as_u8();
  s.keep_output = static_cast<std::uint8_t>(keep_output.as_u8() + 1);
  s.complete = hold.as_bool();
  s.broadcast = broadcast.as_bool();
  s.single = single.as_bool();
  return s;
}

hw::instr::PointwiseOp unpack_pointwise_op(const BV& bits) {
  base::assert_eq(bits.bit_size(), std::uint32_t{5});
  return hw::instr::PointwiseOp::from_code(bits.as_u32());
}

std::pair<BV, BV> pack_destinations(std::span<const Location> destinations) {
  const auto [host, cores] = destination_fields(destinations);
  return {host.bv(), cores.bv()};
}

hw::instr::Destinations unpack_destinations(const BV& host, const BV& cores) {
  base::assert_eq(host.bit_size(), std::uint32_t{1});
  base::assert_eq(cores.bit_size(), kMaxCores);
  hw::instr::Destinations out;
  if (host.as_bool()) out.push_back(Location::Host);
  for (std::uint32_t c = 0; c < kMaxCores; ++c)
    if (cores.index_left(c)) out.push_back(Location::compute(c));
  return out;
}

BV pack(const CoreInstr& instr) { return core_instr_fields(instr).bv(); }

CoreInstr unpack_core_instr(const BV& word) {
  base::assert_eq(word.bit_size(), CORE_INSTR_BITS);
  const auto [num_blocks, input, requires_sync, sends_sync, compute_op, clamp, output_elements, row_major,
              writeback_id, writeback, host, cores] = word.split({4, 22, 1, 1, 58, 5, 6, 1, 6, 1, 1, 8});
  CoreInstr i;
  i.len = num_blocks.as_usize() + 1;
  i.input = unpack_input_read(input, 6, i.len);
  i.wait_sync = requires_sync.as_bool();
  i.signal_sync = sends_sync.as_bool();
  i.compute_op = unpack_compute_op(compute_op, i.len);
  base::assert_eq(clamp.bit_size(), std::uint32_t{5});
  i.clamp = clamp.as_usize();
  i.output_keep = static_cast<std::uint8_t>(output_elements.as_u8() + 1);
  i.output_at_end = row_major.as_bool();
  i.output_tensor_id = writeback_id.as_usize();
  i.write_output = writeback.as_bool();
  i.destinations = unpack_destinations(host, cores);
  i.output_tag = hw::instr::tag::Tag::absent(i.len);
  return i;
}

BV pack(const InputInstr& instr) { return input_instr_fields(instr).bv(); }

InputInstr unpack_input_instr(const BV& word) {
  base::assert_eq(word.bit_size(), INPUT_INSTR_BITS);
  const auto [num_blocks, read, slice, host, cores, setup_done] = word.split({4, 16, 22, 1, 8, 1});
  InputInstr i;
  i.len = num_blocks.as_usize() + 1;
  i.read = unpack_input_read(read, 0, i.len);
  i.slice = unpack_slice_op(slice);
  i.destinations = unpack_destinations(host, cores);
  i.setup_done = setup_done.as_bool();
  i.tag = hw::instr::tag::Tag::absent(i.len);
  return i;
}

BV pack(const OutputInstr& instr) { return output_instr_fields(instr).bv(); }

OutputInstr unpack_output_instr(const BV& word) {
  base::assert_eq(word.bit_size(), OUTPUT_INSTR_BITS);
  const auto [num_blocks, read, slice, to_host, last] = word.split({4, 22, 22, 1, 1});
  OutputInstr i;
  i.len = num_blocks.as_usize() + 1;
  i.read = unpack_input_read(read, 6, i.len);
  i.slice = unpack_slice_op(slice);
  i.to_host = to_host.as_bool();
  i.last = last.as_bool();
  return i;
}

BV pack(const WriteInstr& instr) { return write_instr_fields(instr).bv(); }

hw::instr::WriteFrom unpack_write_from(const BV& bits) {
  base::assert_eq(bits.bit_size(), std::uint32_t{5});
  const auto [code, core] = bits.split({2, 3});
  switch (code.as_u32()) {
    case 0: return WriteFrom::Zeros;
    case 1: return WriteFrom::Host;
    case 2: return WriteFrom::compute(core.as_usize());
    default: base::stop("unexpected payload");
  }
}

WriteInstr unpack_write_instr(const BV& word) {
  base::assert_eq(word.bit_size(), WRITE_INSTR_BITS);
  const auto [from, num_blocks, write_tensor, tensor_id, write_weights, incr_weight_addr, weight_addr, weight_row,
              by_column, requires_sync, sends_sync] = word.split({5, 4, 1, 6, 1, 1, 12, 6, 1, 1, 1});
  WriteInstr i;
  i.from = unpack_write_from(from);
  base::assert_eq(num_blocks.bit_size(), std::uint32_t{4});
  i.len = num_blocks.as_usize() + 1;
  i.write_tensor = write_tensor.as_bool();
  base::assert_eq(tensor_id.bit_size(), std::uint32_t{6});
  i.tensor_id = tensor_id.as_usize();
  i.write_weights = write_weights.as_bool();
  i.incr_weight_addr = incr_weight_addr.as_bool();
  i.weight_addr = weight_addr.as_usize();
  i.weight_line = weight_row.as_u8();
  i.line_is_row = !by_column.as_bool();
  i.wait_sync = requires_sync.as_bool();
  i.signal_sync = sends_sync.as_bool();
  return i;
}

std::array<BV, 4> pack_blocks(const CoreInstr& instr) { return core_instr_fields(instr).blocks<4>(CORE_BLOCK_BITS); }
std::array<BV, 2> pack_blocks(const InputInstr& instr) { return input_instr_fields(instr).blocks<2>(IO_BLOCK_BITS); }
std::array<BV, 2> pack_blocks(const OutputInstr& instr) {
  return output_instr_fields(instr).blocks<2>(IO_BLOCK_BITS);
}
std::array<BV, 2> pack_blocks(const WriteInstr& instr) {
  return write_instr_fields(instr).blocks<2>(WRITE_BLOCK_BITS);
}

InputInstr unpack_input_instr_blocks(const std::array<BV, 2>& blocks) {
  return unpack_input_instr(from_blocks(blocks, INPUT_INSTR_BITS));
}
OutputInstr unpack_output_instr_blocks(const std::array<BV, 2>& blocks) {
  return unpack_output_instr(from_blocks(blocks, OUTPUT_INSTR_BITS));
}
WriteInstr unpack_write_instr_blocks(const std::array<BV, 2>& blocks) {
  return unpack_write_instr(from_blocks(blocks, WRITE_INSTR_BITS));
}

}  // namespace quarn2_compiler_core::program::pack
