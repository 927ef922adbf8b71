/*
 * Appends a sub-program to this program, mapping each sub core onto a combined core chosen by the
 * caller. Tensor descriptor tables are merged so that the two programs share space, and weight
 * blocks, bias accumulator groups, activation-function tables and clamp settings already present
 * bit for bit are reused rather than copied; cell-state addresses of the sub-program move past
 * those of the combined core. The plan_* steps run in order on a copy of the sub-program,
 * rewriting its addresses and indices and collecting the combined program's new tables in a Plan,
 * and any of them can fail. Once all of them have succeeded, the Plan is moved into this program,
 * its own ids and accumulator addresses are rewritten, and the sub-program's instructions, setup,
 * data and model metadata are appended, compute models sorted first.
 */
#include "quarn2_compiler_core/program/combining/combining.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/stop.h"
#include "quarn2_compiler_core/program/lints/lints.h"
#include "quarn2_compiler_core/program/program.h"

namespace quarn2_compiler_core::program::combining {

using hw::core::AccumBlock;
using hw::core::ClampConfig;
using hw::core::TensorDescriptor;
using hw::core::WeightBlock;
using hw::core::WeightBlockType;
using hw::instr::CoreInstr;
using hw::instr::Location;
using hw::instr::WriteFrom;
using MxV = hw::instr::compute_op::MxV;

// Kinds that carry counts print them; the others are fixed texts.
std::string AllocationError::display() const {
  switch (kind) {
    case Kind::CombiningTensorsError: return "Tensor RAM depth exceeded in combining\n";
    case Kind::InsufficientTensorDescriptors:
      return fmt::format("InsufficientTensorDescriptors {{ max_tensor_descriptors: {}, required_tensor_descriptors: {} }}",
                         max_tensor_descriptors, required_tensor_descriptors);
    case Kind::CombiningWeightsError: return "Weight RAM depth exceeded in combining\n";
    case Kind::AccumulatorOverflowError: return fmt::format("Insufficient accumulator space: {} / {}\n", required, limit);
    case Kind::CombiningCellStateError: return "Cell State RAM depth exceeded in combining\n";
    case Kind::CombiningPafError: return "Activation function count exceeded in combining\n";
  }
  // Reached only for a value outside the listed kinds.
  return {};
}

namespace {

// The first address past every descriptor, where an appended one can start; an empty table gives
// 0. For entries at 0 of size 4 and at 4 of size 2 it is 6.
std::size_t table_end(const DescriptorTable& t) {
  std::size_t end = 0;
  for (const auto& [id, d] : t) end = std::max<std::size_t>(end, std::size_t{d.start} + d.size);
  return end;
}

// Only entries whose kind equals mark, smallest first; the stable sort keeps the map's id order
// among equal sizes, so the pairing below does not depend on the sort.
DescriptorList with_mark_by_size(const DescriptorList& list, std::uint8_t mark) {
  DescriptorList out;
  for (const auto& e : list)
    if (e.second.kind == mark) out.push_back(e);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second.size < b.second.size; });
  return out;
}

// Starts and sizes are held in 16 bits; a table beyond that fails the depth
// check before it is used.
std::uint16_t narrow(std::size_t v) { return static_cast<std::uint16_t>(v); }

// The error travels as the report's payload, so callers can read its kind and counts.
base::Result<void> fail(AllocationError e) { return std::unexpected(base::Report::with_payload(e)); }
base::Result<void> fail(AllocationError::Kind k) { return fail(AllocationError{.kind = k}); }

}  // namespace

// Pairs the descriptors of kind mark of both lists, smallest with smallest, each pair getting one
// new descriptor as large as the larger of the two, laid out after the table's current end. The
// two returned maps send each old id to the new id it now shares.
std::pair<IdMap, IdMap> share_tensor_descriptors(DescriptorTable& merged, const DescriptorList& first,
                                                 const DescriptorList& second, std::uint8_t mark) {
  const DescriptorList a = with_mark_by_size(first, mark);
  const DescriptorList b = with_mark_by_size(second, mark);
  // The shorter list is padded at its front, so the largest descriptors of
  // both end up side by side.
  const std::size_t n = std::max(a.size(), b.size());
  const std::size_t pad_a = n - a.size(), pad_b = n - b.size();
  // New ids continue from the table's size, which assumes its ids run 0 to size-1, as every table
  // built in this file does.
  std::size_t next_id = merged.size();
  std::size_t next_start = table_end(merged);
  std::pair<IdMap, IdMap> maps;
  for (std::size_t i = 0; i < n; ++i) {
    const auto* ea = i >= pad_a ? &a[i - pad_a] : nullptr;
    const auto* eb = i >= pad_b ? &b[i - pad_b] : nullptr;
    // For sizes {2, 5} against {3}: n = 2 and the second list is padded by one, so step 0 holds
    // only the 2 and step 1 pairs 5 with 3 in a descriptor of size 5.
    const std::size_t size = std::max<std::size_t>(ea ? ea->second.size : 0, eb ? eb->second.size : 0);
    merged[next_id] = TensorDescriptor{narrow(next_start), narrow(size), mark};
    if (ea) maps.first[ea->first] = next_id;
    if (eb) maps.second[eb->first] = next_id;
    ++next_id;
    next_start += size;
  }
  return maps;
}

