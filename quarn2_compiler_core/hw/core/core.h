// The static contents of one compute core: tensor descriptors, weight-store
// entries, initial accumulator blocks, the clamp table and the activation
// tables.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/debug.h"
#include "base/stop.h"
#include "ndarray/array.h"
#include "quarn2_compiler_core/hw/paf/paf_config.h"

namespace quarn2_compiler_core::hw::core {

// A region of a tensor RAM: blocks start to start + size - 1.
struct TensorDescriptor {
  std::uint16_t start = 0;
  std::uint16_t size = 0;
  // Set by instruction generation (0, 1 or 2); not stored in saved programs,
  // which read back with 3.
  std::uint8_t kind = 0;

  friend bool operator==(const TensorDescriptor&, const TensorDescriptor&) = default;
  std::string debug() const;
};

// The values of one weight block, read in place: its shape and its values
// in row-major order. Any array reads as one (a view of it, not a copy).
template <class W>
class BlockValues {
 public:
  BlockValues(const nd::Array<W>& a) : shape_(&a.shape()), data_(a.data()) {}  // NOLINT(google-explicit-constructor)
  BlockValues(const nd::Shape& shape, std::span<const W> data) : shape_(&shape), data_(data) {
    base::assert_eq(data.size(), nd::size_of(shape), "block values do not match their shape");
  }

  const nd::Shape& shape() const { return *shape_; }
  std::size_t ndim() const { return shape_->size(); }
  std::size_t len(std::size_t axis) const { return base::at(*shape_, axis); }
  std::size_t size() const { return data_.size(); }
  std::span<const W> data() const { return data_; }
  const W& at(std::initializer_list<std::size_t> index) const {
    base::assert_eq(index.size(), ndim(), "index rank differs from array rank");
    std::size_t flat = 0, ax = 0;
    for (std::size_t i : index) {
      if (i >= (*shape_)[ax]) base::index_out_of_bounds(i, (*shape_)[ax]);
      flat = flat * (*shape_)[ax++] + i;
    }
    return data_[flat];
  }
  // The values as an array of their own.
  nd::Array<W> to_array() const { return nd::Array<W>(*shape_, std::vector<W>(data_.begin(), data_.end())); }

  // Same shape and element-wise equal values, as for arrays.
  friend bool operator==(const BlockValues& a, const BlockValues& b) {
    return a.shape() == b.shape() && std::ranges::equal(a.data_, b.data_);
  }
  std::string debug() const { return to_array().debug(); }

 private:
  template <class>
  friend class WeightBlock;
  struct Unchecked {};
  BlockValues(Unchecked, const nd::Shape& shape, std::span<const W> data) : shape_(&shape), data_(data) {}

  const nd::Shape* shape_;
  std::span<const W> data_;
};

// The values of one weight block, to be written in place (see
// WeightBlock::make_mut).
template <class W>
class MutBlockValues {
 public:
  MutBlockValues(const nd::Shape& shape, std::span<W> data) : shape_(&shape), data_(data) {}

  const nd::Shape& shape() const { return *shape_; }
  std::size_t ndim() const { return shape_->size(); }
  std::size_t len(std::size_t axis) const { return base::at(*shape_, axis); }
  std::span<const W> data() const { return data_; }
  std::span<W> data_mut() const { return data_; }

 private:
  const nd::Shape* shape_;
  std::span<W> data_;
};

// A weight block: a shared handle to its values, which may lie in one buffer
// with the values of other blocks of the same shape (the blocks of a padded
// matrix's block row are made that way: one allocation instead of one per
// block). Copies share the values, and a side that changes them gets its own
// copy first. A handle is two words, as programs hold one per store entry.
template <class W>
class WeightBlock {
 public:
  explicit WeightBlock(nd::Array<W> array) {
    auto storage = std::make_unique<Storage>();
    storage->block_values = array.size();
    storage->shape = array.shape();
    storage->owned = std::move(array).into_vec();
    storage->values = storage->owned.data();
    storage_ = storage.release();
    storage_->refs.store(1, std::memory_order_relaxed);
  }

