"""Program: the class, saving and loading (files and bytes), hw_config and
the per-model queries, on IO-only programs."""
import os

import pytest

from quarn_compiler import Config, LoadError, NumberFormat, Program, SaveError


@pytest.fixture
def program():
    return Program.io_only_test(Config.ip_core(2, 32), 10, 4, "m")


def test_class_has_no_constructor_and_its_docstring():
    with pytest.raises(TypeError, match="^No constructor defined$"):
        Program()
    assert Program.__doc__ == ("A program which can be run on a :class:`VM`, or can be used with the Quarn Runtime "
                               "to put the program onto hardware.")


def test_methods_are_registered_in_order():
    order = ["metrics", "cycle_count_per_inference", "cycle_summary_per_inference",
             "compute_duration_per_inference_us", "to_vm", "pack", "save", "load", "save_bytes", "load_bytes", "hw_config",
             "num_models", "model_num_inputs", "model_num_outputs", "model_input_shape", "model_output_shape",
             "model_input_streaming_dim", "model_output_streaming_dim", "model_input_number_format",
             "model_output_number_format", "model_is_resettable", "transform_to_io_only_test", "io_only_test"]
    assert [n for n in vars(Program) if not n.startswith("__")] == order


def test_io_only_model_queries(program):
    assert program.num_models() == 1
    assert (program.model_num_inputs(), program.model_num_outputs()) == (1, 1)
    assert program.model_input_shape() == (10,)
    assert program.model_output_shape(0, 0) == (4,)
    assert program.model_output_shape(model_index=0, output_index=0) == (4,)
    assert program.model_input_streaming_dim() is None
    assert program.model_output_streaming_dim() is None
    assert program.model_input_number_format() == NumberFormat.BF16
    assert isinstance(program.model_output_number_format(), NumberFormat)
    assert program.model_output_number_format() == 0
    assert program.model_is_resettable() is False


@pytest.mark.parametrize("query", ["model_num_inputs", "model_num_outputs", "model_input_shape",
                                   "model_output_shape", "model_input_streaming_dim", "model_output_streaming_dim",
                                   "model_input_number_format", "model_output_number_format",
                                   "model_is_resettable"])
def test_model_index_out_of_range(program, query):
    with pytest.raises(ValueError, match=r"^Model index 1 out of range for program with 1 models$"):
        getattr(program, query)(1)


@pytest.mark.parametrize("query, message", [
    ("model_input_shape", "Input index 1 out of range for model with 1 inputs"),
    ("model_output_streaming_dim", "Output index 3 out of range for model with 1 outputs"),
    ("model_output_number_format", "Output index 3 out of range for model with 1 outputs"),
])
def test_io_index_out_of_range(program, query, message):
    index = int(message.split()[2])
    with pytest.raises(ValueError, match=f"^{message}$"):
        getattr(program, query)(0, index)
    # The model index is checked first.
    with pytest.raises(ValueError, match="^Model index"):
        getattr(program, query)(5, index)


def test_bad_arguments_are_refused_by_binding(program):
    with pytest.raises(OverflowError):
        program.model_input_shape(-1)
    with pytest.raises(TypeError, match="argument 'model_index'"):
        program.model_num_inputs("0")
    with pytest.raises(TypeError):
        program.num_models(0)


def test_bytes_round_trip(program):
    data = program.save_bytes()
    assert isinstance(data, bytes) and data
    assert bytes(program.pack()) == data
    assert isinstance(program.pack(), list)
    loaded = Program.load_bytes(data)
    assert loaded.save_bytes() == data
    assert loaded.model_input_shape() == (10,) and loaded.metrics().model_names == ["m"]
    # Static methods work on instances too.
    assert program.load_bytes(data=data).save_bytes() == data


def test_file_round_trip(program, tmp_path):
    path = str(tmp_path / "p.quarn")
    with open(path, "wb") as f:
        f.write(b"older and longer content " * 1000)
    assert program.save(path) is None
    with open(path, "rb") as f:
        assert f.read() == program.save_bytes()
    assert Program.load(input_path=path).save_bytes() == program.save_bytes()


