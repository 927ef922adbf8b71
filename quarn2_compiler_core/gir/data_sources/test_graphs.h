// Test-only helpers: small hand-built GIRs and the simple location and key
// functions the data-source tests hand to the tracer.
#pragma once

#include <optional>
#include <ostream>
#include <vector>

#include "quarn2_compiler_core/gir/data_sources/data_sources.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir::data_sources {
inline void PrintTo(const DataSource& s, std::ostream* os) { *os << s.debug(); }
}  // namespace quarn2_compiler_core::gir::data_sources

namespace quarn2_compiler_core::gir::data_sources::testing {

using F = ActivationOutputFeatures;

struct TestGir {
  Gir gir;
  std::uint64_t next_activation = 0;

  GirActivationId act() { return GirActivationId{next_activation++}; }
  Id add(Layer layer, OutputFeatures f = F::half(8), GirCore core = GirCore::compute(0)) {
    return gir.graph.add_node(Node{std::move(layer), {}, std::move(f), core, {}});
  }
  Id input(F f = F::half(8), GirCore core = GirCore::input()) {
    return add(layers::Input{SliceOrBroadcast::slice(0, f.num_elements), 0, act()}, f, core);
  }
  Id mxv(Id x, F f = F::half(8), GirCore core = GirCore::compute(0)) {
    return add(layers::MxV{mxv::MxVMode::standard_buffer_only(x), {GirWeightId{0}}, {}, act()}, f, core);
  }
  Id noop(Id x, F f = F::half(8), GirCore core = GirCore::compute(0)) {
    return add(layers::Noop{{x}, act()}, f, core);
  }
  Id sum(std::vector<Id> inputs, F f = F::half(8), GirCore core = GirCore::compute(0),
         std::optional<LstmPostOp> lstm = std::nullopt) {
    return add(layers::Sum{std::move(inputs), act(), {}, lstm}, f, core);
  }
  Id concat(std::vector<Id> inputs, F f) { return add(layers::BlockAlignedConcat{std::move(inputs)}, f, GirCore::unneeded()); }
  // A TimestepSink on `input` with state tag `tag`, and the PreviousTimestep
  // reading it `back` inferences later; gives the PreviousTimestep.
  Id sink(Id input, std::uint64_t tag, std::vector<InitialValues> init = {}) {
    return add(layers::TimestepSink{input, GirStatefulTensorTag{tag}, std::move(init)},
               gir.graph[input].output_features, GirCore::unneeded());
  }
  Id prev(std::uint64_t tag, std::size_t back, OutputFeatures f) {
    return add(layers::PreviousTimestep{back, GirStatefulTensorTag{tag}}, f, GirCore::unneeded());
  }
  TagToSink tags() const { return stateful_tensor_tag_to_sink_map(gir); }
};

inline hw::config::HwConfig config(std::size_t block_size) {
  hw::config::HwConfig c;
  c.block_size = block_size;
  return c;
}

// Settled placement: an unallocated node is a broken invariant.
struct SettledLocation {
  const Gir* gir;
  std::optional<hw::instr::Location> operator()(Id id) const {
    return location_of_core(gir->graph[id].core, []() -> std::optional<hw::instr::Location> {
      base::stop("explicit panic");
    });
  }
};

// The activation id itself.
inline std::uint64_t activation_key(GirActivationId a) { return a.value; }

}  // namespace quarn2_compiler_core::gir::data_sources::testing
