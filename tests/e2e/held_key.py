"""A held Enter or Space presses once, and a press is never taken for a hold.

usage: held_key.py ORVANTO_BINARY ARTEFACT_DIR

The key goes down through the X server (XTest, as xdotool sends it) and
stays down long enough for the server's own auto-repeat to start: the
program then gets what a player holding the key sends, pairs of a release
and a press with one time stamp each. The key goes up, and one more key
(Tab) after it shows, once its effect is seen, that every repeat before it
has been handled. Each case starts a window of its own.

After the error report, Return closes the box as it goes down, and its
release may reach another window (the player has turned to it, or no window
manager gives the focus back at once): the program never sees that release.
Once the player is back, the next Return on a cell is a real press and moves.
Held on the box instead, with the focus back in the window behind while the
key is down, its repeats there press no cell.
"""

import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Desktop, Failure, Window, expect, focused_window, poll, stop, xdotool  # noqa: E402
from network_game import create_game  # noqa: E402

import pyatspi  # noqa: E402

LOGIN = "Alisa"
# Long past the X server's auto-repeat delay (660 ms), with a dozen repeats
# or more after it.
HOLD = "1.5"


def focused(accessible):
    return accessible.getState().contains(pyatspi.STATE_FOCUSED)


def hold(key):
    subprocess.run(["xdotool", "keydown", key, "sleep", HOLD, "keyup", key], check=True)


def start_screen(desktop, binary, label):
    window = Window(desktop, binary, label, (8, 8))
    window.activate()
    window.type_into("login", LOGIN)
    return window


def computer_game_started_once(desktop, binary, key):
    window = start_screen(desktop, binary, f"start-{key}")
    start = window.button("Против компьютера")
    subprocess.run(["xdotool", "key", "Tab", "Tab"], check=True)
    poll(f"{key}: the focus on the computer game", lambda: focused(start))
    hold(key)
    poll(f"{key}: the game screen", lambda: window.screen() == "game")
    # The focus went to cell 6 with the new screen; Tab takes it on to cell 3.
    subprocess.run(["xdotool", "key", "Tab"], check=True)
    poll(f"{key}: the focus on cell 3", lambda: focused(window.cell(3)))
    expect(f"{key}: the board after the held key", window.board, ".........", timeout=1)
    stop(window.process)


def one_chat_line(desktop, binary, key):
    window = start_screen(desktop, binary, f"say-{key}")
    subprocess.run(["xdotool", "key", "Tab", "Tab", "Return"], check=True)
    poll(f"{key}: the game screen", lambda: window.screen() == "game")
    window.type_into("msg", "Hi")
    say = window.button("Сказать")
    subprocess.run(["xdotool", "key", "shift+Tab"], check=True)
    poll(f"{key}: the focus on the say button", lambda: focused(say))
    hold(key)
    subprocess.run(["xdotool", "key", "Tab"], check=True)
    poll(f"{key}: the focus back in the chat input",
         lambda: window.widget("msg").getState().contains(pyatspi.STATE_FOCUSED))
    lines = [line for line in window.log() if line.endswith(f"{LOGIN}->Hi")]
    if len(lines) != 1:
        raise Failure(f"{key}: the held key said the chat line {len(lines)} times: {window.log()!r}")
    stop(window.process)


