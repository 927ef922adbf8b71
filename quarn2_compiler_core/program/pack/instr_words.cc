/*
 * Converts the four instruction kinds (compute, input, output and write) to and from fixed-width
 * bit words, and checks their fields against those widths. One template per kind builds the word
 * field by field into a `Fields` accumulator, parameterised by a check policy. `StopOnOverflow` is
 * the policy for packing and stops on a value too wide; `FirstOverflow` serves `field_overflow`,
 * recording the first such value and carrying on. Unpacking mirrors each builder with a `Reader`
 * that takes the fields back in the same order, so a builder's put order and its reader's take
 * order must stay identical. Words can also be cut into, and rebuilt from, fixed-size blocks.
 */
#include "quarn2_compiler_core/program/pack/instr_words.h"

#include <fmt/format.h>

#include "base/stop.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::program::pack {

namespace {

using bv::BV;
using hw::instr::Location;
using hw::instr::ReadCondition;
using hw::instr::ReadMode;
using hw::instr::SliceOp;
using hw::instr::WriteFrom;
namespace op = hw::instr::compute_op;

// Width of the destination core mask: one bit per core, with core 0 most significant.
constexpr std::uint32_t kMaxCores = 8;
constexpr std::uint32_t TENSOR_ID_BITS = hw::config::HwConfig::TENSOR_ID_BITS;

// Kept out of line and cold so that the inlined test in `checked` stays small.
[[noreturn, gnu::cold, gnu::noinline]] void does_not_fit(std::uint64_t value, std::uint32_t bits) {
  base::stopf("payload {} doesn't fit in {} bits", value, bits);
}

// The value of an unsigned field of `bits` bits; a larger one stops. Every
// field of every instruction passes here, so the test stays inline.
inline std::uint64_t checked(std::uint64_t value, std::uint32_t bits) {
  // The `bits < 64` guard avoids shifting a 64-bit value by 64, so a 64-bit field accepts any
  // value. With 4 bits, 15 passes and 16 stops, since 16 >> 4 is 1.
  if (bits < 64 && (value >> bits) != 0) [[unlikely]]
    does_not_fit(value, bits);
  return value;
}

// What packing does with a field's value: `field(value, bits, name)` gives
// the value to put, `signed_field` the same for a two's-complement field.
// Saving stops on a value its field cannot hold.
struct StopOnOverflow {
  std::uint64_t field(std::uint64_t value, std::uint32_t bits, std::string_view) const { return checked(value, bits); }
  std::int64_t signed_field(std::int64_t value, std::uint32_t bits, std::string_view) const {
    // Accepts -2^(bits-1) through 2^(bits-1) - 1, so a 7-bit slice shift takes -64 through 63.
    if (value < -(std::int64_t{1} << (bits - 1)) || value >= (std::int64_t{1} << (bits - 1))) [[unlikely]]
      base::stopf("payload {} doesn't fit in {} bits", value, bits);
    return value;
  }
};

// A fit check notes the first such value and packs zero in its place.
struct FirstOverflow {
  // Only the first overflow is kept; later ones are still packed as zero but are not recorded.
  std::optional<FieldOverflow> first;

  std::uint64_t field(std::uint64_t value, std::uint32_t bits, std::string_view name) {
    if (bits >= 64 || (value >> bits) == 0) [[likely]]
      return value;
    // The limit reported is the largest value the field holds, 2^bits - 1, for example 4095 for 12
    // bits.
    if (!first) first = FieldOverflow{std::string(name), value, (std::uint64_t{1} << bits) - 1};
    return 0;
  }
  std::int64_t signed_field(std::int64_t value, std::uint32_t bits, std::string_view name) {
    const std::int64_t half = std::int64_t{1} << (bits - 1);
    if (value >= -half && value < half) [[likely]]
      return value;
    if (!first) {
      // Magnitudes: a negative value against the most negative the field holds.
      const auto magnitude = static_cast<std::uint64_t>(value < 0 ? -value : value);
      // With 7 bits, -70 reports magnitude 70 against limit 64, and 64 reports 64 against limit
      // 63.
      first = FieldOverflow{std::string(name), magnitude, static_cast<std::uint64_t>(value < 0 ? half : half - 1)};
    }
    return 0;
  }
};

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
    // Blocks wider in total than the word take the zero bits above it as padding. A 52-bit word in
    // two 32-bit blocks gives block 0 twelve zero bits followed by the word's top 20 bits, and
    // block 1 its low 32 bits.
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
    // Each new field shifts the earlier ones up by its width, so the first field put ends up most
    // significant. The 128-bit case is split off because shifting a 128-bit value by 128 is
    // undefined; the size check allows it only while the word is empty.
    value_ = bits == 128 ? value : (value_ << bits) | value;
    size_ += bits;
    return *this;
  }

  bv::u128 value_ = 0;
  std::uint32_t size_ = 0;
};

