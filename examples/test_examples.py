"""The examples run as a user runs them, and the end-to-end one agrees with
its reference: they are the first thing a newcomer tries."""
import os
import runpy
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize("script", ["demo_compile.py", "demo_config.py", "demo_nnir.py", "demo_program.py"])
def test_demo_runs(script):
    done = subprocess.run([sys.executable, os.path.join(HERE, script)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout


def test_onnx_end_to_end_matches_its_reference(capsys):
    differences = runpy.run_path(os.path.join(HERE, "onnx_end_to_end.py"))["main"]()
    # Outputs are bf16 values (8 significant bits): a sigmoid output near 0.5
    # is within 2^-9 of its rounding, plus the bit-accurate VM's rounding of
    # every intermediate value.
    assert set(differences) == {"single precision", "bit-accurate"}
    assert differences["single precision"] < 4e-3
    assert differences["bit-accurate"] < 1e-2
    assert "saved" in capsys.readouterr().out
