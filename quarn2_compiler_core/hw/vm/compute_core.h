// A compute core: decides each cycle whether its next instruction may issue
// (the waits), executes it on its data path and sends the result through a
// pipeline with the accelerator's latencies, then out to the network and/or
// back into its own tensor RAM. The data path is the same in every mode; the
// no-compute mode runs it on blocks that carry lengths and kinds only.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/hw/core/core.h"
#include "quarn2_compiler_core/hw/vm/block.h"
#include "quarn2_compiler_core/hw/vm/buffer.h"
#include "quarn2_compiler_core/hw/vm/mode.h"
#include "quarn2_compiler_core/hw/vm/slice_unit.h"
#include "quarn2_compiler_core/hw/vm/stream.h"
#include "quarn2_compiler_core/hw/vm/tensor_ram.h"
#include "quarn2_compiler_core/hw/vm/weight_store.h"
#include "quarn2_compiler_core/hw/vm/write_unit.h"

namespace quarn2_compiler_core::hw::vm {

enum class DelayKind : std::uint8_t { MatrixVector = 0, Elementwise = 1, Maximum = 2 };

// Latency of the compute pipeline in cycles.
std::uint64_t core_delay(const config::HwConfig& config, DelayKind kind);

[[noreturn]] void garbage_output();

// One accumulator of the engine: `block_size` values in a computing mode, the
// length only in the no-compute mode.
template <class M>
struct AccumBlock {
  Elems<typename M::AccumElement> values;
};

// The accumulator store of a core: `depth` accumulators, of which only those
// up to the highest one a program touches are materialised. Its room is
// reserved at once, so taking a new accumulator in the cycle loop neither
// allocates nor moves the others.
template <class M>
class AccumStore {
 public:
  AccumStore(std::size_t depth, AccumBlock<M> fill) : depth_(depth), fill_(std::move(fill)) { blocks_.reserve(depth); }

  std::size_t size() const { return depth_; }
  AccumBlock<M>& at(std::size_t i) {
    if (i >= depth_) [[unlikely]]
      base::index_out_of_bounds(i, depth_);
    if (i >= blocks_.size()) [[unlikely]]
      blocks_.resize(i + 1, fill_);
    return blocks_[i];
  }
  const AccumBlock<M>& operator[](std::size_t i) const { return i < blocks_.size() ? blocks_[i] : fill_; }

 private:
  std::size_t depth_;
  AccumBlock<M> fill_;  // what an accumulator holds before its first use
  std::vector<AccumBlock<M>> blocks_;
};

// A fixed-length window over the last N cycles: one entry pushed at the back
// and one removed from the front per cycle, with the count of set entries
// kept so that "any" is answered without a scan.
template <class T, std::size_t N>
class Window {
 public:
  void push(T v) {
    // A window of unset entries stays the same when another unset entry
    // comes in, wherever its head is.
    if (set_ == 0 && v == T{}) return;
    if (slots_[head_] != T{}) --set_;
    slots_[head_] = v;
    if (v != T{}) ++set_;
    if (++head_ == N) head_ = 0;
  }
  bool any() const { return set_ != 0; }
  bool contains(const T& v) const {
    if (set_ == 0) return false;
    for (const T& s : slots_)
      if (s == v) return true;
    return false;
  }

 private:
  std::array<T, N> slots_{};
  std::size_t head_ = 0;  // oldest entry
  std::size_t set_ = 0;
};

template <class M>
class CoreState {
 public:
  using E = typename M::TensorElement;
  using C = typename M::ComputeElement;
  using A = typename M::AccumElement;
  using W = typename M::WeightElement;
  using StaticCore = core::Core<instr::TensorIndex, W>;
  using Broadcast = OutputBroadcast<E>;

