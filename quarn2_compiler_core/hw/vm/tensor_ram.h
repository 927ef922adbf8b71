// The activation memory of one unit: rows of one block each, divided by the
// program into regions, one per tensor id. Each region is a circular queue
// with a write pointer and a bottom (oldest still needed) pointer; both carry
// a lap counter modulo 4 beside the row, and comparing the laps decides
// whether a read may proceed and whether a write has room, also when forced
// reads have run the reader ahead of the writer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/hw/core/core.h"
#include "quarn2_compiler_core/hw/vm/block.h"
#include "quarn2_compiler_core/hw/vm/stream.h"
#include "quarn2_compiler_core/precision.h"

namespace quarn2_compiler_core::hw::vm {

// A position in a region: the row relative to the region's first row, and
// how many times the pointer has wrapped around, modulo 4.
struct Pointer {
  std::uint8_t phase_counter = 0;
  std::uint16_t addr = 0;

  // Forward by `amount` rows, wrapping at `depth` (at most one lap). Row
  // arithmetic is 16-bit; since amount <= depth and addr < depth, the sum is
  // below 2 * depth and one subtraction takes it modulo depth.
  [[gnu::always_inline]] void bump(std::uint64_t amount, std::uint16_t depth) {
    if (amount > depth) [[unlikely]]
      bump_too_far(*this);
    auto s = static_cast<std::uint16_t>(addr + amount);
    if (s >= depth) {
      phase_counter = static_cast<std::uint8_t>((phase_counter + 1) & 3);
      if (depth == 0) [[unlikely]]
        zero_depth();
      s = static_cast<std::uint16_t>(s - depth);
    }
    addr = s;
  }
  [[noreturn, gnu::cold]] static void bump_too_far(const Pointer& p);
  [[noreturn, gnu::cold]] static void zero_depth();

  friend bool operator==(const Pointer&, const Pointer&) = default;
  std::string debug() const;
};

// Laps by which p is ahead of q: 0 same lap, 1 ahead, 3 behind, 2 illegal.
inline std::uint8_t phase_difference(const Pointer& p, const Pointer& q) {
  return static_cast<std::uint8_t>((p.phase_counter - q.phase_counter) & 3);
}

struct TensorPointers {
  Pointer bottom;
  Pointer write;

  // Room for one more row.
  [[gnu::always_inline]] bool can_write() const {
    switch (phase_difference(write, bottom)) {
      case 0: return true;
      case 1: return write.addr < bottom.addr;
      case 2: two_laps_ahead();
      default: return true;
    }
  }
  // The row `offset` rows above the bottom pointer has been written (Wait), or
  // may be read whatever it holds (Force).
  [[gnu::always_inline]] bool can_read(instr::ReadCondition condition, std::uint64_t offset,
                                       std::uint16_t depth) const {
    return can_read_at(condition, read_pointer(offset, depth));
  }
  // The row `offset` rows above the bottom pointer. Computed field by field:
  // a copy of the bottom pointer through memory, changed in part and read
  // back, stalls every read.
  [[gnu::always_inline]] Pointer read_pointer(std::uint64_t offset, std::uint16_t depth) const {
    if (offset > depth) [[unlikely]]
      Pointer::bump_too_far(bottom);
    auto addr = static_cast<std::uint16_t>(bottom.addr + offset);
    std::uint8_t phase = bottom.phase_counter;
    if (addr >= depth) {
      phase = static_cast<std::uint8_t>((phase + 1) & 3);
      if (depth == 0) [[unlikely]]
        Pointer::zero_depth();
      addr = static_cast<std::uint16_t>(addr - depth);
    }
    return Pointer{phase, addr};
  }
  [[gnu::always_inline]] bool can_read_at(instr::ReadCondition condition, const Pointer& r) const {
    const std::uint8_t d = phase_difference(write, r);
    if (condition == instr::ReadCondition::Force) {
      if (d == 2) [[unlikely]]
        forced_two_laps();
      return true;
    }
    switch (d) {
      case 0: return r.addr < write.addr;
      case 1: return true;
      case 2: waited_two_laps();
      default: return false;
    }
  }
  [[noreturn, gnu::cold]] static void two_laps_ahead();
  [[noreturn, gnu::cold]] static void forced_two_laps();
  [[noreturn, gnu::cold]] static void waited_two_laps();

  friend bool operator==(const TensorPointers&, const TensorPointers&) = default;
  std::string debug() const;
};

[[noreturn, gnu::cold]] void missing_tensor_descriptor(std::size_t tensor_id);
[[noreturn, gnu::cold]] void tag_mismatch(PackedTag expected, PackedTag got, const Read& read);

template <class M>
class TensorRam {
 public:
  using E = typename M::TensorElement;

