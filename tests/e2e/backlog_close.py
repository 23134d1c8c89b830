"""The player closes the host's window while a guest's backlog of won games waits.

usage: backlog_close.py ORVANTO_BINARY ARTEFACT_DIR [GAMES]

A raw guest joins the host and sends GAMES (default 60) won games in one
write. Once the first result has come, the window gets the close that a
window manager sends (WM_DELETE_WINDOW, through the X server). The finished
board holds back presses and the guest's messages, never the close: the
window closes at once and the program must end within a few seconds,
however many games still wait.
Prints the time from the close to the end of the program and the results
the guest got meanwhile.
"""

import ctypes
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Desktop, Failure, Window, poll  # noqa: E402
from network_game import create_game  # noqa: E402

# A close at once, with room for a loaded machine; a host that took up the
# backlog first needs a second a game.
LIMIT_S = 5.0


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class Event(ctypes.Union):
    _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]


def ask_to_close(xid):
    """Sends the window the close that a window manager sends for its close button."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(Event)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise Failure("cannot open the display")
    event = Event()
    event.client.type = 33  # ClientMessage
    event.client.window = xid
    event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, xid, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def greet(window, connection, login, peer, player):
    """The greetings between `window`, whose player is `login`, and the raw
    side on `connection`, which answers as `peer`; the window then shows
    that name in `player`. Returns what the raw side receives, from its
    start, and the lock it is kept under (a thread of its own reads it)."""
    received = bytearray()
    lock = threading.Lock()

    def read():
        while True:
            try:
                chunk = connection.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            with lock:
                received.extend(chunk)

    threading.Thread(target=read, daemon=True).start()
    them = "guest" if window.label == "host" else "host"
    poll(f"{them}: the {window.label}'s greeting", lambda: received.startswith(f"00{login}".encode()))
    connection.sendall(f"00{peer}".encode())
    poll(f"{window.label}: the {them}'s name", lambda: window.label_text(player) == peer)
    return received, lock


def joined_by_raw_guest(desktop, binary):
    """A host window with a game created, joined and greeted by a raw guest
    "peer": the window, the guest's socket, and greet()'s received and lock."""
    host = Window(desktop, binary, "host", (0, 0))
    host.type_into("login", "host")
    create_game(host)
    guest = socket.create_connection(("127.0.0.1", 17788), timeout=10)
    received, lock = greet(host, guest, "host", "peer", "player2")
    return host, guest, received, lock


def run(desktop, binary, games):
    host, guest, received, lock = joined_by_raw_guest(desktop, binary)
    with lock:
        received.clear()

    guest.sendall(b"201202203" * games)
    poll("guest: the first result", lambda: b"40" in received)
    ask_to_close(int(host.xid))
    closed = time.monotonic()
    try:
        host.process.wait(timeout=max(LIMIT_S, 4.0 * games))
    except Exception:
        pass
    took = time.monotonic() - closed if host.process.poll() is not None else None
    with lock:
        results = received.count(b"40")
    guest.close()
    if took is None:
        raise Failure(f"the program still runs {4.0 * games:g} s after the close; "
                      f"{results} of {games} results sent")
    print(f"{games} won games queued: the program ended {took:.2f} s after the close, "
          f"having sent {results} results", flush=True)
    if took > LIMIT_S:
        raise Failure(f"the program ended only {took:.1f} s after the close")


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__.strip().splitlines()[2])
    binary, artefacts = sys.argv[1:3]
    games = int(sys.argv[3]) if len(sys.argv) == 4 else 60
    desktop = Desktop(artefacts, 300, 300)
    return desktop.run(lambda: run(desktop, binary, games))


if __name__ == "__main__":
    sys.exit(main())
