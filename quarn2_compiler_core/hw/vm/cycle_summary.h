// The cycles of one inference, counted from its first input: the measure by
// which compiled programs are compared.
#pragma once

#include <cstdint>

namespace quarn2_compiler_core::hw::vm {

struct CycleSummary {
  std::uint64_t precompute = 0;    // cycles before the first input block entered
  std::uint64_t last_input = 0;    // to the last input block
  std::uint64_t first_output = 0;  // to the first block taken by the host
  std::uint64_t last_output = 0;   // to the last block taken by the host
  std::uint64_t last_cycle = 0;    // to the last cycle in which anything progressed

  friend bool operator==(const CycleSummary&, const CycleSummary&) = default;
};

}  // namespace quarn2_compiler_core::hw::vm
