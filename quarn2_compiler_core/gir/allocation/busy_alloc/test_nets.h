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

#include "quarn2_compiler_core/gir/model/gir.h"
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

  // Nodes without an activation of their own (views, state, outputs) run on
  // no core: they are Unneeded, as the lowering makes them.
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

// Cuts x (n elements, whole blocks) into `parts` block-aligned bands.
inline std::vector<std::pair<Id, std::size_t>> bands_of(NetBuilder& b, Id x, std::size_t n, std::size_t block_size,
                                                         std::size_t parts) {
  if (parts == 1) return {{x, n}};
  const std::size_t blocks = n / block_size;
  std::vector<std::pair<Id, std::size_t>> out;
  for (std::size_t p = 0; p < parts; ++p) {
    const std::size_t start = blocks * p / parts, end = blocks * (p + 1) / parts;
    const std::size_t width = (end - start) * block_size;
    out.emplace_back(b.add(layers::BlockAlignedSlice{x, {start, end}}, width, GirCore::unneeded()), width);
  }
  return out;
}

// Input of `in` elements cut into `parts` bands, then one layer per width,
// each cut into `parts` row bands: a band's products (one per band of the
// layer's input) add up in a Sum followed by a pointwise maximum, and the
// bands feed the next layer as they are. The output joins the last bands.
inline Net mlp(std::size_t in, const std::vector<std::size_t>& widths, std::size_t block_size, std::size_t parts,
               std::size_t cores = 6) {
  NetBuilder b(cores, block_size);
  std::vector<std::pair<Id, std::size_t>> pieces = bands_of(b, b.input(in), in, block_size, parts);
  std::size_t n = in;
  for (std::size_t w : widths) {
    std::vector<std::pair<Id, std::size_t>> next;
    const std::size_t blocks = w / block_size;
    for (std::size_t j = 0; j < parts; ++j) {
      const std::size_t rows = (blocks * (j + 1) / parts - blocks * j / parts) * block_size;
      std::vector<Id> products;
      for (const auto& [piece, width] : pieces) {
        const weights::GirWeightId wid = b.net_.gir.weights.find_or_add_weight(
            weights::Weights::from_array(b.matrix(rows, width), block_size, precision::WeightPrecision::Bf16));
        products.push_back(b.add(layers::MxV{mxv::MxVMode::standard_buffer_only(piece), {wid}, {}, b.act()}, rows));
      }
      const Id s = b.add(layers::Sum{std::move(products), b.act(), {}, {}}, rows);
      next.emplace_back(b.add(layers::Pointwise{{s, s}, PointwiseOp::Max, b.act()}, rows), rows);
    }
    pieces = std::move(next);
    n = w;
  }
  std::vector<Id> outs;
  for (const auto& [piece, width] : pieces) outs.push_back(piece);
  program::IOMetadata meta;
  meta.shape = {n};
  b.net_.gir.outputs_metadata.push_back(meta);
  b.net_.gir.graph.outputs.insert(b.add(layers::Output{0, std::move(outs)}, n, GirCore::unneeded()));
  return std::move(b.net_);
}

// An LSTM layer of `hidden` units over an input of `in` elements, cut into
// `cells` independent cells (each with its own state and cell state) whose
// gate products read bands of `band` input elements and the hidden state of
// every cell from the previous inference. With `extra_post_compute` the
// first cell's hidden state also passes a pointwise operation into a second
// state.
inline Net lstm(std::size_t in, std::size_t hidden, std::size_t block_size, bool extra_post_compute = true,
                std::size_t cells = 1, std::size_t band = 0, std::size_t cores = 6) {
  NetBuilder b(cores, block_size);
  if (band == 0) band = block_size;
  const std::size_t units = hidden / cells;
  const std::vector<std::pair<Id, std::size_t>> inputs = bands_of(b, b.input(in), in, block_size, in / band);
  std::vector<Id> prev;
  for (std::size_t j = 0; j < cells; ++j)
    prev.push_back(b.add(layers::PreviousTimestep{1, GirStatefulTensorTag{j}}, units, GirCore::unneeded()));
  std::vector<Id> hs;
  for (std::size_t j = 0; j < cells; ++j) {
    std::vector<Id> products;
    const auto product = [&](Id x, std::size_t width) {
      const weights::GirWeightId wid = b.net_.gir.weights.find_or_add_weight(
          weights::Weights::from_array(b.matrix(4 * units, width), block_size, precision::WeightPrecision::Bf16));
      products.push_back(b.add(layers::MxV{mxv::MxVMode::standard_buffer_only(x), {wid}, {}, b.act()}, 4 * units));
    };
    for (const auto& [x, width] : inputs) product(x, width);
    for (Id p : prev) product(p, units);
    const Id s = b.add(layers::Sum{std::move(products), b.act(), {}, LstmPostOp{{j}, false}}, units);
    b.add(layers::TimestepSink{s, GirStatefulTensorTag{j}, {InitialValues(ActivationInitialValues::zeros(units))}},
          units, GirCore::unneeded());
    hs.push_back(s);
  }
  if (extra_post_compute) {
    const Id p = b.add(layers::Pointwise{{hs[0], hs[0]}, PointwiseOp::Max, b.act()}, units);
    b.add(layers::TimestepSink{p, GirStatefulTensorTag{cells}, {InitialValues(ActivationInitialValues::zeros(units))}},
          units, GirCore::unneeded());
  }
  program::IOMetadata meta;
  meta.shape = {hidden};
  b.net_.gir.outputs_metadata.push_back(meta);
  b.net_.gir.graph.outputs.insert(b.add(layers::Output{0, std::move(hs)}, hidden, GirCore::unneeded()));
  return std::move(b.net_);
}

}  // namespace quarn2_compiler_core::gir::allocation::busy_alloc::test_nets
