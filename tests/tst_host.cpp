// A host window against raw peers that speak exact bytes.

#include "fixture.h"
#include "net/codepage.h"
#include "common/conventions.h"

#include <QScopeGuard>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTextDocument>
#include <QScrollBar>
#include <QTextBlock>

namespace {

// A plain blocking connection to the host on 127.0.0.1, for a guest that
// runs on a thread of its own; -1 when it cannot connect.
int connectBlocking(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

class TestHost : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void createsAGameAndGreetsTheFirstConnection();
    void refusesFurtherConnectionsAndDoesNotHearThem();
    void peerTextIsShownAsPlainText();
    void appliesTheGuestsMessages_data();
    void appliesTheGuestsMessages();
    void movesAndResultsReachTheGuest_data();
    void movesAndResultsReachTheGuest();
    void chatWithoutAGuestIsReportedAndNotLogged();
    void guestDepartureResetsTheHost();
    void refusedConnectionLeavingOnlyCounts();
    void connectionThatNeverGreetedLeavesWithoutAName();
    void nextGuestIsGreetedAfterTheFirstLeaves();
    void nothingArrivingDuringTheResultCheckCountsTwice_data();
    void nothingArrivingDuringTheResultCheckCountsTwice();
    void departureDuringTheResultCheckRunsAfterIt();
    void bindFailureIsReportedAndTheScreensStay();
    void floodOfBadMessagesNeverStacksBoxes();
    void peersFailuresInARowAreOneReport();
    void playersOwnFailureIsShownInTheRest();
    void strayClientLeavingWhileTheBoxIsOpenLeavesTheHostWhole();
    void guestsResetIsAnErrorOfItsConnection_data();
    void guestsResetIsAnErrorOfItsConnection();
    void guestsMoveIsActedOnWhileTheBoxIsOpen();
    void logIsWholeOnceTheMoveLetsEventsRun_data();
    void logIsWholeOnceTheMoveLetsEventsRun();
    void logAtItsBoundKeepsTheNewestInOrderAndFollows_data();
    void logAtItsBoundKeepsTheNewestInOrderAndFollows();
    void messagesSentApartDuringThePauseStayApart();
    void guestThatLeftDuringThePauseHoldsNothing();
    void newcomerAfterAGuestThatLeftInThePauseIsGreeted();
    void guestThatWinsAndClosesAtOnceSimplyLeaves();
    void refusedConnectionsResetClosesItSilently_data();
    void refusedConnectionsResetClosesItSilently();

private:
    void startHost(int resultPauseMs = 0);
    RawPeer *admitGuest(const QByteArray &greeting = QByteArray("00\xC2\xE0\xF1\xFF")); // 00Вася
    RawPeer *guestAfterOneReport();
    std::unique_ptr<TestWindows> windows;
    std::unique_ptr<TForm1> host;
    std::vector<std::unique_ptr<RawPeer>> peers;
};

void TestHost::init()
{
    windows = std::make_unique<TestWindows>();
    startHost();
}

void TestHost::cleanup()
{
    peers.clear();
    host.reset();
    windows.reset();
}

void TestHost::startHost(int resultPauseMs)
{
    host.reset();
    windows->settings.resultPauseMs = resultPauseMs;
    host = windows->window();
    host->login->setText(QStringLiteral("Хозяин"));
    QTest::mouseClick(host->Bserver, Qt::LeftButton);
    QVERIFY(host->SSocket->isListening());
}

RawPeer *TestHost::admitGuest(const QByteArray &greeting)
{
    peers.push_back(std::make_unique<RawPeer>());
    RawPeer *peer = peers.back().get();
    if (!peer->connectToGame())
        return nullptr;
    if (!QTest::qWaitFor([&] { return peer->received.size() >= 8; }, 5000))
        return nullptr;
    peer->received.clear();
    if (!greeting.isEmpty()) {
        peer->send(greeting);
        if (!QTest::qWaitFor([&] { return host->hod(); }, 5000))
            return nullptr;
    }
    return peer;
}

void TestHost::createsAGameAndGreetsTheFirstConnection()
{
    QVERIFY(host->Panel1->isHidden());
    QVERIFY(!host->Panel2->isHidden());
    QCOMPARE(host->player1->text(), QStringLiteral("Хозяин"));
    QVERIFY(host->player2->text().isEmpty());
    QVERIFY(!host->solo());
    QVERIFY(!host->hod());
    QTest::mouseClick(host->B5, Qt::LeftButton); // no guest yet: refused
    QCOMPARE(boardOf(*host), QStringLiteral("........."));

    RawPeer peer;
    QVERIFY(peer.connectToGame());
    QTRY_COMPARE(peer.received, QByteArray("00\xD5\xEE\xE7\xFF\xE8\xED")); // 00Хозяин
    QVERIFY(logOf(*host).isEmpty()); // an arrival alone writes nothing

    peer.send("00\xC2\xE0\xF1\xFF");
    QTRY_VERIFY(host->hod());
    QCOMPARE(host->player2->text(), QStringLiteral("Вася"));
    QCOMPARE(logOf(*host), QStringList({"[t] К Вам зашол Вася", "[t] Ваш ход"}));
}

void TestHost::refusesFurtherConnectionsAndDoesNotHearThem()
{
    RawPeer *guest = admitGuest();
    QVERIFY(guest);
    host->NP1->setText(QStringLiteral("2"));

    RawPeer stranger;
    QVERIFY(stranger.connectToGame());
    QTRY_COMPARE(stranger.received, QByteArray("99"));
    // The stranger greets, moves and chats: none of it reaches the game.
    QVERIFY(sendAlone(stranger, "00Mallory", *host));
    QVERIFY(sendAlone(stranger, "205", *host));
    QVERIFY(sendAlone(stranger, "10hi", *host));
    // The guest's chat, read after all of it, is the only line that comes.
    QVERIFY(sendAlone(*guest, "10ok", *host));
    QTRY_COMPARE(logOf(*host).size(), 3);
    QCOMPARE(host->player2->text(), QStringLiteral("Вася"));
    QCOMPARE(boardOf(*host), QStringLiteral("........."));
    QCOMPARE(logOf(*host), QStringList({"[t] Вася->ok", "[t] К Вам зашол Вася", "[t] Ваш ход"}));
    QVERIFY(host->hod());
    QCOMPARE(stranger.received, QByteArray("99")); // nothing else, and left open
    QCOMPARE(stranger.socket->state(), QAbstractSocket::ConnectedState);

    // The host's move still goes to its guest alone.
    QTest::mouseClick(host->B1, Qt::LeftButton);
    QTRY_COMPARE(guest->received, QByteArray("201"));
    QTest::qWait(100);
    QCOMPARE(stranger.received, QByteArray("99"));
}

void TestHost::peerTextIsShownAsPlainText()
{
    RawPeer *guest = admitGuest("00<img src=x><b>B</b>");
    QVERIFY(guest);
    QCOMPARE(host->player2->text(), QStringLiteral("<img src=x><b>B</b>"));
    QCOMPARE(host->player2->textFormat(), Qt::PlainText);
    guest->send("10<i>hi</i>&amp;");
    QTRY_COMPARE(logOf(*host).first(), QStringLiteral("[t] <img src=x><b>B</b>-><i>hi</i>&amp;"));
}

void TestHost::appliesTheGuestsMessages_data()
{
    QTest::addColumn<QList<QByteArray>>("writes"); // each write goes out on its own
    QTest::addColumn<QString>("board");
    QTest::addColumn<QStringList>("log");          // after the greeting's two lines; "^" marks a line at the top
    QTest::addColumn<bool>("hod");
    QTest::addColumn<QStringList>("reported");

    const QStringList none;
    QTest::newRow("move to cell 5") << QList<QByteArray>{"205"} << "....O...." << QStringList{"[t] Ваш ход"} << true << none;
    QTest::newRow("move split over two writes") << QList<QByteArray>{"2", "05"} << "....O...." << QStringList{"[t] Ваш ход"} << true << none;
    QTest::newRow("two moves in one read") << QList<QByteArray>{"201209"} << "O.......O" << QStringList{"[t] Ваш ход", "[t] Ваш ход"} << true << none;
    QTest::newRow("move and chat") << QList<QByteArray>{"20310ok"} << "..O......" << QStringList{"[t] Ваш ход", "^[t] Вася->ok"} << true << none;
    QTest::newRow("unknown code") << QList<QByteArray>{"07"} << "........." << none << true << none;
    QTest::newRow("results and busy are ignored") << QList<QByteArray>{"30", "40", "501", "99"} << "........." << none << true << none;
    QTest::newRow("cell 0") << QList<QByteArray>{"200"} << "........." << none << true << none;
    QTest::newRow("hexadecimal cell") << QList<QByteArray>{"20$"} << "........." << none << true
                                      << QStringList{"'$' is not a valid integer value."};
    QTest::newRow("letter for a cell") << QList<QByteArray>{"20a"} << "........." << none << true
                                       << QStringList{"'a' is not a valid integer value."};
    QTest::newRow("letters for a code") << QList<QByteArray>{"ab205"} << "........." << none << true
                                        << QStringList{"'ab' is not a valid integer value."};
    QTest::newRow("bad read, then a good one") << QList<QByteArray>{"zz", "206"} << ".....O..." << QStringList{"[t] Ваш ход"} << true
                                               << QStringList{"'zz' is not a valid integer value."};
}

void TestHost::appliesTheGuestsMessages()
{
    QFETCH(QList<QByteArray>, writes);
    QFETCH(QString, board);
    QFETCH(QStringList, log);
    QFETCH(bool, hod);
    QFETCH(QStringList, reported);

    RawPeer *guest = admitGuest();
    QVERIFY(guest);
    for (const QByteArray &bytes : writes)
        QVERIFY(sendAlone(*guest, bytes, *host)); // separate reads
    QStringList expected{"[t] К Вам зашол Вася", "[t] Ваш ход"};
    for (const QString &line : log) {
        if (line.startsWith(u'^'))
            expected.prepend(line.mid(1));
        else
            expected.append(line);
    }
    QTRY_COMPARE(logOf(*host), expected);
    QTRY_COMPARE(boardOf(*host), board);
    QCOMPARE(host->hod(), hod);
    QCOMPARE(windows->reports, reported);
}

void TestHost::movesAndResultsReachTheGuest_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<int>("click");
    QTest::addColumn<int>("digit");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("hod");
    QTest::newRow("plain move to cell 7") << QByteArray("........." ) << 7 << 0 << QByteArray("207") << QString() << false;
    QTest::newRow("X line wins") << QByteArray("XX.OO....") << 3 << 0 << QByteArray("20330") << "Вы выйграли! Ваш ход" << true;
    QTest::newRow("draw, guest opens") << QByteArray("XOXXOOO.X") << 8 << 1 << QByteArray("208501") << "Нечья! Ход соперника" << false;
    QTest::newRow("draw, host opens") << QByteArray("XOXXOOO.X") << 8 << 0 << QByteArray("208500") << "Нечья! Ваш ход" << true;
}

