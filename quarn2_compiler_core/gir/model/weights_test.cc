#include "quarn2_compiler_core/gir/model/weights.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include "base/testing.h"

namespace quarn2_compiler_core::gir::weights {
namespace {

const float nan = std::numeric_limits<float>::quiet_NaN();

nd::Array<float> vec(std::vector<float> v) { return nd::Array<float>::vector(std::move(v)); }
nd::Array<float> iota_matrix(std::size_t rows, std::size_t cols, float start = 1) {
  return nd::Array<float>::from_fn({rows, cols}, [&](const nd::Index& i) { return start + float(i[0] * cols + i[1]); });
}

TEST(Weights, FromArrayPadsToWholeBlocks) {
  Weights w = Weights::from_array(iota_matrix(3, 5), 4, WeightPrecision::Bf16);
  EXPECT_EQ(w.output_size, 3u);
  EXPECT_EQ(w.input_size, 5u);
  EXPECT_EQ(w.padded_array().shape(), (nd::Shape{4, 8}));
  EXPECT_EQ(w.block_rows(), 1u);
  EXPECT_EQ(w.block_cols(), 2u);
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 8; ++c)
      EXPECT_EQ(w.padded_at(r, c), r < 3 && c < 5 ? 1 + float(r * 5 + c) : 0.0f) << r << "," << c;
  // The matrix is held as its blocks.
  EXPECT_EQ(w.block(0, 1).get().shape(), (nd::Shape{4, 4}));
  EXPECT_EQ(w.block(0, 1).get().at({2, 0}), 15.0f);  // row 2, column 4
  EXPECT_EQ(w.block(0, 1).get().at({0, 1}), 0.0f);   // column 5 is padding
  EXPECT_STOP(w.block(1, 0), "out of bounds");
  // Copies share the matrix.
  Weights copy = w;
  EXPECT_EQ(copy.padded.get(), w.padded.get());
}

TEST(Weights, RowsOfAMatrixPadLikeTheSlicedMatrix) {
  auto m = iota_matrix(11, 6);
  m.at({3, 2}) = nan;
  m.at({9, 5}) = -0.0f;
  const Weights source = Weights::from_array(m, 4, WeightPrecision::E4M3);
  // Bands on whole blocks (or ending at the last row) share the source's
  // array; the others are copies. Either reads like the sliced matrix.
  const struct {
    std::size_t begin, end;
    bool shared;
  } ranges[] = {{0, 4, true}, {4, 8, true}, {8, 11, true}, {4, 11, true}, {0, 11, true},
                {2, 9, false}, {0, 6, false}, {5, 5, false}, {8, 8, false}};
  for (const auto& [begin, end, shared] : ranges) {
    const Weights part = Weights::from_rows(source, begin, end, 4);
    const Weights want = Weights::from_array(m.slice_axis(0, begin, end), 4, WeightPrecision::E4M3);
    EXPECT_EQ(part.output_size, want.output_size);
    EXPECT_EQ(part.input_size, want.input_size);
    EXPECT_EQ(part.precision, WeightPrecision::E4M3);
    EXPECT_EQ(part.padded == source.padded, shared) << begin << ".." << end;
    // Bit for bit, NaN and -0 included.
    const nd::Array<float> got = part.padded_array(), padded = want.padded_array();
    EXPECT_EQ(got.shape(), padded.shape());
    // An empty band has no storage at all: memcmp must not see its null pointer.
    EXPECT_TRUE(padded.size() == 0 ||
                std::memcmp(got.data().data(), padded.data().data(), padded.size() * sizeof(float)) == 0)
        << begin << ".." << end;
    EXPECT_EQ(part.unpadded_array().shape(), (nd::Shape{end - begin, 6}));
    // The same blocks in every layout, the same key, and equal to the copy
    // unless a NaN makes it equal to nothing.
    for (const std::size_t k : {0u, 1u, 2u}) {
      const auto a = part.serialize_col_major_then_row_major(k), w = want.serialize_col_major_then_row_major(k);
      ASSERT_EQ(a.size(), w.size());
      for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(0, std::memcmp(a[i].get().data().data(), w[i].get().data().data(), 16 * sizeof(float)))
            << begin << ".." << end << " layout " << k << " block " << i;
    }
    EXPECT_EQ(part.content_key().hash, want.content_key().hash) << begin << ".." << end;
    const bool nan_inside = begin <= 3 && 3 < end;
    EXPECT_EQ(part.content_key().has_nan, nan_inside);
    EXPECT_EQ(part.same_matrix(want), !nan_inside) << begin << ".." << end;
    EXPECT_EQ(part.same_matrix(part), !nan_inside) << begin << ".." << end;
  }
  // Two bands of one array with equal values are equal; a band is not equal
  // to the whole matrix or to another band of other values.
  const nd::Array<float> halves[] = {iota_matrix(4, 6), iota_matrix(4, 6)};
  const Weights twice = Weights::from_array(nd::Array<float>::concat(0, halves), 4, WeightPrecision::Bf16);
  const Weights top = Weights::from_rows(twice, 0, 4, 4), bottom = Weights::from_rows(twice, 4, 8, 4);
  EXPECT_EQ(top.padded, bottom.padded);
  EXPECT_TRUE(top.same_matrix(bottom));
  EXPECT_FALSE(top.same_matrix(twice));
  EXPECT_FALSE(Weights::from_rows(source, 4, 8, 4).same_matrix(Weights::from_rows(source, 0, 4, 4)));
  GirWeights store;
  EXPECT_EQ(store.find_or_add_weight(top), GirWeightId{0});
  EXPECT_EQ(store.find_or_add_weight(twice), GirWeightId{1});
  EXPECT_EQ(store.find_or_add_weight(bottom), GirWeightId{0});
  EXPECT_STOP(Weights::from_rows(source, 4, 12, 4), "rows of a weight matrix out of range");
}

TEST(Weights, BlocksAndRowsReadThePaddedMatrix) {
  // 5 x 7 in blocks of 3: padded to 6 x 9, so the last block row and column
  // hold padding; every block, row and element reads the padded matrix.
  const nd::Array<float> m = iota_matrix(5, 7);
  const Weights w = Weights::from_array(m, 3, WeightPrecision::Bf16);
  auto padded = [&](std::size_t r, std::size_t c) { return r < 5 && c < 7 ? m.at({r, c}) : 0.0f; };
  for (std::size_t br = 0; br < 2; ++br)
    for (std::size_t bc = 0; bc < 3; ++bc) {
      const auto a = w.block(br, bc).get();
      ASSERT_EQ(a.shape(), (nd::Shape{3, 3}));
      for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 3; ++c)
          EXPECT_EQ(a.at({r, c}), padded(br * 3 + r, bc * 3 + c)) << "block " << br << "," << bc << " at " << r << "," << c;
    }
  EXPECT_EQ(w.block(1, 2).get(), nd::Array<float>({3, 3}, {28, 0, 0, 35, 0, 0, 0, 0, 0}));
  // Rows cut at any width, across blocks; elements; both arrays.
  for (std::size_t r = 0; r < 6; ++r)
    for (const std::size_t n : {0u, 2u, 3u, 7u, 9u}) {
      std::vector<float> row(n, -1.0f);
      w.padded_row(r, row);
      for (std::size_t c = 0; c < n; ++c) EXPECT_EQ(row[c], padded(r, c)) << r << "," << c << " of " << n;
    }
  for (std::size_t r = 0; r < 6; ++r)
    for (std::size_t c = 0; c < 9; ++c) EXPECT_EQ(w.padded_at(r, c), padded(r, c)) << r << "," << c;
  std::vector<float> too_wide(10);
  EXPECT_STOP(w.padded_row(0, too_wide), "a row of a padded matrix lies inside it");
  EXPECT_STOP(w.padded_at(6, 0), "out of bounds");
  EXPECT_EQ(w.unpadded_array(), m);
  EXPECT_EQ(w.padded_array().slice_axis(0, 0, 5).slice_axis(1, 0, 7), m);
  // A band reads its own rows.
  const Weights band = Weights::from_rows(w, 3, 5, 3);
  EXPECT_EQ(band.padded_at(1, 6), padded(4, 6));
  EXPECT_TRUE(band.block(0, 0).shares_with(w.block(1, 0)));
}

