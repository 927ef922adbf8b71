#include "quarn2_compiler_core/parallel/pinned_arena.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <tbb/info.h>
#include <tbb/task_scheduler_observer.h>

namespace quarn2_compiler_core::parallel {

namespace {

// A worker's own mask while it works in the arena. Entries may nest (a task
// entering the arena again from inside it): only the outermost pins and only
// its exit restores.
struct Saved {
  int depth = 0;
  bool restore = false;
  cpu_set_t mask;
};

Saved& saved() {
  thread_local Saved s;
  return s;
}

// The `k`-th CPU of `mask`, counting round it.
int nth_cpu(const cpu_set_t& mask, std::size_t k) {
  const int count = CPU_COUNT(&mask);
  if (count == 0) return -1;
  std::size_t left = k % static_cast<std::size_t>(count);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mask) && left-- == 0) return c;
  return -1;
}

// Never deactivated, with its arena: a worker that has entered always gets
// the exit that restores its mask.
class Pins final : public tbb::task_scheduler_observer {
 public:
  explicit Pins(tbb::task_arena& arena)
      : tbb::task_scheduler_observer(arena), turn_(static_cast<std::size_t>(getpid())) {
    observe(true);
  }

  void on_scheduler_entry(bool) override {
    Saved& s = saved();
    if (s.depth++ > 0) return;
    s.restore = false;
    const int slot = tbb::this_task_arena::current_thread_index();
    CPU_ZERO(&s.mask);
    if (slot < 0 || pthread_getaffinity_np(pthread_self(), sizeof s.mask, &s.mask) != 0) return;
    if (CPU_COUNT(&s.mask) < 2) return;
    const int cpu = nth_cpu(s.mask, turn_ + static_cast<std::size_t>(slot));
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // Only advice: a worker the system will not hold stays free, and works
    // the same.
    s.restore = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
  }

  void on_scheduler_exit(bool) override {
    Saved& s = saved();
    if (s.depth == 0 || --s.depth > 0) return;
    if (s.restore) pthread_setaffinity_np(pthread_self(), sizeof s.mask, &s.mask);
    s.restore = false;
  }

 private:
  std::size_t turn_;
};

struct Shared {
  tbb::task_arena arena;
  Pins pins;
  Shared() : arena(tbb::info::default_concurrency()), pins((arena.initialize(), arena)) {}
};

}  // namespace

tbb::task_arena* pinned_arena() {
  // Made once and never destroyed: its observer must outlive every worker's
  // stay in it.
  static Shared* const shared = tbb::info::default_concurrency() > 1 ? new Shared : nullptr;
  if (shared == nullptr || tbb::this_task_arena::max_concurrency() < shared->arena.max_concurrency()) return nullptr;
  return &shared->arena;
}

}  // namespace quarn2_compiler_core::parallel
