// Per-timestep runs: the inputs hold every timestep along an axis of each,
// and the outputs of all timesteps are stacked into one value per model
// output along that output's axis. A timestep's values are copied out of the
// inputs and into the outputs in place, one timestep at a time.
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
using quarn2_compiler_core::precision::ActivationPrecision;

// Where the values of one timestep lie in a value holding every timestep
// along one of its axes: `outer` runs of `inner` values each (the axes
// before and after the timestep axis), run o of timestep t at
// (o * steps + t) * inner. Taken in order, the runs are the timestep's
// values in row-major order of its own axes.
struct StepLayout {
  std::size_t outer = 1;
  std::size_t steps = 0;
  std::size_t inner = 1;

  // The layout of axis `axis` of `shape`, which must be one of its axes.
  static StepLayout of(const nd::Shape& shape, std::size_t axis) {
    StepLayout l;
    l.steps = base::at(shape, axis);
    for (std::size_t a = 0; a < axis; ++a) l.outer *= shape[a];
    for (std::size_t a = axis + 1; a < shape.size(); ++a) l.inner *= shape[a];
    return l;
  }
  std::size_t step_size() const { return outer * inner; }

  // Timestep t's values out of `all` into `step`, and back.
  template <class T>
  void take(std::span<const T> all, std::size_t t, std::span<T> step) const {
    for (std::size_t o = 0; o < outer; ++o)
      std::copy_n(all.begin() + static_cast<std::ptrdiff_t>((o * steps + t) * inner), inner,
                  step.begin() + static_cast<std::ptrdiff_t>(o * inner));
  }
  template <class T>
  void put(std::span<T> all, std::size_t t, std::span<const T> step) const {
    for (std::size_t o = 0; o < outer; ++o)
      std::copy_n(step.begin() + static_cast<std::ptrdiff_t>(o * inner), inner,
                  all.begin() + static_cast<std::ptrdiff_t>((o * steps + t) * inner));
  }
};

namespace detail {

// `shape` with a timestep axis of `steps` inserted at `axis`; stops when the
// axis is beyond the shape's.
inline nd::Shape with_step_axis(nd::Shape shape, std::size_t axis, std::size_t steps) {
  base::check(axis <= shape.size(), fmt::format("stack axis {} out of range for {} axes", axis, shape.size()));
  shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(axis), steps);
  return shape;
}

// Stops unless there is one output timestep axis per output.
inline void check_output_axes(std::size_t outputs, std::size_t axes) {
  base::assert_eq(axes, outputs,
                  fmt::format("Was given {} output(s) but {} output timestep dimension(s).", outputs, axes));
}

// `values` (one per timestep, of one shape) stacked along a new axis at
// `axis`.
template <class A>
A stack(std::vector<A> values, std::size_t axis) {
  const nd::Shape& shape = base::at(values, 0).shape();
  A out = A::zeros(with_step_axis(shape, axis, values.size()));
  const StepLayout layout = StepLayout::of(out.shape(), axis);
  for (std::size_t t = 0; t < values.size(); ++t) {
    base::check(values[t].shape() == shape, "stacked values differ in shape");
    layout.put(out.data_mut(), t, values[t].data());
  }
  return out;
}

// f(array of `to`, array of `from`) on the arrays of `from`'s precision,
// which `to` must share. (In the single-precision mode both precisions hold
// arrays of one type, so the precision is asked, not the type.)
template <class M, class F>
void on_arrays(vm_mode::DynIO<M>& to, const vm_mode::DynIO<M>& from, F&& f) {
  if (from.precision() == ActivationPrecision::Bf16) f(to.half_array(), from.half_array());
  else f(to.single_array(), from.single_array());
}

// Zeros of `shape` in the precision of `like`.
template <class M>
vm_mode::DynIO<M> zeros_like(const vm_mode::DynIO<M>& like, nd::Shape shape) {
  using IO = vm_mode::DynIO<M>;
  if (like.precision() == ActivationPrecision::Bf16) return IO::half(IO::HalfArray::zeros(std::move(shape)));
  return IO::single(IO::SingleArray::zeros(std::move(shape)));
}
// A flat value of n zeros in the precision of `like`.
template <class M>
vm_mode::DynIO<M> flat_zeros_like(const vm_mode::DynIO<M>& like, std::size_t n) {
  return vm_mode::DynIO<M>::zeros(like.precision(), n);
}

}  // namespace detail

// The value at index `t` of axis `axis`, without that axis; stops when the
// axis is not one of the value's.
template <class M>
vm_mode::DynIO<M> index_timestep(const vm_mode::DynIO<M>& io, std::size_t axis, std::size_t t) {
  const StepLayout layout = StepLayout::of(io.shape(), axis);
  nd::Shape shape = io.shape();
  shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(axis));
  vm_mode::DynIO<M> step = detail::zeros_like(io, std::move(shape));
  detail::on_arrays(step, io, [&](auto& to, const auto& from) { layout.take(from.data(), t, to.data_mut()); });
  return step;
}

// The inputs of every timestep; every input must have the same number of
// timesteps along its axis.
template <class M>
class StepInputs {
 public:
  explicit StepInputs(std::vector<std::pair<vm_mode::DynIO<M>, std::size_t>> inputs) : inputs_(std::move(inputs)) {
    const auto& [first, first_axis] = base::at(inputs_, 0);
    steps_ = base::at(first.shape(), first_axis);
    for (const auto& [io, axis] : inputs_) {
      base::assert_eq(base::at(io.shape(), axis), steps_,
                      "The length of the timestep dimension should be invariant across all inputs.");
      layouts_.push_back(StepLayout::of(io.shape(), axis));
    }
  }