// The fields of a word read back in the order they were put, the most
// significant first.
class Reader {
 public:
  Reader(bv::u128 value, std::uint32_t size) : value_(value), rest_(size) {}
  explicit Reader(const BV& word) : Reader(word.as_u128(), word.bit_size()) {}

  // The next field of `bits` bits (at most 64).
  std::uint64_t take(std::uint32_t bits) {
    // `rest_` counts down from the word size, and the field taken is the `bits` just below it. For
    // a 22-bit word, taking 7 leaves `rest_` at 15 and returns bits 21 to 15.
    rest_ -= bits;
    return static_cast<std::uint64_t>((value_ >> rest_) & ((bv::u128{1} << bits) - 1));
  }
  bool flag() { return take(1) != 0; }
  void skip(std::uint32_t bits) { rest_ -= bits; }

 private:
  bv::u128 value_;
  std::uint32_t rest_;  // bits not yet read
};

// A count of 1 .. 2^bits stored as count - 1; 0 wraps to the largest value
// and so fails the range check.
template <class Check>
std::uint64_t count_minus_one(Check& check, std::size_t count, std::uint32_t bits) {
  // With 4 bits, counts 1 to 16 are stored as 0 to 15, while 17 becomes 16 and is reported as an
  // overflow of "length".
  return check.field(static_cast<std::uint64_t>(count) - 1, bits, "length");
}

// (present bit, value) or all zeros.
template <class Check>
Fields optional_address(Check& check, const std::optional<std::size_t>& a) {
  // An absent address is 11 zero bits, the same width as a present one: a set flag followed by the
  // 10-bit address.
  if (!a) return Fields().zeros(11);
  const std::uint64_t value = check.field(*a, 10, "accumulator address");
  return Fields().flag(true).put(value, 10);
}

// A read with a tensor id of `tensor_id_bits` bits: T + 16 bits.
template <class Check>
Fields input_read_fields(Check& check, const InputRead& read, std::uint32_t tensor_id_bits) {
  const auto* t = read.tensor();
  // A zeros read sets the leading flag and zero-fills the rest, so its width matches that of a
  // tensor read.
  if (t == nullptr) return Fields().flag(true).zeros(tensor_id_bits + 15);
  std::size_t amount = 0;
  if (const auto* a = t->read_mode.advancing()) {
    base::check(a->advance_amount > 0, "assertion failed: *advance_amount > 0");
    // Advances of 1 to 4096 are stored as 0 to 4095, while an offset is stored as it is, so
    // offsets run from 0 to 4095.
    amount = a->advance_amount - 1;
  } else {
    amount = t->read_mode.offset()->offset;
  }
  const std::uint64_t id = check.field(t->tensor_id, tensor_id_bits, "tensor id");
  const std::uint64_t amount_bits = check.field(amount, 12, "read offset or advance");
  Fields out;
  // After the zeros flag come the tensor id, the advancing flag, the 12-bit amount, the increment
  // flag and the force flag; `input_read_from` takes them in this order.
  out.flag(false).put(id, tensor_id_bits).flag(t->read_mode.advancing() != nullptr).put(amount_bits, 12);
  out.flag(t->incr_read_offset).flag(t->read_condition == ReadCondition::Force);
  base::assert_eq(out.size(), tensor_id_bits + 16);
  return out;
}

// 22 bits.
template <class Check>
Fields slice_op_fields(Check& check, const SliceOp& s) {
  base::check(s.keep_output > 0, "assertion failed: self.keep_output > 0");
  // The signed shift is masked to its 7 low bits, so -1 is stored as 0x7F.
  const std::uint64_t shift = static_cast<std::uint64_t>(check.signed_field(s.shift, 7, "slice shift")) & 0x7F;
  const std::uint64_t keep_previous = check.field(s.start, 6, "slice start");
  // A keep_output of 1 to 64 is stored as 0 to 63 under the name "slice end"; the start is stored
  // as it is.
  const std::uint64_t keep_output = check.field(static_cast<std::uint64_t>(s.keep_output - 1), 6, "slice end");
  Fields out;
  out.put(shift, 7).put(keep_previous, 6).put(keep_output, 6).flag(s.complete).flag(s.broadcast).flag(s.single);
  return out;
}

