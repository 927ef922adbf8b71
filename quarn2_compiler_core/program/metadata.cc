/*
 * Builds the program metadata: the debug text of its types, the load error, and its JSON form.
 * serialize emits one compact object in a fixed key order through a json::Writer. from_str reads
 * the text twice. The first pass, version_member, scans the whole text only for a top-level
 * "version" string, so that major and minor can be compared before any of the record is
 * interpreted. The second pass, read_metadata, reads the full record. It uses json::read_record,
 * whose field index callbacks fill each struct. Judging by the tests, read_record accepts an
 * object or an array of fields in order, and enforces required fields and duplicates.
 */
#include "quarn2_compiler_core/program/metadata.h"

#include <fmt/format.h>

#include "quarn2_compiler_core/hw/config/hw_config_json.h"

namespace quarn2_compiler_core::program {

namespace json = hw::config::json;
using json::Reader;
using json::Result;
using precision::ActivationPrecision;

// A function-local static, so the value is built on first call and every call returns the same
// object; the tests compare addresses.
const IOMetadata& state_reset_model_io_metadata() {
  static const IOMetadata io{{1}, std::nullopt, ActivationPrecision::Bf16};
  return io;
}

// Only Compute has a payload to print; every other kind prints as "StateReset".
std::string ModelType::debug() const {
  if (const auto* c = std::get_if<Compute>(&kind))
    return base::DebugStruct("Compute").field("state_reset_model_model_index", c->state_reset_model_model_index).finish();
  return "StateReset";
}

std::string ModelMetadata::debug() const {
  return base::DebugStruct("ModelMetadata")
      .field("name", name)
      .field("inputs_metadata", inputs_metadata)
      .field("outputs_metadata", outputs_metadata)
      .field("model_type", model_type)
      .finish();
}

// Each factory sets only the members of its kind. The rest keep their defaults, and the defaulted
// operator== compares those too, so two errors of one kind built the same way are equal.
ProgramMetadataLoadError ProgramMetadataLoadError::json_parse_error(json::Error e) {
  ProgramMetadataLoadError out(Kind::JsonParseError);
  out.json_ = std::move(e);
  return out;
}

ProgramMetadataLoadError ProgramMetadataLoadError::version_parse_error() {
  return ProgramMetadataLoadError(Kind::VersionParseError);
}

ProgramMetadataLoadError ProgramMetadataLoadError::version_mismatch_error(std::uint8_t expected_major,
                                                                         std::uint8_t expected_minor,
                                                                         base::Version found) {
  ProgramMetadataLoadError out(Kind::VersionMismatchError);
  out.expected_major_ = expected_major;
  out.expected_minor_ = expected_minor;
  out.found_ = std::move(found);
  return out;
}

// Every Kind has a case. The trailing empty return is reached only for a value outside the enum.
std::string ProgramMetadataLoadError::debug() const {
  switch (kind_) {
    case Kind::JsonParseError: return fmt::format("JsonParseError({})", json_.display());
    case Kind::VersionParseError: return "VersionParseError";
    case Kind::VersionMismatchError:
      return fmt::format("VersionMismatchError({}, {}, {})", expected_major_, expected_minor_, found_.display());
  }
  return "";
}

// Displays as 28.0.2. from_str compares only the major and minor parts against the caller's
// expectation.
base::Version ProgramMetadata::current_version() { return base::Version{28, 0, 2, {}, {}}; }

ProgramMetadata ProgramMetadata::new_simple_compute_model(const hw::config::HwConfig& hw_config,
                                                          std::optional<std::string> name,
                                                          std::vector<IOMetadata> inputs_metadata,
                                                          std::vector<IOMetadata> outputs_metadata) {
  // Program properties start default-constructed, which the tests show leaves
  // permissive_compatibility false, and there are no models before the one pushed.
  ProgramMetadata m{current_version(), hw_config, {}, {}};
  m.models_metadata.push_back(ModelMetadata{std::move(name), std::move(inputs_metadata),
                                            std::move(outputs_metadata), ModelType{ModelType::Compute{}}});
  return m;
}

std::size_t ProgramMetadata::num_compute_models() const {
  std::size_t n = 0;
  // is_compute converts to 0 or 1, so this counts the models whose kind is Compute.
  for (const auto& m : models_metadata) n += m.model_type.is_compute();
  return n;
}

std::string ProgramMetadata::debug() const {
  return base::DebugStruct("ProgramMetadata")
      .field("version", version)
      .field("hw_config", hw_config)
      .field("program_properties", program_properties)
      .field("models_metadata", models_metadata)
      .finish();
}

// ------------------------------------------------------------------ writing

namespace {

// Writes null for an absent value, which read_optional_u64 turns back into an empty optional.
void write_optional_u64(json::Writer& w, std::optional<std::size_t> v) {
  if (v)
    w.u64(*v);
  else
    w.null();
}

// Keys are written in the same order as read_io's fields list. That order matters because an
// array-form record is matched to fields by position.
void write_io(json::Writer& w, const IOMetadata& io) {
  w.begin_object();
  w.key("shape");
  w.begin_array();
  for (auto d : io.shape) w.u64(d);
  w.end_array();
  w.key("streaming_dimension");
  write_optional_u64(w, io.streaming_dimension);
  w.key("precision");
  w.string(precision::name(io.precision));
  w.end_object();
}

void write_io_list(json::Writer& w, const std::vector<IOMetadata>& list) {
  w.begin_array();
  for (const auto& io : list) write_io(w, io);
  w.end_array();
}

// The model type is written either as {"Compute":{…}} or as the bare string "StateReset". These
// are the two forms read_model_type takes first.
void write_model(json::Writer& w, const ModelMetadata& m) {
  w.begin_object();
  w.key("name");
  if (m.name)
    w.string(*m.name);
  else
    w.null();
  w.key("inputs_metadata");
  write_io_list(w, m.inputs_metadata);
  w.key("outputs_metadata");
  write_io_list(w, m.outputs_metadata);
  w.key("model_type");
  if (const auto* c = std::get_if<ModelType::Compute>(&m.model_type.kind)) {
    w.begin_object();
    w.key("Compute");
    w.begin_object();
    w.key("state_reset_model_model_index");
    write_optional_u64(w, c->state_reset_model_model_index);
    w.end_object();
    w.end_object();
  } else {
    w.string("StateReset");
  }
  w.end_object();
}

}  // namespace

// The output has no whitespace; the tests compare it byte for byte with a one-line document.
// Top-level keys follow read_metadata's field order.
std::string ProgramMetadata::serialize() const {
  json::Writer w(false);
  w.begin_object();
  w.key("version");
  w.string(version.display());
  w.key("hw_config");
  hw::config::write_hw_config(w, hw_config);
  w.key("program_properties");
  w.begin_object();
  w.key("permissive_compatibility");
  w.boolean(program_properties.permissive_compatibility);
  w.end_object();
  w.key("models_metadata");
  w.begin_array();
  for (const auto& m : models_metadata) write_model(w, m);
  w.end_array();
  w.end_object();
  // take is called on an rvalue, handing the built text out of the writer.
  return std::move(w).take();
}

// ------------------------------------------------------------------ reading

namespace {

// Null yields an empty optional. Anything else must be an unsigned integer, so -1 and 1.5 are
// errors.
Result<std::optional<std::size_t>> read_optional_u64(Reader& r) {
  if (QTRY(r.read_null_if_present())) return std::optional<std::size_t>();
  return std::optional<std::size_t>(QTRY(r.read_u64()));
}

// Elements are read until next_element reports none. The first failing element ends the whole list
// with its error.
template <class T, class F>
Result<std::vector<T>> read_list(Reader& r, F&& read_one) {
  QTRY(r.begin_array());
  std::vector<T> out;
  while (QTRY(r.next_element())) out.push_back(QTRY(read_one(r)));
  QTRY(r.end_array());
  return out;
}

Result<IOMetadata> read_io(Reader& r) {
  static constexpr std::string_view fields[] = {"shape", "streaming_dimension", "precision"};
  static constexpr std::size_t required[] = {0, 2};
  IOMetadata io;
  // Fields 0 and 2 are required, so shape and precision must appear. An omitted
  // streaming_dimension keeps its empty default. The 3 is the length an array form must have.
  QTRY(json::read_record(r, "struct IOMetadata", fields, required, 3, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0:
        // Counting is checked once here because num_elements later multiplies without a check. A
        // wrapping product is reported at the end of the shape list.
        io.shape = QTRY(read_list<std::uint64_t>(r, [](Reader& r) { return r.read_u64(); }));
        // Every use of the shape counts its elements.
        if (!nd::checked_size_of(io.shape))
          return std::unexpected(r.error_here(
              fmt::format("shape {} has more elements than can be counted", nd::shape_text(io.shape))));
        break;
      case 1: io.streaming_dimension = QTRY(read_optional_u64(r)); break;
      // The returned variant position is cast to the enum, so the name list must follow
      // ActivationPrecision's order: Bf16 first, then F32.
      default: io.precision = static_cast<ActivationPrecision>(QTRY(r.read_unit_variant({"Bf16", "F32"})));
    }
    return {};
  }));
  return io;
}

