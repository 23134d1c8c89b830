// Fuzz target: a host window or a guest window against peers on real
// connections on 127.0.0.1: what the peers send, connections that arrive and
// leave, the window's own player's clicks and presses through the
// accessibility interface, the window's close, and all of that also while
// the error report's real modal box is open or a finished board is shown.
//
// Input
// -----
// The first byte picks the window: even for the host, odd for the guest (so
// "h..." and "g..." in the corpus); of the even ones, those with the bit 2
// set ("j...") pick a host whose finished board stays for a real, short
// pause (PauseMs) instead of none. The rest is a list of items, each "|" ending one; only the
// first 64 items count.
//
//   <bytes>   a read: the peer that speaks sends these bytes in one send. The
//             harness waits until the window has taken them off the socket
//             and acted on them before it goes on, so every send is one read,
//             whatever the timing (what a read leaves unfinished, "2" or
//             "20", waits for the next one, as it does in the program).
//   #<cells>  clicks of the window's own player on the cells whose digits
//             follow ("#159"); other characters are skipped.
//   *<cells>  the same cells pressed through the accessibility interface
//             (its press action, which clicks from a timer a moment later).
//   !x        the player closes the window: it closes at once, whatever
//             waits, and acts on nothing; the program would end there, and
//             so does the input.
//   !+        a connection arrives. On the host a newcomer is greeted with
//             00 and becomes the guest while the host has none, and gets 99
//             otherwise (a stray, never heard). On the guest window the
//             player clicks "Присоединиться": a join to the stand-in host
//             when there is no connection, nothing while there is one.
//   !-        the newest open connection leaves (on the guest window: the
//             host goes away).
//   !<        the oldest open connection leaves.
//   >item     an item under the box: the ">" items right after a read take
//             effect, in order, while the first error box that this read
//             opens is open, and the box is closed after them. The rest of
//             that read is acted on at once, the box open. When the read
//             opens no box they simply follow it. Clicks, presses and joins
//             under the box reach nothing: no input reaches the game while
//             the report is open.
//   ~item     an item under the finished board (host only, and only after a
//             read with no ">" items): the "~" items right after a read take
//             effect, in order, while the first game that this read finishes
//             is shown for the pause: a read goes to the guest, "!+" connects
//             a newcomer, "!-" and "!<" close the newest or oldest connection
//             the host holds, "#" clicks cells (held: a click is no input
//             event the pause could hold back by itself), "!x" closes the
//             window; once the guest has left, a read goes to the newest
//             newcomer instead (a greeting in the pause). The host acts on
//             none of it until the board is cleared. Then a guest that left
//             holds nothing: what it sent and the host had not acted on is
//             dropped, and it leaves first; every newcomer is answered; and
//             the clicks and reads are acted on in the order they came, but
//             that clicks go before a backlog of the guest's (what of its
//             reads waited already when the pause began). Items that the
//             pause outlasts no longer, and "*" presses, simply follow. When
//             the read finishes no game, the items simply follow it.
//
// Other items that start with "!" do nothing. The peer that speaks is the
// newest open connection; with none open, a read is dropped. The host keeps
// at most 6 connections open; further arrivals are dropped.
//
// Each input starts where a network game starts: the host has just greeted
// its guest "Гость" and holds the turn, or the guest window has just joined
// the stand-in host and waits for it; an empty board, no scores.
//
// Oracle
// ------
// A model of the window, fed the same items, predicts after every item (and
// when the box opens, and after each item under it): the board, both scores,
// the turn, the guest's name on the host, the status caption and the screen
// on the guest, the window caption after a departure on the host, the text
// of every error box in order (each exactly "'%s' is not a valid integer
// value." for the code or number that failed; one that arises while a box is
// open is not shown, and the windows run without the rest after a report, so
// each one after the OK is), and every byte each of our connections has received:
// greetings, 99, moves and results. At most one box is ever open. No outcome
// is scored twice: every score the window shows is one result told to the
// other side, and the window's board is the board the other side's bytes
// make. At the end of an input nothing more arrives, and the host holds
// exactly the connections that are still open: the ones that left were let go.
// AddressSanitizer and UndefinedBehaviorSanitizer watch it all.

#include "board/rules.h"
#include "check.h"
#include "common/conventions.h"
#include "fixture.h"
#include "net/protocol.h"
#include "ui/Main.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextBlock>
#include <QTextDocument>

#if defined(__SANITIZE_ADDRESS__)
#define ORVANTO_LEAKS_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANTO_LEAKS_CHECKED 1
#endif
#endif
#ifdef ORVANTO_LEAKS_CHECKED
#include <sanitizer/lsan_interface.h>
#endif
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr int MaxItems = 64;
constexpr int MaxOpenConnections = 6;
constexpr int WaitMs = 5000; // for what takes microseconds on an idle machine
constexpr int PauseMs = 25;  // the pausing host's finished board

