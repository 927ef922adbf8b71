// The slice unit: shifts a block's elements, joins them behind a prefix kept
// from earlier blocks, cuts the result and can repeat its first value. With
// it, vectors whose lengths are not multiples of the block size are cut out of
// blocks and joined into blocks, one block per instruction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "base/stop.h"
#include "quarn2_compiler_core/hw/instr/instr.h"
#include "quarn2_compiler_core/hw/vm/elems.h"
#include "quarn2_compiler_core/hw/vm/stream.h"

namespace quarn2_compiler_core::hw::vm {

template <class M>
class SliceUnit {
 public:
  using E = typename M::TensorElement;

  explicit SliceUnit(std::size_t block_size)
      : register_(Elems<E>::filled(block_size, M::FILL)), block_size_(block_size) {}

  // The sliced block of `block_size` elements; changes the register.
  Elems<E> execute(const instr::SliceOp& op, const Elems<E>& input) {
    return execute(op, slice_moves_nothing(op), input);
  }
  // The same for an operation whose `slice_moves_nothing` is known: a
  // stream finds it once per instruction, not for every block.
  Elems<E> execute(const instr::SliceOp& op, bool moves_nothing, const Elems<E>& input) {
    const std::size_t b = block_size_;
    // A whole block passed through unchanged, the most common operation.
    if (moves_nothing && op.keep_output >= b && input.size() == b) {
      register_ = input;
      return input;
    }
    const std::size_t keep_prev = op.start;
    const std::size_t keep_end = std::min<std::size_t>(b, op.keep_output);
    if (keep_prev > b || keep_prev > register_.size()) [[unlikely]]
      base::stopf("slice keeps {} elements of a {}-element register in blocks of {}", keep_prev, register_.size(), b);
    Elems<E> result;
    if constexpr (std::is_empty_v<E>) {
      check_staging(op.shift, input.size());
      result = Elems<E>::filled(b);
      if (op.complete) base::assert_eq(register_.size(), b, "slice register holds one block");
      register_ = result;
    } else {
      base::check(2 * b <= 2 * MAX_BLOCK_WORDS, "slice staging row exceeds two blocks");
      std::array<E, 2 * MAX_BLOCK_WORDS> staging{};
      for (std::size_t k = 0; k < input.size(); ++k) {
        const auto pos = static_cast<std::int8_t>(static_cast<std::uint8_t>(op.shift) + k);
        if (pos < 0) continue;
        if (static_cast<std::size_t>(pos) >= 2 * b) [[unlikely]]
          base::index_out_of_bounds(static_cast<std::size_t>(pos), 2 * b);
        staging[static_cast<std::size_t>(pos)] = input[k];
      }
      result = Elems<E>::filled(b, E{});
      for (std::size_t i = 0; i < keep_prev; ++i) result[i] = register_[i];
      for (std::size_t i = keep_prev; i < keep_end; ++i) result[i] = staging[i];
      if (op.complete) {
        base::assert_eq(register_.size(), b, "slice register holds one block");
        for (std::size_t i = 0; i < b; ++i) register_[i] = staging[b + i];
      } else {
        register_ = result;
      }
    }
    if (op.broadcast) return M::broadcast_first_elem(std::move(result), op.single, b);
    return result;
  }

  const Elems<E>& register_contents() const { return register_; }

 private:
  // Input element k lands at the signed 8-bit position shift + k: below 0 it
  // is dropped, at two blocks or beyond the run stops.
  void check_staging(std::int8_t shift, std::size_t len) const {
    const std::size_t limit = 2 * block_size_;
    if (len == 0) return;
    if (static_cast<int>(shift) + static_cast<long long>(len) - 1 <= 127) {
      const long long last = static_cast<long long>(shift) + static_cast<long long>(len) - 1;
      if (last >= 0 && static_cast<std::size_t>(last) >= limit) [[unlikely]] {
        const long long first_bad = std::max<long long>(static_cast<long long>(limit), shift);
        base::index_out_of_bounds(static_cast<std::size_t>(first_bad), limit);
      }
      return;
    }
    for (std::size_t k = 0; k < len; ++k) {
      const auto pos = static_cast<std::int8_t>(static_cast<std::uint8_t>(shift) + k);
      if (pos >= 0 && static_cast<std::size_t>(pos) >= limit) [[unlikely]]
        base::index_out_of_bounds(static_cast<std::size_t>(pos), limit);
    }
  }

  Elems<E> register_;
  std::size_t block_size_;
};

}  // namespace quarn2_compiler_core::hw::vm
