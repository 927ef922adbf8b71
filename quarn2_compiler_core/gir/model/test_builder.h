// Test-only helpers: a small builder of GIR fixtures and the meaning check
// of rewrites (the reference inference runs the graph before and after on
// the same random inputs over several timesteps).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/gir/model/inference.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir::test_support {

using AF = ActivationOutputFeatures;

class GirFixture {
 public:
  explicit GirFixture(std::size_t block_size = 4) : block_size_(block_size) {}

  std::size_t block_size() const { return block_size_; }
  hw::config::HwConfig config() const { return hw::config::HwConfig::ip_core(4, block_size_); }

  // A model input of n values, read whole.
  Id input(std::size_t n, AF::Kind kind = AF::Kind::Half) {
    const std::size_t index = gir.inputs_metadata.size();
    program::IOMetadata meta;
    meta.shape = {n};
    meta.precision = kind == AF::Kind::Single ? precision::ActivationPrecision::F32 : precision::ActivationPrecision::Bf16;
    gir.inputs_metadata.push_back(meta);
    const Id id = add(layers::Input{SliceOrBroadcast::slice(0, n), index, act()}, AF{kind, n});
    gir.graph.inputs.insert(id);
    return id;
  }

  Id add(Layer layer, OutputFeatures features, NodeClamp clamp = {}) {
    return gir.graph.add_node(Node{std::move(layer), clamp, std::move(features), GirCore::unallocated(), {}});
  }
  // An activation of n Half values.
  Id add(Layer layer, std::size_t n, NodeClamp clamp = {}) { return add(std::move(layer), AF::half(n), clamp); }

  // The model output of the given nodes, joined; `n` values in all.
  Id output(std::vector<Id> inputs, std::size_t n) {
    const std::size_t index = gir.outputs_metadata.size();
    program::IOMetadata meta;
    meta.shape = {n};
    gir.outputs_metadata.push_back(meta);
    const Id id = add(layers::Output{index, std::move(inputs)}, AF::half(n));
    gir.graph.outputs.insert(id);
    return id;
  }

  GirWeightInfo weight(const nd::Array<float>& m, precision::WeightPrecision p = precision::WeightPrecision::Bf16) {
    return {gir.weights.find_or_add_weight(weights::Weights::from_array(m, block_size_, p))};
  }
  GirBiasId bias(std::vector<float> values) {
    return gir.biases.find_or_add_bias(
        weights::Bias::split_and_pad(nd::Array<float>::vector(std::move(values)), block_size_));
  }
  // A dense MxV with a weight of its own.
  Id mxv(Id x, const nd::Array<float>& m, std::optional<GirBiasId> b = {}) {
    return add(layers::MxV{mxv::MxVMode::standard_buffer_only(x), weight(m), b, act()}, m.len(0));
  }

  // A WeightWrite of `rows` (activations of one length) into a dynamic
  // weight slot of its own: one output per row when row-wise, one input per
  // row when column-wise.
  Id weight_write(std::vector<Id> rows, DynamicWeightOrder order) {
    const std::size_t len = gir.graph[rows.front()].output_features.unwrap_activation().num_elements;
    const bool row_wise = order == DynamicWeightOrder::RowWise;
    const std::size_t outputs = row_wise ? rows.size() : len, inputs = row_wise ? len : rows.size();
    const GirWeightId slot = gir.weights.next_id();
    gir.weights.id_to_weights.emplace(slot, weights::WeightSlot::dynamic_weights({block_size_, inputs, outputs, order}));
    return add(layers::WeightWrite{std::move(rows), {slot}, order}, WeightOutputFeatures{{outputs, inputs}});
  }

  GirActivationId act() { return GirActivationId{next_act_++}; }

  Gir gir;

 private:
  std::size_t block_size_;
  std::uint64_t next_act_ = 0;
};

// Values in [-2, 2) from a fixed seed.
class RandomValues {
 public:
  explicit RandomValues(std::uint32_t seed = 20261216) : rng_(seed) {}
  float next() { return static_cast<float>(static_cast<double>(rng_() % 4096) / 1024.0 - 2.0); }
  std::vector<float> vector(std::size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = next();
    return v;
  }
  nd::Array<float> matrix(std::size_t rows, std::size_t cols) { return nd::Array<float>({rows, cols}, vector(rows * cols)); }

 private:
  std::mt19937 rng_;
};

// One line per node, for comparing whole graphs in tests: its display, what
// a model input reads, its input indices, its features and its clamp when
// it has one ("PW Add 0 2 a8h [-1, 1]").
inline std::vector<std::string> describe(const Gir& g) {
  std::vector<std::string> out;
  for (const Node& n : g.graph.nodes) {
    std::string line(n.display());
    if (const auto* in = n.layer.get_if<layers::Input>()) line += " " + in->slice.debug();
    for (Id i : n.input_ids()) line += fmt::format(" {}", i.index);
    line += " " + n.output_features.display();
    if (!n.clamp.is_noop())
      line += fmt::format(" [{}, {}]", n.clamp.min ? fmt::format("{}", *n.clamp.min) : "-",
                          n.clamp.max ? fmt::format("{}", *n.clamp.max) : "-");
    out.push_back(std::move(line));
  }
  return out;
}

// Runs both graphs with the reference inference on the same random inputs
// for `steps` timesteps; outputs must agree within f32 rounding.
inline void expect_same_meaning(const Gir& before, const Gir& after, const hw::config::HwConfig& config,
                                std::size_t steps = 4, float tolerance = 1e-5f) {
  GirInference want(before, config);
  GirInference got(after, config);
  RandomValues values;
  for (std::size_t step = 0; step < steps; ++step) {
    std::vector<nd::Array<float>> inputs;
    for (const auto& m : before.inputs_metadata) inputs.push_back(nd::Array<float>::vector(values.vector(m.num_elements())));
    const auto w = want.eval_flat(inputs);
    const auto g = got.eval_flat(inputs);
    ASSERT_EQ(g.size(), w.size());
    for (std::size_t o = 0; o < w.size(); ++o) {
      ASSERT_EQ(g[o].size(), w[o].size()) << "output " << o;
      for (std::size_t i = 0; i < w[o].size(); ++i) {
        const float a = w[o].data()[i], b = g[o].data()[i];
        if (std::isnan(a) && std::isnan(b)) continue;
        EXPECT_NEAR(b, a, tolerance * (1.0f + std::abs(a)))
            << "timestep " << step << ", output " << o << ", element " << i;
      }
    }
  }
}

}  // namespace quarn2_compiler_core::gir::test_support
