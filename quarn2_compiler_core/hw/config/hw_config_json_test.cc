/*
 * Checks the JSON reader and writer for HwConfig against exact texts: the defaults left by absent
 * keys, both written layouts, when backend_kind appears, clock conversions, feature lists, unknown
 * keys, the array form, each error message with its position, and the versioned wrapper. Round
 * trips through both writers must give back equal configurations. A seeded fuzz over truncated and
 * mutated documents requires each input either to read or to fail at a position inside the text.
 * kRequired and required_with build most inputs; read turns a failed parse into a test failure but
 * returns a default configuration so the test goes on.
 */
#include "quarn2_compiler_core/hw/config/hw_config_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace quarn2_compiler_core::hw::config {
namespace {

// The eleven required keys, nothing else.
const std::string kRequired =
    R"({"num_cores":1,"tensor_ram_depth":2,"tensor_descriptor_count":3,"weight_store_depth":4,)"
    R"("accum_store_depth":5,"cell_state_depth":6,"clamp_store_depth":7,"block_size":8,"max_read_size":9,)"
    R"("io_size":10,"fabric":"Agilex"})";

// kRequired with more members before its closing brace.
std::string required_with(std::string_view more) {
  // Drops the final brace and appends more members after a comma. A member repeating a required
  // key would fail as a duplicate, so only optional or unknown keys belong here.
  return kRequired.substr(0, kRequired.size() - 1) + "," + std::string(more) + "}";
}

HwConfig read(std::string_view text) {
  auto r = hw_config_from_json(text);
  // On failure the message includes the error's display text with its position, and the default
  // HwConfig returned keeps the later expectations running.
  EXPECT_TRUE(r) << text << "\n" << (r ? "" : r.error().display());
  return r.value_or(HwConfig{});
}

TEST(HwConfigJson, RequiredKeysOnlyTakeTheDefaults) {
  // Only the eleven required keys are given, so num_paf, program_size and core_instrs_size show
  // the with_defaults values 4, 512 and 2048.
  const HwConfig c = read(kRequired);
  EXPECT_EQ(c.name, std::nullopt);
  EXPECT_EQ(c.num_cores, 1u);
  EXPECT_EQ(c.io_size, 10u);
  EXPECT_EQ(c.num_paf, 4u);
  EXPECT_EQ(c.program_size, 512u);
  EXPECT_EQ(c.core_instrs_size, 2048u);
  EXPECT_EQ(c.clock_mhz, std::nullopt);
  EXPECT_TRUE(c.features.features.empty());
  EXPECT_EQ(c.backend_kind, BackendKind::Hardware);
  // Compact output follows kKeys order, writes the absent name and clock as null, and has no
  // backend_kind because the kind is Hardware.
  EXPECT_EQ(hw_config_to_json(c),
            R"({"name":null,"num_cores":1,"tensor_ram_depth":2,"tensor_descriptor_count":3,"weight_store_depth":4,)"
            R"("accum_store_depth":5,"cell_state_depth":6,"clamp_store_depth":7,"num_paf":4,"block_size":8,)"
            R"("max_read_size":9,"io_size":10,"fabric":"Agilex","program_size":512,"core_instrs_size":2048,)"
            R"("clock_mhz":null,"features":[]})");
  // Pretty output indents by two spaces, puts a space after each colon and ends at the brace with
  // no line feed.
  EXPECT_EQ(hw_config_to_json_pretty(c),
            "{\n  \"name\": null,\n  \"num_cores\": 1,\n  \"tensor_ram_depth\": 2,\n  \"tensor_descriptor_count\": 3,\n"
            "  \"weight_store_depth\": 4,\n  \"accum_store_depth\": 5,\n  \"cell_state_depth\": 6,\n"
            "  \"clamp_store_depth\": 7,\n  \"num_paf\": 4,\n  \"block_size\": 8,\n  \"max_read_size\": 9,\n"
            "  \"io_size\": 10,\n  \"fabric\": \"Agilex\",\n  \"program_size\": 512,\n  \"core_instrs_size\": 2048,\n"
            "  \"clock_mhz\": null,\n  \"features\": []\n}");
}

TEST(HwConfigJson, PrettyFormWithFeaturesAndBackend) {
  HwConfig c = HwConfig::ip_core(6, 32);
  c.clock_mhz = 437.5f;
  c.backend_kind = BackendKind::Vm;
  c.features = HwFeaturesStatic::from({"pw", "tab\there", "\x01\xc3\xa9"});
  const std::string pretty = hw_config_to_json_pretty(c);
  const std::string tail =
      "  \"clock_mhz\": 437.5,\n  \"features\": [\n    \"pw\",\n    \"tab\\there\",\n    \"\\u0001\xc3\xa9\"\n  ],\n"
      "  \"backend_kind\": \"vm\"\n}";
  // Only the tail from the clock onward and the first 35 bytes are compared; the prefix shows the
  // name the ip_core preset gives for 6 cores and block size 32.
  ASSERT_GE(pretty.size(), tail.size());
  EXPECT_EQ(pretty.substr(pretty.size() - tail.size()), tail);
  EXPECT_EQ(pretty.substr(0, 35), "{\n  \"name\": \"agilex-ip-c6b32\",\n  \"n");
  const HwConfig back = read(pretty);
  EXPECT_EQ(back, c);
  EXPECT_EQ(read(hw_config_to_json(c)), c);
}

TEST(HwConfigJson, BackendKindIsWrittenOnlyWhenNotHardware) {
  for (BackendKind k : {BackendKind::Hardware, BackendKind::Vm, BackendKind::Stub}) {
    HwConfig c = HwConfig::ip_core(2, 16);
    c.backend_kind = k;
    const std::string text = hw_config_to_json(c);
    // A non-Hardware kind is the last member, right after the features array's closing bracket.
    if (k == BackendKind::Hardware)
      EXPECT_EQ(text.find("backend_kind"), std::string::npos);
    else
      EXPECT_TRUE(text.ends_with(fmt::format(R"(],"backend_kind":"{}"}})", json_name(k)))) << text;
    EXPECT_EQ(read(text).backend_kind, k);
  }
  // The reader also takes the one-key object form of a variant, with null as its value.
  EXPECT_EQ(read(required_with(R"("backend_kind":{"stub":null})")).backend_kind, BackendKind::Stub);
}

TEST(HwConfigJson, Clocks) {
  struct Case {
    std::string value;
    std::optional<float> clock;
    std::string written;
  };
  // Each case gives the clock text, the float it must read as, and how the compact writer prints
  // it: whole numbers keep ".0", and large or tiny ones use an exponent such as 1e+20.
  const Case cases[] = {
      {"300", 300.0f, "300.0"},
      {"300.0", 300.0f, "300.0"},
      {"3e2", 300.0f, "300.0"},
      {"312.5", 312.5f, "312.5"},
      {"null", std::nullopt, "null"},
      {"-1", -1.0f, "-1.0"},
      {"0.1", 0.1f, "0.1"},
      {"16777217", 16777216.0f, "16777216.0"},  // integers go to the nearest float
      {"1e-45", 1e-45f, "1e-45"},
      {"1e20", 1e20f, "1e+20"},
      {"1e30", 1e30f, "1e+30"},
      {"1e39", std::numeric_limits<float>::infinity(), "null"},
  };
  // 1e39 is beyond the largest float and reads as infinity, which the writer prints as null. The
  // search includes the following comma because features always follows clock_mhz.
  for (const auto& c : cases) {
    const HwConfig config = read(required_with(R"("clock_mhz":)" + c.value));
    EXPECT_EQ(config.clock_mhz, c.clock) << c.value;
    const std::string text = hw_config_to_json(config);
    EXPECT_NE(text.find(R"("clock_mhz":)" + c.written + ","), std::string::npos) << text;
  }
  // A NaN clock is written in a form that reads back as no clock.
  HwConfig nan = HwConfig::ip_core(1, 16);
  nan.clock_mhz = std::nanf("");
  EXPECT_EQ(read(hw_config_to_json(nan)).clock_mhz, std::nullopt);
}

TEST(HwConfigJson, FeaturesKeepOrderRepeatsAndUnknownNames) {
  // Repeated and unknown names keep their order, and the object form {"fp8":null} becomes a plain
  // name that is written back as a string.
  const HwConfig c = read(required_with(R"("features":["pw","pw","newthing",{"fp8":null}])"));
  EXPECT_EQ(c.features.feature_names(), (std::vector<std::string>{"pw", "pw", "newthing", "fp8"}));
  EXPECT_NE(hw_config_to_json(c).find(R"("features":["pw","pw","newthing","fp8"])"), std::string::npos);
}

TEST(HwConfigJson, IgnoresUnknownKeysAndAcceptsTheArrayForm) {
  // Unknown keys are skipped whatever their nesting, and repeating one is not a duplicate error;
  // only the known clock_mhz takes effect.
  const HwConfig c = read(required_with(R"("comment":{"a":[1,2,{"b":null}]},"comment":"again","clock_mhz":200)"));
  EXPECT_EQ(c.clock_mhz, 200.0f);

  // Sixteen elements in kKeys order, name first and a null clock last. This is the shortest array
  // accepted, with features and backend kind left off.
  const std::string sixteen = R"(["n",1,2,3,4,5,6,7,4,8,9,10,"Versal",512,2048,null)";
  const HwConfig a = read(sixteen + "]");
  EXPECT_EQ(a.name, "n");
  EXPECT_EQ(a.fabric, Fabric::Versal);
  EXPECT_TRUE(a.features.features.empty());
  EXPECT_EQ(read(sixteen + R"(,["fp8"]])").features.feature_names(), std::vector<std::string>{"fp8"});
  EXPECT_EQ(read(sixteen + R"(,[],"stub"])").backend_kind, BackendKind::Stub);
  // kRequired.substr(14) drops {"num_cores":1, so the largest u64, 2^64 - 1, takes its place and
  // fits in size_t.
  EXPECT_EQ(read(R"({"num_cores":18446744073709551615)" + kRequired.substr(14)).num_cores,
            std::numeric_limits<std::size_t>::max());
}

struct Malformed {
  std::string text;
  std::string error;
};

// Every message with its position: " at line L column C" counts lines from 1
// and, within the line, the bytes up to the one where reading stopped.
TEST(HwConfigJson, MalformedDocumentsReportTheFirstFaultWithItsPosition) {
  const std::size_t n = kRequired.size();
  // Worked positions: "" stops at column 0. kRequired without its last 19 bytes,
  // ,"fabric":"Agilex"}, plus a brace ends at column n - 18. {} x reports the missing field at the
  // brace, before the x is seen. 2^64 overflows u64 and is read as a float. With 200 brackets
  // after the five-byte {"x":, the limit trips at column 133, after 128 of them. A leading UTF-8
  // byte order mark is not skipped.
  const Malformed cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"num_cores")", "EOF while parsing an object at line 1 column 12"},
      {R"({"num_cores":)", "EOF while parsing a value at line 1 column 13"},
      {R"({"num_cores":1)", "EOF while parsing an object at line 1 column 14"},
      {R"({"name":"ab)", "EOF while parsing a string at line 1 column 11"},
      {R"({"features":[)", "EOF while parsing a list at line 1 column 13"},
      {R"({"features":["pw",)", "EOF while parsing a value at line 1 column 18"},
      {R"({"num_cores":1.)", "EOF while parsing a value at line 1 column 15"},
      {kRequired + " x", fmt::format("trailing characters at line 1 column {}", n + 2)},
      {kRequired + "\n{}", "trailing characters at line 2 column 1"},
      {"{} x", "missing field `num_cores` at line 1 column 2"},
      {R"({"io_size":1})", "missing field `num_cores` at line 1 column 13"},
      {kRequired.substr(0, n - 19) + "}", fmt::format("missing field `fabric` at line 1 column {}", n - 18)},
      {R"({"num_cores":1,})", "trailing comma at line 1 column 16"},
      {R"({"features":["pw",]})", "trailing comma at line 1 column 19"},
      {R"({"num_cores" 1})", "expected `:` at line 1 column 14"},
      {R"({"num_cores":1 "x":2})", "expected `,` or `}` at line 1 column 16"},
      {R"({"features":["pw" "x"]})", "expected `,` or `]` at line 1 column 19"},
      {R"({num_cores:1})", "key must be a string at line 1 column 2"},
      {R"({"num_cores":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 15"},
      {R"({"num_cores":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 16"},
      {R"({"num_cores":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 16"},
      {R"({"num_cores":"1"})", R"(invalid type: string "1", expected u64 at line 1 column 16)"},
      {R"({"num_cores":null})", "invalid type: null, expected u64 at line 1 column 17"},
      {R"({"num_cores":true})", "invalid type: boolean `true`, expected u64 at line 1 column 17"},
      {R"({"num_cores":[1]})", "invalid type: sequence, expected u64 at line 1 column 14"},
      {R"({"num_cores":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 33"},
      {R"({"num_cores":01})", "invalid number at line 1 column 15"},
      {R"({"num_cores":-x})", "invalid number at line 1 column 15"},
      {R"({"num_cores":1e999})", "number out of range at line 1 column 18"},
      {R"({"num_cores":tru})", "expected ident at line 1 column 17"},
      {R"({"num_cores":+1})", "expected value at line 1 column 14"},
      {R"({"num_cores":1,"num_cores":2})", "duplicate field `num_cores` at line 1 column 26"},
      {R"({"fabric":"agilex"})",
       "unknown variant `agilex`, expected one of `Agilex`, `Versal`, `Ultrascale` at line 1 column 18"},
      {R"({"fabric":{"Vm":null}})",
       "unknown variant `Vm`, expected one of `Agilex`, `Versal`, `Ultrascale` at line 1 column 15"},
      {R"({"fabric":{"Agilex":1}})", "invalid type: integer `1`, expected unit at line 1 column 21"},
      {R"({"fabric":{"Agilex":null,"x":1}})", "expected `}` at line 1 column 25"},
      {R"({"fabric":3})", "expected value at line 1 column 11"},
      {R"({"fabric":null})", "expected value at line 1 column 11"},
      {R"({"backend_kind":"Vm"})", "unknown variant `Vm`, expected one of `hardware`, `vm`, `stub` at line 1 column 20"},
      {R"({"features":[3]})", "data did not match any variant of untagged enum HwFeature at line 1 column 14"},
      {R"({"features":[{"fp8":1}]})", "data did not match any variant of untagged enum HwFeature at line 1 column 22"},
      {R"({"features":[{"zz":null}]})", "data did not match any variant of untagged enum HwFeature at line 1 column 24"},
      {R"({"features":[{"pw":null,"x":null}]})",
       "data did not match any variant of untagged enum HwFeature at line 1 column 33"},
      {R"({"features":"pw"})", R"(invalid type: string "pw", expected a sequence at line 1 column 16)"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"clock_mhz":"300"})", R"(invalid type: string "300", expected f32 at line 1 column 18)"},
      {R"(["n",2])", "invalid length 2, expected struct HwConfig with 18 elements at line 1 column 7"},
      {"[1,2]", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"(["n",1,2,3,4,5,6,7,4,8,9,10,"Versal",512,2048])",
       "invalid length 15, expected struct HwConfig with 18 elements at line 1 column 46"},
      {R"(["n",1,2,3,4,5,6,7,4,8,9,10,"Versal",512,2048,null,[],"vm",1])",
       "trailing characters at line 1 column 60"},
      {"5", "invalid type: integer `5`, expected struct HwConfig at line 1 column 1"},
      {R"("\u00")", "invalid escape at line 1 column 6"},
      {R"({"name":"a\qb"})", "invalid escape at line 1 column 12"},
      {"{\"name\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {R"({"name":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"name":"\udc00"})", "invalid unicode code point at line 1 column 15"},
      {"{\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 10"},
      {"\xef\xbb\xbf" + kRequired, "expected value at line 1 column 1"},
      {"{\n  \"num_cores\": 1,\n  \"fabric\": \"agilex\"\n}",
       "unknown variant `agilex`, expected one of `Agilex`, `Versal`, `Ultrascale` at line 3 column 20"},
      {R"({"x":)" + std::string(200, '['), "recursion limit exceeded at line 1 column 133"},
  };
  for (const auto& c : cases) {
    const auto r = hw_config_from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    // display() is the message followed by the " at line L column C" suffix.
    EXPECT_EQ(r.error().display(), c.error) << c.text;
  }
  // Valid text with a valid name escape reads.
  EXPECT_EQ(read(required_with(R"("name":"\u00e9\ud83d\ude00\/\"")")).name, "\xc3\xa9\xf0\x9f\x98\x80/\"");
}

