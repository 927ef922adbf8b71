/*
 * Turns a layer into one line of text and answers questions about it that depend on its kind: its
 * input ids, its kind name, its weight precision and its activation precision. Each query is a
 * std::visit over the layer's variant. The visitor is either a set of overloads, one per kind, or
 * a generic lambda that uses requires-expressions to branch on which fields a kind has. display
 * joins kind_name with body_text, which builds the text from small helpers that render ids,
 * shapes, optionals as "None" or "Some(...)", and one-element arrays. input_ids reuses
 * input_ids_mut, so both views list the same ids in the same order.
 */
#include "quarn2_compiler_core/nnir/model/layer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/float_fmt.h"
#include "base/overloaded.h"
#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir {

namespace {

// The span aliases the field itself rather than a copy, so writing through input_ids_mut changes
// the layer's own input. The span is valid only while that layer is alive and unmoved.
std::span<Id> one(Id& id) { return {&id, 1}; }

// Kinds whose single input is the field `input`.
template <class K>
concept SingleInput = requires(K k) {
  { k.input } -> std::same_as<Id&>;
};

// ---- Value forms of the layer text ----

std::string id_list(std::span<const Id> ids) {
  std::string out;
  for (Id id : ids) {
    // The separator goes before every id except the first, so {a, b, c} gives "a, b, c" and an
    // empty span gives an empty string.
    if (!out.empty()) out += ", ";
    out += id.display();
  }
  return out;
}

// Only the dimensions of the shared buffer are printed, never its values; a 16×8 weight gives
// "(16, 8)".
std::string weight_shape(const SharedArray& w) { return fmt::format("({})", fmt::join(w.shape(), ", ")); }

std::string bias_len(const std::optional<Array>& bias) {
  // Prints the number of bias elements, not their values: a 16-element bias gives "16", and no
  // bias gives "None".
  return bias ? std::to_string(bias->size()) : std::string("None");
}

// An absent value prints as "None"; a present one uses the same plain float text as the other
// numeric fields.
std::string optional_float(std::optional<float> v) { return v ? base::float_plain_text(*v) : std::string("None"); }

std::string shape_list(const Shape& s) { return nd::shape_text(s); }

// The debug text of a dynamic shape; unlike the shape list it is used only
// where a field is written in its debug form.
std::string shape_debug(const Shape& s) { return base::dbg(s); }

// Used for the optional LayerNorm and RMSNorm arrays: only the shape is shown, wrapped in
// "Some(...)", and the values are never printed.
std::string optional_shape(const std::optional<Array>& a) {
  return a ? fmt::format("Some({})", shape_debug(a->shape())) : std::string("None");
}

std::string optional_cell_state_tag(const std::optional<CellStateTag>& tag) {
  return tag ? tag->display() : std::string("None");
}

// The one value of a one-element array inside one bracket pair per axis.
std::string array_value(const Array& a) {
  // Only element 0 is read, so the caller must already have checked that the array holds exactly
  // one element (the Constant branch checks size() == 1).
  std::string out = base::float_plain_text(a.data()[0]);
  // Adds one bracket pair per axis, so a 1×1 array holding v prints as "[[v]]" and a zero-axis
  // array prints as bare "v".
  for (std::size_t i = 0; i < a.ndim(); ++i) out = "[" + out + "]";
  return out;
}

// Lstm, StreamingLstm and LstmCell share these five field names, so one template gives them a
// common text prefix.
template <class L>
std::string lstm_weights_text(const L& l) {
  return fmt::format("weights_ih: {}, weights_hh: {}, weight_precision: {}, bias_ih: {}, bias_hh: {}",
                     weight_shape(l.weights_ih), weight_shape(l.weights_hh), l.weight_precision, bias_len(l.bias_ih),
                     bias_len(l.bias_hh));
}

// Conv1d and StreamingConv1d have identical fields. NonStreamingConv1d also has a stride, so it
// keeps its own formatter.
template <class C>
std::string conv1d_text(const C& l) {
  return fmt::format("weight: {}, weight_precision: {}, bias: {}, dilation: {}, groups: {}, input: {}",
                     weight_shape(l.weight), l.weight_precision, bias_len(l.bias), l.dilation, l.groups, l.input);
}

std::string body_text(const Layer& layer) {
  using namespace layers;
  // std::visit needs a callable for each of the 37 kinds, and every lambda must return
  // std::string. Adding a kind without a branch here therefore fails to compile instead of
  // printing nothing.
  return std::visit(
      base::Overloaded{
          [](const Input& l) {
            return fmt::format("model_input_index: {}, activation_precision: {}", l.model_input_index,
                               l.activation_precision);
          },
          [](const Output& l) {
            return fmt::format("model_output_index: {}, concat_dim: {}, inputs: [{}], activation_precision: {}",
                               l.model_output_index, l.concat_dim, id_list(l.inputs), l.activation_precision);
          },
          [](const Constant& l) {
            // A single-element constant prints as its value (e.g. "val: [v]" for shape (1)).
            // Larger ones print only their stored shape and the shape they broadcast to.
            if (l.data.size() == 1) return fmt::format("val: {}", array_value(l.data));
            return fmt::format("data: {}, expanded to: {}", shape_list(l.data.shape()), shape_list(l.expanded_dim));
          },
          [](const Linear& l) {
            return fmt::format("weight: {}, weight_precision: {}, bias: {}, input: {}", weight_shape(l.weight),
                               l.weight_precision, bias_len(l.bias), l.input);
          },
          [](const DynamicLinear& l) {
            // left_ids drops the last id, which rhs returns, so inputs {a, b, c} print as "[a, b]"
            // with rhs input c. Both accessors fail through base::check on an empty list.
            return fmt::format("weight {}: [{}], rhs input: {}, bias: {}", l.load_weight_rows ? "Rows" : "Cols",
                               id_list(l.inputs.left_ids()), l.inputs.rhs(), optional_float(l.bias));
          },
          [](const MatMul& l) {
            return fmt::format("{}, {}, weight_precision: {}", l.inputs[0], l.inputs[1], l.weight_precision);
          },
          [](const MxV& l) {
            std::string impl =
                l.mxv_impl ? fmt::format("Some({})", normalise_matmul::name(*l.mxv_impl)) : std::string("None");
            return fmt::format("m input: {}, v input: {}, impl: {}, weight_precision: {}", l.inputs[0], l.inputs[1],
                               impl, l.weight_precision);
          },
          [](const NonStreamingConv1d& l) {
            return fmt::format(
                "weight: {}, weight_precision: {}, bias: {}, dilation: {}, groups: {}, stride: {}, input: {}",
                weight_shape(l.weight), l.weight_precision, bias_len(l.bias), l.dilation, l.groups, l.stride, l.input);
          },
          [](const MaxPool1d& l) {
            return fmt::format("kernel_size: {}, stride: {}, dilation: {}, activation_precision: {}, input: {}",
                               l.kernel_size, l.stride, l.dilation, l.activation_precision, l.input);
          },
          [](const Conv1d& l) { return conv1d_text(l); },
          [](const StreamingConv1d& l) { return conv1d_text(l); },
          [](const UnweavedConv1d& l) {
            return fmt::format("weight: {}, weight_precision: {}, bias: {}, groups: {}, inputs: [{}]",
                               weight_shape(l.weight), l.weight_precision, bias_len(l.bias), l.groups,
                               id_list(l.inputs));
          },
          [](const SeqBuffer& l) {
            return fmt::format("size: {}, input: {}, activation_precision: {}", l.size, l.input,
                               l.activation_precision);
          },
          [](const SeqIndex& l) {
            return fmt::format("index: {}, input: {}, activation_precision: {}", l.index, l.input,
                               l.activation_precision);
          },
          [](const LayerNorm& l) {
            return fmt::format("normalized_shape: {}, weight: {}, bias: {}, epsilon: {}, input: {}",
                               shape_debug(l.normalized_shape), optional_shape(l.weight), optional_shape(l.bias),
                               base::float_debug_text(l.epsilon), l.input);
          },
          [](const RMSNorm& l) {
            return fmt::format("normalized_shape: {}, weight: {}, epsilon: {}, input: {}",
                               shape_debug(l.normalized_shape), optional_shape(l.weight),
                               base::float_debug_text(l.epsilon), l.input);
          },
          [](const Pointwise& l) {
            // A one-operand operation stores its single input twice, so its text shows the same id
            // in both positions.
            return fmt::format("op: {}, inputs: ({}, {})", l.op.debug(), l.inputs[0], l.inputs[1]);
          },
          [](const WhereCmp& l) {
            // Four ids in storage order: the two compared values, then the two that are selected
            // between.
            return fmt::format("op: {}, cmp: ({}, {}), select: ({}, {})", l.op.debug(), l.inputs[0], l.inputs[1],
                               l.inputs[2], l.inputs[3]);
          },
          [](const ReduceSum& l) { return fmt::format("input: {}, dim: {}, keepdim: {}", l.input, l.dim, l.keepdim); },
          [](const WeightedSum& l) {
            return fmt::format("inputs: [{}], weights : {}, bias: {}", id_list(l.inputs),
                               base::float_list_text(l.weights.data()), optional_float(l.bias));
          },
          [](const Concat& l) {
            return fmt::format("dim: {}, inputs: [{}], activation_precision: {}", l.dimension, id_list(l.inputs),
                               l.activation_precision);
          },
          [](const Clamp& l) {
            return fmt::format("min: {}, max: {}, input: {}, activation_precision: {}", optional_float(l.min),
                               optional_float(l.max), l.input, l.activation_precision);
          },
          [](const Slice& l) {
            return fmt::format("slice: {}, axis: {}, input: {}, activation_precision: {}", l.slice.display(), l.axis,
                               l.input, l.activation_precision);
          },
          [](const DropTimesteps& l) {
            return fmt::format("num: {}, axis: {}, input: {}, activation_precision: {}", l.num_timesteps, l.axis,
                               l.input, l.activation_precision);
          },
          [](const Transpose& l) {
            return fmt::format("input: {}, dims: ({}, {}), activation_precision: {}", l.input, l.dim_0, l.dim_1,
                               l.activation_precision);
          },
          [](const Lstm& l) {
            return fmt::format("{}, input: {}, reverse: {}, batch_first: {}, streaming_transform_required: {}",
                               lstm_weights_text(l), l.input, l.reverse, l.batch_first, l.streaming_transform_required);
          },
          [](const StreamingLstm& l) {
            return fmt::format("{}, input: {}, cell_state_tag: {}", lstm_weights_text(l), l.input,
                               optional_cell_state_tag(l.cell_state_tag));
          },
          [](const LstmCell& l) {
            // These two ids are written through Id::debug rather than the fmt formatting that the
            // other kinds use for their input ids.
            return fmt::format("{}, inputs: [{}, {}], cell_state_tag: {}, reset_cell_state: {}", lstm_weights_text(l),
                               l.inputs[0].debug(), l.inputs[1].debug(), optional_cell_state_tag(l.cell_state_tag),
                               l.reset_cell_state);
          },
          [](const Squeeze& l) {
            // The optional dimension prints as "Some(d)", or as "None" when the squeezed axis is
            // left unspecified.
            std::string dim = l.dim ? fmt::format("Some({})", *l.dim) : std::string("None");
            return fmt::format("dim: {}, input: {}, activation_precision: {}", dim, l.input, l.activation_precision);
          },
          [](const Unsqueeze& l) {
            return fmt::format("dim: {}, input: {}, activation_precision: {}", l.dim, l.input, l.activation_precision);
          },
          [](const Broadcast& l) {
            return fmt::format("input: {}, shape: {}, activation_precision: {}", l.input, shape_list(l.shape),
                               l.activation_precision);
          },
          [](const Reshape& l) {
            return fmt::format("input: {}, shape: {}, activation_precision: {}", l.input, shape_list(l.shape),
                               l.activation_precision);
          },
          [](const BatchNorm& l) {
            // The printed number is the element count of mean alone. Variance, gamma and beta are
            // not inspected.
            return fmt::format("mean/var/gamma/beta shape: {}, epsilon: {}, input: {}", l.mean.size(),
                               base::float_plain_text(l.epsilon), l.input);
          },
          [](const Scan& l) {
            // Each initial state contributes only its shape, joined with commas the same way
            // id_list joins ids.
            std::string states;
            for (const Array& s : l.initial_states) {
              if (!states.empty()) states += ", ";
              states += shape_list(s.shape());
            }
            // body->display() prints the nested network, so a Scan inside a body recurses once
            // more for each level of nesting.
            return fmt::format("body: {}, inputs: [{}], initial_states: [{}], input_axes: [{}], output_axes: [{}]",
                               l.body->display(), id_list(l.inputs), states, fmt::join(l.input_axes, ", "),
                               fmt::join(l.output_axes, ", "));
          },
          [](const ScanIndex& l) { return fmt::format("input: {}, index: {}", l.input, l.index); },
          [](const TimestepInput& l) {
            return fmt::format("timestep_tag: {}, initial_state: {}, activation_precision: {}", l.timestep_tag,
                               shape_list(l.initial_state.shape()), l.activation_precision);
          },
          [](const TimestepOutput& l) {
            return fmt::format("timestep_tag: {}, input: {}, activation_precision: {}", l.timestep_tag, l.input,
                               l.activation_precision);
          },
      },
      layer.variant());
}

}  // namespace

