// Hostile peers against a real host window and a real guest window: floods,
// exhausted descriptors, oversized and malformed input, killed processes.
// Every peer talks to 127.0.0.1 only, bounded in count and time.

#include "net/codepage.h"
#include "fixture.h"
#include "net/descriptors.h"
#include "net/keepalive.h"
#include "common/conventions.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTextDocument>

#include <sys/resource.h>

#if defined(__SANITIZE_ADDRESS__)
#define ORVANTO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANTO_ASAN 1
#endif
#endif
#if ORVANTO_ASAN
#include <sanitizer/allocator_interface.h>
#endif

#include <algorithm>
#include <chrono>
#include <map>

namespace {

std::chrono::milliseconds cpuTime()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    using namespace std::chrono;
    return duration_cast<milliseconds>(seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                                       + microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec));
}

// CPU time this process spends over a stretch of idle event loop: a plain
// loop that sleeps until something happens, as the program's own does.
qint64 idleCpuMs(int ms)
{
    const auto before = cpuTime();
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return (cpuTime() - before).count();
}

} // namespace

class TestHostile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void floodOfConnectionsLeavesTheGameAlone();
    void runningOutOfDescriptorsDoesNotSpin();
    void connectAndCloseCyclesThenARealGuestPlays();
    void oversizedNameAndChatAreTakenWhole();
    void garbageNeverStopsTheNextGoodMessage_data();
    void garbageNeverStopsTheNextGoodMessage();
    void hundredsOfMessagesInOneReadEachCountOnce_data();
    void hundredsOfMessagesInOneReadEachCountOnce();
    void backlogOfWonGamesNeverNests();
    void floodOfWonGamesWaitsOutsideTheHost();
    void newcomerDuringABacklogIsAnsweredWithinAPause();
    void killedGuestProcessFreesTheHost();
    void killedHostProcessSendsTheGuestBack();
    void peerThatStopsReadingIsReportedAsVanished();
    void floodLeavesTheWindowBoundedAndAnswering_data();
    void floodLeavesTheWindowBoundedAndAnswering();

private:
    void startHost();
    TForm1 *hostWithRawGuest(RawPeer &raw);
    bool joinGuestWindow();
    QProcess *peer(const QStringList &arguments);
    QString peerLine(QProcess *process, int timeoutMs = 90000);
    // Whether a spamming peer reports that it heard `wanted` from the window.
    bool peerHeard(QProcess *process, const QByteArray &wanted, int timeoutMs = 30000);
    TForm1 *openWith(bool onHost, RawHost &fake, RawPeer &raw, RawPeer *&sender);

    std::unique_ptr<TForm1> host;
    std::unique_ptr<TForm1> guest;
    std::vector<std::unique_ptr<QProcess>> processes;
    std::unique_ptr<TestWindows> windows;
};

void TestHostile::initTestCase()
{
    // As the program does at its start: a desktop session's soft limit of
    // 1024 would hold neither the flood's connections nor the host's.
    RaiseDescriptorLimit();
}

void TestHostile::init()
{
    windows = std::make_unique<TestWindows>();
}

void TestHostile::cleanup()
{
    for (auto &process : processes) {
        process->kill();
        process->waitForFinished(5000);
    }
    processes.clear();
    guest.reset();
    host.reset();
    windows.reset();
}

void TestHostile::startHost()
{
    host = windows->window();
    host->login->setText(QStringLiteral("Хозяин"));
    QTest::mouseClick(host->Bserver, Qt::LeftButton);
    QVERIFY(host->SSocket->isListening());
}

bool TestHostile::joinGuestWindow()
{
    guest = windows->window();
    guest->login->setText(QStringLiteral("Гость"));
    QTest::mouseClick(guest->Bclient, Qt::LeftButton);
    return QTest::qWaitFor([&] { return host->player2->text() == u"Гость" && host->hod()
                                        && guest->player1->text() == u"Хозяин"; }, 10000);
}

QProcess *TestHostile::peer(const QStringList &arguments)
{
    processes.push_back(std::make_unique<QProcess>());
    QProcess *process = processes.back().get();
    process->start(QStringLiteral(PEERPROC), arguments);
    process->waitForStarted();
    return process;
}

