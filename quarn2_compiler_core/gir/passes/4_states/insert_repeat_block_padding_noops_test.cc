/*
 * Builds one graph with short and whole repeats of a block, in half and single precision.
 * Lane-summing nodes read them directly, through a block-aligned concatenation and through a
 * block-aligned slice. The test then checks what each MxV, SubtractMean, Pointwise and
 * BlockAlignedConcat reads after the pass, and that the graph still computes the same values.
 */
#include "quarn2_compiler_core/gir/passes/4_states/insert_repeat_block_padding_noops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn2_compiler_core/gir/model/test_builder.h"

namespace quarn2_compiler_core::gir {
namespace {

using test_support::GirFixture;
using LD = LayerDiscriminants;
using test_support::AF;

// What every MxV, SubtractMean, Pointwise and BlockAlignedConcat reads, in
// node order, a Noop shown as "Noop(<kind of its input>)".
std::vector<std::string> reads(const Gir& g) {
  std::vector<std::string> out;
  for (const Node& n : g.graph.nodes) {
    const LD kind = n.layer.kind();
    if (kind != LD::MxV && kind != LD::SubtractMean && kind != LD::Pointwise && kind != LD::BlockAlignedConcat) continue;
    std::string line(name(kind));
    for (Id i : n.input_ids()) {
      const Node& src = g.graph[i];
      line += " " + std::string(name(src.layer.kind()));
      // A Noop's first input is the node it copies, shown in brackets after it.
      if (src.layer.kind() == LD::Noop) line += "(" + std::string(name(g.graph[src.input_ids()[0]].layer.kind())) + ")";
    }
    out.push_back(std::move(line));
  }
  return out;
}

TEST(InsertRepeatBlockPaddingNoops, LaneSumsReadTheLastBlockOfAShortRepeatThroughACopy) {
  // Blocks of 4 values (2 in single precision). Repeats of 6 half and 3
  // single values end in a part block; 8 half values are two whole blocks.
  GirFixture f;
  test_support::RandomValues v;
  const Id x = f.input(1);
  const Id block = f.add(layers::Slice{x, SliceOrBroadcast::broadcast_to_block(0), f.act()}, 4);
  // 6 half values fill one block and 2 lanes of a second, so those lanes past the end hold
  // repeated values; 8 is exactly two blocks, and its reader keeps the RepeatBlock.
  const Id short_repeat = f.add(layers::RepeatBlock{block}, 6);
  const Id whole_repeat = f.add(layers::RepeatBlock{block}, 8);
  const Id product = f.mxv(short_repeat, v.matrix(3, 6));
  const Id centred = f.add(layers::SubtractMean{short_repeat, f.weight(nd::Array<float>::full({4, 4}, -1.0f / 6)), f.act()}, 6);
  // A Pointwise does not add up lanes, so it keeps reading the short repeat directly on both
  // inputs.
  const Id square = f.add(layers::Pointwise{{short_repeat, short_repeat}, PointwiseOp::Mul, f.act()}, 6);
  const Id whole_product = f.mxv(whole_repeat, v.matrix(2, 8));
  // The repeat behind a block-aligned concatenation: read to its end, and
  // only its whole first block through a block-aligned slice.
  const Id y = f.input(4);
  // The MxV reads the whole concatenation, which ends where the short repeat ends. So the copy
  // goes on the concatenation's second input, and the MxV still reads the concatenation itself.
  const Id joined = f.add(layers::BlockAlignedConcat{{y, short_repeat}}, 10);
  const Id joined_product = f.mxv(joined, v.matrix(2, 10));
  // front_product never reaches the repeat's last block, so its MxV reads the slice with no copy.
  const Id front = f.add(layers::BlockAlignedSlice{joined, {1, 2}}, 4);
  const Id front_product = f.mxv(front, v.matrix(2, 4));
  const Id single_block =
      f.add(layers::Slice{x, SliceOrBroadcast::broadcast_to_block(0), f.act()}, AF{AF::Kind::Single, 2});
  // 3 single values end one lane into a second 2-value block, while 4 fill two blocks, so only
  // single_product reads a copy.
  const Id single_short = f.add(layers::RepeatBlock{single_block}, AF{AF::Kind::Single, 3});
  const Id single_whole = f.add(layers::RepeatBlock{single_block}, AF{AF::Kind::Single, 4});
  const Id single_product = f.mxv(single_short, v.matrix(2, 3));
  const Id single_whole_product = f.mxv(single_whole, v.matrix(2, 4));
  f.output({product, centred, square, whole_product, joined_product, front_product, single_product,
            single_whole_product},
           3 + 6 + 6 + 2 + 2 + 2 + 2 + 2);
  Gir g = f.gir;
  insert_repeat_block_padding_noops(g, f.block_size());
  EXPECT_EQ(reads(g), (std::vector<std::string>{
                          "MxV Noop(RepeatBlock)",
                          "SubtractMean Noop(RepeatBlock)",
                          "Pointwise RepeatBlock RepeatBlock",
                          "MxV RepeatBlock",
                          "BlockAlignedConcat Input Noop(RepeatBlock)",
                          "MxV BlockAlignedConcat",
                          "MxV BlockAlignedSlice",
                          "MxV Noop(RepeatBlock)",
                          "MxV RepeatBlock",
                      }));
  test_support::expect_same_meaning(f.gir, g, f.config());
}

}  // namespace
}  // namespace quarn2_compiler_core::gir
