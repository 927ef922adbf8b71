/*
 * Checks every node once in graph order. Each check first validates all the node's input ids, then
 * applies the precision rule for its layer kind. One Lint object holds the graph and a map from
 * stateful tensor tag to the first output kind seen, so a sink and its readers must agree
 * whichever comes first. The first mismatch stops with a message naming the node.
 */
#include "quarn2_compiler_core/gir/lints/lint_precision.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/debug.h"
#include "base/stop.h"
#include "dense_hash_map/map.h"

namespace quarn2_compiler_core::gir {
namespace {

using precision::ActivationPrecision;

// This is the default stop message when a weight appears where an activation is required.
constexpr std::string_view NOT_ACTIVATION = "called unwrap_activation on something that isn't an activation";

// A node's kind of output: an activation of a precision, or a weight.
struct OutputKind {
  bool weight = false;
  // Weights carry Bf16 only as filler. Equality compares both fields, so any two weights compare
  // equal.
  ActivationPrecision precision = ActivationPrecision::Bf16;
  friend bool operator==(const OutputKind&, const OutputKind&) = default;
  std::string debug() const { return weight ? "Weight" : fmt::format("Activation({})", base::dbg(precision)); }
};

class Lint {
 public:
  explicit Lint(const Gir& gir) : gir_(gir) {}

  void run() {
    for (auto [id, node] : gir_.graph.iter()) check(id, node);
  }

 private:
  const Node& node_of(Id id) const {
    // Checking generation and index before indexing turns a stray id into a stop rather than an
    // out-of-range read.
    gir_.graph.check_generation(id);
    base::assert_lt(static_cast<std::size_t>(id.index), gir_.graph.nodes.size());
    return gir_.graph[id];
  }
  static OutputKind kind_of(const Node& n) {
    if (const auto* a = n.output_features.activation()) return {false, a->precision()};
    return {true, ActivationPrecision::Bf16};
  }
  // The precision of an activation; a weight stops with `message`.
  static ActivationPrecision activation(const Node& n, std::string_view message = NOT_ACTIVATION) {
    return n.output_features.expect_activation(message).precision();
  }
  static void expect_precision(ActivationPrecision got, ActivationPrecision want, Id id) {
    if (got != want)
      base::stopf("internal compiler error: inconsistent precision at {}: expected {}, found {}", base::dbg(id),
                  base::dbg(want), base::dbg(got));
  }
  void half(Id id, std::string_view message = NOT_ACTIVATION) const {
    expect_precision(activation(node_of(id), message), ActivationPrecision::Bf16, id);
  }

  // Every input of the first input's precision, then the node.
  void same_as_first(Id id, const Node& node, std::span<const Id> inputs) const {
    // An empty input list stops, because there is no first precision to compare against.
    if (inputs.empty()) base::stop("Node should have at least one input");
    const ActivationPrecision p = activation(node_of(inputs[0]));
    // Comparing the first input with itself is harmless. A weight input stops here with the
    // default message, as a Noop ordering edge on a WeightWrite does.
    for (Id in : inputs) expect_precision(activation(node_of(in)), p, in);
    expect_precision(activation(node), p, id);
  }

  void stateful(GirStatefulTensorTag tag, OutputKind kind, Id id) {
    // The first kind seen for a tag becomes the reference. Any later sink or reader of that tag
    // must match it exactly.
    if (const OutputKind* seen = tags_.get(tag)) {
      if (!(*seen == kind))
        base::stopf("internal compiler error: stateful tensor {} carries {} at {} but {} elsewhere", base::dbg(tag),
                    kind.debug(), base::dbg(id), seen->debug());
    } else {
      tags_.insert(tag, kind);
    }
  }

