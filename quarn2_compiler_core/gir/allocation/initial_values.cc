/*
 * Compares and records the initial values declared in the header, and works out per core how Sum
 * accumulations start. same_initial_values treats a Zeros entry as equal to an all-0.0 constant of
 * the same length. try_enter_initial_values keeps the longest history seen for an activation, as
 * long as the overlapping entries agree. sum_seeds walks every Sum and, for each core, finds the
 * partial-sum activations placed there and the PreviousTimestep inputs whose producer is on that
 * core. It then files those activations either as zero-seeded or under one summed constant seed.
 */
#include "quarn2_compiler_core/gir/allocation/initial_values.h"

#include <algorithm>
#include <cmath>

#include "quarn2_compiler_core/gir/data_sources/walk.h"

namespace quarn2_compiler_core::gir::allocation {

namespace {

// Written as !(x == 0.0f) so that NaN, which compares unequal to everything, fails the test while
// -0.0f passes; a length other than n fails at once.
bool zeros_match(std::size_t n, const std::vector<float>& v) {
  if (v.size() != n) return false;
  for (float x : v)
    if (!(x == 0.0f)) return false;
  return true;
}

// Expands a Zeros entry into count explicit zeros so it can be added element by element to a
// constant; for example, Zeros with count 3 gives {0, 0, 0}.
std::vector<float> as_floats(const ActivationInitialValues& v) {
  if (v.kind == ActivationInitialValues::Kind::Zeros) return std::vector<float>(v.count, 0.0f);
  return v.values;
}

// Only a Compute placement on exactly this core counts; Input, Unneeded and Unallocated nodes are
// on no core.
bool on_core(const Gir& gir, Id id, std::size_t core) {
  const GirCore& c = gir.graph[id].core;
  return c.kind == GirCore::Kind::Compute && c.core_id == core;
}

// The one producer a PreviousTimestep input of a Sum reads.
Id previous_timestep_producer(const Gir& gir, Id prev, std::size_t block_size,
                              const data_sources::TagToSink& sink_map) {
  const auto sources = data_sources::potential_data_sources(gir, prev, block_size, sink_map,
                                                            data_sources::SumHandling::TraceThroughSums);
  // Stops compilation unless the trace finds exactly one source; the key of that single entry is
  // the producer returned.
  base::assert_eq(sources.size(), std::size_t{1}, "a PreviousTimestep input of a Sum reads one producer");
  return sources.begin()->first;
}

}  // namespace

bool same_initial_values(const ActivationInitialValues& a, const ActivationInitialValues& b) {
  using Kind = ActivationInitialValues::Kind;
  // Two Zeros entries compare only by count; when just one side is Zeros, the other must be an
  // all-zero constant of that count.
  if (a.kind == Kind::Zeros && b.kind == Kind::Zeros) return a.count == b.count;
  if (a.kind == Kind::Zeros) return zeros_match(a.count, b.values);
  if (b.kind == Kind::Zeros) return zeros_match(b.count, a.values);
  if (a.values.size() != b.values.size()) return false;
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    const float x = a.values[i], y = b.values[i];
    // NaN positions must line up: {NaN, 1} agrees with {NaN, 1} but not with {0, 1}.
    if (std::isnan(x) || std::isnan(y)) {
      if (std::isnan(x) != std::isnan(y)) return false;
    } else if (x != y) {
      return false;
    }
  }
  return true;
}

namespace detail {

bool try_enter_initial_values(ActivationInitialValuesMap& out, GirActivationId a,
                              const std::vector<ActivationInitialValues>& values) {
  // The first read of an activation stores a copy; later reads are compared only over the shorter
  // of the two lists.
  auto [it, inserted] = out.try_emplace(a, values);
  if (inserted) return true;
  std::vector<ActivationInitialValues>& held = it->second;
  const std::size_t n = std::min(held.size(), values.size());
  for (std::size_t i = 0; i < n; ++i)
    if (!same_initial_values(held[i], values[i])) return false;
  // The longer consistent history wins. If 1 entry is held and a matching 2-entry list arrives,
  // the 2 are kept; a matching 1-entry list leaves 2 held. A mismatch returns before this line, so
  // `out` stays unchanged.
  if (held.size() < values.size()) held = values;
  return true;
}

void enter_initial_values(ActivationInitialValuesMap& out, GirActivationId a,
                          const std::vector<ActivationInitialValues>& values) {
  base::check(try_enter_initial_values(out, a, values), "internal compiler error: conflicting initial values for buffer");
}

void enter_constant(ActivationInitialValuesMap& out, const layers::Constant& constant) {
  // A Constant's activation may be entered once only; an earlier Constant or PreviousTimestep
  // entry for it stops compilation.
  base::check(!out.contains(constant.activation),
              "assertion failed: !activation_initial_values.contains_key(activation)");
  out.emplace(constant.activation,
              std::vector<ActivationInitialValues>{ActivationInitialValues::constant(constant.values)});
}

}  // namespace detail

