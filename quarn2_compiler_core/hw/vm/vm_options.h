// Queue capacities of a VM, fixed when it is built.
#pragma once

#include <cstdint>

namespace quarn2_compiler_core::hw::vm {

struct VmOptions {
  std::uint64_t output_buffer_capacity = 64;  // send queue of every sending unit
  std::uint64_t write_queue_capacity = 32;    // receive buffer per sender at every write unit

  friend bool operator==(const VmOptions&, const VmOptions&) = default;
};

}  // namespace quarn2_compiler_core::hw::vm
