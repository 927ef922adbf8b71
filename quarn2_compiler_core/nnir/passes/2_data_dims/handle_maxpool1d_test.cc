/*
 * Checks the MaxPool1d lowering by building small networks, running handle_maxpool1d and then
 * checking the rewritten graph three ways: by counting node kinds, by checking that each new node
 * keeps the pool's name, meta and precision, and by running it through a small interpreter and
 * comparing the result with a direct definition of max pooling. One test pins the exact node list
 * for a padded case. The last test covers a graph with no pool and a zero kernel, which must stop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace layers;

// Evaluates the kinds the lowering produces, checking every node's shape.
Array evaluate(const NNIR& net, const Array& x) {
  // Values are keyed by node index, and inputs are read with `at`, so the graph's iteration order
  // must visit every input before its users or the lookup throws.
  std::map<std::size_t, Array> values;
  Array last;
  // The value of the last node visited is returned as the network's result.
  for (auto [id, node] : net.graph.iter()) {
    auto in = [&](std::size_t k) { return values.at(node.input_ids()[k].index); };
    const Layer& l = node.layer;
    Array v;
    if (l.is<Input>()) {
      v = x;
    } else if (const auto* c = l.get_if<Constant>()) {
      v = c->data.broadcast_to(c->expanded_dim);
    } else if (const auto* c = l.get_if<Concat>()) {
      std::vector<Array> parts;
      for (std::size_t k = 0; k < c->inputs.size(); ++k) parts.push_back(in(k));
      v = Array::concat(c->dimension, parts);
    } else if (const auto* s = l.get_if<Slice>()) {
      // An Index slice keeps the axis with length 1, so it is evaluated as the range [ix, ix + 1).
      if (const auto* r = std::get_if<SliceIndex::Slice>(&s->slice.value))
        v = in(0).slice_axis(s->axis, r->begin, r->end);
      else
        v = in(0).slice_axis(s->axis, std::get<SliceIndex::Index>(s->slice.value).ix,
                             std::get<SliceIndex::Index>(s->slice.value).ix + 1);
    } else if (l.is<Reshape>() || l.is<Squeeze>()) {
      // Reshape and Squeeze only change the shape of row-major data, so both are evaluated as a
      // reshape to the node's own dim.
      v = in(0).reshape(node.dim);
    } else if (l.is<Pointwise>()) {
      // Every Pointwise is evaluated as max, because the lowering emits no other op.
      v = in(0).zip(in(1), [](float a, float b) { return std::max(a, b); });
    } else if (l.is<Output>()) {
      v = in(0);
    } else {
      ADD_FAILURE() << "unexpected node " << node.display();
    }
    // Compares the computed shape with each node's declared dim, so a wrong shape is caught at the
    // node that has it.
    EXPECT_EQ(v.shape(), node.dim) << node.display();
    values[id.index] = v;
    last = v;
  }
  return last;
}

// The definition: out[..., i] = max over j of in[..., i*s + j*d].
Array max_pool(const Array& x, std::size_t k, std::size_t s, std::size_t d) {
  // For example, len 7, k 3, d 2, s 1 gives (7 - 4 - 1) / 1 + 1 = 3 windows.
  const std::size_t len = x.shape().back(), windows = (len - (k - 1) * d - 1) / s + 1;
  Shape out_shape = x.shape();
  out_shape.back() = windows;
  return Array::from_fn(out_shape, [&](const nd::Index& i) {
    nd::Index at = i;
    // Starting from -INFINITY lets the first tap always win.
    float m = -INFINITY;
    for (std::size_t j = 0; j < k; ++j) {
      at.back() = i.back() * s + j * d;
      m = std::max(m, x.at(at));
    }
    return m;
  });
}

// A layer holds its precision either as a field or through its op; a kind with neither gives
// nullopt.
std::optional<ActivationPrecision> precision_of(const Layer& l) {
  return std::visit(
      [](const auto& k) -> std::optional<ActivationPrecision> {
        // The requires-expressions pick a branch at compile time for each variant alternative.
        if constexpr (requires { k.activation_precision; })
          return k.activation_precision;
        else if constexpr (requires { k.op; })
          return k.op.activation_precision();
        else
          return std::nullopt;
      },
      l.variant());
}

std::size_t count(const NNIR& net, auto is_kind) {
  return std::ranges::count_if(net.graph.nodes, [&](const Node& n) { return is_kind(n.layer); });
}

// Each case builds Input -> MaxPool1d -> Output, lowers it and checks both the structure and the
// values.
TEST(HandleMaxPool1d, LowersToStridedSlicesAndMaxima) {
  struct Case {
    const char* name;
    Shape shape;
    std::size_t kernel, stride, dilation;
    bool padded;
  };
  // Padding is needed when (k - 1) * d + s * windows > len. For {2, 5} with k 2, s 3: windows = (5
  // - 2) / 3 + 1 = 2 and needed = 1 + 6 = 7 > 5, so it pads. For {1, 8, 5} with k 2, s 2: needed =
  // 1 + 4 = 5, so it does not.
  const Case cases[] = {
      {"windows side by side", {1, 8, 5}, 2, 2, 1, false},
      {"stride longer than the kernel", {2, 5}, 2, 3, 1, true},
      {"dilated taps", {3, 7}, 3, 1, 2, false},
      {"one tap", {2, 6}, 1, 2, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    const Id x = net.add_model_input(std::nullopt, c.shape, kBf16);
    const Id pool = add(net, MaxPool1d{x, c.kernel, c.stride, c.dilation, kF32}, "pool", cores({1}));
    output(net, {pool});
    const NNIR before = net;
    net.handle_maxpool1d();

    // The rewrite must bump the generation.
    EXPECT_NE(net.graph.generation, before.graph.generation);
    EXPECT_EQ(count(net, [](const Layer& l) { return l.is<MaxPool1d>(); }), 0u);
    // Each tap ends in one Squeeze, and k taps are combined by k - 1 Max nodes.
    EXPECT_EQ(count(net, [](const Layer& l) { return l.is<Squeeze>(); }), c.kernel);
    EXPECT_EQ(count(net, [](const Layer& l) { return l.is<Pointwise>(); }), c.kernel - 1);
    EXPECT_EQ(count(net, [](const Layer& l) { return l.is<Concat>(); }), c.padded ? 1u : 0u);
    for (const Node& n : net.graph.nodes) {
      if (n.layer.is<Input>() || n.layer.is<Output>()) continue;
      EXPECT_EQ(n.name, "pool");
      EXPECT_EQ(n.meta, cores({1}));
      // Constant nodes are skipped here; every other node must carry the pool's kF32.
      if (!n.layer.is<Constant>()) {
        EXPECT_EQ(precision_of(n.layer), kF32) << n.display();
      }
    }

    // Every coordinate feeds into the value, so reading the wrong tap or window changes the
    // result.
    const Array input = Array::from_fn(c.shape, [](const nd::Index& i) {
      float v = 0;
      for (std::size_t a : i) v = v * 7.0f + static_cast<float>((a * 5 + 3) % 11);
      return v;
    });
    EXPECT_EQ(evaluate(net, input), max_pool(input, c.kernel, c.stride, c.dilation));
    // The lowered output must keep the shape the pool had.
    EXPECT_EQ(net.graph[*net.graph.outputs.begin()].dim, before.graph[*before.graph.outputs.begin()].dim);
  }
}

// The pool here is built without a precision argument, and the expected text shows Bf16 on every
// lowered node.
TEST(HandleMaxPool1d, PadsTheInputSoThatEveryTapSliceIsWhole) {
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {2, 5}, kBf16);
  output(net, {add(net, MaxPool1d{x, 2, 3, 1})});
  net.handle_maxpool1d();
  // Five values, windows of 2 every 3: taps read 0..6 and 1..7 of the seven
  // values padded with zeros.
  EXPECT_EQ(text(net),
            "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [2, 5] \n"
            "Id(1) - Constant(val: 0) - [2, 2] \n"
            "Id(2) - Concat(dim: 1, inputs: [Id(0), Id(1)], activation_precision: Bf16) - [2, 7] \n"
            "Id(3) - Slice(slice: Slice { begin: 0, end: 6 }, axis: 1, input: Id(2), activation_precision: Bf16) - "
            "[2, 6] \n"
            "Id(4) - Reshape(input: Id(3), shape: [2, 2, 3], activation_precision: Bf16) - [2, 2, 3] \n"
            "Id(5) - Slice(slice: Index { ix: 0 }, axis: 2, input: Id(4), activation_precision: Bf16) - [2, 2, 1] \n"
            "Id(6) - Squeeze(dim: Some(2), input: Id(5), activation_precision: Bf16) - [2, 2] \n"
            "Id(7) - Slice(slice: Slice { begin: 1, end: 7 }, axis: 1, input: Id(2), activation_precision: Bf16) - "
            "[2, 6] \n"
            "Id(8) - Reshape(input: Id(7), shape: [2, 2, 3], activation_precision: Bf16) - [2, 2, 3] \n"
            "Id(9) - Slice(slice: Index { ix: 0 }, axis: 2, input: Id(8), activation_precision: Bf16) - [2, 2, 1] \n"
            "Id(10) - Squeeze(dim: Some(2), input: Id(9), activation_precision: Bf16) - [2, 2] \n"
            "Id(11) - Pointwise(op: Max { activation_precision: Bf16 }, inputs: (Id(6), Id(10))) - [2, 2] \n"
            "Id(12) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(11)], activation_precision: Bf16) - "
            "[2, 2] \n");
}

// A network without a pool comes back node for node the same, but its generation still changes.
TEST(HandleMaxPool1d, NetworksWithoutMaxPoolAreCopied) {
  NNIR net;
  output(net, {add(net, Transpose{net.add_model_input(std::nullopt, {2, 5}, kBf16), 0, 1})});
  const NNIR before = net;
  net.handle_maxpool1d();
  EXPECT_EQ(text(net), text(before));
  EXPECT_NE(net.graph.generation, before.graph.generation);

  // The zero-kernel pool is given shape {2, 5} directly, so only the lowering itself can reject
  // it.
  NNIR zero_kernel;
  output(zero_kernel,
         {raw(zero_kernel, MaxPool1d{zero_kernel.add_model_input(std::nullopt, {2, 5}, kBf16), 0}, {2, 5})});
  // A kernel of 0 reaches the base::stop in lower_maxpool1d before any window count is computed.
  EXPECT_STOP(zero_kernel.handle_maxpool1d(), "kernel_size >= 1 guarantees at least one window");
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
