#!/usr/bin/env python3
"""Orvanto against the floor a Qt program can reach.

Run by bench/run.sh, which builds the program and the helpers first. Under a
private Xvfb display it measures, each against its floor measured in the same
run:

  start-up    process start until the X server maps the main window
              (orvanto_mapwatch), against orvanto_floor, a bare QWidget of
              the same size;
  memory      peak resident memory (VmHWM) once the window is shown,
              against orvanto_floor;
  turnaround  over loopback, a guest's connect until the host's greeting
              arrives, and a guest's game-ending move until the host's
              result arrives, against orvanto_echo, a minimal server that
              greets on accept and echoes every read;
  idle        CPU time and wake-ups (context switches) while nothing
              happens: start screen, host waiting for a guest, host and a
              real guest connected; against orvanto_floor sitting idle.

Everything it starts it ends, also when interrupted; the only network
traffic goes to 127.0.0.1. Details of every sample go to bench/out/.
"""

import argparse
import ctypes
import os
import re
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

PORT = 17788
LOOPBACK = "127.0.0.1"
HARD_LIMIT_S = 540  # the whole run stops here, whatever it is doing

# Window-relative points to click, centres of the controls (x, y).
LOGIN_BOX = (116, 34)
HOST_BUTTON = (12 + 8 + 96, 48 + 16 + 12)  # "Сетевая игра"
JOIN_BUTTON = (12 + 8 + 96, 132 + 56 + 12)  # "Присоединиться"


def cell_centre(cell):
    row, column = divmod(cell - 1, 3)
    return (72 + 32 * column + 12, 8 + 32 * row + 12)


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

    def popen(self, args, **kwargs):
        process = subprocess.Popen(args, preexec_fn=_end_with_parent, **kwargs)
        self.started.append(process)
        return process

    def end(self, process, grace=3.0):
        if process.stdin:
            try:
                process.stdin.close()  # a holding watcher ends its child now
            except OSError:
                pass
        try:
            process.wait(timeout=grace)
            return
        except subprocess.TimeoutExpired:
            pass
        process.terminate()
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def end_all(self):
        for process in reversed(self.started):
            if process.poll() is None:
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
    """A program started by orvanto_mapwatch; with hold, it keeps running."""

    def __init__(self, bench, program, settle_ms, hold):
        args = [bench.mapwatch] + (["--hold"] if hold else []) + [str(settle_ms), program]
        self.bench = bench
        self.watcher = bench.processes.popen(
            args, env=bench.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=bench.log_file)
        line = read_line(self.watcher.stdout, 45)
        fields = dict(item.split("=", 1) for item in line.split())
        self.pid = int(fields["pid"])
        self.window = fields["window"]
        self.startup_ms = int(fields["startup_us"]) / 1000.0
        self.cpu_ms = int(fields["cpu_us"]) / 1000.0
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

