/*
 * Checks tensor conversion, attribute lookup and model decoding against exact values and error
 * texts. Tensors are built either with typed float_data or with raw bytes laid out little-endian.
 * error_of reduces a conversion to "ok" or its outer message, so each case pins down which check
 * fires first when several could.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "onnx_proto/attribute_list.h"
#include "onnx_proto/onnx_from_path.h"
#include "onnx_proto/tensor.h"

namespace onnx_proto {
namespace {

onnx::TensorProto floats(std::vector<std::int64_t> dims, std::vector<float> values) {
  onnx::TensorProto t;
  t.set_data_type(onnx::TensorProto_DataType_FLOAT);
  for (auto d : dims) t.add_dims(d);
  for (float v : values) t.add_float_data(v);
  return t;
}

// Writes each float's bits low byte first, the byte order in which the conversion reads raw data.
std::string raw(std::initializer_list<float> values) {
  std::string out;
  for (float v : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  }
  return out;
}

std::string error_of(const onnx::TensorProto& t) {
  auto r = tensor::f32_array(t);
  return r ? std::string("ok") : r.error().message();
}

// Each case fails, if it fails at all, at the earliest of type, external location, raw length and
// shape, since the conversion checks them in that order.
TEST(TensorConversion, ChecksInOrderTypeExternalLengthShape) {
  struct Case {
    const char* what;
    onnx::TensorProto tensor;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"six values for 2x3", floats({2, 3}, {1, 2, 3, 4, 5, 6}), "ok"});
  cases.push_back({"five values for 2x3", floats({2, 3}, {1, 2, 3, 4, 5}), "Invalid shape"});
  {
    auto t = floats({2}, {9, 9});
    t.set_raw_data(std::string(6, '\0'));
    // Raw data is present, so the two typed values are ignored and only its 6 bytes count; 6 is
    // not a multiple of the 4-byte float.
    cases.push_back({"raw length 6", t, "Raw data length is not a multiple of the data type size"});
  }
  {
    auto t = floats({0}, {1});
    t.set_raw_data("");
    // Empty raw data still counts as present, so the typed value 1 is ignored: dims [0] need 0
    // elements and 0 are held.
    cases.push_back({"present but empty raw data wins, dims [0]", t, "ok"});
    t.clear_dims();
    // With no dims the element count is the empty product 1, which the 0 elements held do not
    // meet.
    cases.push_back({"present but empty raw data wins, scalar", t, "Invalid shape"});
  }
  {
    onnx::TensorProto t;
    t.add_float_data(1);
    cases.push_back(
        {"no data type", t, "Tensor does not contain correct data-type for conversion. expected: Float, got: 0"});
    t.set_data_type(onnx::TensorProto_DataType_INT64);
    cases.push_back({"int64", t, "Tensor does not contain correct data-type for conversion. expected: Float, got: 7"});
  }
  {
    auto t = floats({1}, {1});
    t.set_data_location(onnx::TensorProto_DataLocation_EXTERNAL);
    t.set_raw_data(std::string(5, '\0'));  // external wins over a bad length
    cases.push_back({"external", t, "External data location not supported"});
  }
  cases.push_back({"negative dimension", floats({-1}, {1}), "Invalid shape"});
  // -1 read as an unsigned size is 2^64-1, which is past the int64 bound, and the zero beside it
  // does not hide that.
  cases.push_back({"negative dimension beside a zero", floats({-1, 0}, {}), "Invalid shape"});
  // The product of the non-zero lengths, 2^80, overflows 64 bits, even though the zero would make
  // the element count 0.
  cases.push_back({"overflowing dims beside a zero", floats({1ll << 40, 1ll << 40, 0}, {}), "Invalid shape"});
  // 2^62 is within the int64 bound, so this case fails only on the count: 2^62 elements are needed
  // and 0 are held.
  cases.push_back({"huge dims without data", floats({1ll << 62}, {}), "Invalid shape"});
  cases.push_back({"zero-length axis", floats({3, 0}, {}), "ok"});
  for (const Case& c : cases) EXPECT_EQ(error_of(c.tensor), c.error) << c.what;
}

TEST(TensorConversion, RawDataIsLittleEndianAndWinsOverTypedData) {
  // Three typed values sit beside two raw ones, and dims [2] match only the raw data, so success
  // shows that the raw data was read.
  auto t = floats({2}, {7, 7, 7});
  t.set_raw_data(raw({1.5f, -2.0f}));
  auto a = tensor::f32_array(t);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->shape(), (nd::Shape{2}));
  EXPECT_EQ(std::vector<float>(a->data().begin(), a->data().end()), (std::vector<float>{1.5f, -2.0f}));

  onnx::TensorProto i;
  i.set_data_type(onnx::TensorProto_DataType_INT64);
  i.set_raw_data(std::string("\xfe\xff\xff\xff\xff\xff\xff\xff\x01\x00\x00\x00\x00\x00\x00\x00", 16));
  i.add_dims(2);
  auto ints = tensor::i64_array(i);
  ASSERT_TRUE(ints);
  EXPECT_EQ(ints->data()[0], -2);
  EXPECT_EQ(ints->data()[1], 1);
  EXPECT_EQ(tensor::from_bytes<std::int32_t>("\x01\x02\x00\x80"), static_cast<std::int32_t>(0x80000201u));
}

TEST(TensorConversion, ShapeErrorCarriesItsCause) {
  auto r = tensor::f32_array(floats({2, 3}, {1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid shape");
  // The outer message is the fixed text for the error kind, and the cause given by the shape check
  // is kept as the root.
  EXPECT_EQ(r.error().root_message(), "dims [2, 3] need 6 element(s), but the tensor holds 1");
  EXPECT_EQ(tensor_proto::data_type_name(24), "Float8e8m0");
  EXPECT_EQ(tensor_proto::data_type_name(25), std::nullopt);
}

TEST(AttributeList, GettersReadTheirOwnField) {
  google::protobuf::RepeatedPtrField<onnx::AttributeProto> attrs;
  auto* alpha = attrs.Add();
  alpha->set_name("alpha");
  alpha->set_i(3);
  auto* axes = attrs.Add();
  axes->set_name("axes");
  axes->add_ints(1);
  axes->add_ints(-1);
  auto* mode = attrs.Add();
  mode->set_name("mode");
  mode->set_s("\xff");
  mode->add_strings("ok");
  auto* dup = attrs.Add();
  dup->set_name("alpha");
  dup->set_f(2.0f);
  attribute_list::AttributeList list(attrs);

  // The first alpha holds only i, so the float getter fails even though the later alpha holds f.
  EXPECT_EQ(list.get_f("alpha").error().message(), "attribute alpha must be a float");
  EXPECT_EQ(*list.get_i("alpha"), 3);
  EXPECT_EQ(list.get_i("axes").error().message(), "attribute axes must be an int");
  EXPECT_EQ(**list.get_ints("axes"), (std::vector<std::int64_t>{1, -1}));
  // An int-valued attribute read as ints gives an empty list, not an error.
  EXPECT_EQ(**list.get_ints("alpha"), std::vector<std::int64_t>{});
  EXPECT_EQ(*list.get_ints("nothing"), std::nullopt);
  EXPECT_EQ(list.get_s("alpha").error().message(), "attribute alpha must be a string");
  EXPECT_EQ(list.get_s("mode").error().message(), "attribute mode must be a valid utf8 string");
  // get_s checks only s and get_strings checks only strings, so the same attribute fails the one
  // getter and passes the other.
  EXPECT_EQ(**list.get_strings("mode"), std::vector<std::string>{"ok"});

  attrs.Add();  // unnamed: any lookup that scans past it fails
  attribute_list::AttributeList with_unnamed(attrs);
  // The match comes before the unnamed entry, so the scan never reaches it.
  EXPECT_EQ(*with_unnamed.get_i("alpha"), 3);
  // A missing name makes the scan cover every entry, so it fails on the unnamed one instead of
  // giving nothing.
  EXPECT_FALSE(with_unnamed.get_f("missing"));
}

TEST(Decode, FailuresHaveOneText) {
  onnx::ModelProto m;
  m.mutable_graph()->add_node()->set_name("n\xc3");
  std::string bytes = m.SerializeAsString();
  // The model serializes, yet reading it back is expected to give the same text as bytes that do
  // not parse at all.
  EXPECT_EQ(onnx_from_bytes(bytes).error().message(), kDecodeFailure);
  EXPECT_EQ(onnx_from_bytes("\x0a\x05\x01").error().message(), kDecodeFailure);
  // Zero bytes are expected to decode as a model.
  EXPECT_TRUE(onnx_from_bytes(""));
  // A read failure carries the operating system's reason rather than kDecodeFailure.
  EXPECT_EQ(onnx_from_path("/nonexistent/model.onnx").error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace onnx_proto
