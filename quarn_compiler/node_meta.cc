/*
 * Builds the Python NodeMeta type, whose only field is an optional core_partition list. The
 * constructor takes that list as an optional argument, and the static default() returns one with
 * the partition unset.
 */
#include "quarn_compiler/node_meta.h"

#include "quarn_compiler/nnir_args.h"

namespace quarn_compiler::nnir {
namespace {

py::Ref construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  static const py::Signature sig("NodeMeta", "__new__", {py::optional("core_partition")});
  py::Bound a = sig.bind(args, kwargs);
  auto partition = a.get_or<std::optional<py::NonTextList<std::size_t>>>(0, std::nullopt);
  NodeMeta meta;
  // Omitting core_partition leaves it unset, which is distinct from an empty list; a list that is
  // given is stored as it is.
  if (partition) meta.core_partition = std::move(partition->values);
  return py::wrap(std::move(meta));
}

py::Ref default_meta(PyObject*, py::Args args) {
  static const py::Signature sig("NodeMeta", "default", {});
  sig.bind(args);
  return py::wrap(NodeMeta{});
}

}  // namespace
}  // namespace quarn_compiler::nnir

namespace quarn_compiler::py {

PyTypeObject* PythonClass<nnir::NodeMeta>::create() {
  static PyMethodDef methods[] = {
      static_method<&nnir::default_meta>("default", ""),
      {nullptr, nullptr, 0, nullptr},
  };
  return make_type<nnir::NodeMeta>({
      .name = "NodeMeta",
      .doc = "",
      .methods = methods,
      .slots = {{Py_tp_new, reinterpret_cast<void*>(&new_entry<nnir::construct>)}},
  });
}

}  // namespace quarn_compiler::py
