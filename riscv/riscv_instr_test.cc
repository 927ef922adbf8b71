/*
 * Pins the word of each instruction kind in both directions, the messages with which pack and
 * unpack stop, and the order and text of a packed program.
 */
#include "riscv/instr.h"

#include <gtest/gtest.h>

#include "base/testing.h"

namespace riscv::instr {
namespace {

TEST(RiscvInstr, WordsOfTheThreeInstructions) {
  struct Case {
    Instruction instr;
    std::uint32_t word;
  };
  // Each case is checked by packing and by unpacking, so word and instruction must match exactly,
  // including the extreme lengths, offsets and jump distances.
  const Case cases[] = {
      {OutputZekInstr{128, 8191}, 0xFFFFF034},
      {OutputZekInstr{1, 0}, 0x00000034},
      {OutputZekInstr{44, 266}, (43u << 25) | (266u << 12) | 0x34},
      {JumpImmediate{-8}, 0xFF9FF06F},
      {JumpImmediate{8}, 0x0080006F},
      {JumpImmediate{(1 << 20) - 4}, 0x7FDFF06F},
      {JumpImmediate{-(1 << 20)}, 0x8000006F},
      {JumpImmediate{2048}, 0x0010006F},  // imm[11] alone
      {JumpRegister{Register{31}, 12}, 0x00CF8067},
      {JumpRegister{Register{31}, -4}, 0xFFCF8067},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.instr.pack(), c.word) << c.instr.debug();
    EXPECT_EQ(Instruction::unpack(c.word), c.instr) << c.instr.debug();
  }
}

TEST(RiscvInstr, PackChecks) {
  // len 0 is stored as len - 1 in a byte and so appears as 255.
  EXPECT_STOP(Instruction(OutputZekInstr{0, 0}).pack(), "payload 255 doesn't fit in 7 bits");
  EXPECT_STOP(Instruction(OutputZekInstr{129, 0}).pack(), "payload 128 doesn't fit in 7 bits");
  EXPECT_STOP(Instruction(OutputZekInstr{1, 8192}).pack(), "payload 8192 doesn't fit in 13 bits");
  EXPECT_STOP(Instruction(JumpImmediate{1 << 20}).pack(), "assertion failed: *relative_offset < (1 << 20)");
  EXPECT_STOP(Instruction(JumpImmediate{-(1 << 20) - 4}).pack(), "assertion failed: *relative_offset >= -(1 << 20)");
  // 6 is even but not a multiple of four, which pack also requires.
  EXPECT_STOP(Instruction(JumpImmediate{6}).pack(), "assertion failed: *relative_offset & 0b11 == 0");
  EXPECT_STOP(Instruction(JumpRegister{Register{31}, 2}).pack(), "assertion failed: *relative_offset & 0b11 == 0");
  EXPECT_STOP(Instruction(JumpRegister{Register{32}, 0}).pack(), "payload 32 doesn't fit in 5 bits");
}

TEST(RiscvInstr, UnpackChecks) {
  // 0x13 has opcode 0x13, none of the three known ones.
  EXPECT_STOP(Instruction::unpack(0x00000013), "Unexpected discriminant: 10011");
  // Each word below is valid except for one bit set in a field that must be zero: bit 7 in rd, bit
  // 12 in funct3, bit 7 in the output instruction's zero field.
  EXPECT_STOP(Instruction::unpack(0x0080006F | (1u << 7)), "assertion `left == right` failed");  // rd = x1
  EXPECT_STOP(Instruction::unpack(0x00CF8067 | (1u << 12)), "assertion `left == right` failed");  // funct3 1
  EXPECT_STOP(Instruction::unpack(0x00000034 | (1u << 7)), "assertion `left == right` failed");  // zero field
}

TEST(RiscvInstr, ProgramPacksInOrder) {
  // Two instructions whose words must come out in the same order as the list.
  const RiscvProgram p{{OutputZekInstr{1, 0}, JumpRegister{Register{31}, 4}}};
  EXPECT_EQ(p.pack(), (std::vector<std::uint32_t>{0x34, 0x004F8067}));
  EXPECT_EQ(p.debug(),
            "RiscvProgram { instrs: [OutputZekInstr { len: 1, offset: 0 }, JumpRegister { base_register: "
            "Register(31), relative_offset: 4 }] }");
}

}  // namespace
}  // namespace riscv::instr
