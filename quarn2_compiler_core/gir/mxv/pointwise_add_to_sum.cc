#include "quarn2_compiler_core/gir/mxv/pointwise_add_to_sum.h"

#include <map>

#include "quarn2_compiler_core/gir/data_sources/walk.h"
#include "quarn2_compiler_core/gir/lints/lints.h"
#include "quarn2_compiler_core/gir/model/rewriter.h"

namespace quarn2_compiler_core::gir::mxv {

void pointwise_add_to_sum(Gir& gir) {
  rewriter::check_not_allocated(gir, rewriter::kGuardInternal);
  const GirGraph& old = gir.graph;
  const auto user_counts = old.num_users_map();
  const auto sinks = data_sources::stateful_tensor_tag_to_sink_map(gir);
  // A product summed through a state adds into the Sum's accumulator, which
  // already holds the Sum's bias and other addends when the state is stored:
  // the stored value is right only for the Sum, so the state must have no
  // other reader (no other user of this PreviousTimestep, no other
  // PreviousTimestep of its tag).
  std::map<GirStatefulTensorTag, std::size_t> state_readers;
  for (const Node& n : old.nodes)
    if (const auto* p = n.layer.get_if<layers::PreviousTimestep>()) ++state_readers[p->stateful_tensor_tag];
  const auto read_by_the_add_only = [&](Id addend) {
    const auto* p = old[addend].layer.get_if<layers::PreviousTimestep>();
    return p == nullptr || (*user_counts.get(addend) == 1 && state_readers[p->stateful_tensor_tag] == 1);
  };
  // The accumulation adds each product once: an addition of one product to
  // itself stays a pointwise operation.
  const auto summable = [&](Id a, Id b) {
    const auto first = lints::validate_sum_input(gir, a, true, user_counts, sinks);
    if (!first || !read_by_the_add_only(a)) return false;
    const auto second = lints::validate_sum_input(gir, b, true, user_counts, sinks);
    return second && *first != *second && read_by_the_add_only(b);
  };
  rewriter::Rebuild r(gir);
  for (auto [old_id, node] : old.iter()) {
    const auto* add = node.layer.get_if<layers::Pointwise>();
    if (add != nullptr && add->op == PointwiseOp::Add && summable(add->inputs[0], add->inputs[1])) {
      layers::Sum sum{{r.map[add->inputs[0]], r.map[add->inputs[1]]}, r.rw.builder.new_activation_id(), {}, {}};
      r.map.insert(old_id, r.out.add_node(Node{std::move(sum), node.clamp, node.output_features, node.core, node.meta},
                                          {old_id}));
      continue;
    }
    r.copy(old_id, node);
  }
  gir = std::move(r).finish();
}

}  // namespace quarn2_compiler_core::gir::mxv
