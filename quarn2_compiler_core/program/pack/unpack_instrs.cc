/*
 * Rebuilds a container's setup phase and its model phases from the container's instruction writes.
 * A first pass over the writes matches each one against the control-program region of every unit:
 * each compute core, its write unit, the input core, the output core and the output core's write
 * unit. This recovers each unit's phase layout. A second pass collects the instruction-RAM writes
 * of those units in write order. The decoded size of every unit is then checked against
 * MAX_DECODED_INSTRUCTIONS before anything is decoded. Last, each unit's entries are decoded and
 * cut into the setup phase and one phase per main phase of the input core, and every other unit
 * must have the same number of main phases.
 */
#include "quarn2_compiler_core/program/pack/unpack_instrs.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/stop.h"
#include "quarn2_compiler_core/program/pack/regions.h"
#include "quarn2_compiler_core/program/pack/riscv_layout.h"

namespace quarn2_compiler_core::program::pack {

namespace {

using memory_map::MMRegion;
using Mains = std::vector<std::pair<std::size_t, std::size_t>>;

// The instruction RAM is searched over the whole region, not just the part a
// configuration allows.
constexpr std::uint64_t kInstrRamWords = 65536;

// A unit filled phase by phase: its control program's counts and its RAM.
struct SimpleUnit {
  // Control-program region of the unit, sized by the configuration's program size; only a write
  // beginning at its offset 0 is read as the program.
  MMRegion program;
  // Instruction RAM of the unit; any write falling inside it is taken as one entry.
  MMRegion ram;
  // Set once a control program has been read, so units with no program are left out of the budget
  // for write units.
  bool seen = false;
  // Number of leading entries that make up the setup phase.
  std::size_t setup = 0;
  // One (start, count) range of entries per main phase.
  Mains mains;
  // RAM entries of two words each, kept in the order the writes appear.
  std::vector<Unit> entries;

  SimpleUnit(const hw::memory_map::RiscRegion& control, std::size_t program_size)
      : program(control.program(program_size)), ram(regions::zek_instr(control).stricter_size(kInstrRamWords)) {}

  // Returns false without side effects when the write is not this unit's program, so the caller
  // can try the next unit.
  bool take_program(const WriteView& w) {
    if (!program.contains_at_start_of_region(0, w)) return false;
    base::assert_eq(setup, std::size_t{0}, "a unit's control program is read once");
    // The program words give the setup count and the main ranges; nothing here checks them against
    // the entries, which happens only when the phases are cut.
    auto [s, m] = riscv::simple_recover_num_setup_and_mains(w.words);
    setup = s;
    mains = std::move(m);
    seen = true;
    return true;
  }
  // A write inside the RAM must carry exactly two words, one entry; `unit` only names the unit in
  // the error.
  bool take_entry(const WriteView& w, const char* unit) {
    if (!ram.contains(0, w)) return false;
    if (w.words.size() != 2)
      base::stopf("internal compiler error: a write to the {} instruction RAM has {} words, expected 2", unit,
                  w.words.size());
    entries.push_back({w.words[0], w.words[1]});
    return true;
  }
};

// The blocks of a 30-bit-block unit, both checked.
std::array<bv::BV, 2> io_blocks(const Unit& u) {
  // Every payload word must fit in IO_BLOCK_BITS, or the container is refused.
  for (std::uint32_t w : u)
    if ((w >> IO_BLOCK_BITS) != 0) base::stopf("payload {} doesn't fit in {} bits", w, IO_BLOCK_BITS);
  // Each word becomes a 30-bit block.
  return {bv::BV::from_value(u[0], 30), bv::BV::from_value(u[1], 30)};
}

// Bounds-checked access through base::at.
const Unit& entry_at(const std::vector<Unit>& entries, std::size_t k) { return base::at(entries, k); }

// Tests `count > size - start` only after `start > size` fails, so the subtraction never wraps;
// for example start 3, count 5, size 6 stops because 5 > 3.
void check_range(std::size_t start, std::size_t count, std::size_t size) {
  if (start > size || count > size - start)
    base::stopf("range end index {} out of range for slice of length {}", start + count, size);
}

// A sum of counts that stops growing once it passes any limit.
std::size_t saturating_add(std::size_t a, std::size_t b) { return b > SIZE_MAX - a ? SIZE_MAX : a + b; }

// Counts the instructions each unit decodes to, in decoding order, and
// refuses the container once their sum passes MAX_DECODED_INSTRUCTIONS.
class InstructionBudget {
 public:
  // Because the total saturates at SIZE_MAX, an overflowing sum still exceeds the limit and is
  // refused. For example, a total of 2,000,000 plus 100,000 gives 2,100,000, which passes
  // 2,097,152 and is refused, naming this unit.
  void add(std::size_t count, const std::string& unit) {
    total_ = saturating_add(total_, count);
    if (total_ > MAX_DECODED_INSTRUCTIONS)
      base::stopf("program refused: {} decodes to {} instructions, which takes the program beyond the {} "
                  "instructions a program may hold",
                  unit, count, MAX_DECODED_INSTRUCTIONS);
  }

