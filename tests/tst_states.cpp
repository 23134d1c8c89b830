// The states of the game and every way input reaches it: a finished board
// shown for the result pause, the error report's box open, the computer to
// move once the board is cleared. Each row takes one path of input in one
// state and says what each side has seen, while the state lasts and after.
// Real windows, real sockets, the real pause and the real box. And what
// waits behind a finished board: one queue, in the order it came.

#include "fixture.h"
#include "common/conventions.h"
#include "net/codepage.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <qpa/qwindowsysteminterface.h>

#include <sys/socket.h>

#include <algorithm>

namespace {

constexpr int PauseMs = 1000; // the program's own, far longer than the press action's 100 ms
constexpr int BoxOpenMs = 1000;
const QByteArray HostGreeting("00\xD5\xEE\xE7\xFF\xE8\xED"); // 00Хозяин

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
    void whatWaitsIsActedOnInTheOrderItCame_data();
    void whatWaitsIsActedOnInTheOrderItCame();
    void greetingInThePauseIsHeardApart_data();
    void greetingInThePauseIsHeardApart();
    void everyNewcomerIsAnsweredAtTheClearing();
    void guestThatHasGoneIsNotReplayed();
    void closeFromTheWindowSystemEndsTheProgram_data();
    void closeFromTheWindowSystemEndsTheProgram();
    void pauseIsNeverShorterThanItsLength();
    void floodInThePauseIsHeldBackAndReadToTheEnd();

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

    // The input, and the moment the window has taken it.
    RawPeer newcomer;
    QSignalSpy clicked(host->B9, &QPushButton::clicked);
    const int readsBefore = readsOf(*host);
    if (input == u"mouse") {
        QTest::mouseClick(host->B9, Qt::LeftButton);
    } else if (input == u"key") {
        host->B9->setFocus();
        QTest::keyClick(host->B9, Qt::Key_Space);
    } else if (input == u"press action") {
        pressThroughAccessibility(host->B9);
        QTRY_COMPARE(clicked.count(), 1); // it clicks 100 ms after it is asked
    } else if (input == u"say") {
        host->msg->setText(QStringLiteral("привет"));
        QTest::mouseClick(host->MsgB, Qt::LeftButton);
    } else if (input == u"close") {
        QVERIFY(host->close());
        QVERIFY(!host->isVisible()); // at once: the program's event loop returns, and it ends
    } else if (input == u"message") {
        remote->send("205");
        QTRY_VERIFY(readsOf(*host) > readsBefore);
    } else if (input == u"newcomer") {
        newcomer.socket->connectToHost(QHostAddress::LocalHost, TestWindows::port());
        QTRY_COMPARE(connectionsOf(*host), 2);
    } else if (input == u"departure" || input == u"reset") {
        if (input == u"departure")
            remote->socket->disconnectFromHost();
        else
            remote->reset();
        // The host's end has seen it go.
        QTRY_VERIFY([&] {
            const QList<TConnection *> accepted = acceptedBy(*host);
            return std::none_of(accepted.begin(), accepted.end(), [](const TConnection *c) {
                return c->socket()->state() == QAbstractSocket::ConnectedState;
            });
        }());
    }

    // While the state lasts: the finished board stays as it was, and
    // nothing more went out.
    if (input != u"close")
        QVERIFY2(host->boardShown() || host->reporting(), "the state ended before its input was taken");
    QCOMPARE(boardOf(*host), boardDuring);
    if (remote)
        QCOMPARE(remote->received, sentDuring);
    if (state == u"report" && !newcomerGot.isEmpty())
        QTRY_COMPARE(newcomer.received, newcomerGot); // answered at once, under the box
    if (state != u"report")
        QCOMPARE(scores(*host), scoresBefore);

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
    QString clickedOn; // the board when the press action's click came, 100 ms later
    QTimer::singleShot(PauseMs / 4, host.get(), [&] {
        pressedOn = boardOf(*host);
        pressThroughAccessibility(host->B3);
    });
    connect(host->B3, &QPushButton::clicked, this, [&] { clickedOn = boardOf(*host); });
    QTest::mouseClick(guest->B6, Qt::LeftButton);
    QTRY_VERIFY(!pressedOn.isEmpty());
    QCOMPARE(pressedOn, QStringLiteral("XX.OOO..X"));
    QTRY_VERIFY(!clickedOn.isEmpty());
    QCOMPARE(clickedOn, QStringLiteral("XX.OOO..X")); // held by the finished board

