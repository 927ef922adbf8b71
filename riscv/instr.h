// The instructions of the small RISC-V controllers that stream instruction
// RAM contents to the accelerator's units: a custom output instruction and
// the two RV32I jumps that write no register, with their 32-bit words.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace riscv::instr {

struct Register {
  std::uint8_t n = 0;

  friend bool operator==(const Register&, const Register&) = default;
  // "Register(31)".
  std::string debug() const;
};

// Streams `len` (1 to 128) instructions from instruction-RAM position
// `offset` (below 8192).
struct OutputZekInstr {
  std::uint8_t len = 1;
  std::uint16_t offset = 0;
  friend bool operator==(const OutputZekInstr&, const OutputZekInstr&) = default;
};

// Jumps by `relative_offset` bytes from this instruction (JAL x0).
struct JumpImmediate {
  std::int32_t relative_offset = 0;
  friend bool operator==(const JumpImmediate&, const JumpImmediate&) = default;
};

// Jumps to the address in `base_register` plus `relative_offset` (JALR x0).
struct JumpRegister {
  Register base_register;
  std::int16_t relative_offset = 0;
  friend bool operator==(const JumpRegister&, const JumpRegister&) = default;
};

class Instruction {
 public:
  Instruction(OutputZekInstr i) : v_(i) {}  // NOLINT(google-explicit-constructor)
  Instruction(JumpImmediate i) : v_(i) {}   // NOLINT(google-explicit-constructor)
  Instruction(JumpRegister i) : v_(i) {}    // NOLINT(google-explicit-constructor)

  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }

  // The 32-bit word; a field that does not fit stops.
  std::uint32_t pack() const;
  // The instruction of a word; an unknown opcode or a non-zero fixed field
  // stops.
  static Instruction unpack(std::uint32_t word);

  friend bool operator==(const Instruction&, const Instruction&) = default;
  // "OutputZekInstr { len: 3, offset: 0 }", "JumpImmediate { relative_offset: -8 }",
  // "JumpRegister { base_register: Register(31), relative_offset: 12 }".
  std::string debug() const;

 private:
  std::variant<OutputZekInstr, JumpImmediate, JumpRegister> v_;
};

struct RiscvProgram {
  std::vector<Instruction> instrs;

  // One word per instruction, in program order.
  std::vector<std::uint32_t> pack() const;

  friend bool operator==(const RiscvProgram&, const RiscvProgram&) = default;
  std::string debug() const;
};

}  // namespace riscv::instr
