// The workload whose run gives the compiler its profile of the VM's cycle
// loop: what a compile race does (a fresh no-compute VM per candidate, its
// setup phase and one inference) and what a user's inferences do, in every
// mode, on programs that keep six cores busy with matrix-vector products,
// pointwise operations and slices. The loop's branches are laid out and its
// registers given out by how often this workload takes them, so it should
// look like the programs the VM runs. It exits non-zero if a run fails.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "quarn2_compiler_core/hw/vm/test_programs.h"
#include "quarn2_compiler_core/hw/vm/vm.h"

namespace {

using namespace quarn2_compiler_core;
using namespace quarn2_compiler_core::hw::vm;
using namespace quarn2_compiler_core::hw::vm::testing;

constexpr std::size_t BLOCK_SIZE = 32;
constexpr std::size_t BLOCKS = 1024;
constexpr std::size_t LEAD = 512;

// Six busy cores: one operation on all of them, or a mix. The host sends
// 512 blocks ahead of the first output, more than six matrix-vector cores
// hold in flight, so that no core waits for the host.
std::vector<program::Program<>> programs() {
  const hw::instr::ComputeOp<TI> mxv = hw::instr::compute_op::MxV{};
  const hw::instr::ComputeOp<TI> add = pointwise_add_zeros();
  const hw::instr::ComputeOp<TI> slice = hw::instr::compute_op::Slice{};
  std::vector<program::Program<>> v;
  v.push_back(busy_chain({add, add, add, add, add, add}, BLOCK_SIZE, BLOCKS, LEAD));
  v.push_back(busy_chain({mxv, mxv, mxv, mxv, mxv, mxv}, BLOCK_SIZE, BLOCKS, LEAD));
  v.push_back(busy_chain({mxv, add, slice, mxv, add, mxv}, BLOCK_SIZE, BLOCKS, LEAD));
  return v;
}

template <mode::Mode M>
bool infer(const program::Program<>& program, int inferences) {
  auto vm = VM<M>::create(program, 32, 64);
  for (int i = 0; i < inferences; ++i) {
    std::vector<mode::DynIO<M>> inputs;
    inputs.push_back(mode::DynIO<M>::zeros(ActivationPrecision::Bf16, BLOCKS * BLOCK_SIZE));
    auto out = vm.run_flat(0, std::move(inputs));
    if (!out) {
      std::fprintf(stderr, "inference failed: %s\n", out.error().message().c_str());
      return false;
    }
  }
  return true;
}

// Runs every program: races first, then inferences in each mode; false
// after printing why when a run fails.
bool run_all() {
  for (const auto& p : programs()) {
    for (int race = 0; race < 8; ++race) {
      auto s = p.cycle_summary_per_inference(0, VmOptions{}, false);
      if (!s) {
        std::fprintf(stderr, "cycle summary failed: %s\n", s.error().message().c_str());
        return false;
      }
    }
    if (!infer<mode::NoComputeMode>(p, 8) || !infer<mode::F32Mode>(p, 2) || !infer<mode::BitAccurateMode>(p, 1))
      return false;
  }
  return true;
}

}  // namespace

int main() {
  bool ok = false;
  try {
    ok = run_all();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  if (!ok)
    std::fprintf(stderr,
                 "the VM's profiling workload failed; configure with -DQUARN_PROFILE_VM_LOOP=OFF to build the VM "
                 "without a profile and run its tests\n");
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