void TestHost::movesAndResultsReachTheGuest()
{
    QFETCH(QByteArray, before);
    QFETCH(int, click);
    QFETCH(int, digit);
    QFETCH(QByteArray, sent);
    QFETCH(QString, line);
    QFETCH(bool, hod);

    RawPeer *guest = admitGuest();
    QVERIFY(guest);
    windows->setRandom([digit](int) { return digit; });
    setBoardOf(*host, before.constData());
    QTest::mouseClick(host->field(click), Qt::LeftButton);
    QTRY_COMPARE(guest->received, sent);

    QStringList expected{"[t] К Вам зашол Вася", "[t] Ваш ход", "[t] Ход соперника"};
    if (!line.isEmpty()) {
        expected << line;
        QCOMPARE(boardOf(*host), QStringLiteral("........."));
    } else {
        QCOMPARE(host->field(click)->text(), QStringLiteral("X"));
    }
    QCOMPARE(logOf(*host), expected);
    QCOMPARE(host->hod(), hod);
    QCOMPARE(host->NP1->text(), line.startsWith(u"Вы") ? QStringLiteral("1") : QStringLiteral("0"));
    QCOMPARE(host->NP2->text(), QStringLiteral("0"));
}

void TestHost::chatWithoutAGuestIsReportedAndNotLogged()
{
    host->msg->setText(QStringLiteral("есть кто?"));
    QTest::mouseClick(host->MsgB, Qt::LeftButton);
    QCOMPARE(windows->reports, QStringList{"List index out of bounds (0)"});
    QVERIFY(logOf(*host).isEmpty());
    QTRY_VERIFY(!host->reporting()); // the player presses OK

    // An empty text sends nothing, so nothing can fail: it is logged.
    host->msg->clear();
    QTest::mouseClick(host->MsgB, Qt::LeftButton);
    QCOMPARE(windows->reports.size(), 1);
    QCOMPARE(logOf(*host), QStringList{"[t] Хозяин->"});
}

