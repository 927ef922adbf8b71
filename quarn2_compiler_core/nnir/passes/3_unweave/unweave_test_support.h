// Builders shared by the tests of the unweave's kind handlers.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/nnir/model/nnir_eval_test_support.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"
#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave.h"

namespace quarn2_compiler_core::nnir::unweave_test_support {

// Data dimensions given by hand to the nodes Id(0), Id(1), ... in order; a
// nullopt entry, or a node past the list, gets none.
inline DataDimsMap dims_by_index(const NNIR& net, const std::vector<std::optional<std::size_t>>& per_node) {
  DataDimsMap m;
  for (std::size_t i = 0; i < per_node.size(); ++i)
    if (per_node[i]) m.insert(net.graph.id_at(i), *per_node[i]);
  return m;
}

// The unweave with hand-given data dimensions, as network text.
inline std::string unweaved_text(const NNIR& net, const std::vector<std::optional<std::size_t>>& per_node) {
  return rewrite_test_support::text(net.unweave_internal(dims_by_index(net, per_node)));
}

// A network after the data-dimension pass, its data dimensions and its
// unweave: the road the compiler takes.
struct Unweaved {
  NNIR before;
  DataDimsMap dims;
  NNIR after;
};

inline Unweaved prepare_and_unweave(const NNIR& net) {
  base::Result<NNIR> prepared = net.data_dims_pass(false, 512);
  if (!prepared) {
    ADD_FAILURE() << prepared.error().long_form();
    return {net, {}, net};
  }
  base::Result<DataDimsMap> dims = prepared->data_dims_map(false);
  if (!dims) {
    ADD_FAILURE() << dims.error().long_form();
    return {net, {}, net};
  }
  NNIR after = prepared->unweave_internal(*dims);
  return {*std::move(prepared), *std::move(dims), std::move(after)};
}

// Checks that the unweave of `net` computes what `net` computed, on random
// inputs over `steps` timesteps.
inline void expect_unweave_keeps_values(const NNIR& net, std::size_t steps) {
  const Unweaved u = prepare_and_unweave(net);
  eval_test_support::expect_same_outputs(u.before, u.dims, u.after, steps);
}

}  // namespace quarn2_compiler_core::nnir::unweave_test_support
