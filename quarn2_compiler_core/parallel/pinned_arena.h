// Where the work pool's threads run during a compile. A compile's tasks wake
// the pool's workers again and again (the races nest their maps three deep),
// and a scheduler that packs freshly woken threads onto CPUs that are
// already busy leaves others idle: in a fresh process the workers of a
// 16 M-parameter compile spent much of it sharing CPUs. While they work for
// a compile, the threads in the arena (the calling thread among them) are
// held to one CPU each of their allowed set, the thread in slot k to the
// k-th (wrapping round, the start turned by the process id so that compiles
// in several processes spread out). A thread gets its own CPU mask back when
// it leaves the arena, so the host's threads are as they were once the work
// returns.
//
// Only where threads run changes: every result is what it is on any number
// of threads.
#pragma once

#include <tbb/task_arena.h>

#include <type_traits>

namespace quarn2_compiler_core::parallel {

// The arena of pinned workers, shared by every compile of the process and
// kept for its life; none where the calling context allows fewer threads
// than the pool has (an enclosing arena's limit holds), or with one thread.
tbb::task_arena* pinned_arena();

// f(), run in the pinned arena where there is one, else here.
template <class F>
std::invoke_result_t<F&> run_pinned(F&& f) {
  tbb::task_arena* arena = pinned_arena();
  if (arena == nullptr) return f();
  return arena->execute(f);
}

}  // namespace quarn2_compiler_core::parallel
