// The rules of the board, apart from any window: the lines, the outcome of a
// position and the computer's choice of cell. A board is nine characters,
// cells 1 to 9 row by row: 'X', 'O', or '.' for an empty cell, so a test can
// write a position as "XXO.O...X".
#pragma once

#include <array>

using TBoard = std::array<char, 9>;
using TLine = std::array<int, 3>; // cell numbers 1 to 9

constexpr char EmptyCell = '.';

// The result check reads the lines in this order; the second diagonal runs
// from the bottom left corner.
constexpr std::array<TLine, 8> ResultLines{{
    {1, 2, 3}, {4, 5, 6}, {7, 8, 9},
    {1, 4, 7}, {2, 5, 8}, {3, 6, 9},
    {1, 5, 9}, {7, 5, 3},
}};

// The computer examines the same lines, but takes the second diagonal from
// cell 3; the order matters for its tie-breaks.
constexpr std::array<TLine, 8> ComputerLines{{
    {1, 2, 3}, {4, 5, 6}, {7, 8, 9},
    {1, 4, 7}, {2, 5, 8}, {3, 6, 9},
    {1, 5, 9}, {3, 5, 7},
}};

enum class TOutcome { None, XWins, OWins, Draw };

TBoard BoardFromString(const char *cells); // nine characters

bool LineHolds(const TBoard &board, const TLine &line, char mark);

// X is tested on every line before O, and a line beats a full board.
TOutcome Judge(const TBoard &board);

// The one empty cell of line a, b, c whose other two cells show mark.
bool FindLineMove(const TBoard &board, int a, int b, int c, char mark, int &candidate);

// A random empty cell, every one with the same chance.
bool RandomFreeField(const TBoard &board, int &candidate);

// The computer's cell: its own line first, then a block, then a random empty
// cell; 0 when the board is full.
int ComputerChoice(const TBoard &board);