QString TestHostile::peerLine(QProcess *process, int timeoutMs)
{
    // An event loop that wakes for each event, as the program's does:
    // QTest::qWaitFor naps between rounds, which a flood would notice.
    QSignalSpy output(process, &QProcess::readyReadStandardOutput);
    QElapsedTimer clock;
    clock.start();
    while (!process->canReadLine() && clock.elapsed() < timeoutMs)
        output.wait(int(timeoutMs - clock.elapsed()));
    return QString::fromLatin1(process->readLine()).trimmed();
}

bool TestHostile::peerHeard(QProcess *process, const QByteArray &wanted, int timeoutMs)
{
    QByteArray heard;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        const QString line = peerLine(process, int(timeoutMs - clock.elapsed()));
        if (line == u"closed")
            return false;
        if (line.startsWith(u"heard "))
            heard += QByteArray::fromHex(line.mid(6).toLatin1());
        if (heard.contains(wanted))
            return true;
    }
    return false;
}

// A host in play with a raw guest that greeted it, or null.
TForm1 *TestHostile::hostWithRawGuest(RawPeer &raw)
{
    startHost();
    if (!raw.connectToGame() || !QTest::qWaitFor([&] { return raw.received.startsWith("00"); }))
        return nullptr;
    raw.send("00peer");
    return QTest::qWaitFor([&] { return host->hod(); }) ? host.get() : nullptr;
}

// A window in play with a raw peer that greeted it: a host with a raw guest,
// or a guest joined to a raw host. `sender` is the raw side's connection.
TForm1 *TestHostile::openWith(bool onHost, RawHost &fake, RawPeer &raw, RawPeer *&sender)
{
    if (onHost) {
        sender = &raw;
        return hostWithRawGuest(raw);
    }
    guest = windows->window();
    if (!fake.listen())
        return nullptr;
    guest->login->setText(QStringLiteral("Гость"));
    QTest::mouseClick(guest->Bclient, Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return fake.peer(0) && fake.peer(0)->received.startsWith("00"); }))
        return nullptr;
    sender = fake.peer(0);
    sender->send("00peer");
    return QTest::qWaitFor([&] { return guest->player1->text() == u"peer"; }) ? guest.get() : nullptr;
}

void TestHostile::floodOfConnectionsLeavesTheGameAlone()
{
    startHost();
    QVERIFY(joinGuestWindow());

    // 2,000 of them, unless the hard limit cannot hold that many on both
    // sides (the flood inherits this process's limit): then as many as it
    // can, short of where the host stops accepting.
    const int count = std::min(2000, DescriptorLimit() - OpenDescriptors() - 64);
    QVERIFY2(count >= 500, qPrintable(QStringLiteral("a hard limit of %1 open files holds no flood").arg(DescriptorLimit())));
    // Generous time for all of them to be answered: under the sanitizers on
    // a loaded machine the host takes a while to work through 2,000.
    QProcess *flood = peer({"flood", QString::number(TestWindows::port()), QString::number(count), "60000"});
    QCOMPARE(peerLine(flood), QStringLiteral("got 0 %1 0 0").arg(count)); // every one of them told "busy"
    QCOMPARE(host->player2->text(), QStringLiteral("Гость"));

    // The game goes on both ways: the guest moves, the host wins.
    QTest::mouseClick(host->B1, Qt::LeftButton);
    QTRY_COMPARE(guest->B1->text(), QStringLiteral("X"));
    QTest::mouseClick(guest->B4, Qt::LeftButton);
    QTRY_COMPARE(host->B4->text(), QStringLiteral("O"));
    QTest::mouseClick(host->B2, Qt::LeftButton);
    QTRY_COMPARE(guest->B2->text(), QStringLiteral("X"));
    QTest::mouseClick(guest->B5, Qt::LeftButton);
    QTRY_COMPARE(host->B5->text(), QStringLiteral("O"));
    QTest::mouseClick(host->B3, Qt::LeftButton);
    QTRY_COMPARE(guest->NP1->text(), QStringLiteral("1"));

    // Holding them idle costs nothing while nothing happens.
    const qint64 idle = idleCpuMs(3000);
    qInfo("CPU time over 3 s idle with %d open connections: %lld ms", count, idle);
    QVERIFY2(idle < 100, qPrintable(QString::number(idle)));

    flood->closeWriteChannel(); // they all leave
    QVERIFY(flood->waitForFinished(10000));
    QTRY_COMPARE_WITH_TIMEOUT(host->countedAtLastDeparture(), 2, 20000); // the last of them, and the guest
    QCOMPARE(host->player2->text(), QStringLiteral("Гость"));
    QCOMPARE(windows->reports, QStringList());
}

