// LSTM layers: over a whole sequence, one streaming step with its own state,
// and one cell step whose hidden state is another node.
#include "quarn_compiler/nnir_builder.h"

namespace quarn_compiler::nnir {
namespace {

using py::optional;
using py::required;

// Takes eleven required and three optional arguments. Weights must convert to 2-D arrays and
// biases to 1-D arrays or None, while the initial states may be any rank or None. `take` unwraps
// the optional arrays, and `fp8_weights` is mapped to a weight precision.
py::Ref add_lstm(PyObject* self, py::Args args) {
  static const py::Signature sig(
      "NNIR", "add_lstm",
      {required("input"), required("weight_ih"), required("weight_hh"), required("fp8_weights"), required("bias_ih"),
       required("bias_hh"), required("hidden_state_init"), required("cell_state_init"), required("reverse"),
       required("number_format"), required("meta"), optional("batch_first"),
       optional("streaming_transform_required"), optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto input = a.get<Id>(0);
  auto weight_ih = a.get<ArrayArg<2>>(1);
  auto weight_hh = a.get<ArrayArg<2>>(2);
  auto fp8 = a.get<bool>(3);
  auto bias_ih = a.get<OptArrayArg<1>>(4);
  auto bias_hh = a.get<OptArrayArg<1>>(5);
  auto hidden_state_init = a.get<OptArrayArg<-1>>(6);
  auto cell_state_init = a.get<OptArrayArg<-1>>(7);
  auto reverse = a.get<bool>(8);
  auto format = a.get<NumberFormat>(9);
  auto meta = a.get<CoreMeta>(10);
  // `batch_first` and `streaming_transform_required` default to false when left out.
  auto batch_first = a.get_or<bool>(11, false);
  auto streaming_transform_required = a.get_or<bool>(12, false);
  auto name = name_arg(a, 13);
  // LSTM refuses single precision, raising before the layer is built.
  refuse_f32(format, "LSTM");
  // Positional aggregate initialisation: the argument order here must match the field order of
  // `layers::Lstm`, with the node input placed after the three flags.
  return add_layer(network->nnir, std::move(name),
                   layers::Lstm{std::move(weight_ih.array), std::move(weight_hh.array), weight_precision(fp8),
                                take(std::move(bias_ih)), take(std::move(bias_hh)), reverse, batch_first,
                                streaming_transform_required, input, take(std::move(hidden_state_init)),
                                take(std::move(cell_state_init))},
                   std::move(meta));
}

// Takes the same weights and states as `add_lstm` but no `reverse`, `batch_first` or streaming
// flag.
py::Ref add_streaming_lstm(PyObject* self, py::Args args) {
  static const py::Signature sig(
      "NNIR", "add_streaming_lstm",
      {required("input"), required("weight_ih"), required("weight_hh"), required("fp8_weights"), required("bias_ih"),
       required("bias_hh"), required("hidden_state_init"), required("cell_state_init"), required("number_format"),
       required("meta"), optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto input = a.get<Id>(0);
  auto weight_ih = a.get<ArrayArg<2>>(1);
  auto weight_hh = a.get<ArrayArg<2>>(2);
  auto fp8 = a.get<bool>(3);
  auto bias_ih = a.get<OptArrayArg<1>>(4);
  auto bias_hh = a.get<OptArrayArg<1>>(5);
  auto hidden_state_init = a.get<OptArrayArg<-1>>(6);
  auto cell_state_init = a.get<OptArrayArg<-1>>(7);
  auto format = a.get<NumberFormat>(8);
  auto meta = a.get<CoreMeta>(9);
  auto name = name_arg(a, 10);
  refuse_f32(format, "StreamingLstm");
  // The field after the input node is left empty here. Both state initialisers are passed on as
  // optional arrays.
  return add_layer(network->nnir, std::move(name),
                   layers::StreamingLstm{std::move(weight_ih.array), std::move(weight_hh.array),
                                         weight_precision(fp8), take(std::move(bias_ih)), take(std::move(bias_hh)),
                                         input, std::nullopt, take(std::move(hidden_state_init)),
                                         take(std::move(cell_state_init))},
                   std::move(meta));
}

// The hidden state comes from another graph node rather than an initial array, and it is paired
// with `input` as the layer's two operands in that order.
py::Ref add_lstm_cell(PyObject* self, py::Args args) {
  static const py::Signature sig(
      "NNIR", "add_lstm_cell",
      {required("input"), required("hidden_input"), required("weight_ih"), required("weight_hh"),
       required("fp8_weights"), required("bias_ih"), required("bias_hh"), required("number_format"), required("meta"),
       optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto input = a.get<Id>(0);
  auto hidden_input = a.get<Id>(1);
  auto weight_ih = a.get<ArrayArg<2>>(2);
  auto weight_hh = a.get<ArrayArg<2>>(3);
  auto fp8 = a.get<bool>(4);
  auto bias_ih = a.get<OptArrayArg<1>>(5);
  auto bias_hh = a.get<OptArrayArg<1>>(6);
  auto format = a.get<NumberFormat>(7);
  auto meta = a.get<CoreMeta>(8);
  auto name = name_arg(a, 9);
  // The LSTM cell also refuses single precision.
  refuse_f32(format, "LSTMCell");
  return add_layer(network->nnir, std::move(name),
                   layers::LstmCell{std::move(weight_ih.array), std::move(weight_hh.array), weight_precision(fp8),
                                    take(std::move(bias_ih)), take(std::move(bias_hh)), {input, hidden_input},
                                    std::nullopt, false},
                   std::move(meta));
}

}  // namespace

// Registers the three LSTM methods with their docstrings.
void append_recurrent_layer_methods(std::vector<PyMethodDef>& methods) {
  methods.push_back(py::method<&add_lstm>("add_lstm", docs::add_lstm));
  methods.push_back(py::method<&add_lstm_cell>("add_lstm_cell", docs::add_lstm_cell));
  methods.push_back(py::method<&add_streaming_lstm>("add_streaming_lstm", docs::add_streaming_lstm));
}

}  // namespace quarn_compiler::nnir