TEST(HwConfigJson, VersionedWrapper) {
  const std::string cfg = kRequired;
  // Puts version before quarn_config, which shows that the reader accepts either key order.
  const auto wrap = [&](std::string_view version) {
    return fmt::format(R"({{"version":"{}","quarn_config":{}}})", version, cfg);
  };
  struct Case {
    std::string text;
    bool check;
    std::string error;  // empty: accepted
  };
  const std::string invalid_format = "Invalid version: expected format 'major.minor'";
  // Without the check, any version with exactly one dot passes, even "28." or "."; with it, both
  // parts are compared as text, so "28.00", "028.0" and " 28.0" fail. The dot count is always
  // checked, so "28" and "28.0.1" fail in both modes. Columns count from the document start:
  // cfg.size() + 31 is the 16 bytes of {"quarn_config":, then cfg, then the 15 bytes up to the end
  // of 28.0.
  const Case cases[] = {
      {wrap("28.0"), true, ""},
      {wrap("28.0"), false, ""},
      {wrap("27.3"), true, "Version mismatch: expected 28.0 but got 27.3"},
      {wrap("27.3"), false, ""},
      {wrap("28.00"), true, "Version mismatch: expected 28.0 but got 28.00"},
      {wrap("028.0"), true, "Version mismatch: expected 28.0 but got 028.0"},
      {wrap(" 28.0"), true, "Version mismatch: expected 28.0 but got  28.0"},
      {wrap("28."), true, "Version mismatch: expected 28.0 but got 28."},
      {wrap("28."), false, ""},
      {wrap("."), false, ""},
      {wrap("28"), false, invalid_format},
      {wrap("28"), true, invalid_format},
      {wrap("28.0.1"), false, invalid_format},
      {fmt::format(R"([{},"28.0"])", cfg), true, ""},
      {fmt::format(R"({{"quarn_config":{},"version":"28.0","other":[1]}})", cfg), true, ""},
      {fmt::format(R"({{"quarn_config":{},"version":28.0}})", cfg), true,
       fmt::format("invalid type: floating point `28.0`, expected a string at line 1 column {}", cfg.size() + 31)},
      {cfg, true, fmt::format("missing field `quarn_config` at line 1 column {}", cfg.size())},
      {fmt::format(R"({{"quarn_config":{}}})", cfg), true,
       fmt::format("missing field `version` at line 1 column {}", cfg.size() + 17)},
      {fmt::format(R"({{"version":"28.0","version":"28.0"}})"), true, "duplicate field `version` at line 1 column 27"},
      {fmt::format(R"([{}])", cfg), true,
       fmt::format("invalid length 1, expected struct HwConfigWithVersion with 2 elements at line 1 column {}",
                   cfg.size() + 2)},
      {"true", true, "invalid type: boolean `true`, expected struct HwConfigWithVersion at line 1 column 4"},
      {wrap("28.0") + "x", true, fmt::format("trailing characters at line 1 column {}", wrap("28.0").size() + 1)},
      {R"({"version":"28.0","quarn_config":{"num_cores":1}})", true,
       "missing field `tensor_ram_depth` at line 1 column 48"},
  };
  for (const auto& c : cases) {
    const auto r = hw_config_from_versioned_json(c.text, c.check);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << "\n" << r.error().message();
      // An accepted wrapper must give exactly what reading the bare cfg gives.
      EXPECT_EQ(*r, read(cfg));
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
  // The wrapped configuration keeps its backend kind.
  const auto vm = hw_config_from_versioned_json(
      fmt::format(R"({{"quarn_config":{},"version":"28.0"}})", required_with(R"("backend_kind":"vm")")), true);
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->backend_kind, BackendKind::Vm);
}

