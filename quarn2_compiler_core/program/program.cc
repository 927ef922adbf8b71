/*
 * Renders an initial-data element as its kind name around its value: the word for every kind but
 * Half, whose float goes through base::float_text.
 */
#include "quarn2_compiler_core/program/program.h"

namespace quarn2_compiler_core::program {

std::string InitialDataMemoryElem::debug() const {
  switch (kind_) {
    case Kind::SingleUpper: return fmt::format("SingleUpper({})", word_);
    case Kind::SingleLower: return fmt::format("SingleLower({})", word_);
    case Kind::Half: return fmt::format("Half({})", base::float_text(half_));
    case Kind::Word: return fmt::format("Word({})", word_);
  }
  return {};
}

}  // namespace quarn2_compiler_core::program
