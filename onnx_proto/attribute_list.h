// Typed lookup of a node's attributes by name. A getter gives nothing when no
// attribute has the name, the value when the attribute holds the field the
// getter reads (the declared type is never consulted), and an error when it
// does not.
#pragma once

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/report.h"

namespace onnx_proto::attribute_list {

using Attributes = google::protobuf::RepeatedPtrField<onnx::AttributeProto>;

class AttributeList {
 public:
  explicit AttributeList(const Attributes& attributes) : attributes_(&attributes) {}

  base::Result<std::optional<float>> get_f(std::string_view name) const;
  base::Result<std::optional<std::int64_t>> get_i(std::string_view name) const;
  base::Result<std::optional<std::string>> get_s(std::string_view name) const;
  base::Result<std::optional<std::vector<float>>> get_floats(std::string_view name) const;
  base::Result<std::optional<std::vector<std::int64_t>>> get_ints(std::string_view name) const;
  base::Result<std::optional<std::vector<std::string>>> get_strings(std::string_view name) const;

 private:
  // The first attribute of that name; every attribute scanned before it must
  // have a name.
  base::Result<const onnx::AttributeProto*> find(std::string_view name) const;

  const Attributes* attributes_;
};

}  // namespace onnx_proto::attribute_list
