/*
 * Keeps a GIR's weight matrices and biases, and finds equal entries by content. A matrix is padded
 * into square blocks of block_size, and the blocks of each block row share one buffer; very large
 * matrices are placed in one huge-page mapping. Each block row's content key is computed once,
 * when it is padded, so the key of any band of rows is a cheap fold of row keys. A Weights value
 * can view an aligned band of another's blocks through row_offset. GirWeights and GirBiases keep
 * ids in order with a hash index; catch_up extends the index to entries added straight into the
 * maps. find_or_add returns an equal existing id, or appends the entry at next_id.
 */
#include "quarn2_compiler_core/gir/model/weights.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <new>
#include <span>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/debug.h"
#include "base/stop.h"

namespace quarn2_compiler_core::gir::weights {

namespace {

// Rounds up to the next multiple; for example, n=10 with block 4 gives 12.
std::size_t round_up(std::size_t n, std::size_t block_size) { return (n + block_size - 1) / block_size * block_size; }

constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15ull;

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  // XORs the value in, multiplies, then folds the high bits down so they affect the low ones.
  h = (h ^ v) * kMix;
  return h ^ (h >> 29);
}

// The hash of one run of values, folded in eight independent lanes of one
// multiply per value and mixed fully at the end.
ContentKey run_key(std::span<const float> values) {
  constexpr std::size_t kLanes = 8;
  // The lanes start from distinct seeds, so the same values placed in different lanes hash
  // differently.
  std::uint64_t lanes[kLanes] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint32_t nan = 0;
  // 0.0 and -0.0 differ in the sign bit alone.
  auto word = [](std::uint32_t bits) -> std::uint64_t { return (bits << 1) == 0 ? 0 : bits; };
  // A float is NaN when its exponent bits are all ones and its mantissa is nonzero; the sign is
  // masked off first.
  auto is_nan = [](std::uint32_t bits) -> std::uint32_t { return (bits & 0x7FFFFFFFu) > 0x7F800000u ? 1 : 0; };
  auto step = [&](std::uint64_t& lane, float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    lane = (lane ^ word(bits)) * kMix;
    nan |= is_nan(bits);
  };
  std::size_t i = 0;
  // Values are taken in groups of eight, with value i+l going to lane l. Leftovers go to lane 0:
  // 19 values fill the lanes twice, and the last 3 all fold into lane 0.
  for (; i + kLanes <= values.size(); i += kLanes)
    for (std::size_t l = 0; l < kLanes; ++l) step(lanes[l], values[i + l]);
  for (; i < values.size(); ++i) step(lanes[0], values[i]);
  // Seeding with the length keeps runs of different lengths apart even when their lanes match.
  std::uint64_t h = values.size();
  for (const std::uint64_t l : lanes) h = mix(h, l);
  return {h, nan != 0};
}

// Values hashed per run of this many, the runs in parallel: a fixed length,
// so the hash is the same on any number of threads.
constexpr std::size_t kHashRun = std::size_t{1} << 16;

// A hash of float values in which 0.0 and -0.0 agree, as they compare
// equal; `has_nan` when one is NaN.
ContentKey values_key(std::span<const float> values) {
  // An input of up to one run is hashed directly by run_key; the multi-run fold below applies only
  // to longer inputs.
  if (values.size() <= kHashRun) return run_key(values);
  // For example, 150000 values give 3 runs, of 65536, 65536 and 18928 values.
  const std::size_t runs = (values.size() + kHashRun - 1) / kHashRun;
  std::vector<ContentKey> keys(runs);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, runs), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i)
      keys[i] = run_key(values.subspan(i * kHashRun, std::min(kHashRun, values.size() - i * kHashRun)));
  });
  // The runs are combined sequentially in run order, so the result does not depend on how the
  // parallel loop was scheduled.
  ContentKey k{mix(values.size(), runs), false};
  for (const ContentKey& run : keys) {
    k.hash = mix(k.hash, run.hash);
    k.has_nan = k.has_nan || run.has_nan;
  }
  return k;
}

ContentKey shaped_key(const nd::Array<float>& a) {
  ContentKey k = values_key(a.data());
  // Mixing in the shape keeps the same values laid out as 2x3 and as 3x2 apart.
  for (const std::size_t len : a.shape()) k.hash = mix(k.hash, len);
  return k;
}