void TestHost::guestDepartureResetsTheHost()
{
    RawPeer *guest = admitGuest();
    QVERIFY(guest);
    host->NP1->setText(QStringLiteral("4"));
    host->NP2->setText(QStringLiteral("3"));
    guest->send("205");
    QTRY_COMPARE(boardOf(*host), QStringLiteral("....O...."));
    guest->socket->disconnectFromHost();

    QTRY_COMPARE(host->countedAtLastDeparture(), 1);
    QCOMPARE(host->departures(), 1);
    QCOMPARE(host->windowTitle(), QStringLiteral("1")); // the caption shows the count
    QCOMPARE(boardOf(*host), QStringLiteral("........."));
    QVERIFY(host->player2->text().isEmpty());
    QCOMPARE(host->NP2->text(), QStringLiteral("0"));
    QCOMPARE(host->NP1->text(), QStringLiteral("4"));
    QCOMPARE(logOf(*host).last(), QStringLiteral("Вася Вышел"));
    QVERIFY(!host->hod());
    QVERIFY(!host->Panel2->isHidden()); // still the game screen, still listening
    QVERIFY(host->SSocket->isListening());
}

void TestHost::refusedConnectionLeavingOnlyCounts()
{
    RawPeer *guest = admitGuest();
    QVERIFY(guest);
    RawPeer stranger;
    QVERIFY(stranger.connectToGame());
    QTRY_COMPARE(stranger.received, QByteArray("99"));
    stranger.socket->disconnectFromHost();
    QTRY_COMPARE(host->countedAtLastDeparture(), 2);
    QCOMPARE(host->windowTitle(), QStringLiteral("2"));
    QCOMPARE(host->player2->text(), QStringLiteral("Вася"));
    QVERIFY(host->hod());
    QCOMPARE(logOf(*host).size(), 2);

    // Now the guest leaves: one connection left to count.
    guest->socket->disconnectFromHost();
    QTRY_COMPARE(host->countedAtLastDeparture(), 1);
    QCOMPARE(host->departures(), 2);
    QCOMPARE(host->windowTitle(), QStringLiteral("1"));
    QCOMPARE(logOf(*host).last(), QStringLiteral("Вася Вышел"));
}

void TestHost::connectionThatNeverGreetedLeavesWithoutAName()
{
    RawPeer *peer = admitGuest(QByteArray());
    QVERIFY(peer);
    peer->socket->disconnectFromHost();
    QTRY_COMPARE(host->countedAtLastDeparture(), 1);
    QCOMPARE(logOf(*host), QStringList{" Вышел"});
}

