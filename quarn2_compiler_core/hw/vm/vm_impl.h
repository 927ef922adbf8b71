// Construction, the phase driver and the model runs of the VM (included by
// vm.h).
#pragma once

#include <atomic>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quarn2_compiler_core::hw::vm {

// Copies the program into a new shared owner, so the VM stays valid after the caller's program is
// gone.
template <mode::Mode M>
VM<M> VM<M>::create(const program::Program<>& program, std::uint64_t write_queue_capacity,
                    std::uint64_t output_buffer_capacity) {
  return create_with(std::make_shared<const program::Program<>>(program), write_queue_capacity,
                     output_buffer_capacity);
}

template <mode::Mode M>
VM<M> VM<M>::create_borrowing(const program::Program<>& program, std::uint64_t write_queue_capacity,
                              std::uint64_t output_buffer_capacity) {
  // An empty owner: the pointer refers to the caller's program.
  return create_with(std::shared_ptr<const program::Program<>>(std::shared_ptr<void>(), &program),
                     write_queue_capacity, output_buffer_capacity);
}

template <mode::Mode M>
VM<M> VM<M>::create_shared(std::shared_ptr<const program::Program<>> program, std::uint64_t write_queue_capacity,
                           std::uint64_t output_buffer_capacity) {
  return create_with(std::move(program), write_queue_capacity, output_buffer_capacity);
}

// Every create path ends here. It checks the capacities and sizes, queues the initial data as host
// blocks ahead of any inference input, and builds every unit on one heap clock. It then links the
// network, runs setup and a settling drain, and finally clears the counters, so the first
// inference counts only its own cycles.
template <mode::Mode M>
VM<M> VM<M>::create_with(std::shared_ptr<const program::Program<>> shared, std::uint64_t write_queue_capacity,
                         std::uint64_t output_buffer_capacity) {
  // A buffer without room would stall the first block sent into it.
  base::check(write_queue_capacity != 0, "the write queue capacity must be at least 1");
  base::check(output_buffer_capacity != 0, "the output buffer capacity must be at least 1");
  VMConfig<M> config;
  config.program = std::move(shared);
  const program::Program<>& program = *config.program;
  const config::HwConfig& hw = program.hw_config();

  // The initial data must fill whole transfers and whole blocks: 96 values with io_size 32 and
  // block_size 32 make three blocks, while 80 values stop here.
  const std::size_t n = program.initial_data.size();
  // io_size fully first, then block_size.
  if (hw.io_size == 0) [[unlikely]]
    base::stop("attempt to calculate the remainder with a divisor of zero");
  base::check(n % hw.io_size == 0, "assertion failed: program.initial_data.len() % program.hw_config().io_size == 0");
  if (hw.block_size == 0) [[unlikely]]
    base::stop("attempt to calculate the remainder with a divisor of zero");
  base::check(n % hw.block_size == 0,
              "assertion failed: program.initial_data.len() % program.hw_config().block_size == 0");
  // Exactly one setup input instruction may carry setup_done; none, or two, stop.
  std::size_t setup_done = 0;
  for (const auto& i : program.setup.input_instrs) setup_done += i.setup_done;
  base::check(setup_done == 1, "A valid program needs one input core instruction with setup_done in the setup phase");

  // Built before the cores, because the loop below moves each core's weight blocks out of it.
  config.static_data = M::static_data(program);

  using E = typename M::TensorElement;
  HostInputQueue<E> host_input_queue;
  {
    const std::vector<E> initial = M::initial_data(program);
    // One block per block_size values, in order. With an empty element type the block holds
    // block_size empty words and no values.
    for (std::size_t b = 0; b < n / hw.block_size; ++b) {
      DynBlockData<E> data;
      if constexpr (std::is_empty_v<E>)
        data.words = Elems<E>::filled(hw.block_size);
      else
        data.words = Elems<E>::from(std::span(initial).subspan(b * hw.block_size, hw.block_size));
      host_input_queue.push_back(Block<E>{std::nullopt, std::move(data)});
    }
  }

  // Checked before program.cores and static_data are indexed by core number below.
  if (config.static_data.size() < hw.num_cores || program.cores.size() < hw.num_cores) [[unlikely]]
    base::stopf("the program describes {} cores and its static data {}, fewer than the configuration's {}",
                program.cores.size(), config.static_data.size(), hw.num_cores);
  // Every unit is handed *clock before the state exists; the heap object keeps that address
  // through the move into state.
  auto clock = std::make_unique<buffer::Clock>(0);
  std::vector<CoreState<M>> cores;
  cores.reserve(hw.num_cores);
  // The static weights seed the cores' stores and are read nowhere else: moved,
  // not copied (a store entry per weight block, thousands on a large network).
  for (std::size_t i = 0; i < hw.num_cores; ++i)
    cores.emplace_back(*clock, i, hw, program.cores[i].tensor_descriptors, config.static_data[i],
                       std::move(config.static_data[i].weight_blocks), write_queue_capacity, output_buffer_capacity);

  InputCoreState<M> input_core(*clock, hw, output_buffer_capacity);
  OutputCoreState<M> output_core(*clock, hw, program.output_core_tensor_descriptors, write_queue_capacity,
                                 output_buffer_capacity);
  // The output core's weight store and the inboxes start empty. link_network must run after this
  // move, because it takes the addresses of buffers that now live inside state.
  VMState<M> state{std::move(clock),          CycleCounters{},          std::move(cores),
                   std::move(input_core),     std::move(output_core),   std::move(host_input_queue),
                   {},
                   {}};
  state.link_network();
  // Setup streams are cut now; each model's slot stays empty until streams_for cuts it on first
  // use, adding to the same pools.
  config.setup_streams = prepare_phase(program.setup, hw.block_size, config.pools);
  config.model_streams.resize(program.model_instructions.size());

  VM vm(std::move(state), std::move(config));
  // Setup runs with the host feed on from its first cycle, and with no host arrays.
  vm.run_phase(Phase::setup(), {}, {}, true);
  // Settle: whatever is still moving finishes without being counted.
  {
    ChunkStream io;
    InputStream input;
    OutputStream output;
    WriteStream output_write;
    // Every stream is empty, so only work already held by the units keeps the steps going;
    // run_steps with no live count stops at the first step without progress.
    const StepStreams empty{vm.scratch_.no_core, vm.scratch_.no_write, &io, &input, &output, &output_write};
    vm.state.check_covers(vm.config.static_data, empty);
    vm.state.run_steps(nullptr, vm.config.static_data, empty, {}, {}, vm.config.pools);
  }
  // Setup and settling cycles are not counted toward any inference.
  vm.state.cycle_counters = CycleCounters{};
  // Setup must leave the input core taking its input from the host.
  base::check(vm.state.input_core.input_from_host, "assertion failed: this.state.input_core.input_from_host");
  return vm;
}