  // `count` blocks of `shape` whose values lie one after another in one
  // buffer, written by fill(buffer) (every value) before any block is made.
  template <class Fill>
  static std::vector<WeightBlock> shared_buffer(nd::Shape shape, std::size_t count, Fill&& fill) {
    std::vector<WeightBlock> out;
    out.reserve(count);
    auto storage = std::make_unique<Storage>();
    storage->block_values = nd::size_of(shape);
    storage->shape = std::move(shape);
    // Not value-initialised: fill writes every value once.
    storage->buffer = std::make_unique_for_overwrite<W[]>(storage->block_values * count);
    storage->values = storage->buffer.get();
    fill(std::span<W>(storage->values, storage->block_values * count));
    storage->refs.store(1, std::memory_order_relaxed);
    const WeightBlock first(storage.release(), 0);
    for (std::size_t i = 0; i < count; ++i) out.push_back(WeightBlock(first, i * first.storage_->block_values));
    return out;
  }

  // As shared_buffer, with the buffer at `at` inside `region`, a larger
  // allocation that the blocks keep alive (a matrix's values in one piece).
  template <class Fill>
  static std::vector<WeightBlock> shared_buffer_in(std::shared_ptr<W[]> region, W* at, nd::Shape shape,
                                                   std::size_t count, Fill&& fill) {
    std::vector<WeightBlock> out;
    out.reserve(count);
    auto storage = std::make_unique<Storage>();
    storage->block_values = nd::size_of(shape);
    storage->shape = std::move(shape);
    storage->region = std::move(region);
    storage->values = at;
    fill(std::span<W>(storage->values, storage->block_values * count));
    storage->refs.store(1, std::memory_order_relaxed);
    const WeightBlock first(storage.release(), 0);
    for (std::size_t i = 0; i < count; ++i) out.push_back(WeightBlock(first, i * first.storage_->block_values));
    return out;
  }

  WeightBlock(const WeightBlock& o) noexcept : storage_(o.storage_), offset_(o.offset_) { retain(); }
  WeightBlock(WeightBlock&& o) noexcept : storage_(std::exchange(o.storage_, nullptr)), offset_(o.offset_) {}
  WeightBlock& operator=(const WeightBlock& o) noexcept {
    WeightBlock(o).swap(*this);
    return *this;
  }
  WeightBlock& operator=(WeightBlock&& o) noexcept {
    WeightBlock(std::move(o)).swap(*this);
    return *this;
  }
  ~WeightBlock() { release(); }

  // A view into this handle's buffer: it must not outlive the handle, so a
  // temporary handle has none to give.
  BlockValues<W> get() const& { return BlockValues<W>(typename BlockValues<W>::Unchecked{}, storage_->shape, values()); }
  BlockValues<W> get() const&& = delete;
  // The values for changing, copied first when another handle shares their
  // buffer.
  MutBlockValues<W> make_mut() & {
    if (storage_->refs.load(std::memory_order_acquire) != 1) {
      const std::span<const W> v = values();
      WeightBlock own(nd::Array<W>(storage_->shape, std::vector<W>(v.begin(), v.end())));
      own.swap(*this);
    }
    return {storage_->shape, std::span<W>(storage_->values + offset_, storage_->block_values)};
  }
  MutBlockValues<W> make_mut() && = delete;

  const nd::Shape& shape() const { return storage_->shape; }
  std::size_t rows() const { return shape().size() > 0 ? shape()[0] : 0; }
  std::size_t cols() const { return shape().size() > 1 ? shape()[1] : 0; }
  // Whether both handles hold the very same values.
  bool shares_with(const WeightBlock& o) const { return storage_ == o.storage_ && offset_ == o.offset_; }

  friend bool operator==(const WeightBlock& a, const WeightBlock& b) { return a.shares_with(b) || a.get() == b.get(); }
  std::string debug() const { return get().debug(); }

 private:
  struct Storage {
    std::atomic<std::size_t> refs{0};  // handles to any block of the buffer
    nd::Shape shape;                   // of every block in the buffer
    std::size_t block_values = 0;
    // The values: of one block in `owned`, or of many in `buffer` or in a
    // part of `region`. Changed only through make_mut.
    std::vector<W> owned;
    std::unique_ptr<W[]> buffer;
    std::shared_ptr<W[]> region;
    W* values = nullptr;
  };
  // Takes over one reference to `storage`.
  WeightBlock(Storage* storage, std::size_t offset) : storage_(storage), offset_(offset) {}
  // Another block of `o`'s buffer.
  WeightBlock(const WeightBlock& o, std::size_t offset) : storage_(o.storage_), offset_(offset) { retain(); }

