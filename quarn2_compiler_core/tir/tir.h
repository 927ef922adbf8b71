// The vector-level network between the unweaved NNIR and the GIR: one node per
// vector operation, each producing one vector (or, for a sequence buffer,
// several timestep vectors), with the weights, constants and state it carries.
//
// A TIR exists in two forms that differ only in the node's `dim`: as lowered
// from the NNIR its nodes carry no shape (`LoweredTIR`), and after activation
// dimensions are inferred every node carries [rows, vector length] (`TIR`,
// the form the GIR is built from).
//
// Copies are deep except for weight matrices, which are shared read-only
// between every copy of a layer (and with the NNIR layer they came from).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ml_graph/graph.h"
#include "ndarray/array.h"
#include "quarn2_compiler_core/layer_variant.h"
#include "quarn2_compiler_core/nnir/model/nnir.h"  // SharedArray, CellStateTag
#include "quarn2_compiler_core/node_meta.h"
#include "quarn2_compiler_core/precision.h"
#include "quarn2_compiler_core/program/metadata.h"
#include "quarn2_compiler_core/tir/pointwise_op.h"

namespace quarn2_compiler_core::trace_points {
struct TracePointIR;
}

namespace quarn2_compiler_core::tir {

using ml_graph::Id;
using nd::Shape;
// A vector (rank 1) or, for a TimestepInput's state, a 1 × n matrix.
using Array = nd::Array<float>;
// A 2-D matrix held through a reference count: copies of a layer share it.
using SharedMatrix = nnir::SharedArray;
using nnir::CellStateTag;
using node_meta::NodeMeta;
using precision::ActivationPrecision;
using precision::WeightPrecision;
// A model input or output over a dynamic shape (the same record as the NNIR's).
using IOMetadata = program::BasicIOMetadata<Shape>;

// The inputs of a DynamicLinear in the NNIR layer's order: every id but the
// last supplies the matrix (a row each when the rows are loaded, else a
// column each), the last is the vector operand.
struct DynamicLinearInputs {
  std::vector<Id> ids;

  std::string debug() const;
  bool operator==(const DynamicLinearInputs&) const = default;
};

namespace layers {

// A model input vector of length `dim`.
struct Input {
  std::size_t dim = 0;
  std::size_t model_input_index = 0;
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const Input&) const = default;
};

// A model output: the concatenation of its inputs in list order.
struct Output {
  std::size_t model_output_index = 0;
  std::vector<Id> inputs{};
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const Output&) const = default;
};

// The all-zero vector of length `dim`.
struct Zeros {
  std::size_t dim = 0;
  bool operator==(const Zeros&) const = default;
};

struct Constant {
  Array data = Array::vector({});
  bool operator==(const Constant&) const = default;
};

// weight (output length, input length) times the input, plus the bias.
struct Linear {
  SharedMatrix weight{};
  WeightPrecision weight_precision = WeightPrecision::Bf16;
  std::optional<Array> bias{};
  Id input{};
  bool operator==(const Linear&) const = default;
};

// A matrix-vector product whose matrix is made of activations.
struct DynamicLinear {
  DynamicLinearInputs inputs{};
  bool load_weight_rows = false;
  std::optional<float> bias{};
  bool operator==(const DynamicLinear&) const = default;
};

// One timestep of a 1-D convolution: tap k's matrix (output channels × input
// channels per group) applied to input vector k of the window.
struct Conv1d {
  std::vector<SharedMatrix> weights{};
  WeightPrecision weight_precision = WeightPrecision::Bf16;
  std::optional<Array> bias{};
  std::vector<Id> inputs{};
  std::size_t groups = 1;
  bool operator==(const Conv1d&) const = default;
};

// Normalisation over the whole vector, without scale or shift.
struct LayerNorm {
  float epsilon = 1e-5f;
  Id input{};
  bool operator==(const LayerNorm&) const = default;
};

// Root-mean-square normalisation over the whole vector, without scale.
struct RMSNorm {
  float epsilon = 1e-5f;
  Id input{};
  bool operator==(const RMSNorm&) const = default;
};

// A one-operand operation carries the same id twice.
struct Pointwise {
  PointwiseOp op = PointwiseOp::add(ActivationPrecision::Bf16);
  std::array<Id, 2> inputs{};
  bool operator==(const Pointwise&) const = default;
};

// inputs (cmp_l, cmp_r, input_l, input_r): compare-and-select.
struct WhereCmp {
  PointwiseOp op = PointwiseOp::sub(ActivationPrecision::Bf16);
  std::array<Id, 4> inputs{};
  bool operator==(const WhereCmp&) const = default;
};

// Σ weights[i] · inputs[i] + bias.
struct WeightedSum {
  Array weights = Array::vector({});
  std::optional<float> bias{};
  std::vector<Id> inputs{};
  bool operator==(const WeightedSum&) const = default;
};

struct Concat {
  std::vector<Id> inputs{};
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const Concat&) const = default;
};

// The last `buffer_size` vectors of the input across timesteps;
// `initial_value` is the content before the first step. `state` is a
// run-time holder, empty in every TIR the lowering builds.
struct SeqBuffer {
  std::size_t buffer_size = 1;
  std::deque<Array> state{};
  std::optional<Array> initial_value{};
  Id input{};
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const SeqBuffer&) const = default;
};

// An absent bound does not limit.
struct Clamp {
  std::optional<float> min{};
  std::optional<float> max{};
  Id input{};
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const Clamp&) const = default;
};

// Elements start..end (end excluded).
struct Slice {
  Id input{};
  std::size_t start = 0;
  std::size_t end = 0;
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const Slice&) const = default;
};

