#include "quarn2_compiler_core/gir/model/weights.h"

#include <algorithm>
#include <bit>
#include <span>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "base/debug.h"
#include "base/stop.h"

namespace quarn2_compiler_core::gir::weights {

namespace {

std::size_t round_up(std::size_t n, std::size_t block_size) { return (n + block_size - 1) / block_size * block_size; }

constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15ull;

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h = (h ^ v) * kMix;
  return h ^ (h >> 29);
}

// The hash of one run of values, folded in four independent lanes.
ContentKey run_key(std::span<const float> values) {
  std::uint64_t lanes[4] = {1, 2, 3, 4};
  bool has_nan = false;
  std::size_t i = 0;
  auto word = [&](float v) -> std::uint64_t {
    has_nan = has_nan || v != v;
    return v == 0.0f ? 0 : std::bit_cast<std::uint32_t>(v);
  };
  for (; i + 4 <= values.size(); i += 4)
    for (std::size_t l = 0; l < 4; ++l) lanes[l] = mix(lanes[l], word(values[i + l]));
  for (; i < values.size(); ++i) lanes[0] = mix(lanes[0], word(values[i]));
  std::uint64_t h = values.size();
  for (const std::uint64_t l : lanes) h = mix(h, l);
  return {h, has_nan};
}

// Values hashed per run of this many, the runs in parallel: a fixed length,
// so the hash is the same on any number of threads.
constexpr std::size_t kHashRun = std::size_t{1} << 16;

// A hash of float values in which 0.0 and -0.0 agree, as they compare
// equal; `has_nan` when one is NaN.
ContentKey values_key(std::span<const float> values) {
  if (values.size() <= kHashRun) return run_key(values);
  const std::size_t runs = (values.size() + kHashRun - 1) / kHashRun;
  std::vector<ContentKey> keys(runs);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, runs), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i)
      keys[i] = run_key(values.subspan(i * kHashRun, std::min(kHashRun, values.size() - i * kHashRun)));
  });
  ContentKey k{mix(values.size(), runs), false};
  for (const ContentKey& run : keys) {
    k.hash = mix(k.hash, run.hash);
    k.has_nan = k.has_nan || run.has_nan;
  }
  return k;
}

ContentKey shaped_key(const nd::Array<float>& a) {
  ContentKey k = values_key(a.data());
  for (const std::size_t len : a.shape()) k.hash = mix(k.hash, len);
  return k;
}

// shaped_key of a rows x cols matrix held row by row in `values`.
ContentKey matrix_key(std::span<const float> values, std::size_t rows, std::size_t cols) {
  ContentKey k = values_key(values);
  k.hash = mix(mix(k.hash, rows), cols);
  return k;
}

std::uint64_t block_hash(std::uint64_t h, const AccumBlock& b) {
  if (b.is_zeros()) return mix(mix(h, 0), b.len());
  return mix(mix(h, 1), shaped_key(b.to_array()).hash);
}

std::uint64_t bias_hash(const Bias& b) {
  std::uint64_t h = mix(0, b.output_size);
  if (const AccumBlock* r = b.bias_type.repeated()) return block_hash(mix(h, 0), *r);
  h = mix(mix(h, 1), b.bias_type.multi()->size());
  for (const AccumBlock& block : b.bias_type.multi()->data()) h = block_hash(h, block);
  return h;
}

// The first n values of a sequence of blocks of length len each (a Zeros
// block reads as zeros): block(k) gives block k.
template <class BlockAt>
std::vector<float> flatten_prefix(std::size_t n, std::size_t len, BlockAt&& block) {
  base::check(len != 0 || n == 0, "attempt to divide by zero");
  std::vector<float> out(n, 0.0f);
  for (std::size_t start = 0, k = 0; start < n; start += len, ++k) {
    const AccumBlock& b = block(k);
    if (b.is_zeros()) continue;
    const nd::Array<float> values = b.to_array();
    std::copy_n(values.data().begin(), std::min(len, n - start), out.begin() + static_cast<std::ptrdiff_t>(start));
  }
  return out;
}

// Whether the first `n` positions of two blocks hold IEEE-equal values.
bool equal_prefix(const AccumBlock& a, const AccumBlock& b, std::size_t n) {
  if (a.is_zeros() && b.is_zeros()) return true;
  const nd::Array<float> x = a.to_array();
  const nd::Array<float> y = b.to_array();
  if (x.size() < n || y.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!(x.data()[i] == y.data()[i])) return false;
  return true;
}

}  // namespace

std::string GirWeightInfo::debug() const { return base::DebugStruct("GirWeightInfo").field("id", id).finish(); }