TEST(Weights, SerializeColumnsThenRows) {
  // A 2 x 3 grid of 1 x 1 blocks: each block's value names its position.
  Weights w = Weights::from_array(nd::Array<float>({2, 3}, {0, 1, 2, 10, 11, 12}), 1, WeightPrecision::Bf16);
  auto order = [&](std::size_t k) {
    std::vector<float> out;
    for (const auto& b : w.serialize_col_major_then_row_major(k)) out.push_back(b.get().at({0, 0}));
    return out;
  };
  EXPECT_EQ(order(1), (std::vector<float>{0, 10, 1, 2, 11, 12}));
  EXPECT_EQ(order(0), (std::vector<float>{0, 1, 2, 10, 11, 12}));
  EXPECT_EQ(order(3), (std::vector<float>{0, 10, 1, 11, 2, 12}));
  EXPECT_STOP(order(4), "assertion failed");
}

TEST(Weights, SerializationsShareTheBlocksOfTheirMatrix) {
  const Weights w = Weights::from_array(iota_matrix(5, 7), 3, WeightPrecision::Bf16);
  const Weights copy = w;
  // Every layout, on any copy and from any thread, hands out the same blocks.
  std::vector<std::vector<hw::core::WeightBlock<float>>> runs(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < runs.size(); ++i)
    threads.emplace_back([&, i] { runs[i] = (i % 2 == 0 ? w : copy).serialize_col_major_then_row_major(i % 2 == 0 ? 0 : 3); });
  for (auto& t : threads) t.join();
  const auto row_major = w.serialize_col_major_then_row_major(0);
  const auto col_major = copy.serialize_col_major_then_row_major(3);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& want = i % 2 == 0 ? row_major : col_major;
    ASSERT_EQ(runs[i].size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_TRUE(runs[i][k].shares_with(want[k])) << i << "," << k;
  }
  EXPECT_TRUE(col_major[1].shares_with(row_major[3]));  // block (1, 0)
  EXPECT_TRUE(col_major[1].shares_with(w.block(1, 0)));

  // A weight given another matrix serializes that matrix, not the old blocks.
  Weights other = w;
  other.padded = Weights::from_array(iota_matrix(5, 7, 100), 3, WeightPrecision::Bf16).padded;
  const auto changed = other.serialize_col_major_then_row_major(0);
  EXPECT_EQ(changed[0].get().at({0, 0}), 100.0f);
  EXPECT_FALSE(changed[0].shares_with(row_major[0]));
}

