#include "quarn2_compiler_core/gir/allocation/buffer_assignment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/allocation/test_buffer_view.h"

namespace quarn2_compiler_core::gir::allocation::buffers {
namespace {

using hw::instr::Location;
using ml_graph::Id;
using test::FakeView;

hw::config::HwConfig config(std::size_t cores, std::size_t descriptors) {
  hw::config::HwConfig c;
  c.num_cores = cores;
  c.block_size = 32;
  c.tensor_ram_depth = 4096;
  c.tensor_descriptor_count = descriptors;
  return c;
}

std::vector<CoreBufferAllocationResult> assign(const FakeView& v, const hw::config::HwConfig& c, bool noc = false) {
  auto r = allocate_activations_to_buffers<std::uint64_t>(v, c, v.placed(), noc);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : std::vector<CoreBufferAllocationResult>{};
}

const auto core0 = Location::compute(0);
const auto core1 = Location::compute(1);
GirActivationId act(std::uint64_t v) { return GirActivationId{v}; }

TEST(ScratchpadPeak, FirstInFirstOut) {
  using M = ScratchpadMember<std::uint64_t>;
  const struct {
    std::vector<M> members;
    std::uint64_t peak;
  } cases[] = {
      {{}, 0},
      // The worked example: a1 leaves before a3 is written, giving 5 rows.
      {{{1, 2, 2}, {2, 5, 1}, {3, 4, 4}}, 5},
      // A front entry whose last use equals the next producer key stays.
      {{{1, 2, 2}, {2, 3, 1}}, 3},
      // A dead member behind a live head keeps its rows.
      {{{1, 9, 2}, {2, 2, 3}, {3, 4, 1}}, 6},
      {{{1, 1, 0}, {2, 2, 0}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(scratchpad_peak(c.members), c.peak);
}

TEST(ScratchpadSplit, MovesLiveHeadsBehindThreeDeadMembers) {
  const struct {
    std::vector<std::uint64_t> last_use;
    std::vector<bool> moves;
  } cases[] = {
      {{9, 1, 2, 3, 4}, {true, false, false, false, false}},
      {{9, 1, 2}, {false, false, false}},
      {{9, 1, 2, 3}, {true, false, false, false}},
      {{5, 5, 5, 5, 5}, {false, false, false, false, false}},
      {{1, 2, 3}, {false, false, false}},
      // Two live heads in a row both move once three dead members wait.
      {{9, 8, 1, 2, 3}, {true, true, false, false, false}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(scratchpad_split(c.last_use), c.moves) << base::dbg(c.last_use);
}

// The split against the rule walked out plainly: at each last use in
// ascending order, the head leaves while it is dead, and moves while it is
// live with three or more dead members behind it. Last uses in write order,
// nearly so, and in any order, with many ties.
TEST(ScratchpadSplit, AgreesWithTheRuleWalkedOut) {
  auto walked = [](const std::vector<std::uint64_t>& lu) {
    std::vector<std::uint64_t> times = lu;
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    std::vector<bool> moves(lu.size(), false);
    std::size_t head = 0;
    for (const std::uint64_t t : times) {
      while (head < lu.size()) {
        std::size_t dead_behind = 0;
        for (std::size_t i = head + 1; i < lu.size(); ++i) dead_behind += lu[i] <= t;
        if (lu[head] <= t) {
          ++head;
        } else if (dead_behind >= 3) {
          moves[head++] = true;
        } else {
          break;
        }
      }
    }
    return moves;
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 600; ++round) {
    const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 24)(rng);
    const std::uint64_t range = std::uniform_int_distribution<std::uint64_t>(1, 30)(rng);
    std::vector<std::uint64_t> lu(n);
    for (auto& x : lu) x = std::uniform_int_distribution<std::uint64_t>(0, range)(rng);
    const int shape = round % 3;
    if (shape > 0) std::sort(lu.begin(), lu.end());
    if (shape == 2 && n > 1) std::swap(lu[std::uniform_int_distribution<std::size_t>(0, n - 2)(rng)], lu[n - 1]);
    EXPECT_EQ(scratchpad_split(lu), walked(lu)) << base::dbg(lu);
  }
}

TEST(AllocateActivationsToBuffers, CoreReadingNothingHasNoBuffers) {
  FakeView v;
  v.add(Location::Host);
  const auto r = assign(v, config(2, 4));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], CoreBufferAllocationResult{});
  EXPECT_EQ(r[1], CoreBufferAllocationResult{});
}

TEST(AllocateActivationsToBuffers, ConstantsFromTheInputCore) {
  FakeView v;
  const auto k1 = v.add(Location::Host, true);
  const auto k2 = v.add(Location::Host, true);
  const auto n = v.add(core0);
  v.read(n, k2, 40);
  v.read(n, k1, 32);
  const auto r = assign(v, config(1, 4));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].buffer_to_type, (std::map<BufferId, BufferType>{{BufferId{0}, BufferType::constant()}}));
  EXPECT_EQ(r[0].buffer_to_writer_mode.at(BufferId{0}), BufferWriterMode::Noc);
  // Members in producer-key order; size 1 + 2 rows.
  EXPECT_EQ(r[0].buffer_activations.at(BufferId{0}).first, (std::vector{act(k1), act(k2)}));
  EXPECT_EQ(r[0].buffer_required_sizes.at(BufferId{0}), 3u);
}

TEST(AllocateActivationsToBuffers, WriterModes) {
  // p on core 0 is read on core 0 plainly (write-back) and by a later node
  // that needs a non-zero initial value: once over the network, always.
  // Two nodes of the core write weights from activations it holds.
  FakeView v;
  const auto in = v.add(Location::Host);
  const auto p = v.add(core0);
  const auto q = v.add(core0);
  const auto a = v.add(core0);
  const auto b = v.add(core0);
  v.read(p, in, 32);
  v.read(a, q, 32);
  v.read(a, p, 32);
  v.read(b, p, 32, 1, 1, /*nonzero=*/true);
  v.nodes[a].weight_writes = {act(in)};
  v.nodes[b].weight_writes = {act(q), act(99)};
  const auto r = assign(v, config(1, 8));
  ASSERT_EQ(r.size(), 1u);
  const auto& modes = r[0].activation_to_writer_mode;
  EXPECT_EQ(modes.at(act(in)), (WriterMode{BufferWriterMode::Noc, true}));
  EXPECT_EQ(modes.at(act(p)), (WriterMode{BufferWriterMode::Noc, false}));
  EXPECT_EQ(modes.at(act(q)), (WriterMode{BufferWriterMode::Writeback, true}));
  EXPECT_EQ(modes.size(), 3u);
  // Noc buffers first, then write-back ones.
  EXPECT_EQ(r[0].buffer_to_writer_mode,
            (std::map<BufferId, BufferWriterMode>{{BufferId{0}, BufferWriterMode::Noc},
                                                  {BufferId{1}, BufferWriterMode::Writeback}}));
  EXPECT_EQ(r[0].activation_to_buffer_id.at(act(q)), BufferId{1});

  const auto all_noc = assign(v, config(1, 8), /*noc=*/true);
  for (const auto& [b2, m] : all_noc[0].buffer_to_writer_mode) EXPECT_EQ(m, BufferWriterMode::Noc);
  for (const auto& [a2, m] : all_noc[0].activation_to_writer_mode) EXPECT_EQ(m.buffer_writer_mode, BufferWriterMode::Noc);
}

TEST(AllocateActivationsToBuffers, TimestepBuffers) {
  FakeView v;
  const auto x = v.add(Location::Host);
  const auto y = v.add(Location::Host);
  const auto z = v.add(Location::Host);
  const auto n = v.add(core0);
  const auto m = v.add(core0);
  v.read(n, x, 64);              // plain read, then a read keeping 2 timesteps
  v.read(m, x, 64, 3, 2);
  v.read(n, y, 150, 4, 3);       // 5 rows, 3 timesteps
  v.read(m, z, 40, 2, 3);        // 2 rows, 3 timesteps
  v.read(n, z, 40);
  const auto r = assign(v, config(1, 8));
  ASSERT_EQ(r.size(), 1u);
  const auto& t = r[0];
  EXPECT_EQ(t.buffer_to_type, (std::map<BufferId, BufferType>{{BufferId{0}, BufferType::timestep(2)},
                                                              {BufferId{1}, BufferType::timestep(3)}}));
  EXPECT_EQ(t.buffer_activations.at(BufferId{0}), (std::pair{std::vector{act(x)}, std::optional<std::uint64_t>(2)}));
  EXPECT_EQ(t.buffer_activations.at(BufferId{1}).first, (std::vector{act(y), act(z)}));
  EXPECT_EQ(t.buffer_required_sizes.at(BufferId{0}), 4u);
  EXPECT_EQ(t.buffer_required_sizes.at(BufferId{1}), 21u);
}

TEST(AllocateActivationsToBuffers, DescriptorLimit) {
  // Core 1 needs a Noc scratchpad, a write-back scratchpad and a constant buffer.
  FakeView v;
  const auto k = v.add(Location::Host, true);
  const auto in = v.add(Location::Host);
  const auto p = v.add(core1);
  const auto q = v.add(core1);
  v.read(p, in, 8);
  v.read(q, p, 8);
  v.read(q, k, 8);
  EXPECT_EQ(assign(v, config(2, 3))[1].num_buffers(), 3u);
  const auto r = allocate_activations_to_buffers<std::uint64_t>(v, config(2, 2), v.placed(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Insufficient tensor descriptors: 3 / 2");
}

TEST(AllocateActivationsToBuffers, DescriptorsBeyondWhatInstructionsNameAreNotUsed) {
  // An activation kept 2 .. 65 timesteps each: 64 timestep buffers fit the
  // tensors an instruction can name, 65 do not, however large the table.
  for (const std::uint64_t n : {64, 65}) {
    FakeView v;
    const auto reader = v.add(core0);
    for (std::uint64_t t = 2; t < n + 2; ++t) v.read(reader, v.add(Location::Host), 32, t, t);
    const auto r = allocate_activations_to_buffers<std::uint64_t>(v, config(1, 1024), v.placed(), false);
    if (n == 64) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ((*r)[0].num_buffers(), 64u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "Insufficient tensor descriptors: 65 / 64");
    }
  }
  // Scratchpads split only while there are such descriptors to spare: 62
  // timestep buffers and a scratchpad written h, x, y, z, d1, d2, d3, whose
  // d's die first, then x, y, z, then h. h, x, y and z move out behind the
  // dead d's, and h again behind the dead x, y and z: three buffers where
  // the descriptors allow it, two at 64.
  FakeView w;
  const auto reader = w.add(core0);
  for (std::uint64_t t = 2; t < 64; ++t) w.read(reader, w.add(Location::Host), 32, t, t);
  std::vector<std::size_t> pad;
  for (int i = 0; i < 7; ++i) pad.push_back(w.add(Location::Host));
  for (const int i : {4, 5, 6, 1, 2, 3, 0}) w.read(w.add(core0), pad[i], 32);
  EXPECT_EQ(assign(w, config(1, 1024))[0].num_buffers(), 64u);
  EXPECT_EQ(assign(w, config(1, 64))[0].num_buffers(), 64u);
  EXPECT_EQ(assign(w, config(1, 63))[0].num_buffers(), 63u);
}

TEST(AllocateActivationsToBuffers, SpareDescriptorsSplitScratchpads) {
  // Input activation in[0] is last read at the end; three short-lived inputs
  // follow it, each read right after it arrives.
  FakeView v;
  std::vector<std::size_t> in{v.add(Location::Host)};
  for (int i = 1; i < 4; ++i) {
    in.push_back(v.add(Location::Host));
    v.read(v.add(core0), in.back(), 32);
  }
  v.read(v.add(core0), in[0], 32);
  // One descriptor: one scratchpad of all four, peak 4 rows.
  const auto one = assign(v, config(1, 1));
  EXPECT_EQ(one[0].buffer_required_sizes, (std::map<BufferId, std::uint64_t>{{BufferId{0}, 4}}));
  // Two: the long-lived head moves to buffer 1.
  const auto two = assign(v, config(1, 2));
  EXPECT_EQ(two[0].buffer_activations.at(BufferId{1}).first, (std::vector{act(in[0])}));
  EXPECT_EQ(two[0].activation_to_buffer_id.at(act(in[0])), BufferId{1});
  EXPECT_EQ(two[0].buffer_required_sizes,
            (std::map<BufferId, std::uint64_t>{{BufferId{0}, 1}, {BufferId{1}, 1}}));
  EXPECT_EQ(two[0].buffer_to_type.at(BufferId{1}), BufferType::scratchpad());

  // The same with the three short-lived inputs read together by one node:
  // their last uses tie, and no last use rises after the head's.
  FakeView w;
  std::vector<std::size_t> win;
  for (int i = 0; i < 4; ++i) win.push_back(w.add(Location::Host));
  const auto together = w.add(core0);
  for (int i = 1; i < 4; ++i) w.read(together, win[i], 32);
  w.read(w.add(core0), win[0], 32);
  EXPECT_EQ(assign(w, config(1, 1))[0].buffer_required_sizes, (std::map<BufferId, std::uint64_t>{{BufferId{0}, 4}}));
  const auto split = assign(w, config(1, 2));
  EXPECT_EQ(split[0].buffer_activations.at(BufferId{1}).first, (std::vector{act(win[0])}));
  EXPECT_EQ(split[0].buffer_required_sizes,
            (std::map<BufferId, std::uint64_t>{{BufferId{0}, 3}, {BufferId{1}, 1}}));
}

TEST(AllocateActivationsToBuffers, BrokenInvariantsStop) {
  FakeView v;
  const auto in = v.add(Location::Host);
  const auto n = v.add(core0);
  v.read(n, in, 32);
  v.read(n, in, 64);
  EXPECT_STOP((void)allocate_activations_to_buffers<std::uint64_t>(v, config(1, 4), v.placed(), false),
              "internal compiler error: feature mismatch on required activation");

  FakeView u;
  const auto in2 = u.add(Location::Host);
  const auto n2 = u.add(core0);
  u.read(n2, in2, 32);
  u.nodes[n2].key.reset();  // the reader is not placed yet, so the scratchpad has no last use
  EXPECT_STOP((void)allocate_activations_to_buffers<std::uint64_t>(u, config(1, 4), u.placed(), false),
              "no entry found for key");
}

// Random placements built node by node, each node tried on a random core
// and kept or taken back: the cache's answer for every trial equals the
// assignment computed afresh, rows, buffers and failures alike, and the
// snapshot of an earlier trial still gives that trial's assignment after
// the later ones. Some nodes read outputs of nodes placed after them, and
// some networks number their activations far apart. A view that lends the
// reads it keeps must get the same answers, also when it traces the reads
// of a placed node anew with a different outcome, reads dropped included.
template <class View>
void check_cache_against_fresh(std::uint32_t seed) {
  {
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const std::size_t cores = 1 + pick(3);
    const auto c = config(cores, 1 + pick(6));
    View v;
    if (pick(2) == 0) v.spacing = 1000;
    std::vector<std::size_t> elements;
    for (std::size_t i = 0; i < 3; ++i) {
      v.add(Location::Host, pick(3) == 0);
      elements.push_back(1 + pick(100));
    }
    std::set<std::uint64_t> keys{0, 1, 2};
    const std::size_t compute = 6 + pick(20);
    for (std::size_t i = 0; i < compute; ++i) {
      const std::size_t node = v.add(std::nullopt);
      v.nodes[node].key.reset();
      elements.push_back(1 + pick(100));
      for (std::size_t r = pick(3); r-- > 0;) {
        const std::size_t src = pick(node);
        const bool over_time = pick(4) == 0;
        v.read(node, src, elements[src], over_time ? 2 + pick(3) : 1, over_time ? 1 + pick(3) : 1, pick(5) == 0);
      }
      if (pick(6) == 0) {
        auto& writes = v.nodes[node].weight_writes;
        writes = {v.activation(pick(node))};
        // Often one the node's core holds.
        if (!v.nodes[node].reads.empty()) writes.push_back(v.nodes[node].reads.back().activation);
      }
    }
    for (std::size_t r = pick(4); r-- > 0;) {  // readers placed before their producers
      const std::size_t node = 3 + pick(compute);
      const std::size_t src = node + 1 + pick(v.nodes.size() - node);
      if (src < v.nodes.size()) v.read(node, src, elements[src], 1, 1, pick(5) == 0);
    }
    BufferAssignmentCache<std::uint64_t> cache;
    std::vector<std::pair<AssignmentSnapshot, std::vector<CoreBufferAllocationResult>>> earlier;
    const bool noc = pick(4) == 0;
    for (std::size_t node = 3; node < v.nodes.size(); ++node) {
      for (std::size_t trial = 0; trial < 3; ++trial) {
        if constexpr (requires { v.trial; }) v.trial = node;
        if constexpr (requires { v.retrace(node); })
          if (node > 3 && pick(4) == 0) v.retrace(3 + pick(node - 3), pick(3) == 0);
        v.nodes[node].loc = Location::compute(pick(cores));
        std::uint64_t key = 10 + node * 2;
        while (pick(3) == 0 || keys.contains(key)) key = 10 + 2 * pick(v.nodes.size()) + 1;  // out of order
        v.nodes[node].key = key;
        const auto placed = v.placed();
        const auto want = allocate_activations_to_buffers<std::uint64_t>(v, c, placed, noc);
        const auto got = cache.rows(v, c, placed, noc);
        ASSERT_EQ(got.has_value(), want.has_value()) << "seed " << seed << " node " << node;
        if (!want) {
          EXPECT_EQ(got.error().display(), want.error().display()) << "seed " << seed;
        } else {
          std::vector<std::uint64_t> rows;
          for (const auto& core : *want) {
            std::uint64_t total = 0;
            for (const auto& [b, n] : core.buffer_required_sizes) total += n;
            rows.push_back(total);
          }
          EXPECT_EQ(*got, rows) << "seed " << seed << " node " << node;
          EXPECT_EQ(cache.results(), *want) << "seed " << seed << " node " << node;
          if (pick(3) == 0) earlier.emplace_back(cache.snapshot(), *want);
        }
        if (pick(2) == 0) {  // kept
          keys.insert(key);
          break;
        }
        v.nodes[node].loc.reset();
        v.nodes[node].key.reset();
      }
    }
    for (const auto& [snapshot, want] : earlier) EXPECT_EQ(snapshot.results(), want) << "seed " << seed;
  }
}

TEST(BufferAssignmentCache, EveryTrialGetsTheAssignmentComputedAfresh) {
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    check_cache_against_fresh<FakeView>(seed);
    check_cache_against_fresh<test::KeepingFakeView>(seed);
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::allocation::buffers
