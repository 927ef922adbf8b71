// Grouping the activations each compute core must hold into tensor-RAM
// buffers: which activations a core reads, whether each arrives over the
// on-chip network or is written back by the core, which buffer it lives in,
// the buffer ids, and the rows each buffer needs. A pure function of a
// placement; the placement check runs it on trial placements and
// finalisation once on the finished one, so it is written for speed: tables
// read once per activation read are vectors indexed by dense ids, and every
// table whose order decides ids or member order is an ordered map.
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <queue>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "dense_hash_map/map.h"
#include "ml_graph/id.h"
#include "quarn2_compiler_core/gir/allocation/buffers.h"
#include "quarn2_compiler_core/gir/allocation/errors.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/hw/instr/instr.h"

namespace quarn2_compiler_core::gir::allocation::buffers {

// One piece of a node's instruction input that reads an activation from
// tensor RAM, as the data-source tracer resolves it.
struct TensorRead {
  GirActivationId activation;
  ActivationOutputFeatures features;
  std::uint64_t timesteps = 1;                // 1 for a plain read
  std::uint64_t min_allocated_timesteps = 1;  // timesteps a buffer must keep for this read
  bool nonzero_initial_values = false;        // some initial value the read may see is not 0 (NaN counts)
  ml_graph::Id source;                        // the node whose output is read

  friend bool operator==(const TensorRead&, const TensorRead&) = default;
};

// The graph as the buffer assignment sees it. A view provides:
//   std::size_t num_nodes() const;                 nodes in graph order
//   ml_graph::Id id_at(std::size_t index) const;
//   std::optional<hw::instr::Location> location(ml_graph::Id) const;   none: not placed
//   std::vector<TensorRead> reads(ml_graph::Id, std::size_t core) const;
//       the tensor pieces of the node's instruction inputs on `core`, in order
//   std::vector<GirActivationId> weight_write_reads(ml_graph::Id, std::size_t core) const;
//   ml_graph::Id producer(GirActivationId) const;  stops "no entry found for key"
//   bool is_constant(GirActivationId) const;       produced by a Constant node
//   std::optional<K> key(ml_graph::Id) const;      the allocation key; none: not placed yet
template <class View, class K>
concept BufferView = requires(const View& v, ml_graph::Id id, GirActivationId a, std::size_t i) {
  { v.num_nodes() } -> std::convertible_to<std::size_t>;
  { v.id_at(i) } -> std::convertible_to<ml_graph::Id>;
  { v.location(id) } -> std::convertible_to<std::optional<hw::instr::Location>>;
  { v.reads(id, i) } -> std::convertible_to<std::vector<TensorRead>>;
  { v.weight_write_reads(id, i) } -> std::convertible_to<std::vector<GirActivationId>>;
  { v.producer(a) } -> std::convertible_to<ml_graph::Id>;
  { v.is_constant(a) } -> std::convertible_to<bool>;
  { v.key(id) } -> std::convertible_to<std::optional<K>>;
};

namespace detail {

template <class M, class Key>
auto& entry_or_stop(M& map, const Key& key) {
  auto it = map.find(key);
  base::check(it != map.end(), "no entry found for key");
  return it->second;
}

template <class V, class Key>
V& dense_entry_or_stop(dense_hash_map::map::DenseHashMap<Key, V>& map, const Key& key) {
  V* v = map.get_mut(key);
  base::check(v != nullptr, "no entry found for key");
  return *v;
}

template <class K>
const K& present_or_stop(const std::optional<K>& k, std::string_view message) {
  base::check(k.has_value(), message);
  return *k;
}

}  // namespace detail

// One scratchpad member: when it is written, when it is last read, its rows.
template <class K>
struct ScratchpadMember {
  K producer_key;
  K last_use_key;
  std::uint64_t rows = 0;
};

namespace detail {

// The peak occupancy of a first-in first-out region written with `count`
// members in order, member i written at `producer(i)`, last read at
// `last_use(i)`, with `rows(i)` rows.
template <class Producer, class LastUse, class Rows>
std::uint64_t fifo_peak(std::size_t count, Producer&& producer, LastUse&& last_use, Rows&& rows) {
  // Members enter in order, so the region holds members [front, i).
  std::size_t front = 0;
  std::uint64_t live = 0, peak = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& written = producer(i);
    while (front < i && last_use(front) < written) {
      live -= rows(front);
      ++front;
    }
    live += rows(i);
    peak = std::max(peak, live);
  }
  return peak;
}

}  // namespace detail

// The peak occupancy of a first-in first-out region written with `members`
// in order: before each write, entries leave from the front only while their
// last use lies strictly before the new member's producer, so a dead member
// behind a live one keeps its rows.
template <class K>
std::uint64_t scratchpad_peak(const std::vector<ScratchpadMember<K>>& members) {
  return detail::fifo_peak(
      members.size(), [&](std::size_t i) -> const K& { return members[i].producer_key; },
      [&](std::size_t i) -> const K& { return members[i].last_use_key; },
      [&](std::size_t i) { return members[i].rows; });
}

