// The guest's side of a network game: joining a host by the address typed on
// the start screen, the greeting, and the host's moves, results, chat and
// refusal. The guest never judges; every outcome comes from the host.

#include "common/conventions.h"
#include "net/keepalive.h"
#include "net/socketerror.h"
#include "ui/Main.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpSocket>

void TForm1::BclientClick(QObject *Sender)
{
    Q_UNUSED(Sender);
    if (!loginGiven())
        return;
    switch (CSocket->state()) {
    case QAbstractSocket::UnconnectedState:
        break;
    case QAbstractSocket::HostLookupState:
    case QAbstractSocket::ConnectingState:
        return; // a join is under way; its outcome is still to come
    default:
        // Still connected to a host that refused us: the same address again
        // changes nothing, another one cannot be set on a live connection.
        if (ip->text().compare(FClient.address, Qt::CaseInsensitive) == 0)
            return;
        throw EOrvantoError(QStringLiteral("Can't change value while socket is active"));
    }
    FClient.address = ip->text();
    FClient.link->clear();
    FClient.failed = false;
    CSocket->connectToHost(FClient.address, FSettings.port, QIODevice::ReadWrite, QAbstractSocket::IPv4Protocol);
    if (CSocket->state() != QAbstractSocket::UnconnectedState)
        FClient.connectTimer.start(FSettings.connectTimeoutMs);
}

void TForm1::CSocketConnect(QObject *Sender, QTcpSocket *Socket)
{
    Q_UNUSED(Sender);
    Q_UNUSED(Socket);
    Fhod = false;
    player2->setText(login->text());
    showGameScreen();
    sendToHost(BuildMessage(mcGreeting, login->text()));
    appendStamped(QStringLiteral("Ход соперника"));
}

void TForm1::CSocketRead(QObject *Sender, QTcpSocket *Socket)
{
    Q_UNUSED(Sender);
    Q_UNUSED(Socket);
    // One message at a time, in the order of arrival. The guest never
    // judges, so nothing holds them: each is acted on as it comes, the error
    // report's box open or not.
    while (const std::optional<TMessage> message = FClient.link->take()) // a failure ends this message only
        dispatch([this, &message] { GuestReceived(*message); }, TActsOn::PeersMessage);
}

void TForm1::GuestReceived(const TMessage &message)
{
    switch (StrToInt(message.code)) {
    case mcGreeting:
        player1->setText(PeerShown(message.payload));
        break;
    case mcChat:
        appendStamped(player1->text() + QStringLiteral("->") + PeerShown(message.payload));
        askForAttention();
        break;
    case mcMove:
        placeOpponentsMove(message.payload, QStringLiteral("X")); // the guest never judges
        break;
    case mcHostWon:
        appendLine(QStringLiteral("Вы праиграли! Ход соперника"));
        ClearFields();
        Fhod = false;
        raiseScore(NP1);
        askForAttention();
        break;
    case mcGuestWon:
        appendLine(QStringLiteral("Вы выйграли! Ваш ход"));
        ClearFields();
        Fhod = true;
        raiseScore(NP2);
        askForAttention();
        break;
    case mcDraw:
        // A draw is no one's win: the host scores none, and neither does the
        // guest, so both windows keep showing the same scores.
        ClearFields();
        if (StrToInt(message.payload) != 0) {
            appendLine(QStringLiteral("Нечья! Ваш ход"));
            Fhod = true;
        } else {
            appendLine(QStringLiteral("Нечья! Ход соперника"));
            Fhod = false;
        }
        askForAttention();
        break;
    case mcBusy:
        showStatus(QStringLiteral("Сервер уже занят другим игроком!"));
        showStartScreen();
        askForAttention();
        break;
    default:
        break;
    }
}

void TForm1::CSocketDisconnect(QObject *Sender, QTcpSocket *Socket)
{
    Q_UNUSED(Sender);
    Q_UNUSED(Socket);
    ClearFields();
    showStatus(QStringLiteral("Сервер отключился"));
    Fhod = false;
    showStartScreen();
    askForAttention();
}

void TForm1::CSocketError(QObject *Sender, QTcpSocket *Socket, TErrorEvent ErrorEvent, int &ErrorCode)
{
    Q_UNUSED(Sender);
    Q_UNUSED(Socket);
    Q_UNUSED(ErrorEvent);
    if (const QString caption = GuestErrorCaption(ErrorCode); !caption.isEmpty())
        showStatus(caption);
    ErrorCode = 0;
    showStartScreen();
    if (ErrorEvent != eeConnect && ErrorEvent != eeLookup) // not a join of the player's own
        askForAttention();
}

void TForm1::sendToHost(const QByteArray &bytes)
{
    // Without a connection the message goes nowhere, and no one is told.
    if (CSocket->state() == QAbstractSocket::ConnectedState)
        FClient.link->send(bytes);
}

void TForm1::clientConnected()
{
    FClient.connectTimer.stop();
    WatchConnection(*CSocket);
    FClient.link->watchSilence();
    CSocketConnect(CSocket, CSocket);
}

void TForm1::clientFailed(QAbstractSocket::SocketError socketError, int cause)
{
    // Only errors come here: the host's orderly close (its program ended, or
    // was killed) is no error, and its disconnect follows (TConnection). A
    // reset or an abort is an error of its own.
    const bool joining = FClient.connectTimer.isActive();
    FClient.connectTimer.stop();
    const bool lookup = socketError == QAbstractSocket::HostNotFoundError;
    const TErrorEvent activity = lookup ? eeLookup : joining ? eeConnect : eeGeneral;
    if (activity == eeGeneral)
        CSocketRead(CSocket, CSocket); // what the host sent before it failed comes first
    int code = WinsockErrorCode(socketError, cause);
    CSocketError(CSocket, CSocket, activity, code);

    // The error is handled: the connection is over, quietly, so that the
    // caption it set stays and the next join starts a new attempt. Only a
    // failed lookup goes on to the disconnect handling.
    FClient.failed = true;
    CSocket->abort();
    if (lookup)
        CSocketDisconnect(CSocket, CSocket);
    raiseUnhandled(code);
}

void TForm1::clientClosed()
{
    if (FClient.failed)
        return;
    // What the host sent before it left comes first.
    CSocketRead(CSocket, CSocket);
    CSocketDisconnect(CSocket, CSocket);
}

void TForm1::connectTimedOut()
{
    if (CSocket->state() != QAbstractSocket::HostLookupState
        && CSocket->state() != QAbstractSocket::ConnectingState)
        return;
    FClient.failed = true;
    CSocket->abort(); // reports nothing of its own
    int code = WinsockErrorCode(QAbstractSocket::SocketTimeoutError);
    CSocketError(CSocket, CSocket, eeConnect, code);
    raiseUnhandled(code);
}

void TForm1::raiseUnhandled(int errorCode)
{
    // The error handler marks what it handled by setting the code to 0; an
    // error left unmarked is the general error report, as from any socket.
    if (errorCode != 0)
        throw EOrvantoError(QStringLiteral("Asynchronous socket error %1").arg(errorCode));
}
