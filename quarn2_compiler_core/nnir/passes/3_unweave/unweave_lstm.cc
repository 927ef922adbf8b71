// Recurrent layers. Every LSTM vector leaves with a cell-state tag tying the
// reads and writes of its cell state together: a streaming or explicit cell
// gets one of its own, the cells of one position of an unrolled sequence
// share one.
#include <utility>

#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave_handlers.h"

namespace quarn2_compiler_core::nnir::unweave {

namespace {

using namespace layers;

// The initial state of one position of a streaming LSTM: a state with a
// batch axis gives the row of the position's first index, a one-axis state
// belongs to the only position.
std::optional<Array> position_state(const std::optional<Array>& init, const IdArray& a, const nd::Index& p) {
  if (!init) return std::nullopt;
  if (init->ndim() > 1) {
    const std::size_t row = base::at(p, 0);
    if (row >= init->len(0)) base::index_out_of_bounds(row, init->len(0));
    return init->index_axis(0, row);
  }
  base::check(a.size() == 1, "assertion failed: input_bands.len() == 1");
  return init;
}

IdArray unweave_streaming_lstm(Context& cx, const OldNode& n, const StreamingLstm& l) {
  const IdArray& a = cx.ids_of(l.input);
  std::vector<Id> ids;
  ids.reserve(a.size());
  nd::for_each_index(a.shape(), [&](const nd::Index& p) {
    StreamingLstm cell = l;
    cell.input = a.at(p);
    cell.hidden_state_init = position_state(l.hidden_state_init, a, p);
    cell.cell_state_init = position_state(l.cell_state_init, a, p);
    cell.cell_state_tag = cx.new_cell_state_tag();
    ids.push_back(cx.add(n, std::move(cell), n.len));
  });
  return arrange(std::move(ids), a.shape());
}

IdArray unweave_lstm_cell(Context& cx, const OldNode& n, const LstmCell& l) {
  const IdArray& x = cx.ids_of(l.inputs[0]);
  const IdArray& h = cx.ids_of(l.inputs[1]);
  base::assert_eq(h.shape(), x.shape());
  std::vector<Id> ids;
  ids.reserve(x.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    LstmCell cell = l;
    cell.inputs = {x.data()[k], h.data()[k]};
    cell.cell_state_tag = cx.new_cell_state_tag();
    ids.push_back(cx.add(n, std::move(cell), n.len));
  }
  return arrange(std::move(ids), x.shape());
}

// A whole sequence unrolled into one cell per time step and position, each
// fed the previous step's hidden vector; the first step starts from a
// constant and from a reset cell state.
IdArray unweave_sequence_lstm(Context& cx, const OldNode& n, const Lstm& l) {
  if (l.streaming_transform_required)
    base::stop("non-streaming node encountered - should be rejected by validate_streaming_nnir pass");
  base::assert_eq(l.reverse, false, "internal compiler error: reverse lstms should be handled before unweaving");
  if (l.cell_state_init && !std::ranges::all_of(l.cell_state_init->data(), [](float v) { return v == 0.0f; }))
    base::stop(
        "internal compiler error: non-zero cell state initialisation is not supported for non-streaming LSTMs; this "
        "should be caught by validate_streaming_nnir");

  const std::size_t t_ax = cx.old_node(l.input).dim.size() == 3 && l.batch_first ? 1 : 0;
  const IdArray& a = cx.ids_of(l.input);
  const std::size_t steps = a.len(t_ax);
  Shape s = a.shape();
  s.erase(s.begin() + static_cast<std::ptrdiff_t>(t_ax));
  const std::size_t positions = nd::size_of(s);

  std::vector<Id> h;
  h.reserve(positions);
  nd::for_each_index(s, [&](const nd::Index& q) {
    Array data = Array::vector({0.0f});
    if (l.hidden_state_init && l.hidden_state_init->ndim() == 1) {
      base::check(positions == 1, "assertion failed: input_bands_dim_without_seq.size() == 1");
      data = *l.hidden_state_init;
    } else if (l.hidden_state_init) {
      const std::size_t row = base::at(q, 0);
      if (row >= l.hidden_state_init->len(0)) base::index_out_of_bounds(row, l.hidden_state_init->len(0));
      data = l.hidden_state_init->index_axis(0, row);
    }
    h.push_back(cx.add(n, Constant{std::move(data), Shape{n.len}}, n.len));
  });
  std::vector<CellStateTag> tags;
  tags.reserve(positions);
  for (std::size_t q = 0; q < positions; ++q) tags.push_back(cx.new_cell_state_tag());

  // Time-major: step t's vectors at [t * positions + q].
  std::vector<Id> cells;
  cells.reserve(steps * positions);
  for (std::size_t t = 0; t < steps; ++t) {
    const IdArray x = a.index_axis(t_ax, t);
    for (std::size_t q = 0; q < positions; ++q) {
      LstmCell cell{l.weights_ih, l.weights_hh, l.weight_precision, l.bias_ih, l.bias_hh};
      cell.inputs = {x.data()[q], h[q]};
      cell.cell_state_tag = tags[q];
      cell.reset_cell_state = t == 0;
      h[q] = cx.add(n, std::move(cell), n.len);
      cells.push_back(h[q]);
    }
  }
  // One tag value is left unused after every unrolled sequence.
  cx.new_cell_state_tag();

  if (steps == 0) base::stop("called `Result::unwrap()` on an `Err` value: an unrolled LSTM needs at least one step");
  // The steps stacked back along the time axis.
  IdArray out = arrange(std::move(cells), [&] {
    Shape time_major = s;
    time_major.insert(time_major.begin(), steps);
    return time_major;
  }());
  if (t_ax == 0) return out;
  std::vector<std::size_t> order{1, 0};
  for (std::size_t ax = 2; ax < out.ndim(); ++ax) order.push_back(ax);
  return out.permute(order);
}

}  // namespace

IdArray unweave_lstm(Context& cx, const OldNode& n) {
  const Layer& l = n.node.layer;
  if (const auto* x = l.get_if<StreamingLstm>()) return unweave_streaming_lstm(cx, n, *x);
  if (const auto* x = l.get_if<LstmCell>()) return unweave_lstm_cell(cx, n, *x);
  if (const auto* x = l.get_if<Lstm>()) return unweave_sequence_lstm(cx, n, *x);
  base::unreachable();
}

}  // namespace quarn2_compiler_core::nnir::unweave
