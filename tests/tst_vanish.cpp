// The network between host and guest goes away: for a while, as when a
// Wi-Fi roams or a router restarts, or for good, as when the peer's machine
// loses power or its cable is pulled. Each cable runs through a switch in a
// network namespace this test makes itself, to a far namespace; an outage
// is the switch going off, after which packets go nowhere and no close ever
// arrives. A hiccup of 20 s must leave the game as it was; a peer gone for
// good must still be noticed, on both sides.

#include "fixture.h"

#include "net/keepalive.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>

#include <algorithm>
#include <array>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace {

bool run(const QStringList &command, QString *error = nullptr)
{
    QProcess process;
    process.start(command.first(), command.mid(1));
    const bool ok = process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit
                    && process.exitCode() == 0;
    if (!ok && error)
        *error = command.join(u' ') + QStringLiteral(": ") + QString::fromLocal8Bit(process.readAllStandardError());
    return ok;
}

QString output(const QStringList &command)
{
    QProcess process;
    process.start(command.first(), command.mid(1));
    process.waitForFinished(10000);
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

// A run that was killed leaves its namespaces and its ends of the pairs on
// the machine; take away those of every run whose process is gone. Removing
// a namespace removes the pairs with an end in it; an end that never got
// there goes alone.
void removeLeftovers()
{
    const auto gone = [](const QString &pid) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        return !comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "tst_vanish";
    };
    static const QRegularExpression space(QStringLiteral("^orvanto-(\\d+)-\\d+(-switch)?\\b"),
                                          QRegularExpression::MultilineOption);
    for (auto match = space.globalMatch(output({"ip", "netns", "list"})); match.hasNext();) {
        const QRegularExpressionMatch found = match.next();
        if (gone(found.captured(1)))
            run({"ip", "netns", "del", found.captured(0)});
    }
    static const QRegularExpression end(QStringLiteral("^\\d+: (orv(\\d+)-\\d+a)[@:]"),
                                        QRegularExpression::MultilineOption);
    for (auto match = end.globalMatch(output({"ip", "-o", "link", "show"})); match.hasNext();) {
        const QRegularExpressionMatch found = match.next();
        if (gone(found.captured(2)))
            run({"ip", "link", "del", found.captured(1)});
    }
}

// One cable: a switch in a namespace of its own, with this namespace on one
// port and a far namespace on the other, each joined to it by a veth pair.
// Here has the address near, the far namespace the address far. An outage is
// the switch going off: both ends keep their links up and simply hear
// nothing, as across a router that restarts or a Wi-Fi that roams.
class TCable
{
public:
    explicit TCable(int number)
        : ns(QStringLiteral("orvanto-%1-%2").arg(getpid()).arg(number)), switchNs(ns + QStringLiteral("-switch")),
          name(QStringLiteral("orv%1-%2").arg(getpid()).arg(number)),
          // Link-local, and apart from those of another run at the same time.
          near(QStringLiteral("169.254.%1.%2").arg(1 + getpid() % 250).arg(8 * number + 1)),
          far(QStringLiteral("169.254.%1.%2").arg(1 + getpid() % 250).arg(8 * number + 2))
    {
    }

    ~TCable()
    {
        // Each namespace takes its ends of the pairs with it, and so the
        // ends here.
        for (const QString &space : made)
            run({"ip", "netns", "del", space});
    }

