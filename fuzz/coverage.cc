// Coverage feedback for the fuzzing engine from GCC's instrumentation.
//
// GCC instruments basic blocks with calls to __sanitizer_cov_trace_pc, which
// the engine no longer implements (it expects inline counters that only its
// own compiler emits). Each call here counts the block it came from in a
// table of 8-bit counters hashed by return address; the table is handed to
// the engine as one module, with one pseudo program counter per slot so that
// its coverage figure counts the slots reached. Collisions merge a few
// blocks; with 2^18 slots and a few tens of thousands of blocks they are rare.
// The comparison hooks of -fsanitize-coverage=trace-cmp are the engine's own.
#include <cstddef>
#include <cstdint>

namespace {

constexpr unsigned kSlotBits = 18;
constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;

alignas(64) std::uint8_t counters[kSlots];

struct PcEntry {
  std::uintptr_t pc;
  std::uintptr_t flags;
};
PcEntry pcs[kSlots];

}  // namespace

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);

// Registered before any other constructor can run instrumented code.
__attribute__((constructor(101), no_sanitize_coverage)) static void register_counters() {
  for (std::size_t i = 0; i < kSlots; ++i) pcs[i] = {i + 1, 0};
  __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
  const auto* table = reinterpret_cast<const std::uintptr_t*>(pcs);
  __sanitizer_cov_pcs_init(table, table + 2 * kSlots);
}

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // Fibonacci hashing: the top bits of the product spread nearby addresses.
  const std::uint64_t h = static_cast<std::uint64_t>(pc) * 0x9E3779B97F4A7C15ull;
  ++counters[h >> (64 - kSlotBits)];
}

// GCC also reports floating-point comparisons, which the engine has no use
// for.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
