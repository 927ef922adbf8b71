// The GIR: the hardware-level graph of the compiler. Every node is one
// operation the accelerator carries out (a matrix-vector product, a pointwise
// operation, a compare-and-select, a slice, a concatenation, a sum of partial
// products, a no-op), one piece of model IO, one piece of state between
// timesteps, or one write into a dynamic weight. Matrices, biases and
// activation tables live in side stores of the `Gir`, named by id.
//
// Everything that differs by layer kind (name, activation, edges, clamp
// capability, display) is decided in one function per fact in gir.cc, so a
// new kind is added in this file pair.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/debug.h"
#include "base/report.h"
#include "base/stop.h"
#include "dense_hash_map/map.h"
#include "ml_graph/graph.h"
#include "ndarray/array.h"
#include "quarn2_compiler_core/gir/model/activation_functions.h"
#include "quarn2_compiler_core/gir/model/weights.h"
#include "quarn2_compiler_core/hw/instr/instr.h"
#include "quarn2_compiler_core/node_meta.h"
#include "quarn2_compiler_core/precision.h"
#include "quarn2_compiler_core/program/metadata.h"

namespace quarn2_compiler_core::trace_points {
struct TracePointIR;
}
namespace quarn2_compiler_core::tir {
template <class D>
struct BasicTIR;
}

namespace quarn2_compiler_core::gir {

using ml_graph::Id;
using weights::DynamicWeightOrder;
using weights::GirBiasId;
using weights::GirWeightId;
using weights::GirWeightInfo;
using PointwiseOp = hw::instr::PointwiseOp;

// ---------------------------------------------------------------------------
// Identifiers handed out while a GIR is built; dense from 0.

template <class Tag>
struct GirNumberId {
  std::uint64_t value = 0;
  friend bool operator==(GirNumberId, GirNumberId) = default;
  friend auto operator<=>(GirNumberId, GirNumberId) = default;
  std::string debug() const { return fmt::format("{}({})", Tag::name, value); }
};
template <class Tag>
std::size_t dense_index(GirNumberId<Tag> id) {
  return static_cast<std::size_t>(id.value);
}

struct ActivationIdTag {
  static constexpr std::string_view name = "GirActivationId";
};
struct StatefulTensorTagTag {
  static constexpr std::string_view name = "GirStatefulTensorTag";
};
struct CellStateIdTag {
  static constexpr std::string_view name = "GirCellStateId";
};
// One activation tensor: the output of an activation-producing node.
using GirActivationId = GirNumberId<ActivationIdTag>;
// State written by a TimestepSink and read back by PreviousTimestep nodes.
using GirStatefulTensorTag = GirNumberId<StatefulTensorTagTag>;
// One LSTM cell state.
using GirCellStateId = GirNumberId<CellStateIdTag>;

// ---------------------------------------------------------------------------
// Node attributes

struct GirCore {
  enum class Kind : std::uint8_t { Unallocated = 0, Input = 1, Compute = 2, Unneeded = 3 };
  Kind kind = Kind::Unallocated;
  std::size_t core_id = 0;  // only meaningful for Compute

  static GirCore unallocated() { return {Kind::Unallocated, 0}; }
  static GirCore input() { return {Kind::Input, 0}; }
  static GirCore compute(std::size_t core_id) { return {Kind::Compute, core_id}; }
  static GirCore unneeded() { return {Kind::Unneeded, 0}; }
  bool is_compute() const { return kind == Kind::Compute; }
  friend bool operator==(const GirCore&, const GirCore&) = default;
  // "Unallocated", "Compute { core_id: 3 }".
  std::string debug() const;
};

// The clamp applied to a node's output.
struct NodeClamp {
  std::optional<float> min;
  std::optional<float> max;
  bool is_noop() const { return !min && !max; }
  friend bool operator==(const NodeClamp&, const NodeClamp&) = default;
  std::string debug() const;
};

// How a node reads one input: elements start..end, or element `index`
// repeated over a whole block.
struct SliceOrBroadcast {
  enum class Kind : std::uint8_t { Slice = 0, BroadcastToBlock = 1 };
  Kind kind = Kind::Slice;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t index = 0;