    // Empty when the cable is laid, else what went wrong. With noRoute,
    // this end finds the far end's address on the link afresh soon after
    // each last sign of it, and gives up at once when it gets no answer:
    // whatever is sent once the cable is out meets "no route".
    QString lay(bool noRoute = false)
    {
        QString error;
        for (const QString &space : {switchNs, ns}) {
            if (!run({"ip", "netns", "add", space}, &error))
                return QStringLiteral("cannot make a network namespace here: ") + error;
            made << space;
        }
        const QString here = name + u'a', switchHere = name + u'm', there = name + u'b', switchThere = name + u'n';
        const QList<QStringList> setup{
            {"ip", "link", "add", here, "type", "veth", "peer", "name", switchHere},
            {"ip", "link", "set", switchHere, "netns", switchNs},
            {"ip", "link", "add", there, "type", "veth", "peer", "name", switchThere},
            {"ip", "link", "set", there, "netns", ns},
            {"ip", "link", "set", switchThere, "netns", switchNs},
            {"ip", "-n", switchNs, "link", "add", "switch", "type", "bridge"},
            {"ip", "-n", switchNs, "link", "set", switchHere, "master", "switch", "up"},
            {"ip", "-n", switchNs, "link", "set", switchThere, "master", "switch", "up"},
            {"ip", "-n", switchNs, "link", "set", "switch", "up"},
            {"ip", "addr", "add", near + "/29", "dev", here},
            {"ip", "link", "set", here, "up"},
            {"ip", "-n", ns, "addr", "add", far + "/29", "dev", there},
            {"ip", "-n", ns, "link", "set", there, "up"},
            {"ip", "-n", ns, "link", "set", "lo", "up"},
        };
        for (const QStringList &step : setup) {
            if (!run(step, &error))
                return QStringLiteral("cannot wire the namespaces: ") + error;
        }
        if (noRoute) {
            constexpr std::array<std::pair<const char *, const char *>, 5> quickToFail{{
                {"base_reachable_time_ms", "500"},
                {"delay_first_probe_time", "0"},
                {"ucast_solicit", "1"},
                {"mcast_solicit", "1"},
                {"retrans_time_ms", "100"},
            }};
            for (const auto &[setting, value] : quickToFail) {
                QFile file(QStringLiteral("/proc/sys/net/ipv4/neigh/%1/%2").arg(here, QLatin1String(setting)));
                if (!file.open(QIODevice::WriteOnly) || file.write(value) < 0)
                    return QStringLiteral("cannot set %1 of %2").arg(QLatin1String(setting), here);
            }
        }
        return {};
    }

    bool pull() { return run({"ip", "-n", switchNs, "link", "set", "switch", "down"}); }

    // The switch stops passing what the far end sends, and still passes
    // what goes to it: it forgets where this end is, and neither learns it
    // again nor floods what it cannot place out of this end's port.
    bool muteFarEnd()
    {
        return run({"ip", "-n", switchNs, "link", "set", name + u'm', "type", "bridge_slave", "learning", "off",
                    "flood", "off"})
               && run({"ip", "-n", switchNs, "link", "set", name + u'm', "type", "bridge_slave", "fdb_flush"});
    }
    bool plugIn() { return run({"ip", "-n", switchNs, "link", "set", "switch", "up"}); }

    // Runs what opens a socket as if from the far end: a socket belongs to
    // the namespace its thread is in when it is made.
    bool fromFarEnd(const std::function<void()> &opensSocket)
    {
        const int here = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int there = open(qPrintable(QStringLiteral("/run/netns/") + ns), O_RDONLY | O_CLOEXEC);
        const bool entered = here >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0;
        if (entered) {
            opensSocket();
            if (setns(here, CLONE_NEWNET) != 0)
                qFatal("cannot come back to this test's own network namespace");
        }
        if (here >= 0)
            close(here);
        if (there >= 0)
            close(there);
        return entered;
    }

    const QString ns, switchNs, name, near, far;

private:
    QStringList made;
};

// A game over one cable: a host window here, a guest window at the cable's
// far end, each on the port of its own.
struct TGameOverCable
{
    TGameOverCable(TestWindows &windows, TCable &cable) : cable(cable)
    {
        TFormSettings settings = windows.settings;
        settings.port = freePort();
        host = std::make_unique<TForm1>(settings);
        guest = std::make_unique<TForm1>(settings);
    }

