// Conversion of ONNX tensors into typed arrays.
#pragma once

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <variant>

#include "base/report.h"
#include "ndarray/array.h"

namespace onnx_proto {

namespace tensor_proto {
// The name of an ONNX element-type code as messages show it ("Float" for 1),
// or nothing for a code outside the enumeration.
std::optional<std::string> data_type_name(std::int32_t code);
}  // namespace tensor_proto

namespace tensor {

// The element types that can be read from `raw_data`.
template <class T>
concept Datum = std::same_as<T, float> || std::same_as<T, std::int32_t> || std::same_as<T, std::int64_t>;

// One little-endian element from exactly sizeof(T) bytes.
template <Datum T>
T from_bytes(const char* bytes) {
  std::uint8_t b[sizeof(T)];
  std::memcpy(b, bytes, sizeof(T));
  std::uint64_t bits = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) bits = (bits << 8) | b[i];
  if constexpr (sizeof(T) == 4) {
    const auto narrow = static_cast<std::uint32_t>(bits);
    T out;
    std::memcpy(&out, &narrow, sizeof(T));
    return out;
  } else {
    T out;
    std::memcpy(&out, &bits, sizeof(T));
    return out;
  }
}

namespace translation_error {
struct DataTypeMismatch {
  std::string expected;
  std::string actual;
};
struct ExternalDataLocation {};
struct InvalidDataLength {};
// The element count does not fit the dims; `cause` says how.
struct ShapeError {
  std::string cause;
};
}  // namespace translation_error

struct TensorTranslationError {
  std::variant<translation_error::DataTypeMismatch, translation_error::ExternalDataLocation,
               translation_error::InvalidDataLength, translation_error::ShapeError>
      value;

  std::string display() const;
  // The report a caller propagates: the display text, with the shape error's
  // cause beneath it.
  base::Report to_report() const;
};

template <class T>
using TensorResult = std::expected<nd::Array<T>, TensorTranslationError>;

// The tensor's elements as an array of its dims, row-major. Checks, in order:
// the element type, external data, the raw data length, the element count
// against the dims.
TensorResult<float> to_f32_array(const onnx::TensorProto& t);
TensorResult<std::int32_t> to_i32_array(const onnx::TensorProto& t);
TensorResult<std::int64_t> to_i64_array(const onnx::TensorProto& t);

// As above, with a failure as its report.
base::Result<nd::Array<float>> f32_array(const onnx::TensorProto& t);
base::Result<nd::Array<std::int32_t>> i32_array(const onnx::TensorProto& t);
base::Result<nd::Array<std::int64_t>> i64_array(const onnx::TensorProto& t);

}  // namespace tensor
}  // namespace onnx_proto