  static SliceOrBroadcast slice(std::size_t start, std::size_t end) { return {Kind::Slice, start, end, 0}; }
  static SliceOrBroadcast broadcast_to_block(std::size_t index) { return {Kind::BroadcastToBlock, 0, 0, index}; }
  bool is_slice() const { return kind == Kind::Slice; }
  friend bool operator==(const SliceOrBroadcast&, const SliceOrBroadcast&) = default;
  std::string debug() const;
};

// A half-open range; in BlockAlignedSlice it counts blocks.
struct Slice {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Slice&, const Slice&) = default;
  std::string debug() const;
};

struct ActivationOutputFeatures {
  enum class Kind : std::uint8_t { Half = 0, Single = 1 };
  Kind kind = Kind::Half;
  std::size_t num_elements = 0;

  static ActivationOutputFeatures half(std::size_t n) { return {Kind::Half, n}; }
  static ActivationOutputFeatures single(std::size_t n) { return {Kind::Single, n}; }
  static ActivationOutputFeatures of(precision::ActivationPrecision p, std::size_t n) {
    return p == precision::ActivationPrecision::F32 ? single(n) : half(n);
  }
  precision::ActivationPrecision precision() const {
    return kind == Kind::Single ? precision::ActivationPrecision::F32 : precision::ActivationPrecision::Bf16;
  }
  std::size_t num_memory_elements() const { return kind == Kind::Single ? 2 * num_elements : num_elements; }
  friend bool operator==(const ActivationOutputFeatures&, const ActivationOutputFeatures&) = default;
  // "a128h", "a64s".
  std::string display() const;
  std::string debug() const;
};

// The dimensions of a dynamic weight: outputs, then inputs.
struct WeightOutputFeatures {
  std::array<std::size_t, 2> dim{};
  friend bool operator==(const WeightOutputFeatures&, const WeightOutputFeatures&) = default;
  // "w16x32".
  std::string display() const { return fmt::format("w{}x{}", dim[0], dim[1]); }
  std::string debug() const { return fmt::format("WeightOutputFeatures([{}, {}])", dim[0], dim[1]); }
};

template <class A, class W>
class ActivationOrWeight {
 public:
  ActivationOrWeight(A a) : v_(std::in_place_index<0>, std::move(a)) {}  // NOLINT(google-explicit-constructor)
  ActivationOrWeight(W w) : v_(std::in_place_index<1>, std::move(w)) {}  // NOLINT(google-explicit-constructor)

  bool is_activation() const { return v_.index() == 0; }
  const A* activation() const { return std::get_if<0>(&v_); }
  const W* weight() const { return std::get_if<1>(&v_); }
  const A& unwrap_activation() const { return expect_activation("called unwrap_activation on something that isn't an activation"); }
  const W& unwrap_weight() const { return expect_weight("called unwrap_weight on something that isn't a weight"); }
  // The activation (weight), or a stop with the caller's message.
  const A& expect_activation(std::string_view message) const {
    if (!is_activation()) [[unlikely]]
      base::stop(std::string(message));
    return std::get<0>(v_);
  }
  const W& expect_weight(std::string_view message) const {
    if (is_activation()) [[unlikely]]
      base::stop(std::string(message));
    return std::get<1>(v_);
  }
  friend bool operator==(const ActivationOrWeight&, const ActivationOrWeight&) = default;
  std::string display() const {
    return is_activation() ? std::get<0>(v_).display() : std::get<1>(v_).display();
  }
  std::string debug() const {
    return is_activation() ? fmt::format("Activation({})", base::dbg(std::get<0>(v_)))
                           : fmt::format("Weight({})", base::dbg(std::get<1>(v_)));
  }

