"""A held Enter or Space presses once.

usage: held_key.py ORVANTO_BINARY ARTEFACT_DIR

The key goes down through the X server (XTest, as xdotool sends it) and
stays down long enough for the server's own auto-repeat to start: the
program then gets what a player holding the key sends, pairs of a release
and a press with one time stamp each. The key goes up, and one more key
(Tab) after it shows, once its effect is seen, that every repeat before it
has been handled. Each case starts a window of its own.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Desktop, Failure, Window, expect, poll, stop  # noqa: E402

import pyatspi  # noqa: E402

LOGIN = "Alisa"
# Long past the X server's auto-repeat delay (660 ms), with a dozen repeats
# or more after it.
HOLD = "1.5"


def focused(accessible):
    return accessible.getState().contains(pyatspi.STATE_FOCUSED)


def hold(key):
    subprocess.run(["xdotool", "keydown", key, "sleep", HOLD, "keyup", key], check=True)


def start_screen(desktop, binary, label):
    window = Window(desktop, binary, label, (8, 8))
    window.activate()
    window.type_into("login", LOGIN)
    return window


def computer_game_started_once(desktop, binary, key):
    window = start_screen(desktop, binary, f"start-{key}")
    start = window.button("Против компьютера")
    subprocess.run(["xdotool", "key", "Tab", "Tab"], check=True)
    poll(f"{key}: the focus on the computer game", lambda: focused(start))
    hold(key)
    poll(f"{key}: the game screen", lambda: window.screen() == "game")
    # The focus went to cell 6 with the new screen; Tab takes it on to cell 3.
    subprocess.run(["xdotool", "key", "Tab"], check=True)
    poll(f"{key}: the focus on cell 3", lambda: focused(window.cell(3)))
    expect(f"{key}: the board after the held key", window.board, ".........", timeout=1)
    stop(window.process)


def one_chat_line(desktop, binary, key):
    window = start_screen(desktop, binary, f"say-{key}")
    subprocess.run(["xdotool", "key", "Tab", "Tab", "Return"], check=True)
    poll(f"{key}: the game screen", lambda: window.screen() == "game")
    window.type_into("msg", "Hi")
    say = window.button("Сказать")
    subprocess.run(["xdotool", "key", "shift+Tab"], check=True)
    poll(f"{key}: the focus on the say button", lambda: focused(say))
    hold(key)
    subprocess.run(["xdotool", "key", "Tab"], check=True)
    poll(f"{key}: the focus back in the chat input",
         lambda: window.widget("msg").getState().contains(pyatspi.STATE_FOCUSED))
    lines = [line for line in window.log() if line.endswith(f"{LOGIN}->Hi")]
    if len(lines) != 1:
        raise Failure(f"{key}: the held key said the chat line {len(lines)} times: {window.log()!r}")
    stop(window.process)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[2])
    binary, artefacts = sys.argv[1:]
    desktop = Desktop(artefacts, 400, 300)
    try:
        for key in ("Return", "space"):
            computer_game_started_once(desktop, binary, key)
            one_chat_line(desktop, binary, key)
    except Failure as failure:
        desktop.failed(failure)
        return 1
    finally:
        desktop.close()
    print("held key: every case pressed once")
    return 0


if __name__ == "__main__":
    sys.exit(main())
