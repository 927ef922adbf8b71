/*
 * Tests the UTF-8 validator on well-formed and malformed byte sequences, and tests read_file's
 * size bound on a device that never ends.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "base/file_io.h"

namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesMalformedSequences) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9t\xC3\xA9", true},  // é
      {"\xE2\x82\xAC", true},       // €
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xC3", false},              // truncated
      {"\xE2\x82", false},          // truncated
      {"\x80", false},              // lone continuation
      {"a\xFF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(base::is_utf8(c.bytes), c.ok) << c.bytes;
}

TEST(ReadFile, StopsPastTheBoundOnAnEndlessDevice) {
  auto bytes = base::read_file("/dev/zero", 100000);
  ASSERT_TRUE(bytes.has_value());
  // /dev/zero never ends, so the read must stop by itself. The result must exceed the 100000 bound
  // yet stay within 1 << 16 (65536) bytes past it.
  EXPECT_GT(bytes->size(), 100000u);
  EXPECT_LE(bytes->size(), 100000u + (1u << 16));
}

}  // namespace