 private:
  std::variant<A, W> v_;
};

using OutputFeatures = ActivationOrWeight<ActivationOutputFeatures, WeightOutputFeatures>;

// What a TimestepSink yields before enough timesteps have been stored.
struct ActivationInitialValues {
  enum class Kind : std::uint8_t { Zeros = 0, Constant = 1 };
  Kind kind = Kind::Zeros;
  std::size_t count = 0;      // Zeros
  std::vector<float> values;  // Constant

  static ActivationInitialValues zeros(std::size_t n) { return {Kind::Zeros, n, {}}; }
  static ActivationInitialValues constant(std::vector<float> v) { return {Kind::Constant, 0, std::move(v)}; }
  // Zeros when every value equals 0.0 (so -0.0 counts, NaN does not).
  static ActivationInitialValues from_array(nd::Array<float> values);
  std::size_t len() const { return kind == Kind::Zeros ? count : values.size(); }
  // Elements start..end: Zeros of that many, or a copy of those values.
  ActivationInitialValues slice(std::size_t start, std::size_t end) const;
  friend bool operator==(const ActivationInitialValues&, const ActivationInitialValues&) = default;
  std::string debug() const;
};

struct WeightInitialValues {
  nd::Array<float> values;  // two-dimensional
  friend bool operator==(const WeightInitialValues&, const WeightInitialValues&) = default;
  std::string debug() const { return fmt::format("WeightInitialValues({})", values.debug()); }
};

using InitialValues = ActivationOrWeight<ActivationInitialValues, WeightInitialValues>;

// The LSTM cell update applied to the output of a Sum.
struct LstmPostOp {
  GirCellStateId cell_state_id;
  bool reset_cell_state = false;
  friend bool operator==(const LstmPostOp&, const LstmPostOp&) = default;
  std::string debug() const;
};

namespace mxv {

// The weight layout of a matrix-vector product and the ids it reads. A
// Standard product reads its buffer input and, with a dynamic weight, the
// WeightWrite that produces it; the other modes read one input.
class MxVMode {
 public:
  enum class Kind : std::uint8_t {
    Standard = 0,
    BlockDiagonal = 1,
    RepeatWeightOverDiagonal = 2,
    RepeatWeightOverRow = 3,
  };

  static MxVMode standard_buffer_only(Id x) { return MxVMode(Kind::Standard, x, std::nullopt); }
  static MxVMode standard_with_dynamic_weight(Id x, Id w) { return MxVMode(Kind::Standard, x, w); }
  static MxVMode block_diagonal(Id x) { return MxVMode(Kind::BlockDiagonal, x, std::nullopt); }
  static MxVMode repeat_weight_over_diagonal(Id x) { return MxVMode(Kind::RepeatWeightOverDiagonal, x, std::nullopt); }
  static MxVMode repeat_weight_over_row(Id x) { return MxVMode(Kind::RepeatWeightOverRow, x, std::nullopt); }

  Kind kind() const { return kind_; }
  // The activation input (the buffer input of a Standard product).
  Id input() const { return ids_[0]; }
  // The dynamic weight input of a Standard product with BufferAndDynamicWeight.
  std::optional<Id> dynamic_weight() const { return num_ids_ == 2 ? std::optional<Id>(ids_[1]) : std::nullopt; }
  std::span<const Id> input_ids() const { return std::span<const Id>(ids_.data(), num_ids_); }
  std::span<Id> input_ids_mut() { return std::span<Id>(ids_.data(), num_ids_); }

  friend bool operator==(const MxVMode&, const MxVMode&) = default;
  std::string debug() const;

