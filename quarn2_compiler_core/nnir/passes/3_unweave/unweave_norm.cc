// Normalisation layers. A norm over more than the data dimension spans
// several vectors: each group is joined into one vector, normalised there
// with its weight and bias flattened to the joined length, and cut back into
// lanes. A norm over the data dimension alone is one norm per vector.
#include <optional>
#include <utility>

#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave_handlers.h"

namespace quarn2_compiler_core::nnir::unweave {

namespace {

using namespace layers;

[[noreturn]] void does_not_fit(std::string_view what) {
  base::stopf("called `Result::unwrap()` on an `Err` value: {} does not fit the normalised shape", what);
}

std::optional<Array> flattened(const std::optional<Array>& a, std::size_t joined, std::string_view what) {
  if (!a) return std::nullopt;
  if (a->size() != joined) does_not_fit(what);
  return a->reshape({joined});
}

}  // namespace

IdArray unweave_norm(Context& cx, const OldNode& n) {
  const auto* layer_norm = n.node.layer.get_if<LayerNorm>();
  const auto* rms_norm = n.node.layer.get_if<RMSNorm>();
  if (layer_norm == nullptr && rms_norm == nullptr) base::unreachable();
  const Shape& normalized = layer_norm ? layer_norm->normalized_shape : rms_norm->normalized_shape;
  const IdArray& a = cx.ids_of(layer_norm ? layer_norm->input : rms_norm->input);

  const std::size_t axes = normalized.size();
  base::at(normalized, axes - 1);
  const std::size_t group = nd::size_of(std::span(normalized).first(axes - 1));
  const std::size_t joined = nd::size_of(normalized);
  if (a.ndim() < axes) base::index_out_of_bounds(axes, a.ndim());
  const std::size_t k = a.ndim() - axes;  // axes in front of the normalised ones
  const std::size_t outer = nd::size_of(std::span(a.shape()).first(k));
  if (a.size() != outer * group) does_not_fit("the input's vectors");

  // Regrouped row-major: group o holds a's elements o·g .. o·g + g - 1.
  std::vector<Id> joins;
  joins.reserve(outer);
  for (std::size_t o = 0; o < outer; ++o) {
    if (group == 1) {
      joins.push_back(a.data()[o]);
      continue;
    }
    std::vector<Id> members(a.data().begin() + static_cast<std::ptrdiff_t>(o * group),
                            a.data().begin() + static_cast<std::ptrdiff_t>((o + 1) * group));
    joins.push_back(cx.add(n, Concat{std::move(members), k, ActivationPrecision::Bf16}, joined));
  }

  std::vector<Id> norms;
  norms.reserve(outer);
  for (Id x : joins) {
    // Built in separate statements: a stop thrown while one arm of a
    // conditional expression builds its temporaries must unwind cleanly.
    std::optional<Layer> norm;
    if (layer_norm) {
      auto weight = flattened(layer_norm->weight, joined, "the weight");
      auto bias = flattened(layer_norm->bias, joined, "the bias");
      norm.emplace(LayerNorm{{joined}, std::move(weight), std::move(bias), layer_norm->epsilon, x});
    } else {
      auto weight = flattened(rms_norm->weight, joined, "the weight");
      norm.emplace(RMSNorm{{joined}, std::move(weight), rms_norm->epsilon, x});
    }
    norms.push_back(cx.add(n, std::move(*norm), joined));
  }
  if (group == 1) return arrange(std::move(norms), a.shape());

  std::vector<Id> pieces;
  pieces.reserve(outer * group);
  for (Id norm : norms)
    for (std::size_t i = 0; i < group; ++i) {
      const SliceIndex cut{SliceIndex::Slice{i * n.len, (i + 1) * n.len}};
      pieces.push_back(cx.add(n, Slice{norm, cut, 0, ActivationPrecision::Bf16}, n.len));
    }
  return arrange(std::move(pieces), a.shape());
}

}  // namespace quarn2_compiler_core::nnir::unweave
