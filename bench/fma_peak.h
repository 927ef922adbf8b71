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
// The chains are twelve named variables, not an array: at -O2 the compiler
// keeps an array of vectors in memory, and the loads and stores in every
// chain would measure a third of the machine's peak.
[[gnu::target("avx2,fma"), gnu::noinline]] inline float avx2_fma_chains(std::uint64_t rounds) {
  __m256 c0 = _mm256_set1_ps(0.000f), c1 = _mm256_set1_ps(0.001f), c2 = _mm256_set1_ps(0.002f);
  __m256 c3 = _mm256_set1_ps(0.003f), c4 = _mm256_set1_ps(0.004f), c5 = _mm256_set1_ps(0.005f);
  __m256 c6 = _mm256_set1_ps(0.006f), c7 = _mm256_set1_ps(0.007f), c8 = _mm256_set1_ps(0.008f);
  __m256 c9 = _mm256_set1_ps(0.009f), c10 = _mm256_set1_ps(0.010f), c11 = _mm256_set1_ps(0.011f);
  const __m256 a = _mm256_set1_ps(0.999999f);
  const __m256 b = _mm256_set1_ps(1e-7f);
  for (std::uint64_t r = 0; r < rounds; ++r) {
    c0 = _mm256_fmadd_ps(c0, a, b);
    c1 = _mm256_fmadd_ps(c1, a, b);
    c2 = _mm256_fmadd_ps(c2, a, b);
    c3 = _mm256_fmadd_ps(c3, a, b);
    c4 = _mm256_fmadd_ps(c4, a, b);
    c5 = _mm256_fmadd_ps(c5, a, b);
    c6 = _mm256_fmadd_ps(c6, a, b);
    c7 = _mm256_fmadd_ps(c7, a, b);
    c8 = _mm256_fmadd_ps(c8, a, b);
    c9 = _mm256_fmadd_ps(c9, a, b);
    c10 = _mm256_fmadd_ps(c10, a, b);
    c11 = _mm256_fmadd_ps(c11, a, b);
  }
  const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(c0, c1), _mm256_add_ps(c2, c3)),
                                 _mm256_add_ps(_mm256_add_ps(c4, c5), _mm256_add_ps(c6, c7)));
  const __m256 t = _mm256_add_ps(s, _mm256_add_ps(_mm256_add_ps(c8, c9), _mm256_add_ps(c10, c11)));
  float out[8];
  _mm256_storeu_ps(out, t);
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
