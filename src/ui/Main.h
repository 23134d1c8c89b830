// The main window: both screens, the two sockets and the flags of play. Its
// handlers are defined beside the subsystem they belong to: board/play.cpp,
// net/host.cpp, net/guest.cpp and net/chat.cpp; the window itself here and in
// Main.cpp.
#pragma once

#include "board/rules.h"
#include "net/addresses.h"
#include "net/connection.h"
#include "net/protocol.h"
#include "ui/gamelog.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QRect>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

class QCompleter;
class QGroupBox;
class QStandardItemModel;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTcpServer;
class QTcpSocket;
class TAnnouncer;
class TDiscovery;

// The activity in which the client socket's error arose, as far as the
// guest tells them apart: its own join (the connection or the lookup of the
// address) or the open connection.
enum TErrorEvent { eeGeneral, eeConnect, eeLookup };

// What a window takes from outside: always the defaults in the program.
// Tests move the port to a free one, so that they never collide with a game
// on this machine, and shorten the pause.
struct TFormSettings
{
    quint16 port = 17788;            // both sockets
    // How long a finished board stays on screen. At 0 the check clears the
    // board itself, at once: window tests that want one game's end and the
    // next one's start in a single step.
    int resultPauseMs = 1000;
    int connectTimeoutMs = 10000;    // how long a join waits for an answer
    // How long after a report's OK a failure in acting on a peer's message
    // is not shown (TForm1::reportError). At 0 each failure has its box:
    // window tests that want one box for every bad message.
    int peerReportRestMs = 1000;
    // Where a waiting host finds the addresses it shows (net/addresses.h).
    // Tests hand it interfaces of their own: what the screen shows must
    // not depend on the machine the tests run on.
    std::function<QList<TInterfaceInfo>()> interfaces = LocalInterfaces;
    // Where the mDNS service is asked (net/discovery.h): empty for the
    // system bus. Tests give a window a bus and an Avahi of its own, or a
    // bus that is not there, never the machine's.
    QString discoveryBus;
};

class TForm1 : public QWidget
{
    Q_OBJECT

public:
    explicit TForm1(const TFormSettings &settings = {}, QWidget *parent = nullptr);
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
    QPlainTextEdit *Chat; // null until the game screen is first needed (buildLog)
    QPushButton *B6;
    QPushButton *B3;
    QPushButton *B2;
    QPushButton *B1;
    QPushButton *B4;
    QPushButton *B5;
    QPushButton *B7;
    QPushButton *B8;
    QPushButton *B9;
    // Below the chat input, while the host waits for a guest: the address a
    // guest on the LAN types to join, or that there is none.
    QLabel *whereToJoin;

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
    // the guest), as the read handlers take them from the connection.
    void HostReceived(const TMessage &message);
    void GuestReceived(const TMessage &message);

