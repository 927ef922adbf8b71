// Taking the first blocks off an instruction (popping), cutting instructions
// into pieces of n blocks, and merging runs of instructions that continue
// each other. A piece must behave on the machine exactly like the blocks it
// was cut from; the remainder moves its addresses, offsets and flags on.
#pragma once

#include <concepts>
#include <optional>
#include <vector>

#include "quarn2_compiler_core/hw/instr/instr.h"

namespace quarn2_compiler_core::hw::instr {

// An instruction can be cut when two things hold. pop hands out its first n blocks, or nothing
// once it is empty. The rvalue split_by_block cuts up the whole instruction.
template <class I>
concept PopInstr = requires(I i, std::size_t n) {
  { i.pop(n) } -> std::same_as<std::optional<I>>;
  { std::move(i).split_by_block(n) } -> std::same_as<std::vector<I>>;
};

namespace detail {
[[noreturn]] void pop_size_zero();

template <class I>
std::vector<I> split_by_block(I&& instr, std::size_t n) {
  // Zero is checked before looping so that it stops even on an empty instruction. Pops then run
  // until one returns nothing: length 5 in blocks of 2 gives pieces of 2, 2 and 1.
  if (n == 0) pop_size_zero();
  std::vector<I> pieces;
  while (auto piece = instr.pop(n)) pieces.push_back(std::move(*piece));
  return pieces;
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Reads

template <class T>
InputRead<T> InputRead<T>::pop(std::size_t n, std::size_t other_advance) {
  // A zeros read splits into zeros. A tensor read splits its tag and read mode, and the piece
  // keeps the id, the increment flag and the read condition.
  if (!tensor_) return Zeros();
  Tensor& t = *tensor_;
  tag::Tag piece_tag = t.tag.pop(n);
  ReadMode piece_mode = t.read_mode.pop(n, t.incr_read_offset, other_advance);
  return Tensor{t.tensor_id, std::move(piece_tag), piece_mode, t.incr_read_offset, t.read_condition};
}

template <class T>
std::pair<InputRead<T>, InputRead<T>> InputRead<T>::split_into_two(std::size_t n) const {
  // The copy is popped, so first holds n blocks and rest holds what follows; the receiver is
  // unchanged.
  InputRead rest = *this;
  InputRead first = rest.pop(n, 0);
  return {std::move(first), std::move(rest)};
}

template <class T>
std::optional<InputRead<T>> InputRead<T>::combine(const InputRead& first, std::size_t n,
                                                  const InputRead& second) {
  if (first.is_zeros() || second.is_zeros()) {
    if (first.is_zeros() && second.is_zeros()) return Zeros();
    return std::nullopt;
  }
  const Tensor& a = *first.tensor_;
  const Tensor& b = *second.tensor_;
  if (!(a.tensor_id == b.tensor_id) || a.incr_read_offset != b.incr_read_offset ||
      a.read_condition != b.read_condition)
    return std::nullopt;
  const bool incr = a.incr_read_offset;
  std::optional<ReadMode> mode;
  // Advancing pairs merge when incrementing and the first covers exactly its n blocks:
  // Advancing{3}, n 3, Advancing{2} gives Advancing{5}. Offsets merge when the second starts n
  // later (incrementing) or at the same place (not). A non-incrementing Offset{0} followed by an
  // advancing read takes the second's mode, the reverse of ReadMode::pop handing out Offset{0}
  // pieces.
  if (const auto* x = a.read_mode.advancing()) {
    if (const auto* y = b.read_mode.advancing(); y && incr && x->advance_amount == n)
      mode = ReadMode::Advancing{n + y->advance_amount};
  } else if (const auto* z = b.read_mode.offset()) {
    const std::size_t x = a.read_mode.offset()->offset;
    if (z->offset == (incr ? x + n : x)) mode = ReadMode::Offset{x};
  } else if (!incr && a.read_mode.offset()->offset == 0) {
    mode = *b.read_mode.advancing();
  }
  if (!mode) return std::nullopt;
  return Tensor{a.tensor_id, tag::Tag::combine(a.tag, b.tag), *mode, incr, a.read_condition};
}

// ---------------------------------------------------------------------------
// Popping

template <class T>
std::optional<CoreInstr<T>> CoreInstr<T>::pop(std::size_t n) {
  // Popping at least the remaining length returns the whole rest, with destinations and write flag
  // dropped when it produces nothing: an LSTM step without output, or a one-block single-to-half
  // with second and flush unset. The receiver is left empty and no longer waits.
  if (len == 0) return std::nullopt;
  if (n >= len) {
    CoreInstr piece = *this;
    const auto* mxv = compute_op.template get_if<compute_op::MxV>();
    const auto* s2h = compute_op.template get_if<compute_op::SingleToHalf>();
    const bool produces_nothing = (mxv && mxv->lstm_inst && !mxv->lstm_inst->output) ||
                                  (s2h && len == 1 && !s2h->second && !s2h->flush);
    if (produces_nothing) {
      piece.destinations.clear();
      piece.write_output = false;
    }
    len = 0;
    wait_sync = false;
    return piece;
  }
  // n of zero reaches here only while blocks remain, and stops.
  if (n == 0) detail::pop_size_zero();

  bool keep = true;
  InputRead<T> piece_input;
  // The visitor takes op by reference, so it builds the piece's op while moving the receiver's op
  // on to the remainder; piece_input and keep are set along the way.
  ComputeOp<T> piece_op = std::visit(
      [&](auto& op) -> ComputeOp<T> {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, compute_op::MxV>) {
          compute_op::MxV piece = op;
          // LSTM state is dropped when output waits for the end; otherwise the piece pops n gates
          // and is kept only if that piece outputs.
          if (output_at_end || !op.lstm_inst) {
            piece.lstm_inst.reset();
          } else {
            piece.lstm_inst = op.lstm_inst->pop(n);
            keep = piece.lstm_inst->output;
          }
          std::size_t w = 0;
          // In fp8 mode two blocks share a weight line: from an even start, 3 blocks advance 1
          // line and leave it odd; from an odd start, 3 blocks advance 2 and leave it even.
          if (op.incr_weight_addr) w = !op.fp8_mode ? n : (op.fp8_odd ? (n + 1) / 2 : n / 2);
          op.weight_addr += w;
          if (op.fp8_mode && op.incr_weight_addr && n % 2 == 1) op.fp8_odd = !op.fp8_odd;
          // Without incrementing, later pieces take accumulate_with from accumulate_into, so they
          // add onto the address the earlier piece accumulated into.
          if (op.incr_accumulate_into) {
            if (op.accumulate_with && op.incr_accumulate_with) op.accumulate_with = *op.accumulate_with + n;
            if (op.accumulate_into) op.accumulate_into = *op.accumulate_into + n;
          } else {
            base::check(!op.incr_accumulate_with, "assertion failed: !*incr_accumulate_with");
            op.accumulate_with = op.accumulate_into;
          }
          piece_input = input.pop(n, 0);
          return piece;
        } else if constexpr (std::is_same_v<Op, compute_op::Pointwise<T>>) {
          // This is how far the other operand's incrementing advancing read moves within this
          // piece, capped at n. When both operands read one tensor, the first is popped against
          // the unpopped second, and the second against the first's piece.
          auto advance_of = [&](const InputRead<T>& r) -> std::size_t {
            const auto* t = r.tensor();
            if (!t || !t->incr_read_offset) return 0;
            const auto* a = t->read_mode.advancing();
            return a ? std::min<std::size_t>(n, a->advance_amount) : 0;
          };
          InputRead<T> piece_second;
          if (input.is_zeros() || op.second_input.is_zeros() || !(input.tensor_id() == op.second_input.tensor_id())) {
            piece_input = input.pop(n, 0);
            piece_second = op.second_input.pop(n, 0);
          } else {
            piece_input = input.pop(n, advance_of(op.second_input));
            piece_second = op.second_input.pop(n, advance_of(piece_input));
          }
          return compute_op::Pointwise<T>{std::move(piece_second), op.op, op.single};
        } else if constexpr (std::is_same_v<Op, compute_op::Slice>) {
          piece_input = input.pop(n, 0);
          return op;
        } else if constexpr (std::is_same_v<Op, compute_op::SingleToHalf>) {
          // A piece never flushes and starts on the current half. An odd n flips the half for the
          // rest, and a one-block piece with second unset produces nothing, so it is not kept.
          compute_op::SingleToHalf piece{op.second, false};
          if (n % 2 == 1) op.second = !op.second;
          piece_input = input.pop(n, 0);
          keep = n != 1 || piece.second;
          return piece;
        } else {
          static_assert(std::is_same_v<Op, compute_op::HalfToSingle>);
          compute_op::HalfToSingle piece{op.upper};
          // Input blocks whose upper half falls into the piece; each is
          // consumed by the read of its upper half.
          const std::size_t r = op.upper ? (n + 1) / 2 : n / 2;
          if (n % 2 == 1) op.upper = !op.upper;
          // Starting on an upper half, 3 blocks consume 2 input blocks; starting on a lower half
          // they consume 1; a lone lower block consumes none.
          if (r > 0) {
            piece_input = input.pop(r, 0);
            if (auto* t = input.tensor_mut()) {
              // One read-tag entry per block of the piece.
              tag::Tag more = t->tag.pop(n - r);
              piece_input.tensor_mut()->tag.append(more);
            }
          } else if (auto* t = input.tensor_mut()) {
            // One lower-half block: read the current block without moving on.
            const auto* off = t->read_mode.offset();
            piece_input = typename InputRead<T>::Tensor{
                t->tensor_id, t->tag.pop(1), ReadMode::Offset{off ? std::size_t{off->offset} : 0}, false, t->read_condition};
          } else {
            piece_input = InputRead<T>::Zeros();
          }
          return piece;
        }
      },
      static_cast<ComputeOpVariant<T>&>(compute_op));

  CoreInstr piece;
  piece.len = n;
  piece.input = std::move(piece_input);
  piece.compute_op = std::move(piece_op);
  piece.output_tag = output_tag.pop(n);
  // With output at the end, no partial piece writes; only the final whole-rest pop keeps
  // destinations.
  if (output_at_end) keep = false;
  if (keep) {
    piece.destinations = destinations;
    piece.write_output = write_output;
  }
  piece.clamp = clamp;
  piece.output_tensor_id = output_tensor_id;
  piece.output_at_end = output_at_end;
  // Only the first piece waits, since the receiver's wait_sync is then cleared. Signalling is left
  // to the final whole-rest pop, and partial pieces get output_keep 64, which merge_into requires
  // of the instruction merged into.
  piece.wait_sync = wait_sync;
  piece.signal_sync = false;
  piece.output_keep = 64;
  len -= n;
  wait_sync = false;
  return piece;
}

template <class T>
std::optional<InputInstr<T>> InputInstr<T>::pop(std::size_t n) {
  if (len == 0) return std::nullopt;
  // The rest goes out whole with its flags; partial pieces split read and tag and keep slice,
  // destinations and setup_done.
  if (n >= len) {
    InputInstr piece = *this;
    len = 0;
    return piece;
  }
  if (n == 0) detail::pop_size_zero();
  InputInstr piece{n, read.pop(n, 0), slice, destinations, tag.pop(n), setup_done};
  len -= n;
  return piece;
}

template <class T>
std::optional<OutputInstr<T>> OutputInstr<T>::pop(std::size_t n) {
  if (len == 0) return std::nullopt;
  if (n >= len) {
    OutputInstr piece = *this;
    len = 0;
    return piece;
  }
  if (n == 0) detail::pop_size_zero();
  // A partial piece passes false in the final field, so only the whole-rest pop carries the
  // receiver's value.
  OutputInstr piece{n, read.pop(n, 0), slice, to_host, false};
  len -= n;
  return piece;
}

template <class T>
std::optional<WriteInstr<T>> WriteInstr<T>::pop(std::size_t n) {
  if (len == 0) return std::nullopt;
  if (n == 0) detail::pop_size_zero();
  WriteInstr piece = *this;
  piece.len = std::min<std::size_t>(n, len);
  piece.signal_sync = signal_sync && piece.len == len;
  if (write_weights) {
    if (incr_weight_addr)
      weight_addr += piece.len;
    else
      weight_line = static_cast<std::uint8_t>((weight_line + piece.len) % 256);
  }
  len -= piece.len;
  wait_sync = false;
  return piece;
}

template <class T>
std::vector<CoreInstr<T>> CoreInstr<T>::split_by_block(std::size_t n) && {
  return detail::split_by_block(std::move(*this), n);
}
template <class T>
std::vector<InputInstr<T>> InputInstr<T>::split_by_block(std::size_t n) && {
  return detail::split_by_block(std::move(*this), n);
}
template <class T>
std::vector<OutputInstr<T>> OutputInstr<T>::split_by_block(std::size_t n) && {
  return detail::split_by_block(std::move(*this), n);
}
template <class T>
std::vector<WriteInstr<T>> WriteInstr<T>::split_by_block(std::size_t n) && {
  return detail::split_by_block(std::move(*this), n);
}

// ---------------------------------------------------------------------------
// Combining

// Merges `next` into `current` when one instruction can do the work of both;
// false (and both unchanged) otherwise.
template <class T>
bool merge_into(CoreInstr<T>& c, const CoreInstr<T>& x) {
  using Pointwise = compute_op::Pointwise<T>;
  using Slice = compute_op::Slice;
  // Ops merge only as two pointwise ops with equal kind and zero second inputs, or as two equal
  // non-broadcast slices. Outputs must match, the first must not signal and the next must not
  // wait, so no sync point falls inside. The inputs must continue each other, and the result takes
  // the next one's signal and output_keep.
  bool ops_merge = false;
  if (const auto* p = c.compute_op.template get_if<Pointwise>()) {
    const auto* q = x.compute_op.template get_if<Pointwise>();
    ops_merge = q && p->second_input.is_zeros() && q->second_input.is_zeros() && p->op == q->op &&
                p->single == q->single;
  } else if (const auto* s = c.compute_op.template get_if<Slice>()) {
    const auto* t = x.compute_op.template get_if<Slice>();
    ops_merge = t && s->slice == t->slice && !s->slice.broadcast;
  }
  if (!ops_merge) return false;
  if (c.clamp != x.clamp || !(c.output_tensor_id == x.output_tensor_id) || c.write_output != x.write_output ||
      c.destinations != x.destinations)
    return false;
  if (c.output_keep != 64 || c.output_at_end || x.output_at_end || c.signal_sync || x.wait_sync) return false;
  auto input = InputRead<T>::combine(c.input, c.len, x.input);
  if (!input) return false;
  c.len += x.len;
  c.input = std::move(*input);
  c.output_tag = tag::Tag::combine(c.output_tag, x.output_tag);
  c.signal_sync = x.signal_sync;
  c.output_keep = x.output_keep;
  return true;
}

template <class T>
bool merge_into(InputInstr<T>& c, const InputInstr<T>& x) {
  // A broadcast reads one block, as a compute core's does.
  if (!(c.slice == x.slice) || c.slice.broadcast || c.setup_done || x.setup_done || c.destinations != x.destinations)
    return false;
  auto read = InputRead<T>::combine(c.read, c.len, x.read);
  if (!read) return false;
  c.len += x.len;
  c.read = std::move(*read);
  c.tag = tag::Tag::combine(c.tag, x.tag);
  // setup_done on either side blocks merging, so the result never has it set.
  c.setup_done = false;
  return true;
}

template <class T>
bool merge_into(OutputInstr<T>& c, const OutputInstr<T>& x) {
  // An instruction already marked last takes nothing after it; the merged one inherits the next's
  // last flag.
  if (!(c.slice == x.slice) || c.to_host != x.to_host || c.last) return false;
  auto read = InputRead<T>::combine(c.read, c.len, x.read);
  if (!read) return false;
  c.len += x.len;
  c.read = std::move(*read);
  c.last = x.last;
  return true;
}

template <class T>
bool merge_into(WriteInstr<T>& c, const WriteInstr<T>& x) {
  if (!(c.from == x.from) || c.write_tensor != x.write_tensor || (c.write_tensor && !(c.tensor_id == x.tensor_id)) ||
      c.write_weights != x.write_weights || c.signal_sync || x.wait_sync)
    return false;
  if (c.write_weights) {
    if (c.line_is_row != x.line_is_row || c.incr_weight_addr != x.incr_weight_addr) return false;
    const bool continues =
        c.incr_weight_addr
            ? x.weight_addr == c.weight_addr + c.len && x.weight_line == c.weight_line
            : x.weight_line == (c.weight_line + c.len) % 256 && x.weight_addr == c.weight_addr;
    if (!continues) return false;
  }
  c.len += x.len;
  c.signal_sync = x.signal_sync;
  return true;
}

// Merges every run of instructions that continue each other, front to back.
template <class I>
void combine_instrs_mut(std::vector<I>& instrs) {
  // Each instruction is tried against the last kept one, so a whole run folds into its first
  // instruction; the vector is then replaced by the kept instructions, in order.
  if (instrs.empty()) return;
  std::vector<I> out;
  out.reserve(instrs.size());
  out.push_back(std::move(instrs.front()));
  for (std::size_t i = 1; i < instrs.size(); ++i)
    if (!merge_into(out.back(), instrs[i])) out.push_back(std::move(instrs[i]));
  instrs = std::move(out);
}

}  // namespace quarn2_compiler_core::hw::instr
