// The virtual machine: the cycle-stepped simulation of one compiled program
// on the accelerator, generic over the numeric mode. A VM is built from a
// program, runs the program's setup phase at once, and then runs one model's
// main phase per inference, cycle by cycle, counting cycles as it goes.
//
// Within one cycle the units act in a fixed order: the on-chip network; the
// host input feed and the move of one host block into the input core; the
// input core; for each compute core in increasing number its write unit, the
// core, the sync grants between them and the core's move of finished results;
// the output core's write unit and the output core; the host output drain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/report.h"
#include "base/stop.h"
#include "quarn2_compiler_core/hw/instr/instr.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate_mode.h"
#include "quarn2_compiler_core/hw/vm/block.h"
#include "quarn2_compiler_core/hw/vm/buffer.h"
#include "quarn2_compiler_core/hw/vm/compute_core.h"
#include "quarn2_compiler_core/hw/vm/cycle_summary.h"
#include "quarn2_compiler_core/hw/vm/f32_mode.h"
#include "quarn2_compiler_core/hw/vm/host_input_queue.h"
#include "quarn2_compiler_core/hw/vm/io_cores.h"
#include "quarn2_compiler_core/hw/vm/mode.h"
#include "quarn2_compiler_core/hw/vm/stream.h"
#include "quarn2_compiler_core/hw/vm/vm_options.h"
#include "quarn2_compiler_core/interrupt.h"
#include "quarn2_compiler_core/program/program.h"

namespace quarn2_compiler_core::hw::vm {

// Cycles a block spends on the on-chip network.
inline constexpr std::uint64_t NETWORK_LATENCY = 12;

// Which phase of the program to run.
struct Phase {
  enum class Kind : std::uint8_t { Setup, Main };
  Kind kind = Kind::Setup;
  std::size_t model = 0;

  static Phase setup() { return {Kind::Setup, 0}; }
  static Phase main(std::size_t model) { return {Kind::Main, model}; }
};

// What stays fixed once a VM is built (the phase streams are cut on first
// use and then kept).
template <mode::Mode M>
struct VMConfig {
  // The program; shared or borrowed, never changed once the VM exists.
  std::shared_ptr<const program::Program<>> program;
  // Per core: its descriptors, accumulators, clamps and tables; its weight
  // blocks have moved into the core's weight store.
  mode::StaticData<typename M::WeightElement> static_data;
  StreamPools pools;  // destination lists and tags of every prepared phase
  PreparedPhase setup_streams;
  std::vector<std::optional<PreparedPhase>> model_streams;  // by model
};

// The streams one cycle step works on.
struct StepStreams {
  std::span<CoreStream> core;
  std::span<WriteStream> write;
  ChunkStream* io;
  InputStream* input;
  OutputStream* output;
  WriteStream* output_write;
};

// Everything that changes from cycle to cycle.
template <mode::Mode M>
struct VMState {
  using E = typename M::TensorElement;
  using IO = mode::DynIO<M>;

  // The clock every unit's buffers read: the number of steps run, counted
  // from the VM's construction. It lives on the heap so that the units'
  // references to it survive moving the state.
  std::unique_ptr<buffer::Clock> clock;
  CycleCounters cycle_counters;
  std::vector<CoreState<M>> cores;
  InputCoreState<M> input_core;
  OutputCoreState<M> output_core;
  HostInputQueue<E> host_input_queue;  // host blocks on their way into the input core
  WeightStore<M> output_core_weights;  // none: always empty
  // The receive buffer kept by receiver r for sender s, at s * (n + 1) + r
  // (senders: the input core, then compute core c at c + 1; receivers: the
  // output core, then compute core c at c + 1); see `link_network`.
  std::vector<buffer::Buffer<Block<E>>*> inboxes;