const QByteArray HostGreeting("00\xD5\xEE\xE7\xFF\xE8\xED"); // 00Хозяин
const QByteArray GuestGreeting("00\xC3\xEE\xF1\xF2\xFC");    // 00Гость
const TBoard EmptyBoard = BoardFromString(".........");

TestWindows *windows = nullptr;
TForm1 *host = nullptr; // the host of this input: one of the two below
TForm1 *quickHost = nullptr;
TForm1 *pausingHost = nullptr;
TForm1 *guest = nullptr;
RawHost *guestsHost = nullptr; // the stand-in host that the guest window joins
quint16 hostPort = 0;
int drawsDrawn = 0; // the window's draws this input: their digits alternate 0, 1, 0...

// One connection between the harness and the window: our end, the window's
// end, and the model of what the window's end holds.
struct TLink
{
    std::unique_ptr<RawPeer> owned; // our end on the host; the stand-in host owns it on the guest
    RawPeer *peer = nullptr;
    QPointer<QTcpSocket> far; // the window's end
    std::unique_ptr<QObject> watcher;
    int reads = 0; // read notifications at the window's end
    int acted = 0; // of the marks queued behind each of them, the ones delivered
    QByteArray expected; // all that our end must have received
    bool open = true;
    bool accepted = true; // false while a newcomer waits for a result check to end
    // The model of the window's end: the start of a message and whole
    // messages not yet acted on.
    QByteArray partial;
    std::deque<TMessage> inbox;
};

struct TModel
{
    TBoard board = EmptyBoard;
    int x = 0; // NP1: the host's wins
    int o = 0; // NP2: the guest's wins
    bool hod = false;
    QString name;             // host: player2
    QString status;           // guest: the caption of error
    bool startScreen = false; // guest
    QStringList reports;
    bool boxOpen = false;
    int draws = 0;
    std::vector<std::unique_ptr<TLink>> links; // in the order of arrival, the ones that left too
    TLink *guestLink = nullptr;                // host: the connection greeted with 00
    bool guestLeaving = false; // host: the guest left while a game was judged
    std::vector<TLink *> newcomers; // host: arrived while a game was judged, not yet accepted
    bool stopAtOutcome = false; // act() stops after the first game it finishes
    bool outcome = false;       // and it did
    // host: what came while the finished board was shown, in the order the
    // host acts on it: a click on a cell, or the whole messages that one
    // read of a link completed; a backlog of the guest's, which a click goes
    // before, is marked.
    struct TQueued
    {
        int cell = 0;
        TLink *link = nullptr;
        std::size_t messages = 0;
        bool backlog = false;
    };
    std::deque<TQueued> queued;
    int outcomes = 0;           // host: games it finished
    int heard = 0;              // guest: results the stand-in host sent it
};

TModel model;
bool onHost = true;

TForm1 *window() { return onHost ? host : guest; }

int openCount()
{
    int count = 0;
    for (const auto &link : model.links)
        count += link->open;
    return count;
}

TLink *newestOpen()
{
    for (auto it = model.links.rbegin(); it != model.links.rend(); ++it)
        if ((*it)->open)
            return it->get();
    return nullptr;
}

TLink *oldestOpen()
{
    for (const auto &link : model.links)
        if (link->open)
            return link.get();
    return nullptr;
}

// Busy, but every wait here is for the loopback and this process alone.
template <typename Done>
void waitUntil(Done done)
{
    const QDeadlineTimer deadline(WaitMs);
    while (!done()) {
        CHECK(!deadline.hasExpired());
        QCoreApplication::processEvents();
    }
}

// Bytes that reached the window's end and that it has not read yet.
qint64 unread(const TLink &link)
{
    if (!link.far)
        return 0;
    qint64 waiting = link.far->bytesAvailable();
    int queued = 0;
    const auto fd = int(link.far->socketDescriptor());
    if (fd >= 0 && ioctl(fd, FIONREAD, &queued) == 0)
        waiting += queued;
    return waiting;
}

// The window's connection acts on a read straight from Qt's signal, in the
// same call of Qt's that emits the socket's readyRead and so queues the mark
// here. Once the mark is delivered and the event loop is back with us, the
// read was acted on to its end.
void watch(TLink &link, QTcpSocket *far)
{
    link.far = far;
    link.watcher = std::make_unique<QObject>();
    TLink *self = &link;
    QObject::connect(far, &QTcpSocket::readyRead, link.watcher.get(), [self] {
        ++self->reads;
        QMetaObject::invokeMethod(self->watcher.get(), [self] { ++self->acted; }, Qt::QueuedConnection);
    });
}