namespace detail {

// The same as `scratchpad_split`, into `moves`; gives how many members move.
template <class K>
std::size_t split_scratchpad(const std::vector<K>& last_use, std::vector<bool>& moves) {
  moves.assign(last_use.size(), false);
  // Last uses in write order move nothing: by the time the walk below has
  // seen a last use, the head has passed every member dead by then, so no
  // dead member ever waits behind a live head. This is the common case, and
  // the walk is skipped.
  const auto descent = std::is_sorted_until(last_use.begin(), last_use.end());
  if (descent == last_use.end()) return 0;
  // Otherwise only the part after the first descent needs sorting, and then
  // merging in.
  std::vector<K> sorted = last_use;
  const auto tail = sorted.begin() + (descent - last_use.begin());
  std::sort(tail, sorted.end());
  std::inplace_merge(sorted.begin(), tail, sorted.end());
  std::size_t moving = 0;
  std::priority_queue<K, std::vector<K>, std::greater<K>> moved;  // last uses of moved members
  std::size_t head = 0;
  std::uint64_t count = 0;  // unassigned members whose last use has passed
  for (std::size_t r = 0; r < sorted.size();) {
    const K& t = sorted[r];
    std::size_t k = 0;
    while (r < sorted.size() && sorted[r] == t) ++r, ++k;
    count += k;
    while (!moved.empty() && !(t < moved.top())) {
      moved.pop();
      --count;
    }
    while (head < last_use.size()) {
      if (!(t < last_use[head])) {
        --count;
        ++head;
      } else if (count >= 3) {
        moves[head] = true;
        ++moving;
        moved.push(last_use[head]);
        ++head;
      } else {
        break;
      }
    }
  }
  base::check(head == last_use.size(), "assertion failed: the_buffer.next().is_none()");
  return moving;
}

}  // namespace detail

// Which members of a scratchpad move to a new buffer of their own, given
// each member's last-use key in write order. A live member at the head moves
// once at least three dead members wait behind it; the members that stay and
// those that move each keep their relative order.
template <class K>
std::vector<bool> scratchpad_split(const std::vector<K>& last_use) {
  std::vector<bool> moves;
  detail::split_scratchpad(last_use, moves);
  return moves;
}

namespace detail {

// What one core's buffer assignment reads of a placement. Two placements that
// give a core equal reads give it equal buffers, so the placement check keeps
// a core's buffers for as long as its reads stay the same.
template <class K>
struct CoreReads {
  // A read of a placed source by a node of the core.
  struct Read {
    GirActivationId activation;
    std::optional<K> producer_key;
    std::uint64_t elements = 0;               // memory elements of the activation
    std::optional<std::uint64_t> timesteps;   // timesteps kept, for a read over several
    BufferWriterMode mode = BufferWriterMode::Noc;
    bool constant = false;                    // produced by a Constant node
    friend bool operator==(const Read&, const Read&) = default;
  };
  // The records of one reading node: `reads` up to `end`. Two pieces of
  // one gathering's tables with the same node and the same non-zero
  // generation hold equal records (copies of one settled set); generation 0
  // says nothing.
  struct Piece {
    std::uint64_t generation = 0;
    std::size_t node = 0;
    std::size_t end = 0;
  };
  std::vector<Read> reads;                     // in graph order of the reading nodes
  std::vector<GirActivationId> weight_writes;  // read by the core's weight writes, in graph order
  // Every read of the core's nodes in placed order, with the reader's key:
  // the last one of an activation names its last use.
  std::vector<std::pair<GirActivationId, std::optional<K>>> uses;
  std::vector<Piece> pieces;  // `reads` by reading node; not part of the value

  void clear() {
    reads.clear();
    weight_writes.clear();
    uses.clear();
    pieces.clear();
  }
  // How many leading reads `a` and `b` surely share, read off their pieces
  // alone: those of the leading pieces both copied from the same settled
  // records.
  friend std::size_t settled_prefix(const CoreReads& a, const CoreReads& b) {
    const std::size_t n = std::min(a.pieces.size(), b.pieces.size());
    std::size_t k = 0;
    while (k < n && a.pieces[k].generation != 0 && a.pieces[k].generation == b.pieces[k].generation &&
           a.pieces[k].node == b.pieces[k].node)
      ++k;
    return k == 0 ? 0 : a.pieces[k - 1].end;
  }
  friend bool operator==(const CoreReads& a, const CoreReads& b) {
    if (a.reads.size() != b.reads.size() || a.uses.size() != b.uses.size() || a.weight_writes != b.weight_writes)
      return false;
    const auto from = static_cast<std::ptrdiff_t>(settled_prefix(a, b));
    return std::equal(a.reads.begin() + from, a.reads.end(), b.reads.begin() + from) && a.uses == b.uses;
  }
};

// One core's buffers: grouped, then (when the core has descriptors enough)
// with its scratchpads split and every buffer sized.
template <class K>
struct CoreLayout {
  // An activation the core holds.
  struct Held {
    GirActivationId activation;
    std::optional<K> producer_key;
    std::uint64_t elements = 0;
    std::optional<std::uint64_t> timesteps;
    WriterMode writer_mode;
    bool constant = false;
  };
  struct Buffer {
    BufferWriterMode mode = BufferWriterMode::Noc;
    BufferType type;
    std::vector<GirActivationId> members;  // in write order
    std::vector<std::uint32_t> slots;      // each member's place in `held`
    std::uint64_t rows = 0;
  };
  std::vector<Held> held;       // ascending activation
  std::vector<Buffer> buffers;  // by buffer id
  std::vector<std::uint32_t> order;  // slots in `held` by producer key, then activation
  std::size_t grouped = 0;      // buffers before any scratchpad was split
  bool sized = false;