Result<ModelType> read_model_type(Reader& r) {
  // A bare string gives a variant with in_object false. An object such as {"Compute":…} gives one
  // with in_object true, and it must be closed with end_variant_object.
  const Reader::Variant v = QTRY(r.read_variant());
  if (v.name == "StateReset") {
    // In object form StateReset's body must be a unit value such as null; an integer there is an
    // error.
    if (v.in_object) {
      QTRY(r.unit_variant_body());
      QTRY(r.end_variant_object());
    }
    return ModelType{ModelType::StateReset{}};
  }
  if (v.name != "Compute") return std::unexpected(r.unknown_variant(v.name, {"Compute", "StateReset"}));
  // A struct variant needs its body.
  if (!v.in_object)
    return std::unexpected(r.error_here("invalid type: unit variant, expected struct variant ModelType::Compute"));
  static constexpr std::string_view fields[] = {"state_reset_model_model_index"};
  ModelType::Compute compute;
  // No field is required, so {"Compute":{}} leaves the index empty. The body may also be a
  // one-element array.
  QTRY(json::read_record(r, "struct variant ModelType::Compute", fields, {}, 1, [&](std::size_t) -> Result<void> {
    compute.state_reset_model_model_index = QTRY(read_optional_u64(r));
    return {};
  }));
  QTRY(r.end_variant_object());
  return ModelType{compute};
}

