// One seeded busy attempt in exact mode (every placement checks the tensor
// RAM) on a 6-core, block-size-32 configuration, for two networks of about
// a million weights: a four-layer 512-wide MLP cut into 8 x 8 bands per
// layer, and a 384-unit LSTM over 256 inputs cut into twelve cells whose gate
// products read input bands of 128. The "Tight" runs shrink the tensor RAM
// until the running row count no longer suffices, so that most placements
// are decided by the full buffer assignment of every core. Reported time is
// per attempt.
#include <benchmark/benchmark.h>

#include "quarn2_compiler_core/gir/allocation/busy_alloc/busy_allocate.h"
#include "quarn2_compiler_core/gir/allocation/busy_alloc/test_nets.h"

namespace {

using namespace quarn2_compiler_core::gir;
using namespace quarn2_compiler_core::gir::allocation::busy_alloc;

void run(benchmark::State& state, test_nets::Net net) {
  if (state.range(0) > 0) net.config.tensor_ram_depth = static_cast<std::size_t>(state.range(0));
  std::size_t params = 0;
  for (const auto& [id, slot] : net.gir.weights.id_to_weights) params += slot.input_size() * slot.output_size();
  state.counters["params"] = static_cast<double>(params);
  state.counters["nodes"] = static_cast<double>(net.gir.graph.size());
  std::uint64_t seed = 0;
  for (auto _ : state) {
    Gir gir = net.gir;
    // Made in place, as the attempt takes its options by value: no prior
    // allocations, and exact answers of the attempt's own.
    auto placed = busy_allocate(gir, net.config,
                                {.seed = seed++, .prior_allocation_info = std::nullopt, .check_tensor_ram = true,
                                 .exact_answers = nullptr});
    if (!placed) {
      state.SkipWithError(placed.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(placed->finish_time);
  }
}

void BM_BusyAttemptMlp(benchmark::State& state) {
  static const test_nets::Net net = test_nets::mlp(512, {512, 512, 512, 512}, 32, 8);
  run(state, net);
}
BENCHMARK(BM_BusyAttemptMlp)->Arg(0)->Arg(48)->Unit(benchmark::kMillisecond);

void BM_BusyAttemptLstm(benchmark::State& state) {
  static const test_nets::Net net = test_nets::lstm(256, 384, 32, true, 12, 128);
  run(state, net);
}
BENCHMARK(BM_BusyAttemptLstm)->Arg(0)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace
