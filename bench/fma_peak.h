// One core's floating-point peak, measured: independent chains of fused
// multiply-adds in the widest vectors the processor offers, long enough that
// the loop's own cost vanishes. The VM benchmarks report their arithmetic as
// a fraction of it, measured in the same run on the same (possibly loaded)
// machine. Only this kernel uses fused multiply-adds: it measures the
// machine, it computes nothing the VM does.
#pragma once

#include <time.h>

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace bench_fma {

// Seconds of processor time the calling thread has used: on a machine shared
// with other work, time spent waiting for the processor is not counted.
inline double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

#if defined(__x86_64__)
// Twelve chains of eight lanes: enough to cover the latency of two pipes.
[[gnu::target("avx2,fma"), gnu::noinline]] inline float avx2_fma_chains(std::uint64_t rounds) {
  __m256 acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_ps(0.001f * static_cast<float>(i));
  const __m256 a = _mm256_set1_ps(0.999999f);
  const __m256 b = _mm256_set1_ps(1e-7f);
  for (std::uint64_t r = 0; r < rounds; ++r) {
    for (int i = 0; i < 12; ++i) acc[i] = _mm256_fmadd_ps(acc[i], a, b);
  }
  __m256 s = acc[0];
  for (int i = 1; i < 12; ++i) s = _mm256_add_ps(s, acc[i]);
  float out[8];
  _mm256_storeu_ps(out, s);
  return out[0];
}
#endif

// Floating-point operations per second of one core (a fused multiply-add
// counts two) in processor time, the best of a few short runs; 0 where the
// processor has no fused multiply-add.
inline double peak_flops() {
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return 0.0;
  constexpr std::uint64_t rounds = 20'000'000;
  double best = 0.0;
  for (int run = 0; run < 5; ++run) {
    const double start = thread_seconds();
    volatile float sink = avx2_fma_chains(rounds);
    (void)sink;
    const double flops = static_cast<double>(rounds) * 12 * 8 * 2 / (thread_seconds() - start);
    if (flops > best) best = flops;
  }
  return best;
#else
  return 0.0;
#endif
}

}  // namespace bench_fma
