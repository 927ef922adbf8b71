// The one dense n-dimensional array of the system: dynamic rank (rank 0
// included), row-major storage, any element type (f32, bf16, node ids, ...).
// Arrays are plain values; share them through shared_ptr<const Array> where
// copies would be expensive.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <numeric>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "base/stop.h"
#include "ndarray/matmul.h"

namespace nd {

using Shape = std::vector<std::size_t>;
using Index = std::vector<std::size_t>;

// Number of elements of a shape (the product of its lengths, 1 for rank 0),
// or nothing when that product does not fit in a size_t. Shapes that come
// from outside are counted with this and refused when it gives nothing.
inline std::optional<std::size_t> checked_size_of(std::span<const std::size_t> shape) {
  std::size_t n = 1;
  for (std::size_t len : shape)
    if (__builtin_mul_overflow(n, len, &n)) return std::nullopt;
  return n;
}

std::string shape_text(std::span<const std::size_t> shape);

// Number of elements of a shape known to be countable; a product that wraps
// would make every index computed from it wrong, so it stops instead.
inline std::size_t size_of(std::span<const std::size_t> shape) {
  const std::optional<std::size_t> n = checked_size_of(shape);
  if (!n) [[unlikely]]
    base::stopf("internal error: the number of elements of shape {} overflows", shape_text(shape));
  return *n;
}

// Row-major strides of a shape.
inline std::vector<std::size_t> strides_of(std::span<const std::size_t> shape) {
  std::vector<std::size_t> s(shape.size());
  std::size_t acc = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    s[i] = acc;
    acc *= shape[i];
  }
  return s;
}

// Calls f(index) for every multi-index of `shape` in row-major order.
template <class F>
void for_each_index(std::span<const std::size_t> shape, F&& f) {
  const std::size_t n = size_of(shape);
  Index idx(shape.size(), 0);
  for (std::size_t k = 0; k < n; ++k) {
    f(std::as_const(idx));
    for (std::size_t ax = shape.size(); ax-- > 0;) {
      if (++idx[ax] < shape[ax]) break;
      idx[ax] = 0;
    }
  }
}

template <class T>
class Array {
 public:
  using value_type = T;

  // A rank-0 array holding T{}.
  Array() : data_(1) {}
  Array(Shape shape, std::vector<T> data) : shape_(std::move(shape)), data_(std::move(data)) {
    base::assert_eq(data_.size(), size_of(shape_), "array data does not match its shape");
  }

  static Array full(Shape shape, const T& value) {
    std::size_t n = size_of(shape);
    return Array(std::move(shape), std::vector<T>(n, value));
  }
  static Array zeros(Shape shape) { return full(std::move(shape), T{}); }
  static Array scalar(T value) { return Array(Shape{}, std::vector<T>{std::move(value)}); }
  static Array vector(std::vector<T> values) {
    Shape s{values.size()};
    return Array(std::move(s), std::move(values));
  }
  // Builds an array from a function of the multi-index.
  template <class F>
  static Array from_fn(Shape shape, F&& f) {
    std::vector<T> data;
    data.reserve(size_of(shape));
    for_each_index(shape, [&](const Index& i) { data.push_back(f(i)); });
    return Array(std::move(shape), std::move(data));
  }

  const Shape& shape() const { return shape_; }
  std::size_t ndim() const { return shape_.size(); }
  std::size_t size() const { return data_.size(); }
  std::size_t len(std::size_t axis) const { return base::at(shape_, axis); }
  std::span<const T> data() const { return data_; }
  std::span<T> data_mut() { return data_; }
  std::vector<T> into_vec() && { return std::move(data_); }

  std::size_t flat_index(std::span<const std::size_t> index) const {
    base::assert_eq(index.size(), shape_.size(), "index rank differs from array rank");
    std::size_t flat = 0;
    for (std::size_t ax = 0; ax < index.size(); ++ax) {
      if (index[ax] >= shape_[ax]) base::index_out_of_bounds(index[ax], shape_[ax]);
      flat = flat * shape_[ax] + index[ax];
    }
    return flat;
  }
  const T& at(std::span<const std::size_t> index) const { return data_[flat_index(index)]; }
  T& at(std::span<const std::size_t> index) { return data_[flat_index(index)]; }
  const T& at(std::initializer_list<std::size_t> index) const { return at(std::span(index.begin(), index.size())); }
  T& at(std::initializer_list<std::size_t> index) { return at(std::span(index.begin(), index.size())); }

