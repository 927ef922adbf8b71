/*
 * Reads and writes HwConfig as JSON, both as an object keyed by field name and as an array in
 * field order. Reading starts from with_defaults and passes each present key's index to read_field
 * through json::read_record. count_field gives the thirteen counts one shared read path and one
 * shared write path. The versioned reader wraps the same record reader and then checks its
 * "major.minor" text. Writing emits the fields in kKeys order and leaves out backend_kind when it
 * is Hardware, so an absent key reads back as that default.
 */
#include "quarn2_compiler_core/hw/config/hw_config_json.h"

#include <algorithm>
#include <array>

namespace quarn2_compiler_core::hw::config {

namespace {

using json::Reader;
using json::Result;

// Keys in field order.
constexpr std::array<std::string_view, 18> kKeys = {
    "name",         "num_cores",        "tensor_ram_depth", "tensor_descriptor_count", "weight_store_depth",
    "accum_store_depth", "cell_state_depth", "clamp_store_depth", "num_paf", "block_size",
    "max_read_size", "io_size",         "fabric",           "program_size",            "core_instrs_size",
    "clock_mhz",    "features",         "backend_kind"};
// Indexes into kKeys, so each enumerator must keep the position of its key text: read_field
// receives these indexes and write_hw_config looks names up as kKeys[k].
enum Key : std::size_t {
  kName,
  kNumCores,
  kTensorRamDepth,
  kTensorDescriptorCount,
  kWeightStoreDepth,
  kAccumStoreDepth,
  kCellStateDepth,
  kClampStoreDepth,
  kNumPaf,
  kBlockSize,
  kMaxReadSize,
  kIoSize,
  kFabric,
  kProgramSize,
  kCoreInstrsSize,
  kClockMhz,
  kFeatures,
  kBackendKind,
};

// Required keys in the order their absence is reported.
constexpr std::size_t kRequired[] = {kNumCores,        kTensorRamDepth, kTensorDescriptorCount, kWeightStoreDepth,
                                     kAccumStoreDepth, kCellStateDepth, kClampStoreDepth,       kBlockSize,
                                     kMaxReadSize,     kIoSize,         kFabric};

// The count of `key`, or null for the keys that are not counts.
template <class Config>  // HwConfig or const HwConfig
auto count_field(Config& c, std::size_t key) -> decltype(&c.num_cores) {
  // The return type follows the constness of Config, so a const configuration yields a const
  // pointer. kFabric sits among the counts in kKeys but falls to the null default, as do the name,
  // clock, features and backend kind.
  switch (key) {
    case kNumCores: return &c.num_cores;
    case kTensorRamDepth: return &c.tensor_ram_depth;
    case kTensorDescriptorCount: return &c.tensor_descriptor_count;
    case kWeightStoreDepth: return &c.weight_store_depth;
    case kAccumStoreDepth: return &c.accum_store_depth;
    case kCellStateDepth: return &c.cell_state_depth;
    case kClampStoreDepth: return &c.clamp_store_depth;
    case kNumPaf: return &c.num_paf;
    case kBlockSize: return &c.block_size;
    case kMaxReadSize: return &c.max_read_size;
    case kIoSize: return &c.io_size;
    case kProgramSize: return &c.program_size;
    case kCoreInstrsSize: return &c.core_instrs_size;
    default: return nullptr;
  }
}

// The one message for every malformed feature, whatever the shape of the fault.
constexpr std::string_view kUntaggedFeature = "data did not match any variant of untagged enum HwFeature";

// A feature is a name, or a one-key object naming a known feature with null.
Result<HwFeature> read_feature(Reader& r) {
  // A string is taken as a name whether known or not; any other scalar or an array is skipped
  // first, so the error points just past the whole value.
  const char c = QTRY(r.peek_value());
  if (c == '"') return HwFeature::from(QTRY(r.read_string()));
  if (c != '{') {
    QTRY(r.skip_value());
    return std::unexpected(r.error_here(std::string(kUntaggedFeature)));
  }
  QTRY(r.begin_object());
  // Every key is consumed so the error lands after the closing brace. Only the first key may name
  // the feature, and only when it is known and its value is null; for {"fp8":1} the null test
  // fails, the 1 is skipped and named stays empty.
  std::size_t keys = 0;
  std::optional<HwFeature> named;
  while (auto key = QTRY(r.next_key())) {
    ++keys;
    const HwFeature f = HwFeature::from(*key);
    if (keys == 1 && !f.is_unknown() && QTRY(r.read_null_if_present()))
      named = f;
    else
      QTRY(r.skip_value());
  }
  QTRY(r.end_object());
  // Reached by two or more keys, an unknown name, a non-null value, or an empty object.
  if (keys != 1 || !named) return std::unexpected(r.error_here(std::string(kUntaggedFeature)));
  return *named;
}

Result<HwFeaturesStatic> read_features(Reader& r) {
  QTRY(r.begin_array());
  HwFeaturesStatic out;
  while (QTRY(r.next_element())) out.features.push_back(QTRY(read_feature(r)));
  QTRY(r.end_array());
  return out;
}

Result<void> read_field(Reader& r, HwConfig& c, std::size_t key) {
  if (std::size_t* count = count_field(c, key)) {
    *count = QTRY(r.read_u64());
    return {};
  }
  switch (key) {
    case kName:
      if (QTRY(r.read_null_if_present()))
        c.name.reset();
      else
        c.name = QTRY(r.read_string());
      return {};
    case kFabric:
      // The position of the matched name is cast straight to Fabric, so this list must follow the
      // enumerator order.
      c.fabric = static_cast<Fabric>(QTRY(r.read_unit_variant({"Agilex", "Versal", "Ultrascale"})));
      return {};
    case kClockMhz: {
      if (QTRY(r.read_null_if_present())) {
        c.clock_mhz.reset();
        return {};
      }
      // Integers go to the nearest float; other numbers through a double.
      const json::Number n = QTRY(r.read_number("f32"));
      switch (n.kind) {
        case json::Number::Kind::Unsigned: c.clock_mhz = static_cast<float>(n.u); break;
        case json::Number::Kind::Negative: c.clock_mhz = static_cast<float>(n.i); break;
        case json::Number::Kind::Float: c.clock_mhz = static_cast<float>(n.f); break;
      }
      return {};
    }
    case kFeatures: c.features = QTRY(read_features(r)); return {};
    case kBackendKind:
      // The same index-to-enum cast: hardware, vm and stub line up with BackendKind's values 0, 1
      // and 2.
      c.backend_kind = static_cast<BackendKind>(QTRY(r.read_unit_variant({"hardware", "vm", "stub"})));
      return {};
    default: return {};
  }
}

// Only the three optional counts need values here; the name, clock, features and backend kind keep
// the HwConfig member defaults, which is what an absent key reads as.
HwConfig with_defaults() {
  HwConfig c;
  c.num_paf = 4;
  c.program_size = 512;
  c.core_instrs_size = 2048;
  return c;
}


}  // namespace

Result<HwConfig> read_hw_config(Reader& r) {
  // Fields are written into config in place, so a key missing from the object keeps its
  // with_defaults value. The fifth argument, kFeatures (16), is the fewest array elements
  // accepted.
  HwConfig config = with_defaults();
  // In the array form only the feature list and the backend kind may be
  // left off.
  QTRY(json::read_record(r, "struct HwConfig", kKeys, kRequired, kFeatures,
                         [&](std::size_t key) { return read_field(r, config, key); }));
  return config;
}

Result<HwConfig> hw_config_from_json(std::string_view text) {
  Reader r(text);
  HwConfig config = QTRY(read_hw_config(r));
  // Anything other than whitespace after the value fails here, at its position.
  QTRY(r.finish());
  return config;
}

namespace {

Result<HwConfigWithVersion> read_with_version(Reader& r) {
  static constexpr std::string_view keys[] = {"quarn_config", "version"};
  static constexpr std::size_t required[] = {0, 1};
  HwConfigWithVersion out;
  // Either key order is accepted. The array form is [config, version], and both of its elements
  // are required.
  QTRY(json::read_record(r, "struct HwConfigWithVersion", keys, required, 2, [&](std::size_t key) -> Result<void> {
    if (key == 0)
      out.quarn_config = QTRY(read_hw_config(r));
    else
      out.version = QTRY(r.read_string());
    return {};
  }));
  return out;
}

}  // namespace

base::Result<HwConfig> hw_config_from_versioned_json(std::string_view text, bool check_version) {
  Reader r(text);
  auto read = read_with_version(r);
  if (read) {
    if (auto end = r.finish(); !end) read = std::unexpected(end.error());
  }
  // The json error becomes a plain message from its display text, which already carries the line
  // and column.
  if (!read) return base::error(read.error().display());
  const std::string& version = read->version;
  // Exactly one dot is required even when check_version is off, so "28" and "28.0.1" fail, while
  // "28." and "." pass with empty parts.
  const std::size_t dot = version.find('.');
  if (dot == std::string::npos || version.find('.', dot + 1) != std::string::npos)
    return base::error("Invalid version: expected format 'major.minor'");
  const std::string_view major = std::string_view(version).substr(0, dot);
  const std::string_view minor = std::string_view(version).substr(dot + 1);
  // Compared as texts: "28.00" is not "28.0".
  if (check_version && (major != "28" || minor != "0"))
    return base::errorf("Version mismatch: expected {}.{} but got {}.{}", 28, 0, major, minor);
  return std::move(read->quarn_config);
}

void write_hw_config(json::Writer& w, const HwConfig& c) {
  w.begin_object();
  w.key("name");
  if (c.name)
    w.string(*c.name);
  else
    w.null();
  // Walks kKeys indexes 1 through 14. kFabric (12) is the only one in that range that count_field
  // maps to null, which is why it is tested before the dereference.
  for (std::size_t k = kNumCores; k <= kCoreInstrsSize; ++k) {
    w.key(kKeys[k]);
    if (k == kFabric)
      w.string(name(c.fabric));
    else
      w.u64(*count_field(c, k));
  }
  w.key("clock_mhz");
  if (c.clock_mhz)
    w.f32(*c.clock_mhz);
  else
    w.null();
  w.key("features");
  w.begin_array();
  // Each feature is written by name, so a feature read from {"fp8":null} is written back as "fp8".
  for (const auto& f : c.features.features) w.string(f.name());
  w.end_array();
  // Left out for Hardware, which is also what with_defaults gives when the key is missing.
  if (c.backend_kind != BackendKind::Hardware) {
    w.key("backend_kind");
    w.string(json_name(c.backend_kind));
  }
  w.end_object();
}

std::string hw_config_to_json(const HwConfig& config) {
  json::Writer w(false);
  write_hw_config(w, config);
  return std::move(w).take();
}

std::string hw_config_to_json_pretty(const HwConfig& config) {
  json::Writer w(true);
  write_hw_config(w, config);
  return std::move(w).take();
}

}  // namespace quarn2_compiler_core::hw::config
