#include "net/addresses.h"

#include <QAbstractSocket>

#include <iterator>
#include <string_view>

namespace {

// The names that container engines and virtual-machine managers give the
// links they make on the host. Their addresses lead into the containers and
// guests of this machine, never to a player on the LAN. A bridge of the
// user's own (br0, often holding the LAN address on a machine that hosts
// virtual machines) is left alone: "br-" is Docker's own prefix.
constexpr std::string_view HostOnlyPrefixes[] = {
    "docker",  // Docker's default bridge
    "br-",     // Docker's user-defined networks
    "veth",    // the host's end of a container's link
    "virbr",   // libvirt's NAT networks
    "vnet",    // libvirt's taps of its guests
    "lxcbr",   // LXC
    "lxdbr",   // LXD
    "incusbr", // Incus
    "podman",  // Podman
    "cni",     // CNI plugins (Podman, Kubernetes)
    "flannel", // Kubernetes overlays
    "cali",    // Calico
    "weave",   // Weave Net
    "vboxnet", // VirtualBox's host-only networks
    "vmnet",   // VMware's
    "tap",     // the taps of QEMU's guests
};

bool madeForGuestsOfThisMachine(const QString &name)
{
    const QByteArray ascii = name.toLatin1();
    const std::string_view text(ascii.constData(), std::size_t(ascii.size()));
    for (std::string_view prefix : HostOnlyPrefixes)
        if (text.substr(0, prefix.size()) == prefix)
            return true;
    return false;
}

bool leadsToTheLan(const TInterfaceInfo &interface)
{
    constexpr QNetworkInterface::InterfaceFlags needed = QNetworkInterface::IsUp | QNetworkInterface::IsRunning;
    if ((interface.flags & needed) != needed)
        return false;
    if (interface.flags & (QNetworkInterface::IsLoopBack | QNetworkInterface::IsPointToPoint))
        return false;
    if (interface.type == QNetworkInterface::Loopback || interface.type == QNetworkInterface::Virtual
        || interface.type == QNetworkInterface::Ppp)
        return false;
    return !madeForGuestsOfThisMachine(interface.name);
}

} // namespace

QList<TInterfaceInfo> LocalInterfaces()
{
    QList<TInterfaceInfo> interfaces;
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &system : all) {
        TInterfaceInfo interface{system.name(), system.type(), system.flags(), {}};
        const QList<QNetworkAddressEntry> entries = system.addressEntries();
        for (const QNetworkAddressEntry &entry : entries)
            interface.addresses << entry.ip();
        interfaces << interface;
    }
    return interfaces;
}

QStringList LanAddresses(const QList<TInterfaceInfo> &interfaces)
{
    constexpr qsizetype MostShown = 2;
    QStringList routable;
    QStringList linkLocal;
    for (const TInterfaceInfo &interface : interfaces) {
        if (!leadsToTheLan(interface))
            continue;
        for (const QHostAddress &address : interface.addresses) {
            if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLoopback())
                continue;
            QStringList &into = address.isLinkLocal() ? linkLocal : routable;
            const QString dotted = address.toString();
            if (!into.contains(dotted))
                into << dotted;
        }
    }
    QStringList shown = routable.isEmpty() ? linkLocal : routable;
    return shown.mid(0, MostShown);
}

QString WhereToJoinText(const QStringList &addresses)
{
    if (addresses.isEmpty())
        return QStringLiteral("Нет адреса в локальной сети");
    if (addresses.size() == 1)
        return QStringLiteral("Адрес для соперника: ") + addresses.first();
    // Two addresses of fifteen characters fill the line with this shorter word.
    return QStringLiteral("Адреса: ") + addresses.join(QStringLiteral(", "));
}