SumSeeds sum_seeds(const Gir& gir, std::size_t num_cores, std::size_t block_size,
                   const data_sources::TagToSink& sink_map) {
  SumSeeds out;
  // Built once and used for every Sum on every core.
  const auto tag_values = gir.stateful_tensor_tag_to_initial_values_map();
  for (auto [id, node] : gir.graph.iter()) {
    const auto* sum = node.layer.get_if<layers::Sum>();
    if (sum == nullptr) continue;
    const data_sources::Sources producers =
        data_sources::detail::sum_producers(gir, id, node, block_size, sink_map);
    for (std::size_t c = 0; c < num_cores; ++c) {
      // The activations of the producers on core c that hold partial sums.
      // A product the Sum reads directly has the Sum as its one user: its
      // stored earlier values can only be the Sum's own (where the Sum
      // completes on one core), which the Sum's readers' initial values
      // give, so no seed replaces them.
      std::vector<GirActivationId> on_c;
      for (const auto& [p, _] : producers)
        if (on_core(gir, p, c) && std::find(sum->inputs.begin(), sum->inputs.end(), p) == sum->inputs.end())
          on_c.push_back(data_sources::detail::activation_of(gir.graph[p], "Sum producers should output activations"));
      std::vector<const layers::PreviousTimestep*> previous;
      bool other_inputs = false;
      for (const Id input : sum->inputs) {
        const Node& in = gir.graph[input];
        // An MxV input placed on core c makes that core zero-seeded below, even if it also has
        // earlier-timestep inputs.
        if (in.layer.kind() == LayerDiscriminants::MxV) {
          if (on_core(gir, input, c)) other_inputs = true;
        } else if (const auto* prev = in.layer.get_if<layers::PreviousTimestep>()) {
          base::assert_eq(prev->timesteps_back, std::size_t{1}, "a Sum reads the previous timestep only");
          // A PreviousTimestep counts for core c only when the one producer it traces to is placed
          // on c.
          if (on_core(gir, previous_timestep_producer(gir, input, block_size, sink_map), c)) previous.push_back(prev);
        } else {
          base::stop("internal error: entered unreachable code");
        }
      }
      // With no earlier-timestep producer on c, that core's activations go into neither set.
      if (previous.empty()) continue;
      if (on_core(gir, id, c) || other_inputs) {
        out.zero_seeded_activations.insert(on_c.begin(), on_c.end());
        continue;
      }
      std::optional<ActivationInitialValues> seed;
      for (const layers::PreviousTimestep* prev : previous) {
        const auto* const* values = tag_values.get(prev->stateful_tensor_tag);
        base::check(values != nullptr, "no entry found for key");
        // timesteps_back is asserted to be 1, so entry 0 is the value one step back.
        const InitialValues& v = base::at(**values, prev->timesteps_back - 1);
        const ActivationInitialValues& a = v.expect_activation("Sum inputs should be activations");
        if (!seed) {
          seed = a;
          continue;
        }
        // Seeds add element by element: {1, 2} and {3, 4} give {4, 6}, and a Zeros entry takes
        // part as explicit zeros.
        std::vector<float> total = as_floats(*seed);
        const std::vector<float> more = as_floats(a);
        base::assert_eq(total.size(), more.size(), "Sum seeds must have equal lengths");
        for (std::size_t i = 0; i < total.size(); ++i) total[i] += more[i];
        seed = ActivationInitialValues::from_array(nd::Array<float>::vector(std::move(total)));
      }
      // previous is non-empty here, so seed is set. A sum that cancels to zero, such as {1, -1}
      // plus {-1, 1}, is filed as zero-seeded rather than as a constant.
      if (seed->kind == ActivationInitialValues::Kind::Zeros || zeros_match(seed->values.size(), seed->values)) {
        out.zero_seeded_activations.insert(on_c.begin(), on_c.end());
      } else {
        // insert_or_assign overwrites any seed already recorded for the activation.
        for (const GirActivationId a : on_c) out.seeded_initial_values.insert_or_assign(a, ActivationInitialValues::constant(seed->values));
      }
    }
  }
  return out;
}

}  // namespace quarn2_compiler_core::gir::allocation