TEST(Weights, LargeMatricesKeyAndCutLikeSmallOnes) {
  // 260 x 300 in blocks of 4: more values than one hashing run, and enough
  // block rows to be cut in parallel.
  nd::Array<float> m = iota_matrix(260, 300);
  const Weights w = Weights::from_array(m, 4, WeightPrecision::Bf16);
  // A copy of the values and a band over all rows have the key of the
  // matrix; -0 keys like 0; a value changed in the last run changes it.
  EXPECT_EQ(Weights::from_array(m, 4, WeightPrecision::Bf16).content_key().hash, w.content_key().hash);
  EXPECT_EQ(Weights::from_rows(w, 0, 260, 4).content_key().hash, w.content_key().hash);
  nd::Array<float> zeros = nd::Array<float>::zeros({260, 300}), negative_zeros = zeros;
  negative_zeros.at({259, 299}) = -0.0f;
  EXPECT_EQ(Weights::from_array(negative_zeros, 4, WeightPrecision::Bf16).content_key().hash,
            Weights::from_array(zeros, 4, WeightPrecision::Bf16).content_key().hash);
  nd::Array<float> changed = m;
  changed.at({259, 299}) += 1.0f;
  const Weights other = Weights::from_array(changed, 4, WeightPrecision::Bf16);
  EXPECT_NE(other.content_key().hash, w.content_key().hash);
  EXPECT_FALSE(other.content_key().has_nan);
  EXPECT_FALSE(other.same_matrix(w));
  changed.at({259, 299}) = nan;
  EXPECT_TRUE(Weights::from_array(changed, 4, WeightPrecision::Bf16).content_key().has_nan);
  // A band at an offset keys like a matrix of its rows alone, and the
  // same values at other rows key alike.
  const Weights band = Weights::from_rows(w, 8, 260, 4);
  EXPECT_EQ(band.content_key().hash, Weights::from_array(m.slice_axis(0, 8, 260), 4, WeightPrecision::Bf16).content_key().hash);
  const nd::Array<float> repeated[] = {m.slice_axis(0, 0, 8), m.slice_axis(0, 0, 8)};
  const Weights twice = Weights::from_array(nd::Array<float>::concat(0, repeated), 4, WeightPrecision::Bf16);
  EXPECT_EQ(Weights::from_rows(twice, 8, 16, 4).content_key().hash, Weights::from_rows(w, 0, 8, 4).content_key().hash);
  EXPECT_NE(Weights::from_rows(w, 8, 16, 4).content_key().hash, Weights::from_rows(w, 0, 8, 4).content_key().hash);
  // Every block, padded in parallel, holds the matrix's values in row order.
  const auto blocks = w.serialize_col_major_then_row_major(0);
  ASSERT_EQ(blocks.size(), 65u * 75u);
  for (std::size_t r = 0; r < 65; ++r)
    for (std::size_t c = 0; c < 75; ++c) {
      const auto want = m.slice_axis(0, r * 4, r * 4 + 4).slice_axis(1, c * 4, c * 4 + 4);
      ASSERT_EQ(blocks[r * 75 + c].get(), want) << r << "," << c;
    }
}