  Array reshape(Shape shape) const& { return Array(*this).reshape(std::move(shape)); }
  Array reshape(Shape shape) && {
    base::assert_eq(size_of(shape), data_.size(), "reshape must keep the number of elements");
    shape_ = std::move(shape);
    return std::move(*this);
  }

  // Axis i of the result is axis axes[i] of this array.
  Array permute(std::span<const std::size_t> axes) const {
    base::assert_eq(axes.size(), ndim(), "permutation rank differs from array rank");
    Shape out_shape(axes.size());
    std::vector<std::size_t> src_strides = strides_of(shape_), strides(axes.size());
    std::vector<bool> seen(axes.size(), false);
    for (std::size_t i = 0; i < axes.size(); ++i) {
      base::check(axes[i] < ndim() && !seen[axes[i]], "invalid axis permutation");
      seen[axes[i]] = true;
      out_shape[i] = shape_[axes[i]];
      strides[i] = src_strides[axes[i]];
    }
    std::vector<T> out;
    out.reserve(data_.size());
    for_each_index(out_shape, [&](const Index& i) {
      std::size_t flat = 0;
      for (std::size_t ax = 0; ax < i.size(); ++ax) flat += i[ax] * strides[ax];
      out.push_back(data_[flat]);
    });
    return Array(std::move(out_shape), std::move(out));
  }
  Array permute(std::initializer_list<std::size_t> axes) const { return permute(std::span(axes.begin(), axes.size())); }
  // Reverses the order of the axes (the matrix transpose for rank 2).
  Array transpose() const {
    std::vector<std::size_t> axes(ndim());
    std::iota(axes.rbegin(), axes.rend(), 0);
    return permute(axes);
  }