template <mode::Mode M>
const PreparedPhase& VM<M>::streams_for(Phase phase) {
  if (phase.kind == Phase::Kind::Setup) return config.setup_streams;
  // base::at checks the model index against the slots.
  auto& slot = base::at(config.model_streams, phase.model);
  if (!slot)
    slot = prepare_phase(config.program->model_instructions[phase.model], config.program->hw_config().block_size,
                         config.pools);
  return *slot;
}

template <mode::Mode M>
void VM<M>::run_phase(Phase phase, std::span<const IO> inputs, std::span<IO> outputs, bool back_to_back) {
  // Rebuilds this run's streams from the prepared phase, counts the streams holding items, and
  // steps until they all run out. It then drains with empty streams until nothing moves.
  const PreparedPhase& d = streams_for(phase);
  const bool setup = phase.kind == Phase::Kind::Setup;
  const std::size_t n = state.cores.size();

  const std::span<const OptTag> tags = config.pools.tags;
  // The streams live in the VM from run to run: a run allocates none.
  std::vector<CoreStream>& core = scratch_.core;
  std::vector<WriteStream>& write = scratch_.write;
  core.clear();
  // Stream c serves compute core c, whose static data the steps pair with it.
  for (std::size_t c = 0; c < d.core.size(); ++c)
    core.emplace_back(d.core[c], tags, c < config.static_data.size() ? config.static_data[c].clamps.size() : 0);
  write.clear();
  for (const auto& list : d.write) write.emplace_back(list, tags);
  ChunkStream io(d.io, config.program->hw_config().block_size);
  InputStream input(d.input, tags);
  OutputStream output(d.output, tags);
  WriteStream output_write(d.output_write, tags);
  // Empty host and input-core streams for held-back steps: no host chunk is turned into a block
  // and the input core gets no instruction, while compute, write and output work goes on.
  ChunkStream no_io;
  InputStream no_input;
  const StepStreams feeding{core, write, &io, &input, &output, &output_write};
  const StepStreams held_back{core, write, &no_io, &no_input, &output, &output_write};

  // The streams holding items, counted by the streams themselves as they
  // run out.
  std::size_t live = 0;
  // Each stream with items adds one to live and removes it as it runs out, so live reaches zero
  // once every stream is exhausted.
  for (auto& s : core) s.count_in(live);
  for (auto& s : write) s.count_in(live);
  io.count_in(live);
  input.count_in(live);
  output.count_in(live);
  output_write.count_in(live);

  // With back_to_back false, a main phase first runs held back, until a step makes no progress
  // while streams still hold items; that first stall turns the host feed on and the loop goes on.
  bool inputs_enabled = back_to_back || setup;
  std::uint64_t& cycle = state.cycle_counters.cycle;
  // Skipped when no stream has items: run_steps then returns false at once, without a step.
  if (live != 0) state.check_covers(config.static_data, feeding);
  for (;;) {
    // A false result means every stream ran out; a true one means a stall.
    if (!state.run_steps(&live, config.static_data, inputs_enabled ? feeding : held_back, inputs, outputs,
                         config.pools))
      break;
    // In setup the feed is on from the start, so any stall stops the process.
    if (setup) base::stopf("Setup phase - No progress made this cycle: {}", cycle);
    if (!inputs_enabled) {
      inputs_enabled = true;
      continue;
    }
    // A second stall, with the feed on, in a main phase.
    base::stopf("internal compiler error: Main phase - No progress made this cycle: {}", cycle);
  }

  std::vector<CoreStream>& no_core = scratch_.no_core;
  std::vector<WriteStream>& no_write = scratch_.no_write;
  // n default streams of each kind, so that check_covers passes. They keep their size across runs
  // and are never given items.
  no_core.resize(n);
  no_write.resize(n);
  OutputStream no_output;
  WriteStream no_output_write;
  const StepStreams draining{no_core, no_write, &no_io, &no_input, &no_output, &no_output_write};
  state.check_covers(config.static_data, draining);
  // Lets blocks still in flight or buffered finish moving. With no chunk stream, nothing more is
  // read from inputs or written to outputs.
  state.run_steps(nullptr, config.static_data, draining, inputs, outputs, config.pools);
}

