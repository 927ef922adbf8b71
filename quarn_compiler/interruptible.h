// Long-running work that Ctrl-C can stop: the work runs on a worker thread
// while the Python thread, holding the interpreter lock, waits in 50 ms
// slices and runs the pending signal handlers after each. A handler that
// raises sets the core's interrupt flag, which the core's long loops poll;
// once the worker has finished, the handler's exception is raised instead of
// returning the work's result. A second raising handler while one is pending
// ends the process with status 2.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "quarn_compiler/py/error.h"

namespace quarn_compiler {

namespace detail {

// Runs `body` on a new worker thread and waits for it as described above.
// When this returns, the worker has been joined. Returns the worker's
// escaped exception, if any; unwinds with py::Error when a signal handler
// raised (and the worker ended normally).
std::exception_ptr run_interruptible(const std::function<void()>& body);

}  // namespace detail

// The work's value, or unwinds with the pending Python exception (py::Error)
// or with the exception that ended the work (a stop continues as a stop,
// whatever was pending). The work must not touch Python objects.
template <class F>
std::invoke_result_t<F&> call_interruptible(F&& work) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> result;
  std::exception_ptr failure = detail::run_interruptible([&] { result.emplace(work()); });
  if (failure) std::rethrow_exception(failure);
  return *std::move(result);
}

}  // namespace quarn_compiler
