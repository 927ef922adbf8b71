/*
 * These tests fix the exact texts users read when a network does not fit: byte-unit output of
 * `AllocationMetrics` against a config, each `CoreAllocationError` text, the refusal list of
 * `BusyAllocateError`, the display of every `AllocationError` kind, the per-core breakdown for
 * compute-core RAM, and `CompileError`'s display, debug and cause. Most checks compare whole
 * strings, so moving a newline or a blank in the formatters fails them. `config_32` supplies the
 * two-core config that the expected limits and byte totals come from.
 */
#include "quarn2_compiler_core/gir/allocation/errors.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/stop.h"

namespace quarn2_compiler_core::gir::allocation {
namespace {

using errors::CoreAllocationError;
using errors::Resource;
using errors::ResourceExceededError;

// Block size 32 sets the byte scale of every expected text: a tensor row is 64 B (16 rows print as
// 1.0 kiB), a weight row 2048 B and a cell-state row 8 B, so 4096 tensor rows print as 256.0 kiB.
hw::config::HwConfig config_32() {
  hw::config::HwConfig c;
  c.num_cores = 2;
  c.block_size = 32;
  c.tensor_ram_depth = 4096;
  c.weight_store_depth = 488;
  c.cell_state_depth = 256;
  c.tensor_descriptor_count = 16;
  return c;
}

TEST(AllocationMetrics, ByteTexts) {
  const auto c = config_32();
  EXPECT_EQ(AllocationMetrics{}.display_with_bytes(c),
            "Tensor RAM: 0 (0 B), Weight RAM: 0 (0 B), Cell State RAM: 0 (0 B)\n");
  // The three counts are tensor, weight and cell-state rows, in the order the text prints them.
  EXPECT_EQ((AllocationMetrics{16, 1, 1}).display_with_bytes(c),
            "Tensor RAM: 16 (1.0 kiB), Weight RAM: 1 (2.0 kiB), Cell State RAM: 1 (16 B)\n");
  // 15 rows are 960 B, below the kiB step, so the plain byte count is printed.
  EXPECT_EQ((AllocationMetrics{15, 0, 0}).display_with_bytes(c),
            "Tensor RAM: 15 (960 B), Weight RAM: 0 (0 B), Cell State RAM: 0 (0 B)\n");
  // The cell-state quotient is truncated before doubling: 3 * 2 / 4 = 1.
  EXPECT_EQ(cell_state_ram_bytes(3, 2), 2u);
  // Counts above their limits print unchanged.
  EXPECT_EQ((AllocationMetrics{5000, 3, 7}).display_against_config(c),
            "Tensor RAM: 5000 / 4096 (312.5 kiB / 256.0 kiB)\n"
            "Weight RAM: 3 / 488 (6.0 kiB / 976.0 kiB)\n"
            "Cell State RAM: 7 / 256 (112 B / 4.0 kiB)\n");
  // 489 weight rows are 1001472 B, past one million, so the limit prints as 1.0 MiB, while 488
  // rows (999424 B) stay at 976.0 kiB.
  auto c489 = c;
  c489.weight_store_depth = 489;
  EXPECT_NE((AllocationMetrics{}).display_against_config(c489).find("\nWeight RAM: 0 / 489 (0 B / 1.0 MiB)\n"),
            std::string::npos);
}

// Units step up only once a count passes a power of 1000, but they divide by 1024: 1000000 B stays
// 976.6 kiB and 1000002 B becomes 1.0 MiB. 1280 B is exactly 1.25 kiB and prints as 1.2. The
// largest case checks that a count near the top of `uint64_t` still prints as 16.0 EiB.
TEST(AllocationMetrics, ByteUnitsAroundPowersOfAThousand) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {1000000, "976.6 kiB"},  {1000002, "1.0 MiB"}, {1000000000, "953.7 MiB"},
      {1000000002, "0.9 GiB"}, {1280, "1.2 kiB"},   {std::numeric_limits<std::uint64_t>::max() - 1, "16.0 EiB"},
  };
  hw::config::HwConfig c;
  c.block_size = 1;  // a weight block is then 2 bytes
  for (const auto& k : cases) {
    // Every byte count in the table is even, so halving it into weight blocks and doubling back
    // gives the same bytes.
    const auto text = AllocationMetrics{0, k.bytes / 2, 0}.display_with_bytes(c);
    EXPECT_NE(text.find(fmt::format("Weight RAM: {} ({})", k.bytes / 2, k.text)), std::string::npos) << text;
  }
}

