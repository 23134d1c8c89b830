// The address a waiting host shows for a guest to type: which interfaces
// count, what the line says, where the window shows it and when.

#include "fixture.h"

#include "net/addresses.h"

#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QtTest>

#include <sched.h>
#include <unistd.h>

#include <memory>

// Registers the list type with Qt's meta-type system, which the columns of test data rely on. The
// macro specialises a template in the global namespace, so it must stay outside the unnamed one
// below.
Q_DECLARE_METATYPE(QList<TInterfaceInfo>)

namespace {

// Both flags are needed for a link that carries traffic: a card whose cable is out keeps IsUp but
// loses IsRunning, as one of the rows below has it.
constexpr QNetworkInterface::InterfaceFlags Running = QNetworkInterface::IsUp | QNetworkInterface::IsRunning;
// The flags of a LAN card. The tunnels in the rows lack CanBroadcast, which sets them apart from
// cards.
constexpr QNetworkInterface::InterfaceFlags Broadcast =
    Running | QNetworkInterface::CanBroadcast | QNetworkInterface::CanMulticast;

// Builds a made-up record in the shape LanAddresses takes. Address order is kept. A string
// QHostAddress cannot parse becomes a null address without any error, so a typo in a row shows up
// only in the result.
TInterfaceInfo interface(const char *name, QNetworkInterface::InterfaceType type,
                         QNetworkInterface::InterfaceFlags flags, std::initializer_list<const char *> addresses)
{
    TInterfaceInfo info{QString::fromLatin1(name), type, flags, {}};
    for (const char *address : addresses)
        info.addresses << QHostAddress(QString::fromLatin1(address));
    return info;
}

const TInterfaceInfo Loopback = interface("lo", QNetworkInterface::Loopback,
                                          Running | QNetworkInterface::IsLoopBack, {"127.0.0.1", "::1"});

// Runs a command of iproute2; false with what it said when it fails.
bool ip(const QStringList &arguments, QString *failure)
{
    QProcess run;
    run.start(QStringLiteral("ip"), arguments);
    // Not starting, running over ten seconds, crashing and a non-zero exit code all count as
    // failure. If the program never started, the part after the colon is empty.
    if (run.waitForFinished(10000) && run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0)
        return true;
    *failure = QStringLiteral("ip %1: %2").arg(arguments.join(u' '), QString::fromLocal8Bit(run.readAllStandardError()));
    return false;
}

// The accessible objects of a window, depth first.
void collect(QAccessibleInterface *node, QList<QAccessibleInterface *> &into)
{
    into << node;
    // A child can be null, for which there is nothing to collect, so it is skipped.
    for (int i = 0; i < node->childCount(); ++i)
        if (QAccessibleInterface *child = node->child(i))
            collect(child, into);
}

// Whether a screen reader walking the window finds a visible text.
bool readableText(QWidget *window, const QString &text)
{
    QList<QAccessibleInterface *> all;
    // Qt's accessibility cache owns these interfaces, so the list holds plain pointers and nothing
    // is deleted here.
    collect(QAccessible::queryAccessibleInterface(window), all);
    // The name must match in full. A hidden label may still be a node of the tree, hence the check
    // of the invisible state.
    for (QAccessibleInterface *node : all)
        if (node->role() == QAccessible::StaticText && node->text(QAccessible::Name) == text
            && !node->state().invisible)
            return true;
    return false;
}

} // namespace

// QTest runs initTestCase first and then the slots in the order declared, calling addressesToOffer
// once for each row of its _data function. The rows and the waiting test use made-up interfaces;
// theSystemsInterfacesAreRead needs the namespace and skips itself when FNoNamespace gives a
// reason.
class TestAddress : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void addressesToOffer_data();
    void addressesToOffer();
    void theSystemsInterfacesAreRead();
    void shownWhileTheHostWaits();

private:
    // This test's own network namespace, where it makes the interfaces it
    // reads back; empty, or why there is none.
    QString FNoNamespace;
};

// Processes started after unshare inherit the new namespace, so the later ip commands act inside
// it. A new namespace starts with lo down, which would stop connections within the test, so it is
// brought up here. Lacking root or failing to unshare merely records a reason, while a failure to
// raise lo fails the whole run.
void TestAddress::initTestCase()
{
    // The whole test runs in a network namespace of its own, so that the
    // links it makes are seen by no one else and the machine's own are not
    // seen by it.
    if (geteuid() != 0)
        FNoNamespace = QStringLiteral("needs root to make a network namespace");
    else if (unshare(CLONE_NEWNET) != 0)
        FNoNamespace = QStringLiteral("cannot make a network namespace: %1").arg(QString::fromLocal8Bit(strerror(errno)));
    else if (QString failure; !ip({"link", "set", "lo", "up"}, &failure))
        QFAIL(qPrintable(failure));
}

