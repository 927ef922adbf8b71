/*
 * Tests the parsing and text forms of HwFeature, the order of feature sets, the conversion of a
 * list to a set, and the set operations. set_of builds a set from names through HwFeaturesStatic,
 * so repeats collapse. names reads a set back in its iteration order, which lets tests state the
 * expected order as a plain vector.
 */
#include "quarn2_compiler_core/hw/config/features.h"

#include <gtest/gtest.h>

#include "base/debug.h"

namespace quarn2_compiler_core::hw::config {
namespace {

std::vector<std::string> names(const HwFeatures& set) {
  std::vector<std::string> out;
  for (const auto& f : set) out.emplace_back(f.name());
  return out;
}

HwFeatures set_of(std::initializer_list<std::string_view> list) { return HwFeaturesStatic::from(list).to_set(); }

TEST(HwFeature, FromTextIsExact) {
  struct Case {
    std::string_view text;
    HwFeature::Kind kind;
    std::string debug;
  };
  // Near misses (upper case, a trailing blank, empty text) become unknown features holding their
  // exact text. The last case checks quote, backslash and newline escaping in the debug form.
  const Case cases[] = {
      {"fp32pw", HwFeature::Kind::Fp32PwFeature, "Fp32PwFeature"},
      {"fp8", HwFeature::Kind::Fp8Feature, "Fp8Feature"},
      {"pw", HwFeature::Kind::PwFeature, "PwFeature"},
      {"slice", HwFeature::Kind::SliceFeature, "SliceFeature"},
      {"dynweights", HwFeature::Kind::DynWeightsFeature, "DynWeightsFeature"},
      {"FP8", HwFeature::Kind::UnknownFeature, R"(UnknownFeature("FP8"))"},
      {"fp8 ", HwFeature::Kind::UnknownFeature, R"(UnknownFeature("fp8 "))"},
      {"", HwFeature::Kind::UnknownFeature, R"(UnknownFeature(""))"},
      {"a\"b\\c\n", HwFeature::Kind::UnknownFeature, R"(UnknownFeature("a\"b\\c\n"))"},
  };
  for (const auto& c : cases) {
    const HwFeature f = HwFeature::from(c.text);
    EXPECT_EQ(f.kind(), c.kind) << c.text;
    EXPECT_EQ(f.name(), c.text);
    EXPECT_EQ(f.display(), c.text);
    EXPECT_EQ(f.debug(), c.debug);
  }
}

TEST(HwFeature, OrderPutsKnownFeaturesFirstThenNamesByBytes) {
  // "a" precedes "ab" as a prefix, and "\xff" comes last because bytes compare as unsigned values.
  const auto set = set_of({"b", "dynweights", "ab", "\xff", "a", "slice", "fp8", "pw", "fp32pw"});
  EXPECT_EQ(names(set), (std::vector<std::string>{"fp32pw", "fp8", "pw", "slice", "dynweights", "a", "ab", "b", "\xff"}));
}

TEST(HwFeaturesStatic, KeepsOrderAndRepeats) {
  const std::vector<std::string> list = {"pw", "fp32pw", "pw", "x"};
  const auto features = HwFeaturesStatic::from(list);
  // The list keeps the repeated "pw", while the set built from it below holds it once.
  EXPECT_EQ(features.feature_names(), list);
  EXPECT_EQ(features.to_vec(), (std::vector<std::string_view>{"pw", "fp32pw", "pw", "x"}));
  EXPECT_EQ(features.debug(), R"(HwFeaturesStatic([PwFeature, Fp32PwFeature, PwFeature, UnknownFeature("x")]))");
  const auto set = features.to_set();
  EXPECT_EQ(names(set), (std::vector<std::string>{"fp32pw", "pw", "x"}));
  EXPECT_EQ(set.display(), "[ fp32pw, pw, x ]");
  EXPECT_EQ(set.debug(), R"(HwFeatures({Fp32PwFeature, PwFeature, UnknownFeature("x")}))");
  EXPECT_EQ(HwFeatures().display(), "[  ]");
  EXPECT_EQ(HwFeaturesStatic().to_set(), HwFeatures());
}

TEST(HwFeatures, InsertDifferenceSubsetAndEquality) {
  HwFeatures set = set_of({"pw"});
  // pw is already present, found by its known-kind bit, so inserting it again reports false.
  EXPECT_FALSE(set.insert(HwFeature::pw()));
  EXPECT_TRUE(set.insert(HwFeature::from("zz")));
  // Unknown names are deduplicated by the set itself, through their text.
  EXPECT_FALSE(set.insert(HwFeature::from("zz")));
  EXPECT_EQ(names(set), (std::vector<std::string>{"pw", "zz"}));

  const auto a = set_of({"fp8", "pw"}), b = set_of({"pw", "slice"});
  EXPECT_EQ(names(a.difference(b)), (std::vector<std::string>{"fp8"}));
  EXPECT_TRUE(a.difference(a).empty());
  // Removing nothing gives a set equal to the original.
  EXPECT_EQ(a.difference(HwFeatures()), a);
  EXPECT_EQ(names(a), (std::vector<std::string>{"fp8", "pw"}));  // unchanged

  // The repeated fp32pw on the left does not affect the subset test.
  EXPECT_TRUE(set_of({"fp32pw", "fp32pw", "pw"}).is_subset(set_of({"pw", "slice", "fp32pw"})));
  EXPECT_FALSE(set_of({"fp8"}).is_subset(set_of({"pw", "slice", "fp32pw"})));
  EXPECT_TRUE(HwFeatures().is_subset(HwFeatures()));
  EXPECT_FALSE(set_of({"x"}).is_subset(set_of({"y"})));

  EXPECT_EQ(set_of({"pw", "x", "pw"}), set_of({"x", "pw"}));
  // Unknown names are case-sensitive, so "x" and "X" are different features.
  EXPECT_NE(set_of({"x"}), set_of({"X"}));
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::config
