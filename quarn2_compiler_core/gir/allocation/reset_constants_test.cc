/*
 * Tests activation_reset_alloc_const_buffer on hand-built core records. It covers appending to an
 * existing Constant buffer, creating one on an empty or non-constant core, the descriptor and
 * tensor RAM limits, and what each failure leaves behind. It also checks that ids are handed out
 * per core. Helpers build a two-core IP configuration with a chosen block size, depth and
 * descriptor count, and register complete buffers in all seven tables.
 */
#include "quarn2_compiler_core/gir/allocation/reset_constants.h"

#include <gtest/gtest.h>

namespace quarn2_compiler_core::gir::allocation {
namespace {

using buffers::BufferId;
using buffers::BufferType;
using precision::ActivationPrecision;

// Starts from the two-core IP configuration so that core indices 0 and 1 exist and 2 does not;
// only depth and descriptor count change.
hw::config::HwConfig config(std::size_t block_size, std::size_t depth, std::size_t descriptors) {
  auto c = hw::config::HwConfig::ip_core(2, block_size);
  c.tensor_ram_depth = depth;
  c.tensor_descriptor_count = descriptors;
  return c;
}

// Registers buffer `id` of `type` with `rows` rows and `members` activations.
void add_buffer(CoreAllocationResult& c, std::size_t id, BufferType type, std::uint64_t rows, std::size_t members) {
  const BufferId b{id};
  std::vector<GirActivationId> acts;
  // Member ids from 100 upward stay clear of the complemented ids that constants receive.
  for (std::size_t i = 0; i < members; ++i) acts.push_back(GirActivationId{100 + i});
  c.buffer_activations[b] = {acts, 1};
  c.buffer_initial_end_offsets[b] = 0;
  c.buffer_initial_values[b] = {};
  c.buffer_activation_offsets[b] = {};
  c.buffer_to_writer_mode[b] = buffers::BufferWriterMode::Writeback;
  c.buffer_to_type[b] = type;
  c.buffer_required_sizes[b] = rows;
}

// The complement of 0, which is the id a constant gets as the first member of its buffer.
constexpr std::uint64_t ALL_ONES = ~std::uint64_t{0};

TEST(ResetConstants, ConstantsAppendToTheCoresConstantBuffer) {
  const auto cfg = config(4, 64, 8);
  AllocationResult r = AllocationResult::create(cfg);
  add_buffer(r.core_allocations[1], 0, BufferType::scratchpad(), 10, 1);
  // Buffer 1 already holds 3 rows and 2 members, so the first constant lands at offset 3 with id
  // ~2; 5 Bf16 values at block size 4 take 2 rows.
  add_buffer(r.core_allocations[1], 1, BufferType::constant(), 3, 2);
  const std::vector<float> five{1, 2, 3, 4, 5};
  auto first = activation_reset_alloc_const_buffer(r, cfg, 1, five, ActivationPrecision::Bf16);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (ConstantPlace{BufferId{1}, 3, 2}));
  // F32 gives 10 elements, so 3 rows placed at 3+2=5, and the buffer now ends at row 8.
  auto second = activation_reset_alloc_const_buffer(r, cfg, 1, five, ActivationPrecision::F32);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (ConstantPlace{BufferId{1}, 5, 3}));
  const CoreAllocationResult& c = r.core_allocations[1];
  EXPECT_EQ(c.buffer_required_sizes.at(BufferId{1}), 8u);
  const auto& members = c.buffer_activations.at(BufferId{1}).first;
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[2], GirActivationId{ALL_ONES - 2});
  EXPECT_EQ(members[3], GirActivationId{ALL_ONES - 3});
  EXPECT_EQ(c.buffer_activation_offsets.at(BufferId{1}).at({GirActivationId{ALL_ONES - 3}, 0}), 5u);
  const auto& init = c.buffer_initial_values.at(BufferId{1});
  ASSERT_EQ(init.size(), 2u);
  EXPECT_EQ(init[1], (BufferInitialValue{GirActivationId{ALL_ONES - 3}, 0, ActivationInitialValues::constant(five),
                                         ActivationPrecision::F32}));
  // The activation-keyed tables know nothing of constants; the other core is untouched.
  EXPECT_TRUE(c.activation_features_and_timesteps.empty());
  // Core 0 must still equal a default record.
  EXPECT_EQ(r.core_allocations[0], CoreAllocationResult{});
}

