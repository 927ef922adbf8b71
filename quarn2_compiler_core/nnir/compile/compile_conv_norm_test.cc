// Convolution, sequence-buffer and normalisation networks compile, and the
// program computes what the network's GIR means (the driver's comparison
// over many timesteps, enough to fill every convolution window and more) on
// 1, 2 and 6 cores, with the naive allocator and with the default race.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "base/stop.h"
#include "quarn2_compiler_core/nnir/compile/compile_driver.h"
#include "quarn2_compiler_core/nnir/compile/compile_test_support.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace compile_test_support;
using namespace rewrite_test_support;
using namespace layers;
using tir::PointwiseOp;

// Enough timesteps to fill the widest window here (kernel 5, dilation 2: 9
// steps) and see it slide.
constexpr std::uint64_t kTimesteps = 24;
constexpr std::size_t kLength = 16;  // sequence length before the streaming transform

// The sequence network streamed along `axis` of its one input.
NNIR streamed(const NNIR& net, std::size_t axis) {
  auto r = net.streaming_transform(std::vector<std::size_t>{axis});
  if (!r) {
    ADD_FAILURE() << r.error().long_form();
    return {};
  }
  return std::move(r->first);
}

struct ConvSpec {
  std::size_t c_out;
  std::size_t kernel;
  std::size_t dilation = 1;
  std::size_t groups = 1;
  bool bias = true;
};

// A sequence convolution of `x`, whose channels are its second-last axis.
Id conv(NNIR& net, std::mt19937& rng, Id x, const ConvSpec& s) {
  const Shape& in = net.dim_of(x);
  const std::size_t c_in = in[in.size() - 2];
  std::optional<Array> bias;
  if (s.bias) bias = random_array(rng, {s.c_out});
  return add(net, Conv1d{SharedArray(random_array(rng, {s.c_out, c_in / s.groups, s.kernel})), WeightPrecision::Bf16,
                         std::move(bias), s.dilation, x, s.groups});
}

// Convolutions of a [channels, time] input (or [batch, channels, time]),
// each followed by its activation when one is given, streamed along time.
NNIR conv_net(Shape input, const std::vector<std::pair<ConvSpec, std::optional<PointwiseOp>>>& layers,
              std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  NNIR net;
  const std::size_t time = input.size() - 1;
  Id x = net.add_model_input("x", std::move(input), kBf16);
  for (const auto& [spec, act] : layers) {
    x = conv(net, rng, x, spec);
    if (act) x = unary(net, *act, x);
  }
  output(net, {x});
  return streamed(net, time);
}

std::vector<NetCase> conv_cases() {
  const auto tanh = PointwiseOp::tanh();
  const auto sigmoid = PointwiseOp::sigmoid();
  return {
      {"kernel 1, 4 -> 6", [] { return conv_net({4, kLength}, {{{.c_out = 6, .kernel = 1}, {}}}); }},
      {"kernel 3, 4 -> 8", [] { return conv_net({4, kLength}, {{{.c_out = 8, .kernel = 3}, {}}}); }},
      {"kernel 5 without bias, 3 -> 5",
       [] { return conv_net({3, kLength}, {{{.c_out = 5, .kernel = 5, .bias = false}, {}}}); }},
      {"kernel 3 dilation 2, 6 -> 4",
       [] { return conv_net({6, kLength}, {{{.c_out = 4, .kernel = 3, .dilation = 2}, {}}}); }},
      {"kernel 5 dilation 2, 20 -> 40",
       [] { return conv_net({20, kLength}, {{{.c_out = 40, .kernel = 5, .dilation = 2}, {}}}); }},
      {"depthwise kernel 3 dilation 2, 6 channels",
       [] { return conv_net({6, kLength}, {{{.c_out = 6, .kernel = 3, .dilation = 2, .groups = 6}, {}}}); }},
      {"depthwise kernel 5 over 40 channels without bias",
       [] { return conv_net({40, kLength}, {{{.c_out = 40, .kernel = 5, .groups = 40, .bias = false}, {}}}); }},
      {"batch of 2, kernel 3, 3 -> 5", [] { return conv_net({2, 3, kLength}, {{{.c_out = 5, .kernel = 3}, {}}}); }},
      {"stacked: kernel 3 tanh, kernel 5 dilation 2 sigmoid, kernel 1",
       [=] {
         return conv_net({4, kLength}, {{{.c_out = 8, .kernel = 3}, tanh},
                                        {{.c_out = 6, .kernel = 5, .dilation = 2}, sigmoid},
                                        {{.c_out = 3, .kernel = 1}, {}}});
       }},
  };
}

