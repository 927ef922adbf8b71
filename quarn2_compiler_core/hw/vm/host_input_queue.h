// The blocks on their way from the host into the input core's tensor 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "quarn2_compiler_core/hw/vm/block.h"
#include "quarn2_compiler_core/hw/vm/buffer.h"

namespace quarn2_compiler_core::hw::vm {

// First in, first out, and it never refuses a block. A host transfer may
// carry far more values than its tensor holds (the rest are zeros), and
// while tensor 0 is full nothing drains; so a run of zero blocks of one kind
// and length is held as one block with a count, and the queue grows with the
// program rather than with the numbers in it.
template <class E>
class HostInputQueue {
 public:
  bool empty() const { return runs_.empty(); }
  // Blocks held, a run counted once; what the queue costs in memory.
  std::size_t stored() const { return runs_.size(); }

  const Block<E>& front() const { return runs_.front().block; }
  void pop_front() {
    if (--runs_.front().count == 0) runs_.pop_front();
  }

  void push_back(Block<E> block) { runs_.push_back(Run{std::move(block), 1, false}); }
  // An untagged block of `words` zero words of `kind`.
  void push_zeros(BlockKind kind, std::size_t words) {
    if (!runs_.empty()) {
      Run& last = runs_.back();
      if (last.zeros && last.block.data.kind == kind && last.block.data.words.size() == words) {
        ++last.count;
        return;
      }
    }
    runs_.push_back(Run{Block<E>{PackedTag(), DynBlockData<E>{kind, Elems<E>::filled(words, E{})}}, 1, true});
  }

 private:
  struct Run {
    Block<E> block;
    std::uint64_t count = 0;
    bool zeros = false;
  };
  buffer::Ring<Run> runs_;
};

}  // namespace quarn2_compiler_core::hw::vm
