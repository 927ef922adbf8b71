// A whole default compile (the default race) of one-million-parameter
// networks for six cores with every feature: the time a user waits on every
// recompile. Reports the wall time per compile and the process's peak
// resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <random>

#include "quarn2_compiler_core/nnir/compile_driver.h"

namespace {

using namespace quarn2_compiler_core;
using namespace quarn2_compiler_core::nnir;
using namespace quarn2_compiler_core::nnir::layers;

Id add(NNIR& net, Layer layer) { return *net.add_layer(std::nullopt, std::move(layer), {}); }

Array random_array(std::mt19937& rng, Shape shape) {
  std::uniform_real_distribution<float> d(-0.1f, 0.1f);
  std::size_t n = 1;
  for (const std::size_t s : shape) n *= s;
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return Array(std::move(shape), std::move(v));
}

// 500 -> 1000 -> 500 with biases: 1,001,500 parameters.
NNIR mlp() {
  std::mt19937 rng(1);
  NNIR net;
  Id x = net.add_model_input("x", {500}, ActivationPrecision::Bf16);
  for (const auto& [in, out] : {std::pair<std::size_t, std::size_t>{500, 1000}, {1000, 500}}) {
    x = add(net, Linear{SharedArray(random_array(rng, {out, in})), WeightPrecision::Bf16, random_array(rng, {out}), x});
    x = add(net, Pointwise{tir::PointwiseOp::tanh(), {x, x}});
  }
  (void)net.add_model_output(std::nullopt, {x}, 0, ActivationPrecision::Bf16);
  return net;
}

// One streaming LSTM step, 354 inputs and 354 hidden units with both biases:
// 4*354*(354+354) + 2*4*354 = 1,005,360 parameters.
NNIR lstm() {
  constexpr std::size_t kIn = 354, kHidden = 354;
  std::mt19937 rng(2);
  NNIR net;
  const Id x = net.add_model_input("x", {kIn}, ActivationPrecision::Bf16);
  const Id h = add(net, StreamingLstm{SharedArray(random_array(rng, {4 * kHidden, kIn})),
                                      SharedArray(random_array(rng, {4 * kHidden, kHidden})), WeightPrecision::Bf16,
                                      random_array(rng, {4 * kHidden}), random_array(rng, {4 * kHidden}), x,
                                      std::nullopt, std::nullopt, std::nullopt});
  (void)net.add_model_output(std::nullopt, {h}, 0, ActivationPrecision::Bf16);
  return net;
}

hw::config::HwConfig six_cores() {
  auto config = hw::config::HwConfig::ip_core(6, 32);
  config.features = hw::config::HwFeaturesStatic::from({"fp32pw", "fp8", "pw", "slice", "dynweights"});
  return config;
}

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

void BM_CompileMlp1M(benchmark::State& state) { compile(state, &mlp); }
void BM_CompileLstm1M(benchmark::State& state) { compile(state, &lstm); }

// Whole compiles take seconds: a few iterations, timed by the wall clock
// since the work runs on TBB's threads.
BENCHMARK(BM_CompileMlp1M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CompileLstm1M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
