"""The pinned programs keep their bytes: each network of `pinned_networks`
compiles to a saved program whose SHA-256 is the one in the checked-in
table, here on every core and in a process held to one core, so neither the
compiler's speed work nor the thread count changes a single byte."""
import json
import os
import subprocess
import sys

import pytest

import pinned_networks

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def hashes():
    return pinned_networks.hashes(pinned_networks.PINNED)


def differing(got, want):
    return {name: (got.get(name), want.get(name)) for name in sorted(set(got) | set(want))
            if got.get(name) != want.get(name)}


def test_every_pinned_program_has_its_recorded_hash(hashes):
    assert differing(hashes, pinned_networks.load_table()) == {}


def one_core():
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two cores to compare thread counts")
def test_a_process_held_to_one_core_compiles_the_same_bytes(hashes):
    # The work pool sizes itself from the cores the process may use.
    r = subprocess.run([sys.executable, os.path.join(HERE, "pinned_networks.py")], capture_output=True, text=True,
                       timeout=600, env=os.environ.copy(), preexec_fn=one_core)
    assert r.returncode == 0, r.stderr
    assert differing(json.loads(r.stdout), hashes) == {}
