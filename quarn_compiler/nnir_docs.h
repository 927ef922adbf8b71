// Docstrings of the NNIR builder methods. Each begins with the method's
// Python signature.
#pragma once

namespace quarn_compiler::nnir::docs {

// The returned Id is the handle that later builder calls take as an input.
inline constexpr const char* add_input =
    "add_input(dim : list[int], number_format : NumberFormat, meta : NodeMeta, name : Optional[str] = None) -> Id\n"
    "\n"
    "Add an input node to the nnir Graph and return the node's ID";

// Marks an existing node instead of creating one, so nothing is returned.
inline constexpr const char* set_input =
    "set_input(node: Id)\n"
    "\n"
    "Register a node as an input";

// The array is a full tensor given element by element; uniform values are pointed to the method
// below.
inline constexpr const char* add_constant =
    "add_constant(array: numpy.ndarray, meta: NodeMeta, name: Optional[str]) -> Id\n"
    "\n"
    "Add a constant node to the nnir Graph and return the node's ID. This represents an\n"
    "arbitrary tensor constant. See also :meth:`add_constant_from_value`.";

// A whole uniform tensor comes from one value: 0.0 with shape [4, 8] describes a 4 by 8 zero
// tensor without passing 32 floats.
inline constexpr const char* add_constant_from_value =
    "add_constant_from_value(value: f32, shape: list[int], meta: NodeMeta, name: Optional[str]) -> Id\n"
    "\n"
    "Adds a uniform-value constant node to the nnir Graph and return the node's ID.\n"
    "\n"
    "This method should be used over :meth:`add_constant` whenever constant is `0` or `1` to\n"
    "enable optimisations.";

// If the node is already an Output, no second one is added on top of it.
inline constexpr const char* add_output_from =
    "add_output_from(node: Id, number_format: NumberFormat, meta: NodeMeta)\n"
    "\n"
    "Add an Output node coming from the given node, unless it's already an Output, and return the new node's ID.";

// The shape may be any sequence of ints, not only a list.
inline constexpr const char* add_reshape =
    "add_reshape(input: Id, shape : Sequence[int], number_format: NumberFormat, meta : NodeMeta, name : Optional[str] = None) -> Id\n"
    "\n"
    "Add a `Reshape` node to the nnir graph and return the node's ID.";

// Here dim may be None, unlike add_unsqueeze, where it is required.
inline constexpr const char* add_squeeze =
    "add_squeeze(input: Id, dim: Optional[int], number_format: NumberFormat, meta: NodeMeta, name: Optional[str]) -> Id\n"
    "Add a squeeze node to the nnir graph, and return the node's ID";

inline constexpr const char* add_unsqueeze =
    "add_unsqueeze(input: Id, dim: int, number_format: NumberFormat, meta: NodeMeta, name: Optional[str]) -> Id\n"
    "Add an unsqueeze node to the nnir graph, and return the node's ID";

// Swapping dim_0=0 and dim_1=1 on a (3, 5) tensor gives (5, 3).
inline constexpr const char* add_transpose =
    "add_transpose(input: Id, dim_0 : int, dim_1 : int, number_format : NumberFormat, meta : NodeMeta, name : Optional[str] = None) -> Id\n"
    "\n"
    "Add a transpose node to the nnir Graph and return the node's ID\n"
    "\n"
    "Transposes the given tensor in dimensions ``dim_0`` and ``dim_1``.";

// The axis must differ from the streaming axis; changes over time go through add_timestep_drop
// instead.
inline constexpr const char* add_slice =
    "add_slice(input: Id, begin: int, end : int, axis : int, number_format : NumberFormat, meta : NodeMeta, name : Optional[str] = None) -> Id\n"
    "\n"
    "Add a slice node to the nnir graph and return the node's ID.\n"
    "\n"
    "``axis`` cannot be the streaming axis from a :meth:`streaming_transform`. See :meth:`add_timestep_drop` if\n"
    "you want to manipulate the timesteps in a tensor.";

// The target shape may be any sequence of ints.
inline constexpr const char* add_broadcast =
    "add_broadcast(input: Id, shape: Sequence[int], number_format: NumberFormat, meta: NodeMeta, name: Optional[str]) -> Id\n"
    "Add a broadcast node to the nnir graph, and return the node's ID";

// Inputs (2, 3) and (2, 5) joined on dimension 1 give (2, 8), since all other dimensions must
// match.
inline constexpr const char* add_concat =
    "add_concat(inputs : list[Id], dimension : int, number_format : NumberFormat, meta : NodeMeta, name : Optional[str] = None) -> Id\n"
    "\n"
    "Add a Concat node to the nnir Graph and return the node's ID.\n"
    "\n"
    "Concatenates ``inputs`` over the given ``dimension``. The `inputs` should have the same shape in all dimensions except the\n"
    "concatenation ``dimension``.\n"
    "\n"
    "``dimension`` cannot be the streaming dimension from a :meth:`streaming_transform`.";

// keepdim decides whether the reduced axis stays in the output shape; the axis, like Concat's
// dimension, may not be the streaming one.
inline constexpr const char* add_reducesum =
    "add_reducesum(input: Id, axis: int, keepdim: bool, number_format: NumberFormat, meta: NodeMeta, name: Optional[str] = None) -> Id\n"
    "\n"
    "Add a ReduceSum node to the nnir Graph and return the node's ID\n"
    "\n"
    "``axis`` is the axis to reduce over. Note that this cannot be the streaming axis\n"
    "in a :meth:`streaming_transform`.";

// Only the last dimension changes: an input of (10, 64) with a weight mapping 64 to 128 features
// gives (10, 128), and that last axis may not stream.
inline constexpr const char* add_linear =
    "add_linear(weight : numpy.ndarray, fp8_weight: bool, bias : Optional[numpy.ndarray], input : Id,  number_format : NumberFormat, meta : NodeMeta, name : Optional[str] = None) -> Id\n"
    "\n"
    "Add a linear node to the nnir Graph and return the node's ID.\n"
    "\n"
    "Input shape: (\\*, N)\n"
    "Output shape: (\\*, M)\n"
    "\n"
    "Note that the final dimension of the input cannot be used as a streaming dimension, and :meth:`streaming_transform`.\n"
    "will fail if this is the case.";

// The inner sizes must agree: left (4, 16) times right (16, 8) meets the (*, M) and (M, *) rule
// with M = 16.
inline constexpr const char* add_matmul =
    "add_matmul (left: Id, right: Id, fp8_weight: bool, number_format: NumberFormat, meta: NodeMeta, name: Optional[str] = None) -> Id\n"
    "\n"
    "Add a MatMul node to the nnir Graph and return the node's ID\n"
    "\n"
    "Used for arbitrary tensor multiplication.\n"
    "``left`` should have shape (\\*, M), and ``right`` should have shape (M, \\*)";

// A weight of (32, 16, 3) means 32 output channels, 16 input channels and a kernel of 3.
inline constexpr const char* add_conv1d =
    "add_conv1d(weight : numpy.ndarray, fp8_weight: bool, bias : Optional[numpy.ndarray], dilation : int, groups : int, input : Id, number_format: NumberFormat, meta : NodeMeta, name : Optional[str] = None) -> Id\n"
    "\n"
    "Add a Conv1D node to the nnir Graph and return the node's ID\n"
    "\n"
    "``weight`` dimensions are (c_out, c_in, kernel_size)\n"
    "\n"
    "This is a non-streaming node, and the :meth:`streaming_transform` must be\n"
    "used before converting a model containing a conv1d node into a :class:`Program`.";

// With L_in = 10, dilation 1, kernel 3 and stride 1 the formula gives (10 - 2 - 1) / 1 + 1 = 8
// outputs.
inline constexpr const char* add_non_streaming_conv1d =
    "add_non_streaming_conv1d(weight : numpy.ndarray, fp8_weight: bool, bias : Optional[numpy.ndarray], dilation : int, groups : int, stride : int, input : Id, number_format: NumberFormat, meta : NodeMeta, name : Optional[str] = None) -> Id\n"
    "\n"
    "Add a NonStreamingConv1d node to the nnir Graph and return the node's ID\n"
    "\n"
    "``weight`` dimensions are (c_out, c_in / groups, kernel_size)\n"
    "\n"
    "Unlike :meth:`add_conv1d`, this node does not require left-padding to maintain sequence length.\n"
    "The output sequence length is ``(L_in - dilation * (kernel_size - 1) - 1) / stride + 1``.\n"
    "\n"
    "This is a non-streaming node and does not require :meth:`streaming_transform`.";

// With kernel_size 3 and dilation 2, T = 1 + 2 * 2 = 5, so the input must hold 5 timesteps.
inline constexpr const char* add_streaming_conv1d =
    "add_streaming_conv1d(input : Id, weight : numpy.ndarray, fp8_weight: bool, bias : numpy.ndarray, dilation : int, groups : int, number_format : NumberFormat, meta : NodeMeta, name : Optional[str]) -> Id\n"
    "\n"
    "Add a StreamingConv1d node to the nnir graph and return the node's ID.\n"
    "\n"
    "``weight`` should have shape (c_out, c_in / groups, kernel_size)\n"
    "``bias`` should have shape (c_out)\n"
    "\n"
    "Collapses T timesteps into a single timestep by performing a conv1d on the input timesteps,\n"
    "where T = ``1 + (kernel_size - 1) * dilation``\n"
    "\n"
    "``input`` shape should be (c_in, T), which should come from a ``SeqBuffer`` node.\n"
    "\n"
    "This is a streaming node, and can be produced by the :meth:`streaming_transform`, but cannot be streaming transformed itself.";

// Both weight and bias may be None; epsilon is a plain float.
inline constexpr const char* add_layernorm =
    "add_layernorm(normalized_shape: List[int], weight : Optional[numpy.ndarray], bias : Optional[numpy.ndarray], epsilon : float, input : Id, number_format: NumberFormat, meta : NodeMeta, name : Optional[str] = None) -> Id\n"
    "\n"
    "Add a LayerNorm node to the nnir Graph and return the node's ID\n"
    "\n";

// Same parameters as add_layernorm, except that there is no bias.
inline constexpr const char* add_rmsnorm =
    "add_rmsnorm(normalized_shape: List[int], weight: Optional[numpy.ndarray], epsilon: float, input: Id, number_format: NumberFormat, meta: NodeMeta, name: Optional[str] = None) -> Id\n"
    "\n"
    "Add a RMSNorm node to the nnir Graph and return the node's ID";

// All four statistic arrays are required here, unlike the optional norm weights above.
inline constexpr const char* add_batchnorm =
    "add_batchnorm(input: Id, mean: numpy.ndarray, variance: numpy.ndarray, gamma: numpy.ndarray, beta: numpy.ndarray, epsilon: float, number_format: NumberFormat, meta: NodeMeta, name: Optional[str]) -> Id\n"
    "Add a BatchNorm node to the nnir graph, and return the node's ID";

// Pooling runs over the last axis only.
inline constexpr const char* add_maxpool1d =
    "add_maxpool1d(input: Id, kernel_size: int, stride: int, padding: int, dilation: int, number_format: NumberFormat, meta: NodeMeta, name: Optional[str] = None) -> Id\n"
    "\n"
    "Add a 1D max pooling operation over the last axis of ``input`` and return the node's ID.";

// The body is itself an NNIR, and each input has its own axis in input_axes; each output likewise
// has one in output_axes.
inline constexpr const char* add_scan =
    "add_scan(inputs: list[Id], body: NNIR, initial_states: list[numpy.ndarray], input_axes: list[int], output_axes: list[int], meta: NodeMeta, name: Optional[str])\n"
    "\n"
    "Add a Scan node to the nnir graph, and return the node's ID.";

// Picks one result of a Scan by its index.
inline constexpr const char* add_scan_index =
    "add_scan_index(input: Id, index: int, meta: NodeMeta, name: Optional[str])\n"
    "\n"
    "Add a ScanIndex node to the nnir graph, and return the node's ID.";

// An input of shape (16) with size 5 gives (16, 5), which is exactly the T = 5 window a kernel-3,
// dilation-2 streaming conv reads.
inline constexpr const char* add_seq_buffer =
    "add_seq_buffer(input: Id, size: int, number_format: NumberFormat, meta: NodeMeta, name: Optional[str], initial_value: Optional[numpy.ndarray]) -> Id\n"
    "\n"
    "Add a sequence buffer node to the nnir graph, and return the node's ID\n"
    "\n"
    "Buffers given input tensors over time.\n"
    "``input`` has shape (*)\n"
    "output has shape (*, size)\n"
    "\n"
    "``initial_value`` optionally seeds every window slot before any input has streamed in\n"
    "(shape ``(*)``, matching ``input``); ``None`` means zeros.\n"
    "\n"
    "This is a streaming node, and can be produced by the :meth:`streaming_transform`, but cannot be streaming transformed itself.";

// Drops the last axis: a (16, 5) buffer indexed at 2 gives shape (16).
inline constexpr const char* add_seq_index =
    "add_seq_index(input: Id, index : int, number_format: NumberFormat, meta: NodeMeta, name: Optional[str]) -> Id\n"
    "\n"
    "Add a sequence index node to the nnir graph, and return the node's ID\n"
    "\n"
    "This indexes into a ``SeqBuffer`` node.\n"
    "\n"
    "``input`` has shape (\\*, T), output has shape (\\*)";

// With num_timesteps 2 a sequence a, b, c, d, e becomes 0, 0, a, b, c: its length stays the same.
inline constexpr const char* add_timestep_drop =
    "add_timestep_drop(input: Id, num_timesteps, axis : int, number_format : NumberFormat, meta : NodeMeta, name : Optional[str] = None) -> Id\n"
    "\n"
    "Add a timestep drop node to the nnir graph and return the node's ID.\n"
    "\n"
    "This drops the most recent ``num_timesteps`` on the given ``axis``, and then left pads with ``num_timesteps`` zeroes.\n"
    "\n"
    "This is a non-streaming node, and the :meth:`streaming_transform` must be\n"
    "used before converting a model containing a timestep drop node into a :class:`Program`. ``axis`` must match the streaming axis.";

// The op is passed as text, one of the five names; shapes (4, 1) and (1, 8) broadcast to (4, 8).
inline constexpr const char* add_pointwise =
    "add_pointwise(op : str, left : Id, right : Id, number_format : NumberFormat, meta : NodeMeta, name : Optional[str] = None) -> Id\n"
    "\n"
    "Add a Pointwise operation node to the nnir Graph and return the node's ID\n"
    "\n"
    "``op`` should be one of 'mul', 'add', 'sub', 'max', 'min'.\n"
    "\n"
    "``left`` and ``right`` should have *broadcastable* shapes.";

// The one-operand activations: the name, this parameter list, a blank line
// and the summary line.
#define QUARN_UNARY_DOC(name, summary) \
  name "(input : Id, number_format : NumberFormat, meta : NodeMeta, name : Optional[str] = None) -> Id\n\n" summary

// Adjacent string literals join at compile time, so this becomes "add_rsqrt(input : Id, ...) ->
// Id", a blank line, then the summary.
inline constexpr const char* add_rsqrt =
    QUARN_UNARY_DOC("add_rsqrt", "Add a 1/sqrt(x) node to the nnir Graph and return the node's ID");
inline constexpr const char* add_recip =
    QUARN_UNARY_DOC("add_recip", "Add a 1/x node to the nnir Graph and return the node's ID");
inline constexpr const char* add_tanh =
    QUARN_UNARY_DOC("add_tanh", "Add a tanh(x) node to the nnir Graph and return the node's ID");
inline constexpr const char* add_exp =
    QUARN_UNARY_DOC("add_exp", "Add an exp(x) node to the nnir Graph and return the node's ID");
inline constexpr const char* add_exp2 =
    QUARN_UNARY_DOC("add_exp2", "Add an exp2(x) node to the nnir Graph and return the node's ID");
inline constexpr const char* add_silu =
    QUARN_UNARY_DOC("add_silu", "Add a silu(x) node to the nnir Graph and return the node's ID");
inline constexpr const char* add_softplus =
    QUARN_UNARY_DOC("add_softplus", "Add a softplus(x) node to the nnir Graph and return the node's ID");
inline constexpr const char* add_sigmoid =
    QUARN_UNARY_DOC("add_sigmoid", "Add a sigmoid(x) node to the nnir Graph and return the node's ID");

#undef QUARN_UNARY_DOC

// Keeps its own text because approximate adds a fifth parameter after name, with True as its
// default.
inline constexpr const char* add_gelu =
    "add_gelu(input : Id, number_format : NumberFormat, meta : NodeMeta, name : Optional[str] = None, approximate : bool = True) -> Id\n"
    "\n"
    "Add a gelu(x) node to the nnir Graph and return the node's ID\n"
    "\n"
    "Args:\n"
    "    approximate: If True, use the tanh approximation for GeLU. If False, use the exact GeLU formula.";

// Ties choose the left input: with cmp_l = 3 and cmp_r = 3 the test 3 >= 3 holds, so input_l is
// taken.
inline constexpr const char* add_wherecmp =
    "add_wherecmp(cmp_l : Id, cmp_r : Id, input_l : Id, input_r : Id, number_format : NumberFormat, meta : NodeMeta, name : Optional[str] = None) -> Id\n"
    "\n"
    "Add a WhereCmp node to the nnir Graph and return the node's ID\n"
    "\n"
    "WhereCmp node is equivalent to: ``torch.where(cmp_l >= cmp_r, input_l, input_r)`` or\n"
    "``if (cmp_l >= cmp_r) { input_l } else { input_r }``.";

// Either bound may be None, so one side can be left open.
inline constexpr const char* add_clamp =
    "add_clamp(min : Optional[float], max : Optional[float], input : Id, number_format : NumberFormat, meta : NodeMeta, name : Optional[str] = None) -> Id\n"
    "\n"
    "Add a Clamp node to the nnir Graph and return the node's ID";

// With hidden_size 64 and input_size 32, weights_ih is (256, 32), weights_hh is (256, 64) and each
// bias is (256).
#define QUARN_LSTM_SHAPES_DOC                              \
  "``weights_ih``: shape (4 * hidden_size, input_size)\n"  \
  "``weights_hh``: shape (4 * hidden_size, hidden_size)\n" \
  "``bias_ih``: shape (4 * hidden_size)\n"                 \
  "``bias_hh``: shape (4 * hidden_size)\n"
// For hidden_size 64 the rows run 0-63 input, 64-127 forget, 128-191 cell and 192-255 output.
#define QUARN_LSTM_GATES_DOC                                                                                     \
  "The weights and biases should be split over the output dimension into 4 parts: input gate, forget gate, cell " \
  "gate and output gate, in that order.\n"

// The shape and gate macros end in a newline and splice in by literal concatenation; batch_first
// picks (batch, seq, features) over (seq, batch, features) for 3D inputs only.
inline constexpr const char* add_lstm =
    "add_lstm(input: Id, weight_ih: numpy.ndarray, weight_hh: numpy.ndarray, fp8_weights: bool, bias_ih: Optional[numpy.ndarray], bias_hh: Optional[numpy.ndarray], hidden_state_init: Optional[numpy.ndarray], cell_state_init: Optional[numpy.ndarray], reverse: bool, number_format: NumberFormat, meta: NodeMeta, batch_first: bool = False, streaming_transform_required: bool = False, name: Optional[str]) -> Id\n"
    "\n"
    "Add an LSTM node to the nnir graph, and return the node's ID\n"
    "\n" QUARN_LSTM_SHAPES_DOC
    "\n"
    "`reverse` determines whether it is the reverse component of a bidirectional LSTM, to be transformed later.\n"
    "\n"
    "batch_first determines whether the batch dimension comes first. If ``batch_first`` is ``true``, then the input shape should be `(batch, seq, features)`,\n"
    "otherwise it should be ``(seq, batch, features)``. It has no effect if the input is not a 3D tensor.\n"
    "\n" QUARN_LSTM_GATES_DOC
    "This is a non-streaming node, and the :meth:`streaming_transform` must be\n"
    "used before converting a model containing an LSTM node into a :class:`Program`.";

// Same weights and gate layout as add_lstm, but it has no reverse or batch_first, since it handles
// one timestep per step.
inline constexpr const char* add_streaming_lstm =
    "add_streaming_lstm(input: Id, weight_ih: numpy.ndarray, weight_hh: numpy.ndarray, fp8_weights: bool, bias_ih: Optional[numpy.ndarray], bias_hh: Optional[numpy.ndarray], hidden_state_init: Optional[numpy.ndarray], cell_state_init: Optional[numpy.ndarray],number_format: NumberFormat, meta: NodeMeta, name: Optional[str]) -> Id\n"
    "\n"
    "Add a StreamingLSTM node to the nnir graph. This is a stateful node which takes in a single timestep of input and produces a single timestep of output.\n"
    "\n" QUARN_LSTM_SHAPES_DOC
    "\n" QUARN_LSTM_GATES_DOC
    "\n"
    "This is a streaming node, and can be produced by the :meth:`streaming_transform`, but cannot be streaming transformed itself.";

#undef QUARN_LSTM_SHAPES_DOC
#undef QUARN_LSTM_GATES_DOC

// The hidden state comes in as a node Id, not as an initial array.
inline constexpr const char* add_lstm_cell =
    "add_lstm_cell(input: Id, hidden_input: Id, weight_ih: numpy.ndarray, weight_hh: numpy.ndarray, fp8_weights: bool, bias_ih: Optional[numpy.ndarray], bias_hh: Optional[numpy.ndarray], number_format: NumberFormat, meta: NodeMeta, name: Optional[str]) -> Id\n"
    "\n"
    "Add an LSTMCell node to the nnir graph, and return the node's ID.\n"
    "\n"
    "Uses the same weights and bias shapes as regular LSTM.";

// Used as the class docstring in PythonClass<NNIR>::create.
inline constexpr const char* nnir_class =
    "Neural Network Intermediate Representation\n"
    "\n"
    "The representation of neural networks in the Quarn compiler. It can be built from a PyTorch\n"
    "model using :func:`quarn_torch.fx.nnir.to_nnir`, or from an ONNX model.";

}  // namespace quarn_compiler::nnir::docs
