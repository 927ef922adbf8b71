/*
 * Out-of-line parts of the data-source tracer: the debug form of a source, the cut of an ordered
 * source list to an element range, and the per-source cutting of a sink's initial values at a
 * PreviousTimestep. Sources cover the output in element order, so both loops keep a running offset
 * o, the first output element of the current source.
 */
#include "quarn2_compiler_core/gir/data_sources/data_sources.h"

#include <algorithm>

namespace quarn2_compiler_core::gir::data_sources {

std::string DataSource::debug() const {
  return base::DebugStruct("DataSource")
      .field("read_features", read_features)
      .field("source_features", source_features)
      .field("initial_values", initial_values)
      .field("node", node)
      .field("block_offset", block_offset)
      .field("timesteps_back", timesteps_back)
      .field("repeat", repeat)
      .finish();
}

// Intersects each source's run [o, o + m) with [s, e), keeps a non-empty overlap shortened to its
// length, and compacts kept sources to the front. With block 8, half sources of 8 and 5 elements
// and slice {8, 13}, the first gives lo = hi = 8 and drops; the second keeps 5 with sb = ob = 1,
// offset unchanged.
std::vector<DataSource> read_slice_of_data_sources(std::vector<DataSource> sources, const ReadSlice& slice,
                                                   std::size_t block_size) {
  const ElementRange* r = slice.activation();
  if (r == nullptr) return sources;
  const auto [s, e] = *r;
  base::assert_le(s, e);
  // An empty range gives no sources and skips the alignment checks.
  if (s == e) {
    sources.clear();
    return sources;
  }
  std::size_t o = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    DataSource& src = sources[i];
    const auto p = src.read_features.precision();
    const std::size_t m = src.read_features.num_elements;
    // Every source is checked, dropped or not: all but the last must cover
    // whole blocks for the block offsets below to mean anything.
    base::check(block_size != 0, "tried to divide by zero");
    const std::size_t mem_s = precision::num_elements_to_num_memory_elements(p, s);
    const std::size_t mem_o = precision::num_elements_to_num_memory_elements(p, o);
    base::check(mem_s % block_size == 0, "internal compiler error: slice start should be block-aligned");
    base::check(mem_o % block_size == 0, "internal compiler error: non-last data sources should read multiples of a block");
    const std::size_t sb = mem_s / block_size;
    const std::size_t ob = mem_o / block_size;
    const std::size_t lo = std::max(s, o);
    const std::size_t hi = std::min(e, o + m);
    o += m;
    if (lo >= hi) continue;
    src.read_features.num_elements = hi - lo;
    // A slice starting sb - ob blocks into this source moves its offset by that much; a repeated
    // source reads its one block however the read is cut, and a source starting after s keeps its
    // offset.
    if (!src.repeat && sb > ob) src.block_offset += sb - ob;
    if (kept != i) sources[kept] = std::move(src);
    ++kept;
  }
  sources.resize(kept);
  return sources;
}

namespace detail {

void missing_direct_sum_input() {
  base::stop("called unwrap on a missing value: no producer of the Sum is one of its direct inputs");
}

DataSource own_source(Id id, const ActivationOutputFeatures& f, std::size_t timesteps_back) {
  return DataSource{f, f, {}, id, 0, timesteps_back, false};
}

void attach_initial_values(std::vector<DataSource>& sources, const layers::TimestepSink& sink, std::size_t k) {
  constexpr std::string_view exact = "internal compiler error: TimestepSink must read precisely what's stored in tensor RAM";
  std::size_t o = 0;
  for (DataSource& s : sources) {
    base::assert_le(k, sink.initial_values.size(),
                    "internal compiler error: TimestepSink does not have enough timesteps of initial values for the "
                    "PreviousTimestep node");
    // With k = 0 nothing is attached, though the bound above is still checked for each source.
    if (k == 0) continue;
    const std::size_t m = s.read_features.num_elements;
    // Initial values are cut by output position, so each source must read its whole stored
    // activation from block 0.
    base::assert_eq(m, s.source_features.num_elements, exact);
    base::assert_eq(s.block_offset, std::size_t{0}, exact);
    s.initial_values.reserve(s.initial_values.size() + k);
    for (std::size_t t = 0; t < k; ++t) {
      const ActivationInitialValues& v =
          sink.initial_values[t].expect_activation("expected initial value to be an activation");
      s.initial_values.push_back(v.slice(o, o + m));
    }
    o += m;
  }
}

}  // namespace detail

}  // namespace quarn2_compiler_core::gir::data_sources
