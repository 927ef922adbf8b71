// The JSON forms of a hardware configuration: the plain object (compact
// inside program metadata, indented in configuration files) and the
// versioned wrapper in which configuration files may also arrive.
#pragma once

#include <string>
#include <string_view>

#include "base/report.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/hw/config/json.h"

namespace quarn2_compiler_core::hw::config {

// The configuration a versioned file wraps, with its "major.minor" version.
struct HwConfigWithVersion {
  HwConfig quarn_config;
  std::string version;
};

// The plain form as a whole document: only whitespace may surround it.
json::Result<HwConfig> hw_config_from_json(std::string_view text);
// A configuration value inside a larger document.
json::Result<HwConfig> read_hw_config(json::Reader& reader);

// The wrapper; with `check_version` its version must be exactly "28.0".
base::Result<HwConfig> hw_config_from_versioned_json(std::string_view text, bool check_version);

// Without any whitespace.
std::string hw_config_to_json(const HwConfig& config);
// Indented by two spaces per level, no final line feed.
std::string hw_config_to_json_pretty(const HwConfig& config);
void write_hw_config(json::Writer& writer, const HwConfig& config);

}  // namespace quarn2_compiler_core::hw::config
