// Whether a VM can be built for a configuration. Configurations load
// without any check of their sizes; the sizes a VM is built from are
// checked here, where a VM is asked for, so that a size it cannot use is
// refused with the field's name rather than met inside the construction.
#pragma once

#include "base/report.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/hw/vm/vm_options.h"

namespace quarn2_compiler_core::hw::vm {

base::Result<void> check_vm_options(const VmOptions& options);
// Each sender keeps a receive buffer at each receiver: (num_cores + 1)^2.
base::Result<void> check_core_count(std::size_t num_cores);
base::Result<void> check_vm_config(const config::HwConfig& hw);

}  // namespace quarn2_compiler_core::hw::vm