void TestAddress::addressesToOffer_data()
{
    using Q = QNetworkInterface;
    QTest::addColumn<QList<TInterfaceInfo>>("interfaces");
    QTest::addColumn<QStringList>("offered");
    QTest::addColumn<QString>("shown");

    // The fe80 address is there to be dropped: rows with this card expect its IPv4 address alone.
    const TInterfaceInfo ethernet = interface("enp3s0", Q::Ethernet, Broadcast, {"192.168.1.5", "fe80::1"});
    const TInterfaceInfo wifi = interface("wlp2s0", Q::Wifi, Broadcast, {"192.168.100.200"});
    QTest::newRow("one LAN address") << QList{Loopback, ethernet} << QStringList{"192.168.1.5"}
                                     << "Адрес для соперника: 192.168.1.5";
    // Two addresses change the wording to the plural and are joined in the order of the
    // interfaces.
    QTest::newRow("two") << QList{Loopback, ethernet, wifi} << QStringList{"192.168.1.5", "192.168.100.200"}
                         << "Адреса: 192.168.1.5, 192.168.100.200";
    // These bridges have the same type and flags as a real card, so the name has to tell them
    // apart. The card sits in the middle of the list, so position cannot decide it either.
    QTest::newRow("a bridge like docker0 beside a LAN address")
        << QList{Loopback, interface("docker0", Q::Ethernet, Broadcast, {"172.17.0.1"}), wifi,
                 interface("br-5f2e1a", Q::Ethernet, Broadcast, {"172.18.0.1"}),
                 interface("virbr0", Q::Ethernet, Broadcast, {"192.168.122.1"}),
                 interface("veth3c1d", Q::Ethernet, Broadcast, {"169.254.7.7"})}
        << QStringList{"192.168.100.200"} << "Адрес для соперника: 192.168.100.200";
    // A 169.254 address is a last resort: offered when there is nothing better, and dropped in the
    // next row although it comes first.
    QTest::newRow("link-local only") << QList{Loopback, interface("enp3s0", Q::Ethernet, Broadcast, {"169.254.12.34"})}
                                     << QStringList{"169.254.12.34"} << "Адрес для соперника: 169.254.12.34";
    QTest::newRow("link-local beside a LAN address")
        << QList{interface("enp3s0", Q::Ethernet, Broadcast, {"169.254.12.34"}), wifi}
        << QStringList{"192.168.100.200"} << "Адрес для соперника: 192.168.100.200";
    QTest::newRow("none") << QList{Loopback} << QStringList{} << "Нет адреса в локальной сети";
    QTest::newRow("nothing at all") << QList<TInterfaceInfo>{} << QStringList{} << "Нет адреса в локальной сети";
    QTest::newRow("only bridges of containers and machines")
        << QList{Loopback, interface("docker0", Q::Ethernet, Broadcast, {"172.17.0.1"}),
                 interface("lxcbr0", Q::Ethernet, Broadcast, {"10.0.3.1"}),
                 interface("podman1", Q::Ethernet, Broadcast, {"10.89.0.1"}),
                 interface("cni0", Q::Ethernet, Broadcast, {"10.88.0.1"}),
                 interface("flannel.1", Q::Ethernet, Broadcast, {"10.244.0.0"}),
                 interface("vboxnet0", Q::Ethernet, Broadcast, {"192.168.56.1"}),
                 interface("tap0", Q::Ethernet, Broadcast, {"10.0.2.2"})}
        << QStringList{} << "Нет адреса в локальной сети";
    QTest::newRow("a VPN's tunnel and a WireGuard link beside the LAN")
        << QList{interface("tun0", Q::Virtual, Running | QNetworkInterface::IsPointToPoint, {"10.8.0.6"}),
                 interface("wg0", Q::Virtual, Running, {"10.66.0.2"}),
                 interface("ppp0", Q::Ppp, Running | QNetworkInterface::IsPointToPoint, {"100.64.1.1"}), ethernet}
        << QStringList{"192.168.1.5"} << "Адрес для соперника: 192.168.1.5";
    // enp3s0 is up but not running, and enp4s0 has no flags at all; both addresses would otherwise
    // be good ones.
    QTest::newRow("a cable that is out, an interface that is down")
        << QList{interface("enp3s0", Q::Ethernet, Q::IsUp | Q::CanBroadcast, {"192.168.1.5"}),
                 interface("enp4s0", Q::Ethernet, {}, {"10.1.1.1"}), wifi}
        << QStringList{"192.168.100.200"} << "Адрес для соперника: 192.168.100.200";
    // br0 must be kept although br-5f2e1a is dropped above, so a name test for a bare "br" would
    // be too broad.
    QTest::newRow("the user's own bridge holds the LAN address")
        << QList{Loopback, interface("br0", Q::Ethernet, Broadcast, {"192.168.1.5"})} << QStringList{"192.168.1.5"}
        << "Адрес для соперника: 192.168.1.5";
    // Even a global IPv6 address is not offered, so the line reads as if there were none.
    QTest::newRow("IPv6 only") << QList{interface("enp3s0", Q::Ethernet, Broadcast, {"2001:db8::5", "fe80::1"})}
                               << QStringList{} << "Нет адреса в локальной сети";
    QTest::newRow("three LAN addresses: the first two")
        << QList{ethernet, wifi, interface("enx00e04c", Q::Ethernet, Broadcast, {"10.0.0.9"})}
        << QStringList{"192.168.1.5", "192.168.100.200"} << "Адреса: 192.168.1.5, 192.168.100.200";
    // The duplicate is removed before the wording is chosen: one address remains, so the line is
    // in the singular.
    QTest::newRow("one address on two interfaces is shown once")
        << QList{ethernet, interface("enp3s0.10", Q::Ethernet, Broadcast, {"192.168.1.5"})}
        << QStringList{"192.168.1.5"} << "Адрес для соперника: 192.168.1.5";
}