// (1-bit host piece, 8-bit cores piece with core 0 most significant).
std::pair<Fields, Fields> destination_fields(std::span<const Location> destinations) {
  bool host = false;
  std::uint64_t cores = 0;
  for (const Location& l : destinations) {
    if (l.is_host()) {
      host = true;
    } else {
      // Any location that is not the host is taken as a compute core, and repeated cores set the
      // same bit. Core 0 sets the top of the 8 bits and core 7 the lowest. A core of 8 or more
      // stops under either policy, since this step takes no check.
      const std::size_t c = *l.core();
      if (c >= kMaxCores) base::index_out_of_bounds(c, kMaxCores);
      cores |= std::uint64_t{1} << (kMaxCores - 1 - c);
    }
  }
  return {Fields().flag(host), Fields().put(cores, kMaxCores)};
}

std::optional<std::size_t> optional_address_from(Reader& r) {
  const bool present = r.flag();
  // Both fields are read even for an absent address, so the reader stays aligned with the 11 bits
  // written.
  const std::uint64_t value = r.take(10);
  if (!present) return std::nullopt;
  return value;
}

InputRead input_read_from(Reader& r, std::uint32_t tensor_id_bits, std::size_t num_blocks) {
  // Every field is read before the zeros flag is acted on, which keeps the reader aligned; a zeros
  // read then discards them.
  const bool zeros = r.flag();
  const std::uint64_t id = r.take(tensor_id_bits);
  const bool advancing = r.flag();
  const std::uint64_t amount = r.take(12);
  const bool incr_read_offset = r.flag();
  const bool force = r.flag();
  if (zeros) return InputRead::Zeros();
  InputRead::Tensor t;
  t.tensor_id = id;
  // The word carries no tag, so a decoded tensor read gets an absent tag sized to the
  // instruction's block count.
  t.tag = hw::instr::tag::Tag::absent(num_blocks);
  if (advancing)
    t.read_mode = ReadMode::Advancing{amount + 1};
  else
    t.read_mode = ReadMode::Offset{amount};
  t.incr_read_offset = incr_read_offset;
  t.read_condition = force ? ReadCondition::Force : ReadCondition::Wait;
  return InputRead(std::move(t));
}

SliceOp slice_op_from(Reader& r) {
  SliceOp s;
  const auto shift = static_cast<std::int32_t>(r.take(7));
  s.shift = static_cast<std::int8_t>(shift >= 64 ? shift - 128 : shift);  // seven bits, two's complement
  s.start = static_cast<std::uint8_t>(r.take(6));
  // The field is stored minus one, so 0 to 63 decode to 1 to 64.
  s.keep_output = static_cast<std::uint8_t>(r.take(6) + 1);
  s.complete = r.flag();
  s.broadcast = r.flag();
  s.single = r.flag();
  return s;
}

// Host first, then the cores in ascending order.
hw::instr::Destinations destinations_from(Reader& r) {
  hw::instr::Destinations out;
  if (r.flag()) out.push_back(Location::Host);
  for (std::uint32_t c = 0; c < kMaxCores; ++c)
    if (r.flag()) out.push_back(Location::compute(c));
  return out;
}

