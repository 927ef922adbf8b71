// Test-only printers: GoogleTest shows failing instructions by their debug
// texts.
#pragma once

#include <ostream>

#include "quarn2_compiler_core/hw/instr/instr.h"

namespace quarn2_compiler_core::hw::instr {

// GoogleTest finds PrintTo by argument-dependent lookup, so each overload here works only while it
// stays in a namespace tied to the type it prints; each one writes the value's debug() text.
template <class T>
void PrintTo(const CoreInstr<T>& i, std::ostream* os) { *os << i.debug(); }
template <class T>
void PrintTo(const InputInstr<T>& i, std::ostream* os) { *os << i.debug(); }
template <class T>
void PrintTo(const OutputInstr<T>& i, std::ostream* os) { *os << i.debug(); }
template <class T>
void PrintTo(const WriteInstr<T>& i, std::ostream* os) { *os << i.debug(); }
template <class T>
void PrintTo(const InputRead<T>& r, std::ostream* os) { *os << r.debug(); }
// The non-template overloads are inline so that several test files can include this header without
// duplicate definitions.
inline void PrintTo(const ReadMode& m, std::ostream* os) { *os << m.debug(); }
inline void PrintTo(const LstmInstr& l, std::ostream* os) { *os << l.debug(); }
inline void PrintTo(const SliceOpWithMeta& s, std::ostream* os) { *os << s.debug(); }

}  // namespace quarn2_compiler_core::hw::instr
