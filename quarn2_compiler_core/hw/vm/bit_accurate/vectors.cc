/*
 * Picks which kernel copy runs: the 256-bit one only where the processor has AVX2 and
 * use_vector_path has not asked for the baseline.
 */
#include "quarn2_compiler_core/hw/vm/bit_accurate/vectors.h"

#include <atomic>

namespace quarn2_compiler_core::hw::vm::bit_accurate::vectors {

namespace {

bool processor_has_wide_vectors() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

std::atomic<bool> baseline_only{false};

}  // namespace

void use_vector_path(VectorPath path) { baseline_only.store(path == VectorPath::Baseline, std::memory_order_relaxed); }

bool wide_vectors() {
  // The processor is queried once, on the first call; the baseline switch is read on every call.
  static const bool has = processor_has_wide_vectors();
  return has && !baseline_only.load(std::memory_order_relaxed);
}

}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::vectors
