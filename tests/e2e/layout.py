"""Where the window's controls are, in pixels of its client area, as the
window lays them out (src/ui/Main.cpp, buildLayout; tst_solo checks them
there): the one copy of these numbers for the end-to-end tests, the
screenshots and the benchmark."""

WINDOW_SIZE = (233, 245)

# (x, y, width, height) of each control, in the client area.
LOGIN = (12, 24, 208, 21)
GROUP1 = (12, 48, 209, 78)
HOST_BUTTON = (GROUP1[0] + 8, GROUP1[1] + 16, 193, 25)  # "Сетевая игра"
GROUP2 = (12, 132, 209, 89)
IP = (GROUP2[0] + 8, GROUP2[1] + 32, 193, 21)
JOIN_BUTTON = (GROUP2[0] + 8, GROUP2[1] + 56, 193, 25)  # "Присоединиться"
ERROR = (8, 227)  # the status label's corner; it is 209 wide, its text centred in it
PLAYER1 = (9, 12, 57, 13)
NP1 = (9, 40, 57, 32)
PLAYER2 = (167, 12, 57, 13)
NP2 = (167, 39, 57, 32)
CHAT = (8, 113, 217, 81)
MSG = (9, 200, 137, 21)
WHERE_TO_JOIN = (8, 227, 217, 13)  # the waiting host's address


def cell(number):
    """Cell 1 to 9, row by row: 25 x 25, 32 px apart, the first at (72, 8)."""
    row, column = divmod(number - 1, 3)
    return (72 + 32 * column, 8 + 32 * row, 25, 25)


def corner(rect):
    return rect[:2]


def centre(rect):
    x, y, width, height = rect
    return (x + width // 2, y + height // 2)
