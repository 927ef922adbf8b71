#include "quarn2_compiler_core/gir/instr_gen/stream_reads.h"

#include <utility>

namespace quarn2_compiler_core::gir::instr_gen::stream {

using hw::instr::compute_op::HalfToSingle;
using hw::instr::compute_op::MxV;
using hw::instr::compute_op::Pointwise;
using hw::instr::compute_op::Slice;

bool is_single(const hw::instr::CoreInstr<BufferId>& i) {
  if (const auto* p = i.compute_op.get_if<Pointwise<BufferId>>()) return p->single;
  if (const auto* s = i.compute_op.get_if<Slice>()) return s->slice.single;
  return i.compute_op.is<HalfToSingle>();
}

std::size_t first_read_blocks(const hw::instr::CoreInstr<BufferId>& i) {
  return i.compute_op.is<HalfToSingle>() ? (i.len + 1) / 2 : i.len;
}

InputRead<BufferId> advance_read(BufferId buffer, std::size_t amount) {
  return InputRead<BufferId>::Tensor{buffer, hw::instr::tag::Tag::absent(1), ReadMode::Advancing{amount}, true,
                                     hw::instr::ReadCondition::Force};
}

hw::instr::InputInstr<BufferId> input_noop(InputRead<BufferId> read, bool single) {
  hw::instr::InputInstr<BufferId> i;
  i.len = 1;
  i.read = std::move(read);
  i.slice.single = single;
  i.tag = hw::instr::tag::Tag::absent(1);
  return i;
}

hw::instr::OutputInstr<BufferId> output_noop(InputRead<BufferId> read, bool single) {
  hw::instr::OutputInstr<BufferId> o;
  o.len = 1;
  o.read = std::move(read);
  o.slice.single = single;
  return o;
}

hw::instr::CoreInstr<BufferId> core_noop(InputRead<BufferId> read, bool single,
                                         const hw::config::HwFeaturesStatic& features, std::size_t clamp) {
  bool pw_or_slice = false;
  for (const auto& f : features.features)
    if (f == hw::config::HwFeature::pw() || f == hw::config::HwFeature::slice()) pw_or_slice = true;
  hw::instr::CoreInstr<BufferId> c;
  c.len = 1;
  c.input = std::move(read);
  // Without pointwise or slice units the no-op is the half-precision matrix
  // identity, which passes single-precision blocks through just the same.
  c.compute_op = hw::instr::ComputeOp<BufferId>::noop(features, pw_or_slice && single);
  c.clamp = clamp;
  c.output_tag = hw::instr::tag::Tag::absent(1);
  return c;
}

void share_pointer(InputRead<BufferId>& first, InputRead<BufferId>& second) {
  auto& m1 = first.tensor_mut()->read_mode;
  auto& m2 = second.tensor_mut()->read_mode;
  const auto* a1 = m1.advancing();
  const auto* a2 = m2.advancing();
  if (a1 == nullptr && a2 == nullptr) return;
  if (a1 == nullptr) {
    m1 = ReadMode::Offset{m1.offset()->offset + a2->advance_amount};
  } else if (a2 == nullptr) {
    m2 = ReadMode::Offset{m2.offset()->offset + a1->advance_amount};
  } else if (a1->advance_amount >= a2->advance_amount) {
    m2 = ReadMode::Offset{a1->advance_amount - a2->advance_amount};
  } else {
    m1 = ReadMode::Offset{a2->advance_amount - a1->advance_amount};
  }
}

}  // namespace quarn2_compiler_core::gir::instr_gen::stream
