// Simulated machine cycles per second of the no-compute VM, the mode in
// which the compiler times every candidate program. The program keeps all
// six compute cores busy: a stream of blocks (32 words each) runs from the
// host through the input core, through every core in turn (one pointwise
// instruction per block on each) and out through the output core, one block
// per cycle at every unit.
#include <benchmark/benchmark.h>

#include "quarn2_compiler_core/hw/vm/test_programs.h"
#include "quarn2_compiler_core/hw/vm/vm.h"

namespace {

using namespace quarn2_compiler_core;
using namespace quarn2_compiler_core::hw::vm::testing;
using hw::vm::mode::NoComputeMode;
using IO = hw::vm::mode::DynIO<NoComputeMode>;

constexpr std::size_t CORES = 6;
constexpr std::size_t BLOCK_SIZE = 32;

std::vector<IO> inputs(std::size_t blocks) {
  std::vector<IO> v;
  v.push_back(IO::zeros(ActivationPrecision::Bf16, blocks * BLOCK_SIZE));
  return v;
}

// Inferences on one VM: the cycle loop alone.
void BM_NoComputeInference(benchmark::State& state) {
  const auto blocks = static_cast<std::size_t>(state.range(0));
  auto vm = hw::vm::VM<NoComputeMode>::create(busy_chain(CORES, BLOCK_SIZE, blocks), 32, 64);
  std::uint64_t cycles = 0;
  for (auto _ : state) {
    const std::uint64_t before = vm.state.cycle_counters.cycle;
    auto out = vm.run_flat(0, inputs(blocks));
    if (!out) state.SkipWithError(out.error().message().c_str());
    cycles += vm.state.cycle_counters.cycle - before;
  }
  state.counters["sim_cycles_per_s"] = benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
  state.counters["cycles_per_inference"] = static_cast<double>(cycles) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_NoComputeInference)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond);

// What a compile race pays per candidate: a fresh VM, its setup phase and
// one inference.
void BM_CycleSummaryPerInference(benchmark::State& state) {
  const auto program = busy_chain(CORES, BLOCK_SIZE, static_cast<std::size_t>(state.range(0)));
  std::uint64_t cycles = 0;
  for (auto _ : state) {
    auto s = program.cycle_summary_per_inference(0, hw::vm::VmOptions{}, false);
    if (!s) state.SkipWithError(s.error().message().c_str());
    else cycles += s->last_cycle + 1;
  }
  state.counters["sim_cycles_per_s"] = benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CycleSummaryPerInference)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