  // The dense weights of a product with shape = (outputs, inputs) whose
  // mode is this one and whose stored weights are `w`.
  weights::Weights expand_to_standard(const weights::Weights& w, std::array<std::size_t, 2> shape) const;
  // The most compact mode (reading `input`) for a Standard buffer-only
  // product with weights `w`, and the weights that mode stores.
  static std::pair<MxVMode, weights::Weights> simplify_from_standard(Id input, const weights::Weights& w);
  // The block products a product of this mode performs.
  std::size_t num_block_ops(std::size_t output_blocks, std::size_t input_blocks) const;

 private:
  MxVMode(Kind kind, Id x, std::optional<Id> w) : kind_(kind), ids_{x, w.value_or(Id{})}, num_ids_(w ? 2 : 1) {}
  Kind kind_;
  std::array<Id, 2> ids_;
  std::size_t num_ids_;
};

}  // namespace mxv

// ---------------------------------------------------------------------------
// Layers

namespace layers {

struct MxV {
  mxv::MxVMode mode;
  GirWeightInfo weights;
  std::optional<GirBiasId> bias;
  GirActivationId activation;
  bool operator==(const MxV&) const = default;
};
struct Pointwise {
  std::array<Id, 2> inputs;
  PointwiseOp op = PointwiseOp::Add;
  GirActivationId activation;
  bool operator==(const Pointwise&) const = default;
};
struct Cmp {
  std::array<Id, 4> inputs;
  PointwiseOp op = PointwiseOp::Add;
  GirActivationId activation;
  bool operator==(const Cmp&) const = default;
};
struct Slice {
  Id input;
  SliceOrBroadcast slice;
  GirActivationId activation;
  bool operator==(const Slice&) const = default;
};
struct Concat {
  std::vector<Id> inputs;
  GirActivationId activation;
  std::vector<std::pair<std::size_t, std::size_t>> slices;  // the part of each input taken
  bool operator==(const Concat&) const = default;
};
struct SubtractMean {
  Id input;
  GirWeightInfo neg_mean_scalar_weight;
  GirActivationId activation;
  bool operator==(const SubtractMean&) const = default;
};
struct Sum {
  std::vector<Id> inputs;
  GirActivationId activation;
  std::optional<GirBiasId> bias;
  std::optional<LstmPostOp> lstm_post_op;
  bool operator==(const Sum&) const = default;
};
// Passes its first input through; the others only order it after them.
struct Noop {
  std::vector<Id> inputs;
  GirActivationId activation;
  bool operator==(const Noop&) const = default;
};
struct Input {
  SliceOrBroadcast slice;
  std::size_t model_input_index = 0;
  GirActivationId activation;
  bool operator==(const Input&) const = default;
};
struct PreviousTimestep {
  std::size_t timesteps_back = 0;
  GirStatefulTensorTag stateful_tensor_tag;
  bool operator==(const PreviousTimestep&) const = default;
};
struct Constant {
  GirActivationId activation;
  std::vector<float> values;
  bool operator==(const Constant&) const = default;
};
struct Zeros {
  std::size_t len = 0;
  bool operator==(const Zeros&) const = default;
};
struct TimestepSink {
  Id input;
  GirStatefulTensorTag stateful_tensor_tag;
  std::vector<InitialValues> initial_values;
  bool operator==(const TimestepSink&) const = default;
};
struct WeightWrite {
  std::vector<Id> inputs;
  GirWeightInfo weight;
  DynamicWeightOrder dynamic_weight_order = DynamicWeightOrder::ColWise;
  bool operator==(const WeightWrite&) const = default;
};
struct RepeatBlock {
  Id input;
  bool operator==(const RepeatBlock&) const = default;
};
struct BlockAlignedConcat {
  std::vector<Id> inputs;
  bool operator==(const BlockAlignedConcat&) const = default;
};
struct BlockAlignedSlice {
  Id input;
  gir::Slice slice_blocks;
  bool operator==(const BlockAlignedSlice&) const = default;
};
struct Output {
  std::size_t model_output_index = 0;
  std::vector<Id> inputs;
  bool operator==(const Output&) const = default;
};
struct HalfToSingle {
  Id input;
  GirActivationId activation;
  bool operator==(const HalfToSingle&) const = default;
};
struct SingleToHalf {
  Id input;
  GirActivationId activation;
  bool operator==(const SingleToHalf&) const = default;
};

}  // namespace layers

