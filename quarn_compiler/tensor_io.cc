/*
 * Converts the float32 arrays given to the VM into per-mode IO values and back. Each input
 * function checks the array count against the model's input metadata, then convert_inputs pairs
 * each array with a half or single variant chosen by that input's precision, building each variant
 * with a per-mode callable. The output functions undo this per output, going by the precision the
 * value carries.
 */
#include "quarn_compiler/tensor_io.h"

#include <bit>
#include <utility>

namespace quarn_compiler {

namespace {

using quarn2_compiler_core::precision::ActivationPrecision;

// True for an all-ones exponent with a nonzero mantissa; only the low 15 bits are read, so the
// sign does not matter: 0x7F81 and 0xFF81 are NaN patterns, 0x7F80 is not.
bool is_bf16_nan(std::uint32_t pattern) { return (pattern & 0x7FFF) > 0x7F80; }

// The model's input metadata, after checking that one array was given per
// input.
base::Result<const std::vector<quarn2_compiler_core::program::IOMetadata>*> inputs_metadata(
    const ModelsMetadata& models_metadata, std::size_t model_index, std::size_t given) {
  // The returned pointer points into models_metadata and is valid only as long as that vector is.
  const auto& meta = base::at(models_metadata, model_index).inputs_metadata;
  // An empty list is refused like any other differing count, e.g. 0 given for 2 inputs.
  if (meta.size() != given)
    return base::errorf("the model has {} input(s) but {} input(s) were given", meta.size(), given);
  return &meta;
}

// Pairs each array with its input's precision; `half` and `single` build the
// two variants.
template <class M, class Half, class Single>
base::Result<std::vector<vm_mode::DynIO<M>>> convert_inputs(std::vector<nd::Array<float>> inputs,
                                                            const ModelsMetadata& models_metadata,
                                                            std::size_t model_index, Half half, Single single) {
  // A count mismatch is returned as the error before any array is converted.
  const auto* meta = QTRY(inputs_metadata(models_metadata, model_index, inputs.size()));
  std::vector<vm_mode::DynIO<M>> out;
  out.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Only Bf16 picks the half variant; array i pairs with metadata entry i.
    if ((*meta)[i].precision == ActivationPrecision::Bf16)
      out.push_back(vm_mode::DynIO<M>::half(half(std::move(inputs[i]))));
    else
      out.push_back(vm_mode::DynIO<M>::single(single(std::move(inputs[i]))));
  }
  return out;
}

nd::Array<float> same(nd::Array<float> a) { return a; }

// Zero-length axes such as {3, 0} keep their shape; the values are dropped.
nd::Array<quarn2_compiler_core::hw::vm::NoValue> shape_only(const nd::Array<float>& a) {
  return nd::Array<quarn2_compiler_core::hw::vm::NoValue>::zeros(a.shape());
}

}  // namespace

std::uint16_t f32_to_bf16(float value, bool round) {
  const auto x = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t upper = x >> 16;
  // Adding 0x7FFF plus the lowest kept bit before the shift rounds to nearest, ties to even:
  // 0x3F808001 + 0x7FFF is 0x3F810000, giving 0x3F81, where truncation gives 0x3F80.
  std::uint32_t r = round ? (x + 0x7FFF + (upper & 1)) >> 16 : upper;
  // Tested on the float32 pattern, before rounding can lose the NaN.
  const bool nan = (x & 0x7FFFFFFF) > 0x7F800000;
  // Rounding can lose a NaN's payload (it lies in the lower half only) or
  // carry it past the NaN range; such a NaN stays a NaN.
  if (nan && !is_bf16_nan(r)) r = upper;
  // 0x0040 is the top mantissa bit: 0x7F81 becomes 0x7FC1, and 0x7F800001, whose payload lies in
  // the low half, ends as 0x7FC0.
  if (is_bf16_nan(r) || nan) r |= 0x0040;
  return static_cast<std::uint16_t>(r);
}

float bf16_to_f32(std::uint16_t pattern) {
  std::uint32_t b = pattern;
  // Non-NaN patterns, infinities and subnormals included, only move to the upper half.
  if (is_bf16_nan(b)) b |= 0x0040;
  return std::bit_cast<float>(b << 16);
}

base::Result<std::vector<vm_mode::DynIO<vm_mode::F32Mode>>> handle_f32_mode_inputs(
    std::vector<nd::Array<float>> inputs, const ModelsMetadata& models_metadata, std::size_t model_index) {
  // Both variants keep float32 data, so a Bf16 input is not reduced in this mode.
  return convert_inputs<vm_mode::F32Mode>(std::move(inputs), models_metadata, model_index, same, same);
}

base::Result<std::vector<vm_mode::DynIO<vm_mode::BitAccurateMode>>> handle_bit_accurate_mode_inputs(
    std::vector<nd::Array<float>> inputs, const ModelsMetadata& models_metadata, bool f32_round,
    std::size_t model_index) {
  // Only Bf16 inputs become bf16 patterns; F32 inputs travel bit for bit.
  auto to_bf16 = [f32_round](const nd::Array<float>& a) {
    return a.map([f32_round](float v) { return f32_to_bf16(v, f32_round); });
  };
  return convert_inputs<vm_mode::BitAccurateMode>(std::move(inputs), models_metadata, model_index, to_bf16, same);
}

base::Result<std::vector<vm_mode::DynIO<vm_mode::NoComputeMode>>> handle_no_compute_mode_inputs(
    std::vector<nd::Array<float>> inputs, const ModelsMetadata& models_metadata, std::size_t model_index) {
  return convert_inputs<vm_mode::NoComputeMode>(std::move(inputs), models_metadata, model_index, shape_only,
                                                 shape_only);
}

std::vector<nd::Array<float>> handle_f32_mode_outputs(std::vector<vm_mode::DynIO<vm_mode::F32Mode>> outputs) {
  std::vector<nd::Array<float>> out;
  out.reserve(outputs.size());
  // In this mode the half variant already holds float32, so both branches move the array out
  // unchanged.
  for (auto& o : outputs)
    out.push_back(o.precision() == ActivationPrecision::Bf16 ? std::move(o.half_array())
                                                             : std::move(o.single_array()));
  return out;
}

std::vector<nd::Array<float>> handle_bit_accurate_mode_outputs(
    std::vector<vm_mode::DynIO<vm_mode::BitAccurateMode>> outputs) {
  std::vector<nd::Array<float>> out;
  out.reserve(outputs.size());
  for (auto& o : outputs) {
    if (o.precision() == ActivationPrecision::Bf16)
      out.push_back(o.half_array().map([](std::uint16_t b) { return bf16_to_f32(b); }));
    else
      out.push_back(std::move(o.single_array()));
  }
  return out;
}

std::vector<nd::Array<float>> handle_no_compute_mode_outputs(
    std::vector<vm_mode::DynIO<vm_mode::NoComputeMode>> outputs) {
  std::vector<nd::Array<float>> out;
  out.reserve(outputs.size());
  // No values exist in this mode, so each output becomes positive zeros of its shape.
  for (const auto& o : outputs) out.push_back(nd::Array<float>::zeros(o.shape()));
  return out;
}

}  // namespace quarn_compiler
