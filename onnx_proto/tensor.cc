/*
 * Names ONNX tensor data-type codes and turns a TensorProto into an nd::Array of float, int32 or
 * int64. One template, convert, checks the data type, then the data location, then reads the
 * elements, and last checks that the element count of the dims matches what was read. Elements
 * come from the raw bytes when raw data is present, or else from the typed repeated field. Each
 * kind of failure is one alternative of TensorTranslationError with a fixed display text. The to_
 * functions return that typed error, while the others turn it into a base::Report that keeps a
 * shape error's cause as its root.
 */
#include "onnx_proto/tensor.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <vector>

namespace onnx_proto {

namespace tensor_proto {

std::optional<std::string> data_type_name(std::int32_t code) {
  // Indexed by code, so each name's position must equal its code; codes outside 0..24 give
  // nothing.
  static constexpr std::array<const char*, 25> kNames = {
      "Undefined", "Float",      "Uint8",      "Int8",         "Uint16",         "Int16",      "Int32",
      "Int64",     "String",     "Bool",       "Float16",      "Double",         "Uint32",     "Uint64",
      "Complex64", "Complex128", "Bfloat16",   "Float8e4m3fn", "Float8e4m3fnuz", "Float8e5m2", "Float8e5m2fnuz",
      "Uint4",     "Int4",       "Float4e2m1", "Float8e8m0"};
  if (code < 0 || static_cast<std::size_t>(code) >= kNames.size()) return std::nullopt;
  return std::string(kNames[static_cast<std::size_t>(code)]);
}

}  // namespace tensor_proto

namespace tensor {

namespace te = translation_error;

std::string TensorTranslationError::display() const {
  struct Visitor {
    std::string operator()(const te::DataTypeMismatch& e) const {
      return fmt::format("Tensor does not contain correct data-type for conversion. expected: {}, got: {}", e.expected,
                         e.actual);
    }
    std::string operator()(const te::ExternalDataLocation&) const { return "External data location not supported"; }
    std::string operator()(const te::InvalidDataLength&) const {
      return "Raw data length is not a multiple of the data type size";
    }
    std::string operator()(const te::ShapeError&) const { return "Invalid shape"; }
  };
  return std::visit(Visitor{}, value);
}

base::Report TensorTranslationError::to_report() const {
  // Only a shape error carries a cause: it becomes the report's root, with the fixed display text
  // as the outer context.
  if (auto* shape = std::get_if<te::ShapeError>(&value)) return base::Report(shape->cause).context(display());
  return base::Report(display());
}

namespace {

// Maps each element type to its ONNX code and to the typed repeated field that is read when there
// is no raw data.
template <Datum T>
struct Target;
template <>
struct Target<float> {
  static constexpr std::int32_t code = onnx::TensorProto_DataType_FLOAT;
  static const google::protobuf::RepeatedField<float>& typed(const onnx::TensorProto& t) { return t.float_data(); }
};
template <>
struct Target<std::int32_t> {
  static constexpr std::int32_t code = onnx::TensorProto_DataType_INT32;
  static const google::protobuf::RepeatedField<std::int32_t>& typed(const onnx::TensorProto& t) {
    return t.int32_data();
  }
};
template <>
struct Target<std::int64_t> {
  static constexpr std::int32_t code = onnx::TensorProto_DataType_INT64;
  static const google::protobuf::RepeatedField<std::int64_t>& typed(const onnx::TensorProto& t) {
    return t.int64_data();
  }
};

std::string dims_text(const onnx::TensorProto& t) { return fmt::format("[{}]", fmt::join(t.dims(), ", ")); }

template <Datum T>
TensorResult<T> convert(const onnx::TensorProto& t) {
  auto fail = [](auto e) { return std::unexpected(TensorTranslationError{std::move(e)}); };
  // An unset data type fails and is reported as "0". The expected name always exists, since the
  // codes 1, 6 and 7 used by Target all lie in the name table.
  if (!t.has_data_type() || t.data_type() != Target<T>::code)
    return fail(te::DataTypeMismatch{*tensor_proto::data_type_name(Target<T>::code),
                                     t.has_data_type() ? std::to_string(t.data_type()) : std::string("0")});
  if (t.has_data_location() && t.data_location() == onnx::TensorProto_DataLocation_EXTERNAL)
    return fail(te::ExternalDataLocation{});

  std::vector<T> elements;
  // Presence, not length, picks the source: empty raw data yields zero elements and the typed
  // field is ignored.
  if (t.has_raw_data()) {
    const std::string& raw = t.raw_data();
    // A trailing partial element is refused rather than dropped; 6 raw bytes for float leave 2
    // over.
    if (raw.size() % sizeof(T) != 0) return fail(te::InvalidDataLength{});
    elements.reserve(raw.size() / sizeof(T));
    // Element number i/sizeof(T) is built from the sizeof(T) bytes starting at offset i.
    for (std::size_t i = 0; i < raw.size(); i += sizeof(T)) elements.push_back(from_bytes<T>(raw.data() + i));
  } else {
    const auto& typed = Target<T>::typed(t);
    elements.assign(typed.begin(), typed.end());
  }

  // Dims are read as unsigned sizes: a negative one becomes a huge size that
  // the bound below refuses. The bound applies to the product of the
  // non-zero lengths, so a zero length does not hide an overflowing shape.
  nd::Shape shape;
  shape.reserve(static_cast<std::size_t>(t.dims_size()));
  std::uint64_t nonzero_product = 1;
  bool overflow = false, has_zero = false;
  for (std::int64_t d : t.dims()) {
    const auto len = static_cast<std::uint64_t>(d);
    shape.push_back(static_cast<std::size_t>(len));
    if (len == 0) {
      has_zero = true;
      continue;
    }
    // Checked before multiplying because the product would wrap; once the flag is set the product
    // stops changing and only the flag matters.
    if (nonzero_product > std::numeric_limits<std::uint64_t>::max() / len) overflow = true;
    if (!overflow) nonzero_product *= len;
  }
  // The bound is int64's maximum: dims [-1], read as 2^64-1, get through the 64-bit multiply but
  // fail here.
  if (overflow || nonzero_product > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(te::ShapeError{fmt::format("the number of elements of dims {} overflows", dims_text(t))});
  // Any zero length makes the count 0 whatever the other lengths are, so dims [3, 0] need 0
  // elements.
  const std::uint64_t product = has_zero ? 0 : nonzero_product;
  // No dims leave the product at 1, so a scalar needs exactly one element.
  if (product != elements.size())
    return fail(te::ShapeError{
        fmt::format("dims {} need {} element(s), but the tensor holds {}", dims_text(t), product, elements.size())});
  return nd::Array<T>(std::move(shape), std::move(elements));
}

template <Datum T>
base::Result<nd::Array<T>> reported(const onnx::TensorProto& t) {
  TensorResult<T> r = convert<T>(t);
  // The typed error is replaced by its report, and on success the array is moved out.
  if (!r) return std::unexpected(r.error().to_report());
  return *std::move(r);
}

}  // namespace

// These keep the typed error for callers that branch on its kind, while f32_array and the other
// two give a report instead.
TensorResult<float> to_f32_array(const onnx::TensorProto& t) { return convert<float>(t); }
TensorResult<std::int32_t> to_i32_array(const onnx::TensorProto& t) { return convert<std::int32_t>(t); }
TensorResult<std::int64_t> to_i64_array(const onnx::TensorProto& t) { return convert<std::int64_t>(t); }

base::Result<nd::Array<float>> f32_array(const onnx::TensorProto& t) { return reported<float>(t); }
base::Result<nd::Array<std::int32_t>> i32_array(const onnx::TensorProto& t) { return reported<std::int32_t>(t); }
base::Result<nd::Array<std::int64_t>> i64_array(const onnx::TensorProto& t) { return reported<std::int64_t>(t); }

}  // namespace tensor
}  // namespace onnx_proto