void TestHostile::runningOutOfDescriptorsDoesNotSpin()
{
    startHost();
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(OpenDescriptors() + 20);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &tight), 0);

    // The flood itself keeps the usual limit.
    processes.push_back(std::make_unique<QProcess>());
    QProcess *flood = processes.back().get();
    flood->setChildProcessModifier([saved] { setrlimit(RLIMIT_NOFILE, &saved); });
    flood->start(QStringLiteral(PEERPROC), {"flood", QString::number(TestWindows::port()), "100", "3000"});
    const QString got = peerLine(flood);
    const QStringList counts = got.split(u' ');
    QCOMPARE(counts.size(), 5);
    QCOMPARE(counts[1], QStringLiteral("1"));          // the first was greeted
    QVERIFY2(counts[2].toInt() <= 5, qPrintable(got)); // a few refused while descriptors last
    QVERIFY2(counts[3].toInt() > 50, qPrintable(got)); // the rest wait unanswered
    qInfo("with 20 descriptors to spare: %s", qPrintable(got));

    // Out of descriptors, the host waits; it does not try again and again.
    const qint64 idle = idleCpuMs(2000);
    qInfo("CPU time over 2 s out of descriptors: %lld ms", idle);
    QVERIFY2(idle < 100, qPrintable(QString::number(idle)));

    setrlimit(RLIMIT_NOFILE, &saved);
    flood->closeWriteChannel(); // the flood leaves, descriptors come free
    QVERIFY(flood->waitForFinished(10000));
    // Every connection of the flood, those that waited unaccepted too, is
    // taken and let go. A probe queues behind whatever still waits to be
    // accepted: once it has its answer, all of those were taken; once it and
    // they are let go, the host holds nothing.
    RawPeer probe;
    QVERIFY(probe.connectToGame());
    QTRY_VERIFY_WITH_TIMEOUT(!probe.received.isEmpty(), 10000);
    probe.socket->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(connectionsOf(*host), 0, 10000);

    // A guest can join again.
    RawPeer newcomer;
    QVERIFY(newcomer.connectToGame());
    QTRY_VERIFY(newcomer.received.startsWith("00"));
}

void TestHostile::connectAndCloseCyclesThenARealGuestPlays()
{
    startHost();
    QProcess *cycles = peer({"cycle", QString::number(TestWindows::port()), "500"});
    QCOMPARE(peerLine(cycles), QStringLiteral("done 500"));
    QTRY_COMPARE(host->countedAtLastDeparture(), 1);
    QVERIFY(joinGuestWindow());
    QTest::mouseClick(host->B5, Qt::LeftButton);
    QTRY_COMPARE(guest->B5->text(), QStringLiteral("X"));
    QTest::mouseClick(guest->B1, Qt::LeftButton);
    QTRY_COMPARE(host->B1->text(), QStringLiteral("O"));
    QCOMPARE(windows->reports, QStringList());
}

namespace {

// What a label shows of a peer's name, without the ellipsis that marks
// where the window cut it.
QString shownWhole(const QString &shown)
{
    if (shown.size() == MostShownCharacters && shown.endsWith(u'\u2026'))
        return shown.chopped(1);
    return shown;
}

} // namespace

void TestHostile::oversizedNameAndChatAreTakenWhole()
{
    startHost();
    RawPeer raw;
    QVERIFY(raw.connectToGame());
    QTRY_VERIFY(raw.received.startsWith("00"));
    // A greeting or chat runs to the end of the read it arrives in, so a
    // megabyte arrives as the first read's worth of name or text; the reads
    // after it start with no code and are each one conversion failure.
    const QString name(1 << 20, u'я');
    raw.send("00" + ToAnsi(name));
    QTRY_VERIFY(host->hod());
    QVERIFY(!host->player2->text().isEmpty());
    QVERIFY(name.startsWith(shownWhole(host->player2->text())));
    QTRY_VERIFY(raw.sentOut() && readToTheEnd(*host)); // every read of the megabyte, before what follows

    const QString chat(1 << 20, u'ж');
    raw.send("10" + ToAnsi(chat));
    QTRY_VERIFY(logOf(*host).first().contains(QStringLiteral("->жжж")));
    QTRY_VERIFY(raw.sentOut() && readToTheEnd(*host)); // every read of the megabyte, before what follows
    qInfo("a 1 MiB name and a 1 MiB chat text came as %d reports of text without a code", int(windows->reports.size()));

    // and the game is still there
    raw.send("205");
    QTRY_COMPARE(host->B5->text(), QStringLiteral("O"));

    // The guest takes a 1 MiB host name and chat as well.
    guest = windows->window();
    RawHost fake;
    host.reset();
    QVERIFY(fake.listen());
    guest->login->setText(QStringLiteral("Гость"));
    QTest::mouseClick(guest->Bclient, Qt::LeftButton);
    QTRY_VERIFY(fake.peer(0) && fake.peer(0)->received.startsWith("00"));
    fake.peer(0)->send("00" + ToAnsi(name));
    QTRY_VERIFY(!guest->player1->text().isEmpty());
    QTRY_VERIFY(fake.peer(0)->sentOut() && readToTheEnd(*guest));
    QVERIFY(name.startsWith(shownWhole(guest->player1->text())));
    fake.peer(0)->send("10" + ToAnsi(chat));
    QTRY_VERIFY(logOf(*guest).last().contains(QStringLiteral("->жжж")));
    QTRY_VERIFY(fake.peer(0)->sentOut() && readToTheEnd(*guest));
    fake.peer(0)->send("207");
    QTRY_COMPARE(guest->B7->text(), QStringLiteral("X"));
}