void TestHost::nextGuestIsGreetedAfterTheFirstLeaves()
{
    RawPeer *first = admitGuest();
    QVERIFY(first);
    RawPeer stranger; // refused while the first guest plays
    QVERIFY(stranger.connectToGame());
    QTRY_COMPARE(stranger.received, QByteArray("99"));
    first->socket->disconnectFromHost();
    QTRY_VERIFY(host->player2->text().isEmpty());

    RawPeer *second = admitGuest("00" + ToAnsi(QStringLiteral("Петя")));
    QVERIFY(second);
    QCOMPARE(host->player2->text(), QStringLiteral("Петя"));
    QTest::mouseClick(host->B2, Qt::LeftButton);
    QTRY_COMPARE(second->received, QByteArray("202"));
    QCOMPARE(stranger.received, QByteArray("99"));
}

void TestHost::nothingArrivingDuringTheResultCheckCountsTwice_data()
{
    QTest::addColumn<QByteArray>("during");
    QTest::addColumn<QString>("board");
    QTest::addColumn<QStringList>("after"); // lines after the result line
    QTest::addColumn<bool>("hod");
    QTest::newRow("a move") << QByteArray("206") << ".....O..." << QStringList{"[t] Ваш ход"} << true;
    QTest::newRow("a move that would finish the old board") << QByteArray("209") << "........O"
                                                            << QStringList{"[t] Ваш ход"} << true;
    QTest::newRow("chat") << QByteArray("10gg") << "........." << QStringList{} << true;
}

void TestHost::nothingArrivingDuringTheResultCheckCountsTwice()
{
    QFETCH(QByteArray, during);
    QFETCH(QString, board);
    QFETCH(QStringList, after);
    QFETCH(bool, hod);

    startHost(200);
    RawPeer *guest = admitGuest();
    QVERIFY(guest);
    setBoardOf(*host, "XX.OO....");
    // The guest's bytes are already waiting when the host's winning click
    // runs its result check, which lets socket events run.
    guest->send(during);
    QVERIFY(deliveredTo(*host)); // but not yet read: no events run here
    QTest::mouseClick(host->B3, Qt::LeftButton);

    QTRY_COMPARE(boardOf(*host), board);
    QTRY_VERIFY(!host->boardShown()); // and what waited for the cleared board is acted on
    QCOMPARE(host->NP1->text(), QStringLiteral("1"));
    QCOMPARE(host->NP2->text(), QStringLiteral("0"));
    QStringList log = logOf(*host);
    const bool chat = during.startsWith("10");
    if (chat) // received chat goes to the top
        QCOMPARE(log.takeFirst(), QStringLiteral("[t] Вася->gg"));
    QCOMPARE(log, QStringList({"[t] К Вам зашол Вася", "[t] Ваш ход", "[t] Ход соперника",
                               "Вы выйграли! Ваш ход"}) + after);
    QCOMPARE(host->hod(), hod);
    // The host's chat comes after anything else it would send: the result
    // went out once.
    host->msg->setText(QStringLiteral("ещё"));
    QTest::mouseClick(host->MsgB, Qt::LeftButton);
    QTRY_VERIFY(guest->received.endsWith("10\xE5\xF9\xB8"));
    QCOMPARE(guest->received, QByteArray("20330") + "10\xE5\xF9\xB8"); // ещё
}

void TestHost::departureDuringTheResultCheckRunsAfterIt()
{
    startHost(200);
    RawPeer *guest = admitGuest();
    QVERIFY(guest);
    setBoardOf(*host, "XX.OO....");
    guest->socket->disconnectFromHost(); // nothing left to write: closes at once
    QVERIFY(deliveredTo(*host));
    QTest::mouseClick(host->B3, Qt::LeftButton);

    QTRY_COMPARE(host->countedAtLastDeparture(), 1);
    QCOMPARE(logOf(*host), QStringList({"[t] К Вам зашол Вася", "[t] Ваш ход", "[t] Ход соперника",
                                        "Вы выйграли! Ваш ход", "Вася Вышел"}));
    QCOMPARE(host->NP1->text(), QStringLiteral("1"));
    QVERIFY(!host->hod()); // waiting for a guest, not holding a turn it cannot play
    QCOMPARE(boardOf(*host), QStringLiteral("........."));
}

void TestHost::bindFailureIsReportedAndTheScreensStay()
{
    host.reset(); // frees the port
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::AnyIPv4, TestWindows::port()));
    host = windows->window();
    host->login->setText(QStringLiteral("Хозяин"));
    QTest::mouseClick(host->Bserver, Qt::LeftButton);
    QCOMPARE(windows->reports.size(), 1);
    QVERIFY2(windows->reports[0].startsWith(QStringLiteral("Windows socket error: ")), qPrintable(windows->reports[0]));
    QVERIFY2(windows->reports[0].endsWith(QStringLiteral("(10048), on API 'bind'")), qPrintable(windows->reports[0]));
    QVERIFY(!host->SSocket->isListening());
    QVERIFY(!host->Panel1->isHidden());
    QVERIFY(host->Panel2->isHidden());
    QCOMPARE(host->player1->text(), QStringLiteral("Хозяин"));

    QTRY_VERIFY(!host->reporting()); // the player presses OK
    squatter.close();
    QTest::mouseClick(host->Bserver, Qt::LeftButton);
    QVERIFY(host->SSocket->isListening());
    QVERIFY(host->Panel1->isHidden());
    QCOMPARE(windows->reports.size(), 1);
}

