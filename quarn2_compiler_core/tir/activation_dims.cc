// Activation-dimension inference: every node of a lowered TIR gets its shape
// [rows, vector length], and missing model IO metadata is built from the
// inferred shapes. Every failure is a broken invariant of an earlier pass.
#include <fmt/format.h>

#include "dense_hash_map/map.h"
#include "quarn2_compiler_core/tir/tir.h"

namespace quarn2_compiler_core::tir {

namespace {

using ShapeTable = dense_hash_map::map::DenseHashMap<Id, Dim2>;

// Computes each node's shape from the shapes of its inputs, which must already be in the table.
// table_ holds the shapes of one graph, and of() rejects ids of another generation.
class DimRules {
 public:
  // The table is sized for n nodes up front.
  DimRules(std::uint32_t generation, std::size_t n) : generation_(generation), table_(ShapeTable::with_capacity(n)) {}

  Dim2 infer(Id id, const Layer& layer) {
    // std::visit picks the rule overload for the layer's alternative. Storing the result lets
    // later nodes read it through of().
    Dim2 d = std::visit([&](const auto& l) { return rule(l); }, layer.variant());
    table_.insert(id, d);
    return d;
  }

 private:
  // The shape of an input inferred before: an id of another graph or one
  // that does not precede its user is a broken invariant.
  Dim2 of(Id id) const {
    const Dim2* d = id.generation == generation_ ? table_.get(id) : nullptr;
    if (d == nullptr) base::stopf("internal compiler error: no activation shape inferred for input {}", id.debug());
    return *d;
  }
  static std::size_t rows(const SharedMatrix& m) { return m.shape().at(0); }
  static std::size_t cols(const SharedMatrix& m) { return m.shape().at(1); }
  static void row_count_one(Dim2 d) { base::assert_eq(d[0], std::size_t{1}); }

  // Output and Concat: the concatenated length of single-row inputs.
  Dim2 concatenation(std::span<const Id> inputs) const {
    // For inputs [1,3] and [1,5] the result is [1,8]; a multi-row input stops.
    std::size_t m = 0;
    for (Id in : inputs) {
      const Dim2 d = of(in);
      row_count_one(d);
      m += d[1];
    }
    return {1, m};
  }

