// Transpose, Squeeze, Unsqueeze, Slice, Expand and Reshape: chains of the
// NNIR's one-axis shape layers, with every shape question settled here.
#include <fmt/format.h>

#include <algorithm>

#include "quarn_onnx/translate.h"
#include "shape_ext/shape_ext.h"

namespace quarn_onnx {

namespace {

// Refuses a node without inputs, then resolves input 0 to the NNIR node already made for it.
base::Result<Id> data_input(const Translation& t) {
  QTRY(t.require_inputs(1));
  return t.resolve(0);
}

// An index list from an initializer input; `refusal` when the input is not one.
base::Result<std::vector<std::int64_t>> list_input(const Translation& t, std::size_t i, const char* refusal) {
  const onnx_node::Initializer* init = t.initializer(i);
  if (init == nullptr) return base::error(refusal);
  return int64_list(init->tensor);
}

// An optional index list: absent past the end of the inputs or for the
// absent input, else as list_input.
base::Result<std::optional<std::vector<std::int64_t>>> optional_list_input(const Translation& t, std::size_t i,
                                                                           const char* refusal) {
  // The bounds test comes first because input_node reads op.inputs with at(), which would throw
  // for an index past the end.
  if (i >= t.num_inputs() || t.input_node(i).is<onnx_node::Empty>()) return std::nullopt;
  return QTRY(list_input(t, i, refusal));
}

// A start or end position: negative counts from the end, then clamped to
// [0, len].
std::size_t clamped(std::int64_t v, std::size_t len) {
  // The arithmetic is done in 128 bits so that adding len to any int64 cannot overflow and a len
  // above INT64_MAX still compares exactly. For len 4: -1 gives 3, -10 gives -6 and then 0, and
  // INT64_MAX gives 4.
  __int128 p = v;
  if (p < 0) p += static_cast<__int128>(len);
  return static_cast<std::size_t>(std::clamp<__int128>(p, 0, static_cast<__int128>(len)));
}

}  // namespace

Translated translate_transpose(const Translation& t) {
  const Id x = QTRY(data_input(t));
  const std::size_t n = t.dim(x).size();
  std::vector<std::size_t> perm;
  if (std::optional<std::vector<std::int64_t>> listed = QTRY(t.attributes().get_ints("perm"))) {
    for (std::int64_t p : *listed) perm.push_back(static_cast<std::size_t>(p));  // a negative entry names no axis
  } else {
    // Counts a from n - 1 down to 0, so rank 3 gets {2, 1, 0} and rank 0 gets an empty perm.
    for (std::size_t a = n; a-- > 0;) perm.push_back(a);
  }
  // axis_locations[p] is the axis of x now at position p; position_of is its
  // inverse.
  std::vector<std::size_t> axis_locations(n), position_of(n);
  for (std::size_t a = 0; a < n; ++a) axis_locations[a] = position_of[a] = a;
  Id cur = x;
  // Builds perm by selection: for each output position in turn, the axis wanted there is swapped
  // in from where it sits by one two-axis Transpose, so at most n - 1 layers are added. For perm
  // {2, 0, 1}: position 0 takes axis 2 from position 2, giving {2, 1, 0}; position 1 takes axis 0
  // from position 2, giving {2, 0, 1}; position 2 already holds axis 1 and adds no layer.
  for (std::size_t seq_axis = 0; seq_axis < perm.size(); ++seq_axis) {
    const std::size_t axis_to_move = perm[seq_axis];
    // A negative entry, cast to size_t above, becomes a huge value and is refused here along with
    // the out-of-range ones.
    if (axis_to_move >= n) return base::error("axis must exist in axis_locations");
    const std::size_t loc = position_of[axis_to_move];
    // Positions before seq_axis hold axes already placed, so finding the wanted axis there means
    // perm named it twice.
    if (loc < seq_axis)
      return base::error(
          "axis_to_move must be >= seq_axis, because the previous axes have already been moved, and perm cannot "
          "contain duplicates");
    if (loc == seq_axis) continue;
    cur = QTRY(t.add(layers::Transpose{cur, seq_axis, loc, kBf16}));
    std::swap(axis_locations[seq_axis], axis_locations[loc]);
    // Both swapped axes get their new positions, so position_of stays the inverse of
    // axis_locations for the next lookup.
    position_of[axis_locations[seq_axis]] = seq_axis;
    position_of[axis_locations[loc]] = loc;
  }
  // Vectors of different length never compare equal, so a perm shorter than the rank, which the
  // loop alone would accept, is refused here.
  if (axis_locations != perm) return base::error("Transposes must transform axis_locations into perm");
  return cur;
}

Translated translate_squeeze(const Translation& t) {
  const Id x = QTRY(data_input(t));
  const std::size_t n = t.dim(x).size();
  std::optional<std::vector<std::int64_t>> axes;
  // From opset 13 the axes are an optional second input; earlier they are an attribute. With no
  // axes at all, a single Squeeze without an axis is added.
  if (t.onnx.opset_version >= 13) {
    if (t.num_inputs() > 1) axes = QTRY(list_input(t, 1, "Squeeze axes must be an initializer"));
  } else {
    axes = QTRY(t.attributes().get_ints("axes"));
  }
  if (!axes) return QTRY(t.add(layers::Squeeze{x, std::nullopt, kBf16}));
  std::vector<std::size_t> normalised;
  // Each entry, negative ones included, is turned into an axis of the input's rank by wrap_index,
  // whose refusal ends the translation.
  for (std::int64_t a : *axes) normalised.push_back(QTRY(wrap_index(a, n)));
  // In reverse list order: an ascending list removes its highest axis first.
  Id cur = x;
  // For axes {0, 2} on shape [1, 3, 1], removing 2 first leaves axis 0 in place; removing 0 first
  // would move the last axis to position 1.
  for (auto it = normalised.rbegin(); it != normalised.rend(); ++it)
    cur = QTRY(t.add(layers::Squeeze{cur, *it, kBf16}));
  return cur;
}

Translated translate_unsqueeze(const Translation& t) {
  const Id x = QTRY(data_input(t));
  std::vector<std::int64_t> axes;
  if (t.onnx.opset_version >= 13) {
    QTRY(t.require_inputs(2));
    axes = QTRY(list_input(t, 1, "Unsqueeze axes must be an initializer"));
  } else {
    std::optional<std::vector<std::int64_t>> listed = QTRY(t.attributes().get_ints("axes"));
    if (!listed) return base::error("Unsqueeze axes must be present");
    axes = std::move(*listed);
  }
  // Each entry is a position in the shape produced so far; a negative entry
  // names no position and the layer refuses it.
  Id cur = x;
  // For axes {0, 3} on [2, 3], the first layer gives [1, 2, 3] and the second [1, 2, 3, 1].
  for (std::int64_t a : axes) cur = QTRY(t.add(layers::Unsqueeze{cur, static_cast<std::size_t>(a), kBf16}));
  return cur;
}

Translated translate_slice(const Translation& t) {
  std::vector<std::int64_t> starts, ends;
  std::optional<std::vector<std::int64_t>> axes, steps;
  // From opset 10 starts and ends are required inputs and axes and steps optional ones; earlier
  // all four are attributes, with starts and ends required.
  if (t.onnx.opset_version >= 10) {
    QTRY(t.require_inputs(3));
    starts = QTRY(list_input(t, 1, "Slice starts must be an initializer"));
    ends = QTRY(list_input(t, 2, "Slice ends must be an initializer"));
    axes = QTRY(optional_list_input(t, 3, "Slice axes must be an initializer"));
    steps = QTRY(optional_list_input(t, 4, "Slice steps must be an initializer or Empty"));
  } else {
    AttributeList attrs = t.attributes();
    std::optional<std::vector<std::int64_t>> s = QTRY(attrs.get_ints("starts"));
    if (!s) return base::error("Slice starts must be present");
    std::optional<std::vector<std::int64_t>> e = QTRY(attrs.get_ints("ends"));
    if (!e) return base::error("Slice ends must be present");
    starts = std::move(*s);
    ends = std::move(*e);
    axes = QTRY(attrs.get_ints("axes"));
    steps = QTRY(attrs.get_ints("steps"));
  }
  if (!axes) {
    const Id x = QTRY(data_input(t));
    axes.emplace();
    for (std::size_t a = 0; a < t.dim(x).size(); ++a) axes->push_back(static_cast<std::int64_t>(a));
  }
  // Missing steps default to one 1 per start; any step other than 1 is refused just below.
  if (!steps) steps = std::vector<std::int64_t>(starts.size(), 1);
  for (std::int64_t s : *steps)
    if (s != 1) return base::error("Slice steps must be 1");
  const Id x = QTRY(data_input(t));
  const Shape shape = t.dim(x);  // read once: the slices do not change it between entries
  // Lists of unequal length are paired up to the shortest, and trailing entries of the longer ones
  // are ignored.
  const std::size_t count = std::min({axes->size(), starts.size(), ends.size()});
  Id cur = x;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t axis = QTRY(wrap_index((*axes)[i], shape.size()));
    const std::size_t d = shape[axis];
    // Both ends use the axis's original length. For an axis of length 12, start 1 and end -1 give
    // the range [1, 11), and an end of INT64_MAX gives 12.
    const core::SliceIndex::Slice range{clamped(starts[i], d), clamped(ends[i], d)};
    cur = QTRY(t.add(layers::Slice{cur, core::SliceIndex{range}, axis, kBf16}));
  }
  return cur;
}

