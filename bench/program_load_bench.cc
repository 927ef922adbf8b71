// What a decoded program costs: heap bytes per decoded instruction, and the
// time to load a container, to split a program and to build a VM, for a
// program of about a million instructions: eight compute cores stream
// one-block instructions (a pointwise operation per block), the write units
// and the input and output cores 16-block instructions. And saving beside
// loading for programs whose containers are nearly all weights: a
// 16-million-parameter MLP and a one-million-parameter LSTM compiled for the
// eight-core board with deep weight stores.
//
// The heap is measured with glibc's allocator statistics: the bytes in use
// while the loaded program is alive, less those in use before it was loaded.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <ctime>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "bench/networks.h"
#include "quarn2_compiler_core/nnir/compile/compile_driver.h"

#include "quarn2_compiler_core/hw/vm/stream.h"
#include "quarn2_compiler_core/hw/vm/test_programs.h"
#include "quarn2_compiler_core/hw/vm/vm.h"
#include "quarn2_compiler_core/program/pack/pack.h"
#include "quarn2_compiler_core/program/pack/unpack.h"
#include "zek_program/container.h"
#include "zek_program/flat_program.h"

namespace {

using namespace bench_networks;

using namespace quarn2_compiler_core;
using namespace quarn2_compiler_core::hw::vm::testing;
using hw::vm::mode::NoComputeMode;

constexpr std::size_t CORES = 8;
constexpr std::size_t BLOCK_SIZE = 32;
constexpr std::size_t TRANSFER_BLOCKS = 256;
// 8 x 127,744 compute instructions and 11 x 7,984 others (a unit's
// instruction offsets stay below 8192): 1,109,776.
constexpr std::size_t BLOCKS = 499 * TRANSFER_BLOCKS;

// busy_chain's road with host transfers of TRANSFER_BLOCKS blocks, so that
// nearly all of the program is instructions.
program::Program<> million_instructions() {
  auto hw = hw::config::HwConfig::ip_core(CORES, BLOCK_SIZE);
  // A control-program word repeats an instruction at most 32 times: room
  // for the words of a core's 128 thousand instructions; every other unit
  // holds each of its instructions in its RAM.
  hw.program_size = 8192;
  hw.core_instrs_size = 16384;
  ProgramBuilder b(hw);
  b.no_op_clamps();
  // The model's input and output are one transfer each; the host sends
  // the input again and takes the output again for every transfer, so that
  // the tensors stay small while the streams are long.
  const std::size_t chunk = TRANSFER_BLOCKS * BLOCK_SIZE;
  auto& ph = b.add_model({chunk}, {chunk});
  const IOSlice whole{0, 0, chunk, chunk, ActivationPrecision::Bf16};
  const std::size_t chunks = BLOCKS / TRANSFER_BLOCKS;
  ph.io_instrs.push_back(IOInstruction::Input(whole));
  for (std::size_t k = 0; k < chunks; ++k) {
    ph.io_instrs.push_back(IOInstruction::Output(whole));
    if (k + 1 < chunks) ph.io_instrs.push_back(IOInstruction::Input(whole));
  }
  ph.input_instrs.push_back(send_host_blocks({Location::compute(0)}, BLOCKS));
  for (std::size_t c = 0; c < CORES; ++c) {
    b.tensor(c, 0, 0, 16);
    ph.write_instrs[c].push_back(store(c == 0 ? WriteFrom::Host : WriteFrom::compute(c - 1), 0, BLOCKS));
    const Location next = c + 1 == CORES ? Location::Host : Location::compute(c + 1);
    ph.core_instrs[c] = compute(pointwise_add_zeros(), 0, {next}, BLOCKS).split_by_block(1);
  }
  b.output_tensor(0, 0, 16);
  ph.output_write_instrs.push_back(store(WriteFrom::compute(CORES - 1), 0, BLOCKS));
  ph.output_instrs.push_back(send_to_host(0, BLOCKS));
  return b.build().split_by_block(hw.max_read_size);
}

std::size_t instruction_count(const program::Program<>& p) {
  std::size_t n = 0;
  auto phase = [&](const program::PhaseInstructions<>& ph) {
    for (const auto& l : ph.core_instrs) n += l.size();
    for (const auto& l : ph.write_instrs) n += l.size();
    n += ph.input_instrs.size() + ph.output_instrs.size() + ph.output_write_instrs.size();
  };
  phase(p.setup);
  for (const auto& ph : p.model_instructions) phase(ph);
  return n;
}

long minor_faults() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

const std::string& container_bytes() {
  static const std::string bytes = [] {
    auto packed = program::pack::pack_program(million_instructions());
    if (!packed) throw std::runtime_error(packed.error().debug());
    return packed->SerializeAsString();
  }();
  return bytes;
}

// As a user's load: decoded flat, unpacked, checked by the re-pack.
program::Program<> load() {
  auto container = zek_program::flat_from_bytes(container_bytes());
  if (!container) throw std::runtime_error(container.error().display());
  return program::pack::unpack_program(*container);
}

// Bytes to program, with the re-pack check a user's load makes.
void BM_Load(benchmark::State& state) {
  container_bytes();
  std::size_t instrs = 0;
  double bytes_per_instr = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    auto p = load();
    const std::size_t after = heap_in_use();
    instrs = instruction_count(p);
    bytes_per_instr = static_cast<double>(after - before) / static_cast<double>(instrs);
    state.PauseTiming();
    { auto drop = std::move(p); }
    state.ResumeTiming();
  }
  state.counters["instructions"] = static_cast<double>(instrs);
  state.counters["heap_bytes_per_instr"] = bytes_per_instr;
  state.counters["container_bytes"] = static_cast<double>(container_bytes().size());
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(3);

// A copy of the program cut into pieces of at most 8 blocks (every
// instruction in two), as a compile candidate's copy is cut.
void BM_CopyAndSplit(benchmark::State& state) {
  const auto p = million_instructions();
  std::size_t pieces = 0;
  for (auto _ : state) {
    auto split = program::Program<>(p).split_by_block(8);
    pieces = instruction_count(split);
    state.PauseTiming();
    { auto drop = std::move(split); }
    state.ResumeTiming();
  }
  state.counters["pieces"] = static_cast<double>(pieces);
}
BENCHMARK(BM_CopyAndSplit)->Unit(benchmark::kMillisecond)->Iterations(3);

// A no-compute VM over the program, as the Python layer and a compile race
// build one (`create` shares a copy, `create_borrowing` borrows).
void BM_CreateVm(benchmark::State& state) {
  const auto p = million_instructions();
  const bool borrow = state.range(0) != 0;
  long faults = 0;
  for (auto _ : state) {
    const long before = minor_faults();
    auto vm = borrow ? hw::vm::VM<NoComputeMode>::create_borrowing(p, 32, 64)
                     : hw::vm::VM<NoComputeMode>::create(p, 32, 64);
    benchmark::DoNotOptimize(vm);
    faults += minor_faults() - before;
    state.PauseTiming();
    { auto drop = std::move(vm); }
    state.ResumeTiming();
  }
  state.counters["page_faults"] = static_cast<double>(faults) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CreateVm)->ArgName("borrow")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// What a VM does with a phase when it first runs it: the conversion of its
// instructions into the cycle loop's records.
void BM_PreparePhase(benchmark::State& state) {
  const auto p = million_instructions();
  long faults = 0;
  for (auto _ : state) {
    const long before = minor_faults();
    hw::vm::StreamPools pools;
    auto prepared = hw::vm::prepare_phase(p.model_instructions[0], BLOCK_SIZE, pools);
    benchmark::DoNotOptimize(prepared);
    faults += minor_faults() - before;
  }
  state.counters["page_faults"] = static_cast<double>(faults) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PreparePhase)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---------------------------------------------------------------------------
// Weight-dominated programs: saving and loading side by side.

enum class Net { Mlp16M, Lstm1M };

// 2000 -> 4000 -> 2000 with biases: 16,006,000 parameters. One streaming
// LSTM step of 354 inputs and 354 hidden units: 1,005,360.
const program::Program<>& compiled(Net net) {
  static std::map<Net, program::Program<>> cache;
  if (auto it = cache.find(net); it != cache.end()) return it->second;
  const auto config = artena_c8b32();
  const nnir::CompileOptions options{.mode = nnir::VMRaceOptionsPool::default_for(config),
                                     .transform_options = {}};
  auto r = nnir::try_compile_given_prior_allocations_with_debug(
      net == Net::Mlp16M ? mlp({2000, 4000, 2000}, 3) : lstm(354, 354, 2), config, "bench", options,
      nnir::DebugInfo{}, nullptr);
  if (!r) throw std::runtime_error(r.error().display());
  return cache.emplace(net, std::move(r->program)).first->second;
}

// The calling thread's processor time: on a shared machine the wall clock
// counts other processes' turns too.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// One save (pack and encode, as `Program.save_bytes`) and one load of its
// bytes (decode and unpack with the re-pack check, as `Program.load_bytes`)
// per iteration; the counters give the processor time of both and their
// ratio.
void BM_SaveAndLoad(benchmark::State& state) {
  const Net net = static_cast<Net>(state.range(0));
  const program::Program<>& p = compiled(net);
  double save = 0, load = 0;
  std::size_t size = 0;
  for (auto _ : state) {
    // Each side's container is dropped inside its timing, as the Python
    // methods drop theirs.
    double start = thread_seconds();
    std::string bytes;
    {
      auto packed = program::pack::pack_program(p);
      if (!packed) throw std::runtime_error(packed.error().debug());
      bytes = zek_program::encode_to_string(*packed);
    }
    save += thread_seconds() - start;
    size = bytes.size();

    start = thread_seconds();
    std::optional<program::Program<>> loaded;
    {
      auto container = zek_program::flat_from_bytes(bytes);
      if (!container) throw std::runtime_error(container.error().display());
      loaded = program::pack::unpack_program(*container);
    }
    load += thread_seconds() - start;
    benchmark::DoNotOptimize(loaded);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["save_ms"] = 1e3 * save / n;
  state.counters["load_ms"] = 1e3 * load / n;
  state.counters["load_over_save"] = load / save;
  state.counters["container_MB"] = static_cast<double>(size) / 1e6;
}
BENCHMARK(BM_SaveAndLoad)
    ->ArgName("net")
    ->Arg(static_cast<int>(Net::Mlp16M))
    ->Arg(static_cast<int>(Net::Lstm1M))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
