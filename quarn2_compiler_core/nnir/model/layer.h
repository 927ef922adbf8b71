// The layer kinds of the layer-level network, with their fields. A Layer is
// exactly one kind; its input ids are the graph edges, in the order that
// every pass walking or rewriting nodes relies on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/stop.h"
#include "ml_graph/id.h"
#include "ndarray/array.h"
#include "quarn2_compiler_core/layer_variant.h"
#include "quarn2_compiler_core/nnir/model/mxv_impl.h"
#include "quarn2_compiler_core/precision.h"
#include "quarn2_compiler_core/tir/pointwise_op.h"

namespace quarn2_compiler_core::nnir {

using ml_graph::Id;
using nd::Shape;
using Array = nd::Array<float>;
using precision::ActivationPrecision;
using precision::WeightPrecision;

class NNIR;

// A weight array shared between copies of a layer. Copies share one buffer
// (the reference count is atomic, so copies may live on different threads);
// writing through `make_mut` first gives this holder its own buffer whenever
// the buffer is shared, so no copy ever sees another's change.
class SharedArray {
 public:
  SharedArray() : buffer_(std::make_shared<Array>()) {}
  SharedArray(Array a) : buffer_(std::make_shared<Array>(std::move(a))) {}

  const Array& operator*() const { return *buffer_; }
  const Array* operator->() const { return buffer_.get(); }
  const Shape& shape() const { return buffer_->shape(); }

  Array& make_mut() {
    if (buffer_.use_count() > 1) buffer_ = std::make_shared<Array>(*buffer_);
    return *buffer_;
  }
  bool shares_buffer_with(const SharedArray& o) const { return buffer_ == o.buffer_; }

  // Equal contents; sharing plays no part.
  friend bool operator==(const SharedArray& a, const SharedArray& b) {
    return a.buffer_ == b.buffer_ || *a.buffer_ == *b.buffer_;
  }

 private:
  std::shared_ptr<Array> buffer_;
};

// An owned value behind a pointer, for recursive fields: copies are deep.
template <class T>
class Boxed {
 public:
  Boxed() : value_(std::make_unique<T>()) {}
  Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& o) : value_(std::make_unique<T>(*o.value_)) {}
  Boxed(Boxed&& o) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) value_ = std::make_unique<T>(*o.value_);
    return *this;
  }
  Boxed& operator=(Boxed&& o) noexcept = default;
  ~Boxed() = default;

  const T& operator*() const { return *value_; }
  T& operator*() { return *value_; }
  const T* operator->() const { return value_.get(); }
  T* operator->() { return value_.get(); }

 private:
  std::unique_ptr<T> value_;
};

// The cell state an LSTM step reads and writes; written C(2).
struct CellStateTag {
  std::uint64_t value = 0;
  std::string display() const { return fmt::format("C({})", value); }
  bool operator==(const CellStateTag&) const = default;
};

// The part of an axis a Slice keeps: one position (the axis stays, with
// length 1) or the positions begin..end (end excluded).
namespace slice_index {
struct Index {
  std::size_t ix = 0;
  bool operator==(const Index&) const = default;
};
struct Slice {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const Slice&) const = default;
};
}  // namespace slice_index

struct SliceIndex {
  using Index = slice_index::Index;
  using Slice = slice_index::Slice;
  std::variant<Index, Slice> value;

  // "Index { ix: 3 }" or "Slice { begin: 2, end: 5 }".
  std::string display() const;
  bool operator==(const SliceIndex&) const = default;
};

// The inputs of a DynamicLinear: the vectors that form the matrix, then the
// right-hand operand. Never empty.
struct DynamicLinearInputs {
  std::vector<Id> ids;

  std::span<const Id> left_ids() const {
    base::check(!ids.empty(), "internal compiler error: DynamicLinear has no inputs");
    return std::span<const Id>(ids).first(ids.size() - 1);
  }
  Id rhs() const {
    base::check(!ids.empty(), "internal compiler error: DynamicLinear has no inputs");
    return ids.back();
  }
  bool operator==(const DynamicLinearInputs&) const = default;
};

namespace layers {

struct Input {
  std::size_t model_input_index = 0;
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const Input&) const = default;
};

struct Output {
  std::size_t model_output_index = 0;
  std::vector<Id> inputs{};
  std::size_t concat_dim = 0;
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const Output&) const = default;
};

// `data` broadcasts to `expanded_dim`.
struct Constant {
  Array data{};
  Shape expanded_dim{};
  bool operator==(const Constant&) const = default;
};

// weight (out features, in features), bias of length out features.
struct Linear {
  SharedArray weight{};
  WeightPrecision weight_precision = WeightPrecision::Bf16;
  std::optional<Array> bias{};
  Id input{};
  bool operator==(const Linear&) const = default;
};

struct DynamicLinear {
  DynamicLinearInputs inputs{};
  bool load_weight_rows = false;
  std::optional<float> bias{};
  bool operator==(const DynamicLinear&) const = default;
};

