"""The program as a native Wayland client, under GNOME's compositor.

usage: wayland_game.py ORVANTO_BINARY ARTEFACT_DIR

Mutter runs headless (no X server, no Xwayland) with one virtual monitor.
Two copies of the program run on it through Qt's Wayland platform, each
with the Wayland protocol it speaks written to its log (WAYLAND_DEBUG), and
are read and pressed through the accessibility bus: there is no X server to
send input through, so buttons are pressed by their accessible action and
text is set through the editable text interface, as an on-screen keyboard
or a screen reader would.

Checked: the window keeps its fixed size (it tells the compositor so: its
smallest and largest size are both the window's size, and the window is
that size); the host creates a game and the guest joins 127.0.0.1 and they
play one to its end; and a host in the background asks for attention when
the guest arrives, which on Wayland goes through the compositor's
activation protocol (xdg-activation: a token for the window, then the
request with it). Everything the clients and the compositor said is in
ARTEFACT_DIR (host.log, guest.log, mutter.log).
"""

import glob
import os
import re
import shutil
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Failure, Window, expect, fresh_run, poll, stop  # noqa: E402

import pyatspi  # noqa: E402

import layout  # noqa: E402

HOST, GUEST = "Алиса", "Борис"
SOCKET = "orvanto-wayland"


def platform_plugin():
    """Where Qt's Wayland platform plugin is installed, or None."""
    found = glob.glob("/usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so")
    return found[0] if found else None


def qt_version(binary):
    """The version of the Qt library the program runs with, as (6, 4)."""
    libraries = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    match = re.search(r"libQt6Core\.so\.6 => (\S+)", libraries)
    if not match:
        return None
    real = os.path.realpath(match.group(1))
    version = re.search(r"\.so\.(\d+)\.(\d+)", real)
    return (int(version.group(1)), int(version.group(2))) if version else None


class Session:
    """A headless mutter on a Wayland socket of its own, with an
    accessibility bus on the D-Bus session run.sh started."""

    def __init__(self, artefacts):
        self.artefacts = artefacts
        self._processes = []
        self._runtime = fresh_run(artefacts, "orvanto-wayland-", "DISPLAY", "WAYLAND_DISPLAY")
        self.start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], "at-spi")
        self.mutter = self.start(["mutter", "--headless", "--wayland", "--no-x11",
                                  "--virtual-monitor", "1024x768", "--wayland-display", SOCKET],
                                 "mutter")
        socket = os.path.join(self._runtime.name, SOCKET)
        poll("mutter: its Wayland socket", lambda: os.path.exists(socket)
             or (self.mutter.poll() is not None and Failure("mutter ended (see mutter.log)")),
             timeout=30)
        if self.mutter.poll() is not None:
            raise Failure("mutter ended at its start (see mutter.log)")
        os.environ["WAYLAND_DISPLAY"] = SOCKET

    def start(self, argv, log, **options):
        with open(os.path.join(self.artefacts, log + ".log"), "ab") as out:
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                       start_new_session=True, **options)
        self._processes.append(process)
        return process

    def close(self):
        for process in reversed(self._processes):
            stop(process)
        self._runtime.cleanup()


class WaylandWindow(Window):
    """One copy of the program as a Wayland client; what it shows is read
    as in the X tests, what it is told goes through its accessible actions."""

    def __init__(self, session, binary, label):
        self.label = label
        self.log_path = os.path.join(session.artefacts, label + ".log")
        environment = dict(os.environ, QT_QPA_PLATFORM="wayland", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                           WAYLAND_DEBUG="1", LC_ALL="C.UTF-8")
        self.process = session.start([binary], label, env=environment)
        self.app = poll(f"{label}: its accessible application", self._find_app, timeout=20)
        self.app.setCacheMask(pyatspi.cache.NONE)
        self.frame = poll(f"{label}: its accessible window", self._find_frame)
        self._found = {}

    def protocol(self):
        """What the client and the compositor said to each other so far."""
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def click(self, accessible):
        accessible.queryAction().doAction(0)

    def type_into(self, key, text):
        box = self.widget(key)
        box.queryEditableText().setTextContents(text)
        expect(f"{self.label}: {key}", lambda: self.text(key), text)