void TestHost::floodOfBadMessagesNeverStacksBoxes()
{
    host->show();
    RawPeer *guest = admitGuest();
    QVERIFY(guest);

    bool heard = false;
    windows->whileBoxOpen = [&] {
        for (int i = 0; i < 2000; ++i) {
            guest->send("xy");
            QCoreApplication::processEvents(); // the one event loop reads the sockets while the box is open
        }
        guest->send("205"); // acted on while the box is still open
        heard = QTest::qWaitFor([&] { return boardOf(*host) == u"....O...."; }, 5000);
    };
    guest->send("ab");
    QTRY_VERIFY_WITH_TIMEOUT(heard && windows->boxesOpen() == 0, 10000);
    // The game goes on, and the move after the box is the mark that all
    // before it was acted on.
    guest->send("209");
    QTRY_COMPARE(boardOf(*host), QStringLiteral("....O...O"));

    QCOMPARE(windows->mostBoxesOpen, 1);
    // Everything that failed while the box was open was acted on then, so
    // nothing piles up behind it.
    QCOMPARE(windows->reports, QStringList{"'ab' is not a valid integer value."});
}

// The program's rest after a report, made long, so that a test's steps fall
// well inside it on a machine however loaded.
constexpr int RestMs = 3000;

// A host with that rest and a raw guest whose bad message has had its box,
// closed by the player; or null.
RawPeer *TestHost::guestAfterOneReport()
{
    windows->settings.peerReportRestMs = RestMs;
    startHost();
    host->show();
    RawPeer *guest = admitGuest();
    if (!guest)
        return nullptr;
    guest->send("ab");
    const bool reported = QTest::qWaitFor([&] {
        return windows->reports == QStringList{"'ab' is not a valid integer value."} && !host->reporting();
    });
    return reported ? guest : nullptr;
}

void TestHost::peersFailuresInARowAreOneReport()
{
    RawPeer *guest = guestAfterOneReport();
    QVERIFY(guest);

    // The guest goes on sending bad messages, a quarter of a second apart:
    // each is acted on, none opens the box again, and the player plays.
    for (int i = 0; i < 16; ++i) {
        guest->send("xy");
        QTest::qWait(250);
        QVERIFY(!host->reporting());
    }
    guest->send("205");
    QTRY_COMPARE(boardOf(*host), QStringLiteral("....O...."));
    QTest::mouseClick(host->B9, Qt::LeftButton);
    QTRY_COMPARE(guest->received, QByteArray("209"));
    QCOMPARE(windows->reports.size(), 1);

    // Once the guest's messages have failed no more for the rest, the next
    // failure is a report of its own.
    QTest::qWait(RestMs + 500);
    guest->send("zz");
    QTRY_COMPARE(windows->reports,
                 QStringList({"'ab' is not a valid integer value.", "'zz' is not a valid integer value."}));
}

void TestHost::playersOwnFailureIsShownInTheRest()
{
    RawPeer *guest = guestAfterOneReport();
    QVERIFY(guest);
    QElapsedTimer sinceOk;
    sinceOk.start();

    // The guest leaves; the player, not knowing it yet, says something: the
    // failure is the player's own, and shown at once.
    guest->socket->disconnectFromHost();
    QTRY_COMPARE(host->countedAtLastDeparture(), 1);
    host->msg->setText(QStringLiteral("ты где?"));
    QTest::mouseClick(host->MsgB, Qt::LeftButton);
    QVERIFY2(sinceOk.elapsed() < RestMs, "the click came after the rest");
    QCOMPARE(windows->reports,
             QStringList({"'ab' is not a valid integer value.", "List index out of bounds (0)"}));
}

void TestHost::strayClientLeavingWhileTheBoxIsOpenLeavesTheHostWhole()
{
    // A browser or a port scanner finds the waiting host: it is greeted,
    // its request is no number, and it is gone before the player presses OK.
    host->show();
    RawPeer stray;
    QVERIFY(stray.connectToGame());
    QTRY_VERIFY(stray.received.startsWith("00"));
    bool leftUnderTheBox = false;
    windows->whileBoxOpen = [&] {
        stray.socket->disconnectFromHost();
        leftUnderTheBox = QTest::qWaitFor([&] { return host->countedAtLastDeparture() == 1; }, 5000);
    };
    stray.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    QTRY_VERIFY(leftUnderTheBox && windows->boxesOpen() == 0);
    QCOMPARE(windows->reports, QStringList{"'GE' is not a valid integer value."});
    QCOMPARE(logOf(*host), QStringList{" Вышел"});

    // The host lives on and greets the next guest, who plays.
    QTRY_COMPARE(connectionsOf(*host), 0); // the departed connection is let go
    RawPeer *guest = admitGuest();
    QVERIFY(guest);
    QTest::mouseClick(host->B9, Qt::LeftButton);
    QTRY_COMPARE(guest->received, QByteArray("209"));
}

