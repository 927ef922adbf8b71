/*
 * Turns instruction counts and memory figures into text. It gives a debug dump of one phase's
 * counts and per-core compute instruction totals summed over the model phases. It also gives a
 * report of IO bytes per model and memory used per core against the configured totals, with those
 * totals indented under a heading.
 */
#include "quarn2_compiler_core/metrics.h"

#include <fmt/format.h>

#include "base/bytesize.h"

namespace quarn2_compiler_core::metrics {

std::string PhaseInstrCount::debug() const {
  return base::DebugStruct("PhaseInstrCount")
      .field("core_counts", core_counts)
      .field("write_counts", write_counts)
      .field("io_count", io_count)
      .field("input_count", input_count)
      .field("output_count", output_count)
      .field("output_write_count", output_write_count)
      .finish();
}

SimplifiedInstrCounts SimplifiedInstrCounts::from(const DetailedInstrCounts& detailed) {
  SimplifiedInstrCounts s;
  // The setup phase fixes the number of cores, and its own instructions are left out; every model
  // phase must list at least as many cores, or `base::at` stops.
  for (std::size_t c = 0; c < detailed.setup.core_counts.size(); ++c) {
    std::size_t total = 0;
    for (const auto& phase : detailed.models)
      for (std::size_t k : base::at(phase.core_counts, c)) total += k;
    s.counts.push_back(total);
  }
  return s;
}

std::string SimplifiedInstrCounts::display() const {
  std::string out;
  for (std::size_t c = 0; c < counts.size(); ++c) {
    // The separator goes before every line but the first.
    if (c > 0) out += '\n';
    out += fmt::format("Core {}: {}", c, counts[c]);
  }
  return out;
}

std::string Bytes::fmt_with_unit(Figure bytes) { return base::byte_size_text(bytes); }

template <>
std::string Metrics<Bytes>::display() const {
  std::string out;
  // Models are counted by `input_bytes`; outputs and names are read with bounds checks, so they
  // need at least as many entries.
  for (std::size_t i = 0; i < input_bytes.size(); ++i) {
    const auto& name = base::at(model_names, i);
    // A named model shows as "enc" (index 0) in quotes, an unnamed one by its index alone.
    const std::string label = name ? fmt::format("\"{}\" (index {})", *name, i) : fmt::format("{}", i);
    out += fmt::format("Model {} input(s) size: {} per timestep\n", label, Bytes::fmt_with_unit(input_bytes[i]));
    out += fmt::format("Model {} output(s) size: {} per timestep\n", label,
                       Bytes::fmt_with_unit(base::at(output_bytes, i)));
  }
  // Cores are counted by the tensor RAM figures; the weight and clamp figures per core are read
  // with bounds checks.
  for (std::size_t c = 0; c < tensor_ram_used.size(); ++c) {
    out += fmt::format("Core {}:\n", c);
    out += fmt::format("  Tensor RAM used: {} (out of {})\n", Bytes::fmt_with_unit(tensor_ram_used[c]),
                       Bytes::fmt_with_unit(tensor_ram_total));
    out += fmt::format("  Weight RAM used: {} (out of {})\n", Bytes::fmt_with_unit(base::at(weight_store_used, c)),
                       Bytes::fmt_with_unit(weight_store_total));
    out += fmt::format("  Clamp RAM used: {} (out of {})\n", Bytes::fmt_with_unit(base::at(clamp_store_used, c)),
                       Bytes::fmt_with_unit(clamp_store_total));
  }
  out += "Instruction counts:\n";
  // Every non-empty line of the counts indented by two spaces.
  const std::string counts = num_instrs.display();
  std::size_t pos = 0;
  while (pos < counts.size()) {
    std::size_t nl = counts.find('\n', pos);
    // Each piece keeps its line break, so "Core 0: 12\nCore 1: 7" becomes "  Core 0: 12\n  Core 1:
    // 7", still without a final line break.
    const std::size_t end = nl == std::string::npos ? counts.size() : nl + 1;
    // A piece that starts with a line break is an empty line and gets no indent.
    if (counts[pos] != '\n') out += "  ";
    out.append(counts, pos, end - pos);
    pos = end;
  }
  return out;
}

}  // namespace quarn2_compiler_core::metrics
