// The binding kit inside an embedded interpreter: argument binding and its
// errors, conversions, borrow flags, the entry-point guard, NumPy arrays and
// the one-or-many unions.
#include <gtest/gtest.h>

#include <stdexcept>

#include "quarn_compiler/py/bind.h"
#include "quarn_compiler/py/numpy.h"
#include "quarn_compiler/py/object.h"
#include "quarn_compiler/union_types.h"

namespace quarn_compiler::py {

// A plain value type with one field, wrapped as a Python class for the borrow and class tests.
struct Counter {
  std::uint64_t value = 0;
};

// It gives only a name and a doc and no constructor, which the class test below relies on: calling
// the type fails, and `__name__` has no module prefix.
template <>
struct PythonClass<Counter> {
  static PyTypeObject* create() { return make_type<Counter>({.name = "Counter", .doc = "A counter."}); }
};

namespace {

using union_types::ValueOrSequence;
using union_types::ValueOrTuple;

// The namespace the tests' expressions run in; made on first use and
// released before the process ends.
PyObject* g = nullptr;

// One interpreter for the process. Its objects are allocated with malloc, so
// that a leak checker sees every reference between them, and it is left
// running at the end: finalising an interpreter that has imported NumPy
// leaves allocations of the interpreter and of NumPy behind, which are
// neither the kit's nor the tests'.
class Interpreter : public ::testing::Environment {
 public:
  // The allocator can only be chosen during preinitialisation, so `Py_PreInitialize` must come
  // before `Py_Initialize`; a failed status ends the process.
  void SetUp() override {
    PyPreConfig pre;
    PyPreConfig_InitPythonConfig(&pre);
    pre.allocator = PYMEM_ALLOCATOR_MALLOC;
    if (PyStatus status = Py_PreInitialize(&pre); PyStatus_Exception(status)) Py_ExitStatusException(status);
    Py_Initialize();
  }
  // `Py_CLEAR` releases the namespace and nulls `g`, so a later `globals()` would build it afresh.
  void TearDown() override { Py_CLEAR(g); }
};
// Registered during static initialisation; gtest owns the environment and runs its SetUp before
// any test.
const auto* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Built on first use, after SetUp has started the interpreter. It imports NumPy and defines `Idx`,
// whose `__index__` returns its value, and `BadIndex`, whose `__index__` raises a TypeError with a
// ValueError cause.
PyObject* globals() {
  if (g == nullptr) {
    g = PyDict_New();
    // Without `__builtins__` the setup code could not import or call any builtin.
    PyDict_SetItemString(g, "__builtins__", PyEval_GetBuiltins());
    // Run as a module body; its bindings land in `g` itself because `g` serves as both globals and
    // locals.
    PyObject* r = PyRun_String(
        "import numpy as np\n"
        "class Idx:\n"
        "    def __init__(self, v): self.v = v\n"
        "    def __index__(self): return self.v\n"
        "class BadIndex:\n"
        "    def __index__(self):\n"
        "        e = TypeError('inner')\n"
        "        e.__cause__ = ValueError('root')\n"
        "        raise e\n",
        Py_file_input, g, g);
    // A failed setup prints its traceback and clears the error; the tests that use these names
    // then fail at their own `eval`.
    if (r == nullptr) PyErr_Print();
    Py_XDECREF(r);
  }
  return g;
}

Ref eval(const char* expr) {
  // The expression sees everything the setup code and the tests have stored in the shared
  // namespace.
  PyObject* r = PyRun_String(expr, Py_eval_input, globals(), globals());
  // On failure the traceback is printed and cleared, and the empty Ref goes back to the test
  // instead of an unwinding `Error`.
  if (r == nullptr) PyErr_Print();
  return Ref::steal(r);
}

// Runs `body`, which must unwind with a Python exception; returns
// "TypeName: message" and clears it.
template <class F>
std::string error_of(F&& body) {
  try {
    body();
  } catch (const Error&) {
    return union_types::take_error_text();
  }
  // Reached only when the body returned normally, so the expectation fails visibly with this text.
  return "no error";
}

// A call of a signature's bind with positional values and keyword pairs
// written as Python expressions; it keeps the argument objects alive.
struct Call {
  // `Bound` only borrows its values, so these owning references must outlive every `get` on
  // `bound`.
  std::vector<Ref> keep;
  // Optional because `Bound` has no default constructor and is made only once the arguments exist.
  std::optional<Bound> bound;