void TestHost::guestsMoveIsActedOnWhileTheBoxIsOpen()
{
    host->show();
    RawPeer *guest = admitGuest();
    QVERIFY(guest);
    // "ab" raises the box; "201" comes on the same connection while it is up.
    QCOMPARE(boardUnderTheBox(*windows, *host, *guest, "ab", "201"), QStringLiteral("O........"));
    QCOMPARE(windows->boxesOpen(), 0);
    QCOMPARE(logOf(*host), QStringList({"[t] К Вам зашол Вася", "[t] Ваш ход", "[t] Ваш ход"}));
    QCOMPARE(windows->reports, QStringList{"'ab' is not a valid integer value."});
}

void TestHost::logIsWholeOnceTheMoveLetsEventsRun_data()
{
    QTest::addColumn<QString>("score");
    QTest::addColumn<QStringList>("seen");
    const QStringList before{"[t] К Вам зашол Вася", "[t] Ваш ход", "[t] Ваш ход"};
    // The result goes out first; the pause that follows shows its line.
    QTest::newRow("result pause") << "0" << before + QStringList{"Вы праиграли! Ход соперника"};
    // The guest's score cannot be raised: the box shows what came before.
    QTest::newRow("error box") << "много" << before;
}

void TestHost::logIsWholeOnceTheMoveLetsEventsRun()
{
    QFETCH(QString, score);
    QFETCH(QStringList, seen);
    startHost(300);
    host->show();
    RawPeer *guest = admitGuest();
    QVERIFY(guest);
    setBoardOf(*host, "XX.OO....");
    host->NP2->setText(score);

    // The log and the board as a reader finds them inside the winning
    // move's handler: when the result reaches the guest during the pause,
    // or while the error box is up.
    QStringList log;
    QString board;
    const auto look = [&] {
        if (!log.isEmpty())
            return;
        log = logOf(*host);
        board = boardOf(*host);
    };
    connect(guest->socket, &QTcpSocket::readyRead, this, look);
    windows->whileBoxOpen = look;
    guest->send("206");

    QTRY_VERIFY(!log.isEmpty());
    QCOMPARE(board, QStringLiteral("XX.OOO..."));
    QCOMPARE(log, seen);
}

void TestHost::logAtItsBoundKeepsTheNewestInOrderAndFollows_data()
{
    // The host's own chat goes in at the end, the guest's at the top: the
    // oldest lines are where the two runs meet.
    QTest::addColumn<int>("ownLines");
    QTest::addColumn<int>("guestEvery");  // a guest's line after every so many of the host's
    QTest::addColumn<int>("guestLength"); // characters of each guest's line
    QTest::addColumn<bool>("lastAtTop");
    QTest::newRow("past the lines, ending at the end") << TGameLog::MostLines + 710 << 150 << 10 << false;
    QTest::newRow("past the lines, ending at the top") << TGameLog::MostLines + 700 << 150 << 10 << true;
    QTest::newRow("past the characters") << 400 << 1 << MostShownCharacters << true;
}

void TestHost::logAtItsBoundKeepsTheNewestInOrderAndFollows()
{
    QFETCH(int, ownLines);
    QFETCH(int, guestEvery);
    QFETCH(int, guestLength);
    QFETCH(bool, lastAtTop);
    host->show();
    RawPeer *guest = admitGuest();
    QVERIFY(guest);
    // Every line written, oldest first, and whether it went in at the top.
    QList<std::pair<QString, bool>> written{{"[t] К Вам зашол Вася", false}, {"[t] Ваш ход", false}};
    int guestLines = 0;
    const auto guestSays = [&] {
        const QString text = QStringLiteral("g%1 ").arg(++guestLines).leftJustified(guestLength, u'ж');
        written.append({QStringLiteral("[t] Вася->") + text, true});
        return sendAlone(*guest, "10" + ToAnsi(text), *host);
    };
    for (int i = 1; i <= ownLines; ++i) {
        host->msg->setText(QStringLiteral("h%1").arg(i));
        host->MsgB->click();
        written.append({QStringLiteral("[t] Хозяин->h%1").arg(i), false});
        if (i % guestEvery == 0)
            QVERIFY(guestSays());
    }
    if (lastAtTop)
        QVERIFY(guestSays());
    QTRY_VERIFY(readToTheEnd(*host));

    const QStringList log = logOf(*host);
    const QTextDocument *document = host->Chat->document();
    QVERIFY2(log.size() <= TGameLog::MostLines && document->characterCount() <= TGameLog::MostCharacters,
             qPrintable(QStringLiteral("%1 lines, %2 characters").arg(log.size()).arg(document->characterCount())));
    QVERIFY2(log.size() < written.size(), "the bound was never reached");
    // The newest lines, the top's newest first, then the end's oldest first.
    QStringList top, end;
    for (const auto &[line, atTop] : written.mid(written.size() - log.size()))
        (atTop ? top : end) << line;
    std::reverse(top.begin(), top.end());
    QCOMPARE(log, top + end);
    QVERIFY2(log.size() >= TGameLog::MostLines / 2 || document->characterCount() >= TGameLog::MostCharacters / 2,
             "too much dropped");

    // And the view follows the last line written: the caret on it, in
    // sight, where the player sees it.
    QPlainTextEdit *view = host->Chat;
    if (lastAtTop)
        QTRY_COMPARE(view->textCursor().position(), 0);
    else
        QTRY_VERIFY(view->textCursor().atEnd());
    QTRY_VERIFY(view->viewport()->rect().contains(view->cursorRect()));
    QCOMPARE(view->textCursor().block().text().section(QStringLiteral("] "), 1),
             written.last().first.section(QStringLiteral("] "), 1));
    QVERIFY(view->verticalScrollBar()->maximum() > 0);
}

