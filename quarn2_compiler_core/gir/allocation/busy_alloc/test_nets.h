// Handled GIRs of two familiar network shapes for the busy allocator's tests
// and benchmark, built directly in the form the allocator receives: a
// multi-layer perceptron whose products read column bands of the previous
// layer and add up in a Sum, and a recurrent LSTM layer whose gate products
// read bands of the input and of the previous hidden state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "quarn2_compiler_core/gir/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir::allocation::busy_alloc::test_nets {

struct Net {
  Gir gir;
  hw::config::HwConfig config;
};

class NetBuilder {
 public:
  NetBuilder(std::size_t cores, std::size_t block_size) : block_size_(block_size) {
    net_.config = hw::config::HwConfig::ip_core(cores, block_size);
  }

  Id add(Layer layer, std::size_t n, GirCore core = GirCore::unallocated()) {
    return net_.gir.graph.add_node(Node{std::move(layer), {}, ActivationOutputFeatures::half(n), core, {}});
  }
  GirActivationId act() { return GirActivationId{next_act_++}; }

  Id input(std::size_t n) {
    program::IOMetadata meta;
    meta.shape = {n};
    const std::size_t index = net_.gir.inputs_metadata.size();
    net_.gir.inputs_metadata.push_back(meta);
    const Id id = add(layers::Input{SliceOrBroadcast::slice(0, n), index, act()}, n, GirCore::input());
    net_.gir.graph.inputs.insert(id);
    return id;
  }
  void output(Id x, std::size_t n) {
    program::IOMetadata meta;
    meta.shape = {n};
    const std::size_t index = net_.gir.outputs_metadata.size();
    net_.gir.outputs_metadata.push_back(meta);
    net_.gir.graph.outputs.insert(add(layers::Output{index, {x}}, n, GirCore::unneeded()));
  }

  // Nodes without an activation of their own (views, state, outputs) run on
  // no core: they are Unneeded, as the lowering makes them.
  // Products of a rows x n matrix with `parts` column bands of x (n
  // elements, whole blocks per band).
  std::vector<Id> banded_products(Id x, std::size_t n, std::size_t rows, std::size_t parts) {
    const std::size_t blocks = n / block_size_;
    std::vector<Id> products;
    for (std::size_t p = 0; p < parts; ++p) {
      const std::size_t start = blocks * p / parts, end = blocks * (p + 1) / parts;
      const std::size_t width = (end - start) * block_size_;
      const Id band = parts == 1 ? x : add(layers::BlockAlignedSlice{x, {start, end}}, width, GirCore::unneeded());
      const weights::GirWeightId w = net_.gir.weights.find_or_add_weight(
          weights::Weights::from_array(matrix(rows, width), block_size_, precision::WeightPrecision::Bf16));
      products.push_back(add(layers::MxV{mxv::MxVMode::standard_buffer_only(band), {w}, {}, act()}, rows));
    }
    return products;
  }

  nd::Array<float> matrix(std::size_t rows, std::size_t cols) {
    std::vector<float> v(rows * cols);
    const float scale = 1.0f / static_cast<float>(cols);
    for (float& e : v) e = static_cast<float>(static_cast<int>(rng_() % 2001) - 1000) * 0.001f * scale;
    return nd::Array<float>({rows, cols}, std::move(v));
  }

  Net net_;

 private:
  std::size_t block_size_;
  std::uint64_t next_act_ = 0;
  std::mt19937 rng_{20261216};
};

// Input of `in` elements, then one layer per width: `parts` banded products,
// their Sum and a pointwise maximum.
inline Net mlp(std::size_t in, const std::vector<std::size_t>& widths, std::size_t block_size, std::size_t parts,
               std::size_t cores = 6) {
  NetBuilder b(cores, block_size);
  Id x = b.input(in);
  std::size_t n = in;
  for (std::size_t w : widths) {
    const Id s = b.add(layers::Sum{b.banded_products(x, n, w, parts), b.act(), {}, {}}, w);
    x = b.add(layers::Pointwise{{s, s}, PointwiseOp::Max, b.act()}, w);
    n = w;
  }
  b.output(x, n);
  return std::move(b.net_);
}

// One LSTM layer of `hidden` units over an input of `in` elements; the gate
// products read bands of `band` elements. With `extra_post_compute` the
// hidden state also passes a pointwise operation into a second state.
inline Net lstm(std::size_t in, std::size_t hidden, std::size_t block_size, bool extra_post_compute = true,
                std::size_t band = 0, std::size_t cores = 6) {
  NetBuilder b(cores, block_size);
  if (band == 0) band = block_size;
  const Id x = b.input(in);
  const GirStatefulTensorTag tag{0};
  const Id prev = b.add(layers::PreviousTimestep{1, tag}, hidden, GirCore::unneeded());
  std::vector<Id> products = b.banded_products(x, in, 4 * hidden, in / band);
  for (Id p : b.banded_products(prev, hidden, 4 * hidden, hidden / band)) products.push_back(p);
  const Id s = b.add(layers::Sum{products, b.act(), {}, LstmPostOp{{0}, false}}, hidden);
  b.add(layers::TimestepSink{s, tag, {InitialValues(ActivationInitialValues::zeros(hidden))}}, hidden,
        GirCore::unneeded());
  if (extra_post_compute) {
    const GirStatefulTensorTag second{1};
    const Id p = b.add(layers::Pointwise{{s, s}, PointwiseOp::Max, b.act()}, hidden);
    b.add(layers::TimestepSink{p, second, {InitialValues(ActivationInitialValues::zeros(hidden))}}, hidden,
          GirCore::unneeded());
  }
  b.output(s, hidden);
  return std::move(b.net_);
}

}  // namespace quarn2_compiler_core::gir::allocation::busy_alloc::test_nets
