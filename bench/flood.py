#!/usr/bin/env python3
"""A guest that floods the host with won games: what it costs the host.

Run by bench/flood.sh, which builds the program and the helpers first. Under
a private Xvfb display each build is started as a host (its window clicked
as a player would), a guest joins and greets it, and, once the game is idle,
the guest sends won games ("201202203" again and again, every one a game the
guest wins) as fast as the host takes them, until the amount given is sent
or the time is up. A few seconds into the flood a newcomer connects. Then
the host's window is asked to close, as a window manager asks. For each
build and amount it prints:

  sent        what the guest got into the connection within the time
  idle peak   the host's peak resident memory (VmHWM) in the idle game
  flood peak  the same once the flood has run, and the difference
  newcomer    from the newcomer's connect until its 99 (or "none" within 20 s)
  close       from the close request until the program has ended

With --kinds, every flood a peer can send instead, on both sides: a raw
guest floods a host window, or a raw host floods a guest window that joined
it, with one kind of message again and again (chat of any line length,
moves, results, bad messages) for --seconds (60). For each build and kind it
prints the idle peak, the flood peak and their difference, what the window
took, whether the error report's box was open before the click and before
"Сказать" (the player presses its OK first), how long its own cell click
(where it has the turn) and its own "Сказать" took to reach the peer in the
middle of the flood, how long it
stayed busy after the flood ended, and the close; details to
bench/out/flood-kinds.txt.

Everything runs on 127.0.0.1 and every process started is ended. Details go
to bench/out/flood.txt.
"""

import argparse
import os
import select
import socket
import subprocess
import sys
import threading
import time

import orvanto_bench as ob
import layout

GAMES = b"201202203" * 7282  # 64 KiB of whole won games


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


class Flood:
    """The guest's flood, on a thread of its own: a non-blocking socket that
    sends as much as the host takes."""

    def __init__(self, sock, total, seconds):
        self.sock, self.total, self.seconds = sock, total, seconds
        self.sent = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.sock.setblocking(False)
        deadline = time.monotonic() + self.seconds
        at = 0
        while self.sent < self.total and time.monotonic() < deadline:
            try:
                n = self.sock.send(GAMES[at:at + min(len(GAMES) - at, self.total - self.sent)])
            except BlockingIOError:
                time.sleep(0.005)
                continue
            except OSError:
                return
            self.sent += n
            at = (at + n) % len(GAMES)


def newcomer_ms(timeout=20.0):
    peer = ob.Peer(ob.PORT)
    try:
        message, took = peer.connect_and_greeting(timeout)
        return "%.0f ms (%s)" % (took / 1e6, message.decode("latin-1"))
    except ob.BenchError:
        return "none within %.0f s" % timeout
    finally:
        peer.close()


def raw_guest_of(bench, name, window):
    """The window hosts a game, as its player starts one, and a raw guest
    joins and greets it as "flood": the guest's socket."""
    window.type_login("host")
    window.click(ob.HOST_BUTTON)
    if not bench.wait_listening(window, 5):
        raise ob.BenchError("%s did not start hosting" % name)
    guest = socket.create_connection((ob.LOOPBACK, ob.PORT))
    guest.recv(64)  # the greeting
    guest.sendall(b"00flood")
    return guest


def one(bench, name, path, mib, seconds, mode):
    bench.wait_port_free()
    host = ob.Window(bench, path, 300, True, mode)
    try:
        host.focus()
        guest = raw_guest_of(bench, name, host)
        time.sleep(1.5)
        idle = status_kib(host.pid, "VmHWM")
        flood = Flood(guest, mib << 20, seconds)
        time.sleep(3.0)
        newcomer = newcomer_ms()
        flood.thread.join()
        peak = status_kib(host.pid, "VmHWM")
        rss = status_kib(host.pid, "VmRSS")
        host.watcher.stdin.write(b"close\n")
        host.watcher.stdin.flush()
        line = ob.read_line(host.watcher.stdout, 40).strip()
        closed_us = int(line.split("=", 1)[1]) if line.startswith("closed_us=") else -1
        guest.close()
        return {
            "build": name, "offered": mib, "sent": flood.sent / 2**20, "idle": idle / 1024.0,
            "peak": peak / 1024.0, "rss": rss / 1024.0, "newcomer": newcomer,
            "close": "%.0f ms" % (closed_us / 1000.0) if closed_us >= 0 else "over 30 s",
        }
    finally:
        host.close()


# name, the flooded window's side, the bytes sent again and again, and
# whether each goes in a send of its own.
KINDS = [
    ("chat of digits", "host", b"10", False),
    ("100-character lines", "host", b"10" + b"0123456789" * 9 + b"01234567", True),
    ("moves", "host", b"205", False),
    ("bad messages", "host", b"xx", False),
    ("results", "guest", b"30", False),
    ("chat", "guest", b"10", False),
    ("moves", "guest", b"205", False),
    ("bad messages", "guest", b"xx", False),
]

