/*
 * Checks a compiled program against its GIR. The check first compares the input and output counts
 * and shapes of the GIR and of model 0. Then, for each timestep, it draws fresh standard-normal
 * inputs and feeds the same values to a GirInference reference and to model 0 on a
 * single-precision VM, comparing every output element within a tolerance. The reference and the VM
 * are each built once, before the loop, and serve every timestep. A disagreement or a broken
 * precondition stops; only a VM error whose text is "VM interrupted" is handed back to the caller.
 */
#include "quarn2_compiler_core/gir/comparison/comparison.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/model/inference.h"
#include "quarn2_compiler_core/hw/vm/f32_mode.h"
#include "quarn2_compiler_core/hw/vm/vm.h"

namespace quarn2_compiler_core::gir::comparison {

namespace {

using F32VM = hw::vm::VM<hw::vm::mode::F32Mode>;

// The VM the check runs on: the queue capacities of a fixed-mode compile.
constexpr std::uint64_t kOutputBufferCapacity = 64;
// These are passed to F32VM::create with the write-queue capacity first and the output-buffer
// capacity second.
constexpr std::uint64_t kWriteQueueCapacity = 32;

void check_io_shapes(const std::vector<program::IOMetadata>& gir_side, const std::vector<program::IOMetadata>& program_side,
                     const char* count_message, const char* shape_message) {
  // Counts are asserted before shapes, so a count mismatch stops before the loop could index past
  // the shorter list.
  base::assert_eq(gir_side.size(), program_side.size(), count_message);
  for (std::size_t i = 0; i < gir_side.size(); ++i) base::assert_eq(gir_side[i].shape, program_side[i].shape, shape_message);
}

}  // namespace

// NaN on only one side falls through to the difference, which is NaN and fails the <= test. An
// infinity against a finite value gives an infinite difference, so inf vs 1e30 matches under
// tolerance inf but not under 1e38.
bool approx_eq_relaxed(float x, float y, float tolerance) {
  if (std::isnan(x) && std::isnan(y)) return true;
  if (std::isinf(x) && std::isinf(y)) return std::signbit(x) == std::signbit(y);
  const float diff = std::fabs(x - y);
  return diff <= tolerance;
}

// Only the flat element data is compared, so arrays of equal size but different shape can match; a
// size mismatch returns false before any element is read.
bool approx_eq_relaxed(const nd::Array<float>& x, const nd::Array<float>& y, float tolerance) {
  if (x.size() != y.size()) return false;
  const auto xs = x.data();
  const auto ys = y.data();
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (!approx_eq_relaxed(xs[i], ys[i], tolerance)) return false;
  }
  return true;
}

base::Result<void> assert_approx_eq_gir_program_impl(const Gir& gir, program::Program<> program, std::size_t timesteps,
                                                     rng::ChaCha12& rng, std::string message, float tolerance) {
  if (timesteps == 0) base::stop("Should not run an inference for 0 timesteps");
  // A tolerance of -0.0 passes because it compares equal to 0.0, while a NaN tolerance fails the
  // comparison and stops.
  base::assert_le(0.0f, tolerance, "Tolerance should be non-negative");
  const auto& models = program.metadata.models_metadata;
  // Only model 0 is compared; an empty model list stops here, before models[0] is read.
  base::assert_lt(std::size_t{0}, models.size(), "Model index out of range");
  check_io_shapes(gir.inputs_metadata, models[0].inputs_metadata,
                  "Cannot compare GIR and program with a different number of inputs",
                  "Cannot compare GIR and program with different input shapes");
  check_io_shapes(gir.outputs_metadata, models[0].outputs_metadata,
                  "Cannot compare GIR and program with a different number of outputs",
                  "Cannot compare GIR and program with different output shapes");

  GirInference reference(gir, program.hw_config());
  F32VM vm = F32VM::create(program, kWriteQueueCapacity, kOutputBufferCapacity);

  for (std::size_t t = 0; t < timesteps; ++t) {
    std::vector<nd::Array<float>> inputs;
    inputs.reserve(gir.inputs_metadata.size());
    for (const program::IOMetadata& m : gir.inputs_metadata) {
      // Each input receives num_elements draws, in input order, so a given rng state always
      // reproduces the same inputs.
      std::vector<float> values(m.num_elements());
      for (float& v : values) v = static_cast<float>(rng::standard_normal(rng));
      inputs.push_back(nd::Array<float>::vector(std::move(values)));
    }
    // The reference runs before the inputs are moved into the VM's IO values below.
    const std::vector<nd::Array<float>> want = reference.eval_flat(inputs);

    std::vector<F32VM::IO> vm_inputs;
    vm_inputs.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      // Each input enters the VM at the precision the GIR declares for it: Bf16 as half, any other
      // precision as single.
      vm_inputs.push_back(gir.inputs_metadata[i].precision == precision::ActivationPrecision::Bf16
                              ? F32VM::IO::half(std::move(inputs[i]))
                              : F32VM::IO::single(std::move(inputs[i])));
    }
    auto got = vm.run_flat(0, std::move(vm_inputs));
    if (!got) {
      // Only the interrupt text is returned, so the caller can end the check; every other VM
      // failure stops with its message.
      if (got.error().message() == "VM interrupted") return std::unexpected(std::move(got.error()));
      base::stopf("VM run should succeed: {}", got.error().message());
    }

    // Outputs are compared pairwise, up to the shorter of the two runtime lists.
    for (std::size_t o = 0; o < want.size() && o < got->size(); ++o) {
      const F32VM::IO& out = (*got)[o];
      // Each output is read at the precision the VM reports for it.
      const nd::Array<float>& right = out.precision() == precision::ActivationPrecision::Bf16 ? out.half_array()
                                                                                             : out.single_array();
      if (!approx_eq_relaxed(want[o], right, tolerance)) {
        // The tests check this layout: the caller's message, then the timestep, the output index,
        // the reference dump (left) and the program dump (right).
        base::stopf("assertion left.approx_eq_relaxed(right) failed: {}\n\ntimestep: {}\n\nmodel output index: {}\n\nleft:\n{}\n\nright:\n{}",
                    message, t, o, want[o].debug(), right.debug());
      }
    }
  }
  return {};
}

}  // namespace quarn2_compiler_core::gir::comparison
