import numpy as np
import pytest

from quarn_compiler import NNIR, NodeMeta, NumberFormat

BF16 = NumberFormat.BF16


def meta():
    return NodeMeta.default()


def linear_network(inputs=1, outputs=1):
    """inputs x [10, 4] -> Linear 4->3 each -> `outputs` outputs of the first."""
    n = NNIR()
    xs = [n.add_input([10, 4], BF16, meta(), f"x{i}") for i in range(inputs)]
    w = np.ones((3, 4), dtype=np.float32)
    ys = [n.add_linear(w, False, None, x, BF16, meta(), f"lin{i}") for i, x in enumerate(xs)]
    for k in range(outputs):
        n.add_output_from(ys[k % len(ys)], BF16, meta())
    return n


def test_single_axis_as_int_or_list():
    n = linear_network()
    streamed, axis = n.streaming_transform(0)
    assert axis == 0 and type(axis) is int
    assert "Input(model_input_index: 0, activation_precision: Bf16) - [4]" in str(streamed)
    assert "Linear(weight: (3, 4), weight_precision: Bf16, bias: None, input: Id(0)) - [3]" in str(streamed)
    assert n.streaming_transform([0])[1] == 0
    assert n.streaming_transform(streaming_axes=(0,))[1] == 0


def test_two_outputs_give_a_tuple_in_model_output_order():
    n = linear_network(inputs=2, outputs=2)
    _, axes = n.streaming_transform([0, 0])
    assert axes == (0, 0)


def test_time_axis_of_a_convolution_and_lstm_network():
    n = NNIR()
    x = n.add_input([8, 6], BF16, meta(), "x")  # channels 8, time 6
    t = n.add_transpose(x, 0, 1, BF16, meta(), "t")  # time first: [6, 8]
    w_ih = np.zeros((4 * 5, 8), dtype=np.float32)
    w_hh = np.zeros((4 * 5, 5), dtype=np.float32)
    lstm = n.add_lstm(t, w_ih, w_hh, False, None, None, None, None, False, BF16, meta(), name="lstm")
    n.add_output_from(lstm, BF16, meta())
    streamed, axis = n.streaming_transform(1)
    assert axis == 0
    text = str(streamed)
    assert "LSTM" in text.upper()
    assert " - [8] " in text  # the input lost its time axis


@pytest.mark.parametrize("axes, exc, text", [
    (0, RuntimeError, "Expected 2 input streaming axes, but received 1."),
    ([0, 0, 0], RuntimeError, "Expected 2 input streaming axes, but received 3."),
    # One value or a sequence: -1 fails both alternatives, so the union reports both.
    (-1, TypeError, "can't convert negative int to unsigned"),
    ("0", TypeError, "argument 'streaming_axes'"),
])
def test_refused_axes(axes, exc, text):
    n = linear_network(inputs=2, outputs=1)
    before = str(n)
    with pytest.raises(exc) as info:
        n.streaming_transform(axes)
    assert text in str(info.value)
    assert str(n) == before


def test_second_transform_and_missing_inputs_are_refused():
    streamed, _ = linear_network().streaming_transform(0)
    with pytest.raises(RuntimeError, match="Cannot apply streaming_transform multiple times"):
        streamed.streaming_transform(0)
    with pytest.raises(RuntimeError,
                       match="internal compiler error: inputs metadata should be set before streaming transform"):
        NNIR().streaming_transform(0)


def test_source_network_stays_usable_and_its_ids_are_foreign():
    n = NNIR()
    x = n.add_input([10, 4], BF16, meta(), "x")
    y = n.add_pointwise("mul", x, x, BF16, meta(), "square")
    n.add_output_from(y, BF16, meta())
    before = str(n)
    streamed, _ = n.streaming_transform(0)
    assert str(n) == before
    n.add_output_from(x, BF16, meta())  # the source network still grows
    with pytest.raises(BaseException, match="Graph and Id generations need to match"):
        streamed.add_output_from(x, BF16, meta())