struct MatMul {
  std::array<Id, 2> inputs{};
  WeightPrecision weight_precision = WeightPrecision::Bf16;
  bool operator==(const MatMul&) const = default;
};

// Matrix (inputs[0]) times vector (inputs[1]).
struct MxV {
  std::array<Id, 2> inputs{};
  std::optional<normalise_matmul::MxVImpl> mxv_impl{};
  WeightPrecision weight_precision = WeightPrecision::Bf16;
  bool operator==(const MxV&) const = default;
};

// weight (c_out, c_in / groups, kernel_size).
struct NonStreamingConv1d {
  Id input{};
  SharedArray weight{};
  WeightPrecision weight_precision = WeightPrecision::Bf16;
  std::optional<Array> bias{};
  std::size_t dilation = 1;
  std::size_t groups = 1;
  std::size_t stride = 1;
  bool operator==(const NonStreamingConv1d&) const = default;
};

struct MaxPool1d {
  Id input{};
  std::size_t kernel_size = 1;
  std::size_t stride = 1;
  std::size_t dilation = 1;
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const MaxPool1d&) const = default;
};

struct Conv1d {
  SharedArray weight{};
  WeightPrecision weight_precision = WeightPrecision::Bf16;
  std::optional<Array> bias{};
  std::size_t dilation = 1;
  Id input{};
  std::size_t groups = 1;
  bool operator==(const Conv1d&) const = default;
};

struct StreamingConv1d {
  SharedArray weight{};
  WeightPrecision weight_precision = WeightPrecision::Bf16;
  std::optional<Array> bias{};
  std::size_t dilation = 1;
  Id input{};
  std::size_t groups = 1;
  bool operator==(const StreamingConv1d&) const = default;
};

struct UnweavedConv1d {
  SharedArray weight{};
  WeightPrecision weight_precision = WeightPrecision::Bf16;
  std::optional<Array> bias{};
  std::vector<Id> inputs{};
  std::size_t groups = 1;
  bool operator==(const UnweavedConv1d&) const = default;
};

struct SeqBuffer {
  Id input{};
  std::size_t size = 0;
  std::optional<Array> initial_value{};
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const SeqBuffer&) const = default;
};

struct SeqIndex {
  Id input{};
  std::size_t index = 0;
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const SeqIndex&) const = default;
};

struct LayerNorm {
  Shape normalized_shape{};
  std::optional<Array> weight{};
  std::optional<Array> bias{};
  float epsilon = 1e-5f;
  Id input{};
  bool operator==(const LayerNorm&) const = default;
};

struct RMSNorm {
  Shape normalized_shape{};
  std::optional<Array> weight{};
  float epsilon = 1e-5f;
  Id input{};
  bool operator==(const RMSNorm&) const = default;
};

// A one-operand operation carries the same id twice.
struct Pointwise {
  tir::PointwiseOp op = tir::PointwiseOp::add(ActivationPrecision::Bf16);
  std::array<Id, 2> inputs{};
  bool operator==(const Pointwise&) const = default;
};

// inputs (cmp_l, cmp_r, input_l, input_r): input_l where cmp_l >= cmp_r.
struct WhereCmp {
  tir::PointwiseOp op = tir::PointwiseOp::sub(ActivationPrecision::Bf16);
  std::array<Id, 4> inputs{};
  bool operator==(const WhereCmp&) const = default;
};

struct ReduceSum {
  Id input{};
  std::size_t dim = 0;
  bool keepdim = false;
  bool operator==(const ReduceSum&) const = default;
};

struct WeightedSum {
  Array weights{};
  std::optional<float> bias{};
  std::vector<Id> inputs{};
  bool operator==(const WeightedSum&) const = default;
};

struct Concat {
  std::vector<Id> inputs{};
  std::size_t dimension = 0;
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const Concat&) const = default;
};

struct Clamp {
  std::optional<float> min{};
  std::optional<float> max{};
  Id input{};
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const Clamp&) const = default;
};

struct Slice {
  Id input{};
  SliceIndex slice{};
  std::size_t axis = 0;
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const Slice&) const = default;
};

struct DropTimesteps {
  Id input{};
  std::size_t num_timesteps = 0;
  std::size_t axis = 0;
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const DropTimesteps&) const = default;
};

struct Transpose {
  Id input{};
  std::size_t dim_0 = 0;
  std::size_t dim_1 = 0;
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const Transpose&) const = default;
};

// weights_ih (4·hidden, input_size), weights_hh (4·hidden, hidden), gates in
// the order input, forget, cell, output.
struct Lstm {
  SharedArray weights_ih{};
  SharedArray weights_hh{};
  WeightPrecision weight_precision = WeightPrecision::Bf16;
  std::optional<Array> bias_ih{};
  std::optional<Array> bias_hh{};
  bool reverse = false;
  bool batch_first = false;
  bool streaming_transform_required = false;
  Id input{};
  std::optional<Array> hidden_state_init{};
  std::optional<Array> cell_state_init{};
  bool operator==(const Lstm&) const = default;
};

