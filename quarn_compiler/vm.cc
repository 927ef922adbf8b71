/*
 * Binds the Python VM class: construction picks one of three core VM modes, and each Python method
 * binds its arguments against a static signature, then reaches the mode-specific core VM through
 * std::visit. Runs convert float arrays into the mode's IO values, run one model, and convert the
 * outputs back to one array or a tuple. Methods that run or reset take the VM through
 * py::Exclusive, while queries take py::Shared. Timestep runs check every axis argument against
 * the converted inputs and the model's outputs before any timestep runs, then hand the
 * per-timestep loop to call_interruptible.
 */
#include "quarn_compiler/vm.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/hw/config/fabric.h"
#include "quarn2_compiler_core/hw/vm/vm_limits.h"
#include "quarn2_compiler_core/metrics.h"
#include "quarn_compiler/metrics.h"
#include "quarn_compiler/nnir.h"
#include "quarn_compiler/program.h"
#include "quarn_compiler/interruptible.h"
#include "quarn_compiler/py/numpy.h"
#include "quarn_compiler/tensor_io.h"
#include "quarn_compiler/timesteps.h"
#include "quarn_compiler/union_types.h"

namespace quarn_compiler {

namespace core_vm = quarn2_compiler_core::hw::vm;
using core_vm::mode::BitAccurateMode;
using core_vm::mode::F32Mode;
using core_vm::mode::NoComputeMode;

// Validates the options first and checks the hardware configuration for the mode only if they
// pass, so the ValueError carries the message of the first failing check.
void VM::check_buildable(const quarn2_compiler_core::program::Program<>& program,
                         const quarn2_compiler_core::hw::vm::VmOptions& options, core_vm::VmMode mode) {
  base::Result<void> ok = core_vm::check_vm_options(options);
  if (ok) ok = core_vm::check_vm_config(program.hw_config(), mode);
  if (!ok) py::raise(PyExc_ValueError, ok.error().message());
}

VM VM::new_vm(std::shared_ptr<const quarn2_compiler_core::program::Program<>> program,
              std::uint64_t write_queue_capacity, std::uint64_t output_buffer_capacity, bool bit_accurate,
              bool no_compute) {
  // The mode passed to the check matches the one built below: no_compute takes priority over
  // bit_accurate, and neither flag gives the single-precision F32Mode. Checking first means a
  // refused configuration raises before any core VM is created.
  check_buildable(*program, {output_buffer_capacity, write_queue_capacity},
                  no_compute     ? core_vm::VmMode::NoCompute
                  : bit_accurate ? core_vm::VmMode::BitAccurate
                                 : core_vm::VmMode::SinglePrecision);
  // Each branch wraps the shared core VM of its mode in the VM's variant, which every method later
  // reaches through std::visit.
  if (no_compute)
    return VM{core_vm::VM<NoComputeMode>::create_shared(std::move(program), write_queue_capacity,
                                                         output_buffer_capacity)};
  if (bit_accurate)
    return VM{core_vm::VM<BitAccurateMode>::create_shared(std::move(program), write_queue_capacity,
                                                           output_buffer_capacity)};
  return VM{core_vm::VM<F32Mode>::create_shared(std::move(program), write_queue_capacity, output_buffer_capacity)};
}

// Every mode's core VM keeps the program in its config, so the visit returns the same program
// whichever alternative is held.
const quarn2_compiler_core::program::Program<>& VM::program() const {
  return std::visit([](const auto& v) -> const auto& { return *v.config.program; }, vm);
}

// Reads the cycle counter kept in the core VM's state, whichever mode is held.
std::uint64_t VM::cycle_count() const {
  return std::visit([](const auto& v) { return v.state.cycle_counters.cycle; }, vm);
}

// Moves this VM into a new Python object, leaving the C++ value moved-from.
py::Ref VM::to_python() && { return py::wrap(std::move(*this)); }

namespace {

// Flattens the one-or-many inputs into a list, moving each array out of its binding wrapper; a
// single array gives a list of one.
template <int Dims>
std::vector<nd::Array<float>> owned_arrays(union_types::ValueOrSequence<py::F32Array<Dims>> inputs) {
  std::vector<nd::Array<float>> out;
  for (auto& a : std::move(inputs).into_vec()) out.push_back(std::move(a.array));
  return out;
}

// Unwraps a core result, turning its error into a raised Python exception through
// nnir::raise_py_err instead of returning.
template <class T>
T or_raise(base::Result<T> r) {
  if (!r) nnir::raise_py_err(std::move(r).error());
  return *std::move(r);
}

// One output comes back as the array itself and several as a tuple; an empty output list stops in
// ValueOrTuple::from_vec.
py::Ref to_result(std::vector<nd::Array<float>> outputs) {
  return union_types::ValueOrTuple<nd::Array<float>>::from_vec(std::move(outputs)).to_python();
}

// ---- construction and queries ----

py::Ref construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  static const py::Signature sig("VM", "__new__",
                                 {py::required("py_program"), py::required("write_queue_capacity"),
                                  py::required("output_buffer_capacity"), py::optional("bit_accurate"),
                                  py::optional("no_compute")});
  py::Bound a = sig.bind(args, kwargs);
  auto program = a.get<py::Shared<Program>>(0);
  const auto write_queue_capacity = a.get<std::uint64_t>(1);
  const auto output_buffer_capacity = a.get<std::uint64_t>(2);
  // bit_accurate defaults to true and no_compute to false, so a VM built with only the three
  // required arguments is bit-accurate.
  const bool bit_accurate = a.get_or<bool>(3, true);
  const bool no_compute = a.get_or<bool>(4, false);
  return VM::new_vm(program->shared, write_queue_capacity, output_buffer_capacity, bit_accurate, no_compute)
      .to_python();
}

// The metrics are derived only from the program the VM holds, not from its run state.
py::Ref vm_metrics(PyObject* self, py::Args args) {
  static const py::Signature sig("VM", "metrics", {});
  py::Shared<VM> v(self);
  sig.bind(args);
  return Metrics{quarn2_compiler_core::metrics::Bytes::metrics_from_program(v->program())}.to_python();
}

// PyErr_WarnEx returns a negative value when the warning filters turn the warning into an
// exception; throw_error then propagates that exception instead of the method's result.
void warn_deprecated() {
  if (PyErr_WarnEx(PyExc_DeprecationWarning,
                   "quarn_compiler.VM.cycle_count() and quarn_compiler.VM.compute_duration_us() have been "
                   "deprecated. Use quarn_compiler.Program.cycle_count_per_inference() or "
                   "quarn_compiler.Program.compute_duration_per_inference_us() instead.",
                   1) < 0)
    py::throw_error();
}

py::Ref vm_cycle_count(PyObject* self, py::Args args) {
  static const py::Signature sig("VM", "cycle_count", {});
  py::Shared<VM> v(self);
  sig.bind(args);
  // The count is read before the warning is issued; if the warning is raised as an error, the
  // count is discarded.
  const std::uint64_t count = v->cycle_count();
  warn_deprecated();
  return py::to_python(count);
}

py::Ref vm_compute_duration(PyObject* self, py::Args args) {
  static const py::Signature sig("VM", "compute_duration_us", {py::optional("clock_mhz")});
  py::Shared<VM> v(self);
  // clock_mhz is optional; when it is absent, the clock is chosen from the program's fabric below.
  const auto given = sig.bind(args).get_or<std::optional<std::uint32_t>>(0, std::nullopt);
  using quarn2_compiler_core::hw::config::Fabric;
  std::uint32_t clock = 0;
  if (given) {
    clock = *given;
  } else {
    switch (v->program().metadata.hw_config.fabric) {
      case Fabric::Agilex: clock = 320; break;
      case Fabric::Versal: clock = 300; break;
      case Fabric::Ultrascale: clock = 130; break;
    }
  }
  const std::uint64_t count = v->cycle_count();
  warn_deprecated();
  // Cycles divided by a clock in MHz gives microseconds: 640 cycles at the Agilex default of 320
  // MHz gives 2.0.
  return py::to_python(static_cast<float>(count) / static_cast<float>(clock));
}

// ---- single-inference runs ----

template <bool Flat>
py::Ref vm_run(PyObject* self, py::Args args) {
  // Flat runs bind each input as a one-dimensional array and call run_flat; shaped runs bind
  // F32Array<-1> inputs and call run.
  static const py::Signature sig("VM", Flat ? "run_flat" : "run",
                                 {py::required("inputs"), py::optional("model_index"), py::optional("f32_round")});
  // Runs reach the core VM through a non-const reference, so the method holds exclusive access to
  // the VM for the whole call.
  py::Exclusive<VM> v(self);
  py::Bound a = sig.bind(args);
  auto inputs = a.get<union_types::ValueOrSequence<py::F32Array<Flat ? 1 : -1>>>(0);
  const auto model_index = a.get_or<std::uint64_t>(1, 0);
  const bool f32_round = a.get_or<bool>(2, true);
  // The model index is validated against the program before any input is converted.
  validate_compute_model_index(v->program(), model_index);
  std::vector<nd::Array<float>> arrays = owned_arrays(std::move(inputs));
  // The visit instantiates the lambda for the held mode M, so input conversion, the run and the
  // conversion back all use that mode's IO types; f32_round only affects the input conversion.
  auto outputs = std::visit(
      [&]<class M>(core_vm::VM<M>& core) {
        auto ios = or_raise(Conversions<M>::inputs(std::move(arrays), core.config.program->metadata.models_metadata,
                                                   f32_round, model_index));
        auto outs = or_raise(Flat ? core.run_flat(model_index, std::move(ios)) : core.run(model_index, std::move(ios)));
        return Conversions<M>::outputs(std::move(outs));
      },
      v->vm);
  return to_result(std::move(outputs));
}

// ---- per-timestep runs ----

// The worker's body: one inference per timestep, then the outputs stacked
// per model output. The first timestep runs as one `run` (or `run_flat`) of
// its inputs, which checks them against the model; every later one has the
// same shapes and runs flat on values made once, copied in and out in
// place. Touches no Python object.
template <bool Flat, class M>
base::Result<std::vector<core_vm::mode::DynIO<M>>> run_each_timestep(
    core_vm::VM<M>& core, std::vector<std::pair<core_vm::mode::DynIO<M>, std::size_t>> inputs,
    const std::vector<std::uint64_t>& output_timestep_dims, std::size_t model_index) {
  // Output axes arrive as 64-bit values and are narrowed to size_t for the stacking code.
  const std::vector<std::size_t> dims(output_timestep_dims.begin(), output_timestep_dims.end());
  const timesteps::StepInputs<M> steps(std::move(inputs));
  if (steps.count() == 0) return timesteps::group_timesteps_by_output<M>({}, dims);  // stops: no timestep
  // The first timestep goes through the checking run, and its outputs both fill timestep 0 of
  // StepOutputs and fix each output's shape for all later timesteps.
  auto first = Flat ? core.run_flat(model_index, steps.step(0)) : core.run(model_index, steps.step(0));
  if (!first) return std::unexpected(std::move(first).error());
  timesteps::StepOutputs<M> outputs(*std::move(first), steps.count());
  // The flat buffers are allocated once and reused: step_into overwrites the inputs, run_flat_into
  // fills the outputs, and put copies them into timestep t's slot before the next iteration reuses
  // them.
  std::vector<core_vm::mode::DynIO<M>> in = steps.flat_values();
  std::vector<core_vm::mode::DynIO<M>> out = outputs.flat_values();
  for (std::size_t t = 1; t < steps.count(); ++t) {
    steps.step_into(t, in);
    // A failing timestep returns its error at once; later timesteps are not run and nothing is
    // stacked.
    QTRY(core.run_flat_into(model_index, in, out));
    outputs.put(t, out);
  }
  // Consumes the collected outputs; an output whose axis is 0 is only reshaped, any other is
  // copied into the layout with the timestep axis at its position.
  return std::move(outputs).stacked(dims);
}

// The name of entry i of a timestep-axis argument: the argument itself when
// it was given as one int.
std::string axis_name(const char* argument, bool one_value, std::size_t i) {
  // Example: given a sequence, entry 2 of input_timestep_dims is named input_timestep_dims[2];
  // given one int, it is just input_timestep_dims.
  return one_value ? std::string(argument) : fmt::format("{}[{}]", argument, i);
}

// Raises ValueError, naming the argument and the valid range, unless every
// timestep axis fits its value and every input holds the same number (at
// least one) of timesteps: checked before the first timestep runs, so a
// refused call leaves the VM as it was. `input_shapes` are the shapes of the
// given inputs (one per input axis); `output_ranks` the ranks of the model's
// outputs of one timestep, into which the stacking inserts an axis.
void check_timestep_axes(const std::vector<nd::Shape>& input_shapes, const std::vector<std::int64_t>& input_axes,
                         bool one_input_axis, const std::vector<std::size_t>& output_ranks,
                         const std::vector<std::int64_t>& output_axes, bool one_output_axis) {
  // steps stays unset until the first input sets it; every later input must match that count, so
  // the error names input 0 as the reference.
  std::optional<std::size_t> steps;
  for (std::size_t i = 0; i < input_shapes.size(); ++i) {
    const std::size_t rank = input_shapes[i].size();
    const std::int64_t axis = input_axes[i];
    const std::string name = axis_name("input_timestep_dims", one_input_axis, i);
    // Rank 0 is refused before the range check, whose message prints rank - 1 and would wrap
    // around for an unsigned rank of 0.
    if (rank == 0)
      py::raise(PyExc_ValueError, fmt::format("{} is {}, but input {} has rank 0: it has no axis to take timesteps along",
                                              name, axis, i));
    // Negatives are ruled out before the signed axis is compared as unsigned. Example: for shape
    // (4, 10), axes 0 and 1 are valid and give 4 or 10 timesteps.
    if (axis < 0 || static_cast<std::uint64_t>(axis) >= rank)
      py::raise(PyExc_ValueError, fmt::format("{} is {}, out of range for input {} of rank {}: it must be 0 to {}",
                                              name, axis, i, rank, rank - 1));
    const std::size_t n = input_shapes[i][static_cast<std::size_t>(axis)];
    if (!steps) {
      steps = n;
    } else if (n != *steps) {
      py::raise(PyExc_ValueError,
                fmt::format("inputs hold different numbers of timesteps along input_timestep_dims: input 0 has {} "
                            "(axis {}), input {} has {} (axis {})",
                            *steps, input_axes[0], i, n, axis));
    }
  }
  // Only an empty input list leaves steps unset.
  if (!steps)
    py::raise(PyExc_ValueError, "inputs: no input was given to take timesteps from");
  // An empty timestep axis is refused here, before run_each_timestep would stop for having no
  // timestep to run.
  if (*steps == 0)
    py::raise(PyExc_ValueError,
              fmt::format("inputs hold no timestep along input_timestep_dims: input 0 has length 0 on axis {}",
                          input_axes[0]));
  // The counts must match exactly, so extra axes are refused as well as missing ones.
  if (output_axes.size() != output_ranks.size())
    py::raise(PyExc_ValueError,
              fmt::format("output_timestep_dims has {} value(s), but the model has {} output(s): it takes one "
                          "axis per output",
                          output_axes.size(), output_ranks.size()));
  // Example: an output of rank 2 accepts axes 0, 1 and 2, the last appending the timestep axis
  // after every existing one.
  for (std::size_t j = 0; j < output_ranks.size(); ++j) {
    const std::int64_t axis = output_axes[j];
    const std::size_t rank = output_ranks[j];
    // Stacking inserts the timestep axis: before any axis of the output or
    // after its last.
    if (axis < 0 || static_cast<std::uint64_t>(axis) > rank)
      py::raise(PyExc_ValueError,
                fmt::format("{} is {}, out of range for output {} of rank {}: the stacked axis must be 0 to {}",
                            axis_name("output_timestep_dims", one_output_axis, j), axis, j, rank, rank));
  }
}

template <bool Flat>
py::Ref vm_run_timesteps(PyObject* self, py::Args args) {
  // Flat timestep runs bind each input as a two-dimensional array, so removing the timestep axis
  // leaves the one-dimensional value a flat run takes.
  static const py::Signature sig("VM", Flat ? "run_flat_timesteps" : "run_timesteps",
                                 {py::required("inputs"), py::required("input_timestep_dims"),
                                  py::required("output_timestep_dims"), py::optional("model_index"),
                                  py::optional("f32_round")});
  py::Exclusive<VM> v(self);
  py::Bound a = sig.bind(args);
  auto inputs = a.get<union_types::ValueOrSequence<py::F32Array<Flat ? 2 : -1>>>(0);
  // Signed, so that a negative axis is refused as a value out of range.
  auto input_dims = a.get<union_types::ValueOrSequence<std::int64_t>>(1);
  auto output_dims = a.get<union_types::ValueOrSequence<std::int64_t>>(2);
  const auto model_index = a.get_or<std::uint64_t>(3, 0);
  const bool f32_round = a.get_or<bool>(4, true);
  validate_compute_model_index(v->program(), model_index);
  std::vector<nd::Array<float>> arrays = owned_arrays(std::move(inputs));
  // Whether each axis argument was a single int is recorded before into_vec consumes it, so error
  // messages name the argument as the caller wrote it.
  const bool one_input_axis = input_dims.is_value();
  const bool one_output_axis = output_dims.is_value();
  const std::vector<std::int64_t> input_axes = std::move(input_dims).into_vec();
  const std::vector<std::int64_t> output_axes = std::move(output_dims).into_vec();
  // Input and axis counts are compared before conversion, since check_timestep_axes indexes
  // input_axes by input position.
  if (arrays.size() != input_axes.size())
    py::raise(PyExc_ValueError,
              fmt::format("Received {} inputs but {} input timestep dimensions: input_timestep_dims takes one axis "
                          "per input",
                          arrays.size(), input_axes.size()));
  auto outputs = std::visit(
      [&]<class M>(core_vm::VM<M>& core) {
        const auto& models = core.config.program->metadata.models_metadata;
        // Inputs are converted once for all timesteps; the converted shapes are what the axis
        // check and the step layouts use.
        auto ios = or_raise(Conversions<M>::inputs(std::move(arrays), models, f32_round, model_index));
        std::vector<nd::Shape> input_shapes;
        for (const auto& io : ios) input_shapes.push_back(io.shape());
        // A flat run gives each output of a timestep as one axis of values.
        std::vector<std::size_t> output_ranks;
        for (const auto& o : base::at(models, model_index).outputs_metadata)
          output_ranks.push_back(Flat ? 1 : o.shape.size());
        check_timestep_axes(input_shapes, input_axes, one_input_axis, output_ranks, output_axes, one_output_axis);
        std::vector<std::pair<core_vm::mode::DynIO<M>, std::size_t>> pairs;
        // The casts are in range because check_timestep_axes has refused negative axes and axes at
        // or past each input's rank.
        for (std::size_t i = 0; i < ios.size(); ++i)
          pairs.emplace_back(std::move(ios[i]), static_cast<std::size_t>(input_axes[i]));
        const std::vector<std::uint64_t> stack_axes(output_axes.begin(), output_axes.end());
        // The timestep loop runs inside call_interruptible, and a core error it returns becomes a
        // Python exception through or_raise.
        auto stacked = or_raise(call_interruptible(
            [&] { return run_each_timestep<Flat, M>(core, std::move(pairs), stack_axes, model_index); }));
        return Conversions<M>::outputs(std::move(stacked));
      },
      v->vm);
  return to_result(std::move(outputs));
}

// ---- state reset ----

py::Ref vm_reset(PyObject* self, py::Args args) {
  // Reset takes exclusive access and validates the model index before the core VM resets that
  // model; a core error is raised as a Python exception, and success returns None.
  static const py::Signature sig("VM", "reset", {py::optional("model_index")});
  py::Exclusive<VM> v(self);
  const auto model_index = sig.bind(args).get_or<std::uint64_t>(0, 0);
  validate_compute_model_index(v->program(), model_index);
  auto done = std::visit([&](auto& core) { return core.reset(model_index); }, v->vm);
  if (!done) nnir::raise_py_err(std::move(done).error());
  return py::none();
}

// Both doc macros build one string literal by adjacent-literal concatenation, so NAME and WHAT
// must themselves be string literals.
#define QUARN_TIMESTEPS_DOC(NAME, WHAT)                                                                           \
  NAME "(inputs: numpy.ndarray | Sequence[numpy.ndarray], input_timestep_dims: int | Sequence[int], "              \
       "output_timestep_dims: int | Sequence[int], model_index: int = 0, f32_round: bool = True) -> numpy.ndarray | " \
       "Tuple[numpy.ndarray, ...]\n\n" WHAT                                                                          \
       "\n\nArgs:\n"                                                                                                 \
       "    inputs (numpy.ndarray | Sequence[numpy.ndarray]): Can either be a numpy array for single-input "           \
       "models, or\n"                                                                                                 \
       "        a sequence of numpy arrays for multi-input models (also works for single-input models).\n"             \
       "    input_timestep_dims (int | Sequence[int]): The dimensions over which to split the inputs into "            \
       "timesteps.\n"                                                                                                 \
       "        Can either be an int for single-input models, or a sequence of ints for multi-input models. If "       \
       "it's a\n"                                                                                                     \
       "        sequence, then `inputs` should also be a sequence of the same length.\n"                               \
       "    output_timestep_dims (int | Sequence[int]): The dimension over which to build up the output timesteps,\n"  \
       "        i.e. the timesteps are stacked along this dimension. Can either be an int for single-output models, "  \
       "or\n"                                                                                                         \
       "        a sequence of ints for multi-output models.\n"                                                         \
       "    model_index (int): Which model to run. Defaults to 0.\n"                                                   \
       "    f32_round (bool): Only used for bit-accurate VMs. When True, f32 inputs will be converted to\n"            \
       "        bf16 by rounding. When False, they will be converted by truncating. Defaults to True.\n\n"             \
       "Returns:\n"                                                                                                    \
       "    Either an array for single-output models, or a tuple of arrays for multi-output models."

// Same argument text as QUARN_TIMESTEPS_DOC without the two timestep-axis arguments.
#define QUARN_RUN_DOC(NAME, WHAT)                                                                                \
  NAME "(inputs: numpy.ndarray | Sequence[numpy.ndarray], model_index: int = 0, f32_round: bool = True) -> "    \
       "numpy.ndarray | Tuple[numpy.ndarray, ...]\n\n" WHAT                                                      \
       "\n\nArgs:\n"                                                                                             \
       "    inputs (numpy.ndarray | Sequence[numpy.ndarray]): Can either be a numpy array for single-input "     \
       "models, or\n"                                                                                            \
       "        a sequence of numpy arrays for multi-input models (also works for single-input models).\n"       \
       "    model_index (int): Which model to run. Defaults to 0.\n"                                             \
       "    f32_round (bool): Only used for bit-accurate VMs. When True, f32 inputs will be converted to\n"      \
       "        bf16 by rounding. When False, they will be converted by truncating. Defaults to True.\n\n"       \
       "Returns:\n"                                                                                              \
       "    Either an array for single-output models, or a tuple of arrays for multi-output models."

}  // namespace
}  // namespace quarn_compiler

