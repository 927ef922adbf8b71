/*
 * Tests for the metadata JSON form. They check exact serialize output and round trips, the order
 * of from_str's version checks, the lenient forms the reader accepts, and error messages with
 * their column. A final test runs truncated and randomly mutated texts through from_str. Most
 * texts come from document(), which embeds the shared configuration's JSON and a caller-given
 * model list in a one-line record.
 */
#include "quarn2_compiler_core/program/metadata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/testing.h"
#include "quarn2_compiler_core/hw/config/hw_config_json.h"

namespace quarn2_compiler_core::program {
namespace {

using hw::config::HwConfig;
using precision::ActivationPrecision;
using Kind = ProgramMetadataLoadError::Kind;

const HwConfig kConfig = HwConfig::ip_core(2, 16);

// The configuration as hw_config_to_json writes it. The exact-text test relies on this matching
// what serialize writes for hw_config.
std::string config_json() { return hw::config::hw_config_to_json(kConfig); }

// A one-line document with the given top-level version text and model list.
std::string document(std::string_view version, std::string_view models) {
  // Braces are doubled for fmt. The models text goes into the array verbatim, so an empty string
  // gives an empty model list.
  return fmt::format(R"({{"version":"{}","hw_config":{},"program_properties":{{"permissive_compatibility":false}},"models_metadata":[{}]}})",
                     version, config_json(), models);
}

// Exactly what write_model emits for a nameless compute model with one bf16 input of shape [16],
// no streaming axis and no state-reset index.
constexpr std::string_view kModel =
    R"({"name":null,"inputs_metadata":[{"shape":[16],"streaming_dimension":null,"precision":"Bf16"}],)"
    R"("outputs_metadata":[],"model_type":{"Compute":{"state_reset_model_model_index":null}}})";

TEST(ProgramMetadata, WritesTheSimpleComputeModel) {
  const IOMetadata in{{16}, std::nullopt, ActivationPrecision::Bf16};
  const auto m = ProgramMetadata::new_simple_compute_model(kConfig, std::nullopt, {in}, {});
  EXPECT_EQ(m.version.display(), "28.0.2");
  EXPECT_FALSE(m.program_properties.permissive_compatibility);
  const std::string text = m.serialize();
  // Byte equality fixes the key order and the absence of whitespace, not just what the text means.
  EXPECT_EQ(text, document("28.0.2", kModel));

  const auto back = ProgramMetadata::from_str(text, 28, 0);
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(*back, m);
}

// This case covers non-default configuration fields and repeated and quoted feature names. It also
// covers a version with pre-release and build parts, an empty shape, streaming axis 0, a
// state-reset index, and both model kinds. All of them must survive serialize and from_str
// unchanged.
TEST(ProgramMetadata, RoundTripsEveryKindOfEntry) {
  HwConfig config = kConfig;
  config.clock_mhz = 312.5f;
  config.backend_kind = hw::config::BackendKind::Stub;
  config.features = hw::config::HwFeaturesStatic::from({"pw", "pw", "new\"thing"});
  // The {true} sets permissive_compatibility, the one program property.
  ProgramMetadata m{*base::Version::parse("28.0.9-rc.1+b7"), config, {true}, {}};
  m.models_metadata.push_back(ModelMetadata{"first",
                                            {IOMetadata{{3, 4}, 0, ActivationPrecision::F32},
                                             IOMetadata{{}, std::nullopt, ActivationPrecision::Bf16}},
                                            {IOMetadata{{7}, 0, ActivationPrecision::Bf16}},
                                            ModelType{ModelType::Compute{1}}});
  m.models_metadata.push_back(ModelMetadata{std::nullopt,
                                            {state_reset_model_io_metadata()},
                                            {state_reset_model_io_metadata()},
                                            ModelType{ModelType::StateReset{}}});
  const auto back = ProgramMetadata::from_str(m.serialize(), 28, 0);
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->num_compute_models(), 1u);
}

TEST(ProgramMetadata, VersionChecksComeBeforeTheRecord) {
  struct Case {
    std::string text;
    std::optional<Kind> error;  // none: accepted
    std::string debug;          // of the error, or the version read
  };
  const std::string broken_model = R"({"inputs_metadata":3})";
  // Only major and minor are compared, so patch 7 and a pre-release are accepted. The 27.0.2 case
  // pairs a mismatched major with a broken model to show the version is rejected before the record
  // is read.
  const Case cases[] = {
      {document("28.0.7", kModel), std::nullopt, "28.0.7"},
      {document("28.0.0-rc1", kModel), std::nullopt, "28.0.0-rc1"},
      {document("28.1.0", kModel), Kind::VersionMismatchError, "VersionMismatchError(28, 0, 28.1.0)"},
      {document("27.0.2", broken_model), Kind::VersionMismatchError, "VersionMismatchError(28, 0, 27.0.2)"},
      {document("28.0", kModel), Kind::VersionParseError, "VersionParseError"},
      {document("28.0.02", kModel), Kind::VersionParseError, "VersionParseError"},
      {R"({"version":28})", Kind::VersionParseError, "VersionParseError"},
      {R"({"models_metadata":[]})", Kind::VersionParseError, "VersionParseError"},
      {R"(["28.0.2"])", Kind::VersionParseError, "VersionParseError"},
      {R"("28.0.2")", Kind::VersionParseError, "VersionParseError"},
      // The last of repeated members counts for the version check.
      {R"({"version":"28.0.2","version":1})", Kind::VersionParseError, "VersionParseError"},
      {"", Kind::JsonParseError, "JsonParseError(EOF while parsing a value at line 1 column 0)"},
      {document("28.0.2", kModel) + " {}", Kind::JsonParseError, ""},
      {R"({"version":"28.1.0",})", Kind::JsonParseError, "JsonParseError(trailing comma at line 1 column 21)"},
  };
  for (const auto& c : cases) {
    const auto r = ProgramMetadata::from_str(c.text, 28, 0);
    if (!c.error) {
      ASSERT_TRUE(r) << c.text << "\n" << r.error().debug();
      EXPECT_EQ(r->version.display(), c.debug);
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), *c.error) << c.text;
    if (!c.debug.empty()) {
      EXPECT_EQ(r.error().debug(), c.debug) << c.text;
    }
  }
  // A mismatch error carries both the expected parts and the full version found.
  const auto mismatch = ProgramMetadata::from_str(document("28.1.0", kModel), 28, 0).error();
  EXPECT_EQ(mismatch.expected_major(), 28);
  EXPECT_EQ(mismatch.expected_minor(), 0);
  EXPECT_EQ(mismatch.found(), *base::Version::parse("28.1.0"));
}

