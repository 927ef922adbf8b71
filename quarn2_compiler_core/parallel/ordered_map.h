// Parallel maps whose results come back in input order. The compile races map
// their candidates (algorithms, seeds, instruction-generation options) over
// the process-wide work-stealing pool and then pick a winner by walking the
// results in order, so the winner never depends on which task finished first
// or on how many threads the machine has.
//
// The pool is oneTBB's: one worker per CPU, built on first use. A map called
// from inside a task runs in the same pool, so the nested races share its
// workers instead of starting threads of their own. Tasks must not keep
// mutable thread-local state: a thread waiting for its nested map may run an
// unrelated task meanwhile.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/stop.h"

namespace quarn2_compiler_core::parallel {

// f(items[i]) for every i, run in parallel; result i is f's value for item i.
// Every task runs to its end. When tasks throw (a stop), the exception of the
// lowest index is rethrown on the calling thread once every task has ended.
//
// No exception ever reaches the pool: one escaping a task would cancel the
// tasks of its group, and with them any map nested in a sibling task, which
// would then end with results missing; and which of several exceptions won
// would depend on timing.
template <class T, class F>
auto ordered_map(std::span<const T> items, F&& f) -> std::vector<std::invoke_result_t<F&, const T&>> {
  using R = std::invoke_result_t<F&, const T&>;
  std::vector<std::optional<R>> slots(items.size());
  std::vector<std::exception_ptr> errors(items.size());
  // One task per item: the items of a race differ widely in cost, and an
  // idle worker should take the next waiting item rather than wait for a
  // busy one to reach the rest of its chunk.
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, items.size(), 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
          try {
            slots[i].emplace(f(items[i]));
          } catch (...) {
            errors[i] = std::current_exception();
          }
        }
      },
      tbb::simple_partitioner());
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
  std::vector<R> out;
  out.reserve(slots.size());
  for (auto& s : slots) {
    base::check(s.has_value(), "internal compiler error: a parallel map ended with a task that never ran");
    out.push_back(std::move(*s));
  }
  return out;
}

template <class T, class F>
auto ordered_map(const std::vector<T>& items, F&& f) {
  return ordered_map(std::span<const T>(items), std::forward<F>(f));
}

}  // namespace quarn2_compiler_core::parallel
