// What the fuzz targets share: the way a target reports a finding, and a
// reader that draws typed values from the engine's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace quarn_fuzz {

// A property of the reader does not hold for this input: the message goes to
// standard error and the process stops, which the engine records as a
// finding (and the replay as a failed test).
[[noreturn]] inline void finding(std::string_view what) {
  std::fprintf(stderr, "fuzz finding: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// Little-endian values off the front of the input; once it is used up every
// value reads as zero, so any byte string is a valid input.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t u8() { return size_ ? (--size_, *data_++) : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16() | (std::uint32_t{u16()} << 16)); }
  // A value below `bound` (which must not be zero).
  std::size_t below(std::size_t bound) { return u16() % bound; }
  bool flag() { return u8() & 1; }
  std::size_t left() const { return size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace quarn_fuzz
