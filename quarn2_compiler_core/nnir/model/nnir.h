// The layer-level network: a graph of layer nodes, each with its inferred
// output shape, plus the description of the model inputs and outputs.
// Networks are plain values; copies share only the weight buffers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/report.h"
#include "ml_graph/graph.h"
#include "quarn2_compiler_core/nnir/model/layer.h"
#include "quarn2_compiler_core/node_meta.h"
#include "quarn2_compiler_core/program/metadata.h"

namespace quarn2_compiler_core::trace_points {
struct TracePointIR;
}

namespace quarn2_compiler_core::tir {
struct NoDim;
template <class D>
struct BasicTIR;
}  // namespace quarn2_compiler_core::tir

namespace quarn2_compiler_core::hw::config {
struct HwConfig;
}

namespace quarn2_compiler_core::nnir {

namespace infer_data_dimensions {
struct InferDataDim;
}
struct NnirCompileOptions;

using node_meta::NodeMeta;
// A model input or output over a dynamic shape.
using IOMetadata = program::BasicIOMetadata<Shape>;
// For every node whose data dimension is decided, that axis of its output.
using DataDimsMap = dense_hash_map::map::DenseHashMap<Id, std::size_t>;

struct Node {
  std::optional<std::string> name;
  Layer layer;
  Shape dim;  // output shape, set when the node is added
  NodeMeta meta;

  std::span<const Id> input_ids() const { return layer.input_ids(); }
  std::span<Id> input_ids_mut() { return layer.input_ids_mut(); }
  std::optional<std::size_t> model_input_index() const { return layer.model_input_index(); }
  std::optional<std::size_t> model_output_index() const { return layer.model_output_index(); }
  // Model inputs and outputs and timestep states survive pruning unused.
  bool kept_by_pruning() const {
    return layer.is<layers::Input>() || layer.is<layers::Output>() || layer.is<layers::TimestepInput>() ||
           layer.is<layers::TimestepOutput>();
  }

  // "(name) " when named, the layer text, " - ", the shape, a blank and the
  // metadata text.
  std::string display() const;
};

class NNIR {
 public:
  using Graph = ml_graph::Graph<Node, trace_points::TracePointIR>;

  Graph graph;
  // Entry i describes the input whose model_input_index is i.
  std::optional<std::vector<IOMetadata>> inputs_metadata;
  // In model-output order.
  std::optional<std::vector<IOMetadata>> outputs_metadata;

  // Appends a model input node of the given shape and records it.
  Id add_model_input(std::optional<std::string> name, Shape shape, ActivationPrecision precision, NodeMeta meta = {});
  // Appends a model output node over `inputs` (concatenated along
  // `concat_dim` when several) and records it; refused like add_layer.
  base::Result<Id> add_model_output(std::optional<std::string> name, std::vector<Id> inputs, std::size_t concat_dim,
                                    ActivationPrecision precision, NodeMeta meta = {});

  // Makes a node a model output: adds an Output node named like it, reading
  // it alone, with its shape, and records it. A node that already is an
  // Output or TimestepOutput is refused.
  base::Result<Id> add_output(Id node, ActivationPrecision precision = ActivationPrecision::Bf16, NodeMeta meta = {});

  // Adds one layer as a new node at the end: a Constant's data is first
  // compacted, then the output shape is inferred. A refused layer leaves the
  // network unchanged and is reported with its input nodes.
  base::Result<Id> add_layer(std::optional<std::string> name, Layer layer, NodeMeta meta);

  // The output shape of a layer about to be added to this network.
  base::Result<Shape> infer_dim(const Layer& layer) const;
  // The shape rule shared by the LSTM kinds.
  base::Result<Shape> make_lstm_dim(Id input, const Shape& weights_ih_shape, const Shape& weights_hh_shape,
                                    std::optional<std::size_t> bias_ih_len,
                                    std::optional<std::size_t> bias_hh_len) const;

  // Shape of a node of this network (the lookup checks the id's generation).
  const Shape& dim_of(Id id) const { return graph[id].dim; }

  // The graph text followed by one more line break.
  std::string display() const;

  // ---- Whole-network rewrites (each returns a new network) ----

  // Folds element-wise computations over constants and rewrites operations
  // with one scalar constant operand into cheaper layers. An operation that
  // cannot take a scalar constant operand (a division) fails the fold; the
  // second form stops with that failure's message.
  // With `Keep`, a product of a zero constant and a value computed at run
  // time is left for a later fold: the streaming transform needs the value to
  // know the product's time axis.
  enum class ZeroProducts : std::uint8_t { Fold, Keep };
  base::Result<NNIR> try_collapse_constants(ZeroProducts zero_products = ZeroProducts::Fold) const;
  NNIR collapse_constants() const;
  // Makes every implicit broadcast explicit (resolve_broadcasting.h).
  NNIR resolve_broadcasting() const;
  // Folds Broadcast, Transpose, Squeeze and Unsqueeze of constants into
  // constants.
  NNIR replace_reshaped_constants() const;
  // Turns a sequence network into one run once per timestep, given the time
  // axis of every model input; gives the time axis of every model output in
  // model-output order (streaming.h).
  base::Result<std::pair<NNIR, std::vector<std::size_t>>> streaming_transform(
      std::span<const std::size_t> streaming_axes) const;

  // ---- Clean-up of the vector network after the unweave ----

