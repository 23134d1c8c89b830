// A host window against raw peers that speak exact bytes.

#include "netpeers.h"
#include "net/codepage.h"
#include "common/conventions.h"

#include <QThread>

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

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

private:
    RawPeer *admitGuest(const QByteArray &greeting = QByteArray("00\xC2\xE0\xF1\xFF")); // 00Вася
    std::unique_ptr<TForm1> host;
    std::vector<std::unique_ptr<RawPeer>> peers;
    QStringList reports;
};

void TestHost::init()
{
    TForm1::Port = freePort();
    TForm1::ResultPause = 0;
    reports.clear();
    TForm1::ErrorReportHook = [this](const QString &text) { reports << text; };
    host = std::make_unique<TForm1>();
    host->login->setText(QStringLiteral("Хозяин"));
    QTest::mouseClick(host->Bserver, Qt::LeftButton);
    QVERIFY(host->SSocket->isListening());
}

void TestHost::cleanup()
{
    peers.clear();
    host.reset();
    TForm1::ErrorReportHook = {};
    SetRandomSource({});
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
    stranger.send("00Mallory");
    stranger.socket->waitForBytesWritten();
    QTest::qWait(50);
    stranger.send("205");
    QTest::qWait(50);
    stranger.send("10hi");
    QTest::qWait(200);
    QCOMPARE(host->player2->text(), QStringLiteral("Вася"));
    QCOMPARE(boardOf(*host), QStringLiteral("........."));
    QCOMPARE(logOf(*host), QStringList({"[t] К Вам зашол Вася", "[t] Ваш ход"}));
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
    for (const QByteArray &bytes : writes) {
        guest->send(bytes);
        QTest::qWait(60); // separate reads
    }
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
    QCOMPARE(reports, reported);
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
    SetRandomSource([digit](int) { return digit; });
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
    QCOMPARE(reports, QStringList{"List index out of bounds (0)"});
    QVERIFY(logOf(*host).isEmpty());

    // An empty text sends nothing, so nothing can fail: it is logged.
    host->msg->clear();
    QTest::mouseClick(host->MsgB, Qt::LeftButton);
    QCOMPARE(reports.size(), 1);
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

    QTRY_COMPARE(host->windowTitle(), QStringLiteral("1"));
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
    QTRY_COMPARE(host->windowTitle(), QStringLiteral("2"));
    QCOMPARE(host->player2->text(), QStringLiteral("Вася"));
    QVERIFY(host->hod());
    QCOMPARE(logOf(*host).size(), 2);

    // Now the guest leaves: one connection left to count.
    guest->socket->disconnectFromHost();
    QTRY_COMPARE(host->windowTitle(), QStringLiteral("1"));
    QCOMPARE(logOf(*host).last(), QStringLiteral("Вася Вышел"));
}

void TestHost::connectionThatNeverGreetedLeavesWithoutAName()
{
    RawPeer *peer = admitGuest(QByteArray());
    QVERIFY(peer);
    peer->socket->disconnectFromHost();
    QTRY_COMPARE(host->windowTitle(), QStringLiteral("1"));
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

    RawPeer *guest = admitGuest();
    QVERIFY(guest);
    TForm1::ResultPause = 200;
    setBoardOf(*host, "XX.OO....");
    // The guest's bytes are already waiting when the host's winning click
    // runs its result check, which lets socket events run.
    guest->send(during);
    QThread::msleep(20); // delivered, but not yet handled: no events run here
    QTest::mouseClick(host->B3, Qt::LeftButton);

    QTRY_COMPARE(boardOf(*host), board);
    QCOMPARE(host->NP1->text(), QStringLiteral("1"));
    QCOMPARE(host->NP2->text(), QStringLiteral("0"));
    QStringList log = logOf(*host);
    const bool chat = during.startsWith("10");
    if (chat) // received chat goes to the top
        QCOMPARE(log.takeFirst(), QStringLiteral("[t] Вася->gg"));
    QCOMPARE(log, QStringList({"[t] К Вам зашол Вася", "[t] Ваш ход", "[t] Ход соперника",
                               "Вы выйграли! Ваш ход"}) + after);
    QCOMPARE(host->hod(), hod);
    QTest::qWait(50);
    QCOMPARE(guest->received, QByteArray("20330")); // the result went out once
}

void TestHost::departureDuringTheResultCheckRunsAfterIt()
{
    RawPeer *guest = admitGuest();
    QVERIFY(guest);
    TForm1::ResultPause = 200;
    setBoardOf(*host, "XX.OO....");
    guest->socket->disconnectFromHost(); // nothing left to write: closes at once
    QThread::msleep(20);
    QTest::mouseClick(host->B3, Qt::LeftButton);

    QTRY_COMPARE(host->windowTitle(), QStringLiteral("1"));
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
    QVERIFY(squatter.listen(QHostAddress::AnyIPv4, TForm1::Port));
    host = std::make_unique<TForm1>();
    host->login->setText(QStringLiteral("Хозяин"));
    QTest::mouseClick(host->Bserver, Qt::LeftButton);
    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports[0].startsWith(QStringLiteral("Windows socket error: ")), qPrintable(reports[0]));
    QVERIFY2(reports[0].endsWith(QStringLiteral("(10048), on API 'bind'")), qPrintable(reports[0]));
    QVERIFY(!host->SSocket->isListening());
    QVERIFY(!host->Panel1->isHidden());
    QVERIFY(host->Panel2->isHidden());
    QCOMPARE(host->player1->text(), QStringLiteral("Хозяин"));

    squatter.close();
    QTest::mouseClick(host->Bserver, Qt::LeftButton);
    QVERIFY(host->SSocket->isListening());
    QVERIFY(host->Panel1->isHidden());
    QCOMPARE(reports.size(), 1);
}

void TestHost::floodOfBadMessagesNeverStacksBoxes()
{
    TForm1::ErrorReportHook = {}; // real boxes
    host->show();
    RawPeer *guest = admitGuest();
    QVERIFY(guest);

    int open = 0, most = 0, shown = 0;
    bool flooded = false;
    QTimer watcher; // clicks every box away, after flooding during the first
    connect(&watcher, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        if (!flooded) {
            flooded = true;
            for (int i = 0; i < 2000; ++i) {
                guest->send("xy");
                QCoreApplication::processEvents(); // the box's own loop keeps handling sockets
            }
            QTest::qWait(200);
        }
        box->button(QMessageBox::Ok)->click();
    });
    struct Filter : QObject
    {
        int *open, *most, *shown;
        bool eventFilter(QObject *o, QEvent *e) override
        {
            if (qobject_cast<QMessageBox *>(o)) {
                if (e->type() == QEvent::Show) {
                    ++*shown;
                    *most = std::max(*most, ++*open);
                } else if (e->type() == QEvent::Hide) {
                    --*open;
                }
            }
            return false;
        }
    } filter;
    filter.open = &open;
    filter.most = &most;
    filter.shown = &shown;
    qApp->installEventFilter(&filter);
    watcher.start(50);

    guest->send("ab");
    QTRY_VERIFY_WITH_TIMEOUT(flooded && open == 0, 10000);
    QTest::qWait(300);
    watcher.stop();
    qApp->removeEventFilter(&filter);

    QCOMPARE(most, 1);
    QVERIFY2(shown <= 2, qPrintable(QString::number(shown))); // the first, and what piled up behind it
    // and the game goes on
    guest->send("205");
    QTRY_COMPARE(boardOf(*host), QStringLiteral("....O...."));
}

QTEST_MAIN(TestHost)
#include "tst_host.moc"