std::uint64_t block_hash(std::uint64_t h, const AccumBlock& b) {
  // A Zeros block is tagged 0 and keyed by its length alone, without reading its values.
  if (b.is_zeros()) return mix(mix(h, 0), b.len());
  return mix(mix(h, 1), shaped_key(b.to_array()).hash);
}

std::uint64_t bias_type_hash_from(std::uint64_t h, const BiasType& b) {
  // Tags 0 and 1 keep a repeated block apart from a multi-block list that holds the same block.
  if (const AccumBlock* r = b.repeated()) return block_hash(mix(h, 0), *r);
  h = mix(mix(h, 1), b.multi()->size());
  for (const AccumBlock& block : b.multi()->data()) h = block_hash(h, block);
  return h;
}

std::uint64_t bias_hash(const Bias& b) { return bias_type_hash_from(mix(0, b.output_size), b.bias_type); }

// The first n values of a sequence of blocks of length len each (a Zeros
// block reads as zeros): block(k) gives block k.
template <class BlockAt>
std::vector<float> flatten_prefix(std::size_t n, std::size_t len, BlockAt&& block) {
  // With len 0 and n above 0, `start` would never advance.
  base::check(len != 0 || n == 0, "attempt to divide by zero");
  std::vector<float> out(n, 0.0f);
  // For example, n=10 with len 4 reads blocks 0, 1 and 2, taking only 2 values from the last
  // block.
  for (std::size_t start = 0, k = 0; start < n; start += len, ++k) {
    const AccumBlock& b = block(k);
    // A Zeros block is skipped and reads as the zeros `out` was filled with.
    if (b.is_zeros()) continue;
    const nd::Array<float> values = b.to_array();
    std::copy_n(values.data().begin(), std::min(len, n - start), out.begin() + static_cast<std::ptrdiff_t>(start));
  }
  return out;
}

// Whether the first `n` positions of two blocks hold IEEE-equal values.
bool equal_prefix(const AccumBlock& a, const AccumBlock& b, std::size_t n) {
  // A Zeros block is compared with a value block by its values, so an all-zero value block can
  // still equal a Zeros block.
  if (a.is_zeros() && b.is_zeros()) return true;
  const nd::Array<float> x = a.to_array();
  const nd::Array<float> y = b.to_array();
  // A block shorter than n cannot match over n positions.
  if (x.size() < n || y.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!(x.data()[i] == y.data()[i])) return false;
  return true;
}

}  // namespace

std::string GirWeightInfo::debug() const { return base::DebugStruct("GirWeightInfo").field("id", id).finish(); }

namespace {

// Block rows are padded (and keyed) in parallel when a matrix holds at
// least this many values; each row's work is the same on any thread.
constexpr std::size_t kParallelValues = std::size_t{1} << 16;

// A matrix padded to at least this many bytes keeps its values in one
// mapping of their own, in 2 MiB pages where the system gives them: one page
// fault per 2 MiB instead of one per 4 KiB, and no contention over the
// address space's lock when many threads fill matrices at once.
constexpr std::size_t kRegionBytes = std::size_t{4} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// An uninitialised buffer of n floats, its start aligned to a 2 MiB page.
std::shared_ptr<float[]> large_page_buffer(std::size_t n) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // The byte count is rounded up to whole system pages; for example, 1,000,000 floats on 4 KiB
  // pages give 4,001,792 bytes.
  const std::size_t bytes = (n * sizeof(float) + page - 1) / page * page;
  // Mapped with a page's worth of slack, whose unaligned ends are unmapped.
  void* mapped = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto first = reinterpret_cast<std::uintptr_t>(mapped);
  // `start` is the first 2 MiB boundary in the mapping. The unmapped head (start - first) and tail
  // (the rest of the slack) add up to kHugePage.
  const std::uintptr_t start = (first + kHugePage - 1) / kHugePage * kHugePage;
  if (start != first) base::check(munmap(mapped, start - first) == 0, "unmapping the head of a mapping failed");
  if (const std::size_t tail = first + kHugePage - start; tail != 0)
    base::check(munmap(reinterpret_cast<void*>(start + bytes), tail) == 0, "unmapping the tail of a mapping failed");
#ifdef MADV_HUGEPAGE
  // Only advice: without it the buffer is the same, in small pages.
  madvise(reinterpret_cast<void*>(start), bytes, MADV_HUGEPAGE);
#endif
  // The buffer owns the mapping; the deleter unmaps exactly the aligned bytes that were kept, once
  // the last holder is gone.
  return std::shared_ptr<float[]>(reinterpret_cast<float*>(start), [bytes](float* p) { munmap(p, bytes); });
}

