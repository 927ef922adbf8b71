// Test-only builders of small ONNX models.
#pragma once

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarn_onnx::testing {

// Builds one onnx::ModelProto in place: input, output, floats and ints return the builder so calls
// chain, while node returns the new node so attributes can be attached to it with the attr_
// helpers below.
class ModelBuilder {
 public:
  // Writes one opset import for the empty domain, ONNX's default operator set, at the given
  // version; the model's nodes are read under that version, and ir_version is fixed at 8.
  explicit ModelBuilder(std::int64_t opset = 13) {
    auto* o = model_.add_opset_import();
    o->set_domain("");
    o->set_version(opset);
    model_.set_ir_version(8);
    model_.mutable_graph()->set_name("g");
  }

  // Declares a float tensor input with every dimension given as a fixed value.
  ModelBuilder& input(const std::string& name, std::vector<std::int64_t> dims) {
    auto* v = model_.mutable_graph()->add_input();
    v->set_name(name);
    auto* t = v->mutable_type()->mutable_tensor_type();
    t->set_elem_type(onnx::TensorProto_DataType_FLOAT);
    auto* shape = t->mutable_shape();
    for (auto d : dims) shape->add_dim()->set_dim_value(d);
    return *this;
  }
  // Only the name is set; the output carries no type or shape.
  ModelBuilder& output(const std::string& name) {
    model_.mutable_graph()->add_output()->set_name(name);
    return *this;
  }
  // Values go into float_data as given, so the caller keeps their count equal to the product of
  // dims; empty dims with one value make a scalar, as "two" does below.
  ModelBuilder& floats(const std::string& name, std::vector<std::int64_t> dims, std::vector<float> values) {
    auto* t = model_.mutable_graph()->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto_DataType_FLOAT);
    for (auto d : dims) t->add_dims(d);
    for (float v : values) t->add_float_data(v);
    return *this;
  }
  ModelBuilder& ints(const std::string& name, std::vector<std::int64_t> dims, std::vector<std::int64_t> values) {
    auto* t = model_.mutable_graph()->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto_DataType_INT64);
    for (auto d : dims) t->add_dims(d);
    for (auto v : values) t->add_int64_data(v);
    return *this;
  }
  // A node; its attributes are added to the returned message.
  onnx::NodeProto& node(const std::string& op, std::vector<std::string> ins, std::vector<std::string> outs,
                        const std::string& name = "") {
    auto* n = model_.mutable_graph()->add_node();
    n->set_op_type(op);
    for (auto& i : ins) n->add_input(i);
    for (auto& o : outs) n->add_output(o);
    // An empty name leaves the node's name unset.
    if (!name.empty()) n->set_name(name);
    return *n;
  }

  const onnx::ModelProto& model() const { return model_; }
  std::string bytes() const { return model_.SerializeAsString(); }

 private:
  onnx::ModelProto model_;
};

// Each attribute helper sets the type tag that matches the one value field it fills.
inline void attr_i(onnx::NodeProto& n, const std::string& name, std::int64_t v) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto_AttributeType_INT);
  a->set_i(v);
}
inline void attr_f(onnx::NodeProto& n, const std::string& name, float v) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto_AttributeType_FLOAT);
  a->set_f(v);
}
inline void attr_ints(onnx::NodeProto& n, const std::string& name, std::vector<std::int64_t> v) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto_AttributeType_INTS);
  for (auto x : v) a->add_ints(x);
}
inline void attr_s(onnx::NodeProto& n, const std::string& name, const std::string& v) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto_AttributeType_STRING);
  a->set_s(v);
}

// Values 0.1, 0.2, ... with alternating signs, n of them.
inline std::vector<float> ramp(std::size_t n, float scale = 0.1f) {
  std::vector<float> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back((i % 2 ? -1.0f : 1.0f) * scale * static_cast<float>(i + 1));
  return out;
}