void sendOneRead(TLink &link, const QByteArray &bytes)
{
    const int before = link.reads;
    link.peer->send(bytes);
    // A game that the read finishes holds what follows it until its board
    // is cleared; the host then acts on it, from the pause's timer. A box
    // that the read opens is closed (or runs the ">" items) from a timer too.
    waitUntil([&] {
        return link.reads > before && link.acted == link.reads && unread(link) == 0
               && (!onHost || !host->boardShown()) && (model.boxOpen || windows->boxesOpen() == 0);
    });
}

int score(const QLabel *label)
{
    static const QRegularExpression count(QStringLiteral("^(0|[1-9][0-9]*)$"));
    CHECK(count.match(label->text()).hasMatch());
    return label->text().toInt();
}

void checkReceived(TLink &link)
{
    waitUntil([&] { return link.peer->received.size() >= link.expected.size(); });
    CHECK(link.peer->received == link.expected);
}

// The results the host's peers have received: after the greeting (or 99)
// the host sends them nothing but moves and results.
int resultsTold()
{
    int told = 0;
    for (const auto &link : model.links) {
        QByteArray bytes = link->peer->received;
        bytes = bytes.mid(bytes.startsWith(HostGreeting) ? HostGreeting.size() : 2);
        for (qsizetype at = 0; at + 1 < bytes.size();) {
            const QByteArray code = bytes.mid(at, 2);
            told += code == "30" || code == "40";
            at += code == "20" || code == "50" ? 3 : 2;
        }
    }
    return told;
}

void check()
{
    const TForm1 *form = window();
    CHECK(form->board() == model.board); // a caption other than "", "X" or "O" reads as '?'
    CHECK(score(form->NP1) == model.x);
    CHECK(score(form->NP2) == model.o);
    CHECK(form->hod() == model.hod);
    if (onHost) {
        CHECK(form->player2->text() == model.name);
    } else {
        CHECK(form->error->text() == model.status);
        CHECK(form->Panel1->isHidden() == !model.startScreen);
        CHECK(form->Panel2->isHidden() == model.startScreen);
    }
    CHECK(windows->reports == model.reports);
    CHECK(windows->mostBoxesOpen <= 1);
    for (const auto &link : model.links)
        if (link->open)
            checkReceived(*link);
    // No outcome scored twice: each score is a result the other side was
    // told (the host's own view) or heard (the guest's), and draws score none.
    CHECK(score(form->NP1) + score(form->NP2) <= (onHost ? resultsTold() : model.heard));
}

// ---- The model ------------------------------------------------------------

QString notAnInteger(const QString &text)
{
    // The box shows a peer's text on one line, its controls as visible symbols.
    return QStringLiteral("'%1' is not a valid integer value.").arg(OneLine(text));
}

void toGuest(const QByteArray &bytes)
{
    CHECK(model.guestLink); // the host never has the turn without a guest
    model.guestLink->expected += bytes;
}

// The host's result check after a mark. While the guest is leaving, its
// connection is closed already: the result cannot be sent, the check ends
// at the send and the departure resets what it left behind; only the draw's
// random digit was drawn.
void judge(bool departing)
{
    const TOutcome outcome = Judge(model.board);
    if (outcome == TOutcome::None)
        return;
    model.outcome = true;
    ++model.outcomes;
    if (departing) {
        // Its failure is a report, which only a box already open hides;
        // at the top nothing is left unread when a connection leaves, but
        // what the guest sent while a game was judged waits for its end.
        CHECK(model.boxOpen);
        if (outcome == TOutcome::Draw)
            ++model.draws;
        return;
    }
    switch (outcome) {
    case TOutcome::None:
        break;
    case TOutcome::XWins:
        ++model.x;
        model.hod = true;
        toGuest("30");
        break;
    case TOutcome::OWins:
        ++model.o;
        model.hod = false;
        toGuest("40");
        break;
    case TOutcome::Draw: {
        const int guestOpens = model.draws++ % 2;
        model.hod = guestOpens == 0;
        toGuest("50" + QByteArray::number(guestOpens));
        break;
    }
    }
    model.board = EmptyBoard;
}

// One message, as the window acts on it; the text that failed to convert.
std::optional<QString> hostActs(const TMessage &message, bool departing)
{
    const std::optional<qint32> code = TryStrToInt(message.code);
    if (!code)
        return message.code;
    if (*code == mcGreeting) {
        model.name = OneLine(message.payload); // on one line, its controls as visible symbols
        model.hod = true;
    } else if (*code == mcMove) {
        const std::optional<qint32> cell = TryStrToInt(message.payload);
        if (!cell)
            return message.payload;
        if (*cell >= 1 && *cell <= 9) {
            // The peer's mark goes in even over one of ours: the handler
            // does not check the cell, as a click does.
            model.board[std::size_t(*cell - 1)] = 'O';
            model.hod = true;
            judge(departing);
        }
    }
    return std::nullopt; // chat changes nothing checked here; 30, 40, 50, 99 and the rest nothing at all
}