nd::Array<float> WeightBlockView::to_array() const {
  // Row by row from the padded matrix, which always holds whole blocks:
  // this runs for every block of every candidate program.
  const std::size_t cols = matrix_->len(1);
  const auto src = matrix_->data();
  std::vector<float> out(block_size_ * block_size_);
  for (std::size_t r = 0; r < block_size_; ++r) {
    const std::size_t from = (first_row_ + block_row_ * block_size_ + r) * cols + block_col_ * block_size_;
    base::check(from + block_size_ <= src.size(), "a weight block lies inside its padded matrix");
    std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(from), block_size_,
                out.begin() + static_cast<std::ptrdiff_t>(r * block_size_));
  }
  return nd::Array<float>({block_size_, block_size_}, std::move(out));
}

const std::vector<hw::core::WeightBlock<float>>& BlockTable::blocks(std::size_t block_size) {
  const std::lock_guard lock(mutex_);
  if (!cut_) {
    base::check(block_size != 0, "attempt to divide by zero");
    const std::size_t rows = matrix_->len(0) / block_size, cols = matrix_->len(1) / block_size;
    // Block rows are cut in parallel, each into its own list, and joined in
    // row order. Isolated: while it waits for the rows, this thread (which
    // holds the lock) must not take up an unrelated task that may want it.
    std::vector<std::vector<hw::core::WeightBlock<float>>> by_row(rows);
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows), [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t r = range.begin(); r != range.end(); ++r) {
          by_row[r].reserve(cols);
          for (std::size_t c = 0; c < cols; ++c)
            by_row[r].emplace_back(WeightBlockView(matrix_, r, c, block_size).to_array());
        }
      });
    });
    std::vector<hw::core::WeightBlock<float>> cut;
    cut.reserve(rows * cols);
    for (auto& row : by_row)
      for (auto& b : row) cut.push_back(std::move(b));
    blocks_ = std::move(cut);
    cut_ = true;
  }
  return blocks_;
}

ContentKey matrix_content_key(const nd::Array<float>& matrix) { return shaped_key(matrix); }

ContentKey BlockTable::content_key(std::size_t first_row, std::size_t rows) {
  {
    const std::lock_guard lock(mutex_);
    if (const auto it = content_keys_.find({first_row, rows}); it != content_keys_.end()) return it->second;
  }
  // Computed without the lock, which a task of the pool must not hold while
  // it waits for others; two callers may both compute the same key.
  const std::size_t cols = matrix_->len(1);
  base::check(first_row + rows <= matrix_->len(0), "the rows of a content key lie inside the matrix");
  const ContentKey key = matrix_key(matrix_->data().subspan(first_row * cols, rows * cols), rows, cols);
  const std::lock_guard lock(mutex_);
  return content_keys_.try_emplace({first_row, rows}, key).first->second;
}

namespace {

// The rows x cols matrix whose rows start `stride` apart at `src`, padded
// with 0.0 to whole blocks; every element is written once.
Weights pad_rows(const float* src, std::size_t rows, std::size_t cols, std::size_t stride, std::size_t block_size,
               WeightPrecision precision) {
  base::check(block_size != 0, "attempt to divide by zero");
  const std::size_t prows = round_up(rows, block_size), pcols = round_up(cols, block_size);
  std::vector<float> padded;
  padded.reserve(prows * pcols);
  for (std::size_t r = 0; r < rows; ++r) {
    padded.insert(padded.end(), src + r * stride, src + r * stride + cols);
    padded.resize(padded.size() + (pcols - cols), 0.0f);
  }
  padded.resize(prows * pcols, 0.0f);
  Weights w;
  w.block_size = block_size;
  w.input_size = cols;
  w.output_size = rows;
  w.padded_weights = std::make_shared<const nd::Array<float>>(nd::Shape{prows, pcols}, std::move(padded));
  w.precision = precision;
  w.block_table = std::make_shared<BlockTable>(w.padded_weights);
  return w;
}

}  // namespace

Weights Weights::from_array(const nd::Array<float>& matrix, std::size_t block_size, WeightPrecision precision) {
  base::assert_eq(matrix.ndim(), std::size_t{2}, "a weight matrix has two dimensions");
  const std::size_t cols = matrix.len(1);
  return pad_rows(matrix.data().data(), matrix.len(0), cols, cols, block_size, precision);
}

