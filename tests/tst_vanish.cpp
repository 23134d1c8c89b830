// The network between host and guest goes away: for a while, as when a
// Wi-Fi roams or a router restarts, or for good, as when the peer's machine
// loses power or its cable is pulled. Each cable runs through a switch in a
// network namespace this test makes itself, to a far namespace; an outage
// is the switch going off, after which packets go nowhere and no close ever
// arrives. A hiccup of 20 s must leave the game as it was; a peer gone for
// good must still be noticed, on both sides.

#include "fixture.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>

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

    // Empty when the cable is laid, else what went wrong.
    QString lay()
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
        return {};
    }

    bool pull() { return run({"ip", "-n", switchNs, "link", "set", "switch", "down"}); }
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

// A peer whose cable is pulled for good, a host and a guest in a process of
// their own at the far end, is noticed on both sides within 35 s and
// handled like any lost connection.
void TestVanish::vanishedPeerIsNoticedOnBothSides()
{
    TestWindows windows;
    TCable cable(3);
    if (const QString error = cable.lay(); !error.isEmpty()) {
        skipped = true;
        QSKIP(qPrintable(error));
    }

    // Our host, and a guest process behind the cable.
    TForm1 host(windows.settings);
    host.login->setText(QStringLiteral("Хозяин"));
    QTest::mouseClick(host.Bserver, Qt::LeftButton);
    QProcess remoteGuest;
    remoteGuest.start(QStringLiteral("ip"), {"netns", "exec", cable.ns, QStringLiteral(PEERPROC), "guest",
                                             cable.near, QString::number(TestWindows::port()), "far"});
    QTRY_COMPARE_WITH_TIMEOUT(host.player2->text(), QStringLiteral("far"), 10000);

    // Our guest, and a host process behind the cable.
    QProcess remoteHost;
    remoteHost.start(QStringLiteral("ip"), {"netns", "exec", cable.ns, QStringLiteral(PEERPROC), "host",
                                            QString::number(TestWindows::port()), "far"});
    QTRY_VERIFY_WITH_TIMEOUT(remoteHost.canReadLine(), 10000); // listening
    TForm1 guest(windows.settings);
    guest.login->setText(QStringLiteral("Гость"));
    guest.ip->setText(cable.far);
    QTest::mouseClick(guest.Bclient, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(guest.player1->text(), QStringLiteral("far"), 10000);
    QTest::mouseClick(host.B5, Qt::LeftButton); // mid-game, on both sides

    QVERIFY(cable.pull());
    QElapsedTimer clock;
    clock.start();
    qint64 hostNoticed = -1, guestNoticed = -1;
    while (clock.elapsed() < 45000 && (hostNoticed < 0 || guestNoticed < 0)) {
        QTest::qWait(100);
        if (hostNoticed < 0 && host.player2->text().isEmpty())
            hostNoticed = clock.elapsed();
        if (guestNoticed < 0 && !guest.Panel1->isHidden())
            guestNoticed = clock.elapsed();
    }
    qInfo("host noticed its vanished guest after %lld ms, guest its vanished host after %lld ms",
          hostNoticed, guestNoticed);
    QVERIFY(hostNoticed >= 0 && hostNoticed <= 35000);
    QVERIFY(guestNoticed >= 0 && guestNoticed <= 35000);

    // Handled like any lost connection: the host reports its guest's
    // connection as failed, the guest says the host is off.
    QCOMPARE(host.countedAtLastDeparture(), 1);
    QCOMPARE(logOf(host).last(), QStringLiteral("far Вышел"));
    QVERIFY(!host.hod());
    QCOMPARE(windows.reports, QStringList{QStringLiteral("Asynchronous socket error 10060.")});
    QVERIFY(guest.Panel2->isHidden());
    QCOMPARE(guest.error->text(), QStringLiteral("Сервер выключен!"));
    QCOMPARE(guest.CSocket->state(), QAbstractSocket::UnconnectedState);

    remoteGuest.kill();
    remoteHost.kill();
    remoteGuest.waitForFinished();
    remoteHost.waitForFinished();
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
