// Games found on the local network, with the real mDNS daemon: windows in
// network namespaces joined by a bridge (tests/lan.sh), each namespace with a
// system bus and an Avahi of its own. One process holds every window; each
// window's bus is a path of its own, and each window's sockets are made
// while the process stands in that window's namespace, so its game is heard
// there and nowhere else.
//
// Without root or namespaces (a user's run, a chroot), the LAN tests skip
// and say why; the test of a missing service runs everywhere.

#include "fixture.h"
#include "net/discovery.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QCompleter>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>

#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#include <private/qguiapplication_p.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace {

// The process stands in another network namespace while it lasts: sockets
// made meanwhile belong to that namespace for good.
class TInSpace
{
public:
    explicit TInSpace(const QString &space)
    {
        FHere = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int there = open(qPrintable(QStringLiteral("/run/netns/") + space), O_RDONLY | O_CLOEXEC);
        FEntered = FHere >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0;
        if (there >= 0)
            close(there);
    }
    ~TInSpace()
    {
        if (FEntered && setns(FHere, CLONE_NEWNET) != 0)
            qFatal("cannot return to the test's own network namespace");
        if (FHere >= 0)
            close(FHere);
    }
    bool entered() const { return FEntered; }

private:
    int FHere = -1;
    bool FEntered = false;
};

QStringList entries(const TForm1 &window)
{
    QStringList shown;
    if (const QCompleter *list = window.gamesList())
        for (int row = 0; row < list->model()->rowCount(); ++row)
            shown << list->model()->index(row, 0).data().toString();
    return shown;
}

// What took the focus, as a screen reader is told: the entries of the
// list as they are reached.
QStringList &focused()
{
    static QStringList names;
    return names;
}

void listen(QAccessibleEvent *event)
{
    if (event->type() != QAccessible::Focus)
        return;
    if (QAccessibleInterface *source = event->accessibleInterface())
        focused() << source->text(QAccessible::Name);
}

// The lines a process prints, as they come.
class TLines
{
public:
    explicit TLines(QProcess &process) : FProcess(process) {}
    // The next line from here on that starts with prefix; false when none
    // comes within timeoutMs.
    bool next(const QString &prefix, int timeoutMs = 20000)
    {
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            FBuffer += QString::fromUtf8(FProcess.readAllStandardOutput());
            const QStringList lines = FBuffer.split(QLatin1Char('\n'));
            for (qsizetype i = FRead; i + 1 < lines.size(); ++i) {
                if (lines.at(i).startsWith(prefix)) {
                    FRead = i + 1;
                    return true;
                }
            }
            if (waited.elapsed() > timeoutMs)
                return false;
            QTest::qWait(20);
        }
    }
    QString all() const { return FBuffer; }

private:
    QProcess &FProcess;
    QString FBuffer;
    qsizetype FRead = 0;
};

} // namespace

class TestLan : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void withoutTheService_data();
    void withoutTheService();
    void aGameIsOfferedJoinedByKeyboardAndWithdrawn();
    void twoHostsOfOneLoginAreBothListedAndFollowedWhileOpen();
    void aGameOnTheSameMachineIsOffered();
    void aHungServiceHoldsNothingUp();
    void aRestartedServiceIsUsedAgain();
    void anotherStackSeesOursAndIsSeen();

public:
    bool skipped = false;

private:
    bool lanMade();
    std::unique_ptr<TForm1> window(const QString &name, const QString &login);
    QString space(const QString &name) const { return FPrefix + name; }
    QString bus(const QString &name) const { return QStringLiteral("unix:path=%1/%2/bus").arg(FDir.path(), name); }
    // The host presses "Сетевая игра" in its own namespace.
    void host(TForm1 &window, const QString &name);
    QProcess *inSpace(const QString &name, const QString &program, const QStringList &arguments);

    QTemporaryDir FDir;
    QString FPrefix;
    QString FWhyNot;
    std::unique_ptr<TestWindows> FWindows;
    std::vector<std::unique_ptr<QProcess>> FProcesses;
};