std::optional<QString> guestActs(const TMessage &message)
{
    const std::optional<qint32> code = TryStrToInt(message.code);
    if (!code)
        return message.code;
    switch (*code) {
    case mcMove: {
        const std::optional<qint32> cell = TryStrToInt(message.payload);
        if (!cell)
            return message.payload;
        if (*cell >= 1 && *cell <= 9) {
            model.board[std::size_t(*cell - 1)] = 'X';
            model.hod = true;
        }
        break;
    }
    case mcHostWon:
        model.board = EmptyBoard;
        model.hod = false;
        ++model.x;
        ++model.heard;
        break;
    case mcGuestWon:
        model.board = EmptyBoard;
        model.hod = true;
        ++model.o;
        ++model.heard;
        break;
    case mcDraw: {
        model.board = EmptyBoard; // cleared before the digit is read
        const std::optional<qint32> digit = TryStrToInt(message.payload);
        if (!digit)
            return message.payload;
        model.hod = *digit != 0;
        break;
    }
    case mcBusy:
        model.status = QStringLiteral("Сервер уже занят другим игроком!");
        model.startScreen = true;
        break;
    default:
        break; // 00 and 10 change nothing checked here
    }
    return std::nullopt;
}

// The window's read handler on what the link holds: one message after the
// other, the host hearing its guest only. The box that a failure opens stays
// open for the rest of the run (it is closed from a timer), so a failure
// after it is not shown, unless a game finished on the pausing host in
// between: its pause lets the box close. True when it opened a box.
bool act(TLink &link, bool departing = false, std::size_t most = SIZE_MAX, bool *boxUpAcross = nullptr)
{
    if (onHost && &link != model.guestLink) {
        link.partial.clear(); // a refused connection is not heard
        link.inbox.clear();
        return false;
    }
    bool opened = false;
    bool boxUp = model.boxOpen || (boxUpAcross && *boxUpAcross);
    while (most > 0 && !link.inbox.empty() && (!onHost || &link == model.guestLink)
           && !(model.stopAtOutcome && model.outcome)) {
        --most;
        const TMessage message = link.inbox.front();
        link.inbox.pop_front();
        const int outcomes = model.outcomes;
        const std::optional<QString> failure = onHost ? hostActs(message, departing) : guestActs(message);
        if (failure && !boxUp) {
            model.reports << notAnInteger(*failure);
            boxUp = opened = true;
        }
        if (onHost && host == pausingHost && model.outcomes != outcomes)
            boxUp = model.boxOpen;
    }
    if (boxUpAcross)
        *boxUpAcross = boxUp;
    return opened;
}

// ---- Items ------------------------------------------------------------------

void perform(const QByteArray &item, bool underBox);

QTcpSocket *hostsEndOf(const RawPeer &peer);

// What a click of the window's own player does, in the model.
void modelClick(int cell)
{
    char &mark = model.board[std::size_t(cell - 1)];
    if (model.hod && mark == EmptyCell) { // a marked cell or the peer's turn: nothing
        model.hod = false;
        if (onHost) {
            mark = 'X';
            toGuest("20" + QByteArray::number(cell));
            judge(false);
        } else {
            mark = 'O';
            if (TLink *link = newestOpen()) // without a connection the move goes nowhere
                link->expected += "20" + QByteArray::number(cell);
        }
    }
}

bool closed = false; // the window was closed: the input ends

// The player closes the window. It closes at once, whatever waits, and the
// close itself acts on nothing.
void closeWindow()
{
    TForm1 *form = window();
    const TBoard before = form->board();
    const QString scores = form->NP1->text() + u':' + form->NP2->text();
    CHECK(form->close());
    CHECK(!form->isVisible());
    CHECK(form->board() == before);
    CHECK(form->NP1->text() + u':' + form->NP2->text() == scores);
    closed = true;
}