Result<ModelMetadata> read_model(Reader& r) {
  static constexpr std::string_view fields[] = {"name", "inputs_metadata", "outputs_metadata", "model_type"};
  // Only name may be omitted. An omitted or null name leaves the optional empty.
  static constexpr std::size_t required[] = {1, 2, 3};
  ModelMetadata m;
  QTRY(json::read_record(r, "struct ModelMetadata", fields, required, 4, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0:
        if (QTRY(r.read_null_if_present()))
          m.name.reset();
        else
          m.name = QTRY(r.read_string());
        break;
      case 1: m.inputs_metadata = QTRY(read_list<IOMetadata>(r, read_io)); break;
      case 2: m.outputs_metadata = QTRY(read_list<IOMetadata>(r, read_io)); break;
      default: m.model_type = QTRY(read_model_type(r));
    }
    return {};
  }));
  return m;
}

Result<hw::config::ProgramProperties> read_properties(Reader& r) {
  static constexpr std::string_view fields[] = {"permissive_compatibility"};
  static constexpr std::size_t required[] = {0};
  hw::config::ProgramProperties p;
  // The single field is the boolean permissive_compatibility. It is required, and an integer in
  // its place is a type error.
  QTRY(json::read_record(r, "struct ProgramProperties", fields, required, 1, [&](std::size_t) -> Result<void> {
    p.permissive_compatibility = QTRY(r.read_bool());
    return {};
  }));
  return p;
}