// Descriptors of mark 1 are shared first and so sit lowest, then those of mark 0; a descriptor of
// any other kind is left for add_unshared, which gives it a space of its own.
CombinedDescriptors combine_program_tensor_descriptors(const DescriptorTable& first, const DescriptorTable& second) {
  const DescriptorList a(first.begin(), first.end());
  const DescriptorList b(second.begin(), second.end());
  CombinedDescriptors out;
  for (const std::uint8_t mark : {std::uint8_t{1}, std::uint8_t{0}}) {
    auto [ma, mb] = share_tensor_descriptors(out.merged, a, b, mark);
    // Every id has one kind, so the maps of the two marks hold different keys and merge loses
    // nothing.
    out.first.merge(ma);
    out.second.merge(mb);
  }
  // Each leftover descriptor keeps its size and kind and goes after everything placed so far,
  // first's leftovers before second's.
  auto add_unshared = [&](const DescriptorList& list, IdMap& map) {
    std::size_t next_start = table_end(out.merged);
    for (const auto& [id, d] : list) {
      if (map.contains(id)) continue;
      const std::size_t new_id = out.merged.size();
      out.merged[new_id] = TensorDescriptor{narrow(next_start), d.size, d.kind};
      map[id] = new_id;
      next_start += d.size;
    }
  };
  add_unshared(a, out.first);
  add_unshared(b, out.second);
  return out;
}

// For a combined core that receives no sub core: ids renumbered from 0 in key order and
// descriptors laid end to end from 0. Ids {3: size 4, 7: size 2} become {0 at 0, 1 at 4}.
std::pair<IdMap, DescriptorTable> repack_tensor_descriptors(const DescriptorTable& table) {
  std::pair<IdMap, DescriptorTable> out;
  std::size_t start = 0;
  for (const auto& [id, d] : table) {
    const std::size_t new_id = out.second.size();
    out.second[new_id] = TensorDescriptor{narrow(start), d.size, d.kind};
    out.first[id] = new_id;
    start += d.size;
  }
  return out;
}

// Compares shape and then the exact bit patterns of the floats, so +0 and -0 differ and two NaNs
// with the same bits are equal.
bool bit_eq(const WeightBlock<float>& a, const WeightBlock<float>& b) {
  if (a.shape() != b.shape()) return false;
  const auto da = a.get().data(), db = b.get().data();
  return da.size() == db.size() && (da.empty() || std::memcmp(da.data(), db.data(), da.size() * sizeof(float)) == 0);
}

// Blocks of different formats never compare equal; an E4M3 entry compares both of its blocks.
bool bit_eq(const WeightBlockType<float>& a, const WeightBlockType<float>& b) {
  if (const auto* x = a.bf16()) {
    const auto* y = b.bf16();
    return y && bit_eq(x->block, y->block);
  }
  const auto* x = a.e4m3();
  const auto* y = b.e4m3();
  return y && bit_eq(x->first, y->first) && bit_eq(x->second, y->second);
}

// Hashes the same bits bit_eq compares, seeded by format, so blocks that compare equal always hash
// alike; shape is left out and only adds collisions.
std::size_t bit_hash(const WeightBlockType<float>& w) {
  std::uint64_t h = w.bf16() ? 0x9E3779B97F4A7C15ull : 0xC2B2AE3D27D4EB4Full;
  auto mix = [&](const WeightBlock<float>& b) {
    for (const float f : b.get().data()) {
      h ^= std::bit_cast<std::uint32_t>(f);
      h *= 0x100000001B3ull;
      h ^= h >> 29;
    }
  };
  if (const auto* x = w.bf16()) {
    mix(x->block);
  } else {
    mix(w.e4m3()->first);
    mix(w.e4m3()->second);
  }
  return static_cast<std::size_t>(h);
}

