// A test-only extension module, never installed: it runs chosen work through
// call_interruptible so that the tests can interrupt real worker threads with
// signals. Its work either polls the core's interrupt flag as the core's
// loops do, ignores it, stops on a broken invariant, times an IO-only
// program on the no-compute VM, or runs one for as long as it is told. Where
// a test must know when the signal comes, the module sends it itself at a
// known point (an optional signal number, 0 for none), as the work starts,
// rather than racing a timer against work whose length depends on the
// machine.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "base/stop.h"
#include "quarn2_compiler_core/hw/vm/vm.h"
#include "quarn2_compiler_core/interrupt.h"
#include "quarn2_compiler_core/program/io_only.h"
#include "quarn_compiler/interruptible.h"
#include "quarn_compiler/py/bind.h"
#include "quarn_compiler/py/error.h"

namespace quarn_compiler {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> work_saw_flag{false};

std::chrono::duration<double> seconds_arg(PyObject* o) {
  return std::chrono::duration<double>(py::from_python<double>(o));
}

// The optional signal argument at `index`: 0 when absent.
int signal_arg(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t index) {
  return nargs > index ? static_cast<int>(py::from_python<std::uint8_t>(args[index])) : 0;
}

// The thread that imported the module: the interpreter's main thread, the
// only one that runs Python's signal handlers.
pthread_t main_thread;

// Sends `signal` (0: none) to the main thread, as the kernel sends a timer's
// signal there. Called on the main thread itself, it is delivered before
// this returns; a signal caught on another thread would leave the main
// thread's evaluation loop unaware of it until something else woke it.
void send_signal(int signal) {
  if (signal == 0) return;
  if (pthread_equal(pthread_self(), main_thread)) {
    std::raise(signal);
  } else {
    pthread_kill(main_thread, signal);
  }
}

// Until the waiting thread has taken a pending interrupt (it looks once per
// wait slice), or a generous while passes.
void wait_for_the_flag() {
  const auto start = Clock::now();
  while (!quarn2_compiler_core::INTERRUPT_FLAG.load() && Clock::now() - start < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// spin(seconds, honour_flag, signal=0) -> "interrupted" | "finished"; the
// signal is sent as the work starts.
PyObject* spin(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return py::guard<PyObject*>(nullptr, [&] {
    if (nargs != 2 && nargs != 3) py::raise(PyExc_TypeError, "spin(seconds, honour_flag, signal=0)");
    const auto limit = seconds_arg(args[0]);
    const bool honour = py::from_python<bool>(args[1]);
    const int signal = signal_arg(args, nargs, 2);
    work_saw_flag = false;
    send_signal(signal);
    const bool interrupted = call_interruptible([&] {
      const auto start = Clock::now();
      while (Clock::now() - start < limit) {
        if (quarn2_compiler_core::INTERRUPT_FLAG.load(std::memory_order_relaxed)) {
          work_saw_flag = true;
          if (honour) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return false;
    });
    return py::to_python(interrupted ? "interrupted" : "finished").release();
  });
}

// stop_after(seconds, signal=0): with a signal sent as the work starts, the
// work waits until the interrupt is taken; then it sleeps and stops on a
// broken invariant.
PyObject* stop_after(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return py::guard<PyObject*>(nullptr, [&] {
    if (nargs != 1 && nargs != 2) py::raise(PyExc_TypeError, "stop_after(seconds, signal=0)");
    const auto limit = seconds_arg(args[0]);
    const int signal = signal_arg(args, nargs, 1);
    send_signal(signal);
    call_interruptible([&] {
      if (signal != 0) wait_for_the_flag();
      std::this_thread::sleep_for(limit);
      base::stop("internal compiler error: deliberate stop in the work");
      return 0;
    });
    return py::none().release();
  });
}

// io_only_last_output(values, signal=0): the last output cycle of one
// spaced inference of an IO-only program of `values` inputs and outputs.
// With a signal, sent as the count starts, the work waits until the
// interrupt is taken once the count is done.
PyObject* io_only_last_output(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return py::guard<PyObject*>(nullptr, [&] {
    if (nargs != 1 && nargs != 2) py::raise(PyExc_TypeError, "io_only_last_output(values, signal=0)");
    const auto values = py::from_python<std::uint64_t>(args[0]);
    const int signal = signal_arg(args, nargs, 1);
    auto config = quarn2_compiler_core::hw::config::HwConfig::ip_core(1, 32);
    const auto program = quarn2_compiler_core::program::io_only(config, std::nullopt, values, values);
    send_signal(signal);
    auto count = call_interruptible([&] {
      auto c = program.cycle_count_per_inference(0, {}, false);
      if (signal != 0) wait_for_the_flag();
      return c;
    });
    if (!count) py::raise(PyExc_RuntimeError, count.error().long_form());
    return py::to_python(*count).release();
  });
}

// vm_runs(values, times): the cycle counter after `times` spaced inferences of
// an IO-only program of `values` inputs and outputs on one no-compute VM,
// run phase by phase without looking at the interrupt flag: VM work that
// lasts however fast the VM gets.
PyObject* vm_runs(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  namespace vm = quarn2_compiler_core::hw::vm;
  return py::guard<PyObject*>(nullptr, [&] {
    if (nargs != 2) py::raise(PyExc_TypeError, "vm_runs(values, times)");
    const auto values = py::from_python<std::uint64_t>(args[0]);
    const auto times = py::from_python<std::uint64_t>(args[1]);
    auto config = quarn2_compiler_core::hw::config::HwConfig::ip_core(1, 32);
    const auto program = quarn2_compiler_core::program::io_only(config, std::nullopt, values, values);
    const auto cycles = call_interruptible([&] {
      auto machine = vm::VM<vm::mode::NoComputeMode>::create_borrowing(program, 32, 64);
      using IO = vm::mode::DynIO<vm::mode::NoComputeMode>;
      std::vector<IO> inputs, outputs;
      inputs.push_back(IO::zeros(quarn2_compiler_core::precision::ActivationPrecision::Bf16, values));
      outputs.push_back(IO::zeros(quarn2_compiler_core::precision::ActivationPrecision::Bf16, values));
      for (std::uint64_t k = 0; k < times; ++k) machine.run_phase(vm::Phase::main(0), inputs, outputs, false);
      return machine.state.cycle_counters.cycle;
    });
    return py::to_python(cycles).release();
  });
}

PyObject* interrupt_flag(PyObject*, PyObject* const*, Py_ssize_t) noexcept {
  return py::guard<PyObject*>(nullptr, [&] {
    return py::to_python(quarn2_compiler_core::INTERRUPT_FLAG.load()).release();
  });
}

PyObject* saw_flag(PyObject*, PyObject* const*, Py_ssize_t) noexcept {
  return py::guard<PyObject*>(nullptr, [&] { return py::to_python(work_saw_flag.load()).release(); });
}

PyMethodDef methods[] = {
    {"spin", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&spin)), METH_FASTCALL, nullptr},
    {"stop_after", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&stop_after)), METH_FASTCALL,
     nullptr},
    {"io_only_last_output", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&io_only_last_output)),
     METH_FASTCALL, nullptr},
    {"vm_runs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&vm_runs)), METH_FASTCALL, nullptr},
    {"interrupt_flag", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&interrupt_flag)), METH_FASTCALL,
     nullptr},
    {"saw_flag", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&saw_flag)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_quarn_interrupt_test",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = methods,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace quarn_compiler

PyMODINIT_FUNC PyInit__quarn_interrupt_test() {
  quarn_compiler::main_thread = pthread_self();
  return PyModule_Create(&quarn_compiler::module_def);
}