    bool start()
    {
        host->login->setText(QStringLiteral("Хозяин"));
        QTest::mouseClick(host->Bserver, Qt::LeftButton);
        guest->login->setText(QStringLiteral("Гость"));
        guest->ip->setText(cable.near);
        return cable.fromFarEnd([this] { QTest::mouseClick(guest->Bclient, Qt::LeftButton); })
               && QTest::qWaitFor([this] { return host->hod() && guest->player1->text() == u"Хозяин"; }, 10000);
    }

    // Both windows still in the game, each with the other's name.
    bool together() const
    {
        return host->player2->text() == u"Гость" && guest->Panel1->isHidden() && !guest->Panel2->isHidden()
               && guest->CSocket->state() == QAbstractSocket::ConnectedState;
    }

    TCable &cable;
    std::unique_ptr<TForm1> host, guest;
};

QString scores(const TForm1 &form)
{
    return form.NP1->text() + u':' + form.NP2->text();
}

// Where a window's log shows a line, or -1.
qsizetype lineOf(const TForm1 &form, const QString &line)
{
    return logOf(form).indexOf(line);
}

} // namespace

class TestVanish : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void outageOfTwentySecondsLeavesTheGameAsItWas();
    void vanishedPeerIsNoticedOnBothSides();

public:
    bool skipped = false;
};

void TestVanish::initTestCase()
{
    if (geteuid() != 0) {
        skipped = true;
        QSKIP("needs root to make network namespaces");
    }
    removeLeftovers();
}

