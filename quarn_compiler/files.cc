/*
 * Adapts the base file helpers to plain string errors. A failure keeps only the reason text. A
 * text read adds a UTF-8 check over the whole content.
 */
#include "quarn_compiler/files.h"

#include "base/file_io.h"
#include "base/utf8.h"

namespace quarn_compiler {

std::expected<std::string, std::string> read_file(const std::string& path) {
  auto bytes = base::read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error().reason));
  return *std::move(bytes);
}

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  auto bytes = read_file(path);
  // A failed read passes through unchanged. Only bytes that were actually read are checked.
  if (bytes && !base::is_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

std::expected<void, std::string> write_file(const std::string& path, std::string_view bytes) {
  auto written = base::write_file(path, bytes);
  if (!written) return std::unexpected(std::move(written.error().reason));
  return {};
}

}  // namespace quarn_compiler
