/*
 * Reads and writes whole files through POSIX descriptors. Failures come back as a FileError that
 * tells whether opening or transferring went wrong and carries the system's reason text. An Fd
 * owner closes each opened descriptor on every return path, including the early failures.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {
namespace {

constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Wraps a stage and a reason as the unexpected value that both entry points return.
std::unexpected<FileError> fail(FileError::Stage stage, std::string reason) {
  return std::unexpected(FileError{stage, std::move(reason)});
}

}  // namespace

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::expected<std::string, FileError> read_file(const std::string& path, std::size_t max_bytes) {
  // Checked before open because c_str() would end the path at its first NUL byte.
  if (path.find('\0') != std::string::npos) return fail(FileError::Stage::Open, std::string(kNulInPath));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(FileError::Stage::Open, os_error_text(errno));
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // An interrupted read is retried rather than reported as a failure.
      if (errno == EINTR) continue;
      return fail(FileError::Stage::Transfer, os_error_text(errno));
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    // Returns as soon as the bound is passed, so the result can exceed max_bytes by up to one
    // 65536-byte buffer. With the default SIZE_MAX, the loop ends only at end of file or on an
    // error.
    if (out.size() > max_bytes) return out;
  }
}

std::expected<void, FileError> write_file(const std::string& path, std::string_view bytes) {
  if (path.find('\0') != std::string::npos) return fail(FileError::Stage::Open, std::string(kNulInPath));
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(FileError::Stage::Open, os_error_text(errno));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(FileError::Stage::Transfer, os_error_text(errno));
    if (n == 0) return fail(FileError::Stage::Transfer, "failed to write whole buffer");
    // A partial write advances past the bytes written and loops for the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace base
