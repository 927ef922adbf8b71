/*
 * Tests of one busy attempt on small generated nets, through `busy_place` alone and through
 * `busy_allocate` with finalisation. Each test copies a net's GIR, runs an attempt with chosen
 * options and checks the placed graph against the source: same meaning, inputs before users,
 * compute nodes on compute cores, and what the result reports. `Outcome` and `attempt` reduce a
 * full `busy_allocate` run to one comparable value. The seed, shared-answer and post-compute tests
 * use it to compare attempts with each other. The tensor-RAM tests lower `tensor_ram_depth` so
 * that the exact buffer assignment or the finalisation check decides.
 */
#include <gtest/gtest.h>

#include <memory>

#include "quarn2_compiler_core/gir/allocation/busy_alloc/busy_allocate.h"
#include "quarn2_compiler_core/gir/allocation/busy_alloc/test_nets.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"

namespace quarn2_compiler_core::gir::allocation::busy_alloc {
namespace {

using hw::config::HwConfig;

// Node ids carry their graph's generation; two attempts build different
// generations, so nodes are compared with their inputs as bare indices.
std::vector<Node> normalised(const GirGraph& g) {
  std::vector<Node> out = g.nodes;
  for (Node& n : out)
    for (Id& in : n.input_ids_mut()) in.generation = 1;
  return out;
}

// Everything a successful `busy_allocate` reports, with node ids reduced to bare indices, so the
// defaulted `==` compares two attempts as a whole.
struct Outcome {
  std::vector<Node> nodes;
  std::vector<std::uint32_t> inputs, outputs;
  AllocationResult result;
  std::map<GirActivationId, std::uint32_t> activation_ordering;
  std::uint64_t finish_time;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Runs on a copy, so `source` stays as built. A failed attempt is recorded as a test failure and
// yields an empty `Outcome`, so the calling test carries on.
Outcome attempt(const Gir& source, const HwConfig& config, BusyAllocateOptions options) {
  Gir gir = source;
  auto placed = busy_allocate(gir, config, std::move(options));
  if (!placed) {
    ADD_FAILURE() << placed.error().display();
    return {};
  }
  // Inputs, outputs and the activation ordering are filled below in the order the graph and the
  // map give them, so equal outcomes also agree on that order.
  Outcome o{normalised(gir.graph), {}, {}, placed->allocation_result, {}, placed->finish_time};
  for (Id id : gir.graph.inputs) o.inputs.push_back(id.index);
  for (Id id : gir.graph.outputs) o.outputs.push_back(id.index);
  for (const auto& [a, id] : placed->activation_ordering) o.activation_ordering.emplace(a, id.index);
  return o;
}

// Covers both nets, an LSTM and an MLP, each with the exact tensor-RAM check off and on, all with
// seed 3.
TEST(BusyPlace, PlacesEveryNodeKeepsTheMeaningAndOrdersByOutputTime) {
  for (const bool lstm : {false, true}) {
    const test_nets::Net net = lstm ? test_nets::lstm(24, 32, 8, true, 2) : test_nets::mlp(48, {40, 32}, 8, 3);
    for (const bool exact : {false, true}) {
      Gir gir = net.gir;
      BusyAllocateOptions options;
      options.seed = 3;
      options.check_tensor_ram = exact;
      auto placed = busy_place(gir, net.config, options);
      ASSERT_TRUE(placed) << placed.error().display();
      EXPECT_EQ(gir.graph.size(), net.gir.graph.size());
      test_support::expect_same_meaning(net.gir, gir, net.config, 3, 1e-4f);
      for (const auto& [id, node] : gir.graph.iter()) {
        // The allocated graph is in first-output-time order, so every input index lies below the
        // index of the node that reads it.
        for (Id in : node.input_ids()) EXPECT_LT(in.index, id.index);
        const LayerDiscriminants kind = node.layer.kind();
        // Only MxV and Pointwise nodes are required to sit on a compute core; the no-compute nodes
        // go to other targets.
        const bool needs_core = kind == LayerDiscriminants::MxV || kind == LayerDiscriminants::Pointwise;
        if (needs_core) {
          EXPECT_TRUE(node.core.is_compute()) << node.display();
        }
        if (const auto act = node.layer.activation()) {
          // `activation_ordering` must name the node of the final graph that produces each
          // activation, not the node of the source graph.
          EXPECT_EQ(placed->activation_ordering.at(*act), id);
        }
      }
      EXPECT_GT(placed->finish_time, 0u);
      // Without prior allocations the weights keep their ids and contents.
      EXPECT_FALSE(placed->updated_prior_allocation_info);
      ASSERT_EQ(gir.weights.id_to_weights.size(), net.gir.weights.id_to_weights.size());
      for (const auto& [id, slot] : net.gir.weights.id_to_weights) EXPECT_TRUE(same_slot(gir.weights.at(id), slot));
      // These nets never leave the running count, so no exact assignment is recorded.
      EXPECT_EQ(placed->mid_allocation_buffers.has_value(), false) << "the small nets fit the simple count";
    }
  }
}

// `ws` is on so that the weight-sharing key takes part. Two runs with seed 11 must match, and so
// must two runs without a seed.
TEST(BusyPlace, SameSeedSameAttemptOtherSeedsDiffer) {
  const test_nets::Net net = test_nets::mlp(64, {64, 64, 64}, 8, 4);
  for (const bool exact : {false, true}) {
    const auto with_seed = [&](std::optional<std::uint64_t> seed) {
      BusyAllocateOptions o;
      o.seed = seed;
      o.check_tensor_ram = exact;
      o.ws = true;
      return attempt(net.gir, net.config, o);
    };
    EXPECT_TRUE(with_seed(11) == with_seed(11));
    EXPECT_TRUE(with_seed(std::nullopt) == with_seed(std::nullopt));
    bool differs = false;
    const Outcome first = with_seed(1);
    // Stops at the first seed from 2 to 7 whose outcome differs from seed 1, so at most six more
    // attempts run.
    for (std::uint64_t seed = 2; seed < 8 && !differs; ++seed) differs = !(with_seed(seed) == first);
    EXPECT_TRUE(differs);
  }
}

// A tensor RAM too small for the running count hands the decisions to the
// exact buffer assignment; the attempt stays reproducible and keeps the
// assignment it last computed.
TEST(BusyPlace, TightTensorRamUsesTheExactAssignment) {
  test_nets::Net net = test_nets::mlp(64, {64, 64, 64}, 8, 4);
  // A depth of 24 rows is below what the running count needs for this net, which puts the handler
  // into buffer-assignment mode, as checked below.
  net.config.tensor_ram_depth = 24;
  BusyAllocateOptions o;
  o.seed = 5;
  Gir gir = net.gir;
  auto placed = busy_place(gir, net.config, o);
  ASSERT_TRUE(placed) << placed.error().display();
  ASSERT_TRUE(placed->mid_allocation_buffers);
  // The last assignment holds one result per core.
  EXPECT_EQ(placed->mid_allocation_buffers->size(), net.config.num_cores);
  EXPECT_TRUE(placed->state.tensor_ram_handler.buffer_alloc_mode());
  EXPECT_TRUE(attempt(net.gir, net.config, o) == attempt(net.gir, net.config, o));
  test_support::expect_same_meaning(net.gir, gir, net.config, 2, 1e-4f);
  // Finalisation agrees with the last assignment of the placement checks.
  Gir again = net.gir;
  auto allocated = busy_allocate(again, net.config, o);
  ASSERT_TRUE(allocated) << allocated.error().display();
  // `busy_allocate` repeats the same seeded placement and then finalises, so the main-compute
  // finish time must equal that of `busy_place`.
  EXPECT_EQ(allocated->finish_time, placed->finish_time);
}

// Attempts that share the exact test's answers, in either order, place as
// they do alone and end with the same last assignment.
TEST(BusyPlace, SharedExactAnswersChangeNoAttempt) {
  test_nets::Net net = test_nets::mlp(64, {64, 64, 64}, 8, 4);
  net.config.tensor_ram_depth = 24;
  std::vector<BusyAllocateOptions> all;
  // Eight option sets: no seed or seed 5, times `ws`, times `noc`, with `lru` on only when both
  // `ws` and `noc` are.
  for (const std::optional<std::uint64_t> seed : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{5}})
    for (const bool ws : {false, true})
      for (const bool noc : {false, true}) {
        BusyAllocateOptions o;
        o.seed = seed;
        o.ws = ws;
        o.noc = noc;
        o.lru = ws && noc;
        all.push_back(o);
      }
  // A null `answers` gives the attempt its own exact answers. The result pairs the normalised
  // graph with the last buffer assignment for comparison.
  auto place = [&](BusyAllocateOptions o, std::shared_ptr<ExactAnswers<AllocationKey>> answers) {
    o.exact_answers = std::move(answers);
    Gir gir = net.gir;
    auto placed = busy_place(gir, net.config, o);
    EXPECT_TRUE(placed) << placed.error().display();
    return std::pair(normalised(gir.graph), placed ? placed->mid_allocation_buffers : std::nullopt);
  };
  std::vector<std::pair<std::vector<Node>, std::optional<std::vector<buffers::CoreBufferAllocationResult>>>> alone;
  for (const auto& o : all) alone.push_back(place(o, nullptr));
  std::uint64_t read = 0;
  // Each order, forwards and backwards, starts from a fresh shared store. Every attempt must equal
  // its lone run, and the reads summed over both orders must be positive, which shows the store
  // was actually consulted.
  for (const bool backwards : {false, true}) {
    auto answers = std::make_shared<ExactAnswers<AllocationKey>>(net.config);
    for (std::size_t k = 0; k < all.size(); ++k) {
      const std::size_t i = backwards ? all.size() - 1 - k : k;
      const auto shared = place(all[i], answers);
      EXPECT_TRUE(shared.first == alone[i].first) << "options " << i;
      EXPECT_TRUE(shared.second == alone[i].second) << "options " << i;
      EXPECT_TRUE(shared.second.has_value());
    }
    read += answers->answers_read();
  }
  EXPECT_GT(read, 0u);
}

// With the placement check off, a tensor RAM that is too small shows up at
// finalisation as an error value; with it on, the placements spread the
// activations so that every core fits.
TEST(BusyPlace, TensorRamOverflowByCheckSetting) {
  test_nets::Net net = test_nets::mlp(64, {64, 64}, 8, 2);
  // Eight rows per core. With the check on, the attempt must spread the activations to fit; with
  // it off, finalisation reports the overflow.
  net.config.tensor_ram_depth = 8;
  for (const bool check : {false, true}) {
    Gir gir = net.gir;
    BusyAllocateOptions o;
    o.check_tensor_ram = check;
    auto r = busy_allocate(gir, net.config, o);
    if (check) {
      ASSERT_TRUE(r) << r.error().display();
      for (const auto& core : r->allocation_result.core_allocations) {
        std::uint64_t rows = 0;
        // Adds up the required sizes of all buffers on this core and compares the total with the
        // depth of 8.
        for (const auto& [b, n] : core.buffer_required_sizes) rows += n;
        EXPECT_LE(rows, 8u);
      }
      continue;
    }
    ASSERT_FALSE(r);
    const AllocationError* e = r.error().allocation_error();
    ASSERT_NE(e, nullptr);
    // The overflow must come from finalisation as a `FinalizeResourceExceeded` on TensorRAM, with
    // the configured limit of 8.
    const auto* f = e->get_if<AllocationError::FinalizeResourceExceeded>();
    ASSERT_NE(f, nullptr) << e->debug();
    EXPECT_EQ(f->resource_exceeded.resource, errors::Resource::TensorRAM);
    EXPECT_EQ(f->resource_exceeded.limit, 8u);
  }
}

// `finish_time` is the main-compute finish and the post-compute pass is scheduled after it. Extra
// post-compute nodes therefore add nodes but leave the finish time unchanged.
TEST(BusyPlace, PostComputeNodesDoNotMoveTheFinishTime) {
  test_nets::Net with_post = test_nets::lstm(24, 32, 8);
  const test_nets::Net without = test_nets::lstm(24, 32, 8, /*extra_post_compute=*/false);
  BusyAllocateOptions o;
  const Outcome a = attempt(with_post.gir, with_post.config, o);
  const Outcome b = attempt(without.gir, without.config, o);
  EXPECT_GT(a.nodes.size(), b.nodes.size());
  EXPECT_EQ(a.finish_time, b.finish_time);
}

TEST(BusyPlace, PriorAllocationsAreChargedRenumberedAndExtended) {
  const test_nets::Net net = test_nets::mlp(32, {32}, 8, 2);
  const HwConfig& config = net.config;
  // The earlier model holds one of this model's weights on core 1 and an
  // unrelated weight on core 0 under the id this model uses first.
  auto prior = PriorGirAllocationInfo::create(config);
  const auto& own = net.gir.weights.id_to_weights;
  prior.weights.emplace(weights::GirWeightId{0}, weights::WeightSlot::static_weights(weights::Weights::from_array(
                                                     test_support::RandomValues(99).matrix(8, 8), 8,
                                                     precision::WeightPrecision::Bf16)));
  prior.weights.emplace(weights::GirWeightId{5}, std::next(own.begin())->second);
  prior.core_weights[0].insert(weights::GirWeightId{0});
  prior.core_weights[1].insert(weights::GirWeightId{5});

  Gir gir = net.gir;
  BusyAllocateOptions o;
  o.prior_allocation_info = prior;
  auto placed = busy_place(gir, config, o);
  ASSERT_TRUE(placed) << placed.error().display();
  ASSERT_TRUE(placed->updated_prior_allocation_info);
  const auto& updated = *placed->updated_prior_allocation_info;
  // The shared weight kept the earlier id; the others went above 5.
  EXPECT_TRUE(gir.weights.id_to_weights.contains(weights::GirWeightId{5}));
  EXPECT_FALSE(gir.weights.id_to_weights.contains(weights::GirWeightId{0}));
  for (const auto& [id, slot] : gir.weights.id_to_weights) {
    // Each remaining weight must have the same slot in the updated prior info as in the graph.
    EXPECT_TRUE(id.value == 5 || id.value > 5) << id.debug();
    EXPECT_TRUE(same_slot(updated.weights.at(id), slot));
  }
  // The updated info keeps the earlier model's weights and core sets and adds this model's weights
  // to the cores that read them.
  EXPECT_TRUE(updated.weights.contains(weights::GirWeightId{0}));
  EXPECT_TRUE(updated.core_weights[0].contains(weights::GirWeightId{0}));
  EXPECT_TRUE(updated.core_weights[1].contains(weights::GirWeightId{5}));
  // Every weight of this model is on the cores that read it.
  for (const auto& [id, node] : gir.graph.iter())
    for (const GirWeightInfo* w : node.layer.weight_infos())
      EXPECT_TRUE(updated.core_weights.at(node.core.core_id).contains(w->id));
  // The earlier weights count against the weight store.
  EXPECT_GE(placed->state.core_weight_usage[0].whole, 1u);
  test_support::expect_same_meaning(net.gir, gir, config, 2, 1e-4f);
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::allocation::busy_alloc
