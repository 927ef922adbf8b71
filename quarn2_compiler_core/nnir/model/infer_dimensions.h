// Shape errors of output-shape inference. The rules themselves are
// NNIR::infer_dim and NNIR::make_lstm_dim.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <variant>

#include "base/report.h"
#include "ml_graph/id.h"
#include "ndarray/array.h"

namespace quarn2_compiler_core::nnir::infer_dimensions {

using ml_graph::Id;
using nd::Shape;

struct LayerError {
  struct IncorrectDimensionSize {
    Id node;
    Shape shape;
    std::size_t axis;
    std::size_t expected;
    bool operator==(const IncorrectDimensionSize&) const = default;
  };
  // `expected` is one of ">=1", ">=2", "1", "1|2", "2|3".
  struct IncorrectNDim {
    Id node;
    std::size_t ndim;
    std::string_view expected;
    bool operator==(const IncorrectNDim&) const = default;
  };
  struct MismatchedInputShapes {
    Id left;
    Shape left_dim;
    Id right;
    Shape right_dim;
    bool operator==(const MismatchedInputShapes&) const = default;
  };
  struct UnbroadcastableInputShapes {
    Id left;
    Shape left_dim;
    Id right;
    Shape right_dim;
    bool operator==(const UnbroadcastableInputShapes&) const = default;
  };
  struct AxisOutOfBounds {
    Id node;
    Shape shape;
    std::size_t axis;
    bool operator==(const AxisOutOfBounds&) const = default;
  };

  std::variant<IncorrectDimensionSize, IncorrectNDim, MismatchedInputShapes, UnbroadcastableInputShapes,
               AxisOutOfBounds>
      value;

  std::string display() const;
  // The variant's name and its fields, e.g.
  // AxisOutOfBounds { node: Id(2v1), shape: [3, 4], axis: 2 }.
  std::string debug() const;
  bool operator==(const LayerError&) const = default;
};

// (kernel - 1) * dilation + 1, the number of time steps a kernel of `kind`
// covers; a kernel of size 0 and a span that overflows are errors.
base::Result<std::size_t> kernel_span(std::string_view kind, std::size_t kernel, std::size_t dilation);

}  // namespace quarn2_compiler_core::nnir::infer_dimensions

template <>
struct fmt::formatter<quarn2_compiler_core::nnir::infer_dimensions::LayerError> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const quarn2_compiler_core::nnir::infer_dimensions::LayerError& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
