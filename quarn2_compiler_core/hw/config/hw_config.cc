/*
 * Names backend kinds, builds a preset configuration, and checks configurations: against a
 * bitstream's config, for equivalence, and against fixed architecture limits. Each failing check
 * returns an error whose display rebuilds a per-field report from the same rules. So the boolean
 * test in is_compatible and the table in compatibility_report must cover the same fields and
 * relations, while kArchitectureLimits is shared by its check and its report. debug and display
 * print every field of the configuration.
 */
#include "quarn2_compiler_core/hw/config/hw_config.h"

#include "base/debug.h"
#include "base/float_fmt.h"

namespace quarn2_compiler_core::hw::config {

// The trailing return is reached only for a value outside the enum.
std::string_view name(BackendKind k) {
  switch (k) {
    case BackendKind::Hardware: return "Hardware";
    case BackendKind::Vm: return "Vm";
    case BackendKind::Stub: return "Stub";
  }
  return "Hardware";
}

std::string_view json_name(BackendKind k) {
  switch (k) {
    case BackendKind::Hardware: return "hardware";
    case BackendKind::Vm: return "vm";
    case BackendKind::Stub: return "stub";
  }
  return "hardware";
}

std::string ProgramProperties::debug() const {
  return base::DebugStruct("ProgramProperties").field("permissive_compatibility", permissive_compatibility).finish();
}

// Example: ip_core(2, 32) is named "agilex-ip-c2b32". The block size is not checked against the
// architecture limits here.
HwConfig HwConfig::ip_core(std::size_t num_cores, std::size_t block_size) {
  return HwConfig{
      .name = fmt::format("agilex-ip-c{}b{}", num_cores, block_size),
      .num_cores = num_cores,
      .tensor_ram_depth = 4096,
      .tensor_descriptor_count = 1024,
      .weight_store_depth = 512,
      .accum_store_depth = 1024,
      .cell_state_depth = 512,
      .clamp_store_depth = 32,
      .num_paf = 4,
      .block_size = block_size,
      .max_read_size = 16,
      .io_size = 32,
      .fabric = Fabric::Agilex,
      .program_size = 512,
      .core_instrs_size = 2048,
      .clock_mhz = std::nullopt,
      .features = HwFeaturesStatic::from({"fp32pw", "pw", "slice", "dynweights"}),
      .backend_kind = BackendKind::Hardware,
  };
}

namespace {

const char* status(bool ok) { return ok ? "ok" : "mismatch!"; }

// "  {field}: {value}, expected {op}{limit}; {status}\n"
template <class A, class B>
void report_line(std::string& out, std::string_view field, const A& value, std::string_view op,
                 const B& limit, bool ok) {
  out += fmt::format("  {}: {}, expected {}{}; {}\n", field, value, op, limit, status(ok));
}

// A program without a clock matches any bitstream; with one, the bitstream needs an exactly equal
// float.
bool clocks_match(std::optional<float> program, std::optional<float> bitstream) {
  if (!program) return true;
  return bitstream && *program == *bitstream;
}

// Lists every field with its value, the expected relation and its status, not only the failing
// ones.
std::string compatibility_report(const HwConfig& p, const ProgramProperties& props, const HwConfig& b) {
  std::string out = "incompatible hardware configuration: {\n";
  struct Count {
    std::string_view field;
    std::size_t HwConfig::*member;
    bool equal;  // "==" rather than "<="
  };
  static constexpr Count counts[] = {
      {"num_cores", &HwConfig::num_cores, false},
      {"tensor_ram_depth", &HwConfig::tensor_ram_depth, false},
      {"tensor_descriptor_count", &HwConfig::tensor_descriptor_count, false},
      {"weight_store_depth", &HwConfig::weight_store_depth, false},
      {"accum_store_depth", &HwConfig::accum_store_depth, false},
      {"cell_state_depth", &HwConfig::cell_state_depth, false},
      {"clamp_store_depth", &HwConfig::clamp_store_depth, false},
      {"num_paf", &HwConfig::num_paf, false},
      {"max_read_size", &HwConfig::max_read_size, true},
      {"block_size", &HwConfig::block_size, true},
      {"io_size", &HwConfig::io_size, true},
      {"program_size", &HwConfig::program_size, false},
      {"core_instrs_size", &HwConfig::core_instrs_size, false},
  };
  for (const auto& c : counts) {
    const std::size_t pv = p.*c.member, bv = b.*c.member;
    // Example: 4 program cores against 2 bitstream cores gives "  num_cores: 4, expected <=2;
    // mismatch!".
    report_line(out, c.field, pv, c.equal ? "==" : "<=", bv, c.equal ? pv == bv : pv <= bv);
  }
  // With permissive compatibility, clock and fabric are neither checked nor reported, the same as
  // in is_compatible.
  if (!props.permissive_compatibility) {
    // A program without a clock writes no clock line, since clocks_match accepts it.
    if (p.clock_mhz) {
      if (b.clock_mhz)
        report_line(out, "clock_mhz", base::float_plain_text(*p.clock_mhz), "==", base::float_plain_text(*b.clock_mhz),
                    clocks_match(p.clock_mhz, b.clock_mhz));
      else
        out += fmt::format("  clock_mhz: {}, bitstream has none; mismatch!\n", base::float_plain_text(*p.clock_mhz));
    }
    report_line(out, "fabric", name(p.fabric), "==", name(b.fabric), p.fabric == b.fabric);
  }
  // Compared as sets, so the order and repeats of the lists do not matter, and unknown names count
  // like any other.
  const HwFeatures pf = p.features.to_set(), bf = b.features.to_set();
  report_line(out, "features", pf.display(), "\u2286", bf.display(), pf.is_subset(bf));
  out += "}\n";
  return out;
}

}  // namespace

base::Result<void> HwConfig::is_compatible(const ProgramProperties& program_properties,
                                           const HwConfig& bitstream_config) const {
  const HwConfig& p = *this;
  const HwConfig& b = bitstream_config;
  // Resource counts may be smaller than the bitstream's, but max_read_size, block_size and io_size
  // must be equal.
  bool ok = p.num_cores <= b.num_cores && p.tensor_ram_depth <= b.tensor_ram_depth &&
            p.tensor_descriptor_count <= b.tensor_descriptor_count &&
            p.weight_store_depth <= b.weight_store_depth && p.accum_store_depth <= b.accum_store_depth &&
            p.cell_state_depth <= b.cell_state_depth && p.clamp_store_depth <= b.clamp_store_depth &&
            p.num_paf <= b.num_paf && p.max_read_size == b.max_read_size && p.block_size == b.block_size &&
            p.io_size == b.io_size && p.program_size <= b.program_size &&
            p.core_instrs_size <= b.core_instrs_size;
  if (!program_properties.permissive_compatibility)
    ok = ok && clocks_match(p.clock_mhz, b.clock_mhz) && p.fabric == b.fabric;
  ok = ok && p.features.to_set().is_subset(b.features.to_set());
  if (ok) return {};
  // The payload keeps both configs and the properties, so display can rebuild the full report.
  return std::unexpected(base::Report::with_payload(HwConfigCompatibilityErr{p, program_properties, b}));
}

bool HwConfig::is_equivalent(const HwConfig& o) const {
  // Clocks are equal when both are absent, or when both are present and exactly equal.
  const bool clocks = (!clock_mhz && !o.clock_mhz) || (clock_mhz && o.clock_mhz && *clock_mhz == *o.clock_mhz);
  // Stricter than is_compatible: every field, the name, clock and fabric included, must be equal.
  // backend_kind is not compared.
  return name == o.name && num_cores == o.num_cores && tensor_ram_depth == o.tensor_ram_depth &&
         tensor_descriptor_count == o.tensor_descriptor_count && weight_store_depth == o.weight_store_depth &&
         accum_store_depth == o.accum_store_depth && cell_state_depth == o.cell_state_depth &&
         clamp_store_depth == o.clamp_store_depth && num_paf == o.num_paf && block_size == o.block_size &&
         max_read_size == o.max_read_size && io_size == o.io_size && program_size == o.program_size &&
         core_instrs_size == o.core_instrs_size && clocks && fabric == o.fabric &&
         features.to_set() == o.features.to_set();
}

namespace {

struct Limit {
  std::string_view field;
  std::size_t HwConfig::*member;
  std::string_view op;
  std::size_t limit;
};

// block_size appears twice to bound it on both sides; its power-of-two rule is checked separately.
constexpr Limit kArchitectureLimits[] = {
    {"num_cores", &HwConfig::num_cores, "<=", 8},
    {"tensor_ram_depth", &HwConfig::tensor_ram_depth, "<=", 4096},
    {"tensor_descriptor_count", &HwConfig::tensor_descriptor_count, "<=", 1024},
    {"weight_store_depth", &HwConfig::weight_store_depth, "<=", 4096},
    {"accum_store_depth", &HwConfig::accum_store_depth, "<=", 1024},
    {"cell_state_depth", &HwConfig::cell_state_depth, "<=", 4096},
    {"clamp_store_depth", &HwConfig::clamp_store_depth, "<=", 32},
    {"max_read_size", &HwConfig::max_read_size, "<=", 16},
    {"io_size", &HwConfig::io_size, "==", 32},
    {"program_size", &HwConfig::program_size, "<=", 65536},
    {"core_instrs_size", &HwConfig::core_instrs_size, "<=", 16384},
    {"block_size", &HwConfig::block_size, "<=", 64},
    {"block_size", &HwConfig::block_size, ">=", 16},
    {"num_paf", &HwConfig::num_paf, "<=", 8},
};

// Any op other than "<=" and ">=" is read as equality.
bool holds(std::size_t v, const Limit& l) {
  if (l.op == "<=") return v <= l.limit;
  if (l.op == ">=") return v >= l.limit;
  return v == l.limit;
}

// v & (v - 1) clears the lowest set bit: 32 & 31 is 0, so 32 passes, while 48 & 47 is 32, so 48
// fails; zero is excluded first.
bool power_of_two(std::size_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

std::expected<void, HwConfigArchitectureCompatError> HwConfig::is_architecture_compatible() const {
  bool ok = power_of_two(block_size);
  // The limits are combined with &&, so evaluation stops at the first failure, while display still
  // lists every row.
  for (const auto& l : kArchitectureLimits) ok = ok && holds(this->*l.member, l);
  if (ok) return {};
  return std::unexpected(HwConfigArchitectureCompatError{*this});
}

std::string HwConfigArchitectureCompatError::display() const {
  std::string out = "hardware config isn't compatible with architecture: {\n";
  for (const auto& l : kArchitectureLimits) {
    const std::size_t v = program_config.*l.member;
    report_line(out, l.field, v, l.op, l.limit, holds(v, l));
  }
  // The power-of-two line comes after all the limit rows.
  out += fmt::format("  block_size: is power of two; {}\n", status(power_of_two(program_config.block_size)));
  out += "}\n";
  return out;
}

std::string HwConfigArchitectureCompatError::debug() const {
  return base::DebugStruct("HwConfigArchitectureCompatError").field("program_config", program_config).finish();
}

std::string HwConfigCompatibilityErr::display() const {
  return compatibility_report(program_config, program_properties, bitstream_config);
}

std::string HwConfigCompatibilityErr::debug() const {
  return base::DebugStruct("HwConfigCompatibilityErr")
      .field("program_config", program_config)
      .field("program_properties", program_properties)
      .field("bitstream_config", bitstream_config)
      .finish();
}

namespace {

std::string debug_name(const std::optional<std::string>& n) {
  // Prints Some("text") with the name escaped, or None.
  return n ? "Some(" + debug_quoted(*n) + ")" : std::string("None");
}

std::string debug_clock(std::optional<float> c) {
  return c ? "Some(" + base::float_debug_text(*c) + ")" : std::string("None");
}

}  // namespace

std::string HwConfig::debug() const {
  return fmt::format(
      "HwConfig {{ name: {}, num_cores: {}, tensor_ram_depth: {}, tensor_descriptor_count: {}, "
      "weight_store_depth: {}, accum_store_depth: {}, cell_state_depth: {}, clamp_store_depth: {}, "
      "num_paf: {}, block_size: {}, max_read_size: {}, io_size: {}, fabric: {}, program_size: {}, "
      "core_instrs_size: {}, clock_mhz: {}, features: {}, backend_kind: {} }}",
      debug_name(name), num_cores, tensor_ram_depth, tensor_descriptor_count, weight_store_depth,
      accum_store_depth, cell_state_depth, clamp_store_depth, num_paf, block_size, max_read_size, io_size,
      config::name(fabric), program_size, core_instrs_size, debug_clock(clock_mhz), features.debug(),
      config::name(backend_kind));
}

std::string HwConfig::display() const {
  std::string out = "HwConfig {\n";
  auto line = [&](std::string_view field, const auto& value) {
    out += fmt::format("    {}: {},\n", field, value);
  };
  // Some(x) opened on the field's line, its value one level deeper.
  auto some = [&](std::string_view field, const std::string& inner) {
    out += fmt::format("    {}: Some(\n        {},\n    ),\n", field, inner);
  };
  if (name)
    some("name", debug_quoted(*name));
  else
    line("name", "None");
  line("num_cores", num_cores);
  line("tensor_ram_depth", tensor_ram_depth);
  line("tensor_descriptor_count", tensor_descriptor_count);
  line("weight_store_depth", weight_store_depth);
  line("accum_store_depth", accum_store_depth);
  line("cell_state_depth", cell_state_depth);
  line("clamp_store_depth", clamp_store_depth);
  line("num_paf", num_paf);
  line("block_size", block_size);
  line("max_read_size", max_read_size);
  line("io_size", io_size);
  line("fabric", config::name(fabric));
  line("program_size", program_size);
  line("core_instrs_size", core_instrs_size);
  if (clock_mhz)
    some("clock_mhz", base::float_debug_text(*clock_mhz));
  else
    line("clock_mhz", "None");
  out += "    features: HwFeaturesStatic(\n";
  // An empty list prints [] on its own line inside HwFeaturesStatic( ... ).
  if (features.features.empty()) {
    out += "        [],\n";
  } else {
    out += "        [\n";
    for (const auto& f : features.features) {
      // Unknown features take a multi-line form with their quoted text; known ones print their
      // variant name.
      if (f.is_unknown())
        out += fmt::format("            UnknownFeature(\n                {},\n            ),\n",
                           debug_quoted(f.name()));
      else
        out += fmt::format("            {},\n", f.debug());
    }
    out += "        ],\n";
  }
  out += "    ),\n";
  // backend_kind is printed by its display name, not its JSON name.
  line("backend_kind", config::name(backend_kind));
  out += "}";
  return out;
}

}  // namespace quarn2_compiler_core::hw::config
