#include "quarn2_compiler_core/gir/passes/1_simplify/fold_self_loop_states.h"

#include <map>
#include <set>

#include "quarn2_compiler_core/gir/model/rewriter.h"

namespace quarn2_compiler_core::gir {

namespace {

// The values of an initial value, and whether it is a weight.
std::pair<std::vector<float>, bool> values_of(const InitialValues& v) {
  if (const auto* w = v.weight()) return {std::vector<float>(w->values.data().begin(), w->values.data().end()), true};
  const ActivationInitialValues& a = v.unwrap_activation();
  if (a.kind == ActivationInitialValues::Kind::Zeros) return {std::vector<float>(a.count, 0.0f), false};
  return {a.values, false};
}

// Equal values (IEEE: a NaN equals nothing).
bool same_values(const InitialValues& a, const InitialValues& b) {
  const auto [x, xw] = values_of(a);
  const auto [y, yw] = values_of(b);
  return xw == yw && x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
}

// Whether every reader of a self-loop state that is read by more than the
// state's own sink sees one value at every timestep. The sink stores what
// its feeding reader (`feeding_back` timesteps back) reads, so the state
// cycles through its first `feeding_back` initial values; a reader k back
// sees its first k initial values and then that cycle. Only when all of
// those are equal does the reader stand for a constant.
bool holds_one_value(const std::vector<InitialValues>& values, std::size_t feeding_back,
                     const std::vector<std::size_t>& observed_backs) {
  if (observed_backs.empty()) return true;
  std::size_t depth = feeding_back;
  for (std::size_t k : observed_backs) depth = std::max(depth, k);
  for (std::size_t i = 1; i < depth; ++i)
    if (!same_values(base::at(values, 0), base::at(values, i))) return false;
  return true;
}

}  // namespace

void fold_self_loop_states(Gir& gir) {
  rewriter::check_not_allocated(gir, rewriter::kGuardPublic);
  const GirGraph& old = gir.graph;
  const auto initial_values = gir.stateful_tensor_tag_to_initial_values_map();

  // Per self-loop tag: its sink and the reader that feeds it.
  std::map<GirStatefulTensorTag, std::pair<Id, Id>> loops;
  for (auto [id, node] : old.iter()) {
    const auto* sink = node.layer.get_if<layers::TimestepSink>();
    if (sink == nullptr) continue;
    const auto* prev = old[sink->input].layer.get_if<layers::PreviousTimestep>();
    if (prev != nullptr && prev->stateful_tensor_tag == sink->stateful_tensor_tag)
      loops[sink->stateful_tensor_tag] = {id, sink->input};
  }
  if (!loops.empty()) {
    // Timesteps back of the readers something besides the state's own sink
    // reads, per self-loop tag.
    std::map<GirStatefulTensorTag, std::vector<std::size_t>> observed;
    const auto users = old.users_map();
    for (auto [id, node] : old.iter()) {
      const auto* prev = node.layer.get_if<layers::PreviousTimestep>();
      if (prev == nullptr) continue;
      const auto loop = loops.find(prev->stateful_tensor_tag);
      if (loop == loops.end()) continue;
      const auto& u = *users.get(id);
      if (std::ranges::any_of(u, [&](Id user) { return user != loop->second.first; }))
        observed[prev->stateful_tensor_tag].push_back(prev->timesteps_back);
    }
    std::erase_if(loops, [&](const std::pair<const GirStatefulTensorTag, std::pair<Id, Id>>& entry) {
      const auto& [tag, loop] = entry;
      const std::vector<InitialValues>* const* values = initial_values.get(tag);
      if (values == nullptr) base::stop("no entry found for key");
      const std::size_t feeding_back = old[loop.second].layer.get_if<layers::PreviousTimestep>()->timesteps_back;
      const auto it = observed.find(tag);
      return !holds_one_value(**values, feeding_back, it == observed.end() ? std::vector<std::size_t>{} : it->second);
    });
  }

  rewriter::Rebuild r(gir);
  for (auto [id, node] : old.iter()) {
    if (const auto* sink = node.layer.get_if<layers::TimestepSink>();
        sink != nullptr && loops.contains(sink->stateful_tensor_tag))
      continue;
    const auto* prev = node.layer.get_if<layers::PreviousTimestep>();
    const auto loop = prev != nullptr ? loops.find(prev->stateful_tensor_tag) : loops.end();
    if (loop == loops.end()) {
      r.copy(id, node);
      continue;
    }
    const std::vector<InitialValues>* const* values = initial_values.get(prev->stateful_tensor_tag);
    if (values == nullptr) base::stop("no entry found for key");
    const InitialValues& entry = base::at(**values, prev->timesteps_back - 1);
    const ActivationInitialValues* a = entry.activation();
    if (a == nullptr) base::stop("invalid TimestepSink PreviousTimestep loop");
    Node folded = a->kind == ActivationInitialValues::Kind::Zeros
                      ? Node{layers::Zeros{node.output_features
                                               .expect_activation("we should have already checked it's an activation")
                                               .num_elements},
                             NodeClamp{}, node.output_features, GirCore::unneeded(), node.meta}
                      : Node{layers::Constant{r.rw.builder.new_activation_id(), a->values}, NodeClamp{},
                             node.output_features, GirCore::input(), node.meta};
    const auto [sink_id, feeding_reader] = loop->second;
    r.map.insert(id, r.out.add_node(std::move(folded), {sink_id, feeding_reader}));
  }
  gir = std::move(r).finish();
  gir.graph.prune();
}

}  // namespace quarn2_compiler_core::gir
