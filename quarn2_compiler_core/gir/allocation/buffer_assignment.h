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
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <set>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "dense_hash_map/map.h"
#include "ml_graph/id.h"
#include "quarn2_compiler_core/gir/allocation/buffers.h"
#include "quarn2_compiler_core/gir/allocation/errors.h"
#include "quarn2_compiler_core/gir/gir.h"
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

// The peak occupancy of a first-in first-out region written with `members`
// in order: before each write, entries leave from the front only while their
// last use lies strictly before the new member's producer, so a dead member
// behind a live one keeps its rows.
template <class K>
std::uint64_t scratchpad_peak(const std::vector<ScratchpadMember<K>>& members) {
  std::deque<std::pair<const K*, std::uint64_t>> fifo;
  std::uint64_t live = 0, peak = 0;
  for (const auto& m : members) {
    while (!fifo.empty() && *fifo.front().first < m.producer_key) {
      live -= fifo.front().second;
      fifo.pop_front();
    }
    fifo.emplace_back(&m.last_use_key, m.rows);
    live += m.rows;
    peak = std::max(peak, live);
  }
  return peak;
}

// Which members of a scratchpad move to a new buffer of their own, given
// each member's last-use key in write order. A live member at the head moves
// once at least three dead members wait behind it; the members that stay and
// those that move each keep their relative order.
template <class K>
std::vector<bool> scratchpad_split(const std::vector<K>& last_use) {
  std::vector<K> sorted = last_use;
  std::sort(sorted.begin(), sorted.end());
  std::vector<bool> moves(last_use.size(), false);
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
        moved.push(last_use[head]);
        ++head;
      } else {
        break;
      }
    }
  }
  base::check(head == last_use.size(), "assertion failed: the_buffer.next().is_none()");
  return moves;
}

