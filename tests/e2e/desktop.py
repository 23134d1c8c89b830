"""Real Orvanto windows on a private X display.

Input goes through the X server as a person's would (xdotool: pointer and
keyboard); what the windows show is read through the accessibility bus, as
a screen reader reads it (AT-SPI, pyatspi). Every wait polls with a time
limit, and a failed wait says what it saw last.

Run inside a D-Bus session of its own (run.sh starts one).
"""

import os
import re
import select
import subprocess
import tempfile
import time

from processes import stop  # noqa: F401 (the tests import it from here)

import pyatspi

import layout

# Where the window's widgets are, relative to its client area (layout.py).
# Roles are matched by their value, never by name: the names are at-spi's
# own and change between its versions (a push button is "push button" on
# Debian 12, "button" on Debian 13).
START = {
    "login": (pyatspi.ROLE_TEXT, layout.corner(layout.LOGIN)),
    "ip": (pyatspi.ROLE_TEXT, layout.corner(layout.IP)),
    "error": (pyatspi.ROLE_LABEL, layout.ERROR),
}
GAME = {
    "player1": (pyatspi.ROLE_LABEL, layout.corner(layout.PLAYER1)),
    "NP1": (pyatspi.ROLE_LABEL, layout.corner(layout.NP1)),
    "player2": (pyatspi.ROLE_LABEL, layout.corner(layout.PLAYER2)),
    "NP2": (pyatspi.ROLE_LABEL, layout.corner(layout.NP2)),
    "Chat": (pyatspi.ROLE_TEXT, layout.corner(layout.CHAT)),
    "msg": (pyatspi.ROLE_TEXT, layout.corner(layout.MSG)),
    "whereToJoin": (pyatspi.ROLE_LABEL, layout.corner(layout.WHERE_TO_JOIN)),
}

# A message box is an alert or a dialog, as the toolkit exposes it.
MESSAGE_BOX_ROLES = (pyatspi.ROLE_ALERT, pyatspi.ROLE_DIALOG)

STAMP = re.compile(r"^\[\d{1,2}[:.]\d{2}[:.]\d{2}(?: ?[AP]M)?\] ")


class Failure(AssertionError):
    pass


