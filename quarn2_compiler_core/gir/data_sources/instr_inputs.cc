/*
 * Formats instruction-input pieces for debugging and provides the helpers that the instr_inputs
 * template calls. These are the initial-value test, the stop for layers that data_sources_inner
 * should already have resolved, and the widening of a requested slice to whole blocks.
 */
#include "quarn2_compiler_core/gir/data_sources/instr_inputs.h"

#include <algorithm>

namespace quarn2_compiler_core::gir::data_sources {

std::string PartialInstrInputTensor::debug() const {
  return base::DebugStruct("PartialInstrInputTensor")
      .field("read_features", read_features)
      .field("source_features", source_features)
      .field("location", location)
      .field("activation", activation)
      .field("block_offset", block_offset)
      .field("timesteps", timesteps)
      .field("stored_timesteps", stored_timesteps)
      .field("repeat", repeat)
      .field("nonzero_initial_values", nonzero_initial_values)
      .finish();
}

std::string PartialInstrInput::debug() const {
  if (const auto* t = tensor()) return fmt::format("Tensor({})", t->debug());
  return fmt::format("Zeros({})", zeros_features()->debug());
}

std::string InstrInput::debug() const {
  std::string out = "[";
  // A comma goes before every piece except the first, because once the first piece is appended the
  // string is longer than the opening bracket alone.
  for (const auto& p : *this) out += (out.size() > 1 ? ", " : "") + p.debug();
  return out + "]";
}

namespace detail {

bool nonzero_initial_values(const std::vector<ActivationInitialValues>& values) {
  return std::any_of(values.begin(), values.end(), [](const ActivationInitialValues& v) {
    return v.kind == ActivationInitialValues::Kind::Constant &&
           std::any_of(v.values.begin(), v.values.end(), [](float x) { return !(x == 0.0f); });
  });
}

void handled_by_data_sources(LayerDiscriminants kind) {
  base::stopf("{} should have been handled by the data_sources function", name(kind));
}

std::optional<ReadSlice> prepared_read(const Node& input, const std::optional<SliceOrBroadcast>& slice,
                                       std::size_t block_size) {
  std::optional<ElementRange> requested;
  if (slice) {
    // A broadcast requests only the single element at its index.
    requested = slice->is_slice() ? ElementRange{slice->start, slice->end} : ElementRange{slice->index, slice->index + 1};
  }
  const ActivationOutputFeatures* f = input.output_features.activation();
  if (f == nullptr) {
    base::check(!requested, "assertion failed: read_slice.is_none()");
    return std::nullopt;
  }
  if (!requested) return std::nullopt;
  const std::size_t b = precision::num_memory_elements_to_num_elements(f->precision(), block_size);
  base::check(b != 0, "attempt to divide by zero");
  // The start rounds down and the end rounds up to a multiple of b, the elements per block, and
  // the end is then clamped to the input's length. For example, with b = 16, slice 18..20 of a
  // 40-element input gives 16..32, and of a 24-element input gives 16..24.
  const std::size_t start = requested->start / b * b;
  const std::size_t end = std::min((requested->end + b - 1) / b * b, f->num_elements);
  return ReadSlice(ElementRange{start, end});
}

}  // namespace detail

}  // namespace quarn2_compiler_core::gir::data_sources
