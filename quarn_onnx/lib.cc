/*
 * Loads an ONNX model into an intermediate graph of OnnxMLNode values and translates that graph
 * into a core::NNIR network. The path is fixed: from_proto_model builds and validates the import
 * graph from the protobuf, constants_to_initializers rewrites Constant operators into Initializer
 * nodes, and to_nnir walks the graph. During that walk, each import Id is mapped to an NNIR Id
 * through an IdMappings table that the per-operator translation functions read and extend. Model
 * inputs enter as bf16, and every NNIR node's rank is held to kMaxRank. Model errors come back as
 * base::Result values, while internal inconsistencies stop the program.
 */
#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "onnx_proto/onnx_from_path.h"
#include "quarn_onnx/onnx.h"
#include "quarn_onnx/translate.h"

namespace quarn_onnx {

// ---- Import-graph nodes ----

std::span<const Id> OnnxMLNode::input_ids() const {
  // An Output node reads exactly one value, so its single input is viewed as a one-element span;
  // Op nodes expose their whole input list, and every other kind has none.
  if (auto* out = get_if<onnx_node::Output>()) return std::span<const Id>(&out->input, 1);
  if (auto* op = get_if<onnx_node::Op>()) return op->inputs;
  return {};
}

std::span<Id> OnnxMLNode::input_ids_mut() {
  // Same dispatch as input_ids, but the spans it yields are writable and point into the node's own
  // storage.
  if (auto* out = std::get_if<onnx_node::Output>(&value)) return std::span<Id>(&out->input, 1);
  if (auto* op = std::get_if<onnx_node::Op>(&value)) return op->inputs;
  return {};
}

// Position of the node among the model's declared inputs; empty for any node that is not an Input.
std::optional<std::size_t> OnnxMLNode::model_input_index() const {
  if (auto* in = get_if<onnx_node::Input>()) return in->index;
  return std::nullopt;
}

std::optional<std::size_t> OnnxMLNode::model_output_index() const {
  if (auto* out = get_if<onnx_node::Output>()) return out->index;
  return std::nullopt;
}

// ---- Small readers ----

std::vector<std::string> supported_op_types() {
  // clang-format off
  return {"Gemm", "Clip", "Relu", "Sub", "Add", "Mul", "Div", "Min", "Max", "Neg", "Gather", "Concat", "ReduceSum",
          "Where", "Greater", "GreaterOrEqual", "Less", "LessOrEqual", "MatMul", "Identity", "Conv", "Transpose",
          "LSTM", "Squeeze", "Unsqueeze", "BatchNormalization", "Slice", "Reciprocal", "Pow", "LayerNormalization",
          "Sqrt", "Tanh", "Exp", "Softplus", "Softmax", "Sigmoid", "Gelu", "Expand", "Reshape"};
  // clang-format on
}

// Reads the tensor as f32 and accepts it only when it holds exactly one element, whatever its
// shape: a scalar and a tensor of shape [1, 1] both pass, while shape [2] fails.
base::Result<float> single_value_from_tensor(const onnx::TensorProto& tensor) {
  nd::Array<float> a = QTRY(onnx_proto::tensor::f32_array(tensor));
  if (a.size() != 1) return base::errorf("expected a single element, but found {}", a.size());
  return a.data()[0];
}

// Turns an ONNX axis or element index into an unsigned position, letting negative values count
// back from the end. For len 4: -1 becomes 3 and 2 stays 2, while 4 and -5 fail with the range
// [-4, 3].
base::Result<std::size_t> wrap_index(std::int64_t index, std::size_t len) {
  // Lengths beyond the signed range cannot come from a model; clamp them so
  // the arithmetic below stays exact.
  const std::int64_t n = len > static_cast<std::size_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(len);
  if (index < 0 && index >= -n) index += n;
  if (index >= 0 && index < n) return static_cast<std::size_t>(index);
  // A zero-length axis gets its own message, since len - 1 would wrap around in the general one.
  if (len == 0) return base::error("index cannot be in range for an axis of length 0");
  return base::errorf("index must be in the range [-{}, {}]", len, len - 1);
}

// Converts an integer tensor to a flat list of its elements in storage order; the tensor's shape
// is dropped.
base::Result<std::vector<std::int64_t>> int64_list(const onnx::TensorProto& tensor) {
  nd::Array<std::int64_t> a = QTRY(onnx_proto::tensor::i64_array(tensor));
  return std::move(a).into_vec();
}

// Decimal text for a 128-bit value, built by prepending digits least significant first. Example:
// -120 gives u = 120, digits "120" and the result "-120".
std::string wide_text(__int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  // Negating in the unsigned type keeps the most negative value representable.
  unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string digits;
  for (; u != 0; u /= 10) digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
  return negative ? "-" + digits : digits;
}

base::Result<void> check_rank(const Shape& shape) {
  if (shape.size() > kMaxRank)
    return base::errorf("tensors of {} dimensions are not supported: at most {} dimensions are", shape.size(),
                        kMaxRank);
  return {};
}

// Adds a layer under the current operator's name and fails if its shape has more than kMaxRank
// dimensions, so layers built through add are rank-checked as soon as they exist.
base::Result<Id> Translation::add(core::Layer layer) const {
  const Id id = QTRY(nnir.add_layer(op.name, std::move(layer), {}));
  QTRY(check_rank(nnir.dim_of(id)));
  return id;
}

// Guards translations that index their inputs by position.
base::Result<void> Translation::require_inputs(std::size_t n) const {
  if (num_inputs() < n)
    return base::errorf("{} node needs at least {} input(s), but found {}", op.op_type, n, num_inputs());
  return {};
}

// ---- Loading and checking ----

namespace {

// Error text for a secondary output that something still reads; LSTM and BatchNormalization get
// operator-specific wording, and other operators name the output.
std::string unusable_message(const std::string& op_type, const std::string& output_name) {
  if (op_type == "LSTM") return "LSTM output hidden state and cell state cannot be used as inputs to other nodes";
  if (op_type == "BatchNormalization")
    return "BatchNormalization outputs mean/running_mean, var/running_var, saved_mean and saved_var cannot be used "
           "as inputs to other nodes";
  return fmt::format("Output {} cannot be used by any node, as it is not the first output from the ONNX node",
                     output_name);
}

}  // namespace

// Validates the protobuf and builds the import graph in dependency order: a shared Empty node,
// model inputs, initializers, operators in file order, then outputs. Names resolve through one
// map, so input names, initializer names and each operator's first output must all be distinct.
// The opset must be a single default-domain import within [kMinOpsetVersion, kMaxOpsetVersion].
base::Result<Onnx> Onnx::from_proto_model(onnx::ModelProto model, const std::optional<std::vector<Shape>>& overrides) {
  if (!model.has_graph()) return base::error("ModelProto should have a graph");
  onnx::GraphProto* g = model.mutable_graph();
  // Overrides are positional: one shape per entry of graph.input, counting entries that name
  // initializers.
  if (overrides && overrides->size() != static_cast<std::size_t>(g->input_size()))
    return base::errorf(
        "the ONNX model has {} inputs but {} shapes were provided in the override-input-shapes parameter",
        g->input_size(), overrides->size());

  Onnx onnx;
  Graph& graph = onnx.graph;
  std::unordered_map<std::string, Id> names;  // looked up only, never walked
  // Binds a name to a node, rejecting any name that is already bound.
  auto record_new = [&](const std::string& name, Id id) -> base::Result<void> {
    if (!names.emplace(name, id).second) return base::error("same name cannot be used for multiple nodes");
    return {};
  };
  // One shared node stands for every empty input name, which ONNX uses for an omitted optional
  // input; a translation that needs such an input as a value is refused in checked_get_id.
  const Id empty = graph.add_node(OnnxMLNode{onnx_node::Empty{}});

  // Inputs that name an initializer are skipped; names compare as optional
  // texts, so an unnamed entry matches an unnamed initializer.
  std::unordered_set<std::string> initializer_names;
  bool unnamed_initializer = false;
  for (const onnx::TensorProto& t : g->initializer()) {
    if (t.has_name())
      initializer_names.insert(t.name());
    else
      unnamed_initializer = true;
  }

  for (int i = 0; i < g->input_size(); ++i) {
    const onnx::ValueInfoProto& in = g->input(i);
    if (in.has_name() ? initializer_names.contains(in.name()) : unnamed_initializer) continue;
    if (!in.has_name()) return base::errorf("model input {} ValueInfoProto must have a name", i);
    if (!in.has_type()) return base::errorf("model input {} has no tensor type", i);
    if (in.type().value_case() != onnx::TypeProto::kTensorType)
      return base::errorf("model input {} tensor type has no value attribute", i);
    const onnx::TypeProto_Tensor& tensor_type = in.type().tensor_type();
    if (!tensor_type.has_shape()) return base::errorf("model input {} tensor type must have a shape", i);
    const auto& dims = tensor_type.shape().dim();
    // Override shape for this input, indexed by the input's position in graph.input.
    const std::vector<std::size_t>* over = overrides ? &(*overrides)[static_cast<std::size_t>(i)] : nullptr;
    auto mismatch = [&] {
      return base::errorf("shape for model input {} does not match corresponding override-input-shapes parameter", i);
    };
    // The override must have exactly as many dimensions as the declared shape.
    if (over && over->size() != static_cast<std::size_t>(dims.size())) return mismatch();
    Shape shape;
    shape.reserve(static_cast<std::size_t>(dims.size()));
    for (int j = 0; j < dims.size(); ++j) {
      const onnx::TensorShapeProto_Dimension& d = dims[j];
      switch (d.value_case()) {
        // A symbolic dimension takes its size from the override; without overrides the shape
        // cannot be fixed, so the load fails.
        case onnx::TensorShapeProto_Dimension::kDimParam:
          if (!over)
            return base::errorf("model input {} has a dynamic shape, but override-input-shapes parameter not provided",
                                i);
          shape.push_back((*over)[static_cast<std::size_t>(j)]);
          break;
        case onnx::TensorShapeProto_Dimension::kDimValue:
          // A fixed dimension must agree with the override when one is given. Example: declared
          // [N, 3] with override [8, 3] gives shape [8, 3], while override [8, 4] is a mismatch.
          if (over) {
            if (d.dim_value() < 0 || static_cast<std::uint64_t>(d.dim_value()) != (*over)[static_cast<std::size_t>(j)])
              return mismatch();
          } else if (d.dim_value() < 0) {
            return base::errorf("model input {} dimensions shouldn't overflow usize", i);
          }
          shape.push_back(static_cast<std::size_t>(d.dim_value()));
          break;
        // A dimension with neither a value nor a parameter is rejected.
        default:
          return base::error("Input TensorProto must have a shape");
      }
    }
    const Id id =
        graph.add_node(OnnxMLNode{onnx_node::Input{in.name(), std::move(shape), static_cast<std::size_t>(i)}});
    QTRY(record_new(in.name(), id));
    // Registered as a graph input; to_nnir later visits these in model order.
    graph.set_input(id);
  }

  // Initializer tensors are moved out of the model into the graph, which is why the model is taken
  // by value.
  for (onnx::TensorProto& t : *g->mutable_initializer()) {
    if (!t.has_name()) return base::error("initializer TensorProto must have a name");
    std::string name = t.name();
    const Id id = graph.add_node(OnnxMLNode{onnx_node::Initializer{name, std::move(t)}});
    QTRY(record_new(name, id));
  }

  // Operator nodes in file order: a producer listed after its consumer is not
  // found, so the graph has no cycles.
  for (onnx::NodeProto& n : *g->mutable_node()) {
    if (!n.has_op_type()) return base::error("NodeProto op_type must be specified");
    std::vector<Id> inputs;
    inputs.reserve(static_cast<std::size_t>(n.input_size()));
    for (const std::string& name : n.input()) {
      // Empty names map to the shared Empty node instead of failing the lookup.
      if (name.empty()) {
        inputs.push_back(empty);
        continue;
      }
      auto found = names.find(name);
      if (found == names.end()) return base::errorf("node input {} not found", name);
      inputs.push_back(found->second);
    }
    // The node name stays optional here; constants_to_initializers requires it for Constant nodes.
    std::optional<std::string> node_name = n.has_name() ? std::optional<std::string>(n.name()) : std::nullopt;
    const Id id = graph.add_node(OnnxMLNode{
        onnx_node::Op{n.op_type(), std::move(inputs), std::move(*n.mutable_attribute()), std::move(node_name)}});
    // Only the first output carries the node's value in the import graph.
    if (n.output_size() > 0 && !names.emplace(n.output(0), id).second)
      return base::error("output ValueInfoProto name must be unique to the source node");
    // Later outputs are bound to placeholder Unusable nodes that hold an error message;
    // insert_or_assign makes these names replace any earlier binding instead of failing.
    for (int k = 1; k < n.output_size(); ++k) {
      const Id unusable = graph.add_node(OnnxMLNode{onnx_node::Unusable{unusable_message(n.op_type(), n.output(k))}});
      names.insert_or_assign(n.output(k), unusable);
    }
  }

  // Each graph output becomes an Output node that reads the node its name resolves to and keeps
  // its position in the model's output list.
  for (int k = 0; k < g->output_size(); ++k) {
    const onnx::ValueInfoProto& out = g->output(k);
    if (!out.has_name()) return base::error("ValueInfoProto name must be present");
    auto found = names.find(out.name());
    if (found == names.end()) return base::error("Output should correspond to some node's output");
    const Id id = graph.add_node(OnnxMLNode{onnx_node::Output{out.name(), found->second, static_cast<std::size_t>(k)}});
    graph.insert_output(id);
  }

  // Exactly one opset import is accepted, and its domain must be absent or empty.
  if (model.opset_import_size() != 1)
    return base::errorf("multiple operator sets imported - only default ONNX opsets {} to {} are supported",
                        kMinOpsetVersion, kMaxOpsetVersion);
  const onnx::OperatorSetIdProto& opset = model.opset_import(0);
  if (!opset.has_version()) return base::error("opset version must be specified");
  if (opset.has_domain() && !opset.domain().empty())
    return base::errorf("custom operator set imported - only default ONNX opsets {} to {} are supported",
                        kMinOpsetVersion, kMaxOpsetVersion);
  if (opset.version() < kMinOpsetVersion)
    return base::errorf("invalid opset version {} - minimum supported version is {}", opset.version(),
                        kMinOpsetVersion);
  if (opset.version() > kMaxOpsetVersion)
    return base::errorf("invalid opset version {} - maximum supported version is {}", opset.version(),
                        kMaxOpsetVersion);
  onnx.opset_version = opset.version();

  // Secondary outputs only matter when something live reads them.
  graph.prune();
  // After pruning, any Unusable node still present fails the whole load with its stored message.
  for (const OnnxMLNode& n : graph.nodes)
    if (auto* unusable = n.get_if<onnx_node::Unusable>()) return base::error(unusable->message);
  return onnx;
}

namespace {

// Builds the tensor a Constant node defines from its single attribute. Scalar attributes become
// one-element tensors of shape [1], and list attributes become 1D tensors: value_ints [4, 5, 6]
// gives an INT64 tensor of shape [3]. Both value and sparse_value must carry a dense tensor in the
// t field.
base::Result<onnx::TensorProto> constant_tensor(const onnx_node::Op& op) {
  if (op.attributes.size() != 1)
    return base::errorf("Constant node expected to have 1 attribute, but found {}", op.attributes.size());
  const onnx::AttributeProto& a = op.attributes[0];
  if (!a.has_name()) return base::error("Attribute must have a name");
  const std::string& name = a.name();
  onnx::TensorProto t;
  if (name == "value" || name == "sparse_value") {
    if (!a.has_t()) return base::errorf("Constant attribute {} must hold a dense tensor", name);
    t = a.t();
  } else if (name == "value_int") {
    if (!a.has_i()) return base::error("Constant attribute value_int must hold an int");
    t.add_dims(1);
    t.set_data_type(onnx::TensorProto_DataType_INT64);
    t.add_int64_data(a.i());
  } else if (name == "value_ints") {
    t.add_dims(a.ints_size());
    t.set_data_type(onnx::TensorProto_DataType_INT64);
    *t.mutable_int64_data() = a.ints();
  } else if (name == "value_float") {
    if (!a.has_f()) return base::error("Constant attribute value_float must hold a float");
    t.add_dims(1);
    t.set_data_type(onnx::TensorProto_DataType_FLOAT);
    t.add_float_data(a.f());
  } else if (name == "value_floats") {
    t.add_dims(a.floats_size());
    t.set_data_type(onnx::TensorProto_DataType_FLOAT);
    *t.mutable_float_data() = a.floats();
  } else {
    return base::error("Constant node must have a value - string values are not supported");
  }
  return t;
}

}  // namespace

// Consumes the model and rebuilds the graph. Each Constant operator becomes an Initializer named
// after the node, and every other node is re-added with its inputs remapped to the new Ids. A
// Constant without a name or with an unsupported attribute fails the whole rewrite.
base::Result<Onnx> Onnx::constants_to_initializers() && {
  Onnx out{std::move(graph), opset_version};
  auto rebuilt = out.graph.try_rewrite_in_place(
      [](Graph& g, const ml_graph::RewriteIdMap& map, Id old_id, OnnxMLNode&& node) -> base::Result<std::optional<Id>> {
        auto* op = node.get_if<onnx_node::Op>();
        if (op == nullptr || op->op_type != "Constant")
          return g.add_node_mapping_input_ids(map, std::move(node), old_id);
        onnx::TensorProto tensor = QTRY(constant_tensor(*op));
        if (!op->name) return base::error("Constant node must have a name");
        return g.add_node(OnnxMLNode{onnx_node::Initializer{*op->name, std::move(tensor)}}, {old_id});
      });
  if (!rebuilt) return std::unexpected(std::move(rebuilt).error());
  return out;
}

// ---- Translation ----

base::Result<Id> Onnx::checked_get_id(const IdMappings& id_mappings, Id id) const {
  // Resolves an import Id to its NNIR Id for use as a required operand, and explains why a value
  // is missing. An unmapped Initializer was skipped in to_nnir because it does not convert to f32;
  // an unmapped Op returned no value from its translation.
  const OnnxMLNode& n = node(id);
  if (n.is<onnx_node::Initializer>()) {
    if (const Id* mapped = id_mappings.get(id)) return *mapped;
    return base::error("Initializer node expected to be an f32 tensor, but found non-f32 tensor");
  }
  if (n.is<onnx_node::Empty>()) return base::error("Empty node as non-optional input");
  if (const Id* mapped = id_mappings.get(id)) return *mapped;
  if (auto* op = n.get_if<onnx_node::Op>())
    return base::errorf("{} node has no value of its own: it can only be used as the condition of a Where node",
                        op->op_type);
  // Any other unmapped node means nodes were visited out of order, which is an internal failure
  // rather than a model error.
  base::stop(fmt::format("internal error: import node {} has no NNIR node", id.debug()));
}

namespace {

using TranslateFn = Translated (*)(const Translation&);

// Pairs an ONNX op_type with its translation function; to_nnir looks operators up here by exact
// string match.
struct Entry {
  const char* op_type;
  TranslateFn fn;
};

// Dispatch on the exact operator type.
constexpr Entry kTranslations[] = {
    {"Clip", translate_clip},
    {"Relu", translate_relu},
    {"Sub", translate_sub},
    {"Add", translate_add},
    {"Mul", translate_mul},
    {"Div", translate_div},
    {"Min", translate_min},
    {"Max", translate_max},
    {"Neg", translate_neg},
    {"Where", translate_where},
    {"Greater", translate_comparison},
    {"GreaterOrEqual", translate_comparison},
    {"Less", translate_comparison},
    {"LessOrEqual", translate_comparison},
    {"Gemm", translate_gemm},
    {"MatMul", translate_matmul},
    {"Gather", translate_gather},
    {"Concat", translate_concat},
    {"ReduceSum", translate_reduce_sum},
    {"ReduceMean", translate_reduce_mean},
    {"Conv", translate_conv},
    {"Reciprocal", translate_reciprocal},
    {"Pow", translate_pow},
    {"Sqrt", translate_sqrt},
    {"Tanh", translate_tanh},
    {"Exp", translate_exp},
    {"Softplus", translate_softplus},
    {"Softmax", translate_softmax},
    {"Sigmoid", translate_sigmoid},
    {"Gelu", translate_gelu},
    {"Transpose", translate_transpose},
    {"Squeeze", translate_squeeze},
    {"Unsqueeze", translate_unsqueeze},
    {"Slice", translate_slice},
    {"Expand", translate_expand},
    {"Reshape", translate_reshape},
    {"BatchNormalization", translate_batch_normalization},
    {"LayerNormalization", translate_layer_normalization},
    {"LSTM", translate_lstm},
};

// Error for an op_type that has no table entry; it lists supported_op_types.
std::string unsupported_message(const std::string& op_type) {
  return fmt::format(
      "Unsupported op-type: {}. Supported op-types are: {}\n\n"
      "Try simplifying the model with an ONNX model simplifier such as onnx-simplifier "
      "(https://github.com/daquexian/onnx-simplifier) to remove unnecessary shaping operations.\n"
      "See 'ONNX Support' in the docs for more details.",
      op_type, fmt::join(supported_op_types(), ", "));
}

}  // namespace

// Consumes the import graph and emits the NNIR network. Model inputs are added first in model
// order, then nodes are visited in graph order, and each is translated once its inputs are mapped.
// Outputs are attached last, and unreachable NNIR nodes are pruned.
base::Result<core::NNIR> Onnx::to_nnir() && {
  core::NNIR nnir;
  IdMappings ids = IdMappings::with_capacity(graph.size());

  for (Id in : graph.iter_inputs_model_order()) {
    auto* input = node(in).get_if<onnx_node::Input>();
    base::check(input != nullptr, "internal error: a graph input of the import graph is not an Input node");
    // Every model input enters the network as a bf16 tensor with its resolved shape.
    ids.insert(in, nnir.add_model_input(input->name, input->shape, kBf16));
  }

  // Records, for each import node read by an Op, the first such reader in iteration order that is
  // not a Where node; nodes read only by Where nodes get no entry.
  IdMappings non_where_users = IdMappings::with_capacity(graph.size());
  for (auto [id, n] : graph.iter())
    if (auto* op = n.get_if<onnx_node::Op>(); op && op->op_type != "Where")
      for (Id in : op->inputs)
        if (!non_where_users.contains_key(in)) non_where_users.insert(in, id);

  // A hostile model could chain many layers over tensors of huge rank and
  // make the network's shapes grow quadratically with the file; every new
  // node's rank is bounded instead.
  std::size_t checked = 0;
  // Checks the ranks of only those NNIR nodes added since the previous call, using checked as a
  // cursor, so each node is checked once however many layers a translation adds. Example: with
  // checked at 3 and 5 nodes in the network, nodes 3 and 4 are checked and checked becomes 5.
  auto check_ranks = [&]() -> base::Result<void> {
    for (; checked < nnir.graph.size(); ++checked) QTRY(check_rank(nnir.graph.nodes[checked].dim));
    return {};
  };

  for (auto [id, n] : graph.iter()) {
    QTRY(check_ranks());
    if (auto* init = n.get_if<onnx_node::Initializer>()) {
      // Non-float initializers are read directly by the translations that
      // need them (shapes, axes, indices).
      auto data = onnx_proto::tensor::to_f32_array(init->tensor);
      // A non-f32 initializer leaves its Id unmapped; checked_get_id reports this if a translation
      // needs it as a value.
      if (!data) continue;
      Shape shape = data->shape();
      ids.insert(id, QTRY(nnir.add_layer(init->name, layers::Constant{*std::move(data), std::move(shape)}, {})));
    } else if (n.is<onnx_node::Unusable>()) {
      base::stop("internal error: entered unreachable code: Unusable nodes should be caught before to_nnir");
    } else if (auto* op = n.get_if<onnx_node::Op>()) {
      // Identity adds no layer: its Id aliases the mapping of its first input, so that input must
      // already be mapped.
      if (op->op_type == "Identity") {
        const Id* mapped = op->inputs.empty() ? nullptr : ids.get(op->inputs[0]);
        if (mapped == nullptr) return base::error("Identity node must have an input");
        ids.insert(id, *mapped);
        continue;
      }
      const Entry* entry = nullptr;
      // Linear scan; the op types in the table are distinct, so at most one entry matches.
      for (const Entry& e : kTranslations)
        if (op->op_type == e.op_type) entry = &e;
      if (entry == nullptr) return base::error(unsupported_message(op->op_type));
      std::optional<Id> value = QTRY(entry->fn(Translation{*this, ids, nnir, id, *op, non_where_users}));
      // A translation may return no value, which leaves the node unmapped; see checked_get_id.
      if (value) ids.insert(id, *value);
    }
  }

  // Covers the layers added by the last translated node.
  QTRY(check_ranks());
  for (Id out : graph.iter_outputs_model_order()) {
    auto* output = node(out).get_if<onnx_node::Output>();
    base::check(output != nullptr, "internal error: a graph output of the import graph is not an Output node");
    QTRY(nnir.add_output(QTRY(checked_get_id(ids, output->input))));
  }
  nnir.graph.prune();
  return nnir;
}

// ---- Entry ----

namespace {

// Converts the override dimensions to Shape, then runs the three stages in order. Constants must
// become initializers before to_nnir, which has no Constant translation and would reject them as
// unsupported.
base::Result<core::NNIR> import_model(onnx::ModelProto model,
                                      const std::optional<std::vector<std::vector<std::uint64_t>>>& overrides) {
  std::optional<std::vector<Shape>> shapes;
  if (overrides) {
    shapes.emplace();
    for (const auto& s : *overrides) shapes->push_back(Shape(s.begin(), s.end()));
  }
  Onnx onnx = QTRY(Onnx::from_proto_model(std::move(model), shapes));
  onnx = QTRY(std::move(onnx).constants_to_initializers());
  return std::move(onnx).to_nnir();
}

}  // namespace

// Reads the model from a file; load_nnir_from_bytes parses an in-memory buffer instead, and both
// share import_model.
base::Result<core::NNIR> load_nnir(const std::string& path,
                                   const std::optional<std::vector<std::vector<std::uint64_t>>>& overrides) {
  return import_model(QTRY(onnx_proto::onnx_from_path(path)), overrides);
}

base::Result<core::NNIR> load_nnir_from_bytes(std::string_view bytes,
                                              const std::optional<std::vector<std::vector<std::uint64_t>>>& overrides) {
  return import_model(QTRY(onnx_proto::onnx_from_bytes(bytes)), overrides);
}

}  // namespace quarn_onnx
