// The host's side of a network game: it listens on the game's port, admits
// one guest, refuses every further connection with 99, applies the guest's
// greeting, moves and chat, and judges every game.
//
// Only the guest is heard. The guest is the connection that was greeted with
// 00; what refused connections send is read and thrown away, so a stranger
// cannot rename the opponent, move in a game it is not part of or chat under
// the opponent's name. Refused connections are left open, as peers expect.
//
// A connection that leaves is unlinked at once (from the list, and as the
// guest) and deleted when the event loop next comes round, after the
// socket's own notification has returned.

#include "common/conventions.h"
#include "net/descriptors.h"
#include "net/keepalive.h"
#include "net/socketerror.h"
#include "ui/Main.h"

#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>

namespace {

// Descriptors kept free for the rest of the program (the display, the
// client socket, message boxes) when refused connections pile up.
constexpr int ReservedDescriptors = 16;

// Accepted sockets belong to their connection.
TConnection *connectionOf(QTcpSocket *socket)
{
    return qobject_cast<TConnection *>(socket->parent());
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
    if (!SSocket->isListening() && !SSocket->listen(QHostAddress::AnyIPv4, FSettings.port))
        throw EOrvantoError(QStringLiteral("Windows socket error: %1 (%2), on API 'bind'")
                                .arg(SSocket->errorString())
                                .arg(WinsockErrorCode(SSocket->serverError())));
    FHost.descriptorsInUse = OpenDescriptors() - int(FHost.connections.size());
    showGameScreen();
}

void TForm1::acceptConnections()
{
    // Out of descriptors, a newcomer waits in the server until one is freed;
    // while a finished board is shown, until it is cleared (actOnWhatWaited
    // answers newcomers before the guest's next messages).
    if (FHost.acceptPaused || FBoardShown)
        return;
    while (QTcpSocket *socket = SSocket->nextPendingConnection()) {
        auto *connection = new TConnection(socket, this);
        socket->setParent(connection);
        FHost.connections.push_back(connection);
        connect(connection, &TConnection::messagesWaiting, this,
                [this, socket] { dispatch([this, socket] { SSocketClientRead(SSocket, socket); }); });
        connect(connection, &TConnection::closed, this,
                [this, connection] { dispatch([this, connection] { departed(connection); }); });
        connect(connection, &TConnection::failed, this,
                [this, connection](QAbstractSocket::SocketError e, int cause) {
                    dispatch([this, connection, e, cause] { connectionFailed(connection, e, cause); });
                });
        dispatch([this, socket] { SSocketClientConnect(SSocket, socket); });
        // The greeting (or 99) is out before the options go on: a newcomer
        // waits for nothing but its answer. Until the first message is sent
        // there is nothing for Nagle to hold back or keep-alive to watch.
        WatchConnection(*socket);
        // Qt takes running out of descriptors for a passing error and would
        // try to accept again and again; stop short of it instead.
        if (FHost.descriptorsInUse + int(FHost.connections.size()) + ReservedDescriptors >= DescriptorLimit()) {
            SSocket->pauseAccepting();
            FHost.acceptPaused = true;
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
        FHost.acceptPaused = true;
    else
        SSocket->resumeAccepting();
}

void TForm1::SSocketClientConnect(QObject *Sender, QTcpSocket *Socket)
{
    Q_UNUSED(Sender);
    TConnection *connection = connectionOf(Socket);
    if (FHost.guest) {
        connection->send(BuildMessage(mcBusy));
        return;
    }
    FHost.guest = connection;
    connection->watchSilence();
    FHost.guestGone = false;
    connection->send(BuildMessage(mcGreeting, login->text()));
}

void TForm1::SSocketClientRead(QObject *Sender, QTcpSocket *Socket)
{
    Q_UNUSED(Sender);
    TConnection *connection = connectionOf(Socket);
    if (connection != FHost.guest) {
        connection->clear(); // a refused connection is not heard
        return;
    }
    // One message at a time, in the order of arrival; acting on one may
    // make the guest leave (a failed send). A message that finishes a game
    // holds the rest in the connection until the board is cleared.
    while (!FBoardShown && connection == FHost.guest) {
        const std::optional<TMessage> message = connection->take();
        if (!message)
            return;
        dispatch([this, &message] { HostReceived(*message); }); // a failure ends this message only
    }
}

void TForm1::HostReceived(const TMessage &message)
{
    switch (StrToInt(message.code)) {
    case mcGreeting:
        player2->setText(OneLine(message.payload));
        appendStamped(QStringLiteral("К Вам зашол ") + player2->text());
        for (int i = 1; i <= 9; ++i)
            FFields[std::size_t(i)]->setEnabled(true);
        appendStamped(QStringLiteral("Ваш ход"));
        Fhod = true;
        askForAttention();
        break;
    case mcChat:
        insertStampedAtTop(player2->text() + QStringLiteral("->") + OneLine(message.payload));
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

void TForm1::SSocketClientDisconnect(QObject *Sender, QTcpSocket *Socket)
{
    Q_UNUSED(Sender);
    // The caption shows how many connections the server counted, the
    // departing one included.
    ++FHost.departures;
    FHost.countedAtLastDeparture = int(FHost.connections.size());
    setWindowTitle(QString::number(FHost.countedAtLastDeparture));
    if (connectionOf(Socket) != FHost.guest)
        return;
    ClearFields();
    Fhod = false;
    appendLine(player2->text() + QStringLiteral(" Вышел"));
    player2->setText(QString());
    NP2->setText(QStringLiteral("0"));
    askForAttention();
}

void TForm1::departed(TConnection *connection)
{
    const auto at = std::find(FHost.connections.begin(), FHost.connections.end(), connection);
    if (at == FHost.connections.end())
        return; // already gone
    if (connection == FHost.guest) {
        // What the guest sent before it left comes first. A game that it
        // ends holds the rest, and the departure, until that game's board
        // is cleared (actOnWhatWaited); a failed send on the way may have
        // let the guest go already.
        if (!FBoardShown)
            SSocketClientRead(SSocket, connection->socket());
        if (FBoardShown) {
            FHost.guestGone = true;
            return;
        }
        if (std::find(FHost.connections.begin(), FHost.connections.end(), connection) == FHost.connections.end())
            return;
    }
    dispatch([this, connection] { SSocketClientDisconnect(SSocket, connection->socket()); });
    // Unlinked now; deleted once the socket's notification has returned.
    FHost.connections.erase(std::find(FHost.connections.begin(), FHost.connections.end(), connection));
    if (connection == FHost.guest) {
        FHost.guest = nullptr;
        FHost.guestGone = false;
    }
    connection->disconnect(this);
    connection->socket()->disconnect(this);
    connection->deleteLater();
    if (FHost.acceptPaused) { // its descriptor is free again
        FHost.acceptPaused = false;
        acceptConnections(); // the one that waited while we were full
        if (!FHost.acceptPaused)
            SSocket->resumeAccepting();
    }
}

void TForm1::actOnWhatWaited()
{
    // First the player's presses made during the pause, in order, each
    // with all it does (a refused click's own result check, the computer's
    // answer). One that finishes a game holds the rest for its pause.
    while (!FBoardShown && !FHeld.empty()) {
        QPushButton *button = FHeld.front();
        FHeld.pop_front();
        if (!FReport) // a report that opened meanwhile refuses them
            act(button);
    }
    if (FBoardShown || !SSocket->isListening())
        return;
    // Newcomers next, while the guest is there to refuse them: a backlog of
    // the guest's games never keeps their 99 waiting for more than a pause.
    // Once the guest has left, they wait for its departure and are greeted.
    TConnection *guest = FHost.guest;
    if (guest && !FHost.guestGone)
        dispatch([this] { acceptConnections(); });
    // Then the guest's messages, one at a time, and its departure. A game
    // that they finish holds the rest in the connection again.
    if (guest && guest == FHost.guest) {
        SSocketClientRead(SSocket, guest->socket());
        if (FBoardShown)
            return;
        if (FHost.guestGone && guest == FHost.guest) {
            dispatch([this, guest] { departed(guest); });
            if (FBoardShown)
                return;
        }
    }
    dispatch([this] { acceptConnections(); });
}

void TForm1::connectionFailed(TConnection *connection, QAbstractSocket::SocketError socketError, int cause)
{
    // Only the guest's connection, open and in play, fails in front of the
    // player. A refused connection is not heard, and its end is no concern
    // of the game's. A guest that has left already, or that resets while the
    // host shows the game it just told it of (it closed with the result
    // unread), ends its own departure.
    const bool reported = connection == FHost.guest && !FHost.guestGone && !FBoardShown;
    const int code = WinsockErrorCode(socketError, cause);
    // A connection that fails is dropped at once and leaves like any other;
    // then the error is reported.
    connection->socket()->abort();
    departed(connection);
    if (reported)
        throw EOrvantoError(QStringLiteral("Asynchronous socket error %1").arg(code));
}

void TForm1::sendToGuest(const QByteArray &bytes)
{
    TConnection *guest = FHost.guest;
    if (!guest)
        throw EOrvantoError(QStringLiteral("List index out of bounds (0)"));
    // A guest whose connection has closed hears nothing more: its departure
    // is under way, and what it sent before it left is being acted on.
    if (guest->socket()->state() != QAbstractSocket::ConnectedState)
        return;
    if (guest->send(bytes))
        return;
    const QString reason = guest->socket()->errorString();
    const int code = WinsockErrorCode(guest->socket()->error());
    guest->socket()->abort();
    departed(guest);
    throw EOrvantoError(QStringLiteral("Windows socket error: %1 (%2), on API 'send'").arg(reason).arg(code));
}
