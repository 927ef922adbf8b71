/*
 * Rebuilds each compute core's constants and the output core's tensor descriptors from the
 * container's constant writes, and decodes the instruction units of the write unit.
 * unpack_constants hands each write to the first core whose address space holds its start, then to
 * the weight, bias, clamp, activation-table or descriptor region it hits. CoreState collects the
 * raw pieces, and finish turns them into clamp and table configurations once every write has been
 * seen. Order matters: a weight block changes format only while it is all zero, bias rows and
 * table slots must come in ascending order, and clamps and descriptors may be written only once.
 */
#include "quarn2_compiler_core/program/pack/unpack_constants.h"

#include <fmt/format.h>

#include <bit>
#include <optional>

#include "base/stop.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/e4m3.h"
#include "quarn2_compiler_core/program/pack/regions.h"

namespace quarn2_compiler_core::program::pack {

namespace {

using hw::core::WeightBlock;
using hw::core::WeightBlockType;
using memory_map::MMRegion;

// A weight block is 64 rows of 256 bytes (0x4000 = 64 × 256), so offset 0x4300 names block 1, row
// 67 % 64 = 3. Each accumulator row is 256 bytes.
constexpr std::uint64_t WEIGHT_ROW_SIZE_BYTES = 256;
constexpr std::uint64_t ACCUM_BLOCK_SIZE_BYTES = 256;
constexpr std::uint64_t WEIGHT_BLOCK_SIZE_BYTES = 0x4000;
constexpr std::size_t MAX_PAF_SLOTS = 8;

float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

std::vector<std::uint32_t> words_of(const WriteView& w) { return {w.words.begin(), w.words.end()}; }

struct CoreRegions {
  MMRegion all;  // every region below lies inside it
  MMRegion weights, bias, mins, maxes, descriptors;
  std::array<MMRegion, MAX_PAF_SLOTS> paf_configs, paf_luts;