  template <class T>
  T get(std::size_t i) const {
    return bound->get<T>(i);
  }
};

// Lays the values out as a vectorcall does: the positional values first, then one value per
// keyword name, in the order of the names tuple.
Call bind_call(const Signature& sig, std::vector<const char*> positional,
               std::vector<std::pair<const char*, const char*>> keywords) {
  Call call;
  std::vector<PyObject*> stack;
  for (const char* e : positional) {
    call.keep.push_back(eval(e));
    stack.push_back(call.keep.back().get());
  }
  Ref names = own(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    // `PyTuple_SET_ITEM` steals the new string, so the tuple owns the names.
    PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), PyUnicode_FromString(keywords[i].first));
    call.keep.push_back(eval(keywords[i].second));
    stack.push_back(call.keep.back().get());
  }
  // `nargs` counts only the positional values, and the keyword names are null when there are none,
  // as the interpreter itself passes them.
  call.bound = sig.bind(Args{stack.data(), static_cast<Py_ssize_t>(positional.size()),
                             keywords.empty() ? nullptr : names.get()});
  return call;
}

TEST(PyBinding, RefusalsAreWordedLikeTheInterpreter) {
  const Signature with_optional("Config", "f", {required("a"), required("b"), optional("c")});
  const Signature all_required("Config", "g", {required("a"), required("b")});
  const Signature three("Config", "h", {required("a"), required("b"), required("c"), keyword_only("k", true)});
  const Signature none(nullptr, "noargs", {});
  // Each case pairs a call with the interpreter's exact wording: "from 2 to 3" when the signature
  // has optional parameters, "was" for one argument, and a serial comma when three names are
  // listed.
  struct Case {
    const Signature* sig;
    std::vector<const char*> positional;
    std::vector<std::pair<const char*, const char*>> keywords;
    const char* message;
  } cases[] = {
      {&with_optional, {"1", "2", "3", "4"}, {}, "Config.f() takes from 2 to 3 positional arguments but 4 were given"},
      {&all_required, {"1", "2", "3"}, {}, "Config.g() takes 2 positional arguments but 3 were given"},
      {&none, {"1"}, {}, "noargs() takes 0 positional arguments but 1 was given"},
      {&all_required, {"1", "2"}, {{"x", "1"}}, "Config.g() got an unexpected keyword argument 'x'"},
      {&all_required, {"1"}, {{"a", "1"}}, "Config.g() got multiple values for argument 'a'"},
      {&all_required, {}, {}, "Config.g() missing 2 required positional arguments: 'a' and 'b'"},
      {&all_required, {}, {{"b", "1"}}, "Config.g() missing 1 required positional argument: 'a'"},
      {&three, {}, {{"k", "1"}}, "Config.h() missing 3 required positional arguments: 'a', 'b', and 'c'"},
      {&three, {"1", "2", "3"}, {}, "Config.h() missing 1 required keyword argument: 'k'"},
  };
  // Every case must fail inside `bind`; the expected text is that message after the "TypeError: "
  // prefix.
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { bind_call(*c.sig, c.positional, c.keywords); }), std::string("TypeError: ") + c.message);
}

TEST(PyBinding, KeywordsFillParametersInAnyOrder) {
  const Signature sig("Config", "f", {required("a"), optional("b"), keyword_only("k")});
  // The names tuple lists "k" before "b", yet the values 3 and 2 land at indices 2 and 1, because
  // slots follow declaration order and not call order.
  Call b = bind_call(sig, {"1"}, {{"k", "3"}, {"b", "2"}});
  EXPECT_EQ(b.get<std::uint64_t>(0), 1u);
  EXPECT_EQ(b.get<std::uint64_t>(1), 2u);
  EXPECT_EQ(b.get<std::uint64_t>(2), 3u);
  // Parameter 1 is optional and not passed, so its slot stays null and `get_or` returns the
  // fallback 7 without converting anything.
  Call partial = bind_call(sig, {"1"}, {});
  EXPECT_FALSE(partial.bound->given(1));
  EXPECT_EQ(partial.bound->get_or<std::uint64_t>(1, 7), 7u);
}

