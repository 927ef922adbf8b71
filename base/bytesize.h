// Byte counts as text: "1023 B", "1.5 kiB", "976.6 kiB", "1.0 MiB".
#pragma once

#include <cstdint>
#include <string>

namespace base {

// Below 1024: the number and " B". Otherwise n / 1024^e with one decimal and
// a binary unit, where e is the integer part of ln(n) / 6.907755279 (at least
// 1): the exponent follows powers of 1000 while the divisor is a power of
// 1024, so 1000000 prints as 976.6 kiB and 1023999 as 1.0 MiB.
std::string byte_size_text(std::uint64_t bytes);

}  // namespace base