// Reads one model object inside an otherwise valid document.
std::expected<ModelMetadata, ProgramMetadataLoadError> read_model(std::string_view model) {
  // The model text is placed alone in a valid 28.0.2 document, so any error comes from the model.
  auto r = ProgramMetadata::from_str(document("28.0.2", model), 28, 0);
  if (!r) return std::unexpected(r.error());
  EXPECT_EQ(r->models_metadata.size(), 1u);
  return r->models_metadata.at(0);
}

TEST(ProgramMetadata, AcceptsEveryFormTheReaderAllows) {
  const IOMetadata plain{{16}, std::nullopt, ActivationPrecision::Bf16};
  struct Case {
    std::string model;
    ModelMetadata expected;
  };
  // Cases in order: an omitted name; skipped unknown fields; a unit variant written as
  // {"StateReset":null}; a Compute body given as an array; unknown fields inside a variant body
  // and an IO record; precision in object form; and a whole model as an array in field order.
  const Case cases[] = {
      {R"({"inputs_metadata":[],"outputs_metadata":[],"model_type":{"Compute":{}}})",
       {std::nullopt, {}, {}, ModelType{ModelType::Compute{}}}},
      {R"({"name":"m","inputs_metadata":[],"outputs_metadata":[],"model_type":"StateReset","extra":[1,{"a":2}]})",
       {"m", {}, {}, ModelType{ModelType::StateReset{}}}},
      {R"({"inputs_metadata":[],"outputs_metadata":[],"model_type":{"StateReset":null}})",
       {std::nullopt, {}, {}, ModelType{ModelType::StateReset{}}}},
      {R"({"inputs_metadata":[],"outputs_metadata":[],"model_type":{"Compute":[4]}})",
       {std::nullopt, {}, {}, ModelType{ModelType::Compute{4}}}},
      {R"({"inputs_metadata":[],"outputs_metadata":[],"model_type":{"Compute":{"x":1,"state_reset_model_model_index":2}}})",
       {std::nullopt, {}, {}, ModelType{ModelType::Compute{2}}}},
      {R"({"inputs_metadata":[{"shape":[16],"precision":"Bf16","unknown":null}],"outputs_metadata":[],"model_type":{"Compute":{}}})",
       {std::nullopt, {plain}, {}, ModelType{ModelType::Compute{}}}},
      {R"({"inputs_metadata":[{"shape":[2,3],"streaming_dimension":1,"precision":{"F32":null}}],"outputs_metadata":[],"model_type":{"Compute":{}}})",
       {std::nullopt, {IOMetadata{{2, 3}, 1, ActivationPrecision::F32}}, {}, ModelType{ModelType::Compute{}}}},
      {R"(["n",[[[16],null,"Bf16"]],[],{"Compute":[null]}])",
       {"n", {plain}, {}, ModelType{ModelType::Compute{}}}},
  };
  for (const auto& c : cases) {
    const auto m = read_model(c.model);
    ASSERT_TRUE(m) << c.model << "\n" << m.error().debug();
    EXPECT_EQ(*m, c.expected) << c.model;
  }
  // The properties may be given as an array too.
  std::string doc = document("28.0.2", "");
  // 34 is the length of {"permissive_compatibility":false}, which is replaced by the array form
  // [true].
  doc.replace(doc.find(R"({"permissive_compatibility":false})"), 34, "[true]");
  const auto r = ProgramMetadata::from_str(doc, 28, 0);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_TRUE(r->program_properties.permissive_compatibility);
}