  // A core on the machine's `clock`, which outlives it.
  CoreState(const buffer::Clock& clock, std::size_t core_index, const config::HwConfig& hw,
            std::map<std::size_t, core::TensorDescriptor> descriptors, const StaticCore& static_core,
            std::uint64_t write_queue_capacity, std::uint64_t output_buffer_capacity)
      : CoreState(clock, core_index, hw, std::move(descriptors), static_core, static_core.weight_blocks,
                  write_queue_capacity, output_buffer_capacity) {}
  // As above, the weight store starting from `weight_blocks` instead of a
  // copy of the static core's: a machine that reads its static cores' weights
  // only here hands them over, and a run copies no store.
  CoreState(const buffer::Clock& clock, std::size_t core_index, const config::HwConfig& hw,
            std::map<std::size_t, core::TensorDescriptor> descriptors, const StaticCore& static_core,
            std::vector<core::WeightBlockType<W>> weight_blocks, std::uint64_t write_queue_capacity,
            std::uint64_t output_buffer_capacity)
      : core_index(core_index),
        config(hw),
        tensor_ram(hw, std::move(descriptors)),
        weights(std::move(weight_blocks)),
        identity_block(typename core::WeightBlockType<W>::Bf16{M::identity_block(hw.block_size)}),
        accumulators(hw.accum_store_depth,
                     AccumBlock<M>{Elems<A>::filled(hw.block_size, static_cast<A>(M::ACCUM_FILL))}),
        cell_states(hw.cell_state_depth, hw.block_size / 4, static_cast<C>(M::ACCUM_FILL)),
        lstm_output(Elems<C>::filled(hw.block_size, C{})),
        half_register(Elems<E>::filled(hw.block_size / 2, E{})),
        slice_unit(hw.block_size),
        write_unit(clock, hw.num_cores, write_queue_capacity, hw.block_size),
        send_queue(clock, output_buffer_capacity),
        identity_prepared_(WeightStore<M>::prepare(identity_block, false)) {
    // The latencies depend on the configuration only; a configuration they
    // refuse stops the run when the first result needs one.
    if (hw.block_size < 16 || std::has_single_bit(hw.block_size))
      delays_ = {core_delay(hw, DelayKind::MatrixVector), core_delay(hw, DelayKind::Elementwise),
                 core_delay(hw, DelayKind::Maximum)};
    if (static_core.accum_blocks.size() > accumulators.size()) [[unlikely]]
      base::stopf("{} static accumulator blocks exceed the accumulator store of {}", static_core.accum_blocks.size(),
                  accumulators.size());
    for (std::size_t j = 0; j < static_core.accum_blocks.size(); ++j) {
      const core::AccumBlock& s = static_core.accum_blocks[j];
      if constexpr (M::computes) {
        if (s.is_zeros()) accumulators.at(j).values = Elems<A>::filled(s.len(), A{});
        else accumulators.at(j).values = Elems<A>::from(s.to_array().data());
      } else {
        accumulators.at(j).values = Elems<A>::filled(s.len());
      }
    }
  }