// The key of one block row, from its blocks' values in order.
ContentKey row_key(const hw::core::WeightBlock<float>* blocks, std::size_t count) {
  // Seeding with the block count keeps rows of different widths apart.
  ContentKey k{mix(count, kMix), false};
  for (std::size_t c = 0; c < count; ++c) {
    const ContentKey b = run_key(blocks[c].get().data());
    k.hash = mix(k.hash, b.hash);
    k.has_nan = k.has_nan || b.has_nan;
  }
  return k;
}

}  // namespace

PaddedBlocks::PaddedBlocks(std::span<const float* const> src, std::size_t cols, std::size_t block_size)
    : block_size_(block_size) {
  base::check(block_size != 0, "attempt to divide by zero");
  const std::size_t rows = src.size();
  // For example, 10 rows in blocks of 4 give 3 block rows; the last of them holds 2 real rows and
  // 2 rows of zeros.
  block_rows_ = (rows + block_size - 1) / block_size;
  block_cols_ = (cols + block_size - 1) / block_size;
  // Each block row's blocks share one buffer, written once from the source
  // rows, and the rows' lists are joined in row order.
  std::vector<std::vector<hw::core::WeightBlock<float>>> by_row(block_rows_);
  row_keys_.resize(block_rows_);
  const std::size_t block_values = block_size * block_size;
  const std::size_t row_values = block_cols_ * block_values;
  std::shared_ptr<float[]> region;
  // For example, a 1024x1024 matrix in blocks of 16 fills 64 block rows of 64 blocks of 256
  // floats, exactly 4 MiB, so it gets a region.
  if (block_rows_ * row_values * sizeof(float) >= kRegionBytes) region = large_page_buffer(block_rows_ * row_values);
  // Each call writes only its own by_row entry, its own row key and its own slice of the region,
  // so block rows can be padded concurrently.
  auto pad_row = [&](std::size_t br) {
    const std::size_t first = br * block_size, last = std::min(rows, first + block_size);
    auto fill = [&](std::span<float> buf) {
      // Source row by source row, each row's runs written to their blocks:
      // the source is read in order and every value is written once.
      for (std::size_t r = first; r < first + block_size; ++r)
        for (std::size_t bc = 0; bc < block_cols_; ++bc) {
          // Within a block row's buffer, block bc occupies block_values floats in a row, stored
          // row-major; `to` points at row r-first of that block.
          float* to = buf.data() + bc * block_values + (r - first) * block_size;
          std::size_t n = 0;
          // Padding rows past the last source row get n = 0 and are written as zeros.
          if (r < last) {
            const std::size_t c0 = bc * block_size;
            // For example, cols=10, block 4, bc=2: c0 is 8, so 2 values are copied and 2 zeros
            // follow.
            n = std::min(cols, c0 + block_size) - c0;
            std::copy_n(src[r] + c0, n, to);
          }
          std::fill(to + n, to + block_size, 0.0f);
        }
    };
    std::vector<hw::core::WeightBlock<float>>& out = by_row[br];
    if (region)
      out = hw::core::WeightBlock<float>::shared_buffer_in(region, region.get() + br * row_values,
                                                           {block_size, block_size}, block_cols_, fill);
    else
      out = hw::core::WeightBlock<float>::shared_buffer({block_size, block_size}, block_cols_, fill);
    // The row key is computed right after the fill, so content_key never reads block values again.
    row_keys_[br] = row_key(out.data(), out.size());
  };
  // The threshold counts unpadded values; smaller matrices are padded on the calling thread.
  if (rows * cols < kParallelValues) {
    for (std::size_t br = 0; br < block_rows_; ++br) pad_row(br);
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, block_rows_), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t br = r.begin(); br != r.end(); ++br) pad_row(br);
    });
  }
  // Blocks are laid out block row by block row, matching the index r*block_cols_+c used by
  // block().
  blocks_.reserve(block_rows_ * block_cols_);
  for (auto& row : by_row)
    for (auto& b : row) blocks_.push_back(std::move(b));
}

