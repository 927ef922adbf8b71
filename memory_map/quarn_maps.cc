/*
 * Builds the accelerator's maps as constexpr level trees and walks the fixed index paths to its
 * cores and control processors. The levels are defined bottom up, so each parent's Subs array
 * points at levels that already exist. Every level here has size_bits equal to repeated_bits +
 * mm_ix_bits + mm_ix_shift, so its copies exactly fill it. All path functions start from
 * program_region, which sets the 4-byte word shift.
 */
#include "memory_map/quarn_maps.h"

#include "base/stop.h"

namespace quarn2_compiler_core::hw::memory_map {

namespace {

// Levels are listed leaves first so that every parent can point at its
// sub-levels; a level that appears under several parents is one object.
template <std::size_t N>
using Subs = const MM* const[N];

// A leaf is 2^repeated_bits single words with no selector, so leaf(..., 0) is one word.
constexpr MM leaf(std::string_view name, std::uint32_t repeated_bits) {
  return MM{name, {}, repeated_bits, 0, 0, repeated_bits};
}

// --- "Config" ---
constexpr MM kHwConfig = leaf("HwConfig", 9);
constexpr MM kSoftReset = leaf("Soft Reset", 4);
constexpr MM kPageSelect = leaf("Page Select", 4);
constexpr Subs<3> kQuarnControlSubs = {&kHwConfig, &kSoftReset, &kPageSelect};
// Two index bits give 4 slots of 512 words, but only 3 are listed: Soft Reset and Page Select take
// 16 words each, at words 512 and 1024.
constexpr MM kQuarnControl{"Quarn Control", kQuarnControlSubs, 0, 2, 9, 11};
constexpr MM kExtendedLink = leaf("Extended Link", 16);
constexpr Subs<2> kConfigSubs = {&kQuarnControl, &kExtendedLink};

// --- "Hps" ---
constexpr MM kVekAdapter = leaf("Vek Adapter", 10);
constexpr Subs<1> kHpsSubs = {&kVekAdapter};

// --- "Extended" ---
constexpr MM kCapacityFill = leaf("Capacity | Fill Level (16 bits each)", 0);
constexpr MM kPushPop = leaf("Push Count | Pop Count (16 bits each)", 0);
constexpr Subs<2> kAdapterCounterSubs = {&kCapacityFill, &kPushPop};
// In and Out share one Subs array; a 1-bit selector with shift 0 puts the two counter words side
// by side, so each direction is 2 words.
constexpr MM kIn{"In", kAdapterCounterSubs, 0, 1, 0, 1};
constexpr MM kOut{"Out", kAdapterCounterSubs, 0, 1, 0, 1};
constexpr Subs<2> kVekAdapterMetaSubs = {&kIn, &kOut};
constexpr MM kVekAdapterMeta{"Vek Adapter Meta", kVekAdapterMetaSubs, 0, 1, 1, 2};
constexpr Subs<1> kCoreAdaptersSubs = {&kVekAdapterMeta};
constexpr MM kCoreAdapters{"Core_Adapters", kCoreAdaptersSubs, 3, 0, 2, 5};

constexpr MM kRow = leaf("Row", 6);
constexpr Subs<1> kRowSubs = {&kRow};
// Block and Bias reuse the Row array: Block repeats 64 rows of 64 words (4096 words), Bias 4096
// rows of 64 words, and MatrixVector then repeats 4096 blocks.
constexpr MM kBlock{"Block", kRowSubs, 6, 0, 6, 12};
constexpr Subs<1> kBlockSubs = {&kBlock};
constexpr MM kMatrixVector{"MatrixVector", kBlockSubs, 12, 0, 12, 24};
constexpr MM kBias{"Bias", kRowSubs, 12, 0, 6, 18};
constexpr MM kTensorDescriptors = leaf("Tensor Descriptors", 10);
constexpr MM kClampMins = leaf("Clamp Bank Mins", 5);
constexpr MM kClampMaxes = leaf("Clamp Bank Maxes", 5);
constexpr Subs<2> kClampBankSubs = {&kClampMins, &kClampMaxes};
constexpr MM kClampBank{"Clamp Bank", kClampBankSubs, 0, 1, 5, 6};
constexpr MM kPage = leaf("Page", 10);
constexpr MM kFillLevel = leaf("Fill level", 0);
constexpr MM kPushCount = leaf("Push count", 0);
constexpr MM kPopCount = leaf("Pop count", 0);
constexpr Subs<3> kMetaSubs = {&kFillLevel, &kPushCount, &kPopCount};
constexpr MM kMeta{"Meta", kMetaSubs, 0, 2, 0, 2};
constexpr Subs<2> kFifoSubs = {&kPage, &kMeta};
constexpr MM kFifo{"Fifo", kFifoSubs, 0, 1, 10, 11};
constexpr MM kControlProgram = leaf("Program", 16);
constexpr MM kZekInstr = leaf("ZekInstr", 16);
constexpr MM kEnable = leaf("Enable", 0);
constexpr Subs<4> kControlSubs = {&kFifo, &kControlProgram, &kZekInstr, &kEnable};
// Fifo is at word 0 and Program at 0x10000, ZekInstr at 0x20000 and the one-word Enable at
// 0x30000.
constexpr MM kControl{"Control", kControlSubs, 0, 2, 16, 18};
constexpr MM kPafConfig = leaf("PafConfig", 6);
constexpr MM kPafLut = leaf("PafLut", 14);
constexpr Subs<2> kPafSubs = {&kPafConfig, &kPafLut};
constexpr MM kPaf{"Paf", kPafSubs, 0, 1, 14, 15};
// The same Control object sits in slots 3 and 4; with 3 index bits Other has 8 slots but lists 6,
// so indexing slot 6 or 7 stops.
constexpr Subs<6> kOtherSubs = {&kBias, &kTensorDescriptors, &kClampBank, &kControl, &kControl, &kPaf};
constexpr MM kOther{"Other", kOtherSubs, 0, 3, 18, 21};
constexpr Subs<2> kCoreSubs = {&kMatrixVector, &kOther};
constexpr MM kCore{"Core", kCoreSubs, 0, 1, 24, 25};
constexpr Subs<1> kCoreOnly = {&kCore};
// Input Core and Output Core wrap the same Core with no selector or repetition, so sub(0) reaches
// Core at the same base.
constexpr MM kCores{"Cores", kCoreOnly, 3, 0, 25, 28};
constexpr MM kInputCore{"Input Core", kCoreOnly, 0, 0, 25, 25};
constexpr MM kOutputCore{"Output Core", kCoreOnly, 0, 0, 25, 25};
constexpr Subs<2> kIoSubs = {&kInputCore, &kOutputCore};
constexpr MM kIo{"Io", kIoSubs, 0, 1, 25, 26};
constexpr Subs<2> kProgramSubs = {&kCores, &kIo};
constexpr MM kProgram{"Program", kProgramSubs, 0, 1, 28, 29};
constexpr MM kInputLink = leaf("Input Link", 10);
constexpr Subs<3> kQuarnExtendedSubs = {&kCoreAdapters, &kProgram, &kInputLink};
constexpr MM kQuarnExtended{"Quarn Extended", kQuarnExtendedSubs, 0, 2, 29, 31};

constexpr MM kCycles = leaf("Cycles", 12);
constexpr MM kValues = leaf("Values", 12);
constexpr Subs<2> kDebugSubs = {&kCycles, &kValues};
constexpr MM kDebugInp{"Debug Inp", kDebugSubs, 0, 1, 12, 13};
constexpr MM kDebugOut{"Debug Out", kDebugSubs, 0, 1, 12, 13};
constexpr Subs<2> kSharedExtendedSubs = {&kDebugInp, &kDebugOut};
constexpr MM kSharedExtended{"Shared Extended", kSharedExtendedSubs, 0, 1, 13, 14};
constexpr Subs<1> kPaddedSubs = {&kSharedExtended};
// Shared Extended is repeated 2^17 times at 2^14-word spacing, which fills the 2^31 words of
// EXTENDED_MM's second slot.
constexpr MM kPaddedMM{"Padded MM", kPaddedSubs, 17, 0, 14, 31};
constexpr Subs<2> kExtendedSubs = {&kQuarnExtended, &kPaddedMM};

MMIndex sub(std::uint64_t mm_ix, std::uint64_t repeated_ix = 0) { return MMIndex{mm_ix, repeated_ix}; }

// "Extended" → "Quarn Extended" → "Program".
MMRegion program_region() {
  // Extended slot 0 is Quarn Extended at word 0; its slot 1 at shift 29 is Program, at word
  // 0x20000000 (byte 0x80000000).
  return EXTENDED_MM.index(QuarnExtendedMM::WORD_SHIFT, sub(0)).index(sub(1));
}

}  // namespace

constinit const MM CONFIG_MM{"Config", kConfigSubs, 0, 1, 16, 17};
constinit const MM HPS_MM{"Hps", kHpsSubs, 0, 0, 10, 10};
constinit const MM EXTENDED_MM{"Extended", kExtendedSubs, 0, 1, 31, 32};

MMRegion RiscRegion::program(std::uint64_t program_size) const {
  // Control's slot 1 is the 65536-word Program leaf; stricter_size stops when program_size is
  // larger.
  return region.index(sub(1)).stricter_size(program_size);
}

// Core slot 1 is Other (+2^24 words), and Other slot 3 is the first Control (+3 * 2^18).
RiscRegion InputCoreRegion::risc_region() const { return RiscRegion{region.index(sub(1)).index(sub(3))}; }

RiscRegion OutputCoreRegion::core_control_region() const {
  return RiscRegion{region.index(sub(1)).index(sub(3))};
}

RiscRegion OutputCoreRegion::write_unit_region() const {
  return RiscRegion{region.index(sub(1)).index(sub(4))};
}

MMRegion QuarnExtendedMM::core_region(std::size_t core_ix) {
  base::check(core_ix < MAX_CORES, "assertion failed: core_ix < MAX_CORES");
  return program_region().index(sub(0)).index(sub(0, core_ix));
}

InputCoreRegion QuarnExtendedMM::input_core_region() {
  return InputCoreRegion{program_region().index(sub(1)).index(sub(0)).index(sub(0))};
}

OutputCoreRegion QuarnExtendedMM::output_core_region() {
  return OutputCoreRegion{program_region().index(sub(1)).index(sub(1)).index(sub(0))};
}

}  // namespace quarn2_compiler_core::hw::memory_map
