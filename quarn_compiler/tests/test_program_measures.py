"""Program measurements: static metrics, cycle counts and durations of one
inference on the no-compute VM; the Metrics and CycleSummary classes."""
import struct

import pytest

from quarn_compiler import Config, CycleSummary, Metrics, Program


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


@pytest.fixture
def program():
    return Program.io_only_test(Config.ip_core(1, 32), 100, 70, "m")


@pytest.mark.parametrize("values", [1, 32, 33, 100, 320])
def test_io_only_cycle_summary_follows_the_blocks(values):
    blocks = -(-values // 32)
    program = Program.io_only_test(Config.ip_core(1, 32), values, 70)
    last_input, first_output, last_output = program.cycle_summary_per_inference()
    # One input block per cycle; output only after all input is in; three
    # output blocks of 70 values, one per cycle.
    assert last_input == blocks - 1
    assert first_output > last_input
    assert last_output - first_output == 2
    assert program.cycle_count_per_inference() == last_output
    assert program.cycle_count_per_inference(spaced=False) >= last_output


def test_cycle_methods_take_their_arguments_by_keyword_and_position(program):
    summary = program.cycle_summary_per_inference()
    assert program.cycle_summary_per_inference(32, 64, 0, True) == summary
    assert program.cycle_summary_per_inference(write_queue_capacity=8, output_buffer_capacity=4, model_index=0,
                                               spaced=False)[0] == summary[0]
    assert program.cycle_count_per_inference(8, 4, 0, True) == program.cycle_summary_per_inference(8, 4)[2]
    # Nothing carries over between calls.
    assert program.cycle_summary_per_inference() == summary
    with pytest.raises(TypeError, match="argument 'spaced'"):
        program.cycle_count_per_inference(spaced=1)
    with pytest.raises(OverflowError):
        program.cycle_count_per_inference(-1)


@pytest.mark.parametrize("method", ["cycle_count_per_inference", "cycle_summary_per_inference"])
def test_cycle_methods_check_the_model_index(program, method):
    with pytest.raises(ValueError, match="^Model index 1 out of range for program with 1 models$"):
        getattr(program, method)(model_index=1)


def test_duration_divides_in_32_bit_floats(program):
    count = program.cycle_count_per_inference()
    for clock in (320, 437.5, 0.1):
        duration = program.compute_duration_per_inference_us(clock)
        assert duration == f32(f32(count) / f32(clock))
    assert program.compute_duration_per_inference_us(clock_mhz=320, spaced=False) == \
        f32(f32(program.cycle_count_per_inference(spaced=False)) / 320)
    assert program.compute_duration_per_inference_us(0) == float("inf")
    assert program.compute_duration_per_inference_us(-2) == -count / 2


def test_duration_uses_the_stored_clock():
    program = Program.io_only_test(Config(1, 32, clock_mhz=250.0), 100, 70)
    assert program.compute_duration_per_inference_us() == f32(program.cycle_count_per_inference() / 250)
    assert program.compute_duration_per_inference_us(None) == program.compute_duration_per_inference_us()


def test_duration_without_any_clock(program):
    with pytest.raises(ValueError, match="^Config does not have clock_mhz set, please provide clock_mhz argument$"):
        program.compute_duration_per_inference_us()
    # The index is checked before the clock.
    with pytest.raises(ValueError, match="^Model index 3 out of range"):
        program.compute_duration_per_inference_us(model_index=3)


def test_metrics_of_an_io_only_program(program):
    m = program.metrics()
    assert isinstance(m, Metrics)
    assert m.tensor_ram_used == [0] and m.weight_store_used == [0] and m.clamp_store_used == [0]
    assert m.num_instrs == [0] and m.num_micro_instructions == [0]
    # Whole blocks of bf16 values cross per inference.
    assert (m.input_bytes, m.output_bytes) == ([4 * 32 * 2], [3 * 32 * 2])
    assert m.model_names == ["m"]
    assert (m.tensor_ram_depth, m.weight_store_depth, m.clamp_store_depth) == (4096 * 32 * 2, 512 * 32 * 32 * 2,
                                                                              32 * 4)
    assert str(m) == ('Model "m" (index 0) input(s) size: 256 B per timestep\n'
                      'Model "m" (index 0) output(s) size: 192 B per timestep\n'
                      "Core 0:\n"
                      "  Tensor RAM used: 0 B (out of 256.0 kiB)\n"
                      "  Weight RAM used: 0 B (out of 1.0 MiB)\n"
                      "  Clamp RAM used: 0 B (out of 128 B)\n"
                      "Instruction counts:\n"
                      "  Core 0: 0")


def test_metrics_text_of_two_cores_and_an_unnamed_model():
    text = str(Program.io_only_test(Config.ip_core(2, 32), 600, 1).metrics())
    assert text.startswith("Model 0 input(s) size: 1.2 kiB per timestep\nModel 0 output(s) size: 64 B per timestep\n")
    assert text.index("Core 0:\n") < text.index("Core 1:\n")
    assert text.endswith("Instruction counts:\n  Core 0: 0\n  Core 1: 0")


def test_metrics_lists_are_fresh_and_read_only(program):
    m = program.metrics()
    first = m.tensor_ram_used
    first.append(5)
    assert m.tensor_ram_used == [0] and m.tensor_ram_used is not m.tensor_ram_used
    with pytest.raises(AttributeError):
        m.tensor_ram_used = [1]
    with pytest.raises(AttributeError):
        m.tensor_ram_depth = 1
    assert repr(m).startswith("<Metrics object at ")


def test_metrics_property_order_and_docs():
    names = [n for n in vars(Metrics) if not n.startswith("__")]
    assert names == ["tensor_ram_used", "weight_store_used", "clamp_store_used", "num_instrs", "output_bytes",
                     "input_bytes", "model_names", "tensor_ram_depth", "weight_store_depth", "clamp_store_depth",
                     "num_micro_instructions"]
    assert Metrics.num_instrs.__doc__ == "Number of instructions on each core"
    assert Metrics.model_names.__doc__ == "The name of each model if specified"


def test_cycle_summary_class():
    names = [n for n in vars(CycleSummary) if not n.startswith("__")]
    assert names == ["precompute", "last_input", "first_output", "last_output", "last_cycle"]
    assert CycleSummary.precompute.__doc__ == (
        "The number of cycles of computation that can be performed before any input is received.\n"
        "For example, computation involving data from previous timesteps.")
    assert CycleSummary.last_output.__doc__ == ("The number of cycles between the first input cycle (exclusive) and "
                                                "the last output cycle (inclusive).")


@pytest.mark.parametrize("cls", [Metrics, CycleSummary])
def test_result_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match="^No constructor defined$"):
        cls()


def test_measure_docstrings():
    assert Program.metrics.__doc__ == "metrics() -> Metrics\n\nStatic Metrics"
    assert Program.compute_duration_per_inference_us.__doc__ == (
        "compute_duration_per_inference_us(clock_mhz: Optional[int] = None, write_queue_capacity: int = 32, "
        "output_buffer_capacity: int = 64, model_index: int = 0, spaced: bool = True) -> float\n\n"
        "Translate the program's cycle count per inference to a figure in microseconds by dividing it by the clock\n"
        "speed.\n\nArgs:\n    clock_mhz: Clock speed of the Quarn frequency in MHz. The default depends on the\n"
        "            hardware configuration.\n\n"
        "            The default clock speed is 320 MHz for all Agilex fabrics, \n"
        "300 MHz for Versal SG2 fabrics and 330 MHz for Versal SG3 fabrics.\n\n"
        "    spaced (bool): Whether to model the inference as having been run immediately after a previous "
        "inference (False)\n            or with time between them (True).")
    assert Program.io_only_test.__doc__ == (
        "io_only_test(config: Config, input_values: int, output_values: int) -> Program\n\n"
        "Make a new program that does no compute and aranges IO such that output\n"
        "only starts when all the input is available on the accelerator")