// Two games at once, each over a cable of its own that is out for 20 s: in
// one nobody moves, in the other the host moves and the guest chats into the
// outage. Once the cable is back, what was sent arrives, in order, and both
// games go on with both windows agreeing, also long after the time at which
// a silent connection is given up.
void TestVanish::outageOfTwentySecondsLeavesTheGameAsItWas()
{
    TestWindows windows;
    TCable idleCable(1), busyCable(2);
    for (TCable *cable : {&idleCable, &busyCable}) {
        if (const QString error = cable->lay(); !error.isEmpty()) {
            skipped = true;
            QSKIP(qPrintable(error));
        }
    }
    TGameOverCable idle(windows, idleCable), busy(windows, busyCable);
    QVERIFY(idle.start());
    QVERIFY(busy.start());
    // Quiet for a while, as a game is between moves: the cable goes some
    // time after the last word, not right on it.
    QTest::qWait(3000);

    QVERIFY(idleCable.pull());
    QVERIFY(busyCable.pull());
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(1000);
    QTest::mouseClick(busy.host->B5, Qt::LeftButton); // into the outage
    QCOMPARE(busy.host->B5->text(), QStringLiteral("X"));
    busy.guest->msg->setText(QStringLiteral("ты здесь?"));
    QTest::mouseClick(busy.guest->MsgB, Qt::LeftButton); // the other way
    // Nothing gets through while the cable is out.
    QTest::qWait(int(20000 - clock.elapsed()));
    QCOMPARE(busy.guest->B5->text(), QString());
    QVERIFY(idleCable.plugIn());
    QVERIFY(busyCable.plugIn());

    // What was sent into the outage arrives once the cable is back.
    QTRY_COMPARE_WITH_TIMEOUT(busy.guest->B5->text(), QStringLiteral("X"), 15000);
    qInfo("the move sent into the outage arrived %lld ms after the cable was pulled", clock.elapsed());
    QTRY_COMPARE_WITH_TIMEOUT(logOf(*busy.host).value(0), QStringLiteral("[t] Гость->ты здесь?"), 15000);
    qInfo("the chat line sent into the outage arrived %lld ms after the cable was pulled", clock.elapsed());

    // Well past the moment a connection silent since the cable was pulled
    // is given up, both games are still on.
    while (clock.elapsed() < 40000 && idle.together() && busy.together())
        QTest::qWait(100);
    for (const TGameOverCable *game : {&idle, &busy}) {
        QVERIFY2(game->together(),
                 qPrintable(QStringLiteral("the %1 game ended %2 ms after the cable was pulled: the guest shows "
                                           "\"%3\", the host's log ends with \"%4\" and its boxes said \"%5\"")
                                .arg(game == &idle ? u"idle" : u"busy")
                                .arg(clock.elapsed())
                                .arg(game->guest->Panel1->isHidden() ? QStringLiteral("the game") : game->guest->error->text(),
                                     logOf(*game->host).last(), windows.reports.join(u'|'))));
    }
    QCOMPARE(windows.reports, QStringList());

    // The game goes on from where it was, and both windows agree.
    QTest::mouseClick(idle.host->B5, Qt::LeftButton);
    QTRY_COMPARE(idle.guest->B5->text(), QStringLiteral("X"));
    for (TGameOverCable *game : {&idle, &busy}) {
        QVERIFY(game->guest->hod());
        QTest::mouseClick(game->guest->B1, Qt::LeftButton);
        QTRY_COMPARE(game->host->B1->text(), QStringLiteral("O"));
        QVERIFY(game->host->hod());
        QVERIFY(!game->guest->hod());
        QCOMPARE(boardOf(*game->guest), boardOf(*game->host));
        QCOMPARE(boardOf(*game->host), QStringLiteral("O...X...."));
        QCOMPARE(scores(*game->guest), scores(*game->host));
        // Each log tells the same story from its own side: the host's move,
        // then the guest's.
        QVERIFY(lineOf(*game->host, QStringLiteral("[t] Ход соперника")) >= 0);
        QVERIFY(lineOf(*game->host, QStringLiteral("[t] Ход соперника"))
                < logOf(*game->host).lastIndexOf(QStringLiteral("[t] Ваш ход")));
        QCOMPARE(logOf(*game->guest).last(), QStringLiteral("[t] Ход соперника"));
        QVERIFY(logOf(*game->guest).lastIndexOf(QStringLiteral("[t] Ваш ход")) >= 0);
        QVERIFY(game->together());
    }
    // The chat line the guest sent into the outage stands in both logs.
    QVERIFY(lineOf(*busy.guest, QStringLiteral("[t] Гость->ты здесь?")) >= 0);
    QCOMPARE(logOf(*busy.host).first(), QStringLiteral("[t] Гость->ты здесь?"));
    QCOMPARE(windows.reports, QStringList());
}

// How a peer vanishes for good: what is on its way when the cable goes.
struct TVanishCase
{
    const char *name;
    // The host's move and chat lines both ways go this long after the
    // cable, or never (-1).
    int sentIntoOutageMs;
    bool refusedBeside; // a second connection from behind the cable, refused
    bool noRoute;       // the address of the far end fails on the link at once
    // The far end falls silent just before the cable goes, so that the
    // host's last move arrives and its acknowledgement is lost.
    bool answerLost = false;
};

constexpr std::array<TVanishCase, 6> VanishCases{{
    {"nothing in flight", -1, false, false},
    {"a move whose acknowledgement the cable took", -1, false, false, true},
    {"a move and a chat line as the cable goes", 0, false, false},
    {"a move and a chat line sent into the outage", 1000, false, false},
    {"a refused connection beside the guest", -1, true, false},
    {"no route to the far end", 1000, false, true},
}};

// The latest a vanished peer is noticed: after the later of the cable's
// going and the first send into the outage, the longest the connection
// waits on a silent peer (keepalive.h), and a second for the windows on a
// busy machine. Well short of the system's own late give-up (33 s after the
// send, and more), which the watchdog is there to cut short.
constexpr qint64 NoticedWithinMs = SilenceLimitMs + 1000;

// One case over a cable of its own: our host with a guest process behind
// the cable, our guest with a host process there.
struct TVanishGame
{
    TVanishGame(const TestWindows &windows, const TVanishCase &what, int number)
        : what(what), cable(number), settings(windows.settings)
    {
        settings.port = freePort();
    }

