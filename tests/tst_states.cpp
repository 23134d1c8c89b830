// The states of the game and every way input reaches it: a finished board
// shown for the result pause, the error report's box open, the computer to
// move once the board is cleared. Each row takes one path of input in one
// state and says what each side has seen, while the state lasts and after.
// Real windows, real sockets, the real pause and the real box.

#include "fixture.h"
#include "common/conventions.h"
#include "net/codepage.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

constexpr int PauseMs = 400; // longer than the press action's own 100 ms
constexpr int BoxOpenMs = 400;

QString scores(const TForm1 &form)
{
    return form.NP1->text() + u':' + form.NP2->text();
}

void pressThroughAccessibility(QPushButton *button)
{
    QAccessible::queryAccessibleInterface(button)->actionInterface()->doAction(
        QAccessibleActionInterface::pressAction());
}

} // namespace

class TestStates : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void everyInputInEveryState_data();
    void everyInputInEveryState();
    void pressOnTheGuestsFinishedBoardScoresItOnce();
    void pressBehindTheBoxReachesNothing();

private:
    bool startHost();
    RawPeer *admitGuest();

    std::unique_ptr<TestWindows> windows;
    std::unique_ptr<TForm1> host;
    std::unique_ptr<TForm1> guest;
    std::vector<std::unique_ptr<RawPeer>> peers;
};

void TestStates::init()
{
    windows = std::make_unique<TestWindows>(BoxOpenMs);
    windows->settings.resultPauseMs = PauseMs;
    windows->setRandom([](int) { return 0; }); // the computer takes the first free cell; draws: the host opens
}

void TestStates::cleanup()
{
    peers.clear();
    guest.reset();
    host.reset();
    windows.reset();
}

bool TestStates::startHost()
{
    host = windows->window();
    host->show();
    if (!QTest::qWaitForWindowExposed(host.get()))
        return false;
    host->login->setText(QStringLiteral("Хозяин"));
    QTest::mouseClick(host->Bserver, Qt::LeftButton);
    return host->SSocket->isListening();
}

RawPeer *TestStates::admitGuest()
{
    peers.push_back(std::make_unique<RawPeer>());
    RawPeer *peer = peers.back().get();
    if (!peer->connectToGame() || !QTest::qWaitFor([&] { return peer->received.startsWith("00"); }, 5000))
        return nullptr;
    peer->send("00" + ToAnsi(QStringLiteral("Вася")));
    if (!QTest::qWaitFor([&] { return host->hod(); }, 5000))
        return nullptr;
    peer->received.clear();
    return peer;
}

void TestStates::everyInputInEveryState_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("input");
    // While the state lasts: the window's board and what the guest received.
    QTest::addColumn<QString>("boardDuring");
    QTest::addColumn<QByteArray>("sentDuring");
    // Once it is over: the board, the scores, the log's new lines, what the
    // guest and a newcomer received.
    QTest::addColumn<QString>("boardAfter");
    QTest::addColumn<QString>("scoresAfter");
    QTest::addColumn<QStringList>("logAfter");
    QTest::addColumn<QByteArray>("sentAfter");
    QTest::addColumn<QByteArray>("newcomerGot");

    const QByteArray hello = "10" + ToAnsi(QStringLiteral("привет"));
    const QByteArray none;
    const QStringList nothing;
    const QString shown = QStringLiteral("XXXOO....");
    const QString cleared = QStringLiteral(".........");

    // The host has just won: its board shows XXXOO.... for the pause, and
    // it opens the next game.
    for (const char *press : {"mouse", "key", "press action"})
        QTest::addRow("board shown (host won), %s", press)
            << "host won" << press << shown << none << "........X" << "1:0" << QStringList{"[t] Ход соперника"}
            << QByteArray("209") << none;
    QTest::addRow("board shown (host won), Сказать")
        << "host won" << "say" << shown << none << cleared << "1:0" << QStringList{"[t] Хозяин->привет"} << hello
        << none;
    QTest::addRow("board shown (host won), close")
        << "host won" << "close" << shown << none << shown << "1:0" << nothing << none << none;
    QTest::addRow("board shown (host won), guest message")
        << "host won" << "message" << shown << none << "....O...." << "1:0" << QStringList{"[t] Ваш ход"} << none
        << none;
    QTest::addRow("board shown (host won), newcomer")
        << "host won" << "newcomer" << shown << none << cleared << "1:0" << nothing << none << QByteArray("99");
    QTest::addRow("board shown (host won), departure")
        << "host won" << "departure" << shown << none << cleared << "1:0" << QStringList{"Вася Вышел"} << none
        << none;
    QTest::addRow("board shown (host won), reset")
        << "host won" << "reset" << shown << none << cleared << "1:0" << QStringList{"Вася Вышел"} << none << none;

    // The guest has just won: once the board is cleared, the guest opens,
    // so a press held from the pause is refused, and its result check finds
    // nothing on the cleared board.
    for (const char *press : {"mouse", "key", "press action"})
        QTest::addRow("board shown (guest won), %s", press)
            << "guest won" << press << "OOOXX...." << none << cleared << "0:1" << nothing << none << none;

    // The box reports the guest's "20x". The host has the turn.
    for (const char *press : {"mouse", "key", "press action"})
        QTest::addRow("report open, %s", press)
            << "report" << press << cleared << none << cleared << "0:0" << nothing << none << none;
    QTest::addRow("report open, Сказать")
        << "report" << "say" << cleared << none << cleared << "0:0" << nothing << none << none;
    QTest::addRow("report open, close")
        << "report" << "close" << cleared << none << cleared << "0:0" << nothing << none << none;
    QTest::addRow("report open, guest message")
        << "report" << "message" << "....O...." << none << "....O...." << "0:0" << QStringList{"[t] Ваш ход"}
        << none << none;
    QTest::addRow("report open, newcomer")
        << "report" << "newcomer" << cleared << none << cleared << "0:0" << nothing << none << QByteArray("99");
    QTest::addRow("report open, departure")
        << "report" << "departure" << cleared << none << cleared << "0:0" << QStringList{"Вася Вышел"} << none
        << none;
    QTest::addRow("report open, reset")
        << "report" << "reset" << cleared << none << cleared << "0:0" << QStringList{"Вася Вышел"} << none << none;

    // Against the computer: the player has just won, and the computer's
    // answer waits for the cleared board. It opens on cell 1; a held press
    // on 9 follows, and the computer answers it on 2.
    for (const char *press : {"mouse", "key", "press action"})
        QTest::addRow("computer to move, %s", press)
            << "computer" << press << shown << none << "OO......X" << "1:0" << nothing << none << none;
    QTest::addRow("computer to move, Сказать")
        << "computer" << "say" << shown << none << "O........" << "1:0" << QStringList{"[t] Хозяин->привет"} << none
        << none;
    QTest::addRow("computer to move, close")
        << "computer" << "close" << shown << none << shown << "1:0" << nothing << none << none;
    // A game against the computer has no connection: no message, newcomer,
    // departure or reset can reach it.
}