// A "~" item, while the finished board of a game that the guest's read
// finished is shown: nothing that the host must act on is waited for here,
// only what its sockets do by themselves.
void performUnderTheCheck(const QByteArray &item, TLink &guestLink)
{
    if (item == "!x") {
        closeWindow();
        return;
    }
    if (item.startsWith('#')) { // held until the board is cleared, in its turn
        for (const char c : item)
            if (c >= '1' && c <= '9') {
                const auto backlog = std::find_if(model.queued.begin(), model.queued.end(),
                                                  [](const TModel::TQueued &queued) { return queued.backlog; });
                model.queued.insert(backlog, {c - '0'});
                host->field(c - '0')->click();
            }
        return;
    }
    if (item.startsWith('!') && item != "!+" && item != "!-" && item != "!<")
        return;
    if (item == "!+") {
        if (openCount() >= MaxOpenConnections)
            return;
        auto link = std::make_unique<TLink>();
        link->owned = std::make_unique<RawPeer>();
        link->peer = link->owned.get();
        link->accepted = false;
        link->peer->socket->connectToHost(QHostAddress::LocalHost, hostPort);
        CHECK(link->peer->socket->waitForConnected(WaitMs));
        link->peer->socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        model.newcomers.push_back(link.get());
        model.links.push_back(std::move(link));
        return;
    }
    if (item.startsWith('!')) {
        TLink *link = nullptr;
        for (const auto &each : model.links)
            if (each->open && each->accepted && (!link || item == "!-"))
                link = each.get();
        if (!link)
            return;
        if (link == &guestLink) {
            // Its departure waits for the end of the check, after its messages.
            link->open = false;
            model.guestLeaving = true;
            link->peer->socket->disconnectFromHost();
            waitUntil([link] { return !link->far || link->far->state() == QAbstractSocket::UnconnectedState; });
            return;
        }
        // A stray leaves at once; the caption counts what the host holds,
        // the newcomers it has taken and not yet answered too.
        int counted = (model.guestLeaving ? 1 : 0) + int(model.newcomers.size());
        for (const auto &each : model.links)
            counted += each->open && each->accepted;
        link->open = false;
        const int before = host->departures();
        link->peer->socket->disconnectFromHost();
        waitUntil([before] { return host->departures() > before; });
        CHECK(host->departures() == before + 1);
        CHECK(host->countedAtLastDeparture() == counted);
        CHECK(host->windowTitle() == QString::number(counted));
        return;
    }
    if (item.isEmpty())
        return;
    // To the guest, or once it has left to the newest newcomer; the host
    // reads it and keeps it, in its connection, for after the cleared board.
    TLink *to = guestLink.open ? &guestLink : model.newcomers.empty() ? nullptr : model.newcomers.back();
    if (!to)
        return;
    QTcpSocket *far = to == &guestLink ? guestLink.far.data() : nullptr;
    if (!far) // a newcomer: the host takes it in the pause, and answers it at the clearing
        waitUntil([&] { return (far = hostsEndOf(*to->peer)) != nullptr; });
    const auto *connection = qobject_cast<const TConnection *>(far->parent());
    CHECK(connection);
    const std::size_t queued = to->inbox.size();
    to->partial += item;
    while (std::optional<TMessage> message = TakeMessage(to->partial))
        to->inbox.push_back(std::move(*message));
    model.queued.push_back({0, to, to->inbox.size() - queued});
    const int before = connection->reads();
    to->peer->send(item);
    waitUntil([&] {
        int waiting = 0;
        const auto fd = int(far->socketDescriptor());
        if (fd >= 0)
            ioctl(fd, FIONREAD, &waiting);
        return connection->reads() > before && waiting == 0 && far->bytesAvailable() == 0;
    });
}

// The board is cleared: a guest that left goes first, holding nothing;
// every newcomer is answered; then the rest in its turn.
void afterTheCheck(TLink &guestLink)
{
    if (model.guestLeaving) {
        guestLink.inbox.clear(); // what it sent and the host had not acted on
        guestLink.partial.clear();
        model.queued.erase(std::remove_if(model.queued.begin(), model.queued.end(),
                                          [&](const TModel::TQueued &queued) { return queued.link == &guestLink; }),
                           model.queued.end());
        int counted = 1 + int(model.newcomers.size()); // the newcomers are taken already
        for (const auto &each : model.links)
            counted += each->open && each->accepted;
        const QString farewell = model.name + QStringLiteral(" Вышел");
        model.board = EmptyBoard;
        model.hod = false;
        model.name.clear();
        model.o = 0;
        model.guestLink = nullptr;
        model.guestLeaving = false;
        CHECK(host->countedAtLastDeparture() == counted);
        CHECK(host->windowTitle() == QString::number(counted));
        // What the walk below acted on (a newcomer's greeting) follows the
        // farewell in the log.
        if (std::all_of(farewell.begin(), farewell.end(), [](QChar c) { return c.isPrint(); })) {
            QTextBlock block = host->Chat->document()->lastBlock();
            for (int back = 0; block.isValid() && block.text() != farewell && back < 2 * MaxItems; ++back)
                block = block.previous();
            CHECK(block.isValid() && block.text() == farewell);
        }
    }
    // A newcomer is greeted whenever the host has no guest as it is answered.
    for (TLink *link : std::exchange(model.newcomers, {})) {
        link->accepted = true;
        if (!model.guestLink) {
            model.guestLink = link;
            link->expected = HostGreeting;
        } else {
            link->expected = "99";
        }
        waitUntil([link] { return link->peer->received.size() >= link->expected.size(); });
        QTcpSocket *far = hostsEndOf(*link->peer);
        CHECK(far);
        watch(*link, far);
    }
    // One walk: a box that an item opens is open for the items after it,
    // until a game that one of them finishes lets it close in its pause.
    bool boxUp = false;
    for (const TModel::TQueued &queued : std::exchange(model.queued, {})) {
        if (queued.cell != 0) {
            if (boxUp)
                continue; // the report opened on the way refuses it
            const int outcomes = model.outcomes;
            modelClick(queued.cell);
            if (model.outcomes != outcomes)
                boxUp = model.boxOpen;
        } else {
            act(*queued.link, false, queued.messages, &boxUp); // a refused newcomer's are dropped
        }
    }
}