// 58 bits.
template <class Check>
Fields compute_op_fields(Check& check, const hw::instr::ComputeOp<TensorIndex>& compute_op) {
  Fields sub;
  // A one-hot prefix selects the operation: 1 for MxV, 01 for pointwise, 001 for slice, 0001 for
  // single-to-half and 0000 for half-to-single. Zero padding after the prefix brings every case to
  // 58 bits.
  if (const auto* m = compute_op.get_if<op::MxV>()) {
    const std::uint64_t weight_addr = check.field(m->weight_addr, 12, "weight address");
    Fields lstm;
    if (const auto& l = m->lstm_inst) {
      const std::uint64_t cell = check.field(l->cell_state_addr, 12, "cell state address");
      lstm.flag(true).flag(l->incr_cell_state).put(cell, 12).flag(l->reset_cell_state).flag(l->load_cell_state);
      lstm.flag(l->output);
    } else {
      lstm.zeros(17);
    }
    const Fields with = optional_address(check, m->accumulate_with);
    const Fields into = optional_address(check, m->accumulate_into);
    sub.flag(true).flag(m->incr_weight_addr).flag(m->identity).flag(m->fp8_mode).flag(m->fp8_odd);
    // MxV totals 58 bits: five flags, the 12-bit weight address, two increment flags each followed
    // by an 11-bit optional address, and the 17-bit LSTM part.
    sub.put(weight_addr, 12).flag(m->incr_accumulate_with).append(with).flag(m->incr_accumulate_into).append(into);
    sub.append(lstm);
  } else if (const auto* p = compute_op.get_if<op::Pointwise<TensorIndex>>()) {
    const std::uint64_t code = check.field(p->op.code(), 5, "pointwise operation");
    const Fields second = input_read_fields(check, p->second_input, TENSOR_ID_BITS);
    // The pointwise case is 36 bits plus a read of TENSOR_ID_BITS + 16 bits, so the 58-bit
    // assertion holds only when TENSOR_ID_BITS is 6.
    sub.flag(false).flag(true).zeros(28).put(code, 5).flag(p->single).append(second);
  } else if (const auto* s = compute_op.get_if<op::Slice>()) {
    sub.flag(false).flag(false).flag(true).zeros(33).append(slice_op_fields(check, s->slice));
  } else if (const auto* h = compute_op.get_if<op::SingleToHalf>()) {
    sub.zeros(3).flag(true).zeros(52).flag(h->second).flag(h->flush);
  } else {
    const auto& u = *compute_op.get_if<op::HalfToSingle>();
    // Half-to-single has no flag of its own: four zero prefix bits, then 53 padding bits, leave
    // its one field last.
    sub.zeros(4).zeros(53).flag(u.upper);
  }
  base::assert_eq(sub.size(), std::uint32_t{58});
  return sub;
}

hw::instr::ComputeOp<TensorIndex> compute_op_from(Reader& r, std::size_t num_blocks) {
  // Each leading flag is read in turn, and the first set one picks the case; the padding that
  // followed it in the packed word is then skipped.
  if (r.flag()) {
    op::MxV m;
    m.incr_weight_addr = r.flag();
    m.identity = r.flag();
    m.fp8_mode = r.flag();
    m.fp8_odd = r.flag();
    m.weight_addr = r.take(12);
    m.incr_accumulate_with = r.flag();
    m.accumulate_with = optional_address_from(r);
    m.incr_accumulate_into = r.flag();
    m.accumulate_into = optional_address_from(r);
    // The LSTM fields are always read, to consume their 17 bits; `present` decides whether they
    // are kept.
    const bool present = r.flag();
    hw::instr::LstmInstr l;
    l.incr_cell_state = r.flag();
    l.cell_state_addr = r.take(12);
    l.reset_cell_state = r.flag();
    l.load_cell_state = r.flag();
    l.output = r.flag();
    if (present) m.lstm_inst = l;
    return m;
  }
  if (r.flag()) {
    r.skip(28);
    op::Pointwise<TensorIndex> p;
    p.op = hw::instr::PointwiseOp::from_code(static_cast<std::uint32_t>(r.take(5)));
    p.single = r.flag();
    p.second_input = input_read_from(r, TENSOR_ID_BITS, num_blocks);
    return p;
  }
  if (r.flag()) {
    r.skip(33);
    return op::Slice{slice_op_from(r)};
  }
  if (r.flag()) {
    r.skip(52);
    const bool second = r.flag();
    const bool flush = r.flag();
    return op::SingleToHalf{second, flush};
  }
  r.skip(53);
  return op::HalfToSingle{r.flag()};
}

hw::instr::WriteFrom write_from_from(Reader& r) {
  // Codes 0 and 1 ignore the 3 core bits, and code 3 stops.
  const std::uint64_t code = r.take(2);
  const std::uint64_t core = r.take(3);
  switch (code) {
    case 0: return WriteFrom::Zeros;
    case 1: return WriteFrom::Host;
    case 2: return WriteFrom::compute(core);
    default: base::stop("unexpected payload");
  }
}