  const Held& at(GirActivationId a) const {
    const auto it = std::lower_bound(held.begin(), held.end(), a,
                                     [](const Held& h, GirActivationId x) { return h.activation < x; });
    base::check(it != held.end() && it->activation == a, "no entry found for key");
    return *it;
  }
  std::uint64_t rows() const {
    std::uint64_t total = 0;
    for (const Buffer& b : buffers) total += b.rows;
    return total;
  }
};

// The generation of the next settled records, for every gathering alike: a
// generation names one content for good, whatever tables its pieces are in.
inline std::atomic<std::uint64_t> settled_generations{0};

// The per-node tables of one gathering, kept between gatherings so that
// repeated ones reuse their memory.
template <class K>
struct GatherScratch {
  std::vector<const std::vector<TensorRead>*> node_reads;
  // The reads of views that hand them out by value, until the walk in placed
  // order.
  std::vector<std::vector<TensorRead>> fresh;
  // Each node's location: 0 none, 1 one that is no compute core, 2 + k
  // compute core k.
  std::vector<std::uint64_t> place;
  // A node's read records as a gathering made them from reads the view
  // keeps, while nothing they depend on can change any more: the same kept
  // reads (by identity and serial) on the same core give the same records.
  struct Settled {
    const std::vector<TensorRead>* reads = nullptr;
    std::uint64_t serial = 0;
    std::size_t core = 0;
    bool noc = false;
    std::uint64_t generation = 0;
    std::vector<typename CoreReads<K>::Read> records;
  };
  std::vector<Settled> settled;
  // The nodes whose entry in `place` may not be their location for good
  // (all of them at first), of the `nodes` the view had.
  std::vector<std::size_t> loose;
  std::size_t nodes = ~std::size_t{0};
  // Per core during a gathering: the pieces of the core's previous tables
  // found again in order (their records stay where they are), and whether
  // the tables have left those behind.
  std::vector<std::size_t> matched;
  std::vector<std::uint8_t> diverged;
};

// A view that keeps reads and tells which ones (`kept_reads`, with a serial
// that changes whenever a kept entry does) and which node's placement is on
// trial.
template <class View>
concept KeepsReads = requires(const View& v, ml_graph::Id id, std::size_t c) {
  { v.kept_reads(id, c) } -> std::same_as<const std::vector<TensorRead>*>;
  { v.kept_serial(id) } -> std::convertible_to<std::uint64_t>;
  { v.placing() } -> std::convertible_to<ml_graph::Id>;
};

// The reads of the nodes of every compute core. A view may also lend the
// reads it keeps (`kept_reads`: null when it keeps none).
template <class K, BufferView<K> View>
void gather(const View& view, const std::map<K, ml_graph::Id>& placed_order, bool noc,
            std::vector<CoreReads<K>>& cores, GatherScratch<K>& scratch) {
  using ReadList = std::vector<TensorRead>;
  constexpr bool by_reference = std::is_reference_v<decltype(view.reads(ml_graph::Id{}, std::size_t{}))>;
  // A core's records are those of its previous tables for as long as its
  // nodes come with the same settled records in the same order: those stay
  // where they are, and the tables are cut back at the first change.
  auto& matched = scratch.matched;
  auto& diverged = scratch.diverged;
  matched.assign(cores.size(), 0);
  diverged.assign(cores.size(), 0);
  for (CoreReads<K>& c : cores) {
    c.weight_writes.clear();
    c.uses.clear();
  }
  auto tables = [&](std::size_t c) -> CoreReads<K>& {
    if (c >= cores.size()) base::index_out_of_bounds(c, cores.size());
    return cores[c];
  };
  auto diverge = [&](std::size_t c) {
    if (diverged[c]) return;
    diverged[c] = 1;
    CoreReads<K>& t = cores[c];
    t.reads.resize(matched[c] == 0 ? 0 : t.pieces[matched[c] - 1].end);
    t.pieces.resize(matched[c]);
  };

  const std::size_t n = view.num_nodes();
  auto& node_reads = scratch.node_reads;
  auto& fresh = scratch.fresh;
  node_reads.assign(n, nullptr);
  if (!by_reference && fresh.size() < n) fresh.resize(n);
  // Each node's location, looked up once for every walk and every read of
  // its output.
  auto& place = scratch.place;
  place.resize(n);
  auto encode = [](const std::optional<hw::instr::Location>& l) -> std::uint64_t {
    if (!l) return 0;
    const auto c = l->core();
    return c ? 2 + std::uint64_t{*c} : 1;
  };
  if constexpr (KeepsReads<View>) {
    // A node that has a location and is not on trial keeps it for good.
    auto& loose = scratch.loose;
    if (scratch.nodes != n) {
      scratch.nodes = n;
      loose.resize(n);
      std::iota(loose.begin(), loose.end(), std::size_t{0});
    }
    const ml_graph::Id trial = view.placing();
    std::size_t kept = 0;
    for (const std::size_t i : loose) {
      const ml_graph::Id id = view.id_at(i);
      place[i] = encode(view.location(id));
      if (place[i] == 0 || id == trial) loose[kept++] = i;
    }
    loose.resize(kept);
  } else {
    for (std::size_t i = 0; i < n; ++i) place[i] = encode(view.location(view.id_at(i)));
  }
  auto place_of = [&](ml_graph::Id id) -> std::uint64_t {
    const std::size_t i = ml_graph::dense_index(id);
    return i < n && view.id_at(i) == id ? place[i] : encode(view.location(id));
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (place[i] < 2) continue;
    const std::size_t c = place[i] - 2;
    const ml_graph::Id id = view.id_at(i);
    CoreReads<K>& t = tables(c);
    // The weight-write reads, in the same order of nodes.
    bool writes_weights = true;
    if constexpr (requires { view.may_write_weights(id); }) writes_weights = view.may_write_weights(id);
    if (writes_weights)
      for (const GirActivationId a : view.weight_write_reads(id, c)) t.weight_writes.push_back(a);
    auto close_piece = [&](std::uint64_t generation) { t.pieces.push_back({generation, i, t.reads.size()}); };
    auto add_records = [&](const ReadList& reads) {
      for (const TensorRead& r : reads) {
        const std::uint64_t source = place_of(r.source);
        if (source == 0) continue;
        const bool writeback = !noc && source == place[i] && !r.nonzero_initial_values;
        t.reads.push_back({r.activation, view.key(view.producer(r.activation)), r.features.num_memory_elements(),
                           r.timesteps > 1 ? std::optional(r.min_allocated_timesteps) : std::nullopt,
                           writeback ? BufferWriterMode::Writeback : BufferWriterMode::Noc,
                           view.is_constant(r.activation)});
      }
    };
    if constexpr (by_reference) {
      node_reads[i] = &view.reads(id, c);
    } else if constexpr (KeepsReads<View>) {
      node_reads[i] = view.kept_reads(id, c);
      if (node_reads[i] != nullptr) {
        // Kept reads: their records once they are settled, made again
        // (and perhaps settled) otherwise.
        if (scratch.settled.size() < n) scratch.settled.resize(n);
        auto& s = scratch.settled[i];
        const std::uint64_t serial = view.kept_serial(id);
        if (s.reads == node_reads[i] && s.serial == serial && s.core == c && s.noc == noc) {
          if (!diverged[c] && matched[c] < t.pieces.size() && t.pieces[matched[c]].node == i &&
              t.pieces[matched[c]].generation == s.generation) {
            ++matched[c];
            continue;
          }
          diverge(c);
          t.reads.insert(t.reads.end(), s.records.begin(), s.records.end());
          close_piece(s.generation);
          continue;
        }
        diverge(c);
        const std::size_t from = t.reads.size();
        add_records(*node_reads[i]);
        // Settled when every source sits somewhere for good with its key:
        // only the node on trial, and nodes not placed yet, may still move
        // or change their key.
        const ml_graph::Id trial = view.placing();
        const bool settles = std::ranges::all_of(*node_reads[i], [&](const TensorRead& r) {
          const ml_graph::Id p = view.producer(r.activation);
          return r.source != trial && p != trial && place_of(r.source) != 0 && view.key(p).has_value();
        });
        s.reads = nullptr;
        if (settles) {
          s.records.assign(t.reads.begin() + static_cast<std::ptrdiff_t>(from), t.reads.end());
          s.reads = node_reads[i];
          s.serial = serial;
          s.core = c;
          s.noc = noc;
          s.generation = settled_generations.fetch_add(1, std::memory_order_relaxed) + 1;
        }
        close_piece(settles ? s.generation : 0);
        continue;
      }
      fresh[i] = view.reads(id, c);
      node_reads[i] = &fresh[i];
    } else {
      fresh[i] = view.reads(id, c);
      node_reads[i] = &fresh[i];
    }
    diverge(c);
    add_records(*node_reads[i]);
    close_piece(0);
  }
  for (std::size_t c = 0; c < cores.size(); ++c) diverge(c);
  ReadList outside;  // reads of a placed node beyond the view's nodes
  for (const auto& [key, id] : placed_order) {
    const std::size_t i = ml_graph::dense_index(id);
    const bool inside = i < n && view.id_at(i) == id;
    const std::uint64_t at = inside ? place[i] : encode(view.location(id));
    if (at < 2) continue;
    const std::size_t c = at - 2;
    const ReadList* reads = inside ? node_reads[i] : nullptr;
    if (reads == nullptr) {
      outside = view.reads(id, c);
      reads = &outside;
    }
    CoreReads<K>& t = tables(c);
    const std::optional<K> reader = view.key(id);
    for (const TensorRead& r : *reads) t.uses.emplace_back(r.activation, reader);
  }
}

// Whether `after` holds the reads of `before` with one run of reads added
// somewhere, and the same weight-write reads; gives the run's bounds.
template <class K>
bool adds_one_run(const CoreReads<K>& before, const CoreReads<K>& after, std::size_t& from, std::size_t& to) {
  const auto& a = before.reads;
  const auto& b = after.reads;
  if (b.size() <= a.size() || before.weight_writes != after.weight_writes) return false;
  const std::size_t added = b.size() - a.size();
  const auto shared = static_cast<std::ptrdiff_t>(settled_prefix(before, after));
  from = static_cast<std::size_t>(std::mismatch(a.begin() + shared, a.end(), b.begin() + shared).first - a.begin());
  to = from + added;
  return std::equal(a.begin() + static_cast<std::ptrdiff_t>(from), a.end(), b.begin() + static_cast<std::ptrdiff_t>(to));
}

// The working tables of `group` and `split_and_size`, kept between calls
// so that repeated ones reuse their memory; no result depends on what they
// held before.
template <class K>
struct LayoutScratch {
  std::vector<std::uint32_t> slot_now, others, kept, kind_of, counts, ranked, buffer_of;
  std::vector<std::uint32_t> slot_of;
  std::vector<const std::optional<K>*> last;
  std::vector<K> last_use;
  std::vector<bool> moves;
};

// The activations a core holds, merged over its reads, and its buffers as
// grouped by writer mode and type. `like`, when given, is the layout of
// another set of reads of the core (`like_reads`, when known), most often a
// close one: the members it shares keep their order from it, and only the
// others are sorted in.
template <class K>
CoreLayout<K> group(const CoreReads<K>& in, const CoreLayout<K>* like = nullptr,
                    const CoreReads<K>* like_reads = nullptr, LayoutScratch<K>* scratch = nullptr) {
  LayoutScratch<K> local;
  LayoutScratch<K>& work = scratch != nullptr ? *scratch : local;
  using Read = typename CoreReads<K>::Read;
  using Held = typename CoreLayout<K>::Held;
  constexpr std::uint32_t none = ~std::uint32_t{0};
  CoreLayout<K> out;
  // A read's record joins those of its activation: every read of one
  // activation names the same producer, and the merged record does not
  // depend on the order of the reads.
  auto merge = [](Held& h, const Read& r) {
    base::check(r.elements == h.elements, "internal compiler error: feature mismatch on required activation");
    if (r.mode == BufferWriterMode::Noc) h.writer_mode.buffer_writer_mode = BufferWriterMode::Noc;
    if (r.timesteps && (!h.timesteps || *h.timesteps < *r.timesteps)) h.timesteps = r.timesteps;
  };
  auto first = [](const Read& r) {
    return Held{r.activation, r.producer_key, r.elements, r.timesteps, WriterMode{r.mode, false}, r.constant};
  };
  std::size_t run_from = 0, run_to = 0;
  const bool one_run = like != nullptr && like_reads != nullptr && adds_one_run(*like_reads, in, run_from, run_to);
  if (one_run) {
    // The reads of `like` and a few more: its held records, with the new
    // reads merged in.
    out.held.reserve(like->held.size() + (run_to - run_from));
    out.held.assign(like->held.begin(), like->held.end());
    for (std::size_t i = run_from; i < run_to; ++i) {
      const Read& r = in.reads[i];
      const auto it = std::lower_bound(out.held.begin(), out.held.end(), r.activation,
                                       [](const Held& h, GirActivationId x) { return h.activation < x; });
      if (it != out.held.end() && it->activation == r.activation)
        merge(*it, r);
      else
        out.held.insert(it, first(r));
    }
  } else {
    std::uint64_t lowest = ~std::uint64_t{0}, highest = 0;
    for (const Read& r : in.reads) {
      lowest = std::min(lowest, r.activation.value);
      highest = std::max(highest, r.activation.value);
    }
    if (!in.reads.empty() && highest - lowest < 4 * in.reads.size() + 64) {
      // Activations numbered closely: each one's record by its offset.
      std::vector<std::uint32_t> at(highest - lowest + 1, none);
      std::vector<Held> records;
      records.reserve(in.reads.size());
      for (const Read& r : in.reads) {
        std::uint32_t& i = at[r.activation.value - lowest];
        if (i == none) {
          i = static_cast<std::uint32_t>(records.size());
          records.push_back(first(r));
        } else {
          merge(records[i], r);
        }
      }
      out.held.reserve(records.size());
      for (const std::uint32_t i : at)
        if (i != none) out.held.push_back(std::move(records[i]));
    } else {
      // The reads of each activation together, in read order.
      std::vector<std::pair<GirActivationId, std::uint32_t>> by_activation;
      by_activation.reserve(in.reads.size());
      for (std::uint32_t i = 0; i < in.reads.size(); ++i) by_activation.emplace_back(in.reads[i].activation, i);
      std::sort(by_activation.begin(), by_activation.end());
      for (std::size_t i = 0; i < by_activation.size();) {
        Held h = first(in.reads[by_activation[i].second]);
        for (++i; i < by_activation.size() && by_activation[i].first == h.activation; ++i)
          merge(h, in.reads[by_activation[i].second]);
        out.held.push_back(std::move(h));
      }
    }
  }
  for (const GirActivationId a : in.weight_writes) {
    const auto it = std::lower_bound(out.held.begin(), out.held.end(), a,
                                     [](const auto& h, GirActivationId x) { return h.activation < x; });
    if (it != out.held.end() && it->activation == a) it->writer_mode.write_to_weights = true;
  }

  // Members join their group in order of producer key, then activation (no
  // two held activations tie).
  auto before = [&](std::uint32_t x, std::uint32_t y) {
    const auto& a = out.held[x];
    const auto& b = out.held[y];
    return std::tie(a.producer_key, a.activation) < std::tie(b.producer_key, b.activation);
  };
  std::vector<std::uint32_t>& required = out.order;
  required.reserve(out.held.size());
  if (like == nullptr) {
    required.resize(out.held.size());
    std::iota(required.begin(), required.end(), 0u);
    std::sort(required.begin(), required.end(), before);
  } else {
    // The activations held in `like` under the same producer key keep its
    // order; the rest are sorted and merged in.
    auto& slot_now = work.slot_now;
    auto& others = work.others;
    slot_now.assign(like->held.size(), none);
    others.clear();
    if (one_run) {
      // `like`'s records in their order with the new ones among them, each
      // under its producer key as before.
      for (std::uint32_t j = 0, i = 0; j < out.held.size(); ++j) {
        if (i < like->held.size() && out.held[j].activation == like->held[i].activation)
          slot_now[i++] = j;
        else
          others.push_back(j);
      }
    } else {
      for (std::uint32_t j = 0, i = 0; j < out.held.size(); ++j) {
        const Held& h = out.held[j];
        while (i < like->held.size() && like->held[i].activation < h.activation) ++i;
        if (i < like->held.size() && like->held[i].activation == h.activation &&
            like->held[i].producer_key == h.producer_key)
          slot_now[i] = j;
        else
          others.push_back(j);
      }
    }
    std::sort(others.begin(), others.end(), before);
    // Written in place, never cleared: only the first `count` count.
    auto& kept_room = work.kept;
    if (kept_room.size() < out.held.size()) kept_room.resize(out.held.size());
    std::size_t count = 0;
    for (const std::uint32_t s : like->order)
      if (slot_now[s] != none) kept_room[count++] = slot_now[s];
    const std::span<const std::uint32_t> kept(kept_room.data(), count);
    // The others are few: each goes in after the kept members it does not
    // precede (no two tie), the kept ones between copied as they are.
    required.reserve(kept.size() + others.size());
    auto from = kept.begin();
    for (const std::uint32_t o : others) {
      const auto until = std::upper_bound(from, kept.end(), o, before);
      required.insert(required.end(), from, until);
      required.push_back(o);
      from = until;
    }
    required.insert(required.end(), from, kept.end());
  }
  // Each member's group (writer mode and buffer type), numbered in order
  // of first sight; the buffers take the groups in order, each one sized
  // before it is filled in member order.
  using Group = std::pair<BufferWriterMode, BufferType>;
  std::vector<Group> kinds;
  auto& counts = work.counts;
  auto& kind_of = work.kind_of;  // written in place, like `kept`
  counts.clear();
  if (kind_of.size() < required.size()) kind_of.resize(required.size());
  // Neighbours in member order mostly share their group: a member whose
  // writer mode, constness and timesteps equal those of the one before
  // takes its group without working it out again.
  const Held* previous = nullptr;
  std::uint32_t k = 0;
  for (std::size_t i = 0; i < required.size(); ++i) {
    const Held& h = out.held[required[i]];
    const BufferWriterMode mode = h.writer_mode.buffer_writer_mode;
    if (previous == nullptr || mode != previous->writer_mode.buffer_writer_mode || h.constant != previous->constant ||
        h.timesteps != previous->timesteps) {
      BufferType type = BufferType::scratchpad();
      if (h.constant) {
        base::check(mode == BufferWriterMode::Noc, "assertion failed: constant activations arrive over the network");
        type = BufferType::constant();
      } else if (h.timesteps) {
        type = BufferType::timestep(*h.timesteps);
      }
      const Group g{mode, type};
      if (previous == nullptr || !(kinds[k] == g)) {
        k = static_cast<std::uint32_t>(std::find(kinds.begin(), kinds.end(), g) - kinds.begin());
        if (k == kinds.size()) {
          kinds.push_back(g);
          counts.push_back(0);
        }
      }
      previous = &h;
    }
    kind_of[i] = k;
    ++counts[k];
  }
  auto& ranked = work.ranked;
  ranked.resize(kinds.size());
  std::iota(ranked.begin(), ranked.end(), 0u);
  std::sort(ranked.begin(), ranked.end(), [&](std::uint32_t x, std::uint32_t y) { return kinds[x] < kinds[y]; });
  auto& buffer_of = work.buffer_of;
  buffer_of.resize(kinds.size());
  out.buffers.reserve(kinds.size());
  for (const std::uint32_t g : ranked) {
    buffer_of[g] = static_cast<std::uint32_t>(out.buffers.size());
    auto& buffer = out.buffers.emplace_back();
    buffer.mode = kinds[g].first;
    buffer.type = kinds[g].second;
    buffer.members.resize(counts[g]);
    buffer.slots.resize(counts[g]);
  }
  // `counts` turns into each group's fill level.
  std::fill(counts.begin(), counts.end(), 0u);
  for (std::size_t i = 0; i < required.size(); ++i) {
    const std::uint32_t g = kind_of[i];
    auto& buffer = out.buffers[buffer_of[g]];
    const std::uint32_t at = counts[g]++;
    buffer.members[at] = out.held[required[i]].activation;
    buffer.slots[at] = required[i];
  }
  out.grouped = out.buffers.size();
  return out;
}

// Splits the core's scratchpads while it has descriptors to spare, then
// sizes every buffer.
template <class K>
void split_and_size(CoreLayout<K>& layout, const CoreReads<K>& in, std::size_t descriptors, std::uint64_t block_size,
                    LayoutScratch<K>* scratch = nullptr) {
  LayoutScratch<K> local;
  LayoutScratch<K>& work = scratch != nullptr ? *scratch : local;
  // The key of each held activation's last use, pointing into `in.uses`:
  // null when nothing placed reads it on the core.
  const auto& held = layout.held;
  auto& last = work.last;
  last.assign(held.size(), nullptr);
  if (!held.empty() && held.back().activation.value - held.front().activation.value < 4 * held.size() + 64) {
    // Held activations numbered closely: each one's slot by its offset.
    const std::uint64_t first = held.front().activation.value;
    constexpr std::uint32_t none = ~std::uint32_t{0};
    auto& slot_of = work.slot_of;
    slot_of.assign(held.back().activation.value - first + 1, none);
    for (std::uint32_t s = 0; s < held.size(); ++s) slot_of[held[s].activation.value - first] = s;
    for (const auto& [a, key] : in.uses) {
      // Below `first` wraps round to beyond the table.
      const std::uint64_t offset = a.value - first;
      if (offset >= slot_of.size()) continue;
      if (const std::uint32_t s = slot_of[offset]; s != none) last[s] = &key;
    }
  } else {
    for (const auto& [a, key] : in.uses) {
      const auto it = std::lower_bound(held.begin(), held.end(), a,
                                       [](const auto& h, GirActivationId x) { return h.activation < x; });
      if (it != held.end() && it->activation == a) last[it - held.begin()] = &key;
    }
  }
  auto last_use_key = [&](std::uint32_t slot, std::string_view absent) -> const K& {
    const std::optional<K>* l = last[slot];
    base::check(l != nullptr, "no entry found for key");
    return present_or_stop(*l, absent);
  };

  auto& buffers = layout.buffers;
  // The scratchpads still to try, in order, from `next` on.
  std::vector<std::size_t> queue;
  std::size_t next = 0;
  for (std::size_t b = 0; b < buffers.size(); ++b)
    if (buffers[b].type.kind == BufferType::Kind::Scratchpad) queue.push_back(b);
  auto& last_use = work.last_use;
  auto& moves = work.moves;
  while (buffers.size() < descriptors && next < queue.size()) {
    const std::size_t b = queue[next++];
    // Last uses in write order move nothing (see split_scratchpad): those
    // are checked where they lie, and copied only otherwise.
    bool in_order = true;
    const K* previous = nullptr;
    for (const std::uint32_t slot : buffers[b].slots) {
      const K& key = last_use_key(slot, "last users must be already allocated");
      if (previous != nullptr && key < *previous) in_order = false;
      previous = &key;
    }
    if (in_order) continue;
    last_use.clear();
    last_use.reserve(buffers[b].members.size());
    for (const std::uint32_t slot : buffers[b].slots)
      last_use.push_back(last_use_key(slot, "last users must be already allocated"));
    const std::size_t moving = split_scratchpad(last_use, moves);
    if (moving == 0) continue;
    std::vector<GirActivationId> stay, move;
    std::vector<std::uint32_t> stay_slots, move_slots;
    stay.reserve(moves.size() - moving);
    stay_slots.reserve(moves.size() - moving);
    move.reserve(moving);
    move_slots.reserve(moving);
    for (std::size_t m = 0; m < moves.size(); ++m) {
      (moves[m] ? move : stay).push_back(buffers[b].members[m]);
      (moves[m] ? move_slots : stay_slots).push_back(buffers[b].slots[m]);
    }
    buffers[b].members = std::move(stay);
    buffers[b].slots = std::move(stay_slots);
    const BufferWriterMode mode = buffers[b].mode;
    buffers.push_back({mode, BufferType::scratchpad(), std::move(move), std::move(move_slots), 0});
    queue.push_back(buffers.size() - 1);
  }

  // A scratchpad member's keys, pointing into the layout and `in.uses`.
  struct Member {
    const K* producer;
    const K* last_use;
    std::uint64_t rows;
  };
  std::vector<Member> fifo;
  for (auto& buffer : buffers) {
    std::uint64_t size = 0;
    if (buffer.type.kind == BufferType::Kind::Scratchpad) {
      fifo.clear();
      fifo.reserve(buffer.members.size());
      for (const std::uint32_t slot : buffer.slots) {
        const auto& h = layout.held[slot];
        const K& producer = present_or_stop(h.producer_key, "scratchpads need to be allocated");
        fifo.push_back({&producer, &last_use_key(slot, "scratchpads need to be allocated"),
                        (h.elements + block_size - 1) / block_size});
      }
      size = fifo_peak(
          fifo.size(), [&](std::size_t i) -> const K& { return *fifo[i].producer; },
          [&](std::size_t i) -> const K& { return *fifo[i].last_use; }, [&](std::size_t i) { return fifo[i].rows; });
    } else {
      for (const std::uint32_t slot : buffer.slots) size += (layout.held[slot].elements + block_size - 1) / block_size;
      if (buffer.type.kind == BufferType::Kind::Timestep) size *= buffer.type.n;
    }
    buffer.rows = size;
  }
  layout.sized = true;
}

template <class K>
CoreBufferAllocationResult to_result(const CoreLayout<K>& layout) {
  CoreBufferAllocationResult res;
  for (std::size_t b = 0; b < layout.buffers.size(); ++b) {
    const auto& buffer = layout.buffers[b];
    const BufferId id{b};
    for (const GirActivationId a : buffer.members) res.activation_to_buffer_id.emplace(a, id);
    const auto count =
        buffer.type.kind == BufferType::Kind::Timestep ? std::optional(buffer.type.n) : std::nullopt;
    res.buffer_activations.emplace_hint(res.buffer_activations.end(), id, std::pair{buffer.members, count});
    res.buffer_to_writer_mode.emplace_hint(res.buffer_to_writer_mode.end(), id, buffer.mode);
    res.buffer_to_type.emplace_hint(res.buffer_to_type.end(), id, buffer.type);
    res.buffer_required_sizes.emplace_hint(res.buffer_required_sizes.end(), id, buffer.rows);
  }
  for (const auto& h : layout.held)
    res.activation_to_writer_mode.emplace_hint(res.activation_to_writer_mode.end(), h.activation, h.writer_mode);
  return res;
}

// The first core, in index order, with more buffers than descriptors.
template <class Layouts>
std::optional<errors::CoreAllocationError> descriptor_shortage(const Layouts& layouts, std::size_t descriptors) {
  for (const auto& layout : layouts)
    if (layout->grouped > descriptors)
      return errors::CoreAllocationError::InsufficientTensorDescriptors{descriptors, layout->grouped};
  return std::nullopt;
}

}  // namespace detail

