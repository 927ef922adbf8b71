/*
 * Failure paths and debug text for the tensor memory's pointers and reads. Each stop function ends
 * the run with a message naming the bad state, so the inline checks in the header call out here
 * only when a check fails. The debug strings print a pointer's lap counter and row, and a pair's
 * bottom and write pointers, in the struct form these messages embed.
 */
#include "quarn2_compiler_core/hw/vm/tensor_ram.h"

#include <fmt/format.h>

#include "base/debug.h"

namespace quarn2_compiler_core::hw::vm {

void Pointer::bump_too_far(const Pointer& p) { base::stopf("Failed to advance pointer {}", p.debug()); }
void Pointer::zero_depth() { base::stop("tensor region of depth 0"); }

std::string Pointer::debug() const {
  return base::DebugStruct("Pointer").field("phase_counter", phase_counter).field("addr", addr).finish();
}

void TensorPointers::two_laps_ahead() {
  base::stop(
      "Not expecting to be writing two phases ahead of the bottom pointer in the VM.\n"
      "                 NB: this is used in RTL, where we have partial updates.\n"
      "                ");
}

void TensorPointers::forced_two_laps() {
  base::stop(
      "internal error: entered unreachable code: it should be impossible to reach this state due to the logic in "
      "can_write");
}

void TensorPointers::waited_two_laps() {
  base::stop(
      "internal error: entered unreachable code: we shouldn't be trying to read two phases behind the write pointer");
}

std::string TensorPointers::debug() const {
  return base::DebugStruct("TensorPointers").field("bottom", bottom).field("write", write).finish();
}

void missing_tensor_descriptor(std::size_t tensor_id) {
  base::stopf("tensor id {} has no tensor descriptor", tensor_id);
}

// The expected tag is printed unpacked and the stored tag as an optional, so an untagged row shows
// as empty; the read is printed in its instruction form.
void tag_mismatch(PackedTag expected, PackedTag got, const Read& read) {
  base::stopf("Tag mismatch, expected:\n {}\ngot:\n {}\nfor read_instr:\n {}", base::dbg(*expected.unpack()),
              base::dbg(got.unpack()), base::dbg(read.to_input_read()));
}

void tag_out_of_range(const instr::tag::BlockTag& tag) {
  base::stopf("block tag {} is beyond the 32-bit value ids and block indexes the VM carries", base::dbg(tag));
}

void elems_capacity_exceeded(std::size_t n) {
  base::stopf("a block of {} words exceeds the {} words a block can hold", n, MAX_BLOCK_WORDS);
}

}  // namespace quarn2_compiler_core::hw::vm
