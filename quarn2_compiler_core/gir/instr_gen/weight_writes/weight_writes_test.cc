/*
 * Tests for dynamic_weight_map and calculate_syncs. Each test builds a small graph with the
 * Fixture, which places products, dynamic weight slots, WeightWrite nodes and dynamic-weight MxV
 * readers at chosen node indices. It then checks the resulting mapping or sync sets, or that the
 * call stops with a given message.
 */
#include "quarn2_compiler_core/gir/instr_gen/weight_writes/weight_writes.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/data_sources/test_graphs.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using data_sources::testing::TestGir;
using F = ActivationOutputFeatures;
using hw::instr::Location;

struct Fixture {
  TestGir t;
  hw::config::HwConfig hw = hw::config::HwConfig::ip_core(3, 4);
  Id x;
  // x is the single input that every product and reader multiplies.
  Fixture() { x = t.input(F::half(4)); }

  // Pads the graph with unused nodes so the next node gets index `at`.
  void at(std::size_t index) {
    while (t.gir.graph.nodes.size() < index) t.add(layers::Zeros{4}, F::half(4), GirCore::unneeded());
  }
  // The padding in at only grows the graph, so the requested index must not be below the current
  // node count; nodes have to be created in ascending index order.
  Id product(std::size_t index, std::size_t core) {
    at(index);
    return t.mxv(x, F::half(4), GirCore::compute(core));
  }
  // The slot's order defaults to RowWise, matching write's default; a mismatch makes
  // dynamic_weight_map stop, as the ColWise case below shows.
  GirWeightId dynamic(std::size_t id, DynamicWeightOrder order = DynamicWeightOrder::RowWise) {
    t.gir.weights.id_to_weights.emplace(GirWeightId{id}, weights::WeightSlot::dynamic_weights({4, 4, 4, order}));
    return GirWeightId{id};
  }
  // Each input becomes one line of the weight, in order; the write node itself is on the unneeded
  // core.
  Id write(std::vector<Id> inputs, GirWeightId w, DynamicWeightOrder order = DynamicWeightOrder::RowWise) {
    return t.add(layers::WeightWrite{std::move(inputs), {w}, order}, WeightOutputFeatures{{4, 4}}, GirCore::unneeded());
  }
  // weight_input is either the WeightWrite itself (read in the same inference) or a
  // PreviousTimestep of it (read one inference later).
  Id reader(std::size_t index, Id weight_input, GirWeightId w, std::size_t core) {
    at(index);
    return t.add(layers::MxV{mxv::MxVMode::standard_with_dynamic_weight(x, weight_input), {w}, {}, t.act()},
                 F::half(4), GirCore::compute(core));
  }
  GirActivationId act(Id id) const { return *t.gir.graph[id].layer.activation(); }
  // Both helpers recompute from the current graph on every call, so a test can add nodes and call
  // again.
  WeightWriteSyncs syncs() { return calculate_syncs(t.gir, hw, t.tags()); }
  DynamicWeightMappings map() { return dynamic_weight_map(t.gir, hw, t.tags()); }
};

TEST(DynamicWeightMap, LinesPerWeight) {
  Fixture f;
  EXPECT_TRUE(f.map().activation_weight_ids.empty() && f.map().writes_by_weight.empty());
  const GirWeightId w = f.dynamic(3);
  const Id a = f.product(2, 0), b = f.product(3, 0), c = f.product(4, 0);
  f.write({a, b}, w);
  f.write({c, a}, w);
  const DynamicWeightMappings m = f.map();
  using Lines = std::vector<std::vector<GirActivationId>>;
  // The two writes append their lines in turn: {a, b} then {c, a} gives four lines, with a on both
  // the first and the last; dynamic_weight_map accepts an activation on several lines of one
  // weight.
  EXPECT_EQ(m.writes_by_weight.at(w).second, (Lines{{f.act(a)}, {f.act(b)}, {f.act(c)}, {f.act(a)}}));
  EXPECT_EQ(m.writes_by_weight.at(w).first, DynamicWeightOrder::RowWise);
  EXPECT_EQ(m.activation_weight_ids.at(f.act(c)), w);
  EXPECT_EQ(m.activation_num_elements.at(f.act(b)), 4u);

  // a now also writes a second weight, which dynamic_weight_map rejects.
  f.write({a}, f.dynamic(4));
  EXPECT_STOP(f.map(), "a given activation should only write to one weight id");

  Fixture g;
  g.write({g.product(1, 0)}, g.dynamic(0, DynamicWeightOrder::ColWise));
  EXPECT_STOP(g.map(), "internal compiler error: dynamic weight layout should match WeightWrite orientation");
}