Weights Weights::from_rows(const Weights& source, std::size_t begin, std::size_t end, std::size_t block_size) {
  base::check(begin <= end && end <= source.output_size, "rows of a weight matrix out of range");
  // The source's padding below its last row is zeros, as the band's must be.
  const bool aligned = block_size != 0 && block_size == source.block_size && begin < end && begin % block_size == 0 &&
                       ((end - begin) % block_size == 0 || end == source.output_size);
  if (aligned) {
    Weights band = source;
    band.output_size = end - begin;
    band.row_offset = source.row_offset + begin;
    band.band_rows = round_up(end - begin, block_size);
    return band;
  }
  const std::size_t stride = source.padded_cols();
  return pad_rows(source.padded_values().data() + begin * stride, end - begin, source.input_size, stride, block_size,
                  source.precision);
}

std::span<const float> Weights::padded_values() const {
  const std::size_t cols = padded_cols();
  return padded_weights->data().subspan(row_offset * cols, padded_rows() * cols);
}

float Weights::padded_at(std::size_t r, std::size_t c) const {
  const std::size_t rows = padded_rows(), cols = padded_cols();
  if (r >= rows) base::index_out_of_bounds(r, rows);
  if (c >= cols) base::index_out_of_bounds(c, cols);
  return padded_weights->data()[(row_offset + r) * cols + c];
}

nd::Array<float> Weights::padded_array() const {
  const auto values = padded_values();
  return nd::Array<float>({padded_rows(), padded_cols()}, std::vector<float>(values.begin(), values.end()));
}

nd::Array<float> Weights::unpadded_array() const {
  const std::size_t cols = padded_cols();
  base::check(output_size <= padded_rows() && input_size <= cols, "a weight matrix lies inside its padded array");
  const float* src = padded_values().data();
  std::vector<float> out;
  out.reserve(output_size * input_size);
  for (std::size_t r = 0; r < output_size; ++r) out.insert(out.end(), src + r * cols, src + r * cols + input_size);
  return nd::Array<float>({output_size, input_size}, std::move(out));
}

std::vector<WeightBlockView> Weights::iter_blocks_row_major() const {
  std::vector<WeightBlockView> out;
  out.reserve(block_rows() * block_cols());
  for (std::size_t r = 0; r < block_rows(); ++r)
    for (std::size_t c = 0; c < block_cols(); ++c) out.push_back(block(r, c));
  return out;
}

std::vector<hw::core::WeightBlock<float>> Weights::serialize_col_major_then_row_major(std::size_t k) const {
  const std::size_t rows = block_rows(), cols = block_cols();
  base::check(k <= cols, "assertion failed: num_col_major_cols <= num_block_cols");
  std::vector<hw::core::WeightBlock<float>> out;
  out.reserve(rows * cols);
  const std::vector<hw::core::WeightBlock<float>>* table =
      block_table != nullptr && block_table->belongs_to(padded_weights) ? &block_table->blocks(block_size) : nullptr;
  // The table holds every block of the whole array; a band's rows start
  // `row_offset` rows into it.
  const std::size_t first = row_offset / block_size, table_cols = padded_cols() / block_size;
  auto emit = [&](std::size_t r, std::size_t c) {
    if (table != nullptr) out.push_back(base::at(*table, (first + r) * table_cols + c));
    else out.emplace_back(block(r, c).to_array());
  };
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t r = 0; r < rows; ++r) emit(r, c);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = k; c < cols; ++c) emit(r, c);
  return out;
}

bool Weights::same_matrix(const Weights& o) const {
  if (block_size != o.block_size || input_size != o.input_size || output_size != o.output_size ||
      precision != o.precision)
    return false;
  if (padded_rows() != o.padded_rows() || padded_cols() != o.padded_cols()) return false;
  // The same values: equal unless one is NaN, which never equals itself.
  if (padded_weights == o.padded_weights && row_offset == o.row_offset) return !content_key().has_nan;
  return std::ranges::equal(padded_values(), o.padded_values());
}

ContentKey Weights::content_key() const {
  ContentKey k = block_table != nullptr && block_table->belongs_to(padded_weights)
                     ? block_table->content_key(row_offset, padded_rows())
                     : matrix_key(padded_values(), padded_rows(), padded_cols());
  k.hash = mix(mix(mix(k.hash, block_size), input_size), output_size);
  return k;
}

std::string Weights::debug() const {
  return base::DebugStruct("Weights")
      .field("block_size", block_size)
      .field("input_size", input_size)
      .field("output_size", output_size)
      .field("padded_weights", padded_array())
      .field("precision", precision::name(precision))
      .finish();
}

std::string_view name(DynamicWeightOrder o) { return o == DynamicWeightOrder::ColWise ? "ColWise" : "RowWise"; }

