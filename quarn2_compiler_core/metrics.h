// Static resource figures of a compiled program: memory used per core against
// what the configuration offers, bytes moved from and to the host per
// inference, and instructions per core; computed without running the program.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/stop.h"
#include "quarn2_compiler_core/precision.h"

namespace quarn2_compiler_core::metrics {

// The counts of one phase.
struct PhaseInstrCount {
  // Per compute core, compute instructions by operation: MxV without LSTM,
  // MxV with LSTM, Pointwise, Slice, SingleToHalf, HalfToSingle.
  std::vector<std::array<std::size_t, 6>> core_counts;
  std::vector<std::size_t> write_counts;  // per compute core
  std::size_t io_count = 0;
  std::size_t input_count = 0;
  std::size_t output_count = 0;
  std::size_t output_write_count = 0;

  friend bool operator==(const PhaseInstrCount&, const PhaseInstrCount&) = default;
  std::string debug() const;
};

// The counts of the setup phase and of every model phase.
struct DetailedInstrCounts {
  PhaseInstrCount setup;
  std::vector<PhaseInstrCount> models;

  template <class Program>
  static DetailedInstrCounts instr_counts(const Program& program) {
    DetailedInstrCounts d{program.setup.instr_counts(), {}};
    for (const auto& phase : program.model_instructions) d.models.push_back(phase.instr_counts());
    return d;
  }
  template <class Program>
  static DetailedInstrCounts micro_instr_counts(const Program& program) {
    DetailedInstrCounts d{program.setup.micro_instr_counts(), {}};
    for (const auto& phase : program.model_instructions) d.models.push_back(phase.micro_instr_counts());
    return d;
  }
};

// Compute instructions per core over all model phases.
struct SimplifiedInstrCounts {
  std::vector<std::size_t> counts;

  static SimplifiedInstrCounts from(const DetailedInstrCounts& detailed);
  template <class Program>
  static SimplifiedInstrCounts instr_counts(const Program& program) {
    return from(DetailedInstrCounts::instr_counts(program));
  }
  template <class Program>
  static SimplifiedInstrCounts micro_instr_counts(const Program& program) {
    return from(DetailedInstrCounts::micro_instr_counts(program));
  }

  // "Core 0: 12\nCore 1: 7", no line break after the last.
  std::string display() const;
  friend bool operator==(const SimplifiedInstrCounts&, const SimplifiedInstrCounts&) = default;
};

template <class U>
struct Metrics;

// Memory figures in bytes.
struct Bytes {
  using Figure = std::uint64_t;

  template <class Counts = SimplifiedInstrCounts, class Program>
  static Metrics<Bytes> metrics_from_program(const Program& program);
  // "1023 B", "1.5 kiB", "976.6 kiB".
  static std::string fmt_with_unit(Figure bytes);
};

template <class U>
struct Metrics {
  using Figure = typename U::Figure;

  std::vector<Figure> tensor_ram_used;    // per compute core
  std::vector<Figure> weight_store_used;  // per compute core
  std::vector<Figure> clamp_store_used;   // per compute core
  SimplifiedInstrCounts num_instrs;
  SimplifiedInstrCounts num_micro_instructions;
  std::vector<Figure> output_bytes;  // per model, per inference
  std::vector<Figure> input_bytes;   // per model, per inference
  std::vector<std::optional<std::string>> model_names;
  Figure tensor_ram_total = 0;
  Figure weight_store_total = 0;
  Figure clamp_store_total = 0;

  std::string display() const;
};

template <>
std::string Metrics<Bytes>::display() const;

template <class Counts, class Program>
Metrics<Bytes> Bytes::metrics_from_program(const Program& program) {
  base::check(!program.model_instructions.empty(), "assertion failed: !program.model_instructions.is_empty()");
  const auto& hw = program.hw_config();
  const Figure bs = hw.block_size;
  Metrics<Bytes> m;
  for (const auto& core : program.cores) {
    Figure blocks = 0;
    for (const auto& [id, d] : core.tensor_descriptors) blocks += d.size;
    m.tensor_ram_used.push_back(blocks * bs * 2);

    Figure entries = 0;
    for (const auto& w : core.weight_blocks) {
      if (const auto* e = w.e4m3()) base::assert_eq(e->first.shape(), e->second.shape());
      const auto& block = w.first_block();
      if (block.rows() != 0 || block.cols() != 0) ++entries;
    }
    m.weight_store_used.push_back(entries * bs * bs * 2);
    m.clamp_store_used.push_back(core.clamps.size() * 4);
  }
  m.num_instrs = Counts::instr_counts(program);
  m.num_micro_instructions = Counts::micro_instr_counts(program);
  for (const auto& phase : program.model_instructions) {
    Figure in = 0, out = 0;
    for (const auto& io : phase.io_instrs) {
      const Figure bytes = io.slice.len * (io.slice.precision == precision::ActivationPrecision::F32 ? 4 : 2);
      (io.is_input() ? in : out) += bytes;
    }
    m.input_bytes.push_back(in);
    m.output_bytes.push_back(out);
  }
  for (const auto& model : program.metadata.models_metadata) m.model_names.push_back(model.name);
  m.tensor_ram_total = hw.tensor_ram_depth * bs * 2;
  m.weight_store_total = hw.weight_store_depth * bs * bs * 2;
  m.clamp_store_total = hw.clamp_store_depth * 4;
  return m;
}

}  // namespace quarn2_compiler_core::metrics