def poll(what, probe, timeout=10.0):
    """Calls probe until it returns something true and returns that."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = probe()
            if last:
                return last
        except Failure:
            raise
        except Exception as error:  # a widget may vanish while its screen changes
            last = error
        if time.monotonic() > deadline:
            raise Failure(f"{what}: nothing after {timeout:g} s (last seen: {last!r})")
        time.sleep(0.05)


def expect(what, read, wanted, timeout=10.0):
    """Waits until read() == wanted (or wanted(read()) for a callable)."""
    seen = []

    def probe():
        value = read()
        seen[:] = [value]
        return wanted(value) if callable(wanted) else value == wanted

    try:
        poll(what, probe, timeout)
    except Failure:
        raise Failure(f"{what}: wanted {getattr(wanted, 'description', wanted)!r}, "
                      f"the window shows {seen[0] if seen else None!r}") from None
    return seen[0]


def stamped(text):
    """Matches a log line "[time] text"."""
    def match(line):
        return bool(line) and STAMP.match(line) is not None and STAMP.sub("", line, count=1) == text
    match.description = f"[time] {text}"
    return match


def fresh_run(artefacts, prefix, *displays):
    """Empties the run's artefacts folder of an earlier run's pictures and
    logs, and gives the run a private XDG_RUNTIME_DIR, which it returns; the
    display variables named are unset, and the platform and the
    accessibility bus are left for the run to choose."""
    os.makedirs(artefacts, exist_ok=True)
    for old in os.listdir(artefacts):
        if old.endswith((".png", ".log")):
            os.remove(os.path.join(artefacts, old))
    runtime = tempfile.TemporaryDirectory(prefix=prefix)
    os.chmod(runtime.name, 0o700)
    os.environ["XDG_RUNTIME_DIR"] = runtime.name
    for variable in (*displays, "QT_QPA_PLATFORM", "AT_SPI_BUS_ADDRESS"):
        os.environ.pop(variable, None)
    return runtime


class Desktop:
    """An Xvfb display with an accessibility bus; cleans up after itself."""

    def __init__(self, artefacts, width, height):
        self.artefacts = artefacts
        self._processes = []
        self._runtime = fresh_run(artefacts, "orvanto-e2e-", "WAYLAND_DISPLAY")

        os.environ["DISPLAY"] = self._xvfb(width, height, "xvfb")
        self._start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], "at-spi")
        self.shots = 0

    def _xvfb(self, width, height, log):
        """Starts an X server of the given size and returns its display name."""
        reader, writer = os.pipe()
        self._start(["Xvfb", "-displayfd", str(writer), "-screen", "0", f"{width}x{height}x24",
                     "-nolisten", "tcp", "-noreset"], log, pass_fds=[writer])
        os.close(writer)
        # Xvfb writes the number, then the newline; closing the pipe between
        # the two kills it, so read up to the newline.
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([reader], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(reader, 16) if ready else b""
            if not chunk:
                break
            number += chunk
        os.close(reader)
        if not number.endswith(b"\n"):
            raise Failure(f"Xvfb did not start (see {log}.log)")
        return ":" + number.decode().strip()

    def other_machine(self, width, height):
        """A display of its own with no accessibility bus, standing in for
        another player's machine: what runs there is not heard here.
        Returns the environment for programs on it."""
        environment = dict(os.environ, DISPLAY=self._xvfb(width, height, "xvfb-other"),
                           DBUS_SESSION_BUS_ADDRESS="disabled:")
        environment.pop("AT_SPI_BUS_ADDRESS", None)
        return environment

    def _start(self, argv, log, **options):
        with open(os.path.join(self.artefacts, log + ".log"), "ab") as out:
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                       start_new_session=True, **options)
        self._processes.append(process)
        return process

    def screenshot(self, step):
        """Saves the whole screen as NN-step.png."""
        self.shots += 1
        path = os.path.join(self.artefacts, f"{self.shots:02d}-{step}.png")
        subprocess.run(["import", "-window", "root", path], check=True)
        print(f"step {self.shots:02d}: {step} -> {path}", flush=True)
        return path

    def failed(self, failure):
        """Says why the run failed and shows the screen as it was then, if
        it still can."""
        print(f"FAILED: {failure}", flush=True)
        try:
            self.screenshot("failed")
        except Exception:
            pass

    def run(self, steps):
        """Runs steps() on this desktop and closes it: 0 when every step
        passed, 1 when one failed, having said why (failed())."""
        try:
            steps()
        except Failure as failure:
            self.failed(failure)
            return 1
        finally:
            self.close()
        return 0

    def close(self):
        for process in reversed(self._processes):
            stop(process)
        self._runtime.cleanup()


def focused_window():
    """The window that has the X input focus, as xdotool numbers windows."""
    return xdotool("getwindowfocus").strip()


def xdotool(*arguments):
    return subprocess.run(["xdotool", *map(str, arguments)], check=True, capture_output=True,
                          text=True).stdout


class Window:
    """One running copy of the program, its window and what it shows."""

    def __init__(self, desktop, binary, label, position):
        self.label = label
        environment = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                           LC_ALL="C.UTF-8")
        self.process = desktop._start([binary], label.replace(" ", "-"), env=environment)
        self.xid = poll(f"{label}: its window", lambda: xdotool(
            "search", "--onlyvisible", "--pid", self.process.pid).split())[0]
        xdotool("windowmove", "--sync", self.xid, *position)
        self.app = poll(f"{label}: its accessible application", self._find_app, timeout=20)
        # Read afresh every time: what a window shows changes under us.
        self.app.setCacheMask(pyatspi.cache.NONE)
        self.frame = poll(f"{label}: its accessible window", self._find_frame)
        poll(f"{label}: the window at its place", lambda: self._origin() == tuple(position))
        self._found = {}

    def _find_app(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            app = desktop.getChildAtIndex(index)
            if app is not None and app.get_process_id() == self.process.pid:
                return app
        return None

    def _find_frame(self):
        for index in range(self.app.childCount):
            window = self.app.getChildAtIndex(index)
            extents = window.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            if (extents.width, extents.height) == layout.WINDOW_SIZE:
                return window
        return None

    def messages(self):
        """The text of every message box the program shows."""
        texts = []
        for index in range(self.app.childCount):
            window = self.app.getChildAtIndex(index)
            if window.getRole() in MESSAGE_BOX_ROLES:
                texts += [window.getChildAtIndex(i).name for i in range(window.childCount)
                          if window.getChildAtIndex(i).getRole() == pyatspi.ROLE_LABEL]
        return texts

    def close_message(self):
        """Presses OK in the message box the program shows."""
        def ok_button(node):
            for index in range(node.childCount):
                child = node.getChildAtIndex(index)
                if child.getRole() == pyatspi.ROLE_PUSH_BUTTON and child.name == "OK":
                    return child
                found = ok_button(child)
                if found:
                    return found
            return None

        for index in range(self.app.childCount):
            window = self.app.getChildAtIndex(index)
            if window.getRole() in MESSAGE_BOX_ROLES:
                self.click(poll(f"{self.label}: OK in the message box", lambda: ok_button(window)))
                return
        raise Failure(f"{self.label}: no message box to close")

    def _origin(self):
        extents = self.frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return extents.x, extents.y

    def running(self):
        return self.process.poll() is None

    # What the window tells the window manager.

    def hints(self):
        """xprop's reading of the window's WM_HINTS and _NET_WM_STATE."""
        return subprocess.run(["xprop", "-id", str(self.xid), "WM_HINTS", "_NET_WM_STATE"],
                              check=True, capture_output=True, text=True).stdout.strip()

    def urgent(self):
        """Whether the urgency flag of WM_HINTS is set, as xprop says it."""
        return "The urgency hint bit is set" in self.hints()

    def active(self):
        """Whether the program takes its window for the active one."""
        return self.frame.getState().contains(pyatspi.STATE_ACTIVE)

    def activate(self):
        """Brings the player back to this window. There is no window manager
        on the display, so nothing answers xdotool's windowactivate: the
        window gets the input focus, as a window manager would give it, and
        Qt makes it the active window."""
        xdotool("windowfocus", "--sync", self.xid)

    # What is on screen.

    def showing(self):
        """Every widget on screen: (role, name, description, (x, y), accessible)."""
        ox, oy = self._origin()
        found = []

        def walk(node):
            for index in range(node.childCount):
                child = node.getChildAtIndex(index)
                if child is None or not child.getState().contains(pyatspi.STATE_SHOWING):
                    continue
                extents = child.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                found.append((child.getRole(), child.name, child.description,
                              (extents.x - ox, extents.y - oy), child))
                walk(child)

        walk(self.frame)
        return found

    def screen(self):
        """"start", "game" or None, by which screen's controls are showing."""
        names = {(role, name) for role, name, _, _, _ in self.showing()}
        if (pyatspi.ROLE_PUSH_BUTTON, "Сетевая игра") in names:
            return "start"
        if (pyatspi.ROLE_PUSH_BUTTON, "Сказать") in names:
            return "game"
        return None

    def widget(self, key):
        """The widget called key in START or GAME, found by role and place."""
        if key not in self._found:
            role, place = {**START, **GAME}[key]

            def look():
                for r, _, _, (x, y), accessible in self.showing():
                    if r == role and abs(x - place[0]) <= 3 and abs(y - place[1]) <= 3:
                        return accessible
                return None

            self._found[key] = poll(f"{self.label}: {key} on screen", look)
        return self._found[key]

    def button(self, caption):
        return poll(f"{self.label}: the button {caption!r}", lambda: next(
            (a for role, name, _, _, a in self.showing() if role == pyatspi.ROLE_PUSH_BUTTON and name == caption),
            None))

    def cell(self, number):
        """Cell `number`, named "Клетка N" while empty and "Клетка N, X" with a mark."""
        if ("cell", number) not in self._found:
            own = f"Клетка {number}"
            self._found[("cell", number)] = poll(f"{self.label}: cell {number}", lambda: next(
                (a for role, name, _, _, a in self.showing()
                 if role == pyatspi.ROLE_PUSH_BUTTON and (name == own or name.startswith(own + ", "))), None))
        return self._found[("cell", number)]

    def mark(self, number):
        """The mark in cell `number`, as its name says it; "" when empty."""
        _, _, mark = self.cell(number).name.partition(", ")
        return mark

    def label_text(self, key):
        return self.widget(key).name

    def score(self, key):
        """A score ("NP1", "NP2"): named by whose it is, its number the description."""
        return self.widget(key).description

    def text(self, key):
        interface = self.widget(key).queryText()
        return interface.getText(0, interface.characterCount)

    def log(self):
        """The game log, line by line, without empty lines."""
        return [line for line in self.text("Chat").replace("\u2029", "\n").split("\n") if line]

    def last_line(self):
        lines = self.log()
        return lines[-1] if lines else ""

    def first_line(self):
        lines = self.log()
        return lines[0] if lines else ""

    def board(self):
        """The nine captions, cell 1 to 9, "." for an empty cell."""
        return "".join(self.mark(n) or "." for n in range(1, 10))

    # Input, through the X server.

    def click(self, accessible):
        extents = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        x, y = extents.x + extents.width // 2, extents.y + extents.height // 2
        xdotool("mousemove", "--sync", x, y)
        xdotool("click", "1")

    def type_into(self, key, text):
        """Clicks into a text box, empties it and types text.

        xdotool enters a letter that the keyboard map lacks by mapping it to
        a spare key for a moment; now and then the program reads that key
        after the moment has passed and the letter is lost. So each letter
        is checked as it goes in, and a lost or wrong one typed again.
        """
        box = self.widget(key)
        self.click(box)
        poll(f"{self.label}: focus in {key}", lambda: box.getState().contains(pyatspi.STATE_FOCUSED))
        xdotool("key", "--clearmodifiers", "ctrl+a", "BackSpace")
        expect(f"{self.label}: {key} emptied", lambda: self.text(key), "")
        for end in range(1, len(text) + 1):
            for attempt in range(4):
                xdotool("type", text[end - 1])
                try:
                    expect(f"{self.label}: {key} while typing", lambda: self.text(key),
                           text[:end], timeout=1 if attempt < 3 else 5)
                    break
                except Failure:
                    if attempt == 3:
                        raise
                    typed = self.text(key)
                    if not typed.startswith(text[:end - 1]):
                        raise
                    if len(typed) >= end:
                        xdotool("key", *["BackSpace"] * (len(typed) - end + 1))
                        expect(f"{self.label}: {key} after a correction", lambda: self.text(key),
                               text[:end - 1])
