/*
 * Tests the mode conversions and the timestep helpers with exact bit patterns and small arrays.
 * two_inputs gives one model with a Bf16 then an F32 input, so each pair of arrays exercises both
 * variants, and f and b convert between floats and their bit patterns so that NaN payloads and the
 * sign of zero are compared exactly. The timestep tests check splitting, grouping, in-place
 * stepping against splitting and grouping, and the messages with which bad input stops.
 */
#include "quarn_compiler/tensor_io.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "base/testing.h"
#include "quarn_compiler/timesteps.h"

namespace quarn_compiler {
namespace {

using quarn2_compiler_core::precision::ActivationPrecision;
using quarn2_compiler_core::program::IOMetadata;
using quarn2_compiler_core::program::ModelMetadata;
using vm_mode::BitAccurateMode;
using vm_mode::DynIO;
using vm_mode::F32Mode;
using vm_mode::NoComputeMode;

// One model with a bf16 input then an f32 input.
ModelsMetadata two_inputs() {
  // The conversions check only the number of inputs and each precision, so arrays of other shapes
  // than {2}, like {3, 0}, are accepted.
  ModelMetadata m;
  m.inputs_metadata = {IOMetadata{{2}, std::nullopt, ActivationPrecision::Bf16},
                       IOMetadata{{2}, std::nullopt, ActivationPrecision::F32}};
  return {m};
}

// Bit casts, so comparisons see NaN payloads and negative zeros, which float equality would not.
float f(std::uint32_t bits) { return std::bit_cast<float>(bits); }
std::uint32_t b(float v) { return std::bit_cast<std::uint32_t>(v); }

std::vector<nd::Array<float>> pair_of(nd::Array<float> a, nd::Array<float> c) {
  std::vector<nd::Array<float>> v;
  v.push_back(std::move(a));
  v.push_back(std::move(c));
  return v;
}

TEST(TensorIo, InputCountMismatchNamesBothCounts) {
  std::vector<nd::Array<float>> three(3, nd::Array<float>::zeros({2}));
  // Three arrays against two inputs fail before any conversion; the other modes refuse an empty
  // list the same way.
  auto r = handle_f32_mode_inputs(three, two_inputs(), 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "the model has 2 input(s) but 3 input(s) were given");
  EXPECT_FALSE(handle_no_compute_mode_inputs({}, two_inputs(), 0).has_value());
  EXPECT_FALSE(handle_bit_accurate_mode_inputs({}, two_inputs(), true, 0).has_value());
}

TEST(TensorIo, PrecisionChoosesTheVariantInEveryMode) {
  // The low half of 0x3F808001 lies above halfway, so rounding and truncation differ (0x3F81
  // against 0x3F80); 0x7F810000 is a signalling NaN with its payload in the upper half, quietened
  // to 0x7FC1 either way.
  const auto x = nd::Array<float>::vector({f(0x3F808001), f(0x7F810000)});
  for (bool round : {true, false}) {
    auto ba = handle_bit_accurate_mode_inputs(pair_of(x, x), two_inputs(), round, 0);
    ASSERT_TRUE(ba.has_value());
    const auto& half = (*ba)[0].half_array().data();
    EXPECT_EQ(half[0], round ? 0x3F81 : 0x3F80);
    EXPECT_EQ(half[1], 0x7FC1);
    // Single precision travels bit for bit, the signalling NaN included.
    EXPECT_EQ(b((*ba)[1].single_array().data()[0]), 0x3F808001u);
    EXPECT_EQ(b((*ba)[1].single_array().data()[1]), 0x7F810000u);
  }
  auto f32 = handle_f32_mode_inputs(pair_of(x, x), two_inputs(), 0);
  ASSERT_TRUE(f32.has_value());
  // Precision still chooses the variant, though the data is not converted.
  EXPECT_EQ((*f32)[0].precision(), ActivationPrecision::Bf16);
  EXPECT_EQ(b((*f32)[0].half_array().data()[0]), 0x3F808001u);  // not reduced to bf16
  EXPECT_EQ((*f32)[1].precision(), ActivationPrecision::F32);
}

TEST(TensorIo, ZeroLengthAxesKeepTheirShape) {
  // A {3, 0} array has no elements, so map and zeros must carry the shape on their own.
  const auto empty = nd::Array<float>::zeros({3, 0});
  auto ba = handle_bit_accurate_mode_inputs(pair_of(empty, empty), two_inputs(), true, 0);
  auto nc = handle_no_compute_mode_inputs(pair_of(empty, empty), two_inputs(), 0);
  ASSERT_TRUE(ba.has_value() && nc.has_value());
  EXPECT_EQ((*ba)[0].shape(), (nd::Shape{3, 0}));
  EXPECT_EQ((*nc)[1].shape(), (nd::Shape{3, 0}));
  EXPECT_EQ(handle_no_compute_mode_outputs(*std::move(nc))[0].shape(), (nd::Shape{3, 0}));
}

TEST(TensorIo, BitAccurateOutputsWidenAndQuietenHalfValues) {
  std::vector<DynIO<BitAccurateMode>> outs;
  // 0x3F80, 0x8000, 0x7F80 and 0x0001 are not NaN patterns and only shift up; 0x7F81 and 0xFF81
  // are quietened with their sign kept.
  outs.push_back(DynIO<BitAccurateMode>::half(
      nd::Array<std::uint16_t>::vector({0x3F80, 0x8000, 0x7F80, 0x0001, 0x7F81, 0xFF81})));
  // A single-precision signalling NaN comes back unchanged, unlike the half ones.
  outs.push_back(DynIO<BitAccurateMode>::single(nd::Array<float>::vector({f(0x7F810000)})));
  const auto arrays = handle_bit_accurate_mode_outputs(std::move(outs));
  std::vector<std::uint32_t> bits;
  for (float v : arrays[0].data()) bits.push_back(b(v));
  EXPECT_EQ(bits, (std::vector<std::uint32_t>{0x3F800000, 0x80000000, 0x7F800000, 0x00010000, 0x7FC10000,
                                              0xFFC10000}));
  EXPECT_EQ(b(arrays[1].data()[0]), 0x7F810000u);
}

TEST(TensorIo, NoComputeOutputsArePositiveZeros) {
  std::vector<DynIO<NoComputeMode>> outs;
  // The NoValue array only supplies the {2, 3} shape.
  outs.push_back(DynIO<NoComputeMode>::single(nd::Array<quarn2_compiler_core::hw::vm::NoValue>::zeros({2, 3})));
  const auto arrays = handle_no_compute_mode_outputs(std::move(outs));
  ASSERT_EQ(arrays[0].shape(), (nd::Shape{2, 3}));
  for (float v : arrays[0].data()) EXPECT_EQ(b(v), 0u);
}

using IO = DynIO<F32Mode>;

TEST(Timesteps, SplitsAlongEachInputsAxis) {
  std::vector<std::pair<IO, std::size_t>> inputs;
  // The first input splits along axis 1 (3 columns) and the second along axis 0 (3 rows), so both
  // give 3 timesteps; step 1 of the first is column {1, 4}, step 2 of the second is row {8}.
  inputs.emplace_back(IO::half(nd::Array<float>({2, 3}, {0, 1, 2, 3, 4, 5})), 1);
  inputs.emplace_back(IO::single(nd::Array<float>({3, 1}, {6, 7, 8})), 0);
  const auto steps = timesteps::split_timesteps<F32Mode>(std::move(inputs));
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[1][0].half_array(), nd::Array<float>({2}, {1, 4}));
  EXPECT_EQ(steps[2][1].single_array(), nd::Array<float>({1}, {8}));
  EXPECT_EQ(steps[2][1].precision(), ActivationPrecision::F32);
}

TEST(Timesteps, UnequalLengthsStop) {
  std::vector<std::pair<IO, std::size_t>> inputs;
  // Axis 0 of {2, 3} gives 2 timesteps and axis 1 gives 3, so the split stops.
  inputs.emplace_back(IO::single(nd::Array<float>::zeros({2, 3})), 0);
  inputs.emplace_back(IO::single(nd::Array<float>::zeros({2, 3})), 1);
  EXPECT_STOP(timesteps::split_timesteps<F32Mode>(std::move(inputs)),
              "The length of the timestep dimension should be invariant across all inputs.");
}

// Two timesteps with one {2}-shaped output each; `mixed` makes the second half precision, which
// grouping refuses.
std::vector<std::vector<IO>> two_steps(bool mixed) {
  std::vector<std::vector<IO>> steps(2);
  steps[0].push_back(IO::single(nd::Array<float>({2}, {1, 2})));
  if (mixed)
    steps[1].push_back(IO::half(nd::Array<float>({2}, {3, 4})));
  else
    steps[1].push_back(IO::single(nd::Array<float>({2}, {3, 4})));
  return steps;
}

TEST(Timesteps, StacksAlongTheOutputAxis) {
  // Stacking {1, 2} and {3, 4} along axis 0 makes them rows; along axis 1 makes them columns, {1,
  // 3, 2, 4} in row-major order.
  const std::size_t rows = 0, cols = 1;
  EXPECT_EQ(timesteps::group_timesteps_by_output<F32Mode>(two_steps(false), std::span(&rows, 1))[0].single_array(),
            nd::Array<float>({2, 2}, {1, 2, 3, 4}));
  EXPECT_EQ(timesteps::group_timesteps_by_output<F32Mode>(two_steps(false), std::span(&cols, 1))[0].single_array(),
            nd::Array<float>({2, 2}, {1, 3, 2, 4}));
}

// A timestep's inputs copied into flat values in place are its inputs
// indexed out, flattened; outputs put in place timestep by timestep and
// stacked are the per-timestep outputs grouped, along every axis.
TEST(Timesteps, InPlaceStepsMatchSplitAndGroup) {
  // Counts up from `from` in the order from_fn visits elements, so every element is distinct and a
  // misplaced one shows.
  const auto ramp = [](nd::Shape shape, float from) {
    return nd::Array<float>::from_fn(std::move(shape), [&, k = from](const auto&) mutable { return k++; });
  };
  for (std::size_t axis : {0u, 1u, 2u}) {
    SCOPED_TRACE(axis);
    const nd::Shape shape{2, 3, 4};
    std::vector<std::pair<IO, std::size_t>> inputs;
    inputs.emplace_back(IO::half(ramp(shape, 0)), axis);
    nd::Shape other{3, 3, 3};  // other axes than the first input's, as many timesteps
    other[axis] = shape[axis];
    inputs.emplace_back(IO::single(ramp(other, 100)), axis);
    const auto split = timesteps::split_timesteps<F32Mode>(inputs);
    // steps copies each timestep into the buffers of flat_values in place; split is the reference
    // it must match in values and precision.
    const timesteps::StepInputs<F32Mode> steps(inputs);
    ASSERT_EQ(steps.count(), split.size());
    auto flat = steps.flat_values();
    // Outputs: the first input's timestep as a single-precision output, the
    // second's as a half-precision one, stacked along the same axis.
    std::vector<std::vector<IO>> per_step;
    for (std::size_t t = 0; t < steps.count(); ++t) {
      steps.step_into(t, flat);
      for (std::size_t i = 0; i < flat.size(); ++i) {
        ASSERT_EQ(flat[i].precision(), split[t][i].precision());
        const auto& got = flat[i].precision() == ActivationPrecision::Bf16 ? flat[i].half_array() : flat[i].single_array();
        const auto& want =
            split[t][i].precision() == ActivationPrecision::Bf16 ? split[t][i].half_array() : split[t][i].single_array();
        EXPECT_EQ(std::vector<float>(got.data().begin(), got.data().end()),
                  std::vector<float>(want.data().begin(), want.data().end()));
      }
      std::vector<IO> outputs;
      outputs.push_back(IO::single(split[t][0].half_array()));
      outputs.push_back(IO::half(split[t][1].single_array()));
      per_step.push_back(std::move(outputs));
    }
    // axis < 2 ? axis : 2 equals axis for each tried value; the second output stacks along 1 when
    // axis is 0 and along 0 otherwise.
    const std::vector<std::size_t> out_axes{axis < 2 ? axis : 2u, axis == 0 ? 1u : 0u};
    // Only step 0 is given with its shape; later steps arrive flattened, so matching grouped shows
    // the stacked shapes come from step 0.
    timesteps::StepOutputs<F32Mode> placed(per_step[0], per_step.size());
    for (std::size_t t = 1; t < per_step.size(); ++t) {
      std::vector<IO> flat_outputs;
      for (const IO& o : per_step[t]) flat_outputs.push_back(IO(o).flatten());
      placed.put(t, flat_outputs);
    }
    const auto stacked = std::move(placed).stacked(out_axes);
    const auto grouped = timesteps::group_timesteps_by_output<F32Mode>(per_step, out_axes);
    ASSERT_EQ(stacked.size(), 2u);
    EXPECT_EQ(stacked[0].precision(), ActivationPrecision::F32);
    EXPECT_EQ(stacked[0].single_array(), grouped[0].single_array());
    EXPECT_EQ(stacked[1].precision(), ActivationPrecision::Bf16);
    EXPECT_EQ(stacked[1].half_array(), grouped[1].half_array());
  }
  // The stops of grouping hold for stacking in place.
  timesteps::StepOutputs<F32Mode> placed(two_steps(false)[0], 2);
  const std::vector<std::size_t> two = {0, 0}, beyond = {2};
  // A copy is stacked first so placed stays usable for the moved call; axis 2 is beyond the two
  // axes of stacked {2}-shaped outputs.
  EXPECT_STOP(timesteps::StepOutputs<F32Mode>(placed).stacked(two),
              "Was given 1 output(s) but 2 output timestep dimension(s).");
  EXPECT_STOP(std::move(placed).stacked(beyond), "stack axis 2 out of range");
}

TEST(Timesteps, GroupingFailuresStop) {
  const std::vector<std::size_t> two = {0, 0}, one = {0}, beyond = {2};
  EXPECT_STOP(timesteps::group_timesteps_by_output<F32Mode>(two_steps(false), two),
              "Was given 1 output(s) but 2 output timestep dimension(s).");
  EXPECT_STOP(timesteps::group_timesteps_by_output<F32Mode>(two_steps(true), one),
              "Half precision IO can't be stacked with single precision IO");
  EXPECT_STOP(timesteps::group_timesteps_by_output<F32Mode>(two_steps(false), beyond), "stack axis 2 out of range");
  // No timesteps at all also stop, with a message containing "out of".
  EXPECT_STOP(timesteps::group_timesteps_by_output<F32Mode>({}, one), "out of");
  // Step 1 gets a second output while step 0 keeps one.
  auto uneven = two_steps(false);
  uneven[1].push_back(IO::single(nd::Array<float>::zeros({2})));
  EXPECT_STOP(timesteps::group_timesteps_by_output<F32Mode>(std::move(uneven), one),
              "The number of outputs should be invariant across all timesteps.");
}

}  // namespace
}  // namespace quarn_compiler
