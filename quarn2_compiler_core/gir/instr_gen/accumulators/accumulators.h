// Accumulator groups and their rows. Every compute core adds matrix results
// into rows of its accumulator store; nodes that add into the same sum share
// one group of rows. Allocation lays each core's rows out as bias constants,
// reset copies (for the state-reset model), stateful accumulators that carry
// a sum from one inference to the next, and ephemeral accumulators whose
// rows are reused by groups that do not live at the same time.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ndarray/array.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/gir/model/weights.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir::instr_gen::accumulators {

using gir::LstmPostOp;
// The LSTM cell updates of the Sums, keyed by the node that now carries each.
using LstmPostOps = std::map<Id, LstmPostOp>;

// Whether a member's result belongs to the running inference or was reached
// through a PreviousTimestep (it is consumed by the next inference).
enum class InferenceStep : std::uint8_t { Current = 0, Previous = 1 };

// The nodes that add into one accumulator of one core.
struct AccumulatorGroup {
  // What the first accumulation starts from.
  std::optional<weights::BiasType> bias;
  // The first member decides the group's size.
  std::vector<std::pair<InferenceStep, Id>> members;
  // The rows' contents before the first inference.
  std::optional<nd::Array<float>> initial_values;

  // A group with a Previous member carries state across inferences.
  bool is_stateful() const;
  friend bool operator==(const AccumulatorGroup&, const AccumulatorGroup&) = default;
  std::string debug() const;
};

// Entry k: the groups of compute core k.
using AccumulatorGroups = std::vector<std::vector<AccumulatorGroup>>;

// Where a bias constant lives: one row per output block (the address
// advances per block), or one row used for every output block.
struct AccumWithBiasType {
  enum class Kind : std::uint8_t { MultiBlock = 0, RepeatedBlock = 1 };
  Kind kind = Kind::MultiBlock;
  std::size_t address = 0;

  bool advances() const { return kind == Kind::MultiBlock; }
  friend bool operator==(const AccumWithBiasType&, const AccumWithBiasType&) = default;
  std::string debug() const;
};

// What a node's first accumulation starts from: a bias constant, or the
// group's own rows (adding onto the running sum). Absent means zero.
struct AccumWithType {
  enum class Kind : std::uint8_t { Bias = 0, Accumulator = 1 };
  Kind kind = Kind::Accumulator;
  AccumWithBiasType bias;     // Bias
  std::size_t address = 0;    // Accumulator

  static AccumWithType with_bias(AccumWithBiasType b) { return {Kind::Bias, b, 0}; }
  static AccumWithType accumulator(std::size_t address) { return {Kind::Accumulator, {}, address}; }

  // The first row read and whether the read advances one row per block.
  std::size_t start_address() const { return kind == Kind::Bias ? bias.address : address; }
  bool advances() const { return kind == Kind::Bias ? bias.advances() : true; }

  friend bool operator==(const AccumWithType&, const AccumWithType&) = default;
  std::string debug() const;
};

struct AccumulatorAllocation {
  // Per core: rows that hold values before the first inference.
  std::vector<std::map<std::size_t, nd::Array<float>>> accum_initial_values;
  // Per core: rows needed including the state-reset copies.
  std::vector<std::size_t> reset_accum_depth;
  // Per core: rows the model needs without the state-reset copies.
  std::vector<std::size_t> accum_depth;
  // Per core: accumulator address of a group → address of its reset copy.
  std::vector<std::map<std::size_t, std::size_t>> core_accum_addr_to_reset_addr;
  // Member node → (what its accumulation starts from, its group's first row).
  std::map<Id, std::pair<std::optional<AccumWithType>, std::size_t>> node_accumulators;
};

// The free rows of one core below its high-water mark, as half-open ranges
// that never touch (every insertion coalesces).
class FreeIntervalTracker {
 public:
  // Adds [start, end), merged with free neighbours.
  void insert_and_coalesce(std::size_t start, std::size_t end);
  // First fit: the start of the lowest range of at least `size` rows, which is
  // taken (its remainder stays free).
  std::optional<std::size_t> take_first_fit(std::size_t size);
  // Removes the range ending at `end` and returns its start.
  std::optional<std::size_t> take_ending_at(std::size_t end);

  // The ranges in ascending order.
  std::vector<std::pair<std::size_t, std::size_t>> ranges() const;

 private:
  std::map<std::size_t, std::size_t> by_start_;  // start → end
  std::map<std::size_t, std::size_t> by_end_;    // end → start
};

// Rows of the group whose first member is `first`.
std::size_t group_size(const Gir& gir, Id first, const hw::config::HwConfig& hw_config);

// Gives every group rows on its core and every member what it starts from.
// Entry c of `groups` belongs to compute core c.
AccumulatorAllocation allocate_accumulators(const Gir& gir, AccumulatorGroups groups,
                                            const hw::config::HwConfig& hw_config, bool generate_state_reset);

}  // namespace quarn2_compiler_core::gir::instr_gen::accumulators
