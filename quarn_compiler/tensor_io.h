// Conversions between the float32 arrays of the Python VM methods and the
// VM's IO values of each mode. The input side decides per model input,
// from its precision, whether the value travels as a half-precision or a
// single-precision IO value; in bit-accurate mode it also reduces float32
// values to bf16.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/report.h"
#include "ndarray/array.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate_mode.h"
#include "quarn2_compiler_core/hw/vm/f32_mode.h"
#include "quarn2_compiler_core/hw/vm/mode.h"
#include "quarn2_compiler_core/program/program.h"

namespace quarn_compiler {

namespace vm_mode = quarn2_compiler_core::hw::vm::mode;
using ModelsMetadata = std::vector<quarn2_compiler_core::program::ModelMetadata>;

// The bf16 pattern of a float32 value: the upper half rounded to nearest with
// ties to even (or truncated), then a NaN pattern quietened. A NaN whose
// payload does not survive in the upper half keeps its upper half quietened,
// so a NaN never turns into an infinity or a zero.
std::uint16_t f32_to_bf16(float value, bool round);
// The float32 value of a bf16 pattern, a NaN pattern quietened.
float bf16_to_f32(std::uint16_t pattern);

base::Result<std::vector<vm_mode::DynIO<vm_mode::F32Mode>>> handle_f32_mode_inputs(
    std::vector<nd::Array<float>> inputs, const ModelsMetadata& models_metadata, std::size_t model_index);
base::Result<std::vector<vm_mode::DynIO<vm_mode::BitAccurateMode>>> handle_bit_accurate_mode_inputs(
    std::vector<nd::Array<float>> inputs, const ModelsMetadata& models_metadata, bool f32_round,
    std::size_t model_index);
base::Result<std::vector<vm_mode::DynIO<vm_mode::NoComputeMode>>> handle_no_compute_mode_inputs(
    std::vector<nd::Array<float>> inputs, const ModelsMetadata& models_metadata, std::size_t model_index);

std::vector<nd::Array<float>> handle_f32_mode_outputs(std::vector<vm_mode::DynIO<vm_mode::F32Mode>> outputs);
std::vector<nd::Array<float>> handle_bit_accurate_mode_outputs(
    std::vector<vm_mode::DynIO<vm_mode::BitAccurateMode>> outputs);
std::vector<nd::Array<float>> handle_no_compute_mode_outputs(
    std::vector<vm_mode::DynIO<vm_mode::NoComputeMode>> outputs);

// The input and output conversions of each mode, chosen by the core VM's mode
// type; what the VM methods call.
template <class M>
struct Conversions;
template <>
struct Conversions<vm_mode::BitAccurateMode> {
  static auto inputs(std::vector<nd::Array<float>> a, const ModelsMetadata& m, bool f32_round, std::size_t i) {
    return handle_bit_accurate_mode_inputs(std::move(a), m, f32_round, i);
  }
  static auto outputs(std::vector<vm_mode::DynIO<vm_mode::BitAccurateMode>> o) {
    return handle_bit_accurate_mode_outputs(std::move(o));
  }
};
template <>
struct Conversions<vm_mode::F32Mode> {
  static auto inputs(std::vector<nd::Array<float>> a, const ModelsMetadata& m, bool, std::size_t i) {
    return handle_f32_mode_inputs(std::move(a), m, i);
  }
  static auto outputs(std::vector<vm_mode::DynIO<vm_mode::F32Mode>> o) { return handle_f32_mode_outputs(std::move(o)); }
};
template <>
struct Conversions<vm_mode::NoComputeMode> {
  static auto inputs(std::vector<nd::Array<float>> a, const ModelsMetadata& m, bool, std::size_t i) {
    return handle_no_compute_mode_inputs(std::move(a), m, i);
  }
  static auto outputs(std::vector<vm_mode::DynIO<vm_mode::NoComputeMode>> o) {
    return handle_no_compute_mode_outputs(std::move(o));
  }
};

}  // namespace quarn_compiler
