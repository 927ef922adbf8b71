// Activation-function lookup tables of the pointwise unit: 2048 bf16 samples
// of a function over a range of magnitudes placed by an exponent offset, the
// results beyond that range, and a content hash by which tables are told
// apart.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quarn2_compiler_core::hw::paf {

// The result for inputs beyond the table.
class PafSaturation {
 public:
  enum class Kind : std::uint8_t { Const = 0, Identity = 1 };

  static PafSaturation Const(float v) { return PafSaturation(Kind::Const, v); }
  static PafSaturation Identity() { return PafSaturation(Kind::Identity, 0.0f); }

  Kind kind() const { return kind_; }
  // The constant of `Const`.
  float value() const { return value_; }

  // Same variant and, for `Const`, equal constants as floats (a NaN constant
  // never matches).
  bool same_as(const PafSaturation& o) const {
    return kind_ == o.kind_ && (kind_ == Kind::Identity || value_ == o.value_);
  }
  std::string debug() const;

 private:
  PafSaturation(Kind kind, float value) : kind_(kind), value_(value) {}

  Kind kind_;
  float value_;
};

// SipHash-1-3 with a zero key over the bf16 half of every entry (two bytes
// each, little-endian, no length prefix).
std::uint64_t hash_lut_content(std::span<const float> lut);

struct PafConfig {
  PafSaturation below = PafSaturation::Identity();  // negative inputs beyond the table
  PafSaturation above = PafSaturation::Identity();  // non-negative inputs beyond the table
  std::vector<float> lut;                           // bf16 values held as f32
  // The exact function; empty for a table rebuilt from stored contents.
  std::function<float(float)> function;
  std::uint64_t lut_hash = 0;  // hash_lut_content(lut)
  std::int8_t exp_offset = 0;

  // A table with its content hash computed from `lut`.
  static PafConfig with_lut(PafSaturation below, PafSaturation above, std::vector<float> lut,
                            std::int8_t exp_offset, std::function<float(float)> function = {});

  // The table lookup on the bit pattern of x (NaN passes through).
  float eval_truncate(float x) const;
  // The exact function when present, otherwise the table lookup.
  float eval(float x) const { return function ? function(x) : eval_truncate(x); }

  std::string debug() const;
};

// Two tables are the same table when their offsets, saturations and content
// hashes agree; the functions and the entries themselves are not compared.
bool same_table(const PafConfig& a, const PafConfig& b);

// A core's activation table: a reference to a process-wide standard table or
// a table of its own. Copying keeps a reference a reference.
class PafConfigEntry {
 public:
  static PafConfigEntry borrowed(const PafConfig& standard) { return PafConfigEntry(&standard); }
  static PafConfigEntry owned(PafConfig table) { return PafConfigEntry(std::move(table)); }

  const PafConfig& get() const {
    if (const auto* p = std::get_if<const PafConfig*>(&table_)) return **p;
    return std::get<PafConfig>(table_);
  }
  const PafConfig* operator->() const { return &get(); }
  bool is_borrowed() const { return std::holds_alternative<const PafConfig*>(table_); }

  std::string debug() const { return get().debug(); }

 private:
  explicit PafConfigEntry(const PafConfig* p) : table_(p) {}
  explicit PafConfigEntry(PafConfig t) : table_(std::move(t)) {}

  std::variant<const PafConfig*, PafConfig> table_;
};

}  // namespace quarn2_compiler_core::hw::paf