void TestAddress::addressesToOffer()
{
    QFETCH(QList<TInterfaceInfo>, interfaces);
    QFETCH(QStringList, offered);
    QFETCH(QString, shown);
    // The text is made from the addresses just computed, not from the expected ones. A wrong list
    // ends the row at the first comparison, before the text is looked at.
    const QStringList addresses = LanAddresses(interfaces);
    QCOMPARE(addresses, offered);
    QCOMPARE(WhereToJoinText(addresses), shown);
}

void TestAddress::theSystemsInterfacesAreRead()
{
    // Real links, as the system reports them through QNetworkInterface: a
    // LAN card (one end of a veth pair, named as a card would be) and
    // Docker's bridge with a container's link in it.
    if (!FNoNamespace.isEmpty())
        QSKIP(qPrintable(FNoNamespace));
    QString failure;
    QVERIFY2(LanAddresses(LocalInterfaces()).isEmpty(), "a fresh namespace holds only its loopback");
    // Order matters: a link must exist before it gets an address or a master. A veth end has a
    // carrier only while its peer is up, so "outside" is raised for enp7s0 to count as running,
    // and eth0c for veth9a0b, which in turn gives docker0 its carrier. The address on veth9a0b
    // makes that link a candidate that has to be refused.
    const QList<QStringList> commands{
        {"link", "add", "enp7s0", "type", "veth", "peer", "name", "outside"},
        {"addr", "add", "192.168.77.5/24", "dev", "enp7s0"},
        {"link", "set", "outside", "up"},
        {"link", "set", "enp7s0", "up"},
        {"link", "add", "docker0", "type", "bridge"},
        {"addr", "add", "172.17.0.1/16", "dev", "docker0"},
        {"link", "add", "veth9a0b", "type", "veth", "peer", "name", "eth0c"},
        {"link", "set", "veth9a0b", "master", "docker0"},
        {"addr", "add", "172.17.0.9/16", "dev", "veth9a0b"},
        {"link", "set", "eth0c", "up"},
        {"link", "set", "veth9a0b", "up"},
        {"link", "set", "docker0", "up"},
    };
    for (const QStringList &command : commands)
        QVERIFY2(ip(command, &failure), qPrintable(failure));
    // The links come up as the kernel gets round to them.
    QTRY_COMPARE_WITH_TIMEOUT(LanAddresses(LocalInterfaces()), QStringList{"192.168.77.5"}, 10000);

    // The program's window reads them the same way.
    TFormSettings settings;
    // Only the port is set; settings.interfaces is left alone, so the window looks at the real
    // links made above.
    settings.port = freePort();
    TForm1 form(settings);
    form.show();
    form.login->setText(QStringLiteral("Хозяин"));
    QTest::mouseClick(form.Bserver, Qt::LeftButton);
    QVERIFY(form.whereToJoin->isVisible());
    QCOMPARE(form.whereToJoin->text(), QStringLiteral("Адрес для соперника: 192.168.77.5"));
}