TEST(Weights, MatricesOfMegabytesPadLikeSmallOnes) {
  // 1030 x 1030 in blocks of 32: 4.5 MB padded, kept in one mapping of its
  // own, with ragged last block rows and columns.
  const nd::Array<float> m = iota_matrix(1030, 1030);
  std::optional<Weights> w = Weights::from_array(m, 32, WeightPrecision::Bf16);
  EXPECT_EQ(w->content_key().hash, Weights::from_rows(*w, 0, 1030, 32).content_key().hash);
  const auto blocks = w->serialize_col_major_then_row_major(0);
  ASSERT_EQ(blocks.size(), 33u * 33u);
  const auto want = [&](std::size_t r, std::size_t c) {
    return nd::Array<float>::from_fn({32, 32}, [&](const nd::Index& i) {
      const std::size_t row = r * 32 + i[0], col = c * 32 + i[1];
      return row < 1030 && col < 1030 ? m.at({row, col}) : 0.0f;
    });
  };
  for (std::size_t r = 0; r < 33; ++r)
    for (std::size_t c = 0; c < 33; ++c) ASSERT_EQ(blocks[r * 33 + c].get(), want(r, c)) << r << "," << c;
  // Blocks outlive their matrix, and one changed leaves the others alone.
  w.reset();
  std::vector<hw::core::WeightBlock<float>> kept = {blocks[0], blocks[33 * 33 - 1]};
  kept[0].make_mut().data_mut()[0] = -1.0f;
  EXPECT_EQ(blocks[0].get(), want(0, 0));
  EXPECT_EQ(kept[1].get(), want(32, 32));
}

