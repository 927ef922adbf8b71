#include "quarn2_compiler_core/hw/vm/mode.h"

namespace quarn2_compiler_core::hw::vm::mode {

StaticData<NoValue> NoComputeMode::static_data(const program::Program<>& program) {
  StaticData<NoValue> out;
  out.reserve(program.cores.size());
  // Blocks without values differ only in shape: one block of each shape
  // serves every entry (a block is copied only when changed).
  // Blocks of one buffer share one shape object: the last one's answer is
  // kept.
  std::vector<core::WeightBlock<NoValue>> shapes;
  const nd::Shape* last_shape = nullptr;
  std::size_t last = 0;
  auto shape_only = [&](const core::WeightBlock<float>& b) {
    if (&b.shape() != last_shape) {
      last = 0;
      while (last < shapes.size() && shapes[last].shape() != b.shape()) ++last;
      if (last == shapes.size()) shapes.emplace_back(nd::Array<NoValue>::zeros(b.shape()));
      last_shape = &b.shape();
    }
    return shapes[last];
  };
  for (const auto& c : program.cores) {
    core::Core<instr::TensorIndex, NoValue> s;
    s.tensor_descriptors = c.tensor_descriptors;
    s.weight_blocks.reserve(c.weight_blocks.size());
    for (const auto& w : c.weight_blocks) {
      if (const auto* b = w.bf16())
        s.weight_blocks.emplace_back(typename core::WeightBlockType<NoValue>::Bf16{shape_only(b->block)});
      else
        s.weight_blocks.emplace_back(
            typename core::WeightBlockType<NoValue>::E4M3{shape_only(w.e4m3()->first), shape_only(w.e4m3()->second)});
    }
    s.accum_blocks.reserve(c.accum_blocks.size());
    for (const auto& a : c.accum_blocks) s.accum_blocks.push_back(core::AccumBlock::Zeros(a.len()));
    s.clamps.assign(c.clamps.size(), core::ClampConfig{});
    s.paf_configs = c.paf_configs;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace quarn2_compiler_core::hw::vm::mode
