// Reading an ONNX model file.
#pragma once

#include <onnx/onnx_pb.h>

#include <string>
#include <string_view>

#include "base/report.h"

namespace onnx_proto {

// The one text of every file that does not decode as a model.
inline constexpr const char* kDecodeFailure = "failed to decode ONNX model: the file is not a valid ModelProto";

// The model held by a file: a read failure gives the operating system's
// reason; a file that is not one ModelProto, is larger than the decoder
// accepts, or has a text field that is not UTF-8, gives kDecodeFailure.
base::Result<onnx::ModelProto> onnx_from_path(const std::string& path);
// The same for bytes already in memory.
base::Result<onnx::ModelProto> onnx_from_bytes(std::string_view bytes);

}  // namespace onnx_proto