CoreInstr core_instr_from(Reader& r) {
  CoreInstr i;
  // The count is stored minus one, so 4 bits give 1 to 16 blocks; the same count sizes the absent
  // tags below.
  i.len = r.take(4) + 1;
  i.input = input_read_from(r, TENSOR_ID_BITS, i.len);
  i.wait_sync = r.flag();
  i.signal_sync = r.flag();
  i.compute_op = compute_op_from(r, i.len);
  i.clamp = r.take(5);
  i.output_keep = static_cast<std::uint8_t>(r.take(6) + 1);
  i.output_at_end = r.flag();
  i.output_tensor_id = r.take(TENSOR_ID_BITS);
  i.write_output = r.flag();
  i.destinations = destinations_from(r);
  i.output_tag = hw::instr::tag::Tag::absent(i.len);
  return i;
}

InputInstr input_instr_from(Reader& r) {
  InputInstr i;
  i.len = r.take(4) + 1;
  // Input-core reads carry no tensor id, so the id width is 0 and the read takes 16 bits.
  i.read = input_read_from(r, 0, i.len);
  i.slice = slice_op_from(r);
  i.destinations = destinations_from(r);
  i.setup_done = r.flag();
  i.tag = hw::instr::tag::Tag::absent(i.len);
  return i;
}

OutputInstr output_instr_from(Reader& r) {
  OutputInstr i;
  i.len = r.take(4) + 1;
  i.read = input_read_from(r, TENSOR_ID_BITS, i.len);
  i.slice = slice_op_from(r);
  i.to_host = r.flag();
  i.last = r.flag();
  return i;
}

WriteInstr write_instr_from(Reader& r) {
  WriteInstr i;
  i.from = write_from_from(r);
  i.len = r.take(4) + 1;
  i.write_tensor = r.flag();
  i.tensor_id = r.take(TENSOR_ID_BITS);
  i.write_weights = r.flag();
  i.incr_weight_addr = r.flag();
  i.weight_addr = r.take(12);
  i.weight_line = static_cast<std::uint8_t>(r.take(6));
  // The bit holds the negation of `line_is_row`, as written by `write_instr_fields`.
  i.line_is_row = !r.flag();
  i.wait_sync = r.flag();
  i.signal_sync = r.flag();
  return i;
}

// 5 bits: the source kind, then the source core.
template <class Check>
Fields write_from_fields(Check& check, const WriteFrom& from) {
  switch (from.kind()) {
    // Code 0 means zeros, 1 the host and 2 a compute core, with the core in the low 3 bits. A
    // compute core of 8 or more is a "source core" overflow.
    case WriteFrom::Kind::Zeros: return Fields().put(0, 2).zeros(3);
    case WriteFrom::Kind::Host: return Fields().put(1, 2).zeros(3);
    case WriteFrom::Kind::Compute: {
      const std::uint64_t core = check.field(*from.core(), 3, "source core");
      return Fields().put(2, 2).put(core, 3);
    }
  }
  base::unreachable();
}

template <class Check>
Fields core_instr_fields(Check& check, const CoreInstr& instr) {
  // Fields are checked in this call order rather than word order, so under `FirstOverflow` the
  // reported field is the first one here that overflows.
  const std::uint64_t num_blocks = count_minus_one(check, instr.len, 4);
  const Fields input = input_read_fields(check, instr.input, TENSOR_ID_BITS);
  const Fields compute_op = compute_op_fields(check, instr.compute_op);
  const std::uint64_t clamp = check.field(instr.clamp, 5, "clamp");
  const std::uint64_t output_elements =
      check.field(static_cast<std::uint8_t>(instr.output_keep - 1), 6, "output elements");
  const std::uint64_t writeback_id = check.field(instr.output_tensor_id, TENSOR_ID_BITS, "write-back tensor id");
  const auto [host, cores] = destination_fields(instr.destinations);
  Fields word;
  word.put(num_blocks, 4).append(input).flag(instr.wait_sync).flag(instr.signal_sync).append(compute_op);
  word.put(clamp, 5).put(output_elements, 6).flag(instr.output_at_end).put(writeback_id, TENSOR_ID_BITS);
  word.flag(instr.write_output);
  word.append(host).append(cores);
  base::assert_eq(word.size(), CORE_INSTR_BITS);
  return word;
}

