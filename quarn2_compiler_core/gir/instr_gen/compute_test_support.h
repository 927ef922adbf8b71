// Test-only fixtures of the compute-instruction tests: hand-made reads and a
// GIR with the tables a node generator reads.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/gir/instr_gen/compute.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"

namespace quarn2_compiler_core::hw::instr {
template <class T>
void PrintTo(const CoreInstr<T>& i, std::ostream* os) { *os << i.debug(); }
template <class T>
void PrintTo(const InputRead<T>& r, std::ostream* os) { *os << r.debug(); }
}  // namespace quarn2_compiler_core::hw::instr
namespace quarn2_compiler_core::hw::core {
inline void PrintTo(const ClampConfig& c, std::ostream* os) { *os << c.debug(); }
}  // namespace quarn2_compiler_core::hw::core

namespace quarn2_compiler_core::gir::instr_gen::testing {

using Read = hw::instr::InputRead<BufferId>;

// A read of `len` blocks of buffer `buffer` from block `offset`, tagged as
// blocks `first`.. of activation `act`; `advancing` moves the read pointer
// instead.
inline SizedRead tread(std::size_t buffer, std::size_t offset, std::size_t len, std::size_t act = 50,
                       std::size_t first = 0, bool advancing = false) {
  return {Read::Tensor{BufferId{buffer}, hw::instr::tag::Tag::consecutive(act, first, len),
                       advancing ? hw::instr::ReadMode(hw::instr::ReadMode::Advancing{len})
                                 : hw::instr::ReadMode(hw::instr::ReadMode::Offset{offset}),
                       true, hw::instr::ReadCondition::Wait},
          len};
}
inline SizedRead zeros(std::size_t len) { return {Read::Zeros(), len}; }
inline data_sources::TensorRead reads_of(std::vector<SizedRead> r) { return {std::move(r)}; }

inline std::size_t buffer_of(const Read& r) { return r.tensor()->tensor_id.value; }
inline std::size_t offset_of(const Read& r) { return r.tensor()->read_mode.offset()->offset; }
inline const hw::instr::compute_op::MxV& mxv_of(const ComputeInstr& i) {
  return *i.compute_op.get_if<hw::instr::compute_op::MxV>();
}
inline const hw::instr::compute_op::Pointwise<BufferId>& pw_of(const ComputeInstr& i) {
  return *i.compute_op.get_if<hw::instr::compute_op::Pointwise<BufferId>>();
}

// A GIR under construction, a program builder and the tables the node
// generators read.
struct Bench {
  explicit Bench(std::size_t block_size = 4)
      : f(block_size), hw(f.config()), allocation(allocation::AllocationResult::create(hw)) {}

  // The context over the current tables; the builder is made on first use.
  ComputeContext& ctx() {
    if (!builder) builder = ProgramBuilder::create(hw, f.gir, std::nullopt, false);
    sinks = data_sources::stateful_tensor_tag_to_sink_map(f.gir);
    context.emplace(
        ComputeContext{f.gir, hw, *builder, node_accumulators, lstm_post_ops, allocation, options, syncs, sinks});
    return *context;
  }
  std::vector<ComputeInstr>& list(std::size_t core = 0) {
    return builder->program.model_instructions[0].core_instrs[core];
  }
  void place(Id id, std::size_t core) { f.gir.graph.nodes[id.index].core = GirCore::compute(core); }
  // Adds a node on compute core `core`.
  Id node(Layer layer, OutputFeatures features, std::size_t core = 0) {
    const Id id = f.add(std::move(layer), std::move(features));
    place(id, core);
    return id;
  }
  // An output setup of node `id` with `blocks` result blocks: clamp 9,
  // written back to buffer 7, sent to core 2.
  NodeOutput out(Id id, std::size_t blocks, std::uint8_t last = 0, std::size_t core = 0) {
    NodeOutput o;
    o.core = core;
    o.clamp = 9;
    o.activation = *f.gir.graph[id].layer.activation();
    o.output_blocks = blocks;
    o.last_block_count = last;
    o.write_back = BufferId{7};
    o.destinations = {hw::instr::Location::compute(2)};
    o.single = f.gir.graph[id].output_features.unwrap_activation().precision() == precision::ActivationPrecision::F32;
    return o;
  }
  std::size_t act(Id id) const { return f.gir.graph[id].layer.activation()->value; }

  test_support::GirFixture f;
  hw::config::HwConfig hw;
  allocation::AllocationResult allocation;
  std::optional<ProgramBuilder> builder;
  NodeAccumulators node_accumulators;
  LstmPostOps lstm_post_ops;
  InstrGenOptions options;
  WeightWriteSyncs syncs;
  data_sources::TagToSink sinks;
  std::optional<ComputeContext> context;
};

}  // namespace quarn2_compiler_core::gir::instr_gen::testing
