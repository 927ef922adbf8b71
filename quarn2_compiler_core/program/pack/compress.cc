#include "quarn2_compiler_core/program/pack/compress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/debug.h"
#include "base/stop.h"

namespace quarn2_compiler_core::program::compress {

namespace {

// A window of a sequence (the RAM or a phase) with the hash of its contents.
// The RAM only grows while windows are matched, so a window of it keeps its
// contents; equal contents are equal keys wherever they sit.
struct Window {
  std::uint64_t hash = 0;
  const std::vector<std::size_t>* seq = nullptr;
  std::size_t start = 0;
  std::size_t end = 0;

  std::span<const std::size_t> contents() const {
    return std::span<const std::size_t>(*seq).subspan(start, end - start);
  }
};

bool same_contents(const Window& a, const Window& b) {
  return a.hash == b.hash && std::ranges::equal(a.contents(), b.contents());
}

// Polynomial hash of contents: h([x, rest...]) = mix(x) + B * h(rest), so the
// windows ending at one position are hashed from the right in one step each,
// and the windows starting at one position from the left in one step each.
constexpr std::uint64_t kBase = 0x9E3779B97F4A7C15ull;

std::uint64_t mix(std::size_t x) {
  std::uint64_t z = static_cast<std::uint64_t>(x) + 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 30)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint64_t hash_of(std::span<const std::size_t> contents) {
  std::uint64_t h = 0;
  for (std::size_t i = contents.size(); i-- > 0;) h = mix(contents[i]) + kBase * h;
  return h;
}

// Windows of the RAM by contents, each as the range of the RAM it was last
// stored under: open addressing over one array. The compression stores a
// window for every suffix of up to MAX_N entries of the RAM, millions for
// a large program, and looks up as many.
class WindowMap {
 public:
  explicit WindowMap(const std::vector<std::size_t>& ram) : ram_(&ram), slots_(1024) {}

  // The range last stored for the window's contents.
  const Range* find(const Window& w) const {
    for (std::size_t i = w.hash & mask(); slots_[i].range.end != 0; i = (i + 1) & mask())
      if (holds(slots_[i], w)) return &slots_[i].range;
    return nullptr;
  }

  // Stores a window of the RAM under its own range.
  void insert_or_assign(const Window& w) {
    const Range r{w.start, w.end};
    std::size_t i = w.hash & mask();
    for (; slots_[i].range.end != 0; i = (i + 1) & mask())
      if (holds(slots_[i], w)) {
        slots_[i].range = r;
        return;
      }
    slots_[i] = Slot{w.hash, r};
    if (++size_ * 2 > slots_.size()) grow();
  }

 private:
  // A stored window; an empty slot has an empty range (a window never is).
  struct Slot {
    std::uint64_t hash = 0;
    Range range;
  };

  bool holds(const Slot& s, const Window& w) const {
    return same_contents(Window{s.hash, ram_, s.range.start, s.range.end}, w);
  }
  std::size_t mask() const { return slots_.size() - 1; }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.range.end == 0) continue;
      std::size_t i = s.hash & mask();
      while (slots_[i].range.end != 0) i = (i + 1) & mask();
      slots_[i] = s;
    }
  }

  const std::vector<std::size_t>* ram_;
  std::vector<Slot> slots_;  // a power of two long, at most half full
  std::size_t size_ = 0;
};

// Joins ranges that continue each other, keeping every range within MAX_N.
std::vector<Range> merge_ranges(const std::vector<Range>& ranges) {
  std::vector<Range> out;
  std::optional<Range> cur;
  for (const Range& r : ranges) {
    if (!cur) {
      cur = r;
    } else if (r.start == cur->end) {
      if (r.end - cur->start <= MAX_N) {
        cur->end = r.end;
      } else {
        out.push_back({cur->start, cur->start + MAX_N});
        cur = Range{cur->start + MAX_N, r.end};
      }
    } else {
      out.push_back(*cur);
      cur = r;
    }
  }
  if (cur) out.push_back(*cur);
  for (const Range& x : out) base::check(x.end - x.start <= MAX_N, "assertion failed: x.end - x.start <= MAX_N");
  return out;
}

}  // namespace

std::string Range::debug() const { return fmt::format("{}..{}", start, end); }

std::string CompressedProgramPhase::debug() const {
  return base::DebugStruct("CompressedProgramPhase").field("sequence", sequence).finish();
}

std::string CompressedProgram::debug() const {
  return base::DebugStruct("CompressedProgram").field("instructions", instructions).field("phases", phases).finish();
}

std::size_t UniqueInstrs::add(const bv::BV& word) {
  auto [it, fresh] = index_of.try_emplace(word, instrs.size());
  if (fresh) instrs.push_back(word);
  return it->second;
}

