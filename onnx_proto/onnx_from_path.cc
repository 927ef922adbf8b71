#include "onnx_proto/onnx_from_path.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <climits>
#include <filesystem>
#include <vector>

#include "base/file_io.h"
#include "base/utf8.h"

namespace onnx_proto {

namespace {

namespace gp = google::protobuf;

// Whether every text field set anywhere in the message is UTF-8. The decoder
// of these proto2 messages does not check it; the nesting depth is bounded by
// the decoder's recursion limit.
bool text_fields_are_utf8(const gp::Message& message) {
  const gp::Reflection* reflection = message.GetReflection();
  std::vector<const gp::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  std::string scratch;
  for (const gp::FieldDescriptor* field : fields) {
    if (field->type() == gp::FieldDescriptor::TYPE_STRING) {
      if (field->is_repeated()) {
        for (int i = 0, n = reflection->FieldSize(message, field); i < n; ++i)
          if (!base::is_utf8(reflection->GetRepeatedStringReference(message, field, i, &scratch))) return false;
      } else if (!base::is_utf8(reflection->GetStringReference(message, field, &scratch))) {
        return false;
      }
    } else if (field->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0, n = reflection->FieldSize(message, field); i < n; ++i)
          if (!text_fields_are_utf8(reflection->GetRepeatedMessage(message, field, i))) return false;
      } else if (!text_fields_are_utf8(reflection->GetMessage(message, field))) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

base::Result<onnx::ModelProto> onnx_from_bytes(std::string_view bytes) {
  onnx::ModelProto model;
  if (bytes.size() > static_cast<std::size_t>(INT_MAX) ||
      !model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) || !text_fields_are_utf8(model))
    return base::error(kDecodeFailure);
  return model;
}

base::Result<onnx::ModelProto> onnx_from_path(const std::string& path) {
  // The decoder takes at most INT_MAX bytes: a larger regular file is refused
  // before it is read, and reading anything else stops just past the bound,
  // so an endless device costs bounded memory.
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > std::uintmax_t{INT_MAX} &&
      !ec)
    return base::error(kDecodeFailure);
  auto bytes = base::read_file(path, static_cast<std::size_t>(INT_MAX));
  if (!bytes) return base::error(std::move(bytes.error().reason));
  return onnx_from_bytes(*bytes);
}

}  // namespace onnx_proto
