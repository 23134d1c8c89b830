#!/usr/bin/env python3
"""Orvanto against the floors a Qt program can reach.

Run by bench/run.sh, which builds the program and the helpers first. Under a
private Xvfb display it measures, in interleaved rounds (each round runs
every program once, in an order that rotates from round to round, so that
all of them share whatever else the machine is doing):

  first frame  process start until the first pixels of the main window reach
               the X server (orvanto_mapwatch watches the window's damage),
               and until the window was mapped;
  memory       peak resident memory (VmHWM) once the window is shown;
               both against two floors started in the same round:
               orvanto_floor, a bare QWidget of the game's size, and
               orvanto_floor_text, the same with one caption in the start
               screen's face;
  turnaround   over loopback, a guest's connect until the host's greeting
               arrives, and a guest's game-ending move until the host's
               result arrives, against orvanto_echo, a minimal server that
               greets on accept and echoes every read, and beside it
               the same echo holding the text floor's memory and
               orvanto_echo_qt, the same echo as a Qt Widgets program;
  idle         CPU time and wake-ups while nothing happens: start screen,
               host waiting for a guest, host and a real guest connected.

Each figure is the median of the per-round ratios to its floor, with their
spread, and is taken twice: with no D-Bus session bus, and with a private
session bus and the accessibility bus launcher on it, as a desktop starts
them. Other builds of the game join the same rounds with --compare.

Everything it starts it ends, also when interrupted; the only network
traffic goes to 127.0.0.1. Details of every sample go to bench/out/.
"""

import argparse
import ctypes
import os
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

PORT = 17788
LOOPBACK = "127.0.0.1"
# The whole run stops here, whatever it is doing; each build compared
# adds its share.
HARD_LIMIT_S = 720
HARD_LIMIT_PER_BUILD_S = 300

AT_SPI_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"

# Window-relative points to click, centres of the controls (x, y), from the
# one description of the window's layout that the end-to-end tests use too.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import layout  # noqa: E402

LOGIN_BOX = layout.centre(layout.LOGIN)
HOST_BUTTON = layout.centre(layout.HOST_BUTTON)  # "Сетевая игра"
JOIN_BUTTON = layout.centre(layout.JOIN_BUTTON)  # "Присоединиться"


def cell_centre(cell):
    return layout.centre(layout.cell(cell))


# One game in which the guest's last move completes a line of O's while the
# host's X's never complete one:
#   X X O      host X: 1, 9, 2
#   . O .      guest O: 5, 3, then 7 finishes the diagonal 3-5-7
#   O . X
GAME = [(1, 5), (9, 3), (2, 7)]

# Every timed message, to the host and to the echo server alike, is sent
# after this much quiet: a player's move comes after a pause, and on this
# kind of machine the first message after even a short quiet takes several
# times longer than one of a back-to-back stream (the receiver has to be woken
# up), so the floor has to be measured the same way.
IDLE_GAP_S = 0.05

# Every timed connection, to the host and to the echo servers alike, is made
# after this much quiet: a guest arrives at a host that has been waiting, and
# the longer a process has slept, the longer its first answer takes (its
# memory is no longer in the caches), so the floor waits as long.
CONNECT_GAP_S = 0.3

# Bytes on the wire per code; codes not listed run to the end of the buffer.
FIXED_SIZES = {b"20": 3, b"50": 3, b"30": 2, b"40": 2, b"99": 2}


class BenchError(Exception):
    pass


class Log:
    def __init__(self, path):
        self.file = open(path, "w", encoding="utf-8")

    def __call__(self, *parts):
        self.file.write(" ".join(str(p) for p in parts) + "\n")
        self.file.flush()