// Per-timestep networks built from sequence buffers directly, and a
// timestep drop streamed into one.
std::vector<NetCase> sequence_cases() {
  return {
      {"sequence buffer read at its oldest and newest slots",
       [] {
         NNIR net;
         const Id x = net.add_model_input("x", {10}, kBf16);
         const Id buf = add(net, SeqBuffer{x, 4, {}, kBf16});
         const Id oldest = add(net, SeqIndex{buf, 0, kBf16});
         const Id newest = add(net, SeqIndex{buf, 3, kBf16});
         output(net, {add(net, Pointwise{PointwiseOp::sub(kBf16), {newest, oldest}})});
         return net;
       }},
      {"sequence buffer with an initial value into a streaming convolution",
       [] {
         std::mt19937 rng(3);
         NNIR net;
         const Id x = net.add_model_input("x", {5}, kBf16);
         const Id buf = add(net, SeqBuffer{x, 3, random_array(rng, {5}, 1.0f, 2.0f), kBf16});
         const Id y = add(net, Pointwise{PointwiseOp::tanh(), {buf, buf}});
         output(net, {add(net, StreamingConv1d{SharedArray(random_array(rng, {7, 5, 2})), WeightPrecision::Bf16,
                                                random_array(rng, {7}), 2, y, 1})});
         return net;
       }},
      // The addition becomes one accumulation: the delayed product is added
      // from its accumulator, so it may only restart it after the sum is read,
      // whatever order the allocator keeps.
      {"a product plus another product's value one step back",
       [] {
         std::mt19937 rng(6);
         NNIR net;
         const Id x = net.add_model_input("x", {9}, kBf16);
         const Id s = add(net, Linear{SharedArray(random_array(rng, {9, 9})), WeightPrecision::Bf16, {}, x});
         const Id buf = add(net, SeqBuffer{s, 2, random_array(rng, {9}, 1.0f, 2.0f), kBf16});
         const Id previous = add(net, SeqIndex{buf, 0, kBf16});
         const Id scaled = add(net, Pointwise{PointwiseOp::mul(kBf16), {s, constant(net, Array({1}, {2.0f}), {1})}});
         output(net, {add(net, Pointwise{PointwiseOp::add(kBf16), {scaled, previous}})});
         return net;
       }},
      // The LSTM's output is stored where its Sum accumulates; the window's
      // slots read through single-precision copies made at the end of the
      // timestep before must start from the initial value there.
      {"whole window of an LSTM's output with an initial value, read in single precision",
       [] {
         std::mt19937 rng(5);
         NNIR net;
         const Id x = net.add_model_input("x", {5}, kBf16);
         const Id h = add(net, StreamingLstm{SharedArray(random_array(rng, {4 * 17, 5})),
                                             SharedArray(random_array(rng, {4 * 17, 17})), WeightPrecision::Bf16,
                                             {}, {}, x, {}, {}, {}});
         const Id buf = add(net, SeqBuffer{h, 4, random_array(rng, {17}, 1.0f, 2.0f), kBf16});
         output(net, {add(net, Transpose{buf, 0, 1, kBf16})}, 0, ActivationPrecision::F32);
         return net;
       }},
      {"timestep drop of 2 along time",
       [] {
         NNIR net;
         const Id x = net.add_model_input("x", {kLength, 9}, kBf16);
         const Id d = add(net, DropTimesteps{x, 2, 0, kBf16});
         output(net, {add(net, Pointwise{PointwiseOp::add(kBf16), {d, x}})});
         return streamed(net, 0);
       }},
  };
}

// Max pooling over the width of [time, width, channels] inputs: pooling
// wants the channels as each step's vectors, so the pooled axis is brought
// last around it.
NNIR max_pool_net(std::size_t width, std::size_t channels, std::size_t kernel, std::size_t stride,
                  std::size_t dilation) {
  NNIR net;
  const Id x = net.add_model_input("x", {kLength, width, channels}, kBf16);
  const Id t = add(net, Transpose{x, 1, 2, kBf16});
  const Id p = add(net, MaxPool1d{t, kernel, stride, dilation, kBf16});
  output(net, {add(net, Transpose{p, 1, 2, kBf16})});
  return streamed(net, 0);
}