void TestStates::everyInputInEveryState()
{
    QFETCH(QString, state);
    QFETCH(QString, input);
    QFETCH(QString, boardDuring);
    QFETCH(QByteArray, sentDuring);
    QFETCH(QString, boardAfter);
    QFETCH(QString, scoresAfter);
    QFETCH(QStringList, logAfter);
    QFETCH(QByteArray, sentAfter);
    QFETCH(QByteArray, newcomerGot);

    // Into the state.
    RawPeer *remote = nullptr;
    if (state == u"computer") {
        host = windows->window();
        host->show();
        QVERIFY(QTest::qWaitForWindowExposed(host.get()));
        host->login->setText(QStringLiteral("Хозяин"));
        QTest::mouseClick(host->Button1, Qt::LeftButton);
        setBoardOf(*host, "XX.OO....");
        QTest::mouseClick(host->B3, Qt::LeftButton);
    } else {
        QVERIFY(startHost());
        remote = admitGuest();
        QVERIFY(remote);
        if (state == u"host won") {
            setBoardOf(*host, "XX.OO....");
            QTest::mouseClick(host->B3, Qt::LeftButton);
            QTRY_COMPARE(remote->received, QByteArray("20330"));
        } else if (state == u"guest won") {
            setBoardOf(*host, "OO.XX....");
            remote->send("203");
            QTRY_COMPARE(remote->received, QByteArray("40"));
        } else {
            remote->send("20x");
            QTRY_VERIFY(host->reporting());
        }
        remote->received.clear();
    }
    QVERIFY(host->boardShown() || host->reporting());
    const QStringList logBefore = logOf(*host);
    const QString scoresBefore = scores(*host);

    // The input.
    RawPeer newcomer;
    if (input == u"mouse") {
        QTest::mouseClick(host->B9, Qt::LeftButton);
    } else if (input == u"key") {
        host->B9->setFocus();
        QTest::keyClick(host->B9, Qt::Key_Space);
    } else if (input == u"press action") {
        pressThroughAccessibility(host->B9);
    } else if (input == u"say") {
        host->msg->setText(QStringLiteral("привет"));
        QTest::mouseClick(host->MsgB, Qt::LeftButton);
    } else if (input == u"close") {
        QVERIFY(host->close());
        QVERIFY(!host->isVisible()); // at once: the program's event loop returns, and it ends
    } else if (input == u"message") {
        remote->send("205");
    } else if (input == u"newcomer") {
        newcomer.socket->connectToHost(QHostAddress::LocalHost, TestWindows::port());
    } else if (input == u"departure") {
        remote->socket->disconnectFromHost();
    } else if (input == u"reset") {
        remote->reset();
    }

    // While the state lasts (the press action clicks 100 ms after it is
    // asked): the finished board stays as it was, and nothing more went out.
    QTest::qWait(150);
    if (host->boardShown() || host->reporting()) {
        QCOMPARE(boardOf(*host), boardDuring);
        if (remote)
            QCOMPARE(remote->received, sentDuring);
        if (state == u"report" && !newcomerGot.isEmpty())
            QTRY_COMPARE(newcomer.received, newcomerGot); // answered at once, under the box
        if (state != u"report")
            QCOMPARE(scores(*host), scoresBefore);
    } else {
        qWarning("the state ended before it could be looked at: only the outcome is checked");
    }

    if (input == u"close") {
        // Nothing held back acts any more: the program has ended.
        host.reset();
        if (remote) {
            QTRY_COMPARE(remote->socket->state(), QAbstractSocket::UnconnectedState);
            QCOMPARE(remote->received, sentAfter);
        }
        return;
    }

    // Once it is over.
    QTRY_VERIFY(!host->boardShown() && !host->reporting());
    if (!newcomerGot.isEmpty())
        QTRY_COMPARE(newcomer.received, newcomerGot);
    if (input == u"departure" || input == u"reset")
        QTRY_COMPARE(host->countedAtLastDeparture(), 1);
    QTRY_COMPARE(boardOf(*host), boardAfter);
    if (remote)
        QTRY_COMPARE(remote->received, sentAfter);
    QTest::qWait(50); // and nothing more comes
    QCOMPARE(boardOf(*host), boardAfter);
    QCOMPARE(scores(*host), scoresAfter);
    QCOMPARE(logOf(*host).mid(logBefore.size()), logAfter);
    if (remote)
        QCOMPARE(remote->received, sentAfter);
    // One box, the one that made the state; a reset under it is not another.
    QCOMPARE(windows->reports, state == u"report" ? QStringList{"'x' is not a valid integer value."} : QStringList{});
}

