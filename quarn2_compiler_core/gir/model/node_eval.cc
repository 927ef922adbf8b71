/*
 * Evaluates one GIR node in single precision for the reference inference. eval_node checks the
 * input count, and eval_layer dispatches on the layer variant. eval_node then applies the node's
 * clamp and checks the result's features against the declared ones. Most layers copy, slice or
 * join float vectors. MxV expands a stored matrix to standard layout and multiplies it in tiles of
 * eight rows, handing large products to the work pool. A Sum with an LSTM post-op reads and
 * replaces an entry of the shared cell-state map. Layers without a case here stop, naming the
 * layer type.
 */
#include "quarn2_compiler_core/gir/model/node_eval.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "base/overloaded.h"
#include "base/stop.h"
#include "quarn2_compiler_core/hw/instr/pointwise_eval.h"
#include "quarn2_compiler_core/parallel/ordered_map.h"

namespace quarn2_compiler_core::gir {

namespace {

using Vec = std::vector<float>;

// Moves the value out; a weight stops with the caller's message.
Vec take_activation(NodeValue&& v, std::string_view message) {
  if (!v.is_activation()) base::stop(std::string(message));
  return std::move(v).into_array().into_vec();
}

const ActivationOutputFeatures& activation_output(const Node& node, std::string_view message) {
  const ActivationOutputFeatures* a = node.output_features.activation();
  if (a == nullptr) base::stop(std::string(message));
  return *a;
}

// 16-bit elements per value of the node's output precision.
std::size_t element_width(const ActivationOutputFeatures& a) {
  // For example, Single gives 2, so a 32-element block holds 16 values.
  return a.kind == ActivationOutputFeatures::Kind::Single ? 2 : 1;
}

Vec cut(const Vec& x, std::size_t start, std::size_t end) {
  // Unlike an Input slice, an empty range stops here.
  base::assert_lt(start, end, "Slice end should be strictly greater than the slice start");
  base::assert_le(end, x.size(), "Slice out of range");
  return Vec(x.begin() + static_cast<std::ptrdiff_t>(start), x.begin() + static_cast<std::ptrdiff_t>(end));
}

std::optional<nd::Array<float>> recovered_bias(const Gir& gir, std::optional<GirBiasId> id) {
  if (!id) return std::nullopt;
  const auto it = gir.biases.id_to_bias.find(*id);
  // A bias id missing from the graph stops.
  if (it == gir.biases.id_to_bias.end()) base::stop("no entry found for key");
  return it->second.recover_bias();
}

nd::Array<float> pointwise(const Gir& gir, PointwiseOp op, Vec a, Vec b) {
  const auto& funcs = gir.activation_funcs.activation_funcs;
  // Activation function k is looked up by index with a bounds check and evaluated through its PAF
  // config.
  return hw::instr::eval_with_paf(
      op, [&](std::size_t k, float x) { return base::at(funcs, k).paf_config().eval(x); },
      nd::Array<float>::vector(std::move(a)), nd::Array<float>::vector(std::move(b)));
}

void add_into(Vec& acc, std::span<const float> x) {
  base::assert_eq(x.size(), acc.size(), "element-wise addition of arrays of different lengths");
  // Lengths must match exactly; sums are formed in index order.
  for (std::size_t i = 0; i < acc.size(); ++i) acc[i] = acc[i] + x[i];
}

// Rows of a product summed side by side: each keeps its own running sum, so
// their additions are independent chains the core overlaps, while every
// row still adds its products one column after the other.
constexpr std::size_t kTileRows = 8;
// A product of at most this many multiplications is computed on the calling
// thread; a larger one goes to the work pool in pieces of about this many.
constexpr std::size_t kProductsPerPiece = std::size_t{1} << 16;

// dots[t] + w[t][j] * x[j] for j = 0, 1, ... n - 1, in that order.
void add_products(const std::array<const float*, kTileRows>& w, const float* x, std::size_t n,
                  std::array<float, kTileRows>& dots) {
  // Columns are added in ascending order for every lane; the unrolling runs across rows, so it
  // does not change any row's order of additions.
  for (std::size_t j = 0; j < n; ++j) {
    const float xj = x[j];
#pragma GCC unroll 8
    for (std::size_t t = 0; t < kTileRows; ++t) dots[t] = dots[t] + w[t][j] * xj;
  }
}

// y[i] = bias[i] + (sum over j of w[i][j] * x[j], from +0.0 in column
// order) for rows [first, last). A row is read in runs of `run_cols`
// columns. The rows of one group of `group_rows` (a block row) have their
// runs at the same columns, run k of row i at run_at(i, k) and of row i + 1
// `row_stride` values further on. A group is read run by run, all its rows'
// run before the next, the order its values are stored in.
template <class RunAt>
void product_rows(std::size_t first, std::size_t last, std::size_t group_rows, std::size_t run_cols,
                  std::size_t row_stride, std::span<const float> x, std::span<const float> bias, std::span<float> y,
                  RunAt&& run_at) {
  std::vector<std::array<float, kTileRows>> dots;
  std::array<const float*, kTileRows> w{};
  for (std::size_t g = first; g < last;) {
    // The end of the group that holds g, capped at last; e.g. group_rows 4, g = 6, last = 10 gives
    // end 8.
    const std::size_t end = std::min(last, (g / group_rows + 1) * group_rows);
    // Rounded up, e.g. 10 rows need 2 tiles.
    const std::size_t tiles = (end - g + kTileRows - 1) / kTileRows;
    dots.assign(tiles, {});
    // Run k starts at column k * run_cols; the last run may be shorter.
    for (std::size_t c0 = 0, k = 0; c0 < x.size(); c0 += run_cols, ++k) {
      const std::size_t len = std::min(run_cols, x.size() - c0);
      for (std::size_t t = 0; t < tiles; ++t) {
        const std::size_t i = g + t * kTileRows, count = std::min(kTileRows, end - i);
        const float* row = run_at(i, k);
        // A short tile repeats its last row in the unused lanes.
        for (std::size_t u = 0; u < kTileRows; ++u) w[u] = row + std::min(u, count - 1) * row_stride;
        add_products(w, x.data() + c0, len, dots[t]);
      }
    }
    // Each row takes its bias plus its lane of its tile's running sums.
    for (std::size_t i = g; i < end; ++i) y[i] = bias[i] + dots[(i - g) / kTileRows][(i - g) % kTileRows];
    g = end;
  }
}

// product_rows over all n rows; a large product in pieces of rows on the
// work pool. A row's value does not depend on the piece it falls in.
template <class RunAt>
void product(std::size_t n, std::size_t group_rows, std::size_t run_cols, std::size_t row_stride, std::span<const float> x,
             std::span<const float> bias, std::span<float> y, RunAt&& run_at) {
  // Counting at least one column keeps an empty input from sending any number of rows to the pool.
  const std::size_t cols = std::max<std::size_t>(1, x.size());
  // For example, 256 x 256 = 65536 stays on the calling thread, while 257 rows go to the pool.
  if (n * cols <= kProductsPerPiece) {
    product_rows(0, n, group_rows, run_cols, row_stride, x, bias, y, run_at);
    return;
  }
  // Whole tiles, or whole groups when a group is no larger than a piece, so
  // that a piece reads whole block rows.
  std::size_t rows = std::max<std::size_t>(kTileRows, kProductsPerPiece / cols / kTileRows * kTileRows);
  // For example, 64 rows with groups of 48 gives pieces of 48.
  if (group_rows <= rows) rows = rows / group_rows * group_rows;
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < n; i += rows) starts.push_back(i);
  // Pieces write disjoint row ranges of y; the returned flag is not used.
  parallel::ordered_map(starts, [&](std::size_t start) {
    product_rows(start, std::min(n, start + rows), group_rows, run_cols, row_stride, x, bias, y, run_at);
    return true;
  });
}

Vec mxv(const layers::MxV& l, const Node& node, const Gir& gir, std::vector<NodeValue>& inputs) {
  // The row count comes from the node's declared output length.
  const std::size_t n = activation_output(node, "MxV should output an activation").num_elements;
  const Vec x = take_activation(std::move(inputs[0]), "MxV input should be an activation");
  // The weight matrix row by row: a stored matrix is read through its
  // blocks, never copied whole.
  nd::Array<float> dynamic;
  std::optional<weights::Weights> dense;
  std::size_t rows = 0, cols = 0;
  // A dynamic weight arrives as the second input, a rows x cols array.
  if (l.mode.dynamic_weight()) {
    if (!inputs[1].is_weight()) base::stop("MxV weight input should be a weight");
    dynamic = std::move(inputs[1]).into_array();
    rows = dynamic.len(0);
    cols = dynamic.len(1);
  } else {
    const auto it = gir.weights.id_to_weights.find(l.weights.id);
    if (it == gir.weights.id_to_weights.end()) base::stop("no entry found for key");
    const weights::Weights* stored = it->second.as_static();
    if (stored == nullptr) base::stop("Called unwrap_static on DynamicWeights");
    // The stored layout is expanded to a dense n x input-length matrix.
    dense = l.mode.expand_to_standard(*stored, {n, x.size()});
    rows = dense->output_size;
    cols = dense->input_size;
  }
  Vec b(n, 0.0f);
  if (auto rb = recovered_bias(gir, l.bias)) {
    // The bias may be longer than the output; only its first n values are used, and with no bias
    // the rows start at zero.
    base::assert_le(n, rb->size(), "the bias is shorter than the MxV output");
    std::copy_n(rb->data().begin(), n, b.begin());
  }
  base::assert_eq(rows, n, "MxV weight rows should match its output length");
  base::assert_eq(cols, x.size(), "MxV weight columns should match its input length");
  Vec y(n);
  if (dense) {
    // Row i's run k lies in block (i / bs, k), at the block's row i % bs.
    const std::size_t bs = dense->padded->block_size();
    base::check(bs != 0, "attempt to divide by zero");
    // Groups, runs and row stride are all one block. For example, with bs = 4, row 6's run 1 is
    // block (1, 1) at offset 2 * 4 = 8.
    product(n, bs, bs, bs, x, b, y, [&](std::size_t i, std::size_t k) {
      return dense->block(i / bs, k).get().data().data() + (i % bs) * bs;
    });
  } else {
    const float* w = dynamic.data().data();
    // Dynamic rows are contiguous: one group of all rows, one run of all columns, rows cols apart.
    // The max(1, ...) keeps the group and run sizes from being zero.
    product(n, std::max<std::size_t>(1, n), std::max<std::size_t>(1, cols), cols, x, b, y,
            [&](std::size_t i, std::size_t) { return w + i * cols; });
  }
  return y;
}

NodeValue eval_layer(const Node& node, const Gir& gir, std::size_t block_size, std::vector<NodeValue>& inputs,
                     CellStates& cell_states) {
  auto act = [&](std::size_t i, std::string_view message) { return take_activation(std::move(inputs[i]), message); };
  auto all_acts = [&](std::string_view message) {
    std::vector<Vec> out;
    for (std::size_t i = 0; i < inputs.size(); ++i) out.push_back(act(i, message));
    return out;
  };
  auto join = [](const std::vector<Vec>& parts) {
    // Joining nothing stops.
    base::check(!parts.empty(), "internal compiler error: nothing to concatenate");
    Vec out;
    for (const Vec& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  return std::visit(
      base::Overloaded{
          [&](const layers::MxV& l) { return NodeValue::activation(mxv(l, node, gir, inputs)); },
          [&](const layers::Pointwise& l) {
            Vec a = act(0, "Pointwise input should be an activation");
            Vec b = act(1, "Pointwise input should be an activation");
            return NodeValue::activation(pointwise(gir, l.op, std::move(a), std::move(b)));
          },
          [&](const layers::Cmp& l) {
            Vec a = act(0, "Cmp input should be an activation");
            Vec b = act(1, "Cmp input should be an activation");
            const Vec c = act(2, "Cmp input should be an activation");
            const Vec d = act(3, "Cmp input should be an activation");
            const nd::Array<float> r = pointwise(gir, l.op, std::move(a), std::move(b));
            base::assert_eq(c.size(), r.size(), "Cmp operands should have equal lengths");
            base::assert_eq(d.size(), r.size(), "Cmp operands should have equal lengths");
            Vec out(r.size());
            // -0.0 >= 0 holds; a NaN selects the fourth input.
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = r.data()[i] >= 0.0f ? c[i] : d[i];
            return NodeValue::activation(std::move(out));
          },
          [&](const layers::Slice& l) {
            const Vec x = act(0, "Slice input should be an activation");
            const ActivationOutputFeatures& f = activation_output(node, "Slice should output an activation");
            if (l.slice.is_slice()) return NodeValue::activation(cut(x, l.slice.start, l.slice.end));
            base::assert_lt(l.slice.index, x.size(), "Broadcast index out of range");
            // A broadcast fills exactly one block, i.e. block_size / width values.
            base::assert_eq(f.num_elements, block_size / element_width(f));
            return NodeValue::activation(Vec(f.num_elements, x[l.slice.index]));
          },
          [&](const layers::Concat& l) {
            const std::vector<Vec> xs = all_acts("Concat input should be an activation");
            std::vector<Vec> parts;
            // Inputs are paired with slices up to the shorter of the two lists.
            for (std::size_t i = 0; i < std::min(xs.size(), l.slices.size()); ++i)
              parts.push_back(cut(xs[i], l.slices[i].first, l.slices[i].second));
            return NodeValue::activation(join(parts));
          },
          [&](const layers::SubtractMean&) {
            Vec x = act(0, "SubtractMean input should be an activation");
            base::check(!x.empty(), "Input should not be empty");
            float sum = 0.0f;
            for (float v : x) sum = sum + v;
            // The mean is the in-order sum divided by the count, e.g. {1, 2, 3} becomes {-1, 0,
            // 1}.
            const float mean = sum / static_cast<float>(x.size());
            for (float& v : x) v = v - mean;
            return NodeValue::activation(std::move(x));
          },
          [&](const layers::Sum& l) {
            const std::vector<Vec> xs = all_acts("Sum input should be an activation");
            base::check(!xs.empty(), "internal compiler error: Sum should have at least one input");
            // The accumulator takes the first input's length; add_into stops if any input or the
            // bias differs.
            Vec acc(xs[0].size(), 0.0f);
            for (const Vec& x : xs) add_into(acc, x);
            if (auto b = recovered_bias(gir, l.bias)) add_into(acc, b->data());
            if (!l.lstm_post_op) return NodeValue::activation(std::move(acc));
            const LstmPostOp& op = *l.lstm_post_op;
            nd::Array<float> previous;
            if (op.reset_cell_state) {
              // Four gate values per hidden value, so the zero state has acc.size() / 4 entries.
              previous = nd::Array<float>::zeros({acc.size() / 4});
            } else {
              const nd::Array<float>* stored = cell_states.get(op.cell_state_id);
              if (stored == nullptr) base::stop("non-resetting lstm op should have an initial cell state");
              previous = *stored;
            }
            auto [h, c] = eval_lstm_post_op(op, nd::Array<float>::vector(std::move(acc)), std::move(previous));
            // The new cell state replaces the stored one for later nodes and later calls.
            cell_states.insert(op.cell_state_id, std::move(c));
            return NodeValue::activation(std::move(h));
          },
          [&](const layers::Noop&) { return NodeValue::activation(act(0, "Noop input should be an activation")); },
          [&](const layers::Constant& l) {
            base::check(!l.values.empty(), "Constant should not be empty");
            return NodeValue::activation(l.values);
          },
          [&](const layers::Zeros& l) { return NodeValue::activation(Vec(l.len, 0.0f)); },
          [&](const layers::WeightWrite& l) {
            const std::vector<Vec> xs = all_acts("WeightWrite inputs should be activations");
            base::check(!xs.empty(), "internal compiler error: WeightWrite should have inputs");
            const std::size_t len = xs[0].size(), k = xs.size();
            for (const Vec& x : xs) base::assert_eq(x.size(), len, "WeightWrite inputs should have one length");
            // Row-wise, each input becomes a row of a k x len matrix; otherwise each input is a
            // column of a len x k matrix. For example, inputs {1, 2} and {3, 4} give [[1, 2], [3,
            // 4]] or [[1, 3], [2, 4]].
            if (l.dynamic_weight_order == DynamicWeightOrder::RowWise)
              return NodeValue::weight(nd::Array<float>({k, len}, join(xs)));
            Vec m(len * k);
            for (std::size_t c = 0; c < k; ++c)
              for (std::size_t r = 0; r < len; ++r) m[r * k + c] = xs[c][r];
            return NodeValue::weight(nd::Array<float>({len, k}, std::move(m)));
          },
          [&](const layers::RepeatBlock&) {
            const Vec x = act(0, "RepeatBlock input should be an activation");
            const std::size_t n = activation_output(node, "RepeatBlock should output an activation").num_elements;
            base::check(!x.empty(), "internal compiler error: RepeatBlock of an empty input");
            Vec out(n);
            // Repeats cyclically, e.g. {a, b} with n = 5 gives a b a b a.
            for (std::size_t i = 0; i < n; ++i) out[i] = x[i % x.size()];
            return NodeValue::activation(std::move(out));
          },
          [&](const layers::BlockAlignedConcat&) {
            const std::vector<Vec> xs = all_acts("BlockAlignedConcat inputs should be activations");
            const std::size_t w =
                element_width(activation_output(node, "BlockAlignedConcat should output an activation"));
            // Every input but the last must fill whole blocks; e.g. with block 32 and width 2, 16
            // values make one block.
            if (xs.size() >= 2)
              for (std::size_t i = 0; i + 1 < xs.size(); ++i)
                base::check(block_size != 0 && (xs[i].size() * w) % block_size == 0,
                            "All but the last input of a BlockAlignedConcat must be multiples of a block");
            return NodeValue::activation(join(xs));
          },
          [&](const layers::BlockAlignedSlice& l) {
            const Vec x = act(0, "BlockAlignedSlice input should be an activation");
            const std::size_t w = element_width(activation_output(node, "BlockAlignedSlice should output an activation"));
            base::check(block_size != 0, "attempt to divide by zero");
            // The block count rounds up over elements, e.g. 20 Single values with block 32 give 40
            // / 32, rounded up to 2 blocks.
            const std::size_t blocks = (x.size() * w + block_size - 1) / block_size;
            base::assert_le(l.slice_blocks.end, blocks);
            std::size_t start = l.slice_blocks.start * block_size, end = l.slice_blocks.end * block_size;
            // Single values take two elements each, so element offsets are halved. For example,
            // blocks [1, 2) with block 32 cover elements 32 to 64, which are values 16 to 32, and
            // the end is capped at the input length.
            if (w == 2) {
              base::assert_eq(start % 2, std::size_t{0});
              base::assert_eq(end % 2, std::size_t{0});
              start /= 2;
              end /= 2;
            }
            end = std::min(end, x.size());
            base::assert_le(start, end, "Slice end should be greater than or equal to the slice start");
            return NodeValue::activation(Vec(x.begin() + static_cast<std::ptrdiff_t>(start),
                                             x.begin() + static_cast<std::ptrdiff_t>(end)));
          },
          [&](const layers::Output&) { return NodeValue::activation(join(all_acts("Output inputs should be activations"))); },
          [&](const layers::HalfToSingle&) {
            // In f32 a precision change leaves the values as they are.
            return NodeValue::activation(act(0, "HalfToSingle input should be an activation"));
          },
          [&](const layers::SingleToHalf&) {
            return NodeValue::activation(act(0, "SingleToHalf input should be an activation"));
          },
          [&](const auto&) -> NodeValue {
            base::stopf("{} nodes cannot be evaluated independently. They are handled in GirInference::eval",
                        node.layer.layer_type_name());
          },
      },
      node.layer.variant());
}

}  // namespace

NodeValue NodeValue::clamp(const NodeClamp& c) && {
  // A missing bound becomes an infinity, so it never limits a value.
  const float lo = c.min.value_or(-std::numeric_limits<float>::infinity());
  const float hi = c.max.value_or(std::numeric_limits<float>::infinity());
  if (is_weight_) {
    // A weight may only take a clamp with no bounds.
    const bool noop = lo == -std::numeric_limits<float>::infinity() && hi == std::numeric_limits<float>::infinity();
    if (!noop) base::stop("cannot clamp nodes that output a weight");
    return std::move(*this);
  }
  // A NaN fails both comparisons and passes through unchanged.
  for (float& v : value_.data_mut()) v = v < lo ? lo : (hi < v ? hi : v);
  return std::move(*this);
}

std::string NodeValue::debug() const {
  return fmt::format("{}({})", is_weight_ ? "Weight" : "Activation", value_.debug());
}

std::pair<nd::Array<float>, nd::Array<float>> eval_lstm_post_op(const LstmPostOp& op, nd::Array<float> gates,
                                                                nd::Array<float> previous) {
  // Gates are stored four per hidden value: input, forget, candidate and output at 4k to 4k + 3.
  base::assert_eq(gates.size() % 4, std::size_t{0});
  const std::size_t n = gates.size() / 4;
  base::assert_eq(n, previous.size());
  // A reset swaps in zeros only after the size check.
  if (op.reset_cell_state) previous = nd::Array<float>::zeros({n});
  const auto sigmoid = [](float v) { return 1.0f / (std::exp(-v) + 1.0f); };
  const auto g = gates.data();
  const auto p = previous.data();
  Vec h(n), c(n);
  for (std::size_t k = 0; k < n; ++k) {
    const float i = sigmoid(g[4 * k]), f = sigmoid(g[4 * k + 1]), cand = std::tanh(g[4 * k + 2]),
                o = sigmoid(g[4 * k + 3]);
    const float new_part = cand * i;
    const float kept = p[k] * f;
    // c = cand * i + prev * f, and h = tanh(c) * o. For example, gates {0, 0, 0.5, 0} with prev 0
    // give i = o = 0.5, c ≈ 0.231 and h ≈ 0.114.
    c[k] = new_part + kept;
    h[k] = std::tanh(c[k]) * o;
  }
  return {nd::Array<float>::vector(std::move(h)), nd::Array<float>::vector(std::move(c))};
}

NodeValue eval_node(const Node& node, const Gir& gir, const hw::config::HwConfig& config,
                    std::vector<NodeValue> inputs, CellStates& cell_states) {
  // One value is expected for each data input of the node.
  base::assert_eq(inputs.size(), node.data_input_ids().size(),
                  "Number of input activations should match the number of inputs to the node");
  NodeValue result = eval_layer(node, gir, config.block_size, inputs, cell_states).clamp(node.clamp);
  const std::string message = fmt::format("incorrect output features computed for layer {}", node.layer.layer_type_name());
  if (result.is_activation()) {
    const ActivationOutputFeatures* want = node.output_features.activation();
    // The kind is copied from the declared features (Half if none are declared), so this compares
    // the element count and the activation-versus-weight distinction.
    const ActivationOutputFeatures got{want ? want->kind : ActivationOutputFeatures::Kind::Half, result.array().size()};
    base::assert_eq(OutputFeatures(got), node.output_features, message);
  } else {
    // A weight result is checked by its two axis lengths.
    const WeightOutputFeatures got{{result.array().len(0), result.array().len(1)}};
    base::assert_eq(OutputFeatures(got), node.output_features, message);
  }
  return result;
}

}  // namespace quarn2_compiler_core::gir
