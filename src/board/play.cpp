// Board and play: starting a game against the computer, a click on a cell,
// the result check and the computer's answer.

#include "ui/Main.h"
#include "common/conventions.h"
#include "board/rules.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTimer>

#include <algorithm>
#include <utility>

void TForm1::Button1Click(QObject *Sender)
{
    Q_UNUSED(Sender);
    if (!loginGiven())
        return;
    player1->setText(login->text());
    ClearFields();
    FSolo = true;
    Fhod = true;
    player2->setText(QStringLiteral("Компьютер"));
    showGameScreen();
}

void TForm1::B1Click(QObject *Sender)
{
    auto *cell = qobject_cast<QPushButton *>(Sender);
    if (!cell)
        return;
    // A mark is never replaced: a click on an occupied cell does nothing at
    // all, so no one can win by overwriting the other side's marks.
    if (!cell->text().isEmpty())
        return;

    if (cell->isEnabled() && Fhod) {
        const int number = int(std::find(FFields.begin(), FFields.end(), cell) - FFields.begin());
        if (FSolo) {
            cell->setText(QStringLiteral("X"));
            say(QStringLiteral("Вы: клетка %1").arg(number));
        } else if (SSocket->isListening()) {
            // The move goes out first: when it cannot be sent, the click ends
            // with the cell unmarked and the turn kept.
            sendToGuest(BuildMessage(mcMove, QString::number(number)));
            cell->setText(QStringLiteral("X"));
            say(QStringLiteral("Вы: клетка %1").arg(number));
            appendStamped(QStringLiteral("Ход соперника"));
        } else {
            sendToHost(BuildMessage(mcMove, QString::number(number)));
            cell->setText(QStringLiteral("O"));
            say(QStringLiteral("Вы: клетка %1").arg(number));
            appendStamped(QStringLiteral("Ход соперника"));
        }
        Fhod = false;
    }

    // The guest never judges: the host tells it every outcome.
    if (FSolo || SSocket->isListening())
        CheckResult();
    if (!FSolo)
        return;
    // The computer answers at once, with no event let in between: a second
    // quick click is acted on after its answer. A finished board holds the
    // answer until it is cleared.
    if (FState.boardShown)
        FState.opens = TPlayState::TOpens::Computer;
    else
        ComputerMove();
}

void TForm1::ClearFields()
{
    for (int i = 1; i <= 9; ++i)
        FFields[std::size_t(i)]->setText(QString());
}

void TForm1::showFinishedBoard(bool hodAfter)
{
    if (FSettings.resultPauseMs <= 0) { // no pause: cleared in the check itself
        ClearFields();
        Fhod = hodAfter;
        return;
    }
    // The board stays on screen, untouched, for the pause, and the handler
    // that finished the game returns. The window repaints and the chat box
    // takes typing meanwhile; whatever comes waits in FState for the cleared
    // board (actOnWhatWaited).
    FState.boardShown = true;
    FState.pauseBegins();
    FState.opens = hodAfter ? TPlayState::TOpens::Player : TPlayState::TOpens::Opponent;
    FPause.start(FSettings.resultPauseMs);
}

void TForm1::endPause()
{
    FState.boardShown = false;
    ClearFields();
    switch (FState.opens) {
    case TPlayState::TOpens::Player:
        Fhod = true;
        // Against the computer, its result may name the opponent's turn
        // ("Вы праиграли! Ход соперника"); it is the player who opens the
        // cleared board.
        if (FSolo)
            say(QStringLiteral("Ваш ход"));
        break;
    case TPlayState::TOpens::Opponent:
        Fhod = false;
        break;
    case TPlayState::TOpens::Computer: // it answers the click that finished the game
        Fhod = true;
        ComputerMove();
        break;
    }
}

bool TForm1::placeOpponentsMove(const QString &payload, const QString &mark)
{
    const int cell = StrToInt(payload);
    if (cell < 1 || cell > 9)
        return false; // not a cell of this board: nothing happens
    FFields[std::size_t(cell)]->setText(mark);
    say(QStringLiteral("Соперник: клетка %1").arg(cell));
    Fhod = true;
    appendStamped(QStringLiteral("Ваш ход"));
    askForAttention();
    return true;
}

void TForm1::CheckResult()
{
    const TOutcome outcome = Judge(board());
    if (outcome == TOutcome::None)
        return;
    askForAttention();
    finishGame(outcome);
}

void TForm1::finishGame(TOutcome outcome)
{
    switch (outcome) {
    case TOutcome::None:
        break;
    case TOutcome::XWins:
        raiseScore(NP1);
        appendLine(QStringLiteral("Вы выйграли! Ваш ход"));
        if (!FSolo)
            sendToGuest(BuildMessage(mcHostWon));
        showFinishedBoard(true);
        break;
    case TOutcome::OWins:
        raiseScore(NP2);
        appendLine(QStringLiteral("Вы праиграли! Ход соперника"));
        if (!FSolo)
            sendToGuest(BuildMessage(mcGuestWon));
        showFinishedBoard(false);
        break;
    case TOutcome::Draw: {
        const int a = Random(2);
        if (!FSolo)
            sendToGuest(BuildMessage(mcDraw, QString::number(a)));
        if (a == 1) {
            appendLine(QStringLiteral("Нечья! Ход соперника"));
            Fhod = false;
        } else {
            appendLine(QStringLiteral("Нечья! Ваш ход"));
            Fhod = true;
        }
        showFinishedBoard(Fhod);
        break;
    }
    }
}

void TForm1::ComputerMove()
{
    if (const int cell = ComputerChoice(board())) {
        FFields[std::size_t(cell)]->setText(QStringLiteral("O"));
        say(QStringLiteral("Компьютер: клетка %1").arg(cell));
        const bool finishes = Judge(board()) != TOutcome::None;
        if (!finishes)
            say(QStringLiteral("Ваш ход"));
        CheckResult();
        if (FState.boardShown) { // the computer won or drew: the player opens once the board is cleared
            FState.opens = TPlayState::TOpens::Player;
            return;
        }
        if (finishes) // cleared in the check itself (no pause)
            say(QStringLiteral("Ваш ход"));
    }
    Fhod = true;
}
