// Does a compiled program compute what its GIR means? The reference inference
// and the program on the single-precision VM are run side by side on the same
// random inputs, timestep after timestep, and every output element compared.
#pragma once

#include <cstddef>
#include <string>

#include "base/report.h"
#include "ndarray/array.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/program/program.h"
#include "random/chacha.h"

namespace quarn2_compiler_core::gir::comparison {

// Reference x against program y: both NaN, or infinities of one sign, are
// equal; otherwise |x - y| <= tolerance in f32 (a NaN difference never is).
bool approx_eq_relaxed(float x, float y, float tolerance);
bool approx_eq_relaxed(const nd::Array<float>& x, const nd::Array<float>& y, float tolerance);

// Runs model 0 of `program` and the reference inference of `gir` for
// `timesteps` timesteps on standard-normal inputs drawn from `rng`. Comes
// back only when every output agrees; a disagreement or a broken precondition
// stops with a text headed by `message`. The one error returned is "VM
// interrupted", when the user interrupts the check.
base::Result<void> assert_approx_eq_gir_program_impl(const Gir& gir, program::Program<> program, std::size_t timesteps,
                                                     rng::ChaCha12& rng, std::string message, float tolerance);

}  // namespace quarn2_compiler_core::gir::comparison