PaddedBlocks::PaddedBlocks(hw::core::WeightBlock<float> block)
    : block_size_(block.rows()), block_rows_(1), block_cols_(1) {
  // The block size comes from the block itself, which must be square and non-empty.
  base::check(block.rows() != 0 && block.rows() == block.cols(), "weight blocks should be square");
  blocks_.push_back(std::move(block));
  row_keys_.push_back(row_key(blocks_.data(), 1));
}

const hw::core::WeightBlock<float>& PaddedBlocks::block(std::size_t r, std::size_t c) const {
  if (r >= block_rows_) base::index_out_of_bounds(r, block_rows_);
  if (c >= block_cols_) base::index_out_of_bounds(c, block_cols_);
  return blocks_[r * block_cols_ + c];
}

float PaddedBlocks::at(std::size_t r, std::size_t c) const {
  // For example, with block 4, (5,6) lies in block (1,1) at offset 1*4+2 = 6.
  return block(r / block_size_, c / block_size_).get().data()[(r % block_size_) * block_size_ + c % block_size_];
}

void PaddedBlocks::copy_row(std::size_t r, std::span<float> out) const {
  // `out` may be narrower than the padded width; only out.size() values are copied.
  base::check(out.size() <= block_cols_ * block_size_, "a row of a padded matrix lies inside it");
  for (std::size_t c0 = 0; c0 < out.size(); c0 += block_size_) {
    const auto values = block(r / block_size_, c0 / block_size_).get().data();
    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>((r % block_size_) * block_size_),
                std::min(block_size_, out.size() - c0), out.begin() + static_cast<std::ptrdiff_t>(c0));
  }
}

ContentKey PaddedBlocks::content_key(std::size_t first, std::size_t count) const {
  base::check(first + count <= block_rows_, "the rows of a content key lie inside the matrix");
  // `first` and `count` are in block rows. The seed holds the count and width, and the block size
  // is mixed in last.
  ContentKey k{mix(count, block_cols_), false};
  for (std::size_t r = first; r < first + count; ++r) {
    k.hash = mix(k.hash, row_keys_[r].hash);
    k.has_nan = k.has_nan || row_keys_[r].has_nan;
  }
  k.hash = mix(k.hash, block_size_);
  return k;
}

namespace {

Weights from_row_pointers(std::span<const float* const> rows, std::size_t cols, std::size_t block_size,
                          WeightPrecision precision) {
  Weights w;
  w.block_size = block_size;
  w.input_size = cols;
  w.output_size = rows.size();
  // Held as a shared const, so copies of the Weights and bands taken from it share the same
  // blocks.
  w.padded = std::make_shared<const PaddedBlocks>(rows, cols, block_size);
  w.precision = precision;
  return w;
}

}  // namespace

Weights Weights::from_array(const nd::Array<float>& matrix, std::size_t block_size, WeightPrecision precision) {
  base::assert_eq(matrix.ndim(), std::size_t{2}, "a weight matrix has two dimensions");
  const std::size_t rows = matrix.len(0), cols = matrix.len(1);
  std::vector<const float*> at(rows);
  // These are pointers into the matrix; the values are copied only once, while padding.
  for (std::size_t r = 0; r < rows; ++r) at[r] = matrix.data().data() + r * cols;
  return from_row_pointers(at, cols, block_size, precision);
}

Weights Weights::from_array_rows(const nd::Array<float>& matrix, std::span<const std::size_t> order,
                                 std::size_t block_size, WeightPrecision precision) {
  base::assert_eq(matrix.ndim(), std::size_t{2}, "a weight matrix has two dimensions");
  const std::size_t cols = matrix.len(1);
  std::vector<const float*> at(order.size());
  for (std::size_t r = 0; r < order.size(); ++r) {
    // Rows are taken in `order`, which may permute or repeat them; an index past the matrix stops.
    if (order[r] >= matrix.len(0)) base::index_out_of_bounds(order[r], matrix.len(0));
    at[r] = matrix.data().data() + order[r] * cols;
  }
  return from_row_pointers(at, cols, block_size, precision);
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
  const std::size_t cols = source.input_size;
  // Otherwise the rows are copied unpadded and packed afresh with the requested block size.
  std::vector<float> values((end - begin) * cols);
  for (std::size_t r = begin; r < end; ++r)
    source.padded_row(r, std::span<float>(values).subspan((r - begin) * cols, cols));
  return from_array(nd::Array<float>({end - begin, cols}, std::move(values)), block_size, source.precision);
}

