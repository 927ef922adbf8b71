// Test helpers of the container library.
#pragma once

#include "zek_program/flat_program.h"

namespace zek_program {

// The contents of a flat program as one message: the header with every
// kernel's memory writes put back.
inline ZekProgram unflatten(const FlatProgram& flat) {
  ZekProgram p = flat.header();
  for (std::size_t k = 0; k < flat.num_kernels(); ++k) {
    auto* kernel = p.mutable_kernels(static_cast<int>(k));
    for (const auto& [list, views] : {std::pair{kernel->mutable_constants(), flat.constants(k)},
                                      std::pair{kernel->mutable_instructions(), flat.instructions(k)}})
      for (const WriteView& v : views) {
        auto* w = list->Add();
        w->set_address(v.address);
        w->set_accelerator_id(v.accelerator_id);
        w->mutable_data_words()->Add(v.words.begin(), v.words.end());
      }
  }
  return p;
}

}  // namespace zek_program
