// Ordering assertion: stops with both values (in debug form) and the message
// unless the left value is not greater than the right one.
#pragma once

#include <string>
#include <string_view>

#include "base/debug.h"

namespace base {

[[noreturn, gnu::cold]] void assert_le_failed(std::string left, std::string right, std::string_view message);

template <class L, class R>
[[gnu::always_inline]] inline void assert_le(const L& left, const R& right, std::string_view message = {}) {
  if (!(left <= right)) [[unlikely]]
    assert_le_failed(dbg(left), dbg(right), message);
}

}  // namespace base