template <mode::Mode M>
base::Result<void> VM<M>::check_flat_inputs(std::size_t model_index, std::span<const IO> inputs) const {
  // Returns errors rather than stopping. Only the element counts are compared, so any shape of the
  // right size passes; run compares shapes before flattening.
  if (model_index >= num_models())
    return base::errorf("Model index {} out of bounds for program with {} models", model_index, num_models());
  const program::ModelMetadata& model = config.program->metadata.models_metadata[model_index];
  if (inputs.size() != model.inputs_metadata.size())
    return base::errorf("the model has {} input(s) but {} input(s) were given", model.inputs_metadata.size(),
                        inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::size_t expected = model.inputs_metadata[i].num_elements();
    if (inputs[i].num_elements() != expected)
      return base::errorf("input {} has {} elements but expected {} elements", i, inputs[i].num_elements(), expected);
  }
  return {};
}

template <mode::Mode M>
base::Result<std::vector<typename VM<M>::IO>> VM<M>::run_flat(std::size_t model_index, std::vector<IO> inputs) {
  QTRY(check_flat_inputs(model_index, inputs));
  const program::ModelMetadata& model = config.program->metadata.models_metadata[model_index];
  std::vector<IO> outputs;
  outputs.reserve(model.outputs_metadata.size());
  // Fresh zero outputs each run, so values the run never writes stay zero.
  for (const auto& o : model.outputs_metadata) outputs.push_back(IO::zeros(o.precision, o.num_elements()));
  // The flag is read once, before the run; a run already started goes on to its end.
  if (INTERRUPT_FLAG.load(std::memory_order_relaxed)) return base::error("VM interrupted");
  run_phase(Phase::main(model_index), inputs, outputs, true);
  return outputs;
}