// The kinds in their fixed order: the index of every per-kind table.
enum class LayerDiscriminants : std::uint8_t {
  MxV,
  Pointwise,
  Cmp,
  Slice,
  Concat,
  SubtractMean,
  Sum,
  Noop,
  Input,
  PreviousTimestep,
  Constant,
  Zeros,
  TimestepSink,
  WeightWrite,
  RepeatBlock,
  BlockAlignedConcat,
  BlockAlignedSlice,
  Output,
  HalfToSingle,
  SingleToHalf,
};
inline constexpr std::size_t NUM_LAYER_KINDS = 20;
std::string_view name(LayerDiscriminants kind);

class Layer {
 public:
  using Variant =
      std::variant<layers::MxV, layers::Pointwise, layers::Cmp, layers::Slice, layers::Concat, layers::SubtractMean,
                   layers::Sum, layers::Noop, layers::Input, layers::PreviousTimestep, layers::Constant,
                   layers::Zeros, layers::TimestepSink, layers::WeightWrite, layers::RepeatBlock,
                   layers::BlockAlignedConcat, layers::BlockAlignedSlice, layers::Output, layers::HalfToSingle,
                   layers::SingleToHalf>;
  static_assert(std::variant_size_v<Variant> == NUM_LAYER_KINDS);

  template <class L>
    requires std::is_constructible_v<Variant, L&&>
  Layer(L&& l) : v_(std::forward<L>(l)) {}  // NOLINT(google-explicit-constructor)
  // Copying, moving, destroying and comparing visit every kind of layer; they
  // are compiled once, in gir.cc, not in every file that handles a node.
  Layer(const Layer&);
  Layer(Layer&&) noexcept;
  Layer& operator=(const Layer&);
  Layer& operator=(Layer&&) noexcept;
  ~Layer();

  LayerDiscriminants kind() const { return static_cast<LayerDiscriminants>(v_.index()); }
  std::string_view layer_type_name() const { return name(kind()); }

  template <class L>
  const L* get_if() const {
    return std::get_if<L>(&v_);
  }
  template <class L>
  L* get_if_mut() {
    return std::get_if<L>(&v_);
  }
  const Variant& variant() const { return v_; }
  Variant& variant_mut() { return v_; }

  // Every id the layer reads, in its fixed order.
  std::span<const Id> input_ids() const;
  std::span<Id> input_ids_mut();
  // The ids whose values the operation reads: all inputs but a Noop's
  // ordering inputs.
  std::span<const Id> data_input_ids() const;
  // The activation the layer produces, for the kinds that produce one.
  std::optional<GirActivationId> activation() const;
  GirActivationId* activation_mut();
  // The store weights the layer refers to (MxV, SubtractMean, WeightWrite).
  std::vector<const GirWeightInfo*> weight_infos() const;
  std::vector<GirWeightInfo*> weight_infos_mut();
  // The bias of an MxV or a Sum.
  std::optional<GirBiasId> bias() const;
  GirBiasId* bias_mut();

  friend bool operator==(const Layer&, const Layer&);
  // One line: "MxV W3", "PW Paf(2)", "PrevTS (1) [T0]", "BlockConcat [4, 7]".
  std::string display() const;
  std::string debug() const;

 private:
  Variant v_;
};

struct Node {
  Layer layer;
  NodeClamp clamp;
  OutputFeatures output_features;
  GirCore core;
  node_meta::NodeMeta meta;

