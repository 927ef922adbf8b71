// LSTM: one NNIR Lstm layer per direction, gates regrouped from ONNX order
// (i, o, f, c) to the NNIR's (i, f, c, o), then the num_directions axis.
#include <fmt/format.h>

#include "quarn_onnx/translate.h"

namespace quarn_onnx {

// Slices the first axis into four blocks of hidden rows and concatenates them in the order 0, 2,
// 3, 1. With hidden = 2, source rows 0..7 come out as rows 0, 1, 4, 5, 6, 7, 2, 3. Trailing axes
// are carried along, so the same call regroups W, R and a 1D bias piece.
base::Result<core::Array> rearrange_lstm_weights(const core::Array& a, std::size_t hidden) {
  // This refuses a 0D array or a first axis of any other length. It is also how a W gate axis that
  // is not a multiple of 4 is caught.
  if (a.ndim() == 0 || a.len(0) != 4 * hidden)
    return base::error("Expected tensor to have output axis size 4 * hidden_size");
  std::vector<core::Array> blocks;
  for (std::size_t k : {0, 2, 3, 1}) blocks.push_back(a.slice_axis(0, k * hidden, (k + 1) * hidden));
  return core::Array::concat(0, blocks);
}

// Drops the size-1 direction axis of each input with index_axis(0, 0), so callers pass one
// direction's part. h comes from W's gate axis: a length of 10 gives h = 2, and the regrouping
// then refuses it because 4 * 2 is not 10.
base::Result<Onnx::LstmWeights> Onnx::process_lstm_weights(const core::Array& w, const core::Array& r,
                                                           const std::optional<core::Array>& b) {
  // Without this, h would be 0 and every regrouping would accept an empty axis.
  if (w.len(1) == 0) return base::error("LSTM input W must not have an empty gate axis");
  const std::size_t h = w.len(1) / 4;
  LstmWeights out;
  out.weights_ih = QTRY(rearrange_lstm_weights(w.index_axis(0, 0), h));
  out.weights_hh = QTRY(rearrange_lstm_weights(r.index_axis(0, 0), h));
  if (b) {
    // Wb then Rb, each 4·h long; a last piece may be short and is refused
    // by the regrouping.
    const core::Array row = b->index_axis(0, 0);
    const std::size_t piece = 4 * h;
    std::vector<core::Array> pieces;
    // Cuts the bias row into 4·h pieces. With h = 3, a row of 24 gives [0, 12) and [12, 24). A row
    // of 36 gives three pieces and an empty row gives none, and the count check below refuses
    // both.
    for (std::size_t begin = 0; begin < row.len(0); begin += piece)
      pieces.push_back(QTRY(rearrange_lstm_weights(row.slice_axis(0, begin, std::min(begin + piece, row.len(0))), h)));
    if (pieces.size() != 2)
      return base::errorf("LSTM input B must hold two bias vectors of 4 * {} entries, but holds {} entries", h,
                          row.len(0));
    // The first piece is W's bias and the second is R's, each already regrouped.
    out.bias_ih = std::move(pieces[0]);
    out.bias_hh = std::move(pieces[1]);
  }
  return out;
}

namespace {

// The kinds of node an optional LSTM input may be.
bool initializer_or_empty(const OnnxMLNode& n) { return n.is<onnx_node::Initializer>() || n.is<onnx_node::Empty>(); }

// Reads input i as floats and checks its rank. The initializer pointer is dereferenced unchecked,
// so callers test it for nullptr first, as translate_lstm does for W, R and B.
base::Result<core::Array> float_input(const Translation& t, std::size_t i, std::size_t ndim, const char* what) {
  core::Array a = QTRY(onnx_proto::tensor::f32_array(t.initializer(i)->tensor));
  if (a.ndim() != ndim)
    return base::errorf("LSTM input {} must be a {}D tensor, but found shape {}", what, ndim,
                        nd::shape_text(a.shape()));
  return a;
}

// One direction's slice of an initial state, [batch, hidden].
base::Result<std::optional<core::Array>> initial_state(const std::optional<core::Array>& state, std::size_t direction,
                                                       const char* what) {
  if (!state) return std::nullopt;
  // This guards index_axis below: in bidirectional mode, initial_h of shape [1, batch, hidden] is
  // refused for direction 1. The remaining axes are not checked here.
  if (state->ndim() == 0 || state->len(0) <= direction)
    return base::errorf("LSTM input {} must have an entry for each direction on its first axis, but has shape {}", what,
                        nd::shape_text(state->shape()));
  return state->index_axis(0, direction);
}

}  // namespace

// Checks attributes and optional inputs, reads W, R and B, and cross-checks their shapes against X
// and hidden_size. It then adds one Lstm layer per direction over the same X. Each result gets a
// size-1 axis at position 1; for bidirectional, the two are concatenated along it, forward first.
Translated translate_lstm(const Translation& t) {
  // X, W and R are mandatory. Inputs 3 to 7 (B, sequence_lens, initial_h, initial_c, P) are
  // optional, and each is checked against num_inputs before use.
  QTRY(t.require_inputs(3));
  const std::size_t n = t.num_inputs();
  const Id x = QTRY(t.resolve(0));
  AttributeList attrs = t.attributes();

  const std::string direction = QTRY(or_default(attrs.get_s("direction"), std::string("forward")));
  // Only the exact list [Sigmoid, Tanh, Tanh] passes, compared case-sensitively. A six-entry list
  // for bidirectional is refused too, even if it repeats these three.
  const std::vector<std::string> supported = {"Sigmoid", "Tanh", "Tanh"};
  const std::vector<std::string> activations = QTRY(or_default(attrs.get_strings("activations"), supported));
  if (activations != supported) {
    std::vector<std::string> quoted;
    for (const std::string& a : activations) quoted.push_back(fmt::format("\"{}\"", a));
    return base::errorf("Only LSTM activations [Sigmoid, Tanh, Tanh] are supported, but found [{}]",
                        fmt::join(quoted, ", "));
  }
  // The values are ignored; reading them makes a malformed attribute fail the translation.
  QTRY(attrs.get_floats("activation_alpha"));
  QTRY(attrs.get_floats("activation_beta"));
  const std::optional<std::int64_t> hidden_size = QTRY(attrs.get_i("hidden_size"));
  if (!hidden_size) return base::error("LSTM hidden_size attribute must be present");
  // Any clip value that is present is refused, whatever its size.
  if (QTRY(attrs.get_f("clip"))) return base::error("LSTM clip attribute is not supported");
  // input_forget passes when absent or 0; only 1 is refused.
  if (QTRY(attrs.get_i("input_forget")) == 1) return base::error("LSTM input_forget attribute is not supported");

  // Peepholes pass only if they add nothing: an Empty node or an initializer of zeros. A
  // non-initializer leaves zero false. A tensor with no elements also passes, since all_of over
  // none is true.
  if (n >= 8 && !t.input_node(7).is<onnx_node::Empty>()) {
    bool zero = false;
    if (const onnx_node::Initializer* p = t.initializer(7)) {
      const core::Array peepholes = QTRY(onnx_proto::tensor::f32_array(p->tensor));
      zero = std::ranges::all_of(peepholes.data(), [](float v) { return v == 0.0f; });
    }
    if (!zero) return base::error("LSTM input P must be an initializer of all zeroes, or Empty");
  }
  if (n >= 6 && !initializer_or_empty(t.input_node(5)))
    return base::error("LSTM input initial_h must be an initializer or Empty");
  if (n >= 7 && !initializer_or_empty(t.input_node(6)))
    return base::error("LSTM input initial_c must be an initializer or Empty");

  const Shape x_shape = t.dim(x);
  if (x_shape.size() != 3) return base::errorf("LSTM input X must have 3 dimensions, but found {}", x_shape.size());
  const std::size_t seq_length = x_shape[0], batch_size = x_shape[1], input_size = x_shape[2];

  // Every entry must equal seq_length. With seq_length 5 and batch 2, [5, 5] passes and [5, 3] is
  // refused. A negative entry fails before the cast to size_t.
  if (n >= 5 && !t.input_node(4).is<onnx_node::Empty>()) {
    const onnx_node::Initializer* lens = t.initializer(4);
    if (lens == nullptr) return base::error("LSTM input sequence_lens must be an initializer or Empty");
    const nd::Array<std::int32_t> values = QTRY(onnx_proto::tensor::i32_array(lens->tensor));
    if (values.ndim() != 1)
      return base::errorf("LSTM input sequence_lens must be a 1D tensor, but found shape {}",
                          nd::shape_text(values.shape()));
    if (values.len(0) != batch_size)
      return base::error("LSTM input sequence_lens must have the same length as the batch size");
    if (!std::ranges::all_of(values.data(), [&](std::int32_t v) { return v >= 0 && std::size_t(v) == seq_length; }))
      return base::errorf("LSTM input sequence_lens must be an initializer of all seq_length ({}) but found [{}]",
                          seq_length, fmt::join(values.data(), ", "));
  }

  if (t.initializer(1) == nullptr) return base::error("LSTM input W must be an initializer");
  const core::Array w = QTRY(float_input(t, 1, 3, "W"));
  if (t.initializer(2) == nullptr) return base::error("LSTM input R must be an initializer");
  const core::Array r = QTRY(float_input(t, 2, 3, "R"));
  std::optional<core::Array> b;
  if (n >= 4 && !t.input_node(3).is<onnx_node::Empty>()) {
    if (t.initializer(3) == nullptr) return base::error("LSTM input B must be an initializer or Empty");
    b = QTRY(float_input(t, 3, 2, "B"));
  }
  std::optional<core::Array> initial_h, initial_c;
  // An Empty node has no initializer, so the state stays nullopt.
  if (n >= 6 && t.initializer(5)) initial_h = QTRY(onnx_proto::tensor::f32_array(t.initializer(5)->tensor));
  if (n >= 7 && t.initializer(6)) initial_c = QTRY(onnx_proto::tensor::f32_array(t.initializer(6)->tensor));

  if (w.len(2) != input_size) return base::error("LSTM W input_size must be the same as the input tensor input_size");
  if (r.len(0) != w.len(0))
    return base::errorf("LSTM R num_directions ({}) must be the same as W num_directions ({})", r.len(0), w.len(0));
  // A negative hidden_size is refused before the unsigned cast, which would otherwise turn it into
  // a huge value.
  if (*hidden_size < 0 || r.len(2) != static_cast<std::uint64_t>(*hidden_size))
    return base::error("LSTM R hidden_size must be the same as hidden_size attribute");
  if (b && b->len(0) != w.len(0))
    return base::errorf("LSTM B num_directions ({}) must be the same as W num_directions ({})", b->len(0), w.len(0));
  // The product is formed in 128 bits, so 8 * hidden_size cannot overflow even near the int64
  // limit.
  if (b && static_cast<__int128>(b->len(1)) != 8 * static_cast<__int128>(*hidden_size))
    return base::errorf("LSTM B hidden_size must be 8 * hidden_size ({}) but found {}",
                        wide_text(8 * static_cast<__int128>(*hidden_size)), b->len(1));

  std::size_t directions = 0;
  if (direction == "forward" || direction == "reverse") {
    if (w.len(0) != 1) return base::error("W tensor must have num_directions=1 for forward/reverse directions");
    directions = 1;
  } else if (direction == "bidirectional") {
    if (w.len(0) != 2) return base::error("W tensor must have num_directions=2 for bidirectional");
    directions = 2;
  } else {
    return base::errorf("unsupported Lstm direction: {}", direction);
  }

  // With one direction, the array already has a size-1 first axis. With two, slice_axis keeps that
  // axis at size 1, so process_lstm_weights can drop it.
  auto part = [&](const core::Array& a, std::size_t d) { return directions == 1 ? a : a.slice_axis(0, d, d + 1); };
  auto weights_of = [&](std::size_t d) -> base::Result<Onnx::LstmWeights> {
    std::optional<core::Array> b_part;
    if (b) b_part = part(*b, d);
    return Onnx::process_lstm_weights(part(w, d), part(r, d), b_part);
  };
  // Weights become shared arrays of type kWeightBf16. With batch_first false, the layer reads X
  // sequence first, matching the [seq, batch, input] check above.
  auto add_lstm = [&](Onnx::LstmWeights weights, bool reverse, std::optional<core::Array> hidden_init,
                      std::optional<core::Array> cell_init) -> base::Result<Id> {
    return t.add(layers::Lstm{core::SharedArray(std::move(weights.weights_ih)),
                              core::SharedArray(std::move(weights.weights_hh)), kWeightBf16, std::move(weights.bias_ih),
                              std::move(weights.bias_hh), reverse,
                              /*batch_first=*/false, /*streaming_transform_required=*/false, x, std::move(hidden_init),
                              std::move(cell_init)});
  };

  if (directions == 1) {
    Onnx::LstmWeights weights = QTRY(weights_of(0));
    std::optional<core::Array> h0 = QTRY(initial_state(initial_h, 0, "initial_h"));
    std::optional<core::Array> c0 = QTRY(initial_state(initial_c, 0, "initial_c"));
    const Id lstm = QTRY(add_lstm(std::move(weights), direction == "reverse", std::move(h0), std::move(c0)));
    return QTRY(t.add(layers::Unsqueeze{lstm, 1, kBf16}));
  }
  // Both directions' states are sliced before any layer is added, so a state lacking a second
  // entry is refused before the forward layer exists.
  std::optional<core::Array> h0 = QTRY(initial_state(initial_h, 0, "initial_h"));
  std::optional<core::Array> h1 = QTRY(initial_state(initial_h, 1, "initial_h"));
  std::optional<core::Array> c0 = QTRY(initial_state(initial_c, 0, "initial_c"));
  std::optional<core::Array> c1 = QTRY(initial_state(initial_c, 1, "initial_c"));
  const Id forward = QTRY(add_lstm(QTRY(weights_of(0)), false, std::move(h0), std::move(c0)));
  const Id backward = QTRY(add_lstm(QTRY(weights_of(1)), true, std::move(h1), std::move(c1)));
  const Id forward_axis = QTRY(t.add(layers::Unsqueeze{forward, 1, kBf16}));
  const Id backward_axis = QTRY(t.add(layers::Unsqueeze{backward, 1, kBf16}));
  // Concatenating along the inserted axis gives num_directions = 2, with forward at index 0 and
  // backward at index 1.
  return QTRY(t.add(layers::Concat{{forward_axis, backward_axis}, 1, kBf16}));
}

}  // namespace quarn_onnx