namespace {

// Keys point into a block vector, so the index groups the addresses of identical blocks without
// copying them; those blocks must not change or move while the index is used.
struct BitEqKey {
  const WeightBlockType<float>* w;
  bool operator==(const BitEqKey& o) const { return bit_eq(*w, *o.w); }
};
struct BitEqHash {
  std::size_t operator()(const BitEqKey& k) const { return bit_hash(*k.w); }
};

using Prog = Program<>;
using Phase = PhaseInstructions<>;

template <class F>
void for_each_phase(Prog& p, F&& f) {
  f(p.setup);
  for (auto& phase : p.model_instructions) f(phase);
}

template <class F>
void for_each_mxv(Prog& p, std::size_t core, F&& f) {
  for (CoreInstr<TensorIndex>& instr : p.core_instrs_mut(core))
    if (auto* m = instr.compute_op.get_if<MxV>()) f(*m, instr.len);
}

// Matrix-vector operations that read weights (an identity pass reads none).
template <class F>
void for_each_weight_read(Prog& p, std::size_t core, F&& f) {
  for_each_mxv(p, core, [&](MxV& m, std::size_t len) {
    if (!m.identity) f(m, len);
  });
}

// Weight-store entries a product of `len` blocks reads: an E4M3 entry holds
// two blocks, so in fp8 mode the address advances every second block (after
// the second half of an entry).
std::size_t weight_entries(const MxV& m, std::size_t len) {
  // Not advancing reads one entry; bf16 reads len. In fp8 mode len 5 reads 3 entries from either
  // half; len 4 reads 2 starting on a first half and 3 starting on a second half (fp8_odd).
  if (!m.incr_weight_addr) return 1;
  if (!m.fp8_mode) return len;
  return (len + (m.fp8_odd ? 1 : 0) + 1) / 2;
}

// The first cell-state address past every LSTM product of the core: an incrementing product uses
// len addresses from its start, any other one. An empty core gives 0.
std::size_t cell_state_space(Prog& p, std::size_t core) {
  std::size_t space = 0;
  for_each_mxv(p, core, [&](MxV& m, std::size_t len) {
    if (m.lstm_inst) space = std::max(space, m.lstm_inst->cell_state_addr + (m.lstm_inst->incr_cell_state ? len : 1));
  });
  return space;
}

template <class K, class V>
const V& entry(const std::map<K, V>& m, const K& k) {
  const auto it = m.find(k);
  if (it == m.end()) base::stop("no entry found for key");
  return it->second;
}

// Everything an append decides before it changes the combined program.
struct Plan {
  // combined_ids is indexed by combined core, sub_ids by sub core; a combined core with no sub
  // core gets an empty map in sub_ids' sense and a repacked one in combined_ids.
  std::vector<IdMap> combined_ids, sub_ids;  // per combined core, per sub-program core
  IdMap combined_output_ids, sub_output_ids;
  std::vector<DescriptorTable> tables;  // new table per combined core
  DescriptorTable output_table;
  std::vector<std::vector<WeightBlockType<float>>> added_weights;  // per sub-program core
  std::vector<std::optional<std::vector<AccumBlock>>> accum_blocks;  // per combined core
  std::vector<std::optional<AccumLayout>> layouts;                    // per combined core
  std::vector<std::vector<hw::paf::PafConfigEntry>> added_pafs;       // per combined core
  std::vector<std::vector<ClampConfig>> clamps;                       // per combined core
};

// Gives every combined core its new descriptor table: repacked when no sub core maps to it, merged
// with that sub core's table otherwise, and the output core's tables are merged too. Each merged
// table is checked against tensor RAM depth and the descriptor count; a lint failure for too many
// descriptors keeps its counts, any other becomes CombiningTensorsError.
base::Result<void> plan_descriptors(const Prog& comb, const Prog& sub, const std::vector<std::size_t>& core_map,
                                    Plan& plan) {
  const auto& hw = comb.hw_config();
  auto check = [&](const DescriptorTable& t) -> base::Result<void> {
    const auto r = check_tensor_descriptors(hw.tensor_ram_depth, hw.addressable_tensor_descriptors(), t);
    if (r) return {};
    using LintError = gir::allocation::AllocationError;
    if (const auto* e = std::get_if<LintError::InsufficientTensorDescriptors>(&r.error().variant()))
      return fail(AllocationError{.kind = AllocationError::Kind::InsufficientTensorDescriptors,
                                  .max_tensor_descriptors = e->max_tensor_descriptors,
                                  .required_tensor_descriptors = e->required_tensor_descriptors});
    return fail(AllocationError::Kind::CombiningTensorsError);
  };
  const std::size_t n = comb.cores.size();
  plan.combined_ids.resize(n);
  plan.tables.resize(n);
  plan.sub_ids.resize(sub.cores.size());
  for (std::size_t c = 0; c < n; ++c) {
    // core_map[k] is the combined core of sub core k, so c's position in core_map is its sub core;
    // duplicates were refused before planning, so there is at most one.
    const auto k = std::find(core_map.begin(), core_map.end(), c);
    if (k == core_map.end()) {
      std::tie(plan.combined_ids[c], plan.tables[c]) = repack_tensor_descriptors(comb.cores[c].tensor_descriptors);
      continue;
    }
    const std::size_t sk = static_cast<std::size_t>(k - core_map.begin());
    auto merged = combine_program_tensor_descriptors(comb.cores[c].tensor_descriptors,
                                                     base::at(sub.cores, sk).tensor_descriptors);
    QTRY(check(merged.merged));
    plan.combined_ids[c] = std::move(merged.first);
    plan.sub_ids[sk] = std::move(merged.second);
    plan.tables[c] = std::move(merged.merged);
  }
  auto merged = combine_program_tensor_descriptors(comb.output_core_tensor_descriptors,
                                                   sub.output_core_tensor_descriptors);
  QTRY(check(merged.merged));
  plan.combined_output_ids = std::move(merged.first);
  plan.sub_output_ids = std::move(merged.second);
  plan.output_table = std::move(merged.merged);
  return {};
}

// For each sub core, every run of weight entries its products read is either found bit for bit at
// consecutive addresses of the combined core or appended after the combined blocks. The copy's
// weight reads and run-time weight writes are then moved to the chosen addresses, and the appended
// blocks wait in plan.added_weights.
base::Result<void> plan_weights(const Prog& comb, Prog& sub, const std::vector<std::size_t>& core_map, Plan& plan) {
  plan.added_weights.resize(sub.cores.size());
  for (std::size_t k = 0; k < sub.cores.size(); ++k) {
    const std::size_t c = core_map[k];
    const auto& comb_blocks = comb.cores[c].weight_blocks;
    const auto& sub_blocks = sub.cores[k].weight_blocks;
    const auto d_comb = comb.dynamic_weight_addresses(c);
    const auto d_sub = sub.dynamic_weight_addresses(k);
    std::unordered_map<BitEqKey, std::vector<std::size_t>, BitEqHash> index;
    // Addresses are pushed in increasing order, so each list stays sorted for the binary_search in
    // holds.
    for (std::size_t a = 0; a < comb_blocks.size(); ++a) index[BitEqKey{&comb_blocks[a]}].push_back(a);
    auto holds = [&](std::size_t s, std::size_t sub_addr) {
      const auto it = index.find(BitEqKey{&base::at(sub_blocks, sub_addr)});
      return it != index.end() && std::binary_search(it->second.begin(), it->second.end(), s);
    };
    // Runs are visited by start address, so fresh placements do not depend
    // on hashing.
    std::map<std::size_t, std::size_t> runs;
    for_each_weight_read(sub, k, [&](MxV& m, std::size_t len) {
      // Products starting at the same address share one run, sized for the one that reads most
      // entries.
      std::size_t& r = runs[m.weight_addr];
      r = std::max(r, weight_entries(m, len));
    });
    std::map<std::size_t, std::size_t> address_map;
    std::size_t next_free = comb_blocks.size();
    for (const auto& [a, r] : runs) {
      bool dynamic = false;
      // A run touching any address written at run time is never shared, since its contents can
      // change.
      for (std::size_t j = 0; j < r; ++j) dynamic = dynamic || d_sub.contains(a + j);
      std::optional<std::size_t> found;
      if (!dynamic) {
        const auto it = index.find(BitEqKey{&base::at(sub_blocks, a)});
        if (it != index.end())
          for (const std::size_t s : it->second) {
            bool ok = true;
            // Entry 0 already matched through the index; a candidate start s is taken only if none
            // of s to s+r-1 is dynamic in the combined core and each later block matches too. Run
            // 10 of length 3 fits at 4 only if combined blocks 4 to 6 equal sub blocks 10 to 12.
            for (std::size_t j = 0; j < r && ok; ++j) ok = !d_comb.contains(s + j) && (j == 0 || holds(s + j, a + j));
            if (ok) {
              found = s;
              break;
            }
          }
      }
      if (found) {
        address_map[a] = *found;
        continue;
      }
      // Each run is placed on its own, so runs that overlap in the sub-program get separate copies
      // of their shared blocks.
      address_map[a] = next_free;
      for (std::size_t j = 0; j < r; ++j) plan.added_weights[k].push_back(base::at(sub_blocks, a + j));
      next_free += r;
    }
    // next_free counts the combined blocks plus every appended one, so a single check after the
    // loop covers them all.
    if (next_free > comb.hw_config().weight_store_depth) return fail(AllocationError::Kind::CombiningWeightsError);
    // Every weight read starts a run, so each address has an entry in address_map.
    for_each_weight_read(sub, k, [&](MxV& m, std::size_t) { m.weight_addr = entry(address_map, std::size_t{m.weight_addr}); });
    // Writes that fill weights at run time follow the run they fill: such a
    // run holds a dynamic address, so it was placed fresh, in one piece.
    for_each_phase(sub, [&](Phase& phase) {
      for (auto& w : base::at(phase.write_instrs, k)) {
        if (!w.write_weights) continue;
        // upper_bound and one step back find the run starting at or before the write; a write past
        // that run's end, or before the first run, keeps its address. With runs {0: 4, 8: 2}, a
        // write to 9 goes to address_map[8] + 1.
        auto run = runs.upper_bound(w.weight_addr);
        if (run == runs.begin()) continue;
        --run;
        if (w.weight_addr < run->first + run->second)
          w.weight_addr = entry(address_map, run->first) + (w.weight_addr - run->first);
      }
    });
  }
  return {};
}

// Bias groups of a core: start address -> length, each group read through
// `accumulate_with` below the bias space.
std::map<std::size_t, std::size_t> bias_groups(const Prog& p, std::size_t core, std::size_t bias_space) {
  std::map<std::size_t, std::size_t> groups;
  for (const auto& phase : p.model_instructions) {
    std::map<std::size_t, std::size_t> in_phase;
    for (const auto& instr : base::at(phase.core_instrs, core)) {
      const auto* m = instr.compute_op.get_if<MxV>();
      if (!m || !m->accumulate_with || *m->accumulate_with >= bias_space) continue;
      const std::size_t a = *m->accumulate_with;
      const std::size_t len = m->incr_accumulate_with ? std::size_t{instr.len} : 1;
      if (a + len > bias_space) base::stop("bias accumulate_with address cannot increment past the bias space");
      std::size_t& r = in_phase[a];
      r = std::max(r, len);
    }
    for (const auto& [a, r] : in_phase) {
      const auto [it, fresh] = groups.emplace(a, r);
      if (!fresh && it->second != r)
        base::stop("assertion failed: existing_bias_size.is_none() || existing_bias_size == Some(bias_size)");
    }
  }
  return groups;
}

// Lays out each combined core that receives a sub core as: the combined bias blocks, then the sub
// bias groups not found among them, then the combined non-ephemeral blocks, then the sub ones.
// Address moves, the sub instructions' rewriting and the space check go through AccumLayout.
base::Result<void> plan_accumulators(const Prog& comb, Prog& sub, const std::vector<std::size_t>& core_map,
                                     Plan& plan) {
  plan.accum_blocks.resize(comb.cores.size());
  plan.layouts.resize(comb.cores.size());
  for (std::size_t k = 0; k < sub.cores.size(); ++k) {
    const std::size_t c = core_map[k];
    const auto& comb_blocks = comb.cores[c].accum_blocks;
    const auto& sub_blocks = sub.cores[k].accum_blocks;
    AccumLayout l;
    l.bc = comb.bias_accumulator_address_space(c);
    l.bs = sub.bias_accumulator_address_space(k);
    std::vector<AccumBlock> blocks;
    for (std::size_t i = 0; i < l.bc; ++i) blocks.push_back(base::at(comb_blocks, i));
    std::map<std::size_t, std::size_t> bias_map;
    // Groups are visited by start address, so placements do not depend on
    // hashing.
    for (const auto& [a, r] : bias_groups(sub, k, l.bs)) {
      std::optional<std::size_t> found;
      // A group of length 0 maps to 0 when there is bias space; otherwise the first start whose r
      // consecutive blocks equal the group is taken.
      if (l.bc > 0 && r == 0) found = 0;
      for (std::size_t s = 0; l.bc > 0 && r > 0 && !found && s + r <= l.bc; ++s) {
        bool same = true;
        for (std::size_t j = 0; j < r && same; ++j) same = base::at(comb_blocks, s + j) == base::at(sub_blocks, a + j);
        if (same) found = s;
      }
      if (found) {
        bias_map[a] = *found;
        continue;
      }
      // A group not found is appended after the combined bias blocks and any groups appended
      // before it.
      bias_map[a] = blocks.size();
      for (std::size_t j = 0; j < r; ++j) blocks.push_back(base::at(sub_blocks, a + j));
    }
    l.new_bias = blocks.size();
    l.nc = comb.non_ephemeral_accumulator_address_space(c);
    l.ns = sub.non_ephemeral_accumulator_address_space(k);
    const std::size_t required =
        l.required(comb.ephemeral_accumulator_address_space(c), sub.ephemeral_accumulator_address_space(k));
    const std::size_t depth = comb.hw_config().accum_store_depth;
    // Checked before the non-bias blocks are copied, so a failing core costs no further work.
    if (depth < required)
      return fail(AllocationError{.kind = AllocationError::Kind::AccumulatorOverflowError, .limit = depth,
                                  .required = required});
    for (std::size_t i = l.bc; i < l.nc; ++i) blocks.push_back(base::at(comb_blocks, i));
    for (std::size_t i = l.bs; i < l.ns; ++i) blocks.push_back(base::at(sub_blocks, i));
    // Addresses below the sub bias space go through bias_map, whose keys are the group starts; the
    // rest move as the layout places the sub program's non-bias blocks.
    auto move = [&](std::size_t x) { return x < l.bs ? entry(bias_map, x) : l.sub_address(x); };
    for_each_mxv(sub, k, [&](MxV& m, std::size_t) {
      if (m.accumulate_with) m.accumulate_with = move(*m.accumulate_with);
      if (m.accumulate_into) m.accumulate_into = move(*m.accumulate_into);
    });
    plan.accum_blocks[c] = std::move(blocks);
    plan.layouts[c] = l;
  }
  return {};
}

// Cell states: the sub core's LSTM addresses move up past the combined core's space, e.g. a
// combined space of 6 and a sub space of 4 shift sub addresses by 6 and need a depth of at least
// 10. Activation-function tables: each sub table reuses an equal one the combined core holds or
// gets the next free index, and the copy's Paf operations are renumbered.
base::Result<void> plan_cell_states_and_pafs(Prog& comb, Prog& sub, const std::vector<std::size_t>& core_map,
                                             Plan& plan) {
  const auto& hw = comb.hw_config();
  for (std::size_t k = 0; k < sub.cores.size(); ++k) {
    const std::size_t c = core_map[k];
    const std::size_t s_sub = cell_state_space(sub, k);
    const std::size_t s_comb = cell_state_space(comb, c);
    if (s_sub + s_comb > hw.cell_state_depth) return fail(AllocationError::Kind::CombiningCellStateError);
    for_each_mxv(sub, k, [&](MxV& m, std::size_t) {
      if (m.lstm_inst) m.lstm_inst->cell_state_addr += s_comb;
    });
  }
  plan.added_pafs.resize(comb.cores.size());
  for (std::size_t k = 0; k < sub.cores.size(); ++k) {
    const std::size_t c = core_map[k];
    const auto& held = comb.cores[c].paf_configs;
    std::vector<std::uint32_t> index_map;
    for (const auto& t : sub.cores[k].paf_configs) {
      const auto same = std::find_if(held.begin(), held.end(),
                                     [&](const auto& h) { return hw::paf::same_table(h.get(), t.get()); });
      if (same != held.end()) {
        index_map.push_back(static_cast<std::uint32_t>(same - held.begin()));
        continue;
      }
      // Indices of new tables follow the held ones and the tables already added for this core, in
      // the order they are appended later.
      const std::size_t index = held.size() + plan.added_pafs[c].size();
      if (index >= hw.num_paf) return fail(AllocationError::Kind::CombiningPafError);
      index_map.push_back(static_cast<std::uint32_t>(index));
      plan.added_pafs[c].push_back(t);
    }
    for (CoreInstr<TensorIndex>& instr : sub.core_instrs_mut(k))
      if (auto* pw = instr.compute_op.get_if<hw::instr::compute_op::Pointwise<TensorIndex>>())
        if (pw->op.kind() == hw::instr::PointwiseOp::Kind::Paf)
          pw->op = hw::instr::PointwiseOp::Paf(base::at(index_map, pw->op.paf_index()));
  }
  return {};
}

// Clamp settings are merged into copies of the combined tables, so a table
// that would overflow leaves the combined program as it was.
base::Result<void> plan_clamps(const Prog& comb, Prog& sub, const std::vector<std::size_t>& core_map, Plan& plan) {
  // Copied for every combined core, so the apply step can move a table back into each one,
  // including cores no sub core maps to.
  for (const auto& core : comb.cores) plan.clamps.push_back(core.clamps);
  const std::size_t depth = comb.hw_config().clamp_store_depth;
  for (std::size_t k = 0; k < sub.cores.size(); ++k) {
    const std::size_t c = core_map[k];
    const std::vector<ClampConfig> own = sub.cores[k].clamps;
    auto& table = plan.clamps[c];
    for (CoreInstr<TensorIndex>& instr : sub.core_instrs_mut(k)) {
      const ClampConfig& setting = base::at(own, instr.clamp);
      std::optional<std::size_t> pos = find_clamp(table, setting);
      if (!pos) {
        if (table.size() >= depth) return base::errorf("adding clamp would exceed clamp store depth on core {}", c);
        table.push_back(setting);
        pos = table.size() - 1;
      }
      instr.clamp = *pos;
    }
  }
  return {};
}

// Ids with no entry in their core's map keep their value; output-core instructions use the output
// map.
void map_ids(Phase& phase, const std::vector<IdMap>& per_core, const IdMap& output) {
  auto via = [](const IdMap& m) {
    return [&m](TensorIndex id) {
      const auto it = m.find(id);
      return it == m.end() ? id : it->second;
    };
  };
  // per_core is looked up by the phase's own core index, so sub phases must be mapped while still
  // indexed by sub core, before regroup.
  for (std::size_t k = 0; k < phase.core_instrs.size(); ++k) {
    auto f = via(base::at(per_core, k));
    for (auto& instr : phase.core_instrs[k]) instr = hw::instr::map_tensor_id(std::move(instr), f);
  }
  for (std::size_t k = 0; k < phase.write_instrs.size(); ++k) {
    auto f = via(base::at(per_core, k));
    for (auto& instr : phase.write_instrs[k]) instr = hw::instr::map_tensor_id(std::move(instr), f);
  }
  auto f = via(output);
  for (auto& instr : phase.output_instrs) instr = hw::instr::map_tensor_id(std::move(instr), f);
  for (auto& instr : phase.output_write_instrs) instr = hw::instr::map_tensor_id(std::move(instr), f);
}

// A destination on a compute core moves to its combined core; other locations stay.
Location remap(const Location& l, const std::vector<std::size_t>& core_map) {
  return l.core() ? Location::compute(base::at(core_map, *l.core())) : l;
}
WriteFrom remap(const WriteFrom& w, const std::vector<std::size_t>& core_map) {
  return w.core() ? WriteFrom::compute(base::at(core_map, *w.core())) : w;
}

// Only the core numbers inside instructions change here; the lists stay indexed by sub core until
// regroup moves them.
void remap_cores(Prog& sub, const std::vector<std::size_t>& core_map) {
  for (std::size_t k = 0; k < sub.cores.size(); ++k) {
    for_each_phase(sub, [&](Phase& phase) {
      for (auto& instr : base::at(phase.core_instrs, k))
        for (auto& d : instr.destinations) d = remap(d, core_map);
    });
    for_each_phase(sub, [&](Phase& phase) {
      for (auto& w : base::at(phase.write_instrs, k)) w.from = remap(w.from, core_map);
    });
  }
  for_each_phase(sub, [&](Phase& phase) {
    for (auto& instr : phase.input_instrs)
      for (auto& d : instr.destinations) d = remap(d, core_map);
    for (auto& w : phase.output_write_instrs) w.from = remap(w.from, core_map);
  });
}

// List k lands at combined core core_map[k], every other core gets an empty list; a core that
// would receive two lists stops the compile.
template <class L>
std::vector<L> regroup(std::vector<L>&& lists, const std::vector<std::size_t>& core_map, std::size_t n) {
  std::vector<L> out(n);
  for (std::size_t k = 0; k < lists.size(); ++k) {
    L& target = base::at(out, base::at(core_map, k));
    base::check(target.empty(), "assertion failed: new_compute_core_map[core_id].is_empty()");
    target = std::move(lists[k]);
  }
  return out;
}

// from's lists must already be indexed by combined core, since they are read by into's core
// indices.
void merge_setup(Phase& into, Phase&& from) {
  std::ranges::move(from.io_instrs, std::back_inserter(into.io_instrs));
  for (std::size_t c = 0; c < into.core_instrs.size(); ++c)
    std::ranges::move(base::at(from.core_instrs, c), std::back_inserter(into.core_instrs[c]));
  // The sub-program's marker, among its input-core instructions, replaces
  // this one.
  const auto marker = std::ranges::find_if(into.input_instrs, [](const auto& i) { return i.setup_done; });
  // After removal, the only marker left arrives with the sub-program's input instructions appended
  // below.
  if (marker == into.input_instrs.end()) base::stop("program should have a setup done instruction");
  into.input_instrs.erase(marker);
  for (std::size_t c = 0; c < into.write_instrs.size(); ++c)
    std::ranges::move(base::at(from.write_instrs, c), std::back_inserter(into.write_instrs[c]));
  std::ranges::move(from.input_instrs, std::back_inserter(into.input_instrs));
  std::ranges::move(from.output_instrs, std::back_inserter(into.output_instrs));
  std::ranges::move(from.output_write_instrs, std::back_inserter(into.output_write_instrs));
}

}  // namespace
}  // namespace quarn2_compiler_core::program::combining

