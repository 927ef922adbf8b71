/*
 * Compiles a layer-level network for a hardware configuration. It may first attach a node trace
 * and draw the network, then runs a fixed sequence of checks, and the first failure ends the
 * compile as an Other error. After that it runs the pre-TIR passes, checks the layers again and
 * lowers the result to TIR carrying the user's input and output metadata. The TIR driver compiles
 * it, and the allocated GIR may then be drawn. Trace points snapshot the IR at the start, after
 * the passes and at the first TIR.
 */
#include "quarn2_compiler_core/nnir/compile/compile_driver.h"

#include <sys/stat.h>

#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/stop.h"
#include "ndarray/array.h"
#include "quarn2_compiler_core/gir/compile/tir_driver.h"
#include "quarn2_compiler_core/gir/model/graphviz.h"
#include "quarn2_compiler_core/interrupt.h"
#include "quarn2_compiler_core/nnir/compile/check_hw_config_supports_layers.h"
#include "quarn2_compiler_core/nnir/model/graphviz.h"
#include "quarn2_compiler_core/nnir/streaming/streaming.h"
#include "quarn2_compiler_core/trace_points.h"
#include "quarn2_compiler_core/transform_error.h"

namespace quarn2_compiler_core::nnir {

namespace {

using gir::allocation::CompileError;
using Trace = ml_graph::node_trace::NodeTrace<trace_points::TracePointIR>;

// Every check failure in this file leaves the compile through this wrapper, so callers see it as
// CompileError's Other case.
std::unexpected<CompileError> other(base::Report r) { return std::unexpected(CompileError(std::move(r))); }

template <class IR, class Wrap>
void register_trace_point(IR& ir, const char* name, Wrap wrap) {
  auto* trace = ir.graph.node_trace.trace();
  // With tracing off there is no trace object, and no snapshot is copied at all.
  if (trace == nullptr) return;
  IR snapshot = ir;
  // The snapshot's own trace is emptied so a stored IR never holds a trace of its own; `wrap`
  // picks the TracePointIR alternative that matches the IR kind.
  snapshot.graph.node_trace = {};
  trace->register_trace_point(name, wrap(std::move(snapshot)));
}

// Creates or truncates the file and writes the drawing; the texts name what
// was drawn ("NNIR", "GIR").
std::optional<base::Report> write_drawing(const std::string& path, const std::string& text, const char* what) {
  auto written = base::write_file(path, text);
  if (written) return std::nullopt;
  // A failure at the Open stage reads "create", as for a missing directory; a failure at any later
  // stage reads "write".
  const char* verb = written.error().stage == base::FileError::Stage::Open ? "create" : "write";
  return base::Report(fmt::format("Failed to {} {} graphviz file: {}", verb, what, written.error().reason));
}

bool some_non_empty(const NNIR& net, const auto& ids) {
  for (const Id id : ids) {
    // A scalar shape has size one and counts. An overflowing size yields an empty optional, which
    // compares unequal to zero and so also counts as non-empty.
    if (nd::checked_size_of(net.graph[id].dim) != std::size_t{0}) return true;
  }
  return false;
}

// Whether a host transfer of n values fits the container's 32-bit length:
// transfers come in whole units of lcm(block_size, io_size) memory elements,
// a single-precision value taking two.
bool fits_one_host_transfer(std::size_t n, precision::ActivationPrecision p, const hw::config::HwConfig& config) {
  constexpr std::size_t LIMIT = UINT32_MAX;
  // The lcm is computed as (block_size / gcd) * io_size. For example, block 32 and io 32 give gcd
  // 32 and a unit of 1 * 32 = 32.
  const std::size_t g = std::gcd(config.block_size, config.io_size);
  std::size_t unit = 0;
  if (__builtin_mul_overflow(config.block_size / g, config.io_size, &unit)) return false;
  // A unit of memory elements holds half as many single-precision values, so the 32-element unit
  // carries 16 F32 values.
  if (p == precision::ActivationPrecision::F32) unit /= 2;
  // The unit is zero only when an F32 unit of one element halves to zero; there is then no padding
  // and n is compared directly.
  if (unit == 0) return n <= LIMIT;
  // This rounds up to whole units: with unit 32, n = 2^32 - 1 gives 2^27 units, padded to 2^32,
  // which exceeds the limit. With unit 16, F32 n = 2^31 pads to exactly 2^31 and fits.
  const std::size_t units = n / unit + (n % unit != 0);
  std::size_t padded = 0;
  return !__builtin_mul_overflow(units, unit, &padded) && padded <= LIMIT;
}

// Every model input and output crosses to or from the host in one transfer.
std::optional<base::Report> check_host_transfers(const NNIR& net, const hw::config::HwConfig& config) {
  // A zero block or io size skips the check and keeps the gcd above from being zero.
  if (config.block_size == 0 || config.io_size == 0) return std::nullopt;
  for (const auto& [metadata, what] :
       {std::pair{&net.inputs_metadata, "input"}, std::pair{&net.outputs_metadata, "output"}}) {
    // A network without a metadata list on one side has nothing to check on that side.
    if (!*metadata) continue;
    for (std::size_t i = 0; i < (*metadata)->size(); ++i) {
      const IOMetadata& m = (**metadata)[i];
      const std::optional<std::size_t> n = nd::checked_size_of(m.shape);
      // A shape whose size overflows fails in the same way as one that is too large.
      if (!n || !fits_one_host_transfer(*n, m.precision, config))
        return base::Report(fmt::format("model {} {} of shape {} is more values than one host transfer carries", what,
                                        i, nd::shape_text(m.shape)));
    }
  }
  return std::nullopt;
}

std::optional<base::Report> check_layers(const NNIR& net, const hw::config::HwConfig& config) {
  // A refusal becomes a node error with no inputs listed, reported under "fabric layer validation"
  // with the node's text.
  auto supported = check_hw_config_supports_layers::check_hw_config_supports_layers_impl(net, config);
  if (supported) return std::nullopt;
  return transform_error::into_report(
      transform_error::TransformNodeError{supported.error().node, {}, std::move(supported.error().report)},
      "fabric layer validation", net.graph);
}

// Runs on the network as the user gave it, so that a refusal names the
// user's layer: the passes keep their folds' weights finite.
std::optional<base::Report> check_parameters(const NNIR& net) {
  // Weights are checked before any pass folds them, so the reported node is the user's own layer.
  auto finite = check_hw_config_supports_layers::check_finite_parameters_impl(net);
  if (finite) return std::nullopt;
  return transform_error::into_report(
      transform_error::TransformNodeError{finite.error().node, {}, std::move(finite.error().report)},
      "parameter validation", net.graph);
}

}  // namespace

std::expected<CompiledNetwork, CompileError> try_compile_given_prior_allocations_with_debug(
    NNIR network, const hw::config::HwConfig& config, std::optional<std::string> model_name,
    const CompileOptions& options, DebugInfo debug, gir::compile::PriorInfo prior) {
  if (debug.trace) {
    Trace trace;
    // Each node is registered as a source with an empty list of parents, so later trace points can
    // relate back to the user's nodes.
    for (std::size_t i = 0; i < network.graph.size(); ++i) trace.add_sources(network.graph.id_at(i), {});
    network.graph.node_trace = ml_graph::node_trace::DisableableNodeTrace<trace_points::TracePointIR>(std::move(trace));
  }
  // The snapshot is taken before any check, so even a network that fails is captured when tracing.
  register_trace_point(network, "start_of_compilation", &trace_points::TracePointIR::nnir);

  if (debug.nnir_graphviz_path) {
    // Drawing precedes the checks so a network that is then refused is still drawn; a failing
    // write ends the compile.
    if (auto e = write_drawing(*debug.nnir_graphviz_path, GraphvizWrapper{network}.display(), "NNIR")) return other(*e);
  }
  // The order of these checks decides which fault is reported when several exist;
  // ChecksRunInOrderWithTheirTexts pins it.
  if (!some_non_empty(network, network.graph.inputs)) return other(base::Report("there must be some non-empty input"));
  if (!some_non_empty(network, network.graph.outputs)) return other(base::Report("there must be some non-empty output"));
  if (auto e = check_host_transfers(network, config)) return other(*e);
  if (auto e = streaming::validate_node_inputs(network))
    return other(transform_error::into_report(*std::move(e), "node input validation", network.graph));
  if (auto e = streaming::check_model_input_indices(network)) return other(*e);
  if (auto e = check_layers(network, config)) return other(*e);
  if (auto e = check_parameters(network)) return other(*e);
  for (std::size_t i = 0; i < network.graph.size(); ++i) {
    // Each node's metadata is validated against the configuration, for example a core partition
    // naming a core beyond the configured count.
    if (auto valid = network.graph[network.graph.id_at(i)].meta.validate(config); !valid)
      return other(base::Report(fmt::format("{}", valid.error())));
  }

  // The transformed network is kept in an optional so it can be dropped right after lowering,
  // before the long TIR compile.
  std::optional<NNIR> transformed;
  {
    auto passed = network.pre_tir_transformations(config, options.transform_options);
    if (!passed) return other(std::move(passed.error()));
    transformed.emplace(std::move(*passed));
  }
  // Passes cut their long loops short once the flag is set; what they left
  // is not compiled further.
  if (INTERRUPT_FLAG.load(std::memory_order_relaxed)) return std::unexpected(CompileError::interrupt());
  // The layers are checked again because the passes can build layers that the user's network did
  // not have.
  if (auto e = check_layers(*transformed, config)) return other(*e);
  register_trace_point(*transformed, "last_nnir", &trace_points::TracePointIR::nnir);

  auto lowered = transformed->to_tir_internal();
  if (!lowered) return other(std::move(lowered.error()));
  transformed.reset();
  tir::LoweredTIR tir = std::move(*lowered);
  // The TIR describes the model as the user gave it, whatever the passes built.
  tir.inputs_metadata = network.inputs_metadata;
  tir.outputs_metadata = network.outputs_metadata;
  register_trace_point(tir, "first_tir", &trace_points::TracePointIR::tir_uninferred_dims);

  // The allocated GIR graph is only asked for when a GIR drawing is wanted.
  const bool keep_graph = debug.gir_graphviz_path.has_value();
  auto compiled = tir::try_compile_given_prior_allocations_with_debug(std::move(tir), config, options,
                                                                      std::move(model_name), std::move(prior),
                                                                      keep_graph, debug);
  if (!compiled) return std::unexpected(std::move(compiled.error()));

  if (keep_graph) {
    if (!compiled->allocated_graph)
      base::stop("If gir_graphviz_path is set, allocation should return an allocated gir graph");
    if (auto e = write_drawing(*debug.gir_graphviz_path,
                               gir::GraphvizWrapper{*compiled->allocated_graph, config}.display(), "GIR"))
      return other(*e);
  }
  // The driver's prior_allocation_info becomes the result's updated_prior_allocation_info.
  return CompiledNetwork{std::move(compiled->program), std::move(compiled->node_trace),
                         std::move(compiled->prior_allocation_info), std::move(compiled->strategy_label)};
}

}  // namespace quarn2_compiler_core::nnir