def write_png(path, width, height, stride, pixels):
    """Writes ARGB8888 pixels (as Wayland lays them out: B, G, R, A in
    memory) as an RGBA PNG."""
    rows = bytearray()
    for y in range(height):
        row = pixels[y * stride:y * stride + width * 4]
        rows.append(0)
        for x in range(0, width * 4, 4):
            b, g, r, a = row[x:x + 4]
            rows += bytes((r, g, b, a))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    with open(path, "wb") as png:
        png.write(b"\x89PNG\r\n\x1a\n")
        png.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        png.write(chunk(b"IDAT", zlib.compress(bytes(rows))))
        png.write(chunk(b"IEND", b""))


def grab(window, artefacts):
    """The window as the client drew it, decorations and all: the headless
    compositor offers no screenshot of its own without a desktop shell or
    PipeWire, so the pixels are read from the shared memory the client
    hands the compositor (wl_shm), through /proc. Qt draws into two or
    more such buffers in turn; each is saved, the frame on screen and the
    ones before it. Returns the paths."""
    said = window.protocol()
    buffers = re.findall(r"wl_shm_pool[@#]\d+\.create_buffer\(new id wl_buffer[@#]\d+, 0, (\d+), (\d+), (\d+), 0\)",
                         said)
    if not buffers:
        raise Failure(f"{window.label}: no ARGB8888 buffer in its Wayland log")
    width, height, stride = map(int, buffers[-1])
    paths = []
    pid = window.process.pid
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb") as memory:
        for line in maps:
            fields = line.split()
            if len(fields) < 6 or "wayland-shm" not in line:
                continue
            start, end = (int(address, 16) for address in fields[0].split("-"))
            if end - start < stride * height:
                continue
            memory.seek(start)
            path = os.path.join(artefacts, f"{window.label}-window-{len(paths) + 1}.png")
            write_png(path, width, height, stride, memory.read(stride * height))
            paths.append(path)
    if not paths:
        raise Failure(f"{window.label}: none of its buffers found in /proc/{pid}/maps")
    return paths


def fixed_size(window):
    """The window's size as the compositor is told it and answers it: the
    last smallest and largest size the client set, the window geometry it
    gave, and the last size the compositor configured (None while none)."""
    said = window.protocol()
    smallest = re.findall(r"xdg_toplevel[@#]\d+\.set_min_size\((\d+), (\d+)\)", said)
    largest = re.findall(r"xdg_toplevel[@#]\d+\.set_max_size\((\d+), (\d+)\)", said)
    geometry = re.findall(r"xdg_surface[@#]\d+\.set_window_geometry\(-?\d+, -?\d+, (\d+), (\d+)\)", said)
    configured = [size for size in re.findall(r"xdg_toplevel[@#]\d+\.configure\((\d+), (\d+),", said)
                  if size != ("0", "0")]
    if not smallest or not largest or not geometry or not configured:
        return None

    def last(sizes):
        return tuple(map(int, sizes[-1]))

    return last(smallest), last(largest), last(geometry), last(configured)


def activation_requests(window):
    """The attention requests in the client's protocol log: each
    xdg_activation_v1.activate with the token the compositor handed out."""
    said = window.protocol()
    tokens = set(re.findall(r'xdg_activation_token_v1[@#]\d+\.done\("([^"]+)"\)', said))
    asked = re.findall(r'xdg_activation_v1[@#]\d+\.activate\("([^"]+)", wl_surface[@#]\d+\)', said)
    return [token for token in asked if token in tokens]


