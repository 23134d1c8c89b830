// A guest window against a raw host that speaks exact bytes.

#include "net/codepage.h"
#include "fixture.h"
#include "common/conventions.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>

#include <QProcess>

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

// Drives a real guest window over loopback TCP while a scripted host sends literal bytes, then
// checks what the player would see: screens, board, log, turn, scores and reported errors. Most
// tests begin with join(), which clicks the join button, waits for the greeting and hands back the
// host's end of the connection for the test to write to or close. A message opens with a
// two-character code: 00 a name, 10 chat, 20 a move, 30 and 40 a win for host or guest, 50 a draw,
// 99 busy. The window, the host and the window factory are built anew for each test and data row.
class TestGuest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void joinsGreetsAndWaitsForTheHost();
    void appliesTheHostsMessages_data();
    void appliesTheHostsMessages();
    void busyHostSendsTheGuestBackButKeepsTheConnection();
    void hostGoingAwaySendsTheGuestBack();
    void joinFailuresEndInAClearAnswer_data();
    void joinFailuresEndInAClearAnswer();
    void silentAddressTimesOutAndSecondClickIsIgnored();
    void errorCaptionsByCode_data();
    void errorCaptionsByCode();
    void errorOnOpenConnectionEndsItAndKeepsTheCaption();
    void hostWithTheTurnButNoGuestKeepsItsCell();
    void chatGoesToTheHostAndIntoTheLog();
    void hostsMoveIsAppliedWhileTheBoxIsOpen();
    void howTheConnectionEndsShowsItsCaption_data();
    void howTheConnectionEndsShowsItsCaption();

private:
    // Returns the host's end of the new connection, or nullptr if a step fails or takes over five
    // seconds, so callers check it before use. The pointer belongs to server and must not outlive
    // it.
    RawPeer *join(const QString &name = QStringLiteral("Петя"));
    std::unique_ptr<TForm1> guest;
    std::unique_ptr<RawHost> server;
    std::unique_ptr<TestWindows> windows;
};

// The raw host is created but does not listen yet. Tests that need a refused connection or the
// port for themselves rely on that; join() starts listening on demand.
void TestGuest::init()
{
    windows = std::make_unique<TestWindows>();
    guest = windows->window();
    server = std::make_unique<RawHost>();
}

// The window goes first, while the host it may still be connected to and the TestWindows that made
// it both exist.
void TestGuest::cleanup()
{
    guest.reset();
    server.reset();
    windows.reset();
}

RawPeer *TestGuest::join(const QString &name)
{
    // A second join in the same test finds the host already listening and reuses it, so peers
    // counts the connections of the whole test.
    if (!server->server.isListening() && !server->listen())
        return nullptr;
    guest->login->setText(name);
    QTest::mouseClick(guest->Bclient, Qt::LeftButton);
    // Peers of earlier joins stay in the list, so success means growth past this count, not a list
    // that is merely non-empty.
    const int before = int(server->peers.size());
    // The two ends notice the connection at different moments. Waiting for both the new peer and
    // the hidden start screen means that neither side is still half way through the join.
    if (!QTest::qWaitFor([&] { return int(server->peers.size()) > before && guest->Panel1->isHidden(); }, 5000))
        return nullptr;
    RawPeer *host = server->peers.back().get();
    // The name travels in the one-byte code page, not in UTF-8: "Петя" becomes the four bytes CF
    // E5 F2 FF after the code 00.
    const QByteArray greeting = "00" + ToAnsi(name);
    if (!QTest::qWaitFor([&] { return host->received == greeting; }, 5000))
        return nullptr;
    // Drops the greeting, so later comparisons of received cover just what the test itself made
    // the guest send.
    host->received.clear();
    return host;
}

