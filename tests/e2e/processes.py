"""Ending the processes the end-to-end tests and the benchmark start, each
the leader of a process group of its own."""

import os
import signal
import subprocess


def stop(process, grace=3.0):
    """Ends a process started here, and the group it leads."""
    if process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(grace)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    except ProcessLookupError:
        pass
