// The programmable activation functions of the pointwise unit: which
// functions a GIR uses (a `Paf` operation's index is a position in that
// list) and the lookup table of each, built once per process on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quarn2_compiler_core/hw/paf/paf_config.h"

namespace quarn2_compiler_core::gir::activation_functions {

class ActivationFunction {
 public:
  enum class Kind : std::uint8_t { Tanh = 0, Sigmoid = 1, Softplus = 2, Gelu = 3, Silu = 4 };

  static ActivationFunction tanh() { return ActivationFunction(Kind::Tanh); }
  static ActivationFunction sigmoid() { return ActivationFunction(Kind::Sigmoid); }
  static ActivationFunction softplus() { return ActivationFunction(Kind::Softplus); }
  static ActivationFunction gelu(bool approximate) { return ActivationFunction(Kind::Gelu, approximate); }
  static ActivationFunction silu() { return ActivationFunction(Kind::Silu); }

  Kind kind() const { return kind_; }
  bool approximate() const { return approximate_; }

  // The process-wide table of the function, built on the first request.
  const hw::paf::PafConfig& paf_config() const;

  friend bool operator==(const ActivationFunction&, const ActivationFunction&) = default;
  // "Tanh", "Sigmoid", "Softplus", "Gelu", "GeluApprox", "Silu".
  std::string display() const;
  // "Tanh", "Gelu { approximate: true }".
  std::string debug() const;

 private:
  explicit ActivationFunction(Kind kind, bool approximate = false) : kind_(kind), approximate_(approximate) {}
  Kind kind_;
  bool approximate_;  // only meaningful for Gelu; false otherwise
};

// The distinct functions a GIR uses, in order of first use.
struct GirActivationFunctions {
  std::vector<ActivationFunction> activation_funcs;

  // The index of `f`, appended when new; the list may not grow past max_paf.
  std::uint32_t find_or_add(ActivationFunction f, std::size_t max_paf);
  friend bool operator==(const GirActivationFunctions&, const GirActivationFunctions&) = default;
  std::string debug() const;
};

// The table builders (each call builds a fresh table).
hw::paf::PafConfig tanh_paf_config();
hw::paf::PafConfig sigmoid_paf_config();
hw::paf::PafConfig softplus_paf_config();
hw::paf::PafConfig gelu_exact_paf_config();
hw::paf::PafConfig gelu_approx_paf_config();
hw::paf::PafConfig silu_paf_config();

// The input a table entry stands for: an 11-bit code of sign, 3 exponent
// bits and 7 mantissa bits, with subnormals at exponent 0.
float lut_input(std::size_t index, std::int8_t exponent_offset);

}  // namespace quarn2_compiler_core::gir::activation_functions