template <class Check>
Fields input_instr_fields(Check& check, const InputInstr& instr) {
  // Destinations are built first but take no check. Of the checked fields, the read comes before
  // the length, so a fit check reports a bad read ahead of a bad count.
  const auto [host, cores] = destination_fields(instr.destinations);
  const Fields read = input_read_fields(check, instr.read, 0);
  const std::uint64_t num_blocks = count_minus_one(check, instr.len, 4);
  const Fields slice = slice_op_fields(check, instr.slice);
  Fields word;
  word.put(num_blocks, 4).append(read).append(slice).append(host).append(cores).flag(instr.setup_done);
  base::assert_eq(word.size(), INPUT_INSTR_BITS);
  return word;
}

template <class Check>
Fields output_instr_fields(Check& check, const OutputInstr& instr) {
  const Fields read = input_read_fields(check, instr.read, TENSOR_ID_BITS);
  const std::uint64_t num_blocks = count_minus_one(check, instr.len, 4);
  const Fields slice = slice_op_fields(check, instr.slice);
  Fields word;
  word.put(num_blocks, 4).append(read).append(slice).flag(instr.to_host).flag(instr.last);
  base::assert_eq(word.size(), OUTPUT_INSTR_BITS);
  return word;
}

template <class Check>
Fields write_instr_fields(Check& check, const WriteInstr& instr) {
  const Fields from = write_from_fields(check, instr.from);
  // A zero length stops at this check before `count_minus_one` could report it as an overflow.
  base::check(instr.len > 0, "assertion failed: x > 0");
  const std::uint64_t num_blocks = count_minus_one(check, instr.len, 4);
  const std::uint64_t tensor_id = check.field(instr.tensor_id, TENSOR_ID_BITS, "tensor id");
  const std::uint64_t weight_addr = check.field(instr.weight_addr, 12, "weight address");
  const std::uint64_t weight_row = check.field(instr.weight_line, 6, "weight line");
  Fields word;
  word.append(from).put(num_blocks, 4).flag(instr.write_tensor).put(tensor_id, TENSOR_ID_BITS);
  word.flag(instr.write_weights);
  // The line bit is stored as the negation of `line_is_row`.
  word.flag(instr.incr_weight_addr).put(weight_addr, 12).put(weight_row, 6).flag(!instr.line_is_row);
  word.flag(instr.wait_sync).flag(instr.signal_sync);
  base::assert_eq(word.size(), WRITE_INSTR_BITS);
  return word;
}

// The payload of joined blocks, the padding in front dropped unchecked.
template <std::size_t K>
Reader payload_of(const std::array<BV, K>& blocks, std::uint32_t payload_bits) {
  std::uint32_t size = 0;
  for (const BV& b : blocks) size += b.bit_size();
  if (size < payload_bits || size > 128) {  // what joining and splitting the vectors makes of it
    const BV joined = BV::concat(std::span<const BV>(blocks));
    const auto [pad, word] = joined.split({joined.bit_size() - payload_bits, payload_bits});
    return Reader(word);
  }
  // When the blocks total at least the payload and at most 128 bits, they are shifted together
  // into one integer. Only the low `payload_bits` are kept, which drops the padding above them.
  bv::u128 joined = 0;
  for (const BV& b : blocks) joined = (joined << b.bit_size()) | b.as_u128();
  const bv::u128 mask = payload_bits == 128 ? ~bv::u128{0} : (bv::u128{1} << payload_bits) - 1;
  return Reader(joined & mask, payload_bits);
}

// The methods of `StopOnOverflow` are const, so this single const instance serves as the check in
// every packing call.
constexpr StopOnOverflow kStop{};

template <class I, class F>
std::optional<FieldOverflow> first_overflow(const I& instr, F&& fields) {
  // Runs the same field builder as packing, but with a policy that records an overflow instead of
  // stopping; the built word is discarded.
  FirstOverflow check;
  (void)fields(check, instr);
  return std::move(check.first);
}

}  // namespace

std::optional<FieldOverflow> field_overflow(const CoreInstr& instr) {
  return first_overflow(instr, [](auto& c, const auto& i) { return core_instr_fields(c, i); });
}
std::optional<FieldOverflow> field_overflow(const InputInstr& instr) {
  return first_overflow(instr, [](auto& c, const auto& i) { return input_instr_fields(c, i); });
}
std::optional<FieldOverflow> field_overflow(const OutputInstr& instr) {
  return first_overflow(instr, [](auto& c, const auto& i) { return output_instr_fields(c, i); });
}
std::optional<FieldOverflow> field_overflow(const WriteInstr& instr) {
  return first_overflow(instr, [](auto& c, const auto& i) { return write_instr_fields(c, i); });
}

