/*
 * Converts the three controller instructions to and from 32-bit words and renders them as text.
 * pack dispatches on the variant and joins fixed-width bit-vector fields, most significant first,
 * stopping on the range checks each kind makes. unpack reads the low seven opcode bits. It decodes
 * the output instruction with plain shifts and the two jumps by splitting a bit vector, and stops
 * on any other opcode or a non-zero fixed field. RiscvProgram packs and prints its instructions in
 * list order.
 */
#include "riscv/instr.h"

#include <fmt/format.h>

#include "base/stop.h"
#include "bv/bv.h"

namespace riscv::instr {

namespace {

constexpr std::uint32_t kOutputOpcode = 0x34;
constexpr std::uint32_t kJalOpcode = 0x6F;
constexpr std::uint32_t kJalrOpcode = 0x67;

// A range-checked unsigned field.
bv::BV field(std::uint64_t value, std::uint32_t bits) {
  if (bits < 64 && (value >> bits) != 0) base::stopf("payload {} doesn't fit in {} bits", value, bits);
  return bv::BV::from_value(value, bits);
}

// The low `bits` bits of a signed value.
bv::BV low_bits(std::int64_t value, std::uint32_t bits) {
  return bv::BV::from_value(static_cast<std::uint64_t>(value) & ((std::uint64_t{1} << bits) - 1), bits);
}

}  // namespace

std::string Register::debug() const { return fmt::format("Register({})", n); }

std::uint32_t Instruction::pack() const {
  bv::BV word;
  if (const auto* o = get_if<OutputZekInstr>()) {
    // The word holds len - 1 in seven bits, so lengths 1 to 128 fit; len 0 wraps to 255 and stops
    // in field.
    const std::uint8_t len_minus_one = static_cast<std::uint8_t>(o->len - 1);
    word = bv::BV::concat({field(len_minus_one, 7), field(o->offset, 13), bv::BV::zero(5), field(kOutputOpcode, 7)});
  } else if (const auto* j = get_if<JumpImmediate>()) {
    const std::int32_t off = j->relative_offset;
    base::check(off < (1 << 20), "assertion failed: *relative_offset < (1 << 20)");
    base::check(off >= -(1 << 20), "assertion failed: *relative_offset >= -(1 << 20)");
    base::check((off & 0b11) == 0, "assertion failed: *relative_offset & 0b11 == 0");
    // Unsigned, so the shifts below are logical: for -8, imm >> 20 has the sign as its low bit,
    // which lands in bit 31.
    const auto imm = static_cast<std::uint32_t>(off);
    // J-type order is imm[20], imm[10:1], imm[11], imm[19:12], then rd = x0 and the opcode. For 8,
    // imm[10:1] is 4, giving 4 << 21 | 0x6F = 0x0080006F. Bit 0 is not stored; the
    // multiple-of-four check makes it zero.
    word = bv::BV::concat({low_bits(imm >> 20, 1), low_bits(imm >> 1, 10), low_bits(imm >> 11, 1),
                           low_bits(imm >> 12, 8), bv::BV::zero(5), field(kJalOpcode, 7)});
  } else {
    const auto& r = *get_if<JumpRegister>();
    // The 12-bit immediate keeps only the low bits of the 16-bit offset, and rd and funct3 are
    // zero; a base register of 32 or more stops in field.
    base::check((r.relative_offset & 0b11) == 0, "assertion failed: *relative_offset & 0b11 == 0");
    word = bv::BV::concat({low_bits(r.relative_offset, 12), field(r.base_register.n, 5), bv::BV::zero(3),
                           bv::BV::zero(5), field(kJalrOpcode, 7)});
  }
  // All three layouts sum to 32 bits: 7+13+5+7, 1+10+1+8+5+7 and 12+5+3+5+7.
  base::assert_eq(word.bit_size(), std::uint32_t{32});
  return word.as_u32();
}

Instruction Instruction::unpack(std::uint32_t word) {
  const std::uint32_t opcode = word & 0x7F;
  if (opcode == kOutputOpcode) {  // nearly every word of a control program: read without bit vectors
    // len occupies bits 31:25, offset bits 24:12 and the zero field bits 11:7.
    const std::uint32_t len = word >> 25, offset = (word >> 12) & 0x1FFF, zero = (word >> 7) & 0x1F;
    base::assert_eq(zero, 0u);
    return OutputZekInstr{static_cast<std::uint8_t>(len + 1), static_cast<std::uint16_t>(offset)};
  }
  // upper holds bits 31:7, split below in the same order pack wrote them.
  const auto [upper, opcode_bits] = bv::BV::from_value(word, 32).split({25, 7});
  if (opcode == kJalOpcode) {
    const auto [i20, i10_1, i11, i19_12, rd] = upper.split({1, 10, 1, 8, 5});
    base::assert_eq(rd.as_u32(), 0u);
    // Reassembles imm[20:1] in numeric order with a zero bit 0, then sign-extends the 21 bits;
    // 0xFF9FF06F gives -8.
    const bv::BV imm = bv::BV::concat({i20, i19_12, i11, i10_1, bv::BV::zero(1)});
    return JumpImmediate{imm.sign_extend(32).as_i32()};
  }
  if (opcode == kJalrOpcode) {
    const auto [imm, rs1, funct3, rd] = upper.split({12, 5, 3, 5});
    base::assert_eq(rd.as_u32(), 0u);
    base::assert_eq(funct3.as_u32(), 0u);
    // The 12-bit immediate is sign-extended, so 0xFFC becomes -4.
    return JumpRegister{Register{rs1.as_u8()}, imm.sign_extend(16).as_i16()};
  }
  // The opcode is printed in binary: 0x13 reads "10011".
  base::stopf("Unexpected discriminant: {:b}", opcode);
}

std::string Instruction::debug() const {
  if (const auto* o = get_if<OutputZekInstr>()) return fmt::format("OutputZekInstr {{ len: {}, offset: {} }}", o->len, o->offset);
  if (const auto* j = get_if<JumpImmediate>()) return fmt::format("JumpImmediate {{ relative_offset: {} }}", j->relative_offset);
  const auto& r = *get_if<JumpRegister>();
  return fmt::format("JumpRegister {{ base_register: {}, relative_offset: {} }}", r.base_register.debug(),
                     r.relative_offset);
}

std::vector<std::uint32_t> RiscvProgram::pack() const {
  std::vector<std::uint32_t> words;
  words.reserve(instrs.size());
  for (const auto& i : instrs) words.push_back(i.pack());
  return words;
}

std::string RiscvProgram::debug() const {
  std::string out = "RiscvProgram { instrs: [";
  // Separators go between entries only; an empty program prints "RiscvProgram { instrs: [] }".
  for (std::size_t i = 0; i < instrs.size(); ++i) out += (i ? ", " : "") + instrs[i].debug();
  return out + "] }";
}

}  // namespace riscv::instr