  // Issues the next instruction if every wait is over; returns its sync flags.
  template <class S>
  SyncFlags run_instr(S& instrs, const StaticCore& core) {
    return run_instr(instrs, core, send_queue.cycle());
  }
  // The same in the cycle `now`, the clock's.
  template <class S>
  SyncFlags run_instr(S& instrs, const StaticCore& core, buffer::Clock now) {
    busy = false;
    const CorePiece* p = instrs.peek();
    const bool issue = p && can_issue(*p);
    const bool mxv = issue && p->op == OpKind::MatrixVector;
    // The matrix-vector state moves on every cycle; while it is idle and no
    // matrix-vector step issues, moving it on changes nothing.
    if (mxv_state_ || mxv) {
      if (mxv_state_) busy = true;
      last_accumulate_into = mxv ? p->accumulate_into : std::nullopt;
      cell_state_pipeline.push(mxv && p->lstm ? p->lstm->cell_state + 1 : 0);
      lstm_pipeline.push(mxv && p->lstm.has_value());
      mxv_state_ = last_accumulate_into || cell_state_pipeline.any() || lstm_pipeline.any();
    }
    if (!issue) return {};

    const CorePiece& piece = *p;  // taken off the stream once it is no longer read
    busy = true;
    if (!piece.destinations.empty()) send_queue.take_seen_credit();  // see can_issue
    DynBlockData<E> result = execute(piece, core);
    if (piece.outputs()) {
      base::assert_eq(piece.out_tag_len, std::uint32_t{1}, "a one-block instruction has one output tag entry");
      if (!delays_) [[unlikely]]
        core_delay(config, DelayKind::Maximum);
      // Read in place: a copy of the array through the stack costs a stall
      // on every issue.
      const std::array<std::uint64_t, 3>& delays = *delays_;
      const std::uint64_t max_delay = delays[2];
      const std::uint64_t min_delay = piece.op != OpKind::MatrixVector ? delays[1] : piece.lstm ? max_delay : delays[0];
      Broadcast& b = send_queue.enter(min_delay, max_delay, now);
      b.block.tag = piece.out_tag;
      b.block.data = std::move(result);
      b.writeback = piece.write_back ? std::optional<std::size_t>(piece.write_back_tensor) : std::nullopt;
      b.destinations = piece.destinations;
    }
    if (piece.wait_sync) {
      base::check(sync_count > 0, "CoreState sync_count underflow");
      --sync_count;
    }
    const SyncFlags flags{piece.send_sync, piece.wait_sync};
    instrs.take();
    return flags;
  }

  // Moves at most one finished result out of the pipeline: back into the
  // core's own tensor RAM and on to the send queue. A result must leave by
  // the end of its latency window.
  void update_broadcasts() { update_broadcasts(send_queue.cycle()); }
  void update_broadcasts(buffer::Clock now) {
    if (Broadcast* b = send_queue.finished(now)) {
      if (b->writeback) {
        if (!tensor_ram.try_write(*b->writeback, b->block)) [[unlikely]]
          base::stopf("Writeback to self should always succeed, but failed to write to {}", *b->writeback);
      }
      if (!b->destinations.empty()) send_queue.to_queue(now);
      else send_queue.discard(now);
    }
    send_queue.check_deadline(now);
  }

  // Results in flight or work done this cycle (the send queue is the
  // network's to report).
  bool active() const { return busy || send_queue.pipeline_active(); }

  std::size_t core_index;
  config::HwConfig config;
  TensorRam<M> tensor_ram;
  WeightStore<M> weights;
  core::WeightBlockType<W> identity_block;
  AccumStore<M> accumulators;
  FlatRows<C> cell_states;
  Elems<C> lstm_output;
  std::uint64_t lstm_counter = 0;
  std::array<mode::FlagSet, 16> equal_flags{};  // per block position
  std::array<mode::FlagSet, 16> sign_flags{};
  Elems<E> half_register;
  SliceUnit<M> slice_unit;
  WriteUnit<M> write_unit;
  // The compute pipeline and the send queue it empties into.
  buffer::PipelineQueue<Broadcast> send_queue;
  std::optional<std::size_t> last_accumulate_into;
  // Cell state (plus one; 0 for none) of the LSTM step issued in each of the
  // last 12 cycles.
  Window<std::size_t, 12> cell_state_pipeline;
  // Whether an LSTM step issued in each of the last 14 cycles.
  Window<bool, 14> lstm_pipeline;
  std::uint32_t sync_count = 0;  // tokens granted by the write unit
  bool busy = false;  // worked or waited on its own pipelines this cycle

 private:
  // Finds the piece's reads on the way (`found_`, `found2_`).
  bool can_issue(const CorePiece& p) {
    if (!tensor_ram.find(p.input, found_)) return false;
    if (p.op == OpKind::Pointwise && !tensor_ram.find(p.read2, found2_)) return false;
    if (p.op == OpKind::MatrixVector) {
      if (config.fabric != config::Fabric::Versal && p.accumulate_with && last_accumulate_into == p.accumulate_with)
        return false;
      if (p.lstm && cell_state_pipeline.contains(p.lstm->cell_state + 1)) return false;
    }
    const bool lstm_step = p.op == OpKind::MatrixVector && p.lstm;
    if (!lstm_step && lstm_pipeline.any() && !p.destinations.empty()) return false;
    if (!p.destinations.empty() && send_queue.credits() == 0) return false;
    if (p.wait_sync && sync_count == 0) return false;
    return true;
  }

