#include "quarn2_compiler_core/nnir/compile/check_hw_config_supports_layers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

namespace quarn2_compiler_core::nnir::check_hw_config_supports_layers {

namespace {

using hw::config::HwConfig;
using hw::config::HwFeature;
using hw::config::HwFeatures;
using tir::PointwiseOp;

bool has_feature(const HwConfig& config, const HwFeature& feature) {
  const auto& list = config.features.features;
  return std::find(list.begin(), list.end(), feature) != list.end();
}

std::string feature_set(const HwConfig& config) { return HwFeatures(config.features).display(); }

bool any_non_finite(std::span<const float> values) {
  return std::any_of(values.begin(), values.end(), [](float v) { return !std::isfinite(v); });
}

// One parameter of a layer, by the name its text shows.
struct Parameter {
  const char* name;
  std::span<const float> values;
};

// The parameters a layer keeps for itself: its weights and biases, a
// normalisation's scale and shift, a batch norm's statistics. The compiler
// stores them in the weight and bias stores or folds them into other
// layers' weights. Initial states are values, not parameters; so are the
// scalar factors and shift of a weighted sum (which the streaming transform
// makes of an elementwise operation with a constant), whose NaN or infinity
// reaches every element anyway.
std::vector<Parameter> own_parameters(const Layer& layer) {
  std::vector<Parameter> out;
  const auto add = [&](const char* name, std::span<const float> values) { out.push_back({name, values}); };
  const auto add_optional = [&](const char* name, const std::optional<Array>& a) {
    if (a) add(name, a->data());
  };
  std::visit(
      [&](const auto& l) {
        using K = std::decay_t<decltype(l)>;
        if constexpr (requires { l.weights_ih; }) {
          add("weights_ih", l.weights_ih->data());
          add("weights_hh", l.weights_hh->data());
          add_optional("bias_ih", l.bias_ih);
          add_optional("bias_hh", l.bias_hh);
        } else if constexpr (std::is_same_v<K, layers::BatchNorm>) {
          add("mean", l.mean.data());
          add("variance", l.variance.data());
          add("gamma", l.gamma.data());
          add("beta", l.beta.data());
        } else if constexpr (std::is_same_v<K, layers::LayerNorm> || std::is_same_v<K, layers::RMSNorm>) {
          add_optional("weight", l.weight);
          if constexpr (requires { l.bias; }) add_optional("bias", l.bias);
        } else if constexpr (requires { l.weight; }) {
          add("weight", l.weight->data());
          add_optional("bias", l.bias);
        }
      },
      layer.variant());
  return out;
}

// A NaN or an infinity in a stored weight or bias is not kept to its own
// output element: the matrix unit adds partial sums, and the compiler folds
// and fuses products, through products with blocks whose zeros times a NaN
// are NaN, so it could reach every element of a block.
base::Result<void> check_parameters(const Layer& layer) {
  for (const Parameter& p : own_parameters(layer))
    if (any_non_finite(p.values))
      return base::errorf("this layer's {} holds NaN or infinity: make every value finite", p.name);
  return {};
}

// Whether a layer only moves the values of its inputs about (a transpose, a
// change of shape, a broadcast, a slice, a concatenation): over constants
// its value is a constant too, which the compiler computes.
bool moves_values(const Layer& layer) {
  return layer.is<layers::Transpose>() || layer.is<layers::Reshape>() || layer.is<layers::Squeeze>() ||
         layer.is<layers::Unsqueeze>() || layer.is<layers::Broadcast>() || layer.is<layers::Slice>() ||
         layer.is<layers::Concat>();
}

// The constants a node's value is made of, when it depends on constants
// only through layers that move values; nothing when it depends on anything
// else. `sliced` tells whether a slice may leave some of their elements out.
std::optional<std::vector<const layers::Constant*>> constant_sources(const NNIR::Graph& g, Id id, bool& sliced) {
  std::vector<const layers::Constant*> out;
  std::vector<Id> stack{id};
  std::vector<bool> seen(g.size(), false);
  while (!stack.empty()) {
    const Id at = stack.back();
    stack.pop_back();
    if (seen[at.index]) continue;
    seen[at.index] = true;
    const Layer& layer = g[at].layer;
    if (const auto* c = layer.get_if<layers::Constant>()) {
      out.push_back(c);
      continue;
    }
    if (!moves_values(layer)) return std::nullopt;
    sliced = sliced || layer.is<layers::Slice>();
    for (const Id in : layer.input_ids()) stack.push_back(in);
  }
  return out;
}

// The input position of a broadcast: axes of length 1 read position 0, the
// leading axes the broadcast added are dropped.
nd::Index broadcast_source(const nd::Index& index, const Shape& from) {
  const std::size_t lead = index.size() - from.size();
  nd::Index out(from.size());
  for (std::size_t ax = 0; ax < from.size(); ++ax) out[ax] = from[ax] == 1 ? 0 : index[lead + ax];
  return out;
}

// The same element counted in row-major order over another shape.
nd::Index reshaped(const nd::Index& index, const Shape& from, const Shape& to) {
  std::size_t flat = 0;
  const std::vector<std::size_t> strides = nd::strides_of(from);
  for (std::size_t ax = 0; ax < index.size(); ++ax) flat += index[ax] * strides[ax];
  nd::Index out(to.size());
  for (std::size_t ax = to.size(); ax-- > 0;) {
    out[ax] = to[ax] == 0 ? 0 : flat % to[ax];
    flat = to[ax] == 0 ? 0 : flat / to[ax];
  }
  return out;
}

// Element `index` of a node whose value `constant_sources` found made of
// constants: followed back through the layers to the constant it comes from.
float constant_element(const NNIR::Graph& g, Id id, nd::Index index) {
  for (;;) {
    const Node& node = g[id];
    if (const auto* c = node.layer.get_if<layers::Constant>())
      return c->data.at(broadcast_source(index, c->data.shape()));
    if (const auto* t = node.layer.get_if<layers::Transpose>()) {
      std::swap(index[t->dim_0], index[t->dim_1]);
      id = t->input;
    } else if (const auto* b = node.layer.get_if<layers::Broadcast>()) {
      index = broadcast_source(index, g[b->input].dim);
      id = b->input;
    } else if (const auto* s = node.layer.get_if<layers::Slice>()) {
      if (const auto* one = std::get_if<SliceIndex::Index>(&s->slice.value)) {
        index[s->axis] = one->ix;
      } else {
        index[s->axis] += std::get<SliceIndex::Slice>(s->slice.value).begin;
      }
      id = s->input;
    } else if (const auto* c = node.layer.get_if<layers::Concat>()) {
      std::size_t k = 0;
      while (index[c->dimension] >= g[c->inputs[k]].dim[c->dimension])
        index[c->dimension] -= g[c->inputs[k++]].dim[c->dimension];
      id = c->inputs[k];
    } else {
      // A change of shape: reshape, squeeze, unsqueeze.
      const Id in = node.layer.input_ids()[0];
      index = reshaped(index, node.dim, g[in].dim);
      id = in;
    }
  }
}

// A matrix product whose operand is a constant (once the compiler has
// computed it) keeps that constant as its weights.
base::Result<void> check_constant_operands(const NNIR& network, std::span<const Id> operands) {
  const NNIR::Graph& g = network.graph;
  for (const Id in : operands) {
    bool sliced = false;
    const auto sources = constant_sources(g, in, sliced);
    if (!sources || std::none_of(sources->begin(), sources->end(),
                                 [](const layers::Constant* c) { return any_non_finite(c->data.data()); }))
      continue;
    // A slice may have left the NaN or the infinity out.
    bool bad = !sliced;
    const Shape& dim = g[in].dim;
    const Shape flat{nd::size_of(dim)};
    for (std::size_t k = 0; !bad && k < flat[0]; ++k)
      bad = !std::isfinite(constant_element(g, in, reshaped(nd::Index{k}, flat, dim)));
    if (bad) return base::error("this layer's constant operand holds NaN or infinity: make every value finite");
  }
  return {};
}

base::Result<void> check_layer(const Layer& layer, const HwConfig& config) {
  if (layer.weight_precision() == WeightPrecision::E4M3 && !has_feature(config, HwFeature::fp8()))
    return base::errorf("FP8 weights (E4M3) not supported on {}", config.display());

  if (layer.is<layers::DynamicLinear>()) {
    if (!has_feature(config, HwFeature::dyn_weights()))
      return base::errorf(
          "model uses dynamic weights (DynamicLinear layer) but the target hardware does not support them (missing "
          "dynweights feature); HwConfig features: {}",
          feature_set(config));
  } else if (const auto* pool = layer.get_if<layers::MaxPool1d>()) {
    if (!has_feature(config, HwFeature::pw()))
      return base::errorf("MaxPool1d layer (lowers to pointwise Max) not supported on {}", config.display());
    return hw_config_supports_pointwise_op(config, PointwiseOp::max(pool->activation_precision));
  } else if (const auto* pw = layer.get_if<layers::Pointwise>()) {
    if (!has_feature(config, HwFeature::pw()))
      return base::errorf("Pointwise layer (op {}) not supported on {}", pw->op.debug(), config.display());
    return hw_config_supports_pointwise_op(config, pw->op);
  } else if (const auto* where = layer.get_if<layers::WhereCmp>()) {
    // The comparison and the select both run on the pointwise unit.
    if (!has_feature(config, HwFeature::pw()))
      return base::errorf("WhereCmp layer (lowers to a pointwise compare and select) not supported on {}",
                          config.display());
    return hw_config_supports_pointwise_op(config, where->op);
  } else if (layer.is<layers::LayerNorm>() || layer.is<layers::RMSNorm>()) {
    if (!has_feature(config, HwFeature::pw()))
      return base::errorf("{} layer (lowers to pointwise products and a reciprocal square root) not supported on {}",
                          layer.kind_name(), config.display());
  } else if (const auto* bn = layer.get_if<layers::BatchNorm>()) {
    QTRY(hw_config_supports_pointwise_op(config, PointwiseOp::mul(bn->activation_precision)));
    return hw_config_supports_pointwise_op(config, PointwiseOp::add(bn->activation_precision));
  }
  return {};
}

// Visits the nodes in index order, a Scan's body in full at the Scan node,
// and stops at the first node `check` refuses.
template <class Check>
std::expected<void, UnsupportedLayer> first_refused(const NNIR& network, const Check& check) {
  for (auto [id, node] : network.graph.iter()) {
    const Layer& layer = node.layer;
    base::Result<void> r = check(network, layer);
    if (r) {
      if (const auto* scan = layer.get_if<layers::Scan>()) {
        auto body = first_refused(*scan->body, check);
        if (!body) {
          const Node& failed = scan->body->graph[body.error().node];
          r = std::unexpected(std::move(body.error().report)
                                  .context(fmt::format("failed inside Scan at node {} : {}",
                                                       body.error().node.display(), failed.display())));
        }
      }
    }
    if (!r) return std::unexpected(UnsupportedLayer{std::move(r).error(), id});
  }
  return {};
}

}  // namespace

base::Result<void> hw_config_supports_pointwise_op(const HwConfig& hw_config, PointwiseOp op) {
  if (op.activation_precision() == ActivationPrecision::F32 && !has_feature(hw_config, HwFeature::fp32pw()))
    return base::errorf("HwConfig doesn't support pointwise {} in fp32 precision, HwConfig::features: {}", op.name(),
                        feature_set(hw_config));
  return {};
}

std::expected<void, UnsupportedLayer> check_finite_parameters_impl(const NNIR& network) {
  return first_refused(network, [](const NNIR& net, const Layer& layer) -> base::Result<void> {
    QTRY(check_parameters(layer));
    if (const auto* mm = layer.get_if<layers::MatMul>()) return check_constant_operands(net, mm->inputs);
    if (const auto* mxv = layer.get_if<layers::MxV>()) return check_constant_operands(net, mxv->inputs);
    return {};
  });
}

std::expected<void, UnsupportedLayer> check_hw_config_supports_layers_impl(const NNIR& network,
                                                                           const HwConfig& hw_config) {
  return first_refused(network, [&](const NNIR&, const Layer& layer) { return check_layer(layer, hw_config); });
}

}  // namespace quarn2_compiler_core::nnir::check_hw_config_supports_layers