TEST(PyBinding, ConversionErrorsNameTheParameter) {
  const Signature sig("Config", "f", {required("num"), required("flag"), required("text")});
  // `bind` succeeds here; only `get` fails, and the parameter's name is put in front of the
  // interpreter's own index-protocol message.
  EXPECT_EQ(error_of([&] { bind_call(sig, {"1.5", "True", "'x'"}, {}).get<std::uint64_t>(0); }),
            "TypeError: argument 'num': 'float' object cannot be interpreted as an integer");
  // The bool conversion takes only True or False, so the int 1 is refused in the kit's own
  // wording.
  EXPECT_EQ(error_of([&] { bind_call(sig, {"1", "1", "'x'"}, {}).get<bool>(1); }),
            "TypeError: argument 'flag': 'int' object cannot be converted to 'bool'");
  EXPECT_EQ(error_of([&] { bind_call(sig, {"1", "True", "b'x'"}, {}).get<std::string>(2); }),
            "TypeError: argument 'text': 'bytes' object cannot be converted to 'str'");
  // Errors other than TypeError pass unchanged.
  EXPECT_EQ(error_of([&] { bind_call(sig, {"-1", "True", "'x'"}, {}).get<std::uint64_t>(0); }),
            "OverflowError: can't convert negative int to unsigned");
  // 2**64 exceeds the 64-bit range inside `to_u64`, so the interpreter's OverflowError passes
  // through unprefixed.
  EXPECT_EQ(error_of([&] { bind_call(sig, {"2**64", "True", "'x'"}, {}).get<std::uint64_t>(0); }),
            "OverflowError: int too big to convert");
  // 2**32 fits in 64 bits but exceeds the 32-bit maximum 4294967295, so `From<std::uint32_t>`
  // raises its own OverflowError.
  EXPECT_EQ(error_of([&] { bind_call(sig, {"2**32", "True", "'x'"}, {}).get<std::uint32_t>(0); }),
            "OverflowError: out of range integral type conversion attempted");
}

TEST(PyBinding, PrefixedErrorKeepsTheCause) {
  const Signature sig("Config", "f", {required("num")});
  try {
    // `BadIndex` raises TypeError('inner') with the cause ValueError('root'); the prefixed
    // TypeError must keep that cause.
    bind_call(sig, {"BadIndex()"}, {}).get<std::uint64_t>(0);
    FAIL() << "no error";
  } catch (const Error&) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // Normalising makes `value` an instance, so its text and cause can be read.
    PyErr_NormalizeException(&type, &value, &tb);
    Ref v = Ref::steal(value), t = Ref::steal(type), trace = Ref::steal(tb);
    EXPECT_EQ(t.get(), PyExc_TypeError);
    EXPECT_EQ(exception_text(v.get()), "argument 'num': inner");
    Ref cause = Ref::steal(PyException_GetCause(v.get()));
    ASSERT_TRUE(cause);
    EXPECT_EQ(type_name(cause.get()), "ValueError");
    EXPECT_EQ(exception_text(cause.get()), "root");
  }
}