namespace quarn_compiler::py {

PyTypeObject* PythonClass<VM>::create() {
  // Run methods are registered twice, as the Flat=false and Flat=true instances of one template;
  // the table ends with an all-null entry, the sentinel CPython uses to find its end.
  static PyMethodDef methods[] = {
      method<&vm_metrics>("metrics", "metrics() -> Metrics\n\nGet the static metrics of the program held by the VM"),
      method<&vm_cycle_count>(
          "cycle_count",
          "cycle_count() -> int\n\nThe number of cycles that have been performed so far on the VM across all "
          "inferences.\n\nWarning:\n\n    This method has been deprecated. Use\n    "
          ":func:`quarn_compiler.Program.cycle_count_per_inference` instead."),
      method<&vm_compute_duration>(
          "compute_duration_us",
          "compute_duration_us(clock_mhz: Optional[int] = None) -> float\n\nTranslate the VM's cycle count to a "
          "figure in microseconds by dividing it by the clock\nspeed.\n\nArgs:\n    clock_mhz: Clock speed of the "
          "Quarn frequency in MHz. The default depends on the\n            hardware configuration.\n            The "
          "default clock speed is 320 MHz for all Agilex fabrics, \n300 MHz for Versal SG2 fabrics and 330 MHz for "
          "Versal SG3 fabrics.\n\nWarning:\n\n    This method has been deprecated. Defaults do not support the "
          "V80LL. Use\n    :func:`quarn_compiler.Program.compute_duration_per_inference_us` instead."),
      method<&vm_run<false>>("run", QUARN_RUN_DOC("run", "Run the VM on a shaped input.")),
      method<&vm_run<true>>("run_flat", QUARN_RUN_DOC("run_flat", "Run the VM on a 1D input.")),
      method<&vm_run_timesteps<false>>(
          "run_timesteps", QUARN_TIMESTEPS_DOC("run_timesteps", "Run the VM on multiple timesteps with shaped inputs.")),
      method<&vm_run_timesteps<true>>(
          "run_flat_timesteps",
          QUARN_TIMESTEPS_DOC("run_flat_timesteps", "Run the VM on multiple timesteps of inputs.")),
      method<&vm_reset>("reset",
                        "reset(model_index: int = 0)\n\nResets the model to its initial state.\n\nArgs:\n    "
                        "model_index (int): Which model to reset. The model must have been compiled with "
                        "generate_state_reset = True. Defaults to 0."),
      {nullptr, nullptr, 0, nullptr},
  };
  // Construction goes through the Py_tp_new slot, which routes to construct; the type itself has
  // no docstring.
  return make_type<VM>({
      .name = "VM",
      .doc = nullptr,
      .methods = methods,
      .slots = {{Py_tp_new, reinterpret_cast<void*>(&new_entry<construct>)}},
  });
}

}  // namespace quarn_compiler::py
