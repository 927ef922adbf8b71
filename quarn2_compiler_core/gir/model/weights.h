// The weight and bias stores of a GIR. Nodes never hold matrix or bias values:
// they name store entries by id. Matrices are padded into square hardware
// blocks once, when stored, and shared from then on (copies of a store or of
// a whole GIR share them); biases are kept as accumulator blocks, collapsed to
// one repeated block when every block carries the same values. Both stores
// deduplicate on insertion, so identical constants occupy one entry.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ndarray/array.h"
#include "quarn2_compiler_core/hw/core/core.h"
#include "quarn2_compiler_core/precision.h"

namespace quarn2_compiler_core::gir::weights {

using precision::WeightPrecision;
using hw::core::AccumBlock;

struct GirWeightId {
  std::size_t value = 0;
  friend bool operator==(GirWeightId, GirWeightId) = default;
  friend auto operator<=>(GirWeightId, GirWeightId) = default;
  // "W3".
  std::string display() const { return fmt::format("W{}", value); }
  std::string debug() const { return fmt::format("GirWeightId({})", value); }
};

struct GirBiasId {
  std::size_t value = 0;
  friend bool operator==(GirBiasId, GirBiasId) = default;
  friend auto operator<=>(GirBiasId, GirBiasId) = default;
  std::string debug() const { return fmt::format("GirBiasId({})", value); }
};

// The weight a layer refers to.
struct GirWeightInfo {
  GirWeightId id;
  friend bool operator==(const GirWeightInfo&, const GirWeightInfo&) = default;
  std::string debug() const;
};

// What the stores look an entry up by: a hash of a matrix's or a bias's
// values (0.0 and -0.0 alike, as they compare equal), and whether a NaN
// makes it unequal to everything, itself included.
struct ContentKey {
  std::uint64_t hash = 0;
  bool has_nan = false;
};

// A matrix padded with 0.0 to whole square blocks, held as those blocks row
// by row: the very blocks a program's weight store holds, so laying a matrix
// into a program copies no values and a compile holds each matrix once.
// Built once and never changed; shared by every copy of its weights and by
// the bands cut from it.
class PaddedBlocks {
 public:
  // The matrix whose row r holds the `cols` values at rows[r].
  PaddedBlocks(std::span<const float* const> rows, std::size_t cols, std::size_t block_size);
  // A matrix of this one block.
  explicit PaddedBlocks(hw::core::WeightBlock<float> block);

  std::size_t block_size() const { return block_size_; }
  std::size_t block_rows() const { return block_rows_; }
  std::size_t block_cols() const { return block_cols_; }
  const hw::core::WeightBlock<float>& block(std::size_t r, std::size_t c) const;
  // Element (r, c) of the padded matrix.
  float at(std::size_t r, std::size_t c) const;
  // The first out.size() values of padded row r.
  void copy_row(std::size_t r, std::span<float> out) const;
  // The key of block rows [first, first + count), the same for any matrix
  // holding those rows' values alone.
  ContentKey content_key(std::size_t first, std::size_t count) const;

 private:
  std::size_t block_size_ = 0, block_rows_ = 0, block_cols_ = 0;
  std::vector<hw::core::WeightBlock<float>> blocks_;
  // One per block row, folded from its blocks' values.
  std::vector<ContentKey> row_keys_;
};

// A static weight matrix, padded with 0.0 to whole blocks. Rows are outputs,
// columns inputs. The values are never changed once built.
struct Weights {
  std::size_t block_size = 0;
  std::size_t input_size = 0;
  std::size_t output_size = 0;
  // The padded values; a band of another matrix's rows reads them from that
  // matrix's blocks (see `row_offset`) instead of holding copies.
  std::shared_ptr<const PaddedBlocks> padded;
  WeightPrecision precision = WeightPrecision::Bf16;
  // A band: the padded matrix is `band_rows` rows of `padded` from row
  // `row_offset` on (both multiples of the block size). Zero band_rows: the
  // whole matrix.
  std::size_t row_offset = 0;
  std::size_t band_rows = 0;