def note(*parts):
    print("  ..", *parts, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------
# Processes: everything started goes into one list and is ended at exit.

def _end_with_parent():
    # Should this script be killed outright, whatever it started goes too.
    try:
        ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class Processes:
    def __init__(self):
        self.started = []

    def popen(self, args, group=False, **kwargs):
        """With group, the process leads a process group of its own, and the
        whole group is ended with it (for daemons that start helpers)."""
        process = subprocess.Popen(args, preexec_fn=_end_with_parent, start_new_session=group,
                                   **kwargs)
        process.group = group
        self.started.append(process)
        return process

    @staticmethod
    def _signal(process, number):
        try:
            if process.group:
                os.killpg(process.pid, number)
            elif process.poll() is None:
                process.send_signal(number)
        except ProcessLookupError:
            pass

    def end(self, process, grace=3.0):
        if process.stdin:
            try:
                process.stdin.close()  # a holding watcher ends its child now
            except OSError:
                pass
        if not process.group:
            try:
                process.wait(timeout=grace)
                return
            except subprocess.TimeoutExpired:
                pass
        self._signal(process, signal.SIGTERM)
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
        self._signal(process, signal.SIGKILL)  # and whatever of its group is left
        process.wait()

    def end_all(self):
        for process in reversed(self.started):
            if process.poll() is None or process.group:
                self.end(process, grace=2.0)
        self.started.clear()


def read_line(stream, timeout):
    """One line from a child's pipe, or BenchError after timeout seconds."""
    deadline = time.monotonic() + timeout
    data = b""
    fd = stream.fileno()
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise BenchError("no answer from a helper within %.0f s" % timeout)
        chunk = os.read(fd, 1)
        if not chunk:
            raise BenchError("a helper ended without an answer")
        data += chunk
    return data.decode()


class Xvfb:
    """A private X server on the first free display number from :90 up."""

    def __init__(self, processes, log_file):
        for number in range(90, 140):
            if os.path.exists("/tmp/.X%d-lock" % number) or \
                    os.path.exists("/tmp/.X11-unix/X%d" % number):
                continue
            read_end, write_end = os.pipe()
            process = processes.popen(
                ["Xvfb", ":%d" % number, "-displayfd", str(write_end), "-nolisten", "tcp",
                 "-screen", "0", "1024x768x24", "-noreset"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                stdout=log_file, stderr=log_file)
            os.close(write_end)
            with os.fdopen(read_end, "rb") as ready:
                try:
                    read_line(ready, 20)  # written once the server takes clients
                except BenchError:
                    processes.end(process, grace=1.0)
                    continue  # taken after all, or it failed: the next one
            self.process = process
            self.display = ":%d" % number
            return
        raise BenchError("no free X display number between :90 and :139")


class Window:
    """A program started by orvanto_mapwatch in one bus mode; with hold, it
    keeps running until closed."""

    def __init__(self, bench, program, settle_ms, hold, mode):
        args = [bench.mapwatch] + (["--hold"] if hold else []) + [str(settle_ms), program]
        self.bench = bench
        self.watcher = bench.processes.popen(
            args, env=mode.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=bench.log_file)
        line = read_line(self.watcher.stdout, 60)
        fields = dict(item.split("=", 1) for item in line.split())
        self.pid = int(fields["pid"])
        self.window = fields["window"]
        self.startup_ms = int(fields["startup_us"]) / 1000.0
        self.cpu_ms = int(fields["cpu_us"]) / 1000.0
        # None when no frame came: the watcher may have been too late to see
        # it on a very busy machine; such a start-up counts for nothing.
        frame = int(fields["frame_us"])
        self.frame_ms = frame / 1000.0 if frame >= 0 else None
        self.frame_cpu_ms = int(fields["frame_cpu_us"]) / 1000.0 if frame >= 0 else None
        self.hwm_mib = int(fields["hwm_kb"]) / 1024.0
        self.rss_mib = int(fields["rss_kb"]) / 1024.0
        self.size = (int(fields["width"]), int(fields["height"]))
        if not hold:
            self.watcher.wait(timeout=10)

    def close(self):
        self.bench.processes.end(self.watcher)

    # X input, through xdotool: real pointer moves and XTEST events.
    def click(self, point):
        self.bench.xdotool("mousemove", "--window", self.window, str(point[0]), str(point[1]),
                           "click", "1")

    def focus(self):
        # There is no window manager: give the window the keyboard as one
        # would, so that Qt makes it the active window.
        self.bench.xdotool("windowfocus", "--sync", self.window)

    def type_login(self, text):
        # The login box has the focus at start, but the keyboard may be with
        # another window: a click in the box settles both.
        self.click(LOGIN_BOX)
        if self.bench.screen_reader:
            # Qt holds each key until the screen reader has seen it, and a
            # click is not held: type as a person would, and let the keys
            # arrive before the click that follows.
            self.bench.xdotool("type", "--delay", "80", text)
            time.sleep(1.0)
        else:
            self.bench.xdotool("type", "--delay", "5", text)


# --------------------------------------------------------------------------
# /proc readings.

def socket_inodes(pid):
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        pass
    return inodes


def tcp_table():
    """(local port, remote address, remote port, state, inode) of every IPv4 socket."""
    rows = []
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            parts = line.split()
            local, remote, state, inode = parts[1], parts[2], parts[3], parts[9]
            rows.append((int(local.split(":")[1], 16), remote.split(":")[0],
                         int(remote.split(":")[1], 16), state, inode))
    return rows


def listeners_on_port():
    return {row[4] for row in tcp_table() if row[0] == PORT and row[3] == "0A"}


def port_owners():
    """Who listens on the game's port: "name (pid)" for each process found."""
    inodes = listeners_on_port()
    owners = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and socket_inodes(int(entry)) & inodes:
            try:
                with open("/proc/%s/comm" % entry) as f:
                    owners.append("%s (%s)" % (f.read().strip(), entry))
            except OSError:
                pass
    return ", ".join(owners) or "unknown"


def listens(pid):
    return bool(listeners_on_port() & socket_inodes(pid))


def connected_to_host(pid):
    """True when pid has an established connection to 127.0.0.1:17788."""
    mine = socket_inodes(pid)
    return any(row[4] in mine and row[1] == "0100007F" and row[2] == PORT and row[3] == "01"
               for row in tcp_table())


def cpu_reading(pid):
    """Run time in ns and context switches, summed over the process's threads."""
    threads = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(base + "schedstat") as f:
                run_ns = int(f.read().split()[0])
            with open(base + "status") as f:
                status = f.read()
            with open(base + "comm") as f:
                name = f.read().strip()
        except OSError:
            continue  # the thread ended meanwhile
        switches = sum(int(m) for m in re.findall(
            r"^(?:voluntary|nonvoluntary)_ctxt_switches:\s+(\d+)", status, re.M))
        threads[tid] = (name, run_ns, switches)
    with open("/proc/%d/stat" % pid) as f:
        after_name = f.read().rsplit(")", 1)[1].split()
    ticks = int(after_name[11]) + int(after_name[12])  # utime + stime
    return threads, ticks


def measure_idle(pids, seconds):
    """For each pid: CPU ms per second (schedstat and utime+stime), wake-ups per second."""
    before = {pid: cpu_reading(pid) for pid in pids}
    start = time.monotonic()
    time.sleep(seconds)
    after = {pid: cpu_reading(pid) for pid in pids}
    span = time.monotonic() - start
    hz = os.sysconf("SC_CLK_TCK")
    results = {}
    for pid in pids:
        threads_before, ticks_before = before[pid]
        threads_after, ticks_after = after[pid]
        run_ns = switches = 0
        detail = []
        for tid, (name, ns, count) in threads_after.items():
            ns0, count0 = (threads_before[tid][1], threads_before[tid][2]) \
                if tid in threads_before else (0, 0)
            run_ns += ns - ns0
            switches += count - count0
            detail.append("%s/%s:%d wake-ups %.3f ms" % (name, tid, count - count0,
                                                         (ns - ns0) / 1e6))
        results[pid] = {
            "cpu_ms_per_s": run_ns / 1e6 / span,
            "tick_ms_per_s": (ticks_after - ticks_before) * 1000.0 / hz / span,
            "wakeups_per_s": switches / span,
            "threads": detail,
            "span": span,
        }
    return results


# --------------------------------------------------------------------------
# The guest's side of the wire, for the host and for the echo server.

class Peer:
    def __init__(self, port):
        self.port = port
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""

    def close(self):
        self.sock.close()

    def _fill(self, deadline):
        """Waits for bytes; returns the time they were read (perf_counter_ns)."""
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([self.sock], [], [], left)[0]:
            return None
        data = self.sock.recv(4096)
        at = time.perf_counter_ns()
        if not data:
            raise BenchError("the host closed the connection")
        self.buffer += data
        return at

    def _take(self):
        if len(self.buffer) < 2:
            return None
        size = FIXED_SIZES.get(self.buffer[:2], len(self.buffer))
        if len(self.buffer) < size:
            return None
        message, self.buffer = self.buffer[:size], self.buffer[size:]
        return message

    def connect_and_greeting(self, timeout=5.0):
        """Connects and waits for the first message; (message, ns from connect)."""
        start = time.perf_counter_ns()
        self.sock.connect((LOOPBACK, self.port))
        deadline = time.monotonic() + timeout
        while len(self.buffer) < 2:
            at = self._fill(deadline)
            if at is None:
                raise BenchError("no greeting within %.0f s" % timeout)
        return self._take(), at - start

    def send(self, data):
        self.sock.sendall(data)

    def expect(self, wanted, timeout):
        """Reads messages until one starts with a code in wanted; the others
        (the host's own moves and so on) are read and dropped. Returns
        (message, time read) or (None, None) on time-out."""
        deadline = time.monotonic() + timeout
        at = time.perf_counter_ns()
        while True:
            message = self._take()
            while message is not None:
                if message[:2] in wanted:
                    return message, at
                message = self._take()
            at = self._fill(deadline)
            if at is None:
                return None, None

    def round_trip(self, data, timeout=5.0):
        """For the echo server: ns from sending data until it is all back."""
        start = time.perf_counter_ns()
        self.sock.sendall(data)
        deadline = time.monotonic() + timeout
        while len(self.buffer) < len(data):
            at = self._fill(deadline)
            if at is None:
                raise BenchError("the echo server did not answer")
        self.buffer = self.buffer[len(data):]
        return at - start


# --------------------------------------------------------------------------

# --------------------------------------------------------------------------
# The two ways a program is started: without a session bus, and with one.

class Mode:
    def __init__(self, name, label, env):
        self.name = name    # "bus" or "no bus", as the table shows it
        self.label = label  # for the notes
        self.env = env


class SessionBus:
    """A private D-Bus session bus with the accessibility bus launcher on it,
    as a desktop session starts them. The launcher also announces the
    accessibility bus on the display's root window, as on a desktop; a Qt
    program that finds the session bus finds it there as well."""

    def __init__(self, processes, log_file, env, runtime_dir, log):
        # Not $XDG_RUNTIME_DIR/bus, the place libdbus looks for a session bus
        # by default: the programs started without a bus must not find it.
        folder = os.path.join(runtime_dir, "session-bus")
        os.makedirs(folder)
        path = os.path.join(folder, "socket")
        self.address = "unix:path=" + path
        self.env = dict(env, DBUS_SESSION_BUS_ADDRESS=self.address)
        processes.popen(["dbus-daemon", "--session", "--nofork", "--address=" + self.address],
                        group=True, env=env, stdin=subprocess.DEVNULL, stdout=log_file,
                        stderr=log_file)
        self._wait("the session bus", lambda: os.path.exists(path) and self._call(
            "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"))
        processes.popen([AT_SPI_LAUNCHER, "--launch-immediately"], group=True, env=self.env,
                        stdin=subprocess.DEVNULL, stdout=log_file, stderr=log_file)
        # Asking for the address before the launcher owns its name would have
        # the bus start a second launcher of its own.
        self._wait("the accessibility bus launcher", lambda: "true" in self._call(
            "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"))
        address = self._wait("the accessibility bus", lambda: self._call(
            "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"))
        enabled = self._call("--dest=org.a11y.Bus", "/org/a11y/bus",
                             "org.freedesktop.DBus.Properties.Get", "string:org.a11y.Status",
                             "string:IsEnabled")
        log("session bus", self.address, "| accessibility bus",
            " ".join(address.split()[-1:]), "| org.a11y.Status IsEnabled:",
            " ".join(enabled.split()[-1:]) if enabled else "?")
        time.sleep(0.2)  # the root window property follows the bus

    def _call(self, *args):
        try:
            done = subprocess.run(["dbus-send", "--session", "--print-reply"] + list(args),
                                  env=self.env, capture_output=True, text=True, timeout=5)
        except subprocess.TimeoutExpired:
            return ""
        return done.stdout.strip() if done.returncode == 0 else ""

    @staticmethod
    def _wait(what, probe, timeout=15.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            result = probe()
            if result:
                return result
            time.sleep(0.05)
        raise BenchError("%s did not come up within %.0f s" % (what, timeout))


# --------------------------------------------------------------------------
# Figures from rounds.

class Spread:
    """Median, quartiles and range of per-round values."""

    def __init__(self, values):
        values = sorted(values)
        self.n = len(values)
        if not values:
            self.median = self.q1 = self.q3 = self.low = self.high = None
            return
        self.median = statistics.median(values)
        if len(values) > 1:
            self.q1, _, self.q3 = statistics.quantiles(values, n=4, method="inclusive")
        else:
            self.q1 = self.q3 = values[0]
        self.low, self.high = values[0], values[-1]

    def ratio_text(self):
        if self.median is None:
            return "-"
        return "%.2fx (%.2f-%.2f)" % (self.median, self.q1, self.q3)

    def detail(self):
        if self.median is None:
            return "no rounds"
        return "median %.3f, quartiles %.3f-%.3f, range %.3f-%.3f, %d rounds" % (
            self.median, self.q1, self.q3, self.low, self.high, self.n)


def per_round(rounds, key, numerator, denominator):
    """Ratios numerator/denominator of one figure in every round that has both."""
    ratios = []
    for got in rounds:
        a, b = key(got[numerator]), key(got[denominator])
        if a is not None and b:
            ratios.append(a / b)
    return Spread(ratios)


def median_of(rounds, key, name):
    values = [key(got[name]) for got in rounds if key(got[name]) is not None]
    return statistics.median(values) if values else None


def render(header, body, left=1):
    """A plain text table; the first `left` columns flush left, the rest right."""
    rows = [header] + body
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    lines = []
    for row in rows:
        cells = [row[i].ljust(widths[i]) if i < left else row[i].rjust(widths[i])
                 for i in range(len(header))]
        lines.append("  ".join(cells).rstrip())
        if row is header:
            lines.append("  ".join("-" * w for w in widths))
    return lines


# --------------------------------------------------------------------------

class Program:
    def __init__(self, name, path):
        self.name = name
        self.path = path


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        helpers = os.path.join(self.build, "bench")
        self.bare = Program("bare floor", os.path.join(helpers, "orvanto_floor"))
        self.text = Program("text floor", os.path.join(helpers, "orvanto_floor_text"))
        self.echo = os.path.join(helpers, "orvanto_echo")
        self.echo_qt = os.path.join(helpers, "orvanto_echo_qt")
        self.text_floor_mib = None  # the text floor's peak memory, once measured
        self.mapwatch = os.path.join(helpers, "orvanto_mapwatch")
        self.games = [Program(args.name, os.path.join(self.build, "orvanto"))]
        for name, path in args.compare:
            self.games.append(Program(name, path))
        names = [p.name for p in self.games]
        if len(set(names)) != len(names) or set(names) & {"bare floor", "text floor", "echo", "Qt echo"}:
            raise BenchError("every build needs a name of its own: %s" % ", ".join(names))
        for path in [p.path for p in [self.bare, self.text] + self.games] + [self.echo, self.echo_qt,
                                                                              self.mapwatch]:
            if not os.access(path, os.X_OK):
                raise BenchError("%s is missing: run bench/run.sh, which builds it" % path)
        os.makedirs(args.out, exist_ok=True)
        self.log = Log(os.path.join(args.out, "details.txt"))
        self.log_file = open(os.path.join(args.out, "programs.log"), "w")
        self.processes = Processes()
        self.runtime_dir = tempfile.mkdtemp(prefix="orvanto-bench-")
        os.chmod(self.runtime_dir, 0o700)
        self.sections = []
        self.misses = 0
        self.compared = []  # (figure, bus, build, Spread of the ratio to the first build)
        self.screen_reader = None  # Orca, listening on the accessibility bus (--screen-reader)

    def start_display(self):
        self.xvfb = Xvfb(self.processes, self.log_file)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("QT_", "DBUS_", "WAYLAND_", "XDG_", "AT_SPI_"))}
        env.update(DISPLAY=self.xvfb.display, QT_QPA_PLATFORM="xcb",
                   XDG_RUNTIME_DIR=self.runtime_dir, LC_ALL="C.UTF-8")
        env.pop("XAUTHORITY", None)
        if self.args.system_bus:
            # An Avahi's bus (bench/discovery.sh): the programs look for
            # games on the network, as on a desktop that runs avahi-daemon.
            env["DBUS_SYSTEM_BUS_ADDRESS"] = self.args.system_bus
            note("system bus", self.args.system_bus)
            self.log("system bus", self.args.system_bus)
        else:
            # None at all: the hosts of the network rounds announce nothing
            # through the machine's own mDNS service.
            env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/orvanto-bench-system-bus"
        self.env = env
        note("private X display", self.xvfb.display)
        self.log("display", self.xvfb.display)
        self.modes = []
        if self.args.bus in ("both", "off"):
            self.modes.append(Mode("no", "no session bus", env))
        if self.args.bus in ("both", "on"):
            bus = SessionBus(self.processes, self.log_file, env, self.runtime_dir, self.log)
            label = "session bus and accessibility bus"
            if self.args.screen_reader:
                self.start_screen_reader(bus.env)
                label += ", Orca listening"
            self.modes.append(Mode("yes", label, bus.env))
        self.env = self.modes[0].env  # for xdotool

    def start_screen_reader(self, env):
        """Orca on the accessibility bus, speaking to libao's null output, as
        a blind player's desktop runs it (tests/e2e/screenreader.py). Every
        program started with the bus is then read and heard."""
        from screenreader import Failure as NotHeard, ScreenReader, apart
        # Apart from an Orca the person running the benchmark may have.
        prefix, _ = apart()
        self.screen_reader = ScreenReader(self.args.out, env=env, prefix=prefix or ())
        try:
            self.screen_reader.wait_for("Orca", "Screen reader on", timeout=30, since=0)
        except NotHeard as failure:
            raise BenchError(str(failure))
        note("Orca listening on the accessibility bus")
        self.log("Orca listening on the accessibility bus; what it says: %s/orca-debug.log"
                 % self.args.out)

    def xdotool(self, *args):
        subprocess.run(["xdotool"] + list(args), env=self.env, check=True, timeout=10,
                       stdout=subprocess.DEVNULL, stderr=self.log_file)

    def rounds_order(self, k, items):
        """The modes of round k and the order of items in it, both rotating."""
        modes = self.modes if k % 2 == 0 else self.modes[::-1]
        shift = k % len(items)
        return modes, items[shift:] + items[:shift]

    def add_section(self, title, lines):
        self.sections.append("\n".join([title] + lines))

    def met(self, ok):
        if ok is None:
            return "-"
        if not ok:
            self.misses += 1
        return "yes" if ok else "NO"

    # --- start-up and memory -------------------------------------------

    def startup_and_memory(self):
        runs = self.args.runs
        programs = [self.bare, self.text] + self.games
        note("start-up and memory: %d rounds of %s, %s" % (
            runs, ", ".join(p.name for p in programs),
            " and ".join(m.label for m in self.modes)))
        # Warm the font and library caches once for each, unmeasured.
        for mode in self.modes:
            for program in programs:
                Window(self, program.path, 100, False, mode)
        rounds = {mode.name: [] for mode in self.modes}
        missed = 0
        for k in range(runs):
            modes, order = self.rounds_order(k, programs)
            for mode in modes:
                got = {}
                for program in order:
                    window = Window(self, program.path, self.args.settle_ms, False, mode)
                    if window.size != layout.WINDOW_SIZE:
                        raise BenchError("%s showed a %dx%d window" % ((program.path,) + window.size))
                    if window.frame_ms is None:
                        missed += 1
                    got[program.name] = window
                    self.log("startup round %d bus=%s" % (k, mode.name), program.name,
                             "map %.2f ms" % window.startup_ms,
                             "frame %s ms" % ("-" if window.frame_ms is None
                                              else "%.2f" % window.frame_ms),
                             "CPU at map %.2f ms" % window.cpu_ms,
                             "CPU at frame %s ms" % ("-" if window.frame_cpu_ms is None
                                                     else "%.2f" % window.frame_cpu_ms),
                             "VmHWM %.2f MiB" % window.hwm_mib, "VmRSS %.2f MiB" % window.rss_mib)
                rounds[mode.name].append(got)
        if missed:
            self.log("start-ups without a frame seen (left out of the frame figures):", missed)
        self.text_floor_mib = median_of(rounds[self.modes[0].name], lambda w: w.hwm_mib,
                                        self.text.name)

        figures = [
            ("first frame, from process start", "ms", lambda w: w.frame_ms, 1.15, ("yes",)),
            ("window mapped, from process start", "ms", lambda w: w.startup_ms, None, ()),
            ("CPU time until first frame", "ms", lambda w: w.frame_cpu_ms, None, ()),
            ("peak resident memory (VmHWM)", "MiB", lambda w: w.hwm_mib, 1.10, ("yes", "no")),
        ]
        body = []
        for figure, unit, key, target, target_modes in figures:
            for mode in self.modes:
                got = rounds[mode.name]
                text_floor = median_of(got, key, self.text.name)
                bare_floor = median_of(got, key, self.bare.name)
                for program in self.games:
                    value = median_of(got, key, program.name)
                    vs_text = per_round(got, key, program.name, self.text.name)
                    vs_bare = per_round(got, key, program.name, self.bare.name)
                    self.log("%s, bus=%s, %s: vs text floor %s; vs bare floor %s" % (
                        figure, mode.name, program.name, vs_text.detail(), vs_bare.detail()))
                    if target is not None and mode.name in target_modes:
                        target_text = "<= %.2fx text floor" % target
                        ok = vs_text.median is not None and vs_text.median <= target
                    else:
                        target_text, ok = "(insight)", None
                    body.append(("%s, %s" % (figure, unit), mode.name, program.name,
                                 "-" if value is None else "%.1f" % value,
                                 "-" if text_floor is None else "%.1f" % text_floor,
                                 "-" if bare_floor is None else "%.1f" % bare_floor,
                                 vs_text.ratio_text(), vs_bare.ratio_text(), target_text,
                                 self.met(ok)))
                    if program is not self.games[0]:
                        self.compared.append((figure, mode.name, program.name,
                                              per_round(got, key, program.name,
                                                        self.games[0].name)))
        header = ("figure", "bus", "program", "median", "text floor", "bare floor",
                  "x text floor (IQR)", "x bare floor (IQR)", "target", "met")
        self.add_section(
            "Window: medians of %d interleaved rounds; ratios are medians of per-round ratios"
            % runs, render(header, body, left=3))

    # --- turnaround ----------------------------------------------------

    def echo_round(self, port):
        """Greetings and round trips of the echo server, in µs."""
        greetings, trips, hot = [], [], []
        for _ in range(self.args.games_per_host + self.args.connections):
            time.sleep(CONNECT_GAP_S)
            peer = Peer(port)
            message, ns = peer.connect_and_greeting()
            if message != b"00echo":
                raise BenchError("the echo server sent %r" % message)
            greetings.append(ns / 1000.0)
            for _ in range(3):
                # The game's timed move follows the host's click, made by an
                # xdotool process: the echo's round trip follows the same.
                self.xdotool("getmouselocation")
                time.sleep(IDLE_GAP_S)
                trips.append(peer.round_trip(b"207") / 1000.0)
            for _ in range(5):
                hot.append(peer.round_trip(b"207") / 1000.0)
            peer.close()
        return greetings, trips, hot

    def wait_port_free(self):
        for attempt in range(12):
            if not listeners_on_port():
                return
            note("port %d is busy, %s listens on it; waiting" % (PORT, port_owners()))
            time.sleep(5)
        raise BenchError("port %d stayed busy for a minute" % PORT)

    def start_host(self, program, mode, login):
        """A fresh copy of the game that hosts on 17788; retries while the port is taken."""
        for attempt in range(5):
            self.wait_port_free()
            window = Window(self, program.path, 300, True, mode)
            window.type_login(login)
            window.click(HOST_BUTTON)
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                if listens(window.pid):
                    return window
                time.sleep(0.05)
            note("the host did not get the port (attempt %d); trying again" % (attempt + 1))
            window.close()
            time.sleep(2)
        raise BenchError("could not start %s as a host" % program.name)

    def host_moves(self, window, peer, cell):
        """Clicks the host's cell until the host's move arrives. A click made
        before the host has taken the guest's last message is ignored by the
        host (it is not its turn yet), so it is simply made again."""
        point = cell_centre(cell)
        time.sleep(0.02)
        for attempt in range(25):
            window.click(point)
            message, _ = peer.expect({b"20"}, 0.4)
            if message is not None:
                if message != b"20%d" % cell:
                    raise BenchError("the host moved %r instead of cell %d" % (message, cell))
                return
        raise BenchError("the host did not move to cell %d" % cell)

    def connect_guest(self):
        """A raw connection that the host greets with 00 (not 99); (peer, greeting ns)."""
        for attempt in range(60):
            peer = Peer(PORT)
            message, ns = peer.connect_and_greeting()
            if message.startswith(b"00"):
                return peer, ns
            peer.close()  # 99: the host still has its last guest
            time.sleep(0.3)
        raise BenchError("the host kept answering 99")

    def game_round(self, program, mode):
        """Games against a fresh host, each with a guest of its own, then
        greeting-only guests; in µs."""
        window = self.start_host(program, mode, "bench")
        greetings, results = [], []
        try:
            for _ in range(self.args.games_per_host):
                time.sleep(CONNECT_GAP_S)  # a guest arrives at a host that has been waiting
                peer, ns = self.connect_guest()
                greetings.append(ns / 1000.0)
                peer.send(b"00bench")
                for number, (host_cell, guest_cell) in enumerate(GAME):
                    self.host_moves(window, peer, host_cell)
                    if number < len(GAME) - 1:
                        peer.send(b"20%d" % guest_cell)
                        continue
                    time.sleep(IDLE_GAP_S)
                    start = time.perf_counter_ns()
                    peer.send(b"20%d" % guest_cell)
                    message, at = peer.expect({b"30", b"40", b"50"}, 5.0)
                    if message != b"40":
                        raise BenchError("%s ended the game with %r, not 40" % (program.name,
                                                                                 message))
                    results.append((at - start) / 1000.0)
                # The host shows the finished board for its pause, then takes
                # our departure; the next guest comes after that, to a board
                # the pause has cleared and with the first move its own.
                time.sleep(1.2)
                peer.close()
                time.sleep(0.2)
            for _ in range(self.args.connections):
                time.sleep(CONNECT_GAP_S)
                peer, ns = self.connect_guest()
                greetings.append(ns / 1000.0)
                peer.close()
        finally:
            window.close()
        return greetings, results

    def turnaround(self):
        rounds = self.args.games
        note("turnaround: %d rounds of the echo server and a game against %s" % (
            rounds, ", ".join(p.name for p in self.games)))
        server = self.processes.popen([self.echo], stdout=subprocess.PIPE, stderr=self.log_file)
        echo = Program("echo", self.echo)
        # The same C echo holding as much memory as the text floor: what a
        # process of a Qt program's size pays for waking up on this machine,
        # before any Qt code runs.
        held_mib = int(round(self.text_floor_mib or 28))
        sized_server = self.processes.popen([self.echo, str(held_mib)], stdout=subprocess.PIPE,
                                            stderr=self.log_file)
        sized_echo = Program("echo + %d MiB" % held_mib, self.echo)
        qt_echo = Program("Qt echo", self.echo_qt)
        # The Qt echo is a windowed program like the game: one for each mode,
        # so that it has the session bus (and the accessibility bridge) or not.
        qt_servers, qt_ports = {}, {}
        got_rounds = {mode.name: [] for mode in self.modes}
        try:
            port = int(read_line(server.stdout, 10))
            sized_port = int(read_line(sized_server.stdout, 10))
            for mode in self.modes:
                process = self.processes.popen([self.echo_qt], stdout=subprocess.PIPE,
                                               stderr=self.log_file, env=mode.env)
                qt_servers[mode.name] = process
                qt_ports[mode.name] = int(read_line(process.stdout, 10))
            time.sleep(1.0)  # their windows are up before the first round
            for k in range(rounds):
                modes, order = self.rounds_order(k, [echo, sized_echo, qt_echo] + self.games)
                for mode in modes:
                    got = {}
                    for entry in order:
                        if entry in (echo, sized_echo, qt_echo):
                            at = (port if entry is echo else sized_port if entry is sized_echo
                                  else qt_ports[mode.name])
                            greetings, trips, hot = self.echo_round(at)
                            got[entry.name] = (greetings, trips)
                            self.log("round %d bus=%s %s greeting us" % (k, mode.name, entry.name),
                                     ["%.1f" % v for v in greetings])
                            self.log("round %d bus=%s %s round trip after %.0f ms idle, us" % (
                                k, mode.name, entry.name, IDLE_GAP_S * 1000),
                                ["%.1f" % v for v in trips])
                            self.log("round %d bus=%s %s round trip back to back, us (not used)"
                                     % (k, mode.name, entry.name), ["%.1f" % v for v in hot])
                        else:
                            greetings, results = self.game_round(entry, mode)
                            got[entry.name] = (greetings, results)
                            self.log("round %d bus=%s %s greeting us" % (k, mode.name, entry.name),
                                     ["%.1f" % v for v in greetings])
                            self.log("round %d bus=%s %s result us" % (k, mode.name, entry.name),
                                     ["%.1f" % v for v in results])
                    got_rounds[mode.name].append(got)
        finally:
            self.processes.end(server, grace=0.1)
            self.processes.end(sized_server, grace=0.1)
            for process in qt_servers.values():
                self.processes.end(process, grace=0.1)

        figures = [("connect to host's greeting", lambda pair: statistics.median(pair[0])),
                   ("game-ending move to result", lambda pair: statistics.median(pair[1]))]
        body = []
        for figure, key in figures:
            for mode in self.modes:
                got = got_rounds[mode.name]
                floor = median_of(got, key, "echo")
                sized_floor = median_of(got, key, sized_echo.name)
                sized_vs_echo = per_round(got, key, sized_echo.name, "echo")
                self.log("%s, bus=%s, %s: vs echo %s" % (figure, mode.name, sized_echo.name,
                                                          sized_vs_echo.detail()))
                body.append((figure, mode.name, sized_echo.name, "%.0f" % sized_floor,
                             "%.0f" % floor, sized_vs_echo.ratio_text(), "-", "(insight)", "-"))
                qt_floor = median_of(got, key, "Qt echo")
                qt_vs_echo = per_round(got, key, "Qt echo", "echo")
                self.log("%s, bus=%s, Qt echo: vs echo %s" % (figure, mode.name,
                                                               qt_vs_echo.detail()))
                body.append((figure, mode.name, "Qt echo", "%.0f" % qt_floor, "%.0f" % floor,
                             qt_vs_echo.ratio_text(), "-", "(insight)", "-"))
                for program in self.games:
                    value = median_of(got, key, program.name)
                    vs_echo = per_round(got, key, program.name, "echo")
                    vs_qt = per_round(got, key, program.name, "Qt echo")
                    self.log("%s, bus=%s, %s: vs echo %s; vs Qt echo %s" % (
                        figure, mode.name, program.name, vs_echo.detail(), vs_qt.detail()))
                    ok = vs_echo.median is not None and vs_echo.median <= 2.5
                    body.append((figure, mode.name, program.name, "%.0f" % value, "%.0f" % floor,
                                 vs_echo.ratio_text(), vs_qt.ratio_text(), "<= 2.50x echo",
                                 self.met(ok)))
                    if program is not self.games[0]:
                        self.compared.append((figure, mode.name, program.name,
                                              per_round(got, key, program.name,
                                                        self.games[0].name)))
        header = ("figure", "bus", "program", "median, us", "echo, us", "x echo (IQR)",
                  "x Qt echo (IQR)", "target", "met")
        self.add_section(
            "Network over loopback: %d interleaved rounds, each %d games and %d more greetings "
            "per program; every timed message after %.0f ms of quiet, every connection after %.0f ms"
            % (rounds, self.args.games_per_host, self.args.connections, IDLE_GAP_S * 1000,
               CONNECT_GAP_S * 1000), render(header, body, left=3))

    # --- idle ------------------------------------------------------------

    def idle_reading(self, label, mode, program, reading, body, floor):
        self.log("idle bus=%s %s, %s: %.4f ms/s (utime+stime %.2f ms/s) %.2f wake-ups/s | %s" % (
            mode.name, program, label, reading["cpu_ms_per_s"], reading["tick_ms_per_s"],
            reading["wakeups_per_s"], "; ".join(reading["threads"])))
        wake_ok = None if floor else reading["wakeups_per_s"] == 0
        cpu_ok = None if floor else reading["cpu_ms_per_s"] < 1.0
        body.append((label, mode.name, program, "%.1f" % reading["wakeups_per_s"],
                     self.met(wake_ok), "%.3f" % reading["cpu_ms_per_s"], self.met(cpu_ok)))

    def wait_listening(self, window, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not listens(window.pid):
            time.sleep(0.05)
        return listens(window.pid)

    def idle_game(self, program, mode, body):
        seconds, settle = self.args.idle_s, 2.0
        host = guest = None
        try:
            # The start screen, as it comes up: the login box has the focus.
            for attempt in range(5):
                self.wait_port_free()
                host = Window(self, program.path, 300, True, mode)
                host.focus()  # as a desktop gives a new window the keyboard
                time.sleep(settle)
                start_screen = measure_idle([host.pid], seconds)[host.pid]
                host.type_login("host")
                host.click(HOST_BUTTON)
                if self.wait_listening(host, 3):
                    break
                note("the host did not get the port; trying again")
                host.close()
                host = None
                time.sleep(2)
            if host is None:
                raise BenchError("could not start %s as a host" % program.name)
            self.idle_reading("start screen", mode, program.name, start_screen, body, False)

            time.sleep(settle)
            waiting = measure_idle([host.pid], seconds)[host.pid]
            self.idle_reading("host waiting for a guest", mode, program.name, waiting, body,
                              False)

            # A second copy joins as the guest: both sides then wait for the
            # host's first move.
            guest = Window(self, program.path, 300, True, mode)
            guest.type_login("guest")
            guest.click(JOIN_BUTTON)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and not connected_to_host(guest.pid):
                time.sleep(0.05)
            if not connected_to_host(guest.pid):
                raise BenchError("the guest copy did not connect to the host")
            time.sleep(settle)
            pair = measure_idle([host.pid, guest.pid], seconds)
            self.idle_reading("connected pair, host", mode, program.name, pair[host.pid], body,
                              False)
            self.idle_reading("connected pair, guest", mode, program.name, pair[guest.pid], body,
                              False)
        finally:
            for window in (guest, host):
                if window:
                    window.close()

    def idle(self):
        seconds, settle = self.args.idle_s, 2.0
        note("idle: floors, start screen, waiting host, connected pair; %.0f s each, %s" % (
            seconds, " and ".join(m.label for m in self.modes)))
        body = []
        for mode in self.modes:
            for floor in (self.bare, self.text):
                window = Window(self, floor.path, 300, True, mode)
                try:
                    window.focus()
                    time.sleep(settle)
                    reading = measure_idle([window.pid], seconds)[window.pid]
                finally:
                    window.close()
                self.idle_reading("window with the focus", mode, floor.name, reading, body, True)
            for program in self.games:
                self.idle_game(program, mode, body)
        header = ("idle state", "bus", "program", "wake-ups/s", "0/s", "CPU ms/s", "< 1 ms/s")
        self.add_section("Idle: %.0f s per state after %.0f s of quiet" % (seconds, settle),
                         render(header, body, left=3))

    # --- the report ------------------------------------------------------

    def comparison(self):
        if not self.compared:
            return
        first = self.games[0].name
        body = [(figure, bus, name, spread.ratio_text())
                for figure, bus, name, spread in self.compared]
        for figure, bus, name, spread in self.compared:
            self.log("%s, bus=%s: %s against %s: %s" % (figure, bus, name, first,
                                                        spread.detail()))
        header = ("figure", "bus", "build", "x %s (IQR)" % first)
        self.add_section("Builds side by side: per-round ratio to %s, same rounds" % first,
                         render(header, body, left=3))

    def run(self):
        started = time.monotonic()
        load_before = os.getloadavg()
        self.start_display()
        self.startup_and_memory()
        self.turnaround()
        self.idle()
        self.comparison()
        load_after = os.getloadavg()
        summary = ("Orvanto against its floors: %s; %d start-up rounds, %d network rounds; "
                   "%.0f s in all; load average %.1f before, %.1f after (%d CPUs)."
                   % (" and ".join(m.label for m in self.modes), self.args.runs,
                      self.args.games, time.monotonic() - started, load_before[0],
                      load_after[0], os.cpu_count() or 0))
        text = "\n\n".join(self.sections)
        verdict = ("%d figure(s) miss their target or goal." % self.misses if self.misses
                   else "Every figure meets its target.")
        print(summary)
        print()
        print(text)
        print()
        print(verdict)
        with open(os.path.join(self.args.out, "table.txt"), "w") as f:
            f.write(summary + "\n\n" + text + "\n\n" + verdict + "\n")
        return self.misses

    def close(self):
        if self.screen_reader:
            self.log("Orca said %d utterances" % len(self.screen_reader.heard()))
            self.screen_reader.close()
        self.processes.end_all()
        self.log_file.close()
        shutil.rmtree(self.runtime_dir, ignore_errors=True)


def build_argument(text):
    name, separator, path = text.partition("=")
    if not separator or not name or not path:
        raise argparse.ArgumentTypeError("expected NAME=PATH, got %r" % text)
    # Paths are as the caller typed them, before bench/run.sh changed directory.
    base = os.environ.get("ORVANTO_BENCH_CALLER_DIR", os.getcwd())
    return name, os.path.abspath(os.path.join(base, path))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(here, "..", "build-bench"),
                        help="the build directory (default: build-bench/, as bench/run.sh)")
    parser.add_argument("--out", default=os.path.join(here, "out"),
                        help="where details of every sample go (default: bench/out/)")
    parser.add_argument("--name", default="orvanto",
                        help="what the table calls the build's own program (orvanto)")
    parser.add_argument("--compare", action="append", default=[], type=build_argument,
                        metavar="NAME=PATH",
                        help="another build of the game to run in the same rounds; repeatable")
    parser.add_argument("--bus", choices=("both", "on", "off"), default="both",
                        help="measure with a session bus, without, or both (both)")
    parser.add_argument("--system-bus", default=None, metavar="ADDRESS",
                        help="the programs' system bus (bench/discovery.sh: one with Avahi on it)")
    parser.add_argument("--runs", type=int, default=15, help="start-up rounds (15)")
    parser.add_argument("--settle-ms", type=int, default=500,
                        help="wait after the first frame before reading VmHWM (500)")
    parser.add_argument("--games", type=int, default=8,
                        help="network rounds: games and greetings per program (8)")
    parser.add_argument("--games-per-host", type=int, default=3,
                        help="games per program and network round, each with a guest of its "
                             "own; the round's figure is their median (3)")
    parser.add_argument("--connections", type=int, default=2,
                        help="greeting-only connections per program and network round (2)")
    parser.add_argument("--idle-s", type=float, default=10.0, help="seconds per idle state (10)")
    parser.add_argument("--screen-reader", action="store_true",
                        help="with the bus, Orca listens to every program as well (needs --bus on)")
    parser.add_argument("--strict", action="store_true",
                        help="exit with status 1 when a figure misses its target")
    args = parser.parse_args()
    if args.runs < 1 or args.games < 1:
        parser.error("--runs and --games need at least one round")
    if args.screen_reader and args.bus != "on":
        parser.error("--screen-reader listens on the bus: give --bus on as well")

    def stop(signum, frame):
        raise BenchError("stopped by signal %d" % signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGALRM, stop)
    signal.alarm(HARD_LIMIT_S + HARD_LIMIT_PER_BUILD_S * len(args.compare))

    bench = None
    try:
        bench = Bench(args)
        misses = bench.run()
    except BenchError as failure:
        print("benchmark failed: %s" % failure, file=sys.stderr)
        return 2
    finally:
        signal.alarm(0)
        if bench:
            bench.close()
    return 1 if misses and args.strict else 0


if __name__ == "__main__":
    sys.exit(main())