TEST(PyConversions, IntegersTextsBoolsAndSequences) {
  EXPECT_EQ(from_python<std::uint64_t>(eval("Idx(5)").get()), 5u);
  // True is an int subclass and passes the index protocol as 1, unlike the bool conversion, which
  // refuses an int.
  EXPECT_EQ(from_python<std::uint64_t>(eval("True").get()), 1u);
  EXPECT_EQ(from_python<std::uint64_t>(eval("2**64 - 1").get()), ~std::uint64_t{0});
  EXPECT_EQ(from_python<std::int64_t>(eval("-3").get()), -3);
  // `Idx` has no `__float__`, so the float conversion accepts it through `__index__`.
  EXPECT_FLOAT_EQ(from_python<float>(eval("Idx(2)").get()), 2.0f);
  // The double 0.1 narrowed to the nearest float equals the literal 0.1f exactly.
  EXPECT_EQ(from_python<float>(eval("0.1").get()), 0.1f);
  // 1e300 lies beyond the float range and narrows to an infinity.
  EXPECT_TRUE(std::isinf(from_python<float>(eval("1e300").get())));
  // A str passes the sequence test, so 'pw' yields one text per character.
  EXPECT_EQ(from_python<std::vector<std::string>>(eval("'pw'").get()), (std::vector<std::string>{"p", "w"}));
  EXPECT_EQ(from_python<std::vector<std::uint64_t>>(eval("range(3)").get()), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(from_python<std::optional<std::string>>(eval("None").get()), std::nullopt);
  EXPECT_EQ(error_of([] { from_python<std::vector<std::string>>(eval("{'pw'}").get()); }),
            "TypeError: 'set' object cannot be converted to 'Sequence'");
  // With no parameter involved there is no "argument" prefix; the failing element's own TypeError
  // passes through.
  EXPECT_EQ(error_of([] { from_python<std::vector<std::string>>(eval("['pw', 1]").get()); }),
            "TypeError: 'int' object cannot be converted to 'str'");
  // A lone surrogate cannot be encoded as UTF-8; only the first 18 characters, the type name, are
  // compared.
  EXPECT_EQ(error_of([] { from_python<std::string>(eval("'\\ud800'").get()); }).substr(0, 18), "UnicodeEncodeError");
}

TEST(PyBorrow, SharedAndExclusiveExcludeEachOther) {
  Ref counter = wrap(Counter{3});
  {
    // Two shared borrows can coexist, and reads go through either of them.
    Shared<Counter> a(counter.get());
    Shared<Counter> b(counter.get());
    EXPECT_EQ(b->value, 3u);
    // While shared borrows are held, an exclusive one is refused.
    EXPECT_EQ(error_of([&] { Exclusive<Counter> c(counter.get()); }), "RuntimeError: Already borrowed");
  }
  {
    Exclusive<Counter> c(counter.get());
    c->value = 4;
    // While an exclusive borrow is held, shared and exclusive borrows are refused with different
    // texts.
    EXPECT_EQ(error_of([&] { Shared<Counter> a(counter.get()); }), "RuntimeError: Already mutably borrowed");
    EXPECT_EQ(error_of([&] { Exclusive<Counter> d(counter.get()); }), "RuntimeError: Already borrowed");
  }
  Exclusive<Counter> again(counter.get());  // every borrow was released
  // The write made through the earlier exclusive borrow is kept on the wrapped object.
  EXPECT_EQ(again->value, 4u);
}

TEST(PyClasses, LazyTypeWithoutConstructorOrModulePrefix) {
  Ref type = Ref::borrow(reinterpret_cast<PyObject*>(type_object<Counter>()));
  // The type is made once and the same object is returned on every call.
  EXPECT_EQ(type_object<Counter>(), type_object<Counter>());
  Ref name = own(PyObject_GetAttrString(type.get(), "__name__"));
  EXPECT_EQ(exception_text(name.get()), "Counter");
  // Counter's class declares no constructor, so calling the type is refused.
  EXPECT_EQ(error_of([&] { own(PyObject_CallNoArgs(type.get())); }), "TypeError: No constructor defined");
  // Converting to a borrow of Counter refuses another type, naming the class in the message.
  EXPECT_EQ(error_of([] { from_python<Shared<Counter>>(eval("1").get()); }),
            "TypeError: 'int' object cannot be converted to 'Counter'");
}

TEST(PyGuard, EveryCppExceptionBecomesAPythonException) {
  // Every thrower must make `guard` return the failure value with an exception set;
  // `take_error_text` reads that exception and clears it for the next case.
  auto run = [](auto thrower) {
    PyObject* r = guard<PyObject*>(nullptr, [&]() -> PyObject* { thrower(); return nullptr; });
    EXPECT_EQ(r, nullptr);
    EXPECT_NE(PyErr_Occurred(), nullptr);
    return union_types::take_error_text();
  };
  EXPECT_EQ(run([] { base::stop("internal error: broken"); }), "InternalPanic: internal error: broken");
  EXPECT_EQ(run([] { throw std::bad_alloc(); }), "MemoryError: ");
  // The impossible reserve throws std::length_error, which is reported as MemoryError like
  // bad_alloc.
  EXPECT_EQ(run([] { std::vector<double>().reserve(~std::size_t{0}); }), "MemoryError: ");
  EXPECT_EQ(run([] { throw std::runtime_error("odd"); }), "InternalPanic: odd");
  EXPECT_EQ(run([] { throw 5; }), "InternalPanic: unknown C++ exception");
  // An `Error` passes through with its exception unchanged; str() of a KeyError quotes its key.
  EXPECT_EQ(run([] { raise(PyExc_KeyError, "k"); }), "KeyError: 'k'");

  PyObject* panic = panic_type();
  EXPECT_TRUE(PyObject_IsSubclass(panic, PyExc_BaseException));
  EXPECT_FALSE(PyObject_IsSubclass(panic, PyExc_Exception));
  Ref qualified = own(PyObject_GetAttrString(panic, "__module__"));
  EXPECT_EQ(exception_text(qualified.get()), "quarn_compiler");
}

TEST(PyNumPy, ArraysAreCopiedInRowMajorOrder) {
  // The transpose has shape (3, 2) with rows [0, 3], [1, 4], [2, 5], but its memory keeps the
  // original's order 0 through 5.
  Ref transposed = eval("np.arange(6, dtype=np.float32).reshape(2, 3).T");
  nd::Array<float> a = from_python<F32Array<2>>(transposed.get()).array;
  EXPECT_EQ(a.shape(), (nd::Shape{3, 2}));
  // The row-major copy reads the transposed rows, not the underlying memory order.
  EXPECT_EQ(std::vector<float>(a.data().begin(), a.data().end()), (std::vector<float>{0, 3, 1, 4, 2, 5}));

  // A fixed rank of 1 refuses a 2-D array.
  EXPECT_EQ(error_of([] { from_python<F32Array<1>>(eval("np.zeros((2, 2), np.float32)").get()); }),
            "TypeError: array of 2 dimensions cannot be converted to an array of 1 dimensions");
  // A negative rank accepts any rank, but `np.zeros` defaults to float64, which the dtype check
  // refuses.
  EXPECT_EQ(error_of([] { from_python<F32Array<-1>>(eval("np.zeros(2)").get()); }),
            "TypeError: array of dtype 'float64' cannot be converted to an array of dtype 'float32'");
  EXPECT_EQ(error_of([] { from_python<F32Array<-1>>(eval("[1.0]").get()); }),
            "TypeError: 'list' object cannot be converted to 'ndarray'");
  // A subclass of ndarray is accepted, and rank 0 too.
  EXPECT_EQ(from_python<F32Array<-1>>(eval("np.float32(2).reshape(()).view(np.matrix)").get()).array.size(), 1u);

  // Stored in the namespace so that Python code can check its dtype, shape and a value;
  // `PyDict_SetItemString` does not steal the reference.
  Ref back = to_python(nd::Array<float>(nd::Shape{2, 1}, {1.5f, -2.0f}));
  PyDict_SetItemString(globals(), "back", back.get());
  EXPECT_TRUE(PyObject_IsTrue(eval("back.dtype == np.float32 and back.shape == (2, 1) and back[1, 0] == -2").get()));
}

TEST(PyUnions, ValueOrSequenceOfArrays) {
  using Arrays = ValueOrSequence<F32Array<-1>>;
  // A float32 array passes the Value alternative, and `into_vec` turns it into a one-element list.
  auto one = Arrays::from_python(eval("np.ones((2, 3), np.float32)").get());
  EXPECT_TRUE(one.is_value());
  auto list = std::move(one).into_vec();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].array.shape(), (nd::Shape{2, 3}));

  // A list is not an ndarray, so only the Sequence alternative fits, and its arrays may differ in
  // shape.
  auto two = Arrays::from_python(eval("[np.ones((2, 3), np.float32), np.zeros(4, np.float32)]").get());
  EXPECT_FALSE(two.is_value());
  EXPECT_EQ(std::move(two).into_vec().size(), 2u);
  EXPECT_TRUE(Arrays::from_python(eval("[]").get()).into_vec().empty());

  // A float64 array fails both alternatives: iterating it yields float64 rows, so the Sequence
  // alternative meets the same dtype refusal, and each failure is listed in the error.
  EXPECT_EQ(error_of([] { Arrays::from_python(eval("np.ones((2, 3))").get()); }),
            "TypeError: failed to extract enum ValueOrSequence ('T | Sequence[T]')\n"
            "- variant Value (T): TypeError: array of dtype 'float64' cannot be converted to an array of dtype "
            "'float32'\n"
            "- variant Sequence (Sequence[T]): TypeError: array of dtype 'float64' cannot be converted to an array "
            "of dtype 'float32'");
}

