"""The attention hint follows the window's real state, however close the events.

usage: attention_race.py ORVANTO_BINARY ARTEFACT_DIR [ROUNDS]

A host waits for a guest while its player looks at it. In each round the
player turns to another window (the X input focus moves there, as a window
manager moves it) and a raw guest's greeting follows at once, before the
program can have heard of the change: the host's window must be marked
urgent all the same. Then the player comes back and the guest chats at
once: once the chat is in the log, the window is not marked, since the
player is looking at it. The guest leaves while the host is looked at, and
the next round has a guest of its own. Prints how many rounds got each
right; every round must (default: 20 rounds).
"""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Desktop, Failure, Window, expect, focused_window, xdotool  # noqa: E402
from network_game import create_game  # noqa: E402

HOST = "host"
GUEST = "Вася"


def greeted_guest(host):
    """A raw guest connected and greeted by the host, not greeting yet."""
    guest = socket.create_connection(("127.0.0.1", 17788), timeout=10)
    received = b""
    while not received.startswith(b"00" + HOST.encode()):
        chunk = guest.recv(4096)
        if not chunk:
            raise Failure(f"guest: the host closed before greeting, after {received!r}")
        received += chunk
    return guest


def settled(what, read, wanted, seconds=0.5):
    """read() must equal wanted, and still does after a while: a mark that
    comes and goes again within a moment counts as the mark."""
    expect(what, read, wanted)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if read() != wanted:
            raise Failure(f"{what}: {wanted!r}, then {read()!r}")
        time.sleep(0.05)


def run(desktop, binary, rounds):
    host = Window(desktop, binary, "host", (8, 8))
    elsewhere = Window(desktop, binary, "elsewhere", (249, 8))
    host.activate()
    host.type_into("login", HOST)
    create_game(host)

    missed_away, marked_back = [], []
    for number in range(1, rounds + 1):
        host.activate()
        expect(f"round {number}: host active", host.active, True)
        expect(f"round {number}: host not urgent", host.urgent, False)
        guest = greeted_guest(host)

        # Away, and the guest arrives at once.
        xdotool("windowfocus", "--sync", elsewhere.xid)
        guest.sendall(b"00" + GUEST.encode("cp1251"))
        expect(f"round {number}: host's guest", lambda: host.label_text("player2"), GUEST)
        expect(f"round {number}: focus elsewhere", focused_window, elsewhere.xid)
        try:
            expect(f"round {number}: host urgent", host.urgent, True, timeout=3)
        except Failure:
            missed_away.append(number)

        # Back, and the guest chats at once.
        xdotool("windowfocus", "--sync", host.xid)
        guest.sendall(b"10hi")
        expect(f"round {number}: the chat in the host's log", host.first_line,
               lambda line: line.endswith(f"{GUEST}->hi"))
        expect(f"round {number}: host active again", host.active, True)
        try:
            settled(f"round {number}: host not urgent while looked at", host.urgent, False)
        except Failure:
            marked_back.append(number)

        guest.close()
        expect(f"round {number}: the guest's departure", host.last_line,
               lambda line: line == f"{GUEST} Вышел")

    print(f"{rounds - len(missed_away)} of {rounds} rounds marked the window whose player "
          f"had just turned away (missed: {missed_away})", flush=True)
    print(f"{rounds - len(marked_back)} of {rounds} rounds left the window unmarked whose player "
          f"had just come back (marked: {marked_back})", flush=True)
    if missed_away or marked_back:
        raise Failure("the attention hint did not follow the window's state in "
                      f"{len(set(missed_away) | set(marked_back))} of {rounds} rounds")


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__.strip().splitlines()[2])
    binary, artefacts = sys.argv[1:3]
    rounds = int(sys.argv[3]) if len(sys.argv) == 4 else 20
    desktop = Desktop(artefacts, 500, 300)
    return desktop.run(lambda: run(desktop, binary, rounds))


if __name__ == "__main__":
    sys.exit(main())