// Assigns every compute core's activations to buffers; fails with
// `InsufficientTensorDescriptors` for the first core that needs more buffers
// than it has descriptors. `placed_order` holds every placed node under its
// allocation key. With `noc` every activation arrives over the network.
template <class K, BufferView<K> View>
std::expected<std::vector<CoreBufferAllocationResult>, errors::CoreAllocationError> allocate_activations_to_buffers(
    const View& view, const hw::config::HwConfig& hw_config, const std::map<K, ml_graph::Id>& placed_order,
    bool noc) {
  std::vector<detail::CoreReads<K>> reads(hw_config.num_cores);
  detail::GatherScratch<K> scratch;
  detail::gather<K>(view, placed_order, noc, reads, scratch);
  std::vector<detail::CoreLayout<K>> layouts;
  layouts.reserve(reads.size());
  for (const auto& r : reads) layouts.push_back(detail::group(r));
  std::vector<const detail::CoreLayout<K>*> all;
  for (const auto& l : layouts) all.push_back(&l);
  if (auto shortage = detail::descriptor_shortage(all, hw_config.addressable_tensor_descriptors()))
    return std::unexpected(std::move(*shortage));
  std::vector<CoreBufferAllocationResult> out;
  out.reserve(layouts.size());
  for (std::size_t c = 0; c < layouts.size(); ++c) {
    detail::split_and_size(layouts[c], reads[c], hw_config.addressable_tensor_descriptors(), hw_config.block_size);
    out.push_back(detail::to_result(layouts[c]));
  }
  return out;
}

