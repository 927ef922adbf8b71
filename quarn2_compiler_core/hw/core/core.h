// The static contents of one compute core: tensor descriptors, weight-store
// entries, initial accumulator blocks, the clamp table and the activation
// tables.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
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

// A two-dimensional weight block held as a shared array: copies share it,
// and a side that changes it gets its own copy first.
template <class W>
class WeightBlock {
 public:
  explicit WeightBlock(nd::Array<W> array) : array_(std::make_shared<nd::Array<W>>(std::move(array))) {}

  const nd::Array<W>& get() const { return *array_; }
  // The array for changing, copied first when another block shares it.
  nd::Array<W>& make_mut() {
    if (array_.use_count() != 1) array_ = std::make_shared<nd::Array<W>>(*array_);
    return *array_;
  }
  const nd::Shape& shape() const { return array_->shape(); }
  std::size_t rows() const { return array_->ndim() > 0 ? array_->len(0) : 0; }
  std::size_t cols() const { return array_->ndim() > 1 ? array_->len(1) : 0; }
  // Whether both blocks hold the very same array.
  bool shares_with(const WeightBlock& o) const { return array_ == o.array_; }

  friend bool operator==(const WeightBlock& a, const WeightBlock& b) {
    return a.array_ == b.array_ || *a.array_ == *b.array_;
  }
  std::string debug() const { return array_->debug(); }

 private:
  std::shared_ptr<nd::Array<W>> array_;  // changed only through make_mut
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