  std::span<const Id> input_ids() const { return layer.input_ids(); }
  std::span<Id> input_ids_mut() { return layer.input_ids_mut(); }
  std::span<const Id> data_input_ids() const { return layer.data_input_ids(); }
  // One entry per data input: the part read, absent for the whole input.
  std::vector<std::optional<SliceOrBroadcast>> data_input_slices(std::size_t block_size) const;
  std::optional<std::size_t> model_input_index() const;
  std::optional<std::size_t> model_output_index() const;
  // Input, TimestepSink and Output survive pruning without users.
  bool kept_by_pruning() const;

  friend bool operator==(const Node&, const Node&);
  std::string display() const { return layer.display(); }
  std::string debug() const;
};

// The identifier counters and tag maps of one build or rewrite.
struct GirBuilder {
  std::uint64_t next_activation_id = 0;
  std::uint64_t next_cell_state_id = 0;
  std::uint64_t next_stateful_tensor_tag = 0;
  std::map<std::uint64_t, GirStatefulTensorTag> stateful_tensor_tags;
  std::map<std::uint64_t, GirCellStateId> cell_states;

  GirActivationId new_activation_id() { return GirActivationId{next_activation_id++}; }
  GirStatefulTensorTag new_stateful_tensor_tag() { return GirStatefulTensorTag{next_stateful_tensor_tag++}; }
  GirCellStateId new_cell_state_id() { return GirCellStateId{next_cell_state_id++}; }
  GirCellStateId find_or_add_cell_state(std::uint64_t tag);
  GirStatefulTensorTag find_or_add_stateful_tensor_tag(std::uint64_t tag);
};

using GirGraph = ml_graph::Graph<Node, trace_points::TracePointIR>;

// Whether node `id` of `graph` can apply a clamp to its output. A product
// cannot when one of the nodes `neighbours` lists for it is a Sum (it then
// hands on partial sums): its users, or its inputs during a rebuild.
bool can_do_clamp(const GirGraph& graph, Id id,
                  const dense_hash_map::map::DenseHashMap<Id, ml_graph::UserList>& neighbours);

struct Gir {
  GirGraph graph;
  weights::GirWeights weights;
  weights::GirBiases biases;
  activation_functions::GirActivationFunctions activation_funcs;
  dense_hash_map::map::DenseHashMap<GirCellStateId, nd::Array<float>> cell_state_initialisations;
  std::vector<program::IOMetadata> inputs_metadata;
  std::vector<program::IOMetadata> outputs_metadata;

  // Whether the node can apply a clamp to its output; users_map gives every
  // node's users.
  bool can_do_clamp(Id id, const dense_hash_map::map::DenseHashMap<Id, ml_graph::UserList>& users_map) const;
  dense_hash_map::map::DenseHashMap<GirActivationId, Id> activation_id_map() const;
  // The nodes that run after the main computation: every TimestepSink, and
  // every node with data users all of which are post-compute nodes.
  std::unordered_set<Id> graph_post_compute_ids() const;
  dense_hash_map::map::DenseHashMap<GirStatefulTensorTag, const std::vector<InitialValues>*>
  stateful_tensor_tag_to_initial_values_map() const;
  // A copy of the bias an MxV or a Sum applies.
  std::optional<weights::Bias> bias(Id id) const;

  // The first GIR of a compilation, lowered from a TIR whose nodes carry
  // their activation shapes (see from_tir.h).
  static base::Result<Gir> from_tir(tir::BasicTIR<std::array<std::size_t, 2>> tir, std::uint64_t block_size,
                                    std::uint64_t num_paf);

  // Drops the nodes nothing kept depends on and rebuilds the whole GIR,
  // renumbering every identifier.
  void prune();

  std::string debug() const;
};

}  // namespace quarn2_compiler_core::gir

template <class Tag>
struct std::hash<quarn2_compiler_core::gir::GirNumberId<Tag>> {
  std::size_t operator()(quarn2_compiler_core::gir::GirNumberId<Tag> id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};
