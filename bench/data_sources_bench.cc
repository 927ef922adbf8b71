// Data-source resolution over a whole GIR: every node's sources traced, and
// every node's instruction inputs assembled, as the allocators and
// instruction generation do for each node. The GIR is a deep recurrent stack
// of a few thousand nodes: per layer four matrix-vector products spread over
// eight cores read a block-aligned concatenation of the previous layer's
// output and its own state from the last inference, a Sum collects them, a
// pointwise operation follows and a TimestepSink stores it.
#include <benchmark/benchmark.h>

#include "quarn2_compiler_core/gir/data_sources/instr_inputs.h"
#include "quarn2_compiler_core/gir/data_sources/walk.h"

namespace {

using namespace quarn2_compiler_core;
using namespace quarn2_compiler_core::gir;
using data_sources::Location;
using F = ActivationOutputFeatures;

// Each layer adds nine nodes (previous timestep, concatenation, four products, sum, pointwise,
// sink). With the input and output that gives 400*9 + 2 = 3602 nodes.
constexpr std::size_t LAYERS = 400;
constexpr std::size_t CORES = 8;
constexpr std::size_t WIDTH = 128;

struct Net {
  Gir gir;
  data_sources::TagToSink tags;
  hw::config::HwConfig config;
};

Net build() {
  Net net;
  Gir& g = net.gir;
  // act counts up across the whole build, so every node that produces an activation gets a
  // distinct id.
  std::uint64_t act = 0;
  auto add = [&](Layer l, OutputFeatures f, GirCore core) { return g.graph.add_node(Node{std::move(l), {}, f, core, {}}); };
  Id x = add(layers::Input{SliceOrBroadcast::slice(0, WIDTH), 0, GirActivationId{act++}}, F::half(WIDTH),
             GirCore::input());
  for (std::size_t l = 0; l < LAYERS; ++l) {
    // A layer's PreviousTimestep and TimestepSink share tag l; stateful_tensor_tag_to_sink_map
    // pairs them once the graph is complete.
    const GirStatefulTensorTag tag{l};
    const Id prev = add(layers::PreviousTimestep{1, tag}, F::half(WIDTH), GirCore::unneeded());
    const Id cat = add(layers::BlockAlignedConcat{{x, prev}}, F::half(2 * WIDTH), GirCore::unneeded());
    std::vector<Id> products;
    // (l + k) % CORES puts a layer's four products on four neighbouring cores, shifted by one per
    // layer; for example, layer 6 uses cores 6, 7, 0 and 1.
    for (std::size_t k = 0; k < 4; ++k)
      products.push_back(add(layers::MxV{mxv::MxVMode::standard_buffer_only(cat), {GirWeightId{k}}, {},
                                         GirActivationId{act++}},
                             F::half(WIDTH), GirCore::compute((l + k) % CORES)));
    // The Sum and the following Pointwise both sit on core l % CORES, which is also where the
    // layer's first product runs.
    const Id sum = add(layers::Sum{products, GirActivationId{act++}, {}, {}}, F::half(WIDTH),
                       GirCore::compute(l % CORES));
    x = add(layers::Pointwise{{sum, sum}, PointwiseOp::Max, GirActivationId{act++}}, F::half(WIDTH),
            GirCore::compute(l % CORES));
    add(layers::TimestepSink{x, tag, {InitialValues(ActivationInitialValues::zeros(WIDTH))}}, F::half(WIDTH),
        GirCore::unneeded());
  }
  add(layers::Output{0, {x}}, F::half(WIDTH), GirCore::unneeded());
  // The map is built after every node exists, so it covers all 400 sinks.
  net.tags = data_sources::stateful_tensor_tag_to_sink_map(g);
  // WIDTH 128 is four blocks of 32, and each concatenation of two such halves is eight blocks.
  net.config.block_size = 32;
  return net;
}

auto location_of(const Gir& g) {
  // The fallback stops with a panic instead of returning a Location, so any call that falls back
  // to it aborts the run.
  return [&g](Id id) {
    return data_sources::location_of_core(g.graph[id].core,
                                          []() -> std::optional<Location> { base::stop("explicit panic"); });
  };
}
// Activation ids are keyed by their raw value.
auto key_of = [](GirActivationId a) { return a.value; };

void BM_TraceEveryNode(benchmark::State& state) {
  const Net net = build();
  const Gir& g = net.gir;
  std::size_t sources = 0;
  for (auto _ : state) {
    for (auto [id, node] : g.graph.iter()) {
      if (node.layer.kind() == LayerDiscriminants::TimestepSink) continue;  // traced through its readers
      auto s = data_sources::data_sources(g, false, id, std::nullopt, net.config, location_of(g), key_of, net.tags);
      sources += s.size();
      benchmark::DoNotOptimize(s.data());
    }
  }
  state.counters["nodes"] = static_cast<double>(g.graph.size());
  // kIsRate | kInvert turns the count into time per node: elapsed time divided by iterations times
  // node count.
  state.counters["per_node"] = benchmark::Counter(static_cast<double>(state.iterations() * g.graph.size()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TraceEveryNode)->Unit(benchmark::kMicrosecond);

void BM_InstrInputsOfEveryNode(benchmark::State& state) {
  const Net net = build();
  const Gir& g = net.gir;
  for (auto _ : state) {
    for (auto [id, node] : g.graph.iter()) {
      // Only compute cores yield a core id; input and unneeded nodes pass nullopt.
      const std::optional<std::size_t> core =
          node.core.is_compute() ? std::optional<std::size_t>(node.core.core_id) : std::nullopt;
      // A Sum without a compute core is skipped. Every Sum here is placed on a compute core, so
      // none is skipped in this net.
      if (node.layer.kind() == LayerDiscriminants::Sum && !core) continue;
      auto in = data_sources::instr_inputs(g, id, core, net.config, location_of(g), key_of, net.tags);
      benchmark::DoNotOptimize(in.data());
    }
  }
  state.counters["nodes"] = static_cast<double>(g.graph.size());
  state.counters["per_node"] = benchmark::Counter(static_cast<double>(state.iterations() * g.graph.size()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_InstrInputsOfEveryNode)->Unit(benchmark::kMicrosecond);

void BM_WalkEveryNode(benchmark::State& state) {
  const Net net = build();
  const Gir& g = net.gir;
  for (auto _ : state) {
    for (auto [id, node] : g.graph.iter()) {
      auto s = data_sources::potential_data_sources(g, id, net.config.block_size, net.tags,
                                                    data_sources::SumHandling::TraceThroughSums);
      benchmark::DoNotOptimize(s.size());
    }
  }
  state.counters["nodes"] = static_cast<double>(g.graph.size());
  state.counters["per_node"] = benchmark::Counter(static_cast<double>(state.iterations() * g.graph.size()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WalkEveryNode)->Unit(benchmark::kMicrosecond);

}  // namespace