TEST(HwConfigJson, WritingThenReadingGivesAnEquivalentConfiguration) {
  // ip_core(0, 0) is accepted because the preset does not check its arguments.
  std::vector<HwConfig> configs = {HwConfig::ip_core(6, 32), HwConfig::ip_core(0, 0), read(kRequired)};
  HwConfig odd = HwConfig::ip_core(8, 64);
  // Stresses escaping with a quote, a backslash, a newline, a control byte and a three-byte UTF-8
  // character. It also uses the smallest normal float as the clock, an empty and a repeated
  // feature name, and the largest count.
  odd.name = "quote\" backslash\\ newline\n nul\x01 \xe2\x9c\x93";
  odd.clock_mhz = 1.1754944e-38f;
  odd.fabric = Fabric::Ultrascale;
  odd.features = HwFeaturesStatic::from({"", "fp8", "fp8", " x "});
  odd.num_cores = std::numeric_limits<std::size_t>::max();
  configs.push_back(odd);
  for (const auto& c : configs) {
    for (const std::string& text : {hw_config_to_json(c), hw_config_to_json_pretty(c)}) {
      const HwConfig back = read(text);
      // Both is_equivalent and field-by-field equality must hold after each writer.
      EXPECT_TRUE(back.is_equivalent(c)) << text;
      EXPECT_EQ(back, c) << text;
    }
  }
}