void TestHost::messagesSentApartDuringThePauseStayApart()
{
    startHost(1000); // the program's own pause
    // The guest runs on a thread of its own with plain blocking sockets, so
    // that it goes on sending while the host's thread is in its pause.
    std::atomic<bool> go{false}, done{false};
    std::thread remote([&, port = TestWindows::port()] {
        const int fd = connectBlocking(port);
        if (fd < 0)
            return;
        const auto sendBytes = [fd](const QByteArray &bytes) { return ::write(fd, bytes.constData(), size_t(bytes.size())); };
        std::string heard;
        const auto waitFor = [&](const char *text) {
            char buffer[64];
            while (heard.find(text) == std::string::npos && !done) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0)
                    return;
                heard.append(buffer, size_t(n));
            }
        };
        waitFor("00"); // the host's greeting
        sendBytes("00\xC2\xE0\xF1\xFF"); // 00Вася
        while (!go && !done)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sendBytes("203"); // the winning move
        waitFor("40");
        // It has won: it chats, and a moment later opens the next game,
        // both while the host still shows the finished board.
        sendBytes(ToAnsi(QStringLiteral("10в паузе")));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sendBytes("201");
        while (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::close(fd);
    });
    const auto finish = qScopeGuard([&] { done = true; remote.join(); });

    QTRY_VERIFY(host->hod());
    setBoardOf(*host, "OO.XX....");
    go = true;
    QTRY_COMPARE_WITH_TIMEOUT(boardOf(*host), QStringLiteral("O........"), 5000);
    QStringList log = logOf(*host);
    QCOMPARE(log.takeFirst(), QStringLiteral("[t] Вася->в паузе"));
    QCOMPARE(log, QStringList({"[t] К Вам зашол Вася", "[t] Ваш ход", "[t] Ваш ход",
                               "Вы праиграли! Ход соперника", "[t] Ваш ход"}));
    QCOMPARE(host->NP2->text(), QStringLiteral("1"));
    QVERIFY(host->hod());
    QVERIFY(windows->reports.isEmpty());
}

void TestHost::guestsResetIsAnErrorOfItsConnection_data()
{
    QTest::addColumn<bool>("reset");
    QTest::addColumn<QStringList>("reported");
    QTest::newRow("closed in order") << false << QStringList();
    QTest::newRow("reset") << true << QStringList{"Asynchronous socket error 10054."};
}

void TestHost::guestsResetIsAnErrorOfItsConnection()
{
    QFETCH(bool, reset);
    QFETCH(QStringList, reported);
    RawPeer *guest = admitGuest();
    QVERIFY(guest);
    guest->send("205");
    QTRY_COMPARE(boardOf(*host), QStringLiteral("....O...."));
    if (reset)
        guest->reset();
    else
        guest->socket->disconnectFromHost();
    // Either way the guest has left: the host resets and waits for the next.
    QTRY_COMPARE(host->countedAtLastDeparture(), 1);
    QTRY_COMPARE(windows->reports, reported);
    QCOMPARE(logOf(*host).last(), QStringLiteral("Вася Вышел"));
    QCOMPARE(boardOf(*host), QStringLiteral("........."));
    RawPeer *next = admitGuest("00" + ToAnsi(QStringLiteral("Петя")));
    QVERIFY(next);
    QCOMPARE(host->player2->text(), QStringLiteral("Петя"));
}

void TestHost::guestThatLeftDuringThePauseHoldsNothing()
{
    startHost(300);
    RawPeer *guest = admitGuest();
    QVERIFY(guest);
    setBoardOf(*host, "XX.......");
    // While the host shows its won game, the guest makes three moves that
    // win the next one, and leaves.
    connect(guest->socket, &QTcpSocket::readyRead, this, [guest] {
        if (!guest->received.endsWith("30"))
            return;
        guest->send("201202203");
        guest->socket->disconnectFromHost();
    });
    QTest::mouseClick(host->B3, Qt::LeftButton);

    QTRY_COMPARE(host->countedAtLastDeparture(), 1);
    // It can no longer be told an outcome: what it sent and the host had
    // not acted on is dropped, and it leaves at the clearing.
    QCOMPARE(logOf(*host).mid(3), QStringList({"Вы выйграли! Ваш ход", "Вася Вышел"}));
    QCOMPARE(host->NP1->text(), QStringLiteral("1"));
    QCOMPARE(host->NP2->text(), QStringLiteral("0")); // reset as the guest left
    QCOMPARE(boardOf(*host), QStringLiteral("........."));
    QVERIFY(windows->reports.isEmpty());
}

