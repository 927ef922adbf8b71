// The input core, through which host data enters the machine and is sent on
// to the cores, and the output core, which receives results, reads them from
// its own tensor RAM and hands them toward the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "base/stop.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/hw/core/core.h"
#include "quarn2_compiler_core/hw/vm/block.h"
#include "quarn2_compiler_core/hw/vm/buffer.h"
#include "quarn2_compiler_core/hw/vm/compute_core.h"
#include "quarn2_compiler_core/hw/vm/slice_unit.h"
#include "quarn2_compiler_core/hw/vm/stream.h"
#include "quarn2_compiler_core/hw/vm/tensor_ram.h"
#include "quarn2_compiler_core/hw/vm/write_unit.h"

namespace quarn2_compiler_core::hw::vm {

// Cycles from an input-core instruction's issue to its send queue.
inline constexpr std::uint64_t INPUT_CORE_LATENCY = 10;
// Cycles from an output-core instruction's issue to the host queue.
inline constexpr std::uint64_t OUTPUT_CORE_LATENCY = 9;

template <class M>
class InputCoreState {
 public:
  using E = typename M::TensorElement;
  using Broadcast = OutputBroadcast<E>;

  // Tensor 0 covers the whole tensor RAM as one region.
  InputCoreState(const buffer::Clock& clock, const config::HwConfig& hw, std::uint64_t output_buffer_capacity)
      : tensor_ram(hw, {{0, core::TensorDescriptor{0, static_cast<std::uint16_t>(hw.tensor_ram_depth), 3}}}),
        send_queue(clock, output_buffer_capacity),
        slice_unit(hw.block_size),
        block_size(hw.block_size) {}

  template <class S>
  void run_instr(S& instrs) {
    run_instr(instrs, send_queue.cycle());
  }
  // The same in the cycle `now`, the clock's.
  template <class S>
  void run_instr(S& instrs, buffer::Clock now) {
    progressed = false;
    const InputPiece* p = instrs.peek();
    if (!p) return;
    typename TensorRam<M>::Found found;
    if (send_queue.credits() == 0 || !tensor_ram.find(p->input, found)) return;
    const InputPiece& piece = *p;  // taken off the stream once it is no longer read
    base::assert_eq(piece.num_blocks, std::size_t{1}, "an input-core piece covers one block");
    if (piece.setup_done) {
      base::check(piece.input.zeros, "assertion failed: matches!(input, InputRead::Zeros)");
      base::check(piece.destinations.empty(), "assertion failed: destinations.is_empty()");
      base::check(!input_from_host, "assertion failed: !self.input_from_host");
      input_from_host = true;
    }
    const DynBlockData<E>* data = tensor_ram.take(piece.input, found);
    tensor_ram.release(piece.input, found);
    if (!data) {
      if (!piece.destinations.empty()) garbage_output();
      data = &tensor_ram.zeros();
    }
    base::assert_eq(data->words.size(), block_size, "an input-core read returns one block");
    Elems<E> sliced = slice_unit.execute(piece.slice, piece.slice_plain, data->words);
    base::assert_eq(piece.out_tag_len, std::uint32_t{1}, "a one-block instruction has one output tag entry");
    progressed = true;
    send_queue.take_seen_credit();
    send_queue.enter(INPUT_CORE_LATENCY, INPUT_CORE_LATENCY, now) =
        Broadcast{Block<E>{piece.out_tag, DynBlockData<E>{BlockKind::Untyped, std::move(sliced)}}, std::nullopt,
                  piece.destinations};
    instrs.take();
  }

  void update_broadcasts() { update_broadcasts(send_queue.cycle()); }
  void update_broadcasts(buffer::Clock now) {
    if (send_queue.finished(now)) send_queue.to_queue(now);
    send_queue.check_deadline(now);
  }

  bool active() const { return progressed || send_queue.active() || send_queue.pipeline_active(); }

  TensorRam<M> tensor_ram;
  // The core's pipeline and the send queue it empties into.
  buffer::PipelineQueue<Broadcast> send_queue;
  SliceUnit<M> slice_unit;
  std::size_t block_size;
  bool progressed = false;
  bool input_from_host = false;
};

template <class M>
class OutputCoreState {
 public:
  using E = typename M::TensorElement;

  OutputCoreState(const buffer::Clock& clock, const config::HwConfig& hw,
                  std::map<std::size_t, core::TensorDescriptor> descriptors, std::uint64_t write_queue_capacity,
                  std::uint64_t output_buffer_capacity)
      : tensor_ram(hw, std::move(descriptors)),
        host_queue(clock, output_buffer_capacity),
        slice_unit(hw.block_size),
        write_unit(clock, hw.num_cores, write_queue_capacity, hw.block_size),
        block_size(hw.block_size) {}

  template <class S>
  void run_instr(S& instrs) {
    run_instr(instrs, host_queue.cycle());
  }
  // The same in the cycle `now`, the clock's.
  template <class S>
  void run_instr(S& instrs, buffer::Clock now) {
    progressed = false;
    const OutputPiece* p = instrs.peek();
    if (!p) return;
    typename TensorRam<M>::Found found;
    if (!tensor_ram.find(p->input, found) || (p->send_to_host && host_queue.credits() == 0)) return;
    const OutputPiece& piece = *p;  // taken off the stream once it is no longer read
    base::assert_eq(piece.num_blocks, std::size_t{1}, "an output-core piece covers one block");
    progressed = true;
    const DynBlockData<E>* data = tensor_ram.take(piece.input, found);
    tensor_ram.release(piece.input, found);
    if (!data) {
      if (piece.send_to_host) garbage_output();
      data = &tensor_ram.zeros();
    }
    DynBlockData<E> block{data->kind, slice_unit.execute(piece.slice, piece.slice_plain, data->words)};
    if (piece.send_to_host) {
      host_queue.take_seen_credit();
      host_queue.enter(OUTPUT_CORE_LATENCY, OUTPUT_CORE_LATENCY, now) = std::move(block);
    }
    instrs.take();
  }

  void update_broadcasts() { update_broadcasts(host_queue.cycle()); }
  void update_broadcasts(buffer::Clock now) {
    if (host_queue.finished(now)) host_queue.to_queue(now);
    host_queue.check_deadline(now);
  }

  // Asked before the host drains the host queue (see `drop_peeked_late`).
  bool active() const {
    return progressed || host_queue.active() || write_unit.active() || host_queue.pipeline_active();
  }

  TensorRam<M> tensor_ram;
  // The core's pipeline and the host queue it empties into.
  buffer::PipelineQueue<DynBlockData<E>> host_queue;
  SliceUnit<M> slice_unit;
  WriteUnit<M> write_unit;
  std::size_t block_size;
  bool progressed = false;
};

}  // namespace quarn2_compiler_core::hw::vm
