"""The VM computes and counts on a fixed set of compiled programs exactly
what it did when their digests were recorded (see vm_identity.py): every
output bit and every cycle count, in each of the three modes."""
import json

import pytest

import vm_identity


@pytest.fixture(scope="module")
def programs():
    return vm_identity.load_programs()


with open(vm_identity.EXPECTED) as f:
    TABLE = json.load(f)


def test_every_stored_program_has_a_digest_per_mode(programs):
    assert sorted(programs) == sorted(TABLE)
    assert all(sorted(modes) == sorted(vm_identity.MODES) for modes in TABLE.values())


@pytest.mark.parametrize("mode", sorted(vm_identity.MODES))
@pytest.mark.parametrize("name", sorted(TABLE))
def test_outputs_and_cycles_are_the_recorded_ones(programs, name, mode):
    assert vm_identity.digest(programs[name], mode) == TABLE[name][mode]