  void retain() const {
    if (storage_ != nullptr) storage_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() {
    if (storage_ != nullptr && storage_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete storage_;
    storage_ = nullptr;
  }
  void swap(WeightBlock& o) noexcept {
    std::swap(storage_, o.storage_);
    std::swap(offset_, o.offset_);
  }
  std::span<const W> values() const {
    return std::span<const W>(storage_->values + offset_, storage_->block_values);
  }

  Storage* storage_ = nullptr;  // counted: one reference per handle
  std::size_t offset_ = 0;      // of the block's first value in the buffer
};

// One weight-store entry.
template <class W>
struct WeightBlockType {
  // One block stored in bf16.
  struct Bf16 {
    WeightBlock<W> block;
    friend bool operator==(const Bf16&, const Bf16&) = default;
  };
  // Two blocks of equal shape stored as E4M3 bytes in one entry.
  struct E4M3 {
    WeightBlock<W> first;
    WeightBlock<W> second;
    friend bool operator==(const E4M3&, const E4M3&) = default;
  };

  std::variant<Bf16, E4M3> block;

  WeightBlockType(Bf16 b) : block(std::move(b)) {}  // NOLINT(google-explicit-constructor)
  WeightBlockType(E4M3 b) : block(std::move(b)) {}  // NOLINT(google-explicit-constructor)

  const Bf16* bf16() const { return std::get_if<Bf16>(&block); }
  const E4M3* e4m3() const { return std::get_if<E4M3>(&block); }
  // The block an entry is measured by: the bf16 block, or the first of two.
  const WeightBlock<W>& first_block() const {
    if (const auto* b = bf16()) return b->block;
    return std::get<E4M3>(block).first;
  }

  friend bool operator==(const WeightBlockType&, const WeightBlockType&) = default;
  std::string debug() const {
    if (const auto* b = bf16()) return fmt::format("Bf16({})", b->block.debug());
    const auto& e = std::get<E4M3>(block);
    return fmt::format("E4M3({}, {})", e.first.debug(), e.second.debug());
  }
};

// One block of accumulator values; all-zero blocks carry no values.
class AccumBlock {
 public:
  // An empty zero block.
  AccumBlock() = default;
  static AccumBlock Zeros(std::size_t n) { return AccumBlock(n); }
  static AccumBlock Values(nd::Array<float> values) { return AccumBlock(std::move(values)); }

  bool is_zeros() const { return std::holds_alternative<std::size_t>(block_); }
  std::size_t len() const;
  // The block's values (n zeros for Zeros(n)).
  nd::Array<float> to_array() const;

  // Blocks of `block_size` values each, the last padded with 0.0; a block
  // whose values all equal 0.0 becomes Zeros.
  static nd::Array<AccumBlock> split_and_pad(nd::Array<float> values, std::size_t block_size);
  // The values of all blocks, in order.
  static nd::Array<float> flatten(const nd::Array<AccumBlock>& blocks);
  // Element-wise sum (a length-1 operand is repeated), as one block of x's
  // length.
  static AccumBlock add(const AccumBlock& x, const AccumBlock& y);
  friend AccumBlock operator+(const AccumBlock& x, const AccumBlock& y) { return add(x, y); }

  friend bool operator==(const AccumBlock&, const AccumBlock&) = default;
  // "Zeros(32)" or "Values(<array>)".
  std::string debug() const;

 private:
  explicit AccumBlock(std::size_t n) : block_(n) {}
  explicit AccumBlock(nd::Array<float> a) : block_(std::move(a)) {}

  std::variant<std::size_t, nd::Array<float>> block_{std::size_t{0}};
};

// One entry of the clamp table.
struct ClampConfig {
  float min = -std::numeric_limits<float>::infinity();
  float max = std::numeric_limits<float>::infinity();
  bool f32_bounds = false;  // the bounds stay in single precision

  friend bool operator==(const ClampConfig&, const ClampConfig&) = default;
  std::string debug() const;
};

// The static contents of one compute core. T: tensor identifier; W: element
// type of the weight arrays.
template <class T, class W = float>
struct Core {
  std::map<T, TensorDescriptor> tensor_descriptors;
  std::vector<WeightBlockType<W>> weight_blocks;  // position = weight-store address
  std::vector<AccumBlock> accum_blocks;           // position = accumulator address
  std::vector<ClampConfig> clamps;                // position = clamp of an instruction
  std::vector<paf::PafConfigEntry> paf_configs;   // position = Paf(i)
};

}  // namespace quarn2_compiler_core::hw::core
