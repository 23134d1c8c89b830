// A peer that vanishes without closing: its machine loses power, its cable
// is pulled. The peer lives in a network namespace this test makes itself,
// joined to this one by a veth pair on link-local addresses; pulling the
// cable is taking its end of the pair down, after which its packets go
// nowhere and no close ever arrives. Keep-alive must notice, on both sides.

#include "fixture.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>

#include <unistd.h>

namespace {

const QString HostSide = QStringLiteral("169.254.177.1");
const QString PeerSide = QStringLiteral("169.254.177.2");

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

// A run that was killed leaves its namespace and its end of the pair on the
// machine; take away those of every run whose process is gone. Removing the
// namespace removes the pair with it; an end that never got there goes alone.
void removeLeftovers()
{
    const auto gone = [](const QString &pid) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        return !comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "tst_vanish";
    };
    static const QRegularExpression space(QStringLiteral("^orvanto-(\\d+)\\b"), QRegularExpression::MultilineOption);
    for (auto match = space.globalMatch(output({"ip", "netns", "list"})); match.hasNext();) {
        const QRegularExpressionMatch found = match.next();
        if (gone(found.captured(1)))
            run({"ip", "netns", "del", found.captured(0)});
    }
    static const QRegularExpression end(QStringLiteral("^\\d+: (orv(\\d+)a)[@:]"), QRegularExpression::MultilineOption);
    for (auto match = end.globalMatch(output({"ip", "-o", "link", "show"})); match.hasNext();) {
        const QRegularExpressionMatch found = match.next();
        if (gone(found.captured(2)))
            run({"ip", "link", "del", found.captured(1)});
    }
}

} // namespace

class TestVanish : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void vanishedPeerIsNoticedOnBothSides();

public:
    bool skipped = false;

private:
    QString ns, outer, inner;
    bool made = false;
};

void TestVanish::initTestCase()
{
    const QString id = QString::number(getpid());
    ns = QStringLiteral("orvanto-") + id;
    outer = QStringLiteral("orv") + id + u'a';
    inner = QStringLiteral("orv") + id + u'b';
    if (geteuid() != 0) {
        skipped = true;
        QSKIP("needs root to make a network namespace");
    }
    removeLeftovers();
    QString error;
    if (!run({"ip", "netns", "add", ns}, &error)) {
        skipped = true;
        QSKIP(qPrintable(QStringLiteral("cannot make a network namespace here: ") + error));
    }
    made = true;
    const QList<QStringList> setup{
        {"ip", "link", "add", outer, "type", "veth", "peer", "name", inner},
        {"ip", "link", "set", inner, "netns", ns},
        {"ip", "addr", "add", HostSide + "/30", "dev", outer},
        {"ip", "link", "set", outer, "up"},
        {"ip", "netns", "exec", ns, "ip", "addr", "add", PeerSide + "/30", "dev", inner},
        {"ip", "netns", "exec", ns, "ip", "link", "set", inner, "up"},
        {"ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"},
    };
    for (const QStringList &step : setup) {
        if (!run(step, &error)) {
            skipped = true;
            QSKIP(qPrintable(QStringLiteral("cannot wire the namespace: ") + error));
        }
    }
}

void TestVanish::cleanupTestCase()
{
    if (made) {
        run({"ip", "link", "del", outer});
        run({"ip", "netns", "del", ns});
    }
}

void TestVanish::vanishedPeerIsNoticedOnBothSides()
{
    TestWindows windows;

    // Our host, and a guest process behind the cable.
    TForm1 host(windows.settings);
    host.login->setText(QStringLiteral("Хозяин"));
    QTest::mouseClick(host.Bserver, Qt::LeftButton);
    QProcess remoteGuest;
    remoteGuest.start(QStringLiteral("ip"), {"netns", "exec", ns, QStringLiteral(PEERPROC), "guest", HostSide,
                                             QString::number(TestWindows::port()), "far"});
    QTRY_COMPARE_WITH_TIMEOUT(host.player2->text(), QStringLiteral("far"), 10000);

    // Our guest, and a host process behind the cable.
    QProcess remoteHost;
    remoteHost.start(QStringLiteral("ip"), {"netns", "exec", ns, QStringLiteral(PEERPROC), "host",
                                            QString::number(TestWindows::port()), "far"});
    QTRY_VERIFY_WITH_TIMEOUT(remoteHost.canReadLine(), 10000); // listening
    TForm1 guest(windows.settings);
    guest.login->setText(QStringLiteral("Гость"));
    guest.ip->setText(PeerSide);
    QTest::mouseClick(guest.Bclient, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(guest.player1->text(), QStringLiteral("far"), 10000);
    QTest::mouseClick(host.B5, Qt::LeftButton); // mid-game, on both sides

    QVERIFY(run({"ip", "netns", "exec", ns, "ip", "link", "set", inner, "down"}));
    QElapsedTimer clock;
    clock.start();
    qint64 hostNoticed = -1, guestNoticed = -1;
    while (clock.elapsed() < 40000 && (hostNoticed < 0 || guestNoticed < 0)) {
        QTest::qWait(100);
        if (hostNoticed < 0 && host.player2->text().isEmpty())
            hostNoticed = clock.elapsed();
        if (guestNoticed < 0 && !guest.Panel1->isHidden())
            guestNoticed = clock.elapsed();
    }
    qInfo("host noticed its vanished guest after %lld ms, guest its vanished host after %lld ms",
          hostNoticed, guestNoticed);
    QVERIFY(hostNoticed >= 0 && hostNoticed <= 30000);
    QVERIFY(guestNoticed >= 0 && guestNoticed <= 30000);

    // Handled like any lost connection.
    QCOMPARE(host.windowTitle(), QStringLiteral("1"));
    QCOMPARE(logOf(host).last(), QStringLiteral("far Вышел"));
    QVERIFY(!host.hod());
    QVERIFY(guest.Panel2->isHidden());
    QVERIFY(!guest.error->text().isEmpty());
    qInfo("the guest shows: %s", qPrintable(guest.error->text()));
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
