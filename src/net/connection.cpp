#include "net/connection.h"

#include "net/keepalive.h"
#include "net/socketerror.h"

#include <QTcpSocket>

#include <cerrno>

TConnection::TConnection(QTcpSocket *socket, QObject *parent) : QObject(parent), FSocket(socket)
{
    socket->setReadBufferSize(ReadBufferBytes);
    // Connected before anyone else's: the error number must be read before
    // any other slot makes a system call.
    connect(socket, &QTcpSocket::errorOccurred, this, &TConnection::socketFailed);
    connect(socket, &QTcpSocket::channelReadyRead, this, &TConnection::readAvailable);
    connect(socket, &QTcpSocket::disconnected, this, &TConnection::peerClosed);

    FWatchdog.setSingleShot(true);
    // A coarse timer may fire 5 % late, 1.5 s on the limit.
    FWatchdog.setTimerType(Qt::PreciseTimer);
    connect(&FWatchdog, &QTimer::timeout, this, &TConnection::checkSilence);
    connect(socket, &QTcpSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
        if (state != QAbstractSocket::ConnectedState)
            FWatchdog.stop();
    });
    takeRead();
}

void TConnection::watchSilence()
{
    FOldestSend.invalidate();
    if (FSocket->state() == QAbstractSocket::ConnectedState)
        FWatchdog.start(SilenceLimitMs);
}

void TConnection::checkSilence()
{
    if (FSocket->state() != QAbstractSocket::ConnectedState)
        return;
    const std::optional<qint64> silence = PeerSilenceMs(*FSocket);
    if (!silence)
        return; // the system keeps its own count alone
    // Data sent into a silence is retried by the system from its send on;
    // nothing is given up before the last of those retries could be
    // answered.
    qint64 since = *silence;
    if (FOldestSend.isValid() && SendOutstanding(*FSocket))
        since = std::min(since, FOldestSend.elapsed());
    if (since < SilenceLimitMs) {
        FWatchdog.start(int(SilenceLimitMs - since));
        return;
    }
    emit failed(QAbstractSocket::SocketTimeoutError, ETIMEDOUT);
    if (FSocket->state() == QAbstractSocket::ConnectedState)
        FSocket->abort();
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
    if (!FOldestSend.isValid() || !SendOutstanding(*FSocket))
        FOldestSend.start();
    return SendMessage(*FSocket, message);
}

std::optional<TMessage> TConnection::take(int throughRead)
{
    for (;;) {
        const qsizetype before = FCurrent.size();
        if (std::optional<TMessage> message = TakeMessage(FCurrent)) {
            FWaitingBytes -= before - FCurrent.size();
            catchUp();
            return message;
        }
        if (FReadsWaiting.empty() || FReadsSplit >= throughRead) {
            catchUp();
            return std::nullopt;
        }
        // Nothing whole is left of the read being split: what remains is
        // the start of a message, which the next read completes.
        FCurrent += FReadsWaiting.front();
        FReadsWaiting.pop_front();
        ++FReadsSplit;
    }
}

void TConnection::clear()
{
    FCurrent.clear();
    FReadsSplit += int(FReadsWaiting.size());
    FReadsWaiting.clear();
    FWaitingBytes = 0;
    FClosedInOrder = false;
    catchUp();
}

void TConnection::catchUp()
{
    if (!FHeldBack || FWaitingBytes > QueueBytes / 2)
        return;
    FHeldBack = false;
    // From the event loop, not from inside the window's taking: what Qt has
    // read meanwhile comes as a read of its own. Qt stopped reading from the
    // system once its buffer was full; setting the size anew starts it again.
    QMetaObject::invokeMethod(
        this,
        [this] {
            FSocket->setReadBufferSize(0);
            FSocket->setReadBufferSize(ReadBufferBytes);
            readAvailable();
        },
        Qt::QueuedConnection);
}

bool TConnection::takeRead()
{
    if (!FSocket->isOpen() || FSocket->bytesAvailable() <= 0)
        return false; // aborted, or nothing came
    const QByteArray bytes = FSocket->readAll();
    ++FReads;
    FWaitingBytes += bytes.size();
    FReadsWaiting.push_back(bytes);
    return true;
}

void TConnection::readAvailable()
{
    if (FHeldBack)
        return; // Qt keeps it, up to its buffer's size, and then stops reading
    if (!takeRead())
        return;
    if (FWaitingBytes >= QueueBytes)
        FHeldBack = true;
    emit messagesWaiting();
}

void TConnection::peerClosed()
{
    // The peer sent nothing after its close: what Qt still holds is the
    // last of it, acted on before the departure.
    takeRead();
    emit closed();
}