// Follows the join step by step instead of through join(), because the states in between are what
// it checks: start screen up until the connection stands, then the greeting, the game screen and
// the host's turn.
void TestGuest::joinsGreetsAndWaitsForTheHost()
{
    QVERIFY(server->listen());
    guest->login->setText(QStringLiteral("Петя"));
    QTest::mouseClick(guest->Bclient, Qt::LeftButton);
    QVERIFY(!guest->Panel1->isHidden()); // the screens wait for the connection
    QTRY_COMPARE(server->peers.size(), std::size_t(1));
    QTRY_COMPARE(server->peer(0)->received, QByteArray("00\xCF\xE5\xF2\xFF"));
    QVERIFY(guest->Panel1->isHidden());
    QVERIFY(!guest->Panel2->isHidden());
    QCOMPARE(guest->player2->text(), QStringLiteral("Петя"));
    QCOMPARE(logOf(*guest), QStringList{"[t] Ход соперника"});
    QVERIFY(!guest->hod());
    QTest::mouseClick(guest->B5, Qt::LeftButton); // the host moves first
    QCOMPARE(boardOf(*guest), QStringLiteral("........."));

    server->peer(0)->send("00\xD5\xEE\xE7\xFF\xE8\xED"); // 00Хозяин
    QTRY_COMPARE(guest->player1->text(), QStringLiteral("Хозяин"));
    // The host's greeting fills in the name but adds no log line and does not hand over the turn.
    QCOMPARE(logOf(*guest).size(), 1);
    QVERIFY(!guest->hod());
}

// Each row gives a board, the host's writes and the full outcome. Boards are nine characters,
// cells 1 to 9 from left to right, with a dot for an empty cell; move "207" therefore puts X at
// the seventh character.
void TestGuest::appliesTheHostsMessages_data()
{
    QTest::addColumn<QByteArray>("before"); // the board as the messages find it
    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::addColumn<QString>("board");
    QTest::addColumn<QStringList>("log"); // after the join's own line
    // True when the guest may move. Every row starts with false, as the host opens the first game.
    QTest::addColumn<bool>("hod");
    QTest::addColumn<QString>("scores");   // NP1:NP2, from 2:3
    QTest::addColumn<QStringList>("reported");
    const QStringList none;
    QTest::newRow("move to cell 7") << QByteArray(".........") << QList<QByteArray>{"207"} << "......X.."
                                    << QStringList{"[t] Ваш ход"} << true << "2:3" << none;
    // The guest does not look for a winner itself. X on 1, 2 and 3 stays on the board and the turn
    // passes as after an ordinary move; the result has to come from the host as its own message.
    QTest::newRow("a completed X line is not judged") << QByteArray("XX.OO....") << QList<QByteArray>{"203"} << "XXXOO...."
                                                      << QStringList{"[t] Ваш ход"} << true << "2:3" << none;
    // A host win raises NP1 from 2 to 3, clears the board and leaves the opening move to the host.
    // In the next row the guest wins, so NP2 goes from 3 to 4 and the guest opens.
    QTest::newRow("host won") << QByteArray("XXXOO....") << QList<QByteArray>{"30"} << "........."
                              << QStringList{"Вы праиграли! Ход соперника"} << false << "3:3" << none;
    QTest::newRow("guest won") << QByteArray("OOOXX.X..") << QList<QByteArray>{"40"} << "........."
                               << QStringList{"Вы выйграли! Ваш ход"} << true << "2:4" << none;
    // The digit after 50 says who opens the next game: 0 is the host, while 1 and, two rows down,
    // 7 both give the turn to the guest. Scores stay at 2:3.
    QTest::newRow("draw, host opens") << QByteArray("XOXXOOOXX") << QList<QByteArray>{"500"} << "........."
                                      << QStringList{"Нечья! Ход соперника"} << false << "2:3" << none;
    QTest::newRow("draw, guest opens") << QByteArray("XOXXOOOXX") << QList<QByteArray>{"501"} << "........."
                                       << QStringList{"Нечья! Ваш ход"} << true << "2:3" << none;
    QTest::newRow("draw with another number") << QByteArray("XOXXOOOXX") << QList<QByteArray>{"507"} << "........."
                                              << QStringList{"Нечья! Ваш ход"} << true << "2:3" << none;
    // The board is cleared even though the digit cannot be read, but the failure comes before the
    // log line and before any change of turn.
    QTest::newRow("draw digit that does not convert") << QByteArray("XOXXOOOXX") << QList<QByteArray>{"50-"} << "........."
                                                      << none << false << "2:3" << QStringList{"'-' is not a valid integer value."};
    // TCP may deliver two messages in one read. "20330" has to be taken as the move "203" followed
    // by the result "30", which gives two log lines in that order.
    QTest::newRow("winning move and result in one read") << QByteArray("XX.OO....") << QList<QByteArray>{"20330"} << "........."
                                                         << QStringList{"[t] Ваш ход", "Вы праиграли! Ход соперника"} << false << "3:3" << none;
    // The opposite case: "2" is too short to be a code, so it has to be kept until "09" arrives
    // and completes the move "209" to the last cell.
    QTest::newRow("move split over two reads") << QByteArray(".........") << QList<QByteArray>{"2", "09"} << "........X"
                                               << QStringList{"[t] Ваш ход"} << true << "2:3" << none;
    // The guest applies the host's move without checking that the cell is free, so the O in cell 5
    // turns into X.
    QTest::newRow("move over an O") << QByteArray("....O....") << QList<QByteArray>{"205"} << "....X...."
                                    << QStringList{"[t] Ваш ход"} << true << "2:3" << none;
    // Everything after the code 10 is text, so "42" is chat and is not read as a further message.
    QTest::newRow("chat beginning with digits") << QByteArray(".........") << QList<QByteArray>{"1042"} << "........."
                                                << QStringList{"[t] Хозяин->42"} << false << "2:3" << none;
    QTest::newRow("empty chat") << QByteArray(".........") << QList<QByteArray>{"10"} << "........."
                                << QStringList{"[t] Хозяин->"} << false << "2:3" << none;
    // Cell 0 is ignored silently, while a minus sign fails as a number. Two writes thus leave a
    // single report and no move.
    QTest::newRow("cell 0 and a minus cell") << QByteArray(".........") << QList<QByteArray>{"200", "20-"} << "........."
                                             << none << false << "2:3" << QStringList{"'-' is not a valid integer value."};
    // An unknown code that is a number is dropped without a report. The next row differs because
    // "he" is no number at all, and the failed conversion is reported.
    QTest::newRow("unknown code") << QByteArray(".........") << QList<QByteArray>{"07"} << "........."
                                  << none << false << "2:3" << none;
    QTest::newRow("letters") << QByteArray(".........") << QList<QByteArray>{"hello"} << "........."
                             << none << false << "2:3" << QStringList{"'he' is not a valid integer value."};
}

