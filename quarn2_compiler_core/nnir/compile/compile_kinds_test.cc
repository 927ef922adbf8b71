// Every layer kind the compiler takes besides recurrent, convolution and
// normalisation layers compiles, and the program computes what the network's
// GIR means (the driver's comparison over several timesteps) on 1, 2 and 6
// cores, with the naive allocator and with the default race.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/compile/compile_driver.h"
#include "quarn2_compiler_core/nnir/compile/compile_test_support.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace compile_test_support;
using namespace rewrite_test_support;
using namespace layers;
using tir::PointwiseOp;
using Kind = PointwiseOp::Kind;
namespace compile = gir::compile;

// Compiles with the driver's comparison switched on through DebugInfo.compare, so a program whose
// results differ from the network's GIR comes back as an error. Both graphviz paths are left
// empty.
base::Result<CompiledNetwork> compile_net(const NNIR& net, const hw::config::HwConfig& config,
                                          const CompileOptions& options) {
  auto r = try_compile_given_prior_allocations_with_debug(net, config, "net", options,
                                                          DebugInfo{.compare = CompareOptions{5, 2e-3f}, .nnir_graphviz_path = {}, .gir_graphviz_path = {}}, nullptr);
  // Wraps the driver's error text, taken through display(), in a base::Report so every case
  // reports failures the same way; callers print it with long_form().
  if (!r) return std::unexpected(base::Report(r.error().display()));
  return std::move(*r);
}

// Two-operand counterpart of unary from the test support, which instead passes its single operand
// twice.
Id binary(NNIR& net, PointwiseOp op, Id x, Id y) { return add(net, Pointwise{op, {x, y}}); }

// One named network for the kind test. build is a factory, so each compilation gets a freshly
// built NNIR. dynamic_weights is set only where a MatMul operand is computed rather than constant,
// and is forwarded as allow_dynamic_weights.
struct KindCase {
  std::string name;
  std::function<NNIR()> build;
  bool dynamic_weights = false;
};

