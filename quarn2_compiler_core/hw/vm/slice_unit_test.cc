#include "quarn2_compiler_core/hw/vm/slice_unit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/testing.h"
#include "quarn2_compiler_core/hw/vm/mode.h"

namespace quarn2_compiler_core::hw::vm {
namespace {

// Words that carry values; the broadcast repeats the first value (a pair of
// words in single precision).
struct WordMode {
  using TensorElement = std::uint16_t;
  static constexpr std::uint16_t FILL = 0xFFFF;
  static Elems<std::uint16_t> broadcast_first_elem(Elems<std::uint16_t> data, bool single, std::size_t n) {
    Elems<std::uint16_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(data[single ? i % 2 : 0]);
    return out;
  }
};

using Words = Elems<std::uint16_t>;

Words words(std::vector<std::uint16_t> v) { return Words::from(v); }

instr::SliceOp op(std::int8_t shift, std::uint8_t keep_previous, std::uint8_t keep_output, bool carry = false,
                  bool broadcast = false, bool single = false) {
  return instr::SliceOp{carry, broadcast, single, shift, keep_previous, keep_output};
}

// Letters a.. are 1.., the register p..w is 16..23; 0 is a zero.
TEST(SliceUnit, WorkedExample) {
  const Words input = words({1, 2, 3, 4, 5, 6, 7, 8});
  SliceUnit<WordMode> u(8);
  (void)u.execute(op(0, 0, 8), words({16, 17, 18, 19, 20, 21, 22, 23}));  // register := p..w
  EXPECT_EQ(u.execute(op(3, 3, 8, true), input), words({16, 17, 18, 1, 2, 3, 4, 5}));
  EXPECT_EQ(u.register_contents(), words({6, 7, 8, 0, 0, 0, 0, 0}));
  EXPECT_EQ(u.execute(op(0, 3, 3), input), words({6, 7, 8, 0, 0, 0, 0, 0}));
  EXPECT_EQ(u.execute(op(-2, 0, 8), input), words({3, 4, 5, 6, 7, 8, 0, 0}));
}

TEST(SliceUnit, Edges) {
  const Words input = words({1, 2, 3, 4, 5, 6, 7, 8});
  SliceUnit<WordMode> u(8);
  // The first operation keeps fill values.
  EXPECT_EQ(u.execute(op(2, 2, 4), input), words({0xFFFF, 0xFFFF, 1, 2, 0, 0, 0, 0}));
  // keep_output below keep_previous: the register's prefix then zeros.
  EXPECT_EQ(u.execute(op(0, 3, 1), input), words({0xFFFF, 0xFFFF, 1, 0, 0, 0, 0, 0}));
  // keep_output beyond the block is cut to it; the register takes the result
  // before any broadcast.
  EXPECT_EQ(u.execute(op(0, 0, 64, false, true), input), words({1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(u.register_contents(), input);
  EXPECT_EQ(u.execute(op(0, 0, 8, false, true, true), input), words({1, 2, 1, 2, 1, 2, 1, 2}));
  // A plain pass-through of a short input pads it with zeros, register too.
  EXPECT_EQ(u.execute(op(0, 0, 8), words({1, 2, 3})), words({1, 2, 3, 0, 0, 0, 0, 0}));
  EXPECT_EQ(u.register_contents(), words({1, 2, 3, 0, 0, 0, 0, 0}));
  // Carrying with no overflow leaves a zero register.
  (void)u.execute(op(0, 0, 8, true), input);
  EXPECT_EQ(u.register_contents(), words({0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_STOP(u.execute(op(0, 9, 8), input), "slice keeps 9 elements");
}

// A stream tells the unit when a slice moves nothing; the whole-block way it
// then takes gives what the general way gives, result and register alike,
// and every other operation is left to the general way.
TEST(SliceUnit, MovingNothingKnownBeforehandChangesNothing) {
  const Words whole = words({1, 2, 3, 4, 5, 6, 7, 8});
  const Words prefix = words({16, 17, 18, 19, 20, 21, 22, 23});
  for (const auto& o : {op(0, 0, 8), op(0, 0, 64), op(0, 0, 7), op(0, 0, 8, false, false, true), op(1, 0, 8),
                        op(0, 2, 8), op(0, 0, 8, true), op(0, 0, 8, false, true)}) {
    for (const Words& input : {whole, words({1, 2, 3})}) {
      SliceUnit<WordMode> told(8), general(8);
      (void)told.execute(op(0, 0, 8), prefix);
      (void)general.execute(op(0, 0, 8), prefix);
      EXPECT_EQ(told.execute(o, slice_moves_nothing(o), input), general.execute(o, false, input)) << o.debug();
      EXPECT_EQ(told.register_contents(), general.register_contents()) << o.debug();
    }
  }
}

// With 32-word blocks a shift of 40 puts the 25th element at position 64.
TEST(SliceUnit, StagingOverflowStops) {
  std::vector<std::uint16_t> v(32, 1);
  SliceUnit<WordMode> values(32);
  EXPECT_STOP(values.execute(op(40, 0, 8), Words::from(v)), "index out of bounds: the len is 64 but the index is 64");
  SliceUnit<mode::NoComputeMode> lengths(32);
  EXPECT_STOP(lengths.execute(op(40, 0, 8), Elems<NoValue>::filled(32)),
              "index out of bounds: the len is 64 but the index is 64");
  EXPECT_EQ(lengths.execute(op(32, 0, 8), Elems<NoValue>::filled(32)).size(), 32u);
  EXPECT_EQ(lengths.execute(op(-64, 0, 64, true, true), Elems<NoValue>::filled(32)).size(), 32u);
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::vm
