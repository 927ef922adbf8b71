// A whole default compile (the default race) of one-million-parameter
// networks for six cores with every feature: the time a user waits on every
// recompile. Reports the wall time per compile and the process's peak
// resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "bench/networks.h"
#include "quarn2_compiler_core/nnir/compile/compile_driver.h"

namespace {

using namespace bench_networks;

void compile(benchmark::State& state, NNIR (*build)()) {
  const NNIR net = build();
  const auto config = six_cores();
  const CompileOptions options{.mode = VMRaceOptionsPool::default_for(config), .transform_options = {}};
  for (auto _ : state) {
    auto r = try_compile_given_prior_allocations_with_debug(net, config, "bench", options, DebugInfo{}, nullptr);
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->program);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_CompileMlp1M(benchmark::State& state) { compile(state, &mlp_1m); }
void BM_CompileLstm1M(benchmark::State& state) { compile(state, &lstm_1m); }

// Whole compiles take seconds: a few iterations, timed by the wall clock
// since the work runs on TBB's threads.
BENCHMARK(BM_CompileMlp1M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CompileLstm1M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