TEST(ProgramMetadata, RefusesMalformedRecordsWithTheirPositions) {
  struct Case {
    std::string model;
    std::string message;
    // The document is one line, so at + size of `at` is the 1-based column of that text's last
    // character, where the reader reports the fault.
    std::string at;  // the fault is reported at the end of the first occurrence of this text
  };
  const Case cases[] = {
      {R"({"inputs_metadata":[{"shape":[1],"precision":"bf16"}],"outputs_metadata":[],"model_type":"StateReset"})",
       "unknown variant `bf16`, expected `Bf16` or `F32`", R"("bf16")"},
      {R"({"inputs_metadata":[{"shape":[1],"shape":[2],"precision":"Bf16"}],"outputs_metadata":[],"model_type":"StateReset"})",
       "duplicate field `shape`", R"("shape":[1],"shape")"},
      {R"({"inputs_metadata":[],"outputs_metadata":[],"model_type":"Reset"})",
       "unknown variant `Reset`, expected `Compute` or `StateReset`", R"("Reset")"},
      {R"({"inputs_metadata":[],"outputs_metadata":[],"model_type":"Compute"})",
       "invalid type: unit variant, expected struct variant ModelType::Compute", R"("Compute")"},
      {R"({"inputs_metadata":[],"outputs_metadata":[]})", "missing field `model_type`", R"("outputs_metadata":[]})"},
      {R"({"outputs_metadata":[],"model_type":"StateReset","inputs_metadata":{}})",
       "invalid type: map, expected a sequence", R"("inputs_metadata":{)"},
      {R"({"inputs_metadata":[{"shape":[-1],"precision":"Bf16"}],"outputs_metadata":[],"model_type":"StateReset"})",
       "invalid value: integer `-1`, expected u64", "[-1"},
      // (2^63 + 3) * 2 wraps to 6: a run would take six values for it.
      {R"({"inputs_metadata":[{"shape":[9223372036854775811,2],"precision":"Bf16"}],"outputs_metadata":[],"model_type":"StateReset"})",
       "shape [9223372036854775811, 2] has more elements than can be counted", "[9223372036854775811,2]"},
      {R"({"inputs_metadata":[{"shape":[1],"precision":"Bf16","streaming_dimension":1.5}],"outputs_metadata":[],"model_type":"StateReset"})",
       "invalid type: floating point `1.5`, expected u64", "1.5"},
      {R"({"inputs_metadata":[[[1],null]],"outputs_metadata":[],"model_type":"StateReset"})",
       "invalid length 2, expected struct IOMetadata with 3 elements", "[[1],null]"},
      {R"(["n",[],[]])", "invalid length 3, expected struct ModelMetadata with 4 elements", R"(["n",[],[]])"},
      {R"({"inputs_metadata":[],"outputs_metadata":[],"model_type":{"Compute":[]}})",
       "invalid length 0, expected struct variant ModelType::Compute with 1 element", R"({"Compute":[])"},
      {R"({"inputs_metadata":[],"outputs_metadata":[],"model_type":{"Compute":7}})",
       "invalid type: integer `7`, expected struct variant ModelType::Compute", R"({"Compute":7)"},
      {R"({"inputs_metadata":[],"outputs_metadata":[],"model_type":{"StateReset":1}})",
       "invalid type: integer `1`, expected unit", R"({"StateReset":1)"},
      {"7", "invalid type: integer `7`, expected struct ModelMetadata", "[7"},
      {R"({"name":5,"inputs_metadata":[],"outputs_metadata":[],"model_type":"StateReset"})",
       "invalid type: integer `5`, expected a string", R"("name":5)"},
  };
  for (const auto& c : cases) {
    const std::string doc = document("28.0.2", c.model);
    const auto m = ProgramMetadata::from_str(doc, 28, 0);
    ASSERT_FALSE(m) << c.model;
    ASSERT_EQ(m.error().kind(), Kind::JsonParseError) << m.error().debug();
    // The first occurrence of `at` in the whole document is used, so each `at` must be unique
    // enough to land inside the model.
    const std::size_t at = doc.find(c.at);
    ASSERT_NE(at, std::string::npos) << c.at;
    EXPECT_EQ(m.error().json_error().display(),
              fmt::format("{} at line 1 column {}", c.message, at + c.at.size()))
        << c.model;
  }
}

