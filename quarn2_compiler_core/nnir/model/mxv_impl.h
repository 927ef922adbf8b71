// How a matrix-vector product is realised on the accelerator.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarn2_compiler_core::nnir::normalise_matmul {

enum class MxVImpl : std::uint8_t { Linear, DynamicLinear, WeightedSum };

constexpr std::string_view name(MxVImpl impl) {
  switch (impl) {
    case MxVImpl::Linear:
      return "Linear";
    case MxVImpl::DynamicLinear:
      return "DynamicLinear";
    case MxVImpl::WeightedSum:
      return "WeightedSum";
  }
  return "Linear";
}

}  // namespace quarn2_compiler_core::nnir::normalise_matmul