// A `ResourceExceeded` refusal shows the inner error's text unchanged; the descriptor text puts
// required before limit, so 17 needed of 16 reads "17 / 16".
TEST(CoreAllocationError, Texts) {
  const ResourceExceededError t{Resource::TensorRAM, 0, 5000, 4096};
  EXPECT_EQ(t.display(), "TensorRAM cannot exceed limit of 4096 (current value: 0, attempted increase: 5000)");
  EXPECT_EQ(t.debug(), "ResourceExceededError { resource: TensorRAM, current: 0, increase: 5000, limit: 4096 }");
  EXPECT_EQ(CoreAllocationError(ResourceExceededError{Resource::WeightRAM, 3, 2, 4}).display(),
            "WeightRAM cannot exceed limit of 4 (current value: 3, attempted increase: 2)");
  EXPECT_EQ(CoreAllocationError(ResourceExceededError{Resource::CellStateRAM, 1, 2, 2}).display(),
            "CellStateRAM cannot exceed limit of 2 (current value: 1, attempted increase: 2)");
  EXPECT_EQ(CoreAllocationError(CoreAllocationError::InsufficientTensorDescriptors{16, 17}).display(),
            "Insufficient tensor descriptors: 17 / 16");
  EXPECT_EQ(CoreAllocationError::disallowed().display(), "Disallowed");
}

TEST(BusyAllocateError, JoinsRefusals) {
  const CoreAllocationError r(ResourceExceededError{Resource::TensorRAM, 0, 5000, 4096});
  const std::string r_text = r.display();
  // On its own, an empty list still prints the header. Wrapped in `AllocationError`, one more "\n"
  // follows the joined refusals, as the next two checks show.
  EXPECT_EQ(BusyAllocateError{}.display(), "Allocation error: \n");
  EXPECT_EQ(AllocationError(AllocationError::BusyAllocError{{{r}}}).display(), "Allocation error: \n" + r_text + "\n");
  EXPECT_EQ(AllocationError(AllocationError::BusyAllocError{{{r, CoreAllocationError::disallowed(), r}}}).display(),
            "Allocation error: \n" + r_text + ", \nDisallowed, \n" + r_text + "\n");
  EXPECT_EQ(BusyAllocateError{{CoreAllocationError::disallowed()}}.debug(), "BusyAllocateError([Disallowed])");
}

// Texts that already end in a newline keep it when wrapped. A state-reset accumulator overflow
// therefore ends in "\n\n", while the Disallowed case ends in a single "\n".
TEST(AllocationError, TextOfEveryKind) {
  const errors::AccumulatorOverflowError overflow{100, 120};
  // Only this error's own `display()` is embedded in the expected packing text, so its values are
  // never spelled out here.
  const program::pack::PackingError packing(
      program::pack::PackingError::ResourceExceedsConfigLimit{{"core 2 program_size", 256, 300}});
  const struct {
    AllocationError error;
    std::string text;
  } cases[] = {
      {AllocationError::InsufficientOutputCoreRAM{4096, 5000},
       "Insufficient Tensor RAM in output core\nRequired tensor RAM: 5000 / 4096\n"},
      {AllocationError::InsufficientTensorDescriptors{16, 17},
       "Insufficient Tensor descriptors\nTensor descriptors used: 17 / 16\n"},
      {AllocationError::AccumulatorOverflowError{overflow}, "Insufficient accumulator space: 120 / 100\n"},
      {AllocationError::CombiningWeightsError{}, "Weight RAM depth exceeded in combining\n"},
      {AllocationError::CombiningCellStateError{}, "Cell State RAM depth exceeded in combining\n"},
      {AllocationError::CombiningTensorsError{}, "Tensor RAM depth exceeded in combining\n"},
      {AllocationError::CombiningPafError{}, "Activation function count exceeded in combining\n"},
      {AllocationError::BusyAllocError{{{CoreAllocationError::disallowed()}}}, "Allocation error: \nDisallowed\n"},
      {AllocationError::FinalizeResourceExceeded{{Resource::TensorRAM, 0, 5000, 4096}},
       "Resource exceeded in finalization:\n"
       "TensorRAM cannot exceed limit of 4096 (current value: 0, attempted increase: 5000)\n"},
      {AllocationError::StateResetModelError{overflow},
       "Error when generating state reset program:\nfailed allocating extra resources required for the state reset "
       "program: Insufficient accumulator space: 120 / 100\n\n"},
      {AllocationError::StateResetModelError{CoreAllocationError::disallowed()},
       "Error when generating state reset program:\nfailed allocating extra resources required for the state reset "
       "program: Disallowed\n"},
      {AllocationError::PackingFailed{packing},
       "Compiled program isn't serializable. You can still compile your program and use it in the VM by passing "
       "allow_unserializable = True to to_program, but you won't be able to save and run the resulting program: " +
           packing.display() + "\n"},
  };
  // The debug text is streamed into the failure message so a mismatch names its case.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text) << c.error.debug();
  EXPECT_EQ(AllocationError(AllocationError::InsufficientOutputCoreRAM{4096, 5000}).debug(),
            "InsufficientOutputCoreRAM { limit: 4096, required_tensor_ram: 5000 }");
}

