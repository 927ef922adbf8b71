/*
 * Hands out process-wide graph generations from an atomic counter starting at 1.
 */
#include "ml_graph/id.h"

#include <atomic>

namespace ml_graph {

std::uint32_t new_generation() {
  static std::atomic<std::uint32_t> GENERATION{1};
  const std::uint32_t g = GENERATION.fetch_add(1, std::memory_order_relaxed);
  if (g == 0) base::stop("GENERATION should not be zero");
  return g;
}

}  // namespace ml_graph