// Widths are deliberately not multiples of the block size.
std::vector<KindCase> kind_cases() {
  std::vector<KindCase> cases;
  // x feeds both the tanh and the concat directly, so one input reaches the output along two
  // paths; the result is 20 + 13 + 20 = 53 elements.
  cases.push_back({"concat of three", [] {
                     NNIR net;
                     const Id x = net.add_model_input("x", {20}, kBf16);
                     const Id y = net.add_model_input("y", {13}, kBf16);
                     const Id t = unary(net, PointwiseOp::tanh(), x);
                     output(net, {add(net, Concat{{t, y, x}, 0, kBf16})});
                     return net;
                   }});
  cases.push_back({"slices", [] {
                     NNIR net;
                     const Id x = net.add_model_input("x", {45}, kBf16);
                     // Slices are half-open, so [3, 30) and [17, 44) are both 27 wide and overlap
                     // on 17..29; the product then multiplies two views of the same input with
                     // different offsets.
                     const Id a = add(net, layers::Slice{x, SliceIndex{slice_index::Slice{3, 30}}, 0, kBf16});
                     const Id b = add(net, layers::Slice{x, SliceIndex{slice_index::Slice{17, 44}}, 0, kBf16});
                     output(net, {binary(net, PointwiseOp::mul(kBf16), unary(net, PointwiseOp::sigmoid(), a), b)});
                     return net;
                   }});
  cases.push_back({"wherecmp", [] {
                     NNIR net;
                     const Id x = net.add_model_input("x", {21}, kBf16);
                     const Id y = net.add_model_input("y", {21}, kBf16);
                     const Id t = unary(net, PointwiseOp::tanh(), y);
                     output(net, {add(net, WhereCmp{PointwiseOp::sub(kBf16), {x, y, t, x}})});
                     return net;
                   }});
  cases.push_back({"broadcast", [] {
                     NNIR net;
                     // A one-element input broadcast to 19 so it can meet y elementwise.
                     const Id x = net.add_model_input("x", {1}, kBf16);
                     const Id y = net.add_model_input("y", {19}, kBf16);
                     const Id b = add(net, Broadcast{x, {19}, kBf16});
                     output(net, {binary(net, PointwiseOp::mul(kBf16), b, y)});
                     return net;
                   }});
  cases.push_back({"reshape squeeze unsqueeze transpose", [] {
                     NNIR net;
                     const Id x = net.add_model_input("x", {20}, kBf16);
                     const Id u = add(net, Unsqueeze{x, 0, kBf16});                // [1, 20]
                     const Id t = add(net, Transpose{u, 0, 1, kBf16});             // [20, 1]
                     const Id s = add(net, Squeeze{t, 1, kBf16});                  // [20]
                     // Reshaping to [4, 5] (4 * 5 = 20) and back to [20] puts a two-axis tensor in
                     // the middle while the output stays a vector.
                     const Id r = add(net, Reshape{unary(net, PointwiseOp::tanh(), s), {4, 5}, kBf16});
                     output(net, {add(net, Reshape{r, {20}, kBf16})});
                     return net;
                   }});
  // Each of the five binary kinds is built once per precision, giving ten cases. Inputs and output
  // are declared in that same precision.
  for (const auto p : {kBf16, kF32}) {
    const std::string suffix = p == kBf16 ? " bf16" : " f32";
    for (const Kind k : {Kind::Add, Kind::Sub, Kind::Mul, Kind::Max, Kind::Min}) {
      cases.push_back({"binary " + PointwiseOp::of(k, p).debug() + suffix, [k, p] {
                         NNIR net;
                         const Id x = net.add_model_input("x", {23}, p);
                         const Id y = net.add_model_input("y", {23}, p);
                         output(net, {binary(net, PointwiseOp::of(k, p), x, y)}, 0, p);
                         return net;
                       }});
    }
  }
  // The divisor and the reciprocals' operands are kept positive and away from zero.
  cases.push_back({"div", [] {
                     NNIR net;
                     const Id x = net.add_model_input("x", {18}, kBf16);
                     const Id y = net.add_model_input("y", {18}, kBf16);
                     const Id d = binary(net, PointwiseOp::add(kBf16), unary(net, PointwiseOp::sigmoid(), y),
                                         constant(net, Array::vector({0.5f}), {18}));
                     output(net, {binary(net, PointwiseOp::div(), x, d)});
                     return net;
                   }});
  // The same (0.5, 1.5) operand keeps Recip and RecipSqrt finite and RecipSqrt real.
  for (const Kind k : {Kind::Recip, Kind::RecipSqrt}) {
    cases.push_back({"unary " + PointwiseOp::of(k).debug(), [k] {
                       NNIR net;
                       const Id x = net.add_model_input("x", {18}, kBf16);
                       const Id d = binary(net, PointwiseOp::add(kBf16), unary(net, PointwiseOp::sigmoid(), x),
                                           constant(net, Array::vector({0.5f}), {18}));
                       output(net, {unary(net, PointwiseOp::of(k), d)});
                       return net;
                     }});
  }
  // Every op is applied to one 27-wide input. exp is covered in both precisions and gelu under
  // both flags.
  for (const PointwiseOp op : {PointwiseOp::exp(kBf16), PointwiseOp::exp(kF32), PointwiseOp::tanh(),
                               PointwiseOp::sigmoid(), PointwiseOp::silu(), PointwiseOp::softplus(),
                               PointwiseOp::gelu(false), PointwiseOp::gelu(true)}) {
    cases.push_back({"unary " + op.debug(), [op] {
                       NNIR net;
                       const Id x = net.add_model_input("x", {27}, kBf16);
                       output(net, {unary(net, op, x)});
                       return net;
                     }});
  }
  cases.push_back({"clamp", [] {
                     NNIR net;
                     const Id x = net.add_model_input("x", {22}, kBf16);
                     // One clamp has both bounds; the other has only an upper bound, with nullopt
                     // standing for no lower bound. Each gets its own model output, so both are
                     // compiled and compared.
                     const Id a = add(net, Clamp{-0.3f, 0.4f, x, kBf16});
                     const Id b = add(net, Clamp{std::nullopt, 0.1f, x, kBf16});
                     output(net, {a});
                     output(net, {b});
                     return net;
                   }});
  cases.push_back({"matmul with a constant", [] {
                     // A fixed seed keeps the weights identical across core counts and allocation
                     // modes, so every compilation sees the same network.
                     std::mt19937 rng(3);
                     NNIR net;
                     const Id x = net.add_model_input("x", {1, 20}, kBf16);
                     // [1, 20] times [20, 11] gives a [1, 11] output.
                     const Id w = constant(net, random_array(rng, {20, 11}), {20, 11});
                     output(net, {add(net, MatMul{{x, w}, WeightPrecision::Bf16})});
                     return net;
                   }});
  // tanh(a) reshaped to [4, 5] times b of width 5 gives [4]. Neither operand is constant, which is
  // why this case passes dynamic_weights = true.
  cases.push_back({"matmul of two computed operands",
                   [] {
                     NNIR net;
                     const Id a = net.add_model_input("a", {20}, kBf16);
                     const Id b = net.add_model_input("b", {5}, kBf16);
                     const Id m = add(net, Reshape{unary(net, PointwiseOp::tanh(), a), {4, 5}, kBf16});
                     output(net, {add(net, MatMul{{m, b}, WeightPrecision::Bf16})});
                     return net;
                   },
                   true});
  // The first output concatenates widths 11 + 5 + 4 = 20: the squeezed constant matmul, the row
  // sum of t, and t times the first five elements of x.
  cases.push_back({"all kinds in one network",
                   [] {
                     std::mt19937 rng(5);
                     NNIR net;
                     const Id x = net.add_model_input("x", {20}, kBf16);
                     const Id y = net.add_model_input("y", {13}, kBf16);
                     const Id z = net.add_model_input("z", {1, 20}, kBf16);
                     const Id c = add(net, Concat{{unary(net, PointwiseOp::silu(), x), y}, 0, kBf16});  // 33
                     // Taking [3, 23) of the 33-wide concat gives 20 elements, matching x for the
                     // WhereCmp.
                     const Id s = add(net, layers::Slice{c, SliceIndex{slice_index::Slice{3, 23}}, 0, kBf16});
                     const Id w = add(net, WhereCmp{PointwiseOp::sub(kBf16), {s, x, s, unary(net, PointwiseOp::tanh(), x)}});
                     // y0 is the first element of y, broadcast to 20 so it can scale w.
                     const Id y0 = add(net, layers::Slice{y, SliceIndex{slice_index::Slice{0, 1}}, 0, kBf16});
                     const Id p = binary(net, PointwiseOp::mul(kBf16), w, add(net, Broadcast{y0, {20}, kBf16}));
                     const Id half = constant(net, Array::vector({0.5f}), {20});
                     const Id d = binary(net, PointwiseOp::add(kBf16), unary(net, PointwiseOp::sigmoid(), x), half);
                     const Id q = binary(net, PointwiseOp::div(), unary(net, PointwiseOp::gelu(false), p), d);
                     const Id e = unary(net, PointwiseOp::exp(kBf16), unary(net, PointwiseOp::recip(), d));
                     // d lies in (0.5, 1.5), so 1/d lies in (2/3, 2) and e = exp(1/d) is positive.
                     // That keeps recip_sqrt(e) defined.
                     const Id h = binary(net, PointwiseOp::max(kBf16), add(net, Clamp{-0.5f, 0.5f, q, kBf16}),
                                         unary(net, PointwiseOp::recip_sqrt(), e));
                     // z [1, 20] times the [20, 11] constant gives [1, 11], squeezed on axis 0 to
                     // [11].
                     const Id m = add(net, Squeeze{add(net, MatMul{{z, constant(net, random_array(rng, {20, 11}), {20, 11})},
                                                                   WeightPrecision::Bf16}),
                                                   0, kBf16});
                     const Id t = add(net, Reshape{unary(net, PointwiseOp::tanh(), h), {4, 5}, kBf16});
                     const Id x5 = add(net, layers::Slice{x, SliceIndex{slice_index::Slice{0, 5}}, 0, kBf16});
                     // t [4, 5] times x5 [5] gives [4]. This operand is computed, hence
                     // dynamic_weights on this case.
                     const Id dm = add(net, MatMul{{t, x5}, WeightPrecision::Bf16});
                     output(net, {add(net, Concat{{m, add(net, ReduceSum{t, 0, false}), dm}, 0, kBf16})});
                     // A second output in f32 mixes a bf16 activation chain with an f32 subtract.
                     output(net, {binary(net, PointwiseOp::sub(kF32), unary(net, PointwiseOp::sigmoid(), h), x)}, 0, kF32);
                     return net;
                   },
                   true});
  // ReduceSum is tried on a reshaped [4, 5] tensor and on the flat input, with its boolean flag
  // taken both ways.
  cases.push_back({"reducesum", [] {
                     NNIR net;
                     const Id x = net.add_model_input("x", {20}, kBf16);
                     const Id r = add(net, Reshape{x, {4, 5}, kBf16});
                     output(net, {add(net, ReduceSum{r, 0, false})});
                     output(net, {add(net, ReduceSum{x, 0, true})});
                     return net;
                   }});
  // Model input and outputs are f32 while the Linear's weights are bf16. One output never leaves
  // f32 arithmetic (x + x); the other goes through the bf16-weighted Linear and a tanh.
  cases.push_back({"f32 model io", [] {
                     std::mt19937 rng(4);
                     NNIR net;
                     const Id x = net.add_model_input("x", {19}, kF32);
                     const Id l = add(net, Linear{SharedArray(random_array(rng, {9, 19})), WeightPrecision::Bf16,
                                                  random_array(rng, {9}), x});
                     output(net, {binary(net, PointwiseOp::add(kF32), x, x)}, 0, kF32);
                     output(net, {unary(net, PointwiseOp::tanh(), l)}, 0, kF32);
                     return net;
                   }});
  return cases;
}