// Every compute core's buffer assignment as a placement check found it. It
// keeps the check's own per-core tables and builds the result tables only
// when asked, since a placement run needs those of its last check alone.
class AssignmentSnapshot {
 public:
  AssignmentSnapshot() = default;

  std::vector<CoreBufferAllocationResult> results() const {
    return source_ ? source_->results() : std::vector<CoreBufferAllocationResult>{};
  }
  friend bool operator==(const AssignmentSnapshot& a, const AssignmentSnapshot& b) {
    return a.results() == b.results();
  }

  // What a snapshot reads its tables from.
  struct Source {
    virtual ~Source() = default;
    virtual std::vector<CoreBufferAllocationResult> results() const = 0;
  };
  explicit AssignmentSnapshot(std::shared_ptr<const Source> source) : source_(std::move(source)) {}

 private:
  std::shared_ptr<const Source> source_;
};

// The buffer assignments of a sequence of trial placements, as the placement
// check asks for them: a core whose reads equal those of one of its two
// latest assignments keeps that assignment's buffers, so a trial costs the
// gathering of every core's reads and the grouping and sizing of the cores
// whose reads changed (most often the trial core alone). Gives exactly
// `allocate_activations_to_buffers`' answers.
template <class K>
class BufferAssignmentCache {
  struct Entry;

