/*
 * Judges a nine-character position and picks the computer's reply without changing the board.
 * Judge and ComputerChoice both walk a table of lines, and cells are numbered from 1, so 0 is free
 * to mean that no cell was found.
 */
#include "board/rules.h"

#include "common/conventions.h"

#include <algorithm>
#include <cstring>

namespace {

// Cell 1 is index 0; the number is not checked, so callers must pass 1 to 9.
char at(const TBoard &board, int cell)
{
    return board[std::size_t(cell - 1)];
}

} // namespace

TBoard BoardFromString(const char *cells)
{
    TBoard board;
    board.fill(EmptyCell);
    // Shorter text leaves the remaining cells empty, and text beyond nine characters is ignored.
    std::copy_n(cells, std::min<std::size_t>(std::strlen(cells), board.size()), board.begin());
    return board;
}

bool LineHolds(const TBoard &board, const TLine &line, char mark)
{
    return std::all_of(line.begin(), line.end(), [&](int cell) { return at(board, cell) == mark; });
}

TOutcome Judge(const TBoard &board)
{
    const auto anyLine = [&](char mark) {
        return std::any_of(ResultLines.begin(), ResultLines.end(),
                           [&](const TLine &line) { return LineHolds(board, line, mark); });
    };
    if (anyLine('X'))
        return TOutcome::XWins;
    if (anyLine('O'))
        return TOutcome::OWins;
    if (std::none_of(board.begin(), board.end(), [](char c) { return c == EmptyCell; }))
        return TOutcome::Draw;
    return TOutcome::None;
}

bool FindLineMove(const TBoard &board, int a, int b, int c, char mark, int &candidate)
{
    candidate = 0;
    if (at(board, a) == mark && at(board, b) == mark && at(board, c) == EmptyCell)
        candidate = c;
    else if (at(board, a) == mark && at(board, c) == mark && at(board, b) == EmptyCell)
        candidate = b;
    else if (at(board, b) == mark && at(board, c) == mark && at(board, a) == EmptyCell)
        candidate = a;
    return candidate != 0;
}

bool RandomFreeField(const TBoard &board, int &candidate)
{
    candidate = 0;
    std::array<int, 9> free{};
    int count = 0;
    for (int cell = 1; cell <= 9; ++cell)
        if (at(board, cell) == EmptyCell)
            free[std::size_t(count++)] = cell;
    // Random needs at least one choice. With cells 2, 6 and 9 empty, count is 3 and a draw of 1
    // gives cell 6.
    if (count > 0)
        candidate = free[std::size_t(Random(count))];
    return candidate != 0;
}

int ComputerChoice(const TBoard &board)
{
    int candidate = 0;
    // The mark is the outer loop, so a win on a later line beats a block on an earlier one:
    // "XX.OO...." gives 6, not 3.
    for (const char mark : {'O', 'X'}) // win first, then block
        for (const TLine &line : ComputerLines)
            if (FindLineMove(board, line[0], line[1], line[2], mark, candidate))
                return candidate;
    RandomFreeField(board, candidate);
    return candidate;
}