void TestLan::initTestCase()
{
    QVERIFY(FDir.isValid());
    // As when a screen reader listens: Qt then sends its events on, here
    // to the test instead of the platform's bridge.
    QPlatformAccessibility *platform = QGuiApplicationPrivate::platformIntegration()->accessibility();
    QVERIFY(platform);
    platform->setActive(true);
    QAccessible::installUpdateHandler(listen);
    // a, c: hosts; b: the guest; c also an independent browser; z: python3-zeroconf alone.
    QProcess lan;
    lan.start(QStringLiteral(LAN_SH), {"up", FDir.path(), "a", "b", "c", "z/bare"});
    if (!lan.waitForFinished(120000) || lan.exitStatus() != QProcess::NormalExit) {
        FWhyNot = QStringLiteral("tests/lan.sh did not finish");
        return;
    }
    const QString said = QString::fromUtf8(lan.readAllStandardError()).trimmed();
    if (lan.exitCode() == 77) {
        FWhyNot = said.startsWith(QLatin1String("SKIP: ")) ? said.mid(6) : said;
        return;
    }
    QVERIFY2(lan.exitCode() == 0, qPrintable(said));
    QFile spaces(FDir.filePath(QStringLiteral("spaces")));
    QVERIFY(spaces.open(QIODevice::ReadOnly));
    FPrefix = QString::fromUtf8(spaces.readLine()).trimmed().chopped(2); // olan-<pid>-sw
}

void TestLan::cleanupTestCase()
{
    QProcess::execute(QStringLiteral(LAN_SH), {"down", FDir.path()});
}

void TestLan::init()
{
    FWindows = std::make_unique<TestWindows>();
    FWindows->settings.port = 17788; // the port that is announced is the game's own
}

void TestLan::cleanup()
{
    for (auto &process : FProcesses) {
        process->kill();
        process->waitForFinished(5000);
    }
    FProcesses.clear();
    FWindows.reset();
}

bool TestLan::lanMade()
{
    if (FWhyNot.isEmpty())
        return true;
    skipped = true;
    return false;
}

std::unique_ptr<TForm1> TestLan::window(const QString &name, const QString &login)
{
    FWindows->settings.discoveryBus = bus(name);
    auto window = FWindows->window();
    window->login->setText(login);
    window->show();
    return window;
}

void TestLan::host(TForm1 &window, const QString &name)
{
    QTRY_VERIFY(window.discovery());
    const TInSpace in(space(name));
    QVERIFY(in.entered());
    window.Bserver->click();
    QVERIFY(window.SSocket->isListening());
}

QProcess *TestLan::inSpace(const QString &name, const QString &program, const QStringList &arguments)
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus(name));
    process->setProcessEnvironment(environment);
    process->start(QStringLiteral("ip"), QStringList{"netns", "exec", space(name), program} + arguments);
    process->waitForStarted();
    FProcesses.push_back(std::move(process));
    return FProcesses.back().get();
}

void TestLan::withoutTheService_data()
{
    QTest::addColumn<bool>("busRuns");
    QTest::newRow("no system bus") << false;
    QTest::newRow("a bus without Avahi") << true;
}

void TestLan::withoutTheService()
{
    QFETCH(bool, busRuns);
    FWindows->settings.port = freePort();
    QTemporaryDir dir;
    const QString address = QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("bus"));
    QProcess daemon;
    if (busRuns) {
        daemon.start(QStringLiteral("dbus-daemon"),
                     {"--session", "--nofork", "--nopidfile", "--print-address", "--address=" + address});
        QVERIFY(daemon.waitForReadyRead(10000)); // it prints its address once it listens
    }
    FWindows->settings.discoveryBus = address;
    auto guest = FWindows->window();
    guest->login->setText(QStringLiteral("boris"));
    guest->show();
    QTRY_VERIFY(guest->discovery());
    QTRY_VERIFY(guest->discovery()->unavailable());
    // It never waits for an answer that cannot come: the window's own
    // moments go on as before (Qt's D-Bus calls would block for 25 s).
    QElapsedTimer round;
    round.start();
    QTest::qWait(0);
    QVERIFY2(round.elapsed() < 1000, "the event loop was held up");
    QCOMPARE(guest->windowTitle(), QStringLiteral("Orvanto"));
    QCOMPARE(guest->error->text(), QString());
    QCOMPARE(FWindows->reports, QStringList());
    QVERIFY(!guest->Chat); // nothing written into a log
    QVERIFY(!guest->gamesList());
    guest->ip->setFocus();
    QTest::keyClick(guest->ip, Qt::Key_Down);
    QTest::mouseClick(guest->ip, Qt::LeftButton);
    QCOMPARE(guest->ip->text(), QStringLiteral("127.0.0.1"));
    QVERIFY(!QApplication::activePopupWidget());
    // A host announces nothing and plays as before.
    auto hostWindow = FWindows->window();
    hostWindow->login->setText(QStringLiteral("alisa"));
    hostWindow->show();
    QTRY_VERIFY(hostWindow->discovery());
    hostWindow->Bserver->click();
    QVERIFY(hostWindow->Panel2->isVisible());
    QCOMPARE(hostWindow->discovery()->announcedName(), QString());
    QCOMPARE(FWindows->reports, QStringList());
    if (busRuns) {
        daemon.terminate();
        daemon.waitForFinished(5000);
    }
}