  // One clock cycle of the whole machine; true when anything did something
  // or still holds something in flight. Once that is known, the units that
  // follow are not asked. Every unit's work is compiled into this one
  // function: a piece cut from a stream is then used where it is made, which
  // takes about a tenth of the instructions of a cycle away.
  // The streams and static data must cover every compute core
  // (`check_covers`, asked once before the steps that use them).
  [[gnu::flatten]] bool run_step(const mode::StaticData<typename M::WeightElement>& static_data, const StepStreams& streams,
                std::span<const IO> inputs, std::span<IO> outputs, const StreamPools& pools) {
    const std::size_t n = cores.size();
    // Every unit works in this cycle, read once for all of them.
    const buffer::Clock now = *clock;
    bool progress = noc_transfer(pools, now);
    progress |= host_input_feed(*streams.io, inputs);
    if (!host_input_queue.empty() && input_core.tensor_ram.try_write(0, host_input_queue.front())) {
      host_input_queue.pop_front();
      cycle_counters.record_input();
      progress = true;
    }
    input_core.run_instr(*streams.input, now);
    input_core.update_broadcasts(now);
    progress = progress || input_core.active();

    // Walked by pointer: the four arrays' element sizes are not powers of
    // two, so indexing them multiplies on every use.
    WriteStream* write_stream = streams.write.data();
    CoreStream* core_stream = streams.core.data();
    const auto* statics = static_data.data();
    for (CoreState<M>* core_it = cores.data(), *end = core_it + n; core_it != end;
         ++core_it, ++write_stream, ++core_stream, ++statics) {
      CoreState<M>& core = *core_it;
      const SyncFlags w = core.write_unit.run_write(*write_stream, core.tensor_ram, core.weights, now);
      const SyncFlags r = core.run_instr(*core_stream, *statics, now);
      if (w.send_sync) ++core.sync_count;
      if (r.send_sync) ++core.write_unit.sync_count;
      core.update_broadcasts(now);
      progress = progress || w.send_sync || w.wait_sync || r.send_sync || r.wait_sync || core.active() ||
                 core.write_unit.active();
    }

    output_core.write_unit.run_write(*streams.output_write, output_core.tensor_ram, output_core_weights, now);
    output_core.run_instr(*streams.output, now);
    output_core.update_broadcasts(now);
    progress = progress || output_core.active();

    progress |= host_output_drain(*streams.io, outputs, now);
    ++*clock;
    return progress;
  }

  // Stops unless the streams and the static data cover every compute core
  // and the network reaches every receive buffer; a step relies on both.
  void check_covers(const mode::StaticData<typename M::WeightElement>& static_data,
                    const StepStreams& streams) const {
    const std::size_t n = cores.size();
    if (streams.core.size() < n || streams.write.size() < n || static_data.size() < n) [[unlikely]]
      base::stopf("a phase or the static data covers fewer than the {} compute cores", n);
    base::assert_eq(inboxes.size(), (n + 1) * (n + 1), "the network is linked to every receive buffer");
  }

  // Steps while `live` (a count of streams holding items, see
  // `Stream::count_in`; null for none) is above zero before a step, until a
  // step makes no progress, which runs too (the clock moves on); counts
  // every step that made progress as a cycle. True when a step made none
  // while streams held items. The cycle loop of a run: its state stays at
  // hand from step to step.
  [[gnu::flatten]] bool run_steps(const std::size_t* live, const mode::StaticData<typename M::WeightElement>& static_data,
                                  const StepStreams& streams, std::span<const IO> inputs, std::span<IO> outputs,
                                  const StreamPools& pools) {
    while (!live || *live != 0) {
      if (!run_step(static_data, streams, inputs, outputs, pools)) return live != nullptr;
      ++cycle_counters.cycle;
    }
    return false;
  }

  // Takes at most one broadcast from every sender whose every receiver has
  // room, and delivers it to all of them; true when any broadcast left.
  bool noc_transfer(const StreamPools& pools) { return noc_transfer(pools, *clock); }
  // The same in the cycle `now`, the clock's.
  bool noc_transfer(const StreamPools& pools, buffer::Clock now) {
    const std::size_t n = cores.size();
    bool moved = send_from(input_core.send_queue, 0, pools, n, now);
    for (std::size_t i = 0; i < n; ++i) moved |= send_from(cores[i].send_queue, i + 1, pools, n, now);
    return moved;
  }

  // Points the network at every receive buffer; once the units are in
  // place, before the first cycle.
  void link_network() {
    const std::size_t n = cores.size();
    inboxes.assign((n + 1) * (n + 1), nullptr);
    for (std::size_t s = 0; s <= n; ++s) {
      inboxes[s * (n + 1)] = &output_core.write_unit.input_buffer_at(s);
      for (std::size_t c = 0; c < n; ++c) inboxes[s * (n + 1) + c + 1] = &cores[c].write_unit.input_buffer_at(s);
    }
  }

