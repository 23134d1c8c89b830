// The host's side of a network game: it listens on the game's port, admits
// one guest, refuses every further connection with 99, applies the guest's
// greeting, moves and chat, and judges every game.
//
// Only the guest is heard. The guest is the connection that was greeted with
// 00; what refused connections send is read and thrown away, so a stranger
// cannot rename the opponent, move in a game it is not part of or chat under
// the opponent's name. Refused connections are left open, as peers expect.
//
// A connection that leaves is unlinked (from the list, and as the guest)
// and deleted when the event loop next comes round, after the socket's own
// notification has returned: at once, but for the guest behind a finished
// board, whose departure waits for the clearing.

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
    showWhereToJoin();
    announceGame();
}

void TForm1::acceptConnections()
{
    // Out of descriptors, a newcomer waits in the server until one is freed.
    // Behind a finished board it is taken all the same, with what it sends,
    // and answered at the clearing (actOnWhatWaited).
    if (FHost.acceptPaused)
        return;
    while (QTcpSocket *socket = SSocket->nextPendingConnection()) {
        auto *connection = new TConnection(socket, this);
        socket->setParent(connection);
        FHost.connections.push_back(connection);
        connect(connection, &TConnection::messagesWaiting, this,
                [this, connection] { dispatch([this, connection] { hostRead(connection); }); });
        connect(connection, &TConnection::closed, this,
                [this, connection] { dispatch([this, connection] { departed(connection); }); });
        connect(connection, &TConnection::failed, this,
                [this, connection](QAbstractSocket::SocketError e, int cause) {
                    dispatch([this, connection, e, cause] { connectionFailed(connection, e, cause); });
                });
        if (FState.boardShown) {
            FState.waiting.push_back({TPlayState::TWaiting::TKind::Newcomer, nullptr, connection});
            if (connection->waitingBytes() > 0) // it sent before it was taken
                FState.waiting.push_back({TPlayState::TWaiting::TKind::Read, nullptr, connection, connection->reads()});
        } else {
            answerNewcomer(connection);
            if (connection->waitingBytes() > 0) // its first read: a greeting sent as it connected
                dispatch([this, socket] { SSocketClientRead(SSocket, socket); });
        }
        // A socket that closed before it was taken told no one: it leaves now.
        if (socket->state() == QAbstractSocket::UnconnectedState)
            dispatch([this, connection] { departed(connection); });
        // Qt takes running out of descriptors for a passing error and would
        // try to accept again and again; stop short of it instead.
        if (FHost.descriptorsInUse + int(FHost.connections.size()) + ReservedDescriptors >= DescriptorLimit()) {
            SSocket->pauseAccepting();
            FHost.acceptPaused = true;
            break;
        }
    }
}

void TForm1::answerNewcomer(TConnection *connection)
{
    dispatch([this, connection] { SSocketClientConnect(SSocket, connection->socket()); });
    // The greeting (or 99) is out before the options go on: a newcomer
    // waits for nothing but its answer. Until the first message is sent
    // there is nothing for Nagle to hold back or keep-alive to watch.
    WatchConnection(*connection->socket());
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
    // holds the rest, first in turn, until the board is cleared.
    while (!FState.boardShown && connection == FHost.guest) {
        const std::optional<TMessage> message = connection->take();
        if (!message)
            return;
        // A failure ends this message only.
        dispatch([this, &message] { HostReceived(*message); }, TActsOn::PeersMessage);
    }
    if (connection == FHost.guest && connection->waitingBytes() > 0)
        FState.waiting.push_front({TPlayState::TWaiting::TKind::Read, nullptr, connection, connection->reads(), true});
}

void TForm1::hostRead(TConnection *connection)
{
    const bool heard = connection == FHost.guest || FState.holds(TPlayState::TWaiting::TKind::Newcomer, connection);
    if (!FState.boardShown || !heard) {
        SSocketClientRead(SSocket, connection->socket());
        return;
    }
    // Behind the finished board the read waits its turn. Reads of one
    // connection with nothing in between are one turn: a flood of small
    // reads costs no more than the reads themselves.
    std::deque<TPlayState::TWaiting> &waiting = FState.waiting;
    if (!waiting.empty() && waiting.back().kind == TPlayState::TWaiting::TKind::Read
        && waiting.back().connection == connection)
        waiting.back().read = connection->reads();
    else
        waiting.push_back({TPlayState::TWaiting::TKind::Read, nullptr, connection, connection->reads()});
}