    ~TVanishGame()
    {
        for (QProcess *process : {&remoteGuest, &remoteHost, &refused}) {
            process->kill();
            process->waitForFinished();
        }
    }

    QStringList farEnd(const QStringList &arguments) const
    {
        return QStringList{"netns", "exec", cable.ns, QStringLiteral(PEERPROC)} + arguments;
    }

    bool start()
    {
        host = std::make_unique<TForm1>(settings);
        host->login->setText(QStringLiteral("Хозяин"));
        QTest::mouseClick(host->Bserver, Qt::LeftButton);
        const QString port = QString::number(settings.port);
        remoteGuest.start(QStringLiteral("ip"), farEnd({"guest", cable.near, port, "far"}));
        if (!QTest::qWaitFor([this] { return host->player2->text() == u"far"; }, 10000))
            return false;
        if (what.refusedBeside) {
            refused.start(QStringLiteral("ip"), farEnd({"guest", cable.near, port, "second"}));
            if (!QTest::qWaitFor([this] { return refused.canReadLine(); }, 10000))
                return false; // it heard 99 and holds on
        }
        remoteHost.start(QStringLiteral("ip"), farEnd({"host", port, "far"}));
        if (!QTest::qWaitFor([this] { return remoteHost.canReadLine(); }, 10000))
            return false; // listening
        guest = std::make_unique<TForm1>(settings);
        guest->login->setText(QStringLiteral("Гость"));
        guest->ip->setText(cable.far);
        QTest::mouseClick(guest->Bclient, Qt::LeftButton);
        if (!QTest::qWaitFor([this] { return guest->player1->text() == u"far"; }, 10000))
            return false;
        if (what.sentIntoOutageMs >= 0 || what.answerLost)
            return true;
        QTest::mouseClick(host->B5, Qt::LeftButton); // mid-game, on both sides
        return host->B5->text() == u"X";
    }

    // Nothing from the far end gets through any more, and the host's move
    // reaches it.
    bool loseTheAnswer()
    {
        if (!cable.muteFarEnd())
            return false;
        QTest::mouseClick(host->B5, Qt::LeftButton);
        return QTest::qWaitFor(
            [this] {
                const QString far = output({"ip", "netns", "exec", cable.ns, "ss", "-Htn", "state", "established",
                                            "dport", "=", QString::number(settings.port)});
                return far.simplified().startsWith(u"3 ");
            },
            5000);
    }

    // Everything either window sent has been acknowledged.
    bool settled() const
    {
        QList<QTcpSocket *> sockets = host->findChildren<QTcpSocket *>();
        sockets << guest->CSocket;
        return std::none_of(sockets.begin(), sockets.end(), [](QTcpSocket *socket) {
            return socket->state() == QAbstractSocket::ConnectedState && SendOutstanding(*socket);
        });
    }

    void sendIntoOutage(qint64 now)
    {
        sentAt = now;
        QTest::mouseClick(host->B5, Qt::LeftButton);
        host->msg->setText(QStringLiteral("ты здесь?"));
        QTest::mouseClick(host->MsgB, Qt::LeftButton);
        guest->msg->setText(QStringLiteral("алло"));
        QTest::mouseClick(guest->MsgB, Qt::LeftButton);
    }

    void look(qint64 now)
    {
        if (hostNoticed < 0 && host->player2->text().isEmpty())
            hostNoticed = now;
        if (guestNoticed < 0 && !guest->Panel1->isHidden())
            guestNoticed = now;
    }

    const TVanishCase &what;
    TCable cable;
    TFormSettings settings;
    std::unique_ptr<TForm1> host, guest;
    QProcess remoteGuest, remoteHost, refused;
    qint64 sentAt = 0; // after the cable went
    qint64 hostNoticed = -1, guestNoticed = -1;
};

