// One game connection: its socket and what the peer sent that is not yet
// acted on. The host holds one for every connection it accepts, the guest
// one for its link to the host.
//
// Reading and acting are kept apart. Every read is kept as it arrived and
// split into whole messages when the window takes them (the framing rule is
// described atop protocol.cpp): a message of variable length runs to the end
// of its own read only, so two messages that arrived apart never merge
// because acting on them had to wait. The window takes them off the queue
// when it is free to act (not while a finished board is shown).
//
// What waits is bounded. Qt reads at most ReadBufferBytes from the system at
// a time, and once QueueBytes of reads wait unacted, the connection stops
// taking Qt's reads: Qt's buffer fills, Qt stops reading from the system,
// and TCP's own flow control holds the peer back. Nothing is lost: the
// reads are taken again once the window has acted on half of the queue, and
// all of them when the peer closes. A person's messages during a pause stay
// far below the bound, so only a flood is ever held back.
//
// The connection also says how it ended: closed by the peer, or failed. Qt
// reports a peer's reset like an orderly close; the system's error number
// tells them apart, and nothing touches it between the failed call and Qt's
// error signal, so the connection takes it first thing (socketerror.h). Once
// the peer has closed in order, what fails later on that connection (a
// reset drawn by a late send) is part of the close, not an error of its own.
//
// A peer gone silent is given up by the system's timers (keepalive.h), and
// on the game's own connection by a watchdog where those run late: once
// SilenceLimitMs have passed since the peer's last word, or since the
// oldest send still unacknowledged where that is later, the connection
// fails as timed out.
#pragma once

#include "net/protocol.h"

#include <QAbstractSocket>
#include <QObject>

#include <QByteArray>
#include <QElapsedTimer>
#include <QTimer>

#include <deque>
#include <limits>
#include <optional>

class QTcpSocket;

class TConnection : public QObject
{
    Q_OBJECT

public:
    // The socket stays with its owner: the host gives each accepted socket
    // to its connection, the guest's client socket stays the window's. What
    // the peer sent before the connection was made (an accepted socket reads
    // while it waits to be taken) is its first read, kept apart from what
    // comes after.
    explicit TConnection(QTcpSocket *socket, QObject *parent = nullptr);

    QTcpSocket *socket() const { return FSocket; }

    // Writes a whole message and sends it at once, in a send of its own.
    // False when the connection would not take it.
    bool send(const QByteArray &message);

    // The next whole message, in the order of arrival; with throughRead, only
    // one that the first throughRead reads complete (what came later waits
    // its own turn).
    std::optional<TMessage> take(int throughRead = std::numeric_limits<int>::max());

    // What Qt reads from the system at a time, and how much of what was read
    // may wait unacted before the connection stops taking more.
    static constexpr qint64 ReadBufferBytes = 64 * 1024;
    static constexpr qint64 QueueBytes = 256 * 1024;

    // The bytes of reads waiting to be acted on, and whether the connection
    // has stopped taking Qt's reads until the window catches up.
    qint64 waitingBytes() const { return FWaitingBytes; }
    bool heldBack() const { return FHeldBack; }

    // How many reads the connection has taken so far, each split at once.
    int reads() const { return FReads; }

    // Starts the watchdog on the peer's silence, until the connection ends:
    // for the game's own connection. A refused connection is left to the
    // system's timers, so that one that sits idle wakes nothing here.
    void watchSilence();

    // Forgets what was read and not yet acted on, and any part of a message,
    // and how the last connection ended (a new join, or a connection that is
    // not heard).
    void clear();

signals:
    // A read waits in the queue. Emitted straight from the read: the
    // receiver decides whether it may act.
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
    // Reading starts again once the window has acted on half of the queue.
    void catchUp();
    // Takes what Qt has read into the queue, whatever the bound: false when
    // there was nothing.
    bool takeRead();
    void peerClosed();
    void socketFailed(QAbstractSocket::SocketError error);
    // Gives up on a silent peer, or looks again when it next could be.
    void checkSilence();

    QTcpSocket *FSocket;
    // The read being split: the start of a message whose rest is still to
    // come, with the next read appended once nothing whole is left.
    QByteArray FCurrent;
    std::deque<QByteArray> FReadsWaiting; // whole reads, in the order of arrival
    qint64 FWaitingBytes = 0;             // in FCurrent and FReadsWaiting
    bool FHeldBack = false;
    int FReads = 0;
    int FReadsSplit = 0; // of FReads, those moved into FCurrent
    bool FClosedInOrder = false; // the peer closed the connection in order
    QTimer FWatchdog;
    QElapsedTimer FOldestSend; // since the first send after all was acknowledged, or invalid
};
