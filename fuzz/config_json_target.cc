// Fuzz target of the hardware-configuration JSON reader, driven the way
// `Config.load` drives it: the plain form first, then the versioned wrapper
// with and without the version test. Every text must give a configuration
// or an error; a configuration read must survive the writer: both written
// forms read back into the same configuration (a clock that is not finite
// comes back absent, since the writer writes it as null).
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "quarn2_compiler_core/hw/config/hw_config_json.h"
#include "quarn2_compiler_core/hw/vm/vm_limits.h"

namespace {

namespace hw = quarn2_compiler_core::hw::config;

void check_round_trip(const hw::HwConfig& read) {
  hw::HwConfig expected = read;
  if (expected.clock_mhz && !std::isfinite(*expected.clock_mhz)) expected.clock_mhz.reset();
  for (const std::string& text : {hw::hw_config_to_json(read), hw::hw_config_to_json_pretty(read)}) {
    auto again = hw::hw_config_from_json(text);
    if (!again) quarn_fuzz::finding("a written configuration does not read back: " + again.error().display());
    if (!(*again == expected) || !again->is_equivalent(expected))
      quarn_fuzz::finding("a written configuration reads back different: " + read.debug() + " became " +
                          again->debug());
  }
  // What loading leads to next: the text forms and the VM's check of the
  // sizes it is built from in each mode, which must refuse rather than fail.
  (void)read.display();
  namespace vm = quarn2_compiler_core::hw::vm;
  for (auto mode : {vm::VmMode::NoCompute, vm::VmMode::SinglePrecision, vm::VmMode::BitAccurate})
    (void)vm::check_vm_config(read, mode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto plain = hw::hw_config_from_json(text)) {
    check_round_trip(*plain);
    return 0;
  }
  for (bool check_version : {true, false}) {
    auto versioned = hw::hw_config_from_versioned_json(text, check_version);
    if (versioned) check_round_trip(*versioned);
    else (void)versioned.error().message();
  }
  return 0;
}
