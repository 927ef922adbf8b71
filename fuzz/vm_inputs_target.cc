// Fuzz target of the NumPy inputs of the Python VM, after the binding has
// copied each float32 array into an owned array: shapes, precisions and raw
// element bit patterns are drawn from the input.
//
// First the tensor-IO conversions alone, over a model description of drawn
// input precisions, in the three modes, each checked against the rules it
// keeps: the count check, shapes kept, single precision bit for bit, bf16 by
// rounding or truncating the upper half with NaNs kept NaNs, and outputs
// converted back as the VM methods do.
//
// Then the VM road of `VM.run`, `VM.run_flat`, `VM.run_timesteps` and
// `VM.run_flat_timesteps` on programs loaded from the container seeds: the
// caller's checks, the conversion, the inferences on a fresh VM, and for the
// per-timestep runs the slicing and stacking. The slicing and stacking stop
// on timestep axes that do not fit, as specified for those runs and raised
// by the binding as exceptions; any other stop is a finding.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "fuzz/fuzz_support.h"
#include "quarn2_compiler_core/hw/vm/vm.h"
#include "quarn2_compiler_core/program/pack/unpack.h"
#include "quarn_compiler/tensor_io.h"
#include "quarn_compiler/timesteps.h"
#include "zek_program/container.h"

namespace {

using quarn2_compiler_core::precision::ActivationPrecision;
using quarn2_compiler_core::program::IOMetadata;
using quarn2_compiler_core::program::ModelMetadata;
using quarn_compiler::ModelsMetadata;
using quarn_fuzz::Bytes;
using quarn_fuzz::finding;
namespace core = quarn2_compiler_core;
namespace vm_mode = core::hw::vm::mode;

// Enough for the seeds' models, small enough that one run stays quick.
constexpr std::size_t kMaxElements = std::size_t{1} << 14;
constexpr std::size_t kMaxRank = 4;
constexpr std::size_t kMaxArrays = 4;
constexpr std::size_t kMaxTimesteps = 4;

std::vector<std::shared_ptr<const core::program::Program<>>> programs;

// An array of `shape` whose elements are raw float32 patterns drawn from the
// input; nothing when the shape holds more than the budget.
std::optional<nd::Array<float>> draw_values(Bytes& in, nd::Shape shape, std::size_t& budget) {
  const auto n = nd::checked_size_of(shape);
  if (!n || *n > budget) return std::nullopt;
  budget -= *n;
  std::vector<float> values(*n);
  // Either every element drawn, or one drawn pattern repeated, so that short
  // inputs still reach large arrays of special values.
  const bool repeat = in.flag();
  const std::uint32_t fill = in.u32();
  for (float& v : values) v = std::bit_cast<float>(repeat ? fill : in.u32());
  return nd::Array<float>(std::move(shape), std::move(values));
}

nd::Shape draw_shape(Bytes& in, std::size_t rank) {
  nd::Shape shape(rank);
  for (auto& d : shape) d = in.u8() % 24;
  return shape;
}

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }
bool is_nan(std::uint32_t x) { return (x & 0x7FFFFFFFu) > 0x7F800000u; }
bool is_bf16_nan(std::uint16_t h) { return (h & 0x7FFF) > 0x7F80; }

// The bf16 pattern of one float32 pattern, as the conversion must give it:
// the upper half rounded to nearest with ties to even (or truncated), a NaN
// pattern quietened; a NaN input must stay a NaN, whatever the rounding.
void check_bf16(std::uint32_t x, std::uint16_t got, bool round) {
  if (is_nan(x)) {
    if (!is_bf16_nan(got) || !(got & 0x0040)) finding("a NaN input did not stay a quiet NaN in bf16");
    return;
  }
  const std::uint32_t upper = x >> 16;
  const auto want = static_cast<std::uint16_t>(round ? (x + 0x7FFFu + (upper & 1)) >> 16 : upper);
  if (got != want) finding("a float32 input converted to the wrong bf16 pattern");
}

template <class M>
void check_shapes(const std::vector<vm_mode::DynIO<M>>& ios, const std::vector<nd::Array<float>>& sources,
                  const std::vector<IOMetadata>& meta) {
  for (std::size_t i = 0; i < ios.size(); ++i) {
    if (ios[i].shape() != sources[i].shape()) finding("a converted input changed its shape");
    if (ios[i].precision() != meta[i].precision) finding("a converted input has the other precision");
  }
}

