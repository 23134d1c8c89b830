// The addresses a guest on the local network types to join this machine's
// game, chosen from what the system says of its network interfaces.
#pragma once

#include <QHostAddress>
#include <QList>
#include <QNetworkInterface>
#include <QString>
#include <QStringList>

// One network interface as the choice needs it: what QNetworkInterface
// tells of it, and nothing that needs the system to be asked again.
struct TInterfaceInfo
{
    QString name;
    QNetworkInterface::InterfaceType type = QNetworkInterface::Unknown;
    QNetworkInterface::InterfaceFlags flags;
    QList<QHostAddress> addresses;
};

// This machine's interfaces, as the system lists them now.
QList<TInterfaceInfo> LocalInterfaces();

// The IPv4 addresses, dotted, that a guest on the LAN can join, in the
// order of the interfaces, at most two (one line of the game screen holds
// two). An interface counts when it is up and running, is no loopback, no
// point-to-point link (a VPN tunnel, PPP) and no virtual one (tun, WireGuard:
// Qt calls these Virtual), and is not a bridge or link that containers and
// virtual machines make on the host (docker0, br-..., virbr..., veth...,
// see the table in addresses.cpp). A link-local address (169.254/16) is
// offered only where no other one is: two machines cabled together with no
// DHCP server reach each other by nothing else.
QStringList LanAddresses(const QList<TInterfaceInfo> &interfaces);

// What the waiting host's game screen shows, and F2 says, for those.
QString WhereToJoinText(const QStringList &addresses);
