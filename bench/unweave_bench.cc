// The unweave of networks with many positions: a per-vector MLP over many
// rows, and a Reshape that cuts and joins every lane.
#include <benchmark/benchmark.h>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace {

using namespace quarn2_compiler_core::nnir;
using namespace quarn2_compiler_core::nnir::layers;

Id add(NNIR& net, Layer layer) { return *net.add_layer(std::nullopt, std::move(layer), {}); }

struct Prepared {
  NNIR net;
  DataDimsMap dims;
};

// Runs the data-dimension pass once and keeps the map taken from its result, so that the timed
// loop in run measures the unweave alone.
Prepared prepare(const NNIR& net) {
  NNIR p = *net.data_dims_pass(false, 512);
  DataDimsMap dims = *p.data_dims_map(false);
  return {std::move(p), std::move(dims)};
}

// Every iteration unweaves the same prepared network; old_nodes reports the size of that input
// graph, not of the output.
void run(benchmark::State& state, const Prepared& p) {
  for (auto _ : state) {
    NNIR out = p.net.unweave_internal(p.dims);
    benchmark::DoNotOptimize(out.graph.nodes.data());
  }
  state.counters["old_nodes"] = static_cast<double>(p.net.graph.size());
}

// Four bias-free 64-by-64 Linear layers applied to each of the rows of a rows-by-64 input.
void BM_UnweaveMlp(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  NNIR net;
  Id x = net.add_model_input(std::nullopt, {rows, 64}, ActivationPrecision::Bf16);
  for (int layer = 0; layer < 4; ++layer)
    x = add(net, Linear{SharedArray(Array::full({64, 64}, 0.01f)), WeightPrecision::Bf16, std::nullopt, x});
  (void)net.add_model_output(std::nullopt, {x}, 0, ActivationPrecision::Bf16);
  run(state, prepare(net));
}
BENCHMARK(BM_UnweaveMlp)->Arg(64)->Arg(1024);

void BM_UnweaveReshape(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {rows, 48}, ActivationPrecision::Bf16);
  // Keeps the element count rows * 48 in rows of 32 lanes, so each 48-lane row is cut and joined:
  // for 64 rows, 3072 elements become 96 rows of 32.
  const Id r = add(net, Reshape{x, {rows * 48 / 32, 32}, ActivationPrecision::Bf16});
  (void)net.add_model_output(std::nullopt, {r}, 0, ActivationPrecision::Bf16);
  run(state, prepare(net));
}
BENCHMARK(BM_UnweaveReshape)->Arg(64)->Arg(1024);

}  // namespace