// Models that use most translations, for fuzzing and for evaluation.
inline std::vector<ModelBuilder> sample_models() {
  // Five models, each a graph from input x to output y, each built in its own block and copied
  // into the result.
  std::vector<ModelBuilder> out;
  {
    ModelBuilder b;
    b.input("x", {1, 4}).floats("W", {3, 4}, ramp(12)).floats("b", {3}, ramp(3)).floats("d", {3}, {2, 4, -8});
    // Gemm with transB 1 uses W [3, 4] transposed, so x [1, 4] gives h [1, 3], which matches the
    // three-element b and d.
    attr_i(b.node("Gemm", {"x", "W", "b"}, {"h"}, "fc"), "transB", 1);
    b.node("Relu", {"h"}, {"r"});
    b.node("Div", {"r", "d"}, {"q"});
    b.node("Softmax", {"q"}, {"y"}, "sm");
    b.output("y");
    out.push_back(b);
  }
  {
    ModelBuilder b;
    b.input("x", {5, 1, 3}).floats("W", {2, 8, 3}, ramp(48)).floats("R", {2, 8, 2}, ramp(32, 0.05f));
    b.floats("B", {2, 16}, ramp(32, 0.01f)).floats("h", {2, 1, 2}, {0.1f, -0.2f, 0.3f, 0.4f});
    // Inputs follow LSTM's order X, W, R, B, sequence_lens, initial_h, and the empty name leaves
    // sequence_lens out. Shapes fit hidden_size 2 with two directions: W [2, 8, 3] for input size
    // 3, B [2, 16], and initial_h [2, 1, 2] for batch 1.
    auto& n = b.node("LSTM", {"x", "W", "R", "B", "", "h"}, {"y", "yh"});
    attr_i(n, "hidden_size", 2);
    attr_s(n, "direction", "bidirectional");
    b.output("y");
    out.push_back(b);
  }
  {
    // Opset 11 keeps ReduceMean's axes an attribute. The Conv kernel of 3 with dilation 2 spans 5
    // positions, and length 6 padded by 4 at the start gives 6 outputs, so c is [1, 4, 6] and the
    // four-element batch-norm inputs match its channels.
    ModelBuilder b(11);
    b.input("x", {1, 2, 6}).floats("w", {4, 2, 3}, ramp(24)).floats("cb", {4}, ramp(4));
    for (const char* p : {"s", "bb", "m", "v"}) b.floats(p, {4}, {1.0f, 0.5f, 2.0f, 0.25f});
    auto& conv = b.node("Conv", {"x", "w", "cb"}, {"c"});
    attr_ints(conv, "dilations", {2});
    attr_ints(conv, "pads", {4, 0});
    b.node("BatchNormalization", {"c", "s", "bb", "m", "v"}, {"n"});
    b.node("Sigmoid", {"n"}, {"sg"});
    attr_ints(b.node("ReduceMean", {"sg"}, {"y"}), "axes", {2});
    b.output("y");
    out.push_back(b);
  }
  {
    ModelBuilder b;
    // Runs the shape chain: Reshape {0, -1} turns [2, 3, 4] into [2, 12], Transpose gives [12, 2],
    // Gather swaps the two columns, Slice keeps rows [1, 11) to give [10, 2], and Unsqueeze then
    // Squeeze on axis 0 go through [1, 10, 2] and back.
    b.input("x", {2, 3, 4}).ints("shape", {2}, {0, -1}).ints("idx", {2}, {1, 0}).ints("st", {1}, {1});
    b.ints("en", {1}, {-1}).ints("ax", {1}, {0}).ints("uax", {1}, {0}).floats("two", {}, {2.0f});
    b.node("Reshape", {"x", "shape"}, {"r"});
    attr_ints(b.node("Transpose", {"r"}, {"t"}), "perm", {1, 0});
    attr_i(b.node("Gather", {"t", "idx"}, {"g"}), "axis", 1);
    b.node("Slice", {"g", "st", "en", "ax"}, {"s"});
    b.node("Unsqueeze", {"s", "uax"}, {"u"});
    b.node("Pow", {"u", "two"}, {"p"});
    b.node("Squeeze", {"p", "uax"}, {"q"});
    b.node("Less", {"q", "s"}, {"c"});
    b.node("Where", {"c", "q", "s"}, {"w"});
    // The empty name leaves Clip's min out, so only the max of 2 applies.
    auto& cl = b.node("Clip", {"w", "", "two"}, {"y"});
    (void)cl;
    b.output("y");
    out.push_back(b);
  }
  {
    // LayerNormalization is defined from opset 17 on; Max takes three operands of shape [2, 3].
    ModelBuilder b(17);
    b.input("x", {2, 3}).floats("W", {3, 3}, ramp(9)).floats("g", {3}, {1, 2, 3}).floats("be", {3}, {0, 1, 0});
    b.node("MatMul", {"x", "W"}, {"m"});
    b.node("LayerNormalization", {"m", "g", "be"}, {"l"});
    b.node("Gelu", {"l"}, {"ge"});
    b.node("Sqrt", {"ge"}, {"s"});
    b.node("Neg", {"s"}, {"n"});
    b.node("Max", {"n", "x", "l"}, {"y"});
    b.output("y");
    out.push_back(b);
  }
  return out;
}

}  // namespace quarn_onnx::testing