void TestLan::aGameIsOfferedJoinedByKeyboardAndWithdrawn()
{
    if (!lanMade())
        QSKIP(qPrintable(FWhyNot));
    // A third machine watches the game come and go.
    QProcess *watcher = inSpace(QStringLiteral("c"), QStringLiteral("avahi-browse"), {"-p", "_orvanto._tcp"});
    TLines seen(*watcher);

    auto guest = window(QStringLiteral("b"), QStringLiteral("boris"));
    auto hostWindow = window(QStringLiteral("a"), QStringLiteral("alisa"));
    QTRY_VERIFY(guest->discovery());
    QElapsedTimer sinceHosted;
    sinceHosted.start();
    host(*hostWindow, QStringLiteral("a"));
    const QString entry = QStringLiteral("alisa — 10.77.0.1");
    QTRY_VERIFY_WITH_TIMEOUT(entries(*guest).contains(entry), 3000);
    qInfo("listed on the guest %lld ms after \"Сетевая игра\"", sinceHosted.elapsed());
    QVERIFY2(seen.next(QStringLiteral("+;eth0;IPv4;alisa;_orvanto._tcp;")), qPrintable(seen.all()));
    QTRY_COMPARE(hostWindow->discovery()->announcedName(), QStringLiteral("alisa"));

    // Chosen by keyboard: Escape leaves the box as it was, Enter takes the address.
    guest->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(guest.get()));
    guest->ip->setFocus();
    QTRY_VERIFY(guest->ip->hasFocus());
    guest->ip->setText(QStringLiteral("typed.by.hand"));
    QAbstractItemView *list = guest->gamesList()->popup();
    QTest::keyClick(guest->ip, Qt::Key_Down);
    QTRY_VERIFY(list->isVisible());
    QCOMPARE(list->currentIndex().data().toString(), entry);
    QTest::keyClick(list, Qt::Key_Escape);
    QTRY_VERIFY(!list->isVisible());
    QCOMPARE(guest->ip->text(), QStringLiteral("typed.by.hand"));
    QVERIFY(guest->Panel1->isVisible()); // nothing joined
    QTest::keyClick(guest->ip, Qt::Key_Down, Qt::AltModifier);
    QTRY_VERIFY(list->isVisible());
    QTest::keyClick(list, Qt::Key_Return);
    QTRY_VERIFY(!list->isVisible());
    QCOMPARE(guest->ip->text(), QStringLiteral("10.77.0.1"));
    QVERIFY(guest->Panel1->isVisible());
    QVERIFY(!guest->CSocket->isOpen()); // the join waits for the button

    {
        const TInSpace in(space(QStringLiteral("b")));
        QVERIFY(in.entered());
        guest->Bclient->click();
    }
    QTRY_COMPARE(hostWindow->player2->text(), QStringLiteral("boris"));
    // Greeted: the game is no longer offered.
    QVERIFY2(seen.next(QStringLiteral("-;eth0;IPv4;alisa;_orvanto._tcp;")), qPrintable(seen.all()));
    QTRY_VERIFY(!entries(*guest).contains(entry));

    // A game played: the host takes the top row.
    for (const auto &[hostCell, guestCell] : {std::pair{1, 4}, std::pair{2, 5}}) {
        QTRY_VERIFY(hostWindow->hod());
        hostWindow->field(hostCell)->click();
        QTRY_VERIFY(guest->hod());
        guest->field(guestCell)->click();
    }
    QTRY_VERIFY(hostWindow->hod());
    hostWindow->field(3)->click();
    QTRY_COMPARE(hostWindow->NP1->text(), QStringLiteral("1"));
    QTRY_COMPARE(guest->NP1->text(), QStringLiteral("1")); // the host stands first on both

    // The guest leaves: the game is offered again, then withdrawn with the program.
    guest.reset();
    QVERIFY2(seen.next(QStringLiteral("+;eth0;IPv4;alisa;_orvanto._tcp;")), qPrintable(seen.all()));
    hostWindow.reset();
    QVERIFY2(seen.next(QStringLiteral("-;eth0;IPv4;alisa;_orvanto._tcp;")), qPrintable(seen.all()));
}