template <mode::Mode M>
base::Result<void> VM<M>::run_flat_into(std::size_t model_index, std::span<const IO> inputs, std::span<IO> outputs) {
  QTRY(check_flat_inputs(model_index, inputs));
  const auto& wanted = config.program->metadata.models_metadata[model_index].outputs_metadata;
  if (outputs.size() != wanted.size())
    return base::errorf("the model has {} output(s) but {} were given to hold them", wanted.size(), outputs.size());
  for (std::size_t j = 0; j < outputs.size(); ++j) {
    // Only flat arrays of the model's precision and element count are accepted; a 2x3 array for a
    // 6-value output is refused.
    if (outputs[j].precision() != wanted[j].precision || outputs[j].shape().size() != 1 ||
        outputs[j].num_elements() != wanted[j].num_elements())
      return base::errorf("output {} cannot hold the model's output {}", j, j);
    // The values a run leaves unwritten are zeros, as in a fresh output.
    if (outputs[j].precision() == precision::ActivationPrecision::Bf16) {
      auto d = outputs[j].half_array().data_mut();
      std::fill(d.begin(), d.end(), typename M::HalfPrecisionIoElement{});
    } else {
      auto d = outputs[j].single_array().data_mut();
      std::fill(d.begin(), d.end(), typename M::SinglePrecisionIoElement{});
    }
  }
  // The outputs are already zeroed when an interrupt returns here.
  if (INTERRUPT_FLAG.load(std::memory_order_relaxed)) return base::error("VM interrupted");
  run_phase(Phase::main(model_index), inputs, outputs, true);
  return {};
}

template <mode::Mode M>
base::Result<std::vector<typename VM<M>::IO>> VM<M>::run(std::size_t model_index, std::vector<IO> inputs) {
  // Checked here as well, because the metadata is read before run_flat checks again.
  if (model_index >= num_models())
    return base::errorf("model index {} out of bounds for program with {} models", model_index, num_models());
  const program::ModelMetadata& model = config.program->metadata.models_metadata[model_index];
  if (inputs.size() != model.inputs_metadata.size())
    return base::errorf("the model has {} input(s) but {} input(s) were given", model.inputs_metadata.size(),
                        inputs.size());
  // Shapes are copied from the metadata before the inputs are moved into run_flat.
  std::vector<nd::Shape> output_shapes;
  for (const auto& o : model.outputs_metadata) output_shapes.emplace_back(o.shape.begin(), o.shape.end());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& want = model.inputs_metadata[i].shape;
    const nd::Shape& got = inputs[i].shape();
    // The four-iterator std::equal compares lengths too: shape [2, 3] against [6] fails, though
    // both hold 6 values.
    if (!std::equal(got.begin(), got.end(), want.begin(), want.end()))
      return base::errorf("input array {} has shape [{}] but expected shape [{}]", i, fmt::join(got, ", "),
                          fmt::join(want, ", "));
  }
  for (auto& in : inputs) in = std::move(in).flatten();
  auto outputs = QTRY(run_flat(model_index, std::move(inputs)));
  if (outputs.size() != output_shapes.size())
    return base::errorf("expected {} outputs, but received {}", output_shapes.size(), outputs.size());
  // A failing reshape returns its error and drops the other outputs.
  for (std::size_t j = 0; j < outputs.size(); ++j) outputs[j] = QTRY(std::move(outputs[j]).reshape(output_shapes[j]));
  return outputs;
}

template <mode::Mode M>
base::Result<void> VM<M>::reset(std::size_t model_index) {
  const auto& models = config.program->metadata.models_metadata;
  const program::ModelType& type = base::at(models, model_index).model_type;
  const auto* compute = std::get_if<program::ModelType::Compute>(&type.kind);
  // A state-reset model's kind is not Compute, so it has nothing to reset.
  if (!compute) return base::error("cannot reset a state reset model");
  if (!compute->state_reset_model_model_index)
    return base::error("cannot reset model because it was compiled with generate_state_reset = False");
  const std::size_t r = *compute->state_reset_model_model_index;
  // The index named by the compute model must point at a model in range that is not a compute
  // model.
  base::check(r < models.size() && !models[r].model_type.is_compute(), "internal error: expected a state reset model");
  const auto& io = program::state_reset_model_io_metadata();
  std::vector<IO> inputs;
  // A single zero input of the fixed state-reset size.
  inputs.push_back(IO::zeros(io.precision, io.num_elements()));
  auto result = run_flat(r, std::move(inputs));
  // A failure here stops rather than returning an error, since the index and the input were built
  // to match.
  if (!result) base::stopf("state reset should succeed: {}", result.error().message());
  return {};
}

}  // namespace quarn2_compiler_core::hw::vm