    // The pause, and the press acted on after it.
    QTRY_VERIFY_WITH_TIMEOUT(!host->boardShown(), PauseMs + 5000);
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
    QSignalSpy clicked(host->B5, &QPushButton::clicked);
    windows->whileBoxOpen = [&] {
        pressThroughAccessibility(host->B5);
        // It clicks after 100 ms; the count is checked once the box is closed.
        static_cast<void>(QTest::qWaitFor([&] { return clicked.count() == 1; }, 5000));
    };
    remote->send("20x");
    QTRY_COMPARE(windows->reports, QStringList{"'x' is not a valid integer value."});
    QTRY_COMPARE(windows->boxesOpen(), 0);
    QCOMPARE(clicked.count(), 1); // made while the box was open
    QCOMPARE(boardOf(*host), QStringLiteral("........."));
    QCOMPARE(remote->received, QByteArray());
    QVERIFY(host->hod()); // still the host's turn, and now its press acts
    QTest::mouseClick(host->B5, Qt::LeftButton);
    QTRY_COMPARE(remote->received, QByteArray("205"));
}

// Behind the finished board everything waits in one queue, in the order it
// came, whatever its kind, and is acted on in that order once the board is
// cleared. Each item is "m" and a message the guest sends (waited for until
// the host has read it), or "c" and a cell the host's player clicks.
void TestStates::whatWaitsIsActedOnInTheOrderItCame_data()
{
    QTest::addColumn<QString>("result"); // the game just finished: "host won" or "guest won"
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("boardAfter");
    QTest::addColumn<QByteArray>("sentAfter");
    QTest::addColumn<QStringList>("reports");

    // The guest opens the next game in the pause, and the player clicks
    // after it: the click is in turn once the guest's move is acted on.
    QTest::newRow("the guest's move, then a click")
        << "guest won" << QStringList{"m207", "c1"} << "X.....O.." << QByteArray("201") << QStringList{};
    // Two clicks, the guest's move between them: both act, in the order made.
    QTest::newRow("two clicks, the guest's move between them")
        << "host won" << QStringList{"c5", "m201", "c9"} << "O...X...X" << QByteArray("205209") << QStringList{};
    QTest::newRow("two clicks, then the guest's move")
        << "host won" << QStringList{"c5", "c9", "m201"} << "O...X...." << QByteArray("205") << QStringList{};
    // A report that opens on the way refuses the presses held behind it.
    QTest::newRow("a message that opens the report, then a click")
        << "host won" << QStringList{"m20x", "c9"} << "........." << QByteArray()
        << QStringList{"'x' is not a valid integer value."};
}

void TestStates::whatWaitsIsActedOnInTheOrderItCame()
{
    QFETCH(QString, result);
    QFETCH(QStringList, items);
    QFETCH(QString, boardAfter);
    QFETCH(QByteArray, sentAfter);
    QFETCH(QStringList, reports);

    QVERIFY(startHost());
    RawPeer *remote = admitGuest();
    QVERIFY(remote);
    if (result == u"host won") {
        setBoardOf(*host, "XX.OO....");
        QTest::mouseClick(host->B3, Qt::LeftButton);
        QTRY_COMPARE(remote->received, QByteArray("20330"));
    } else {
        setBoardOf(*host, "OO.XX....");
        remote->send("203");
        QTRY_COMPARE(remote->received, QByteArray("40"));
    }
    remote->received.clear();
    for (const QString &item : items) {
        QVERIFY2(host->boardShown(), "the pause ended before the input was made");
        if (item.startsWith(u'm')) {
            const int before = readsOf(*host);
            remote->send(item.mid(1).toLatin1());
            QTRY_VERIFY(readsOf(*host) > before);
        } else {
            QTest::mouseClick(host->field(item.mid(1).toInt()), Qt::LeftButton);
        }
    }
    QVERIFY2(host->boardShown(), "the pause ended before the input was made");
    QCOMPARE(remote->received, QByteArray());

    QTRY_VERIFY(!host->boardShown());
    QTRY_COMPARE(remote->received, sentAfter);
    QTRY_COMPARE(windows->reports, reports);
    QCOMPARE(boardOf(*host), boardAfter);
    QTRY_COMPARE(windows->boxesOpen(), 0);
    QCOMPARE(boardOf(*host), boardAfter);
    QCOMPARE(remote->received, sentAfter);
}