  // Only the rows up to the end of the last region are held: no read or
  // write reaches beyond it, and a VM is built for every program timed.
  TensorRam(const config::HwConfig& hw, std::map<std::size_t, core::TensorDescriptor> descriptors)
      : descriptors_(std::move(descriptors)),
        tensors_(hw.tensor_descriptor_count),
        fill_{std::nullopt, DynBlockData<E>{BlockKind::Untyped, Elems<E>::filled(hw.block_size, M::FILL)}},
        zeros_(DynBlockData<E>::zeros(hw.block_size)),
        depth_(hw.tensor_ram_depth),
        block_size_(hw.block_size) {
    std::size_t used = 0;
    for (const auto& [id, d] : descriptors_)
      if (id < tensors_.size()) {
        tensors_[id].present = true;
        tensors_[id].base = d.start;
        tensors_[id].depth = d.size;
        used = std::max<std::size_t>(used, std::size_t{d.start} + d.size);
      }
    rows_.assign(std::min(used, depth_), fill_);
    held_ = rows_.size();
    tensor_count_ = tensors_.size();
  }

  // Where a read that may proceed finds its block: the row (none for a read
  // of zeros or a forced read) and the tensor it releases rows of. A unit
  // finds its reads when it checks whether it may issue and uses them in the
  // same cycle, so each read's row is located once.
 private:
  struct Tensor;

 public:
  struct Found {
    const Block<E>* row = nullptr;
    const Tensor* tensor = nullptr;
  };

  // Whether the read may proceed this cycle, and where it reads.
  [[gnu::always_inline]] bool find(const Read& read, Found& found) const {
    if (read.zeros) return true;
    const Tensor& t = tensor(read.tensor_id);
    const Pointer r = t.pointers.read_pointer(read.advancing ? 0 : read.amount, t.depth);
    if (!t.pointers.can_read_at(read.condition, r)) return false;
    found.tensor = &t;
    found.row = read.condition != instr::ReadCondition::Force ? &row(static_cast<std::uint16_t>(t.base + r.addr))
                                                               : nullptr;
    return true;
  }

  // The data of a found read, or null for a forced read, whose contents are
  // unknown. The data stays valid until the next write.
  [[gnu::always_inline]] const DynBlockData<E>* take(const Read& read, const Found& found) const {
    if (read.zeros) return &zeros_;
    if (!found.row) return nullptr;
    const Block<E>& stored = *found.row;
    base::assert_eq(stored.data.words.size(), block_size_,
                    "Data read from tensor ram doesn't match expected precision");
    base::assert_eq(read.tag_len, std::uint32_t{1}, "a one-block read holds one tag entry");
    if (read.tag && stored.tag != read.tag) [[unlikely]]
      tag_mismatch(read.tag, stored.tag, read);
    return &stored.data;
  }

  // An advancing found read releases its rows.
  [[gnu::always_inline]] void release(const Read& read, const Found& found) {
    if (read.zeros || !read.advancing) return;
    // One of this memory's own tensors, found by the const `find`.
    Tensor& t = const_cast<Tensor&>(*found.tensor);
    t.pointers.bottom.bump(read.amount, t.depth);
  }

  // A found read that also releases its rows and checks the block's
  // precision. The data stays valid until the next write.
  const DynBlockData<E>* take_checked(const Read& r, const Found& found, precision::ActivationPrecision expected) {
    const DynBlockData<E>* data = take(r, found);
    release(r, found);
    if (data) {
      if (const auto p = block_precision(data->kind); p && *p != expected) [[unlikely]]
        base::assert_eq(expected, *p, "Tensor read returned unexpected precision");
    }
    return data;
  }

  // The same steps for a read that is not found beforehand.
  bool allow_read(const Read& read) const {
    Found f;
    return find(read, f);
  }
  const DynBlockData<E>* read(const Read& read) const {
    Found f;
    if (!find(read, f)) [[unlikely]]
      base::check_failed("assertion failed: self.allow_read(read_instr)");
    return take(read, f);
  }
  void update_bottom_pointer(const Read& read) {
    if (read.zeros || !read.advancing) return;
    Tensor& t = tensor(read.tensor_id);
    t.pointers.bottom.bump(read.amount, t.depth);
  }
  const DynBlockData<E>* read_checked(const Read& r, precision::ActivationPrecision expected) {
    Found f;
    if (!find(r, f)) [[unlikely]]
      base::check_failed("assertion failed: self.allow_read(read_instr)");
    return take_checked(r, f, expected);
  }

