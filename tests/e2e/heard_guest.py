"""The guest's side by ear, against a host whose every message comes at a
moment of the test's choosing.

usage: heard_guest.py ORVANTO_BINARY ARTEFACT_DIR [--sweep]

Orca listens to the guest's display. The player there joins by keyboard
alone and follows the game by what Orca says; the host is a bare socket of
this script's, which sends the host's messages as the test wants them: a
winning move and its result in one segment, as a host's window sends them,
and then two messages at a time (a move and a chat line, two moves, a move
and the result), 0, 20, 50 and 100 ms apart. Every text
that goes into the guest's log, and every cell the host took, must be
heard, in order; and the log's newest line is what Orca reads at the log's
end. What Orca said goes to ARTEFACT_DIR/heard.txt; the sweep,
as a table, to ARTEFACT_DIR/gaps.txt.

With --sweep, misses are counted rather than failed, and only the log's
lines are looked for: for measuring a build that says no cells.
"""

import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Desktop, Failure, Window, poll  # noqa: E402
from heard_game import Ear, Keyboard, by_ear, ready_to_listen, said_exactly, spoken_lines  # noqa: E402

import pyatspi  # noqa: E402

HOST, GUEST = "Alisa", "Boris"
PORT = 17788
GAPS_MS = (0, 20, 50, 100)
ROUNDS = 2


class BareHost:
    """The host's listening socket and its one connection."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", PORT))
        self.server.settimeout(20)
        self.connection = None
        self.received = b""

    def accept(self):
        self.connection, _ = self.server.accept()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.connection.settimeout(0.1)

    def read(self):
        try:
            chunk = self.connection.recv(4096)
            self.received += chunk
        except socket.timeout:
            pass
        return self.received

    def send(self, *messages, gap=0.0):
        """Each message in a send of its own, `gap` seconds apart."""
        for index, message in enumerate(messages):
            if index and gap:
                time.sleep(gap)
            self.connection.sendall(message.encode("cp1251"))

    def close(self):
        for end in (self.connection, self.server):
            if end is not None:
                end.close()


def heard_in_order(heard, texts):
    """How many of texts were heard, in order, each a whole line of what
    was said."""
    position = 0
    for said in heard:
        for line in spoken_lines(said):
            if position < len(texts) and line == texts[position]:
                position += 1
    return position


def wait_heard(orca, texts, timeout=4.0):
    deadline = time.monotonic() + timeout
    while True:
        heard = orca.heard(orca.mark)
        if heard_in_order(heard, texts) == len(texts) or time.monotonic() > deadline:
            return heard
        time.sleep(0.05)


def game(window, orca, host, ear):
    ear.step("guest: the window comes up")
    window.activate()
    ear.hear("guest: the focus in the login box", said_exactly("Логин: text"))
    ear.keyboard.type(GUEST)
    poll("guest: the login typed", lambda: window.text("login") == GUEST)

    ear.step("guest: joins")
    ear.press("Tab", "Tab", "Tab", "Tab")  # Bserver, Button1, ip, Bclient
    ear.hear("guest: on the join button", said_exactly("Присоединиться push button"))
    ear.press("Return")
    host.accept()
    poll("host: the greeting", lambda: host.read().startswith(f"00{GUEST}".encode()))
    host.send(f"00{HOST}")
    ear.hear("guest: the game screen, on the first cell", said_exactly("Клетка 6 push button"))
    ear.hear_lines("guest: its first line", "Ход соперника")

    ear.step("host moves: cell 5")
    host.send("205")
    ear.hear_lines("guest: the host's move, with its cell", "Соперник: клетка 5", "Ваш ход")

    ear.step("guest moves: cell 6")
    before = len(host.read())
    ear.press("Return")
    ear.hear_lines("guest: its own move", "Вы: клетка 6", "Ход соперника")
    poll("host: the guest's move", lambda: host.read()[before:] == b"206")

    ear.step("host moves: cell 1")
    host.send("201")
    ear.hear_lines("guest: the host's move, with its cell", "Соперник: клетка 1", "Ваш ход")

    ear.step("guest moves: cell 3")
    ear.press("Tab")
    ear.hear("guest: on cell 3", said_exactly("Клетка 3 push button"))
    ear.press("Return")
    ear.hear_lines("guest: its own move", "Вы: клетка 3", "Ход соперника")

    ear.step("host wins: its move and the result in one segment")
    host.send("20930")
    ear.hear_lines("guest: the host's winning move, the loss and the score", "Соперник: клетка 9", "Ваш ход",
                   "Вы праиграли! Ход соперника", f"Счёт: {HOST} 1, {GUEST} 0")

    ear.step("guest asks where things stand")
    ear.press("F2")
    ear.hear_lines("guest: the score and the turn", f"Счёт: {HOST} 1, {GUEST} 0", "Ход соперника")
    ear.flush_heard()

    # The log's newest line is found at its end. Ctrl is held as a person
    # holds it: Orca 43 takes the modifiers of the last key event it saw,
    # and xdotool's "ctrl+End" lets go of Ctrl before the caret has moved,
    # which Orca then takes for End alone and answers with the character at
    # the caret, "blank".
    ear.step("guest reads the end of the log")
    ear.press("shift+Tab", "shift+Tab")  # from cell 3: cell 6, the log
    poll("guest: the focus in the log",
         lambda: window.widget("Chat").getState().contains(pyatspi.STATE_FOCUSED))
    for key in ("Home", "End"):
        ear.log.write(f"   keys: ctrl+{key}, Ctrl held\n")
        ear.orca.step()
        subprocess.run(["xdotool", "keydown", "ctrl", "key", key, "sleep", "0.6", "keyup", "ctrl"], check=True)
    ear.hear("guest: the newest line at the end of the log", said_exactly("Вы праиграли! Ход соперника"))


def sweep(orca, host, ear, cells_said):
    """Two messages at a time, and a move with its result in one segment.
    Returns the table's rows: (case, gap, heard, of)."""
    rows = []
    cell = 0
    for round_ in range(ROUNDS):
        cases = []
        for gap in GAPS_MS:
            cell = cell % 9 + 1
            tag = f"{round_}{gap}"
            move = ["Соперник: клетка %d" % cell] if cells_said else []
            cases.append(("move, chat", gap, [f"20{cell}", f"10m{tag}"], move + ["Ваш ход", f"{HOST}->m{tag}"]))
            # A chat line takes everything buffered after its code: only a
            # move (or a result) can go before another message and stay
            # a message of its own however the two arrive.
            first = cell % 9 + 1
            cell = first % 9 + 1
            moves = [f"Соперник: клетка {first}", "Ваш ход", f"Соперник: клетка {cell}", "Ваш ход"]
            cases.append(("move, move", gap, [f"20{first}", f"20{cell}"],
                          moves if cells_said else ["Ваш ход", "Ваш ход"]))
            cell = cell % 9 + 1
            move = ["Соперник: клетка %d" % cell] if cells_said else []
            cases.append(("move, result", gap, [f"20{cell}", "30"],
                          move + ["Ваш ход", "Вы праиграли! Ход соперника"]))
        cell = cell % 9 + 1
        move = ["Соперник: клетка %d" % cell] if cells_said else []
        cases.append(("move+result, one segment", None, [f"20{cell}30"],
                      move + ["Ваш ход", "Вы праиграли! Ход соперника"]))
        for name, gap, messages, texts in cases:
            ear.step(f"sweep: {name}, {'one segment' if gap is None else f'{gap} ms apart'}")
            # Time for the reader to finish what it was saying.
            time.sleep(1.0)
            ear.orca.step()
            host.send(*messages, gap=(gap or 0) / 1000)
            heard = wait_heard(orca, texts)
            count = heard_in_order(heard, texts)
            ear.log.write(f"   heard {count} of {len(texts)}: {heard!r}\n")
            ear.log.flush()
            rows.append((name, gap, count, len(texts)))
    return rows