Translated translate_expand(const Translation& t) {
  QTRY(t.require_inputs(2));
  const Id x = QTRY(t.resolve(0));
  const onnx_node::Initializer* init = t.initializer(1);
  if (init == nullptr) return base::error("Expand shape must be an initializer");
  auto requested = onnx_proto::tensor::to_i64_array(init->tensor);
  if (!requested) return base::error("Expected Expand shape to be tensor(int64)");
  if (requested->ndim() != 1) return base::error("Expected Expand shape to be a 1D tensor");
  Shape shape;
  // Negative lengths are refused before the cast to size_t, which would turn them into huge ones.
  for (std::int64_t v : requested->data()) {
    if (v < 0) return base::errorf("Expand shape must not contain negative dimensions, but found {}", v);
    shape.push_back(static_cast<std::size_t>(v));
  }
  // The layer gets the shape that broadcast combines from the input's dims and the requested ones,
  // not the requested shape as written; when the two cannot be combined, broadcast returns
  // nothing.
  std::optional<Shape> target = shape_ext::broadcast(t.dim(x), shape);
  if (!target) return base::error("Expand input should be broadcastable with shape");
  return QTRY(t.add(layers::Broadcast{x, *std::move(target), kBf16}));
}

Translated translate_reshape(const Translation& t) {
  QTRY(t.require_inputs(2));
  const Id x = QTRY(t.resolve(0));
  const Shape dims = t.dim(x);
  // An absent attribute compares unequal to 1, so allowzero is off unless it is set to 1.
  const bool allowzero = QTRY(t.attributes().get_i("allowzero")) == 1;
  const onnx_node::Initializer* init = t.initializer(1);
  if (init == nullptr) return base::error("Reshape shape must be an initializer");
  auto requested = onnx_proto::tensor::to_i64_array(init->tensor);
  if (!requested) return base::error("Expected Reshape shape to be tensor(int64)");
  if (requested->ndim() != 1) return base::error("Expected Reshape shape to be a 1D tensor");
  std::vector<std::int64_t> entries = std::move(*requested).into_vec();

  const bool has_minus_one = std::ranges::find(entries, -1) != entries.end();
  if (allowzero) {
    // With allowzero a 0 is a literal zero length, which would make the product used for the -1
    // zero, so the two together are refused.
    if (has_minus_one && std::ranges::find(entries, 0) != entries.end())
      return base::error("When allowzero is set in Reshape, the new shape cannot contain both a 0 and a -1");
  } else {
    // Without allowzero a 0 copies the input's length at the same index: dims [2, 3, 4] with
    // entries {0, -1} become {2, -1}.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i] != 0) continue;
      if (i >= dims.size())
        return base::error(
            "For Reshape, when allowzero is not set, a 0 dimension in the new shape must not be in a position beyond "
            "the bounds of the original shape");
      // A length that does not fit the signed entries cannot come from a
      // model's shapes; it is kept as the largest entry.
      entries[i] = dims[i] > static_cast<std::size_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(dims[i]);
    }
  }
  if (std::ranges::count(entries, -1) > 1)
    return base::error("For Reshape, at most one dimension of the new shape can be -1");

  // Products are taken wide; one that leaves the wide range cannot describe
  // the input and the -1 is not inferred.
  auto product = [](auto&& values, std::optional<std::size_t> skip) -> std::optional<__int128> {
    __int128 p = 1;
    std::size_t i = 0;
    for (auto v : values) {
      // skip is compared as an optional, so nullopt never equals an index and nothing is skipped;
      // a step that overflows 128 bits yields nothing.
      if (skip != i++ && __builtin_mul_overflow(p, static_cast<__int128>(v), &p)) return std::nullopt;
    }
    return p;
  };
  Shape shape;
  shape.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::int64_t e = entries[i];
    if (e >= 0) {
      shape.push_back(static_cast<std::size_t>(e));
    } else if (e < -1) {
      return base::error("Reshape shape must not contain negative dimensions except -1");
    } else {
      // The -1 is the input's element count divided by the product of the other entries. For dims
      // [2, 3, 4] and entries {2, -1}: total 24, q 2, so the shape is [2, 12]. A q of 0 or below,
      // from a zero length or a negative entry elsewhere, or a total of 24 against q 5 is refused.
      const std::optional<__int128> q = product(entries, i);
      const std::optional<__int128> total = product(dims, std::nullopt);
      if (!q || !total || *q <= 0 || *total % *q != 0) return base::error("Could not infer -1 dimension in Reshape");
      shape.push_back(static_cast<std::size_t>(*total / *q));
    }
  }
  return QTRY(t.add(layers::Reshape{x, std::move(shape), kBf16}));
}

}  // namespace quarn_onnx