void TestHostile::garbageNeverStopsTheNextGoodMessage_data()
{
    QTest::addColumn<bool>("onHost");
    QTest::addColumn<QByteArray>("garbage");
    QByteArray random(1 << 20, '\0');
    QRandomGenerator generator(17788);
    for (char &byte : random)
        byte = char(generator.bounded(256));
    QTest::newRow("host: 1 MiB of random bytes") << true << random;
    QTest::newRow("guest: 1 MiB of random bytes") << false << random;
    const QByteArray nul("\0\0" "10a\0b" "\0", 9);
    QTest::newRow("host: NUL bytes") << true << nul;
    QTest::newRow("guest: NUL bytes") << false << nul;
    const QByteArray undefined("\x98\x98" "10\x98", 5);
    QTest::newRow("host: undefined bytes") << true << undefined;
    QTest::newRow("guest: undefined bytes") << false << undefined;
}

void TestHostile::garbageNeverStopsTheNextGoodMessage()
{
    QFETCH(bool, onHost);
    QFETCH(QByteArray, garbage);

    RawHost fake;
    RawPeer raw;
    RawPeer *sender = nullptr;
    TForm1 *window = openWith(onHost, fake, raw, sender);
    QVERIFY(window);

    for (qsizetype at = 0; at < garbage.size(); at += 65536)
        QVERIFY(sendAlone(*sender, garbage.mid(at, 65536), *window));
    // Whatever half message the garbage left behind swallows at most the
    // next read; the one after that is read as sent.
    QVERIFY(sendAlone(*sender, "10sync", *window));
    sender->send("10END");
    QTRY_VERIFY_WITH_TIMEOUT(logOf(*window).contains(QStringLiteral("[t] peer->END")), 20000);
    const TBoard cells = window->board();
    for (const char c : cells)
        QVERIFY(c == 'X' || c == 'O' || c == EmptyCell);
}

void TestHostile::hundredsOfMessagesInOneReadEachCountOnce_data()
{
    QTest::addColumn<bool>("onHost");
    QTest::newRow("host") << true;
    QTest::newRow("guest") << false;
}

void TestHostile::hundredsOfMessagesInOneReadEachCountOnce()
{
    QFETCH(bool, onHost);
    RawHost fake;
    RawPeer raw;
    RawPeer *sender = nullptr;
    TForm1 *window = openWith(onHost, fake, raw, sender);
    QVERIFY(window);
    window->Chat->clear();

    // 300 moves, then (for the guest) a result, all in one write.
    QByteArray burst;
    for (int i = 0; i < 300; ++i)
        burst += "20" + QByteArray::number(i % 9 + 1);
    if (!onHost)
        burst += "40";
    sender->send(burst);

    const auto moves = [&] { return logOf(*window).count(QStringLiteral("[t] Ваш ход")); };
    QTRY_COMPARE_WITH_TIMEOUT(moves(), 300, 20000);
    QTest::qWait(200);
    QCOMPARE(moves(), 300);
    if (onHost) {
        // Each move was judged once: the results the host logged are the
        // results it sent.
        const QStringList log = logOf(*window);
        const qsizetype results = log.count(QStringLiteral("Вы праиграли! Ход соперника"))
                                  + log.count(QStringLiteral("Нечья! Ваш ход"))
                                  + log.count(QStringLiteral("Нечья! Ход соперника"));
        QVERIFY(results > 0);
        QTRY_COMPARE(qsizetype(raw.received.count("40") + raw.received.count("50")), results);
        QCOMPARE(window->NP2->text().toInt(), log.count(QStringLiteral("Вы праиграли! Ход соперника")));
    } else {
        QTRY_COMPARE(logOf(*window).last(), QStringLiteral("Вы выйграли! Ваш ход"));
        QCOMPARE(window->NP2->text(), QStringLiteral("1"));
    }
    QCOMPARE(windows->reports, QStringList());
}