// The doubled braces are fmt's escape for literal braces, giving e.g. "Slice { begin: 2, end: 5
// }".
std::string SliceIndex::display() const {
  return std::visit(base::Overloaded{
                        [](const Index& i) { return fmt::format("Index {{ ix: {} }}", i.ix); },
                        [](const Slice& s) { return fmt::format("Slice {{ begin: {}, end: {} }}", s.begin, s.end); },
                    },
                    value);
}

std::span<Id> Layer::input_ids_mut() {
  using namespace layers;
  // The named overloads cover every kind whose inputs are an array or vector, plus the three kinds
  // with no inputs. The constrained generic lambda handles the remaining kinds, each of which has
  // an Id field named input. A kind matching neither fails to compile. Spans over vectors become
  // invalid if the vector is resized.
  return std::visit(base::Overloaded{
                        [](Input&) { return std::span<Id>(); },
                        [](Constant&) { return std::span<Id>(); },
                        [](TimestepInput&) { return std::span<Id>(); },
                        [](Output& l) { return std::span<Id>(l.inputs); },
                        [](UnweavedConv1d& l) { return std::span<Id>(l.inputs); },
                        [](WeightedSum& l) { return std::span<Id>(l.inputs); },
                        [](Concat& l) { return std::span<Id>(l.inputs); },
                        [](Scan& l) { return std::span<Id>(l.inputs); },
                        [](DynamicLinear& l) { return std::span<Id>(l.inputs.ids); },
                        [](MatMul& l) { return std::span<Id>(l.inputs); },
                        [](MxV& l) { return std::span<Id>(l.inputs); },
                        [](Pointwise& l) { return std::span<Id>(l.inputs); },
                        [](LstmCell& l) { return std::span<Id>(l.inputs); },
                        [](WhereCmp& l) { return std::span<Id>(l.inputs); },
                        []<SingleInput K>(K& l) { return one(l.input); },
                    },
                    variant());
}

