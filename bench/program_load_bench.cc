// What a decoded program costs: heap bytes per decoded instruction, and the
// time to load a container, to split a program and to build a VM, for a
// program of about a million instructions: eight compute cores stream
// one-block instructions (a pointwise operation per block), the write units
// and the input and output cores 16-block instructions.
//
// The heap is measured with glibc's allocator statistics: the bytes in use
// while the loaded program is alive, less those in use before it was loaded.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>

#include "quarn2_compiler_core/hw/vm/stream.h"
#include "quarn2_compiler_core/hw/vm/test_programs.h"
#include "quarn2_compiler_core/hw/vm/vm.h"
#include "quarn2_compiler_core/program/pack/pack.h"
#include "quarn2_compiler_core/program/pack/unpack.h"
#include "zek_program/container.h"

namespace {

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

program::Program<> load() {
  auto container = zek_program::from_bytes_simple(container_bytes());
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

}  // namespace
