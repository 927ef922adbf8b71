/*
 * Computes the values a dynamic weight holds before its first write, starting from the node that
 * outputs the weight. A `PreviousTimestep` one step back returns the weight initial value of its
 * `TimestepSink`. A `WeightWrite` is filled line by line by tracing each input's data sources:
 * constants and constant initial values of one-step-back sources give values, and everything else
 * stays zero. Any other node kind stops.
 */
#include "quarn2_compiler_core/gir/instr_gen/weight_writes/initial_values.h"

#include <optional>
#include <string>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/data_sources/data_sources.h"
#include "quarn2_compiler_core/gir/instr_gen/weight_writes/placement.h"

namespace quarn2_compiler_core::gir::instr_gen {
nd::Array<float> dynamic_weight_initial_values(Id id, const Gir& gir,
                                               const data_sources::TagToSink& stateful_tensor_tag_to_sink_map,
                                               const hw::config::HwConfig& hw_config) {
  const Node& node = gir.graph[id];
  const WeightOutputFeatures* shape = node.output_features.weight();
  if (shape == nullptr) base::stop("internal compiler error: cannot trace a node that doesn't output a weight");
  // `dim[0]` is the weight's row count and `dim[1]` its column count.
  const std::size_t rows = shape->dim[0], cols = shape->dim[1];

  if (const auto* prev = node.layer.get_if<layers::PreviousTimestep>()) {
    if (prev->timesteps_back != 1) base::stop("internal compiler error: weights can only be initialised for 1 timestep");
    const Id* sink_id = stateful_tensor_tag_to_sink_map.get(prev->stateful_tensor_tag);
    if (sink_id == nullptr) base::stop("internal compiler error: stateful tensor without a TimestepSink");
    const auto* sink = gir.graph[*sink_id].layer.get_if<layers::TimestepSink>();
    if (sink == nullptr) base::stop("internal compiler error: expected TimestepSink");
    // Only the first initial value of the sink is used, and it must be a weight.
    if (sink->initial_values.empty() || sink->initial_values[0].weight() == nullptr)
      base::stop("internal compiler error: expected a weight");
    return sink->initial_values[0].weight()->values;
  }
  if (const auto* write = node.layer.get_if<layers::WeightWrite>()) {
    nd::Array<float> out = nd::Array<float>::zeros({rows, cols});
    const bool row_wise = write->dynamic_weight_order == DynamicWeightOrder::RowWise;
    // For a 2×4 weight, row order writes 2 lines of 4 and column order writes 4 lines of 2.
    const std::size_t lines = row_wise ? rows : cols;
    const std::size_t line_len = row_wise ? cols : rows;
    base::assert_eq(write->inputs.size(), lines, "internal compiler error: WeightWrite should write every line");
    const NodePlacementKey placement{&gir};
    const NoCollapsibleSumsKey key;
    for (std::size_t i = 0; i < write->inputs.size(); ++i) {
      const Id input = write->inputs[i];
      gir.graph.check_generation(input);
      if (!gir.graph[input].output_features.is_activation())
        base::stop("internal compiler error: WeightWrite inputs should be activations");
      // `pos` is the offset within the line where the next data source starts, since sources are
      // laid out in the order tracing returns them.
      std::size_t pos = 0;
      for (const data_sources::DataSource& s :
           data_sources::data_sources(gir, true, input, std::nullopt, hw_config, placement, key,
                                      stateful_tensor_tag_to_sink_map)) {
        const std::size_t len = s.read_features.num_elements;
        // The values known before the first inference: a constant's, or the
        // initial value of a source read one inference back, whose line is
        // written at the end of the inference before the one reading it.
        const std::vector<float>* known = nullptr;
        if (const auto* c = gir.graph[s.node].layer.get_if<layers::Constant>()) known = &c->values;
        else if (s.timesteps_back == 1 && !s.initial_values.empty() &&
                 s.initial_values[0].kind == ActivationInitialValues::Kind::Constant)
          known = &s.initial_values[0].values;
        if (known != nullptr) {
          // `block_offset` counts memory blocks, so it is scaled by the block size and converted
          // to an element index for the source's precision. In the test, block offset 1 of an
          // 8-value state reads from index 4.
          const std::size_t first = precision::num_memory_elements_to_num_elements(
              s.source_features.precision(), s.block_offset * hw_config.block_size);
          for (std::size_t j = 0; j < len; ++j) {
            const float v = base::at(*known, first + j);
            base::assert_lt(pos + j, line_len, "internal compiler error: WeightWrite input longer than its line");
            if (row_wise) out.at({i, pos + j}) = v;
            else out.at({pos + j, i}) = v;
          }
        }
        // `pos` also advances past a source with no known values, which leaves its span as zeros.
        pos += len;
      }
      // Inputs that together come up short of the line length stop here, just as overlong ones
      // stop inside the loop.
      base::assert_eq(pos, line_len, "internal compiler error: WeightWrite input should fill its line");
    }
    return out;
  }
  if (node.layer.kind() == LayerDiscriminants::TimestepSink)
    base::stop(
        "internal error: entered unreachable code: internal compiler error: should have been handled by corresponding "
        "PreviousTimestep");
  base::stop("internal compiler error: unimplemented weight-outputting node");
}

}  // namespace quarn2_compiler_core::gir::instr_gen