TEST(ProgramMetadata, TopLevelAndPropertiesFaults) {
  struct Case {
    std::string properties;  // the value of "program_properties"
    std::string message;
    std::string at;  // within the properties text
  };
  const Case cases[] = {
      {"{}", "missing field `permissive_compatibility`", "{}"},
      {R"({"permissive_compatibility":0})", "invalid type: integer `0`, expected a boolean", ":0"},
      {"true", "invalid type: boolean `true`, expected struct ProgramProperties", "true"},
      {"[]", "invalid length 0, expected struct ProgramProperties with 1 element", "[]"},
  };
  for (const auto& c : cases) {
    // The properties offsets are relative to their own text, so the prefix length is added to get
    // the document column.
    const std::string prefix = R"({"version":"28.0.2","hw_config":)" + config_json() + R"(,"program_properties":)";
    const std::string text = prefix + c.properties + R"(,"models_metadata":[]})";
    const auto m = ProgramMetadata::from_str(text, 28, 0);
    ASSERT_FALSE(m) << text;
    ASSERT_EQ(m.error().kind(), Kind::JsonParseError) << m.error().debug();
    EXPECT_EQ(m.error().json_error().display(),
              fmt::format("{} at line 1 column {}", c.message, prefix.size() + c.properties.find(c.at) + c.at.size()));
  }
  // Top-level records.
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"version":"28.0.2"})", "missing field `hw_config` at line 1 column 20"},
           {R"({"version":"28.0.2","version":"28.0.3"})", "duplicate field `version` at line 1 column 29"},
           {R"({"version":"28.0.2","hw_config":{"num_cores":1}})", "missing field `tensor_ram_depth` at line 1 column 47"},
       }) {
    const auto m = ProgramMetadata::from_str(text, 28, 0);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().debug(), "JsonParseError(" + message + ")");
  }
}

