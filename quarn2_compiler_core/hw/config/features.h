// Optional units of an accelerator build. A configuration lists the features
// its build offers; the compiler compares what a network or program needs
// with what is offered. Names this version does not know are kept as text,
// so such a configuration still loads; no requirement ever asks for them.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quarn2_compiler_core::hw::config {

class HwFeature {
 public:
  // Declaration order is the order of feature sets: the known features
  // first, every unrecognised name after them.
  enum class Kind : std::uint8_t {
    Fp32PwFeature = 0,
    Fp8Feature = 1,
    PwFeature = 2,
    SliceFeature = 3,
    DynWeightsFeature = 4,
    UnknownFeature = 5,
  };

  static HwFeature fp32pw() { return HwFeature(Kind::Fp32PwFeature); }
  static HwFeature fp8() { return HwFeature(Kind::Fp8Feature); }
  static HwFeature pw() { return HwFeature(Kind::PwFeature); }
  static HwFeature slice() { return HwFeature(Kind::SliceFeature); }
  static HwFeature dyn_weights() { return HwFeature(Kind::DynWeightsFeature); }
  // Exact, case-sensitive match of the five known names; any other text
  // (the empty one included) becomes an unrecognised feature holding it.
  static HwFeature from(std::string_view text);

  Kind kind() const { return kind_; }
  bool is_unknown() const { return kind_ == Kind::UnknownFeature; }
  // "fp32pw", "fp8", "pw", "slice", "dynweights", or the held text.
  std::string_view name() const;
  std::string display() const { return std::string(name()); }
  // The variant name; an unrecognised one as UnknownFeature("text").
  std::string debug() const;

  // Known variants by declaration order; unrecognised ones after them, by
  // their text byte by byte.
  std::strong_ordering operator<=>(const HwFeature& o) const;
  bool operator==(const HwFeature& o) const { return kind_ == o.kind_ && text_ == o.text_; }

 private:
  explicit HwFeature(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;  // only for UnknownFeature
};

class HwFeatures;

// The feature list of a configuration: order and repeats exactly as built or
// read.
struct HwFeaturesStatic {
  std::vector<HwFeature> features;

  static HwFeaturesStatic from(const std::vector<std::string>& names);
  static HwFeaturesStatic from(std::initializer_list<std::string_view> names);
  // Names in list order, repeats kept.
  std::vector<std::string_view> to_vec() const;
  std::vector<std::string> feature_names() const;
  // The ordered set of the listed features.
  HwFeatures to_set() const;
  std::string debug() const;
  bool operator==(const HwFeaturesStatic&) const = default;
};

// An ordered set of features, sorted by the feature order, without repeats.
class HwFeatures {
 public:
  HwFeatures() = default;
  explicit HwFeatures(const HwFeaturesStatic& list);

  // True when the feature was not yet in the set. A known feature already
  // in it is found by its bit: packing asks once per instruction.
  bool insert(HwFeature f) {
    if (!f.is_unknown()) {
      const auto bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(f.kind()));
      if ((known_ & bit) != 0) return false;
      known_ |= bit;
    }
    return set_.insert(std::move(f)).second;
  }
  bool contains(const HwFeature& f) const { return set_.contains(f); }
  // Features of this set that are not in `other`, in set order.
  HwFeatures difference(const HwFeatures& other) const;
  bool is_subset(const HwFeatures& other) const;

  auto begin() const { return set_.begin(); }
  auto end() const { return set_.end(); }
  std::size_t size() const { return set_.size(); }
  bool empty() const { return set_.empty(); }

  // "[ a, b ]"; the empty set shows as "[  ]".
  std::string display() const;
  std::string debug() const;
  bool operator==(const HwFeatures&) const = default;

 private:
  std::set<HwFeature> set_;
  std::uint8_t known_ = 0;  // a bit per known kind in the set
};

// Debug quoting of a text: in double quotes, with quotes, backslashes and
// control characters escaped by a backslash.
std::string debug_quoted(std::string_view text);

}  // namespace quarn2_compiler_core::hw::config

template <>
struct fmt::formatter<quarn2_compiler_core::hw::config::HwFeatures> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const quarn2_compiler_core::hw::config::HwFeatures& f, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(f.display(), ctx);
  }
};
