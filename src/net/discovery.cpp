#include "net/discovery.h"

#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QHostAddress>

#include <algorithm>

namespace {

// Avahi's D-Bus interface (avahi-common/defs.h and the introspection files
// that avahi-daemon installs).
const QString AvahiService = QStringLiteral("org.freedesktop.Avahi");
const QString ServerInterface = QStringLiteral("org.freedesktop.Avahi.Server");
const QString BrowserInterface = QStringLiteral("org.freedesktop.Avahi.ServiceBrowser");
const QString GroupInterface = QStringLiteral("org.freedesktop.Avahi.EntryGroup");
constexpr int AnyInterface = -1;
constexpr int AnyProtocol = -1;
constexpr int IPv4 = 0; // the guest's box takes dotted IPv4 only
constexpr uint NoFlags = 0;

enum TGroupState { gsUncommitted, gsRegistering, gsEstablished, gsCollision, gsFailure };

} // namespace

QString FoundGameText(const TFoundGame &game)
{
    return game.name + QStringLiteral(" — ") + game.address;
}

TDiscovery::TDiscovery(const QString &busAddress, QObject *parent)
    : QObject(parent), FBus(QStringLiteral("orvanto-no-bus")), FBusAddress(busAddress)
{
}

TDiscovery::~TDiscovery()
{
    // Avahi withdraws whatever a client registered when the client leaves
    // the bus as well; freeing the group says so at once.
    if (!FGroup.isEmpty())
        FBus.send(groupCall(QStringLiteral("Free")));
    if (!FConnectionName.isEmpty())
        QDBusConnection::disconnectFromBus(FConnectionName);
}

void TDiscovery::start()
{
    if (FStarted)
        return;
    FStarted = true;
    qDBusRegisterMetaType<QList<QByteArray>>(); // the TXT record's strings, aay
    if (FBusAddress.isEmpty()) {
        FBus = QDBusConnection::systemBus();
    } else {
        FConnectionName = QStringLiteral("orvanto-discovery-%1").arg(quintptr(this), 0, 16);
        FBus = QDBusConnection::connectToBus(FBusAddress, FConnectionName);
    }
    if (!FBus.isConnected()) {
        FUnavailable = true;
        return;
    }
    // Whatever any browser reports, taken before ours exists: a browser
    // reports what Avahi holds already as soon as it is made, possibly
    // before the answer that names it reaches us.
    FBus.connect(QString(), QString(), BrowserInterface, QStringLiteral("ItemNew"), this,
                 SLOT(itemNew(QDBusMessage)));
    FBus.connect(QString(), QString(), BrowserInterface, QStringLiteral("ItemRemove"), this,
                 SLOT(itemRemove(QDBusMessage)));
    FBus.connect(QString(), QString(), GroupInterface, QStringLiteral("StateChanged"), this,
                 SLOT(groupStateChanged(QDBusMessage)));
    // Avahi may go and come back while the program runs (a package upgrade
    // restarts it), and what it held for us goes with it.
    auto *avahi = new QDBusServiceWatcher(AvahiService, FBus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(avahi, &QDBusServiceWatcher::serviceOwnerChanged, this, &TDiscovery::serviceOwnerChanged);
    browse();
    if (FWanted)
        announce(FName, FPort);
}

void TDiscovery::browse()
{
    QDBusMessage browse = serverCall(QStringLiteral("ServiceBrowserNew"));
    browse << AnyInterface << IPv4 << QString::fromLatin1(ServiceType) << QString() << NoFlags;
    auto *watcher = new QDBusPendingCallWatcher(FBus.asyncCall(browse), this);
    watcher->setProperty("avahiLife", FAvahiLife);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, &TDiscovery::browserCreated);
}

bool TDiscovery::fromEarlierAvahi(QDBusPendingCallWatcher *watcher) const
{
    return watcher->property("avahiLife").toInt() != FAvahiLife;
}