void TestAddress::shownWhileTheHostWaits()
{
    // The host waits, a guest greets and leaves, and the host waits again
    // after its laptop has moved to another network.
    TestWindows windows;
    // The first entry is the network the laptop is on now; removing it later is the move.
    QStringList networks{"192.168.100.200", "10.20.30.40"};
    int lookedUp = 0;
    // The lambda refers to networks and lookedUp, which are declared before the form and so
    // outlive it.
    windows.settings.interfaces = [&] {
        ++lookedUp;
        return QList{Loopback, interface("wlp2s0", QNetworkInterface::Wifi, Broadcast,
                                         {qPrintable(networks.first())})};
    };
    std::unique_ptr<TForm1> form = windows.window();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QVERIFY(form->whereToJoin->isHidden());
    QCOMPARE(lookedUp, 0); // nothing is asked of the system before a game is hosted

    form->login->setText(QStringLiteral("Хозяин"));
    QTest::mouseClick(form->Bserver, Qt::LeftButton);
    const QString first = QStringLiteral("Адрес для соперника: 192.168.100.200");
    QVERIFY(form->whereToJoin->isVisible());
    QCOMPARE(form->whereToJoin->text(), first);
    QVERIFY(readableText(form.get(), first));
    QCOMPARE(logOf(*form), QStringList{}); // the log gets no line for it
    // It lies within the screen, clear of every other control of the game
    // screen, and its text fits it.
    const QRect label = form->whereToJoin->geometry();
    QVERIFY(form->Panel2->rect().contains(label));
    // Direct children share the panel's coordinates with the label, so their geometries compare
    // directly. Hidden controls are passed over, since they may occupy the same place.
    for (QWidget *other : form->Panel2->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        if (other != form->whereToJoin && other->isVisible())
            QVERIFY2(!other->geometry().intersects(label), qPrintable(other->objectName()));
    // The second text is the widest case: two addresses of 15 characters, the longest a dotted
    // IPv4 address can be.
    for (const QString &text : {QStringLiteral("Адрес для соперника: 192.168.100.200"),
                                QStringLiteral("Адреса: 192.168.100.200, 192.168.101.201"),
                                QStringLiteral("Нет адреса в локальной сети")})
        QVERIFY2(form->whereToJoin->fontMetrics().horizontalAdvance(text) <= label.width(), qPrintable(text));

    RawPeer guest;
    QVERIFY(guest.connectToGame());
    QVERIFY(QTest::qWaitFor([&] { return !guest.received.isEmpty(); }, 5000));
    QVERIFY(form->whereToJoin->isVisible()); // connected, not yet greeted: still waiting
    // After the code 00 come the bytes of Вася in Windows-1251; FF is the letter я, not a
    // terminator.
    QVERIFY(sendAlone(guest, "00\xC2\xE0\xF1\xFF", *form));
    QCOMPARE(form->player2->text(), QStringLiteral("Вася"));
    QVERIFY(form->whereToJoin->isHidden());
    QVERIFY(!readableText(form.get(), first));

    // The network changes before the guest leaves, because the window looks the address up when it
    // starts waiting again. The other way round it could still read the old one.
    networks.removeFirst();
    guest.socket->disconnectFromHost();
    QTRY_VERIFY(form->whereToJoin->isVisible());
    const QString second = QStringLiteral("Адрес для соперника: 10.20.30.40");
    QCOMPARE(form->whereToJoin->text(), second);
    QVERIFY(readableText(form.get(), second));
    // One lookup for each start of waiting: the guest's connecting and greeting caused none.
    QCOMPARE(lookedUp, 2);
    QStringList log = logOf(*form);
    QCOMPARE(log.size(), 3);
    QCOMPARE(log.last(), QStringLiteral("Вася Вышел"));
    for (const QString &line : log)
        QVERIFY2(!line.contains(u"Адрес"), qPrintable(line));
}

QTEST_MAIN(TestAddress)
#include "tst_address.moc"
