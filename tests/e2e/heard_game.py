"""Playing by keyboard and by ear, with the real screen reader listening.

usage: heard_game.py ORVANTO_BINARY ARTEFACT_DIR

Orca listens to one display. A player there uses the keyboard only and
follows the game by what Orca says: first a game against the computer,
played to its end, after which the player hears that it is their turn; then
a network game as the host, asked with F2 where things stand before anyone
has joined, against a guest whose
window runs on a display of its own with no accessibility bus, as another
player's machine would (Orca hears nothing of it; it too is played by
keyboard alone). The guest joins while the host's player waits in the
game window, moves (heard with its cell), loses (heard with the score),
chats while the host's player is in another window, and leaves. Last, the
player there is a guest, against a bare host that sends its winning move
and the result in one segment: the loss is heard, with the cell and the
score (heard_guest.py). Every step asserts what Orca said;
the whole of it is written to ARTEFACT_DIR/heard.txt, and Orca's own log to
orca-debug.log beside it.
"""

import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Desktop, Failure, Window, poll, stop, xdotool  # noqa: E402
from screenreader import Failure as NotHeard, ScreenReader, where_ours_runs  # noqa: E402

HOST, GUEST = "Alisa", "Boris"
# The cells in tab order, as the game screen's focus walks them.
CELLS_IN_TAB_ORDER = [6, 3, 2, 1, 4, 5, 7, 8, 9]
RESULTS = ("Вы выйграли! Ваш ход", "Вы праиграли! Ход соперника", "Нечья! Ваш ход",
           "Нечья! Ход соперника")


def said_exactly(text):
    """Orca's utterance for focus on a control: the text and a full stop. A
    push button's role is spoken as at-spi names it: "push button" (Debian
    12), "button" (Debian 13)."""
    accepted = {text}
    if text.endswith(" push button"):
        accepted.add(text[:-len("push button")] + "button")

    def match(utterance):
        return utterance.rstrip(".") in accepted
    match.description = text
    return match


def spoken_lines(said):
    """The lines of one announcement as Orca says it: a notification (Qt
    before 6.8) starts with the word, an announcement (Qt 6.8 and later) is
    said as it is; a line may end in a full stop."""
    if said.startswith("notification "):
        said = said[len("notification "):]
    return [line.strip().rstrip(".") for line in said.split("\n")]


def announced(*lines):
    """The given lines, heard in this order, whole, among the lines of the
    announcements: what is said at once comes as one announcement, which may
    say more. A matcher of the utterances heard so far; returns the index of
    the one that holds the last line it needs."""
    def match(heard):
        position = 0
        for index, said in enumerate(heard):
            for line in spoken_lines(said):
                if line == lines[position]:
                    position += 1
                    if position == len(lines):
                        return index
        return None
    match.description = " / ".join(lines)
    return match


class Keyboard:
    """Keys pressed on one display, into the window that has its focus."""

    def __init__(self, environment=None):
        self.environment = environment

    def press(self, *keys):
        subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], check=True,
                       env=self.environment)

    def type(self, text):
        for letter in text:
            subprocess.run(["xdotool", "type", letter], check=True, env=self.environment)
            time.sleep(0.05)


class Ear:
    """The player's side of the step: press, then wait for what is said."""

    def __init__(self, orca, keyboard, log):
        self.orca = orca
        self.keyboard = keyboard
        self.log = log

    def step(self, title):
        self.log.write(f"\n== {title}\n")
        self.log.flush()
        print(f"step: {title}", flush=True)
        return self.orca.step()

    def hear(self, what, wanted, timeout=15.0):
        index = self.orca.wait_for(what, wanted, timeout)
        self.log.write(f"   heard: {self.orca.heard(index)[0]!r}\n")
        self.log.flush()
        return index

    def hear_lines(self, what, *lines, timeout=15.0):
        """Waits until the given log lines have been announced."""
        match = announced(*lines)
        start = self.orca.mark
        deadline = time.monotonic() + timeout
        while True:
            heard = self.orca.heard(start)
            found = match(heard)
            if found is not None:
                self.log.write(f"   heard: {heard[found]!r}\n")
                self.log.flush()
                return start + found
            if time.monotonic() > deadline:
                raise Failure(f"{what}: Orca did not announce {match.description!r} within "
                              f"{timeout:g} s; it said {heard!r}")
            time.sleep(0.05)

    def press(self, *keys):
        self.log.write(f"   keys: {' '.join(keys)}\n")
        self.orca.step()
        self.keyboard.press(*keys)

    def flush_heard(self):
        """Writes down everything said since the step began."""
        for said in self.orca.heard(self.orca.mark):
            self.log.write(f"   said: {said!r}\n")
        self.log.flush()