TEST(ProgramMetadata, CountsAndSizes) {
  // An empty shape is a scalar and counts 1 element; [2,3,4] counts 24.
  EXPECT_EQ((IOMetadata{{}, std::nullopt, ActivationPrecision::Bf16}.num_elements()), 1u);
  EXPECT_EQ((IOMetadata{{2, 3, 4}, std::nullopt, ActivationPrecision::Bf16}.num_elements()), 24u);
  EXPECT_EQ(state_reset_model_io_metadata(), (IOMetadata{{1}, std::nullopt, ActivationPrecision::Bf16}));
  EXPECT_EQ(&state_reset_model_io_metadata(), &state_reset_model_io_metadata());

  ProgramMetadata m = ProgramMetadata::new_simple_compute_model(kConfig, "a", {}, {});
  // A copied compute model counts again, so two compute models and one state-reset model give 2.
  m.models_metadata.push_back(m.models_metadata[0]);
  m.models_metadata.push_back(ModelMetadata{std::nullopt, {}, {}, ModelType{ModelType::StateReset{}}});
  EXPECT_EQ(m.num_compute_models(), 2u);
  EXPECT_EQ(m.models_metadata[2].model_type.debug(), "StateReset");
  EXPECT_EQ(m.models_metadata[0].model_type.debug(), "Compute { state_reset_model_model_index: None }");
  EXPECT_EQ(IOMetadata({{16}, 1, ActivationPrecision::F32}).debug(),
            "IOMetadata { shape: [16], streaming_dimension: Some(1), precision: F32 }");
}

// Truncated and mutated texts give a record or a load error, never a crash.
TEST(ProgramMetadata, TruncatedAndMutatedTextsNeverCrash) {
  // The seed covers a named model, a streaming F32 input, a state-reset IO and a second model of
  // the other kind, so mutations hit every reader path.
  ProgramMetadata m = ProgramMetadata::new_simple_compute_model(
      kConfig, "model", {IOMetadata{{2, 8}, 0, ActivationPrecision::F32}}, {state_reset_model_io_metadata()});
  m.models_metadata.push_back(ModelMetadata{std::nullopt, {}, {}, ModelType{ModelType::StateReset{}}});
  const std::string seed = m.serialize();
  std::size_t accepted = 0;
  // Any text that loads must serialize and load again to an equal record.
  const auto check = [&](const std::string& text) {
    const auto r = ProgramMetadata::from_str(text, 28, 0);
    if (!r) return;
    ++accepted;
    hw::config::HwConfig config = r->hw_config;
    // A loaded clock that is not finite is skipped, because writing it back would not reproduce
    // it.
    if (config.clock_mhz && !std::isfinite(*config.clock_mhz)) return;  // written as no clock
    const auto again = ProgramMetadata::from_str(r->serialize(), 28, 0);
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(*again, *r) << text;
  };
  // Every prefix is tried, from the empty text up to the full seed.
  for (std::size_t len = 0; len <= seed.size(); ++len) check(seed.substr(0, len));
  // A fixed seed makes the 3000 mutations the same on every run.
  std::mt19937 rng(7);
  // JSON punctuation, digits, escape characters and letters of the literals, plus one byte that is
  // not ASCII.
  const std::string alphabet = "{}[]\",:0123456789-.e \n\\utrfalsnF\xff";
  for (int i = 0; i < 3000; ++i) {
    std::string text = seed;
    const std::size_t at = rng() % text.size();
    // Each round makes one change: it replaces one character, deletes one to three, or inserts
    // one.
    switch (rng() % 3) {
      case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
      case 1: text.erase(at, 1 + rng() % 3); break;
      default: text.insert(at, 1, alphabet[rng() % alphabet.size()]);
    }
    check(text);
  }
  EXPECT_GT(accepted, 1u);  // the full text, and mutations of ignorable parts
}

}  // namespace
}  // namespace quarn2_compiler_core::program
