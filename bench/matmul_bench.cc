// The single-precision product of the weight folding on square matrices:
// the kernel over all rows in one call, and the compile road's form (rows
// shared out in pieces over the work pool, which sizes itself from the cores
// the process may use: pin it to one core for the kernel's own rate).
// Reported as multiply-adds per second ("items_per_second").
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <vector>

#include "ndarray/array.h"
#include "ndarray/matmul.h"
#include "quarn2_compiler_core/parallel/interruptible_matmul.h"

namespace {

std::vector<float> random_values(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> v(count);
  for (float& x : v) x = value(rng);
  return v;
}

void BM_MatmulRows(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<float> a = random_values(n * n, 1), b = random_values(n * n, 2);
  std::vector<float> out(n * n);
  for (auto _ : state) {
    nd::matmul_rows(a, b, out, n, n, n, 0, n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n * n * n));
}
BENCHMARK(BM_MatmulRows)->Arg(256)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

// The kernel at each vector width (128 and 256 bits), b packed once outside
// the timing.
void BM_MatmulRowsAt(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto vectors = state.range(1) == 256 ? nd::MatmulVectors::Bits256 : nd::MatmulVectors::Bits128;
  if (!nd::has_matmul_vectors(vectors)) {
    state.SkipWithError("this processor lacks the vectors");
    return;
  }
  const std::vector<float> a = random_values(n * n, 1), b = random_values(n * n, 2);
  const nd::PackedRight packed(b, n, n);
  std::vector<float> out(n * n);
  for (auto _ : state) {
    nd::matmul_rows(a, packed, out, n, 0, n, vectors);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n * n * n));
}
BENCHMARK(BM_MatmulRowsAt)->ArgsProduct({{1024}, {128, 256}})->Unit(benchmark::kMillisecond);

// Packing b alone: the serial part of the compile road's product.
void BM_PackRight(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<float> b = random_values(n * n, 2);
  for (auto _ : state) {
    const nd::PackedRight packed(b, n, n);
    benchmark::DoNotOptimize(packed.panel(0));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n * n));
}
BENCHMARK(BM_PackRight)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

void BM_InterruptibleMatmul(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const nd::Array<float> a({n, n}, random_values(n * n, 1)), b({n, n}, random_values(n * n, 2));
  for (auto _ : state) {
    auto out = quarn2_compiler_core::parallel::interruptible_matmul(a, b);
    benchmark::DoNotOptimize(out->data().data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n * n * n));
}
BENCHMARK(BM_InterruptibleMatmul)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace
