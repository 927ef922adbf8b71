/*
 * Exposes a compiled core program to Python as the Program type. A program can be written to and
 * read from the packed container form, as a file, a bytes object or a list of integers. It answers
 * questions about each compute model and that model's inputs and outputs, gives static metrics and
 * per-inference cycle figures on a no-compute VM, and builds VMs and IO-only test programs. Every
 * instance method takes the wrapper as py::Shared, only reads p->program(), and returns new Python
 * objects; bad model and IO indices become ValueError.
 */
#include "quarn_compiler/program.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <variant>

#include "quarn2_compiler_core/hw/vm/vm_limits.h"
#include "quarn2_compiler_core/metrics.h"
#include "quarn2_compiler_core/program/io_only.h"
#include "quarn2_compiler_core/program/pack/pack.h"
#include "quarn2_compiler_core/program/pack/unpack.h"
#include "quarn2_compiler_core/program/strip_io_only.h"
#include "quarn_compiler/config.h"
#include "quarn_compiler/exceptions.h"
#include "quarn_compiler/metrics.h"
#include "quarn_compiler/nnir.h"
#include "quarn_compiler/number_format.h"
#include "quarn_compiler/vm.h"
#include "zek_program/container.h"
#include "zek_program/flat_program.h"

namespace quarn_compiler {

namespace core = quarn2_compiler_core::program;
namespace vm = quarn2_compiler_core::hw::vm;

// Moves the held program into a new Python object; the && qualifier means it is called on
// temporaries such as Program{...}.to_python().
py::Ref Program::to_python() && { return py::wrap(std::move(*this)); }

// Accepts indices below num_compute_models. With two compute models, 0 and 1 pass and 2 raises
// 'Model index 2 out of range for program with 2 models'. An index that passes but is not a
// compute model counts as a broken layout, not bad input, since compute models come first in
// models_metadata; so it stops rather than raising.
void validate_compute_model_index(const core::Program<>& program, std::uint64_t model_index) {
  const auto& meta = program.metadata;
  const std::size_t n = meta.num_compute_models();
  if (model_index >= n)
    py::raise(PyExc_ValueError, fmt::format("Model index {} out of range for program with {} models", model_index, n));
  if (!meta.models_metadata[model_index].model_type.is_compute())
    base::stop("internal error: all compute models should be ordered before all other models");
}

namespace {

// ---- container ----

zek_program::ZekProgram pack_or_raise(const core::Program<>& program, bool with_note) {
  // Packing failures become the save error type carrying the core error's display text. with_note
  // is true only for save, which adds that the program may still run in a VM but cannot be written
  // as a .quarn file.
  auto container = core::pack::pack_program(program);
  if (!container) {
    std::string message = fmt::format("Failed to save program: {}", container.error().display());
    if (with_note)
      message +=
          "\nNote that the program may still run in the VM for a virtual hw config, but it can't be serialized to a "
          ".quarn program";
    py::raise(save_error_type(), message);
  }
  return *std::move(container);
}

// Unpacking stops on a container it cannot rebuild; that is bad input, not a
// broken invariant, so it reaches Python as `type` with unpacking's message.
py::Ref unpack_to_python(const zek_program::FlatProgram& container, PyObject* type) {
  // The program is held in an optional so it can be filled inside the try. Only the unpack call is
  // guarded, so a stop raised while wrapping the result is not turned into `type`.
  std::optional<core::Program<>> program;
  try {
    program = core::pack::unpack_program(container);
  } catch (const base::Stop& stop) {
    py::raise(type, stop.message());
  }
  return Program{*std::move(program)}.to_python();
}

py::Ref program_pack(PyObject* self, py::Args args) {
  static const py::Signature sig("Program", "pack", {});
  py::Shared<Program> p(self);
  sig.bind(args);
  const auto bytes = zek_program::encode_to_vec(pack_or_raise(p->program(), false));
  // The list is filled with PyList_SET_ITEM, which takes over each item's reference, hence
  // release(). Each element is an int made from one entry of the encoded vector, so a container
  // encoding to 3 entries gives a 3-element list.
  py::Ref list = py::own(PyList_New(static_cast<Py_ssize_t>(bytes.size())));
  for (std::size_t i = 0; i < bytes.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py::to_python(std::uint64_t{bytes[i]}).release());
  return list;
}

py::Ref program_save_bytes(PyObject* self, py::Args args) {
  static const py::Signature sig("Program", "save_bytes", {});
  py::Shared<Program> p(self);
  sig.bind(args);
  const std::string bytes = zek_program::encode_to_string(pack_or_raise(p->program(), false));
  // Packs as pack does, but encodes to a string returned as a bytes object of that exact length,
  // so embedded zero bytes are kept.
  return py::own(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

py::Ref program_save(PyObject* self, py::Args args) {
  static const py::Signature sig("Program", "save", {py::required("output_path")});
  py::Shared<Program> p(self);
  py::Bound a = sig.bind(args);
  const auto path = a.get<std::string>(0);
  // Packed before the file is opened, so a program that cannot be saved
  // leaves an existing file as it was.
  const auto container = pack_or_raise(p->program(), true);
  // A write failure is reported with the same save error type, but without the VM note.
  if (auto written = zek_program::write_to_path(container, path); !written)
    py::raise(save_error_type(), fmt::format("Failed to save program: {}", written.error().display()));
  return py::none();
}

py::Ref program_load(PyObject*, py::Args args) {
  static const py::Signature sig("Program", "load", {py::required("input_path")});
  py::Bound a = sig.bind(args);
  const auto path = a.get<std::string>(0);
  // A file that cannot be read and a container that cannot be unpacked both surface as the load
  // error type.
  auto container = zek_program::read_flat_from_path(path);
  if (!container)
    py::raise(load_error_type(), fmt::format("Failed to load program: {}", container.error().display()));
  return unpack_to_python(*container, load_error_type());
}

py::Ref program_load_bytes(PyObject*, py::Args args) {
  static const py::Signature sig("Program", "load_bytes", {py::required("data")});
  py::Bound a = sig.bind(args);
  // Only bytes objects and their subclasses pass PyBytes_Check, so bytearray or memoryview raise a
  // conversion error. The view points into the bytes object's buffer without copying it.
  auto data = a.convert_argument<std::string_view>(0, [](PyObject* o) {
    if (!PyBytes_Check(o)) py::raise_conversion(o, "PyBytes");
    return std::string_view(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
  });
  auto container = zek_program::flat_from_bytes(data);
  if (!container)
    py::raise(PyExc_ValueError, fmt::format("Failed to deserialize program: {}", container.error().display()));
  // Unlike load, both deserialization and unpacking failures here are plain ValueError.
  return unpack_to_python(*container, PyExc_ValueError);
}

// ---- model queries ----

py::Ref program_hw_config(PyObject* self, py::Args args) {
  static const py::Signature sig("Program", "hw_config", {});
  py::Shared<Program> p(self);
  sig.bind(args);
  return Config::from_hw_config(p->program().metadata.hw_config).to_python();
}

py::Ref program_num_models(PyObject* self, py::Args args) {
  static const py::Signature sig("Program", "num_models", {});
  py::Shared<Program> p(self);
  sig.bind(args);
  // Counts compute models only, which is the same bound that validate_compute_model_index
  // enforces.
  return py::to_python(std::uint64_t{p->program().metadata.num_compute_models()});
}

// The validated model of argument 0.
const core::ModelMetadata& model_at(const core::Program<>& program, const py::Bound& a) {
  // Every signature passed here has model_index as optional argument 0, defaulting to 0.
  const auto model_index = a.get_or<std::uint64_t>(0, 0);
  validate_compute_model_index(program, model_index);
  return program.metadata.models_metadata[model_index];
}

enum class Side { Input, Output };

// Entry `index` of the model's inputs or outputs; out of range is a
// ValueError like the model index's.
const core::IOMetadata& io_at(const core::ModelMetadata& model, Side side, std::uint64_t index) {
  const auto& list = side == Side::Input ? model.inputs_metadata : model.outputs_metadata;
  const char* word = side == Side::Input ? "Input" : "Output";
  // For example, index 5 on a model with 2 inputs raises 'Input index 5 out of range for model
  // with 2 inputs'.
  if (index >= list.size())
    py::raise(PyExc_ValueError, fmt::format("{} index {} out of range for model with {} {}s", word, index,
                                            list.size(), side == Side::Input ? "input" : "output"));
  return list[index];
}

template <Side S>
py::Ref num_io(PyObject* self, py::Args args) {
  // The Python name is picked at compile time for each instantiation, and each instantiation has
  // its own static signature.
  static const py::Signature sig("Program", S == Side::Input ? "model_num_inputs" : "model_num_outputs",
                                 {py::optional("model_index")});
  py::Shared<Program> p(self);
  const auto& model = model_at(p->program(), sig.bind(args));
  return py::to_python(
      std::uint64_t{(S == Side::Input ? model.inputs_metadata : model.outputs_metadata).size()});
}

enum class Query { Shape, StreamingDim, NumberFormat };

template <Side S, Query Q>
py::Ref io_query(PyObject* self, py::Args args) {
  // Rows follow Side (Input 0, Output 1) and columns follow Query (Shape 0, StreamingDim 1,
  // NumberFormat 2), so <Output, StreamingDim> is named model_output_streaming_dim. Reordering
  // either enum renames the methods.
  static constexpr const char* kNames[2][3] = {
      {"model_input_shape", "model_input_streaming_dim", "model_input_number_format"},
      {"model_output_shape", "model_output_streaming_dim", "model_output_number_format"}};
  static const py::Signature sig("Program", kNames[static_cast<int>(S)][static_cast<int>(Q)],
                                 {py::optional("model_index"),
                                  py::optional(S == Side::Input ? "input_index" : "output_index")});
  py::Shared<Program> p(self);
  py::Bound a = sig.bind(args);
  const auto& model = model_at(p->program(), a);
  // The model is checked before the IO index, so when both are out of range the model index error
  // is the one raised; the IO index defaults to 0.
  const auto& io = io_at(model, S, a.get_or<std::uint64_t>(1, 0));
  if constexpr (Q == Query::Shape) {
    // PyTuple_SET_ITEM takes over each item's reference, hence release().
    py::Ref tuple = py::own(PyTuple_New(static_cast<Py_ssize_t>(io.shape.size())));
    for (std::size_t i = 0; i < io.shape.size(); ++i)
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), py::to_python(io.shape[i]).release());
    return tuple;
  } else if constexpr (Q == Query::StreamingDim) {
    // An input or output without a streaming dimension gives None.
    if (!io.streaming_dimension) return py::none();
    return py::to_python(std::uint64_t{*io.streaming_dimension});
  } else {
    // The core precision is cast straight to the byte value, which relies on NumberFormat's BF16
    // and FP32 matching the precision's values.
    return NumberFormat::to_python(NumberFormat::from_precision(io.precision).value);
  }
}

py::Ref program_is_resettable(PyObject* self, py::Args args) {
  static const py::Signature sig("Program", "model_is_resettable", {py::optional("model_index")});
  py::Shared<Program> p(self);
  const auto& model = model_at(p->program(), sig.bind(args));
  // model_at has already stopped on non-compute models, so the null branch is not expected. The
  // answer is whether a state-reset model index was recorded.
  const auto* compute = std::get_if<core::ModelType::Compute>(&model.model_type.kind);
  if (compute == nullptr)
    base::stop(
        "internal error: entered unreachable code: internal compiler error: invalid model type should have already "
        "been caught");
  return py::to_python(compute->state_reset_model_model_index.has_value());
}

// ---- measurements ----

py::Ref program_metrics(PyObject* self, py::Args args) {
  static const py::Signature sig("Program", "metrics", {});
  py::Shared<Program> p(self);
  sig.bind(args);
  return Metrics{quarn2_compiler_core::metrics::Bytes::metrics_from_program(p->program())}.to_python();
}

// The defaults match to_vm's: queue capacities 32 and 64, model 0, and spaced.
struct CycleArgs {
  vm::VmOptions options;
  std::uint64_t model_index = 0;
  bool spaced = true;
};

// The four cycle parameters from position `first` on, with their defaults.
CycleArgs cycle_args(const py::Bound& a, std::size_t first) {
  // Reads four consecutive optional positions. With first = 1, as
  // compute_duration_per_inference_us uses, position 1 is write_queue_capacity, 2 is
  // output_buffer_capacity, 3 is model_index and 4 is spaced, while position 0 is clock_mhz.
  CycleArgs c;
  c.options.write_queue_capacity = a.get_or<std::uint64_t>(first, 32);
  c.options.output_buffer_capacity = a.get_or<std::uint64_t>(first + 1, 64);
  c.model_index = a.get_or<std::uint64_t>(first + 2, 0);
  c.spaced = a.get_or<bool>(first + 3, true);
  return c;
}

// The last output cycle of one spaced inference, the last cycle of a
// back-to-back one, on a fresh no-compute VM.
std::uint64_t cycle_count(const core::Program<>& program, const CycleArgs& c) {
  validate_compute_model_index(program, c.model_index);
  VM::check_buildable(program, c.options, vm::VmMode::NoCompute);
  // The core receives the negation of spaced, so the default spaced = True passes false. The index
  // and VM-buildability checks run first, so their errors, not the count's, reach the caller.
  auto count = program.cycle_count_per_inference(c.model_index, c.options, !c.spaced);
  if (!count) nnir::raise_py_err(std::move(count).error());
  return *count;
}

py::Ref program_cycle_count(PyObject* self, py::Args args) {
  static const py::Signature sig("Program", "cycle_count_per_inference",
                                 {py::optional("write_queue_capacity"), py::optional("output_buffer_capacity"),
                                  py::optional("model_index"), py::optional("spaced")});
  py::Shared<Program> p(self);
  return py::to_python(cycle_count(p->program(), cycle_args(sig.bind(args), 0)));
}

py::Ref program_cycle_summary(PyObject* self, py::Args args) {
  static const py::Signature sig("Program", "cycle_summary_per_inference",
                                 {py::optional("write_queue_capacity"), py::optional("output_buffer_capacity"),
                                  py::optional("model_index"), py::optional("spaced")});
  py::Shared<Program> p(self);
  const CycleArgs c = cycle_args(sig.bind(args), 0);
  // Runs the same checks, in the same order, as cycle_count. This method does not call cycle_count
  // because it needs the whole summary.
  validate_compute_model_index(p->program(), c.model_index);
  VM::check_buildable(p->program(), c.options, vm::VmMode::NoCompute);
  auto summary = p->program().cycle_summary_per_inference(c.model_index, c.options, !c.spaced);
  if (!summary) nnir::raise_py_err(std::move(summary).error());
  py::Ref a = py::to_python(summary->last_input), b = py::to_python(summary->first_output),
          d = py::to_python(summary->last_output);
  // The tuple order is (last_input, first_output, last_output).
  return py::own(PyTuple_Pack(3, a.get(), b.get(), d.get()));
}

py::Ref program_duration(PyObject* self, py::Args args) {
  static const py::Signature sig("Program", "compute_duration_per_inference_us",
                                 {py::optional("clock_mhz"), py::optional("write_queue_capacity"),
                                  py::optional("output_buffer_capacity"), py::optional("model_index"),
                                  py::optional("spaced")});
  py::Shared<Program> p(self);
  py::Bound a = sig.bind(args);
  const auto given_clock = a.get_or<std::optional<float>>(0, std::nullopt);
  const CycleArgs c = cycle_args(a, 1);
  // The index is checked before the clock is looked at.
  validate_compute_model_index(p->program(), c.model_index);
  // A given clock_mhz wins over the program's config; ValueError is raised only when both are
  // absent.
  const std::optional<float> clock = given_clock ? given_clock : p->program().metadata.hw_config.clock_mhz;
  if (!clock)
    py::raise(PyExc_ValueError, "Config does not have clock_mhz set, please provide clock_mhz argument");
  const float cycles = static_cast<float>(cycle_count(p->program(), c));
  // cycle_count validates the index again. For example, 3200 cycles at 320 MHz gives 10.0
  // microseconds.
  return py::to_python(cycles / *clock);
}

// ---- VMs ----

py::Ref program_to_vm(PyObject* self, py::Args args) {
  static const py::Signature sig("Program", "to_vm",
                                 {py::optional("write_queue_capacity"), py::optional("output_buffer_capacity"),
                                  py::optional("bit_accurate"), py::optional("no_compute")});
  py::Shared<Program> p(self);
  py::Bound a = sig.bind(args);
  const auto write_queue_capacity = a.get_or<std::uint64_t>(0, 32);
  const auto output_buffer_capacity = a.get_or<std::uint64_t>(1, 64);
  const bool bit_accurate = a.get_or<bool>(2, true);
  const bool no_compute = a.get_or<bool>(3, false);
  // The VM is handed p->shared rather than p->program(); bit_accurate defaults to on and
  // no_compute to off.
  return VM::new_vm(p->shared, write_queue_capacity, output_buffer_capacity, bit_accurate, no_compute).to_python();
}

// ---- IO-only programs ----

py::Ref program_transform_to_io_only(PyObject* self, py::Args args) {
  static const py::Signature sig("Program", "transform_to_io_only_test", {});
  py::Shared<Program> p(self);
  sig.bind(args);
  // Builds a new Program from the stripped result; the original program is only read.
  return Program{core::strip_to_io_only(p->program())}.to_python();
}

py::Ref program_io_only_test(PyObject*, py::Args args) {
  static const py::Signature sig("Program", "io_only_test",
                                 {py::required("config"), py::required("input_values"),
                                  py::required("output_values"), py::optional("name")});
  py::Bound a = sig.bind(args);
  auto config = a.get<py::Shared<Config>>(0);
  const auto input_values = a.get<std::uint64_t>(1);
  const auto output_values = a.get<std::uint64_t>(2);
  auto name = a.get_or<std::optional<std::string>>(3, std::nullopt);
  // The config converts first, so a config that cannot become a hardware config raises before any
  // count is checked.
  const auto hw_config = config->to_hw_config_or_raise();
  // Refused here rather than met as stops inside the builder.
  if (input_values == 0) py::raise(PyExc_ValueError, "assertion failed: in_values > 0");
  if (output_values == 0) py::raise(PyExc_ValueError, "assertion failed: out_values > 0");
  if (hw_config.io_size == 0) py::raise(PyExc_ValueError, "assertion failed: io_size > 0");
  if (hw_config.block_size == 0) py::raise(PyExc_ValueError, "assertion failed: block_size > 0");
  if (hw_config.max_read_size == 0) py::raise(PyExc_ValueError, "assertion failed: max_read_size > 0");
  // The program is made for the VM, whatever its mode.
  if (auto blocks = vm::check_block_size(hw_config, vm::VmMode::NoCompute); !blocks)
    py::raise(PyExc_ValueError, blocks.error().message());
  // A saved program carries each host transfer's length, whole blocks, in 32
  // bits; larger counts would only build instruction lists without end.
  for (auto [count, what] : {std::pair{input_values, "input_values"}, std::pair{output_values, "output_values"}}) {
    // Rounds up to whole blocks: count 10 with block_size 4 gives 2 + 1 = 3 blocks, that is 12
    // values. Comparing blocks with UINT32_MAX / block_size keeps blocks * block_size within 32
    // bits without computing the product, which could itself overflow.
    const std::uint64_t blocks = count / hw_config.block_size + (count % hw_config.block_size != 0);
    if (blocks > UINT32_MAX / hw_config.block_size)
      py::raise(PyExc_ValueError,
                fmt::format("{} {} in whole blocks of block_size {} is more values than one host transfer carries",
                            what, count, hw_config.block_size));
  }
  // The program holds an entry per core, and its VMs connect every pair.
  if (auto cores = vm::check_core_count(hw_config.num_cores); !cores)
    py::raise(PyExc_ValueError, cores.error().message());
  // name is optional and is passed through unset when omitted.
  return Program{core::io_only(hw_config, std::move(name), input_values, output_values)}.to_python();
}

}  // namespace
}  // namespace quarn_compiler

namespace quarn_compiler::py {

// The table is static so that it outlives this call. load, load_bytes and io_only_test are static
// methods, the rest take a Program, and the null entry ends the table.
PyTypeObject* PythonClass<Program>::create() {
  static PyMethodDef methods[] = {
      method<&program_metrics>("metrics", "metrics() -> Metrics\n\nStatic Metrics"),
      method<&program_cycle_count>(
          "cycle_count_per_inference",
          "cycle_count_per_inference(write_queue_capacity: int = 32, output_buffer_capacity: int = 64, model_index: "
          "int = 0, spaced: bool = True) -> int\n\n"
          "The number of cycles the program takes in one inference.\n\n"
          "Args:\n"
          "    spaced (bool): Whether to model the inference as having been run immediately after a previous "
          "inference (False)\n"
          "        or with time between them (True)."),
      method<&program_cycle_summary>(
          "cycle_summary_per_inference",
          "cycle_summary_per_inference(write_queue_capacity: int = 32, output_buffer_capacity: int = 64, "
          "model_index: int = 0, spaced: bool = True) -> (int, int, int)\n\n"
          "A summary with the number of cycles the program takes from the first input word\n\n"
          "Args:\n"
          "    spaced (bool): Whether to model the inference as having been run immediately after a previous "
          "inference (False)\n"
          "        or with time between them (True)."),
      method<&program_duration>(
          "compute_duration_per_inference_us",
          "compute_duration_per_inference_us(clock_mhz: Optional[int] = None, write_queue_capacity: int = 32, "
          "output_buffer_capacity: int = 64, model_index: int = 0, spaced: bool = True) -> float\n\n"
          "Translate the program's cycle count per inference to a figure in microseconds by dividing it by the "
          "clock\nspeed.\n\n"
          "Args:\n"
          "    clock_mhz: Clock speed of the Quarn frequency in MHz. The default depends on the\n"
          "            hardware configuration.\n\n"
          "            The default clock speed is 320 MHz for all Agilex fabrics, \n"
          "300 MHz for Versal SG2 fabrics and 330 MHz for Versal SG3 fabrics.\n\n"
          "    spaced (bool): Whether to model the inference as having been run immediately after a previous "
          "inference (False)\n"
          "            or with time between them (True)."),
      method<&program_to_vm>(
          "to_vm",
          "to_vm(write_queue_capacity: int = 32, output_buffer_capacity: int = 64, bit_accurate: bool = True, "
          "no_compute = False) -> VM\n\n"
          "Construct a stateful Virtual Machine for simulating a Quarn Program.\n\n"
          "Args:\n"
          "    bit_accurate (bool): Use a compute model that replicates the QUARN accelerator with\n"
          "        bit-accuracy. Disable to use single precision compute. Defaults to True.\n"
          "    no_compute (bool): If True, the VM will not do any computations, and will just move data.\n"
          "        (When set to True, the bit_accurate parameter is ignored.) This is useful for when you only\n"
          "        need the cycle count of running a program as it is faster than doing the computations.\n"
          "        Defaults to False."),
      method<&program_pack>("pack", ""),
      method<&program_save>("save", "save(output_path: str)"),
      static_method<&program_load>("load", "load(input_path: str) -> Program"),
      method<&program_save_bytes>("save_bytes", "save_bytes() -> bytes"),
      static_method<&program_load_bytes>("load_bytes", "load_bytes(data: bytes) -> Program"),
      method<&program_hw_config>("hw_config", "hw_config() -> Config"),
      method<&program_num_models>("num_models", "num_models() -> int\n\nThe number of models in the program."),
      method<&num_io<Side::Input>>(
          "model_num_inputs",
          "model_num_inputs(model_index: int = 0) -> int\n\nGet the number of inputs model at `model_index` uses."),
      method<&num_io<Side::Output>>(
          "model_num_outputs",
          "model_num_outputs(model_index: int = 0) -> int\n\nGet the number of outputs model at `model_index` uses."),
      method<&io_query<Side::Input, Query::Shape>>(
          "model_input_shape",
          "model_input_shape(model_index: int = 0, input_index: int = 0) -> Tuple[int]\n\n"
          "Get the shape of the input at `input_index` in model at `model_index`"),
      method<&io_query<Side::Output, Query::Shape>>(
          "model_output_shape",
          "model_output_shape(model_index: int = 0, output_index: int = 0) -> Tuple[int]\n\n"
          "Get the shape of the output at `output_index` in model at `model_index`"),
      method<&io_query<Side::Input, Query::StreamingDim>>(
          "model_input_streaming_dim",
          "model_input_streaming_dim(model_index: int = 0, input_index: int = 0) -> Optional[int]\n\n"
          "Get the shape of the input at `input_index` in model at `model_index`"),
      method<&io_query<Side::Output, Query::StreamingDim>>(
          "model_output_streaming_dim",
          "model_output_streaming_dim(model_index: int = 0, output_index: int = 0) -> Optional[int]\n\n"
          "Get the shape of the output at `output_index` in model at `model_index`"),
      method<&io_query<Side::Input, Query::NumberFormat>>(
          "model_input_number_format",
          "model_input_number_format(model_index: int = 0, input_index: int = 0) -> NumberFormat\n\n"
          "Get the number format of the input at `input_index` in model at `model_index`"),
      method<&io_query<Side::Output, Query::NumberFormat>>(
          "model_output_number_format",
          "model_output_number_format(model_index: int = 0, output_index: int = 0) -> NumberFormat\n\n"
          "Get the number format of the output at `output_index` in model at `model_index`"),
      method<&program_is_resettable>(
          "model_is_resettable",
          "model_is_resettable(model_index: int = 0) -> bool\n\n"
          "Returns whether the model can be reset to its initial state (i.e. was compiled with\n"
          "`generate_state_reset = True`)"),
      method<&program_transform_to_io_only>(
          "transform_to_io_only_test",
          "transform_to_io_only_test() -> Program\n\n"
          "Make a new program that is IO compatible but does no compute, an IO only test"),
      static_method<&program_io_only_test>(
          "io_only_test",
          "io_only_test(config: Config, input_values: int, output_values: int) -> Program\n\n"
          "Make a new program that does no compute and aranges IO such that output\n"
          "only starts when all the input is available on the accelerator"),
      {nullptr, nullptr, 0, nullptr},
  };
  // No slots beyond the method table are given here.
  return make_type<Program>({
      .name = "Program",
      .doc = "A program which can be run on a :class:`VM`, or can be used with the Quarn Runtime to put the program "
             "onto hardware.",
      .methods = methods,
  });
}

}  // namespace quarn_compiler::py
