/*
 * Builds the container for a compiled program: architecture and feature checks first, then enable
 * writes for every unit's control program, the initial data, the hardware description, one kernel
 * per model and the metadata JSON. The container's instruction list holds the enables before the
 * initial data, while constants and instruction RAMs go into kernel 0 through pack_kernel. The
 * first failing step's PackingError is returned, and no partial container is produced.
 */
#include "quarn2_compiler_core/program/pack/pack.h"

#include <fmt/format.h>

#include "quarn2_compiler_core/program/pack/regions.h"

namespace quarn2_compiler_core::program::pack {

namespace {

// Two elements share a word, so a full chunk is 512 words.
constexpr std::size_t kInitialDataChunk = 1024;

std::uint16_t element_word(const InitialDataMemoryElem& e) {
  // Half elements are rounded through bf16_bits; every other kind is already a 16-bit word.
  return e.kind() == InitialDataMemoryElem::Kind::Half ? bf16_bits(e.half()) : e.word();
}

}  // namespace

std::expected<WriteDataList, PackingError> pack_initial_data(const Program<>& program) {
  WriteDataList out;
  const auto& data = program.initial_data;
  // 2049 elements give chunks of 1024, 1024 and 1, written as 512, 512 and 1 words; empty data
  // gives no writes.
  for (std::size_t start = 0; start < data.size(); start += kInitialDataChunk) {
    const std::size_t end = std::min(data.size(), start + kInitialDataChunk);
    std::vector<std::uint32_t> words;
    words.reserve((end - start + 1) / 2);
    for (std::size_t i = start; i < end; i += 2) {
      // Element i fills the low half and i + 1 the high half; an odd last element leaves the high
      // half 0.
      const std::uint32_t high = i + 1 < end ? element_word(data[i + 1]) : 0;
      words.push_back(std::uint32_t{element_word(data[i])} | high << 16);
    }
    auto w = regions::input_link().write_data(0, std::move(words));
    if (!w) return std::unexpected(PackingError::WriteDataError{"initial data", w.error()});
    out.push_back(std::move(*w));
  }
  return out;
}

std::expected<void, PackingError> check_required_features(const Program<>& program) {
  const hw::config::HwFeatures enabled(program.hw_config().features);
  hw::config::HwFeatures required;
  // Features from setup and every model are gathered into one set, so the error lists every
  // missing feature at once.
  auto require = [&](const PhaseInstructions<>& phase) {
    for (const auto& list : phase.core_instrs)
      for (const auto& instr : list) instr.required_features(required);
    for (const auto& list : phase.write_instrs)
      for (const auto& instr : list)
        if (instr.write_weights) required.insert(hw::config::HwFeature::dyn_weights());
  };
  require(program.setup);
  for (const auto& phase : program.model_instructions) require(phase);
  if (!required.is_subset(enabled))
    return std::unexpected(PackingError::IncompatibleFeatures{required.difference(enabled)});
  return {};
}

std::expected<zek::program::ZekProgram, PackingError> pack_program(const Program<>& program) {
  const auto& hw = program.hw_config();
  if (auto arch = hw.is_architecture_compatible(); !arch)
    return std::unexpected(PackingError::ResourceExceedsArchitectureLimit{arch.error()});
  if (auto features = check_required_features(program); !features) return std::unexpected(std::move(features.error()));

  zek::program::ZekProgram container;
  auto enable = [&](const hw::memory_map::RiscRegion& control, std::string text) -> std::expected<void, PackingError> {
    auto w = regions::enable(control).write_data(0, {1});
    if (!w) return std::unexpected(PackingError::WriteDataError{std::move(text), w.error()});
    *container.add_instructions() = std::move(*w);
    return {};
  };
  // Enables cover hw.num_cores cores from the configuration, not the cores in the program; each
  // writes 1 at word 0 of the unit's enable region.
  for (std::size_t c = 0; c < hw.num_cores; ++c) {
    if (auto r = enable(regions::core_control(c), fmt::format("core {} riscv enable", c)); !r)
      return std::unexpected(r.error());
    if (auto r = enable(regions::core_write_control(c), fmt::format("core {} write riscv enable", c)); !r)
      return std::unexpected(r.error());
  }
  if (auto r = enable(regions::input_core_control(), "input core riscv enable"); !r) return std::unexpected(r.error());
  if (auto r = enable(regions::output_core_control(), "output core riscv enable"); !r) return std::unexpected(r.error());
  if (auto r = enable(regions::output_core_write_control(), "output core write riscv enable"); !r)
    return std::unexpected(r.error());

  auto initial = pack_initial_data(program);
  if (!initial) return std::unexpected(std::move(initial.error()));
  for (auto& w : *initial) *container.add_instructions() = std::move(w);

  *container.mutable_hardware()->mutable_quarn() = hw.as_quarn_hw();

  for (std::size_t m = 0; m < program.model_instructions.size(); ++m) {
    auto kernel = pack_kernel(program, m);
    if (!kernel) return std::unexpected(std::move(kernel.error()));
    *container.add_kernels() = std::move(*kernel);
  }
  container.set_json_config(program.metadata.serialize());
  return container;
}

}  // namespace quarn2_compiler_core::program::pack