TEST(ResetConstants, NewBufferSizesAndLimits) {
  struct Case {
    const char* what;
    std::size_t existing;  // scratchpad buffers of 2 rows each, already on the core
    std::size_t values;
    ActivationPrecision precision;
    std::size_t depth, descriptors;
    std::expected<ConstantPlace, errors::CoreAllocationError> want;
  };
  using Descriptors = errors::CoreAllocationError::InsufficientTensorDescriptors;
  // Existing scratchpads hold 2 rows each and take ids 0 to existing-1, so a new buffer gets id
  // existing. For "one row too many", 9 values make 3 rows, and 4 used plus 3 exceeds depth 6, so
  // the error reports 4, 3, 6. For "fills the RAM exactly", 4+2 equals 6 and passes. Zero values
  // give a size of 0 at offset 0.
  const std::vector<Case> cases = {
      {"empty core", 0, 5, ActivationPrecision::Bf16, 64, 4, ConstantPlace{BufferId{0}, 0, 2}},
      {"f32 doubles", 0, 5, ActivationPrecision::F32, 64, 4, ConstantPlace{BufferId{0}, 0, 3}},
      {"f32 exact", 0, 4, ActivationPrecision::F32, 64, 4, ConstantPlace{BufferId{0}, 0, 2}},
      {"no values", 1, 0, ActivationPrecision::Bf16, 64, 4, ConstantPlace{BufferId{1}, 0, 0}},
      {"last descriptor", 3, 4, ActivationPrecision::Bf16, 64, 4, ConstantPlace{BufferId{3}, 0, 1}},
      {"no descriptor left", 4, 4, ActivationPrecision::Bf16, 64, 4, std::unexpected(Descriptors{4, 5})},
      {"fills the RAM exactly", 2, 8, ActivationPrecision::Bf16, 6, 4, ConstantPlace{BufferId{2}, 0, 2}},
      {"one row too many", 2, 9, ActivationPrecision::Bf16, 6, 4,
       std::unexpected(errors::ResourceExceededError{errors::Resource::TensorRAM, 4, 3, 6})},
  };
  for (const Case& c : cases) {
    const auto cfg = config(4, c.depth, c.descriptors);
    AllocationResult r = AllocationResult::create(cfg);
    for (std::size_t b = 0; b < c.existing; ++b) add_buffer(r.core_allocations[0], b, BufferType::scratchpad(), 2, 1);
    // A snapshot taken before the call, to check that a descriptor failure changes nothing.
    const CoreAllocationResult before = r.core_allocations[0];
    const std::vector<float> values(c.values, 0.0f);
    const auto got = activation_reset_alloc_const_buffer(r, cfg, 0, values, c.precision);
    EXPECT_EQ(got, c.want) << c.what;
    const auto& core = r.core_allocations[0];
    if (got) {
      const BufferId b = got->buffer;
      EXPECT_EQ(core.buffer_to_type.at(b), BufferType::constant()) << c.what;
      EXPECT_EQ(core.buffer_to_writer_mode.at(b), buffers::BufferWriterMode::Noc) << c.what;
      // The new buffer's only member is the constant, so its id is all ones.
      EXPECT_EQ(core.buffer_activations.at(b).first, std::vector{GirActivationId{ALL_ONES}}) << c.what;
      // Zeros are stored as values like any other list.
      EXPECT_EQ(core.buffer_initial_values.at(b).at(0).values.kind, ActivationInitialValues::Kind::Constant);
    } else if (got.error().get_if<Descriptors>()) {
      EXPECT_EQ(core, before) << c.what;
    } else {
      // The new buffer stays registered, empty.
      EXPECT_EQ(core.buffer_required_sizes.at(BufferId{c.existing}), 0u) << c.what;
      EXPECT_TRUE(core.buffer_activations.at(BufferId{c.existing}).first.empty()) << c.what;
    }
  }
}

TEST(ResetConstants, TwoCoresHandOutTheSameIdsIndependently) {
  const auto cfg = config(4, 64, 4);
  AllocationResult r = AllocationResult::create(cfg);
  // Core 1's only buffer is a timestep buffer, not a Constant one, so a new buffer with id 1 is
  // created there. Core 0 starts at id 0. Both constants get all ones because ids are counted per
  // buffer.
  add_buffer(r.core_allocations[1], 0, BufferType::timestep(2), 4, 1);
  const std::vector<float> v{1, 2};
  EXPECT_EQ(*activation_reset_alloc_const_buffer(r, cfg, 0, v, ActivationPrecision::Bf16), (ConstantPlace{BufferId{0}, 0, 1}));
  EXPECT_EQ(*activation_reset_alloc_const_buffer(r, cfg, 1, v, ActivationPrecision::Bf16), (ConstantPlace{BufferId{1}, 0, 1}));
  EXPECT_EQ(r.core_allocations[0].buffer_activations.at(BufferId{0}).first.at(0), GirActivationId{ALL_ONES});
  EXPECT_EQ(r.core_allocations[1].buffer_activations.at(BufferId{1}).first.at(0), GirActivationId{ALL_ONES});
  // Core 2 lies beyond the two configured cores, so the core lookup stops.
  EXPECT_THROW(activation_reset_alloc_const_buffer(r, cfg, 2, v, ActivationPrecision::Bf16), base::Stop);
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::allocation
