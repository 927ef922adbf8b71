/*
 * Checks byte_size_text against a table of counts. The table covers the 1024 cut-off, exact halves
 * rounding to even, the powers-of-1000 choice of unit near each boundary, and the largest 64-bit
 * value.
 */
#include "base/bytesize.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

TEST(ByteSizeText, Table) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 kiB"},
      {1280, "1.2 kiB"},  // 1.25 exactly: ties go to even
      {1536, "1.5 kiB"},
      {1792, "1.8 kiB"},  // 1.75 exactly
      {65536, "64.0 kiB"},
      {999999, "976.6 kiB"},
      {1000000, "976.6 kiB"},  // ln(1e6) / 6.907755279 is just below 2
      {1023999, "1.0 MiB"},
      {1048576, "1.0 MiB"},
      {1073741824, "1.0 GiB"},
      {std::numeric_limits<std::uint64_t>::max(), "16.0 EiB"},
  };
  // The streamed byte count names the failing case.
  for (const auto& c : cases) EXPECT_EQ(byte_size_text(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace base