void TestGuest::appliesTheHostsMessages()
{
    QFETCH(QByteArray, before);
    QFETCH(QList<QByteArray>, writes);
    QFETCH(QString, board);
    QFETCH(QStringList, log);
    QFETCH(bool, hod);
    QFETCH(QString, scores);
    QFETCH(QStringList, reported);

    RawPeer *host = join();
    QVERIFY(host);
    host->send("00\xD5\xEE\xE7\xFF\xE8\xED");
    QTRY_COMPARE(guest->player1->text(), QStringLiteral("Хозяин"));
    // Different starting scores show which side was credited: a host win must give 3:3, and
    // crediting the wrong side would give 2:4.
    guest->NP1->setText(QStringLiteral("2"));
    guest->NP2->setText(QStringLiteral("3"));
    // Set after the greeting and before the writes, directly on the window, so the position needs
    // no moves and leaves no lines in the log.
    setBoardOf(*guest, before.constData());

    for (const QByteArray &bytes : writes)
        QVERIFY(sendAlone(*host, bytes, *guest)); // separate reads
    QTRY_COMPARE(logOf(*guest), QStringList{"[t] Ход соперника"} + log);
    QTRY_COMPARE(boardOf(*guest), board);
    QCOMPARE(guest->hod(), hod);
    QCOMPARE(guest->NP1->text() + u':' + guest->NP2->text(), scores);
    QCOMPARE(windows->reports, reported);
    QVERIFY(!guest->Panel2->isHidden());
}

// Being turned away changes the screen but does not close the socket. The rest of the test depends
// on that: further clicks open no second connection, and the host's messages still reach the
// board.
void TestGuest::busyHostSendsTheGuestBackButKeepsTheConnection()
{
    RawPeer *host = join();
    QVERIFY(host);
    host->send("99");
    QTRY_COMPARE(guest->error->text(), QStringLiteral("Сервер уже занят другим игроком!"));
    QVERIFY(!guest->Panel1->isHidden());
    QVERIFY(guest->Panel2->isHidden());
    QCOMPARE(guest->login->text(), QStringLiteral("Петя"));
    QCOMPARE(guest->CSocket->state(), QAbstractSocket::ConnectedState);

    // The same address again: nothing at all. Another one: it cannot be
    // set on a live connection.
    QTest::mouseClick(guest->Bclient, Qt::LeftButton);
    guest->ip->setText(QStringLiteral("LOCALHOST"));
    QTest::mouseClick(guest->Bclient, Qt::LeftButton);
    QCOMPARE(windows->reports, QStringList{"Can't change value while socket is active."});
    // Gives a second connection time to show up, so that the count of one below means something.
    QTest::qWait(100);
    QCOMPARE(server->peers.size(), std::size_t(1));

    // What the host sends later is still applied on the hidden game screen.
    host->send("205");
    QTRY_COMPARE(guest->B5->text(), QStringLiteral("X"));
    QVERIFY(guest->Panel2->isHidden());
}

