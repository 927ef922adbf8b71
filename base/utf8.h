// UTF-8 well-formedness of byte strings read from files.
#pragma once

#include <string_view>

namespace base {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates
// or values beyond U+10FFFF).
bool is_utf8(std::string_view bytes);

}  // namespace base
