/*
 * Tests NodeMeta's merge, its check against a configuration and its text forms. It then tests the
 * precision helpers that convert between element and memory-element counts, and that name and
 * parse precisions. The results are compared exactly, down to the full display and debug strings,
 * so any change of wording in those forms must be matched here.
 */
#include "quarn2_compiler_core/node_meta.h"

#include <gtest/gtest.h>

#include "base/report.h"
#include "quarn2_compiler_core/precision.h"

namespace quarn2_compiler_core::node_meta {
namespace {

using Partition = std::optional<std::vector<std::size_t>>;

TEST(NodeMeta, UnionKeepsFirstOccurrences) {
  struct Case {
    Partition a, b, expected;
  };
  // Each row is a, b and the expected merge. First-occurrence order is kept, and repeats inside
  // one side fold. Two empty lists merge to an empty list, not to no limit, and an absent side on
  // either hand gives absent.
  const Case cases[] = {
      {std::vector<std::size_t>{1, 0}, std::vector<std::size_t>{0, 2}, std::vector<std::size_t>{1, 0, 2}},
      {std::vector<std::size_t>{3, 3}, std::vector<std::size_t>{}, std::vector<std::size_t>{3}},
      {std::vector<std::size_t>{}, std::vector<std::size_t>{}, std::vector<std::size_t>{}},
      {std::vector<std::size_t>{1}, std::nullopt, std::nullopt},
      {std::nullopt, std::vector<std::size_t>{1}, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NodeMeta::union_of(NodeMeta{c.a}, NodeMeta{c.b}).core_partition, c.expected)
        << base::dbg(c.a) << " with " << base::dbg(c.b);
}

TEST(NodeMeta, ValidityAgainstConfiguration) {
  // The core count here is 8, as the config_limit in the error below shows, so core 7 is the
  // highest accepted.
  const auto config = hw::config::HwConfig::ip_core(8, 32);
  EXPECT_TRUE(NodeMeta{}.validate(config));
  EXPECT_TRUE((NodeMeta{std::vector<std::size_t>{7}}.validate(config)));
  EXPECT_TRUE((NodeMeta{std::vector<std::size_t>{7, 7}}.validate(config)));  // repeats are accepted

  // The core count of 0 plays no part: the empty check comes before any core is compared.
  const auto empty = NodeMeta{std::vector<std::size_t>{}}.validate(hw::config::HwConfig::ip_core(0, 32));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), NodeMetaValidError::limit_to_cores_empty());
  EXPECT_EQ(empty.error().display(), "Core partition is empty");
  EXPECT_EQ(empty.error().debug(), "LimitToCoresEmpty");

  // The first offending core in list order is reported.
  const auto over = NodeMeta{std::vector<std::size_t>{0, 8, 9}}.validate(config);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), NodeMetaValidError::core_exceeds_config_limit(8, 8));
  EXPECT_EQ(over.error().display(), "Core in partition 8 exceeds config limit 8");
  EXPECT_EQ(over.error().debug(), "CoreExceedsConfigLimit { core: 8, config_limit: 8 }");
  // A Report carrying the error shows the same text as display.
  EXPECT_EQ(base::Report::with_payload(over.error()).message(), "Core in partition 8 exceeds config limit 8");
}

TEST(NodeMeta, TextForms) {
  EXPECT_EQ(NodeMeta{}.display(), "");
  EXPECT_EQ((NodeMeta{std::vector<std::size_t>{0, 2}}.display()), "core(s) 0, 2");
  EXPECT_EQ(NodeMeta{std::vector<std::size_t>{}}.display(), "core(s) ");
  EXPECT_EQ(NodeMeta{}.debug(), "NodeMeta { core_partition: None }");
  EXPECT_EQ(NodeMeta{std::vector<std::size_t>{4}}.debug(), "NodeMeta { core_partition: Some([4]) }");
}

}  // namespace
}  // namespace quarn2_compiler_core::node_meta

namespace quarn2_compiler_core::precision {
namespace {

// F32 takes two memory elements per element and Bf16 takes one. So 6 F32 memory elements make 3
// elements, and 5 F32 elements take 10.
TEST(Precision, MemoryElementConversions) {
  EXPECT_EQ(num_memory_elements_to_num_elements(ActivationPrecision::Bf16, 5), 5u);
  EXPECT_EQ(num_memory_elements_to_num_elements(ActivationPrecision::F32, 6), 3u);
  EXPECT_EQ(num_elements_to_num_memory_elements(ActivationPrecision::Bf16, 5), 5u);
  EXPECT_EQ(num_elements_to_num_memory_elements(ActivationPrecision::F32, 5), 10u);
  // An odd count of F32 memory elements is no whole number of elements, so the conversion stops
  // with the equality assertion's text.
  try {
    num_memory_elements_to_num_elements(ActivationPrecision::F32, 5);
    FAIL() << "an odd count of f32 memory elements must stop";
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message(), "assertion `left == right` failed\n  left: 1\n right: 0");
  }
}

TEST(Precision, Texts) {
  EXPECT_EQ(base::dbg(ActivationPrecision::Bf16), "Bf16");
  EXPECT_EQ(base::dbg(ActivationPrecision::F32), "F32");
  EXPECT_EQ(base::dbg(WeightPrecision::Bf16), "Bf16");
  EXPECT_EQ(base::dbg(WeightPrecision::E4M3), "E4M3");
  // "F32" parses, while the lowercase "bf16" gives nothing.
  EXPECT_EQ(parse_activation_precision("F32"), ActivationPrecision::F32);
  EXPECT_EQ(parse_activation_precision("bf16"), std::nullopt);
}

}  // namespace
}  // namespace quarn2_compiler_core::precision