void TestHostile::backlogOfWonGamesNeverNests()
{
    // The guest sends 400 won games in one write; its moves are acted on
    // whoever's turn it is. Each game is judged and shown with the result
    // check's own pause (a short one), and the next game is taken up when
    // the pause's timer fires, from the top of the event loop: the stack
    // does not grow from one game to the next.
    constexpr int Games = 400;
    windows->settings.resultPauseMs = 10;
    RawPeer raw;
    QVERIFY(hostWithRawGuest(raw));
    raw.received.clear();

    int results = 0;
    const char *top = reinterpret_cast<const char *>(&results);
    std::ptrdiff_t stackFirst = 0;
    std::ptrdiff_t stackMost = 0;
    connect(raw.socket, &QTcpSocket::readyRead, this, [&] {
        // Read inside the host's pause, which has just sent the result.
        const int now = int(raw.received.count("40"));
        if (now == results)
            return;
        results = now;
        const char here = 0;
        const std::ptrdiff_t used = top - &here;
        if (stackFirst == 0)
            stackFirst = used;
        stackMost = std::max(stackMost, used);
    });
    raw.send(QByteArray("201202203").repeated(Games));
    QTRY_COMPARE_WITH_TIMEOUT(results, Games, 60000);
    QTRY_COMPARE(host->NP2->text(), QString::number(Games));
    qInfo("%d won games in one write: stack at the first result %td bytes, at most %td", Games, stackFirst,
          stackMost);
    QVERIFY2(stackMost - stackFirst < 4096, qPrintable(QString::number(stackMost - stackFirst)));
    QCOMPARE(raw.received, QByteArray("40").repeated(Games)); // one result for each game
    QCOMPARE(windows->reports, QStringList());
}

namespace {

// The process's resident memory, from the kernel's own account. Under
// AddressSanitizer most of that is the sanitizer's own: it keeps what is
// freed in quarantine, up to 256 MiB, to catch a use after free. There the
// live heap is the figure that a growing window raises.
qint64 residentBytes()
{
#if ORVANTO_ASAN
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    return -1;
#endif
}

} // namespace

void TestHostile::floodOfWonGamesWaitsOutsideTheHost()
{
    // A guest in a process of its own sends 16 MiB of won games as fast as
    // the host takes them. The host judges one game a pause; the rest waits
    // in the guest's and the system's buffers, not in the host's memory.
    windows->settings.resultPauseMs = 1000; // the program's own
    startHost();
    QTest::qWait(200);
    const qint64 before = residentBytes();
    QVERIFY(before > 0);
    QProcess *flood = peer({QStringLiteral("wins"), QString::number(TestWindows::port()), QStringLiteral("16")});
    QCOMPARE(peerLine(flood, 10000), QStringLiteral("joined"));
    QTRY_COMPARE(host->NP2->text(), QStringLiteral("1"));
    // Two more pauses of sending: the third game judged.
    QTRY_COMPARE_WITH_TIMEOUT(host->NP2->text(), QStringLiteral("3"), 10000);
    const qint64 grown = residentBytes() - before;
    qInfo("16 MiB of won games offered: the host grew by %lld KiB, judged %s games", grown / 1024,
          qPrintable(host->NP2->text()));
    QVERIFY2(grown < 8 * 1024 * 1024, qPrintable(QString::number(grown)));
    QVERIFY(host->NP2->text().toInt() <= 4); // one game a pause, each judged once
    // and the player still reaches the game: the chat goes out once the
    // board shown is cleared, before the next game
    host->msg->setText(QStringLiteral("хватит"));
    QTest::mouseClick(host->MsgB, Qt::LeftButton);
    QTRY_COMPARE(logOf(*host).count(QStringLiteral("[t] Хозяин->хватит")), 1);
    flood->closeWriteChannel();
}