void TestLan::twoHostsOfOneLoginAreBothListedAndFollowedWhileOpen()
{
    if (!lanMade())
        QSKIP(qPrintable(FWhyNot));
    auto guest = window(QStringLiteral("b"), QStringLiteral("boris"));
    auto first = window(QStringLiteral("a"), QStringLiteral("alisa"));
    auto second = window(QStringLiteral("c"), QStringLiteral("alisa"));
    host(*first, QStringLiteral("a"));
    const QString alisa = QStringLiteral("alisa — 10.77.0.1");
    QTRY_COMPARE_WITH_TIMEOUT(entries(*guest), QStringList{alisa}, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(first->discovery()->announcedName(), QStringLiteral("alisa"), 20000);

    // The list is open, and heard entry by entry, as the second host comes.
    guest->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(guest.get()));
    guest->ip->setFocus();
    QTRY_VERIFY(guest->ip->hasFocus());
    QTest::keyClick(guest->ip, Qt::Key_Down);
    QAbstractItemView *list = guest->gamesList()->popup();
    QTRY_VERIFY(list->isVisible());
    QCOMPARE(focused().last(), alisa);
    host(*second, QStringLiteral("c"));
    // The second one collides and takes the name Avahi proposes.
    QTRY_VERIFY_WITH_TIMEOUT(!second->discovery()->announcedName().isEmpty(), 20000);
    const QString renamed = second->discovery()->announcedName();
    QVERIFY2(renamed != QStringLiteral("alisa") && renamed.startsWith(QStringLiteral("alisa")), qPrintable(renamed));
    const QString other = renamed + QStringLiteral(" — 10.77.0.3");
    QTRY_COMPARE_WITH_TIMEOUT(entries(*guest), (QStringList{alisa, other}), 20000);
    QVERIFY(list->isVisible());
    QCOMPARE(list->currentIndex().data().toString(), alisa); // where the player was
    QTest::keyClick(list, Qt::Key_Down);
    QCOMPARE(list->currentIndex().data().toString(), other);
    QCOMPARE(focused().last(), other);
    QTest::keyClick(list, Qt::Key_Up);
    QCOMPARE(focused().last(), alisa);

    // The first host ends: its entry goes, the list stays open on the other.
    first.reset();
    QTRY_COMPARE_WITH_TIMEOUT(entries(*guest), QStringList{other}, 20000);
    QVERIFY(list->isVisible());
    QTest::keyClick(list, Qt::Key_Return);
    QCOMPARE(guest->ip->text(), QStringLiteral("10.77.0.3"));
}

void TestLan::aGameOnTheSameMachineIsOffered()
{
    if (!lanMade())
        QSKIP(qPrintable(FWhyNot));
    // Two windows on one machine: one Avahi, one namespace.
    auto guest = window(QStringLiteral("b"), QStringLiteral("boris"));
    auto hostWindow = window(QStringLiteral("b"), QStringLiteral("vera"));
    host(*hostWindow, QStringLiteral("b"));
    QTRY_VERIFY_WITH_TIMEOUT(entries(*guest).contains(QStringLiteral("vera — 10.77.0.2")), 20000);
    // The mouse opens the list too.
    QTest::mouseClick(guest->ip, Qt::LeftButton);
    QTRY_VERIFY(guest->gamesList()->popup()->isVisible());
}

void TestLan::aHungServiceHoldsNothingUp()
{
    if (!lanMade())
        QSKIP(qPrintable(FWhyNot));
    // Avahi stopped dead: on the bus, and answering nothing. A call that
    // waited for it would hold the window for D-Bus's 25 s.
    QFile pidFile(FDir.filePath(QStringLiteral("c/avahi.pid")));
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    const QString pid = QString::fromLatin1(pidFile.readAll()).trimmed();
    QCOMPARE(QProcess::execute(QStringLiteral("kill"), {"-STOP", pid}), 0);
    auto hostWindow = window(QStringLiteral("c"), QStringLiteral("dana"));
    QTRY_VERIFY(hostWindow->discovery());
    QElapsedTimer held;
    held.start();
    host(*hostWindow, QStringLiteral("c"));
    QTest::qWait(0);
    const qint64 heldMs = held.elapsed();
    QCOMPARE(QProcess::execute(QStringLiteral("kill"), {"-CONT", pid}), 0);
    QVERIFY2(heldMs < 1000, qPrintable(QStringLiteral("held up for %1 ms").arg(heldMs)));
    QVERIFY(hostWindow->Panel2->isVisible());
    QCOMPARE(FWindows->reports, QStringList());
    // Once it answers again, the game it was asked to announce is announced.
    QTRY_COMPARE_WITH_TIMEOUT(hostWindow->discovery()->announcedName(), QStringLiteral("dana"), 20000);
}