// Every conversion in every mode on one drawn model description.
void fuzz_conversions(Bytes& in) {
  const std::size_t inputs = in.below(kMaxArrays + 1);
  ModelMetadata model;
  for (std::size_t i = 0; i < inputs; ++i)
    model.inputs_metadata.push_back(
        IOMetadata{{}, std::nullopt, in.flag() ? ActivationPrecision::F32 : ActivationPrecision::Bf16});
  const ModelsMetadata models{model};
  const std::size_t given = in.below(kMaxArrays + 1);
  const bool round = in.flag();
  std::size_t budget = kMaxElements;
  std::vector<nd::Array<float>> sources;
  for (std::size_t i = 0; i < given; ++i) {
    auto a = draw_values(in, draw_shape(in, in.below(kMaxRank + 1)), budget);
    if (!a) return;
    sources.push_back(*std::move(a));
  }
  const auto& meta = model.inputs_metadata;

  auto f32 = quarn_compiler::handle_f32_mode_inputs(sources, models, 0);
  auto exact = quarn_compiler::handle_bit_accurate_mode_inputs(sources, models, round, 0);
  auto shapes = quarn_compiler::handle_no_compute_mode_inputs(sources, models, 0);
  if (given != inputs) {
    const std::string want =
        "the model has " + std::to_string(inputs) + " input(s) but " + std::to_string(given) + " input(s) were given";
    if (f32 || exact || shapes) finding("a wrong number of arrays was converted");
    for (const auto* message : {&f32.error().message(), &exact.error().message(), &shapes.error().message()})
      if (*message != want) finding("a wrong input count gave: " + *message);
    return;
  }
  if (!f32 || !exact || !shapes) finding("the conversion of as many arrays as inputs failed");
  check_shapes(*f32, sources, meta);
  check_shapes(*exact, sources, meta);
  check_shapes(*shapes, sources, meta);

  for (std::size_t i = 0; i < given; ++i) {
    const auto& src = sources[i].data();
    const bool single = meta[i].precision == ActivationPrecision::F32;
    const auto& f = single ? (*f32)[i].single_array().data() : (*f32)[i].half_array().data();
    for (std::size_t k = 0; k < src.size(); ++k)
      if (bits(f[k]) != bits(src[k])) finding("single-precision mode changed an input value");
    if (single) {
      const auto& e = (*exact)[i].single_array().data();
      for (std::size_t k = 0; k < src.size(); ++k)
        if (bits(e[k]) != bits(src[k])) finding("bit-accurate mode changed a single-precision input value");
    } else {
      const auto& h = (*exact)[i].half_array().data();
      for (std::size_t k = 0; k < src.size(); ++k) check_bf16(bits(src[k]), h[k], round);
    }
  }

  // Back as outputs: single precision as it was, bf16 widened with its
  // lower half zero, no-compute values as zeros of the same shape.
  auto halves = *exact;
  const auto back_f32 = quarn_compiler::handle_f32_mode_outputs(*std::move(f32));
  const auto back_exact = quarn_compiler::handle_bit_accurate_mode_outputs(*std::move(exact));
  const auto back_shapes = quarn_compiler::handle_no_compute_mode_outputs(*std::move(shapes));
  if (back_f32.size() != given || back_exact.size() != given || back_shapes.size() != given)
    finding("an output conversion changed the number of values");
  for (std::size_t i = 0; i < given; ++i) {
    const auto& src = sources[i];
    if (back_f32[i].shape() != src.shape() || back_exact[i].shape() != src.shape() ||
        back_shapes[i].shape() != src.shape())
      finding("an output conversion changed a shape");
    for (std::size_t k = 0; k < src.size(); ++k) {
      if (bits(back_f32[i].data()[k]) != bits(src.data()[k])) finding("single-precision outputs changed a value");
      if (bits(back_shapes[i].data()[k]) != 0) finding("a no-compute output is not +0.0");
      const std::uint32_t widened = bits(back_exact[i].data()[k]);
      if (meta[i].precision == ActivationPrecision::F32) {
        if (widened != bits(src.data()[k])) finding("bit-accurate single-precision outputs changed a value");
      } else {
        std::uint16_t h = halves[i].half_array().data()[k];
        if (is_bf16_nan(h)) h |= 0x0040;
        if (widened != std::uint32_t{h} << 16) finding("a bf16 output widened to the wrong float32 pattern");
      }
    }
  }
}

// The arrays of one VM call: for each of `count` arrays either the shape of
// the model input at that position (with a timestep axis when asked), or a
// drawn one; `rank` fixes the number of axes of the flat runs.
std::optional<std::vector<nd::Array<float>>> draw_inputs(Bytes& in, const ModelMetadata& model, std::size_t count,
                                                         std::optional<std::size_t> rank, bool timesteps,
                                                         std::vector<std::size_t>& axes) {
  std::size_t budget = kMaxElements;
  std::vector<nd::Array<float>> arrays;
  const std::size_t steps = in.below(kMaxTimesteps + 1);
  for (std::size_t i = 0; i < count; ++i) {
    nd::Shape shape;
    const bool model_shape = in.u8() % 4 != 0 && i < model.inputs_metadata.size();
    if (model_shape) {
      const auto& io = model.inputs_metadata[i];
      shape = rank ? nd::Shape{io.num_elements()} : io.shape;
    } else {
      shape = draw_shape(in, rank.value_or(in.below(kMaxRank + 1)) - (rank && timesteps ? 1 : 0));
    }
    if (timesteps) {
      // An axis past the last one is kept as given, for the runs to refuse;
      // the flat runs take arrays of two axes whatever the axis says.
      const std::size_t axis = in.below(shape.size() + 2);
      const std::size_t at = rank ? std::min(axis, shape.size()) : axis;
      if (at <= shape.size()) shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(at), steps);
      axes.push_back(axis);
    }
    auto a = draw_values(in, std::move(shape), budget);
    if (!a) return std::nullopt;
    arrays.push_back(*std::move(a));
  }
  return arrays;
}

