/*
 * Checks the pinned arena through the threads' CPU masks: inside run_pinned each arena slot runs
 * on one CPU from the caller's allowed set and keeps it, slots get distinct CPUs while they fit,
 * and masks return once the work leaves the arena. A nested run_pinned keeps the outer pin, and
 * inside an enclosing one-thread arena there is no pinned arena and nothing is pinned. Each test
 * skips without two CPUs, because with fewer the arena is not made or a worker is not pinned.
 */
#include "quarn2_compiler_core/parallel/pinned_arena.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>

#include <map>
#include <mutex>
#include <vector>

namespace quarn2_compiler_core::parallel {
namespace {

cpu_set_t own_mask() {
  cpu_set_t m;
  CPU_ZERO(&m);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof m, &m), 0);
  return m;
}

bool same_mask(const cpu_set_t& a, const cpu_set_t& b) { return CPU_EQUAL(&a, &b); }

int only_cpu(const cpu_set_t& m) {
  // -1 means the mask allows no CPU or several, i.e. the thread is not held to one.
  if (CPU_COUNT(&m) != 1) return -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &m)) return c;
  return -1;
}

struct Seen {
  int slot;
  cpu_set_t mask;
};

// The slot and mask of every thread that ran one of `n` small tasks.
std::vector<Seen> masks_of_tasks(int n) {
  std::mutex m;
  std::vector<Seen> seen;
  tbb::parallel_for(0, n, [&](int) {
    // Spinning keeps each task busy long enough that other threads of the arena take some of the
    // tasks.
    volatile unsigned spin = 0;
    for (int k = 0; k < 20000; ++k) spin = spin + 1;
    // current_thread_index is the thread's slot in the arena the task runs in, the number the
    // pinning turns into a CPU.
    const Seen s{tbb::this_task_arena::current_thread_index(), own_mask()};
    std::lock_guard lock(m);
    seen.push_back(s);
  });
  return seen;
}

bool skip_without_cpus() {
  const cpu_set_t m = own_mask();
  return tbb::info::default_concurrency() < 2 || CPU_COUNT(&m) < 2;
}

TEST(PinnedArena, EachThreadKeepsToOneCpuInsideAndGetsItsMaskBackOutside) {
  if (skip_without_cpus()) GTEST_SKIP() << "needs two CPUs";
  const cpu_set_t before = own_mask();
  // The shared arena is built on the first call; it is null only with one thread or under a
  // tighter enclosing limit, neither of which holds here.
  ASSERT_NE(pinned_arena(), nullptr);
  const std::vector<Seen> inside = run_pinned([] { return masks_of_tasks(256); });
  EXPECT_TRUE(same_mask(own_mask(), before)) << "the calling thread's mask is restored";

  std::map<int, int> cpu_of_slot;
  for (const Seen& s : inside) {
    const int cpu = only_cpu(s.mask);
    ASSERT_GE(cpu, 0) << "slot " << s.slot << " runs on one CPU";
    EXPECT_TRUE(CPU_ISSET(cpu, &before)) << "CPU " << cpu << " is one the process may use";
    // emplace keeps the first CPU seen for a slot, so a later task of the same slot on another CPU
    // fails the check below.
    const auto [it, fresh] = cpu_of_slot.emplace(s.slot, cpu);
    EXPECT_EQ(it->second, cpu) << "slot " << s.slot << " stays on its CPU";
  }
  // Slots no more than the CPUs: no two share one.
  if (static_cast<int>(cpu_of_slot.size()) <= CPU_COUNT(&before)) {
    std::map<int, int> slots_on_cpu;
    for (const auto& [slot, cpu] : cpu_of_slot) EXPECT_EQ(++slots_on_cpu[cpu], 1) << "CPU " << cpu;
  }

  // A worker leaves the arena, and so gets its mask back, before it runs
  // anything of another arena.
  for (const Seen& s : masks_of_tasks(256))
    EXPECT_GT(CPU_COUNT(&s.mask), 1) << "slot " << s.slot << " is free again outside";
}

TEST(PinnedArena, AWorkInsideAWorkStaysOnTheSameCpuUntilTheOuterOneReturns) {
  if (skip_without_cpus()) GTEST_SKIP() << "needs two CPUs";
  const cpu_set_t before = own_mask();
  run_pinned([&] {
    // The calling thread is one of the arena's threads, so it is pinned as well.
    const int cpu = only_cpu(own_mask());
    ASSERT_GE(cpu, 0);
    // Entering the same arena again only deepens the saved entry, so the thread is neither pinned
    // anew nor restored on the inner exit.
    const int inner = run_pinned([] { return only_cpu(own_mask()); });
    EXPECT_EQ(inner, cpu);
    EXPECT_EQ(only_cpu(own_mask()), cpu) << "still held after the inner run";
  });
  EXPECT_TRUE(same_mask(own_mask(), before));
}

TEST(PinnedArena, AnEnclosingArenaOfFewerThreadsKeepsItsLimitAndTheThreadsFree) {
  if (skip_without_cpus()) GTEST_SKIP() << "needs two CPUs";
  const cpu_set_t before = own_mask();
  tbb::task_arena one(1);
  one.execute([&] {
    // The enclosing arena allows one thread, fewer than the pinned arena has, so pinned_arena
    // gives none and run_pinned calls f on this thread.
    EXPECT_EQ(pinned_arena(), nullptr);
    const std::vector<Seen> seen = run_pinned([] { return masks_of_tasks(64); });
    for (const Seen& s : seen) {
      // A one-thread arena has only slot 0.
      EXPECT_EQ(s.slot, 0) << "one thread only";
      EXPECT_TRUE(same_mask(s.mask, before)) << "not pinned";
    }
  });
}

}  // namespace
}  // namespace quarn2_compiler_core::parallel