// One vector of a SeqBuffer: `offset` timesteps back from the current one
// (0 is the buffer's current input).
struct SeqIndex {
  Id input{};
  std::uint64_t offset = 0;
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const SeqIndex&) const = default;
};

// One timestep of a streaming LSTM; gates in the order i, f, g, o, so the
// hidden length is the row count of weights_ih / 4. `hidden_state` is a
// run-time holder, empty in every TIR the lowering builds.
struct Lstm {
  Id input{};
  WeightPrecision weight_precision = WeightPrecision::Bf16;
  SharedMatrix weights_ih{};
  std::optional<Array> bias_ih{};
  SharedMatrix weights_hh{};
  std::optional<Array> bias_hh{};
  Array hidden_state = Array::vector({});
  CellStateTag cell_state_tag{};
  std::optional<Array> hidden_state_init{};
  std::optional<Array> cell_state_init{};
  bool operator==(const Lstm&) const = default;
};

// inputs (input, hidden input); the cell state lives under cell_state_tag.
struct LstmCell {
  std::array<Id, 2> inputs{};
  WeightPrecision weight_precision = WeightPrecision::Bf16;
  SharedMatrix weights_ih{};
  std::optional<Array> bias_ih{};
  SharedMatrix weights_hh{};
  std::optional<Array> bias_hh{};
  CellStateTag cell_state_tag{};
  bool reset_cell_state = false;
  bool operator==(const LstmCell&) const = default;
};

// The value stored under `timestep_tag` at the previous timestep; `state`
// (1 × n) is the value before the first.
struct TimestepInput {
  std::size_t timestep_tag = 0;
  Array state = Array::zeros({1, 0});
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const TimestepInput&) const = default;
};

// Stores its input for the next timestep under `timestep_tag`.
struct TimestepOutput {
  Id input{};
  std::size_t timestep_tag = 0;
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const TimestepOutput&) const = default;
};

// The input's single value repeated `len` times.
struct Broadcast {
  Id input{};
  std::size_t len = 0;
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const Broadcast&) const = default;
};

}  // namespace layers

using LayerVariant =
    std::variant<layers::Input, layers::Output, layers::Zeros, layers::Constant, layers::Linear, layers::DynamicLinear,
                 layers::Conv1d, layers::LayerNorm, layers::RMSNorm, layers::Pointwise, layers::WhereCmp,
                 layers::WeightedSum, layers::Concat, layers::SeqBuffer, layers::Clamp, layers::Slice,
                 layers::SeqIndex, layers::Lstm, layers::LstmCell, layers::TimestepInput, layers::TimestepOutput,
                 layers::Broadcast>;

static_assert(std::variant_size_v<LayerVariant> == 22);

class Layer : public LayerOf<LayerVariant> {
 public:
  using LayerOf::LayerOf;
  // Copying, moving and destroying visit every kind of layer; they are
  // compiled once, in tir.cc, not in every file that handles a node.
  Layer(const Layer&);
  Layer(Layer&&) noexcept;
  Layer& operator=(const Layer&);
  Layer& operator=(Layer&&) noexcept;
  ~Layer();

  // The ids the layer reads, in the kind's own order (none for Input, Zeros,
  // Constant and TimestepInput); the writable view has the same ids.
  std::span<const Id> input_ids() const;
  std::span<Id> input_ids_mut();

  // The kind's name, e.g. "Linear".
  std::string_view kind_name() const;
  // The activation precision of what the layer produces, as the model IO
  // metadata records it.
  ActivationPrecision activation_precision() const;

  // The kind's name and its fields by name in declaration order, e.g.
  // "Linear { weight: (16, 8), weight_precision: Bf16, bias: None, input: Id(0) }".
  // Matrices show their shape, vectors their values.
  std::string display() const;
  std::string debug() const { return display(); }
};

// The node's shape as lowered: nothing yet.
struct NoDim {
  std::string debug() const { return "()"; }
  bool operator==(const NoDim&) const = default;
};
// The node's activation shape: [rows, vector length].
using Dim2 = std::array<std::size_t, 2>;

template <class D>
struct BasicNode {
  std::optional<std::string> name;
  Layer layer;
  D dim{};
  NodeMeta meta;

  std::span<const Id> input_ids() const { return layer.input_ids(); }
  std::span<Id> input_ids_mut() { return layer.input_ids_mut(); }
  std::optional<std::size_t> model_input_index() const { return layer.model_input_index(); }
  std::optional<std::size_t> model_output_index() const { return layer.model_output_index(); }

  // "(name) " when named, the layer, then " - [t, m]" once inferred and the
  // metadata text when there is any.
  std::string display() const;
  std::string debug() const;
  bool operator==(const BasicNode&) const = default;
};

template <class D>
struct BasicTIR;
using LoweredTIR = BasicTIR<NoDim>;
using TIR = BasicTIR<Dim2>;

// Gives every node of a lowered TIR its activation shape and completes the
// model IO metadata; failures are broken invariants of earlier passes.
TIR infer_activation_dims(LoweredTIR tir);

template <class D>
struct BasicTIR {
  using Node = BasicNode<D>;
  using Graph = ml_graph::Graph<Node, trace_points::TracePointIR>;

  std::optional<std::vector<IOMetadata>> inputs_metadata;
  std::optional<std::vector<IOMetadata>> outputs_metadata;
  Graph graph;

  // The metadata lines, then the graph text.
  std::string display() const;
  std::string debug() const;

  TIR infer_activation_dims() &&
    requires std::same_as<D, NoDim>
  {
    return tir::infer_activation_dims(std::move(*this));
  }
};

extern template struct BasicNode<NoDim>;
extern template struct BasicNode<Dim2>;
extern template struct BasicTIR<NoDim>;
extern template struct BasicTIR<Dim2>;

}  // namespace quarn2_compiler_core::tir