MSGB = (152 + 73 // 2, 200 + 21 // 2)  # "Сказать"


class KindFlood:
    """A raw peer's flood of one kind on a thread of its own, and a reader
    of what the window sends, which notes when each awaited bytes arrive."""

    def __init__(self, sock, unit, apart, seconds):
        self.sock, self.seconds = sock, seconds
        self.unit = unit
        self.bytes = unit if apart else unit * max(1, 65536 // len(unit))
        self.sent = 0
        self.heard = b""
        self.lock = threading.Lock()
        self.arrivals = {}
        self.stopped_at = None
        self.closed = False
        self.sock.setblocking(False)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def await_bytes(self, wanted):
        with self.lock:
            self.arrivals[wanted] = None
            self.heard = b""

    def arrived(self, wanted):
        with self.lock:
            return self.arrivals.get(wanted)

    def run(self):
        deadline = time.monotonic() + self.seconds
        at = 0
        while time.monotonic() < deadline:
            readable, writable, _ = select.select([self.sock], [self.sock], [], 0.05)
            if readable:
                self.read()
            if writable:
                try:
                    n = self.sock.send(self.bytes[at:])
                except BlockingIOError:
                    continue
                except OSError:
                    break
                self.sent += n
                at = (at + n) % len(self.bytes)
        self.stopped_at = time.monotonic()
        while not self.closed:  # the window's close, later
            if select.select([self.sock], [], [], 0.2)[0]:
                self.read()

    def read(self):
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return
        now = time.perf_counter_ns()
        with self.lock:
            self.heard += data
            for wanted, when in self.arrivals.items():
                if when is None and wanted in self.heard:
                    self.arrivals[wanted] = now


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def busy_after(pid, limit=60.0):
    """Seconds from now until the program has spent under 2 ticks of CPU
    in half a second."""
    start = time.monotonic()
    while time.monotonic() - start < limit:
        before = cpu_ticks(pid)
        time.sleep(0.5)
        if cpu_ticks(pid) - before < 2:
            return time.monotonic() - start
    return None


def timed_out(flood, wanted, action, timeout=15.0):
    flood.await_bytes(wanted)
    start = time.perf_counter_ns()
    action()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        when = flood.arrived(wanted)
        if when is not None:
            return "%.0f ms" % ((when - start) / 1e6)
        time.sleep(0.002)
    return "none within %.0f s" % timeout


def press_ok(bench, window):
    """Presses OK on the error report's box when one is open, as the player
    does before going back to the board: the keyboard goes to the box, and
    Enter. Whether there was one."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(window.pid)],
                           env=bench.env, stdout=subprocess.PIPE, text=True, timeout=10)
    boxes = [w for w in found.stdout.split() if w != window.window]
    for box in boxes:
        bench.xdotool("windowfocus", "--sync", box)
        bench.xdotool("key", "Return")
    window.focus()
    return bool(boxes)


def one_kind(bench, name, path, kind, seconds, mode):
    title, side, unit, apart = kind
    bench.wait_port_free()
    server = None
    if side == "guest":
        server = socket.create_server((ob.LOOPBACK, ob.PORT))
        server.settimeout(20)
    window = ob.Window(bench, path, 300, True, mode)
    try:
        window.focus()
        if side == "host":
            peer = raw_guest_of(bench, name, window)
        else:
            window.type_login("guest")
            window.click(ob.JOIN_BUTTON)
            peer, _ = server.accept()
            peer.sendall(b"00flood")
            peer.recv(64)  # the guest's greeting
        peer.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        time.sleep(1.5)
        idle = status_kib(window.pid, "VmHWM")
        flood = KindFlood(peer, unit, apart, seconds)
        time.sleep(seconds / 3)
        # A flood of failures opened the report's box at its first: the
        # player closes it before clicking.
        reported = press_ok(bench, window)
        time.sleep(0.1)
        # The host has the turn once greeted and after each of the guest's
        # moves; the guest never has it in these floods.
        click = (timed_out(flood, b"201", lambda: window.click(ob.cell_centre(1)))
                 if side == "host" else "not its turn")
        time.sleep(seconds / 3)
        # Another box is open now only if the flood put it back after that OK.
        back = press_ok(bench, window)
        window.click(layout.centre(layout.MSG))
        bench.xdotool("type", "--delay", "5", "ping")
        say = timed_out(flood, b"10ping", lambda: window.click(MSGB))
        flood.thread.join(seconds + 30)
        busy = busy_after(window.pid)
        peak = status_kib(window.pid, "VmHWM")
        rss = status_kib(window.pid, "VmRSS")
        window.watcher.stdin.write(b"close\n")
        window.watcher.stdin.flush()
        line = ob.read_line(window.watcher.stdout, 40).strip()
        closed_us = int(line.split("=", 1)[1]) if line.startswith("closed_us=") else -1
        flood.closed = True
        peer.close()
        return {
            "build": name, "kind": "%s → %s" % (title, side), "sent": flood.sent / 2**20,
            "idle": idle / 1024.0, "peak": peak / 1024.0, "rss": rss / 1024.0, "click": click, "say": say,
            "busy": "%.1f s" % busy if busy is not None else "over 60 s",
            "close": "%.0f ms" % (closed_us / 1000.0) if closed_us >= 0 else "over 30 s",
            "boxes": "%s / %s" % ("open" if reported else "none", "open" if back else "none"),
        }
    finally:
        window.close()
        if server is not None:
            server.close()


def measure_all(bench, cases, described, logged_as, measure, header, cells, path):
    """Measures every case on every build (measure(program, case, mode) gives
    the row, noted as "build: described(case)" and logged as `logged_as`),
    then prints the table of cells(row) and writes it to `path`. Returns the
    exit code: 2 when the benchmark failed."""
    rows = []
    try:
        bench.start_display()
        mode = bench.modes[0]
        for case in cases:
            for program in bench.games:
                ob.note("%s: %s" % (program.name, described(case)))
                row = measure(program, case, mode)
                bench.log(logged_as, row)
                rows.append(row)
    except ob.BenchError as failure:
        print("benchmark failed: %s" % failure, file=sys.stderr)
        return 2
    finally:
        bench.close()
    table = "\n".join(ob.render(header, [cells(r) for r in rows]))
    print(table)
    with open(path, "w") as f:
        f.write(table + "\n")
    return 0


def main_kinds(args, bench):
    chosen = [k for k in KINDS if args.kinds == "all" or "%s → %s" % (k[0], k[1]) in args.kinds.split(",")]
    header = ("flood → flooded side", "build", "sent", "idle peak", "flood peak", "peak - idle", "RSS after",
              "box before click / \"Сказать\"", "click out", "\"Сказать\" out", "busy after", "close")
    return measure_all(
        bench, chosen, lambda kind: "%s → %s for %.0f s" % (kind[0], kind[1], args.seconds), "flood kind",
        lambda program, kind, mode: one_kind(bench, program.name, program.path, kind, args.seconds, mode),
        header,
        lambda r: (r["kind"], r["build"], "%.1f MiB" % r["sent"], "%.1f MiB" % r["idle"], "%.1f MiB" % r["peak"],
                   "%+.1f MiB" % (r["peak"] - r["idle"]), "%.1f MiB" % r["rss"], r["boxes"], r["click"], r["say"],
                   r["busy"], r["close"]),
        os.path.join(args.out, "flood-kinds.txt"))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(here, "..", "build-bench"))
    parser.add_argument("--out", default=os.path.join(here, "out"))
    parser.add_argument("--name", default="orvanto")
    parser.add_argument("--compare", action="append", default=[], type=ob.build_argument,
                        metavar="NAME=PATH")
    parser.add_argument("--mib", action="append", type=int, default=[],
                        help="MiB of won games the guest offers; repeatable (10 and 50)")
    parser.add_argument("--seconds", type=float, default=None,
                        help="how long the guest goes on sending at most (30; with --kinds, 60)")
    parser.add_argument("--kinds", default=None,
                        help="every kind of flood on both sides instead ('all'), or some, by their "
                             "names in the table, separated by commas")
    args = parser.parse_args()
    if args.seconds is None:
        args.seconds = 60.0 if args.kinds else 30.0
    amounts = args.mib or [10, 50]
    # What Bench needs besides: the start-up options go unused here.
    args.bus, args.screen_reader, args.runs, args.games = "off", False, 1, 1
    args.system_bus = None  # a system bus of its own only for the discovery benchmark
    bench = ob.Bench(args)
    if args.kinds:
        return main_kinds(args, bench)
    header = ("build", "offered", "sent", "idle peak", "flood peak", "peak - idle", "RSS after",
              "newcomer's 99", "close")
    return measure_all(
        bench, amounts, lambda mib: "%d MiB of won games" % mib, "flood",
        lambda program, mib, mode: one(bench, program.name, program.path, mib, args.seconds, mode),
        header,
        lambda r: (r["build"], "%d MiB" % r["offered"], "%.1f MiB" % r["sent"], "%.1f MiB" % r["idle"],
                   "%.1f MiB" % r["peak"], "%+.1f MiB" % (r["peak"] - r["idle"]), "%.1f MiB" % r["rss"],
                   r["newcomer"], r["close"]),
        os.path.join(args.out, "flood.txt"))


if __name__ == "__main__":
    sys.exit(main())
