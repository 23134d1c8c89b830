#include "net/connection.h"

#include <QTcpSocket>

TConnection::TConnection(QTcpSocket *socket, QObject *parent) : QObject(parent), FSocket(socket)
{
    connect(socket, &QTcpSocket::channelReadyRead, this, &TConnection::readAvailable);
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
