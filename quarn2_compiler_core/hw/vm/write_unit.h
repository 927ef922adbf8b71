// A write unit takes one block per instruction from a source (a block the
// network delivered from the input core or a compute core, or zeros it makes
// itself) and writes it into its owner's tensor RAM, into one row or column
// of a weight-store block, or both. It adds no latency of its own. A compute
// core and its write unit keep each other in order through sync tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/hw/core/core.h"
#include "quarn2_compiler_core/hw/instr/instr.h"
#include "quarn2_compiler_core/hw/vm/block.h"
#include "quarn2_compiler_core/hw/vm/buffer.h"
#include "quarn2_compiler_core/hw/vm/stream.h"
#include "quarn2_compiler_core/hw/vm/tensor_ram.h"
#include "quarn2_compiler_core/hw/vm/weight_store.h"

namespace quarn2_compiler_core::hw::vm {

// The (send_sync, wait_sync) flags of what a unit executed in a cycle, in
// one byte. As two bytes the pair is stored a byte at a time and read back
// as one word, which the processor cannot forward from its pending stores:
// every cycle then waits for the stores to complete.
struct SyncFlags {
  bool send_sync : 1 = false;
  bool wait_sync : 1 = false;
};

// Index of a network location among the receive buffers: the host side
// first, then the compute cores.
inline std::size_t location_slot(const instr::Location& l) { return l.is_host() ? 0 : *l.core() + 1; }

template <class M>
class WriteUnit {
 public:
  using E = typename M::TensorElement;
  using W = typename M::WeightElement;
  using WeightStore = vm::WeightStore<M>;

  // A unit on the machine's `clock`, which outlives it.
  WriteUnit(const buffer::Clock& clock, std::size_t num_cores, std::uint64_t write_queue_capacity,
            std::size_t block_size)
      : clock_(&clock),
        input_buffers_(num_cores + 1, buffer::Buffer<Block<E>>(clock, write_queue_capacity)),
        slots_(num_cores + 1),
        zeros_{std::nullopt, DynBlockData<E>::zeros(block_size)} {}

  // The receive buffer kept for blocks sent by `source`.
  buffer::Buffer<Block<E>>& input_buffer(const instr::Location& source) {
    return input_buffer_at(location_slot(source));
  }
  buffer::Buffer<Block<E>>& input_buffer_at(std::size_t slot) {
    if (slot >= slots_) [[unlikely]]
      base::index_out_of_bounds(slot, slots_);
    return input_buffers_[slot];
  }

  template <class S>
  SyncFlags run_write(S& instrs, TensorRam<M>& ram, WeightStore& weights) {
    return run_write(instrs, ram, weights, *clock_);
  }
  // The same in the cycle `now`, the clock's.
  template <class S>
  SyncFlags run_write(S& instrs, TensorRam<M>& ram, WeightStore& weights, buffer::Clock now) {
    const WritePiece* w = instrs.peek();
    if (!w) return {};
    // A stream of records knows the slot of the record in front; a stream of
    // loose pieces has it found for each piece.
    std::size_t slot;
    if constexpr (requires { instrs.source_slot(); }) slot = instrs.source_slot();
    else slot = write_source_slot(w->from);
    buffer::Buffer<Block<E>>* source = slot != NO_SOURCE ? &input_buffer_at(slot) : nullptr;
    const Block<E>* block = source ? source->peek(now) : nullptr;
    if (source && !block) return {};
    const bool blocked = w->wait_sync && sync_count == 0;
    if (w->write_tensor) {
      const bool writable = ram.can_write(w->tensor_id);
      if (blocked || !writable) return {};
    } else if (blocked) {
      return {};
    }

    if (!source) {
      base::assert_eq(w->len, std::size_t{1}, "a write piece covers one block");
      block = &zeros_;
    }

    if (w->write_tensor) {
      ram.write_writable(w->tensor_id, *block);
      wrote_at_ = now;
    }
    if (w->wait_sync) {
      base::check(sync_count > 0, "WriteUnit sync_count underflow");
      --sync_count;
    }
    if (w->write_weights) write_weights(*w, block->data, weights);
    if (source) source->drop_peeked(now);
    const SyncFlags flags{w->signal_sync, w->wait_sync};
    instrs.take();
    return flags;
  }

  // Whether the unit took part in this cycle: it wrote, or a receive buffer
  // did (see `Buffer::active`).
  bool active() const {
    if (wrote_at_ == *clock_) return true;
    for (const auto& b : input_buffers_)
      if (b.active()) return true;
    return false;
  }

  std::uint32_t sync_count = 0;  // tokens granted by the owning core

 private:
  void write_weights(const WritePiece& w, const DynBlockData<E>& data, WeightStore& weights) {
    base::check(data.kind != BlockKind::Single, "Can't write single precision tensor data to weight store");
    auto& entry = weights.for_writing(w.weight_addr);
    auto* bf16 = std::get_if<typename core::WeightBlockType<W>::Bf16>(&entry.block);
    base::check(bf16 != nullptr, "should not be writing activations to FP8 weights");
    const std::size_t rows = bf16->block.rows();
    const std::size_t cols = bf16->block.cols();
    const std::size_t index = w.weight_line;
    if (index >= (w.line_is_row ? rows : cols)) [[unlikely]]
      base::index_out_of_bounds(index, w.line_is_row ? rows : cols);
    const std::size_t target_len = w.line_is_row ? cols : rows;
    const std::size_t count = data.words.size();
    if (count != target_len && count != 1) [[unlikely]]
      base::stopf("a weight {} of {} values cannot take {} values", w.line_is_row ? "row" : "column", target_len,
                  count);
    if constexpr (M::computes) {
      const auto values = M::half_precision_tensor_data_to_compute_elements(data.words);
      auto cells = bf16->block.make_mut().data_mut();
      for (std::size_t j = 0; j < target_len; ++j) {
        const W v = static_cast<W>(values[count == 1 ? 0 : j]);
        if (w.line_is_row) cells[index * cols + j] = v;
        else cells[j * cols + index] = v;
      }
    }
    wrote_at_ = *clock_;
  }

  const buffer::Clock* clock_;
  std::vector<buffer::Buffer<Block<E>>> input_buffers_;  // host side, then core i at i + 1
  std::size_t slots_;                                     // receive buffers
  Block<E> zeros_;                                        // what a write of zeros writes
  buffer::Clock wrote_at_ = buffer::UNBOUNDED;  // the last cycle in which the unit wrote

};

}  // namespace quarn2_compiler_core::hw::vm
