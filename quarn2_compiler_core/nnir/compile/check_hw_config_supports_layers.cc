#include "quarn2_compiler_core/nnir/compile/check_hw_config_supports_layers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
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

bool any_non_finite(const Array& a) {
  return std::any_of(a.data().begin(), a.data().end(), [](float v) { return !std::isfinite(v); });
}

// The weight arrays a layer stores in its own weight format.
std::vector<const Array*> own_weights(const Layer& layer) {
  return std::visit(
      [](const auto& l) -> std::vector<const Array*> {
        using K = std::decay_t<decltype(l)>;
        if constexpr (requires { l.weights_ih; }) {
          return {&*l.weights_ih, &*l.weights_hh};
        } else if constexpr (requires { l.weight; } && !std::is_same_v<K, layers::RMSNorm> &&
                             !std::is_same_v<K, layers::LayerNorm>) {
          return {&*l.weight};
        } else {
          return {};
        }
      },
      layer.variant());
}

base::Result<void> check_layer(const Layer& layer, const HwConfig& config) {
  if (layer.weight_precision() == WeightPrecision::E4M3) {
    if (!has_feature(config, HwFeature::fp8()))
      return base::errorf("FP8 weights (E4M3) not supported on {}", config.display());
    // E4M3 codes no infinity, and the weight store's NaN code is not read.
    for (const Array* w : own_weights(layer))
      if (any_non_finite(*w))
        return base::error(
            "FP8 weights (E4M3) hold finite values only, but this layer's weights hold NaN or infinity: make them "
            "finite or store them in bf16");
  }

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
  } else if (const auto* scan = layer.get_if<layers::Scan>()) {
    auto body = check_hw_config_supports_layers_impl(*scan->body, config);
    if (!body) {
      const Node& failed = scan->body->graph[body.error().node];
      return std::unexpected(std::move(body.error().report)
                                 .context(fmt::format("failed inside Scan at node {} : {}", body.error().node.display(),
                                                      failed.display())));
    }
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

std::expected<void, UnsupportedLayer> check_hw_config_supports_layers_impl(const NNIR& network,
                                                                           const HwConfig& hw_config) {
  for (auto [id, node] : network.graph.iter()) {
    base::Result<void> r = check_layer(node.layer, hw_config);
    if (!r) return std::unexpected(UnsupportedLayer{std::move(r).error(), id});
  }
  return {};
}

}  // namespace quarn2_compiler_core::nnir::check_hw_config_supports_layers
