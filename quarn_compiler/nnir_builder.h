// What the NNIR builder methods share. They live in one file per
// family of layers and are gathered into the class's method table.
//
// Every builder runs the same steps: take the network for exclusive use,
// bind and convert the arguments in signature order, refuse single
// precision where the layer has no such form, make its own checks, and add
// one layer through the core's add_layer, whose refusal becomes a
// RuntimeError.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quarn2_compiler_core/nnir/model/nnir.h"
#include "quarn_compiler/id.h"
#include "quarn_compiler/nnir.h"
#include "quarn_compiler/nnir_args.h"
#include "quarn_compiler/nnir_docs.h"
#include "quarn_compiler/node_meta.h"
#include "quarn_compiler/number_format.h"
#include "quarn_compiler/py/numpy.h"

namespace quarn_compiler::nnir {

namespace core = quarn2_compiler_core::nnir;
namespace layers = quarn2_compiler_core::nnir::layers;
using CoreMeta = quarn2_compiler_core::node_meta::NodeMeta;
using ml_graph::Id;
using OptName = std::optional<std::string>;
using quarn2_compiler_core::precision::ActivationPrecision;
using quarn2_compiler_core::precision::WeightPrecision;
using quarn2_compiler_core::tir::PointwiseOp;

template <int Dims>
using ArrayArg = py::F32Array<Dims>;
template <int Dims>
using OptArrayArg = std::optional<py::F32Array<Dims>>;

// The method tables of the families, appended in the order of the class's
// method listing.
void append_graph_io_methods(std::vector<PyMethodDef>& methods);
void append_shape_layer_methods(std::vector<PyMethodDef>& methods);
void append_weighted_layer_methods(std::vector<PyMethodDef>& methods);
void append_sequence_layer_methods(std::vector<PyMethodDef>& methods);
void append_pointwise_layer_methods(std::vector<PyMethodDef>& methods);
void append_recurrent_layer_methods(std::vector<PyMethodDef>& methods);
void append_transform_methods(std::vector<PyMethodDef>& methods);
void append_onnx_methods(std::vector<PyMethodDef>& methods);

// Adds the layer and returns its Id object; a refusal is raised as
// RuntimeError and leaves the network unchanged.
py::Ref add_layer(core::NNIR& network, OptName name, core::Layer layer, CoreMeta meta);

// The ValueError "{layer_word} does not support f32 precision" for FP32.
void refuse_f32(NumberFormat format, const char* layer_word);

inline WeightPrecision weight_precision(bool fp8) { return fp8 ? WeightPrecision::E4M3 : WeightPrecision::Bf16; }

// The `name` parameter: None when omitted.
inline OptName name_arg(const py::Bound& a, std::size_t i) { return a.get_or<OptName>(i, std::nullopt); }

inline std::optional<core::Array> take(OptArrayArg<1>&& a) {
  return a ? std::optional<core::Array>(std::move(a->array)) : std::nullopt;
}
inline std::optional<core::Array> take(OptArrayArg<-1>&& a) {
  return a ? std::optional<core::Array>(std::move(a->array)) : std::nullopt;
}

}  // namespace quarn_compiler::nnir