  // Whether the region of `tensor_id` has room for one more row.
  bool can_write(std::size_t tensor_id) const { return indexed(tensor_id).pointers.can_write(); }

  // Stores the block at the write pointer; false (nothing changed) when the
  // region is full.
  template <class B>
  bool try_write(std::size_t tensor_id, B&& block) {
    Tensor& t = indexed(tensor_id);
    if (!t.pointers.can_write()) return false;
    write_at(t, tensor_id, std::forward<B>(block));
    return true;
  }
  // Stores the block at the write pointer of a tensor in which `can_write`
  // has just found room.
  template <class B>
  void write_writable(std::size_t tensor_id, B&& block) {
    write_at(tensors_[tensor_id], tensor_id, std::forward<B>(block));
  }

  // The block a read of zeros returns.
  const DynBlockData<E>& zeros() const { return zeros_; }
  std::size_t tensor_count() const { return tensor_count_; }
  TensorPointers& pointers(std::size_t tensor_id) { return indexed(tensor_id).pointers; }
  const TensorPointers& pointers(std::size_t tensor_id) const { return indexed(tensor_id).pointers; }
  const Block<E>& row(std::size_t r) const {
    if (r < held_) [[likely]]
      return rows_[r];
    return unheld_row(r);
  }
  std::size_t num_rows() const { return depth_; }
  const std::map<std::size_t, core::TensorDescriptor>& descriptors() const { return descriptors_; }

 private:
  // The pointers of one tensor id and its region, when it has a descriptor.
  // Sixteen bytes, so that finding one by id is a shift.
  struct alignas(16) Tensor {
    TensorPointers pointers;
    std::uint16_t base = 0;
    std::uint16_t depth = 0;
    bool present = false;
  };

  template <class B>
  [[gnu::always_inline]] void write_at(Tensor& t, std::size_t tensor_id, B&& block) {
    if (!t.present) [[unlikely]]
      missing_tensor_descriptor(tensor_id);
    const auto row = static_cast<std::uint16_t>(t.base + t.pointers.write.addr);
    if (row >= held_) [[unlikely]]
      overflow(tensor_id, row);  // the regions end within the held rows, so beyond the memory
    rows_[row] = std::forward<B>(block);
    t.pointers.write.bump(1, t.depth);
  }

  // The tensor of an id that has a descriptor and pointers.
  const Tensor& tensor(std::size_t tensor_id) const {
    if (tensor_id >= tensor_count_ || !tensors_[tensor_id].present) [[unlikely]]
      missing_tensor_descriptor(tensor_id);
    return tensors_[tensor_id];
  }
  Tensor& tensor(std::size_t tensor_id) {
    if (tensor_id >= tensor_count_ || !tensors_[tensor_id].present) [[unlikely]]
      missing_tensor_descriptor(tensor_id);
    return tensors_[tensor_id];
  }
  // The tensor of an id below the count, with or without a descriptor.
  const Tensor& indexed(std::size_t tensor_id) const {
    if (tensor_id >= tensor_count_) [[unlikely]]
      base::index_out_of_bounds(tensor_id, tensor_count_);
    return tensors_[tensor_id];
  }
  Tensor& indexed(std::size_t tensor_id) {
    if (tensor_id >= tensor_count_) [[unlikely]]
      base::index_out_of_bounds(tensor_id, tensor_count_);
    return tensors_[tensor_id];
  }
  // A row beyond the last region: fresh, when the memory has it.
  [[gnu::cold, gnu::noinline]] const Block<E>& unheld_row(std::size_t r) const {
    if (r >= depth_) base::index_out_of_bounds(r, depth_);
    return fill_;
  }
  [[noreturn, gnu::cold, gnu::noinline]] void overflow(std::size_t tensor_id, std::uint16_t row) const {
    base::stopf("Tensor RAM overflow on tensor id {}: {} >= {}", tensor_id, row, depth_);
  }

  std::map<std::size_t, core::TensorDescriptor> descriptors_;
  std::vector<Tensor> tensors_;  // by tensor id, below tensor_descriptor_count
  Block<E> fill_;                // what a row holds before its first write
  DynBlockData<E> zeros_;        // what a read of zeros returns
  std::size_t depth_;            // rows of the memory
  std::vector<Block<E>> rows_;   // the rows up to the end of the last region
  std::size_t held_ = 0;         // their count, kept at hand
  std::size_t tensor_count_ = 0;  // tensors_.size(), kept at hand
  std::size_t block_size_;
};

}  // namespace quarn2_compiler_core::hw::vm
