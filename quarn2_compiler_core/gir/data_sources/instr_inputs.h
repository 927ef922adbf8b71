// Instruction inputs: for one GIR node, the stored data each input operand
// of its instruction reads, piece by piece, and where it is stored. Ordinary
// nodes trace each data input to its sources; a Sum reads one representative
// product from every other compute core holding some of its producers.
//
// Generic over the caller's location and key functions, like the tracer.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/data_sources/data_sources.h"

namespace quarn2_compiler_core::gir::data_sources {

// Part of a stored activation read by one piece of an operand.
struct PartialInstrInputTensor {
  ActivationOutputFeatures read_features;
  ActivationOutputFeatures source_features;
  std::optional<Location> location;
  GirActivationId activation;
  std::size_t block_offset = 0;
  // One more than the inferences back the read reaches (1: current value).
  std::size_t timesteps = 1;
  // Stored values of the source that must be held when the read happens.
  std::size_t stored_timesteps = 1;
  bool repeat = false;
  // Traced pieces: some initial value is non-zero. Sum pieces: the producer
  // is a direct input of the Sum.
  bool nonzero_initial_values = false;

  friend bool operator==(const PartialInstrInputTensor&, const PartialInstrInputTensor&) = default;
  std::string debug() const;
};

// One piece of an operand: part of a stored activation, or a run of zeros.
class PartialInstrInput {
 public:
  PartialInstrInput() = default;
  PartialInstrInput(PartialInstrInputTensor t) : v_(std::move(t)) {}  // NOLINT(google-explicit-constructor)
  static PartialInstrInput zeros(ActivationOutputFeatures f) {
    PartialInstrInput p;
    p.v_.emplace<1>(f);
    return p;
  }

  bool is_zeros() const { return v_.index() == 1; }
  const PartialInstrInputTensor* tensor() const { return std::get_if<0>(&v_); }
  // The zeros' features; only for a Zeros piece.
  const ActivationOutputFeatures* zeros_features() const { return std::get_if<1>(&v_); }

  friend bool operator==(const PartialInstrInput&, const PartialInstrInput&) = default;
  std::string debug() const;

 private:
  std::variant<PartialInstrInputTensor, ActivationOutputFeatures> v_;
};

// One operand: its pieces in read order. One piece lives inline (the usual
// case); a second moves them all to the heap.
class InstrInput {
 public:
  InstrInput() = default;
  InstrInput(std::initializer_list<PartialInstrInput> pieces) {
    reserve(pieces.size());
    for (const auto& p : pieces) push_back(p);
  }

