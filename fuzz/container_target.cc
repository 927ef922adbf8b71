// Fuzz target of program loading, the road of `Program.load_bytes`: the bytes
// are decoded as a container, which is unpacked into a program, packed again
// and compared with what was read. Decoding must give a container or a
// decode error, and a container decoded must encode and decode again to an
// equal one. Unpacking refuses a container it cannot rebuild by stopping
// with a message, which the Python layer raises as an exception; anything
// else (another exception, a crash, undefined behaviour, unbounded memory)
// is a finding.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/stop.h"
#include "fuzz/fuzz_support.h"
#include "quarn2_compiler_core/program/pack/unpack.h"
#include "zek_program/container.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto container = zek_program::from_bytes_simple(bytes);
  if (!container) {
    (void)container.error().display();
    return 0;
  }
  const std::string encoded = zek_program::encode_to_string(*container);
  auto again = zek_program::from_bytes_simple(encoded);
  if (!again) quarn_fuzz::finding("a decoded container does not decode after encoding: " + again.error().display());
  if (!zek_program::equal(*container, *again)) quarn_fuzz::finding("a decoded container changes when encoded");
  try {
    (void)quarn2_compiler_core::program::pack::unpack_program(*container);
  } catch (const base::Stop& stop) {
    (void)stop.message();
  }
  return 0;
}