void TestHostile::newcomerDuringABacklogIsAnsweredWithinAPause()
{
    // Fifteen won games in one write, and a newcomer in the first one's
    // pause: it is refused before the host has judged more than the game
    // under way and the next, not after the whole backlog.
    constexpr int Games = 15;
    windows->settings.resultPauseMs = 200;
    RawPeer raw;
    QVERIFY(hostWithRawGuest(raw));
    raw.send(QByteArray("201202203").repeated(Games));
    QTRY_VERIFY(host->NP2->text() != u"0");

    RawPeer newcomer;
    int judgedAtAnswer = -1;
    connect(newcomer.socket, &QTcpSocket::readyRead, this, [&] {
        if (judgedAtAnswer < 0)
            judgedAtAnswer = host->NP2->text().toInt();
    });
    const int judgedAtArrival = host->NP2->text().toInt();
    newcomer.socket->connectToHost(QHostAddress::LocalHost, TestWindows::port());
    QTRY_COMPARE_WITH_TIMEOUT(newcomer.received, QByteArray("99"), 20000);
    qInfo("the newcomer came while game %d was shown and was answered while game %d was", judgedAtArrival,
          judgedAtAnswer);
    QVERIFY2(judgedAtAnswer <= judgedAtArrival + 1, qPrintable(QString::number(judgedAtAnswer)));
    // and the backlog goes on to its end, each game once
    QTRY_COMPARE_WITH_TIMEOUT(host->NP2->text(), QString::number(Games), 20000);
    QTRY_COMPARE(raw.received.count("40"), Games);
}

void TestHostile::killedGuestProcessFreesTheHost()
{
    startHost();
    QProcess *victim = peer({"guest", "127.0.0.1", QString::number(TestWindows::port()), "victim"});
    QCOMPARE(peerLine(victim), QStringLiteral("joined"));
    QTRY_COMPARE(host->player2->text(), QStringLiteral("victim"));
    QTest::mouseClick(host->B5, Qt::LeftButton); // mid-game

    QElapsedTimer clock;
    victim->kill();
    clock.start();
    QTRY_COMPARE_WITH_TIMEOUT(host->countedAtLastDeparture(), 1, 2000);
    qInfo("host noticed the killed guest after %lld ms", clock.elapsed());
    QVERIFY(host->player2->text().isEmpty());
    QCOMPARE(boardOf(*host), QStringLiteral("........."));
    QVERIFY(!host->hod());

    QVERIFY(joinGuestWindow()); // a new game works
    QTRY_VERIFY(!host->reporting()); // once the player has pressed OK on a reset's report
    QTest::mouseClick(host->B1, Qt::LeftButton);
    QTRY_COMPARE(guest->B1->text(), QStringLiteral("X"));
}

void TestHostile::killedHostProcessSendsTheGuestBack()
{
    QProcess *victim = peer({"host", QString::number(TestWindows::port()), "victim"});
    QCOMPARE(peerLine(victim), QStringLiteral("listening"));
    guest = windows->window();
    guest->login->setText(QStringLiteral("Гость"));
    QTest::mouseClick(guest->Bclient, Qt::LeftButton);
    QTRY_COMPARE(guest->player1->text(), QStringLiteral("victim"));
    QCOMPARE(peerLine(victim), QStringLiteral("greeted"));

    QElapsedTimer clock;
    victim->kill();
    clock.start();
    QTRY_COMPARE_WITH_TIMEOUT(guest->error->text(), QStringLiteral("Сервер отключился"), 2000);
    qInfo("guest noticed the killed host after %lld ms", clock.elapsed());
    QVERIFY(!guest->Panel1->isHidden());

    startHost(); // a new game works
    QTest::mouseClick(guest->Bclient, Qt::LeftButton);
    QTRY_VERIFY(host->hod());
    QTest::mouseClick(host->B9, Qt::LeftButton);
    QTRY_COMPARE(guest->B9->text(), QStringLiteral("X"));
}

