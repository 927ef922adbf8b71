// Per-timestep runs: slicing inputs that hold every timestep into one list
// of IO values per timestep, and stacking the outputs of all timesteps back
// into one value per model output.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/hw/vm/mode.h"

namespace quarn_compiler::timesteps {

namespace vm_mode = quarn2_compiler_core::hw::vm::mode;

// The value at index `t` of axis `axis`, without that axis; stops when the
// axis is not one of the value's.
template <class M>
vm_mode::DynIO<M> index_timestep(const vm_mode::DynIO<M>& io, std::size_t axis, std::size_t t) {
  base::at(io.shape(), axis);
  if (io.precision() == quarn2_compiler_core::precision::ActivationPrecision::Bf16)
    return vm_mode::DynIO<M>::half(io.half_array().index_axis(axis, t));
  return vm_mode::DynIO<M>::single(io.single_array().index_axis(axis, t));
}

// One list of inputs per timestep, in timestep order; every input must have
// the same number of timesteps along its axis.
template <class M>
std::vector<std::vector<vm_mode::DynIO<M>>> split_timesteps(
    std::vector<std::pair<vm_mode::DynIO<M>, std::size_t>> inputs) {
  const auto& [first, first_axis] = base::at(inputs, 0);
  const std::size_t steps = base::at(first.shape(), first_axis);
  for (const auto& [io, axis] : inputs)
    base::assert_eq(base::at(io.shape(), axis), steps,
                    "The length of the timestep dimension should be invariant across all inputs.");
  std::vector<std::vector<vm_mode::DynIO<M>>> out(steps);
  for (std::size_t t = 0; t < steps; ++t) {
    out[t].reserve(inputs.size());
    for (const auto& [io, axis] : inputs) out[t].push_back(index_timestep(io, axis, t));
  }
  return out;
}

namespace detail {
// `values` stacked along a new axis at `axis`.
template <class A>
A stack(std::vector<A> values, std::size_t axis) {
  for (A& v : values) {
    nd::Shape shape = v.shape();
    base::check(axis <= shape.size(), fmt::format("stack axis {} out of range for {} axes", axis, shape.size()));
    shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(axis), 1);
    v = std::move(v).reshape(std::move(shape));
  }
  return A::concat(axis, values);
}
}  // namespace detail

// The outputs of every timestep (one list per timestep, each in model output
// order) stacked per model output along that output's timestep axis.
template <class M>
std::vector<vm_mode::DynIO<M>> group_timesteps_by_output(std::vector<std::vector<vm_mode::DynIO<M>>> per_timestep,
                                                         std::span<const std::size_t> output_timestep_dims) {
  using IO = vm_mode::DynIO<M>;
  const std::size_t n = base::at(per_timestep, 0).size();
  for (const auto& outputs : per_timestep)
    base::assert_eq(outputs.size(), n, "The number of outputs should be invariant across all timesteps.");
  base::assert_eq(output_timestep_dims.size(), n,
                  fmt::format("Was given {} output(s) but {} output timestep dimension(s).", n,
                              output_timestep_dims.size()));
  std::vector<IO> result;
  result.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool half = per_timestep[0][i].precision() == quarn2_compiler_core::precision::ActivationPrecision::Bf16;
    if (half) {
      std::vector<typename IO::HalfArray> parts;
      for (auto& outputs : per_timestep) {
        base::check(outputs[i].precision() == per_timestep[0][i].precision(),
                    "Single precision IO can't be stacked with half precision IO");
        parts.push_back(std::move(outputs[i].half_array()));
      }
      result.push_back(IO::half(detail::stack(std::move(parts), output_timestep_dims[i])));
    } else {
      std::vector<typename IO::SingleArray> parts;
      for (auto& outputs : per_timestep) {
        base::check(outputs[i].precision() == per_timestep[0][i].precision(),
                    "Half precision IO can't be stacked with single precision IO");
        parts.push_back(std::move(outputs[i].single_array()));
      }
      result.push_back(IO::single(detail::stack(std::move(parts), output_timestep_dims[i])));
    }
  }
  return result;
}

}  // namespace quarn_compiler::timesteps