struct StreamingLstm {
  SharedArray weights_ih{};
  SharedArray weights_hh{};
  WeightPrecision weight_precision = WeightPrecision::Bf16;
  std::optional<Array> bias_ih{};
  std::optional<Array> bias_hh{};
  Id input{};
  std::optional<CellStateTag> cell_state_tag{};
  std::optional<Array> hidden_state_init{};
  std::optional<Array> cell_state_init{};
  bool operator==(const StreamingLstm&) const = default;
};

// inputs (input, hidden input).
struct LstmCell {
  SharedArray weights_ih{};
  SharedArray weights_hh{};
  WeightPrecision weight_precision = WeightPrecision::Bf16;
  std::optional<Array> bias_ih{};
  std::optional<Array> bias_hh{};
  std::array<Id, 2> inputs{};
  std::optional<CellStateTag> cell_state_tag{};
  bool reset_cell_state = false;
  bool operator==(const LstmCell&) const = default;
};

struct Squeeze {
  Id input{};
  std::optional<std::size_t> dim{};
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const Squeeze&) const = default;
};

struct Unsqueeze {
  Id input{};
  std::size_t dim = 0;
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const Unsqueeze&) const = default;
};

struct Broadcast {
  Id input{};
  Shape shape{};
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const Broadcast&) const = default;
};

struct Reshape {
  Id input{};
  Shape shape{};
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const Reshape&) const = default;
};

// Per-channel vectors over axis 1.
struct BatchNorm {
  Array mean{};
  Array variance{};
  float epsilon = 1e-5f;
  Id input{};
  Array gamma{};
  Array beta{};
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const BatchNorm&) const = default;
};

// The deepest nesting of Scan bodies a network may have (a Scan whose body
// holds no Scan is one deep). The passes and texts walk bodies recursively,
// so deeper nesting is refused when the Scan is added.
inline constexpr std::size_t MAX_SCAN_NESTING = 64;

// Runs `body` once per step along `input_axes`; body inputs are the step
// inputs then the states, body outputs the step outputs then the states.
struct Scan {
  std::vector<Id> inputs{};
  Boxed<NNIR> body{};
  std::vector<Array> initial_states{};
  std::vector<std::size_t> input_axes{};
  std::vector<std::size_t> output_axes{};
};

// Output number `index` of the Scan node that is its input.
struct ScanIndex {
  Id input{};
  std::size_t index = 0;
  bool operator==(const ScanIndex&) const = default;
};

struct TimestepInput {
  std::size_t timestep_tag = 0;
  Array initial_state{};
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const TimestepInput&) const = default;
};

struct TimestepOutput {
  Id input{};
  std::size_t timestep_tag = 0;
  ActivationPrecision activation_precision = ActivationPrecision::Bf16;
  bool operator==(const TimestepOutput&) const = default;
};

}  // namespace layers

using LayerVariant =
    std::variant<layers::Input, layers::Output, layers::Constant, layers::Linear, layers::DynamicLinear, layers::MatMul,
                 layers::MxV, layers::NonStreamingConv1d, layers::MaxPool1d, layers::Conv1d, layers::StreamingConv1d,
                 layers::UnweavedConv1d, layers::SeqBuffer, layers::SeqIndex, layers::LayerNorm, layers::RMSNorm,
                 layers::Pointwise, layers::WhereCmp, layers::ReduceSum, layers::WeightedSum, layers::Concat,
                 layers::Clamp, layers::Slice, layers::DropTimesteps, layers::Transpose, layers::Lstm,
                 layers::StreamingLstm, layers::LstmCell, layers::Squeeze, layers::Unsqueeze, layers::Broadcast,
                 layers::Reshape, layers::BatchNorm, layers::Scan, layers::ScanIndex, layers::TimestepInput,
                 layers::TimestepOutput>;

static_assert(std::variant_size_v<LayerVariant> == 37);

class Layer : public LayerOf<LayerVariant> {
 public:
  using LayerOf::LayerOf;
  // Copying, moving and destroying visit every kind of layer; they are
  // compiled once, in layer.cc, not in every file that handles a node.
  Layer(const Layer&);
  Layer(Layer&&) noexcept;
  Layer& operator=(const Layer&);
  Layer& operator=(Layer&&) noexcept;
  ~Layer();

  // The input ids in the kind's own order (none for Input, Constant and
  // TimestepInput); the writable view has the same ids in the same order.
  std::span<const Id> input_ids() const;
  std::span<Id> input_ids_mut();

  // The kind's name, e.g. "Linear".
  std::string_view kind_name() const;
  // The weight format of the kinds that store weights or take a matrix.
  std::optional<WeightPrecision> weight_precision() const;
  // The precision of the values the layer produces: its own field where it
  // has one, its operation's for Pointwise and WhereCmp (Bf16 for operations
  // that carry none), F32 for a Constant, Bf16 for every other kind.
  ActivationPrecision activation_precision() const;

  // One line: the kind's name and its fields, e.g.
  // "Linear(weight: (16, 8), weight_precision: Bf16, bias: 16, input: Id(0))".
  std::string display() const;
};

}  // namespace quarn2_compiler_core::nnir