// A value too wide for `bits` stops, as it does in packing.
BV payload(std::uint64_t value, std::uint32_t bits) { return BV::from_value(checked(value, bits), bits); }

BV pack_input_read(const InputRead& read, std::uint32_t tensor_id_bits) {
  return input_read_fields(kStop, read, tensor_id_bits).bv();
}

InputRead unpack_input_read(const BV& bits, std::uint32_t tensor_id_bits, std::size_t num_blocks) {
  base::assert_eq(bits.bit_size(), tensor_id_bits + 16);
  Reader r(bits);
  return input_read_from(r, tensor_id_bits, num_blocks);
}

BV pack_slice_op(const SliceOp& s) { return slice_op_fields(kStop, s).bv(); }

SliceOp unpack_slice_op(const BV& bits) {
  base::assert_eq(bits.bit_size(), std::uint32_t{22});
  Reader r(bits);
  return slice_op_from(r);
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
  // Rebuilds the 9-bit layout, with the host bit above the core bits, so that `destinations_from`
  // reads it as it was written.
  Reader r((host.as_u128() << kMaxCores) | cores.as_u128(), 1 + kMaxCores);
  return destinations_from(r);
}

BV pack(const CoreInstr& instr) { return core_instr_fields(kStop, instr).bv(); }

CoreInstr unpack_core_instr(const BV& word) {
  base::assert_eq(word.bit_size(), CORE_INSTR_BITS);
  Reader r(word);
  return core_instr_from(r);
}

BV pack(const InputInstr& instr) { return input_instr_fields(kStop, instr).bv(); }

InputInstr unpack_input_instr(const BV& word) {
  base::assert_eq(word.bit_size(), INPUT_INSTR_BITS);
  Reader r(word);
  return input_instr_from(r);
}

BV pack(const OutputInstr& instr) { return output_instr_fields(kStop, instr).bv(); }

OutputInstr unpack_output_instr(const BV& word) {
  base::assert_eq(word.bit_size(), OUTPUT_INSTR_BITS);
  Reader r(word);
  return output_instr_from(r);
}

BV pack(const WriteInstr& instr) { return write_instr_fields(kStop, instr).bv(); }

hw::instr::WriteFrom unpack_write_from(const BV& bits) {
  base::assert_eq(bits.bit_size(), std::uint32_t{5});
  Reader r(bits);
  return write_from_from(r);
}

WriteInstr unpack_write_instr(const BV& word) {
  base::assert_eq(word.bit_size(), WRITE_INSTR_BITS);
  Reader r(word);
  return write_instr_from(r);
}

std::array<BV, 4> pack_blocks(const CoreInstr& instr) {
  // The compute word is cut into four blocks and the other kinds into two; the `unpack_*_blocks`
  // functions reverse this.
  return core_instr_fields(kStop, instr).blocks<4>(CORE_BLOCK_BITS);
}
std::array<BV, 2> pack_blocks(const InputInstr& instr) {
  return input_instr_fields(kStop, instr).blocks<2>(IO_BLOCK_BITS);
}
std::array<BV, 2> pack_blocks(const OutputInstr& instr) {
  return output_instr_fields(kStop, instr).blocks<2>(IO_BLOCK_BITS);
}
std::array<BV, 2> pack_blocks(const WriteInstr& instr) {
  return write_instr_fields(kStop, instr).blocks<2>(WRITE_BLOCK_BITS);
}

CoreInstr unpack_core_instr_blocks(const std::array<BV, 4>& blocks) {
  Reader r = payload_of(blocks, CORE_INSTR_BITS);
  return core_instr_from(r);
}
InputInstr unpack_input_instr_blocks(const std::array<BV, 2>& blocks) {
  Reader r = payload_of(blocks, INPUT_INSTR_BITS);
  return input_instr_from(r);
}
OutputInstr unpack_output_instr_blocks(const std::array<BV, 2>& blocks) {
  Reader r = payload_of(blocks, OUTPUT_INSTR_BITS);
  return output_instr_from(r);
}
WriteInstr unpack_write_instr_blocks(const std::array<BV, 2>& blocks) {
  Reader r = payload_of(blocks, WRITE_INSTR_BITS);
  return write_instr_from(r);
}

}  // namespace quarn2_compiler_core::program::pack
