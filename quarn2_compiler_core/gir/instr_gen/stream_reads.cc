#include "quarn2_compiler_core/gir/instr_gen/stream_reads.h"

#include <algorithm>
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
  return i.compute_op.is<HalfToSingle>() ? (i.len + 1) / 2 : std::size_t{i.len};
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

namespace quarn2_compiler_core::gir::instr_gen {

namespace {

// A no-op that waits for the block at the pointer, then moves it on.
hw::instr::InputInstr<BufferId> waiting_skip(BufferId buffer, std::size_t amount) {
  hw::instr::InputRead<BufferId> read = stream::advance_read(buffer, amount);
  read.tensor_mut()->read_condition = hw::instr::ReadCondition::Wait;
  return stream::input_noop(std::move(read), false);
}

// Skips of `size` blocks, the last one shorter, `total` blocks in all.
void push_skips(std::vector<hw::instr::InputInstr<BufferId>>& out, BufferId buffer, std::size_t size,
                std::size_t total) {
  for (std::size_t left = total; left > 0; left -= std::min(left, size))
    out.push_back(waiting_skip(buffer, std::min(left, size)));
}

}  // namespace

void skip_long_unread_runs(std::vector<hw::instr::InputInstr<BufferId>>& list, PointerTable& start_positions,
                           BufferId buffer, std::size_t size) {
  if (size == 0) return;
  std::size_t& lead = stream::pointer_of(start_positions, buffer);
  const auto reads_buffer = [&](const hw::instr::InputInstr<BufferId>& i) {
    return i.read.tensor() && i.read.tensor()->tensor_id == buffer;
  };
  std::vector<hw::instr::InputInstr<BufferId>> out;
  out.reserve(list.size());
  if (std::none_of(list.begin(), list.end(), reads_buffer)) {
    // Nothing reads the buffer: the whole stream is skipped after the list.
    for (auto& i : list) out.push_back(std::move(i));
    push_skips(out, buffer, size, std::exchange(lead, 0));
    list = std::move(out);
    return;
  }
  // A lead of up to two buffers is one advance split in two; a longer one
  // waits for the host a buffer at a time.
  if (lead > 2 * size) push_skips(out, buffer, size, std::exchange(lead, 0));
  for (auto& i : list) {
    std::size_t rest = 0;
    if (reads_buffer(i)) {
      auto* t = i.read.tensor_mut();
      if (const auto* a = t->read_mode.advancing()) {
        // The most one read carries; beyond it, a split leaves the read a
        // buffer's advance and gives one no-op the rest, at most a buffer.
        const std::size_t carried = size + (t->incr_read_offset ? std::size_t{i.len} : 1) - 1;
        if (a->advance_amount > carried && a->advance_amount > 2 * size) {
          rest = (a->advance_amount - carried + size - 1) / size * size;
          t->read_mode = hw::instr::ReadMode::Advancing{a->advance_amount - rest};
        }
      }
    }
    out.push_back(std::move(i));
    push_skips(out, buffer, size, rest);
  }
  list = std::move(out);
}

}  // namespace quarn2_compiler_core::gir::instr_gen
