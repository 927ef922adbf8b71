// The Python node metadata: the compute cores a node is limited to. Copied
// into the core metadata of every node it is passed for; immutable from
// Python.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "quarn2_compiler_core/node_meta.h"
#include "quarn_compiler/py/object.h"

namespace quarn_compiler::nnir {

struct NodeMeta {
  std::optional<std::vector<std::size_t>> core_partition;

  quarn2_compiler_core::node_meta::NodeMeta to_core() const { return {core_partition}; }
};

}  // namespace quarn_compiler::nnir

namespace quarn_compiler::py {

template <>
struct PythonClass<nnir::NodeMeta> {
  static PyTypeObject* create();
};

// Only NodeMeta objects; converts straight into the core metadata (a copy,
// partition list included).
template <>
struct From<quarn2_compiler_core::node_meta::NodeMeta> {
  static quarn2_compiler_core::node_meta::NodeMeta convert(PyObject* o) {
    if (!is_instance<nnir::NodeMeta>(o)) raise_not_instance<nnir::NodeMeta>(o);
    return value_of<nnir::NodeMeta>(o).to_core();
  }
};

}  // namespace quarn_compiler::py
