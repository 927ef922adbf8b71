// A decoded container whose kernels' memory writes are kept flat. Nearly all
// of a saved program's bytes are the memory writes of its first kernel (one
// per weight row, one per instruction-RAM entry), and decoding each into a
// message of its own costs far more than reading what they say. A
// `FlatProgram` holds every other field as messages (its header) and the
// kernels' constants and instructions as (address, accelerator, words)
// views into one array of words.
//
// It is what loading reads: decoding bytes into it checks them exactly as
// `from_bytes_simple` does, with the same errors, and gives the same
// contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zek_program/container.h"

namespace zek_program {

// One memory write of a kernel.
struct WriteView {
  std::uint64_t address = 0;
  std::uint32_t accelerator_id = 0;
  std::span<const std::uint32_t> words;
};

using WriteViews = std::span<const WriteView>;

// A view of a write message; it points into the message's words.
WriteView view_of(const zek::program::WriteData& write);

class FlatProgram {
 public:
  FlatProgram() = default;
  // The views point into the program itself (or into the message it was
  // made from), so it moves but is not copied.
  FlatProgram(FlatProgram&&) = default;
  FlatProgram& operator=(FlatProgram&&) = default;
  FlatProgram(const FlatProgram&) = delete;
  FlatProgram& operator=(const FlatProgram&) = delete;

  // Every field of the container, with the kernels' constants and
  // instructions left out.
  const ZekProgram& header() const { return header_; }
  std::size_t num_kernels() const { return kernels_.size(); }
  WriteViews constants(std::size_t kernel) const { return kernels_.at(kernel).constants; }
  WriteViews instructions(std::size_t kernel) const { return kernels_.at(kernel).instructions; }

  // A flat program over a decoded container: the header is copied, the
  // views point into `program`'s words, so `program` must outlive it.
  static FlatProgram view_of(const ZekProgram& program);

  // Whether `other` equals this container, in the sense of `equal`. The
  // memory writes are compared as values, without encoding them.
  bool equals(ZekProgram other) const;

 private:
  friend class FlatDecoder;

  struct KernelWrites {
    std::vector<WriteView> constants;
    std::vector<WriteView> instructions;
  };

  // The decoded words the views point into: an array grown by doubling,
  // written through a pointer while words are decoded.
  class Words {
   public:
    // Room for n more words.
    std::uint32_t* room(std::size_t n);
    void added(std::size_t n) { size_ += n; }
    std::size_t size() const { return size_; }
    const std::uint32_t* data() const { return data_.get(); }

   private:
    std::unique_ptr<std::uint32_t[]> data_;
    std::size_t size_ = 0, capacity_ = 0;
  };

  ZekProgram header_;
  Words words_;
  std::vector<KernelWrites> kernels_;
};

// The whole byte string decoded, checked as `from_bytes_simple` checks it
// and failing with the same errors.
std::expected<FlatProgram, ReadProgramError> flat_from_bytes(std::span<const std::uint8_t> bytes);
std::expected<FlatProgram, ReadProgramError> flat_from_bytes(std::string_view bytes);
// As `read_from_path`.
std::expected<FlatProgram, ReadProgramError> read_flat_from_path(const std::string& path);

}  // namespace zek_program