void TDiscovery::serviceOwnerChanged(const QString &service, const QString &oldOwner, const QString &newOwner)
{
    Q_UNUSED(service);
    Q_UNUSED(oldOwner);
    // What was asked of the Avahi before is answered by none now, or by one
    // that will not remember it (Avahi started by the bus at our first call).
    ++FAvahiLife;
    forgetAvahi();
    if (newOwner.isEmpty())
        return;
    // A new Avahi knows nothing of us: browse again, and announce again
    // the game that waits.
    FUnavailable = false;
    browse();
    if (FWanted)
        announce(FName, FPort);
}

void TDiscovery::forgetAvahi()
{
    const bool found = !games().isEmpty();
    FBrowser.clear();
    FEarlyItems.clear();
    FServices.clear();
    FGroup.clear();
    FGroupAsked = false;
    FCommitted = false;
    if (found)
        emit gamesChanged();
    if (std::exchange(FEstablished, false))
        emit announcedNameChanged();
}

QDBusMessage TDiscovery::serverCall(const QString &method) const
{
    return QDBusMessage::createMethodCall(AvahiService, QStringLiteral("/"), ServerInterface, method);
}

QDBusMessage TDiscovery::groupCall(const QString &method) const
{
    return QDBusMessage::createMethodCall(AvahiService, FGroup, GroupInterface, method);
}

void TDiscovery::send(const QDBusMessage &message)
{
    // Avahi takes one client's calls in the order they were sent, so a
    // group's calls follow one another without waiting for the answers.
    FBus.send(message);
}

void TDiscovery::browserCreated(QDBusPendingCallWatcher *watcher)
{
    watcher->deleteLater();
    if (fromEarlierAvahi(watcher))
        return;
    const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
    const QList<QDBusMessage> early = std::exchange(FEarlyItems, {});
    if (reply.isError()) {
        FUnavailable = true; // no Avahi: nothing is ever found
        return;
    }
    FBrowser = reply.value().path();
    for (const QDBusMessage &message : early) {
        if (message.member() == QLatin1String("ItemNew"))
            itemNew(message);
        else
            itemRemove(message);
    }
}

std::optional<TDiscovery::TService> TDiscovery::reported(const QDBusMessage &message)
{
    if (FBrowser.isEmpty()) {
        FEarlyItems.append(message);
        return std::nullopt;
    }
    const QList<QVariant> a = message.arguments();
    if (message.path() != FBrowser || a.size() < 5)
        return std::nullopt;
    TService service;
    service.interface = a.at(0).toInt();
    service.name = a.at(2).toString();
    service.domain = a.at(4).toString();
    return service;
}

void TDiscovery::itemNew(const QDBusMessage &message)
{
    const std::optional<TService> service = reported(message);
    if (!service)
        return;
    for (const TService &known : std::as_const(FServices))
        if (known.is(*service))
            return;
    FServices.append(*service);
    resolve(*service);
}

void TDiscovery::itemRemove(const QDBusMessage &message)
{
    const std::optional<TService> service = reported(message);
    if (!service)
        return;
    const QList<TFoundGame> before = games();
    FServices.erase(std::remove_if(FServices.begin(), FServices.end(),
                                   [&](const TService &known) { return known.is(*service); }),
                    FServices.end());
    if (games() != before)
        emit gamesChanged();
}

void TDiscovery::resolve(const TService &service)
{
    QDBusMessage call = serverCall(QStringLiteral("ResolveService"));
    call << service.interface << IPv4 << service.name << QString::fromLatin1(ServiceType) << service.domain << IPv4
         << NoFlags;
    auto *watcher = new QDBusPendingCallWatcher(FBus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, service](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusMessage reply = w->reply();
        const QList<QVariant> a = reply.arguments();
        if (reply.type() != QDBusMessage::ReplyMessage || a.size() < 8)
            return; // gone meanwhile, or it never answered: not offered
        const QHostAddress address(a.at(7).toString());
        if (address.protocol() != QAbstractSocket::IPv4Protocol)
            return;
        for (TService &known : FServices) {
            if (known.is(service)) {
                const QList<TFoundGame> before = games();
                known.address = address.toString();
                if (games() != before)
                    emit gamesChanged();
                return;
            }
        }
    });
}

