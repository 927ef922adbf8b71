// The process-wide interrupt flag. The Python layer's wait loop sets it while
// a Ctrl-C is pending during an interruptible call and clears it afterwards;
// the VM runs, the cycle-summary run, the schedulers and the comparison only
// read it, with no ordering constraint.
#pragma once

#include <atomic>

namespace quarn2_compiler_core {

inline std::atomic<bool> INTERRUPT_FLAG{false};

}  // namespace quarn2_compiler_core