float Weights::padded_at(std::size_t r, std::size_t c) const {
  const std::size_t rows = padded_rows(), cols = padded_cols();
  if (r >= rows) base::index_out_of_bounds(r, rows);
  if (c >= cols) base::index_out_of_bounds(c, cols);
  // The bounds are checked against the band's padded extent, then offset into the shared blocks.
  return padded->at(row_offset + r, c);
}

void Weights::padded_row(std::size_t r, std::span<float> out) const {
  if (r >= padded_rows()) base::index_out_of_bounds(r, padded_rows());
  padded->copy_row(row_offset + r, out);
}

nd::Array<float> Weights::padded_array() const {
  const std::size_t rows = padded_rows(), cols = padded_cols();
  std::vector<float> out(rows * cols);
  for (std::size_t r = 0; r < rows; ++r) padded_row(r, std::span<float>(out).subspan(r * cols, cols));
  return nd::Array<float>({rows, cols}, std::move(out));
}

nd::Array<float> Weights::unpadded_array() const {
  base::check(output_size <= padded_rows() && input_size <= padded_cols(),
              "a weight matrix lies inside its padded array");
  std::vector<float> out(output_size * input_size);
  for (std::size_t r = 0; r < output_size; ++r)
    padded_row(r, std::span<float>(out).subspan(r * input_size, input_size));
  return nd::Array<float>({output_size, input_size}, std::move(out));
}

std::vector<hw::core::WeightBlock<float>> Weights::serialize_col_major_then_row_major(std::size_t k) const {
  const std::size_t rows = block_rows(), cols = block_cols();
  base::check(k <= cols, "assertion failed: num_col_major_cols <= num_block_cols");
  std::vector<hw::core::WeightBlock<float>> out;
  out.reserve(rows * cols);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t r = 0; r < rows; ++r) out.push_back(block(r, c));
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = k; c < cols; ++c) out.push_back(block(r, c));
  return out;
}

bool Weights::same_matrix(const Weights& o) const {
  // Sizes and precision are compared first, before any values are read.
  if (block_size != o.block_size || input_size != o.input_size || output_size != o.output_size ||
      precision != o.precision)
    return false;
  const std::size_t rows = padded_rows(), cols = padded_cols();
  if (rows != o.padded_rows() || cols != o.padded_cols() || padded->block_size() != o.padded->block_size())
    return false;
  // The same values: equal unless one is NaN, which never equals itself.
  if (padded == o.padded && row_offset == o.row_offset) return !content_key().has_nan;
  const std::size_t b = padded->block_size();
  // Whole blocks are compared with ==, so a NaN anywhere makes the matrices unequal, while 0.0
  // matches -0.0.
  for (std::size_t r = 0; r < rows / b; ++r)
    for (std::size_t c = 0; c < cols / b; ++c)
      if (!std::ranges::equal(block(r, c).get().data(), o.block(r, c).get().data())) return false;
  return true;
}

ContentKey Weights::content_key() const {
  const std::size_t b = padded->block_size();
  // Only the band's block rows are keyed, so a band and a separately padded copy of the same rows
  // get the same key.
  ContentKey k = padded->content_key(row_offset / b, padded_rows() / b);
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
  // This is the block count; for example, 10x10 in blocks of 4 gives 3*3 = 9.
  const std::size_t n = ((output_size() + bs - 1) / bs) * ((input_size() + bs - 1) / bs);
  const auto* w = as_static();
  // An E4M3 matrix packs two blocks per store entry, so 9 blocks give {4, true}, with one entry
  // half used.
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
    // An empty block list is valid only for an empty slice.
    base::assert_eq(n, std::size_t{0}, "assertion failed: n == 0");
    return nd::Array<float>::vector({});
  }
  // The block length is read from the first block, and n must fit within the blocks.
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
  // `tail` is the number of real values in the last block: 10 values in blocks of 4 give 2, and 8
  // give 4.
  const std::size_t tail = output_size % block_size == 0 ? block_size : output_size % block_size;
  bool all_equal = true;
  for (std::size_t i = 1; i < b.size() && all_equal; ++i)
    all_equal = i + 1 < b.size() ? b[i] == b[0] : equal_prefix(b[i], b[0], tail);
  if (all_equal) return Bias{output_size, BiasType::repeated_block(b[0])};
  return Bias{output_size, BiasType::multi_block(std::move(blocks))};
}

