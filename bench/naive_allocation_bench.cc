// The naive allocator over a recurrent stack, as the compile road runs it:
// every node placed through the placement check, then finalisation. Per
// layer four matrix-vector products read a block-aligned concatenation of the
// previous layer's output and its own state from the last inference, a Sum
// collects them, a pointwise operation follows and a TimestepSink stores it.
// The thorough form tests the tensor RAM on every placement; the quick form
// leaves it to finalisation.
#include <benchmark/benchmark.h>

#include "quarn2_compiler_core/gir/allocation/naive_allocator.h"

namespace {

using namespace quarn2_compiler_core;
using namespace quarn2_compiler_core::gir;
using F = ActivationOutputFeatures;

constexpr std::size_t WIDTH = 128;

Gir build(std::size_t num_layers) {
  Gir g;
  std::uint64_t act = 0;
  auto add = [&](Layer l, OutputFeatures f, GirCore core) { return g.graph.add_node(Node{std::move(l), {}, f, core, {}}); };
  std::vector<GirWeightInfo> weights;
  for (std::size_t k = 0; k < 4; ++k)
    weights.push_back({g.weights.find_or_add_weight(weights::Weights::from_array(
        nd::Array<float>({WIDTH, 2 * WIDTH}, std::vector<float>(2 * WIDTH * WIDTH, 0.25f * float(k + 1))), 32,
        precision::WeightPrecision::Bf16))});
  Id x = add(layers::Input{SliceOrBroadcast::slice(0, WIDTH), 0, GirActivationId{act++}}, F::half(WIDTH),
             GirCore::input());
  for (std::size_t l = 0; l < num_layers; ++l) {
    const GirStatefulTensorTag tag{l};
    const Id prev = add(layers::PreviousTimestep{1, tag}, F::half(WIDTH), GirCore::unneeded());
    const Id cat = add(layers::BlockAlignedConcat{{x, prev}}, F::half(2 * WIDTH), GirCore::unneeded());
    std::vector<Id> products;
    for (std::size_t k = 0; k < 4; ++k)
      products.push_back(add(layers::MxV{mxv::MxVMode::standard_buffer_only(cat), weights[k], {},
                                         GirActivationId{act++}},
                             F::half(WIDTH), GirCore::unallocated()));
    const Id sum = add(layers::Sum{products, GirActivationId{act++}, {}, {}}, F::half(WIDTH), GirCore::unallocated());
    x = add(layers::Pointwise{{sum, sum}, PointwiseOp::Max, GirActivationId{act++}}, F::half(WIDTH),
            GirCore::unallocated());
    add(layers::TimestepSink{x, tag, {InitialValues(ActivationInitialValues::zeros(WIDTH))}}, F::half(WIDTH),
        GirCore::unneeded());
  }
  add(layers::Output{0, {x}}, F::half(WIDTH), GirCore::unneeded());
  return g;
}

// `tensor_ram_depth` small enough makes the running count overflow, so the
// exact buffer assignment decides every later placement.
void run(benchmark::State& state, bool check_tensor_ram, std::size_t tensor_ram_depth = 4096) {
  const Gir gir = build(static_cast<std::size_t>(state.range(0)));
  auto config = hw::config::HwConfig::ip_core(8, 32);
  config.tensor_ram_depth = tensor_ram_depth;
  for (auto _ : state) {
    Gir copy = gir;
    auto result = allocation::naive_round_robin_allocator(copy, config, check_tensor_ram);
    if (!result) state.SkipWithError(result.error().display().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(gir.graph.nodes.size()));
}

void BM_NaiveQuick(benchmark::State& state) { run(state, false); }
void BM_NaiveThorough(benchmark::State& state) { run(state, true); }
void BM_NaiveThoroughExact(benchmark::State& state) { run(state, true, 512); }
BENCHMARK(BM_NaiveQuick)->Arg(25)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NaiveThorough)->Arg(25)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NaiveThoroughExact)->Arg(25)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
