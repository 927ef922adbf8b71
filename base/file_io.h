// Whole-file reads and writes with the operating system's reason on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace base {

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

struct FileError {
  enum class Stage { Open, Transfer };
  Stage stage;
  std::string reason;
};

// The file's bytes. A path holding a NUL byte is refused: it would silently
// name another file. Reading stops once more than `max_bytes` bytes were
// read, so a caller that bounds its input sees a longer file (or an endless
// device) as a result longer than its bound.
std::expected<std::string, FileError> read_file(const std::string& path, std::size_t max_bytes = SIZE_MAX);

// Creates or truncates the file and writes every byte; interrupted writes are
// retried, a write that makes no progress fails ("failed to write whole
// buffer"), and an error from closing is ignored.
std::expected<void, FileError> write_file(const std::string& path, std::string_view bytes);

}  // namespace base
