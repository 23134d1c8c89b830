"""The player closes the window while the error report is open.

usage: report_close.py ORVANTO_BINARY ARTEFACT_DIR

A raw guest joins the host and sends "AB", which the host cannot read: the
report's box opens, window-modal. The window then gets the close that a
window manager sends for its close button (WM_DELETE_WINDOW, through the X
server), and the program must end at once, box and all: a close is never
refused or forgotten behind the box. The guest window the same, against a
raw host that sends it "AB".
Prints the time from each close to the end of its program.
"""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from backlog_close import ask_to_close, greet, joined_by_raw_guest  # noqa: E402
from desktop import Desktop, Failure, Window, poll  # noqa: E402

# At once, with room for a loaded machine.
LIMIT_S = 5.0
REPORT = "'AB' is not a valid integer value."


def close_behind_the_box(desktop, window):
    poll(f"{window.label}: the report", lambda: REPORT in window.messages())
    desktop.screenshot(f"{window.label}-report-open")
    ask_to_close(int(window.xid))
    closed = time.monotonic()
    try:
        window.process.wait(timeout=LIMIT_S * 4)
    except Exception:
        pass
    if window.process.poll() is None:
        raise Failure(f"{window.label}: the program still runs {LIMIT_S * 4:g} s after the close "
                      "with the report open")
    took = time.monotonic() - closed
    print(f"{window.label}: with the report open, the program ended {took:.2f} s after the close",
          flush=True)
    if took > LIMIT_S:
        raise Failure(f"{window.label}: the program ended only {took:.1f} s after the close")


def host_side(desktop, binary):
    host, guest, _, _ = joined_by_raw_guest(desktop, binary)
    guest.sendall(b"AB")
    try:
        close_behind_the_box(desktop, host)
    finally:
        guest.close()


def guest_side(desktop, binary):
    server = socket.create_server(("127.0.0.1", 17788))
    try:
        guest = Window(desktop, binary, "guest", (0, 0))
        guest.type_into("login", "peer")
        guest.click(guest.button("Присоединиться"))
        server.settimeout(10)
        connection, _ = server.accept()
        greet(guest, connection, "peer", "host", "player1")
        connection.sendall(b"AB")
        try:
            close_behind_the_box(desktop, guest)
        finally:
            connection.close()
    finally:
        server.close()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[2])
    binary, artefacts = sys.argv[1:3]
    desktop = Desktop(artefacts, 300, 300)

    def both_sides():
        host_side(desktop, binary)
        guest_side(desktop, binary)

    return desktop.run(both_sides)


if __name__ == "__main__":
    sys.exit(main())