void read(const QByteArray &bytes, const QList<QByteArray> &underBox, const QList<QByteArray> &underCheck = {})
{
    TLink *link = newestOpen();
    bool opened = false;
    bool judged = false;
    QList<QByteArray> after; // "~" items the pause did not last for
    if (link && !bytes.isEmpty()) {
        link->partial += bytes;
        const std::size_t queued = link->inbox.size();
        while (std::optional<TMessage> message = TakeMessage(link->partial))
            link->inbox.push_back(std::move(*message));
        // The window acts when a read completes a message, on all it holds;
        // a box it opens does not stop it.
        if (link->inbox.size() != queued) {
            model.stopAtOutcome = onHost && !underCheck.isEmpty() && host == pausingHost;
            model.outcome = false;
            opened = act(*link);
            judged = model.stopAtOutcome && model.outcome;
            model.stopAtOutcome = false;
            // What of the read is left behind the game it finished: a
            // backlog, which clicks in the pause go before.
            model.queued.clear();
            if (judged && (!link->inbox.empty() || !link->partial.isEmpty()))
                model.queued.push_back({0, link, link->inbox.size(), true});
        }

        bool ranUnderBox = false;
        if (opened && !underBox.isEmpty()) {
            windows->whileBoxOpen = [&] {
                ranUnderBox = true;
                if (!onHost || !host->boardShown())
                    check(); // as the read left the window
                model.boxOpen = true;
                for (const QByteArray &item : underBox)
                    perform(item, true);
                model.boxOpen = false;
            };
        }
        // The "~" items run when the game's result reaches the guest: the
        // host sends it as it shows the finished board. Those that the pause
        // does not last for follow its end.
        bool ranUnderCheck = false;
        QObject hook;
        if (judged) {
            TLink *guestLink = model.guestLink;
            const qsizetype resultAt = guestLink->expected.size();
            QObject::connect(guestLink->peer->socket, &QTcpSocket::readyRead, &hook, [&, guestLink, resultAt] {
                if (ranUnderCheck || guestLink->peer->received.size() < resultAt)
                    return;
                ranUnderCheck = true;
                for (const QByteArray &item : underCheck) {
                    if (!after.isEmpty() || closed || item.startsWith('*') || !host->boardShown())
                        after << item;
                    else
                        performUnderTheCheck(item, *guestLink);
                }
            });
        } else {
            after = underCheck;
        }
        sendOneRead(*link, bytes);
        if (opened && !underBox.isEmpty())
            CHECK(ranUnderBox);
        if (judged) {
            CHECK(ranUnderCheck);
            afterTheCheck(*link);
        }
        check();
    } else {
        after = underCheck;
    }
    if (!opened) {
        for (const QByteArray &item : underBox)
            perform(item, false);
    }
    for (const QByteArray &item : after)
        if (!closed)
            perform(item, false);
}

void click(int cell, bool throughAccessibility)
{
    modelClick(cell);
    QPushButton *button = window()->field(cell);
    if (throughAccessibility) {
        // The press action clicks from a timer, a moment later.
        bool clicked = false;
        QObject hook;
        QObject::connect(button, &QPushButton::clicked, &hook, [&] { clicked = true; });
        QAccessible::queryAccessibleInterface(button)->actionInterface()->doAction(
            QAccessibleActionInterface::pressAction());
        waitUntil([&] { return clicked; });
    } else {
        button->click();
    }
    if (onHost)
        waitUntil([] { return !host->boardShown(); }); // what waited for the cleared board is acted on
    check();
}

QTcpSocket *hostsEndOf(const RawPeer &peer)
{
    for (TConnection *connection : host->findChildren<TConnection *>(QString(), Qt::FindDirectChildrenOnly))
        if (connection->socket()->peerPort() == peer.socket->localPort()
            && connection->socket()->state() == QAbstractSocket::ConnectedState)
            return connection->socket();
    return nullptr;
}

