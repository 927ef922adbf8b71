/*
 * Tests of a single data-dimension inference run and of the maps built from it. The table of kind
 * cases builds a small network per case, runs `infer_data_dimensions` from a given seed and
 * compares three things: the candidate of one chosen node, the failures converted by `failures`,
 * and the `failed` flag. Separate tests cover the node kinds that stop compilation outright and
 * how constants collect requirements from their consumers. Others cover recurrent state carried
 * across rounds, an empty network and missing metadata, and a network after the streaming
 * transform.
 */
#include "quarn2_compiler_core/nnir/passes/2_data_dims/infer_data_dimensions.h"

#include <functional>

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"
#include "quarn2_compiler_core/nnir/model/test_support.h"

namespace quarn2_compiler_core::nnir::infer_data_dimensions {
namespace {

using namespace rewrite_test_support;
using namespace layers;
using tir::PointwiseOp;

using test_support::kAdd;

// A failure as (message, node index or -1, tracked).
struct Failure {
  std::string message;
  // Index of the node the failure was recorded at, or -1 when it has none (as with failures
  // recorded through `error`).
  long node;
  bool tracked;
  // Defaulted equality lets whole vectors of failures be compared with EXPECT_EQ, order included.
  bool operator==(const Failure&) const = default;
  // Lets gtest print both sides readably when a failure list does not match.
  friend std::ostream& operator<<(std::ostream& os, const Failure& f) {
    return os << "{\"" << f.message << "\", " << f.node << ", " << f.tracked << "}";
  }
};

// Keeps the order of `s.failures`, which is the order found, so every expectation also checks the
// order in which failures are reported.
std::vector<Failure> failures(const InferDataDim& s) {
  std::vector<Failure> out;
  for (const InferDataDimError& e : s.failures)
    out.push_back({e.message, e.node ? static_cast<long>(e.node->index) : -1, e.track_transposes});
  // Empty when the run recorded nothing.
  return out;
}

using test_support::input;

// Filler for weights and constants: these tests check axes and failures, never values, so only the
// shape matters.
Array ones(Shape shape) { return Array::full(std::move(shape), 1.0f); }

// ---- Kind rules ----

// Each case builds a network of model inputs and the layers under test and
// gives the node whose candidate is checked; the run starts from `seed`.
struct KindCase {
  // Shown by SCOPED_TRACE when the case fails.
  const char* name;
  // Shapes of the model inputs, created in this order before any other node, so they take the
  // first node indices.
  std::vector<Shape> inputs;
  // One axis per model input, in model-input order, passed straight as `input_dims` with no seed
  // search.
  std::vector<std::size_t> seed;
  // Passed to the run; it turns some refusals of linear layers and matmuls into accepted cases.
  bool allow_dynamic_weights;
  // Receives the input ids in creation order and returns the node whose candidate is checked.
  std::function<Id(NNIR&, const std::vector<Id>&)> build;
  // The checked node's candidate after the run, which may be Known even when a failure was
  // recorded upstream of it.
  DataDim expected;
  // Expected failures in the order found; an empty list also requires the run not to set `failed`.
  std::vector<Failure> failures;
};

// Shared by the linear case; the second line names the flag that the dynamic-weights case below
// turns on.
const std::string kLinearMessage =
    "Linear only supports innermost input data dimension\nUse the allow_dynamic_weights flag in to_program to "
    "compile arbitrary linear layers";

// Node indices in the failure lists count the model inputs first, so for example a layer after one
// input is node 1 and after two inputs or an input and a constant is node 2.
const KindCase kKindCases[] = {
    // Axis bookkeeping of shape layers.
    {"transpose moves the data dimension", {{2, 3}}, {1}, false,
     [](NNIR& n, auto& x) { return raw(n, Transpose{x[0], 0, 1}, {3, 2}); }, DataDim::known(0), {}},
    {"transpose of other axes", {{2, 3, 4}}, {2}, false,
     [](NNIR& n, auto& x) { return raw(n, Transpose{x[0], 0, 1}, {3, 2, 4}); }, DataDim::known(2), {}},
    {"unsqueeze before the data dimension", {{2, 3}}, {1}, false,
     [](NNIR& n, auto& x) { return raw(n, Unsqueeze{x[0], 1}, {2, 1, 3}); }, DataDim::known(2), {}},
    {"unsqueeze after the data dimension", {{2, 3}}, {1}, false,
     [](NNIR& n, auto& x) { return raw(n, Unsqueeze{x[0], 2}, {2, 3, 1}); }, DataDim::known(1), {}},
    {"squeeze of every unit axis", {{1, 5, 1, 8}}, {3}, false,
     [](NNIR& n, auto& x) { return raw(n, Squeeze{x[0], std::nullopt}, {5, 8}); }, DataDim::known(1), {}},
    // A Reshape to [5, 8] would put the data dimension on axis 0, not on the
    // innermost axis: no Reshape is offered.
    {"squeeze of the data dimension", {{1, 5, 1, 8}}, {2}, false,
     [](NNIR& n, auto& x) { return raw(n, Squeeze{x[0], std::nullopt}, {5, 8}); }, DataDim::error(),
     {{"squeezing the data dimension is not supported", 1, false}}},
    {"squeeze of the innermost data dimension", {{4, 1}}, {1}, false,
     [](NNIR& n, auto& x) { return raw(n, Squeeze{x[0], 1}, {4}); }, DataDim::error(),
     {{"squeezing the data dimension is not supported: a Reshape to the squeezed shape is", 1, false}}},
    {"squeeze of one axis", {{1, 5, 1, 8}}, {3}, false,
     [](NNIR& n, auto& x) { return raw(n, Squeeze{x[0], 2}, {1, 5, 8}); }, DataDim::known(2), {}},
    {"squeeze of an axis longer than 1 squeezes nothing", {{1, 5, 1, 8}}, {1}, false,
     [](NNIR& n, auto& x) { return raw(n, Squeeze{x[0], 1}, {1, 5, 1, 8}); }, DataDim::known(1), {}},
    {"reshape keeping stride 1", {{2, 3, 4}}, {2}, false,
     [](NNIR& n, auto& x) { return raw(n, Reshape{x[0], {6, 4}}, {6, 4}); }, DataDim::known(1), {}},
    {"reshape to one axis", {{2, 3, 4}}, {2}, false,
     [](NNIR& n, auto& x) { return raw(n, Reshape{x[0], {24}}, {24}); }, DataDim::known(0), {}},
    {"reshape keeping stride 4", {{2, 3, 4}}, {1}, false,
     [](NNIR& n, auto& x) { return raw(n, Reshape{x[0], {6, 4}}, {6, 4}); }, DataDim::known(0), {}},
    {"reshape losing the stride", {{2, 3, 4}}, {0}, false,
     [](NNIR& n, auto& x) { return raw(n, Reshape{x[0], {6, 4}}, {6, 4}); }, DataDim::error(),
     {{"Reshape is only supported when the data dimension's stride is unchanged", 1, false}}},
    {"reshape takes the first axis of that stride", {{4, 8}}, {0}, false,
     [](NNIR& n, auto& x) { return raw(n, Reshape{x[0], {4, 1, 8}}, {4, 1, 8}); }, DataDim::known(0), {}},
    {"broadcast adds leading axes", {{4}}, {0}, false,
     [](NNIR& n, auto& x) { return raw(n, Broadcast{x[0], {3, 4}}, {3, 4}); }, DataDim::known(1), {}},
    {"reduce-sum after the data dimension", {{2, 3, 4}}, {0}, false,
     [](NNIR& n, auto& x) { return raw(n, ReduceSum{x[0], 1, false}, {2, 4}); }, DataDim::known(0), {}},
    {"reduce-sum before the data dimension", {{2, 3, 4}}, {2}, false,
     [](NNIR& n, auto& x) { return raw(n, ReduceSum{x[0], 1, false}, {2, 4}); }, DataDim::known(1), {}},
    {"reduce-sum over the data dimension", {{2, 3, 4}}, {1}, false,
     [](NNIR& n, auto& x) { return raw(n, ReduceSum{x[0], 1, false}, {2, 4}); }, DataDim::error(),
     {{"ReduceSum with keep_dim=false over data dimension not supported: keep the summed axis (keep_dim=true, "
       "ONNX keepdims=1)",
       1, true}}},
    {"reduce-sum over the innermost data dimension", {{3, 4}}, {1}, false,
     [](NNIR& n, auto& x) { return raw(n, ReduceSum{x[0], 1, false}, {3}); }, DataDim::error(),
     {{"ReduceSum with keep_dim=false over data dimension not supported: keep the summed axis (keep_dim=true, "
       "ONNX keepdims=1) and drop it with a Reshape, not a Squeeze",
       1, true}}},
    {"reduce-sum keeping the axis", {{2, 3, 4}}, {1}, false,
     [](NNIR& n, auto& x) { return raw(n, ReduceSum{x[0], 1, true}, {2, 1, 4}); }, DataDim::known(1), {}},
    {"slice, clamp and sequence buffer pass through", {{4, 6}}, {0}, false,
     [](NNIR& n, auto& x) {
       // Slicing axis 1 of [4, 6] leaves the data dimension on axis 0; the clamp and the sequence
       // buffer, whose output gains a trailing axis of 3, keep it on axis 0 as well.
       const Id s = raw(n, Slice{x[0], SliceIndex{SliceIndex::Slice{1, 3}}, 1}, {4, 2});
       const Id c = raw(n, Clamp{0.0f, 1.0f, s}, {4, 2});
       return raw(n, SeqBuffer{c, 3}, {4, 2, 3});
     },
     DataDim::known(0), {}},
    {"sequence index", {{4, 3}}, {0}, false, [](NNIR& n, auto& x) { return raw(n, SeqIndex{x[0], 1}, {4}); },
     DataDim::known(0), {}},
    {"sequence index of the time axis", {{4, 3}}, {1}, false,
     [](NNIR& n, auto& x) { return raw(n, SeqIndex{x[0], 1}, {4}); }, DataDim::error(),
     {{"encountered input data dimension at time dimension position", 1, false}}},

    // Layers that accept one axis of their input.
    {"linear on the innermost axis", {{2, 8}}, {1}, false,
     [](NNIR& n, auto& x) { return raw(n, Linear{ones({4, 8}), WeightPrecision::Bf16, {}, x[0]}, {2, 4}); },
     DataDim::known(1), {}},
    {"linear on another axis", {{2, 8}}, {0}, false,
     [](NNIR& n, auto& x) { return raw(n, Linear{ones({4, 8}), WeightPrecision::Bf16, {}, x[0]}, {2, 4}); },
     DataDim::known(1), {{kLinearMessage, 1, true}}},
    {"linear on another axis with dynamic weights", {{2, 8}}, {0}, true,
     [](NNIR& n, auto& x) { return raw(n, Linear{ones({4, 8}), WeightPrecision::Bf16, {}, x[0]}, {2, 4}); },
     DataDim::known(0), {}},
    {"dynamic linear reads its last input innermost", {{2, 8}, {2, 8}}, {1, 0}, false,
     [](NNIR& n, auto& x) { return raw(n, DynamicLinear{{{x[0], x[1]}}}, {2, 2}); }, DataDim::known(1),
     {{"DynamicLinear only supports innermost input data dimension", 2, true}}},
    {"layer norm", {{2, 8}}, {0}, false, [](NNIR& n, auto& x) { return raw(n, LayerNorm{{8}, {}, {}, 1e-5f, x[0]}, {2, 8}); },
     DataDim::known(1), {{"LayerNorm only supports innermost input data dimension", 1, true}}},
    {"rms norm", {{2, 8}}, {1}, false, [](NNIR& n, auto& x) { return raw(n, RMSNorm{{8}, {}, 1e-5f, x[0]}, {2, 8}); },
     DataDim::known(1), {}},
    {"streaming lstm", {{2, 8}}, {0}, false,
     [](NNIR& n, auto& x) {
       // The input is seeded on axis 0, so the layer is refused, yet its output candidate is still
       // the innermost axis 1 so that later nodes have something to work with.
       return raw(n, StreamingLstm{ones({24, 8}), ones({24, 6}), WeightPrecision::Bf16, {}, {}, x[0]}, {2, 6});
     },
     DataDim::known(1), {{"StreamingLstm only supports innermost input data dimension", 1, true}}},
    {"lstm cell checks both inputs", {{2, 8}, {2, 6}}, {0, 0}, false,
     [](NNIR& n, auto& x) {
       // Both inputs are seeded off their innermost axis, so the same message is recorded twice at
       // the cell, once for each input it checks.
       return raw(n, LstmCell{ones({24, 8}), ones({24, 6}), WeightPrecision::Bf16, {}, {}, {x[0], x[1]}}, {2, 6});
     },
     DataDim::known(1),
     {{"LstmCell only supports innermost input data dimension", 2, true},
      {"LstmCell only supports innermost input data dimension", 2, true}}},
    {"convolution on channels", {{4, 10}}, {0}, false,
     [](NNIR& n, auto& x) { return raw(n, NonStreamingConv1d{x[0], ones({8, 4, 3})}, {8, 8}); }, DataDim::known(0),
     {}},
    {"convolution on time", {{4, 10}}, {1}, false,
     [](NNIR& n, auto& x) { return raw(n, NonStreamingConv1d{x[0], ones({8, 4, 3})}, {8, 8}); }, DataDim::known(0),
     {{"NonStreamingConv1d only supports data dimension on channels dimension", 1, true}}},
    {"max-pool on time", {{2, 4, 10}}, {2}, false,
     [](NNIR& n, auto& x) { return raw(n, MaxPool1d{x[0], 2, 2, 1}, {2, 4, 5}); }, DataDim::known(1),
     {{"MaxPool1d only supports data dimension on channels dimension", 1, true}}},
    {"streaming convolution reads its buffer by channel", {{16, 5}}, {1}, false,
     [](NNIR& n, auto& x) { return raw(n, StreamingConv1d{ones({8, 16, 3}), WeightPrecision::Bf16, {}, 2, x[0]}, {8}); },
     DataDim::known(0), {{"StreamingConv1d only supports innermost input data dimension", 1, true}}},
    {"unweaved convolution", {{4}, {4}}, {0, 0}, false,
     [](NNIR& n, auto& x) { return raw(n, UnweavedConv1d{ones({8, 4, 2}), WeightPrecision::Bf16, {}, {x[0], x[1]}}, {8}); },
     DataDim::known(0), {}},
    {"unweaved convolution without inputs", {}, {}, false,
     [](NNIR& n, auto&) { return raw(n, UnweavedConv1d{ones({8, 4, 2})}, {8}); }, DataDim::error(),
     {{"UnweavedConv1d should have at least 1 input", -1, false}}},
    {"batch norm on axis 1", {{2, 4, 10}}, {2}, false,
     [](NNIR& n, auto& x) { return raw(n, BatchNorm{ones({4}), ones({4}), 1e-5f, x[0], ones({4}), ones({4})}, {2, 4, 10}); },
     DataDim::known(1), {{"BatchNorm1d only supports input data dimension at index 1", 1, true}}},

    // Element-wise layers and constants.
    {"pointwise with a rank-1 constant", {{3}}, {0}, false,
     [](NNIR& n, auto& x) { return raw(n, Pointwise{kAdd, {x[0], constant(n, ones({3}), {3})}}, {3}); },
     DataDim::known(0), {}},
    {"rank-1 constant against a rank-2 tensor", {{2, 3}}, {1}, false,
     [](NNIR& n, auto& x) { return raw(n, Pointwise{kAdd, {x[0], constant(n, ones({3}), {3})}}, {2, 3}); },
     DataDim::error(), {{"expected node inputs to have uniform data dimension", 2, true}}},
    {"pointwise of different data dimensions", {{2, 3, 3}, {2, 3, 3}}, {1, 2}, false,
     [](NNIR& n, auto& x) { return raw(n, Pointwise{kAdd, {x[0], x[1]}}, {2, 3, 3}); }, DataDim::error(),
     {{"expected node inputs to have uniform data dimension", 2, true}}},
    // A node of constants only (as constant folding leaves x * 0) is cut
    // along its innermost axis when that axis is made of its inputs'
    // innermost axes; one that moves axes is refused.
    {"pointwise of two constants", {}, {}, false,
     [](NNIR& n, auto&) {
       // No model input feeds this sum: both operands are constants and nothing moves axes, so the
       // sum lands on its innermost axis 1.
       const Id a = constant(n, ones({2, 3}), {2, 3}), b = constant(n, Array::zeros({2, 3}), {2, 3});
       return raw(n, Pointwise{kAdd, {a, b}}, {2, 3});
     },
     DataDim::known(1), {}},
    {"model output of a constant", {}, {}, false,
     [](NNIR& n, auto&) { return raw(n, Output{0, {constant(n, ones({2, 3}), {2, 3})}}, {2, 3}); },
     DataDim::known(1), {}},
    {"slice and clamp of a constant", {}, {}, false,
     [](NNIR& n, auto&) {
       // Clamping and then slicing axis 1 of a constant both keep the axes in place, so the result
       // is innermost even though the innermost axis itself is sliced.
       const Id c = raw(n, Clamp{0.0f, std::nullopt, constant(n, ones({2, 3}), {2, 3})}, {2, 3});
       return raw(n, Slice{c, SliceIndex{slice_index::Slice{0, 2}}, 1}, {2, 2});
     },
     DataDim::known(1), {}},
    {"reshape of a constant", {}, {}, false,
     [](NNIR& n, auto&) { return raw(n, Reshape{constant(n, ones({2, 3}), {2, 3}), {6}}, {6}); },
     DataDim::known(0), {}},
    {"transpose of a constant", {}, {}, false,
     [](NNIR& n, auto&) { return raw(n, Transpose{constant(n, ones({3, 2}), {3, 2}), 0, 1}, {2, 3}); },
     DataDim::error(), {{"node with constant-only inputs detected (unsupported)", 1, false}}},
    {"consumers of a failed node stay quiet", {}, {}, false,
     [](NNIR& n, auto&) {
       // This transpose of a constant is refused at node 1; its Error candidate silences the
       // second transpose and the linear layer, so only one failure is listed while the linear
       // still reports Known(1).
       const Id p = raw(n, Transpose{constant(n, ones({3, 2}), {3, 2}), 0, 1}, {2, 3});
       return raw(n, Linear{ones({4, 3}), WeightPrecision::Bf16, {}, raw(n, Transpose{p, 0, 1}, {3, 2})}, {3, 4});
     },
     DataDim::known(1), {{"node with constant-only inputs detected (unsupported)", 1, false}}},
    {"where-cmp and concat are uniform", {{2, 3}, {2, 3}}, {1, 1}, false,
     [](NNIR& n, auto& x) {
       // All four WhereCmp operands sit on axis 1; the concatenation along axis 0 with a constant
       // stays on axis 1, and the constant is simply required to match it.
       const Id w = raw(n, WhereCmp{PointwiseOp::sub(kBf16), {x[0], x[1], x[1], x[0]}}, {2, 3});
       return raw(n, Concat{{w, constant(n, ones({2, 3}), {2, 3})}, 0}, {4, 3});
     },
     DataDim::known(1), {}},
    {"weighted sum", {{2, 3}, {2, 3}}, {0, 0}, false,
     [](NNIR& n, auto& x) { return raw(n, WeightedSum{ones({2}), {}, {x[0], x[1]}}, {2, 3}); }, DataDim::known(0), {}},
    {"model output of no elements", {{0, 3}}, {1}, false,
     [](NNIR& n, auto& x) { return raw(n, Output{0, {x[0]}}, {0, 3}); }, DataDim::known(0), {}},

    // Matrix products.
    {"matmul of data on K by a constant", {{2, 8}}, {1}, false,
     [](NNIR& n, auto& x) { return raw(n, MatMul{{x[0], constant(n, ones({8, 16}), {8, 16})}}, {2, 16}); },
     DataDim::known(1), {}},
    {"matmul of data on M by a constant", {{4, 3}}, {0}, false,
     [](NNIR& n, auto& x) { return raw(n, MatMul{{x[0], constant(n, ones({3, 5}), {3, 5})}}, {4, 5}); },
     DataDim::known(0), {}},
    {"matmul of data on M by data on N", {{4, 3}, {3, 5}}, {0, 1}, false,
     [](NNIR& n, auto& x) { return raw(n, MatMul{{x[0], x[1]}}, {4, 5}); }, DataDim::error(),
     {{"dynamic matmul inputs data dimensions combination not supported", 2, true}}},
    {"matmul with data on a batch axis", {{2, 4, 3}}, {0}, false,
     [](NNIR& n, auto& x) { return raw(n, MatMul{{x[0], constant(n, ones({3, 5}), {3, 5})}}, {2, 4, 5}); },
     DataDim::error(), {{"dynamic matmul input data dimension on batch dimension", 2, true}}},
    {"dynamic matmul", {{2, 4}, {4, 5}}, {1, 0}, false,
     [](NNIR& n, auto& x) { return raw(n, MatMul{{x[0], x[1]}}, {2, 5}); }, DataDim::error(),
     {{"MatMul: dynamic MatMul detected.\nUse the allow_dynamic_weights flag in to_program to compile arbitrary "
       "MatMuls",
       2, true}}},
    {"dynamic matmul allowed", {{2, 4}, {4, 5}}, {1, 0}, true,
     [](NNIR& n, auto& x) { return raw(n, MatMul{{x[0], x[1]}}, {2, 5}); }, DataDim::known(1), {}},
    {"mxv weighted sum needs data on the rows", {{4, 3}}, {1}, false,
     [](NNIR& n, auto& x) {
       // The matrix is seeded on its innermost axis 1, while the weighted-sum form wants its
       // second-innermost axis 0; the output [4] still gets Known(0).
       return raw(n, MxV{{x[0], constant(n, ones({3}), {3})}, normalise_matmul::MxVImpl::WeightedSum}, {4});
     },
     DataDim::known(0), {{"MxV::WeightedSum matrix input only supports second-innermost data dimension", 2, true}}},
    {"mxv with dynamic weights on a batch axis", {{2, 4, 3}, {3}}, {0, 0}, false,
     [](NNIR& n, auto& x) { return raw(n, MxV{{x[0], x[1]}}, {2, 4}); }, DataDim::known(1),
     {{"MxV doesn't support dynamic weights data dimension on batch dimension", 2, true}}},
    {"mxv vector across its contracted axis", {{2, 3}}, {0}, false,
     [](NNIR& n, auto& x) {
       // The vector is seeded on axis 0 of [2, 3], off its innermost axis; the output keeps the
       // innermost axis 1 of [2, 4].
       return raw(n, MxV{{constant(n, ones({4, 3}), {4, 3}), x[0]}, normalise_matmul::MxVImpl::Linear}, {2, 4});
     },
     DataDim::known(1), {{"MxV vector input only supports innermost data dimension", 2, true}}},
};

// Each case gets a fresh network, so the node indices in its expected failures start from zero.
TEST(InferDataDimensions, KindRules) {
  for (const KindCase& c : kKindCases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    std::vector<Id> inputs;
    for (const Shape& s : c.inputs) inputs.push_back(input(net, s));
    const Id node = c.build(net, inputs);
    // Calls the single run directly, so the seed's axes are used exactly as given, with no search
    // over other seeds.
    const InferDataDim s = InferDataDim::infer_data_dimensions(net, c.seed, c.allow_dynamic_weights);
    // The candidate's debug text is printed when it differs from the expectation.
    EXPECT_EQ(s.dim_of(node), c.expected) << s.dim_of(node).debug();
    EXPECT_EQ(failures(s), c.failures);
    // `failed` must be set exactly when at least one failure was recorded.
    EXPECT_EQ(s.failed, !c.failures.empty());
  }
}

// These kinds do not become recorded failures: the run stops (EXPECT_STOP) with the given message
// instead of returning.
TEST(InferDataDimensions, NonStreamingKindsStop) {
  auto run_with = [](auto make) {
    NNIR net;
    const Id x = input(net, {4, 6});
    // Adds the kind under test after the single [4, 6] input.
    make(net, x);
    (void)InferDataDim::infer_data_dimensions(net, {1}, false);
  };
  // Conv1d, DropTimesteps and an Lstm still marked for the streaming transform all stop the run
  // with "non-streaming node".
  EXPECT_STOP(run_with([](NNIR& n, Id x) {
                raw(n, Conv1d{ones({8, 4, 3}), WeightPrecision::Bf16, {}, 1, x}, {8, 6});
              }),
              "non-streaming node");
  EXPECT_STOP(run_with([](NNIR& n, Id x) { raw(n, DropTimesteps{x, 1, 1}, {4, 5}); }), "non-streaming node");
  EXPECT_STOP(run_with([](NNIR& n, Id x) {
                Lstm l;
                l.input = x;
                l.streaming_transform_required = true;
                raw(n, std::move(l), {4, 2});
              }),
              "non-streaming node");
  // An impossible broadcast of [4, 6] to [4, 3] stops the run as an internal compiler error naming
  // both shapes.
  EXPECT_STOP(run_with([](NNIR& n, Id x) {
                raw(n, Broadcast{x, {4, 3}}, {4, 3});
              }),
              "internal compiler error: shape [4, 6] cannot be broadcast to shape [4, 3]");
}

// ---- Constants ----

TEST(InferDataDimensions, ConstantsTakeTheDataDimensionTheirConsumersRequire) {
  // `x` ends on axis 1, as the requirement {a, 1} below shows, while `ty` ends on axis 0.
  NNIR net;
  const Id x = input(net, {2, 3});
  const Id ty = add(net, Transpose{input(net, {3, 2}), 0, 1});  // [2, 3] on axis 0
  const Id agreed = constant(net, ones({2, 3}), {2, 3});
  // Required on axis 1 by `b`, which descends from `x`, and on axis 0 by `c`, which descends from
  // `ty`.
  const Id disputed = constant(net, Array::zeros({2, 3}), {2, 3});
  const Id a = add(net, Pointwise{kAdd, {x, agreed}});
  const Id b = add(net, Pointwise{kAdd, {a, disputed}});
  const Id c = add(net, Pointwise{kAdd, {ty, disputed}});
  output(net, {b});
  // Transposing `c` back puts the second output on its innermost axis, so the run finishes without
  // failures.
  output(net, {add(net, Transpose{c, 0, 1})});

  // The method on NNIR returns a result that succeeds here and is dereferenced to the inference
  // state.
  const InferDataDim s = *net.infer_data_dimensions(false);
  EXPECT_TRUE(s.failures.empty());
  // A constant keeps its Constant candidate; the requirements are kept apart from it.
  EXPECT_EQ(s.dim_of(agreed), DataDim::constant());
  EXPECT_EQ(s.dim_of(disputed), DataDim::constant());
  // Three clean rounds record each requirement once per round.
  EXPECT_EQ(*s.requirements.get(agreed), (std::vector<std::pair<Id, std::size_t>>{{a, 1}, {a, 1}, {a, 1}}));
  // Within a round, `b` records before `c` because `b` was added first and nodes are visited in
  // storage order.
  EXPECT_EQ(*s.requirements.get(disputed),
            (std::vector<std::pair<Id, std::size_t>>{{b, 1}, {c, 0}, {b, 1}, {c, 0}, {b, 1}, {c, 0}}));

  // Consumers that disagree leave the constant out of the map.
  const DataDimsMap map = *net.data_dims_map(false);
  // The map resolves the agreeing constant to the axis its only consumer asked for.
  EXPECT_EQ(*map.get(agreed), 1u);
  EXPECT_EQ(map.get(disputed), nullptr);
  EXPECT_EQ(*map.get(c), 0u);
  // Exactly one node is missing from the map: the disputed constant.
  EXPECT_EQ(map.len(), net.graph.size() - 1);
}

// ---- Rounds, recurrent state and the final sweep ----

TEST(InferDataDimensions, AConstantOutputIsCutAlongItsInnermostAxes) {
  // A model output that constant folding left a constant (x * 0): the output
  // and the constant both on their innermost axes, through a reshape.
  NNIR net;
  // The model input is present but unused; only the constant path reaches the output.
  input(net, {2, 3});
  const Id c = constant(net, ones({2, 3}), {2, 3});
  // Reshaping [2, 3] into [3, 2]: the constant and the reshape both end on their innermost axis 1.
  const Id r = add(net, Reshape{c, {3, 2}});
  output(net, {r});
  const DataDimsMap map = *net.data_dims_map(false);
  EXPECT_EQ(*map.get(c), 1u);
  EXPECT_EQ(*map.get(r), 1u);
}

// The first round meets `h` before its write, so the rounds are what carry the axis of `out_state`
// back to `h`.
TEST(InferDataDimensions, RecurrentStateLearnsItsDataDimensionFromTheNextRound) {
  // h -> transpose -> + x -> transpose -> state: the state read at the start
  // of a timestep learns its axis from the write at the end of the previous
  // round; the transpose before it is asked for axis 1 by the addition.
  NNIR net;
  const Id x = input(net, {3, 2});
  // Tag 7 pairs this read of the state with the TimestepOutput of the same tag.
  const Id h = raw(net, TimestepInput{7, Array::zeros({2, 3})}, {2, 3});
  const Id th = add(net, Transpose{h, 0, 1});
  const Id sum = add(net, Pointwise{kAdd, {th, x}});
  const Id back = add(net, Transpose{sum, 0, 1});
  // Its input `back` ends on axis 0, which becomes the axis recorded for tag 7.
  const Id out_state = raw(net, TimestepOutput{back, 7}, {2, 3});
  // `sum` is on axis 1, the innermost axis of [3, 2], so the model output is accepted.
  output(net, {sum});

  const InferDataDim s = *net.infer_data_dimensions(false);
  EXPECT_EQ(s.dim_of(h), DataDim::known(0));
  EXPECT_EQ(s.dim_of(th), DataDim::known(1));
  EXPECT_EQ(s.dim_of(back), DataDim::known(0));
  EXPECT_EQ(s.dim_of(out_state), DataDim::known(0));
  // The map keeps the axis of the TimestepOutput's input for tag 7.
  EXPECT_EQ(s.timestep_dims.at(7), std::optional<std::size_t>(0));
}

// Only a constant is added to the state before it is written, so nothing ties it to a model input.
TEST(InferDataDimensions, StateIndependentOfEveryInputIsReportedAfterTheRounds) {
  NNIR net;
  const Id x = input(net, {2, 3});
  output(net, {x});
  const Id h = raw(net, TimestepInput{0, Array::zeros({2, 3})}, {2, 3});
  const Id next = add(net, Pointwise{kAdd, {h, constant(net, ones({2, 3}), {2, 3})}});
  const Id write = raw(net, TimestepOutput{next, 0}, {2, 3});

  // The seed puts `x` on its innermost axis; the model output itself is fine.
  const InferDataDim s = InferDataDim::infer_data_dimensions(net, {1}, false);
  // After the rounds, the state and each node that depends on it are reported in index order, all
  // without transpose tracking.
  EXPECT_EQ(failures(s), (std::vector<Failure>{
                             {"unable to infer data dimension of recurrent input - this may be because the "
                              "corresponding recurrent output is independent of any model input",
                              static_cast<long>(h.index), false},
                             {"unable to infer data dimension of node", static_cast<long>(next.index), false},
                             {"unable to infer data dimension of node", static_cast<long>(write.index), false},
                         }));
  EXPECT_EQ(s.dim_of(h), DataDim::error());
  // Tag 7 style bookkeeping still happens for tag 0, but with no axis, since the write's input
  // never became known.
  EXPECT_EQ(s.timestep_dims.at(0), std::nullopt);

  // The same network always gives the same result.
  const InferDataDim again = InferDataDim::infer_data_dimensions(net, {1}, false);
  EXPECT_EQ(failures(again), failures(s));
  // Compares the candidate of every node in the graph, not just the failing ones.
  for (auto [id, node] : net.graph.iter()) EXPECT_EQ(again.dim_of(id), s.dim_of(id));
}

TEST(InferDataDimensions, ConflictingCandidatesAcrossRoundsAreReported) {
  // The state is read on axis 1 of [2, 3] but written with its data dimension
  // on axis 0: the second round finds the conflict at the TimestepInput.
  NNIR net;
  // Seeded on axis 1, so `sum` forces `h` to be read on axis 1.
  const Id x = input(net, {2, 3});
  const Id h = raw(net, TimestepInput{0, Array::zeros({2, 3})}, {2, 3});
  const Id sum = add(net, Pointwise{kAdd, {x, h}});
  output(net, {sum});
  const Id y = input(net, {3, 2});
  // `y` of [3, 2] seeded on axis 1 becomes axis 0 after the transpose, so the state is written on
  // axis 0.
  raw(net, TimestepOutput{add(net, Transpose{y, 0, 1}), 0}, {2, 3});

  // One seed entry per model input, `x` then `y`, both on their innermost axis.
  const InferDataDim s = InferDataDim::infer_data_dimensions(net, {1, 1}, false);
  // The conflict is recorded once, at the TimestepInput, and `h` becomes an Error candidate.
  EXPECT_EQ(failures(s), (std::vector<Failure>{{"conflicting data dimensions", static_cast<long>(h.index), false}}));
  EXPECT_EQ(s.dim_of(h), DataDim::error());
}

TEST(InferDataDimensions, EmptyNetworkAndMissingMetadata) {
  NNIR empty;
  // With both metadata present, an empty graph runs and gives empty results rather than an error.
  empty.inputs_metadata.emplace();
  empty.outputs_metadata.emplace();
  const InferDataDim s = *empty.infer_data_dimensions(false);
  EXPECT_TRUE(s.dims.empty());
  EXPECT_TRUE(s.failures.empty());
  EXPECT_TRUE(empty.data_dims_map(false)->empty());

  // Metadata left unset: the inputs are checked before the outputs, so the inputs message comes
  // first.
  NNIR no_inputs;
  EXPECT_EQ(no_inputs.data_dims_map(false).error().message(),
            "internal compiler error: inputs' metadata should be set by the time we infer data dimensions");
  no_inputs.inputs_metadata.emplace();
  // Once the inputs metadata exists, the same call fails on the outputs instead.
  EXPECT_EQ(no_inputs.infer_data_dimensions(false).error().message(),
            "internal compiler error: outputs' metadata should be set by the time we infer data dimensions");
}

TEST(InferDataDimensions, StreamedNetworkHasItsDataDimensionInnermost) {
  // A sequence of 16 features through an LSTM, streamed along time.
  NNIR seq;
  // A [10, 16] sequence that is streamed along axis 0 below.
  const Id x = seq.add_model_input("x", {10, 16}, kBf16);
  Lstm lstm;
  lstm.weights_ih = Array::zeros({32, 16});
  lstm.weights_hh = Array::zeros({32, 8});
  lstm.input = x;
  output(seq, {add(seq, std::move(lstm))});
  // Streams model input 0 along its axis 0; the result pairs the streamed network with further
  // data that this test does not use.
  auto streamed = seq.streaming_transform(std::vector<std::size_t>{0});
  ASSERT_TRUE(streamed) << streamed.error().long_form();
  const NNIR& net = streamed->first;

  const DataDimsMap map = *net.data_dims_map(false);
  // Every node of the streamed network appears in the map.
  EXPECT_EQ(map.len(), net.graph.size());
  // Each node's data dimension is axis 0; the node's display text identifies any node that
  // differs.
  for (auto [id, node] : net.graph.iter()) EXPECT_EQ(*map.get(id), 0u) << node.display();
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir::infer_data_dimensions
