// The ONNX importer: an ONNX model file becomes an NNIR network. The model is
// first checked and held as an import graph (one node per model input,
// initializer, operator node and model output), then translated node by node.
#pragma once

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/report.h"
#include "dense_hash_map/map.h"
#include "ml_graph/graph.h"
#include "quarn2_compiler_core/nnir/model/nnir.h"
#include "quarn2_compiler_core/tir/pointwise_op.h"

namespace quarn_onnx {

using ml_graph::Id;
using nd::Shape;
namespace core = quarn2_compiler_core::nnir;

inline constexpr std::int64_t kMinOpsetVersion = 7;
inline constexpr std::int64_t kMaxOpsetVersion = 17;
// The most dimensions any tensor of an imported network may have.
inline constexpr std::size_t kMaxRank = 64;

namespace onnx_node {
// A graph initializer, or a Constant operator node after conversion.
struct Initializer {
  std::string name;
  onnx::TensorProto tensor;
};
// `index` is the entry's position in the graph's input list, counting the
// entries skipped because they name initializers.
struct Input {
  std::string name;
  Shape shape;
  std::size_t index = 0;
};
struct Output {
  std::string name;
  Id input;
  std::size_t index = 0;
};
struct Op {
  std::string op_type;
  std::vector<Id> inputs;
  google::protobuf::RepeatedPtrField<onnx::AttributeProto> attributes;
  std::optional<std::string> name;
};
// Stands for every absent optional input.
struct Empty {};
// The second and later outputs of an operator node: using one is an error.
struct Unusable {
  std::string message;
};
}  // namespace onnx_node

struct OnnxMLNode {
  std::variant<onnx_node::Initializer, onnx_node::Input, onnx_node::Output, onnx_node::Op, onnx_node::Empty,
               onnx_node::Unusable>
      value;

  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&value);
  }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(value);
  }

  std::span<const Id> input_ids() const;
  std::span<Id> input_ids_mut();
  std::optional<std::size_t> model_input_index() const;
  std::optional<std::size_t> model_output_index() const;
  bool kept_by_pruning() const { return false; }
};

// Import-graph id to NNIR id, for one translation.
using IdMappings = dense_hash_map::map::DenseHashMap<Id, Id>;

struct Onnx {
  using Graph = ml_graph::Graph<OnnxMLNode>;

  Graph graph;
  // The version of the model's one default operator set.
  std::int64_t opset_version = 0;

  // Checks the model and builds the import graph (with `override_input_shapes`,
  // one shape per entry of the graph's input list).
  static base::Result<Onnx> from_proto_model(onnx::ModelProto model,
                                             const std::optional<std::vector<Shape>>& override_input_shapes);
  // Constant operator nodes become initializers, in a rebuilt graph.
  base::Result<Onnx> constants_to_initializers() &&;
  // The NNIR of the checked model.
  base::Result<core::NNIR> to_nnir() &&;

  const OnnxMLNode& node(Id id) const { return graph[id]; }

  // The NNIR node that carries the value of an import-graph node.
  base::Result<Id> checked_get_id(const IdMappings& id_mappings, Id id) const;

  // A two-input Pointwise layer over the node's inputs (not yet added).
  base::Result<core::Layer> pointwise_layer(std::span<const Id> inputs, const IdMappings& id_mappings,
                                            quarn2_compiler_core::tir::PointwiseOp op) const;
  // A balanced tree of two-input Pointwise layers combining every input.
  base::Result<Id> pointwise_tree(std::span<const Id> inputs, const IdMappings& id_mappings,
                                  quarn2_compiler_core::tir::PointwiseOp op, core::NNIR& nnir,
                                  const std::optional<std::string>& name) const;
  // One ReduceSum per axis, highest normalised axis first; `input` itself
  // for no axes.
  static base::Result<Id> reduce_sum_layer(core::NNIR& nnir, const std::optional<std::string>& name, Id input,
                                           std::span<const std::int64_t> axes, bool keepdim);

  struct LstmWeights {
    core::Array weights_ih;
    core::Array weights_hh;
    std::optional<core::Array> bias_ih;
    std::optional<core::Array> bias_hh;
  };
  // One direction's ONNX weights (W [1, 4h, in], R [1, 4h, h], B [1, 8h]) in
  // the NNIR's gate order with separate biases.
  static base::Result<LstmWeights> process_lstm_weights(const core::Array& w, const core::Array& r,
                                                        const std::optional<core::Array>& b);
};

// Regroups the gate blocks along the first axis from ONNX order (i, o, f, c)
// to NNIR order (i, f, c, o).
base::Result<core::Array> rearrange_lstm_weights(const core::Array& a, std::size_t hidden);

// The 39 operator types the unsupported-operator message names.
std::vector<std::string> supported_op_types();

// The single value of a float tensor of any shape holding one element.
base::Result<float> single_value_from_tensor(const onnx::TensorProto& tensor);
// A possibly negative index or axis in [-len, len) as a position below len.
base::Result<std::size_t> wrap_index(std::int64_t index, std::size_t len);

// Reads, checks and translates the model of an ONNX file.
base::Result<core::NNIR> load_nnir(const std::string& path,
                                   const std::optional<std::vector<std::vector<std::uint64_t>>>& override_input_shapes);
// The same for a model already in memory.
base::Result<core::NNIR> load_nnir_from_bytes(
    std::string_view bytes, const std::optional<std::vector<std::vector<std::uint64_t>>>& override_input_shapes);

}  // namespace quarn_onnx
