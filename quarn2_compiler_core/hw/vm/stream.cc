/*
 * Turns one phase's instructions into compact stored forms that a VM stream reads. Destination
 * lists and tags are appended to shared StreamPools and referred to by offset and count; a tag
 * that is one consecutive run is stored inline. prepare_phase reserves pool room first, then
 * converts core, input and output instructions in that order, so their pool offsets follow it.
 * Write, IO and output-write instructions are copied as they are. Read::to_input_read turns a
 * stored read holding at most one packed tag back into an instruction read.
 */
#include "quarn2_compiler_core/hw/vm/stream.h"

#include <algorithm>
#include <utility>

#include "base/stop.h"

namespace quarn2_compiler_core::hw::vm {

using instr::InputRead;
using instr::Location;
using instr::TensorIndex;

namespace {

// Saturates rather than wraps, so an offset or count past 32 bits reads as 0xFFFFFFFF.
std::uint32_t to_u32(std::size_t n) { return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n); }

}  // namespace

namespace cut {

void tag_too_short() { base::stop("cannot pop more than the tag length"); }

}  // namespace cut

DestRef StreamPools::add(std::span<const Location> dests) {
  // An empty list adds nothing to the pools and gives a default reference.
  if (dests.empty()) return {};
  // For example, with 5 destinations already stored, adding 2 gives offset 5 and count 2.
  const DestRef r{to_u32(destinations.size()), to_u32(dests.size())};
  destinations.insert(destinations.end(), dests.begin(), dests.end());
  for (const Location& l : dests)
    receivers.push_back(l.is_host() ? 0 : to_u32(std::min<std::size_t>(*l.core(), 0xFFFFFFFEu) + 1));
  return r;
}

TagRef StreamPools::add(const instr::tag::Tag& tag) {
  TagRef r;
  r.count = to_u32(tag.len());
  using Kind = instr::tag::Tag::Run::Kind;
  const auto runs = tag.runs();
  // An empty tag and one whose only run is Absent keep the default kind and take no pool room.
  if (runs.empty()) return r;
  if (runs.size() == 1) {
    const auto& run = runs.front();
    if (run.kind() == Kind::Absent) return r;
    if (run.kind() == Kind::Consecutive || run.len == 1) {
      // Every entry must pack. Near the end of the index range they are
      // packed one by one, so that the first that does not names itself.
      r.kind = TagRef::Kind::Consecutive;
      r.step = 1;
      r.first = PackedTag(run.at(0)).bits();
      // For example, a run starting at 0xFFFFFFF0 with 16 entries ends at 0xFFFFFFFF and takes
      // this path.
      if (run.index + (run.len - 1) >= 0xFFFFFFFFu)
        for (const auto& t : tag) (void)PackedTag(t);
      return r;
    }
  }
  // Tags of any other shape are appended entry by entry, and `first` is the pool offset of the
  // first entry.
  r.kind = TagRef::Kind::Pool;
  r.step = 1;
  r.first = tags.size();
  for (const auto& t : tag) tags.emplace_back(t);
  return r;
}

InputRead<TensorIndex> Read::to_input_read() const {
  if (zeros) return InputRead<TensorIndex>::Zeros();
  instr::tag::Tag t;
  // Only the single packed tag is rebuilt, so this expects a stored read with at most one tag
  // entry.
  if (tag_len != 0) t.push_back(tag.unpack());
  const instr::ReadMode mode =
      advancing ? instr::ReadMode(instr::ReadMode::Advancing{amount}) : instr::ReadMode(instr::ReadMode::Offset{amount});
  return InputRead<TensorIndex>::Tensor{tensor_id, std::move(t), mode, incr_read_offset, condition};
}

StoredRead StoredRead::from(const InputRead<TensorIndex>& read, StreamPools& pools) {
  StoredRead r;
  const auto* t = read.tensor();
  // A read that is not a tensor read is returned with every field at its default.
  if (!t) return r;
  r.zeros = false;
  r.tensor_id = t->tensor_id;
  r.tag = pools.add(t->tag);
  // `amount` holds the advance amount or the offset, and `advancing` says which one.
  if (const auto* a = t->read_mode.advancing()) {
    r.advancing = true;
    r.amount = a->advance_amount;
  } else {
    r.amount = t->read_mode.offset()->offset;
  }
  r.incr_read_offset = t->incr_read_offset;
  r.condition = t->read_condition;
  return r;
}

