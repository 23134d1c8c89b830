// One game connection: its socket and what the peer sent that is not yet
// acted on. The host holds one for every connection it accepts, the guest
// one for its link to the host.
//
// Reading and acting are kept apart. Every read is split into whole
// messages the moment it arrives (the framing rule is described atop
// protocol.cpp) and queued in the order of arrival; the window takes them
// off the queue when it is free to act. The connection listens to the
// socket's channelReadyRead, which Qt also delivers inside a nested event
// loop that a handler of this very socket runs (readyRead would stay silent
// there until the handler returns). So a nested event loop (the error
// report's box, the result pause) never stops a connection from being read,
// and two messages that arrived apart never merge because acting on them had
// to wait.
//
// The connection also says how it ended: closed by the peer, or failed. Qt
// reports a peer's reset like an orderly close; the system's error number
// tells them apart, and nothing touches it between the failed call and Qt's
// error signal, so the connection takes it first thing (socketerror.h). Once
// the peer has closed in order, what fails later on that connection (a
// reset drawn by a late send) is part of the close, not an error of its own.
#pragma once

#include "net/protocol.h"

#include <QAbstractSocket>
#include <QObject>

#include <deque>
#include <optional>

class QTcpSocket;

class TConnection : public QObject
{
    Q_OBJECT

public:
    // The socket stays with its owner: the host gives each accepted socket
    // to its connection, the guest's client socket stays the window's.
    explicit TConnection(QTcpSocket *socket, QObject *parent = nullptr);

    QTcpSocket *socket() const { return FSocket; }

    // Writes a whole message and sends it at once, in a send of its own.
    // False when the connection would not take it.
    bool send(const QByteArray &message);

    // The next whole message, in the order of arrival.
    std::optional<TMessage> take();

    // How many reads the connection has taken so far, each split at once.
    int reads() const { return FReads; }

    // Forgets what was read and not yet acted on, and any part of a message,
    // and how the last connection ended (a new join, or a connection that is
    // not heard).
    void clear();

signals:
    // Whole messages wait in the queue. Emitted straight from the read, also
    // inside a nested event loop: the receiver decides whether it may act.
    void messagesWaiting();
    // The connection is over: the peer closed it, or it failed (after
    // failed()); the socket's disconnected().
    void closed();
    // The connection failed: Qt's error and the system's error number of the
    // call that failed (0 when there was none). Not emitted for the peer's
    // orderly close, nor for anything after it.
    void failed(QAbstractSocket::SocketError error, int cause);

private:
    void readAvailable();
    void socketFailed(QAbstractSocket::SocketError error);

    QTcpSocket *FSocket;
    QByteArray FPartial; // the start of a message whose rest is still to come
    std::deque<TMessage> FInbox;
    int FReads = 0;
    bool FClosedInOrder = false; // the peer closed the connection in order
};