  // `matrix` is outputs x inputs.
  static Weights from_array(const nd::Array<float>& matrix, std::size_t block_size, WeightPrecision precision);
  // from_array of the matrix whose row i is row order[i] of `matrix`,
  // without building that matrix.
  static Weights from_array_rows(const nd::Array<float>& matrix, std::span<const std::size_t> order,
                                 std::size_t block_size, WeightPrecision precision);
  // from_array of the output rows [begin, end) of `source`'s matrix. A band
  // that starts on a block and ends on one (or at the matrix's last row)
  // shares the source's blocks; any other is copied.
  static Weights from_rows(const Weights& source, std::size_t begin, std::size_t end, std::size_t block_size);

  std::size_t block_rows() const { return (output_size + block_size - 1) / block_size; }
  std::size_t block_cols() const { return (input_size + block_size - 1) / block_size; }
  // The padded matrix's sizes, one of its values and the first out.size()
  // values of one of its rows.
  std::size_t padded_rows() const { return band_rows != 0 ? band_rows : padded->block_rows() * padded->block_size(); }
  std::size_t padded_cols() const { return padded->block_cols() * padded->block_size(); }
  float padded_at(std::size_t r, std::size_t c) const;
  void padded_row(std::size_t r, std::span<float> out) const;
  // Whether every padded value satisfies `pred`.
  template <class Pred>
  bool all_padded_values(Pred&& pred) const {
    for (std::size_t r = 0; r < padded_rows() / padded->block_size(); ++r)
      for (std::size_t c = 0; c < padded->block_cols(); ++c)
        for (const float v : block(r, c).get().data())
          if (!pred(v)) return false;
    return true;
  }
  // The padded matrix, and the matrix without padding, as arrays of their own.
  nd::Array<float> padded_array() const;
  nd::Array<float> unpadded_array() const;
  // Block (r, c) of the padded matrix.
  const hw::core::WeightBlock<float>& block(std::size_t r, std::size_t c) const {
    return padded->block(row_offset / padded->block_size() + r, c);
  }
  // The blocks of the first k block columns column by column, then the rest
  // row by row: the order the blocks are laid into a core's weight store.
  std::vector<hw::core::WeightBlock<float>> serialize_col_major_then_row_major(std::size_t k) const;

  // Same sizes, precision and IEEE-equal padded values.
  bool same_matrix(const Weights& o) const;
  // The key of the padded values and sizes (not of the precision, which a
  // store entry may change in place).
  ContentKey content_key() const;
  std::string debug() const;
};

enum class DynamicWeightOrder : std::uint8_t { ColWise = 0, RowWise = 1 };
std::string_view name(DynamicWeightOrder o);

// One entry of the weight store.
class WeightSlot {
 public:
  struct DynamicWeights {
    std::size_t block_size = 0;
    std::size_t input_size = 0;
    std::size_t output_size = 0;
    DynamicWeightOrder order = DynamicWeightOrder::ColWise;
  };

  static WeightSlot static_weights(Weights w) { return WeightSlot(std::move(w)); }
  static WeightSlot dynamic_weights(DynamicWeights d) { return WeightSlot(d); }

  const Weights* as_static() const { return std::get_if<Weights>(&slot_); }
  Weights* as_static_mut() { return std::get_if<Weights>(&slot_); }
  const DynamicWeights* as_dynamic() const { return std::get_if<DynamicWeights>(&slot_); }

  std::size_t block_size() const;
  std::size_t input_size() const;
  std::size_t output_size() const;

  // (whole weight-store entries, one extra half entry): a bf16 block fills an
  // entry, two E4M3 blocks share one.
  std::pair<std::size_t, bool> weight_store_usage() const;
  std::string debug() const;

 private:
  explicit WeightSlot(Weights w) : slot_(std::move(w)) {}
  explicit WeightSlot(DynamicWeights d) : slot_(d) {}
  std::variant<Weights, DynamicWeights> slot_;
};

// A bias as accumulator blocks: one per group of block_size outputs, or a
// single block standing for all of them.
class BiasType {
 public:
  static BiasType multi_block(nd::Array<AccumBlock> blocks) { return BiasType(std::move(blocks)); }
  static BiasType repeated_block(AccumBlock block) { return BiasType(std::move(block)); }

  bool is_repeated() const { return std::holds_alternative<AccumBlock>(type_); }
  const nd::Array<AccumBlock>* multi() const { return std::get_if<nd::Array<AccumBlock>>(&type_); }
  const AccumBlock* repeated() const { return std::get_if<AccumBlock>(&type_); }