// Truncated and mutated documents give an error or a value, never a crash,
// and errors point inside the text.
TEST(HwConfigJson, TruncatedAndMutatedDocumentsNeverCrash) {
  HwConfig c = HwConfig::ip_core(6, 32);
  c.clock_mhz = 250.0f;
  c.features = HwFeaturesStatic::from({"pw", "x\u00e9"});
  // Seeds cover the compact, pretty, wrapped and array forms. The array seed also uses an
  // object-form fabric, an exponent clock, an object-form feature and a surrogate-pair feature
  // name.
  const std::vector<std::string> seeds = {
      hw_config_to_json(c), hw_config_to_json_pretty(c),
      fmt::format(R"({{"version":"28.0","quarn_config":{}}})", hw_config_to_json(c)),
      R"(["n",1,2,3,4,5,6,7,4,8,9,10,{"Versal":null},512,2048,1.5e3,[{"fp8":null},"\ud83d\ude00"],"vm"])"};
  const auto check = [](const std::string& text) {
    const auto plain = hw_config_from_json(text);
    if (plain) {
      // Whatever reads also writes and reads back unchanged, except a clock
      // too large for a float, which is written as no clock.
      HwConfig expected = *plain;
      if (expected.clock_mhz && !std::isfinite(*expected.clock_mhz)) expected.clock_mhz.reset();
      const auto again = hw_config_from_json(hw_config_to_json(*plain));
      ASSERT_TRUE(again) << text;
      EXPECT_EQ(*again, expected) << text;
    } else {
      // A failure must carry a message and a position inside the text: a line from 1 to one more
      // than the count of line feeds, and a column no greater than the text length.
      const auto& e = plain.error();
      EXPECT_FALSE(e.message.empty());
      EXPECT_GE(e.line, 1u);
      EXPECT_LE(e.line, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
      EXPECT_LE(e.column, text.size());
    }
    (void)hw_config_from_versioned_json(text, true);
  };
  // The fixed seed makes every mutation repeat the same way on each run.
  std::mt19937 rng(12345);
  // Mutation bytes include JSON punctuation, digits and number signs, letters of the literals, a
  // backslash, the byte 0xff and the control byte 0x01.
  const std::string alphabet = "{}[]\",:0123456789-+.eE \n\\utrfalsn\xff\x01";
  for (const auto& seed : seeds) {
    // Every prefix, from empty to the whole seed, is checked.
    for (std::size_t len = 0; len <= seed.size(); ++len) check(seed.substr(0, len));
    for (int i = 0; i < 2000; ++i) {
      std::string text = seed;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        const std::size_t at = rng() % text.size();
        switch (rng() % 3) {
          case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
          case 1: text.erase(at, 1 + rng() % 4); break;
          default: text.insert(at, 1, alphabet[rng() % alphabet.size()]);
        }
        // Keeps the text non-empty, so rng() % text.size() never divides by zero on the next edit.
        if (text.empty()) text = "{";
      }
      check(text);
    }
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::config
