#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/program/pack/compress.h"

namespace quarn2_compiler_core::program::compress {
namespace {

using R = Range;
using Ranges = std::vector<Range>;

// A compute instruction told apart by its clamp and weight address.
CoreInstr instr(std::size_t n) {
  CoreInstr i;
  hw::instr::compute_op::MxV m;
  m.weight_addr = n % 4096;
  i.compute_op = m;
  i.clamp = n / 4096;
  i.output_tag = hw::instr::tag::Tag::absent(1);
  return i;
}

std::vector<CoreInstr> distinct(std::size_t count, std::size_t from = 0) {
  std::vector<CoreInstr> v;
  for (std::size_t k = 0; k < count; ++k) v.push_back(instr(from + k));
  return v;
}

TEST(Unrolled, OneRangePerPhase) {
  EXPECT_TRUE(unrolled({}).instructions.empty());
  const auto a = distinct(0), b = distinct(1), c = distinct(200, 1);
  const std::span<const CoreInstr> phases[] = {a, b, c};
  const CompressedProgram p = unrolled(phases);
  EXPECT_EQ(p.instructions.size(), 201u);
  ASSERT_EQ(p.phases.size(), 3u);
  EXPECT_EQ(p.phases[0].sequence, (Ranges{R{0, 0}}));
  EXPECT_EQ(p.phases[1].sequence, (Ranges{R{0, 1}}));
  EXPECT_EQ(p.phases[2].sequence, (Ranges{R{1, 201}}));
}

TEST(StreamingCompressInner, WindowMatching) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::size_t>> phases;
    std::size_t min_n;
    std::vector<std::size_t> ram;
    std::vector<Ranges> ranges;
  };
  std::vector<std::size_t> seq300(300);
  for (std::size_t k = 0; k < 300; ++k) seq300[k] = k;
  Ranges repeat = std::vector<Range>(18, R{0, 16});
  repeat.push_back(R{4, 16});
  const std::vector<Case> cases = {
      {"no phases", {}, 16, {}, {}},
      {"empty phase", {{}}, 16, {}, {{}}},
      {"300 equal", {std::vector<std::size_t>(300, 7)}, 16, std::vector<std::size_t>(16, 7), {repeat}},
      {"the same 300 twice", {seq300, seq300}, 16, seq300,
       {{R{0, 128}, R{128, 256}, R{256, 300}}, {R{0, 128}, R{128, 256}, R{256, 300}}}},
      // A short phase found whole in the RAM adds nothing.
      {"short phase found whole", {{1, 2, 3, 4, 5}, {2, 3, 4}}, 16, {1, 2, 3, 4, 5}, {{R{0, 5}}, {R{1, 4}}}},
      // A short phase not found whole is taken one instruction at a time: a
      // miss is stored again even when an equal entry exists, a hit reuses.
      {"short phase not found", {{1, 2, 3}, {2, 1}}, 16, {1, 2, 3, 2}, {{R{0, 3}}, {R{3, 4}, R{0, 1}}}},
      // A loop body repeated within a phase and across phases.
      {"loop body", {{9, 1, 2, 1, 2, 1, 2}, {1, 2, 1, 2}}, 2, {9, 1, 2}, {{R{0, 3}, R{1, 3}, R{1, 3}}, {R{1, 3}, R{1, 3}}}},
  };
  for (const auto& c : cases) {
    const auto [ram, ranges] = streaming_compress_inner(c.phases, c.min_n);
    EXPECT_EQ(ram, c.ram) << c.what;
    EXPECT_EQ(ranges, c.ranges) << c.what;
  }
  EXPECT_STOP(streaming_compress_inner({}, 129), "assertion failed: min_n <= MAX_N");
}

TEST(StreamingCompressInner, LatestCopyAndCompaction) {
  // Phase 1 stores 5 6 at [0, 2). Phase 2 misses its window 5 6 8 and
  // stores 5, 6 and 8 again at [2, 5). Phase 1's range is then pointed at
  // the latest copy of 5 6, [2, 4); the first copy is covered by no range
  // any more and goes, moving everything behind it down by two.
  const std::vector<std::vector<std::size_t>> phases = {{5, 6}, {5, 6, 8}};
  const auto [ram, ranges] = streaming_compress_inner(phases, 3);
  EXPECT_EQ(ram, (std::vector<std::size_t>{5, 6, 8}));
  EXPECT_EQ(ranges, (std::vector<Ranges>{{R{0, 2}}, {R{0, 3}}}));
}

TEST(StreamingCompress, InstructionsAndRanges) {
  // Equal instructions share one unique entry; the RAM holds instructions
  // rebuilt from their words.
  std::vector<CoreInstr> phase;
  for (int k = 0; k < 40; ++k) phase.push_back(instr(k % 2));
  const std::span<const CoreInstr> phases[] = {phase};
  const CompressedProgram p = streaming_compress(phases, 16);
  EXPECT_EQ(p.instructions.size(), 16u);
  EXPECT_EQ(p.instructions[0], instr(0));
  EXPECT_EQ(p.instructions[1], instr(1));
  std::vector<CoreInstr> streamed;
  for (const Range& r : p.phases[0].sequence)
    for (std::size_t k = r.start; k < r.end; ++k) streamed.push_back(p.instructions[k]);
  EXPECT_EQ(streamed, phase);

  UniqueInstrs u;
  EXPECT_EQ(u.add(pack::pack(instr(3))), 0u);
  EXPECT_EQ(u.add(pack::pack(instr(4))), 1u);
  EXPECT_EQ(u.add(pack::pack(instr(3))), 0u);
  EXPECT_EQ(u.instrs.size(), 2u);
}

}  // namespace
}  // namespace quarn2_compiler_core::program::compress
