"""A network game between two real windows of the program.

usage: network_game.py ORVANTO_BINARY ARTEFACT_DIR

The host and the guest each type a login; the host creates a game, the guest
joins 127.0.0.1 while the host's player is in the guest's window, and the
host's window is marked urgent until the player comes back to it. The guest
wins the first game, the second is a draw, the third is opened by whoever the
draw named; the players chat both ways, and the guest's program is killed in
the middle of that game. A second guest joins, and the host's program goes
away under it. Every step is checked through what the windows show and saved
as NN-step.png in ARTEFACT_DIR.
"""

import os
import re
import signal
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layout  # noqa: E402
import pyatspi  # noqa: E402
from desktop import (Desktop, Failure, Window, expect, focused_window, poll,  # noqa: E402
                     stamped, stop)

HOST, GUEST, SECOND_GUEST = "Алиса", "Борис", "Вера"
EMPTY = "........."


def port_free():
    """True when the game's port can be listened on, as the host will."""
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("0.0.0.0", 17788))
            probe.listen()
        except OSError:
            return False
    return True


# What a waiting host shows below the chat input: this machine's LAN
# address or two, or that it has none.
WHERE_TO_JOIN = re.compile(r"Адрес для соперника: \d+(\.\d+){3}|Адреса: \d+(\.\d+){3}, \d+(\.\d+){3}"
                           r"|Нет адреса в локальной сети")


def where_to_join(window):
    """The text of the address line as it shows now, or None when it does not."""
    return next((name for role, name, _, place, _ in window.showing()
                 if role == pyatspi.ROLE_LABEL and place == layout.corner(layout.WHERE_TO_JOIN)), None)


def create_game(host):
    """Creates the game; while some other program holds the port, the host
    reports that in a message box, which is closed to try again."""
    for attempt in range(5):
        poll("port 17788 free", port_free, timeout=120)
        host.click(host.button("Сетевая игра"))
        shown = poll("host: the game screen or a message",
                     lambda: host.messages() or host.screen() == "game")
        if shown is True:
            return
        if attempt == 4 or not any("already in use" in text for text in shown):
            raise Failure(f"host: could not create the game: {shown}")
        host.close_message()
        poll("host: message box closed", lambda: not host.messages())


def scores(window, np1, np2):
    expect(f"{window.label}: host's score", lambda: window.score("NP1"), np1)
    expect(f"{window.label}: guest's score", lambda: window.score("NP2"), np2)


def names(window, player1, player2):
    expect(f"{window.label}: host's name", lambda: window.label_text("player1"), player1)
    expect(f"{window.label}: guest's name", lambda: window.label_text("player2"), player2)


def move(player, opponent, cell, mark):
    """An ordinary move: the mark shows on both boards and the turn passes."""
    player.click(player.cell(cell))
    for window in (player, opponent):
        expect(f"{window.label}: cell {cell}", lambda w=window: w.mark(cell), mark)
    expect(f"{player.label}: log after its move", player.last_line, stamped("Ход соперника"))
    expect(f"{opponent.label}: log after the other's move", opponent.last_line, stamped("Ваш ход"))


def come_back_to_the_host(host, guest):
    """The host's player waited in another window, the guest's: the guest's
    arrival marks the host's window urgent, and coming back clears the mark."""
    expect("the window with the input focus while the guest joined", focused_window, guest.xid)
    expect("host: not the active window", host.active, False)
    expect("host: urgency flag after the guest came", host.urgent, True)
    print(f"host window {host.xid} after the guest joined (focus on the guest's window "
          f"{guest.xid}):\n{host.hints()}", flush=True)
    host.activate()
    expect("host: the active window once activated", host.active, True)
    expect("host: urgency flag once activated", host.urgent, False)
    print(f"host window {host.xid} once activated:\n{host.hints()}", flush=True)