def solo_game(desktop, binary, orca, log):
    """A game against the computer: the player takes the first empty cell
    in tab order, by ear, until a result is heard."""
    ear = Ear(orca, Keyboard(), log)
    window = Window(desktop, binary, "solo", (8, 8))
    ear.step("solo: the window comes up")
    window.activate()
    ear.hear("solo: the focus in the login box", said_exactly("Логин: text"))

    ear.step("solo: a start button without a login")
    ear.press("Tab")
    ear.hear("solo: Tab from the login box", said_exactly("Сетевая игра push button"))
    ear.press("Tab")
    ear.hear("solo: Tab to the computer game", said_exactly("Против компьютера push button"))
    ear.press("Return")
    ear.hear_lines("solo: the status label", "Укажите Ваш Логин!")

    ear.step("solo: login and start")
    ear.press("shift+Tab", "shift+Tab")
    ear.hear("solo: back in the login box", said_exactly("Логин: text"))
    ear.keyboard.type(HOST)
    expect_text(window, "login", HOST)
    ear.press("Tab", "Tab")
    ear.hear("solo: on the computer game", said_exactly("Против компьютера push button"))
    ear.press("Return")
    ear.hear("solo: the game screen, on the first cell", said_exactly("Клетка 6 push button"))
    desktop.screenshot("solo-started")

    ear.step("solo: the first move, and the computer's answer")
    ear.press("Return")

    def move_and_answer(said):
        lines = spoken_lines(said)
        return (len(lines) == 3 and lines[0] == "Вы: клетка 6" and lines[1].startswith("Компьютер: клетка ")
                and lines[2] == "Ваш ход")
    move_and_answer.description = "Вы: клетка 6 / Компьютер: клетка N / Ваш ход"
    ear.hear("solo: the move, the computer's cell and the turn", move_and_answer)

    ear.step("solo: play until a result is heard")
    empty = False  # the focus is on cell 6, which holds the X
    for _ in range(40):
        if empty:
            ear.press("Return")
            try:
                result_at = ear.hear("solo: a result after the move",
                                     lambda said: any(line in RESULTS for line in spoken_lines(said)),
                                     timeout=2)
                break
            except NotHeard:
                pass  # the game goes on
        ear.press("Tab")
        index = ear.hear("solo: the next cell", lambda said: said.startswith(("Клетка", "Сказать")))
        if orca.heard(index)[0].startswith("Сказать"):
            # Past the last cell: on through the chat input and the log to the first.
            ear.press("Tab", "Tab", "Tab")
            index = ear.hear("solo: round to the first cell", lambda said: said.startswith("Клетка 6"))
        # "Клетка N push button" while empty, "Клетка N, X push button" with a
        # mark ("button" on Debian 13).
        empty = "," not in orca.heard(index)[0]
    else:
        raise Failure("solo: no result heard after 40 steps")
    desktop.screenshot("solo-result")

    # Whoever finished the game, the player opens the cleared board or
    # answers the computer's opening: the last thing heard is "Ваш ход".
    result = next(line for line in spoken_lines(orca.heard(result_at)[0]) if line in RESULTS)
    opens = announced(result, "Ваш ход")
    poll("solo: 'Ваш ход' once the board is cleared", lambda: opens(orca.heard(result_at)) is not None,
         timeout=15)
    for said in orca.heard(result_at):
        log.write(f"   said: {said!r}\n")
    log.flush()
    stop(window.process)


def expect_text(window, key, text):
    poll(f"{window.label}: {key} reads {text!r}", lambda: window.text(key) == text)


