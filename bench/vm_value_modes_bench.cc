// Simulated machine cycles per second of the computing modes (single
// precision and bit-accurate) on the busy six-core program of the no-compute
// benchmark: every unit moves one 32-word block per cycle and every core adds
// a block of zeros to each block passing through it.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>

#include "quarn2_compiler_core/hw/vm/test_programs.h"
#include "quarn2_compiler_core/hw/vm/vm.h"

namespace {

using namespace quarn2_compiler_core;
using hw::vm::mode::BitAccurateMode;
using hw::vm::mode::F32Mode;

constexpr std::size_t CORES = 6;
constexpr std::size_t BLOCK_SIZE = 32;

// bf16 values of both signs and many exponents.
template <class M>
hw::vm::mode::DynIO<M> input(std::size_t n) {
  using IO = hw::vm::mode::DynIO<M>;
  auto a = IO::HalfArray::zeros({n});
  for (std::size_t k = 0; k < n; ++k) {
    const float v = static_cast<float>(static_cast<int>(k % 201) - 100) * 0.37f;
    const auto word = static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(v) >> 16);
    if constexpr (std::is_same_v<M, BitAccurateMode>) a.data_mut()[k] = word;
    else a.data_mut()[k] = std::bit_cast<float>(std::uint32_t{word} << 16);
  }
  return IO::half(std::move(a));
}

// Inferences on one VM: the cycle loop alone.
template <class M>
void BM_Inference(benchmark::State& state) {
  const auto blocks = static_cast<std::size_t>(state.range(0));
  auto vm = hw::vm::VM<M>::create(hw::vm::testing::busy_chain(CORES, BLOCK_SIZE, blocks), 32, 64);
  const auto in = input<M>(blocks * BLOCK_SIZE);
  std::uint64_t cycles = 0;
  for (auto _ : state) {
    const std::uint64_t before = vm.state.cycle_counters.cycle;
    std::vector<hw::vm::mode::DynIO<M>> inputs{in};
    auto out = vm.run_flat(0, std::move(inputs));
    if (!out) state.SkipWithError(out.error().message().c_str());
    cycles += vm.state.cycle_counters.cycle - before;
  }
  state.counters["sim_cycles_per_s"] = benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
}
BENCHMARK_TEMPLATE(BM_Inference, F32Mode)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Inference, BitAccurateMode)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
