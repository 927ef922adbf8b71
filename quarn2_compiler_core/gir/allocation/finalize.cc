/*
 * These helpers turn the placed graph into finalisation data and map its failures to compile
 * errors. `final_location` and `merge_size` feed the per-core activation-size tables.
 * `final_cell_state_cores` picks each LSTM cell state's core; `add_cell_state_staging_buffers`
 * uses it to extend the buffer assignment, and `check_tensor_ram` then sums every core's rows.
 * `finalization_failure` converts a `FinalizationError` into the user-facing `CompileError`.
 */
#include "quarn2_compiler_core/gir/allocation/finalize.h"

namespace quarn2_compiler_core::gir::allocation::detail {

std::optional<hw::instr::Location> final_location(const Gir& gir, Id id) {
  // The fallback never returns a location: it calls `base::stop` with the unallocated-node
  // message.
  return data_sources::location_of_core(gir.graph[id].core, []() -> std::optional<hw::instr::Location> {
    base::stop("Expected all gir nodes to be allocated");
  });
}

void merge_size(ActivationSizes& table, GirActivationId a, const buffers::ActivationBufferSize& size) {
  // The first read of an activation stores its size, and later reads merge into it so the record
  // covers every reader.
  auto [it, inserted] = table.try_emplace(a, size);
  if (!inserted) it->second.merge(size);
}

std::map<GirCellStateId, std::uint64_t> final_cell_state_cores(const Gir& gir) {
  std::vector<std::pair<GirCellStateId, std::uint64_t>> pairs;
  for (auto [id, node] : gir.graph.iter()) {
    const auto* sum = node.layer.get_if<layers::Sum>();
    if (sum == nullptr || !sum->lstm_post_op) continue;
    const GirCellStateId s = sum->lstm_post_op->cell_state_id;
    if (node.core.is_compute()) {
      pairs.emplace_back(s, node.core.core_id);
    } else if (node.core.kind == GirCore::Kind::Unneeded) {
      base::check(!sum->inputs.empty(), "Sum should have at least one input");
      const GirCore& input = gir.graph[sum->inputs.front()].core;
      base::check(input.is_compute(), "Sum node input should be allocated to a core");
      pairs.emplace_back(s, input.core_id);
    } else {
      base::stop("LSTM sum node should be allocated or unneeded");
    }
  }
  // The stable sort keeps iteration order among equal ids, and `insert_or_assign` keeps the last
  // one. If two Sums for one cell state sit on cores 0 then 1, the map holds 1.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<GirCellStateId, std::uint64_t> out;
  for (const auto& [s, c] : pairs) out.insert_or_assign(s, c);
  return out;
}

std::optional<FinalizationError> add_cell_state_staging_buffers(
    const Gir& gir, std::vector<buffers::CoreBufferAllocationResult>& buffers, const hw::config::HwConfig& hw_config) {
  base::check(hw_config.block_size != 0, "attempt to divide by zero");
  std::map<std::uint64_t, std::uint64_t> rows_per_core;
  for (const auto& [cell, core] : final_cell_state_cores(gir)) {
    const nd::Array<float>* init = gir.cell_state_initialisations.get(cell);
    if (init == nullptr) continue;
    // Four memory elements per value, as the setup phase streams them.
    const std::uint64_t rows = (4 * init->size() + hw_config.block_size - 1) / hw_config.block_size;
    std::uint64_t& most = rows_per_core[core];
    // A core keeps only the largest row count among its cell states, since one buffer serves them
    // all.
    most = std::max(most, rows);
  }
  for (const auto& [core, rows] : rows_per_core) {
    buffers::CoreBufferAllocationResult& b = base::at(buffers, core);
    // A core that already has a staging buffer gets no second one.
    if (buffers::cell_state_staging_buffer(b)) continue;
    const std::size_t n = b.num_buffers();
    const std::size_t descriptors = hw_config.addressable_tensor_descriptors();
    // The new buffer takes index n, so n must be below the descriptor count; the error reports n +
    // 1 as required.
    if (n >= descriptors)
      return FinalizationError{FinalizationError::InsufficientTensorDescriptors{descriptors, n + 1}};
    const buffers::BufferId id{n};
    b.buffer_activations[id] = {{}, std::nullopt};
    b.buffer_to_writer_mode[id] = buffers::BufferWriterMode::Noc;
    b.buffer_to_type[id] = buffers::BufferType::scratchpad();
    b.buffer_required_sizes[id] = rows;
  }
  return std::nullopt;
}

std::optional<FinalizationError> check_tensor_ram(const std::vector<buffers::CoreBufferAllocationResult>& buffers,
                                                  const hw::config::HwConfig& hw_config) {
  std::uint64_t largest = 0;
  for (std::size_t k = 0; k < hw_config.num_cores; ++k) {
    std::uint64_t total = 0;
    // Totals are summed per core and only the largest is reported. With core totals of 3000 and
    // 4200 rows and depth 4096, the error carries current 0, increase 4200 and limit 4096.
    for (const auto& [b, rows] : base::at(buffers, k).buffer_required_sizes) total += rows;
    largest = std::max(largest, total);
  }
  if (largest <= hw_config.tensor_ram_depth) return std::nullopt;
  return FinalizationError{FinalizationError::ResourceExceeded{
      errors::ResourceExceededError{errors::Resource::TensorRAM, 0, largest, hw_config.tensor_ram_depth}}};
}

}  // namespace quarn2_compiler_core::gir::allocation::detail

namespace quarn2_compiler_core::gir::allocation {

CompileError finalization_failure(const FinalizationError& e, bool check_tensor_ram) {
  return std::visit(
      [&](const auto& v) -> CompileError {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, FinalizationError::ResourceExceeded>) {
          // Only a tensor-RAM overflow with the placement check off may reach here; anything else
          // stops compilation through `base::check`.
          base::check(v.error.resource == errors::Resource::TensorRAM && !check_tensor_ram,
                      "Finalize returned invalid resource_exceeded error");
          return AllocationError(AllocationError::FinalizeResourceExceeded{v.error});
        } else if constexpr (std::is_same_v<V, FinalizationError::InsufficientOutputCoreRAM>) {
          return AllocationError(AllocationError::InsufficientOutputCoreRAM{v.limit, v.required});
        } else {
          return AllocationError(AllocationError::InsufficientTensorDescriptors{v.limit, v.required});
        }
      },
      e.v);
}

}  // namespace quarn2_compiler_core::gir::allocation