// A guest wins and leaves; within the pause a newcomer connects and greets
// at once, as the guest window does on connecting (or the same guest comes
// back). The greeting is heard after the clearing, and the newcomer's next
// message, sent apart, is a message of its own.
void TestStates::greetingInThePauseIsHeardApart_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("a newcomer") << QStringLiteral("B");
    QTest::newRow("the guest, back") << QStringLiteral("Вася");
}

void TestStates::greetingInThePauseIsHeardApart()
{
    QFETCH(QString, name);
    QVERIFY(startHost());
    RawPeer *remote = admitGuest();
    QVERIFY(remote);
    setBoardOf(*host, "OO.XX....");
    remote->send("203");
    QTRY_COMPARE(remote->received, QByteArray("40"));
    remote->socket->disconnectFromHost();

    RawPeer newcomer;
    QVERIFY(newcomer.connectToGame());
    newcomer.send("00" + ToAnsi(name));
    QVERIFY(newcomer.socket->waitForBytesWritten(5000) || newcomer.socket->bytesToWrite() == 0);
    QVERIFY2(host->boardShown(), "the pause ended before the newcomer greeted");

    QTRY_COMPARE(newcomer.received, HostGreeting);
    QTRY_COMPARE(host->player2->text(), name);
    QVERIFY(logOf(*host).contains(QStringLiteral("[t] К Вам зашол ") + name));
    QVERIFY(logOf(*host).contains(QStringLiteral("Вася Вышел")));
    QVERIFY(sendAlone(newcomer, "10hi", *host));
    QCOMPARE(host->player2->text(), name);
    QCOMPARE(logOf(*host).first(), QStringLiteral("[t] ") + name + QStringLiteral("->hi"));
    QTRY_VERIFY(host->hod());
    QTest::mouseClick(host->B5, Qt::LeftButton);
    QTRY_COMPARE(newcomer.received, HostGreeting + "205");
    QCOMPARE(windows->reports, QStringList());
}

// Six won games in one write; five newcomers in the first one's pause.
// Each is refused at the clearing that follows, whatever is queued: when its
// 99 comes, the guest has been told at most the game under way and the next.
void TestStates::everyNewcomerIsAnsweredAtTheClearing()
{
    constexpr int Games = 6; // more than the newcomers: one refused a game would show
    constexpr int Newcomers = 5;
    QVERIFY(startHost());
    RawPeer *remote = admitGuest();
    QVERIFY(remote);
    remote->send(QByteArray("201202203").repeated(Games));
    QTRY_COMPARE(remote->received, QByteArray("40"));

    std::vector<std::unique_ptr<RawPeer>> newcomers;
    QList<int> toldWhenAnswered;
    QList<qint64> answeredAfterMs;
    QElapsedTimer since;
    since.start();
    for (int i = 0; i < Newcomers; ++i) {
        newcomers.push_back(std::make_unique<RawPeer>());
        RawPeer *newcomer = newcomers.back().get();
        connect(newcomer->socket, &QTcpSocket::readyRead, this, [&, newcomer] {
            if (newcomer->received == "99" && toldWhenAnswered.size() < Newcomers) {
                toldWhenAnswered << int(remote->received.count("40"));
                answeredAfterMs << since.elapsed();
            }
        });
        QVERIFY(newcomer->connectToGame());
    }
    QVERIFY2(host->boardShown(), "the first pause ended before the newcomers came");
    QTRY_COMPARE_WITH_TIMEOUT(toldWhenAnswered.size(), Newcomers, 10000);
    QString times;
    for (const qint64 ms : answeredAfterMs)
        times += QString::number(ms) + QStringLiteral(" ms ");
    qInfo("%d newcomers in a backlog's pause got 99 after %s", Newcomers, qPrintable(times));
    for (const int told : toldWhenAnswered)
        QVERIFY2(told <= 2, qPrintable(QString::number(told)));
    QTRY_COMPARE_WITH_TIMEOUT(host->NP2->text(), QString::number(Games), Games * PauseMs + 10000);
    for (const auto &newcomer : newcomers)
        QCOMPARE(newcomer->received, QByteArray("99"));
}

