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

Everything runs on 127.0.0.1 and every process started is ended. Details go
to bench/out/flood.txt.
"""

import argparse
import os
import socket
import sys
import threading
import time

import orvanto_bench as ob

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


def one(bench, name, path, mib, seconds, mode):
    bench.wait_port_free()
    host = ob.Window(bench, path, 300, True, mode)
    try:
        host.focus()
        host.type_login("host")
        host.click(ob.HOST_BUTTON)
        if not bench.wait_listening(host, 5):
            raise ob.BenchError("%s did not start hosting" % name)
        guest = socket.create_connection((ob.LOOPBACK, ob.PORT))
        guest.recv(64)  # the greeting
        guest.sendall(b"00flood")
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
    parser.add_argument("--seconds", type=float, default=30.0,
                        help="how long the guest goes on sending at most (30)")
    args = parser.parse_args()
    amounts = args.mib or [10, 50]
    # What Bench needs besides: the start-up options go unused here.
    args.bus, args.screen_reader, args.runs, args.games = "off", False, 1, 1
    bench = ob.Bench(args)
    rows = []
    try:
        bench.start_display()
        mode = bench.modes[0]
        for mib in amounts:
            for program in bench.games:
                ob.note("%s: %d MiB of won games" % (program.name, mib))
                row = one(bench, program.name, program.path, mib, args.seconds, mode)
                bench.log("flood", row)
                rows.append(row)
    except ob.BenchError as failure:
        print("benchmark failed: %s" % failure, file=sys.stderr)
        return 2
    finally:
        bench.close()
    header = ("build", "offered", "sent", "idle peak", "flood peak", "peak - idle", "RSS after",
              "newcomer's 99", "close")
    body = [(r["build"], "%d MiB" % r["offered"], "%.1f MiB" % r["sent"], "%.1f MiB" % r["idle"],
             "%.1f MiB" % r["peak"], "%+.1f MiB" % (r["peak"] - r["idle"]), "%.1f MiB" % r["rss"],
             r["newcomer"], r["close"]) for r in rows]
    table = "\n".join(ob.render(header, body))
    print(table)
    with open(os.path.join(args.out, "flood.txt"), "w") as f:
        f.write(table + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