 private:
  // The receive buffer, among those kept for the sender in `sender_slot`, of
  // the receiver that destination `index` of the pool names; stops for a
  // core beyond the `n` compute cores.
  buffer::Buffer<Block<E>>& inbox(std::size_t sender_slot, const StreamPools& pools, std::size_t index,
                                  std::size_t n) {
    const std::uint32_t r = pools.receivers[index];
    if (r > n) [[unlikely]]
      base::index_out_of_bounds(*pools.destinations[index].core(), n);
    return *inboxes[sender_slot * (n + 1) + r];
  }

  bool send_from(buffer::PipelineQueue<OutputBroadcast<E>>& queue, std::size_t sender_slot, const StreamPools& pools,
                 std::size_t n, buffer::Clock now) {
    if (queue.empty()) return false;
    OutputBroadcast<E>* head = &queue.head_mut();
    const std::size_t count = head->destinations.count;
    const std::size_t first = head->destinations.offset;
    if (count == 1) {
      // The common case: one receiver. Naming a receive buffer activates it,
      // which changes nothing when no block goes in.
      auto& buf = inbox(sender_slot, pools, first, n);
      if (buf.is_full()) return false;
      buf.push(std::move(head->block), NETWORK_LATENCY, now);
      queue.drop_peeked(now);
      return true;
    } else {
      // A list naming a receiver twice needs a place for every copy.
      const instr::Location* dests = pools.destinations.data() + first;
      for (std::size_t k = 0; k < count; ++k) {
        std::uint64_t need = 1;
        for (std::size_t j = 0; j < k; ++j) need += dests[j] == dests[k];
        if (inbox(sender_slot, pools, first + k, n).room() < need) return false;
      }
    }
    for (std::size_t k = 0; k < count; ++k) {
      auto& buf = inbox(sender_slot, pools, first + k, n);
      if (k + 1 == count) buf.push(std::move(head->block), NETWORK_LATENCY, now);
      else buf.push(head->block, NETWORK_LATENCY, now);
    }
    queue.drop_peeked(now);
    return true;
  }

  // Turns an input chunk at the head of the host transfers into a block at
  // the back of the host input queue.
  bool host_input_feed(ChunkStream& io, std::span<const IO> inputs) {
    const Chunk* c = io.peek();
    if (!c || !c->input) return false;
    const bool half = c->precision == precision::ActivationPrecision::Bf16;
    const IO& in = base::at(inputs, c->index);
    const BlockKind kind = half ? BlockKind::Half : BlockKind::Single;
    if (c->start < in.num_elements()) {
      base::assert_eq(in.precision(), c->precision, "host input precision differs from its transfer");
      base::check(c->end <= in.num_elements() && c->end - c->start <= c->length, "host input chunk out of range");
    }
    if (c->start >= in.num_elements() || c->start == c->end) {
      // Only zeros: held as a count while the queue cannot drain.
      host_input_queue.push_zeros(kind, half ? c->length : 2 * c->length);
    } else {
      DynBlockData<E> data;
      data.kind = kind;
      if (half) {
        data.words = M::half_precision_io_to_tensor_data(chunk_values(in.half_array(), *c));
      } else {
        data.words = M::single_precision_io_to_tensor_data(chunk_values(in.single_array(), *c));
      }
      host_input_queue.push_back(Block<E>{std::nullopt, std::move(data)});
    }
    io.take();
    return true;
  }

  // The chunk's values followed by zeros up to its length.
  template <class V>
  static Elems<V> chunk_values(const nd::Array<V>& array, const Chunk& c) {
    Elems<V> values = Elems<V>::filled(c.length, V{});
    if constexpr (!std::is_empty_v<V>) {
      const auto src = array.data();
      for (std::size_t i = c.start; i < c.end; ++i) values[i - c.start] = src[i];
    }
    return values;
  }

  // Fills an output chunk at the head of the host transfers from a ready
  // block of the output core's host queue.
  bool host_output_drain(ChunkStream& io, std::span<IO> outputs, buffer::Clock now) {
    const Chunk* c = io.peek();
    if (!c || c->input) return false;
    const DynBlockData<E>* head = output_core.host_queue.peek();
    if (!head) return false;
    const DynBlockData<E>& d = *head;
    if (const auto p = block_precision(d.kind)) base::assert_eq(*p, c->precision, "output block precision");
    IO& out = base::at(outputs, c->index);
    base::assert_eq(out.precision(), c->precision, "host output precision differs from its transfer");
    base::check(c->end <= out.num_elements() && c->end - c->start <= c->length, "host output chunk out of range");
    if (c->precision == precision::ActivationPrecision::Bf16)
      store(M::tensor_data_to_half_precision_io(d.words), out.half_array(), *c);
    else
      store(M::tensor_data_to_single_precision_io(d.words), out.single_array(), *c);
    output_core.host_queue.drop_peeked_late(now);
    io.take();
    cycle_counters.record_output();
    return true;
  }