// Defaulted here rather than in the class body, so that the copy, move and destroy code for all 37
// kinds is compiled only in this file.
Layer::Layer(const Layer&) = default;
Layer::Layer(Layer&&) noexcept = default;
Layer& Layer::operator=(const Layer&) = default;
Layer& Layer::operator=(Layer&&) noexcept = default;
Layer::~Layer() = default;

std::span<const Id> Layer::input_ids() const {
  // The writable view does not change anything by itself.
  return const_cast<Layer*>(this)->input_ids_mut();
}

std::string_view Layer::kind_name() const {
  // The names must follow the order of the LayerVariant alternatives, because they are looked up
  // by variant index. A new kind needs its name at the same position, and the array size must
  // match the static_assert in the header.
  static constexpr std::array<std::string_view, 37> kNames = {
      "Input",
      "Output",
      "Constant",
      "Linear",
      "DynamicLinear",
      "MatMul",
      "MxV",
      "NonStreamingConv1d",
      "MaxPool1d",
      "Conv1d",
      "StreamingConv1d",
      "UnweavedConv1d",
      "SeqBuffer",
      "SeqIndex",
      "LayerNorm",
      "RMSNorm",
      "Pointwise",
      "WhereCmp",
      "ReduceSum",
      "WeightedSum",
      "Concat",
      "Clamp",
      "Slice",
      "DropTimesteps",
      "Transpose",
      "Lstm",
      "StreamingLstm",
      "LstmCell",
      "Squeeze",
      "Unsqueeze",
      "Broadcast",
      "Reshape",
      "BatchNorm",
      "Scan",
      "ScanIndex",
      "TimestepInput",
      "TimestepOutput",
  };
  // index() is the active alternative's position; a Linear, alternative 3, gives "Linear".
  return kNames[index()];
}