    bool hod() const { return Fhod; }
    bool solo() const { return FSolo; }
    // A finished game is on screen, for the result pause: the game's
    // actions wait for it to be cleared.
    bool boardShown() const { return FState.boardShown; }
    // The error report's box is open.
    bool reporting() const { return !FReport.isNull(); }
    QPushButton *field(int cell) const { return FFields[std::size_t(cell)]; }
    // The host's departures: how many there have been, and how many
    // connections the server counted at the last one, the departing one
    // included (0 before any), which is what the window's caption shows.
    int departures() const { return FHost.departures; }
    int countedAtLastDeparture() const { return FHost.countedAtLastDeparture; }
    TBoard board() const;
    // The games on the network and the list that offers them in ip; null
    // until the first frame is out (the list, until a game is found).
    TDiscovery *discovery() const { return FDiscovery; }
    QCompleter *gamesList() const { return FGamesList; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // Every control's place in the layout drawn at 96 dpi, and how it is
    // put there at the window's density: at its rectangle, at its rectangle
    // with the size held, or at its corner, sized to its text.
    enum class TFit { Geometry, Held, ToText };
    struct TPlace
    {
        QWidget *widget;
        QRect design;
        TFit fit;
    };
    void place(QWidget *widget, QRect design, TFit fit = TFit::Geometry);
    void fitToDensity(const TPlace &place) const;
    // Lays the window out again when its fonts are drawn at another scale
    // than the layout (FontScale in ui/widgets.h).
    void applyDensity();
    void buildLayout();
    void buildLog();
    void wireHandlers();
    void readTimeSettings();

    // What a handler acts on, as far as the report of its failure goes: one
    // of a peer's messages, whose failures come as fast as the peer sends
    // them, or anything else (the player's presses among them).
    enum class TActsOn { Event, PeersMessage };
    // Every handler runs through here: whatever it did not expect ends it
    // and becomes the general error report, and the program goes on. When
    // it ends, the log takes its lines and the screen reader is told.
    void dispatch(const std::function<void()> &handler, TActsOn actsOn = TActsOn::Event);
    // The modal box, opened without a loop of its own; one at a time, and
    // none for a peer's messages that fail one after another (FPeerRest).
    void reportError(const QString &text, TActsOn actsOn);

    // A press of one of the window's buttons, by any path (mouse, keyboard,
    // the accessibility press action): acted on now, held while a finished
    // board is shown, refused while the report is open.
    void pressed(QPushButton *button);
    void act(QPushButton *button);

    // The login rule of the three start buttons: an empty login (and only
    // an empty one: blanks pass) stops the button with a word on the label.
    bool loginGiven();

    // The log (ui/gamelog.h). A handler writes its lines in the order of
    // its steps, each stamped with the moment of its step; they go into the
    // log when the handler is over, or before the report's box opens (settleLog).
    void appendLine(const QString &line);
    void appendStamped(const QString &text);
    void insertStampedAtTop(const QString &text);
    void queueLine(const QString &text, std::optional<qint64> stampedAt, TGameLog::TPlace place);
    void settleLog();
    // Says what the running handlers wrote into the log and the status
    // label, in the order they wrote it (ui/accessible.h).
    void announceNews();
    // The status label of the start screen, heard as it changes.
    void showStatus(const QString &text);
    // A text that is heard and not written: where a mark went, the score.
    // It joins the log's lines in the order of the steps.
    void say(const QString &text);
    // The score and whose turn it is, as they stand (F2 on the game screen).
    QString scoreText() const;
    QString turnText() const;
    void sayWhereThingsStand();
    // The host waits for a guest: the addresses are looked up afresh, since
    // a laptop may have moved to another network since it last waited.
    void showWhereToJoin();
    void raiseScore(QLabel *score);
    void showStartScreen();
    void showGameScreen();

    // Board and play (board/play.cpp).
    // The finished board stays on screen for the pause; then the board is
    // cleared and the turn is `hodAfter` (endPause).
    void showFinishedBoard(bool hodAfter);
    void endPause();
    void finishGame(TOutcome outcome);
    // The other player's move, as either side receives it: the cell takes
    // the mark and the turn comes here. False for a number that names no cell.
    bool placeOpponentsMove(const QString &payload, const QString &mark);
    void askForAttention(); // the player is in another window: point it back here

    // Host plumbing (net/host.cpp).
    void acceptConnections();
    void acceptFailed(QAbstractSocket::SocketError socketError);
    void sendToGuest(const QByteArray &bytes);
    void connectionFailed(TConnection *connection, QAbstractSocket::SocketError socketError, int cause);
    void departed(TConnection *connection);
    // The pause is over and the board cleared: a guest that has gone leaves,
    // every newcomer is answered, and then what waited is acted on in the
    // order it came, until one of its items finishes a game again.
    void actOnWhatWaited();
    // A read of a connection, as it comes: acted on, or kept in its turn
    // behind the finished board. A newcomer, accepted, and answered now or
    // at the clearing.
    void hostRead(TConnection *connection);
    void answerNewcomer(TConnection *connection);

    // The games on the network (Main.cpp): announced while the host waits
    // for a guest, offered in the guest's address box.
    void startDiscovery();
    void offerGames();
    void announceGame();
    void withdrawGame();

    // Guest plumbing (net/guest.cpp).
    void sendToHost(const QByteArray &bytes);
    void clientConnected();
    void clientFailed(QAbstractSocket::SocketError socketError, int cause);
    void clientClosed();
    void connectTimedOut();
    void raiseUnhandled(int errorCode); // what CSocketError left unmarked

    const TFormSettings FSettings;
    std::vector<TPlace> FPlaces; // in the order built
    qreal FScale = 0;            // the scale the window is laid out at
    QMetaObject::Connection FDensityWatch; // to the density of the window's screen

    bool Fhod;  // both set by FormCreate, which the constructor runs
    bool FSolo;
    std::array<QPushButton *, 10> FFields{}; // entries 1 to 9

    // The state of play (DESIGN.md, "One event loop: the states of the
    // game"): whether a finished board is shown, who opens once it is
    // cleared, and everything that came meanwhile, in the order it came.
    struct TPlayState
    {
        // Who opens the next game once the finished board is cleared: the
        // computer too answers a click that finished a game only then.
        enum class TOpens { Player, Opponent, Computer };
        // One thing that came while the board was shown: a press of a
        // button, a read of a connection (its messages up to that read), a
        // newcomer to be answered, or the guest's departure.
        struct TWaiting
        {
            enum class TKind { Press, Read, Newcomer, Departure };
            TKind kind;
            QPushButton *button = nullptr;
            TConnection *connection = nullptr;
            int read = 0; // of a Read: the connection's count of reads when it came
            // Of a Read: it waited already when the pause began, the rest of
            // a backlog of the guest's (a flood); a press made in the pause
            // goes before it, so that the player is never shut out by more
            // than one game of it.
            bool backlog = false;
        };
        // A person makes a few presses in a second; far more is no person,
        // and is not kept.
        static constexpr int MostPressesHeld = 64;

        bool boardShown = false; // until FPause fires
        TOpens opens = TOpens::Player;
        std::deque<TWaiting> waiting;
        int pressesHeld = 0; // of waiting

        bool holds(TWaiting::TKind kind, const TConnection *connection) const;
        void holdPress(QPushButton *button);
        // A pause begins: what of the guest's waits is its backlog.
        void pauseBegins();
        // Forgets what waits for a connection: it left.
        void forget(const TConnection *connection);
    } FState;
    QTimer FPause;

    QLocale FLocale;
    QString FTimeFormat;
    // The lines the running handlers have written and the log does not
    // hold yet.
    TGameLog FLog;
    // What the log and the status label gained, not yet announced.
    QStringList FToAnnounce;
    bool FScoreChanged = false; // heard after the lines that tell why
    TAnnouncer *FAnnouncer = nullptr;
    // Report open: the error report's box, until OK. No press reaches the
    // game's controls meanwhile; the connections go on being acted on.
    QPointer<QMessageBox> FReport;
    // After a report's OK, and for as long as a peer's messages go on
    // failing within peerReportRestMs of one another: their failures are
    // not shown, so that a peer sending nothing but bad messages cannot put
    // the box back in front of the player the moment it is closed.
    QDeadlineTimer FPeerRest;
    bool FShown = false;
    TDiscovery *FDiscovery = nullptr;
    QCompleter *FGamesList = nullptr;
    QStandardItemModel *FGames = nullptr;
    bool FInHandler = false; // a handler runs: its lines wait for its end

    // The host's game: the connections it accepted, in the order of
    // acceptance, and the guest among them, the one greeted with 00. Only
    // the guest is heard.
    struct THostSession
    {
        std::vector<TConnection *> connections;
        TConnection *guest = nullptr;
        bool acceptPaused = false; // out of descriptors: accept again once one is freed
        int descriptorsInUse = 0;  // besides the connections, when listening began
        int departures = 0;
        int countedAtLastDeparture = 0;
    } FHost;

    // The guest's link to the host and the join under way.
    struct TGuestSession
    {
        TConnection *link = nullptr; // wraps CSocket
        QString address;             // the text of ip that the join used
        QTimer connectTimer;
        bool failed = false; // the error handler ended the connection: no disconnect handling follows
    } FClient;
};

