"""The module frame: registered names, exceptions and argument binding."""
import types

import pytest

import quarn_compiler
from quarn_compiler import Config


def test_all_lists_registered_names_in_order():
    # Classes not built yet join in their place in this order: VM, Program
    # before Config; Metrics, CycleSummary, NNIR, NodeMeta, ProgramBuilder
    # after it.
    order = ["VM", "Program", "Config", "Metrics", "CycleSummary", "NNIR", "NodeMeta", "ProgramBuilder",
             "NumberFormat", "AllocationError", "SaveError", "LoadError"]
    names = quarn_compiler.__all__
    assert isinstance(names, list)
    assert names == [n for n in order if n in names]
    assert {"Config", "NumberFormat", "AllocationError", "SaveError", "LoadError"} <= set(names)
    for name in names:
        assert getattr(quarn_compiler, name).__name__ == name


def test_module_has_empty_docstring_and_no_functions():
    assert quarn_compiler.__doc__ == ""
    assert not [v for v in vars(quarn_compiler).values() if isinstance(v, types.BuiltinFunctionType)]


def test_classes_are_unprefixed_and_derive_from_object():
    for cls in (quarn_compiler.Config, quarn_compiler.NumberFormat):
        assert cls.__bases__ == (object,)
        assert cls.__qualname__ == cls.__name__
        assert "quarn_compiler" not in repr(cls)
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


@pytest.mark.parametrize("name, doc", [
    ("AllocationError", "Failed to allocate memory during compilation.\n\n"
                        "    This can happen if a model requires more space to store weights/activations,\n"
                        "    etc. than is available for the accelerator configuration."),
    ("SaveError", "Failed to save program."),
    ("LoadError", "Failed to load program."),
])
def test_exceptions(name, doc):
    exc = getattr(quarn_compiler, name)
    assert exc.__bases__ == (Exception,)
    assert exc.__module__ == "quarn_compiler"
    assert exc.__qualname__ == name
    assert exc.__doc__ == doc
    with pytest.raises(exc, match="^boom$"):
        raise exc("boom")


@pytest.mark.parametrize("call, message", [
    (lambda: Config(*range(18)),
     "Config.__new__() takes from 2 to 17 positional arguments but 18 were given"),
    (lambda: Config.ip_core(1, 2, 3),
     "Config.ip_core() takes 2 positional arguments but 3 were given"),
    (lambda: Config.bittware_ia420f_c6b32(1),
     "Config.bittware_ia420f_c6b32() takes 0 positional arguments but 1 was given"),
    (lambda: Config.ia_420f_c6b32(x=1),
     "Config.ia_420f_c6b32() got an unexpected keyword argument 'x'"),
    (lambda: Config(2, 32, cores=1),
     "Config.__new__() got an unexpected keyword argument 'cores'"),
    (lambda: Config(2, 32, num_cores=2),
     "Config.__new__() got multiple values for argument 'num_cores'"),
    (lambda: Config(),
     "Config.__new__() missing 2 required positional arguments: 'num_cores' and 'block_size'"),
    (lambda: Config(block_size=32),
     "Config.__new__() missing 1 required positional argument: 'num_cores'"),
    (lambda: Config.ip_core(),
     "Config.ip_core() missing 2 required positional arguments: 'num_cores' and 'block_size'"),
    (lambda: Config.load(),
     "Config.load() missing 1 required positional argument: 'json_path'"),
    (lambda: Config(2, 32).save("a", "b"),
     "Config.save() takes 1 positional arguments but 2 were given"),
    (lambda: Config(2, 32).__copy__(1),
     "Config.__copy__() takes 0 positional arguments but 1 was given"),
])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


@pytest.mark.parametrize("kwargs, message", [
    ({"num_cores": 2.0}, "argument 'num_cores': 'float' object cannot be interpreted as an integer"),
    ({"num_cores": "2"}, "argument 'num_cores': 'str' object cannot be interpreted as an integer"),
    ({"num_cores": None}, "argument 'num_cores': 'NoneType' object cannot be interpreted as an integer"),
    ({"name": 5}, "argument 'name': 'int' object cannot be converted to 'str'"),
    ({"fabric": None}, "argument 'fabric': 'NoneType' object cannot be converted to 'str'"),
    ({"features": {"pw"}}, "argument 'features': 'set' object cannot be converted to 'Sequence'"),
    ({"features": None}, "argument 'features': 'NoneType' object cannot be converted to 'Sequence'"),
    ({"features": ["pw", 1]}, "argument 'features': 'int' object cannot be converted to 'str'"),
    ({"clock_mhz": "fast"}, "argument 'clock_mhz': must be real number, not str"),
])
def test_conversion_errors_name_the_argument(kwargs, message):
    args = {"num_cores": 2, "block_size": 32, **kwargs}
    with pytest.raises(TypeError) as e:
        Config(**args)
    assert type(e.value) is TypeError
    assert str(e.value) == message


def test_conversion_error_keeps_its_cause():
    class Index:
        def __index__(self):
            raise TypeError("not today") from KeyError("why")

    with pytest.raises(TypeError) as e:
        Config(Index(), 32)
    assert str(e.value) == "argument 'num_cores': not today"
    assert isinstance(e.value.__cause__, KeyError)


@pytest.mark.parametrize("value, message", [
    (-1, "can't convert negative int to unsigned"),
    (2**64, "int too big to convert"),
    (-2**100, "can't convert negative int to unsigned"),
])
def test_overflow_passes_unchanged(value, message):
    with pytest.raises(OverflowError) as e:
        Config(value, 32)
    assert str(e.value) == message
    with pytest.raises(OverflowError):
        Config.ip_core(2, value)


def test_errors_other_than_type_errors_pass_unchanged():
    class Index:
        def __index__(self):
            raise ValueError("mine")

    class Recursive:
        def __index__(self):
            return Config(self, 32).num_cores

    with pytest.raises(ValueError, match="^mine$"):
        Config(Index(), 32)
    with pytest.raises(RecursionError):
        Config(Recursive(), 32)


def test_import_does_not_load_numpy():
    import subprocess
    import sys
    code = "import sys, quarn_compiler; quarn_compiler.Config(2, 32); print('numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "False\n"