StoredCore StoredCore::from(const instr::CoreInstr<TensorIndex>& i, StreamPools& pools) {
  StoredCore s;
  s.len = i.len;
  s.input = StoredRead::from(i.input, pools);
  std::visit(
      [&](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        // Only the fields of the chosen operation kind are set; the others stay at their defaults.
        if constexpr (std::is_same_v<Op, instr::compute_op::MxV>) {
          s.op = OpKind::MatrixVector;
          s.mxv = op;
        } else if constexpr (std::is_same_v<Op, instr::compute_op::Pointwise<TensorIndex>>) {
          s.op = OpKind::Pointwise;
          s.second = StoredRead::from(op.second_input, pools);
          s.pointwise_op = op.op;
          s.single = op.single;
        } else if constexpr (std::is_same_v<Op, instr::compute_op::Slice>) {
          s.op = OpKind::Slice;
          s.slice = op.slice;
        } else if constexpr (std::is_same_v<Op, instr::compute_op::SingleToHalf>) {
          s.op = OpKind::SingleToHalf;
          // `half_flag` holds `second` for SingleToHalf and `upper` for HalfToSingle.
          s.half_flag = op.second;
          s.flush = op.flush;
        } else {
          s.op = OpKind::HalfToSingle;
          s.half_flag = op.upper;
        }
      },
      static_cast<const instr::ComputeOpVariant<TensorIndex>&>(i.compute_op));
  s.clamp = i.clamp;
  s.destinations = pools.add(i.destinations);
  s.write_output = i.write_output;
  s.output_tensor_id = i.output_tensor_id;
  s.output_tag = pools.add(i.output_tag);
  s.wait_sync = i.wait_sync;
  s.signal_sync = i.signal_sync;
  s.output_at_end = i.output_at_end;
  s.output_keep = i.output_keep;
  return s;
}

StoredInput StoredInput::from(const instr::InputInstr<TensorIndex>& i, StreamPools& pools) {
  return StoredInput{i.len, StoredRead::from(i.read, pools), i.slice, pools.add(i.destinations), pools.add(i.tag),
                   i.setup_done};
}

StoredOutput StoredOutput::from(const instr::OutputInstr<TensorIndex>& i, StreamPools& pools) {
  return StoredOutput{i.len, StoredRead::from(i.read, pools), i.slice, i.to_host};
}

namespace {

// Makes room in the destination pools for everything the phase adds, at once.
// (Tags mostly come in runs that take no room in their pool.)
void reserve(const program::PhaseInstructions<>& phase, StreamPools& pools) {
  std::size_t dests = 0;
  for (const auto& list : phase.core_instrs)
    for (const auto& i : list) dests += i.destinations.size();
  for (const auto& i : phase.input_instrs) dests += i.destinations.size();
  pools.destinations.reserve(pools.destinations.size() + dests);
  pools.receivers.reserve(pools.receivers.size() + dests);
}

}  // namespace

PreparedPhase prepare_phase(const program::PhaseInstructions<>& phase, std::size_t block_size, StreamPools& pools) {
  reserve(phase, pools);
  PreparedPhase d;
  for (const auto& list : phase.core_instrs) {
    auto& out = d.core.emplace_back();
    out.reserve(list.size());
    for (const auto& i : list) out.push_back(StoredCore::from(i, pools));
  }
  d.write.assign(phase.write_instrs.begin(), phase.write_instrs.end());
  // Every transfer's block must hold whole values before the phase starts.
  for (const auto& io : phase.io_instrs) precision::num_memory_elements_to_num_elements(io.slice.precision, block_size);
  d.io = phase.io_instrs;
  // Input and output reads go into the pools after all core instructions.
  for (const auto& i : phase.input_instrs) d.input.push_back(StoredInput::from(i, pools));
  for (const auto& o : phase.output_instrs) d.output.push_back(StoredOutput::from(o, pools));
  d.output_write = phase.output_write_instrs;
  return d;
}

}  // namespace quarn2_compiler_core::hw::vm