  void check(Id id, const Node& node) {
    // Every input id is validated up front, including ones that the kind's rule below never reads.
    for (Id in : node.input_ids()) (void)node_of(in);
    const Layer& layer = node.layer;
    switch (layer.kind()) {
      case LayerDiscriminants::MxV: {
        const auto& mode = layer.get_if<layers::MxV>()->mode;
        half(id);
        half(mode.input());
        // For a dynamic weight, only its kind is checked, never its precision.
        if (const auto w = mode.dynamic_weight())
          if (!node_of(*w).output_features.weight())
            base::stopf("internal compiler error: dynamic weight input {} of {} should output a weight",
                        base::dbg(*w), base::dbg(id));
        return;
      }
      case LayerDiscriminants::Pointwise:
      case LayerDiscriminants::Cmp:
      case LayerDiscriminants::Slice:
      case LayerDiscriminants::Concat:
      case LayerDiscriminants::Noop:
      case LayerDiscriminants::RepeatBlock:
      case LayerDiscriminants::BlockAlignedConcat:
      case LayerDiscriminants::BlockAlignedSlice:
        // These kinds apply the same rule: every input and the output share the first input's
        // precision, for example all F32 when the first input is F32.
        return same_as_first(id, node, node.input_ids());
      case LayerDiscriminants::SubtractMean:
      case LayerDiscriminants::Sum:
        // A Sum or SubtractMean with no inputs checks only its own output.
        for (Id in : node.input_ids()) half(in);
        return half(id);
      case LayerDiscriminants::Input: {
        const std::size_t k = layer.get_if<layers::Input>()->model_input_index;
        // The model index is bounds-checked before the metadata is indexed.
        base::assert_lt(k, gir_.inputs_metadata.size(), "internal compiler error: model input index out of range");
        return expect_precision(activation(node, "internal compiler error: Inputs should output activations"),
                                gir_.inputs_metadata[k].precision, id);
      }
      case LayerDiscriminants::Output: {
        const std::size_t k = layer.get_if<layers::Output>()->model_output_index;
        base::assert_lt(k, gir_.outputs_metadata.size(), "internal compiler error: model output index out of range");
        const ActivationPrecision want = gir_.outputs_metadata[k].precision;
        constexpr std::string_view message = "internal compiler error: Outputs should output activations";
        // Every input of an Output must match the output's metadata, not merely each other.
        for (Id in : node.input_ids()) expect_precision(activation(node_of(in), message), want, in);
        return expect_precision(activation(node, message), want, id);
      }
      case LayerDiscriminants::PreviousTimestep:
        // A reader's input is not checked here; only its own kind is recorded under its tag.
        return stateful(layer.get_if<layers::PreviousTimestep>()->stateful_tensor_tag, kind_of(node), id);
      case LayerDiscriminants::TimestepSink: {
        const auto* sink = layer.get_if<layers::TimestepSink>();
        const OutputKind in = kind_of(node_of(sink->input));
        // A sink must output the same kind it stores, weight or activation of one precision,
        // before its tag is recorded.
        if (!(in == kind_of(node)))
          base::stopf("internal compiler error: TimestepSink {} stores {} but outputs {}", base::dbg(id), in.debug(),
                      kind_of(node).debug());
        return stateful(sink->stateful_tensor_tag, kind_of(node), id);
      }
      case LayerDiscriminants::WeightWrite:
        if (!node.output_features.weight())
          base::stopf("internal compiler error: WeightWrite {} should output a weight", base::dbg(id));
        // A WeightWrite's output must be a weight, but its inputs must be Bf16 activations.
        for (Id in : node.input_ids()) half(in);
        return;
      case LayerDiscriminants::HalfToSingle:
        expect_precision(activation(node_of(layer.get_if<layers::HalfToSingle>()->input),
                                    "internal compiler error: input to HalfToSingle should be an activation"),
                         ActivationPrecision::Bf16, id);
        return expect_precision(activation(node, "internal compiler error: HalfToSingle should output an activation"),
                                ActivationPrecision::F32, id);
      case LayerDiscriminants::SingleToHalf:
        expect_precision(activation(node_of(layer.get_if<layers::SingleToHalf>()->input),
                                    "internal compiler error: input to SingleToHalf should be an activation"),
                         ActivationPrecision::F32, id);
        return expect_precision(activation(node, "internal compiler error: SingleToHalf should output an activation"),
                                ActivationPrecision::Bf16, id);
      case LayerDiscriminants::Constant:
      case LayerDiscriminants::Zeros:
        // Constants and Zeros are accepted at any precision, so they are never checked.
        return;
    }
    // Every case returns, so reaching this line means a layer kind the switch does not list.
    base::unreachable();
  }

  const Gir& gir_;
  dense_hash_map::map::DenseHashMap<GirStatefulTensorTag, OutputKind> tags_;
};

}  // namespace

// A fresh Lint per call keeps tags seen in one graph from affecting another.
void assert_consistent_precisions(const Gir& gir) { Lint(gir).run(); }

}  // namespace quarn2_compiler_core::gir
