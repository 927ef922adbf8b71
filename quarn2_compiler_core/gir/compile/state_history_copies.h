// Copies for states whose histories cannot be shared.
#pragma once

#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir::compile {

// A state that stores another state's earlier values (a window over a
// window) shares the history of the values behind them. Where the two states
// disagree on what that history holds before the first inference, no buffer
// can keep it: then every state stores a copy of the earlier values it takes
// from another state, made each timestep, and keeps its own history. States
// that still disagree (two that store one activation through a view both
// read) store copies of their whole inputs. A graph without such a
// disagreement is left as it is.
void copy_conflicting_state_histories(Gir& gir, const hw::config::HwConfig& config);

}  // namespace quarn2_compiler_core::gir::compile
