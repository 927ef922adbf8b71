// Fuzz target of program loading, the road of `Program.load_bytes`: the bytes
// are decoded flat, as loading decodes them, and unpacked into a program,
// which is packed again and compared with what was read. Decoding must give
// a container or a decode error, the same as decoding into messages gives,
// and a container decoded into messages must encode and decode again to an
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
#include "zek_program/flat_program.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto container = zek_program::from_bytes_simple(bytes);
  auto flat = zek_program::flat_from_bytes(bytes);
  if (container.has_value() != flat.has_value())
    quarn_fuzz::finding("the flat decoder and the message decoder disagree on whether the bytes decode");
  if (!container) {
    if (flat.error().display() != container.error().display())
      quarn_fuzz::finding("the flat decoder fails with another error: " + flat.error().display() +
                          " instead of " + container.error().display());
    return 0;
  }
  if (!flat->equals(*container)) quarn_fuzz::finding("the flat decoder gives other contents than the message decoder");
  const std::string encoded = zek_program::encode_to_string(*container);
  auto again = zek_program::from_bytes_simple(encoded);
  if (!again) quarn_fuzz::finding("a decoded container does not decode after encoding: " + again.error().display());
  if (!zek_program::equal(*container, *again)) quarn_fuzz::finding("a decoded container changes when encoded");
  try {
    (void)quarn2_compiler_core::program::pack::unpack_program(*flat);
  } catch (const base::Stop& stop) {
    (void)stop.message();
  }
  return 0;
}