 public:
  // Every core's required rows, or the descriptor shortage; `results` then
  // gives the full assignment of the same placement.
  template <BufferView<K> View>
  std::expected<std::vector<std::uint64_t>, errors::CoreAllocationError> rows(
      const View& view, const hw::config::HwConfig& hw_config, const std::map<K, ml_graph::Id>& placed_order,
      bool noc) {
    const std::size_t cores = hw_config.num_cores;
    gathered_.resize(cores);
    entries_.resize(cores);
    detail::gather<K>(view, placed_order, noc, gathered_, scratch_);
    current_.assign(cores, nullptr);
    for (std::size_t c = 0; c < cores; ++c) {
      auto& slots = entries_[c];
      auto hit = std::find_if(slots.begin(), slots.end(),
                              [&](const std::shared_ptr<Entry>& e) { return e->reads == gathered_[c]; });
      if (hit == slots.end()) {
        // The newest first; the older of two makes room, and lends its
        // tables to the next gathering when no snapshot holds it. The entry
        // takes the gathered tables themselves.
        std::shared_ptr<Entry> fresh;
        if (slots.size() == 2) {
          fresh = std::move(slots.back());
          slots.pop_back();
          if (fresh.use_count() != 1) fresh.reset();
        }
        if (!fresh) fresh = std::make_shared<Entry>();
        std::swap(fresh->reads, gathered_[c]);
        fresh->layout = slots.empty() ? detail::group<K>(fresh->reads, nullptr, nullptr, &layout_scratch_)
                                      : detail::group<K>(fresh->reads, &slots.front()->layout, &slots.front()->reads,
                                                      &layout_scratch_);
        slots.insert(slots.begin(), std::move(fresh));
        hit = slots.begin();
      }
      current_[c] = *hit;
    }
    std::vector<const detail::CoreLayout<K>*> layouts;
    for (const auto& e : current_) layouts.push_back(&e->layout);
    if (auto shortage = detail::descriptor_shortage(layouts, hw_config.addressable_tensor_descriptors()))
      return std::unexpected(std::move(*shortage));
    std::vector<std::uint64_t> out;
    for (const auto& e : current_) {
      if (!e->layout.sized)
        detail::split_and_size(e->layout, e->reads, hw_config.addressable_tensor_descriptors(), hw_config.block_size,
                               &layout_scratch_);
      out.push_back(e->layout.rows());
    }
    return out;
  }