def network_game(desktop, binary, orca, log):
    ear = Ear(orca, Keyboard(), log)
    host = Window(desktop, binary, "host", (8, 8))
    ear.step("host: the window comes up")
    host.activate()
    ear.hear("host: the focus in the login box", said_exactly("Логин: text"))
    ear.keyboard.type(HOST)
    expect_text(host, "login", HOST)

    ear.step("host: creates the game")
    ear.press("Tab")
    ear.hear("host: on the network game", said_exactly("Сетевая игра push button"))
    ear.press("Return")
    ear.hear("host: the game screen, on the first cell", said_exactly("Клетка 6 push button"))
    desktop.screenshot("host-waiting")

    ear.step("host asks where things stand before anyone has joined")
    ear.press("F2")
    ear.hear_lines("host: the score names the host alone", f"Счёт: {HOST} 0", "Соперника ещё нет")

    guest_display = desktop.other_machine(260, 262)
    guest_keys = Keyboard(guest_display)
    guest = subprocess.Popen([binary], stdin=subprocess.DEVNULL,
                             stdout=open(os.path.join(desktop.artefacts, "guest.log"), "ab"),
                             stderr=subprocess.STDOUT, start_new_session=True,
                             env=dict(guest_display, QT_QPA_PLATFORM="xcb", LC_ALL="C.UTF-8"))
    desktop.guest = guest
    guest_window = poll("guest: its window", lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--pid", str(guest.pid)], capture_output=True,
        text=True, env=guest_display).stdout.split())[0]
    subprocess.run(["xdotool", "windowfocus", "--sync", guest_window], check=True,
                   env=guest_display)
    time.sleep(0.5)

    # The host's player waits in the game window, the focus on cell 6: the
    # window's first announcement.
    ear.step("guest joins while the host's player waits in the game window")
    guest_keys.type(GUEST)
    time.sleep(0.3)
    guest_keys.press("Tab", "Tab", "Tab", "Tab", "Return")  # login, Bserver, Button1, ip, Bclient
    ear.hear_lines("host: the guest's arrival", f"К Вам зашол {GUEST}", "Ваш ход")
    if not host.active():
        raise Failure("host: no longer the active window")
    ear.flush_heard()
    desktop.screenshot("guest-joined")

    # Host X: 6, 4, 5 (a row); guest O: 3, 2.
    ear.step("host moves: cell 6")
    ear.press("Return")
    ear.hear_lines("host: its move", "Вы: клетка 6", "Ход соперника")

    ear.step("guest moves: cell 3")
    guest_keys.press("Tab", "Return")  # the guest's focus is on its cell 6 as well
    ear.hear_lines("host: the guest's move, with its cell", "Соперник: клетка 3", "Ваш ход")
    ear.press("Tab")
    ear.hear("host: the guest's mark, found by ear", said_exactly("Клетка 3, O push button"))

    ear.step("host moves: cell 4")
    ear.press("Tab", "Tab", "Tab")
    ear.hear("host: on cell 4", said_exactly("Клетка 4 push button"))
    ear.press("Return")
    ear.hear_lines("host: its move", "Вы: клетка 4", "Ход соперника")

    ear.step("guest moves: cell 2")
    guest_keys.press("Tab", "Return")
    ear.hear_lines("host: the guest's move, with its cell", "Соперник: клетка 2", "Ваш ход")

    ear.step("host moves: cell 5, and wins")
    ear.press("Tab")
    ear.hear("host: on cell 5", said_exactly("Клетка 5 push button"))
    ear.press("Return")
    ear.hear_lines("host: the result and the score", "Вы: клетка 5", "Ход соперника", "Вы выйграли! Ваш ход",
                   f"Счёт: {HOST} 1, {GUEST} 0")

    ear.step("host asks where things stand")
    ear.press("F2")
    ear.hear_lines("host: the score and the turn", f"Счёт: {HOST} 1, {GUEST} 0", "Ваш ход")
    desktop.screenshot("host-won")

    chat_started = ear.step("host says something")
    # From cell 5: 7, 8, 9, "Сказать", the chat input.
    ear.press("Tab", "Tab", "Tab", "Tab", "Tab")
    ear.hear("host: in the chat input", lambda said: said.startswith("Сообщение text"))
    ear.keyboard.type("Privet")
    expect_text(host, "msg", "Privet")
    ear.press("Return")  # Enter in the chat input sends nothing
    ear.press("shift+Tab")
    ear.hear("host: on the say button", said_exactly("Сказать push button"))
    ear.press("Return")
    ear.hear_lines("host: its own chat line", f"{HOST}->Privet")
    time.sleep(0.5)
    sent = [line for said in orca.heard(chat_started) for line in spoken_lines(said)
            if line == f"{HOST}->Privet"]
    if len(sent) != 1:
        raise Failure(f"host: the chat line was heard {len(sent)} times: Enter in the input sent it too")

    # The host's player goes to another window: the guest's chat line is
    # heard there.
    other_window = subprocess.Popen(["xmessage", "-geometry", "+260+8", "Elsewhere"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        elsewhere = poll("another window", lambda: xdotool(
            "search", "--onlyvisible", "--classname", "xmessage").split())[0]
        xdotool("windowfocus", "--sync", elsewhere)
        poll("host: no longer the active window", lambda: not host.active())

        ear.step("guest says something while the host's player is elsewhere")
        # The guest's focus is on its cell 2: 1, 4, 5, 7, 8, 9, "Сказать", the chat input.
        guest_keys.press(*["Tab"] * 8)
        guest_keys.type("Hi")
        guest_keys.press("shift+Tab", "Return")
        ear.hear_lines("host: the guest's chat line, heard in the background", f"{GUEST}->Hi")
        if host.active():
            raise Failure("host: became the active window; the chat line was not heard in the background")
        desktop.screenshot("chat")

        # Straight from the other window, which is still there: were it
        # closed first, the focus would fall back to no window at all.
        ear.step("host: back in the game window")
        host.activate()
        poll("host: the active window again", host.active)
        time.sleep(1)
        ear.flush_heard()
    finally:
        stop(other_window)

    ear.step("guest leaves")
    stop(guest)
    ear.hear_lines("host: the guest's departure", f"{GUEST} Вышел")
    desktop.screenshot("guest-left")
    ear.flush_heard()
    stop(host.process)  # the port is the bare host's next


def guest_side(desktop, binary, orca, log):
    """The guest's side by ear, against a bare host that sends its winning
    move and the result in one segment (heard_guest.py)."""
    from heard_guest import BareHost, game  # heard_guest imports this file
    host = BareHost()
    try:
        window = Window(desktop, binary, "guest", (8, 8))
        game(window, orca, host, Ear(orca, Keyboard(), log))
        desktop.screenshot("guest-lost")
        stop(window.process)
    finally:
        host.close()


def missing_tools():
    """What is not installed of the screen reader and its speech."""
    missing = []
    for tool, package in (("orca", "orca"), ("speech-dispatcher", "speech-dispatcher"),
                          ("xmessage", "x11-utils")):
        if not shutil.which(tool):
            missing.append(f"{tool} ({package})")
    if not os.path.exists("/usr/lib/speech-dispatcher-modules/sd_espeak-ng"):
        missing.append("sd_espeak-ng (speech-dispatcher-espeak-ng)")
    if not any(os.path.exists(f"/usr/lib/{arch}/libao.so.4")
               for arch in ("x86_64-linux-gnu", "aarch64-linux-gnu", "i386-linux-gnu")):
        missing.append("libao (libao4)")
    return missing


def ready_to_listen(seconds, what):
    """Where our Orca runs (where_ours_runs()'s prefix), with `what` given
    `seconds` from now, after which the run fails; or None, having said why
    the run skips."""
    missing = missing_tools()
    if missing:
        print("SKIP: not installed: " + ", ".join(missing))
        return None
    # Orca runs once per user and will not start beside another one: ours
    # runs apart, in a PID namespace of its own, so that a person's own
    # Orca goes on speaking to them and ours never sees it.
    prefix, skip = where_ours_runs()
    if skip:
        print("SKIP: " + skip)
        return None

    def too_long(signum, frame):
        raise Failure(f"{what} took longer than {seconds} s")

    signal.signal(signal.SIGALRM, too_long)
    signal.alarm(seconds)
    return prefix


def by_ear(desktop, artefacts, prefix, name, play, before_orca=None, stop_first=None, close=()):
    """Runs play(orca, log) with Orca listening to `desktop` and what it
    says written to ARTEFACT_DIR/heard.txt, and returns the exit code.
    before_orca() starts what Orca must find already there; stop_first()
    stops what must be gone before Orca is; `close` is what else to close,
    in order, before the desktop. Ends the time limit of ready_to_listen()."""
    orca = None
    log = open(os.path.join(artefacts, "heard.txt"), "w", encoding="utf-8")
    failed = False
    try:
        if before_orca is not None:
            before_orca()
        orca = ScreenReader(artefacts, prefix=prefix)
        orca.wait_for("Orca: started", "Screen reader on", timeout=30, since=0)
        play(orca, log)
    except (Failure, NotHeard) as failure:
        failed = True
        desktop.failed(failure)
    finally:
        signal.alarm(0)
        if stop_first is not None:
            stop_first()
        if orca is not None:
            log.write("\n== everything Orca said\n")
            for said in orca.heard():
                log.write(f"   {said!r}\n")
            orca.close()
        log.close()
        for closing in close:
            closing()
        desktop.close()
    if failed:
        return 1
    print(f"{name}: all steps passed; what Orca said is in {artefacts}/heard.txt")
    return 0


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[2])
    binary, artefacts = sys.argv[1:]
    prefix = ready_to_listen(270, "the games")
    if prefix is None:
        return 77
    desktop = Desktop(artefacts, 520, 262)
    desktop.guest = None

    def play(orca, log):
        solo_game(desktop, binary, orca, log)
        network_game(desktop, binary, orca, log)
        guest_side(desktop, binary, orca, log)

    def stop_guest():
        if desktop.guest is not None:
            stop(desktop.guest)

    return by_ear(desktop, artefacts, prefix, "heard game", play, stop_first=stop_guest)


if __name__ == "__main__":
    sys.exit(main())