  template <class V>
  static void store(const Elems<V>& values, nd::Array<V>& array, const Chunk& c) {
    base::assert_eq(values.size(), c.length, "an output block holds its chunk's values");
    if constexpr (!std::is_empty_v<V>) {
      auto dst = array.data_mut();
      for (std::size_t i = c.start; i < c.end; ++i) dst[i] = values[i - c.start];
    }
  }
};

template <mode::Mode M>
class VM {
 public:
  using IO = mode::DynIO<M>;

  // Builds the VM, with its own copy of the program, and runs the program's
  // setup phase.
  static VM create(const program::Program<>& program, std::uint64_t write_queue_capacity,
                   std::uint64_t output_buffer_capacity);
  // The same on a program that the caller keeps alive for the VM's life,
  // without copying it: timing a candidate program costs no copy.
  static VM create_borrowing(const program::Program<>& program, std::uint64_t write_queue_capacity,
                             std::uint64_t output_buffer_capacity);
  // The same on a program shared with the caller, kept alive by the VM too.
  static VM create_shared(std::shared_ptr<const program::Program<>> program, std::uint64_t write_queue_capacity,
                          std::uint64_t output_buffer_capacity);

  // The summary of the current counters; stops when no input or output has
  // been recorded.
  CycleSummary cycle_summary() const {
    auto s = CycleSummary::try_from(state.cycle_counters);
    if (!s) base::stop(s.error().message());
    return *s;
  }

  // Runs one phase cycle by cycle until every stream is exhausted, then until
  // nothing moves any more.
  void run_phase(Phase phase, std::span<const IO> inputs, std::span<IO> outputs, bool back_to_back);

  // One inference on inputs of any shape; the outputs take their shapes.
  base::Result<std::vector<IO>> run(std::size_t model_index, std::vector<IO> inputs);
  // One inference on flat inputs.
  base::Result<std::vector<IO>> run_flat(std::size_t model_index, std::vector<IO> inputs);
  // The same into `outputs`, which must hold the model's outputs, flat, in
  // their precisions (as an earlier run_flat of the model returns them);
  // every value of theirs is written. For a caller that runs one model over
  // and over: nothing is allocated.
  base::Result<void> run_flat_into(std::size_t model_index, std::span<const IO> inputs, std::span<IO> outputs);
  // Returns the model's state to its initial values by running its
  // state-reset model.
  base::Result<void> reset(std::size_t model_index);

  VMState<M> state;
  VMConfig<M> config;

 private:
  VM(VMState<M> s, VMConfig<M> c) : state(std::move(s)), config(std::move(c)) {}

  // The streams of a run, kept for the next one. The empty streams of the
  // drain are never changed; the others are made again for every run.
  struct Streams {
    std::vector<CoreStream> core;
    std::vector<WriteStream> write;
    std::vector<CoreStream> no_core;
    std::vector<WriteStream> no_write;
  };
  Streams scratch_;
  static VM create_with(std::shared_ptr<const program::Program<>> program, std::uint64_t write_queue_capacity,
                        std::uint64_t output_buffer_capacity);
  const PreparedPhase& streams_for(Phase phase);
  // The refusals of a flat run: the model index and the inputs' count and
  // sizes.
  base::Result<void> check_flat_inputs(std::size_t model_index, std::span<const IO> inputs) const;
  std::size_t num_models() const { return config.program->metadata.models_metadata.size(); }
};

// The cycles of one inference on a fresh no-compute VM.
base::Result<CycleSummary> cycle_summary_per_inference(const program::Program<>& program, std::size_t model_index,
                                                       const VmOptions& options, bool back_to_back);

extern template class VM<mode::NoComputeMode>;
extern template class VM<mode::F32Mode>;
extern template class VM<mode::BitAccurateMode>;

}  // namespace quarn2_compiler_core::hw::vm

#include "quarn2_compiler_core/hw/vm/vm_impl.h"
