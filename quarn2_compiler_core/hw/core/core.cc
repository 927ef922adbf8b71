/*
 * Converts between flat float arrays and fixed-size accumulator blocks, and gives descriptors,
 * blocks and clamp entries their debug text. split_and_pad cuts values into blocks and stores each
 * all-zero block as only its length. flatten expands the blocks back in order. add expands both
 * operands with to_array, sums them and re-splits the sum, so a sum that comes out all zero is
 * stored as Zeros again.
 */
#include "quarn2_compiler_core/hw/core/core.h"

namespace quarn2_compiler_core::hw::core {

std::string TensorDescriptor::debug() const {
  return base::DebugStruct("TensorDescriptor")
      .field("start", start)
      .field("size", size)
      .field("kind", static_cast<unsigned>(kind))
      .finish();
}

std::size_t AccumBlock::len() const {
  // A Zeros block holds only its length, so it carries no values to count.
  if (const auto* n = std::get_if<std::size_t>(&block_)) return *n;
  return std::get<nd::Array<float>>(block_).size();
}

nd::Array<float> AccumBlock::to_array() const {
  // Builds a new one-dimensional array of n zeros each time it is called.
  if (const auto* n = std::get_if<std::size_t>(&block_)) return nd::Array<float>::zeros({*n});
  return std::get<nd::Array<float>>(block_);
}

nd::Array<AccumBlock> AccumBlock::split_and_pad(nd::Array<float> values, std::size_t block_size) {
  base::check(block_size != 0, "attempt to divide by zero");
  const auto v = values.data();
  // Uses ceiling division: 70 values with a block_size of 32 give 3 blocks, and the last block
  // holds 6 values followed by 26 padding zeros.
  const std::size_t count = (v.size() + block_size - 1) / block_size;
  std::vector<AccumBlock> blocks;
  blocks.reserve(count);
  for (std::size_t b = 0; b < count; ++b) {
    const std::size_t begin = b * block_size;
    const std::size_t end = std::min(v.size(), begin + block_size);
    bool all_zero = true;
    // -0.0f compares equal to 0.0f and so counts as zero, while a NaN value keeps the block as
    // Values.
    for (std::size_t i = begin; i < end; ++i) all_zero = all_zero && v[i] == 0.0f;
    if (all_zero) {
      // Records block_size rather than end - begin, so a short last block still reports the full
      // length.
      blocks.push_back(Zeros(block_size));
    } else {
      std::vector<float> padded(block_size, 0.0f);
      std::copy(v.begin() + static_cast<std::ptrdiff_t>(begin), v.begin() + static_cast<std::ptrdiff_t>(end),
                padded.begin());
      blocks.push_back(Values(nd::Array<float>::vector(std::move(padded))));
    }
  }
  return nd::Array<AccumBlock>::vector(std::move(blocks));
}

nd::Array<float> AccumBlock::flatten(const nd::Array<AccumBlock>& blocks) {
  std::vector<float> out;
  for (const AccumBlock& b : blocks.data()) {
    if (const auto* n = std::get_if<std::size_t>(&b.block_))
      out.insert(out.end(), *n, 0.0f);
    else
      for (float x : std::get<nd::Array<float>>(b.block_).data()) out.push_back(x);
  }
  return nd::Array<float>::vector(std::move(out));
}

AccumBlock AccumBlock::add(const AccumBlock& x, const AccumBlock& y) {
  nd::Array<float> a = x.to_array();
  nd::Array<float> b = y.to_array();
  // A length-1 operand is repeated; other lengths must agree.
  const nd::Shape target = a.size() == 1 ? b.shape() : a.shape();
  a = a.broadcast_to(target);
  b = b.broadcast_to(target);
  nd::Array<float> sum = a.zip(b, [](float p, float q) { return p + q; });
  // The sum is split at x's length, so a length-1 x with a length-4 y gives four blocks and stops
  // at the assertion below.
  nd::Array<AccumBlock> blocks = split_and_pad(std::move(sum), x.len());
  base::assert_eq(blocks.size(), std::size_t{1}, "one block + one block should only produce one block");
  return blocks.data()[0];
}

std::string AccumBlock::debug() const {
  if (const auto* n = std::get_if<std::size_t>(&block_)) return fmt::format("Zeros({})", *n);
  return fmt::format("Values({})", std::get<nd::Array<float>>(block_).debug());
}

std::string ClampConfig::debug() const {
  return base::DebugStruct("ClampConfig").field("min", min).field("max", max).field("f32_bounds", f32_bounds).finish();
}

}  // namespace quarn2_compiler_core::hw::core
