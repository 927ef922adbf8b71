#include "quarn_compiler/py/object.h"

namespace quarn_compiler::py {

PyObject* refuse_new(PyTypeObject*, PyObject*, PyObject*) noexcept {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

PyTypeObject* make_type(ClassDef def, std::size_t basic_size, destructor dealloc_fn) {
  std::vector<PyType_Slot> slots = std::move(def.slots);
  bool has_new = false;
  for (const PyType_Slot& s : slots) has_new = has_new || s.slot == Py_tp_new;
  // Without a tp_new slot the type would inherit object's, which makes
  // instances with no value in them.
  if (!has_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(&refuse_new)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc_fn)});
  slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
  if (def.methods != nullptr) slots.push_back({Py_tp_methods, def.methods});
  if (def.getset != nullptr) slots.push_back({Py_tp_getset, def.getset});
  slots.push_back({0, nullptr});

  // Created as a type of builtins, so that __module__ is "builtins" without
  // the interpreter warning about a type with no module; then named without
  // that prefix, which is the name users see in messages.
  std::string qualified = std::string("builtins.") + def.name;
  PyType_Spec type_spec{qualified.c_str(), static_cast<int>(basic_size), 0, Py_TPFLAGS_DEFAULT, slots.data()};
  Ref type = own(PyType_FromSpec(&type_spec));
  reinterpret_cast<PyTypeObject*>(type.get())->tp_name = def.name;
  return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace quarn_compiler::py
