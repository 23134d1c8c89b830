// The host's side of a network game: it listens on the game's port, admits
// one guest, refuses every further connection with 99, applies the guest's
// greeting, moves and chat, and judges every game.
//
// Only the guest is heard. The guest is the connection that was greeted with
// 00; what refused connections send is read and thrown away, so a stranger
// cannot rename the opponent, move in a game it is not part of or chat under
// the opponent's name. Refused connections are left open, as peers expect.

#include "ui/Main.h"
#include "common/conventions.h"
#include "net/keepalive.h"
#include "net/socketerror.h"

#include <QDir>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace {

// Descriptors kept free for the rest of the program (the display, the
// client socket, message boxes) when refused connections pile up.
constexpr int ReservedDescriptors = 16;

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

int descriptorLimit()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<int>::max();
    return int(std::min<rlim_t>(files.rlim_cur, rlim_t(std::numeric_limits<int>::max())));
}

} // namespace

void TForm1::BserverClick(QObject *Sender)
{
    Q_UNUSED(Sender);
    if (!loginGiven())
        return;
    player1->setText(login->text());
    player2->setText(QString());
    FSolo = false;
    // A burst of connections queues up rather than having its handshakes
    // dropped and retried seconds later. Connections are taken one at a time,
    // so that the server holds none of them back while it pauses.
    SSocket->setListenBacklogSize(1024);
    SSocket->setMaxPendingConnections(1);
    if (!SSocket->isListening() && !SSocket->listen(QHostAddress::AnyIPv4, Port))
        throw EOrvantoError(QStringLiteral("Windows socket error: %1 (%2), on API 'bind'")
                                .arg(SSocket->errorString())
                                .arg(WinsockErrorCode(SSocket->serverError())));
    FDescriptorsInUse = openDescriptors() - int(FConnections.size());
    showGameScreen();
}

