// What the compute-instruction generators of the node kinds share.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/instr_gen/compute.h"

namespace quarn2_compiler_core::gir::instr_gen::compute {

template <class M, class K>
const typename M::mapped_type* find_entry(const M& map, const K& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

inline std::size_t total_len(const std::vector<SizedRead>& reads) {
  std::size_t n = 0;
  for (const auto& r : reads) n += r.len;
  return n;
}

// Where a weight placed on core `core` starts.
hw::instr::instr_gen_helpers::WeightAddr placed_weight(ComputeContext& ctx, std::size_t core, GirWeightId weight);

// The node's entry of the accumulator allocation: what it starts from and
// its group's first row.
const std::pair<std::optional<accumulators::AccumWithType>, std::size_t>& node_accumulator(ComputeContext& ctx,
                                                                                         Id id);

// The accumulator rows an accumulation starting from `with` reads.
std::optional<hw::instr::instr_gen_helpers::AccumulateFrom> accumulate_from(
    const std::optional<accumulators::AccumWithType>& with);

// `instr` cut into one piece per read, in order, each piece taking its
// read's length off the front and the read as its input.
std::vector<ComputeInstr> pieces_per_read(ComputeInstr instr, std::vector<SizedRead> reads);

// The only input of a single-input node; stops with `message` otherwise.
std::vector<SizedRead> single_input(Reads reads, std::string_view message = "Expected exactly 1 input");

}  // namespace quarn2_compiler_core::gir::instr_gen::compute