// A peer whose cable is pulled for good, a host and a guest in a process of
// their own at the far end, is noticed on both sides within 35 s and
// handled like any lost connection: whatever is on its way, and whether the
// system gives up by its time-out or by the last error it met on the way,
// no route to the far end. The cases run at once, each over its own cable.
void TestVanish::vanishedPeerIsNoticedOnBothSides()
{
    TestWindows windows;
    std::vector<std::unique_ptr<TVanishGame>> games;
    for (const TVanishCase &what : VanishCases) {
        games.push_back(std::make_unique<TVanishGame>(windows, what, 3 + int(games.size())));
        TVanishGame &game = *games.back();
        if (const QString error = game.cable.lay(what.noRoute); !error.isEmpty()) {
            skipped = true;
            QSKIP(qPrintable(error));
        }
        QVERIFY2(game.start(), what.name);
    }
    // The cable goes with nothing on its way but what is sent into it.
    for (const auto &game : games)
        QTRY_VERIFY2_WITH_TIMEOUT(game->settled(), game->what.name, 10000);
    for (const auto &game : games) {
        if (game->what.answerLost)
            QVERIFY2(game->loseTheAnswer(), game->what.name);
    }
    for (const auto &game : games)
        QVERIFY(game->cable.pull());
    QElapsedTimer clock;
    clock.start();
    for (const int after : {0, 1000}) {
        if (after > 0)
            QTest::qWait(int(after - clock.elapsed()));
        for (const auto &game : games) {
            if (game->what.sentIntoOutageMs == after)
                game->sendIntoOutage(clock.elapsed());
        }
    }
    const auto allNoticed = [&games] {
        return std::all_of(games.begin(), games.end(),
                           [](const auto &game) { return game->hostNoticed >= 0 && game->guestNoticed >= 0; });
    };
    while (clock.elapsed() < 45000 && !allNoticed()) {
        QTest::qWait(100);
        for (const auto &game : games)
            game->look(clock.elapsed());
    }
    for (const auto &game : games) {
        qInfo("%s: host noticed its vanished guest after %lld ms, guest its vanished host after %lld ms "
              "(sent after %lld ms)",
              game->what.name, game->hostNoticed, game->guestNoticed, game->sentAt);
    }

    for (const auto &game : games) {
        const char *name = game->what.name;
        QVERIFY2(game->hostNoticed >= 0 && game->hostNoticed <= 35000, name);
        QVERIFY2(game->guestNoticed >= 0 && game->guestNoticed <= 35000, name);
        QVERIFY2(game->hostNoticed - game->sentAt <= NoticedWithinMs, name);
        QVERIFY2(game->guestNoticed - game->sentAt <= NoticedWithinMs, name);
        // Handled like any lost connection: the host reports its guest's
        // connection as failed, the guest says the host is off.
        TForm1 &host = *game->host, &guest = *game->guest;
        QCOMPARE(host.countedAtLastDeparture(), 1);
        QVERIFY2(logOf(host).last() == u"far Вышел", qPrintable(logOf(host).last()));
        QVERIFY(!host.hod());
        QVERIFY(guest.Panel2->isHidden());
        QVERIFY2(guest.error->text() == u"Сервер выключен!", qPrintable(name + QStringLiteral(": ") + guest.error->text()));
        QCOMPARE(guest.CSocket->state(), QAbstractSocket::UnconnectedState);
    }
    // One report for each host, each a time-out; a refused connection
    // ends without one.
    QCOMPARE(windows.reports, QStringList(games.size(), QStringLiteral("Asynchronous socket error 10060.")));
}

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    TestVanish test;
    const int failures = QTest::qExec(&test, argc, argv);
    // A skip reads as a pass in CTest's summary unless it says so.
    return failures == 0 && test.skipped ? 77 : failures;
}
#include "tst_vanish.moc"