 private:
  std::size_t total_ = 0;
};

// A phase streams the sum of its range lengths; a range whose end is not past its start adds
// nothing.
std::size_t streamed(const compress::CompressedProgramPhase& phase) {
  std::size_t n = 0;
  for (const auto& r : phase.sequence) n = saturating_add(n, r.end > r.start ? r.len() : 0);
  return n;
}

// For a simple unit, each setup or main entry decodes to one instruction, so the unit streams the
// setup count plus every main count.
std::size_t streamed(const SimpleUnit& unit) {
  std::size_t n = unit.setup;
  for (const auto& [start, count] : unit.mains) n = saturating_add(n, count);
  return n;
}

}  // namespace

std::pair<PhaseInstructions<>, std::vector<PhaseInstructions<>>> unpack_core_instructions(
    const hw::config::HwConfig& hw, WriteViews instructions) {
  // Regions of every compute core's program and RAM, and a SimpleUnit for its write unit, all
  // indexed by core number.
  const std::size_t n = hw.num_cores;
  std::vector<MMRegion> core_programs, core_rams;
  std::vector<SimpleUnit> write_units;
  for (std::size_t c = 0; c < n; ++c) {
    core_programs.push_back(regions::core_control(c).program(hw.program_size));
    core_rams.push_back(regions::zek_instr(regions::core_control(c)).stricter_size(kInstrRamWords));
    write_units.emplace_back(regions::core_write_control(c), hw.program_size);
  }
  SimpleUnit input(regions::input_core_control(), hw.program_size);
  SimpleUnit output(regions::output_core_control(), hw.program_size);
  SimpleUnit output_write(regions::output_core_write_control(), hw.program_size);

  // Control programs.
  std::vector<std::optional<riscv::RiscvProgramBuilder>> layouts(n);
  for (const auto& w : instructions) {
    bool taken = false;
    // Candidates are tried core by core, first the core's program, then its write unit's, and the
    // search stops at the first match.
    for (std::size_t c = 0; c < n && !taken; ++c) {
      if (core_programs[c].contains_at_start_of_region(0, w)) {
        // A core's control program may appear only once in a container.
        base::check(!layouts[c].has_value(), "assertion failed: compute_program_layout[core_ix].is_none()");
        layouts[c] = riscv::recover_riscv_program(w.words);
        taken = true;
      } else {
        taken = write_units[c].take_program(w);
      }
    }
    // The I/O units are tried only after every core; a write matching no unit at all is ignored.
    if (!taken) taken = input.take_program(w);
    if (!taken) taken = output.take_program(w);
    if (!taken) output_write.take_program(w);
  }

  // Instruction RAM contents, in write order.
  std::vector<std::vector<std::array<std::uint32_t, 4>>> core_entries(n);
  for (const auto& w : instructions) {
    bool taken = false;
    for (std::size_t c = 0; c < n && !taken; ++c) {
      if (core_rams[c].contains(0, w)) {
        // A compute-core RAM entry is four words.
        if (w.words.size() != 4)
          base::stopf("internal compiler error: a write to core {} instruction RAM has {} words, expected 4", c,
                      w.words.size());
        core_entries[c].push_back({w.words[0], w.words[1], w.words[2], w.words[3]});
        taken = true;
      } else {
        taken = write_units[c].take_entry(w, "write unit");
      }
    }
    if (!taken) taken = input.take_entry(w, "input core");
    if (!taken) taken = output.take_entry(w, "output core");
    if (!taken) output_write.take_entry(w, "output core write unit");
  }

  // What every unit will decode to, before anything is.
  InstructionBudget budget;
  for (std::size_t c = 0; c < n; ++c) {
    // A core with no control program decodes to nothing and adds nothing to the budget.
    if (const auto& layout = layouts[c]) {
      std::size_t count = streamed(layout->setup);
      for (const auto& main : layout->mains) count = saturating_add(count, streamed(main));
      budget.add(count, fmt::format("core {}", c));
    }
    // Write units are counted only when their program was seen; the three I/O units below are
    // always added, with zero when unseen.
    if (write_units[c].seen) budget.add(streamed(write_units[c]), fmt::format("the write unit of core {}", c));
  }
  budget.add(streamed(input), "the input core");
  budget.add(streamed(output), "the output core");
  budget.add(streamed(output_write), "the output core's write unit");

  PhaseInstructions<> setup = PhaseInstructions<>::create(n);
  std::vector<PhaseInstructions<>> models;

  // Input core: one model phase per main phase.
  if (input.setup > input.entries.size())
    base::stopf("range end index {} out of range for slice of length {}", input.setup, input.entries.size());
  // The first `setup` entries of the input core go to the setup phase.
  for (std::size_t k = 0; k < input.setup; ++k)
    setup.input_instrs.push_back(unpack_input_instr_blocks(io_blocks(input.entries[k])));
  // Each main range of the input core opens a new model phase; this fixes how many model phases
  // there are for every unit below.
  for (const auto& [start, count] : input.mains) {
    // The range must lie inside the entries before any of them is decoded.
    check_range(start, count, input.entries.size());
    auto& phase = models.emplace_back(PhaseInstructions<>::create(n));
    for (std::size_t k = start; k < start + count; ++k)
      phase.input_instrs.push_back(unpack_input_instr_blocks(io_blocks(input.entries[k])));
  }

  // Output core.
  if (output.setup > output.entries.size())
    base::stopf("range end index {} out of range for slice of length {}", output.setup, output.entries.size());
  // The output core's setup entries go to the shared setup phase.
  for (std::size_t k = 0; k < output.setup; ++k)
    setup.output_instrs.push_back(unpack_output_instr_blocks(io_blocks(output.entries[k])));
  // The output core must have exactly one main range per model phase already opened.
  base::assert_eq(output.mains.size(), models.size(), "output core main phases");
  for (std::size_t m = 0; m < models.size(); ++m) {
    // The m-th main range fills the m-th model phase.
    const auto [start, count] = output.mains[m];
    check_range(start, count, output.entries.size());
    for (std::size_t k = start; k < start + count; ++k)
      models[m].output_instrs.push_back(unpack_output_instr_blocks(io_blocks(entry_at(output.entries, k))));
  }

  // Output core write unit.
  {
    // The setup count, the main ranges and the entries yield a setup list and one list per main
    // phase, which are then moved into the phases.
    auto [s, lists] = unpack_write_instrs(output_write.setup, output_write.mains, output_write.entries);
    // The number of lists must equal the number of model phases before they are indexed by m.
    base::assert_eq(lists.size(), models.size(), "output core write unit main phases");
    setup.output_write_instrs = std::move(s);
    for (std::size_t m = 0; m < models.size(); ++m) models[m].output_write_instrs = std::move(lists[m]);
  }

  // Compute cores and their write units.
  for (std::size_t c = 0; c < n; ++c) {
    // The whole RAM is decoded first, since a phase copies instructions from it by range.
    if (const auto& layout = layouts[c]) {
      std::vector<CoreInstr> ram;
      ram.reserve(core_entries[c].size());
      for (const auto& e : core_entries[c]) {
        std::array<bv::BV, 4> blocks;
        for (std::size_t b = 0; b < 4; ++b) {
          // Each of the four words must fit in CORE_BLOCK_BITS.
          if ((e[b] >> CORE_BLOCK_BITS) != 0) base::stopf("payload {} doesn't fit in {} bits", e[b], CORE_BLOCK_BITS);
          blocks[b] = bv::BV::from_value(e[b], CORE_BLOCK_BITS);
        }
        ram.push_back(unpack_core_instr_blocks(blocks));
      }
      // Appends the decoded instructions of each range of the phase in sequence order; ranges can
      // repeat, so one RAM instruction can appear many times.
      auto stream = [&](const compress::CompressedProgramPhase& phase, std::vector<CoreInstr>& into) {
        into.reserve(into.size() + streamed(phase));  // within the budget checked above
        for (const auto& r : phase.sequence) {
          // Each range is checked against the decoded RAM before it is copied.
          check_range(r.start, r.len(), ram.size());
          into.insert(into.end(), ram.begin() + r.start, ram.begin() + r.end);
        }
      };
      // The setup stream goes to this core's list in the shared setup phase.
      stream(layout->setup, setup.core_instrs[c]);
      // The core must have one main stream per model phase.
      base::assert_eq(layout->mains.size(), models.size(), "compute core main phases");
      for (std::size_t m = 0; m < models.size(); ++m) stream(layout->mains[m], models[m].core_instrs[c]);
    }
    const SimpleUnit& wu = write_units[c];
    // A write unit without a control program leaves its lists empty in every phase.
    if (wu.seen) {
      auto [s, lists] = unpack_write_instrs(wu.setup, wu.mains, wu.entries);
      base::assert_eq(lists.size(), models.size(), "write unit main phases");
      setup.write_instrs[c] = std::move(s);
      for (std::size_t m = 0; m < models.size(); ++m) models[m].write_instrs[c] = std::move(lists[m]);
    }
  }
  // The setup phase first, then the model phases in input-core order.
  return {std::move(setup), std::move(models)};
}

}  // namespace quarn2_compiler_core::program::pack
