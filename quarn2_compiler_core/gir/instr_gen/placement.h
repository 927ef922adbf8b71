// The node placement key lives with the dynamic-weight tracing that needs it
// first; included here for the steps of the driver.
#pragma once

#include "quarn2_compiler_core/gir/instr_gen/weight_writes/placement.h"