TEST(PyUnions, ValueOrSequenceOfIntegersAndShapes) {
  using Ints = ValueOrSequence<std::uint64_t>;
  // A single int fits the Value alternative; a tuple of ints fits the Sequence alternative.
  EXPECT_EQ(Ints::from_python(eval("3").get()).into_vec(), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(Ints::from_python(eval("(0, 2)").get()).into_vec(), (std::vector<std::uint64_t>{0, 2}));
  // -1 fails Value with the interpreter's OverflowError and Sequence because an int is not a
  // sequence.
  EXPECT_EQ(error_of([] { Ints::from_python(eval("-1").get()); }),
            "TypeError: failed to extract enum ValueOrSequence ('T | Sequence[T]')\n"
            "- variant Value (T): OverflowError: can't convert negative int to unsigned\n"
            "- variant Sequence (Sequence[T]): TypeError: 'int' object cannot be converted to 'Sequence'");

  using Shapes = ValueOrSequence<std::vector<std::uint64_t>>;
  using ShapeList = std::vector<std::vector<std::uint64_t>>;
  // [2, 3] is itself a valid shape, and the Value alternative is tried first, so it is one shape
  // rather than two.
  EXPECT_EQ(Shapes::from_python(eval("[2, 3]").get()).into_vec(), (ShapeList{{2, 3}}));
  // The elements are not integers, so Value fails and the Sequence alternative yields two shapes.
  EXPECT_EQ(Shapes::from_python(eval("[(2, 3), [4]]").get()).into_vec(), (ShapeList{{2, 3}, {4}}));
  // The Value alternative comes first: [] is one empty shape.
  EXPECT_EQ(Shapes::from_python(eval("[]").get()).into_vec(), (ShapeList{{}}));
}

TEST(PyUnions, ValueOrTuple) {
  Ref a = eval("np.zeros(1, np.float32)");
  // With one element the result is that element's own object, not a one-element tuple.
  Ref single = ValueOrTuple<Ref>::from_vec({a}).to_python();
  EXPECT_EQ(single.get(), a.get());  // the object itself

  // Three elements make a tuple, each element converted to a NumPy array.
  Ref three = ValueOrTuple<nd::Array<float>>::from_vec({nd::Array<float>::scalar(1), nd::Array<float>::scalar(2),
                                                       nd::Array<float>::scalar(3)})
                  .to_python();
  ASSERT_TRUE(PyTuple_Check(three.get()));
  PyDict_SetItemString(globals(), "three", three.get());
  EXPECT_TRUE(PyObject_IsTrue(eval("[float(x) for x in three] == [1.0, 2.0, 3.0]").get()));

  EXPECT_EQ(ValueOrTuple<std::uint64_t>::from_vec({1, 2}).items().size(), 2u);
  // An empty list has neither form, and outside a guard it stops with `base::Stop`.
  EXPECT_THROW(ValueOrTuple<std::uint64_t>::from_vec({}), base::Stop);
}

}  // namespace
}  // namespace quarn_compiler::py