// Each network is compiled six times: three core counts, each with the naive allocator and with
// the default race. ADD_FAILURE rather than an assertion lets the remaining configurations still
// run after a failure. SCOPED_TRACE names the mode and core count.
void compile_in_both_modes(const NNIR& net, bool dynamic_weights) {
  for (const std::size_t cores : {1, 2, 6}) {
    const auto config = full_config(cores);
    const NnirCompileOptions transforms{.allow_dynamic_weights = dynamic_weights};
    const CompileOptions naive{.mode = FixedMode{compile::AllocationAlgorithm(compile::NaiveAlgorithm{}), {}},
                               .transform_options = transforms};
    // The race options come from the pool's defaults for this config, so they are rebuilt for each
    // core count.
    const CompileOptions race{.mode = VMRaceOptionsPool::default_for(config), .transform_options = transforms};
    // The pairs hold pointers to the two options, so the loop does not copy them.
    for (const auto& [label, options] : {std::pair{"naive", &naive}, std::pair{"race", &race}}) {
      SCOPED_TRACE(fmt::format("{} on {} cores", label, cores));
      auto r = compile_net(net, config, *options);
      if (!r) ADD_FAILURE() << r.error().long_form();
    }
  }
}

TEST(CompileKinds, EveryKindMatchesTheReference) {
  for (const KindCase& c : kind_cases()) {
    SCOPED_TRACE(c.name);
    // build() gives each case a fresh network, and the case's own dynamic_weights flag is passed
    // through.
    compile_in_both_modes(c.build(), c.dynamic_weights);
  }
}

// A constant that reaches a model output without passing through a compute
// node is still delivered to the output core (it once stalled the program on
// its first inference).
TEST(CompileKinds, AConstantReachingAModelOutputIsDelivered) {
  NNIR net;
  const Id x = net.add_model_input("x", {5}, kBf16);
  // Seven constant values follow the five-element input, giving a 12-wide output.
  const Id k = constant(net, Array::vector({-2.0f, -1.5f, 0.25f, 1.0f, 3.0f, 0.5f, 7.0f}), {7});
  output(net, {add(net, Concat{{x, k}, 0, kBf16})});
  compile_in_both_modes(net, false);
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