void TForm1::acceptConnections()
{
    if (FAcceptPaused)
        return; // it waits in the server until a descriptor comes free
    while (QTcpSocket *socket = SSocket->nextPendingConnection()) {
        FConnections.append(socket);
        WatchConnection(*socket);
        connect(socket, &QTcpSocket::readyRead, this,
                [this, socket] { guarded([this, socket] { SSocketClientRead(SSocket, socket); }); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { departed(socket); });
        connect(socket, &QTcpSocket::errorOccurred, this,
                [this, socket](QAbstractSocket::SocketError e) { connectionFailed(socket, e); });
        guarded([this, socket] { SSocketClientConnect(SSocket, socket); });
        // Qt takes running out of descriptors for a passing error and would
        // try to accept again and again; stop short of it instead.
        if (FDescriptorsInUse + int(FConnections.size()) + ReservedDescriptors >= descriptorLimit()) {
            SSocket->pauseAccepting();
            FAcceptPaused = true;
            break;
        }
    }
}

void TForm1::acceptFailed(QAbstractSocket::SocketError socketError)
{
    // The server stops accepting after a failed accept. Out of resources,
    // trying again at once would fail again at once, in a loop: wait until a
    // connection closes. Any other failure concerned that one connection.
    if (socketError == QAbstractSocket::SocketResourceError)
        FAcceptPaused = true;
    else
        SSocket->resumeAccepting();
}

void TForm1::SSocketClientConnect(QObject *Sender, QTcpSocket *Socket)
{
    Q_UNUSED(Sender);
    if (FGuest) {
        SendMessage(*Socket, BuildMessage(mcBusy));
        return;
    }
    FGuest = Socket;
    FGuestPending.clear();
    FGuestGone = false;
    SendMessage(*Socket, BuildMessage(mcGreeting, login->text()));
}

void TForm1::SSocketClientRead(QObject *Sender, QTcpSocket *Socket)
{
    Q_UNUSED(Sender);
    if (Socket != FGuest) {
        Socket->readAll(); // a refused connection is not heard
        return;
    }
    // While the result check shows a finished board the guest's messages
    // wait; the check reads them once it has cleared the board, so that none
    // of them can act on the finished game.
    if (FJudging)
        return;
    readMessages(Socket, FGuestPending, &TForm1::HostReceived);
}

void TForm1::HostReceived(const TMessage &message)
{
    switch (StrToInt(message.code)) {
    case mcGreeting:
        player2->setText(message.payload);
        appendStamped(QStringLiteral("К Вам зашол ") + player2->text());
        for (int i = 1; i <= 9; ++i)
            FFields[std::size_t(i)]->setEnabled(true);
        appendStamped(QStringLiteral("Ваш ход"));
        Fhod = true;
        askForAttention();
        break;
    case mcChat:
        insertStampedAtTop(player2->text() + QStringLiteral("->") + message.payload);
        askForAttention();
        break;
    case mcMove:
        if (placeOpponentsMove(message.payload, QStringLiteral("O")))
            CheckResult();
        break;
    default:
        break; // 30, 40, 50 and 99 are the host's own; the rest mean nothing
    }
}

bool TForm1::placeOpponentsMove(const QString &payload, const QString &mark)
{
    const int cell = StrToInt(payload);
    if (cell < 1 || cell > 9)
        return false; // not a cell of this board: nothing happens
    FFields[std::size_t(cell)]->setText(mark);
    Fhod = true;
    appendStamped(QStringLiteral("Ваш ход"));
    askForAttention();
    return true;
}

void TForm1::SSocketClientDisconnect(QObject *Sender, QTcpSocket *Socket)
{
    Q_UNUSED(Sender);
    // The caption shows how many connections the server counted, the
    // departing one included.
    setWindowTitle(QString::number(FConnections.size()));
    if (Socket != FGuest)
        return;
    ClearFields();
    Fhod = false;
    appendLine(player2->text() + QStringLiteral(" Вышел"));
    player2->setText(QString());
    NP2->setText(QStringLiteral("0"));
    FGuest = nullptr;
    FGuestPending.clear();
    askForAttention();
}

void TForm1::departed(QTcpSocket *socket)
{
    if (!FConnections.contains(socket))
        return; // already handled
    if (socket == FGuest && FJudging) {
        FGuestGone = true; // the result check runs the departure after its pause
        return;
    }
    guarded([this, socket] { SSocketClientDisconnect(SSocket, socket); });
    FConnections.removeOne(socket);
    socket->deleteLater();
    if (FAcceptPaused) { // its descriptor is free again
        FAcceptPaused = false;
        acceptConnections(); // the one that waited while we were full
        if (!FAcceptPaused)
            SSocket->resumeAccepting();
    }
}

void TForm1::connectionFailed(QTcpSocket *socket, QAbstractSocket::SocketError socketError)
{
    if (socketError == QAbstractSocket::RemoteHostClosedError)
        return; // an ordinary close: the departure follows
    // A connection that fails is dropped at once and leaves like any other;
    // then the error is reported.
    const int code = WinsockErrorCode(socketError);
    socket->abort();
    departed(socket);
    reportError(QStringLiteral("Asynchronous socket error %1").arg(code));
}

void TForm1::sendToGuest(const QByteArray &bytes)
{
    if (!FGuest)
        throw EOrvantoError(QStringLiteral("List index out of bounds (0)"));
    QTcpSocket *guest = FGuest;
    if (SendMessage(*guest, bytes))
        return;
    const QString reason = guest->errorString();
    const int code = WinsockErrorCode(guest->error());
    guest->abort();
    departed(guest);
    throw EOrvantoError(QStringLiteral("Windows socket error: %1 (%2), on API 'send'").arg(reason).arg(code));
}

void TForm1::endJudging()
{
    // The board is cleared: what the guest sent meanwhile is read now, then
    // its departure, if it left, runs.
    FJudging = false;
    if (FSolo)
        return;
    if (FGuest && FGuest->bytesAvailable() > 0)
        guarded([this] { SSocketClientRead(SSocket, FGuest); });
    if (FGuestGone && FGuest) {
        FGuestGone = false;
        departed(FGuest);
    }
}

void TForm1::readMessages(QTcpSocket *socket, QByteArray &pending,
                          void (TForm1::*act)(const TMessage &))
{
    const QPointer<QTcpSocket> alive(socket);
    while (alive && alive->bytesAvailable() > 0) {
        pending += alive->readAll();
        while (const auto message = TakeMessage(pending)) {
            guarded([&] { (this->*act)(*message); }); // a failure ends this message only
            // The host stops listening to a connection that is no longer its
            // guest, and leaves the rest for after a result check.
            if (!alive || (act == &TForm1::HostReceived && (alive != FGuest || FJudging)))
                return;
        }
    }
}
