// What a compiled program holds, for whoever loads or runs it: its format
// version, the configuration it was compiled for, program-wide properties
// and, per model, its name, kind and the shape, streaming axis and precision
// of each input and output. Saved programs carry it as one JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/debug.h"
#include "base/semver.h"
#include "ndarray/array.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/hw/config/json.h"
#include "quarn2_compiler_core/precision.h"

namespace quarn2_compiler_core::program {

// One model input or output, generic over how its shape is held (the
// program keeps a list of sizes; the graph representations a dynamic shape).
template <class Shape>
struct BasicIOMetadata {
  Shape shape;
  // The time axis of a streaming tensor.
  std::optional<std::size_t> streaming_dimension;
  precision::ActivationPrecision precision = precision::ActivationPrecision::Bf16;

  // Product of the sizes; 1 for a scalar. Shapes are checked where they
  // enter (the builder, the container), so a product that wraps stops.
  std::size_t num_elements() const {
    return nd::size_of(std::span<const std::size_t>(shape));
  }
  std::string debug() const {
    return base::DebugStruct("IOMetadata")
        .field("shape", shape)
        .field("streaming_dimension", streaming_dimension)
        .field("precision", precision)
        .finish();
  }
  bool operator==(const BasicIOMetadata&) const = default;
};

using IOMetadata = BasicIOMetadata<std::vector<std::uint64_t>>;

// The single input and the single output of every state-reset model: shape
// [1], not streaming, bf16. Built on first use.
const IOMetadata& state_reset_model_io_metadata();

struct ModelType {
  // An inference model, with the index of the model that resets its state
  // when it was compiled with one.
  struct Compute {
    std::optional<std::size_t> state_reset_model_model_index;
    bool operator==(const Compute&) const = default;
  };
  // A model whose only job is to reset the state of a compute model.
  struct StateReset {
    bool operator==(const StateReset&) const = default;
  };

  std::variant<Compute, StateReset> kind;

  bool is_compute() const { return std::holds_alternative<Compute>(kind); }
  std::string debug() const;
  bool operator==(const ModelType&) const = default;
};

struct ModelMetadata {
  std::optional<std::string> name;
  std::vector<IOMetadata> inputs_metadata;
  std::vector<IOMetadata> outputs_metadata;
  ModelType model_type;

  std::string debug() const;
  bool operator==(const ModelMetadata&) const = default;
};

class ProgramMetadataLoadError {
 public:
  enum class Kind { JsonParseError, VersionParseError, VersionMismatchError };

  static ProgramMetadataLoadError json_parse_error(hw::config::json::Error e);
  static ProgramMetadataLoadError version_parse_error();
  static ProgramMetadataLoadError version_mismatch_error(std::uint8_t expected_major, std::uint8_t expected_minor,
                                                         base::Version found);

  Kind kind() const { return kind_; }
  const hw::config::json::Error& json_error() const { return json_; }
  std::uint8_t expected_major() const { return expected_major_; }
  std::uint8_t expected_minor() const { return expected_minor_; }
  const base::Version& found() const { return found_; }

  // "VersionParseError", "JsonParseError(...)", "VersionMismatchError(28, 0, 28.1.0)".
  std::string debug() const;
  std::string display() const { return debug(); }
  bool operator==(const ProgramMetadataLoadError&) const = default;

 private:
  explicit ProgramMetadataLoadError(Kind kind) : kind_(kind) {}

  Kind kind_;
  hw::config::json::Error json_;
  std::uint8_t expected_major_ = 0;
  std::uint8_t expected_minor_ = 0;
  base::Version found_;
};

struct ProgramMetadata {
  base::Version version;
  hw::config::HwConfig hw_config;
  hw::config::ProgramProperties program_properties;
  // All compute models come before all state-reset models.
  std::vector<ModelMetadata> models_metadata;

  // The version written into every metadata the compiler creates, 28.0.2.
  static base::Version current_version();
  // One compute model without a state-reset model.
  static ProgramMetadata new_simple_compute_model(const hw::config::HwConfig& hw_config,
                                                  std::optional<std::string> name,
                                                  std::vector<IOMetadata> inputs_metadata,
                                                  std::vector<IOMetadata> outputs_metadata);

  // Compact JSON.
  std::string serialize() const;
  // The version is checked (major and minor only) before the record is read.
  static std::expected<ProgramMetadata, ProgramMetadataLoadError> from_str(std::string_view text,
                                                                           std::uint8_t expected_major,
                                                                           std::uint8_t expected_minor);

  std::size_t num_compute_models() const;
  std::string debug() const;
  bool operator==(const ProgramMetadata&) const = default;
};

}  // namespace quarn2_compiler_core::program