TEST(AllocationError, ComputeCoreRamText) {
  const auto c = config_32();
  // Core 0 shows counts above their limits unchanged, and each reason string is printed verbatim
  // after "could not allocate".
  AllocationError::InsufficientComputeCoreRAM e{c, {{5000, 3, 7}, {0, 0, 0}}, {"TensorRAM", "Disallowed"}, {16, 1, 1}};
  EXPECT_EQ(AllocationError(e).display(),
            "Insufficient RAM in compute cores\n"
            "Core resources used at failure:\n"
            "Core 0 - could not allocate TensorRAM:\n"
            "  Tensor RAM: 5000 / 4096 (312.5 kiB / 256.0 kiB)\n"
            "  Weight RAM: 3 / 488 (6.0 kiB / 976.0 kiB)\n"
            "  Cell State RAM: 7 / 256 (112 B / 4.0 kiB)\n"
            "Core 1 - could not allocate Disallowed:\n"
            "  Tensor RAM: 0 / 4096 (0 B / 256.0 kiB)\n"
            "  Weight RAM: 0 / 488 (0 B / 976.0 kiB)\n"
            "  Cell State RAM: 0 / 256 (0 B / 4.0 kiB)\n"
            "Remaining unallocated nodes require: \n"
            "  Tensor RAM: 16 (1.0 kiB), Weight RAM: 1 (2.0 kiB), Cell State RAM: 1 (16 B)\n\n");
  // With no cores listed, the two headers and the remaining-needs block still print, with zero
  // counts.
  AllocationError::InsufficientComputeCoreRAM empty{c, {}, {}, {}};
  EXPECT_EQ(AllocationError(empty).display(),
            "Insufficient RAM in compute cores\nCore resources used at failure:\n"
            "Remaining unallocated nodes require: \n"
            "  Tensor RAM: 0 (0 B), Weight RAM: 0 (0 B), Cell State RAM: 0 (0 B)\n\n");
  // A reason list shorter than the metrics list is a programming error.
  AllocationError::InsufficientComputeCoreRAM short_list{c, {{}, {}}, {"TensorRAM"}, {}};
  EXPECT_THROW((void)AllocationError(short_list).display(), base::Stop);
}

// Only the report variant has a cause: interrupts and allocation errors return no `source()`.
TEST(CompileError, TextsAndCauses) {
  EXPECT_EQ(CompileError::interrupt().display(), "Compilation interrupted");
  EXPECT_EQ(CompileError::interrupt().debug(), "Interrupt");
  EXPECT_FALSE(CompileError::interrupt().source());
  const CompileError a(AllocationError(AllocationError::CombiningPafError{}));
  EXPECT_EQ(a.display(), "Activation function count exceeded in combining\n");
  EXPECT_EQ(a.debug(), "AllocationError(CombiningPafError)");
  EXPECT_FALSE(a.source());
  // The context added last is what `display()` shows, and the message beneath it becomes
  // `source()`.
  const CompileError o(base::Report("inner").context("outer"));
  EXPECT_EQ(o.display(), "outer");
  EXPECT_EQ(o.source(), "inner");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::allocation
