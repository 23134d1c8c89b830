// Games on the local network, through the desktop's own mDNS service,
// Avahi, reached over its D-Bus interface on the system bus: the host's
// waiting game announced with DNS-SD, and the games of other hosts found
// and resolved to an IPv4 address for the guest's address box.
//
// Everything is asynchronous and runs in the window's event loop: each call
// to Avahi is sent and its answer comes back as a signal. Where there is no
// system bus or no Avahi on it, every call fails quietly, nothing is found
// and nothing is said: the game plays exactly as it does without this.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

class QDBusPendingCallWatcher;

// One game found: the name its host got on the network and its address.
struct TFoundGame
{
    QString name;
    QString address; // dotted IPv4

    bool operator==(const TFoundGame &other) const { return name == other.name && address == other.address; }
};

// The text an entry of the guest's list shows and a screen reader speaks.
QString FoundGameText(const TFoundGame &game);

class TDiscovery : public QObject
{
    Q_OBJECT

public:
    static constexpr const char *ServiceType = "_orvanto._tcp";

    // An empty bus address means the system bus; tests give each window a
    // bus (and an Avahi) of its own.
    explicit TDiscovery(const QString &busAddress, QObject *parent = nullptr);
    ~TDiscovery() override;

    // Reaches the bus and starts browsing. Until then, nothing is sent.
    void start();
    // The waiting game, under this name, until withdraw(). Whatever Avahi
    // has not answered yet is caught up with when it answers.
    void announce(const QString &name, quint16 port);
    void withdraw();

    // Started, and no mDNS service to be reached: no bus, or no Avahi on it.
    bool unavailable() const { return FUnavailable; }

    // The games found and resolved, in the order of their names.
    QList<TFoundGame> games() const;
    // The name under which the game is announced, once Avahi has
    // established it (a collision makes it another); empty otherwise.
    QString announcedName() const { return FEstablished ? FName : QString(); }

Q_SIGNALS:
    void gamesChanged();
    void announcedNameChanged();

private Q_SLOTS:
    void itemNew(const QDBusMessage &message);
    void itemRemove(const QDBusMessage &message);
    void groupStateChanged(const QDBusMessage &message);
    // Avahi left the bus or came onto it: restarted with an upgrade, stopped,
    // or started after the program.
    void serviceOwnerChanged(const QString &service, const QString &oldOwner, const QString &newOwner);

private:
    // One service as the browser reports it; resolved once its address is known.
    struct TService
    {
        int interface = -1;
        QString name;
        QString domain;
        QString address;

        // The same service: Avahi names one by these three.
        bool is(const TService &other) const
        {
            return interface == other.interface && name == other.name && domain == other.domain;
        }
    };
    // The service a browser's ItemNew or ItemRemove names, if it is ours;
    // kept for later while ours is not known yet.
    std::optional<TService> reported(const QDBusMessage &message);

    QDBusMessage serverCall(const QString &method) const;
    QDBusMessage groupCall(const QString &method) const;
    void send(const QDBusMessage &message);
    // Asks the Avahi on the bus now for its browser of our games.
    void browse();
    void browserCreated(QDBusPendingCallWatcher *watcher);
    void groupCreated(QDBusPendingCallWatcher *watcher);
    // An answer to a call made to an Avahi that has left the bus since.
    bool fromEarlierAvahi(QDBusPendingCallWatcher *watcher) const;
    // The Avahi that held our browser and entry group has gone, and them
    // with it, and what was asked of it is answered by none.
    void forgetAvahi();
    void resolve(const TService &service);
    void commit();
    void renameAfterCollision();

    QDBusConnection FBus;
    QString FBusAddress;
    QString FConnectionName; // a private connection of ours to disconnect, if any
    bool FStarted = false;
    bool FUnavailable = false;
    // Counts Avahi's comings and goings on the bus; each call's watcher
    // carries the count it was made at.
    int FAvahiLife = 0;

    QString FBrowser;                  // the browser's object path, once Avahi has answered
    QList<QDBusMessage> FEarlyItems;   // what browsers reported before we knew which is ours
    QList<TService> FServices;

    bool FGroupAsked = false;
    QString FGroup;        // the entry group's object path, once Avahi has answered
    bool FWanted = false;  // announce() more recently than withdraw()
    bool FCommitted = false;
    bool FEstablished = false;
    QString FName;
    quint16 FPort = 0;
};
