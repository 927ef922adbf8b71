"""Interruptible calls, for real: each case runs in its own interpreter,
where a timer signal (or SIGINT from outside) arrives while a worker thread
runs. The work comes from a test-only module that runs chosen work through
the same interruptible call as the module's long-running methods. Where the
outcome depends on when the signal comes relative to the work, the work
raises the signal itself at a known point instead of racing a timer."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

DOUBLE = "received double interrupt, killing the process..\n"

PRELUDE = """
import signal, sys, time
import _quarn_interrupt_test as t

def on_alarm(signum, frame):
    raise KeyboardInterrupt("timer")

signal.signal(signal.SIGALRM, on_alarm)
"""


def run(body, timeout=60):
    return subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True, text=True,
                          timeout=timeout, env=os.environ.copy())


def test_interrupt_stops_the_work_and_the_next_call_runs():
    r = run("""
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        start = time.monotonic()
        try:
            t.spin(30, True)
            print("no interrupt")
        except KeyboardInterrupt as e:
            print("interrupted", str(e), time.monotonic() - start < 5)
        print(t.saw_flag(), t.interrupt_flag())
        print(t.spin(0.2, True), t.saw_flag())
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:3] == ["interrupted timer True", "True False", "finished False"]


def test_interrupt_during_a_core_cycle_count_raises_after_it():
    # The signal comes as the count starts; the no-compute run checks the
    # flag only when an inference starts, and the work ends only once the
    # interrupt is pending, so the count's result is always dropped for it.
    r = run("""
        try:
            t.io_only_last_output(100_000, signal.SIGALRM)
            print("no interrupt")
        except KeyboardInterrupt:
            print("interrupted")
        print(t.io_only_last_output(320), t.interrupt_flag())
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:2] == ["interrupted", "50 False"]


@pytest.mark.parametrize("work", ["t.spin(30, False)", "t.vm_runs(1_000_000, 10_000)"])
def test_double_interrupt_ends_the_process(work):
    r = run(f"""
        signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
        try:
            {work}
        finally:
            print("unwound")
    """)
    assert r.returncode == 2
    assert r.stderr == DOUBLE
    assert r.stdout == ""


def test_stop_in_the_work_beats_a_pending_interrupt():
    # The interrupt is pending before the work stops.
    r = run("""
        try:
            t.stop_after(0.1, signal.SIGALRM)
        except BaseException as e:
            print(type(e).__name__, "|", e)
        print(t.interrupt_flag())
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:2] == ["InternalPanic | internal compiler error: deliberate stop in the work",
                                        "False"]


def test_short_call_checks_no_signals():
    # The signal comes as the work starts, within the first 50 ms slice: the
    # work never sees the flag, and the interpreter raises the interrupt as
    # the call returns. On a loaded machine the call may overrun the slice,
    # and then the wait loop rightly checks for signals: only a run that
    # stayed inside it counts.
    for _ in range(5):
        r = run("""
            import time
            start = time.monotonic()
            try:
                t.spin(0.015, False, signal.SIGALRM)
                x = 1
            except KeyboardInterrupt:
                pass
            elapsed = time.monotonic() - start
            print(t.saw_flag())
            print(elapsed)
        """)
        assert r.returncode == 0, r.stderr
        lines = r.stdout.split("\n")
        if float(lines[1]) < 0.04:
            break
    assert lines[0] == "False"


# The child either inherits SIGINT's default disposition or starts with it
# ignored, as the children of a shell's background job do.
@pytest.mark.parametrize("inherited", [signal.SIG_DFL, signal.SIG_IGN])
def test_real_sigint_with_the_default_handler(inherited):
    proc = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent("""
            import signal, sys
            import _quarn_interrupt_test as t
            # A child of a background job starts with SIGINT ignored.
            signal.signal(signal.SIGINT, signal.default_int_handler)
            print("ready", flush=True)
            try:
                t.spin(30, True)
            except KeyboardInterrupt:
                print("KeyboardInterrupt", t.saw_flag(), flush=True)
        """)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=os.environ.copy(),
        preexec_fn=lambda: signal.signal(signal.SIGINT, inherited))
    try:
        assert proc.stdout.readline() == "ready\n"
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert out == "KeyboardInterrupt True\n"


def test_call_from_another_thread_runs_to_completion():
    # The signal comes once the thread's call has started; only the main
    # thread runs signal handlers, so the call's wait loop never takes it and
    # the main thread gets it instead, while it waits.
    r = run("""
        import threading
        results = []
        worker = threading.Thread(
            target=lambda: results.append((t.spin(0.5, True, signal.SIGALRM), t.saw_flag())))
        try:
            worker.start()  # the worker holds the interpreter lock while it waits
            time.sleep(30)
            print("no interrupt")
        except KeyboardInterrupt:
            pass
        worker.join()
        print(results)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "[('finished', False)]\n"