  // The first n values.
  nd::Array<float> slice(std::size_t n) const;
  // Same variant and pairwise IEEE-equal blocks.
  friend bool operator==(const BiasType&, const BiasType&) = default;
  std::string debug() const;

 private:
  explicit BiasType(nd::Array<AccumBlock> b) : type_(std::move(b)) {}
  explicit BiasType(AccumBlock b) : type_(std::move(b)) {}
  std::variant<nd::Array<AccumBlock>, AccumBlock> type_;
};

// A hash of a bias's blocks that equal ones share (0.0 and -0.0 alike).
std::uint64_t bias_type_hash(const BiasType& b);

struct Bias {
  std::size_t output_size = 0;
  BiasType bias_type = BiasType::repeated_block(AccumBlock::Zeros(0));

  static Bias split_and_pad(nd::Array<float> values, std::size_t block_size);
  // All output_size values; nothing when every value is zero.
  std::optional<nd::Array<float>> recover_bias() const;
  std::size_t num_blocks() const;
  AccumBlock block(std::size_t block_ix) const;
  friend bool operator==(const Bias&, const Bias&) = default;
  std::string debug() const;
};

// Entries of a store by content hash, so that finding the first equal entry
// compares only the entries whose hash matches rather than every entry. It
// indexes the store's map, which stays open to readers and to direct
// changes: every candidate is checked against the map (an entry since
// erased, or whose precision changed, is simply not equal), and entries
// added to the map directly, past the largest indexed id as `next_id` gives
// them, are searched one by one until the store's next addition indexes
// them. Looked up only, never iterated.
template <class Id>
class ContentIndex {
 public:
  // Candidates with this hash, in ascending id order (possibly stale).
  const std::vector<Id>* candidates(std::uint64_t hash) const {
    const auto it = ids_.find(hash);
    return it == ids_.end() ? nullptr : &it->second;
  }
  void add(std::uint64_t hash, Id id) {
    std::vector<Id>& ids = ids_[hash];
    ids.insert(std::upper_bound(ids.begin(), ids.end(), id), id);
    if (!last_ || *last_ < id) last_ = id;
  }
  // The largest id indexed so far.
  const std::optional<Id>& last() const { return last_; }

 private:
  std::unordered_map<std::uint64_t, std::vector<Id>> ids_;
  std::optional<Id> last_;
};

struct GirWeights {
  std::map<GirWeightId, WeightSlot> id_to_weights;

  // The first static entry with the same matrix and precision.
  std::optional<GirWeightId> find_weight(const Weights& w) const;
  GirWeightId find_or_add_weight(Weights w);
  // A static slot reuses an equal static entry; a dynamic slot is always new.
  GirWeightId find_or_add_weight_slot_ref(const WeightSlot& slot);
  // The largest id plus 1, or 0 for an empty store.
  GirWeightId next_id() const;
  const WeightSlot& at(GirWeightId id) const;
  std::string debug() const;

 private:
  std::optional<GirWeightId> find_weight(const Weights& w, const ContentKey& key) const;
  // Indexes the static entries added to the map past the indexed ones.
  void catch_up();
  GirWeightId add(WeightSlot slot, const ContentKey& key);

  ContentIndex<GirWeightId> index_;
};

struct GirBiases {
  std::map<GirBiasId, Bias> id_to_bias;

  std::optional<GirBiasId> find_bias(const Bias& b) const;
  GirBiasId find_or_add_bias(Bias b);
  GirBiasId next_id() const;
  const Bias& at(GirBiasId id) const;
  std::string debug() const;

 private:
  std::optional<GirBiasId> find_bias(const Bias& b, std::uint64_t hash) const;
  void catch_up();

  ContentIndex<GirBiasId> index_;
};

}  // namespace quarn2_compiler_core::gir::weights

template <>
struct std::hash<quarn2_compiler_core::gir::weights::GirWeightId> {
  std::size_t operator()(quarn2_compiler_core::gir::weights::GirWeightId id) const noexcept {
    return std::hash<std::size_t>{}(id.value);
  }
};
template <>
struct std::hash<quarn2_compiler_core::gir::weights::GirBiasId> {
  std::size_t operator()(quarn2_compiler_core::gir::weights::GirBiasId id) const noexcept {
    return std::hash<std::size_t>{}(id.value);
  }
};
