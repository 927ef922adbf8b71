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

BV flag(bool b) { return BV::from_bool(b); }

// A count of 1 .. 2^bits stored as count - 1; 0 wraps to the largest value
// and so fails the range check.
BV count_minus_one(std::size_t count, std::uint32_t bits) { return payload(static_cast<std::uint64_t>(count) - 1, bits); }

// (present bit, value) or all zeros.
BV optional_address(const std::optional<std::size_t>& a) {
  if (!a) return BV::zero(11);
  return BV::concat({BV::from_bool(true), payload(*a, 10)});
}

std::optional<std::size_t> unpack_optional_address(const BV& bits) {
  const auto [present, value] = bits.split({1, 10});
  if (!present.as_bool()) return std::nullopt;
  return value.as_usize();
}

BV pack_compute_op(const hw::instr::ComputeOp<TensorIndex>& compute_op) {
  BV sub;
  if (const auto* m = compute_op.get_if<op::MxV>()) {
    const BV weight_addr = payload(m->weight_addr, 12);
    BV lstm = BV::zero(17);
    if (const auto& l = m->lstm_inst) {
      const BV cell = payload(l->cell_state_addr, 12);
      lstm = BV::concat({flag(true), flag(l->incr_cell_state), cell, flag(l->reset_cell_state),
                         flag(l->load_cell_state), flag(l->output)});
    }
    sub = BV::concat({flag(true), flag(m->incr_weight_addr), flag(m->identity), flag(m->fp8_mode), flag(m->fp8_odd),
                      weight_addr, flag(m->incr_accumulate_with), optional_address(m->accumulate_with),
                      flag(m->incr_accumulate_into), optional_address(m->accumulate_into), lstm});
  } else if (const auto* p = compute_op.get_if<op::Pointwise<TensorIndex>>()) {
    const BV code = payload(p->op.code(), 5);
    const BV second = pack_input_read(p->second_input, 6);
    sub = BV::concat({flag(false), flag(true), BV::zero(28), code, flag(p->single), second});
  } else if (const auto* s = compute_op.get_if<op::Slice>()) {
    sub = BV::concat({flag(false), flag(false), flag(true), BV::zero(33), pack_slice_op(s->slice)});
  } else if (const auto* h = compute_op.get_if<op::SingleToHalf>()) {
    sub = BV::concat({BV::zero(3), flag(true), BV::zero(52), flag(h->second), flag(h->flush)});
  } else {
    const auto& u = *compute_op.get_if<op::HalfToSingle>();
    sub = BV::concat({BV::zero(4), BV::zero(53), flag(u.upper)});
  }
  base::assert_eq(sub.bit_size(), std::uint32_t{58});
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

BV pack_write_from(const WriteFrom& from) {
  switch (from.kind()) {
    case WriteFrom::Kind::Zeros: return BV::concat({payload(0, 2), BV::zero(3)});
    case WriteFrom::Kind::Host: return BV::concat({payload(1, 2), BV::zero(3)});
    case WriteFrom::Kind::Compute: return BV::concat({payload(2, 2), payload(*from.core(), 3)});
  }
  base::unreachable();
}

template <std::size_t K>
std::array<BV, K> to_blocks(const BV& word, std::uint32_t block_bits) {
  const BV padded = word.append_zeros_left(K * block_bits - word.bit_size());
  std::uint32_t widths[K];
  for (auto& w : widths) w = block_bits;
  std::array<BV, K> out;
  const auto parts = padded.split(std::span<const std::uint32_t>(widths, K));
  for (std::size_t i = 0; i < K; ++i) out[i] = parts[i];
  return out;
}

// The payload of joined blocks, the padding in front dropped.
BV from_blocks(const std::array<BV, 2>& blocks, std::uint32_t payload_bits) {
  const BV joined = BV::concat({blocks[0], blocks[1]});
  const auto [pad, word] = joined.split({joined.bit_size() - payload_bits, payload_bits});
  return word;
}

}  // namespace

BV payload(std::uint64_t value, std::uint32_t bits) {
  if (bits < 64 && (value >> bits) != 0) base::stopf("payload {} doesn't fit in {} bits", value, bits);
  return BV::from_value(value, bits);
}

