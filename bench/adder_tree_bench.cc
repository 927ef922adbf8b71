// Throughput of the bit-accurate matrix-vector adder tree on a 32 x 32 block.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "quarn2_compiler_core/hw/vm/bit_accurate/mxv.h"

namespace {

using quarn2_compiler_core::hw::config::Fabric;
using quarn2_compiler_core::hw::vm::bit_accurate::mxv::MxV;
using quarn2_compiler_core::hw::vm::bit_accurate::mxv::WeightView;

constexpr std::size_t N = 32;

std::vector<float> random_bf16(std::size_t count, std::mt19937& rng) {
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(count);
  // Clearing the low 16 bits truncates each float to bf16 precision, so every value is exactly
  // representable in bf16 and keeps only 7 mantissa bits.
  for (float& x : v) x = std::bit_cast<float>(std::bit_cast<std::uint32_t>(dist(rng)) & 0xFFFF0000u);
  return v;
}

void BM_AdderTree32x32(benchmark::State& state, Fabric fabric) {
  // A fixed seed gives every run and every fabric the same data, so the timings are comparable.
  std::mt19937 rng(32);
  const std::vector<float> input = random_bf16(N, rng);
  const std::vector<float> weights = random_bf16(N * N, rng);
  const std::vector<float> inner(N, 0.0f);
  const std::vector<float> outer = random_bf16(N, rng);
  for (auto _ : state) {
    std::vector<float> out = MxV::eval_unchecked(fabric, input, WeightView{weights, N, N}, inner, outer);
    benchmark::DoNotOptimize(out.data());
  }
  // One item is one 32 x 32 block; MAC/s counts its multiply-adds.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  // kIsRate divides the count by elapsed time. Each iteration performs N*N = 1024 multiply-adds.
  state.counters["MAC/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * N * N), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_AdderTree32x32, Agilex, Fabric::Agilex);
BENCHMARK_CAPTURE(BM_AdderTree32x32, Versal, Fabric::Versal);
BENCHMARK_CAPTURE(BM_AdderTree32x32, Ultrascale, Fabric::Ultrascale);

}  // namespace
