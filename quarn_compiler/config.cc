/*
 * Bridges the Python-facing Config class and the compiler's hw::HwConfig record. to_hw_config
 * turns the fabric string into its enum, rejects unknown names and copies the other fields.
 * from_hw_config goes the other way, which is how presets, ip_core and loaded JSON files reach
 * Python. A table of board presets drives a pair of static methods per board: a current one and a
 * deprecated alias. str, comparison and save all convert to a record first, so a Config with a bad
 * fabric string can be built and edited but fails in those calls. create registers the methods,
 * properties and slots of the Python type.
 */
#include "quarn_compiler/config.h"

#include <fmt/format.h>

#include <array>

#include "quarn2_compiler_core/hw/config/hw_config_json.h"
#include "quarn_compiler/files.h"

namespace quarn_compiler {

namespace hw = quarn2_compiler_core::hw::config;

// Only the fabric is checked here; any name parse_fabric rejects gives an error quoting the value
// and listing the three accepted names. The features go through HwFeaturesStatic::from, and every
// other field is copied as is.
base::Result<hw::HwConfig> Config::to_hw_config() const {
  auto fabric_kind = hw::parse_fabric(fabric);
  if (!fabric_kind)
    return base::errorf("Invalid fabric {}: expected \"Agilex\", \"Versal\" or \"Ultrascale\"",
                        hw::debug_quoted(fabric));
  hw::HwConfig out;
  out.name = name;
  out.num_cores = num_cores;
  out.tensor_ram_depth = tensor_ram_depth;
  out.tensor_descriptor_count = tensor_descriptor_count;
  out.weight_store_depth = weight_store_depth;
  out.accum_store_depth = accum_store_depth;
  out.cell_state_depth = cell_state_depth;
  out.clamp_store_depth = clamp_store_depth;
  out.num_paf = num_paf;
  out.block_size = block_size;
  out.max_read_size = max_read_size;
  out.io_size = io_size;
  out.fabric = *fabric_kind;
  out.program_size = program_size;
  out.core_instrs_size = core_instrs_size;
  out.clock_mhz = clock_mhz;
  out.features = hw::HwFeaturesStatic::from(features);
  // A Config carries no backend kind, so every record converted from one is marked as hardware.
  out.backend_kind = hw::BackendKind::Hardware;
  return out;
}

// A failed conversion becomes a Python ValueError carrying the report's message.
hw::HwConfig Config::to_hw_config_or_raise() const {
  auto hw_config = to_hw_config();
  if (!hw_config) py::raise(PyExc_ValueError, hw_config.error().message());
  return *std::move(hw_config);
}

// Designated initializers must follow the declaration order of Config's members, which is why this
// list is ordered differently from to_hw_config. The fabric enum goes back to its name string,
// features go back to their names, and backend_kind is dropped.
Config Config::from_hw_config(const hw::HwConfig& hw) {
  return Config{
      .num_cores = hw.num_cores,
      .block_size = hw.block_size,
      .name = hw.name,
      .tensor_ram_depth = hw.tensor_ram_depth,
      .tensor_descriptor_count = hw.tensor_descriptor_count,
      .weight_store_depth = hw.weight_store_depth,
      .accum_store_depth = hw.accum_store_depth,
      .cell_state_depth = hw.cell_state_depth,
      .clamp_store_depth = hw.clamp_store_depth,
      .max_read_size = hw.max_read_size,
      .io_size = hw.io_size,
      .program_size = hw.program_size,
      .core_instrs_size = hw.core_instrs_size,
      .clock_mhz = hw.clock_mhz,
      .fabric = std::string(hw::name(hw.fabric)),
      .num_paf = hw.num_paf,
      .features = hw.features.feature_names(),
  };
}

// Rvalue-qualified, so the Config is moved into the new Python object and callers must pass a
// temporary or std::move.
py::Ref Config::to_python() && { return py::wrap(std::move(*this)); }

namespace {

// One board preset: its record's values (the rest are shared by all boards),
// its legacy alias and the docstrings of both.
struct Preset {
  // The Python name of the static method; the alias's deprecation warning points callers to it.
  const char* method;
  // The deprecated method name, registered beside method and warning on every call.
  const char* alias;
  // Goes into the record's name field and uses hyphens where the method name uses underscores.
  const char* name;
  std::uint64_t num_cores;
  std::uint64_t block_size;
  std::uint64_t tensor_descriptor_count;
  std::uint64_t weight_store_depth;
  std::uint64_t program_size;
  std::uint64_t core_instrs_size;
  std::uint64_t num_paf;
  float clock_mhz;
  hw::Fabric fabric;
  // preset_record skips null entries rather than stopping at the first one, so shorter lists pad
  // with nullptr.
  std::array<const char*, 5> features;  // null-terminated when shorter
  const char* doc;
  const char* alias_doc;
};

// Four names and a null pad for Agilex boards; the Versal list fills all five slots and needs no
// pad.
constexpr std::array<const char*, 5> kAgilexFeatures = {"fp32pw", "pw", "slice", "dynweights", nullptr};
constexpr std::array<const char*, 5> kVersalFeatures = {"fp32pw", "fp8", "pw", "slice", "dynweights"};

// Rows are positional in Preset's field order. For example, the first row gives 6 cores, block
// size 32, 64 tensor descriptors, weight store depth 512, program size 512, 2048 core
// instructions, 3 PAFs and 320 MHz. In the lstm row, {nullptr} value-initializes the remaining
// slots to null, so that board has no features.
constexpr Preset kPresets[] = {
    {"bittware_ia420f_c6b32", "ia_420f_c6b32", "bittware-ia420f-c6b32", 6, 32, 64, 512, 512, 2048, 3, 320.0f,
     hw::Fabric::Agilex, kAgilexFeatures,
     "bittware_ia420f_c6b32() -> Config\n\n"
     "IA-420f configuration with 6 cores and block size 32\n\n"
     "Supports up to 3M parameters",
     "ia_420f_c6b32() -> Config\n\n"
     "Legacy synonym for :func:`bittware_ia420f_c6b32`.\n\n"
     "Warning:\n\n"
     "    This method has been deprecated. Use\n"
     "    :func:`quarn_compiler.Config.bittware_ia420f_c6b32` instead."},
    {"bittware_ia840f_c3b64", "ia_840f_c3b64", "bittware-ia840f-c3b64", 3, 64, 64, 512, 512, 2048, 4, 320.0f,
     hw::Fabric::Agilex, kAgilexFeatures,
     "bittware_ia840f_c3b64() -> Config\n\n"
     "IA-840f configuration with 3 cores and block size 64\n\n"
     "Supports up to 6M parameters",
     "ia_840f_c3b64() -> Config\n\n"
     "Legacy synonym for :func:`bittware_ia840f_c3b64`.\n\n"
     "Warning:\n"
     "    This method has been deprecated. Use\n"
     "    :func:`quarn_compiler.Config.bittware_ia840f_c3b64` instead."},
    {"bittware_ia840f_c2b64d", "ia_840f_c2b64d", "bittware-ia840f-c2b64d", 2, 64, 64, 1024, 512, 2048, 4, 320.0f,
     hw::Fabric::Agilex, kAgilexFeatures,
     "bittware_ia840f_c2b64d() -> Config\n\n"
     "IA-840f configuration with 2 cores, block size 64, and deeper weight stores\n\n"
     "Supports up to 8M parameters",
     "ia_840f_c2b64d() -> Config\n\n"
     "Legacy synonym for :func:`bittware_ia840f_c2b64d`.\n\n"
     "Warning:\n"
     "    This method has been deprecated. Use\n"
     "    :func:`quarn_compiler.Config.bittware_ia840f_c2b64d` instead."},
    {"napatech_nt400d11_c6b32", "nt400d11_c6b32", "napatech-nt400d11-c6b32", 6, 32, 64, 512, 512, 2048, 3, 320.0f,
     hw::Fabric::Agilex, kAgilexFeatures,
     "napatech_nt400d11_c6b32() -> Config\n\n"
     "NT400D11 configuration with 6 cores and block size 32\n\n"
     "Supports up to 3M parameters",
     "nt400d11_c6b32() -> Config\n\n"
     "Legacy synonym for :func:`napatech_nt400d11_c6b32`.\n\n"
     "Warning:\n"
     "   This method has been deprecated. Use\n"
     "   :func:`quarn_compiler.Config.napatech_nt400d11_c6b32` instead."},
    {"amd_v80_c6b32", "v80_c6b32", "amd-v80-c6b32", 6, 32, 16, 4096, 1024, 4096, 4, 300.0f, hw::Fabric::Versal,
     kVersalFeatures,
     "amd_v80_c6b32() -> Config\n\n"
     "V80 configuration with 6 cores and block size 32, with deep weight stores\n\n"
     "Supports up to 24M parameters",
     "v80_c6b32() -> Config\n\n"
     "Legacy synonym for :func:`amd_v80_c6b32`.\n\n"
     "Warning:\n"
     "    This method has been deprecated. Use\n"
     "    :func:`quarn_compiler.Config.amd_v80_c6b32` instead."},
    {"amd_v80ll_c6b32", "v80ll_c6b32", "amd-v80ll-c6b32", 6, 32, 16, 4096, 1024, 4096, 4, 330.0f,
     hw::Fabric::Versal, kVersalFeatures,
     "amd_v80ll_c6b32() -> Config\n\n"
     "V80LL configuration with 6 cores and block size 32, with deep weight stores and faster clock speed.\n\n"
     "Supports up to 24M parameters",
     "v80ll_c6b32() -> Config\n\n"
     "Legacy synonym for :func:`amd_v80ll_c6b32`.\n\n"
     "Warning:\n"
     "    This method has been deprecated. Use\n"
     "    :func:`quarn_compiler.Config.amd_v80ll_c6b32` instead."},
    {"silicom_artena_c8b32", "artena_c8b32", "silicom-artena-c8b32", 8, 32, 16, 4096, 1024, 4096, 4, 265.0f,
     hw::Fabric::Versal, kVersalFeatures,
     "silicom_artena_c8b32() -> Config\n\n"
     "Artena configuration with 8 cores and block size 32, with deep weight stores\n\n"
     "Supports up to 34M parameters",
     "artena_c8b32() -> Config\n\n"
     "Legacy synonym for :func:`silicom_artena_c8b32`.\n\n"
     "Warning:\n"
     "    This method has been deprecated. Use\n"
     "    :func:`quarn_compiler.Config.silicom_artena_c8b32` instead."},
    {"silicom_artena_c8b32lstm", "artena_c8b32lstm", "silicom-artena-c8b32lstm", 8, 32, 8, 4096, 1024, 4096, 4,
     290.0f, hw::Fabric::Versal, {nullptr},
     "silicom_artena_c8b32lstm() -> Config\n\n"
     "Artena configuration with 8 cores and block size 32, with deep weight stores, with support\n"
     "for LSTM models only\n\n"
     "Supports up to 34M parameters",
     "artena_c8b32lstm() -> Config\n\n"
     "Legacy synonym for :func:`silicom_artena_c8b32lstm`.\n\n"
     "Warning:\n"
     "    This method has been deprecated. Use\n"
     "    :func:`quarn_compiler.Config.silicom_artena_c8b32lstm` instead."},
    {"silicom_fb4cgg3_c3b32", "fb4cgg3_c3b32", "silicom-fb4cgg3-c3b32", 3, 32, 16, 4096, 512, 2048, 4, 130.0f,
     hw::Fabric::Ultrascale, {"fp8", "pw", "slice", nullptr},
     "silicom_fb4cgg3_c3b32() -> Config\n\n"
     "fb4CGg3 configuration with 3 cores, block_size 32, with deep weight stores\n\n"
     "Supports up to 12M parameters",
     "fb4cgg3_c3b32() -> Config\n\n"
     "Legacy synonym for :func:`silicom_fb4cgg3_c3b32`.\n\n"
     "Warning:\n"
     "    This method has been deprecated. Use\n"
     "    :func:`quarn_compiler.Config.silicom_fb4cgg3_c3b32` instead."},
};
// Drives the index sequence in create, so each row added to the table registers both of its
// methods without further edits.
constexpr std::size_t kNumPresets = std::size(kPresets);

// The preset's constant record.
hw::HwConfig preset_record(const Preset& p) {
  hw::HwConfig c;
  c.name = p.name;
  c.num_cores = p.num_cores;
  // The fields Preset lacks are the same for every board: tensor RAM 4096, accumulator store 1024,
  // cell state 512, clamp store 32, max read 16 and IO size 32.
  c.tensor_ram_depth = 4096;
  c.tensor_descriptor_count = p.tensor_descriptor_count;
  c.weight_store_depth = p.weight_store_depth;
  c.accum_store_depth = 1024;
  c.cell_state_depth = 512;
  c.clamp_store_depth = 32;
  c.num_paf = p.num_paf;
  c.block_size = p.block_size;
  c.max_read_size = 16;
  c.io_size = 32;
  c.fabric = p.fabric;
  c.program_size = p.program_size;
  c.core_instrs_size = p.core_instrs_size;
  c.clock_mhz = p.clock_mhz;
  // Null slots are skipped, so the lstm preset gets an empty feature list and the fb4cgg3 preset
  // gets three names.
  std::vector<std::string> features;
  for (const char* f : p.features)
    if (f != nullptr) features.emplace_back(f);
  c.features = hw::HwFeaturesStatic::from(features);
  c.backend_kind = hw::BackendKind::Hardware;
  return c;
}

// Text of the Python type's docstring, passed to make_type in create.
const char* const kClassDoc =
    "A Quarn accelerator configuration.\n"
    "\n"
    "Each Quarn bitstream contains a specific configuration of the Quarn accelerator, e.g. number of\n"
    "cores, size of each core, etc. :class:`Program` s need to be compiled for the accelerator\n"
    "configuration that they will be run on.\n"
    "\n"
    "For the bitstreams included in the Quarn SDK, use the preset configs\n"
    ":meth:`bittware_ia420f_c6b32`, :meth:`bittware_ia840f_c3b64`, :meth:`bittware_ia840f_c2b64d`,\n"
    ":meth:`napatech_nt400d11_c6b32`, :meth:`amd_v80_c6b32`, :meth:`amd_v80ll_c6b32`,\n"
    ":meth:`silicom_artena_c8b32`, :meth:`silicom_artena_c8b32lstm`. ";

// ---- construction ----

py::Ref construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  // Built once per process. The indices passed to get and get_or below are positions in this list,
  // so adding a parameter anywhere but the end shifts every later index.
  static const py::Signature sig(
      "Config", "__new__",
      {py::required("num_cores"), py::required("block_size"), py::optional("name"),
       py::optional("tensor_ram_depth"), py::optional("tensor_descriptor_count"),
       py::optional("weight_store_depth"), py::optional("accum_store_depth"), py::optional("cell_state_depth"),
       py::optional("clamp_store_depth"), py::optional("max_read_size"), py::optional("io_size"),
       py::optional("program_size"), py::optional("core_instrs_size"), py::optional("clock_mhz"),
       py::optional("fabric"), py::optional("num_paf"), py::optional("features")});
  py::Bound a = sig.bind(args, kwargs);
  // Omitted optional arguments take the values of a default-constructed Config, except name and
  // clock_mhz, which default to nullopt.
  Config d;  // the defaults
  // No field is validated here; an unknown fabric only surfaces later, in str, comparison or save,
  // through to_hw_config_or_raise.
  Config c{
      .num_cores = a.get<std::uint64_t>(0),
      .block_size = a.get<std::uint64_t>(1),
      .name = a.get_or<std::optional<std::string>>(2, std::nullopt),
      .tensor_ram_depth = a.get_or<std::uint64_t>(3, d.tensor_ram_depth),
      .tensor_descriptor_count = a.get_or<std::uint64_t>(4, d.tensor_descriptor_count),
      .weight_store_depth = a.get_or<std::uint64_t>(5, d.weight_store_depth),
      .accum_store_depth = a.get_or<std::uint64_t>(6, d.accum_store_depth),
      .cell_state_depth = a.get_or<std::uint64_t>(7, d.cell_state_depth),
      .clamp_store_depth = a.get_or<std::uint64_t>(8, d.clamp_store_depth),
      .max_read_size = a.get_or<std::uint64_t>(9, d.max_read_size),
      .io_size = a.get_or<std::uint64_t>(10, d.io_size),
      .program_size = a.get_or<std::uint64_t>(11, d.program_size),
      .core_instrs_size = a.get_or<std::uint64_t>(12, d.core_instrs_size),
      .clock_mhz = a.get_or<std::optional<float>>(13, std::nullopt),
      .fabric = a.get_or<std::string>(14, d.fabric),
      .num_paf = a.get_or<std::uint64_t>(15, d.num_paf),
      .features = a.get_or<std::vector<std::string>>(16, d.features),
  };
  return std::move(c).to_python();
}

template <std::size_t I>
py::Ref preset(PyObject*, py::Args args) {
  static const py::Signature sig("Config", kPresets[I].method, {});
  // The signature lists no parameters, so a call with any argument fails before a record is built.
  sig.bind(args);
  // A new record and Config are built on each call, so two calls never share a Python object.
  return Config::from_hw_config(preset_record(kPresets[I])).to_python();
}

// Issues the DeprecationWarning of a legacy alias, attributed to its caller;
// unwinds when the warning filters turn it into an error.
void emit_config_deprecation_warning(const char* alias, const char* preset_name) {
  // For the first row this reads "quarn_compiler.Config.ia_420f_c6b32() has been deprecated. Use
  // quarn_compiler.Config.bittware_ia420f_c6b32() instead."
  std::string message = fmt::format(
      "quarn_compiler.Config.{}() has been deprecated. Use quarn_compiler.Config.{}() instead.", alias, preset_name);
  // A stack level of 1 makes Python report the warning at the code calling this method, and a
  // negative result means the warning was raised as an exception.
  if (PyErr_WarnEx(PyExc_DeprecationWarning, message.c_str(), 1) < 0) py::throw_error();
}

template <std::size_t I>
py::Ref legacy_alias(PyObject*, py::Args args) {
  static const py::Signature sig("Config", kPresets[I].alias, {});
  sig.bind(args);
  // The warning comes after argument binding but before the record is built, so a warning turned
  // into an error leaves no Config behind.
  emit_config_deprecation_warning(kPresets[I].alias, kPresets[I].method);
  return Config::from_hw_config(preset_record(kPresets[I])).to_python();
}

py::Ref ip_core(PyObject*, py::Args args) {
  static const py::Signature sig("Config", "ip_core", {py::required("num_cores"), py::required("block_size")});
  py::Bound a = sig.bind(args);
  auto num_cores = a.get<std::uint64_t>(0);
  auto block_size = a.get<std::uint64_t>(1);
  // Both arguments are required; the record comes wholly from HwConfig::ip_core.
  return Config::from_hw_config(hw::HwConfig::ip_core(num_cores, block_size)).to_python();
}

py::Ref config_copy(PyObject* self, py::Args args) {
  static const py::Signature sig("Config", "__copy__", {});
  py::Shared<Config> config(self);
  sig.bind(args);
  // clone gives a Config of its own, so changing the copy's attributes leaves the original
  // untouched.
  return config->clone().to_python();
}

// ---- text and comparison ----

py::Ref config_str(PyObject* self) {
  py::Shared<Config> config(self);
  // Printing goes through the record's debug text, so a Config whose fabric string is invalid
  // raises ValueError when printed.
  return py::to_python(config->to_hw_config_or_raise().debug());
}

py::Ref config_compare(PyObject* self, PyObject* other, int op) {
  // Returning NotImplemented for other types lets Python try the reflected operation or fall back
  // to identity.
  if (!py::is_instance<Config>(other)) return py::not_implemented();
  py::Shared<Config> a(self), b(other);
  // Equality is is_equivalent on the two converted records, not a field-by-field comparison of the
  // Configs, and either side failing to convert raises ValueError.
  bool equivalent = a->to_hw_config_or_raise().is_equivalent(b->to_hw_config_or_raise());
  switch (op) {
    case Py_EQ: return py::to_python(equivalent);
    case Py_NE: return py::to_python(!equivalent);
    // Ordering operators such as < raise NotImplementedError instead of returning NotImplemented.
    default: py::raise(PyExc_NotImplementedError, "Config only supports == and != comparisons");
  }
}

// ---- JSON files ----

py::Ref config_load(PyObject*, py::Args args) {
  static const py::Signature sig("Config", "load", {py::required("json_path"), py::optional("check_version")});
  py::Bound a = sig.bind(args);
  auto path = a.get<std::string>(0);
  // Version checking is on unless the second argument turns it off, and it only affects the
  // versioned form below.
  bool check_version = a.get_or<bool>(1, true);
  auto text = read_text_file(path);
  // A read failure is reported before any parsing is tried.
  if (!text) py::raise(PyExc_ValueError, fmt::format("Failed to read file: {}", text.error()));
  // The plain form first; only when it fails, the versioned wrapper, whose
  // complaint is the one shown.
  auto plain = hw::hw_config_from_json(*text);
  if (plain) return Config::from_hw_config(*plain).to_python();
  auto versioned = hw::hw_config_from_versioned_json(*text, check_version);
  if (!versioned) py::raise(PyExc_ValueError, fmt::format("Failed to parse JSON: {}", versioned.error().message()));
  return Config::from_hw_config(*versioned).to_python();
}

// Takes no options; the whole record is written as pretty-printed JSON.
py::Ref config_save(PyObject* self, py::Args args) {
  static const py::Signature sig("Config", "save", {py::required("json_path")});
  py::Shared<Config> config(self);
  py::Bound a = sig.bind(args);
  auto path = a.get<std::string>(0);
  // Converted before the file is touched, so a bad fabric leaves no file.
  hw::HwConfig record = config->to_hw_config_or_raise();
  // The writer cannot fail on a record: every value it holds has a JSON form.
  std::string json = hw::hw_config_to_json_pretty(record);
  auto written = write_file(path, json);
  // A failed write becomes a ValueError carrying the writer's message, and success returns None.
  if (!written) py::raise(PyExc_ValueError, fmt::format("Failed to write file: {}", written.error()));
  return py::none();
}

// ---- attributes ----

template <auto Field>
py::Ref get_field(PyObject* self) {
  py::Shared<Config> config(self);
  // The member is copied out before conversion to a Python object.
  auto value = (*config).*Field;
  return py::to_python(value);
}

// The borrow is taken before the value is converted: Python code run by the
// conversion cannot reach this Config meanwhile.
template <auto Field>
void set_field(PyObject* self, PyObject* value) {
  py::Exclusive<Config> config(self);
  using T = std::remove_cvref_t<decltype((*config).*Field)>;
  (*config).*Field = py::from_python<T>(value);
}

// Pairs the getter and setter for one member into a property entry, so every attribute listed in
// create is both readable and writable.
template <auto Field>
PyGetSetDef field(const char* name, const char* doc) {
  return py::property<&get_field<Field>, &set_field<Field>>(name, doc);
}

// The comma fold pushes each preset and then its alias in table order, giving two entries per
// table row.
template <std::size_t... I>
void add_preset_methods(std::vector<PyMethodDef>& out, std::index_sequence<I...>) {
  ((out.push_back(py::static_method<&preset<I>>(kPresets[I].method, kPresets[I].doc)),
    out.push_back(py::static_method<&legacy_alias<I>>(kPresets[I].alias, kPresets[I].alias_doc))),
   ...);
}

}  // namespace
}  // namespace quarn_compiler