std::size_t WeightSlot::block_size() const {
  if (const auto* w = as_static()) return w->block_size;
  return as_dynamic()->block_size;
}
std::size_t WeightSlot::input_size() const {
  if (const auto* w = as_static()) return w->input_size;
  return as_dynamic()->input_size;
}
std::size_t WeightSlot::output_size() const {
  if (const auto* w = as_static()) return w->output_size;
  return as_dynamic()->output_size;
}

std::pair<std::size_t, bool> WeightSlot::weight_store_usage() const {
  const std::size_t bs = block_size();
  const std::size_t n = ((output_size() + bs - 1) / bs) * ((input_size() + bs - 1) / bs);
  const auto* w = as_static();
  if (w != nullptr && w->precision == WeightPrecision::E4M3) return {n / 2, n % 2 == 1};
  return {n, false};
}

std::string WeightSlot::debug() const {
  if (const auto* w = as_static()) return fmt::format("StaticWeights({})", w->debug());
  const auto& d = *as_dynamic();
  return base::DebugStruct("DynamicWeights")
      .field("block_size", d.block_size)
      .field("input_size", d.input_size)
      .field("output_size", d.output_size)
      .field("order", name(d.order))
      .finish();
}

nd::Array<float> BiasType::slice(std::size_t n) const {
  if (const AccumBlock* b = repeated())
    return nd::Array<float>::vector(flatten_prefix(n, b->len(), [&](std::size_t) -> const AccumBlock& { return *b; }));
  const auto blocks = multi()->data();
  if (blocks.empty()) {
    base::assert_eq(n, std::size_t{0}, "assertion failed: n == 0");
    return nd::Array<float>::vector({});
  }
  const std::size_t len = blocks[0].len();
  base::check(n <= blocks.size() * len, "assertion failed: n <= blocks.len() * block_len");
  return nd::Array<float>::vector(
      flatten_prefix(n, len, [&](std::size_t k) -> const AccumBlock& { return blocks[k]; }));
}

std::string BiasType::debug() const {
  if (const AccumBlock* b = repeated()) return fmt::format("RepeatedBlock({})", b->debug());
  return fmt::format("MultiBlock({})", multi()->debug());
}

Bias Bias::split_and_pad(nd::Array<float> values, std::size_t block_size) {
  const std::size_t output_size = values.size();
  nd::Array<AccumBlock> blocks = AccumBlock::split_and_pad(std::move(values), block_size);
  const auto b = blocks.data();
  if (b.empty()) base::stop("Bias should have at least one block");
  const std::size_t tail = output_size % block_size == 0 ? block_size : output_size % block_size;
  bool all_equal = true;
  for (std::size_t i = 1; i < b.size() && all_equal; ++i)
    all_equal = i + 1 < b.size() ? b[i] == b[0] : equal_prefix(b[i], b[0], tail);
  if (all_equal) return Bias{output_size, BiasType::repeated_block(b[0])};
  return Bias{output_size, BiasType::multi_block(std::move(blocks))};
}

std::optional<nd::Array<float>> Bias::recover_bias() const {
  if (const AccumBlock* b = bias_type.repeated()) {
    if (b->is_zeros()) return std::nullopt;
    nd::Array<float> values = bias_type.slice(output_size);
    const auto block = b->to_array();
    if (std::all_of(block.data().begin(), block.data().end(), [](float v) { return v == 0.0f; }))
      return std::nullopt;
    return values;
  }
  const auto blocks = bias_type.multi()->data();
  const auto first_values = std::find_if(blocks.begin(), blocks.end(), [](const AccumBlock& b) { return !b.is_zeros(); });
  if (first_values == blocks.end()) return std::nullopt;
  const std::size_t len = first_values->len();
  std::vector<float> out =
      flatten_prefix(output_size, len, [&](std::size_t k) -> const AccumBlock& { return base::at(blocks, k); });
  if (std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; })) return std::nullopt;
  return nd::Array<float>::vector(std::move(out));
}

std::size_t Bias::num_blocks() const {
  if (const AccumBlock* b = bias_type.repeated()) return (output_size + b->len() - 1) / b->len();
  return bias_type.multi()->size();
}

AccumBlock Bias::block(std::size_t block_ix) const {
  base::check(block_ix < num_blocks(), "assertion failed: block_ix < self.num_blocks()");
  if (const AccumBlock* b = bias_type.repeated()) return *b;
  return bias_type.multi()->data()[block_ix];
}

std::string Bias::debug() const {
  return base::DebugStruct("Bias").field("output_size", output_size).field("bias_type", bias_type).finish();
}