// Two real windows: the guest wins, and while the host still shows the
// finished board, its empty cell 3 is pressed through the accessibility
// interface. The press waits for the cleared board, where it is not the
// host's turn: the game is scored once, on both sides, and play goes on.
void TestStates::pressOnTheGuestsFinishedBoardScoresItOnce()
{
    QVERIFY(startHost());
    guest = windows->window();
    guest->login->setText(QStringLiteral("Гость"));
    QTest::mouseClick(guest->Bclient, Qt::LeftButton);
    QTRY_VERIFY(host->hod() && guest->player1->text() == u"Хозяин");

    const auto move = [&](TForm1 &mover, TForm1 &other, int cell) {
        QTest::mouseClick(mover.field(cell), Qt::LeftButton);
        QTRY_COMPARE(other.field(cell)->text(), mover.field(cell)->text());
    };
    move(*host, *guest, 1);
    move(*guest, *host, 4);
    move(*host, *guest, 2);
    move(*guest, *host, 5);
    move(*host, *guest, 9);
    // 4-5-6: the guest wins. The press is asked for from a timer, as a
    // screen reader would, a moment into the host's pause.
    QString pressedOn;
    QTimer::singleShot(PauseMs / 4, host.get(), [&] {
        pressedOn = boardOf(*host);
        pressThroughAccessibility(host->B3);
    });
    QTest::mouseClick(guest->B6, Qt::LeftButton);
    QTRY_VERIFY(!pressedOn.isEmpty());
    QCOMPARE(pressedOn, QStringLiteral("XX.OOO..X"));

    QTest::qWait(PauseMs + 300); // the pause, and the press acted on after it
    QTRY_COMPARE(boardOf(*host), QStringLiteral("........."));
    QCOMPARE(boardOf(*guest), QStringLiteral("........."));
    QCOMPARE(scores(*host), QStringLiteral("0:1"));
    QCOMPARE(scores(*guest), QStringLiteral("0:1"));
    QVERIFY(!host->hod());
    QVERIFY(guest->hod());

    // and the game goes on: the guest opens, the host answers
    move(*guest, *host, 7);
    move(*host, *guest, 5);
    QCOMPARE(boardOf(*host), QStringLiteral("....X.O.."));
    QCOMPARE(boardOf(*guest), boardOf(*host));
    QCOMPARE(windows->reports, QStringList());
}

// The box reports the guest's "20x" while the host has the turn; a press
// through the accessibility interface behind it reaches nothing.
void TestStates::pressBehindTheBoxReachesNothing()
{
    QVERIFY(startHost());
    RawPeer *remote = admitGuest();
    QVERIFY(remote);
    windows->whileBoxOpen = [&] {
        pressThroughAccessibility(host->B5);
        QTest::qWait(250); // the press action clicks after 100 ms
    };
    remote->send("20x");
    QTRY_COMPARE(windows->reports, QStringList{"'x' is not a valid integer value."});
    QTRY_COMPARE(windows->boxesOpen(), 0);
    QTest::qWait(150);
    QCOMPARE(boardOf(*host), QStringLiteral("........."));
    QCOMPARE(remote->received, QByteArray());
    QVERIFY(host->hod()); // still the host's turn, and now its press acts
    QTest::mouseClick(host->B5, Qt::LeftButton);
    QTRY_COMPARE(remote->received, QByteArray("205"));
}

QTEST_MAIN(TestStates)
#include "tst_states.moc"