std::vector<NetCase> norm_cases() {
  return {
      {"layer norm over the features, with weight and bias",
       [] {
         std::mt19937 rng(4);
         NNIR net;
         const Id x = net.add_model_input("x", {kLength, 24}, kBf16);
         output(net, {add(net, LayerNorm{{24}, random_array(rng, {24}), random_array(rng, {24}), 1e-5f, x})});
         return streamed(net, 0);
       }},
      {"layer norm over two axes, without weight and bias",
       [] {
         NNIR net;
         const Id x = net.add_model_input("x", {kLength, 3, 8}, kBf16);
         output(net, {add(net, LayerNorm{{3, 8}, {}, {}, 1e-5f, x})});
         return streamed(net, 0);
       }},
      {"rms norm with weight",
       [] {
         std::mt19937 rng(5);
         NNIR net;
         const Id x = net.add_model_input("x", {kLength, 20}, kBf16);
         output(net, {add(net, RMSNorm{{20}, random_array(rng, {20}), 1e-5f, x})});
         return streamed(net, 0);
       }},
      {"rms norm over two axes without weight",
       [] {
         NNIR net;
         const Id x = net.add_model_input("x", {kLength, 2, 12}, kBf16);
         output(net, {add(net, RMSNorm{{2, 12}, {}, 1e-5f, x})});
         return streamed(net, 0);
       }},
      {"batch norm over [2, channels, time]",
       [] {
         std::mt19937 rng(6);
         NNIR net;
         const Id x = net.add_model_input("x", {2, 6, kLength}, kBf16);
         output(net, {add(net, BatchNorm{random_array(rng, {6}), random_array(rng, {6}, 0.5f, 2.0f), 1e-5f, x,
                                         random_array(rng, {6}), random_array(rng, {6}), kBf16})});
         return streamed(net, 2);
       }},
      {"batch norm after a convolution",
       [] {
         std::mt19937 rng(7);
         NNIR net;
         const Id x = net.add_model_input("x", {1, 4, kLength}, kBf16);
         const Id c = conv(net, rng, x, {.c_out = 6, .kernel = 3});
         output(net, {add(net, BatchNorm{random_array(rng, {6}), random_array(rng, {6}, 0.5f, 2.0f), 1e-5f, c,
                                         random_array(rng, {6}), random_array(rng, {6}), kBf16})});
         return streamed(net, 2);
       }},
      {"max pool kernel 3 stride 2", [] { return max_pool_net(11, 4, 3, 2, 1); }},
      {"max pool kernel 2 dilation 2", [] { return max_pool_net(9, 3, 2, 1, 2); }},
      {"max pool kernel 1 stride 3", [] { return max_pool_net(10, 5, 1, 3, 1); }},
  };
}

// What went wrong, or nothing: a refused compile or a stopped comparison.
std::string compile_failure(const NNIR& net, const hw::config::HwConfig& config, const CompileOptions& options) {
  try {
    auto r = try_compile_given_prior_allocations_with_debug(net, config, "net", options,
                                                            DebugInfo{.compare = CompareOptions{kTimesteps, 2e-3f}},
                                                            nullptr);
    return r ? std::string() : r.error().display();
  } catch (const base::Stop& stop) {
    return stop.message();
  }
}

void compile_everywhere(const std::vector<NetCase>& cases) {
  for (const NetCase& c : cases) {
    for (const std::size_t cores : {1, 2, 6}) {
      const auto config = full_config(cores);
      SCOPED_TRACE(fmt::format("{} on {} cores", c.name, cores));
      const NNIR net = c.build();
      EXPECT_EQ(compile_failure(net, config, fixed_naive()), "");
      EXPECT_EQ(compile_failure(net, config, CompileOptions{.mode = VMRaceOptionsPool::default_for(config)}), "");
    }
  }
}

TEST(CompileConvNorm, Convolutions) { compile_everywhere(conv_cases()); }

TEST(CompileConvNorm, GroupedConvolutionsOtherThanDepthwiseAreRefused) {
  const NNIR net = conv_net({4, kLength}, {{{.c_out = 6, .kernel = 3, .groups = 2}, {}}});
  EXPECT_EQ(compile_failure(net, full_config(1), CompileOptions{.mode = VMRaceOptionsPool::default_for(full_config(1))}),
            "Only convs with groups=1 or groups=c_in=c_out are supported currently");
}
TEST(CompileConvNorm, SequenceBuffers) { compile_everywhere(sequence_cases()); }
TEST(CompileConvNorm, Normalisations) { compile_everywhere(norm_cases()); }

}  // namespace
}  // namespace quarn2_compiler_core::nnir