def test_load_missing_file(tmp_path):
    path = str(tmp_path / "missing.quarn")
    with pytest.raises(LoadError) as e:
        Program.load(path)
    assert str(e.value).startswith(f'Failed to load program: error reading program at "{path}": ')
    assert "No such file or directory" in str(e.value)


def test_load_undecodable(tmp_path):
    path = tmp_path / "bad.quarn"
    path.write_bytes(b"\xff\xff\xff")
    with pytest.raises(LoadError, match=f'^Failed to load program: error decoding program at "{path}": .'):
        Program.load(str(path))
    with pytest.raises(ValueError, match='^Failed to deserialize program: error decoding program at "": .'):
        Program.load_bytes(b"\xff\xff\xff")


def test_empty_container_fails_in_unpacking_not_decoding(tmp_path):
    path = tmp_path / "empty.quarn"
    path.write_bytes(b"")
    with pytest.raises(LoadError, match="^Unexpected hardware type: None"):
        Program.load(str(path))
    with pytest.raises(ValueError, match="^Unexpected hardware type: None"):
        Program.load_bytes(b"")


def test_load_bytes_takes_only_bytes(program):
    with pytest.raises(TypeError, match="^argument 'data': "):
        Program.load_bytes(bytearray(program.save_bytes()))


def test_save_to_missing_directory(program, tmp_path):
    path = str(tmp_path / "no" / "p.quarn")
    with pytest.raises(SaveError) as e:
        program.save(path)
    assert str(e.value).startswith(f'Failed to save program: error opening program file at "{path}": ')
    assert not os.path.exists(os.path.dirname(path))


def test_unpackable_program_still_queries_but_cannot_be_saved(tmp_path):
    program = Program.io_only_test(Config(2, 32, program_size=1), 10, 4)
    message = "Failed to save program: input core riscv instrs: write_data: Trying to write 3 words in a region of size 1"
    for save in (program.save_bytes, program.pack):
        with pytest.raises(SaveError) as e:
            save()
        assert str(e.value) == message
    path = tmp_path / "keep.quarn"
    path.write_bytes(b"kept")
    with pytest.raises(SaveError) as e:
        program.save(str(path))
    assert str(e.value) == (message + "\nNote that the program may still run in the VM for a virtual hw config, "
                                      "but it can't be serialized to a .quarn program")
    assert path.read_bytes() == b"kept"
    assert program.cycle_count_per_inference() > 0


def test_hw_config_is_a_new_config_each_call():
    config = Config(2, 32, name="board", clock_mhz=250)
    program = Program.io_only_test(config, 10, 4)
    first = program.hw_config()
    assert first == config
    first.num_cores = 7
    assert program.hw_config().num_cores == 2
    assert program.hw_config() is not program.hw_config()


def test_io_only_test_arguments():
    config = Config.ip_core(1, 32)
    assert Program.io_only_test(config=config, input_values=3, output_values=5, name=None).metrics().model_names \
        == [None]
    assert Program.io_only_test(config, 3, 5).metrics().model_names == [None]
    with pytest.raises(TypeError, match="^argument 'config': "):
        Program.io_only_test("config", 3, 5)
    with pytest.raises(TypeError):
        Program.io_only_test(config, 3)
    for args, message in [((0, 5), "assertion failed: in_values > 0"), ((3, 0), "assertion failed: out_values > 0")]:
        with pytest.raises(ValueError, match=f"^{message}$"):
            Program.io_only_test(config, *args)
    with pytest.raises(ValueError, match=r"^assertion failed: io_size > 0$"):
        Program.io_only_test(Config(1, 32, io_size=0), 3, 5)
    with pytest.raises(ValueError, match=r"^assertion failed: block_size > 0$"):
        Program.io_only_test(Config(1, 0), 3, 5)
    with pytest.raises(ValueError, match="^Invalid fabric"):
        Program.io_only_test(Config(1, 32, fabric="nope"), 3, 5)


def test_transform_to_io_only_keeps_model_io(program):
    stripped = program.transform_to_io_only_test()
    assert stripped is not program
    for p in (program, stripped):
        assert p.num_models() == 1
        assert (p.model_input_shape(), p.model_output_shape()) == ((10,), (4,))
        assert (p.model_input_streaming_dim(), p.model_output_streaming_dim()) == (None, None)
        assert p.model_input_number_format() == NumberFormat.BF16
