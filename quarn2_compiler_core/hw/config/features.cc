/*
 * Implements parsing, naming, ordering and the text forms of hardware features, of their lists and
 * of their ordered sets. kNames and kVariants are indexed by the Kind value, so the enum, the
 * names and the variant strings must stay in the same order. from maps text to a Kind through
 * kNames, and name and debug index back into the tables. HwFeatures keeps a std::set ordered by
 * HwFeature's <=>, and difference, is_subset and display all depend on that order.
 */
#include "quarn2_compiler_core/hw/config/features.h"

#include <fmt/format.h>

#include <algorithm>

namespace quarn2_compiler_core::hw::config {

namespace {
// Entry i is Kind i; UnknownFeature has no entry, so callers test for it before indexing.
constexpr std::string_view kNames[] = {"fp32pw", "fp8", "pw", "slice", "dynweights"};
constexpr std::string_view kVariants[] = {"Fp32PwFeature", "Fp8Feature", "PwFeature", "SliceFeature",
                                          "DynWeightsFeature"};
}  // namespace

HwFeature HwFeature::from(std::string_view text) {
  // Linear scan, exact byte match; no match keeps the text as an unknown feature.
  for (std::size_t i = 0; i < std::size(kNames); ++i)
    if (text == kNames[i]) return HwFeature(static_cast<Kind>(i));
  return HwFeature(Kind::UnknownFeature, std::string(text));
}

std::string_view HwFeature::name() const {
  if (kind_ == Kind::UnknownFeature) return text_;
  return kNames[static_cast<std::size_t>(kind_)];
}

std::string HwFeature::debug() const {
  if (kind_ == Kind::UnknownFeature) return "UnknownFeature(" + debug_quoted(text_) + ")";
  return std::string(kVariants[static_cast<std::size_t>(kind_)]);
}

std::strong_ordering HwFeature::operator<=>(const HwFeature& o) const {
  // Different kinds order by enum value, which puts every unknown after the known ones. Known
  // kinds hold empty text, so two of the same kind compare equal.
  if (kind_ != o.kind_) return kind_ <=> o.kind_;
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values; a prefix sorts first.
  const int c = text_.compare(o.text_);
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

HwFeaturesStatic HwFeaturesStatic::from(const std::vector<std::string>& names) {
  HwFeaturesStatic out;
  out.features.reserve(names.size());
  // No deduplication: repeats and order are kept.
  for (const auto& n : names) out.features.push_back(HwFeature::from(n));
  return out;
}

HwFeaturesStatic HwFeaturesStatic::from(std::initializer_list<std::string_view> names) {
  HwFeaturesStatic out;
  out.features.reserve(names.size());
  for (auto n : names) out.features.push_back(HwFeature::from(n));
  return out;
}

std::vector<std::string_view> HwFeaturesStatic::to_vec() const {
  std::vector<std::string_view> out;
  out.reserve(features.size());
  for (const auto& f : features) out.push_back(f.name());
  return out;
}

std::vector<std::string> HwFeaturesStatic::feature_names() const {
  std::vector<std::string> out;
  out.reserve(features.size());
  for (const auto& f : features) out.emplace_back(f.name());
  return out;
}

// Repeats collapse and the order becomes the feature order.
HwFeatures HwFeaturesStatic::to_set() const { return HwFeatures(*this); }

std::string HwFeaturesStatic::debug() const {
  std::string out = "HwFeaturesStatic([";
  for (std::size_t i = 0; i < features.size(); ++i) {
    if (i) out += ", ";
    out += features[i].debug();
  }
  return out + "])";
}

HwFeatures::HwFeatures(const HwFeaturesStatic& list) {
  // Going through insert keeps the known-kind bitmask in step with the set.
  for (const HwFeature& f : list.features) insert(f);
}

HwFeatures HwFeatures::difference(const HwFeatures& other) const {
  HwFeatures out;
  for (const HwFeature& f : set_)
    if (!other.contains(f)) out.insert(f);
  return out;
}

bool HwFeatures::is_subset(const HwFeatures& other) const {
  // std::includes needs both ranges sorted by the same ordering, which both sets provide. Example:
  // {fp32pw, pw} within {fp32pw, pw, slice} is true.
  return std::includes(other.set_.begin(), other.set_.end(), set_.begin(), set_.end());
}

std::string HwFeatures::display() const {
  std::string out = "[ ";
  bool first = true;
  // With no features the output is "[ " followed by " ]", i.e. "[  ]".
  for (const auto& f : set_) {
    if (!first) out += ", ";
    first = false;
    out += f.name();
  }
  return out + " ]";
}

std::string HwFeatures::debug() const {
  std::string out = "HwFeatures({";
  bool first = true;
  for (const auto& f : set_) {
    if (!first) out += ", ";
    first = false;
    out += f.debug();
  }
  return out + "})";
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Going through unsigned char keeps bytes at or above 0x80 from testing as negative, so they
    // are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  return out + "\"";
}

}  // namespace quarn2_compiler_core::hw::config