  explicit CoreRegions(std::size_t c)
      : all(regions::QuarnMM::core_region(c)),
        weights(regions::weights(c)),
        bias(regions::bias(c)),
        mins(regions::clamp_mins(c)),
        maxes(regions::clamp_maxes(c)),
        descriptors(regions::tensor_descriptors(c)) {
    for (std::size_t p = 0; p < MAX_PAF_SLOTS; ++p) {
      paf_configs[p] = regions::paf_config(c, p);
      paf_luts[p] = regions::paf_lut(c, p);
    }
  }
};

// Whether a write of this accelerator starts inside the region.
bool starts_in(const MMRegion& region, const WriteView& w) {
  return w.accelerator_id == 0 && w.address >= region.start_address() && w.address < region.end_address();
}

// mins and maxes stay empty until their single write arrives, so finish can stop when one is
// missing and the dispatch can stop on a second write. The table lists hold raw words in slot
// order.
struct CoreState {
  Core core;
  std::optional<std::vector<std::uint32_t>> mins, maxes;
  std::vector<std::vector<std::uint32_t>> paf_configs, paf_luts;
};

// The values of every E4M3 code; the NaN codes have none.
const std::array<std::optional<float>, 256>& e4m3_values() {
  // The table is built once, on first use. A code whose to_f32 yields nothing stays empty, so
  // decode_weight_row stops on it.
  static const auto table = [] {
    std::array<std::optional<float>, 256> t;
    for (std::size_t code = 0; code < t.size(); ++code) {
      auto v = hw::vm::bit_accurate::e4m3::E4M3(static_cast<std::uint8_t>(code)).to_f32();
      if (v) t[code] = *v;
    }
    return t;
  }();
  return table;
}

// Row r of a block, written in place: the block is the core's own.
void set_row(hw::core::MutBlockValues<float> block, std::size_t r, std::span<const float> values) {
  // The values are copied into the flat data starting at r × cols, where cols is the second
  // dimension. A row index past the end or a row of the wrong length stops the load.
  const std::size_t rows = block.ndim() > 0 ? block.len(0) : 0;
  if (r >= rows) base::index_out_of_bounds(r, rows);
  const std::size_t cols = block.len(1);
  base::assert_eq(values.size(), cols, "weight row length");
  std::copy(values.begin(), values.end(), block.data_mut().begin() + static_cast<std::ptrdiff_t>(r * cols));
}

// The row's values, decoded into the two buffers (the second for E4M3
// rows only), which are reused from row to row.
bool decode_weight_row(std::span<const std::uint32_t> words, std::vector<float>& a, std::vector<float>& b) {
  if (words.empty()) base::index_out_of_bounds(0, 0);
  // Bit 31 of a word marks an E4M3 row, and every word of the row must agree.
  const bool fp8 = (words[0] >> 31) != 0;
  for (std::uint32_t word : words) base::assert_eq((word >> 31) != 0, fp8, "bit 31 of a weight row");
  a.resize(words.size());
  b.resize(fp8 ? words.size() : 0);
  // In a BF16 row, each word's low 16 bits become the top half of an f32 bit pattern, so 0x3F80
  // decodes to 1.0.
  if (!fp8) {
    for (std::size_t k = 0; k < words.size(); ++k) {
      std::uint32_t pattern = words[k] << 16;
      if ((words[k] & 0x7FFF) >= 0x7F81) pattern |= 1u << 22;
      a[k] = from_bits(pattern);
    }
    return false;
  }
  // An E4M3 word holds two codes: bits 8–15 go to the first buffer and bits 0–7 to the second.
  const auto& values = e4m3_values();
  for (std::size_t k = 0; k < words.size(); ++k) {
    const auto& hi = values[(words[k] >> 8) & 0xFF];
    const auto& lo = values[words[k] & 0xFF];
    if (!hi || !lo) base::stop("unpacking should succeed");
    a[k] = *hi;
    b[k] = *lo;
  }
  return true;
}

void weight_row(CoreState& s, const MMRegion& region, const WriteView& w, std::size_t block_size,
                std::vector<float>& a, std::vector<float>& b) {
  const std::uint64_t offset = w.address - region.start_address();
  base::check(offset % WEIGHT_ROW_SIZE_BYTES == 0, "assertion failed: offset.is_multiple_of(WEIGHT_ROW_SIZE_BYTES)");
  base::assert_eq(w.words.size(), block_size);
  const std::size_t i = offset / WEIGHT_BLOCK_SIZE_BYTES;
  const std::size_t r = (offset / WEIGHT_ROW_SIZE_BYTES) % 64;
  const bool fp8 = decode_weight_row(w.words, a, b);

  auto& blocks = s.core.weight_blocks;
  // Missing blocks up to i are created as zero BF16 blocks, so a gap in the writes leaves zero
  // BF16 blocks.
  while (blocks.size() <= i)
    blocks.push_back(
        WeightBlockType<float>::Bf16{WeightBlock<float>(nd::Array<float>::zeros({block_size, block_size}))});
  auto& entry = blocks[i];
  // A BF16 block takes BF16 rows in place. It takes an E4M3 row only while all its values are
  // zero, and then becomes a pair of zero blocks. A BF16 row aimed at an E4M3 block stops. E4M3
  // rows fill the same row of both blocks in the pair.
  if (auto* single = std::get_if<WeightBlockType<float>::Bf16>(&entry.block)) {
    if (!fp8) {
      set_row(single->block.make_mut(), r, a);
      return;
    }
    for (float v : single->block.get().data())
      if (!(v == 0.0f)) base::stop("Overwriting non-zero BF16 block with FP8 data");
    entry = WeightBlockType<float>::E4M3{WeightBlock<float>(nd::Array<float>::zeros({block_size, block_size})),
                                         WeightBlock<float>(nd::Array<float>::zeros({block_size, block_size}))};
  } else if (!fp8) {
    base::stop("Can't write BF16 row into FP8 block");
  }
  auto& pair = std::get<WeightBlockType<float>::E4M3>(entry.block);
  set_row(pair.first.make_mut(), r, a);
  set_row(pair.second.make_mut(), r, b);
}

// Each write is one row of f32 bit patterns that must form exactly one block. The row number must
// equal the count of blocks already held, so rows come as 0, 1, 2; a write at offset 512 while one
// block is held stops.
void accum_row(CoreState& s, const MMRegion& region, const WriteView& w, std::size_t block_size) {
  const std::uint64_t offset = w.address - region.start_address();
  base::check(offset % ACCUM_BLOCK_SIZE_BYTES == 0, "assertion failed: offset.is_multiple_of(ACCUM_BLOCK_SIZE_BYTES)");
  const std::size_t row = offset / ACCUM_BLOCK_SIZE_BYTES;
  base::assert_eq(w.words.size(), block_size);
  std::vector<float> values;
  values.reserve(w.words.size());
  for (std::uint32_t word : w.words) values.push_back(from_bits(word));
  auto blocks = hw::core::AccumBlock::split_and_pad(nd::Array<float>::vector(std::move(values)), block_size);
  base::assert_eq(blocks.size(), std::size_t{1});
  if (row != s.core.accum_blocks.size()) base::stop("accumulator initial values should be stored densely");
  s.core.accum_blocks.push_back(blocks.data()[0]);
}

void finish(CoreState& s) {
  // Both clamp sets are required. If their lengths differ, only the first min(mins, maxes) pairs
  // become clamps.
  if (!s.mins || !s.maxes) base::stop("No clamps unpacked");
  const std::size_t n = std::min(s.mins->size(), s.maxes->size());
  // A bound whose bits do not survive bf16_bits and widening back marks the clamp as needing f32
  // bounds.
  auto not_bf16 = [](float v) { return (std::uint32_t{bf16_bits(v)} << 16) != std::bit_cast<std::uint32_t>(v); };
  for (std::size_t i = 0; i < n; ++i) {
    hw::core::ClampConfig clamp;
    clamp.min = from_bits((*s.mins)[i]);
    clamp.max = from_bits((*s.maxes)[i]);
    clamp.f32_bounds = not_bf16(clamp.min) || not_bf16(clamp.max);
    s.core.clamps.push_back(clamp);
  }

  base::assert_eq(s.paf_configs.size(), s.paf_luts.size(), "activation table configurations and entries");
  for (std::size_t p = 0; p < s.paf_configs.size(); ++p) {
    const auto& config = s.paf_configs[p];
    std::vector<float> lut;
    for (std::uint32_t word : s.paf_luts[p]) lut.push_back(from_bits(word << 16));
    // The low byte of config word 0 is a signed exponent offset, so 0xFE gives -2. Words 1–2 set
    // the side below the table and words 3–4 the side above: a nonzero mode word means identity,
    // and a zero one means a constant whose bf16 bits are in the next word.
    const auto exp_offset = static_cast<std::int8_t>(static_cast<std::uint8_t>(base::at(config, 0) & 0xFF));
    auto side = [&](std::size_t mode_ix) {
      if (base::at(config, mode_ix) != 0) return hw::paf::PafSaturation::Identity();
      return hw::paf::PafSaturation::Const(from_bits(base::at(config, mode_ix + 1) << 16));
    };
    const auto below = side(1);
    const auto above = side(3);
    s.core.paf_configs.push_back(
        hw::paf::PafConfigEntry::owned(hw::paf::PafConfig::with_lut(below, above, std::move(lut), exp_offset)));
  }
}

// Any word wider than block_bits stops the load and names the value; otherwise the unit is
// returned unchanged.
Unit unit_blocks_checked(const Unit& unit, std::uint32_t block_bits) {
  for (std::uint32_t w : unit)
    if ((w >> block_bits) != 0) base::stopf("payload {} doesn't fit in {} bits", w, block_bits);
  return unit;
}

// The two checked words become 20-bit blocks, most significant first, and are decoded together as
// one write instruction.
WriteInstr unpack_write_unit(const Unit& unit) {
  const Unit u = unit_blocks_checked(unit, WRITE_BLOCK_BITS);
  return unpack_write_instr_blocks({bv::BV::from_value(u[0], 20), bv::BV::from_value(u[1], 20)});
}

}  // namespace

// Word k's upper and lower halves give descriptor k's first two fields, and 3 is added as the
// third. So 0x00100004 gives {0x10, 4, 3}, while 0x00100000 gives nothing.
TensorDescriptors unpack_tensor_descriptors(std::span<const std::uint32_t> words) {
  TensorDescriptors out;
  for (std::size_t k = 0; k < words.size(); ++k)
    if ((words[k] & 0xFFFF) != 0)
      out[k] = hw::core::TensorDescriptor{static_cast<std::uint16_t>(words[k] >> 16),
                                          static_cast<std::uint16_t>(words[k] & 0xFFFF), 3};
  return out;
}

UnpackedConstants unpack_constants(const hw::config::HwConfig& hw, zek_program::WriteViews constants) {
  std::vector<CoreState> states(hw.num_cores);
  std::vector<CoreRegions> core_regions;
  const MMRegion output_descriptors = regions::output_core_tensor_descriptors();
  TensorDescriptors output;

  // Regions of cores beyond the map's slots are only looked up when a write
  // reaches them, which stops.
  auto regions_of = [&](std::size_t c) -> const CoreRegions& {
    while (core_regions.size() <= c) core_regions.emplace_back(core_regions.size());
    return core_regions[c];
  };

  std::vector<float> row_a, row_b;  // a weight row's values, reused from row to row
  for (const auto& w : constants) {
    bool matched = false;
    // Cores are tried in index order. A write inside a core's space but in none of its regions
    // leaves matched false, so later cores and the output descriptor region are still tried.
    for (std::size_t c = 0; c < hw.num_cores && !matched; ++c) {
      const CoreRegions& r = regions_of(c);
      // A write starting outside the core's space is in none of its
      // regions, and no check of them could fail.
      if (!starts_in(r.all, w)) continue;
      CoreState& s = states[c];
      matched = true;
      if (r.weights.contains(0, w)) {
        weight_row(s, r.weights, w, hw.block_size, row_a, row_b);
      } else if (r.bias.contains(0, w)) {
        accum_row(s, r.bias, w, hw.block_size);
      } else if (r.mins.contains_at_start_of_region(0, w)) {
        if (s.mins) base::stop("Overwriting compute core clamp values");
        s.mins = words_of(w);
      } else if (r.maxes.contains_at_start_of_region(0, w)) {
        if (s.maxes) base::stop("Overwriting compute core clamp values");
        s.maxes = words_of(w);
      } else {
        matched = false;
        for (std::size_t p = 0; p < MAX_PAF_SLOTS && !matched; ++p) {
          if (r.paf_configs[p].contains_at_start_of_region(0, w)) {
            // Slot p must be the next slot collected, so tables arrive in slot order 0, 1, 2 with
            // no gaps.
            base::assert_eq(s.paf_configs.size(), p, "activation table configuration slot");
            s.paf_configs.push_back(words_of(w));
            matched = true;
          } else if (r.paf_luts[p].contains_at_start_of_region(0, w)) {
            base::assert_eq(s.paf_luts.size(), p, "activation table entries slot");
            s.paf_luts.push_back(words_of(w));
            matched = true;
          }
        }
        if (!matched && r.descriptors.contains_at_start_of_region(0, w)) {
          if (!s.core.tensor_descriptors.empty()) base::stop("Overwriting compute core tensor descriptors");
          s.core.tensor_descriptors = unpack_tensor_descriptors(w.words);
          matched = true;
        }
      }
    }
    // A write that no core claimed may hold the output core's descriptors; any other such write is
    // ignored.
    if (!matched && output_descriptors.contains_at_start_of_region(0, w)) {
      if (!output.empty()) base::stop("Overwriting output core tensor descriptors");
      output = unpack_tensor_descriptors(w.words);
    }
  }

  UnpackedConstants out;
  // Cores are finished in index order, so cores[c] is core c.
  for (auto& s : states) {
    finish(s);
    out.cores.push_back(std::move(s.core));
  }
  out.output_core_tensor_descriptors = std::move(output);
  return out;
}

std::pair<std::vector<WriteInstr>, std::vector<std::vector<WriteInstr>>> unpack_write_instrs(
    std::size_t setup_count, std::span<const std::pair<std::size_t, std::size_t>> ranges,
    std::span<const Unit> units) {
  std::vector<WriteInstr> setup;
  // The setup list is cut short when there are fewer units than setup_count. Each main range is
  // read unit by unit from its own start.
  for (std::size_t k = 0; k < std::min(setup_count, units.size()); ++k) setup.push_back(unpack_write_unit(units[k]));
  std::vector<std::vector<WriteInstr>> mains;
  for (const auto& [start, count] : ranges) {
    auto& list = mains.emplace_back();
    for (std::size_t k = start; k < start + count; ++k) list.push_back(unpack_write_unit(base::at(units, k)));
  }
  return {std::move(setup), std::move(mains)};
}

}  // namespace quarn2_compiler_core::program::pack