CompressedProgram unrolled(Phases phases) {
  CompressedProgram out;
  for (const auto& phase : phases) {
    const std::size_t s = out.instructions.size();
    out.instructions.insert(out.instructions.end(), phase.begin(), phase.end());
    out.phases.push_back({{Range{s, out.instructions.size()}}});
  }
  return out;
}

std::pair<std::vector<std::size_t>, std::vector<std::vector<Range>>> streaming_compress_inner(
    const std::vector<std::vector<std::size_t>>& phases, std::size_t min_n) {
  base::check(min_n <= MAX_N, "assertion failed: min_n <= MAX_N");
  std::vector<std::size_t> ram;
  WindowMap windows(ram);
  std::vector<std::vector<Range>> out;
  for (const auto& phase : phases) {
    const std::size_t c = phase.size();
    std::vector<Range> ranges;
    // prefix[k]: hash of phase[j, j + k), powers[k]: B^k, for the current j.
    std::vector<std::uint64_t> prefix(MAX_N + 1), powers(MAX_N + 1, 1);
    for (std::size_t k = 1; k <= MAX_N; ++k) powers[k] = powers[k - 1] * kBase;
    std::size_t j = 0;
    while (j < c) {
      const std::size_t h_max = std::min(c, j + MAX_N);
      const std::size_t h_min = c - j >= min_n ? j + min_n : c;
      for (std::size_t k = 1; k <= h_max - j; ++k) prefix[k] = prefix[k - 1] + powers[k - 1] * mix(phase[j + k - 1]);
      bool hit = false;
      for (std::size_t h = h_max; h >= h_min && h > j; --h) {
        if (const Range* found = windows.find(Window{prefix[h - j], &phase, j, h})) {
          ranges.push_back(*found);
          j = h;
          hit = true;
          break;
        }
      }
      if (hit) continue;
      const std::size_t p = ram.size();
      ram.push_back(phase[j]);
      ranges.push_back({p, p + 1});
      std::uint64_t h = 0;
      for (std::size_t t = p + 1; t-- > (p + 1 > MAX_N ? p + 1 - MAX_N : 0);) {
        h = mix(ram[t]) + kBase * h;
        windows.insert_or_assign(Window{h, &ram, t, p + 1});
      }
      ++j;
    }
    out.push_back(merge_ranges(ranges));
  }

  // Every range names the latest copy of its contents.
  for (auto& ranges : out)
    for (Range& r : ranges) {
      const Range* found =
          windows.find(Window{hash_of(std::span<const std::size_t>(ram).subspan(r.start, r.len())), &ram, r.start, r.end});
      if (found == nullptr) base::stop("no entry found for key");
      r = *found;
    }

  // Entries no range covers any more are dropped.
  std::vector<bool> covered(ram.size(), false);
  for (const auto& ranges : out)
    for (const Range& r : ranges) std::fill(covered.begin() + r.start, covered.begin() + r.end, true);
  if (std::find(covered.begin(), covered.end(), false) != covered.end()) {
    std::vector<std::size_t> new_pos(ram.size());
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < ram.size(); ++i) {
      new_pos[i] = kept.size();
      if (covered[i]) kept.push_back(ram[i]);
    }
    for (auto& ranges : out)
      for (Range& r : ranges) r = Range{new_pos[r.start], new_pos[r.start] + r.len()};
    ram = std::move(kept);
  }
  return {std::move(ram), std::move(out)};
}

IndexedPhases index_phases(Phases phases) {
  IndexedPhases out;
  out.indices.reserve(phases.size());
  for (const auto& phase : phases) {
    auto& list = out.indices.emplace_back();
    list.reserve(phase.size());
    for (const CoreInstr& instr : phase) list.push_back(out.unique.add(pack::pack(instr)));
  }
  return out;
}

CompressedProgram streaming_compress(Phases phases, std::size_t min_n) {
  return streaming_compress(index_phases(phases), min_n);
}

CompressedProgram streaming_compress(const IndexedPhases& phases, std::size_t min_n) {
  const UniqueInstrs& unique = phases.unique;
  const auto& indices = phases.indices;
  auto [ram, ranges] = streaming_compress_inner(indices, min_n);

  // The encoding must reproduce every phase exactly.
  base::assert_eq(ranges.size(), indices.size(), "compressed phase count");
  for (std::size_t k = 0; k < indices.size(); ++k) {
    std::vector<std::size_t> streamed;
    for (const Range& r : ranges[k]) streamed.insert(streamed.end(), ram.begin() + r.start, ram.begin() + r.end);
    base::assert_eq(streamed, indices[k], "compressed phase contents");
  }

  CompressedProgram out;
  out.instructions.reserve(ram.size());
  for (std::size_t ix : ram) out.instructions.push_back(pack::unpack_core_instr(unique.instrs[ix]));
  for (auto& r : ranges) out.phases.push_back({std::move(r)});
  return out;
}

}  // namespace quarn2_compiler_core::program::compress