void arrive(bool underBox)
{
    if (onHost) {
        if (openCount() >= MaxOpenConnections)
            return;
        auto link = std::make_unique<TLink>();
        link->owned = std::make_unique<RawPeer>();
        link->peer = link->owned.get();
        if (!model.guestLink) {
            model.guestLink = link.get();
            link->expected = HostGreeting;
        } else {
            link->expected = "99";
        }
        RawPeer &peer = *link->peer;
        peer.socket->connectToHost(QHostAddress::LocalHost, hostPort);
        CHECK(peer.socket->waitForConnected(WaitMs));
        peer.socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        waitUntil([&] { return peer.received.size() >= link->expected.size(); });
        QTcpSocket *far = hostsEndOf(peer);
        CHECK(far);
        watch(*link, far);
        model.links.push_back(std::move(link));
    } else {
        if (underBox) {
            guest->Bclient->click(); // behind the box it reaches nothing
            return;
        }
        if (newestOpen()) {
            guest->Bclient->click(); // the same address on a live connection: nothing
        } else {
            auto link = std::make_unique<TLink>();
            link->expected = GuestGreeting;
            model.hod = false;
            model.startScreen = false;
            const std::size_t joined = guestsHost->peers.size();
            guest->Bclient->click();
            waitUntil([&] {
                return guestsHost->peers.size() > joined
                       && guestsHost->peers.back()->received.size() >= GuestGreeting.size();
            });
            link->peer = guestsHost->peers.back().get();
            link->peer->socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            watch(*link, guest->CSocket);
            model.links.push_back(std::move(link));
        }
    }
    check();
}

void leave(TLink *link)
{
    if (!link)
        return;
    checkReceived(*link);
    if (onHost) {
        const int counted = openCount(); // the caption counts the one that leaves
        const bool wasGuest = link == model.guestLink;
        QString farewell;
        if (wasGuest) {
            act(*link, true); // what it sent before it left comes first
            farewell = model.name + QStringLiteral(" Вышел");
            model.board = EmptyBoard;
            model.hod = false;
            model.name.clear();
            model.o = 0;
            model.guestLink = nullptr;
        }
        link->open = false;
        const int before = host->departures();
        link->peer->socket->disconnectFromHost();
        waitUntil([before] { return host->departures() > before; });
        CHECK(host->departures() == before + 1);
        CHECK(host->countedAtLastDeparture() == counted);
        CHECK(host->windowTitle() == QString::number(counted));
        // The log's last line names the guest that left, under the name its
        // last greeting gave it; a name that breaks lines is left unchecked.
        if (wasGuest && std::all_of(farewell.begin(), farewell.end(), [](QChar c) { return c.isPrint(); }))
            CHECK(host->Chat->document()->lastBlock().text() == farewell);
    } else {
        act(*link);
        model.board = EmptyBoard;
        model.status = QStringLiteral("Сервер отключился");
        model.hod = false;
        model.startScreen = true;
        link->open = false;
        link->peer->socket->disconnectFromHost();
        waitUntil([] { return guest->CSocket->state() == QAbstractSocket::UnconnectedState; });
    }
    check();
}

void perform(const QByteArray &item, bool underBox)
{
    if (item.startsWith('#') || item.startsWith('*')) {
        for (const char c : item) {
            if (c < '1' || c > '9')
                continue;
            if (underBox) { // behind the box a click reaches nothing
                if (item.startsWith('#'))
                    window()->field(c - '0')->click();
                continue;
            }
            click(c - '0', item.startsWith('*'));
        }
        if (underBox)
            check();
    } else if (item == "!x") {
        if (!underBox)
            closeWindow();
    } else if (item == "!+") {
        arrive(underBox);
    } else if (item == "!-") {
        leave(newestOpen());
    } else if (item == "!<") {
        leave(oldestOpen());
    } else if (item.startsWith('!')) {
        return;
    } else {
        read(item, {});
    }
}

// ---- Set-up and the start of every input --------------------------------------

// The offscreen platform says so of every box; it would bury what matters
// in the fuzzer's log.
QtMessageHandler qtsHandler = nullptr;

void quietBoxes(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (text == u"This plugin does not support propagateSizeHints()")
        return;
    qtsHandler(type, context, text);
}