def table(rows):
    """Per case and gap: in how many rounds every text was heard."""
    lines = ["| case | gap | every text heard |", "|---|---|---|"]
    seen = []
    for name, gap, _, _ in rows:
        if (name, gap) not in seen:
            seen.append((name, gap))
    for name, gap in seen:
        mine = [(count, of) for n, g, count, of in rows if (n, g) == (name, gap)]
        whole = sum(1 for count, of in mine if count == of)
        lines.append(f"| {name} | {'one segment' if gap is None else f'{gap} ms'} | {whole}/{len(mine)} |")
    return "\n".join(lines)


def main():
    arguments = [argument for argument in sys.argv[1:] if argument != "--sweep"]
    measuring = "--sweep" in sys.argv[1:]
    if len(arguments) != 2:
        sys.exit(__doc__.strip().splitlines()[3])
    binary, artefacts = arguments
    prefix = ready_to_listen(270, "the game")
    if prefix is None:
        return 77
    desktop = Desktop(artefacts, 300, 280)
    host = BareHost()

    def play(orca, log):
        window = Window(desktop, binary, "guest", (8, 8))
        ear = Ear(orca, Keyboard(), log)
        if not measuring:
            game(window, orca, host, ear)
        else:
            window.activate()
            window.type_into("login", GUEST)
            Keyboard().press("Tab", "Tab", "Tab", "Tab", "Return")
            host.accept()
            poll("host: the greeting", lambda: host.read().startswith(f"00{GUEST}".encode()))
            host.send(f"00{HOST}")
            time.sleep(2)
        rows = sweep(orca, host, ear, cells_said=not measuring)
        result = table(rows)
        with open(os.path.join(artefacts, "gaps.txt"), "w", encoding="utf-8") as out:
            out.write(result + "\n")
        print(result, flush=True)
        missed = [row for row in rows if row[2] != row[3]]
        if missed and not measuring:
            raise Failure(f"sweep: not every text heard in {len(missed)} cases: {missed!r}")

    return by_ear(desktop, artefacts, prefix, "heard guest", play, close=[host.close])


if __name__ == "__main__":
    sys.exit(main())