  std::size_t count() const { return steps_; }
  // Timestep t's inputs, each without its timestep axis.
  std::vector<vm_mode::DynIO<M>> step(std::size_t t) const {
    std::vector<vm_mode::DynIO<M>> out;
    out.reserve(inputs_.size());
    for (const auto& [io, axis] : inputs_) out.push_back(index_timestep(io, axis, t));
    return out;
  }
  // One flat value per input, of a timestep's size, for `step_into`.
  std::vector<vm_mode::DynIO<M>> flat_values() const {
    std::vector<vm_mode::DynIO<M>> out;
    for (std::size_t i = 0; i < inputs_.size(); ++i)
      out.push_back(detail::flat_zeros_like(inputs_[i].first, layouts_[i].step_size()));
    return out;
  }
  // Timestep t's inputs, flat, into values `flat_values` made.
  void step_into(std::size_t t, std::span<vm_mode::DynIO<M>> flat) const {
    for (std::size_t i = 0; i < inputs_.size(); ++i)
      detail::on_arrays(flat[i], inputs_[i].first,
                        [&](auto& to, const auto& from) { layouts_[i].take(from.data(), t, to.data_mut()); });
  }

 private:
  std::vector<std::pair<vm_mode::DynIO<M>, std::size_t>> inputs_;
  std::vector<StepLayout> layouts_;
  std::size_t steps_ = 0;
};

// One list of inputs per timestep, in timestep order.
template <class M>
std::vector<std::vector<vm_mode::DynIO<M>>> split_timesteps(
    std::vector<std::pair<vm_mode::DynIO<M>, std::size_t>> inputs) {
  const StepInputs<M> steps(std::move(inputs));
  std::vector<std::vector<vm_mode::DynIO<M>>> out(steps.count());
  for (std::size_t t = 0; t < steps.count(); ++t) out[t] = steps.step(t);
  return out;
}

// The outputs of every timestep, put in place one timestep at a time: each
// model output's values of all timesteps, timestep by timestep, then
// stacked along the output's axis.
template <class M>
class StepOutputs {
 public:
  // `first`: the first timestep's outputs, in their shapes.
  StepOutputs(std::vector<vm_mode::DynIO<M>> first, std::size_t steps) : steps_(steps) {
    for (auto& io : first) {
      shapes_.push_back(io.shape());
      const std::size_t n = io.num_elements();
      // Timestep-major, as the stack along axis 0 lays them out.
      all_.push_back(detail::flat_zeros_like(io, steps * n));
      put_one(all_.back(), 0, io);
    }
  }

  // One flat value per output, of a timestep's size, for the outputs `put`
  // takes.
  std::vector<vm_mode::DynIO<M>> flat_values() const {
    std::vector<vm_mode::DynIO<M>> out;
    for (std::size_t j = 0; j < all_.size(); ++j)
      out.push_back(detail::flat_zeros_like(all_[j], nd::size_of(shapes_[j])));
    return out;
  }
  // Timestep t's outputs, flat or in their shapes.
  void put(std::size_t t, std::span<const vm_mode::DynIO<M>> outputs) {
    for (std::size_t j = 0; j < all_.size(); ++j) put_one(all_[j], t, outputs[j]);
  }

  // Each output stacked along its axis in `axes`; stops when there is not
  // one axis per output or an axis is beyond its output's.
  std::vector<vm_mode::DynIO<M>> stacked(std::span<const std::size_t> axes) && {
    detail::check_output_axes(all_.size(), axes.size());
    std::vector<vm_mode::DynIO<M>> out;
    for (std::size_t j = 0; j < all_.size(); ++j) {
      nd::Shape shape = detail::with_step_axis(shapes_[j], axes[j], steps_);
      if (axes[j] == 0) {
        // Timestep-major already.
        auto reshaped = std::move(all_[j]).reshape(std::move(shape));
        base::check(reshaped.has_value(), "stacked outputs keep their number of values");
        out.push_back(*std::move(reshaped));
        continue;
      }
      // Along another axis: laid out again.
      vm_mode::DynIO<M> moved = detail::zeros_like(all_[j], shape);
      const StepLayout layout = StepLayout::of(shape, axes[j]);
      const std::size_t n = nd::size_of(shapes_[j]);
      detail::on_arrays(moved, all_[j], [&](auto& to, const auto& from) {
        for (std::size_t t = 0; t < steps_; ++t) layout.put(to.data_mut(), t, from.data().subspan(t * n, n));
      });
      out.push_back(std::move(moved));
    }
    return out;
  }

 private:
  static void put_one(vm_mode::DynIO<M>& all, std::size_t t, const vm_mode::DynIO<M>& step) {
    detail::on_arrays(all, step, [&](auto& to, const auto& from) {
      const std::size_t n = from.size();
      std::copy_n(from.data().begin(), n, to.data_mut().begin() + static_cast<std::ptrdiff_t>(t * n));
    });
  }

  std::size_t steps_;
  std::vector<nd::Shape> shapes_;
  std::vector<vm_mode::DynIO<M>> all_;
};

// The outputs of every timestep (one list per timestep, each in model output
// order) stacked per model output along that output's timestep axis.
template <class M>
std::vector<vm_mode::DynIO<M>> group_timesteps_by_output(std::vector<std::vector<vm_mode::DynIO<M>>> per_timestep,
                                                         std::span<const std::size_t> output_timestep_dims) {
  using IO = vm_mode::DynIO<M>;
  const std::size_t n = base::at(per_timestep, 0).size();
  for (const auto& outputs : per_timestep)
    base::assert_eq(outputs.size(), n, "The number of outputs should be invariant across all timesteps.");
  detail::check_output_axes(n, output_timestep_dims.size());
  std::vector<IO> result;
  result.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool half = per_timestep[0][i].precision() == ActivationPrecision::Bf16;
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