// Board and turn are reset when the host leaves, but the host's name and the score stay. The move
// and the score set beforehand make both halves of that visible.
void TestGuest::hostGoingAwaySendsTheGuestBack()
{
    RawPeer *host = join();
    QVERIFY(host);
    host->send("00\xD5\xEE\xE7\xFF\xE8\xED" );
    QTRY_COMPARE(guest->player1->text(), QStringLiteral("Хозяин"));
    guest->NP1->setText(QStringLiteral("1"));
    host->send("203");
    QTRY_VERIFY(guest->hod());
    host->socket->disconnectFromHost();

    QTRY_COMPARE(guest->error->text(), QStringLiteral("Сервер отключился"));
    QVERIFY(!guest->Panel1->isHidden());
    QVERIFY(guest->Panel2->isHidden());
    QCOMPARE(boardOf(*guest), QStringLiteral("........."));
    QVERIFY(!guest->hod());
    QCOMPARE(guest->player1->text(), QStringLiteral("Хозяин"));
    QCOMPARE(guest->NP1->text(), QStringLiteral("1"));

    // and the next join is a new attempt
    QVERIFY(join(QStringLiteral("Петя")));
    QCOMPARE(server->peers.size(), std::size_t(2));
}

void TestGuest::joinFailuresEndInAClearAnswer_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("caption");
    QTest::newRow("nothing listens") << "127.0.0.1" << "Сервер не найден!";
    // An empty address and a name that cannot be resolved end with the same caption as a host that
    // disconnects, not with the one for a refused connection.
    QTest::newRow("empty address") << "" << "Сервер отключился";
    QTest::newRow("name that does not resolve") << "no-such-host.invalid" << "Сервер отключился";
}