class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.orvanto = os.path.join(self.build, "orvanto")
        self.floor = os.path.join(self.build, "bench", "orvanto_floor")
        self.echo = os.path.join(self.build, "bench", "orvanto_echo")
        self.mapwatch = os.path.join(self.build, "bench", "orvanto_mapwatch")
        for path in (self.orvanto, self.floor, self.echo, self.mapwatch):
            if not os.access(path, os.X_OK):
                raise BenchError("%s is missing: run bench/run.sh, which builds it" % path)
        os.makedirs(args.out, exist_ok=True)
        self.log = Log(os.path.join(args.out, "details.txt"))
        self.log_file = open(os.path.join(args.out, "programs.log"), "w")
        self.processes = Processes()
        self.runtime_dir = tempfile.mkdtemp(prefix="orvanto-bench-")
        self.rows = []

    def start_display(self):
        self.xvfb = Xvfb(self.processes, self.log_file)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("QT_", "DBUS_", "WAYLAND_", "XDG_"))}
        env.update(DISPLAY=self.xvfb.display, QT_QPA_PLATFORM="xcb",
                   XDG_RUNTIME_DIR=self.runtime_dir, LC_ALL="C.UTF-8")
        env.pop("XAUTHORITY", None)
        self.env = env
        note("private X display", self.xvfb.display)
        self.log("display", self.xvfb.display)

    def xdotool(self, *args):
        subprocess.run(["xdotool"] + list(args), env=self.env, check=True, timeout=10,
                       stdout=subprocess.DEVNULL, stderr=self.log_file)

    def row(self, figure, unit, value, floor, target_kind, target, digits=2):
        self.rows.append((figure, unit, value, floor, target_kind, target, digits))

    # --- start-up and memory -------------------------------------------

    def startup_and_memory(self):
        runs = self.args.runs
        note("start-up and memory: %d runs of each program, interleaved" % runs)
        # Warm the font and library caches once for each, unmeasured.
        for program in (self.floor, self.orvanto):
            Window(self, program, 100, hold=False)
        samples = {self.floor: [], self.orvanto: []}
        for i in range(runs):
            order = (self.floor, self.orvanto) if i % 2 == 0 else (self.orvanto, self.floor)
            for program in order:
                window = Window(self, program, self.args.settle_ms, hold=False)
                if window.size != (233, 245):
                    raise BenchError("%s showed a %dx%d window" % ((program,) + window.size))
                samples[program].append(window)
                self.log("startup", os.path.basename(program), "%.2f ms" % window.startup_ms,
                         "CPU %.2f ms" % window.cpu_ms,
                         "VmHWM %.2f MiB" % window.hwm_mib, "VmRSS %.2f MiB" % window.rss_mib)
        median = lambda program, key: statistics.median(getattr(w, key) for w in samples[program])
        self.row("start-up, process start to window mapped", "ms",
                 median(self.orvanto, "startup_ms"), median(self.floor, "startup_ms"),
                 "ratio", 1.15)
        self.row("  CPU time used until mapped (all threads)", "ms",
                 median(self.orvanto, "cpu_ms"), median(self.floor, "cpu_ms"), "info", None)
        self.row("memory, peak resident (VmHWM) once shown", "MiB",
                 median(self.orvanto, "hwm_mib"), median(self.floor, "hwm_mib"), "ratio", 1.15)

    # --- turnaround ----------------------------------------------------

    def echo_floor(self):
        note("turnaround floor: minimal echo server on 127.0.0.1")
        server = self.processes.popen([self.echo], stdout=subprocess.PIPE, stderr=self.log_file)
        try:
            port = int(read_line(server.stdout, 10))
            greetings, trips, hot = [], [], []
            for _ in range(self.args.connections):
                time.sleep(IDLE_GAP_S)
                peer = Peer(port)
                message, ns = peer.connect_and_greeting()
                if message != b"00echo":
                    raise BenchError("the echo server sent %r" % message)
                greetings.append(ns / 1000.0)
                for _ in range(5):
                    time.sleep(IDLE_GAP_S)
                    trips.append(peer.round_trip(b"207") / 1000.0)
                for _ in range(20):
                    hot.append(peer.round_trip(b"207") / 1000.0)
                peer.close()
            self.log("echo greeting us", ["%.1f" % v for v in greetings])
            self.log("echo round trip after %.0f ms idle, us" % (IDLE_GAP_S * 1000),
                     ["%.1f" % v for v in trips])
            self.log("echo round trip back to back, us (not used; median %.1f)"
                     % statistics.median(hot), ["%.1f" % v for v in hot])
            return statistics.median(greetings), statistics.median(trips)
        finally:
            self.processes.end(server, grace=0.1)

    def wait_port_free(self):
        for attempt in range(12):
            if not listeners_on_port():
                return
            note("port %d is busy, %s listens on it; waiting" % (PORT, port_owners()))
            time.sleep(5)
        raise BenchError("port %d stayed busy for a minute" % PORT)

    def start_host(self, login):
        """A fresh Orvanto that hosts a game on 17788; retries while the port is taken."""
        for attempt in range(5):
            self.wait_port_free()
            window = Window(self, self.orvanto, 300, hold=True)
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
        raise BenchError("could not start Orvanto as a host")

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

    def connect_guest(self, window):
        """A raw connection that the host greets with 00 (not 99); (peer, greeting ns)."""
        for attempt in range(60):
            peer = Peer(PORT)
            message, ns = peer.connect_and_greeting()
            if message.startswith(b"00"):
                return peer, ns
            peer.close()  # 99: the host still has its last guest
            time.sleep(0.3)
        raise BenchError("the host kept answering 99")

    def turnaround(self):
        echo_greeting, echo_trip = self.echo_floor()
        note("turnaround: Orvanto hosts, a raw guest plays %d games" % self.args.games)
        window = self.start_host("bench")
        try:
            greetings, results = [], []
            for game in range(self.args.games):
                peer, ns = self.connect_guest(window)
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
                        raise BenchError("game %d ended with %r, not 40" % (game, message))
                    results.append((at - start) / 1000.0)
                # The host shows the finished board for its pause, then
                # takes our departure; the next guest comes after that.
                time.sleep(1.2)
                peer.close()
                time.sleep(0.2)
            # More greetings, from guests that leave at once.
            for _ in range(self.args.connections):
                time.sleep(0.15)
                peer, ns = self.connect_guest(window)
                greetings.append(ns / 1000.0)
                peer.close()
        finally:
            window.close()
        self.log("orvanto greeting us", ["%.1f" % v for v in greetings])
        self.log("orvanto result us", ["%.1f" % v for v in results])
        self.row("turnaround, connect to host's greeting", "µs",
                 statistics.median(greetings), echo_greeting, "ratio", 3.0, 0)
        self.row("turnaround, game-ending move to result", "µs",
                 statistics.median(results), echo_trip, "ratio", 3.0, 0)

    # --- idle ------------------------------------------------------------

    def idle_rows(self, label, reading, floor_reading):
        self.log("idle", label, "%.4f ms/s (utime+stime %.2f ms/s)" % (
            reading["cpu_ms_per_s"], reading["tick_ms_per_s"]),
                 "%.2f wake-ups/s" % reading["wakeups_per_s"], "|", "; ".join(reading["threads"]))
        self.row("idle CPU, " + label, "ms/s", reading["cpu_ms_per_s"],
                 floor_reading["cpu_ms_per_s"], "below", 1.0, 3)
        self.row("idle wake-ups, " + label, "/s", reading["wakeups_per_s"],
                 floor_reading["wakeups_per_s"], "goal", 0.0, 1)

    def idle(self):
        seconds = self.args.idle_s
        settle = 2.0
        note("idle: floor, start screen, waiting host, connected pair; %.0f s each" % seconds)
        floor = Window(self, self.floor, 300, hold=True)
        try:
            floor.focus()
            time.sleep(settle)
            floor_reading = measure_idle([floor.pid], seconds)[floor.pid]
        finally:
            floor.close()
        self.log("idle floor %.4f ms/s (utime+stime %.2f ms/s) %.2f wake-ups/s | %s" % (
            floor_reading["cpu_ms_per_s"], floor_reading["tick_ms_per_s"],
            floor_reading["wakeups_per_s"], "; ".join(floor_reading["threads"])))

        host = None
        guest = None
        try:
            # The start screen, as it comes up: the login box has the focus.
            for attempt in range(5):
                self.wait_port_free()
                host = Window(self, self.orvanto, 300, hold=True)
                host.focus()  # as a desktop gives a new window the keyboard
                time.sleep(settle)
                start_screen = measure_idle([host.pid], seconds)[host.pid]
                host.type_login("host")
                host.click(HOST_BUTTON)
                deadline = time.monotonic() + 3
                while time.monotonic() < deadline and not listens(host.pid):
                    time.sleep(0.05)
                if listens(host.pid):
                    break
                note("the host did not get the port; trying again")
                host.close()
                host = None
                time.sleep(2)
            if host is None:
                raise BenchError("could not start Orvanto as a host")
            self.idle_rows("start screen", start_screen, floor_reading)

            time.sleep(settle)
            waiting = measure_idle([host.pid], seconds)[host.pid]
            self.idle_rows("host waiting for a guest", waiting, floor_reading)

            # A second Orvanto joins as the guest: both sides then wait for
            # the host's first move.
            guest = Window(self, self.orvanto, 300, hold=True)
            guest.type_login("guest")
            guest.click(JOIN_BUTTON)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and not connected_to_host(guest.pid):
                time.sleep(0.05)
            if not connected_to_host(guest.pid):
                raise BenchError("the guest copy did not connect to the host")
            time.sleep(settle)
            pair = measure_idle([host.pid, guest.pid], seconds)
            self.idle_rows("connected pair, host", pair[host.pid], floor_reading)
            self.idle_rows("connected pair, guest", pair[guest.pid], floor_reading)
        finally:
            for window in (guest, host):
                if window:
                    window.close()

    # --- the table -------------------------------------------------------

    def table(self):
        lines = []
        header = ("figure", "unit", "orvanto", "floor", "ratio", "target", "met")
        body = []
        misses = 0
        for figure, unit, value, floor, kind, target, digits in self.rows:
            ratio = value / floor if floor > 0 else None
            if kind == "ratio":
                met = ratio is not None and ratio <= target
                target_text = "<= %.2fx floor" % target
            elif kind == "below":
                met = value < target
                target_text = "< %g %s" % (target, unit)
            elif kind == "info":
                met = None
                target_text = "(shown for insight)"
            else:
                met = value <= target
                target_text = "%g (goal)" % target
            ratio_text = "-" if ratio is None else "%.2fx" % ratio
            met_text = "-" if met is None else "yes" if met else "NO"
            misses += 1 if met is False else 0
            fmt = "%%.%df" % digits
            body.append((figure, unit, fmt % value, fmt % floor, ratio_text, target_text,
                         met_text))
        widths = [max(len(row[i]) for row in [header] + body) for i in range(len(header))]
        for row in [header] + body:
            cells = [row[0].ljust(widths[0]), row[1].ljust(widths[1])]
            cells += [row[i].rjust(widths[i]) for i in range(2, 5)]
            cells += [row[5].ljust(widths[5]), row[6]]
            lines.append("  ".join(cells).rstrip())
            if row is header:
                lines.append("  ".join("-" * w for w in widths))
        return "\n".join(lines), misses

    def run(self):
        started = time.monotonic()
        self.start_display()
        self.startup_and_memory()
        self.turnaround()
        self.idle()
        text, misses = self.table()
        summary = ("Orvanto against the Qt floor: medians of %d start-ups, %d games and "
                   "%d + %d connections; idle over %.0f s per state; %.0f s in all."
                   % (self.args.runs, self.args.games, self.args.games, self.args.connections,
                      self.args.idle_s, time.monotonic() - started))
        print(summary)
        print(text)
        print("%d figure(s) miss their target or goal." % misses if misses
              else "Every figure meets its target.")
        with open(os.path.join(self.args.out, "table.txt"), "w") as f:
            f.write(summary + "\n" + text + "\n")
        return misses

    def close(self):
        self.processes.end_all()
        self.log_file.close()
        try:
            for name in os.listdir(self.runtime_dir):
                path = os.path.join(self.runtime_dir, name)
                if os.path.isfile(path) or os.path.islink(path):
                    os.unlink(path)
            os.rmdir(self.runtime_dir)
        except OSError:
            pass


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(here, "..", "build-bench"),
                        help="the build directory (default: build-bench/, as bench/run.sh)")
    parser.add_argument("--out", default=os.path.join(here, "out"),
                        help="where details of every sample go (default: bench/out/)")
    parser.add_argument("--runs", type=int, default=15, help="start-ups of each program")
    parser.add_argument("--settle-ms", type=int, default=500,
                        help="wait after the map before reading VmHWM")
    parser.add_argument("--games", type=int, default=10, help="games against the host")
    parser.add_argument("--connections", type=int, default=10,
                        help="extra greeting-only connections (and echo connections)")
    parser.add_argument("--idle-s", type=float, default=10.0, help="seconds per idle state")
    parser.add_argument("--strict", action="store_true",
                        help="exit with status 1 when a figure misses its target")
    args = parser.parse_args()

    def stop(signum, frame):
        raise BenchError("stopped by signal %d" % signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGALRM, stop)
    signal.alarm(HARD_LIMIT_S)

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