  // A read that returned no block may only feed an instruction that outputs
  // nothing; it then computes on zeros.
  const DynBlockData<E>& operand(const DynBlockData<E>* data, const CorePiece& p) const {
    if (data) [[likely]]
      return *data;
    if (p.outputs()) garbage_output();
    return tensor_ram.zeros();
  }

  DynBlockData<E> execute(const CorePiece& p, const StaticCore& core) {
    const bool single = p.single_result;
    // Every case returns its block as a new value, so it is built in place.
    DynBlockData<E> block = [&]() -> DynBlockData<E> {
      switch (p.op) {
        case OpKind::MatrixVector: return matrix_vector(p, core);
        case OpKind::Pointwise: return pointwise(p, core);
        case OpKind::Slice: {
          const auto expected =
              p.single_precision ? precision::ActivationPrecision::F32 : precision::ActivationPrecision::Bf16;
          const auto& in = operand(tensor_ram.take_checked(p.input, found_, expected), p);
          return {in.kind, slice_unit.execute(p.slice, p.slice_plain, in.words)};
        }
        case OpKind::SingleToHalf: {
          const auto& in =
              operand(tensor_ram.take_checked(p.input, found_, precision::ActivationPrecision::F32), p);
          return {BlockKind::Half, M::single_to_half_unit(config.fabric, p.half_flag, half_register, in.words)};
        }
        default: {
          const auto& in =
              operand(tensor_ram.take_checked(p.input, found_, precision::ActivationPrecision::Bf16), p);
          return {BlockKind::Single, M::half_to_single_unit(config.fabric, p.half_flag, in.words)};
        }
      }
    }();
    const core::ClampConfig& clamp = p.clamp_known ? core.clamps[p.clamp] : base::at(core.clamps, p.clamp);
    M::clamp_unit(config.fabric, clamp, block, single);
    if constexpr (M::computes)
      for (std::size_t i = p.valid_elements; i < block.words.size(); ++i) block.words[i] = E{};
    block.kind = single ? BlockKind::Single : BlockKind::Half;
    return block;
  }

  DynBlockData<E> matrix_vector(const CorePiece& p, const StaticCore& core) {
    const DynBlockData<E>& in =
        operand(tensor_ram.take_checked(p.input, found_, precision::ActivationPrecision::Bf16), p);
    const core::WeightBlockType<W>& entry = p.identity_weights ? identity_block : weights.at(p.weight_block);
    const auto* bf16 = entry.bf16();
    const auto* fp8 = entry.e4m3();
    // The matrix used: the bf16 block, or the FP8 block's second matrix when
    // asked for and its first otherwise.
    const bool second = fp8 && p.fp8_second;
    const typename M::PreparedWeights& matrix =
        p.identity_weights ? identity_prepared_ : weights.prepared(p.weight_block, second);
    const std::size_t rows = matrix.rows();
    Elems<A> start = p.accumulate_with ? accumulators.at(*p.accumulate_with).values : Elems<A>::filled(rows, A{});
    base::check(!(bf16 && p.fp8_mode), "bf16 weights should not be read with fp8_mode set");
    base::check(!(fp8 && !p.fp8_mode), "fp8 weights should be read with fp8_mode set");
    if constexpr (M::computes) {
      if (in.kind == BlockKind::Single) [[unlikely]]
        base::stop("internal error: entered unreachable code: should be caught by checked read");
    }
    auto values = M::half_precision_tensor_data_to_compute_elements(in.words);
    Elems<A>* dest;
    if (p.accumulate_into) {
      dest = &accumulators.at(*p.accumulate_into).values;
    } else {
      if (rows > 64) [[unlikely]]
        base::index_out_of_bounds(rows, 64);
      scratch_ = Elems<A>::filled(rows, A{});
      dest = &scratch_;
    }
    base::assert_eq(dest->size(), rows, "accumulator length differs from the weight block's rows");
    auto result = M::mxv_unit(config.fabric, matrix, std::move(start), *dest, values);
    if (p.lstm) lstm_step(p, core, result);
    return {BlockKind::Half, M::compute_elements_to_half_precision_tensor_data(std::move(result))};
  }

