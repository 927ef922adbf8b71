// Merging runs of sized reads that continue each other, through
// InputRead::combine.
#pragma once

#include <utility>
#include <vector>

#include "quarn2_compiler_core/hw/instr/instr.h"

namespace quarn2_compiler_core::hw::instr {

// Merges, left to right and in place, every read into the one before it when
// InputRead::combine can do both as one; a read absorbs as many following
// reads as combine with it.
template <class T>
void merge_consecutive(std::vector<SizedInputRead<T>>& reads) {
  if (reads.empty()) return;
  std::size_t i = 0;
  for (std::size_t j = 1; j < reads.size(); ++j) {
    if (auto c = InputRead<T>::combine(reads[i].read, reads[i].len, reads[j].read)) {
      reads[i].read = std::move(*c);
      reads[i].len += reads[j].len;
    } else if (++i != j) {
      reads[i] = std::move(reads[j]);
    }
  }
  reads.resize(i + 1);
}

}  // namespace quarn2_compiler_core::hw::instr
