/*
 * Looks up a node's attributes by name with a linear scan and reads one field of the first match.
 * Every getter goes through find: a missing name gives an empty optional, and a found attribute
 * without the single field its getter reads gives an error. The repeated-field getters cannot fail
 * once find succeeds, except for a string that is not UTF-8.
 */
#include "onnx_proto/attribute_list.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace onnx_proto::attribute_list {

// Scans in order and stops at the first match, so of two attributes with the same name only the
// first is ever read. An unnamed attribute after the match is never reached, while one before it,
// or anywhere when the name is absent, makes the lookup fail.
base::Result<const onnx::AttributeProto*> AttributeList::find(std::string_view name) const {
  for (const onnx::AttributeProto& a : *attributes_) {
    if (!a.has_name()) return base::errorf("an attribute without a name was met while looking up attribute {}", name);
    if (a.name() == name) return &a;
  }
  return nullptr;
}

base::Result<std::optional<float>> AttributeList::get_f(std::string_view name) const {
  const onnx::AttributeProto* a = QTRY(find(name));
  if (a == nullptr) return std::nullopt;
  if (!a->has_f()) return base::errorf("attribute {} must be a float", name);
  return a->f();
}

base::Result<std::optional<std::int64_t>> AttributeList::get_i(std::string_view name) const {
  const onnx::AttributeProto* a = QTRY(find(name));
  if (a == nullptr) return std::nullopt;
  if (!a->has_i()) return base::errorf("attribute {} must be an int", name);
  return a->i();
}

base::Result<std::optional<std::string>> AttributeList::get_s(std::string_view name) const {
  const onnx::AttributeProto* a = QTRY(find(name));
  if (a == nullptr) return std::nullopt;
  if (!a->has_s()) return base::errorf("attribute {} must be a string", name);
  if (!base::is_utf8(a->s())) return base::errorf("attribute {} must be a valid utf8 string", name);
  return a->s();
}

base::Result<std::optional<std::vector<float>>> AttributeList::get_floats(std::string_view name) const {
  const onnx::AttributeProto* a = QTRY(find(name));
  if (a == nullptr) return std::nullopt;
  // A repeated field has no presence, so a found attribute that holds some other field gives an
  // empty vector, not an error.
  return std::vector<float>(a->floats().begin(), a->floats().end());
}

base::Result<std::optional<std::vector<std::int64_t>>> AttributeList::get_ints(std::string_view name) const {
  const onnx::AttributeProto* a = QTRY(find(name));
  if (a == nullptr) return std::nullopt;
  return std::vector<std::int64_t>(a->ints().begin(), a->ints().end());
}

base::Result<std::optional<std::vector<std::string>>> AttributeList::get_strings(std::string_view name) const {
  const onnx::AttributeProto* a = QTRY(find(name));
  if (a == nullptr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(a->strings_size()));
  for (const std::string& s : a->strings()) {
    // The first string that is not UTF-8 ends the lookup with an error, and the strings gathered
    // so far are dropped.
    if (!base::is_utf8(s)) return base::errorf("attribute {} must be a valid utf8 string", name);
    out.push_back(s);
  }
  return out;
}

}  // namespace onnx_proto::attribute_list
