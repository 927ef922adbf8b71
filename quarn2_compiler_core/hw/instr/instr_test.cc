/*
 * Checks the basic instruction types and their helpers. Locations and schedule cores are checked
 * for ordering and dense indexes, and pointwise operations for their numeric codes. Operations are
 * checked for the hardware features they need and for the no-op a configuration yields. The tests
 * also check that assigning a read, mode or operation leaves the small fields packed beside it
 * untouched. Other cases cover how map_tensor_id converts every tensor id, and how narrowed fields
 * keep their widest value but stop one past it.
 */
#include "quarn2_compiler_core/hw/instr/instr.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/testing.h"
#include "dense_hash_map/map.h"
#include "quarn2_compiler_core/gir/allocation/buffers.h"
#include "quarn2_compiler_core/gir/allocation/schedule.h"

namespace quarn2_compiler_core::hw::instr {
namespace {

using config::HwFeature;
using config::HwFeatures;
using config::HwFeaturesStatic;
using gir::allocation::buffers::BufferId;

TEST(Location, OrderAndDenseIndex) {
  // The host sorts before every core, and cores sort by index.
  EXPECT_LT(Location::Host, Location::compute(0));
  EXPECT_LT(Location::compute(0), Location::compute(1));
  // dense_index puts the empty location at 0, the host at 1 and core k at k + 2, so core 5 maps to
  // 7.
  EXPECT_EQ(dense_index(std::optional<Location>()), 0u);
  EXPECT_EQ(dense_index(std::optional(Location::Host)), 1u);
  EXPECT_EQ(dense_index(std::optional(Location::compute(5))), 7u);

  // With core 1 (index 3) inserted, entries() reports 4, one for each index from 0 to 3; inserting
  // the empty location at index 0 does not widen it.
  dense_hash_map::map::DenseHashMap<std::optional<Location>, int> m;
  m.insert(Location::compute(1), 3);
  m.insert(std::nullopt, 1);
  EXPECT_EQ(m.entries().size(), 4u);
  EXPECT_EQ(*m.get(Location::compute(1)), 3);
  EXPECT_EQ(Location::compute(3).debug(), "Compute(3)");
  // Equal locations hash equally, and cores 2 and 3 hash differently here.
  EXPECT_EQ(std::hash<Location>{}(Location::compute(2)), std::hash<Location>{}(Location::compute(2)));
  EXPECT_NE(std::hash<Location>{}(Location::compute(2)), std::hash<Location>{}(Location::compute(3)));
}

TEST(Location, CoreIndexBeyondAnyMachineStops) {
  // A location keeps the host in the code no core takes.
  const std::size_t widest = Location::kMaxCore;
  // kMaxCore is UINT32_MAX - 1, so compute(kMaxCore + 1), core 4294967295, stops.
  EXPECT_EQ(widest, std::size_t{UINT32_MAX} - 1);
  EXPECT_EQ(Location::compute(widest).core(), std::optional(widest));
  EXPECT_FALSE(Location::compute(widest).is_host());
  EXPECT_LT(Location::Host, Location::compute(0));
  EXPECT_LT(Location::compute(widest - 1), Location::compute(widest));
  EXPECT_STOP(Location::compute(widest + 1), "core index 4294967295 beyond any machine");
  // A write source accepts core UINT32_MAX itself and stops only at 4294967296, one index further
  // than a location.
  const std::size_t widest_source = UINT32_MAX;
  EXPECT_EQ(WriteFrom::compute(widest_source).core(), std::optional(widest_source));
  EXPECT_STOP(WriteFrom::compute(widest_source + 1), "core index 4294967296 beyond any machine");
}

TEST(ScheduleCore, DenseIndex) {
  using gir::allocation::schedule::Core;
  // Schedule cores use the same layout: input at 0, always-available at 1 and compute core k at k
  // + 2, so core 3 maps to 5.
  EXPECT_EQ(dense_index(Core::input()), 0u);
  EXPECT_EQ(dense_index(Core::always_available()), 1u);
  EXPECT_EQ(dense_index(Core::compute(3)), 5u);
  dense_hash_map::map::DenseHashMap<Core, int> m;
  m.insert(Core::compute(0), 7);
  EXPECT_EQ(*m.get(Core::compute(0)), 7);
  // get returns nullptr for a key that was never inserted.
  EXPECT_EQ(m.get(Core::always_available()), nullptr);
  EXPECT_EQ(Core::compute(3).debug(), "Compute { core_id: 3 }");
  EXPECT_EQ(Core::always_available().debug(), "AlwaysAvailable");
  EXPECT_EQ(gir::allocation::buffers::BufferId{4}.debug(), "BufferId(4)");
}

// Paf(k) has code 10 + k, so Paf(2) is 12 and Paf(7) is 17, while Exp2 High and Low take 8 and 9.
// from_code inverts code for each case, and code 18 fails its range assertion.
TEST(PointwiseOp, CodesAndDebug) {
  const struct {
    PointwiseOp op;
    std::uint32_t code;
    const char* debug;
  } cases[] = {
      {PointwiseOp::Add, 0, "Add"},
      {PointwiseOp::Min, 4, "Min"},
      {PointwiseOp::RecipSqrt, 7, "RecipSqrt"},
      {PointwiseOp::Exp2(PointwiseExp2Mode::High), 8, "Exp2(High)"},
      {PointwiseOp::Exp2(PointwiseExp2Mode::Low), 9, "Exp2(Low)"},
      {PointwiseOp::Paf(2), 12, "Paf(2)"},
      {PointwiseOp::Paf(7), 17, "Paf(7)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.op.code(), c.code) << c.debug;
    EXPECT_EQ(PointwiseOp::from_code(c.code), c.op) << c.debug;
    EXPECT_EQ(c.op.debug(), c.debug);
  }
  EXPECT_STOP(PointwiseOp::from_code(18), "assertion failed: ix < 10 + MAX_PAF");
  // Operations with a parameter compare unequal when the parameter differs.
  EXPECT_NE(PointwiseOp::Paf(1), PointwiseOp::Paf(2));
  EXPECT_NE(PointwiseOp::Exp2(PointwiseExp2Mode::High), PointwiseOp::Exp2(PointwiseExp2Mode::Low));
}

// A default instruction that carries only the given operation, so required_features depends on
// that operation alone.
CoreInstr<std::size_t> with_op(ComputeOp<std::size_t> op) {
  CoreInstr<std::size_t> i;
  i.compute_op = std::move(op);
  return i;
}

// Each case lists its features in the set's iteration order. A plain MxV needs nothing, so even
// its first call returns false.
TEST(CoreInstr, RequiredFeatures) {
  using Op = ComputeOp<std::size_t>;
  Op::MxV fp8;
  fp8.fp8_mode = true;
  SliceOp single_slice;
  single_slice.single = true;
  const struct {
    const char* name;
    Op op;
    std::vector<HwFeature> expected;
  } cases[] = {
      {"mxv", Op::MxV{}, {}},
      {"fp8 mxv", fp8, {HwFeature::fp8()}},
      {"half pointwise", Op::Pointwise{{}, PointwiseOp::Mul, false}, {HwFeature::pw()}},
      {"single pointwise", Op::Pointwise{{}, PointwiseOp::Mul, true}, {HwFeature::fp32pw(), HwFeature::pw()}},
      {"half slice", Op::Slice{SliceOp{}}, {HwFeature::slice()}},
      {"single slice", Op::Slice{single_slice}, {HwFeature::fp32pw(), HwFeature::slice()}},
      {"single to half", Op::SingleToHalf{}, {HwFeature::fp32pw()}},
      {"half to single", Op::HalfToSingle{}, {HwFeature::fp32pw()}},
  };
  for (const auto& c : cases) {
    // A fresh set per case, so the first call returns true exactly when the case expects some
    // feature.
    const auto instr = with_op(c.op);
    HwFeatures set;
    EXPECT_EQ(instr.required_features(set), !c.expected.empty()) << c.name;
    EXPECT_EQ(std::vector<HwFeature>(set.begin(), set.end()), c.expected) << c.name;
    EXPECT_FALSE(instr.required_features(set)) << c.name;  // nothing new the second time
  }
  // A set that already holds one of two features still grows.
  HwFeatures set;
  // A set that already holds pw still grows with fp32pw, so the call returns true.
  set.insert(HwFeature::pw());
  EXPECT_TRUE(with_op(Op::Pointwise{{}, PointwiseOp::Add, true}).required_features(set));
}

TEST(ComputeOp, Noop) {
  using Op = ComputeOp<std::size_t>;
  // With both units offered, the pointwise add wins over the slice.
  const auto both = HwFeaturesStatic::from({"slice", "pw"});
  EXPECT_EQ(Op::noop(both, true), Op(Op::Pointwise{InputRead<std::size_t>::Zeros(), PointwiseOp::Add, true}));

  SliceOp s;
  s.single = true;
  // With slice only, the slice copies the requested precision flag.
  EXPECT_EQ(Op::noop(HwFeaturesStatic::from({"slice"}), true), Op(Op::Slice{s}));

  Op::MxV identity;
  identity.identity = true;
  // With neither unit, half precision gets the identity MxV.
  EXPECT_EQ(Op::noop(HwFeaturesStatic::from({"fp8"}), false), Op(identity));
  // Single precision with neither unit: the pointwise one, which the
  // program's feature check then refuses.
  EXPECT_EQ(Op::noop(HwFeaturesStatic::from({"fp8"}), true),
            Op(Op::Pointwise{InputRead<std::size_t>::Zeros(), PointwiseOp::Add, true}));
}

TEST(InputInstr, SetupDone) {
  // The setup-done instruction is one block long, reads zeros, has no destinations and carries one
  // absent tag entry.
  const auto i = InputInstr<std::size_t>::new_setup_done();
  EXPECT_EQ(i.len, 1u);
  EXPECT_TRUE(i.read.is_zeros());
  EXPECT_EQ(i.slice, (SliceOp{false, false, false, 0, 0, 64}));
  EXPECT_TRUE(i.destinations.empty());
  EXPECT_EQ(i.tag, tag::Tag::absent(1));
  EXPECT_TRUE(i.setup_done);
}

TEST(InputRead, DebugTexts) {
  // A tensor read's debug text nests the debug texts of its id, tag and read mode in field order.
  InputRead<BufferId> r = InputRead<BufferId>::Tensor{BufferId{4}, tag::Tag::absent(1), ReadMode::Advancing{2},
                                                      true, ReadCondition::Force};
  EXPECT_EQ(r.debug(),
            "Tensor { tensor_id: BufferId(4), tag: Tag { inner: [None] }, read_mode: Advancing { "
            "advance_amount: 2 }, incr_read_offset: true, read_condition: Force }");
  EXPECT_EQ(InputRead<BufferId>::Zeros().debug(), "Zeros");
  // A read mode prints on its own in the same form.
  EXPECT_EQ(ReadMode(ReadMode::Offset{3}).debug(), "Offset { offset: 3 }");
}

// Small fields share the padding of the reads and operations beside them:
// replacing a read, its mode or the operation must leave them as they were.
TEST(CoreInstr, FieldsSharingPaddingStayApart) {
  using R = InputRead<std::size_t>;
  const R::Tensor tensor{4, tag::Tag::consecutive(2, 5, 3), ReadMode::Advancing{3}, true, ReadCondition::Force};

  // Changing the read mode of a copy leaves incr_read_offset and read_condition as they were.
  R::Tensor t = tensor;
  t.read_mode = ReadMode::Offset{7};
  EXPECT_TRUE(t.incr_read_offset);
  EXPECT_EQ(t.read_condition, ReadCondition::Force);

  // A zeros read is not a read of a default tensor.
  EXPECT_NE(R::Zeros(), R(R::Tensor{}));
  // A default-constructed read is a zeros read, unlike a read of a default Tensor.
  EXPECT_EQ(R::Zeros(), R());
  R r = R::Zeros();
  // Going from zeros to a tensor and then editing the mode through tensor_mut keeps the flags
  // beside it.
  r = tensor;
  EXPECT_EQ(r, R(tensor));
  r.tensor_mut()->read_mode = ReadMode::Offset{1};
  EXPECT_TRUE(r.tensor()->incr_read_offset);
  EXPECT_FALSE(r.is_zeros());

  // Every small flag and number is set before the input and operation are swapped through several
  // types and back; afterwards the instruction must equal the saved copy.
  CoreInstr<std::size_t> c;
  c.write_output = c.wait_sync = c.signal_sync = c.output_at_end = true;
  c.output_keep = 9;
  c.clamp = 2;
  const auto kept = c;
  c.input = tensor;
  c.compute_op = ComputeOp<std::size_t>::Pointwise{tensor, PointwiseOp::Max, true};
  c.compute_op = compute_op::MxV{std::nullopt, 1, LstmInstr{}};
  c.input = R::Zeros();
  c.compute_op = kept.compute_op;
  EXPECT_EQ(c, kept);

  // An output instruction's keep count and flags survive the assignment of a tensor read.
  OutputInstr<std::size_t> o;
  o.slice.keep_output = 5;
  o.to_host = o.last = true;
  o.read = tensor;
  EXPECT_EQ(o.slice.keep_output, 5);
  EXPECT_TRUE(o.to_host && o.last);
}

// Every identifier passes through f exactly once: the input read (1), the pointwise second input
// (2), the output tensor (3) and the write instruction's tensor (5). That makes four calls in all,
// while destinations and the weight address come through untouched.
TEST(MapTensorId, ReplacesEveryTensorIdentifier) {
  using R = InputRead<BufferId>;
  auto tensor = [](std::size_t b) {
    return R::Tensor{BufferId{b}, tag::Tag::absent(1), ReadMode::Offset{0}, false, ReadCondition::Wait};
  };
  CoreInstr<BufferId> c;
  c.input = tensor(1);
  c.compute_op = ComputeOp<BufferId>::Pointwise{tensor(2), PointwiseOp::Max, false};
  c.output_tensor_id = BufferId{3};
  c.destinations = {Location::compute(1)};
  WriteInstr<BufferId> w;
  w.tensor_id = BufferId{5};
  w.weight_addr = 9;

  std::map<BufferId, std::size_t> index{{BufferId{1}, 10}, {BufferId{2}, 20}, {BufferId{3}, 30}, {BufferId{5}, 50}};
  std::vector<BufferId> seen;
  auto f = [&](BufferId b) {
    seen.push_back(b);
    // index.at throws for an id that is not in the map, so any unexpected id fails the test.
    return index.at(b);
  };
  // Mapping 1, 2 and 3 through the table gives 10, 20 and 30.
  auto mc = map_tensor_id(std::move(c), f);
  EXPECT_EQ(mc.input.tensor_id(), std::optional<std::size_t>(10));
  EXPECT_EQ(mc.compute_op.get_if<ComputeOp<std::size_t>::Pointwise>()->second_input.tensor_id(),
            std::optional<std::size_t>(20));
  EXPECT_EQ(mc.output_tensor_id, 30u);
  EXPECT_EQ(mc.destinations, std::vector{Location::compute(1)});
  auto mw = map_tensor_id(std::move(w), f);
  EXPECT_EQ(mw.tensor_id, 50u);
  EXPECT_EQ(mw.weight_addr, 9u);
  EXPECT_EQ(seen.size(), 4u);
}

// A finished program's instructions hold their counts, addresses and
// tensor indexes in fewer bits; each field keeps its widest value and
// refuses one beyond it, however it is reached, never cutting it short.
TEST(Instructions, NarrowedFieldsKeepTheirWidestValueAndStopBeyond) {
  using T = TensorIndex;
  using R = InputRead<T>;
  // Most fields hold up to UINT32_MAX. The accumulator addresses hold one less, and the LSTM
  // cell-state address holds up to UINT16_MAX.
  const std::size_t u32 = UINT32_MAX, u16 = UINT16_MAX;
  auto tensor = [](std::size_t id, ReadMode mode) {
    return R::Tensor{id, tag::Tag::absent(1), mode, false, ReadCondition::Wait};
  };
  struct Case {
    const char* field;
    std::size_t widest;
    std::function<std::size_t(std::size_t)> put;  // puts the value in, reads it back
  };
  // Each case writes the value through its own path and reads it back as std::size_t.
  const std::vector<Case> cases = {
      {"len", u32, [](std::size_t v) { CoreInstr<T> c; c.len = v; return std::size_t{c.len}; }},
      {"clamp", u32, [](std::size_t v) { CoreInstr<T> c; c.clamp = v; return std::size_t{c.clamp}; }},
      {"output tensor", u32, [](std::size_t v) { CoreInstr<T> c; c.output_tensor_id = v; return std::size_t{c.output_tensor_id}; }},
      {"read tensor", u32, [&](std::size_t v) { return *R(tensor(v, ReadMode::Offset{0})).tensor_id(); }},
      {"advance", u32, [&](std::size_t v) { return std::size_t{R(tensor(0, ReadMode::Advancing{v})).tensor()->read_mode.advancing()->advance_amount}; }},
      {"offset", u32, [&](std::size_t v) { return std::size_t{R(tensor(0, ReadMode::Offset{v})).tensor()->read_mode.offset()->offset}; }},
      {"weight address", u32, [](std::size_t v) { compute_op::MxV m; m.weight_addr = v; return std::size_t{m.weight_addr}; }},
      {"accumulate with", u32 - 1, [](std::size_t v) { compute_op::MxV m; m.accumulate_with = v; return *m.accumulate_with; }},
      {"accumulate into", u32 - 1, [](std::size_t v) { compute_op::MxV m; m.accumulate_into = std::optional(v); return m.accumulate_into.value(); }},
      {"cell state", u16, [](std::size_t v) { LstmInstr l; l.cell_state_addr = v; return std::size_t{l.cell_state_addr}; }},
      {"input len", u32, [](std::size_t v) { InputInstr<T> i; i.len = v; return std::size_t{i.len}; }},
      {"output len", u32, [](std::size_t v) { OutputInstr<T> o; o.len = v; return std::size_t{o.len}; }},
      {"write len", u32, [](std::size_t v) { WriteInstr<T> w; w.len = v; return std::size_t{w.len}; }},
      {"write tensor", u32, [](std::size_t v) { WriteInstr<T> w; w.tensor_id = v; return std::size_t{w.tensor_id}; }},
      {"write weight address", u32, [](std::size_t v) { WriteInstr<T> w; w.weight_addr = v; return std::size_t{w.weight_addr}; }},
      {"mapped tensor", u32, [](std::size_t v) {
         // map_tensor_id stores f's result in the narrowed output field, so the limit also applies
         // on that path.
         CoreInstr<BufferId> c;
         auto to = [&](BufferId) { return v; };
         return std::size_t{map_tensor_id(std::move(c), to).output_tensor_id};
       }},
  };
  // The widest value comes back unchanged, and one more stops with that value in the message, for
  // example 4294967296 for a UINT32_MAX field.
  for (const Case& c : cases) {
    EXPECT_EQ(c.put(c.widest), c.widest) << c.field;
    EXPECT_STOP(c.put(c.widest + 1), fmt::format("value {} beyond the largest held", c.widest + 1));
  }

  // A block count carried past the widest by an update stops too.
  CoreInstr<T> c;
  // Growing len by one from UINT32_MAX stops on the update itself.
  c.len = u32;
  EXPECT_STOP(c.len += 1, "value 4294967296 beyond");
  // Both accumulator addresses start at UINT32_MAX - 2 and advance per block. Popping two blocks
  // moves them to 4294967295, one past their widest, which stops.
  auto m = compute_op::MxV{u32 - 2, u32 - 2, std::nullopt};
  m.incr_accumulate_with = m.incr_accumulate_into = true;
  c.len = 3;
  c.compute_op = m;
  EXPECT_STOP(c.pop(2), "value 4294967295 beyond");
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::instr