void TestHost::newcomerAfterAGuestThatLeftInThePauseIsGreeted()
{
    startHost(300);
    RawPeer *guest = admitGuest();
    QVERIFY(guest);
    setBoardOf(*host, "OO.XX....");
    // The guest wins. While the host shows the finished game, the guest
    // wins the next one in one write and leaves, and a newcomer arrives.
    RawPeer newcomer;
    connect(guest->socket, &QTcpSocket::readyRead, this, [&] {
        if (!guest->received.endsWith("40"))
            return;
        guest->send("201202203");
        guest->socket->disconnectFromHost();
        newcomer.socket->connectToHost(QHostAddress::LocalHost, TestWindows::port());
    });
    guest->send("203");

    // Its departure at the clearing, what it sent dropped, then the
    // newcomer, whom a host without a guest greets.
    QTRY_COMPARE_WITH_TIMEOUT(newcomer.received, QByteArray("00\xD5\xEE\xE7\xFF\xE8\xED"), 5000); // 00Хозяин
    QCOMPARE(logOf(*host).mid(2), QStringList({"[t] Ваш ход", "Вы праиграли! Ход соперника", "Вася Вышел"}));
    newcomer.send("00" + ToAnsi(QStringLiteral("Петя")));
    QTRY_COMPARE(host->player2->text(), QStringLiteral("Петя"));
    QTRY_VERIFY(host->hod());
    QTest::mouseClick(host->B5, Qt::LeftButton);
    QTRY_COMPARE(newcomer.received.mid(8), QByteArray("205"));
    QVERIFY(windows->reports.isEmpty());
}

void TestHost::guestThatWinsAndClosesAtOnceSimplyLeaves()
{
    startHost(300);
    host->show();
    // A guest with plain sockets wins and closes at once: the host's result
    // reaches it after it stopped reading, so its close goes out as a reset,
    // drawn by the result, while the host shows the finished game.
    std::atomic<bool> go{false}, done{false};
    std::thread remote([&, port = TestWindows::port()] {
        const int fd = connectBlocking(port);
        if (fd < 0)
            return;
        char greeting[64];
        if (::read(fd, greeting, sizeof greeting) <= 0)
            return;
        (void)!::write(fd, "00\xC2\xE0\xF1\xFF", 6); // 00Вася
        while (!go && !done)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        (void)!::write(fd, "203", 3);
        pollfd result{fd, POLLIN, 0};
        ::poll(&result, 1, 5000); // the result is there, unread
        ::close(fd);
    });
    const auto finish = qScopeGuard([&] { done = true; remote.join(); });

    QTRY_VERIFY(host->hod());
    setBoardOf(*host, "OO.XX....");
    go = true;
    QTRY_COMPARE(host->countedAtLastDeparture(), 1);
    QTRY_COMPARE(logOf(*host).last(), QStringLiteral("Вася Вышел"));
    QCOMPARE(logOf(*host).mid(2), QStringList({"[t] Ваш ход", "Вы праиграли! Ход соперника", "Вася Вышел"}));
    QCOMPARE(windows->reports, QStringList());
    QCOMPARE(boardOf(*host), QStringLiteral("........."));

    // and the next guest is greeted
    RawPeer *next = admitGuest("00" + ToAnsi(QStringLiteral("Петя")));
    QVERIFY(next);
    QCOMPARE(windows->reports, QStringList());
}

void TestHost::refusedConnectionsResetClosesItSilently_data()
{
    QTest::addColumn<bool>("underThePause");
    QTest::newRow("while the game runs") << false;
    QTest::newRow("while the host shows a finished game") << true;
}

void TestHost::refusedConnectionsResetClosesItSilently()
{
    QFETCH(bool, underThePause);
    startHost(300);
    host->show();
    RawPeer *guest = admitGuest();
    QVERIFY(guest);
    // A connect scan: the handshake, our 99, and a reset.
    RawPeer stranger;
    QVERIFY(stranger.connectToGame());
    QTRY_COMPARE(stranger.received, QByteArray("99"));
    if (underThePause) {
        setBoardOf(*host, "OO.XX....");
        connect(guest->socket, &QTcpSocket::readyRead, this, [&] {
            if (guest->received.endsWith("40") && stranger.socket->state() == QAbstractSocket::ConnectedState)
                stranger.reset();
        });
        guest->send("203");
    } else {
        stranger.reset();
    }
    QTRY_COMPARE(host->countedAtLastDeparture(), 2); // it left, counted with the guest
    // The guest is still the guest; a chat line it sends after the reset
    // shows that everything before it has been handled.
    QVERIFY(sendAlone(*guest, "10~", *host));
    QTRY_COMPARE(logOf(*host).first(), QStringLiteral("[t] Вася->~"));
    QCOMPARE(windows->reports, QStringList());
    QCOMPARE(host->player2->text(), QStringLiteral("Вася"));
    QCOMPARE(host->NP2->text(), underThePause ? QStringLiteral("1") : QStringLiteral("0"));
}

QTEST_MAIN(TestHost)
#include "tst_host.moc"