  // Removes single-input weighted sums: the identity goes, an added or
  // multiplied constant becomes a Pointwise with a one-element constant.
  NNIR rewrite_single_input_sums() const;
  // One step of folding constant additions and multiplications into the
  // neighbouring linear layer (before or after it); also whether anything
  // was folded. Repeat until nothing is. A multiplication folds into E4M3
  // weights only when the option allows it and the scaled weights stay
  // within E4M3's range; a fold whose weights or bias would not be finite
  // is not made.
  std::pair<NNIR, bool> collapse_pointwise_linear_inputs_step(bool allow_mixed_precision_fusion) const;
  // Pulls the terms of single-use additions, subtractions and nested
  // weighted sums into the weighted sums that use them, one weight per
  // distinct input (merge_sums.cc).
  NNIR collapse_sums() const;
  // Moves the scalars of single-input weighted sums out of the products
  // that weighted sums take, so that the product is of the plain values
  // (merge_sums.cc).
  NNIR swap_mul_sum() const;

  // ---- Unweave (unweave.h) ----

  // Rebuilds the network as vector nodes: every node with a data dimension
  // becomes one node per position of its other axes. Takes over the map.
  NNIR unweave_internal(DataDimsMap data_dims) const;
  // The whole road from a streaming network to the vector network the TIR
  // lowering takes: the clean-up before, the streaming validation, the data
  // dimensions, the unweave and the clean-up after.
  base::Result<NNIR> unweave_optimised(const hw::config::HwConfig& hw_config,
                                       const NnirCompileOptions& options) const;

  // ---- Data dimensions (infer_data_dimensions.h, data_dims_pass.h) ----

  // Infers the data dimension of every node from the model-input metadata and
  // checks that every model output keeps it innermost; a failure is one report
  // with suggested transposes of model inputs or outputs.
  base::Result<infer_data_dimensions::InferDataDim> infer_data_dimensions(bool allow_dynamic_weights) const;
  // The decided data dimension of every node: known axes, and constants whose
  // consumers all agree.
  base::Result<DataDimsMap> data_dims_map(bool allow_dynamic_weights) const;
  // Prepares the network for cutting every tensor along its data dimension:
  // splits constants needed along different axes, turns sums over the data
  // dimension and max-pooling into supported layers, turns every matrix
  // product into a realised matrix-vector product, and refuses products the
  // options or weight formats do not allow.
  base::Result<NNIR> data_dims_pass(bool allow_dynamic_weights, std::uint64_t max_sparse_entries) const;
  // Replaces every MaxPool1d by strided slices of its input combined by Max.
  void handle_maxpool1d();

  // ---- Rewrites around the unweave ----

  // Replaces every reverse Lstm by a forward one that reads its input
  // reversed along time and whose output is reversed back
  // (handle_reverse_lstm.cc).
  void handle_reverse_lstm();
  // Appends to `graph` the nodes that reverse `input`, of shape `shape`, along
  // `axis`, each named `name`, carrying `meta` and traced to `source` (a node
  // of the graph being rewritten); returns the reversed tensor, `input` itself
  // when the axis has length 1.
  static Id get_reversed_tensor(Graph& graph, Id input, NodeMeta meta, const Shape& shape, std::size_t axis,
                                const std::optional<std::string>& name, Id source);
  // Takes the element-wise weight and bias out of every LayerNorm and
  // RMSNorm: the norm is followed by a multiplication by the weight and an
  // addition of the bias, each left out where it would change nothing
  // (handle_layernorm.cc). Removes no node.
  void handle_layernorm();

  // ---- Passes before the TIR ----

  // The whole road from a validated layer-level network to the vector network
  // the TIR lowering takes: the rewrites before the unweave, cancelling of
  // reciprocal pairs, the unweave, the slice and concatenation clean-up and
  // the replacement of empty model outputs, pruning between the steps.
  // Errors of any step are returned unchanged (pre_tir.cc).
  base::Result<NNIR> pre_tir_transformations(const hw::config::HwConfig& hw_config,
                                             const NnirCompileOptions& transform_options) const;
  // The rewrites every network needs before the unweave, in this order:
  // broadcasting made explicit, divisions, the activation-function count,
  // natural exponentials and reverse Lstms (pre_unweave.cc).
  base::Result<NNIR> necessary_transforms_pre_unweave(const hw::config::HwConfig& hw_config) const;
  // Every division a / b (Pointwise or WhereCmp) becomes a · Recip(b)
  // (rewrite_div.cc).
  void rewrite_div();
  // Refuses a network whose Pointwise nodes need more distinct activation
  // functions than the configuration has tables (handle_activation_functions.cc).
  base::Result<void> handle_activation_functions(const hw::config::HwConfig& hw_config) const;
  // Every Exp(x) becomes Exp2(x · log2 e) (rewrite_exp.cc).
  void rewrite_exp();
  // A Recip of a Recip reads the inner one's input (cancel_duplicate_recip.cc).
  void cancel_duplicate_recip();
  // A model output of zero elements reads an empty constant instead
  // (replace_empty_outputs.cc).
  void replace_empty_outputs();
  // A Slice of a Slice along the same axis becomes one Slice of the first
  // one's input (normalise_slices.cc).
  void normalise_slices();
  // Concats along one axis that are the only user of their inner Concats are
  // flattened; a one-input Concat is replaced by its input (collapse_concats.cc).
  void collapse_concats();
  // Model outputs take over the inputs of the Concats feeding them
  // (collapse_concats_into_outputs.cc).
  void collapse_concats_into_outputs();

  // ---- Lowering (to_tir.cc) ----

  // Lowers an unweaved network to the TIR, one TIR node per node in the same
  // order, without node shapes. Kinds a user-facing transformation removes are
  // refused with a report naming the node; kinds an earlier pass should have
  // removed stop as broken invariants.
  base::Result<tir::BasicTIR<tir::NoDim>> to_tir_internal() const;
};

// The data of a Constant with every axis along which all slices equal the
// first reduced to that first slice (kept as length 1). NaN never equals
// anything; -0 equals +0 and the first slice's values are the ones kept.
Array compact_constant_data(Array data);

}  // namespace quarn2_compiler_core::nnir
