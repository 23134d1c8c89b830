"""A blind guest chooses a game from the list the LAN offers, by ear.

usage: heard_lan.py ORVANTO_BINARY ARTEFACT_DIR

Two hosts wait on a LAN of network namespaces (tests/lan.sh: a bridge, and
a system bus and Avahi in each namespace), each a copy of the program on a
display of its own that nobody hears. The guest is a copy of the program
in a third namespace, on the display Orca listens to. The player there
goes to the address box, opens the list with Down, hears each game as it
is reached, takes the second with Enter, and joins it with the join
button; the host's side sees the guest arrive. What Orca said goes to
ARTEFACT_DIR/heard.txt, the screen with the open list to
ARTEFACT_DIR/NN-guest-list-open.png.

Skips (77), saying why, where the LAN cannot be made (not root, no
namespaces) or the screen reader is not installed.
"""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Desktop, Failure, Window, expect, poll  # noqa: E402
from heard_game import Ear, Keyboard, by_ear, ready_to_listen, said_exactly  # noqa: E402
from processes import stop  # noqa: E402

import pyatspi  # noqa: E402

LAN_SH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lan.sh")
GUEST = "Boris"
HOSTS = (("a", "Alisa", "10.77.0.1"), ("c", "Vera", "10.77.0.3"))


def entry(login, address):
    return f"{login} — {address}"


class Lan:
    """tests/lan.sh's namespaces, each with its bus and Avahi."""

    def __init__(self, *names):
        self.dir = tempfile.mkdtemp(prefix="orvanto-lan-")
        made = subprocess.run([LAN_SH, "up", self.dir, *names], capture_output=True, text=True)
        self.skip = made.stderr.strip() if made.returncode == 77 else None
        if made.returncode not in (0, 77):
            raise Failure(f"the LAN was not made: {made.stderr.strip()}")
        self.prefix = None
        if self.skip is None:
            with open(os.path.join(self.dir, "spaces")) as spaces:
                self.prefix = spaces.readline().strip()[:-len("sw")]

    def bus(self, name):
        return f"unix:path={self.dir}/{name}/bus"

    def wrapper(self, name, binary):
        """A program that runs binary in the namespace, on its bus."""
        path = os.path.join(self.dir, f"orvanto-in-{name}")
        with open(path, "w") as script:
            script.write(f"#!/bin/sh\nexec ip netns exec {self.prefix}{name} "
                         f"env DBUS_SYSTEM_BUS_ADDRESS={self.bus(name)} {binary}\n")
        os.chmod(path, 0o755)
        return path

    def close(self):
        subprocess.run([LAN_SH, "down", self.dir])


def start_host(desktop, lan, binary, name, login):
    """A host on a display of its own, waiting after "Сетевая игра"."""
    display = desktop.other_machine(260, 262)
    host = subprocess.Popen([lan.wrapper(name, binary)], stdin=subprocess.DEVNULL,
                            stdout=open(os.path.join(desktop.artefacts, f"host-{name}.log"), "ab"),
                            stderr=subprocess.STDOUT, start_new_session=True,
                            env=dict(display, QT_QPA_PLATFORM="xcb", LC_ALL="C.UTF-8"))
    desktop.hosts.append(host)
    window = poll(f"host {login}: its window", lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--pid", str(host.pid)], capture_output=True,
        text=True, env=display).stdout.split())[0]
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, env=display)
    time.sleep(0.5)
    keys = Keyboard(display)
    keys.type(login)
    time.sleep(0.3)
    keys.press("Tab", "Return")  # login, Bserver


def choose(desktop, guest, orca, log):
    ear = Ear(orca, Keyboard(), log)
    ear.step("guest: the window comes up")
    guest.activate()
    ear.hear("guest: the focus in the login box", said_exactly("Логин: text"))
    ear.keyboard.type(GUEST)
    expect("guest: the login typed", lambda: guest.text("login"), GUEST)

    ear.step("guest: to the address box")
    ear.press("Tab", "Tab", "Tab")  # Bserver, Button1, ip
    poll("guest: the focus in ip", lambda: guest.widget("ip").getState().contains(pyatspi.STATE_FOCUSED))
    ear.flush_heard()

    first, second = (entry(login, address) for _, login, address in HOSTS)
    ear.step("guest: opens the list with Down")
    ear.press("Down")
    ear.hear_lines("guest: the first game", first, timeout=20)
    desktop.screenshot("guest-list-open")

    ear.step("guest: Down to the second game")
    ear.press("Down")
    ear.hear_lines("guest: the second game", second)

    ear.step("guest: takes it with Enter")
    ear.press("Return")
    expect("guest: the chosen address in ip", lambda: guest.text("ip"), HOSTS[1][2])
    ear.flush_heard()

    ear.step("guest: joins")
    ear.press("Tab")
    ear.hear("guest: on the join button", said_exactly("Присоединиться push button"))
    ear.press("Return")
    ear.hear("guest: the game screen, on the first cell", said_exactly("Клетка 6 push button"), timeout=20)
    ear.hear_lines("guest: its first line", "Ход соперника")
    expect("guest: the host's name", lambda: guest.label_text("player1"), HOSTS[1][1])


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[2])
    binary, artefacts = sys.argv[1:]
    prefix = ready_to_listen(240, "the run")
    if prefix is None:
        return 77
    lan = Lan("a", "b", "c")
    if lan.skip is not None:
        lan.close()
        print(lan.skip)
        return 77
    desktop = Desktop(artefacts, 300, 280)
    desktop.hosts = []

    def start_hosts():
        for name, login, _ in HOSTS:
            start_host(desktop, lan, binary, name, login)

    def play(orca, log):
        guest = Window(desktop, lan.wrapper("b", binary), "guest", (8, 8))
        choose(desktop, guest, orca, log)

    def stop_hosts():
        for host in desktop.hosts:
            stop(host)

    try:
        return by_ear(desktop, artefacts, prefix, "heard LAN", play,
                      before_orca=start_hosts, close=[stop_hosts])
    finally:
        lan.close()


if __name__ == "__main__":
    sys.exit(main())