std::optional<GirWeightId> GirWeights::find_weight(const Weights& w) const { return find_weight(w, w.content_key()); }

std::optional<GirWeightId> GirWeights::find_weight(const Weights& w, const ContentKey& key) const {
  // A matrix holding a NaN equals no entry.
  if (key.has_nan) return std::nullopt;
  auto equal = [&](const WeightSlot& slot) {
    const Weights* s = slot.as_static();
    return s != nullptr && s->same_matrix(w);
  };
  // Every indexed id lies below every id past the index: the first equal
  // entry in id order is the first of the candidates, else of the rest.
  if (const auto* ids = index_.candidates(key.hash))
    for (const GirWeightId id : *ids)
      if (const auto it = id_to_weights.find(id); it != id_to_weights.end() && equal(it->second)) return id;
  const auto rest = index_.last() ? id_to_weights.upper_bound(*index_.last()) : id_to_weights.begin();
  for (auto it = rest; it != id_to_weights.end(); ++it)
    if (equal(it->second)) return it->first;
  return std::nullopt;
}

void GirWeights::catch_up() {
  const auto rest = index_.last() ? id_to_weights.upper_bound(*index_.last()) : id_to_weights.begin();
  for (auto it = rest; it != id_to_weights.end(); ++it) {
    const Weights* w = it->second.as_static();
    index_.add(w != nullptr ? w->content_key().hash : 0, it->first);
  }
}

GirWeightId GirWeights::add(WeightSlot slot, const ContentKey& key) {
  const GirWeightId id = next_id();
  id_to_weights.emplace(id, std::move(slot));
  index_.add(key.hash, id);
  return id;
}

GirWeightId GirWeights::next_id() const {
  return id_to_weights.empty() ? GirWeightId{0} : GirWeightId{id_to_weights.rbegin()->first.value + 1};
}

GirWeightId GirWeights::find_or_add_weight(Weights w) {
  catch_up();
  const ContentKey key = w.content_key();
  if (auto id = find_weight(w, key)) return *id;
  return add(WeightSlot::static_weights(std::move(w)), key);
}

GirWeightId GirWeights::find_or_add_weight_slot_ref(const WeightSlot& slot) {
  catch_up();
  if (const Weights* w = slot.as_static()) {
    const ContentKey key = w->content_key();
    if (auto id = find_weight(*w, key)) return *id;
    return add(slot, key);
  }
  return add(slot, ContentKey{});
}

const WeightSlot& GirWeights::at(GirWeightId id) const {
  auto it = id_to_weights.find(id);
  if (it == id_to_weights.end()) base::stop("no entry found for key");
  return it->second;
}

std::string GirWeights::debug() const {
  return base::DebugStruct("GirWeights").field("id_to_weights", id_to_weights).finish();
}

std::optional<GirBiasId> GirBiases::find_bias(const Bias& b) const { return find_bias(b, bias_hash(b)); }

std::optional<GirBiasId> GirBiases::find_bias(const Bias& b, std::uint64_t hash) const {
  if (const auto* ids = index_.candidates(hash))
    for (const GirBiasId id : *ids)
      if (const auto it = id_to_bias.find(id); it != id_to_bias.end() && it->second == b) return id;
  const auto rest = index_.last() ? id_to_bias.upper_bound(*index_.last()) : id_to_bias.begin();
  for (auto it = rest; it != id_to_bias.end(); ++it)
    if (it->second == b) return it->first;
  return std::nullopt;
}

void GirBiases::catch_up() {
  const auto rest = index_.last() ? id_to_bias.upper_bound(*index_.last()) : id_to_bias.begin();
  for (auto it = rest; it != id_to_bias.end(); ++it) index_.add(bias_hash(it->second), it->first);
}

GirBiasId GirBiases::next_id() const {
  return id_to_bias.empty() ? GirBiasId{0} : GirBiasId{id_to_bias.rbegin()->first.value + 1};
}

GirBiasId GirBiases::find_or_add_bias(Bias b) {
  catch_up();
  const std::uint64_t hash = bias_hash(b);
  if (auto id = find_bias(b, hash)) return *id;
  const GirBiasId id = next_id();
  id_to_bias.emplace(id, std::move(b));
  index_.add(hash, id);
  return id;
}

const Bias& GirBiases::at(GirBiasId id) const {
  auto it = id_to_bias.find(id);
  if (it == id_to_bias.end()) base::stop("no entry found for key");
  return it->second;
}

std::string GirBiases::debug() const {
  return base::DebugStruct("GirBiases").field("id_to_bias", id_to_bias).finish();
}

}  // namespace quarn2_compiler_core::gir::weights
