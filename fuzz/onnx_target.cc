// Fuzz target of the ONNX road of `NNIR.from_onnx`: the bytes of a model
// file are decoded, checked and translated into a network, which is then
// rendered as its text. Every byte string must give a network or an error
// report; none may stop the process.
#include <cstdint>
#include <optional>
#include <string_view>

#include "quarn_onnx/onnx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto network = quarn_onnx::load_nnir_from_bytes(bytes, std::nullopt);
  if (network) (void)network->display();
  else (void)network.error().long_form();
  return 0;
}
