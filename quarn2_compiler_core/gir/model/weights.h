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
#include <mutex>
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

// One block_size x block_size block of a stored matrix: a view that shares
// the padded matrix rather than copying it.
class WeightBlockView {
 public:
  // `first_row`: the row of `matrix` that block row 0 starts at.
  WeightBlockView(std::shared_ptr<const nd::Array<float>> matrix, std::size_t block_row, std::size_t block_col,
                  std::size_t block_size, std::size_t first_row = 0)
      : matrix_(std::move(matrix)),
        block_row_(block_row),
        block_col_(block_col),
        block_size_(block_size),
        first_row_(first_row) {}

  std::size_t block_row() const { return block_row_; }
  std::size_t block_col() const { return block_col_; }
  std::size_t block_size() const { return block_size_; }
  // Element (r, c) of the block.
  float at(std::size_t r, std::size_t c) const {
    return matrix_->at({first_row_ + block_row_ * block_size_ + r, block_col_ * block_size_ + c});
  }
  // The block's values as an array of their own.
  nd::Array<float> to_array() const;
  bool shares(const nd::Array<float>* matrix) const { return matrix_.get() == matrix; }

 private:
  std::shared_ptr<const nd::Array<float>> matrix_;
  std::size_t block_row_, block_col_, block_size_, first_row_;
};

// What the stores look an entry up by: a hash of a matrix's or a bias's
// values (0.0 and -0.0 alike, as they compare equal), and whether a NaN
// makes it unequal to everything, itself included.
struct ContentKey {
  std::uint64_t hash = 0;
  bool has_nan = false;
};

// The hash of a padded matrix's values; `has_nan` when one is NaN.
ContentKey matrix_content_key(const nd::Array<float>& matrix);

// Facts about one padded matrix that cost a pass over it and never change,
// computed on first use and shared from then on: its blocks (the compile
// races lay the same weights out for every candidate program, and a block
// is copied only when someone changes it) and its content key.
class BlockTable {
 public:
  explicit BlockTable(std::shared_ptr<const nd::Array<float>> matrix) : matrix_(std::move(matrix)) {}
  // Whether the table was cut from `matrix`.
  bool belongs_to(const std::shared_ptr<const nd::Array<float>>& matrix) const { return matrix_ == matrix; }
  // Every block, row by row; safe to call from several threads at once.
  const std::vector<hw::core::WeightBlock<float>>& blocks(std::size_t block_size);
  // The content key of `rows` rows of the matrix from `first_row` on, as
  // matrix_content_key gives it for an array of those rows; safe to call
  // from several threads at once.
  ContentKey content_key(std::size_t first_row, std::size_t rows);

 private:
  std::shared_ptr<const nd::Array<float>> matrix_;
  std::mutex mutex_;
  bool cut_ = false;
  std::vector<hw::core::WeightBlock<float>> blocks_;
  // By (first row, rows).
  std::map<std::pair<std::size_t, std::size_t>, ContentKey> content_keys_;
};

// A static weight matrix, padded with 0.0 to whole blocks. Rows are outputs,
// columns inputs. The values are never changed once built.
struct Weights {
  std::size_t block_size = 0;
  std::size_t input_size = 0;
  std::size_t output_size = 0;
  // The padded values; a band of another matrix's rows reads them from that
  // matrix's array (see `row_offset`) instead of holding a copy.
  std::shared_ptr<const nd::Array<float>> padded_weights;
  WeightPrecision precision = WeightPrecision::Bf16;
  // The blocks of `padded_weights`, shared by every copy; used only while it
  // belongs to that very matrix.
  std::shared_ptr<BlockTable> block_table;
  // A band: the padded matrix is `band_rows` rows of `padded_weights` from
  // row `row_offset` on (both multiples of the block size). Zero band_rows:
  // the whole array.
  std::size_t row_offset = 0;
  std::size_t band_rows = 0;

  // `matrix` is outputs x inputs.
  static Weights from_array(const nd::Array<float>& matrix, std::size_t block_size, WeightPrecision precision);
  // from_array of the output rows [begin, end) of `source`'s matrix. A band
  // that starts on a block and ends on one (or at the matrix's last row)
  // shares the source's padded array and blocks; any other is copied.
  static Weights from_rows(const Weights& source, std::size_t begin, std::size_t end, std::size_t block_size);

  std::size_t block_rows() const { return (output_size + block_size - 1) / block_size; }
  std::size_t block_cols() const { return (input_size + block_size - 1) / block_size; }
  // The padded matrix's sizes, its values row by row and one of them.
  std::size_t padded_rows() const { return band_rows != 0 ? band_rows : padded_weights->len(0); }
  std::size_t padded_cols() const { return padded_weights->len(1); }
  std::span<const float> padded_values() const;
  float padded_at(std::size_t r, std::size_t c) const;
  // The padded matrix, and the matrix without padding, as arrays of their own.
  nd::Array<float> padded_array() const;
  nd::Array<float> unpadded_array() const;
  WeightBlockView block(std::size_t r, std::size_t c) const {
    return {padded_weights, r, c, block_size, row_offset};
  }
  // Block (r, c) for r, then c, ascending.
  std::vector<WeightBlockView> iter_blocks_row_major() const;
  // The blocks of the first k block columns column by column, then the rest
  // row by row: the order the blocks are laid into a core's weight store.
  std::vector<hw::core::WeightBlock<float>> serialize_col_major_then_row_major(std::size_t k) const;

  // Same sizes, precision and IEEE-equal padded values.
  bool same_matrix(const Weights& o) const;
  // The key of the padded values and sizes (not of the precision, which a
  // store entry may change in place); computed once per shared matrix.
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
