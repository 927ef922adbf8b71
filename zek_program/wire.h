// Reading the protobuf wire form: wire types, varints and keys over a byte
// range that no read passes. Shared by the schema check and the flat
// decoder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zek_program::wire {

enum WireType : std::uint32_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// A cursor over [pos, end).
struct Cursor {
  const std::uint8_t* pos = nullptr;
  const std::uint8_t* end = nullptr;

  std::size_t remaining() const { return static_cast<std::size_t>(end - pos); }

  // A varint of at most ten bytes and 64 bits; false (the cursor unmoved)
  // when the input ends inside it or it is longer.
  bool varint(std::uint64_t& value) {
    if (pos < end && *pos < 0x80) {  // the common one-byte form
      value = *pos++;
      return true;
    }
    // With ten bytes left the loop's bound is a constant the compiler unrolls.
    return remaining() >= 10 ? multi_byte(value, 10) : multi_byte(value, remaining());
  }

 private:
  bool multi_byte(std::uint64_t& value, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t b = pos[i];
      v |= (b & 0x7F) << (7 * i);
      if (b < 0x80) {
        if (i == 9 && b >= 2) return false;  // more than 64 bits
        value = v;
        pos += i + 1;
        return true;
      }
    }
    return false;
  }
};

}  // namespace zek_program::wire