def play(session, binary, qt):
    host = WaylandWindow(session, binary, "host")
    expect("host: the start screen", host.screen, "start")
    if "xdg_toplevel" not in host.protocol():
        raise Failure("host: no xdg_toplevel in its Wayland log: it is no Wayland client")
    print("host: a native Wayland client (an xdg_toplevel in its protocol log)", flush=True)

    # The fixed size: what the client tells the compositor, what the
    # compositor answers (that size), and what the window is. Qt 6.4 tells
    # the size of the client area, later ones that of the window with the
    # title bar Qt draws itself (the window geometry); either way the
    # smallest and the largest are the same.
    size = poll("host: its size told and configured", lambda: fixed_size(host))
    smallest, largest, geometry, configured = size
    print(f"host: set_min_size {smallest}, set_max_size {largest}, window geometry {geometry}, "
          f"the compositor's configure {configured}", flush=True)
    if smallest != largest or smallest not in (layout.WINDOW_SIZE, geometry):
        raise Failure(f"host: the compositor is told {smallest} to {largest}, not a fixed size "
                      f"of {layout.WINDOW_SIZE} or {geometry}")
    if configured != largest:
        raise Failure(f"host: the compositor configured {configured}, not the fixed {largest}")
    extents = host.frame.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
    print(f"host: the window's client area is {extents.width} x {extents.height}", flush=True)
    if (extents.width, extents.height) != layout.WINDOW_SIZE:
        raise Failure(f"host: the window is {extents.width} x {extents.height}")

    host.type_into("login", HOST)
    host.click(host.button("Сетевая игра"))
    expect("host: the game screen", host.screen, "game")

    # The guest's window opens last: the compositor gives it the focus, and
    # the host's window is in the background when the guest arrives.
    guest = WaylandWindow(session, binary, "guest")
    expect("guest: the start screen", guest.screen, "start")
    poll("guest: the active window", lambda: guest.frame.getState().contains(pyatspi.STATE_ACTIVE)
         and not host.frame.getState().contains(pyatspi.STATE_ACTIVE))
    before = len(activation_requests(host))
    guest.type_into("login", GUEST)
    guest.type_into("ip", "127.0.0.1")
    guest.click(guest.button("Присоединиться"))
    expect("guest: the game screen", guest.screen, "game")
    expect("host: the guest's name", lambda: host.label_text("player2"), GUEST)
    expect("guest: the host's name", lambda: guest.label_text("player1"), HOST)

    # The attention request of the host in the background.
    if qt >= (6, 8):
        asked = poll("host: an activation request through the compositor",
                     lambda: activation_requests(host)[before:])
        print(f"host: asked for attention through xdg_activation_v1.activate with the "
              f"compositor's token {asked[0]!r}", flush=True)
    else:
        asked = activation_requests(host)[before:]
        print(f"host: Qt {qt[0]}.{qt[1]} makes no activation request on Wayland "
              f"(requests seen: {len(asked)}); the attention request is checked from Qt 6.8 on",
              flush=True)

    # One game to its end: the host takes the top row.
    for host_cell, guest_cell in ((1, 4), (2, 5)):
        host.click(host.cell(host_cell))
        expect(f"guest: X in {host_cell}", lambda: guest.mark(host_cell), "X")
        guest.click(guest.cell(guest_cell))
        expect(f"host: O in {guest_cell}", lambda: host.mark(guest_cell), "O")
    host.click(host.cell(3))
    for window in (host, guest):
        expect(f"{window.label}: the host's score", lambda: window.score("NP1"), "1")
        expect(f"{window.label}: the guest's score", lambda: window.score("NP2"), "0")
    for window in (host, guest):
        for path in grab(window, session.artefacts):
            print(f"{window.label}: the window as drawn -> {path}", flush=True)
    print(f"host: {host.log()[-3:]}", flush=True)
    print(f"guest: {guest.log()[-3:]}", flush=True)
    for window in (host, guest):
        if window.messages():
            raise Failure(f"{window.label}: a message box: {window.messages()}")
        if not window.running():
            raise Failure(f"{window.label}: the program ended")
    return host, guest


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[2])
    binary, artefacts = sys.argv[1:]
    missing = []
    if not shutil.which("mutter"):
        missing.append("mutter (mutter)")
    if not platform_plugin():
        missing.append("Qt's Wayland platform (qt6-wayland)")
    if missing:
        print("SKIP: not installed: " + ", ".join(missing))
        return 77
    qt = qt_version(binary)
    if qt is None:
        raise SystemExit(f"{binary}: cannot tell which Qt it runs with")
    print(f"Qt {qt[0]}.{qt[1]}, {platform_plugin()}", flush=True)

    session = Session(artefacts)
    try:
        play(session, binary, qt)
    except Failure as failure:
        print(f"FAILED: {failure}", flush=True)
        return 1
    finally:
        session.close()
    print(f"wayland game: all steps passed; the protocol logs are in {artefacts}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