Result<base::Version> read_version(Reader& r) {
  const std::string text = QTRY(r.read_string());
  if (auto v = base::Version::parse(text)) return *v;
  // The error points just after the version string just read.
  return std::unexpected(r.error_here(fmt::format("invalid semantic version `{}`", text)));
}

Result<ProgramMetadata> read_metadata(Reader& r) {
  static constexpr std::string_view fields[] = {"version", "hw_config", "program_properties", "models_metadata"};
  static constexpr std::size_t required[] = {0, 1, 2, 3};
  ProgramMetadata m;
  // Only an object is accepted at the top level, unlike the nested records, which may also be
  // arrays.
  if (QTRY(r.peek_value()) != '{') return std::unexpected(r.invalid_type("struct ProgramMetadata"));
  QTRY(json::read_record(r, "struct ProgramMetadata", fields, required, 4, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: m.version = QTRY(read_version(r)); break;
      case 1: m.hw_config = QTRY(hw::config::read_hw_config(r)); break;
      case 2: m.program_properties = QTRY(read_properties(r)); break;
      default: m.models_metadata = QTRY(read_list<ModelMetadata>(r, read_model));
    }
    return {};
  }));
  // finish makes any content after the record an error, such as a second value appended to the
  // text.
  QTRY(r.finish());
  return m;
}

// The whole text as any JSON value, keeping the text of a top-level
// "version" member when it is a string (the last one when repeated).
Result<std::optional<std::string>> version_member(std::string_view text) {
  Reader r(text);
  std::optional<std::string> version;
  // A non-object top level is skipped whole. The version then stays empty, and from_str reports
  // VersionParseError.
  if (QTRY(r.peek_value()) == '{') {
    QTRY(r.begin_object());
    while (auto key = QTRY(r.next_key())) {
      // A "version" whose value is not a string clears any earlier one, so only the last
      // occurrence counts. For example, {"version":"28.0.2","version":1} has no version.
      if (*key == "version" && QTRY(r.peek_value()) == '"') {
        version = QTRY(r.read_string());
      } else {
        if (*key == "version") version.reset();
        QTRY(r.skip_value());
      }
    }
    QTRY(r.end_object());
  } else {
    QTRY(r.skip_value());
  }
  // Trailing content already fails here, so it surfaces as JsonParseError before any version
  // check.
  QTRY(r.finish());
  return version;
}

}  // namespace

// The order of checks decides which error a caller sees. First come JSON faults anywhere in the
// text, then a missing version, then an unparsable version, then a different major or minor. Only
// then is the record read, so a mismatched version hides a broken model. Patch and pre-release
// parts are ignored, which is why 28.0.7 and 28.0.0-rc1 load when 28.0 is expected.
std::expected<ProgramMetadata, ProgramMetadataLoadError> ProgramMetadata::from_str(std::string_view text,
                                                                                   std::uint8_t expected_major,
                                                                                   std::uint8_t expected_minor) {
  using E = ProgramMetadataLoadError;
  const auto member = version_member(text);
  if (!member) return std::unexpected(E::json_parse_error(member.error()));
  if (!*member) return std::unexpected(E::version_parse_error());
  auto version = base::Version::parse(**member);
  if (!version) return std::unexpected(E::version_parse_error());
  if (version->major != expected_major || version->minor != expected_minor)
    return std::unexpected(E::version_mismatch_error(expected_major, expected_minor, std::move(*version)));
  // A fresh Reader starts again at the beginning of the text; the first pass consumed its own
  // reader.
  Reader r(text);
  auto metadata = read_metadata(r);
  if (!metadata) return std::unexpected(E::json_parse_error(std::move(metadata).error()));
  return std::move(*metadata);
}

}  // namespace quarn2_compiler_core::program
