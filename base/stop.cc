/*
 * Out-of-line failure paths for the checks in stop.h. Each one formats its message and ends in
 * stop, which throws Stop, so none of them returns.
 */
#include "base/stop.h"


namespace base {

void stop(std::string message) { throw Stop(std::move(message)); }

void check_failed(std::string_view message) { stop(std::string(message)); }

void assert_eq_failed(std::string left, std::string right, std::string_view message) {
  // An empty message drops the ": message" part of the first line. stopf never returns, so the
  // second call runs only when a message was given.
  if (message.empty())
    stopf("assertion `left == right` failed\n  left: {}\n right: {}", left, right);
  stopf("assertion `left == right` failed: {}\n  left: {}\n right: {}", message, left, right);
}

void assert_le_failed(std::string left, std::string right, std::string_view message) {
  if (message.empty())
    stopf("assertion `left <= right` failed\n  left: {}\n right: {}", left, right);
  stopf("assertion `left <= right` failed: {}\n  left: {}\n right: {}", message, left, right);
}

void assert_lt_failed(std::string left, std::string right, std::string_view message) {
  if (message.empty())
    stopf("assertion `left < right` failed\n  left: {}\n right: {}", left, right);
  stopf("assertion `left < right` failed: {}\n  left: {}\n right: {}", message, left, right);
}

void index_out_of_bounds(std::size_t index, std::size_t len) {
  stopf("index out of bounds: the len is {} but the index is {}", len, index);
}


}  // namespace base