void TestHostile::peerThatStopsReadingIsReportedAsVanished()
{
    // Both sides at once, each against a peer that greets and then never
    // reads again, while the player chats on: once the peer's buffers are
    // full its system closes the window to zero and answers the probes of
    // ours, and the connection goes on sending nothing. It is as gone as a
    // peer that vanished, and is reported as one.
    startHost();
    QProcess *deafGuest = peer({QStringLiteral("deaf"), QStringLiteral("guest"), QString::number(TestWindows::port())});
    QCOMPARE(peerLine(deafGuest, 10000), QStringLiteral("joined"));
    QTRY_VERIFY(host->hod());

    TFormSettings apart = windows->settings;
    apart.port = freePort();
    QProcess *deafHost = peer({QStringLiteral("deaf"), QStringLiteral("host"), QString::number(apart.port)});
    QCOMPARE(peerLine(deafHost, 10000), QStringLiteral("listening"));
    guest = std::make_unique<TForm1>(apart);
    guest->login->setText(QStringLiteral("Гость"));
    QTest::mouseClick(guest->Bclient, Qt::LeftButton);
    QCOMPARE(peerLine(deafHost, 10000), QStringLiteral("greeted"));
    QTRY_VERIFY(guest->Panel1->isHidden());

    // A player's chat, more than the peer's and the system's buffers hold
    // (megabytes on the loopback), and then a line a moment. Once the system
    // takes no more, the window's own buffer holds what is left to send:
    // from then on the peer acknowledges nothing.
    const QString line(100, u'ч');
    const auto toSend = [](TForm1 &window) {
        const QList<TConnection *> accepted = acceptedBy(window);
        return window.SSocket->isListening() ? (accepted.isEmpty() ? 0 : accepted.first()->socket()->bytesToWrite())
                                             : window.CSocket->bytesToWrite();
    };
    QElapsedTimer clock;
    clock.start();
    std::map<TForm1 *, qint64> fullAt, reportedAt;
    QTimer chat;
    int said = 0;
    connect(&chat, &QTimer::timeout, this, [&] {
        for (TForm1 *window : {host.get(), guest.get()}) {
            for (int i = 0; i < (fullAt.count(window) ? 1 : 100); ++i) {
                // Until it reports; the host has no one to chat with after.
                if (reportedAt.count(window) || window->reporting() || window->Panel2->isHidden()
                    || window->player2->text().isEmpty())
                    break;
                window->msg->setText(line);
                window->MsgB->click();
                ++said;
            }
            if (!fullAt.count(window) && toSend(*window) > 0)
                fullAt[window] = clock.elapsed();
        }
        if (!reportedAt.count(host.get()) && !windows->reports.isEmpty())
            reportedAt[host.get()] = clock.elapsed();
        if (!reportedAt.count(guest.get()) && guest->error->text() == u"Сервер выключен!")
            reportedAt[guest.get()] = clock.elapsed();
    });
    chat.start(10);
    QTRY_VERIFY_WITH_TIMEOUT(reportedAt.size() == 2, 120000);
    chat.stop();
    for (TForm1 *window : {host.get(), guest.get()}) {
        QVERIFY(fullAt.count(window));
        const qint64 waited = reportedAt[window] - fullAt[window];
        qInfo("the %s reported its deaf peer %lld ms after it stopped taking the chat",
              window == host.get() ? "host" : "guest", waited);
        // the same time-out as a peer that vanished, not sooner
        QVERIFY2(waited >= UnacknowledgedLimitMs / 2 && waited <= UnacknowledgedLimitMs + 20000,
                 qPrintable(QString::number(waited)));
    }
    QCOMPARE(windows->reports, QStringList{QStringLiteral("Asynchronous socket error 10060.")});
    QVERIFY(!guest->Panel1->isHidden()); // back on the start screen, to join again
    QVERIFY(host->player2->text().isEmpty());
    QTRY_COMPARE(host->departures(), 1);
}

void TestHostile::floodLeavesTheWindowBoundedAndAnswering_data()
{
    // What a peer in a process of its own sends again and again, as fast as
    // the window takes it, and to which side.
    QTest::addColumn<bool>("onHost");
    QTest::addColumn<QByteArray>("unit");
    QTest::addColumn<bool>("apart"); // each in a send of its own
    // Whether it raises reports: the first is shown, and once its OK is
    // pressed the box stays away while the flood goes on.
    QTest::addColumn<bool>("reported");
    QTest::newRow("chat of digits to the host") << true << QByteArray("10") << false << false;
    // Reads split the lines anywhere: a read that starts inside one has no code.
    QTest::newRow("100-character lines to the host") << true << "10" + QByteArray(98, 'w') << true << true;
    QTest::newRow("moves to the host") << true << QByteArray("205") << false << false;
    QTest::newRow("bad messages to the host") << true << QByteArray("xx") << false << true;
    QTest::newRow("results to the guest") << false << QByteArray("30") << false << false;
    QTest::newRow("chat to the guest") << false << QByteArray("10") << false << false;
    QTest::newRow("moves to the guest") << false << QByteArray("205") << false << false;
    QTest::newRow("draws to the guest") << false << QByteArray("501") << false << false;
    QTest::newRow("bad messages to the guest") << false << QByteArray("xx") << false << true;
}

