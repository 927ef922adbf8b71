// One inference of a saved program with `VM::run` called from C++, in each
// mode: what a run costs without Python. bench/vm_timesteps.py runs it on the
// programs it times from Python, to set the Python layer's cost per call and
// per timestep against it.
//
//     vm_saved_program_bench PROGRAM.quarn [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "quarn2_compiler_core/hw/vm/vm.h"
#include "quarn2_compiler_core/program/pack/unpack.h"
#include "zek_program/container.h"

namespace {

using namespace quarn2_compiler_core;
using hw::vm::mode::BitAccurateMode;
using hw::vm::mode::F32Mode;
using hw::vm::mode::NoComputeMode;

// Normal values for model 0's inputs, in the mode's IO elements (bf16 words
// taken from the values' upper halves in the bit-accurate mode).
template <class M>
std::vector<hw::vm::mode::DynIO<M>> inputs(const program::Program<>& program) {
  using IO = hw::vm::mode::DynIO<M>;
  std::mt19937 rng(3);
  std::normal_distribution<float> d;
  std::vector<IO> v;
  for (const auto& in : program.metadata.models_metadata.at(0).inputs_metadata) {
    const nd::Shape shape(in.shape.begin(), in.shape.end());
    if (in.precision == precision::ActivationPrecision::Bf16) {
      auto a = IO::HalfArray::zeros(shape);
      if constexpr (std::is_same_v<M, BitAccurateMode>)
        for (auto& x : a.data_mut()) x = static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(d(rng)) >> 16);
      else if constexpr (std::is_same_v<M, F32Mode>)
        for (auto& x : a.data_mut()) x = d(rng);
      v.push_back(IO::half(std::move(a)));
    } else {
      auto a = IO::SingleArray::zeros(shape);
      if constexpr (!std::is_same_v<M, NoComputeMode>)
        for (auto& x : a.data_mut()) x = d(rng);
      v.push_back(IO::single(std::move(a)));
    }
  }
  return v;
}

template <class M>
void run(benchmark::State& state, const program::Program<>* program) {
  auto vm = hw::vm::VM<M>::create(*program, 32, 64);
  const auto in = inputs<M>(*program);
  for (auto _ : state) {
    auto out = vm.run(0, in);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM.quarn [benchmark flags]\n", argv[0]);
    return 2;
  }
  auto container = zek_program::read_from_path(argv[1]);
  if (!container) {
    std::fprintf(stderr, "%s\n", container.error().display().c_str());
    return 1;
  }
  static const program::Program<> program = program::pack::unpack_program(*container);
  benchmark::RegisterBenchmark("run/no_compute", run<NoComputeMode>, &program);
  benchmark::RegisterBenchmark("run/single", run<F32Mode>, &program);
  benchmark::RegisterBenchmark("run/bit_accurate", run<BitAccurateMode>, &program);
  argv[1] = argv[0];
  --argc;
  ++argv;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