  void lstm_step(const CorePiece& p, const StaticCore& core, Elems<C>& values) {
    const LstmPiece& l = *p.lstm;
    const core::ClampConfig& clamp = base::at(core.clamps, p.clamp);
    if constexpr (M::computes) {
      const float inf = std::numeric_limits<float>::infinity();
      base::check(clamp.min == -inf && clamp.max == inf, "LSTM bypasses the clamp unit, so make sure the clamp is a no-op");
    }
    if (l.cell_state >= cell_states.rows()) [[unlikely]]
      base::index_out_of_bounds(l.cell_state, cell_states.rows());
    base::assert_eq(values.size() % 4, std::size_t{0}, "LSTM gate values come in groups of four");
    const std::size_t groups = values.size() / 4;
    const std::size_t bs = config.block_size;
    const std::size_t first = (lstm_counter * bs) / 4;
    if (groups > cell_states.width()) [[unlikely]]
      base::index_out_of_bounds(cell_states.width(), cell_states.width());
    if (groups > 0 && first + groups - 1 >= bs) [[unlikely]]
      base::index_out_of_bounds(first + groups - 1, bs);
    if constexpr (M::computes) {
      auto cell = cell_states.row(l.cell_state);
      if (l.reset_cell_state)
        for (auto& c : cell) c = C{};
      for (std::size_t k = 0; k < groups; ++k)
        lstm_output[first + k] = M::lstm_unit(config.fabric, l.load_cell_state, cell[k], values[4 * k],
                                              values[4 * k + 1], values[4 * k + 3], values[4 * k + 2]);
    }
    if (l.output) {
      values = lstm_output;
      lstm_output = Elems<C>::filled(bs, C{});
      lstm_counter = 0;
    } else {
      base::check(p.destinations.empty(), "LSTM output is set, so we should have no destinations");
      ++lstm_counter;
      base::check(lstm_counter < 4, "LSTM counter shouldn't exceed 3 because every fourth instruction should have output set");
    }
  }

  DynBlockData<E> pointwise(const CorePiece& p, const StaticCore& core) {
    if (!p.input.zeros && !p.read2.zeros && p.input.tensor_id == p.read2.tensor_id && p.input.advances() &&
        p.read2.advances()) [[unlikely]]
      base::stop(
          "assertion failed: !(instr.input.tensor_id() == read_instr2.tensor_id() && instr.input.advances()\n"
          "            && read_instr2.advances())");
    const DynBlockData<E>& a = operand(tensor_ram.take(p.input, found_), p);
    const DynBlockData<E>& b = operand(tensor_ram.take(p.read2, found2_), p);
    tensor_ram.release(p.input, found_);
    tensor_ram.release(p.read2, found2_);
    if (p.position >= 16) [[unlikely]]
      base::index_out_of_bounds(p.position, 16);
    return M::pointwise_unit(config.fabric, p.pointwise_op, a, b, equal_flags[p.position],
                             sign_flags[p.position], p.single_precision, core.paf_configs);
  }

  // Whether the matrix-vector state above is not idle: an accumulator
  // written in the last cycle or a step in one of the two windows. It
  // changes only where the state moves.
  bool mxv_state_ = false;
  typename M::PreparedWeights identity_prepared_;  // identity_block laid out
  Elems<A> scratch_;  // sums of a product that no accumulator receives
  // Where the reads of the piece that may issue this cycle find their rows.
  typename TensorRam<M>::Found found_, found2_;
  // MatrixVector, Elementwise and Maximum latencies.
  std::optional<std::array<std::uint64_t, 3>> delays_;
};

}  // namespace quarn2_compiler_core::hw::vm