void TestHostile::floodLeavesTheWindowBoundedAndAnswering()
{
    // Whatever a peer floods the window with, its memory stays within a
    // fixed amount of an idle game's, the player's own chat and moves go
    // out, and the window closes.
    QFETCH(bool, onHost);
    QFETCH(QByteArray, unit);
    QFETCH(bool, apart);
    QFETCH(bool, reported);
    constexpr qint64 Bound = 24 * 1024 * 1024;
    windows->settings.peerReportRestMs = TFormSettings{}.peerReportRestMs; // the program's
    const QStringList spam{QStringLiteral("spam"), onHost ? QStringLiteral("guest") : QStringLiteral("host"),
                           QString::number(TestWindows::port()), QString::fromLatin1(unit.toHex()),
                           apart ? QStringLiteral("1") : QStringLiteral("0")};
    TForm1 *window = nullptr;
    QProcess *flood = nullptr;
    if (onHost) {
        startHost();
        host->show();
        flood = peer(spam);
        QCOMPARE(peerLine(flood, 10000), QStringLiteral("joined"));
        window = host.get();
        QTRY_VERIFY(window->player2->text().startsWith(u"flood")); // the flood may run on in its read
    } else {
        flood = peer(spam);
        QCOMPARE(peerLine(flood, 10000), QStringLiteral("listening"));
        guest = windows->window();
        guest->show();
        guest->login->setText(QStringLiteral("Гость"));
        QTest::mouseClick(guest->Bclient, Qt::LeftButton);
        QCOMPARE(peerLine(flood, 10000), QStringLiteral("greeted"));
        window = guest.get();
    }
    const qint64 before = residentBytes();
    QVERIFY(before > 0);

    // Under the flood: the player's chat goes out, and a move where it is
    // the player's turn. Where the flood is of failures, the player has
    // pressed the first box's OK (the fixture does, 30 ms after it opens).
    QTest::qWait(1000);
    if (reported)
        QTRY_VERIFY(!windows->reports.isEmpty() && !window->reporting());
    window->msg->setText(QStringLiteral("ping"));
    QVERIFY(!window->reporting());
    QTest::mouseClick(window->MsgB, Qt::LeftButton);
    QVERIFY(peerHeard(flood, "10ping"));
    if (window->hod()) {
        int free = 1;
        while (free <= 9 && !window->field(free)->text().isEmpty())
            ++free;
        QVERIFY(free <= 9);
        QVERIFY(!window->reporting());
        QTest::mouseClick(window->field(free), Qt::LeftButton);
        QVERIFY(peerHeard(flood, "20" + QByteArray::number(free)));
    }
    QTest::qWait(2000); // the flood goes on
    if (reported) {
        // Without the rest after a report the box would be back within
        // milliseconds of each OK, some hundred times by now; a loaded
        // machine may stall the flood's reads for a moment and let another
        // one through.
        QVERIFY2(windows->reports.size() < 4, qPrintable(windows->reports.join(u'|')));
        QCOMPARE(windows->mostBoxesOpen, 1);
    } else {
        QCOMPARE(windows->reports, QStringList());
    }
    const qint64 grown = residentBytes() - before;
    qInfo("the window grew by %lld KiB under the flood", grown / 1024);
    QVERIFY2(grown < Bound, qPrintable(QString::number(grown)));
    QVERIFY(window->Chat->document()->blockCount() <= TGameLog::MostLines);

    // The flood ends; the window settles and does nothing more.
    flood->write("stop\n");
    QTRY_VERIFY_WITH_TIMEOUT(idleCpuMs(300) < 30, 20000);

    // A close the window's system asks for, from the event loop, ends it.
    QMetaObject::invokeMethod(window, &QWidget::close, Qt::QueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 10000);
    (onHost ? host : guest).reset();
    QElapsedTimer closing;
    closing.start();
    QString last;
    while (last != u"closed" && closing.elapsed() < 10000)
        last = peerLine(flood, 10000);
    QCOMPARE(last, QStringLiteral("closed")); // the peer sees its connection end
}

QTEST_MAIN(TestHostile)
#include "tst_hostile.moc"
