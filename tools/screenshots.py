"""Takes the screenshots in docs/ from the real program under Xvfb.

usage: tools/screenshots.sh [ORVANTO_BINARY]   (runs this in a D-Bus session)

docs/start-screen.png: the start screen with a login typed in.
docs/game-screen.png: the guest's window in the middle of its second game
against the host, after a lost game and a line of chat from the host.
"""

import os
import subprocess
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
from desktop import Desktop, Window, expect  # noqa: E402
from network_game import create_game, move  # noqa: E402


def capture(window, path):
    subprocess.run(["import", "-window", window.xid, "-strip",
                    "-define", "png:exclude-chunks=date,time", path], check=True)
    print(path)


def main():
    binary, docs = sys.argv[1:3]
    desktop = Desktop(os.path.join(root, "build", "screenshots"), 490, 262)

    def pictures():
        host = Window(desktop, binary, "host", (8, 8))
        guest = Window(desktop, binary, "guest", (249, 8))
        host.type_into("login", "Алиса")
        capture(host, os.path.join(docs, "start-screen.png"))

        create_game(host)
        guest.type_into("login", "Борис")
        guest.click(guest.button("Присоединиться"))
        expect("host: the guest's name", lambda: host.label_text("player2"), "Борис")
        for player, cell in ((host, 1), (guest, 4), (host, 2), (guest, 5)):
            move(player, guest if player is host else host, cell, "X" if player is host else "O")
        host.click(host.cell(3))
        expect("host: board after the win", host.board, ".........", timeout=15)
        expect("host: log after the win", host.last_line, "Вы выйграли! Ваш ход")
        move(host, guest, 5, "X")
        move(guest, host, 1, "O")
        move(host, guest, 9, "X")
        host.type_into("msg", "Удачи, Борис!")
        host.click(host.button("Сказать"))
        expect("guest: the host's chat line", guest.last_line,
               lambda line: line.endswith("Алиса->Удачи, Борис!"))
        capture(guest, os.path.join(docs, "game-screen.png"))

    return desktop.run(pictures)


if __name__ == "__main__":
    sys.exit(main())