QList<TFoundGame> TDiscovery::games() const
{
    QList<TFoundGame> found;
    for (const TService &service : FServices) {
        const TFoundGame game{service.name, service.address};
        // The same game is reported on each interface it is seen on.
        if (!service.address.isEmpty() && !found.contains(game))
            found.append(game);
    }
    std::sort(found.begin(), found.end(), [](const TFoundGame &a, const TFoundGame &b) {
        return a.name != b.name ? a.name < b.name : a.address < b.address;
    });
    return found;
}

void TDiscovery::announce(const QString &name, quint16 port)
{
    const bool renamed = FName != name || FPort != port;
    if (FCommitted && renamed)
        withdraw();
    FWanted = true;
    FName = name;
    FPort = port;
    if (!FStarted || !FBus.isConnected())
        return;
    if (FGroup.isEmpty()) {
        if (FGroupAsked)
            return; // committed once Avahi names the group
        FGroupAsked = true;
        auto *watcher = new QDBusPendingCallWatcher(FBus.asyncCall(serverCall(QStringLiteral("EntryGroupNew"))), this);
        watcher->setProperty("avahiLife", FAvahiLife);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, &TDiscovery::groupCreated);
        return;
    }
    commit();
}

void TDiscovery::groupCreated(QDBusPendingCallWatcher *watcher)
{
    watcher->deleteLater();
    if (fromEarlierAvahi(watcher))
        return;
    const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
    if (reply.isError())
        return; // no Avahi: the game is simply not announced
    FGroup = reply.value().path();
    if (FWanted)
        commit();
}

void TDiscovery::commit()
{
    if (FCommitted)
        return;
    QDBusMessage add = groupCall(QStringLiteral("AddService"));
    add << AnyInterface << AnyProtocol << NoFlags << FName << QString::fromLatin1(ServiceType) << QString()
        << QString() << QVariant::fromValue(FPort) << QVariant::fromValue(QList<QByteArray>());
    send(add);
    send(groupCall(QStringLiteral("Commit")));
    FCommitted = true;
}

void TDiscovery::withdraw()
{
    FWanted = false;
    if (!FCommitted)
        return;
    // Reset sends the records' goodbyes and keeps the group for the next game.
    send(groupCall(QStringLiteral("Reset")));
    FCommitted = false;
    if (std::exchange(FEstablished, false))
        emit announcedNameChanged();
}

void TDiscovery::groupStateChanged(const QDBusMessage &message)
{
    const QList<QVariant> a = message.arguments();
    if (FGroup.isEmpty() || message.path() != FGroup || a.isEmpty() || !FCommitted)
        return;
    switch (a.at(0).toInt()) {
    case gsEstablished:
        if (!std::exchange(FEstablished, true))
            emit announcedNameChanged();
        break;
    case gsCollision:
        renameAfterCollision();
        break;
    default:
        break; // registering, or failed: no announcement to speak of
    }
}

void TDiscovery::renameAfterCollision()
{
    // Another host on the network has the name: take the one Avahi
    // proposes ("alisa #2") and announce again under it.
    QDBusMessage ask = serverCall(QStringLiteral("GetAlternativeServiceName"));
    ask << FName;
    const QString collided = FName;
    auto *watcher = new QDBusPendingCallWatcher(FBus.asyncCall(ask), this);
    watcher->setProperty("avahiLife", FAvahiLife);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, collided](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<QString> reply = *w;
        if (reply.isError() || fromEarlierAvahi(w) || !FWanted || FName != collided)
            return;
        send(groupCall(QStringLiteral("Reset")));
        FCommitted = false;
        FName = reply.value();
        commit();
    });
}