  // Elements start, start+step, ... below end along one axis.
  Array slice_axis(std::size_t axis, std::size_t start, std::size_t end, std::size_t step = 1) const {
    base::check(axis < ndim(), "slice axis out of range");
    base::check(step != 0, "assertion failed: step != 0");
    base::check(start <= end && end <= shape_[axis], "slice out of range");
    const std::size_t outer = size_of(std::span(shape_).first(axis));
    const std::size_t inner = size_of(std::span(shape_).subspan(axis + 1));
    const std::size_t n = (end - start + step - 1) / step;
    Shape out_shape = shape_;
    out_shape[axis] = n;
    std::vector<T> out;
    out.reserve(outer * n * inner);
    for (std::size_t o = 0; o < outer; ++o)
      for (std::size_t k = start; k < end; k += step) {
        auto first = data_.begin() + static_cast<std::ptrdiff_t>((o * shape_[axis] + k) * inner);
        out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(inner));
      }
    return Array(std::move(out_shape), std::move(out));
  }
  // The sub-array at position i of an axis, without that axis.
  Array index_axis(std::size_t axis, std::size_t i) const {
    Array a = slice_axis(axis, i, i + 1);
    a.shape_.erase(a.shape_.begin() + static_cast<std::ptrdiff_t>(axis));
    return a;
  }

  static Array concat(std::size_t axis, std::span<const Array> parts) {
    base::check(!parts.empty(), "concatenation of no arrays");
    Shape out_shape = parts[0].shape_;
    base::check(axis < out_shape.size(), "concatenation axis out of range");
    out_shape[axis] = 0;
    for (const Array& p : parts) {
      base::assert_eq(p.ndim(), out_shape.size(), "concatenated arrays differ in rank");
      for (std::size_t ax = 0; ax < p.ndim(); ++ax)
        if (ax != axis) base::assert_eq(p.shape_[ax], out_shape[ax], "concatenated arrays differ in shape");
      out_shape[axis] += p.shape_[axis];
    }
    const std::size_t outer = size_of(std::span(out_shape).first(axis));
    std::vector<T> out;
    out.reserve(size_of(out_shape));
    for (std::size_t o = 0; o < outer; ++o)
      for (const Array& p : parts) {
        const std::size_t chunk = size_of(std::span(p.shape_).subspan(axis));
        auto first = p.data_.begin() + static_cast<std::ptrdiff_t>(o * chunk);
        out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(chunk));
      }
    return Array(std::move(out_shape), std::move(out));
  }

  // Stretches axes of length 1 (and adds leading axes) to reach `target`.
  Array broadcast_to(const Shape& target) const {
    base::check(target.size() >= ndim(), "cannot broadcast to fewer axes");
    const std::size_t lead = target.size() - ndim();
    std::vector<std::size_t> src_strides = strides_of(shape_), strides(target.size(), 0);
    for (std::size_t ax = 0; ax < ndim(); ++ax) {
      if (shape_[ax] == target[lead + ax]) {
        strides[lead + ax] = src_strides[ax];
      } else if (shape_[ax] != 1) {
        base::stopf("cannot broadcast shape {} to {}", shape_text(shape_), shape_text(target));
      }
    }
    std::vector<T> out;
    out.reserve(size_of(target));
    for_each_index(target, [&](const Index& i) {
      std::size_t flat = 0;
      for (std::size_t ax = 0; ax < i.size(); ++ax) flat += i[ax] * strides[ax];
      out.push_back(data_[flat]);
    });
    return Array(target, std::move(out));
  }

  template <class F>
  auto map(F&& f) const -> Array<std::invoke_result_t<F, const T&>> {
    using U = std::invoke_result_t<F, const T&>;
    std::vector<U> out;
    out.reserve(data_.size());
    for (const T& x : data_) out.push_back(f(x));
    return Array<U>(shape_, std::move(out));
  }

  // Element-wise combination of two arrays of the same shape.
  template <class U, class F>
  auto zip(const Array<U>& other, F&& f) const -> Array<std::invoke_result_t<F, const T&, const U&>> {
    using V = std::invoke_result_t<F, const T&, const U&>;
    base::assert_eq(shape_, other.shape(), "zipped arrays differ in shape");
    std::vector<V> out;
    out.reserve(data_.size());
    auto od = other.data();
    for (std::size_t i = 0; i < data_.size(); ++i) out.push_back(f(data_[i], od[i]));
    return Array<V>(shape_, std::move(out));
  }

  // Folds an axis away: out[.., ..] = f(...f(f(init, a[.., 0, ..]), a[.., 1, ..])...).
  template <class F>
  Array reduce_axis(std::size_t axis, const T& init, F&& f) const {
    base::check(axis < ndim(), "reduction axis out of range");
    const std::size_t outer = size_of(std::span(shape_).first(axis));
    const std::size_t inner = size_of(std::span(shape_).subspan(axis + 1));
    Shape out_shape = shape_;
    out_shape.erase(out_shape.begin() + static_cast<std::ptrdiff_t>(axis));
    std::vector<T> out(outer * inner, init);
    for (std::size_t o = 0; o < outer; ++o)
      for (std::size_t k = 0; k < shape_[axis]; ++k)
        for (std::size_t i = 0; i < inner; ++i)
          out[o * inner + i] = f(out[o * inner + i], data_[(o * shape_[axis] + k) * inner + i]);
    return Array(std::move(out_shape), std::move(out));
  }
  Array sum_axis(std::size_t axis) const {
    return reduce_axis(axis, T{}, [](const T& a, const T& b) { return a + b; });
  }

  // Calls f(index, element) for every element in row-major order.
  template <class F>
  void for_each(F&& f) const {
    std::size_t k = 0;
    for_each_index(shape_, [&](const Index& i) { f(i, data_[k++]); });
  }

  bool operator==(const Array&) const = default;

  std::string debug() const {
    return fmt::format("Array(shape={}, data={})", shape_text(shape_), base::dbg(data_));
  }

 private:
  Shape shape_;
  std::vector<T> data_;
};

// Matrix product of two rank-2 arrays: each element summed from T{} in
// ascending inner index. Single precision takes the tiled loops of
// matmul.h, which give the same bits.
template <class T>
Array<T> matmul(const Array<T>& a, const Array<T>& b) {
  base::check(a.ndim() == 2 && b.ndim() == 2, "matmul needs two matrices");
  const std::size_t n = a.len(0), k = a.len(1), m = b.len(1);
  base::assert_eq(b.len(0), k, "matmul inner dimensions differ");
  std::vector<T> out(n * m, T{});
  auto ad = a.data();
  auto bd = b.data();
  if constexpr (std::is_same_v<T, float>) {
    matmul_rows(ad, bd, out, n, k, m, 0, n);
  } else {
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t p = 0; p < k; ++p)
        for (std::size_t j = 0; j < m; ++j) out[i * m + j] = out[i * m + j] + ad[i * k + p] * bd[p * m + j];
  }
  return Array<T>({n, m}, std::move(out));
}

}  // namespace nd