  Dim2 rule(const layers::Input& l) const { return {1, l.dim}; }
  Dim2 rule(const layers::Output& l) const { return concatenation(l.inputs); }
  Dim2 rule(const layers::Zeros& l) const { return {1, l.dim}; }
  Dim2 rule(const layers::Constant& l) const { return {1, l.data.size()}; }
  // An input [1,64] with a 16x64 weight gives [1,16], and a bias must have one entry per weight
  // row.
  Dim2 rule(const layers::Linear& l) const {
    const Dim2 x = of(l.input);
    row_count_one(x);
    base::assert_eq(x[1], cols(l.weight));
    if (l.bias) base::assert_eq(rows(l.weight), l.bias->size());
    return {1, rows(l.weight)};
  }
  // The front id is the first matrix vector and the back id the vector operand; only the front
  // vector's shape is checked. With five ids, n is 4. In row mode x and w must have equal length
  // and the result is [1,4]; otherwise x must have length 4 and the result takes w's length.
  Dim2 rule(const layers::DynamicLinear& l) const {
    const std::vector<Id>& ids = l.inputs.ids;
    // The vector operand and at least one matrix vector.
    if (ids.size() < 2) base::index_out_of_bounds(1, ids.size());
    const Dim2 x = of(ids.back());
    const Dim2 w = of(ids.front());
    row_count_one(x);
    row_count_one(w);
    const std::size_t n = ids.size() - 1;
    if (l.load_weight_rows) {
      base::assert_eq(x[1], w[1]);
      return {1, n};
    }
    base::assert_eq(x[1], n);
    return {1, w[1]};
  }
  // Only the first input and first weight are used. With groups 2 and an 8x16 weight, the input
  // length must be 32 and the output is [1,8].
  Dim2 rule(const layers::Conv1d& l) const {
    const Dim2 x = of(base::at(l.inputs, 0));
    const SharedMatrix& w = base::at(l.weights, 0);
    base::assert_eq(x[1], l.groups * cols(w));
    if (l.bias) base::assert_eq(rows(w), l.bias->size());
    return {1, rows(w)};
  }
  Dim2 rule(const layers::LayerNorm& l) const { return single_row(l.input); }
  Dim2 rule(const layers::RMSNorm& l) const { return single_row(l.input); }
  // Both operands must have identical shapes.
  Dim2 rule(const layers::Pointwise& l) const {
    const Dim2 a = of(l.inputs[0]);
    base::assert_eq(a, of(l.inputs[1]));
    row_count_one(a);
    return {1, a[1]};
  }
  // All four inputs must share one single-row shape.
  Dim2 rule(const layers::WhereCmp& l) const {
    const Dim2 a = of(l.inputs[0]), c = of(l.inputs[2]);
    base::assert_eq(a, of(l.inputs[1]));
    base::assert_eq(c, of(l.inputs[3]));
    row_count_one(c);
    base::assert_eq(a, c);
    return {1, c[1]};
  }
  // The first input is checked again inside the loop, so it too must be single-row.
  Dim2 rule(const layers::WeightedSum& l) const {
    const Dim2 first = of(base::at(l.inputs, 0));
    for (Id in : l.inputs) {
      const Dim2 d = of(in);
      row_count_one(d);
      base::assert_eq(d[1], first[1]);
    }
    return {1, first[1]};
  }
  Dim2 rule(const layers::Concat& l) const { return concatenation(l.inputs); }
  // SeqBuffer is the only rule here that sets a row count above 1 itself: a [1,m] input becomes
  // [buffer_size,m]. Clamp, LstmCell and TimestepOutput pass their input's shape through
  // unchanged.
  Dim2 rule(const layers::SeqBuffer& l) const {
    const Dim2 x = of(l.input);
    row_count_one(x);
    return {l.buffer_size, x[1]};
  }
  Dim2 rule(const layers::Clamp& l) const { return of(l.input); }
  // From [1,10] with start 2 and end 6 the result is [1,4]. The start check keeps end - start from
  // wrapping around.
  Dim2 rule(const layers::Slice& l) const {
    const Dim2 x = of(l.input);
    base::check(x[0] == 1, "assertion failed: t == 1");
    base::check(x[1] >= l.end, "assertion failed: m >= *end");
    base::check(l.start <= l.end, "internal compiler error: Slice starts after its end");
    return {1, l.end - l.start};
  }
  // Selects one row of a [t,m] input, so offset must be below t; the result is [1,m].
  Dim2 rule(const layers::SeqIndex& l) const {
    const Dim2 x = of(l.input);
    base::check(l.offset < x[0], "assertion failed: *offset < t");
    return {1, x[1]};
  }
  // A weights_ih with 128 rows gives [1,32], and its column count must equal the input length.
  Dim2 rule(const layers::Lstm& l) const {
    const Dim2 x = of(l.input);
    row_count_one(x);
    base::assert_eq(x[1], cols(l.weights_ih));
    return {1, rows(l.weights_ih) / 4};
  }
  Dim2 rule(const layers::LstmCell& l) const { return of(l.inputs[1]); }
  Dim2 rule(const layers::TimestepInput& l) const { return {1, l.state.size()}; }
  Dim2 rule(const layers::TimestepOutput& l) const { return of(l.input); }
  // Only a [1,1] input is accepted, and it becomes [1,len].
  Dim2 rule(const layers::Broadcast& l) const {
    const Dim2 x = of(l.input);
    row_count_one(x);
    base::check(x[1] == 1, "internal compiler error: input to Broadcast must be a scalar");
    return {1, l.len};
  }

  Dim2 single_row(Id input) const {
    const Dim2 x = of(input);
    row_count_one(x);
    return {1, x[1]};
  }

  // Identifies the graph whose ids table_ holds.
  std::uint32_t generation_;
  ShapeTable table_;
};

// One record per model input or output in model order: shape [m], not
// streaming, in the producing layer's precision.
std::vector<IOMetadata> io_metadata(const TIR::Graph& graph, const std::vector<Id>& ids) {
  std::vector<IOMetadata> out;
  out.reserve(ids.size());
  for (Id id : ids) {
    const TIR::Node& node = graph[id];
    // Only the vector length dim[1] becomes the shape; the row count is dropped.
    out.push_back(IOMetadata{Shape{node.dim[1]}, std::nullopt, node.layer.activation_precision()});
  }
  return out;
}

}  // namespace

// Nodes are mapped one by one into the new graph. Each node's inputs must be mapped before it,
// since of() reads only shapes already stored.
TIR infer_activation_dims(LoweredTIR tir) {
  DimRules rules(tir.graph.generation, tir.graph.size());
  TIR out{std::move(tir.inputs_metadata), std::move(tir.outputs_metadata),
          std::move(tir.graph).mapv_into<TIR::Node>([&](Id id, LoweredTIR::Node&& node) {
            const Dim2 dim = rules.infer(id, node.layer);
            return TIR::Node{std::move(node.name), std::move(node.layer), dim, std::move(node.meta)};
          })};
  // Given metadata is kept and only missing records are built. This runs after the mapping because
  // io_metadata reads each node's inferred dim.
  if (!out.inputs_metadata) out.inputs_metadata = io_metadata(out.graph, out.graph.iter_inputs_model_order());
  if (!out.outputs_metadata) out.outputs_metadata = io_metadata(out.graph, out.graph.iter_outputs_model_order());
  return out;
}

}  // namespace quarn2_compiler_core::tir