  void reserve(std::size_t n) {
    if (n > 1 && heap_.capacity() < n) heap_.reserve(std::bit_ceil(n));
  }
  void push_back(PartialInstrInput p) {
    if (size_ == 0) {
      inline_ = std::move(p);
    } else {
      if (size_ == 1) {
        reserve(2);
        heap_.push_back(std::move(inline_));
      }
      heap_.push_back(std::move(p));
    }
    ++size_;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const PartialInstrInput* begin() const { return size_ <= 1 ? &inline_ : heap_.data(); }
  const PartialInstrInput* end() const { return begin() + size_; }
  const PartialInstrInput& operator[](std::size_t i) const { return base::at(std::span(begin(), size_), i); }
  bool spilled() const { return size_ > 1; }

  friend bool operator==(const InstrInput& a, const InstrInput& b) { return std::ranges::equal(a, b); }
  std::string debug() const;

 private:
  PartialInstrInput inline_;
  std::vector<PartialInstrInput> heap_;
  std::size_t size_ = 0;
};

namespace detail {

// Some Constant initial value is not 0.0 (a NaN counts as non-zero).
bool nonzero_initial_values(const std::vector<ActivationInitialValues>& values);

[[noreturn]] void handled_by_data_sources(LayerDiscriminants kind);

// The read a node makes of one data input: the requested elements widened
// to whole blocks of the input, or the whole input; none for a weight.
std::optional<ReadSlice> prepared_read(const Node& input, const std::optional<SliceOrBroadcast>& slice,
                                       std::size_t block_size);

}  // namespace detail

// The instruction inputs of node `id`, placed (or being placed) on compute
// core `core` (required for a Sum; when absent every piece stores as many
// values as it reads).
template <class LocationOf, class KeyOf>
std::vector<InstrInput> instr_inputs(const Gir& gir, Id id, std::optional<std::size_t> core,
                                     const hw::config::HwConfig& hw_config, LocationOf&& location_of, KeyOf&& key_of,
                                     const TagToSink& stateful_tensor_tag_to_sink_map) {
  const std::size_t block_size = hw_config.block_size;
  const Node& node = gir.graph[id];
  std::vector<InstrInput> out;

  if (const auto* sum = node.layer.get_if<layers::Sum>()) {
    const Sources producers = detail::sum_producers(gir, id, node, block_size, stateful_tensor_tag_to_sink_map);
    // Locations as dense slots: none 0, host 1, core k at k + 2.
    std::size_t num_groups = 0;
    std::size_t only_slot = 0;
    std::vector<std::size_t> slots;
    slots.reserve(producers.size());
    std::size_t max_slot = 0;
    for (const auto& [p, _] : producers) {
      const std::size_t slot = hw::instr::dense_index(location_of(p));
      slots.push_back(slot);
      max_slot = std::max(max_slot, slot);
    }
    std::vector<bool> seen(max_slot + 1, false);
    for (std::size_t slot : slots)
      if (!seen[slot]) {
        seen[slot] = true;
        ++num_groups;
        only_slot = slot;
      }
    // Read through the pointer the check guards: g++ loses an optional's
    // flag on the way to the loops below and warned of an unset core there.
    const std::size_t* const sum_core = core ? &*core : nullptr;
    if (sum_core == nullptr) base::stop("Expected core to be allocated to sum node");
    const std::size_t own_core = *sum_core;
    bool local_only = false;
    if (num_groups == 1) {
      if (only_slot == 0) base::stop("none of the inputs to Sum have been allocated");
      local_only = !sum->lstm_post_op || only_slot == own_core + 2;
    }
    if (seen.size() > 1 && seen[1]) base::stop("Sum inputs should be on a compute core");

    // Per core, the producer with the greatest (is direct, key); later ids
    // win ties.
    using K = std::decay_t<decltype(key_of(std::declval<GirActivationId>()))>;
    struct Rep {
      bool direct;
      K key;
      Id id;
    };
    std::vector<std::optional<Rep>> reps(max_slot >= 2 ? max_slot - 1 : 0);
    std::size_t i = 0;
    for (const auto& [p, _] : producers) {
      const std::size_t slot = slots[i++];
      if (slot < 2) continue;
      const Node& pn = gir.graph[p];
      base::check(pn.layer.kind() == LayerDiscriminants::MxV,
                  "assertion failed: matches!(self.graph[**id].layer, Layer::MxV { .. })");
      Rep r{detail::contains(sum->inputs, p), key_of(*pn.layer.activation()), p};
      std::optional<Rep>& best = reps[slot - 2];
      if (!best || !(std::tie(r.direct, r.key) < std::tie(best->direct, best->key))) best = std::move(r);
    }
    if (local_only) return out;

    std::vector<std::pair<std::size_t, Id>> pairs;
    for (std::size_t c = 0; c < reps.size(); ++c)
      if (reps[c]) pairs.emplace_back(c, reps[c]->id);
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& [c, rep_id] : pairs) {
      if (c == own_core) continue;
      const bool direct = reps[c]->direct;
      const Node& rep = gir.graph[rep_id];
      const auto& f = rep.output_features.expect_activation("internal compiler error: input to Sum should be an activation");
      const GirActivationId activation = *rep.layer.activation();
      std::size_t stored = 1;
      if (!direct && !(key_of(*node.layer.activation()) < key_of(activation))) stored = 2;
      InstrInput input;
      input.push_back(PartialInstrInputTensor{f, f, Location::compute(c), activation, 0, direct ? 1u : 2u, stored,
                                              false, direct});
      out.push_back(std::move(input));
    }
    return out;
  }

  // Ordinary nodes: one operand per data input that has a source.
  const std::span<const Id> inputs = node.data_input_ids();
  const std::vector<std::optional<SliceOrBroadcast>> slices = node.data_input_slices(block_size);
  base::assert_eq(inputs.size(), slices.size(), "data inputs and input slices differ in number");
  auto nothing = [](Id, const Node&, std::size_t) {};
  std::optional<GirActivationId> own_activation = node.layer.activation();
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const Node& input = gir.graph[inputs[k]];
    const std::optional<ReadSlice> read = detail::prepared_read(input, slices[k], block_size);
    const std::vector<DataSource> sources =
        data_sources_inner(gir, false, inputs[k], read, hw_config, location_of, key_of,
                           stateful_tensor_tag_to_sink_map, 0, nothing);
    if (sources.empty()) continue;
    InstrInput operand;
    operand.reserve(sources.size());
    for (const DataSource& s : sources) {
      const Node& source = gir.graph[s.node];
      const LayerDiscriminants kind = source.layer.kind();
      switch (kind) {
        case LayerDiscriminants::Zeros:
          operand.push_back(PartialInstrInput::zeros(s.read_features));
          continue;
        case LayerDiscriminants::PreviousTimestep:
        case LayerDiscriminants::TimestepSink:
        case LayerDiscriminants::WeightWrite:
        case LayerDiscriminants::RepeatBlock:
        case LayerDiscriminants::BlockAlignedConcat:
        case LayerDiscriminants::BlockAlignedSlice:
          detail::handled_by_data_sources(kind);
        default:
          break;
      }
      const GirActivationId activation = detail::activation_of(source, "called unwrap on a missing activation id");
      const std::size_t n = s.initial_values.size();
      std::size_t stored = n + 1;
      if (n > 0 && core) {
        if (!own_activation) base::stop("called unwrap on a missing activation id");
        if (key_of(*own_activation) < key_of(activation)) stored = n;
      }
      if (n == 0) stored = 1;
      operand.push_back(PartialInstrInputTensor{s.read_features, s.source_features, location_of(s.node), activation,
                                                s.block_offset, n + 1, stored, s.repeat,
                                                detail::nonzero_initial_values(s.initial_values)});
    }
    out.push_back(std::move(operand));
  }
  return out;
}

}  // namespace quarn2_compiler_core::gir::data_sources
