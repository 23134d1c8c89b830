"""What a screen reader is given while a host floods the guest.

usage: heard_flood.py ORVANTO_BINARY ARTEFACT_DIR

Orca listens to the guest's display. The player joins by keyboard alone; the
host is a bare socket of this script's, which, once the game is under way,
sends its moves as fast as the guest takes them (80 000 moves, "205")
and then one chat line. Every utterance Orca is given during the flood must
be one a person can listen to: a few lines, a few hundred characters, the
newest texts, opening with how many it left out, in words; and the last one
heard ends with the chat line. The window's log is then read through the
accessibility bus, as a screen reader reads it, and ends with that line.
What Orca said goes to ARTEFACT_DIR/heard.txt.
"""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Desktop, Failure, Window, poll  # noqa: E402
from heard_game import Ear, Keyboard, by_ear, ready_to_listen, said_exactly, spoken_lines  # noqa: E402
from heard_guest import GUEST, HOST, BareHost  # noqa: E402

# 80 000 moves, 160 000 texts to say. Orca 43 stops taking the events of a
# program whose events queue up past fifty, and the log's own (each write's
# insertion, the oldest lines' removal, the caret) are a few for each read.
FLOOD = "205" * 20000  # 60 000 bytes of moves in each send
SENDS = 4
LAST = f"{HOST}->конец"
# TAnnouncer's bounds (src/ui/accessible.h): texts and characters, besides
# the opening that counts the rest.
MOST_TEXTS = 6
MOST_CHARACTERS = 240
LEFT_OUT = re.compile(r"^Пропущен[аоы] [а-яё ]+ (строка|строки|строк)$")


def flood(window, host, ear):
    ear.step("guest: the window comes up")
    window.activate()
    ear.hear("guest: the focus in the login box", said_exactly("Логин: text"))
    ear.keyboard.type(GUEST)
    poll("guest: the login typed", lambda: window.text("login") == GUEST)
    ear.press("Tab", "Tab", "Tab", "Tab", "Return")  # Bserver, Button1, ip, Bclient
    host.accept()
    poll("host: the greeting", lambda: host.read().startswith(f"00{GUEST}".encode()))
    host.send(f"00{HOST}")
    ear.hear_lines("guest: its first line", "Ход соперника")
    time.sleep(1.0)

    start = ear.step(f"host floods: {SENDS} x {len(FLOOD)} bytes of moves, then a chat line")
    began = time.monotonic()
    host.connection.settimeout(60)
    for _ in range(SENDS):
        host.connection.sendall(FLOOD.encode())
    host.connection.sendall(("10конец").encode("cp1251"))
    ear.log.write(f"   sent in {time.monotonic() - began:.1f} s\n")
    ear.hear_lines("guest: the chat line after the flood", LAST, timeout=60)
    heard = ear.orca.heard(start)
    for said in heard:
        ear.log.write(f"   said: {said!r}\n")
    ear.log.flush()

    announcements = [said for said in heard if any(line == LAST or line.startswith("Соперник") or
                                                   LEFT_OUT.match(line) for line in spoken_lines(said))]
    if not announcements:
        raise Failure("nothing of the flood was announced")
    for said in announcements:
        lines = spoken_lines(said)
        counted = LEFT_OUT.match(lines[0]) is not None
        texts = lines[1:] if counted else lines
        if len(texts) > MOST_TEXTS or sum(len(t) for t in texts) > MOST_CHARACTERS + MOST_TEXTS:
            raise Failure(f"an utterance past the bound: {said!r}")
    if not any(LEFT_OUT.match(spoken_lines(said)[0]) for said in announcements):
        raise Failure("no utterance said how many lines it left out")
    if spoken_lines(announcements[-1])[-1] != LAST:
        raise Failure(f"the last utterance does not end with the newest line: {announcements[-1]!r}")

    ear.step("the log, read through the accessibility bus")
    began = time.monotonic()
    text = window.text("Chat")
    took = time.monotonic() - began
    lines = window.log()
    ear.log.write(f"   read {len(text)} characters, {len(lines)} lines, in {took * 1000:.0f} ms\n")
    if not lines or not lines[-1].endswith("] " + LAST):
        raise Failure(f"the log as read does not end with the chat line: {lines[-3:]!r}")
    print(f"heard flood: {len(announcements)} utterances, the log read in {took * 1000:.0f} ms", flush=True)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[2])
    binary, artefacts = sys.argv[1:]
    prefix = ready_to_listen(270, "the flood")
    if prefix is None:
        return 77
    desktop = Desktop(artefacts, 300, 280)
    host = BareHost()

    def play(orca, log):
        window = Window(desktop, binary, "guest", (8, 8))
        flood(window, host, Ear(orca, Keyboard(), log))

    return by_ear(desktop, artefacts, prefix, "heard flood", play, close=[host.close])


if __name__ == "__main__":
    sys.exit(main())
