#include "net/connection.h"

#include "net/socketerror.h"

#include <QTcpSocket>

#include <cerrno>

TConnection::TConnection(QTcpSocket *socket, QObject *parent) : QObject(parent), FSocket(socket)
{
    // Connected before anyone else's: the error number must be read before
    // any other slot makes a system call.
    connect(socket, &QTcpSocket::errorOccurred, this, &TConnection::socketFailed);
    connect(socket, &QTcpSocket::channelReadyRead, this, &TConnection::readAvailable);
    connect(socket, &QTcpSocket::disconnected, this, &TConnection::closed);
}

void TConnection::socketFailed(QAbstractSocket::SocketError error)
{
    const int cause = errno; // first: see WinsockErrorCode
    if (FClosedInOrder)
        return; // part of the peer's close
    if (ClosedInOrder(error, cause)) {
        FClosedInOrder = true; // the disconnect follows
        return;
    }
    if (FSocket->state() == QAbstractSocket::ConnectedState && PeerStoppedAnswering(cause)) {
        emit failed(QAbstractSocket::SocketTimeoutError, ETIMEDOUT);
        return;
    }
    emit failed(error, cause);
}

bool TConnection::send(const QByteArray &message)
{
    return SendMessage(*FSocket, message);
}

std::optional<TMessage> TConnection::take()
{
    if (FInbox.empty())
        return std::nullopt;
    TMessage message = std::move(FInbox.front());
    FInbox.pop_front();
    return message;
}

void TConnection::clear()
{
    FPartial.clear();
    FInbox.clear();
    FClosedInOrder = false;
}

void TConnection::readAvailable()
{
    // One read, split at once: a variable-length message runs to the end of
    // this read only, never into what the peer sends later.
    FPartial += FSocket->readAll();
    ++FReads;
    const auto queued = FInbox.size();
    while (std::optional<TMessage> message = TakeMessage(FPartial))
        FInbox.push_back(std::move(*message));
    if (FInbox.size() != queued)
        emit messagesWaiting();
}
