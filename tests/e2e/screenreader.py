"""The real screen reader, Orca, listening to a private desktop.

Orca speaks through speech-dispatcher with espeak-ng, whose sound goes to
libao's null driver: nothing is played, but everything is synthesised as for
a listener. Orca writes each utterance to its debug log as a line
"SPEECH OUTPUT: '...'". Written to a file, that log reaches the disk in
blocks; written to a terminal, Python flushes it line by line. So the log
goes to a pseudo-terminal and is read as it is written.

Everything lives in a temporary home of its own: Orca's settings, the speech
server's configuration, its socket and its log. The end-to-end tests use this
module, and so does the benchmark (bench/orvanto_bench.py --screen-reader).

Orca starts once per user: at its start it looks for another process of the
user named "orca" (pgrep, that is /proc) and refuses to run beside one
("Another screen reader process is already running for this session"); with
--replace it would kill that one. The person running the tests may well have
their own Orca running. So ours runs in a PID namespace of its own, with its
own /proc, where it sees no process but its own (unshare; as a user who is
not root, inside a user namespace that maps the user to itself, so that the
D-Bus buses still know it as the same user). The person's Orca is never
touched.
"""

import os
import re
import select
import shutil
import subprocess
import tempfile
import threading
import time

from processes import stop


class Failure(AssertionError):
    """Orca did not say what was waited for, or did not start."""


# The utterance, then what Orca adds after it: the voice's settings or name.
SPEECH = re.compile(r"SPEECH OUTPUT: '(.*?)'(?:\s*\{.*\})?(?: voice=\S+)?\s*$", re.S)

SPEECHD_CONF = """\
AudioOutputMethod "libao"
DefaultModule espeak-ng
AddModule "espeak-ng" "sd_espeak-ng" "espeak-ng.conf"
DefaultLanguage "ru"
LogLevel 3
LogDir "{logs}"
"""


