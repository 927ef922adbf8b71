// Integer division rounding up: how many blocks of `b` hold `a` items.
#pragma once

#include <cstddef>

namespace base {

constexpr std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

}  // namespace base
