/*
 * Builds the debug strings of the instruction types and converts pointwise operations to and from
 * their packed codes. Debug text goes through base::DebugStruct, with 8-bit fields widened so that
 * they print as numbers.
 */
#include "quarn2_compiler_core/hw/instr/instr.h"

namespace quarn2_compiler_core::hw::instr {

// A decoded program holds its compute-core instructions by the million; the
// fields are narrowed and ordered to keep them within this.
static_assert(sizeof(CoreInstr<TensorIndex>) <= 96, "a compute-core instruction grew");

std::string ReadMode::debug() const {
  // A read mode holds one of two alternatives, so when it is not advancing the offset branch below
  // is taken.
  if (const auto* a = advancing())
    return base::DebugStruct("Advancing").field("advance_amount", a->advance_amount).finish();
  return base::DebugStruct("Offset").field("offset", offset()->offset).finish();
}

std::uint32_t PointwiseOp::code() const {
  switch (kind_) {
    // Add to RecipSqrt use their enumerator value; Exp2 gives 8 or 9 by its mode, and Paf adds its
    // table index to 10, so Paf(3) gives 13.
    case Kind::Exp2: return exp2_mode() == PointwiseExp2Mode::High ? 8 : 9;
    case Kind::Paf: return 10 + payload_;
    default: return static_cast<std::uint32_t>(kind_);
  }
}

PointwiseOp PointwiseOp::from_code(std::uint32_t code) {
  // Codes 0 to 7 match the enumerators one for one, so a cast is enough.
  if (code < 8) return PointwiseOp(static_cast<Kind>(code), 0);
  if (code == 8) return Exp2(PointwiseExp2Mode::High);
  if (code == 9) return Exp2(PointwiseExp2Mode::Low);
  // With MAX_PAF at 8, only codes 10 to 17 name a Paf: 13 gives Paf(3), and 18 or above stops.
  base::check(code < 10 + MAX_PAF, "assertion failed: ix < 10 + MAX_PAF");
  return Paf(code - 10);
}

std::string PointwiseOp::debug() const {
  static constexpr const char* names[] = {"Add",   "Sub",   "Mul",       "Max",  "Min",
                                          "Select", "Recip", "RecipSqrt", "Exp2", "Paf"};
  // The name table follows the enumerator order, so the kind indexes it directly.
  const char* name = names[static_cast<std::size_t>(kind_)];
  // The mode prints through the formatter in the header, as High or Low.
  if (kind_ == Kind::Exp2) return fmt::format("{}({})", name, exp2_mode());
  if (kind_ == Kind::Paf) return fmt::format("{}({})", name, payload_);
  return name;
}

std::string SliceOp::debug() const {
  // shift, start and keep_output are 8-bit; widening them makes them print as numbers rather than
  // characters.
  return base::DebugStruct("SliceOp")
      .field("complete", complete)
      .field("broadcast", broadcast)
      .field("single", single)
      .field("shift", static_cast<int>(shift))
      .field("start", static_cast<unsigned>(start))
      .field("keep_output", static_cast<unsigned>(keep_output))
      .finish();
}

std::string SliceOpWithMeta::debug() const {
  return base::DebugStruct("SliceOpWithMeta")
      .field("read_block", read_block)
      .field("read_size", read_size)
      .field("slice", slice)
      .field("emits", emits)
      .finish();
}

std::string LstmInstr::debug() const {
  // gate_counter is widened for the same reason as in SliceOp.
  return base::DebugStruct("LstmInstr")
      .field("cell_state_addr", cell_state_addr)
      .field("gate_counter", static_cast<unsigned>(gate_counter))
      .field("incr_cell_state", incr_cell_state)
      .field("reset_cell_state", reset_cell_state)
      .field("load_cell_state", load_cell_state)
      .field("output", output)
      .finish();
}

namespace compute_op {
std::string MxV::debug() const {
  return base::DebugStruct("MxV")
      .field("accumulate_with", accumulate_with)
      .field("accumulate_into", accumulate_into)
      .field("lstm_inst", lstm_inst)
      .field("weight_addr", weight_addr)
      .field("identity", identity)
      .field("fp8_mode", fp8_mode)
      .field("fp8_odd", fp8_odd)
      .field("incr_weight_addr", incr_weight_addr)
      .field("incr_accumulate_with", incr_accumulate_with)
      .field("incr_accumulate_into", incr_accumulate_into)
      .finish();
}
}  // namespace compute_op

std::string WriteFrom::debug() const {
  switch (kind_) {
    case Kind::Host: return "Host";
    case Kind::Compute: return fmt::format("Compute({})", core_);
    case Kind::Zeros: return "Zeros";
  }
  // Reached only for a kind outside the three enumerators, which gives an empty string.
  return {};
}

}  // namespace quarn2_compiler_core::hw::instr
