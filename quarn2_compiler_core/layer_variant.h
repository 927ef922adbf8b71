// The form a layer takes in the layer-level network and in the TIR: exactly
// one of the representation's layer kinds, held in a std::variant, whose
// first two kinds are the model input and the model output. Each
// representation derives its Layer from it and adds what depends on its own
// kinds (input ids, kind names, texts); a node reaches its model IO index
// through its layer.
#pragma once

#include <cstddef>
#include <optional>
#include <variant>

namespace quarn2_compiler_core {

template <class Variant>
class LayerOf;

template <class Input, class Output, class... Others>
class LayerOf<std::variant<Input, Output, Others...>> : public std::variant<Input, Output, Others...> {
 public:
  using Variant = std::variant<Input, Output, Others...>;
  using Variant::Variant;

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(variant());
  }
  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&variant());
  }
  template <class K>
  K* get_if() {
    return std::get_if<K>(&variant());
  }
  const Variant& variant() const { return *this; }
  Variant& variant() { return *this; }

  // The index among the model's inputs of a model input layer.
  std::optional<std::size_t> model_input_index() const {
    if (const Input* in = get_if<Input>()) return in->model_input_index;
    return std::nullopt;
  }
  // The index among the model's outputs of a model output layer.
  std::optional<std::size_t> model_output_index() const {
    if (const Output* out = get_if<Output>()) return out->model_output_index;
    return std::nullopt;
  }
};

}  // namespace quarn2_compiler_core