// A guest sends 33,000 won games (297 KB) and closes. What it sent and the
// host has not acted on is dropped: it leaves at the next clearing, and a
// newcomer after its close is greeted within a pause, not after hours of
// its games.
void TestStates::guestThatHasGoneIsNotReplayed()
{
    constexpr int Games = 33000;
    QVERIFY(startHost());
    RawPeer *remote = admitGuest();
    QVERIFY(remote);
    remote->send(QByteArray("201202203").repeated(Games));
    QTRY_COMPARE(remote->received, QByteArray("40"));
    remote->socket->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(remote->socket->state(), QAbstractSocket::UnconnectedState, 10000);
    QElapsedTimer since;
    since.start();
    RawPeer newcomer;
    QVERIFY(newcomer.connectToGame());
    QTRY_COMPARE_WITH_TIMEOUT(newcomer.received, HostGreeting, 10000);
    qInfo("a guest gone with %d games unplayed: a newcomer was greeted %lld ms after its close", Games,
          since.elapsed());
    QVERIFY(since.elapsed() < 2 * PauseMs + 5000);
    QVERIFY(logOf(*host).contains(QStringLiteral("Вася Вышел")));
    QCOMPARE(host->NP2->text(), QStringLiteral("0"));
    QCOMPARE(windows->reports, QStringList());
}

// A close from the window system, as a window manager sends it, ends the
// program at once in every state: behind the report's box too, on either
// side, and whatever waits behind a finished board.
void TestStates::closeFromTheWindowSystemEndsTheProgram_data()
{
    QTest::addColumn<QString>("side");
    QTest::addColumn<QString>("state");
    QTest::newRow("host, report open") << "host" << "report";
    QTest::newRow("guest, report open") << "guest" << "report";
    QTest::newRow("host, board shown") << "host" << "board shown";
    QTest::newRow("host, playing") << "host" << "playing";
}

