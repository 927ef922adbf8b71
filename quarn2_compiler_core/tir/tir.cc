/*
 * Renders TIR layers, nodes and whole TIRs as text and answers per-kind questions about a layer.
 * The anonymous-namespace helpers turn field values into text (id lists, matrix shapes, float
 * vectors, optionals), and fields() visits the layer variant to join them as "name: value" pairs,
 * which Layer::display prefixes with kind_name(). input_ids_mut exposes each kind's input ids as a
 * span over the layer's own storage, and input_ids reuses it. The node and TIR templates are
 * defined here and instantiated for NoDim and Dim2 only.
 */
#include "quarn2_compiler_core/tir/tir.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/float_fmt.h"
#include "base/overloaded.h"

namespace quarn2_compiler_core::tir {

namespace {

// Kinds whose single input is the field `input`.
template <class K>
concept SingleInput = requires(K k) {
  { k.input } -> std::same_as<Id&>;
};

// ---- Value forms of the layer text ----

std::string id_list(std::span<const Id> ids) {
  // A separator goes in only once something follows the opening bracket, so an empty span gives
  // "[]" and two ids give "[a, b]" with each id's display text.
  std::string out = "[";
  for (Id id : ids) {
    if (out.size() > 1) out += ", ";
    out += id.display();
  }
  return out + "]";
}

// fmt::join renders a 16 × 8 matrix as "(16, 8)"; matrices are shown by shape only, never by
// value.
std::string matrix_shape(const SharedMatrix& m) { return fmt::format("({})", fmt::join(m.shape(), ", ")); }

std::string vector_text(const Array& a) { return base::float_list_text(a.data()); }

std::string optional_vector(const std::optional<Array>& a) {
  return a ? fmt::format("Some({})", vector_text(*a)) : std::string("None");
}

std::string optional_float(std::optional<float> v) {
  return v ? fmt::format("Some({})", base::float_debug_text(*v)) : std::string("None");
}

// Conv1d taps are listed by shape, e.g. two 4 × 2 taps give "[(4, 2), (4, 2)]".
std::string matrix_list(const std::vector<SharedMatrix>& ms) {
  std::string out = "[";
  for (const SharedMatrix& m : ms) {
    if (out.size() > 1) out += ", ";
    out += matrix_shape(m);
  }
  return out + "]";
}

// Buffered vectors are printed with their values, one per entry in the deque's order.
std::string state_text(const std::deque<Array>& state) {
  std::string out = "[";
  for (const Array& a : state) {
    if (out.size() > 1) out += ", ";
    out += vector_text(a);
  }
  return out + "]";
}

// Field lists "a: .., b: .." in declaration order.
std::string fields(const Layer& layer) {
  using namespace layers;
  // Each layer kind needs its own lambda: std::visit does not compile when some alternative of
  // LayerVariant has no matching overload, so a new kind must also be handled here.
  return std::visit(
      base::Overloaded{
          [](const Input& l) {
            return fmt::format("dim: {}, model_input_index: {}, activation_precision: {}", l.dim, l.model_input_index,
                               l.activation_precision);
          },
          [](const Output& l) {
            return fmt::format("model_output_index: {}, inputs: {}, activation_precision: {}", l.model_output_index,
                               id_list(l.inputs), l.activation_precision);
          },
          [](const Zeros& l) { return fmt::format("dim: {}", l.dim); },
          [](const Constant& l) { return fmt::format("data: {}", vector_text(l.data)); },
          [](const Linear& l) {
            return fmt::format("weight: {}, weight_precision: {}, bias: {}, input: {}", matrix_shape(l.weight),
                               l.weight_precision, optional_vector(l.bias), l.input);
          },
          [](const DynamicLinear& l) {
            // The ids go through DynamicLinearInputs::debug, so they appear wrapped as
            // DynamicLinearInputs([...]) rather than as a bare list.
            return fmt::format("inputs: {}, load_weight_rows: {}, bias: {}", l.inputs.debug(), l.load_weight_rows,
                               optional_float(l.bias));
          },
          [](const Conv1d& l) {
            return fmt::format("weights: {}, weight_precision: {}, bias: {}, inputs: {}, groups: {}",
                               matrix_list(l.weights), l.weight_precision, optional_vector(l.bias), id_list(l.inputs),
                               l.groups);
          },
          [](const LayerNorm& l) {
            return fmt::format("epsilon: {}, input: {}", base::float_debug_text(l.epsilon), l.input);
          },
          [](const RMSNorm& l) {
            return fmt::format("epsilon: {}, input: {}", base::float_debug_text(l.epsilon), l.input);
          },
          [](const Pointwise& l) { return fmt::format("op: {}, inputs: {}", l.op.debug(), id_list(l.inputs)); },
          [](const WhereCmp& l) { return fmt::format("op: {}, inputs: {}", l.op.debug(), id_list(l.inputs)); },
          [](const WeightedSum& l) {
            return fmt::format("weights: {}, bias: {}, inputs: {}", vector_text(l.weights), optional_float(l.bias),
                               id_list(l.inputs));
          },
          [](const Concat& l) {
            return fmt::format("inputs: {}, activation_precision: {}", id_list(l.inputs), l.activation_precision);
          },
          [](const SeqBuffer& l) {
            return fmt::format("buffer_size: {}, state: {}, initial_value: {}, input: {}, activation_precision: {}",
                               l.buffer_size, state_text(l.state), optional_vector(l.initial_value), l.input,
                               l.activation_precision);
          },
          [](const Clamp& l) {
            return fmt::format("min: {}, max: {}, input: {}, activation_precision: {}", optional_float(l.min),
                               optional_float(l.max), l.input, l.activation_precision);
          },
          [](const Slice& l) {
            return fmt::format("input: {}, start: {}, end: {}, activation_precision: {}", l.input, l.start, l.end,
                               l.activation_precision);
          },
          [](const SeqIndex& l) {
            return fmt::format("input: {}, offset: {}, activation_precision: {}", l.input, l.offset,
                               l.activation_precision);
          },
          [](const Lstm& l) {
            return fmt::format(
                "input: {}, weight_precision: {}, weights_ih: {}, bias_ih: {}, weights_hh: {}, bias_hh: {}, "
                "hidden_state: {}, cell_state_tag: {}, hidden_state_init: {}, cell_state_init: {}",
                l.input, l.weight_precision, matrix_shape(l.weights_ih), optional_vector(l.bias_ih),
                matrix_shape(l.weights_hh), optional_vector(l.bias_hh), vector_text(l.hidden_state),
                l.cell_state_tag.display(), optional_vector(l.hidden_state_init), optional_vector(l.cell_state_init));
          },
          [](const LstmCell& l) {
            return fmt::format(
                "inputs: {}, weight_precision: {}, weights_ih: {}, bias_ih: {}, weights_hh: {}, bias_hh: {}, "
                "cell_state_tag: {}, reset_cell_state: {}",
                id_list(l.inputs), l.weight_precision, matrix_shape(l.weights_ih), optional_vector(l.bias_ih),
                matrix_shape(l.weights_hh), optional_vector(l.bias_hh), l.cell_state_tag.display(), l.reset_cell_state);
          },
          [](const TimestepInput& l) {
            // The state is printed as its shape followed by its values, since it is a 1 × n matrix
            // rather than a vector.
            return fmt::format("timestep_tag: {}, state: {} {}, activation_precision: {}", l.timestep_tag,
                               nd::shape_text(l.state.shape()), vector_text(l.state), l.activation_precision);
          },
          [](const TimestepOutput& l) {
            return fmt::format("input: {}, timestep_tag: {}, activation_precision: {}", l.input, l.timestep_tag,
                               l.activation_precision);
          },
          [](const Broadcast& l) {
            return fmt::format("input: {}, len: {}, activation_precision: {}", l.input, l.len, l.activation_precision);
          },
      },
      layer.variant());
}

// Lowered nodes carry no shape, so their text gets no suffix.
std::string dim_text(const NoDim&) { return {}; }
// An inferred node with dim {1, 16} gets the suffix " - [1, 16]".
std::string dim_text(const Dim2& d) { return fmt::format(" - [{}, {}]", d[0], d[1]); }

std::string metadata_text(const std::optional<std::vector<IOMetadata>>& m) { return base::dbg(m); }

}  // namespace

std::string DynamicLinearInputs::debug() const { return "DynamicLinearInputs(" + id_list(ids) + ")"; }

Layer::Layer(const Layer&) = default;
Layer::Layer(Layer&&) noexcept = default;
Layer& Layer::operator=(const Layer&) = default;
Layer& Layer::operator=(Layer&&) noexcept = default;
Layer::~Layer() = default;

// The spans point into the layer's own members, so writing through them rewires the node in place.
// The explicit lambdas, being non-templates, win over the constrained template, which covers every
// remaining kind with a single Id field named input, such as Linear, Slice or Lstm. Pointwise
// returns both array slots, so a one-operand op reports its id twice.
std::span<Id> Layer::input_ids_mut() {
  using namespace layers;
  return std::visit(base::Overloaded{
                        [](Input&) { return std::span<Id>(); },
                        [](Zeros&) { return std::span<Id>(); },
                        [](Constant&) { return std::span<Id>(); },
                        [](TimestepInput&) { return std::span<Id>(); },
                        [](Output& l) { return std::span<Id>(l.inputs); },
                        [](Concat& l) { return std::span<Id>(l.inputs); },
                        [](WeightedSum& l) { return std::span<Id>(l.inputs); },
                        [](Conv1d& l) { return std::span<Id>(l.inputs); },
                        [](DynamicLinear& l) { return std::span<Id>(l.inputs.ids); },
                        [](Pointwise& l) { return std::span<Id>(l.inputs); },
                        [](WhereCmp& l) { return std::span<Id>(l.inputs); },
                        [](LstmCell& l) { return std::span<Id>(l.inputs); },
                        []<SingleInput K>(K& l) { return std::span<Id>(&l.input, 1); },
                    },
                    variant());
}

std::span<const Id> Layer::input_ids() const {
  // The writable view changes nothing by itself.
  return const_cast<Layer*>(this)->input_ids_mut();
}

std::string_view Layer::kind_name() const {
  // Entries follow the alternative order of LayerVariant because index() is the variant index,
  // e.g. index 4 is Linear; reordering either one alone mislabels every later kind.
  static constexpr std::array<std::string_view, 22> kNames = {
      "Input",    "Output",    "Zeros",    "Constant",      "Linear",         "DynamicLinear", "Conv1d", "LayerNorm",
      "RMSNorm",  "Pointwise", "WhereCmp", "WeightedSum",   "Concat",         "SeqBuffer",     "Clamp",  "Slice",
      "SeqIndex", "Lstm",      "LstmCell", "TimestepInput", "TimestepOutput", "Broadcast",
  };
  return kNames[index()];
}

ActivationPrecision Layer::activation_precision() const {
  using namespace layers;
  return std::visit(
      []<class K>(const K& l) -> ActivationPrecision {
        // Branches are chosen per kind at compile time, in order: Zeros and Constant report F32;
        // Pointwise and WhereCmp take the op's precision, e.g. add(F32) gives F32 while tanh(),
        // which carries none, gives Bf16; kinds with an activation_precision field return it; the
        // rest, WeightedSum included, give Bf16.
        if constexpr (std::same_as<K, Zeros> || std::same_as<K, Constant>) {
          return ActivationPrecision::F32;
        } else if constexpr (std::same_as<K, Pointwise> || std::same_as<K, WhereCmp>) {
          // Only the operations that carry a precision run in it; the others
          // go through the bf16 activation-function tables.
          return l.op.activation_precision().value_or(ActivationPrecision::Bf16);
        } else if constexpr (requires { l.activation_precision; }) {
          return l.activation_precision;
        } else {
          // The matrix-vector and normalisation kinds produce bf16.
          return ActivationPrecision::Bf16;
        }
      },
      variant());
}

// Braces are doubled so they print literally, so Zeros of dim 4 reads "Zeros { dim: 4 }".
std::string Layer::display() const { return fmt::format("{} {{ {} }}", kind_name(), fields(*this)); }

template <class D>
std::string BasicNode<D>::display() const {
  // A named inferred node reads e.g. "(enc) Zeros { dim: 4 } - [1, 4]", and empty metadata text
  // adds nothing.
  std::string out = name ? fmt::format("({}) ", *name) : std::string();
  out += layer.display() + dim_text(dim);
  if (std::string m = meta.display(); !m.empty()) out += " " + m;
  return out;
}

template <class D>
std::string BasicNode<D>::debug() const {
  // Unlike display, the debug form lists the name, layer, dim and metadata as named fields through
  // DebugStruct.
  return base::DebugStruct("Node")
      .field("name", name)
      .field("layer", layer)
      .field("dim", dim)
      .field("meta", meta)
      .finish();
}

template <class D>
std::string BasicTIR<D>::display() const {
  // Both metadata lines print through base::dbg, and the graph text follows after a newline.
  return fmt::format("inputs_metadata: {}\noutputs_metadata: {}\n{}", metadata_text(inputs_metadata),
                     metadata_text(outputs_metadata), graph.display());
}

template <class D>
std::string BasicTIR<D>::debug() const {
  // The graph field holds graph.display() text, not a debug form of the graph.
  return base::DebugStruct("TIR")
      .field("inputs_metadata", inputs_metadata)
      .field("outputs_metadata", outputs_metadata)
      .field("graph", graph.display())
      .finish();
}

// These explicit instantiations are the definitions that the header's extern template declarations
// refer to, so other files link against them instead of instantiating the members themselves.
template struct BasicNode<NoDim>;
template struct BasicNode<Dim2>;
template struct BasicTIR<NoDim>;
template struct BasicTIR<Dim2>;

}  // namespace quarn2_compiler_core::tir