def play(desktop, binary):
    shot = desktop.screenshot
    host = Window(desktop, binary, "host", (8, 8))
    guest = Window(desktop, binary, "guest", (249, 8))
    desktop.windows = [host, guest]

    for window in (host, guest):
        expect(f"{window.label}: screen", window.screen, "start")
        expect(f"{window.label}: login", lambda w=window: w.text("login"), "")
        expect(f"{window.label}: address", lambda w=window: w.text("ip"), "127.0.0.1")
        expect(f"{window.label}: status", lambda w=window: w.label_text("error"), "")
    shot("start-screens")

    host.click(host.button("Сетевая игра"))
    expect("host: status without a login", lambda: host.label_text("error"), "Укажите Ваш Логин!")
    expect("host: screen without a login", host.screen, "start")
    shot("login-missing")

    host.type_into("login", HOST)
    create_game(host)
    names(host, HOST, "")
    scores(host, "0", "0")
    expect("host: board", host.board, EMPTY)
    expect("host: log", host.log, [])
    expect("host: the address for a guest", lambda: where_to_join(host),
           lambda text: text is not None and WHERE_TO_JOIN.fullmatch(text))
    shot("host-waiting")

    guest.type_into("login", GUEST)
    guest.click(guest.button("Присоединиться"))
    expect("guest: screen after joining", guest.screen, "game")
    for window in (host, guest):
        names(window, HOST, GUEST)
        scores(window, "0", "0")
    expect("host: log after the guest came", lambda: host.log()[-2:],
           lambda lines: len(lines) == 2 and stamped(f"К Вам зашол {GUEST}")(lines[0])
           and stamped("Ваш ход")(lines[1]))
    expect("guest: log after joining", guest.last_line, stamped("Ход соперника"))
    expect("host: no address once the guest is here", lambda: where_to_join(host), None)
    shot("guest-joined")
    come_back_to_the_host(host, guest)

    # Game 1: O wins on the diagonal 3-5-7.
    for player, cell in ((host, 1), (guest, 5), (host, 2), (guest, 3), (host, 4)):
        move(player, guest if player is host else host, cell, "X" if player is host else "O")
    expect("boards before the last move", lambda: (host.board(), guest.board()),
           ("XXOXO....",) * 2)
    shot("game1-before-last-move")
    guest.click(guest.cell(7))
    expect("guest: log after winning", guest.last_line, "Вы выйграли! Ваш ход")
    expect("guest: board after winning", guest.board, EMPTY)
    scores(guest, "0", "1")
    shot("game1-guest-won")
    expect("host: board after the pause", host.board, EMPTY, timeout=15)
    expect("host: log after losing", host.last_line, "Вы праиграли! Ход соперника")
    scores(host, "0", "1")
    shot("game1-boards-cleared")

    # Game 2, opened by the winner: a draw.
    for player, cell in ((guest, 1), (host, 2), (guest, 3), (host, 5), (guest, 4),
                         (host, 6), (guest, 8), (host, 7)):
        move(player, guest if player is host else host, cell, "X" if player is host else "O")
    shot("game2-before-last-move")
    guest.click(guest.cell(9))
    expect("host: board after the draw", host.board, EMPTY, timeout=15)
    expect("guest: board after the draw", guest.board, EMPTY)
    draw_lines = {"Нечья! Ваш ход", "Нечья! Ход соперника"}
    host_line = expect("host: log after the draw", host.last_line, lambda line: line in draw_lines)
    guest_line = expect("guest: log after the draw", guest.last_line,
                        lambda line: line in draw_lines)
    if host_line == guest_line:
        raise Failure(f"after the draw both logs say {host_line!r}: one of them must move")
    for window in (host, guest):
        scores(window, "0", "1")
    shot("game2-draw")

    # Game 3, opened by whoever the draw named. A click out of turn does nothing.
    opener, other = (host, guest) if host_line == "Нечья! Ваш ход" else (guest, host)
    other.click(other.cell(9))
    move(opener, other, 5, "X" if opener is host else "O")
    for window in (host, guest):
        expect(f"{window.label}: board after a click out of turn and a move", window.board,
               "....{}....".format(opener.mark(5)))
    move(other, opener, 1, "X" if other is host else "O")
    shot("game3-under-way")

    # Chat, both ways. The host's own lines go at the bottom of its log, the
    # guest's at the top; the guest appends everything.
    host.type_into("msg", "Привет, Борис!")
    host.click(host.button("Сказать"))
    line = stamped(f"{HOST}->Привет, Борис!")
    expect("host: log after saying something", host.last_line, line)
    expect("guest: log after the host said something", guest.last_line, line)
    shot("chat-from-host")
    guest.type_into("msg", "Ходи, Алиса: удачи!")
    guest.click(guest.button("Сказать"))
    line = stamped(f"{GUEST}->Ходи, Алиса: удачи!")
    expect("guest: log after saying something", guest.last_line, line)
    expect("host: first log line after the guest said something", host.first_line, line)
    expect("host: last log line after the guest said something", host.last_line,
           stamped(f"{HOST}->Привет, Борис!"))
    shot("chat-from-guest")

    # The guest's program goes away in the middle of game 3.
    stop(guest.process)
    expect("host: log after the guest left", host.last_line, f"{GUEST} Вышел")
    names(host, HOST, "")
    scores(host, "0", "0")
    expect("host: board after the guest left", host.board, EMPTY)
    expect("host: screen after the guest left", host.screen, "game")
    expect("host: the address again after the guest left", lambda: where_to_join(host),
           lambda text: text is not None and WHERE_TO_JOIN.fullmatch(text))
    shot("guest-closed")

    # A second guest joins the same host; then the host's program goes away.
    second = Window(desktop, binary, "second guest", (249, 8))
    desktop.windows.append(second)
    second.type_into("login", SECOND_GUEST)
    second.click(second.button("Присоединиться"))
    expect("second guest: screen after joining", second.screen, "game")
    for window in (host, second):
        names(window, HOST, SECOND_GUEST)
    expect("host: log after the second guest came", lambda: host.log()[-2:],
           lambda lines: len(lines) == 2 and stamped(f"К Вам зашол {SECOND_GUEST}")(lines[0])
           and stamped("Ваш ход")(lines[1]))
    shot("second-guest-joined")
    stop(host.process)
    expect("second guest: screen after the host left", second.screen, "start")
    expect("second guest: status after the host left", lambda: second.label_text("error"),
           "Сервер отключился")
    shot("host-closed")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[2])
    binary, artefacts = sys.argv[1:]

    def too_long(signum, frame):
        raise Failure("the game took longer than 270 s")

    signal.signal(signal.SIGALRM, too_long)
    signal.alarm(270)
    desktop = Desktop(artefacts, 490, 262)
    desktop.windows = []
    try:
        play(desktop, binary)
    except Failure as failure:
        print(f"FAILED: {failure}", flush=True)
        try:
            desktop.screenshot("failed")
            for window in desktop.windows:
                for text in window.messages() if window.running() else []:
                    print(f"{window.label} shows a message box: {text}", flush=True)
        except Exception:
            pass
        return 1
    finally:
        signal.alarm(0)
        desktop.close()
    print(f"network game: all {desktop.shots} steps passed; screenshots in {artefacts}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
