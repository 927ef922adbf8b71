// The VM on compiled one-million-parameter networks for six cores (the
// networks of the compile benchmark): inferences per second in each mode,
// and for the MLP its arithmetic as a fraction of one core's floating-point
// peak, measured by the kernel of fma_peak.h in the same run. Rates are per
// second of processor time, as Google Benchmark's counters are, so that a
// loaded machine spoils them less. The LSTM is a streaming model: one run is
// one timestep.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <random>

#include "bench/fma_peak.h"
#include "bench/networks.h"
#include "quarn2_compiler_core/hw/vm/vm.h"
#include "quarn2_compiler_core/nnir/compile/compile_driver.h"

namespace {

using namespace bench_networks;
using hw::vm::mode::BitAccurateMode;
using hw::vm::mode::F32Mode;
using hw::vm::mode::NoComputeMode;

const program::Program<>& compiled(NNIR (*build)()) {
  static std::map<NNIR (*)(), std::unique_ptr<program::Program<>>> cache;
  auto& slot = cache[build];
  if (!slot) {
    const auto config = six_cores();
    const CompileOptions options{.mode = VMRaceOptionsPool::default_for(config), .transform_options = {}};
    auto r = try_compile_given_prior_allocations_with_debug(build(), config, "bench", options, DebugInfo{}, nullptr);
    if (!r) base::stop("the benchmark network does not compile");
    slot = std::make_unique<program::Program<>>(std::move(r->program));
  }
  return *slot;
}

double peak() {
  static const double flops = bench_fma::peak_flops();
  return flops;
}

// Values of both signs, bf16 in the mode's IO element.
template <class M>
hw::vm::mode::DynIO<M> input(std::size_t n) {
  using IO = hw::vm::mode::DynIO<M>;
  auto a = IO::HalfArray::zeros({n});
  if constexpr (!std::is_same_v<M, NoComputeMode>) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (std::size_t k = 0; k < n; ++k) {
      const auto word = static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(d(rng)) >> 16);
      if constexpr (std::is_same_v<M, BitAccurateMode>) a.data_mut()[k] = word;
      else a.data_mut()[k] = std::bit_cast<float>(std::uint32_t{word} << 16);
    }
  }
  return IO::half(std::move(a));
}

template <class M>
void run_network(benchmark::State& state, NNIR (*build)(), std::size_t inputs, std::size_t weights) {
  auto vm = hw::vm::VM<M>::create(compiled(build), 32, 64);
  const auto in = input<M>(inputs);
  std::uint64_t cycles = 0;
  const double start = bench_fma::thread_seconds();
  for (auto _ : state) {
    const std::uint64_t before = vm.state.cycle_counters.cycle;
    std::vector<hw::vm::mode::DynIO<M>> v{in};
    auto out = vm.run_flat(0, std::move(v));
    if (!out) state.SkipWithError(out.error().message().c_str());
    cycles += vm.state.cycle_counters.cycle - before;
  }
  const double took = bench_fma::thread_seconds() - start;
  const auto n = static_cast<double>(state.iterations());
  state.counters["inferences_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["sim_cycles_per_s"] = benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
  state.counters["cycles_per_inference"] = static_cast<double>(cycles) / n;
  if (weights != 0) {
    state.counters["GFLOP_per_s"] = benchmark::Counter(n * 2.0 * static_cast<double>(weights) * 1e-9,
                                                       benchmark::Counter::kIsRate);
    state.counters["peak_GFLOP_per_s"] = peak() * 1e-9;
    if (peak() > 0) state.counters["fraction_of_peak"] = n * 2.0 * static_cast<double>(weights) / took / peak();
  }
}

template <class M>
void BM_Mlp1M(benchmark::State& state) {
  run_network<M>(state, &mlp_1m, 500, MLP_1M_WEIGHTS);
}
template <class M>
void BM_Lstm1MStep(benchmark::State& state) {
  run_network<M>(state, &lstm_1m, LSTM_1M_INPUTS, 0);
}

BENCHMARK_TEMPLATE(BM_Mlp1M, NoComputeMode)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Mlp1M, F32Mode)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Mlp1M, BitAccurateMode)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Lstm1MStep, NoComputeMode)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Lstm1MStep, F32Mode)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Lstm1MStep, BitAccurateMode)->Unit(benchmark::kMicrosecond);

}  // namespace