// Assigns every compute core's activations to buffers; fails with
// `InsufficientTensorDescriptors` for the first core that needs more buffers
// than it has descriptors. `placed_order` holds every placed node under its
// allocation key. With `noc` every activation arrives over the network.
template <class K, BufferView<K> View>
std::expected<std::vector<CoreBufferAllocationResult>, errors::CoreAllocationError> allocate_activations_to_buffers(
    const View& view, const hw::config::HwConfig& hw_config, const std::map<K, ml_graph::Id>& placed_order,
    bool noc) {
  using dense_hash_map::map::DenseHashMap;
  const std::size_t num_cores = hw_config.num_cores;
  const std::uint64_t block_size = hw_config.block_size;
  using RequiredKey = std::pair<std::optional<K>, GirActivationId>;
  struct Size {
    std::uint64_t elements = 0;
    std::optional<std::uint64_t> timesteps;
  };
  struct CoreTables {
    std::set<RequiredKey> required;
    std::map<GirActivationId, WriterMode> writer_modes;
    DenseHashMap<GirActivationId, Size> sizes;
    std::map<std::pair<BufferWriterMode, BufferType>, std::vector<GirActivationId>> groups;
    DenseHashMap<GirActivationId, ml_graph::Id> last_users;
    std::uint64_t next_buffer_id = 0;
    CoreBufferAllocationResult result;
  };
  std::vector<CoreTables> cores(num_cores);
  auto compute_core = [&](ml_graph::Id id) -> std::optional<std::size_t> {
    const auto loc = view.location(id);
    if (!loc) return std::nullopt;
    return loc->core();
  };
  auto tables = [&](std::size_t c) -> CoreTables& {
    if (c >= cores.size()) base::index_out_of_bounds(c, cores.size());
    return cores[c];
  };

  // Reads of every node on its core, kept for the last-user walk.
  std::vector<std::vector<TensorRead>> node_reads(view.num_nodes());
  for (std::size_t i = 0; i < view.num_nodes(); ++i) {
    const ml_graph::Id id = view.id_at(i);
    const auto c = compute_core(id);
    if (!c) continue;
    CoreTables& t = tables(*c);
    node_reads[i] = view.reads(id, *c);
    for (const TensorRead& r : node_reads[i]) {
      const auto source_location = view.location(r.source);
      if (!source_location) continue;
      t.required.emplace(view.key(view.producer(r.activation)), r.activation);
      const bool writeback = !noc && source_location->core() == c && !r.nonzero_initial_values;
      const BufferWriterMode mode = writeback ? BufferWriterMode::Writeback : BufferWriterMode::Noc;
      auto [it, inserted] = t.writer_modes.try_emplace(r.activation, WriterMode{mode, false});
      if (!inserted && mode == BufferWriterMode::Noc) it->second.buffer_writer_mode = BufferWriterMode::Noc;
      const std::uint64_t elements = r.features.num_memory_elements();
      const std::optional<std::uint64_t> count =
          r.timesteps > 1 ? std::optional(r.min_allocated_timesteps) : std::nullopt;
      if (Size* s = t.sizes.get_mut(r.activation)) {
        base::check(s->elements == elements, "internal compiler error: feature mismatch on required activation");
        if (count && (!s->timesteps || *s->timesteps < *count)) s->timesteps = count;
      } else {
        t.sizes.insert(r.activation, Size{elements, count});
      }
    }
  }

  for (std::size_t i = 0; i < view.num_nodes(); ++i) {
    const ml_graph::Id id = view.id_at(i);
    const auto c = compute_core(id);
    if (!c) continue;
    CoreTables& t = tables(*c);
    for (const GirActivationId a : view.weight_write_reads(id, *c))
      if (auto it = t.writer_modes.find(a); it != t.writer_modes.end()) it->second.write_to_weights = true;
  }

  for (CoreTables& t : cores) {
    for (const auto& [key, a] : t.required) {
      const BufferWriterMode mode = detail::entry_or_stop(t.writer_modes, a).buffer_writer_mode;
      const Size& size = detail::dense_entry_or_stop(t.sizes, a);
      BufferType type = BufferType::scratchpad();
      if (view.is_constant(a)) {
        base::check(mode == BufferWriterMode::Noc, "assertion failed: constant activations arrive over the network");
        type = BufferType::constant();
      } else if (size.timesteps) {
        type = BufferType::timestep(*size.timesteps);
      }
      t.groups[{mode, type}].push_back(a);
    }
    for (auto& [group, members] : t.groups) {
      const BufferId id{t.next_buffer_id++};
      for (const GirActivationId a : members) t.result.activation_to_buffer_id[a] = id;
      const auto count =
          group.second.kind == BufferType::Kind::Timestep ? std::optional(group.second.n) : std::nullopt;
      t.result.buffer_activations[id] = {std::move(members), count};
      t.result.buffer_to_writer_mode[id] = group.first;
      t.result.buffer_to_type[id] = group.second;
    }
  }

  for (const auto& [key, id] : placed_order) {
    const auto c = compute_core(id);
    if (!c) continue;
    // Nodes placed on a core were visited above; their reads are at hand.
    const std::size_t i = ml_graph::dense_index(id);
    const std::vector<TensorRead> fresh = i < node_reads.size() ? std::vector<TensorRead>{} : view.reads(id, *c);
    const std::vector<TensorRead>& reads = i < node_reads.size() ? node_reads[i] : fresh;
    CoreTables& t = tables(*c);
    for (const TensorRead& r : reads) t.last_users.insert(r.activation, id);
  }

  for (const CoreTables& t : cores)
    if (t.result.num_buffers() > hw_config.tensor_descriptor_count)
      return std::unexpected(errors::CoreAllocationError::InsufficientTensorDescriptors{
          hw_config.tensor_descriptor_count, t.result.num_buffers()});

  auto last_use_key = [&](CoreTables& t, GirActivationId a, std::string_view absent) -> K {
    return detail::present_or_stop(view.key(detail::dense_entry_or_stop(t.last_users, a)), absent);
  };

  for (CoreTables& t : cores) {
    CoreBufferAllocationResult& res = t.result;
    std::deque<std::pair<BufferId, BufferWriterMode>> queue;
    for (const auto& [b, type] : res.buffer_to_type)
      if (type.kind == BufferType::Kind::Scratchpad)
        queue.emplace_back(b, detail::entry_or_stop(res.buffer_to_writer_mode, b));
    while (res.num_buffers() < hw_config.tensor_descriptor_count && !queue.empty()) {
      const auto [b, mode] = queue.front();
      queue.pop_front();
      auto& members = detail::entry_or_stop(res.buffer_activations, b).first;
      std::vector<K> last_use;
      last_use.reserve(members.size());
      for (const GirActivationId a : members) last_use.push_back(last_use_key(t, a, "last users must be already allocated"));
      const std::vector<bool> moves = scratchpad_split(last_use);
      if (std::find(moves.begin(), moves.end(), true) == moves.end()) continue;
      const BufferId moved_to{t.next_buffer_id++};
      std::vector<GirActivationId> stay, move;
      for (std::size_t m = 0; m < members.size(); ++m) (moves[m] ? move : stay).push_back(members[m]);
      for (const GirActivationId a : move) res.activation_to_buffer_id[a] = moved_to;
      members = std::move(stay);
      res.buffer_to_writer_mode[moved_to] = mode;
      res.buffer_to_type[moved_to] = BufferType::scratchpad();
      res.buffer_activations[moved_to] = {std::move(move), std::nullopt};
      queue.emplace_back(moved_to, mode);
    }

    for (const auto& [b, entry] : res.buffer_activations) {
      const auto& [members, count] = entry;
      std::uint64_t size = 0;
      if (detail::entry_or_stop(res.buffer_to_type, b).kind == BufferType::Kind::Scratchpad) {
        std::vector<ScratchpadMember<K>> fifo;
        fifo.reserve(members.size());
        for (const GirActivationId a : members) {
          const std::uint64_t elements = detail::dense_entry_or_stop(t.sizes, a).elements;
          fifo.push_back({detail::present_or_stop(view.key(view.producer(a)), "scratchpads need to be allocated"),
                          last_use_key(t, a, "scratchpads need to be allocated"),
                          (elements + block_size - 1) / block_size});
        }
        size = scratchpad_peak(fifo);
      } else {
        for (const GirActivationId a : members)
          size += (detail::dense_entry_or_stop(t.sizes, a).elements + block_size - 1) / block_size;
        if (count) size *= *count;
      }
      res.buffer_required_sizes[b] = size;
    }
    res.activation_to_writer_mode = std::move(t.writer_modes);
  }

  std::vector<CoreBufferAllocationResult> out;
  out.reserve(num_cores);
  for (CoreTables& t : cores) out.push_back(std::move(t.result));
  return out;
}

}  // namespace quarn2_compiler_core::gir::allocation::buffers