void setUp()
{
    static int argc = 1;
    static char name[] = "fuzz_window";
    static char *argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qtsHandler = qInstallMessageHandler(quietBoxes);
    new QApplication(argc, argv);

    windows = new TestWindows(0); // every box is closed as soon as it has opened
    windows->setRandom([](int n) { return drawsDrawn++ % n; });

    for (TForm1 **made : {&quickHost, &pausingHost}) {
        windows->settings.port = freePort();
        windows->settings.resultPauseMs = made == &pausingHost ? PauseMs : 0;
        *made = windows->window().release();
        (*made)->login->setText(QStringLiteral("Хозяин"));
        (*made)->Bserver->click();
        CHECK((*made)->SSocket->isListening());
    }
    windows->settings.resultPauseMs = 0;
    host = quickHost;
    hostPort = host->SSocket->serverPort();

    // The guest window joins a stand-in host on a port of its own.
    windows->settings.port = freePort();
    guest = windows->window().release();
    guest->login->setText(QStringLiteral("Гость"));
    guestsHost = new RawHost;
    CHECK(guestsHost->listen());

    // Every face the windows draw with is opened once, here, before any input
    // runs (see LLVMFuzzerInitialize).
    for (TForm1 *form : {quickHost, pausingHost, guest})
        form->grab();
}

void letGoOfLeftConnections()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The connections the host accepted and still holds; its own client link
// to a host, unused here, is one of the window's connections too.
int hostsConnections()
{
    const QList<TConnection *> connections = host->findChildren<TConnection *>(QString(), Qt::FindDirectChildrenOnly);
    return int(std::count_if(connections.begin(), connections.end(),
                             [](const TConnection *connection) { return connection->socket() != host->CSocket; }));
}

// Ends every connection of the last input and starts the game afresh.
void reset(bool toHost, bool pausing)
{
    windows->whileBoxOpen = {};
    closed = false;
    waitUntil([] { return !pausingHost->boardShown() && windows->boxesOpen() == 0; });
    for (const auto &link : model.links)
        if (link->open)
            link->peer->socket->disconnectFromHost();
    if (onHost) {
        waitUntil([] {
            letGoOfLeftConnections();
            return hostsConnections() == 0;
        });
    } else {
        waitUntil([] { return guest->CSocket->state() == QAbstractSocket::UnconnectedState; });
    }
    model.links.clear();
    guestsHost->peers.clear();

    onHost = toHost;
    host = pausing ? pausingHost : quickHost;
    hostPort = host->SSocket->serverPort();
    TForm1 *form = window();
    form->ClearFields();
    form->NP1->setText(QStringLiteral("0"));
    form->NP2->setText(QStringLiteral("0"));
    if (form->Chat) // built with the game screen
        form->Chat->clear();
    form->error->clear();
    form->setWindowTitle(QString());
    windows->reports.clear();
    windows->mostBoxesOpen = 0;
    drawsDrawn = 0;

    model = TModel();
    if (onHost) {
        arrive(false); // greeted
        read(GuestGreeting, {});
        CHECK(model.hod && model.name == QStringLiteral("Гость"));
    } else {
        model.startScreen = true; // where the end of the last connection left it
        arrive(false);              // joined
        CHECK(!model.startScreen && !model.hod);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The windows and what Qt opens for them live as long as the program.
    // Qt 6.8 keeps its font cache where LeakSanitizer does not look (thread
    // data), so any input that adds a font to it would show the whole cache
    // as a leak: what is made here, and what hangs from it later, is left
    // out of leak checks. A leak of any input's own still shows.
#ifdef ORVANTO_LEAKS_CHECKED
    __lsan::ScopedDisabler lasting;
#endif
    setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    reset(data[0] % 2 == 0, (data[0] & 2) != 0);

    const QList<QByteArray> items =
        QByteArray(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1)).split('|').mid(0, MaxItems);
    for (qsizetype i = 0; i < items.size(); ++i) {
        const QByteArray &item = items[i];
        if (closed)
            break; // the program has ended
        if (item.startsWith('>') || item.startsWith('~')) { // no read before it
            perform(item.mid(1), false);
            continue;
        }
        if (item.startsWith('#') || item.startsWith('*') || item.startsWith('!')) {
            perform(item, false);
            continue;
        }
        QList<QByteArray> underBox;
        while (i + 1 < items.size() && items[i + 1].startsWith('>'))
            underBox << items[++i].mid(1);
        QList<QByteArray> underCheck;
        while (i + 1 < items.size() && items[i + 1].startsWith('~'))
            underCheck << items[++i].mid(1);
        if (!underBox.isEmpty() || !onHost) { // they simply follow the read
            read(item, underBox);
            for (const QByteArray &later : underCheck)
                perform(later, false);
        } else {
            read(item, {}, underCheck);
        }
    }

    // Nothing more arrives, and the connections that left were let go.
    letGoOfLeftConnections();
    CHECK(windows->boxesOpen() == 0);
    for (const auto &link : model.links)
        if (link->open)
            CHECK(link->peer->received == link->expected);
    if (onHost)
        CHECK(hostsConnections() == openCount());
    return 0;
}