class Report:
    """A host whose raw guest has greeted it and then sent what is no
    message: the host has the turn, the focus on cell 6, the report's box
    open and the X input focus in it."""

    def __init__(self, desktop, binary, label):
        self.host = start_screen(desktop, binary, label)
        self.elsewhere = Window(desktop, binary, f"{label}-elsewhere", (250, 8))
        self.host.activate()
        create_game(self.host)
        self.guest = socket.create_connection(("127.0.0.1", 17788), timeout=10)
        self.received = bytearray()
        poll(f"{label}: the host's greeting", lambda: self.read().startswith(b"00" + LOGIN.encode()))
        self.guest.sendall(b"00peer")
        poll(f"{label}: the guest's name", lambda: self.host.label_text("player2") == "peer")
        self.cell = self.host.cell(6)
        poll(f"{label}: the focus on cell 6", lambda: focused(self.cell))
        self.guest.sendall(b"xy")
        poll(f"{label}: the box", self.host.messages)
        box = poll(f"{label}: the box's own window", lambda: next(
            (xid for xid in xdotool("search", "--onlyvisible", "--pid", self.host.process.pid).split()
             if xid != self.host.xid), None))
        xdotool("windowfocus", "--sync", box)

    def read(self):
        """What the guest has received so far."""
        self.guest.settimeout(0.05)
        try:
            while chunk := self.guest.recv(4096):
                self.received.extend(chunk)
        except (socket.timeout, BlockingIOError):
            pass
        return bytes(self.received)

    def close(self):
        self.guest.close()
        stop(self.host.process)
        stop(self.elsewhere.process)


def return_after_the_report(desktop, binary, at_once):
    """Return closes the box as it goes down; the player lets go in another
    window, and the program never sees the release. at_once: the player
    comes back as soon as the key is up."""
    label = "report-back-at-once" if at_once else "report"
    report = Report(desktop, binary, label)
    host = report.host
    subprocess.run(["xdotool", "keydown", "Return"], check=True)
    poll(f"{label}: the box closed by Return going down", lambda: not host.messages())
    if at_once:
        subprocess.run(["xdotool", "windowfocus", "--sync", report.elsewhere.xid, "keyup", "Return",
                        "windowfocus", "--sync", host.xid], check=True)
    else:
        xdotool("windowfocus", "--sync", report.elsewhere.xid)
        subprocess.run(["xdotool", "keyup", "Return"], check=True)
        expect(f"{label}: the focus elsewhere as the key went up", focused_window, report.elsewhere.xid)
        host.activate()
    expect(f"{label}: host active again", host.active, True)
    poll(f"{label}: the focus back on cell 6", lambda: focused(report.cell))
    subprocess.run(["xdotool", "key", "Return"], check=True)
    expect(f"{label}: the first Return on cell 6 moves", lambda: host.mark(6), "X", timeout=5)
    poll(f"{label}: the guest told of the move", lambda: report.read().endswith(b"206"))
    report.close()


def held_on_the_report(desktop, binary):
    """Return held on the box closes it once; the focus comes back to the
    window behind while the key is still down, and its repeats there press
    no cell."""
    report = Report(desktop, binary, "report-held")
    host = report.host
    subprocess.run(["xdotool", "keydown", "Return"], check=True)
    poll("report-held: the box closed", lambda: not host.messages())
    subprocess.run(["xdotool", "windowfocus", "--sync", host.xid, "sleep", HOLD, "keyup", "Return"], check=True)
    poll("report-held: the focus back on cell 6", lambda: focused(report.cell))
    subprocess.run(["xdotool", "key", "Tab"], check=True)
    poll("report-held: the focus on cell 3", lambda: focused(host.cell(3)))
    expect("report-held: the board after the held key", host.board, ".........", timeout=1)
    if b"20" in report.read()[len(b"00" + LOGIN.encode()):]:
        raise Failure(f"report-held: the guest was sent a move: {report.read()!r}")
    report.close()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[2])
    binary, artefacts = sys.argv[1:]
    desktop = Desktop(artefacts, 500, 300)

    def every_case():
        for key in ("Return", "space"):
            computer_game_started_once(desktop, binary, key)
            one_chat_line(desktop, binary, key)
        for at_once in (False, True):
            return_after_the_report(desktop, binary, at_once)
        held_on_the_report(desktop, binary)

    status = desktop.run(every_case)
    if status == 0:
        print("held key: every case pressed once")
    return status


if __name__ == "__main__":
    sys.exit(main())