enum class Road { Run, RunFlat, Timesteps, FlatTimesteps };

template <class M>
void run_road(Bytes& in, const std::shared_ptr<const core::program::Program<>>& program, Road road,
              std::size_t model_index, bool round) {
  const auto& models = program->metadata.models_metadata;
  const ModelMetadata& model = models[model_index];
  const bool flat = road == Road::RunFlat || road == Road::FlatTimesteps;
  const bool timesteps = road == Road::Timesteps || road == Road::FlatTimesteps;
  const std::size_t count = in.below(kMaxArrays + 1);
  std::vector<std::size_t> axes;
  std::optional<std::size_t> rank;
  if (flat) rank = timesteps ? 2 : 1;
  auto arrays = draw_inputs(in, model, count, rank, timesteps, axes);
  if (!arrays) return;
  auto vm = core::hw::vm::VM<M>::create_shared(program, 32, 64);

  auto ios = quarn_compiler::Conversions<M>::inputs(*std::move(arrays), models, round, model_index);
  if (!ios) return;
  if (!timesteps) {
    auto outs = flat ? vm.run_flat(model_index, *std::move(ios)) : vm.run(model_index, *std::move(ios));
    if (!outs) return;
    if (outs->size() != model.outputs_metadata.size()) finding("a run gave another number of outputs");
    (void)quarn_compiler::Conversions<M>::outputs(*std::move(outs));
    return;
  }

  // The binding refuses a count of timestep axes that differs from the
  // count of arrays before it converts anything; the output axes are drawn.
  std::vector<std::pair<vm_mode::DynIO<M>, std::size_t>> pairs;
  for (std::size_t i = 0; i < ios->size(); ++i) pairs.emplace_back(std::move((*ios)[i]), axes[i]);
  std::vector<std::size_t> output_axes(in.below(kMaxArrays + 1));
  for (auto& a : output_axes) a = in.below(kMaxRank + 2);
  std::vector<std::vector<vm_mode::DynIO<M>>> per_timestep;
  try {
    per_timestep = quarn_compiler::timesteps::split_timesteps<M>(std::move(pairs));
  } catch (const base::Stop&) {
    return;
  }
  std::vector<std::vector<vm_mode::DynIO<M>>> outputs;
  for (auto& step : per_timestep) {
    auto outs = flat ? vm.run_flat(model_index, std::move(step)) : vm.run(model_index, std::move(step));
    if (!outs) return;
    outputs.push_back(*std::move(outs));
  }
  std::vector<vm_mode::DynIO<M>> stacked;
  try {
    stacked = quarn_compiler::timesteps::group_timesteps_by_output<M>(std::move(outputs), output_axes);
  } catch (const base::Stop&) {
    return;
  }
  (void)quarn_compiler::Conversions<M>::outputs(std::move(stacked));
}

void fuzz_vm_road(Bytes& in) {
  if (programs.empty()) return;
  const auto& program = programs[in.below(programs.size())];
  const std::uint8_t choice = in.u8();
  const auto road = static_cast<Road>(choice & 3);
  const bool round = choice & 4;
  // The binding's own checks: the index must name a compute model.
  const std::size_t model_index = in.below(program->metadata.models_metadata.size() + 1);
  if (model_index >= program->metadata.num_compute_models()) return;
  switch ((choice >> 3) % 3) {
    case 0: run_road<vm_mode::F32Mode>(in, program, road, model_index, round); break;
    case 1: run_road<vm_mode::BitAccurateMode>(in, program, road, model_index, round); break;
    case 2: run_road<vm_mode::NoComputeMode>(in, program, road, model_index, round); break;
  }
}

}  // namespace

// The programs are the loadable containers among the container seeds.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(QUARN_FUZZ_PROGRAMS_DIR))
    if (entry.path().extension() == ".quarn") paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    auto container = zek_program::read_from_path(path.string());
    if (!container) finding("a program seed does not decode: " + container.error().display());
    programs.push_back(std::make_shared<const core::program::Program<>>(
        core::program::pack::unpack_program(*container)));
  }
  if (programs.empty()) finding("no program seeds in " QUARN_FUZZ_PROGRAMS_DIR);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  if (in.flag()) fuzz_conversions(in);
  else fuzz_vm_road(in);
  return 0;
}