void TestStates::closeFromTheWindowSystemEndsTheProgram()
{
    QFETCH(QString, side);
    QFETCH(QString, state);
    TForm1 *closing = nullptr;
    RawHost stand;
    RawPeer *remote = nullptr;
    if (side == u"host") {
        QVERIFY(startHost());
        remote = admitGuest();
        QVERIFY(remote);
        closing = host.get();
        if (state == u"report") {
            remote->send("AB");
        } else if (state == u"board shown") {
            setBoardOf(*host, "XX.OO....");
            QTest::mouseClick(host->B3, Qt::LeftButton);
            QTest::mouseClick(host->B5, Qt::LeftButton); // held
            QTRY_COMPARE(remote->received, QByteArray("20330"));
        }
    } else {
        QVERIFY(stand.listen());
        guest = windows->window();
        guest->show();
        QVERIFY(QTest::qWaitForWindowExposed(guest.get()));
        guest->login->setText(QStringLiteral("Гость"));
        QTest::mouseClick(guest->Bclient, Qt::LeftButton);
        QTRY_VERIFY(stand.peer(0) && stand.peer(0)->received.startsWith("00"));
        remote = stand.peer(0);
        closing = guest.get();
        remote->send("AB");
    }
    if (state == u"report")
        QTRY_VERIFY(closing->reporting());
    if (state == u"board shown")
        QVERIFY(closing->boardShown());
    QVERIFY(closing->isVisible());

    QWindowSystemInterface::handleCloseEvent(closing->windowHandle());
    QWindowSystemInterface::flushWindowSystemEvents();
    // At once: no window of the program is left, and its event loop returns.
    QVERIFY(!closing->isVisible());
    for (const QWidget *widget : QApplication::topLevelWidgets())
        QVERIFY2(!widget->isVisible(), qPrintable(widget->metaObject()->className()));
    const QByteArray sent = remote->received;
    if (side == u"host")
        host.reset();
    else
        guest.reset();
    QTRY_COMPARE(remote->socket->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(remote->received, sent); // nothing that waited acted
}

// The finished board stays 1000 ms, never less: from before the click that
// wins to the held press's move, which goes out at the clearing.
void TestStates::pauseIsNeverShorterThanItsLength()
{
    constexpr int Games = 5;
    windows->settings.resultPauseMs = 1000; // the program's own
    QVERIFY(startHost());
    RawPeer *remote = admitGuest();
    QVERIFY(remote);
    QElapsedTimer clock;
    clock.start();
    qint64 clearedAt = 0;
    connect(remote->socket, &QTcpSocket::readyRead, this, [&] {
        if (remote->received.endsWith("205"))
            clearedAt = clock.nsecsElapsed();
    });
    QList<qint64> pauses;
    for (int game = 0; game < Games; ++game) {
        QTRY_VERIFY(host->hod());
        setBoardOf(*host, "XX.OO....");
        remote->received.clear();
        clearedAt = 0;
        const qint64 wonAt = clock.nsecsElapsed();
        QTest::mouseClick(host->B3, Qt::LeftButton);
        QVERIFY(host->boardShown());
        QTest::mouseClick(host->B5, Qt::LeftButton); // held, sent at the clearing
        QTRY_VERIFY_WITH_TIMEOUT(clearedAt != 0, 10000);
        pauses << (clearedAt - wonAt) / 1000;
        remote->send("206");
    }
    QString text;
    for (const qint64 us : pauses)
        text += QString::number(double(us) / 1000.0, 'f', 1) + QStringLiteral(" ");
    qInfo("the pause over %d games, ms: %s", Games, qPrintable(text));
    for (const qint64 us : pauses)
        QVERIFY2(us >= 1000 * 1000, qPrintable(text));
}

// In the pause the guest sends far more than a connection keeps: 600 KiB of
// messages the host ignores, then a move. TCP's flow control holds the rest
// back while the board is shown; after the clearing all of it is read and
// acted on, to the move at its end.
void TestStates::floodInThePauseIsHeldBackAndReadToTheEnd()
{
    QVERIFY(startHost());
    RawPeer *remote = admitGuest();
    QVERIFY(remote);
    setBoardOf(*host, "XX.OO....");
    QTest::mouseClick(host->B3, Qt::LeftButton);
    QTRY_COMPARE(remote->received, QByteArray("20330"));
    const QList<TConnection *> accepted = acceptedBy(*host);
    QCOMPARE(accepted.size(), 1);
    const TConnection *connection = accepted.first();

    remote->send(QByteArray("99").repeated(300 * 1024) + "205");
    QTRY_VERIFY(connection->heldBack());
    QVERIFY2(host->boardShown(), "the pause ended before the connection was held back");
    QVERIFY(connection->waitingBytes() <= TConnection::QueueBytes + TConnection::ReadBufferBytes);

    QTRY_COMPARE_WITH_TIMEOUT(boardOf(*host), QStringLiteral("....O...."), 20000);
    QVERIFY(!connection->heldBack());
    QVERIFY(readToTheEnd(*host));
    QCOMPARE(windows->reports, QStringList());
}

QTEST_MAIN(TestStates)
#include "tst_states.moc"
