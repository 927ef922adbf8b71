/*
 * Builds the stop message for a failed `left <= right` assertion and adds the caller's message
 * only when it is non-empty.
 */
#include "base/assert_le.h"

#include "base/stop.h"

namespace base {

void assert_le_failed(std::string left, std::string right, std::string_view message) {
  if (message.empty())
    stopf("assertion `left <= right` failed\n  left: {}\n right: {}", left, right);
  stopf("assertion `left <= right` failed: {}\n  left: {}\n right: {}", message, left, right);
}

}  // namespace base