TEST(WeightWriteSyncs, CurrentInferenceOnePerIncrease) {
  for (const std::size_t second_source : {10, 14}) {
    Fixture f;
    // Nodes are made in index order.
    const Id early = f.product(std::min<std::size_t>(second_source, 12), 1);
    const Id later = f.product(std::max<std::size_t>(second_source, 12), 1);
    // Whatever second_source is, s1 is the product at index 12 and s2 the one at 10 or 14.
    const Id s1 = second_source < 12 ? later : early;
    const Id s2 = second_source < 12 ? early : later;
    const GirWeightId w1 = f.dynamic(1), w2 = f.dynamic(2);
    const Id ww1 = f.write({s1}, w1), ww2 = f.write({s2}, w2);
    const Id u1 = f.reader(20, ww1, w1, 1);
    const Id u2 = f.reader(30, ww2, w2, 1);
    const WeightWriteSyncs s = f.syncs();
    // The test expects u2 to get its own wait and s2 its own send only when s2 comes after s1
    // (index 14); with s2 at 10, only the pair for s1 at 12 is expected.
    const bool both = second_source == 14;
    EXPECT_TRUE(s.current_inference_write_sends.contains({Location::compute(1), f.act(s1)}));
    EXPECT_TRUE(s.current_inference_compute_waits.contains(f.act(u1)));
    EXPECT_EQ(s.current_inference_write_sends.contains({Location::compute(1), f.act(s2)}), both);
    EXPECT_EQ(s.current_inference_compute_waits.contains(f.act(u2)), both);
    EXPECT_EQ(s.current_inference_write_sends.size(), both ? 2u : 1u);
    // Both readers read the weight in the same inference, so no next-inference syncs are expected.
    EXPECT_TRUE(s.next_inference_write_waits.empty() && s.next_inference_compute_sends.empty());
  }
}

TEST(WeightWriteSyncs, NextInferenceWaitsForTheLastReaderOnEveryCore) {
  // Each core holds its own copy of the weight: the next write into a core's
  // copy waits for that core's last product of the old one.
  const struct {
    const char* name;
    std::vector<std::size_t> cores;  // of the readers at indices 20, 21, ...
    std::set<std::size_t> senders;   // by reader position
  } cases[] = {
      {"one core: the last reader", {2, 2}, {1}},
      {"two cores: the last reader of each", {2, 1, 2}, {1, 2}},
      {"an earlier reader alone on its core", {0, 1, 1}, {0, 2}},
  };
  // Tracing the last case, cores {0, 1, 1}: reader 0 is the only one on core 0 and reader 2 is the
  // later of the two on core 1, so positions 0 and 2 are the expected senders.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const Id src = f.product(7, 0);
    const GirWeightId w = f.dynamic(1);
    f.t.sink(f.write({src}, w), 9);
    // The write feeds a TimestepSink and prev reads the sunk weight one step back, so every reader
    // sees the previous inference's value.
    const Id prev = f.t.prev(9, 1, WeightOutputFeatures{{4, 4}});
    std::vector<Id> readers;
    for (std::size_t i = 0; i < c.cores.size(); ++i) readers.push_back(f.reader(20 + i, prev, w, c.cores[i]));
    std::set<std::pair<Location, GirActivationId>> waits;
    std::set<GirActivationId> sends;
    for (std::size_t i : c.senders) {
      // Each expected sender's core is expected to wait before the write of src into its copy.
      waits.insert({Location::compute(c.cores[i]), f.act(src)});
      sends.insert(f.act(readers[i]));
    }
    const WeightWriteSyncs s = f.syncs();
    EXPECT_EQ(s.next_inference_write_waits, waits);
    EXPECT_EQ(s.next_inference_compute_sends, sends);
  }
}

TEST(WeightWriteSyncs, NextInferenceAndStops) {
  Fixture f;
  const Id src = f.product(7, 0);
  const GirWeightId w = f.dynamic(1);
  const Id ww = f.write({src}, w);
  f.t.sink(ww, 9);
  const Id prev = f.t.prev(9, 1, WeightOutputFeatures{{4, 4}});
  const Id m = f.reader(20, prev, w, 2);
  const WeightWriteSyncs s = f.syncs();
  // The one reader is on core 2, so that core's write of src waits.
  EXPECT_EQ(s.next_inference_write_waits, (std::set<std::pair<Location, GirActivationId>>{{Location::compute(2), f.act(src)}}));
  EXPECT_EQ(s.next_inference_compute_sends, std::set<GirActivationId>{f.act(m)});
  // The only reader reads the old value, so no current-inference send is expected.
  EXPECT_TRUE(s.current_inference_write_sends.empty());

  Fixture g;
  EXPECT_TRUE(g.syncs().current_inference_write_sends.empty());
  const GirWeightId gw = g.dynamic(1);
  const Id a = g.product(2, 0);
  g.write({a}, gw);
  g.write({g.product(4, 0)}, gw);
  // dynamic_weight_map accepts two writes into one weight, but calculate_syncs stops on them.
  EXPECT_STOP(g.syncs(), "internal compiler error: a weight should be written to at most once per timestep");

  Fixture h;
  const Id shared = h.product(2, 0);
  h.write({shared}, h.dynamic(1));
  // One activation feeding writes into two weights is rejected through its traced paths.
  h.write({shared}, h.dynamic(2));
  EXPECT_STOP(h.syncs(), "activations should not have more than one onward traced path that goes through a WeightWrite");

  Fixture k;
  // A Constant producer cannot be a source of a weight write.
  k.write({k.t.add(layers::Constant{k.t.act(), {1, 2, 3, 4}}, F::half(4), GirCore::compute(0))}, k.dynamic(1));
  EXPECT_STOP(k.syncs(), "internal compiler error: found node tracing to WeightWrite that is unsupported: Layer::Constant");

  Fixture i;
  const GirWeightId iw = i.dynamic(1);
  i.reader(5, i.write({i.product(2, 0)}, iw), iw, 0);
  // The last node added is the reader, which is moved onto the input core.
  i.t.gir.graph.nodes.back().core = GirCore::input();
  EXPECT_STOP(i.syncs(), "internal compiler error: MxVs should not be on input core");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::instr_gen