std::optional<WeightPrecision> Layer::weight_precision() const {
  return std::visit(
      []<class K>(const K& l) -> std::optional<WeightPrecision> {
        if constexpr (requires { l.weight_precision; })
          return l.weight_precision;
        else
          return std::nullopt;
      },
      variant());
}

ActivationPrecision Layer::activation_precision() const {
  return std::visit(
      []<class K>(const K& l) -> ActivationPrecision {
        // The checks run in this order: a kind's own field wins; otherwise Pointwise and WhereCmp
        // ask their operation, which may carry none; Constant is F32. Every other kind, e.g.
        // ReduceSum or Scan, is Bf16.
        if constexpr (requires { l.activation_precision; })
          return l.activation_precision;
        else if constexpr (requires { l.op; })
          return l.op.activation_precision().value_or(ActivationPrecision::Bf16);
        else if constexpr (std::is_same_v<K, layers::Constant>)
          return ActivationPrecision::F32;
        else
          return ActivationPrecision::Bf16;
      },
      variant());
}

// The result is the kind name followed by the body in parentheses, e.g. "ReduceSum(input: …, dim:
// 1, keepdim: false)".
std::string Layer::display() const { return fmt::format("{}({})", kind_name(), body_text(*this)); }

}  // namespace quarn2_compiler_core::nnir