void TestLan::aRestartedServiceIsUsedAgain()
{
    if (!lanMade())
        QSKIP(qPrintable(FWhyNot));
    // A login of its own: to the guest's Avahi, a game that another test's
    // host withdrew a moment ago and one of the same name announced now
    // are one game, and the guest would keep the first one's address.
    auto guest = window(QStringLiteral("b"), QStringLiteral("boris"));
    auto hostWindow = window(QStringLiteral("a"), QStringLiteral("rita"));
    host(*hostWindow, QStringLiteral("a"));
    const QString entry = QStringLiteral("rita — 10.77.0.1");
    const auto seen = [&] {
        return QStringLiteral("listed: %1; announced as: %2")
            .arg(entries(*guest).join(u'|'), hostWindow->discovery()->announcedName());
    };
    QTRY_VERIFY2_WITH_TIMEOUT(entries(*guest).contains(entry), qPrintable(seen()), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(hostWindow->discovery()->announcedName(), QStringLiteral("rita"), 20000);

    // A package upgrade restarts Avahi on both machines while the host
    // waits: what the old daemons held is gone with them. The game is
    // listed again only if the host announces it anew and the guest
    // browses anew.
    bool listEmptied = false;
    bool withdrawn = false;
    connect(guest->discovery(), &TDiscovery::gamesChanged, this,
            [&] { listEmptied = listEmptied || guest->discovery()->games().isEmpty(); });
    connect(hostWindow->discovery(), &TDiscovery::announcedNameChanged, this,
            [&] { withdrawn = withdrawn || hostWindow->discovery()->announcedName().isEmpty(); });
    QProcess lan;
    lan.start(QStringLiteral(LAN_SH), {"restart", FDir.path(), "a", "b"});
    // The windows' loop goes on meanwhile, as a desktop's does.
    QTRY_VERIFY_WITH_TIMEOUT(lan.state() == QProcess::NotRunning, 60000);
    QVERIFY2(lan.exitCode() == 0, lan.readAllStandardError().constData());
    QVERIFY(listEmptied);
    QVERIFY(withdrawn);
    QTRY_VERIFY2_WITH_TIMEOUT(entries(*guest).contains(entry), qPrintable(seen()), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(hostWindow->discovery()->announcedName(), QStringLiteral("rita"), 20000);
    QCOMPARE(FWindows->reports, QStringList());
}

void TestLan::anotherStackSeesOursAndIsSeen()
{
    if (!lanMade())
        QSKIP(qPrintable(FWhyNot));
    // python3-zeroconf, standing in for the Bonjour of another system:
    // it announces a game of its own and prints every game it resolves.
    const QString peer = QStringLiteral(R"(
import socket, sys, time
from zeroconf import ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf
kind = "_orvanto._tcp.local."
zc = Zeroconf(interfaces=["10.77.0.4"])
zc.register_service(ServiceInfo(kind, "zora." + kind, port=17788,
                                addresses=[socket.inet_aton("10.77.0.4")], server="zora.local."))
print("registered", flush=True)
def changed(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Added:
        info = zeroconf.get_service_info(service_type, name, 5000)
        if info:
            print("found", name.split(".")[0], socket.inet_ntoa(info.addresses[0]), info.port, flush=True)
ServiceBrowser(zc, kind, handlers=[changed])
sys.stdin.read()
)");
    QProcess *zeroconf = inSpace(QStringLiteral("z"), QStringLiteral("/usr/bin/python3"), {"-c", peer});
    TLines said(*zeroconf);
    if (!said.next(QStringLiteral("registered"), 30000)) {
        const QString why = QString::fromUtf8(zeroconf->readAllStandardError());
        if (why.contains(QLatin1String("No module named 'zeroconf'"))) {
            skipped = true;
            QSKIP("python3-zeroconf is not installed");
        }
        QFAIL(qPrintable(why));
    }
    auto guest = window(QStringLiteral("b"), QStringLiteral("boris"));
    auto hostWindow = window(QStringLiteral("a"), QStringLiteral("alisa"));
    host(*hostWindow, QStringLiteral("a"));
    QTRY_VERIFY_WITH_TIMEOUT(entries(*guest).contains(QStringLiteral("zora — 10.77.0.4")), 20000);
    QVERIFY2(said.next(QStringLiteral("found alisa 10.77.0.1 17788")), qPrintable(said.all()));
}

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    TestLan test;
    const int failures = QTest::qExec(&test, argc, argv);
    // A skip reads as a pass in CTest's summary unless it says so.
    return failures == 0 && test.skipped ? 77 : failures;
}

#include "tst_lan.moc"
