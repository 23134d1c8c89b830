/*
 * Sets a connection's TCP timers and asks the kernel, through the socket's descriptor, how long
 * the peer has been silent and whether sent bytes await acknowledgement.
 */
#include "net/keepalive.h"

#include <QAbstractSocket>
#include <QVariant>

#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

void WatchConnection(QAbstractSocket &socket)
{
    // Messages are a few bytes each and each is meant to go at once.
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket.setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    const auto fd = int(socket.socketDescriptor());
    // Qt gives -1 for a socket without a descriptor, and the timers below can only be set on a
    // real one.
    if (fd < 0)
        return;
    const auto set = [fd](int option, int value) { setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value); };
    set(TCP_KEEPIDLE, KeepAliveIdleSeconds);
    set(TCP_KEEPINTVL, KeepAliveIntervalSeconds);
    set(TCP_KEEPCNT, KeepAliveProbes);
    set(TCP_USER_TIMEOUT, UnacknowledgedLimitMs);
}

std::optional<qint64> PeerSilenceMs(const QAbstractSocket &socket)
{
    const auto fd = int(socket.socketDescriptor());
    tcp_info info{};
    socklen_t size = sizeof info;
    if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return std::nullopt;
    return qint64(info.tcpi_last_ack_recv);
}

bool SendOutstanding(const QAbstractSocket &socket)
{
    // Bytes still in Qt's buffer are missing from the system's count below.
    if (socket.bytesToWrite() > 0)
        return true;
    const auto fd = int(socket.socketDescriptor());
    int queued = 0;
    // Five bytes already on the wire count as 5 until acknowledged; a failed query answers false.
    return fd >= 0 && ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0;
}