namespace quarn_compiler::py {

PyTypeObject* PythonClass<Config>::create() {
  // The Python type keeps a pointer into this vector through methods.data(), so it is static and
  // is filled only on the first call.
  static std::vector<PyMethodDef> methods;
  if (methods.empty()) {
    add_preset_methods(methods, std::make_index_sequence<kNumPresets>{});
    methods.push_back(static_method<&ip_core>(
        "ip_core",
        "ip_core(num_cores: int, block_size: int) -> Config\n\n"
        "Generate a Quarn IP Core configuration with a given number of cores and block size"));
    methods.push_back(static_method<&config_load>(
        "load",
        "load(json_path: str, check_version_matches: bool = True) -> Config\n\n"
        "Load a hardware configuration from a JSON file\n\n"
        "Args:\n"
        "    json_path: Path to the JSON file\n"
        "    check_version_matches: if the provided JSON file is versioned, check that the version matches the "
        "current version\n"));
    methods.push_back(method<&config_save>("save", "save(json_path: str) -> None\n\nSave a hardware configuration to a JSON file"));
    methods.push_back(method<&config_copy>("__copy__", nullptr));
    // The all-null entry marks the end of the method table for CPython.
    methods.push_back({nullptr, nullptr, 0, nullptr});
  }
  // Static for the same reason as methods, and closed by the all-null sentinel entry.
  static PyGetSetDef getset[] = {
      field<&Config::name>("name", "Name of configuration"),
      field<&Config::block_size>("block_size", "Size of the tensor blocks"),
      field<&Config::num_cores>("num_cores", "Number of cores"),
      field<&Config::tensor_ram_depth>("tensor_ram_depth", "Amount of tensor RAM per-core (in blocks)"),
      field<&Config::tensor_descriptor_count>("tensor_descriptor_count", "Maximum number of tensors per core"),
      field<&Config::weight_store_depth>("weight_store_depth", "Amount of weight store per-core (in blocks)"),
      field<&Config::accum_store_depth>("accum_store_depth", "Amount of accumulator store per-core (in blocks)"),
      field<&Config::cell_state_depth>("cell_state_depth", "Amount of LSTM cell state per-core (in blocks)"),
      field<&Config::clamp_store_depth>(
          "clamp_store_depth",
          "Amount of clamp store per-core (i.e. the maximum number of different clamp configurations that can be "
          "used on a single core)"),
      field<&Config::max_read_size>(
          "max_read_size", "Maximum size of data that instructions can perform operations on (in blocks)"),
      field<&Config::io_size>("io_size", "Minimum size of IO packet (in values)"),
      field<&Config::program_size>("program_size", "Internal supported program space"),
      field<&Config::core_instrs_size>("core_instrs_size", "Internal supported instructions space"),
      field<&Config::clock_mhz>("clock_mhz", "Clock speed in MHz"),
      field<&Config::fabric>("fabric", "Type of DSP used"),
      field<&Config::num_paf>("num_paf", "Number of programmable activation functions (PAFs) supported (1-8)"),
      field<&Config::features>(
          "features",
          "Set of HW features. It is advised not to manually modify this field as HW feature names are\n"
          "not stable across Quarn versions."),
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  // Only construction, str and rich comparison are customized; the other slots keep the defaults
  // make_type provides.
  return make_type<Config>({
      .name = "Config",
      .doc = kClassDoc,
      .methods = methods.data(),
      .getset = getset,
      .slots = {{Py_tp_new, reinterpret_cast<void*>(&new_entry<construct>)},
                {Py_tp_str, reinterpret_cast<void*>(&unary_entry<config_str>)},
                {Py_tp_richcompare, reinterpret_cast<void*>(&compare_entry<config_compare>)}},
  });
}

}  // namespace quarn_compiler::py
