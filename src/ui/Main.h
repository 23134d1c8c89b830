// The main window: both screens, the two sockets and the flags of play. Its
// handlers are defined beside the subsystem they belong to: board/play.cpp,
// net/host.cpp, net/guest.cpp and net/chat.cpp; the window itself here and in
// Main.cpp.
#pragma once

#include "board/rules.h"
#include "net/protocol.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QLocale>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTcpServer;
class QTcpSocket;

// The activity in which the client socket's error arose.
enum TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept, eeLookup };

class TForm1 : public QWidget
{
    Q_OBJECT

public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    // Components, in the order of the form's declaration.
    QTcpServer *SSocket;
    QTcpSocket *CSocket;
    QWidget *Panel1;
    QLabel *Label2;
    QLabel *error;
    QGroupBox *GroupBox1;
    QPushButton *Bserver;
    QGroupBox *GroupBox2;
    QLabel *Label1;
    QLineEdit *ip;
    QPushButton *Bclient;
    QLineEdit *login;
    QPushButton *Button1;
    QWidget *Panel2;
    QLabel *NP1;
    QLabel *player1;
    QLabel *player2;
    QLabel *NP2;
    QPushButton *MsgB;
    QLineEdit *msg;
    QPlainTextEdit *Chat;
    QPushButton *B6;
    QPushButton *B3;
    QPushButton *B2;
    QPushButton *B1;
    QPushButton *B4;
    QPushButton *B5;
    QPushButton *B7;
    QPushButton *B8;
    QPushButton *B9;

    // Window and start-up (Main.cpp).
    void FormCreate(QObject *Sender);
    void FormShow(QObject *Sender);

    // Board and play (board/play.cpp).
    void Button1Click(QObject *Sender);
    void B1Click(QObject *Sender);
    void ClearFields();
    void CheckResult();
    void ComputerMove();

    // Host (net/host.cpp).
    void BserverClick(QObject *Sender);
    void SSocketClientConnect(QObject *Sender, QTcpSocket *Socket);
    void SSocketClientRead(QObject *Sender, QTcpSocket *Socket);
    void SSocketClientDisconnect(QObject *Sender, QTcpSocket *Socket);

    // Guest (net/guest.cpp).
    void BclientClick(QObject *Sender);
    void CSocketConnect(QObject *Sender, QTcpSocket *Socket);
    void CSocketRead(QObject *Sender, QTcpSocket *Socket);
    void CSocketDisconnect(QObject *Sender, QTcpSocket *Socket);
    void CSocketError(QObject *Sender, QTcpSocket *Socket, TErrorEvent ErrorEvent, int &ErrorCode);

    // Chat (net/chat.cpp).
    void MsgBClick(QObject *Sender);

    // One whole message from the guest (on the host) or from the host (on
    // the guest), as the read handlers cut them from what arrives.
    void HostReceived(const TMessage &message);
    void GuestReceived(const TMessage &message);

    bool hod() const { return Fhod; }
    bool solo() const { return FSolo; }
    QPushButton *field(int cell) const { return FFields[std::size_t(cell)]; }
    TBoard board() const;

    // The port of both sockets: always 17788 in the program. Tests move it
    // to a free port so that they never collide with a game on this machine.
    static inline quint16 Port = 17788;

    // How long a finished board stays on screen, in milliseconds. Tests
    // shorten it; the program always waits the full second.
    static inline int ResultPause = 1000;

    // Where the general error report goes. Empty: a modal message box. Tests
    // put a recorder here so that no one has to click OK.
    static inline std::function<void(const QString &text)> ErrorReportHook;

    // How long a join may wait for an answer before it counts as timed out.
    static inline int ConnectTimeout = 10000;

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void buildLayout();
    void wireHandlers();
    void readTimeSettings();

    // The one catch site: whatever a handler did not expect ends it here and
    // becomes the general error report, and the program goes on.
    void guarded(const std::function<void()> &handler);
    void reportError(const QString &text);

    // The login rule of the three start buttons: an empty login (and only
    // an empty one: blanks pass) stops the button with a word on the label.
    bool loginGiven();

    void appendLine(const QString &line);
    void appendStamped(const QString &text);
    void insertStampedAtTop(const QString &text);
    // Brings the log's view up to date once events run, the caret at
    // `caret` (-1: the end) and in sight.
    void followLog(int caret);
    void raiseScore(QLabel *score);
    void showStartScreen();
    void showGameScreen();
    void showFinishedBoard();
    void finishGame(TOutcome outcome);

    // Host plumbing (net/host.cpp).
    void acceptConnections();
    void acceptFailed(QAbstractSocket::SocketError socketError);
    void sendToGuest(const QByteArray &bytes);
    void connectionFailed(QTcpSocket *socket, QAbstractSocket::SocketError socketError);
    void departed(QTcpSocket *socket);
    void endJudging();

    // The other player's move, as either side receives it: the cell takes
    // the mark and the turn comes here. False for a number that names no cell.
    bool placeOpponentsMove(const QString &payload, const QString &mark);

    // Guest plumbing (net/guest.cpp).
    void sendToHost(const QByteArray &bytes);
    void clientFailed(QAbstractSocket::SocketError socketError);
    void clientClosed();
    void connectTimedOut();

    // Reads what a connection holds and acts on each whole message in turn.
    // Data that came in while a handler let events run gets no notification
    // of its own, so the loop goes on until the connection holds nothing.
    void readMessages(QTcpSocket *socket, QByteArray &pending,
                      void (TForm1::*act)(const TMessage &));

    bool Fhod = false;
    bool FSolo = false;
    std::array<QPushButton *, 10> FFields{}; // entries 1 to 9

    QLocale FLocale;
    QString FTimeFormat;
    bool FReporting = false;
    bool FShown = false;

    // Host: the accepted connections in the order of acceptance, and the
    // guest among them that was greeted with 00. Only the guest is heard.
    QList<QTcpSocket *> FConnections;
    QPointer<QTcpSocket> FGuest;
    QByteArray FGuestPending;
    bool FJudging = false;  // the result check is finishing a game
    bool FGuestGone = false; // the guest left while it did
    bool FAcceptPaused = false; // out of descriptors: accept again once one is freed
    int FDescriptorsInUse = 0;  // besides the connections, when listening began

    // Guest: the join under way, and what the host sent that is not yet a
    // whole message.
    QString FClientHost;
    QByteArray FClientPending;
    QTimer FConnectTimer;
    bool FClientFailed = false;
};

extern TForm1 *Form1;
