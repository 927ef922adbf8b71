#include "quarn2_compiler_core/gir/allocation/core_tables.h"

#include "base/stop.h"

namespace quarn2_compiler_core::gir::allocation {

namespace {

using buffers::ActivationBufferSize;
using buffers::BufferId;
using buffers::BufferType;

template <class M, class Key>
const auto& entry(const M& map, const Key& key) {
  auto it = map.find(key);
  base::check(it != map.end(), "no entry found for key");
  return it->second;
}

std::uint64_t rows(const ActivationBufferSize& s, std::uint64_t block_size) {
  base::check(block_size != 0, "attempt to divide by zero");
  return buffers::rows_of(s.features, block_size);
}

precision::ActivationPrecision precision_of(const ActivationBufferSize& s) {
  return s.features.kind == ActivationOutputFeatures::Kind::Single ? precision::ActivationPrecision::F32
                                                                   : precision::ActivationPrecision::Bf16;
}

const std::vector<ActivationInitialValues>& initial_values_of(const ActivationInitialValuesMap& init,
                                                              GirActivationId a) {
  auto it = init.find(a);
  base::check(it != init.end(), "Expected activation to have initial values");
  return it->second;
}

// Row offsets of every kept copy of the members, newest timesteps last:
// for t from `from` down to 0, each member's copy t steps back where it has
// one; a member without one leaves a gap, except before anything is placed.
std::map<std::pair<GirActivationId, std::uint64_t>, std::uint64_t> layout(
    const std::vector<GirActivationId>& members, std::uint64_t from, const ActivationSizes& sizes,
    std::uint64_t expected_min_timesteps, std::uint64_t block_size, std::uint64_t& end) {
  std::map<std::pair<GirActivationId, std::uint64_t>, std::uint64_t> offsets;
  std::uint64_t r = 0;
  for (std::uint64_t t = from + 1; t-- > 0;) {
    for (const GirActivationId m : members) {
      const ActivationBufferSize& s = entry(sizes, m);
      base::assert_eq(s.min_allocated_timesteps, expected_min_timesteps,
                      "members of a buffer keep the same number of timesteps");
      if (t < s.timesteps) {
        offsets[{m, t}] = r;
        r += rows(s, block_size);
      } else if (r != 0) {
        r += rows(s, block_size);
      }
    }
  }
  end = r;
  return offsets;
}

}  // namespace

CoreAllocationResult compute_core_tables(const buffers::CoreBufferAllocationResult& buffers,
                                         const ActivationSizes& sizes, const ActivationInitialValuesMap& initial_values,
                                         const SumSeeds& seeds, std::uint64_t block_size) {
  CoreAllocationResult out;
  for (const auto& [b, entry_] : buffers.buffer_activations) {
    const auto& [members, count] = entry_;
    const BufferType type = entry(buffers.buffer_to_type, b);
    const std::uint64_t timesteps = count.value_or(1);

    std::uint64_t initial_end = 0;
    if (type.kind != BufferType::Kind::Constant)
      for (const GirActivationId m : members) initial_end += rows(entry(sizes, m), block_size);
    out.buffer_initial_end_offsets[b] = initial_end;

    std::uint64_t end = 0;
    out.buffer_activation_offsets[b] = layout(members, count.value_or(0), sizes, timesteps, block_size, end);

    std::vector<BufferInitialValue>& values = out.buffer_initial_values[b];
    if (type.kind == BufferType::Kind::Constant && !members.empty()) {
      base::check(!initial_values.empty(), "Expected activation to have initial values");
      for (const GirActivationId m : members) {
        const auto& list = initial_values_of(initial_values, m);
        base::assert_eq(list.size(), std::size_t{1}, "internal compiler error: constant should have exactly one initial value");
        values.push_back({m, 0, list.front(), precision_of(entry(sizes, m))});
      }
    } else if (type.kind == BufferType::Kind::Timestep && type.n >= 1) {
      for (std::uint64_t t = type.n; t >= 1; --t) {
        for (const GirActivationId m : members) {
          const auto& list = initial_values_of(initial_values, m);
          const ActivationBufferSize& s = entry(sizes, m);
          base::assert_eq(s.min_allocated_timesteps, type.n, "members of a buffer keep the same number of timesteps");
          ActivationInitialValues v;
          if (t < s.timesteps) {
            v = base::at(list, t - 1);
          } else {
            // A gap: this core keeps fewer copies of the member than t,
            // and no read here reaches this one. The member may still have
            // initial values that far back, for its readers on other cores.
            if (values.empty()) continue;
            v = ActivationInitialValues::zeros(s.features.num_elements);
          }
          if (seeds.zero_seeded_activations.contains(m)) {
            v = ActivationInitialValues::zeros(v.len());
          } else if (auto it = seeds.seeded_initial_values.find(m); it != seeds.seeded_initial_values.end()) {
            v = it->second;
          }
          values.push_back({m, t, std::move(v), precision_of(s)});
        }
      }
    }
  }
  out.activation_features_and_timesteps = sizes;
  out.activation_to_writer_mode = buffers.activation_to_writer_mode;
  out.activation_to_buffer_id = buffers.activation_to_buffer_id;
  out.buffer_to_writer_mode = buffers.buffer_to_writer_mode;
  out.buffer_to_type = buffers.buffer_to_type;
  out.buffer_required_sizes = buffers.buffer_required_sizes;
  for (const auto& [b, e] : buffers.buffer_activations) out.buffer_activations[b] = {e.first, e.second.value_or(1)};
  return out;
}

std::expected<CoreAllocationResult, FinalizationError> output_core_tables(
    const ActivationSizes& sizes, const std::vector<GirActivationId>& order,
    const ActivationInitialValuesMap& initial_values, const hw::config::HwConfig& hw_config) {
  CoreAllocationResult out;
  std::size_t next_buffer = 1;
  // Activations kept over the same timesteps share one timestep buffer, as
  // on the compute cores, each timestep's copies in member order: the
  // buffers, one descriptor each, are as many as the distinct delays, not
  // as the delayed activations (which a reshape to short rows makes many).
  // Buffers are numbered in order of their first member.
  std::map<std::pair<std::uint64_t, std::uint64_t>, BufferId> delayed;
  // The buffers lie one after another in the output core's tensor RAM: the
  // rows of all of them must fit, not each one's alone. An overflow is
  // reported with the rows every buffer needs.
  std::uint64_t used = 0;
  bool overflow = false;
  for (const GirActivationId a : order) {
    const ActivationBufferSize& s = entry(sizes, a);
    const bool shared = s.min_allocated_timesteps == 1;
    BufferId b{0};
    if (!shared) {
      const auto [it, fresh] = delayed.try_emplace({s.timesteps, s.min_allocated_timesteps}, BufferId{next_buffer});
      if (fresh) ++next_buffer;
      b = it->second;
    }
    out.buffer_to_type[b] = shared ? BufferType::scratchpad() : BufferType::timestep(s.min_allocated_timesteps);
    out.buffer_to_writer_mode[b] = buffers::BufferWriterMode::Noc;
    out.activation_to_writer_mode[a] = {buffers::BufferWriterMode::Noc, false};
    out.activation_to_buffer_id[a] = b;
    auto& members = out.buffer_activations.try_emplace(b, std::vector<GirActivationId>{}, s.min_allocated_timesteps)
                        .first->second.first;
    members.push_back(a);
    // Every member of a buffer keeps the same timesteps, each a copy of all
    // the members' rows.
    const std::uint64_t end = s.timesteps * (out.buffer_initial_end_offsets[b] += rows(s, hw_config.block_size));
    const auto previous = out.buffer_required_sizes.find(b);
    const std::uint64_t total = used - (previous == out.buffer_required_sizes.end() ? 0 : previous->second) + end;
    overflow = overflow || total > hw_config.tensor_ram_depth;
    const std::size_t descriptors = hw_config.addressable_tensor_descriptors();
    if (!overflow && b.value >= descriptors)
      return std::unexpected(
          FinalizationError{FinalizationError::InsufficientTensorDescriptors{descriptors, b.value + 1}});
    out.buffer_required_sizes[b] = end;
    used = total;
  }
  if (overflow)
    return std::unexpected(FinalizationError{FinalizationError::InsufficientOutputCoreRAM{hw_config.tensor_ram_depth, used}});
  // Each buffer's layout, and the copies it holds before the first timestep
  // in the layout's order: the oldest first, each timestep's in member order.
  for (const auto& [b, e] : out.buffer_activations) {
    const auto& [members, min_timesteps] = e;
    const std::uint64_t timesteps = entry(sizes, members.front()).timesteps;
    std::uint64_t end = 0;
    out.buffer_activation_offsets[b] = layout(members, timesteps - 1, sizes, min_timesteps, hw_config.block_size, end);
    base::assert_eq(end, out.buffer_required_sizes.at(b),
                    "internal compiler error: an output buffer's layout should fill it");
    std::vector<BufferInitialValue>& values = out.buffer_initial_values[b];
    for (std::uint64_t t = timesteps - 1; t >= 1; --t)
      for (const GirActivationId m : members)
        values.push_back({m, t, base::at(initial_values_of(initial_values, m), t - 1), precision_of(entry(sizes, m))});
  }
  out.activation_features_and_timesteps = sizes;
  return out;
}

}  // namespace quarn2_compiler_core::gir::allocation
