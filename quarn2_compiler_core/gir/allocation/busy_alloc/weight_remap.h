// Weight ids are numbered per model, so a later model of a multi-model
// program renumbers its weights against the weights the earlier models have
// placed: equal contents take the earlier id (and so count as present on the
// cores that hold it), everything else gets an id above all earlier ones.
#pragma once

#include <map>

#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/gir/model/weights.h"

namespace quarn2_compiler_core::gir::allocation::busy_alloc {

// Rebuilds the graph of `gir` into a new generation with every weight
// reference renumbered against `prior` (the earlier models' weights); the
// weight store becomes the referenced entries of the grown store. A weight
// that is static joins an equal earlier entry; one dynamic weight keeps one
// new id for all its references (the write and the products that read it).
// Stops on a graph that already has a node on a compute core.
void remap_weight_conflicts(Gir& gir, std::map<weights::GirWeightId, weights::WeightSlot> prior);

}  // namespace quarn2_compiler_core::gir::allocation::busy_alloc