std::optional<nd::Array<float>> Bias::recover_bias() const {
  if (const AccumBlock* b = bias_type.repeated()) {
    // A repeated bias whose block is Zeros, or holds only zeros, counts as no bias.
    if (b->is_zeros()) return std::nullopt;
    nd::Array<float> values = bias_type.slice(output_size);
    const auto block = b->to_array();
    if (std::all_of(block.data().begin(), block.data().end(), [](float v) { return v == 0.0f; }))
      return std::nullopt;
    return values;
  }
  const auto blocks = bias_type.multi()->data();
  // The block length is read from the first block that holds values; if none does, there is no
  // bias.
  const auto first_values = std::find_if(blocks.begin(), blocks.end(), [](const AccumBlock& b) { return !b.is_zeros(); });
  if (first_values == blocks.end()) return std::nullopt;
  const std::size_t len = first_values->len();
  std::vector<float> out =
      flatten_prefix(output_size, len, [&](std::size_t k) -> const AccumBlock& { return base::at(blocks, k); });
  // A bias whose values are all zero also gives nullopt, just like an absent one.
  if (std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; })) return std::nullopt;
  return nd::Array<float>::vector(std::move(out));
}

std::size_t Bias::num_blocks() const {
  // This is a ceiling: 10 values in blocks of 4 give 3 blocks.
  if (const AccumBlock* b = bias_type.repeated()) return (output_size + b->len() - 1) / b->len();
  return bias_type.multi()->size();
}

AccumBlock Bias::block(std::size_t block_ix) const {
  base::check(block_ix < num_blocks(), "assertion failed: block_ix < self.num_blocks()");
  // A repeated bias gives the same block for any valid index.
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
  // Entries past the index's last indexed id are scanned one by one; after catch_up there are
  // none.
  const auto rest = index_.last() ? id_to_weights.upper_bound(*index_.last()) : id_to_weights.begin();
  for (auto it = rest; it != id_to_weights.end(); ++it)
    if (equal(it->second)) return it->first;
  return std::nullopt;
}

void GirWeights::catch_up() {
  // Indexes entries emplaced straight into id_to_weights; a dynamic slot is indexed under hash 0.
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
  // One past the largest id, so ids are never reused: ids {0,3} give 4, and an empty store gives
  // 0.
  return id_to_weights.empty() ? GirWeightId{0} : GirWeightId{id_to_weights.rbegin()->first.value + 1};
}

GirWeightId GirWeights::find_or_add_weight(Weights w) {
  // Catching up first lets the lookup rely on the index covering every entry.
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
  // A dynamic slot is never matched; each one becomes a new entry.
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
  // A candidate matches only if the stored bias compares equal with ==, so a hash collision alone
  // never merges two biases.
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
  // Indexes biases emplaced straight into id_to_bias since the last call.
  for (auto it = rest; it != id_to_bias.end(); ++it) index_.add(bias_hash(it->second), it->first);
}

GirBiasId GirBiases::next_id() const {
  return id_to_bias.empty() ? GirBiasId{0} : GirBiasId{id_to_bias.rbegin()->first.value + 1};
}

GirBiasId GirBiases::find_or_add_bias(Bias b) {
  // Catching up first lets the lookup rely on the index covering every entry.
  catch_up();
  const std::uint64_t hash = bias_hash(b);
  if (auto id = find_bias(b, hash)) return *id;
  // A new bias goes in at one past the largest id and is indexed under the hash already computed.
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

// Hashes a bias type from seed 0, without the output size that bias_hash mixes in.
std::uint64_t bias_type_hash(const BiasType& b) { return bias_type_hash_from(0, b); }

}  // namespace quarn2_compiler_core::gir::weights