BV pack_input_read(const InputRead& read, std::uint32_t tensor_id_bits) {
  const auto* t = read.tensor();
  if (t == nullptr) return BV::concat({flag(true), BV::zero(tensor_id_bits + 15)});
  std::size_t amount = 0;
  if (const auto* a = t->read_mode.advancing()) {
    base::check(a->advance_amount > 0, "assertion failed: *advance_amount > 0");
    amount = a->advance_amount - 1;
  } else {
    amount = t->read_mode.offset()->offset;
  }
  const BV id = payload(t->tensor_id, tensor_id_bits);
  const BV amount_bits = payload(amount, 12);
  const BV out = BV::concat({flag(false), id, flag(t->read_mode.advancing() != nullptr), amount_bits,
                             flag(t->incr_read_offset), flag(t->read_condition == ReadCondition::Force)});
  base::assert_eq(out.bit_size(), tensor_id_bits + 16);
  return out;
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

BV pack_slice_op(const SliceOp& s) {
  base::check(s.keep_output > 0, "assertion failed: self.keep_output > 0");
  if (s.shift < -64 || s.shift > 63) base::stopf("payload {} doesn't fit in {} bits", s.shift, 7);
  const BV shift = BV::from_value(static_cast<std::uint8_t>(s.shift) & 0x7F, 7);
  const BV keep_previous = payload(s.start, 6);
  const BV keep_output = payload(static_cast<std::uint64_t>(s.keep_output - 1), 6);
  return BV::concat({shift, keep_previous, keep_output, flag(s.complete), flag(s.broadcast), flag(s.single)});
}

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
  BV core_bits[kMaxCores];
  for (std::uint32_t c = 0; c < kMaxCores; ++c) core_bits[c] = flag(cores[c]);
  return {flag(host), BV::concat(std::span<const BV>(core_bits, kMaxCores))};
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

BV pack(const CoreInstr& instr) {
  const BV num_blocks = count_minus_one(instr.len, 4);
  const BV input = pack_input_read(instr.input, 6);
  const BV compute_op = pack_compute_op(instr.compute_op);
  const BV clamp = payload(instr.clamp, 5);
  const BV output_elements = payload(static_cast<std::uint8_t>(instr.output_keep - 1), 6);
  const BV writeback_id = payload(instr.output_tensor_id, 6);
  const auto [host, cores] = pack_destinations(instr.destinations);
  const BV word = BV::concat({num_blocks, input, flag(instr.wait_sync), flag(instr.signal_sync), compute_op, clamp,
                              output_elements, flag(instr.output_at_end), writeback_id, flag(instr.write_output),
                              host, cores});
  base::assert_eq(word.bit_size(), CORE_INSTR_BITS);
  return word;
}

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

BV pack(const InputInstr& instr) {
  const auto [host, cores] = pack_destinations(instr.destinations);
  const BV read = pack_input_read(instr.read, 0);
  const BV num_blocks = count_minus_one(instr.len, 4);
  const BV slice = pack_slice_op(instr.slice);
  const BV word = BV::concat({num_blocks, read, slice, host, cores, flag(instr.setup_done)});
  base::assert_eq(word.bit_size(), INPUT_INSTR_BITS);
  return word;
}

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

BV pack(const OutputInstr& instr) {
  const BV read = pack_input_read(instr.read, 6);
  const BV num_blocks = count_minus_one(instr.len, 4);
  const BV slice = pack_slice_op(instr.slice);
  const BV word = BV::concat({num_blocks, read, slice, flag(instr.to_host), flag(instr.last)});
  base::assert_eq(word.bit_size(), OUTPUT_INSTR_BITS);
  return word;
}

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

BV pack(const WriteInstr& instr) {
  const BV from = pack_write_from(instr.from);
  base::check(instr.len > 0, "assertion failed: x > 0");
  const BV num_blocks = count_minus_one(instr.len, 4);
  const BV tensor_id = payload(instr.tensor_id, 6);
  const BV weight_addr = payload(instr.weight_addr, 12);
  const BV weight_row = payload(instr.weight_line, 6);
  const BV word = BV::concat({from, num_blocks, flag(instr.write_tensor), tensor_id, flag(instr.write_weights),
                              flag(instr.incr_weight_addr), weight_addr, weight_row, flag(!instr.line_is_row),
                              flag(instr.wait_sync), flag(instr.signal_sync)});
  base::assert_eq(word.bit_size(), WRITE_INSTR_BITS);
  return word;
}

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

std::array<BV, 4> pack_blocks(const CoreInstr& instr) { return to_blocks<4>(pack(instr), CORE_BLOCK_BITS); }
std::array<BV, 2> pack_blocks(const InputInstr& instr) { return to_blocks<2>(pack(instr), IO_BLOCK_BITS); }
std::array<BV, 2> pack_blocks(const OutputInstr& instr) { return to_blocks<2>(pack(instr), IO_BLOCK_BITS); }
std::array<BV, 2> pack_blocks(const WriteInstr& instr) { return to_blocks<2>(pack(instr), WRITE_BLOCK_BITS); }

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