TEST(WeightSlot, StoreUsageCountsE4M3BlocksAsHalves) {
  const struct {
    std::size_t rows, cols, bs;
    WeightPrecision p;
    std::pair<std::size_t, bool> usage;
  } cases[] = {
      {3, 5, 4, WeightPrecision::Bf16, {2, false}},
      {3, 5, 4, WeightPrecision::E4M3, {1, false}},
      {12, 4, 4, WeightPrecision::E4M3, {1, true}},
      {12, 4, 4, WeightPrecision::Bf16, {3, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WeightSlot::static_weights(Weights::from_array(iota_matrix(c.rows, c.cols), c.bs, c.p)).weight_store_usage(),
              c.usage);
  auto dynamic = WeightSlot::dynamic_weights({4, 8, 8, DynamicWeightOrder::RowWise});
  EXPECT_EQ(dynamic.weight_store_usage(), (std::pair<std::size_t, bool>{4, false}));
}

TEST(Bias, SplitRepeatsEqualBlocksComparingTheTailOnly) {
  Bias repeated = Bias::split_and_pad(vec({1, 2, 3, 4, 1}), 4);
  EXPECT_EQ(repeated.output_size, 5u);
  ASSERT_TRUE(repeated.bias_type.is_repeated());
  EXPECT_EQ(repeated.bias_type.repeated()->debug(), "Values(Array(shape=[4], data=[1.0, 2.0, 3.0, 4.0]))");
  EXPECT_EQ(repeated.num_blocks(), 2u);

  Bias multi = Bias::split_and_pad(vec({1, 2, 3, 4, 2}), 4);
  ASSERT_FALSE(multi.bias_type.is_repeated());
  EXPECT_EQ(multi.bias_type.multi()->data()[1].debug(), "Values(Array(shape=[4], data=[2.0, 0.0, 0.0, 0.0]))");
  EXPECT_EQ(multi.recover_bias()->data()[4], 2.0f);

  // A full last group is compared whole; a Zeros group never equals Values.
  EXPECT_FALSE(Bias::split_and_pad(vec({1, 2, 1, 3}), 2).bias_type.is_repeated());
  EXPECT_FALSE(Bias::split_and_pad(vec({1, 2, 0, 0, 1, 2}), 2).bias_type.is_repeated());
  // A zero tail reads a Zeros last group as zeros.
  EXPECT_TRUE(Bias::split_and_pad(vec({0, 5, 0}), 2).bias_type.is_repeated());
  // One group is always repeated, whatever its values; NaN groups never match.
  EXPECT_TRUE(Bias::split_and_pad(vec({nan, 1}), 4).bias_type.is_repeated());
  EXPECT_FALSE(Bias::split_and_pad(vec({nan, nan}), 1).bias_type.is_repeated());
  EXPECT_STOP(Bias::split_and_pad(vec({}), 4), "Bias should have at least one block");
}

TEST(Bias, RecoverSliceAndBlocks) {
  Bias zeros = Bias::split_and_pad(vec(std::vector<float>(8, 0.0f)), 4);
  EXPECT_EQ(zeros.bias_type.repeated()->debug(), "Zeros(4)");
  EXPECT_FALSE(zeros.recover_bias().has_value());
  EXPECT_EQ(zeros.bias_type.slice(6).data().size(), 6u);
  EXPECT_EQ(Bias::split_and_pad(vec({-0.0f, -0.0f}), 2).bias_type.repeated()->debug(), "Zeros(2)");

  Bias rep = Bias::split_and_pad(vec({1, 2, 1, 2, 1}), 2);
  EXPECT_EQ(rep.recover_bias()->data().size(), 5u);
  EXPECT_EQ(rep.recover_bias().value().into_vec(), (std::vector<float>{1, 2, 1, 2, 1}));
  EXPECT_EQ(rep.bias_type.slice(6).into_vec(), (std::vector<float>{1, 2, 1, 2, 1, 2}));
  EXPECT_EQ(rep.block(2).debug(), rep.block(0).debug());
  EXPECT_STOP(rep.block(3), "assertion failed: block_ix < self.num_blocks()");

  Bias multi = Bias::split_and_pad(vec({0, 0, 3, 4, 5}), 2);
  EXPECT_EQ(multi.recover_bias().value().into_vec(), (std::vector<float>{0, 0, 3, 4, 5}));
  EXPECT_EQ(multi.bias_type.slice(6).into_vec(), (std::vector<float>{0, 0, 3, 4, 5, 0}));
  EXPECT_STOP(multi.bias_type.slice(7), "assertion failed");
}

TEST(GirWeights, DeduplicatesStaticMatricesOnly) {
  GirWeights store;
  auto m = iota_matrix(3, 5);
  const GirWeightId a = store.find_or_add_weight(Weights::from_array(m, 4, WeightPrecision::Bf16));
  EXPECT_EQ(a, GirWeightId{0});
  EXPECT_EQ(store.find_or_add_weight(Weights::from_array(m, 4, WeightPrecision::Bf16)), a);
  // Another precision, block size or shape is another entry.
  EXPECT_EQ(store.find_or_add_weight(Weights::from_array(m, 4, WeightPrecision::E4M3)), GirWeightId{1});
  EXPECT_EQ(store.find_or_add_weight(Weights::from_array(m, 8, WeightPrecision::Bf16)), GirWeightId{2});
  // IEEE equality: -0 equals 0, NaN never equals itself.
  auto zero = nd::Array<float>({1, 1}, {0.0f});
  auto neg_zero = nd::Array<float>({1, 1}, {-0.0f});
  const GirWeightId z = store.find_or_add_weight(Weights::from_array(zero, 4, WeightPrecision::Bf16));
  EXPECT_EQ(store.find_or_add_weight(Weights::from_array(neg_zero, 4, WeightPrecision::Bf16)), z);
  auto with_nan = Weights::from_array(nd::Array<float>({1, 1}, {nan}), 4, WeightPrecision::Bf16);
  const GirWeightId n1 = store.find_or_add_weight(with_nan);
  EXPECT_NE(store.find_or_add_weight(with_nan), n1);
  // Dynamic slots are never merged; a new id is the largest plus one.
  auto dyn = WeightSlot::dynamic_weights({4, 8, 8, DynamicWeightOrder::ColWise});
  const GirWeightId d1 = store.find_or_add_weight_slot_ref(dyn);
  const GirWeightId d2 = store.find_or_add_weight_slot_ref(dyn);
  EXPECT_NE(d1, d2);
  EXPECT_EQ(d2.value, d1.value + 1);
  store.id_to_weights.emplace(GirWeightId{40}, dyn);
  EXPECT_EQ(store.find_or_add_weight(Weights::from_array(iota_matrix(2, 2, 9), 4, WeightPrecision::Bf16)),
            GirWeightId{41});
  // A static slot reference finds an equal matrix and shares it.
  auto slot = WeightSlot::static_weights(Weights::from_array(m, 4, WeightPrecision::Bf16));
  EXPECT_EQ(store.find_or_add_weight_slot_ref(slot), a);
}

// The stores' map stays open to direct changes; searches still give the
// first equal entry in id order.
TEST(GirWeights, FindsTheFirstEqualEntryWhateverWasChangedInTheMap) {
  GirWeights store;
  const auto m = iota_matrix(3, 5);
  const auto w = [&](WeightPrecision p) { return Weights::from_array(m, 4, p); };
  EXPECT_EQ(store.find_or_add_weight(w(WeightPrecision::Bf16)), GirWeightId{0});
  EXPECT_EQ(store.find_or_add_weight(w(WeightPrecision::E4M3)), GirWeightId{1});
  // An entry converted in place is found under its new precision only.
  store.id_to_weights.at(GirWeightId{0}).as_static_mut()->precision = WeightPrecision::E4M3;
  EXPECT_EQ(store.find_weight(w(WeightPrecision::E4M3)), GirWeightId{0});
  EXPECT_EQ(store.find_weight(w(WeightPrecision::Bf16)), std::nullopt);
  // An erased entry is not found; the next equal one is.
  store.id_to_weights.erase(GirWeightId{0});
  EXPECT_EQ(store.find_weight(w(WeightPrecision::E4M3)), GirWeightId{1});
  // Equal entries added to the map directly: the lowest id wins, before and
  // after the store indexes them.
  store.id_to_weights.emplace(GirWeightId{7}, WeightSlot::static_weights(w(WeightPrecision::Bf16)));
  store.id_to_weights.emplace(GirWeightId{5}, WeightSlot::static_weights(w(WeightPrecision::Bf16)));
  EXPECT_EQ(store.find_weight(w(WeightPrecision::Bf16)), GirWeightId{5});
  EXPECT_EQ(store.find_or_add_weight(w(WeightPrecision::Bf16)), GirWeightId{5});
  EXPECT_EQ(store.find_or_add_weight(Weights::from_array(iota_matrix(3, 5, 2), 4, WeightPrecision::Bf16)),
            GirWeightId{8});
  store.id_to_weights.erase(GirWeightId{5});
  EXPECT_EQ(store.find_or_add_weight(w(WeightPrecision::Bf16)), GirWeightId{7});
  // A copy of the store searches the copy's map.
  GirWeights copy = store;
  copy.id_to_weights.erase(GirWeightId{7});
  EXPECT_EQ(copy.find_weight(w(WeightPrecision::Bf16)), std::nullopt);
  EXPECT_EQ(store.find_weight(w(WeightPrecision::Bf16)), GirWeightId{7});
}

TEST(GirBiases, FindsTheFirstEqualEntryWhateverWasChangedInTheMap) {
  GirBiases store;
  const auto b = [](float x) { return Bias::split_and_pad(vec({1, x, 3}), 4); };
  EXPECT_EQ(store.find_or_add_bias(b(2)), GirBiasId{0});
  // -0 equals 0.
  EXPECT_EQ(store.find_or_add_bias(b(0.0f)), GirBiasId{1});
  EXPECT_EQ(store.find_or_add_bias(b(-0.0f)), GirBiasId{1});
  store.id_to_bias.emplace(GirBiasId{4}, b(5));
  store.id_to_bias.emplace(GirBiasId{3}, b(5));
  EXPECT_EQ(store.find_bias(b(5)), GirBiasId{3});
  EXPECT_EQ(store.find_or_add_bias(b(5)), GirBiasId{3});
  store.id_to_bias.erase(GirBiasId{3});
  EXPECT_EQ(store.find_or_add_bias(b(5)), GirBiasId{4});
  store.id_to_bias.erase(GirBiasId{0});
  EXPECT_EQ(store.find_or_add_bias(b(2)), GirBiasId{5});
}

TEST(GirBiases, Deduplicates) {
  GirBiases store;
  const GirBiasId a = store.find_or_add_bias(Bias::split_and_pad(vec({1, 2, 3}), 4));
  EXPECT_EQ(store.find_or_add_bias(Bias::split_and_pad(vec({1, 2, 3}), 4)), a);
  // Same blocks, other output size.
  EXPECT_NE(store.find_or_add_bias(Bias::split_and_pad(vec({1, 2, 3, 0}), 4)), a);
  const GirBiasId n = store.find_or_add_bias(Bias::split_and_pad(vec({nan}), 4));
  EXPECT_NE(store.find_or_add_bias(Bias::split_and_pad(vec({nan}), 4)), n);
  EXPECT_EQ(GirWeightId{3}.display(), "W3");
  EXPECT_EQ(GirBiasId{2}.debug(), "GirBiasId(2)");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::weights