void TForm1::HostReceived(const TMessage &message)
{
    switch (StrToInt(message.code)) {
    case mcGreeting:
        player2->setText(PeerShown(message.payload));
        withdrawGame();
        appendStamped(QStringLiteral("К Вам зашол ") + player2->text());
        for (int i = 1; i <= 9; ++i)
            FFields[std::size_t(i)]->setEnabled(true);
        appendStamped(QStringLiteral("Ваш ход"));
        Fhod = true;
        whereToJoin->hide(); // the guest is here: no one needs the address now
        askForAttention();
        break;
    case mcChat:
        insertStampedAtTop(player2->text() + QStringLiteral("->") + PeerShown(message.payload));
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
    showWhereToJoin(); // waiting again
    askForAttention();
    announceGame(); // the game waits for a guest again
}

void TForm1::departed(TConnection *connection)
{
    const auto at = std::find(FHost.connections.begin(), FHost.connections.end(), connection);
    if (at == FHost.connections.end())
        return; // already gone
    using TKind = TPlayState::TWaiting::TKind;
    if (connection == FHost.guest) {
        // Behind the finished board the guest's departure waits for the
        // clearing, and it holds nothing meanwhile: what it sent and was not
        // acted on is dropped then. Otherwise what it sent before it left
        // comes first, until a game that it ends; a failed send on the way
        // may have let the guest go already.
        if (!FState.boardShown)
            SSocketClientRead(SSocket, connection->socket());
        if (FState.boardShown) {
            if (!FState.holds(TKind::Departure, connection))
                FState.waiting.push_back({TKind::Departure, nullptr, connection});
            return;
        }
        if (std::find(FHost.connections.begin(), FHost.connections.end(), connection) == FHost.connections.end())
            return;
    }
    // Anyone else leaves at once, a newcomer not yet answered too.
    FState.forget(connection);
    dispatch([this, connection] { SSocketClientDisconnect(SSocket, connection->socket()); });
    // Unlinked now; deleted once the socket's notification has returned.
    FHost.connections.erase(std::find(FHost.connections.begin(), FHost.connections.end(), connection));
    if (connection == FHost.guest)
        FHost.guest = nullptr;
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
    using TKind = TPlayState::TWaiting::TKind;
    // A guest that has gone holds nothing: the game it was in is settled by
    // the clearing, what it sent and was not acted on is dropped, and its
    // departure comes first.
    if (TConnection *guest = FHost.guest; guest && FState.holds(TKind::Departure, guest)) {
        FState.forget(guest);
        guest->clear();
        dispatch([this, guest] { departed(guest); });
    }
    // Every newcomer is answered now, whatever waits before it: 99 while a
    // guest is admitted, the greeting to the first one otherwise. What it
    // sent keeps its turn.
    std::vector<TConnection *> newcomers;
    for (auto item = FState.waiting.begin(); item != FState.waiting.end();) {
        if (item->kind == TKind::Newcomer) {
            newcomers.push_back(item->connection);
            item = FState.waiting.erase(item);
        } else {
            ++item;
        }
    }
    for (TConnection *newcomer : newcomers)
        answerNewcomer(newcomer);
    // Then the rest, one at a time, in the order it came. An item that
    // finishes a game holds the rest for that game's pause.
    while (!FState.boardShown && !FState.waiting.empty()) {
        const TPlayState::TWaiting item = FState.waiting.front();
        FState.waiting.pop_front();
        switch (item.kind) {
        case TKind::Press:
            --FState.pressesHeld;
            if (!FReport) // a report that opened meanwhile refuses it
                act(item.button);
            break;
        case TKind::Read: {
            TConnection *connection = item.connection;
            if (connection != FHost.guest) {
                connection->clear(); // refused meanwhile: not heard
                break;
            }
            // Its messages one at a time, up to that read: what came later
            // waits its own turn.
            while (!FState.boardShown && connection == FHost.guest) {
                const std::optional<TMessage> message = connection->take(item.read);
                if (!message)
                    break;
                dispatch([this, &message] { HostReceived(*message); }, TActsOn::PeersMessage);
            }
            if (FState.boardShown && connection == FHost.guest) {
                TPlayState::TWaiting rest = item; // what is left of it, first in turn
                rest.backlog = true;
                FState.waiting.push_front(rest);
            }
            break;
        }
        case TKind::Departure:
            dispatch([this, connection = item.connection] { departed(connection); });
            break;
        case TKind::Newcomer:
            answerNewcomer(item.connection);
            break;
        }
    }
}

void TForm1::connectionFailed(TConnection *connection, QAbstractSocket::SocketError socketError, int cause)
{
    // Only the guest's connection, open and in play, fails in front of the
    // player. A refused connection is not heard, and its end is no concern
    // of the game's. A guest that has left already, or that resets while the
    // host shows the game it just told it of (it closed with the result
    // unread), ends its own departure.
    const bool reported = connection == FHost.guest && !FState.boardShown
                          && !FState.holds(TPlayState::TWaiting::TKind::Departure, connection);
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