  // The full assignment of the placement of the last successful `rows`.
  std::vector<CoreBufferAllocationResult> results() const { return snapshot().results(); }

  // The same, its tables built only when asked for. The snapshot shares the
  // per-core entries, which stay as they are once sized.
  AssignmentSnapshot snapshot() const {
    auto source = std::make_shared<Snapshot>();
    source->cores.assign(current_.begin(), current_.end());
    return AssignmentSnapshot(std::move(source));
  }

 private:
  struct Entry {
    detail::CoreReads<K> reads;
    detail::CoreLayout<K> layout;
  };
  struct Snapshot final : AssignmentSnapshot::Source {
    std::vector<std::shared_ptr<const Entry>> cores;
    std::vector<CoreBufferAllocationResult> results() const override {
      std::vector<CoreBufferAllocationResult> out;
      out.reserve(cores.size());
      for (const auto& e : cores) out.push_back(detail::to_result(e->layout));
      return out;
    }
  };
  std::vector<std::vector<std::shared_ptr<Entry>>> entries_;  // per core, newest first
  std::vector<detail::CoreReads<K>> gathered_;
  detail::GatherScratch<K> scratch_;
  detail::LayoutScratch<K> layout_scratch_;
  std::vector<std::shared_ptr<Entry>> current_;
};

}  // namespace quarn2_compiler_core::gir::allocation::buffers