def apart():
    """The command prefix that runs a program in a PID namespace of its own
    with its own /proc, and None with the reason when this system does not
    allow one (no unshare, or user namespaces turned off)."""
    if not shutil.which("unshare"):
        return None, "unshare (util-linux) is not installed"
    prefix = ["unshare"]
    if os.geteuid() != 0:
        prefix += ["--user", "--map-current-user"]
    prefix += ["--pid", "--fork", "--mount-proc", "--kill-child"]
    trial = subprocess.run(prefix + ["true"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    if trial.returncode != 0:
        return None, f"cannot make a PID namespace here: {trial.stdout.strip()}"
    return prefix, None


def others_running():
    """The process ids of this user's Orca processes that this one sees."""
    found = subprocess.run(["pgrep", "-u", str(os.getuid()), "-x", "orca"],
                           stdout=subprocess.PIPE, text=True)
    return [int(pid) for pid in found.stdout.split()]


def where_ours_runs():
    """The command prefix for the tests' own Orca, and None; or None and the
    reason to skip, when ours can neither run apart nor beside this user's
    own (Orca would refuse to start, and ours must never stop theirs)."""
    prefix, why_not = apart()
    if prefix is not None:
        print(f"Orca runs apart: {' '.join(prefix)}", flush=True)
        return prefix, None
    others = others_running()
    if others:
        return None, (f"this user's own Orca is running (process {others[0]}) and ours cannot "
                      f"run apart from it: {why_not}")
    print(f"Orca runs beside the user's processes: {why_not}", flush=True)
    return [], None


class ScreenReader:
    """Orca, started on the display and accessibility bus of `env` (by
    default this process's own environment), behind the command `prefix`
    (apart()'s, or none)."""

    def __init__(self, artefacts, env=None, prefix=()):
        self.artefacts = artefacts
        self._home = tempfile.TemporaryDirectory(prefix="orvanto-orca-")
        home = self._home.name
        config = os.path.join(home, "config")
        os.makedirs(os.path.join(config, "speech-dispatcher"))
        with open(os.path.join(config, "speech-dispatcher", "speechd.conf"), "w") as conf:
            conf.write(SPEECHD_CONF.format(logs=artefacts))
        with open(os.path.join(home, ".libao"), "w") as ao:
            ao.write("default_driver=null\n")
        prefs = os.path.join(home, "orca")
        os.makedirs(prefs)
        environment = dict(os.environ if env is None else env, HOME=home, XDG_CONFIG_HOME=config,
                           XDG_DATA_HOME=os.path.join(home, "data"),
                           XDG_CACHE_HOME=os.path.join(home, "cache"),
                           GTK_A11Y="none", LC_ALL="C.UTF-8", LANG="C.UTF-8")
        socket = os.path.join(home, "speechd.sock")
        environment["SPEECHD_ADDRESS"] = "unix_socket:" + socket

        self._lock = threading.Lock()
        self._heard = []  # every utterance so far, in order
        self._raw = open(os.path.join(artefacts, "orca-debug.log"), "w", encoding="utf-8")
        # The speech server in the foreground, ours to stop; Orca would
        # otherwise start one that outlives it.
        self.speechd = subprocess.Popen(
            ["speech-dispatcher", "--run-single", "--timeout", "0", "--socket-path", socket,
             "--config-dir", os.path.join(config, "speech-dispatcher"),
             "--pid-file", os.path.join(home, "speechd.pid")],
            stdin=subprocess.DEVNULL, stdout=self._raw, stderr=self._raw, env=environment,
            start_new_session=True)
        deadline = time.monotonic() + 10
        while not os.path.exists(socket):
            if self.speechd.poll() is not None or time.monotonic() > deadline:
                raise Failure("speech-dispatcher did not start (see orca-debug.log)")
            time.sleep(0.05)
        master, slave = os.openpty()
        self._master = master
        # Behind the prefix Orca is the namespace's first process; it handles
        # SIGTERM, which stop() sends to the group, and unshare's
        # --kill-child ends it should unshare go first.
        self.process = subprocess.Popen(
            list(prefix) + ["orca", "-u", prefs, "--debug", "--debug-file", os.ttyname(slave)],
            stdin=subprocess.DEVNULL, stdout=self._raw, stderr=self._raw, env=environment,
            start_new_session=True)
        # The terminal stays open on our side too: without one, reading it
        # would fail until Orca has opened it.
        self._slave = slave
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.mark = 0

    def _read(self):
        pending = b""
        utterance = None  # one that runs over several lines, as far as it went
        while True:
            try:
                ready, _, _ = select.select([self._master], [], [], 0.5)
                if not ready:
                    if self.process.poll() is not None:
                        return
                    continue
                chunk = os.read(self._master, 65536)
            except OSError:
                return
            if not chunk:
                return
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for raw in lines:
                line = raw.decode("utf-8", "replace").rstrip("\r")
                self._raw.write(line + "\n")
                if utterance is not None:
                    # Orca indents the lines after the first as far as its time stamp.
                    line = utterance + "\n" + line.lstrip()
                    utterance = None
                match = SPEECH.search(line)
                if not match and "SPEECH OUTPUT: '" in line:
                    utterance = line  # a text of several lines: it ends further on
                    continue
                if match:
                    with self._lock:
                        self._heard.append(match.group(1))
                    print(f"    heard: {match.group(1)}", flush=True)

    def heard(self, since=0):
        with self._lock:
            return list(self._heard[since:])

    def position(self):
        with self._lock:
            return len(self._heard)

    def wait_for(self, what, wanted, timeout=15.0, since=None):
        """Waits until Orca says something that wanted(utterance) accepts (a
        string: contains it), said after `since` (an index into what was
        heard; by default the mark set by the last step). Returns its index."""
        start = self.mark if since is None else since
        test = wanted if callable(wanted) else (lambda said: wanted in said)
        deadline = time.monotonic() + timeout
        while True:
            heard = self.heard(start)
            for offset, said in enumerate(heard):
                if test(said):
                    return start + offset
            if time.monotonic() > deadline:
                raise Failure(f"{what}: Orca did not say {getattr(wanted, 'description', wanted)!r} "
                              f"within {timeout:g} s; it said {heard!r}")
            time.sleep(0.05)

    def step(self):
        """Marks the start of a step: later waits look only at what comes after."""
        self.mark = self.position()
        return self.mark

    def close(self):
        stop(self.process)
        stop(self.speechd)
        for end in (self._slave, self._master):
            try:
                os.close(end)
            except OSError:
                pass
        self._reader.join(2)
        self._raw.close()
        self._home.cleanup()