void TestGuest::joinFailuresEndInAClearAnswer()
{
    QFETCH(QString, address);
    QFETCH(QString, caption);
    // An old caption is put there first, so the expected text can only come from this attempt.
    guest->error->setText(QStringLiteral("Укажите Ваш Логин!"));
    guest->login->setText(QStringLiteral("Петя"));
    guest->ip->setText(address);
    QTest::mouseClick(guest->Bclient, Qt::LeftButton);
    // Looking up a name may take longer than the default five seconds of QTRY_COMPARE.
    QTRY_COMPARE_WITH_TIMEOUT(guest->error->text(), caption, 15000);
    QTRY_COMPARE(guest->CSocket->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(!guest->Panel1->isHidden());
    QVERIFY(guest->Panel2->isHidden());
    QVERIFY(logOf(*guest).isEmpty());
    QVERIFY(windows->reports.isEmpty());
}

void TestGuest::silentAddressTimesOutAndSecondClickIsIgnored()
{
    // A listener whose backlog is full and that never accepts: the kernel
    // drops further handshakes, as a host that has vanished would.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(TestWindows::port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QVERIFY(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
    QVERIFY(::listen(fd, 0) == 0);
    std::vector<std::unique_ptr<QTcpSocket>> fillers;
    for (int i = 0; i < 3; ++i) {
        fillers.push_back(std::make_unique<QTcpSocket>());
        fillers.back()->connectToHost(QHostAddress::LocalHost, TestWindows::port());
    }
    // connectToHost returns before the handshake is done. The pause lets the fillers occupy the
    // queue before the window tries the same port.
    QTest::qWait(300);

    // Set before a new window is made, since the one from init() was created with the earlier
    // settings. At 700 ms the timeout falls well within the five seconds QTRY_COMPARE allows
    // below.
    windows->settings.connectTimeoutMs = 700;
    guest = windows->window();
    guest->login->setText(QStringLiteral("Петя"));
    QTest::mouseClick(guest->Bclient, Qt::LeftButton);
    QVERIFY(guest->CSocket->state() != QAbstractSocket::UnconnectedState);
    QTest::mouseClick(guest->Bclient, Qt::LeftButton); // ignored while the attempt runs
    QTRY_COMPARE(guest->error->text(), QStringLiteral("Сервер выключен!"));
    QCOMPARE(guest->CSocket->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(!guest->Panel1->isHidden());
    QVERIFY(windows->reports.isEmpty());
    ::close(fd);
}

// The codes are Winsock error numbers, which the handler maps to captions. 10053 has no wording of
// its own and shows its number; 10051 leaves the old caption in place.
void TestGuest::errorCaptionsByCode_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("caption");
    QTest::newRow("10061 refused") << 10061 << "Сервер не найден!";
    QTest::newRow("10053 aborted") << 10053 << "Ошибка: 10053!";
    QTest::newRow("10060 timed out") << 10060 << "Сервер выключен!";
    QTest::newRow("10054 reset") << 10054 << "Разрыв соединения!";
    QTest::newRow("10051 unreachable keeps the old text") << 10051 << "Укажите Ваш Логин!";
}

void TestGuest::errorCaptionsByCode()
{
    QFETCH(int, code);
    QFETCH(QString, caption);
    QVERIFY(join());
    guest->error->setText(QStringLiteral("Укажите Ваш Логин!"));
    int errorCode = code;
    // Calls the handler directly, so codes that are hard to provoke on loopback can be tested. It
    // takes the code by reference and sets it to 0, hence the separate variable.
    guest->CSocketError(guest->CSocket, guest->CSocket, eeGeneral, errorCode);
    QCOMPARE(errorCode, 0); // always marked as handled
    QCOMPARE(guest->error->text(), caption);
    QVERIFY(!guest->Panel1->isHidden());
    QVERIFY(guest->Panel2->isHidden());
}

void TestGuest::errorOnOpenConnectionEndsItAndKeepsTheCaption()
{
    RawPeer *host = join();
    QVERIFY(host);
    guest->error->setText(QStringLiteral("Сервер уже занят другим игроком!"));
    // Qt reports a network failure on a live connection as NetworkError.
    emit guest->CSocket->errorOccurred(QAbstractSocket::NetworkError);
    // Checked without waiting: the connection has to be closed by the time the signal's handlers
    // return.
    QCOMPARE(guest->CSocket->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(!guest->Panel1->isHidden());
    // Leaves time for a late disconnect event, which must not replace the caption with the one for
    // a host that went away.
    QTest::qWait(100);
    QCOMPARE(guest->error->text(), QStringLiteral("Сервер уже занят другим игроком!"));
    QVERIFY(join()); // a new attempt, not a click that does nothing
    QCOMPARE(server->peers.size(), std::size_t(2));
}

void TestGuest::hostWithTheTurnButNoGuestKeepsItsCell()
{
    // A guest holds the turn when an error sends it back to the start
    // screen; the player then creates a game and clicks before anyone joins.
    RawPeer *host = join();
    QVERIFY(host);
    host->send("205");
    QTRY_VERIFY(guest->hod());
    int code = 10054;
    guest->CSocketError(guest->CSocket, guest->CSocket, eeGeneral, code);
    server->server.close(); // free the port for the new host

    QTest::mouseClick(guest->Bserver, Qt::LeftButton);
    QVERIFY(guest->SSocket->isListening());
    QVERIFY(guest->hod());
    QTest::mouseClick(guest->B1, Qt::LeftButton);
    // With nobody connected, the move fails at index 0 of an empty list. The cell stays empty and
    // the turn stays with the player, so the click costs nothing.
    QCOMPARE(windows->reports, QStringList{"List index out of bounds (0)"});
    QVERIFY(guest->B1->text().isEmpty());
    QVERIFY(guest->hod());
    QCOMPARE(logOf(*guest), QStringList({"[t] Ход соперника", "[t] Ваш ход"}));
}

void TestGuest::chatGoesToTheHostAndIntoTheLog()
{
    RawPeer *host = join();
    QVERIFY(host);
    guest->msg->setText(QStringLiteral("Привет, <b>хозяин</b>"));
    QTest::mouseClick(guest->MsgB, Qt::LeftButton);
    QTest::mouseClick(guest->MsgB, Qt::LeftButton); // the box keeps its text
    const QByteArray once = "10" + ToAnsi(QStringLiteral("Привет, <b>хозяин</b>"));
    // Compared as one run of bytes, because TCP does not keep the two messages apart and they may
    // arrive together.
    QTRY_COMPARE(host->received, once + once);
    QCOMPARE(guest->msg->text(), QStringLiteral("Привет, <b>хозяин</b>"));
    // The tags come back as typed, so the log must treat chat as plain text and not as markup.
    QCOMPARE(logOf(*guest), QStringList({"[t] Ход соперника", "[t] Петя->Привет, <b>хозяин</b>",
                                         "[t] Петя->Привет, <b>хозяин</b>"}));

    // Without a connection the text goes nowhere and is still logged.
    host->socket->disconnectFromHost();
    QTRY_VERIFY(!guest->Panel1->isHidden());
    guest->msg->setText(QStringLiteral("эхо"));
    guest->MsgBClick(guest->MsgB);
    QCOMPARE(logOf(*guest).last(), QStringLiteral("[t] Петя->эхо"));
    QVERIFY(windows->reports.isEmpty());
}

// A message box runs its own event loop, so network data can still arrive while it is open. The
// move sent then has to reach the board at once instead of waiting for the box to close.
void TestGuest::hostsMoveIsAppliedWhileTheBoxIsOpen()
{
    guest->show();
    RawPeer *host = join();
    QVERIFY(host);
    // "2x" raises the box; "205" comes on the same connection while it is up.
    QCOMPARE(boardUnderTheBox(*windows, *guest, *host, "2x", "205"), QStringLiteral("....X...."));
    QCOMPARE(windows->boxesOpen(), 0);
    QVERIFY(guest->hod());
    QCOMPARE(windows->reports, QStringList{"'2x' is not a valid integer value."});
}

void TestGuest::howTheConnectionEndsShowsItsCaption_data()
{
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QString>("caption");
    QTest::newRow("the host closes in order") << "close" << "Сервер отключился";
    QTest::newRow("the host resets") << "reset" << "Разрыв соединения!";
    QTest::newRow("the local system aborts it") << "abort" << "Ошибка: 10053!";
}

void TestGuest::howTheConnectionEndsShowsItsCaption()
{
    QFETCH(QString, ending);
    QFETCH(QString, caption);
    RawPeer *host = join();
    QVERIFY(host);
    // Puts an X on the board, because the endings differ there too: an orderly close clears it,
    // while a reset or an abort leaves it standing.
    host->send("205");
    QTRY_COMPARE(boardOf(*guest), QStringLiteral("....X...."));
    guest->error->setText(QStringLiteral("старый текст"));

    if (ending == u"close") {
        host->socket->disconnectFromHost();
    } else if (ending == u"reset") {
        host->reset();
    } else {
        // ss destroys the guest's socket as an administrator would; the
        // kernel then fails its next read with ECONNABORTED.
        const QString local = QStringLiteral("127.0.0.1:%1").arg(guest->CSocket->localPort());
        const QString remote = QStringLiteral("127.0.0.1:%1").arg(guest->CSocket->peerPort());
        QProcess ss;
        ss.start(QStringLiteral("ss"), {"-K", "-tn", "src", local, "dst", remote});
        const bool ran = ss.waitForFinished(5000) && ss.exitStatus() == QProcess::NormalExit;
        tcp_info info{};
        socklen_t size = sizeof info;
        // A normal exit of ss does not prove that it closed anything, so the kernel is asked for
        // the socket's state. Unless that is TCP_CLOSE the row is skipped, not failed.
        const bool destroyed = ::getsockopt(int(guest->CSocket->socketDescriptor()), IPPROTO_TCP, TCP_INFO, &info, &size) == 0
                               && info.tcpi_state == TCP_CLOSE;
        if (!ran || !destroyed)
            QSKIP(qPrintable(QStringLiteral("ss -K cannot destroy a socket here (needs root and "
                                            "CONFIG_INET_DIAG_DESTROY): ")
                             + QString::fromLocal8Bit(ss.readAllStandardError()).trimmed()));
    }
    QTRY_VERIFY(!guest->Panel1->isHidden());
    // Gives a disconnect event that follows the error time to arrive, so the caption checked is
    // the one that lasts.
    QTest::qWait(50);
    QCOMPARE(guest->error->text(), caption);
    QVERIFY(guest->Panel2->isHidden());
    QCOMPARE(boardOf(*guest), ending == u"close" ? QStringLiteral(".........") : QStringLiteral("....X...."));
    QCOMPARE(guest->CSocket->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(windows->reports.isEmpty());
    QVERIFY(join()); // a new join starts a new attempt
}

QTEST_MAIN(TestGuest)
#include "tst_guest.moc"
