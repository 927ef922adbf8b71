#include "quarn_compiler/interruptible.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/stop.h"
#include "quarn2_compiler_core/interrupt.h"

namespace quarn_compiler::detail {
namespace {

// The worker's stack: a full compile recurses over graphs.
constexpr std::size_t kWorkerStackBytes = std::size_t{256} << 20;
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// The completion channel: one message without data, or the worker's end
// without one; either way the waiter wakes.
struct Channel {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

struct WorkerState {
  const std::function<void()>* body;
  std::exception_ptr failure;
  Channel channel;
};

void* worker_main(void* arg) {
  auto* state = static_cast<WorkerState*>(arg);
  try {
    (*state->body)();
  } catch (...) {
    state->failure = std::current_exception();
  }
  {
    std::lock_guard lock(state->channel.mutex);
    state->channel.done = true;
  }
  state->channel.cv.notify_one();
  return nullptr;
}

// The pending Python exception, held outside the interpreter's error
// indicator until the call ends.
struct Pending {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;

  bool held() const { return type != nullptr; }
  void drop() {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    type = value = traceback = nullptr;
  }
};

[[noreturn]] void die_of_double_interrupt() {
  static constexpr char kMessage[] = "received double interrupt, killing the process..\n";
  std::fputs(kMessage, stderr);
  std::fflush(stderr);
  // At once: the worker is still running, so no exit handlers run.
  ::_exit(2);
}

}  // namespace

std::exception_ptr run_interruptible(const std::function<void()>& body) {
  WorkerState state{&body, nullptr, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, &worker_main, &state);
  pthread_attr_destroy(&attr);
  if (started != 0) base::stopf("failed to spawn thread: {} (os error {})", std::strerror(started), started);

  Pending pending;
  {
    std::unique_lock lock(state.channel.mutex);
    while (!state.channel.cv.wait_for(lock, kWaitSlice, [&] { return state.channel.done; })) {
      lock.unlock();
      if (PyErr_CheckSignals() < 0) {
        quarn2_compiler_core::INTERRUPT_FLAG.store(true, std::memory_order_relaxed);
        const bool was_pending = pending.held();
        pending.drop();
        PyErr_Fetch(&pending.type, &pending.value, &pending.traceback);
        if (was_pending) die_of_double_interrupt();
      }
      lock.lock();
    }
  }
  quarn2_compiler_core::INTERRUPT_FLAG.store(false, std::memory_order_relaxed);
  pthread_join(thread, nullptr);

  // A failure of the work beats a pending interrupt.
  if (state.failure) {
    pending.drop();
    return state.failure;
  }
  if (pending.held()) {
    PyErr_Restore(pending.type, pending.value, pending.traceback);
    throw py::Error{};
  }
  return nullptr;
}

}  // namespace quarn_compiler::detail