namespace quarn2_compiler_core::program {

// Checks the call, plans every change against a copy of the sub-program, then applies the plan; an
// error returned before the apply step leaves this program as it was.
template <>
base::Result<void> Program<>::append_program_mut(const std::vector<std::size_t>& core_map,
                                                 const Program& sub_program) {
  using namespace combining;
  // Checks of the call.
  if (metadata.version != sub_program.metadata.version)
    return base::errorf("Program version mismatch: got {} and {}", metadata.version.debug(),
                        sub_program.metadata.version.debug());
  QTRY(base::context(
      sub_program.hw_config().is_compatible(sub_program.metadata.program_properties, hw_config()),
      "when combining programs"));
  if (core_map.size() != sub_program.hw_config().num_cores)
    return base::error("sub_program_core_to_combined_program_core should specify all core mappings for the sub-program");
  // A set smaller than the list means some combined core was named twice.
  if (std::unordered_set<std::size_t>(core_map.begin(), core_map.end()).size() != core_map.size())
    return base::error("sub_program_core_to_combined_program_core should not contain duplicate core mappings");
  for (const std::size_t c : core_map)
    if (c >= cores.size()) return base::errorf("Core id {} out of range for combined program with {} cores", c, cores.size());

  // Every decision on a copy of the sub-program; this program is only read
  // until all of them have succeeded.
  Program sub = sub_program;
  Plan plan;
  QTRY(plan_descriptors(*this, sub, core_map, plan));
  QTRY(plan_weights(*this, sub, core_map, plan));
  QTRY(plan_accumulators(*this, sub, core_map, plan));
  QTRY(plan_cell_states_and_pafs(*this, sub, core_map, plan));
  QTRY(plan_clamps(*this, sub, core_map, plan));

  // From here on nothing fails.
  for (std::size_t c = 0; c < cores.size(); ++c) {
    cores[c].clamps = std::move(plan.clamps[c]);
    if (!plan.accum_blocks[c]) continue;
    cores[c].accum_blocks = std::move(*plan.accum_blocks[c]);
    const AccumLayout& l = *plan.layouts[c];
    for (auto& instr : core_instrs_mut(c))
      if (auto* m = instr.get().compute_op.template get_if<hw::instr::compute_op::MxV>()) {
        if (m->accumulate_with) m->accumulate_with = l.combined_address(*m->accumulate_with);
        if (m->accumulate_into) m->accumulate_into = l.combined_address(*m->accumulate_into);
      }
  }
  // Sub phases are mapped before regroup, while sub_ids and their lists share sub core indices;
  // this program's phases are mapped before the sub phases join them, so each map reaches only its
  // own program.
  for_each_phase(sub, [&](Phase& phase) { map_ids(phase, plan.sub_ids, plan.sub_output_ids); });
  for_each_phase(*this, [&](Phase& phase) { map_ids(phase, plan.combined_ids, plan.combined_output_ids); });
  output_core_tensor_descriptors = std::move(plan.output_table);
  for (std::size_t c = 0; c < cores.size(); ++c) cores[c].tensor_descriptors = std::move(plan.tables[c]);

  // Remap before regroup: remap_cores visits the lists by sub core index.
  remap_cores(sub, core_map);
  for_each_phase(sub, [&](Phase& phase) {
    phase.core_instrs = regroup(std::move(phase.core_instrs), core_map, cores.size());
    phase.write_instrs = regroup(std::move(phase.write_instrs), core_map, cores.size());
  });

  // Appended in planned order, so the blocks land at the addresses plan_weights gave them and the
  // tables at the indices the PAF planning gave them.
  for (std::size_t k = 0; k < sub.cores.size(); ++k) {
    auto& core = cores[core_map[k]];
    std::ranges::move(plan.added_weights[k], std::back_inserter(core.weight_blocks));
    std::ranges::move(plan.added_pafs[core_map[k]], std::back_inserter(core.paf_configs));
  }
  std::ranges::move(sub.model_instructions, std::back_inserter(model_instructions));
  merge_setup(setup, std::move(sub.setup));
  std::ranges::move(sub.initial_data, std::back_inserter(initial_data));
  // The sub-program's reset-model indices shift by the models already present: with 3 models here,
  // an index of 1 becomes 4.
  const std::size_t before = metadata.models_metadata.size();
  for (auto& m : sub.metadata.models_metadata) {
    if (auto* compute = std::get_if<ModelType::Compute>(&m.model_type.kind))
      if (compute->state_reset_model_model_index) *compute->state_reset_model_model_index += before;
    metadata.models_metadata.push_back(std::move(m));
  }
  sort_compute_models_first();
  return {};
}

// Bubble-sorts compute models ahead of the rest, swapping each model's instructions with it and
// mending any reset-model index that points at either swapped position. Only adjacent out-of-order
// pairs swap, so compute models keep their relative order, as do the others; e.g. [reset, compute]
// becomes [compute, reset] and the compute model's reset index turns from 0 to 1.
template <>
void Program<>::sort_compute_models_first() {
  auto& models = metadata.models_metadata;
  auto swap_indexes = [&](std::size_t i) {
    for (auto& m : models)
      if (auto* c = std::get_if<ModelType::Compute>(&m.model_type.kind))
        if (auto& r = c->state_reset_model_model_index) {
          if (*r == i) *r = i + 1;
          else if (*r == i + 1) *r = i;
        }
  };
  for (bool swapped = true; swapped;) {
    swapped = false;
    for (std::size_t i = 0; i + 1 < models.size(); ++i)
      if (!models[i].model_type.is_compute() && models[i + 1].model_type.is_compute()) {
        std::swap(models[i], models[i + 1]);
        std::swap(base::at(model_instructions, i), base::at(model_instructions, i + 1));
        swap_indexes(i);
        swapped = true;
      }
  }
  for (std::size_t i = 0; i + 1 < models.size(); ++i)
    if (!models[i].model_type.is_compute() && models[i + 1].model_type.is_compute())
      base::stop("internal compiler error: all compute models must come before all state reset models");
}

}  // namespace quarn2_compiler_core::program
