// Whole-file reads and writes with the operating system's error text on
// failure.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quarn_compiler {

// The file's bytes, or the reason it could not be read.
std::expected<std::string, std::string> read_file(const std::string& path);
// As read_file, and the content must be valid UTF-8.
std::expected<std::string, std::string> read_text_file(const std::string& path);
// Creates or truncates the file and writes the bytes.
std::expected<void, std::string> write_file(const std::string& path, std::string_view bytes);

}  // namespace quarn_compiler
