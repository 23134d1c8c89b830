// Fuzz target: what a peer sends, acted on by a host window or a guest
// window as their read loops do it (see readMessages in net/host.cpp), mixed
// with clicks of the window's own player.
//
// Input: the first byte picks the window, even for the host and odd for the
// guest (so "h..." and "g..." in the corpus); the rest is what the peer
// sent, each "|" ending one read. A read that starts with "#" is no read but
// clicks on the cells whose digits follow ("#159"). The host has a real
// guest connection, so that its moves and results go out; the harness reads
// them at the other end.
//
// Each input starts where a network game starts: the host just greeted (its
// turn), the guest just joined (the host's turn), an empty board, no scores.
// After every message and click the board, both scores and the turn are what
// the rules make of the message or click, a conversion failure was thrown
// exactly where a code or the number it carries is not an integer, and no
// error report was shown. After every input the guest connection has
// received exactly the host's moves and results, in order.

#include "board/rules.h"
#include "check.h"
#include "net/protocol.h"
#include "ui/Main.h"
#include "common/conventions.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdint>
#include <optional>

namespace {

TForm1 *host = nullptr;
TForm1 *guest = nullptr;
QTcpSocket *hostsGuest = nullptr; // the other end of the host's guest connection
int reports = 0;
int draws = 0; // draws so far in this input: their digits alternate 0, 1, 0...

quint16 freePort()
{
    QTcpServer probe;
    CHECK(probe.listen(QHostAddress::LocalHost, 0));
    return probe.serverPort();
}

void setUp()
{
    static int argc = 1;
    static char name[] = "fuzz_window";
    static char *argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QApplication(argc, argv);

    TForm1::ResultPause = 0;
    TForm1::ErrorReportHook = [](const QString &) { ++reports; };
    TForm1::Port = freePort();
    SetRandomSource([](int n) { return draws % n; });

    host = new TForm1;
    host->login->setText(QStringLiteral("Хозяин"));
    host->BserverClick(host->Bserver);
    CHECK(host->SSocket->isListening());
    hostsGuest = new QTcpSocket;
    hostsGuest->connectToHost(QHostAddress::LocalHost, TForm1::Port);
    const QDeadlineTimer deadline(10000);
    while (hostsGuest->bytesAvailable() < 8 && !deadline.hasExpired()) // 00Хозяин
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    CHECK(hostsGuest->readAll() == QByteArray("00\xD5\xEE\xE7\xFF\xE8\xED"));

    guest = new TForm1;
    guest->login->setText(QStringLiteral("Гость"));
}

// The start of a game: a greeting gives the host the turn, and a game the
// host won leaves the guest waiting as a fresh join does.
void reset(TForm1 *window)
{
    if (window == host)
        host->HostReceived({QStringLiteral("00"), QStringLiteral("Гость")});
    else
        guest->GuestReceived({QStringLiteral("30"), QString()});
    window->ClearFields();
    window->NP1->setText(QStringLiteral("0"));
    window->NP2->setText(QStringLiteral("0"));
    window->Chat->clear();
    window->error->clear();
    draws = 0;
}

struct TState
{
    TBoard board;
    int x; // NP1: the host's wins
    int o; // NP2: the guest's wins
    bool hod;
};

int score(const QLabel *label)
{
    static const QRegularExpression count(QStringLiteral("^(0|[1-9][0-9]*)$"));
    CHECK(count.match(label->text()).hasMatch());
    return label->text().toInt();
}

TState observe(const TForm1 *window)
{
    return {window->board(), score(window->NP1), score(window->NP2), window->hod()};
}

void expect(const TForm1 *window, const TState &want)
{
    const TState seen = observe(window);
    CHECK(seen.board == want.board); // a caption other than "", "X" or "O" reads as '?'
    CHECK(seen.x == want.x);
    CHECK(seen.o == want.o);
    CHECK(seen.hod == want.hod);
    CHECK(reports == 0);
}

// The host's result check on the board after a mark: the score, the turn,
// the message to the guest and a cleared board when the game is over.
void judge(TState &state, QByteArray &toGuest)
{
    switch (Judge(state.board)) {
    case TOutcome::None:
        return;
    case TOutcome::XWins:
        ++state.x;
        state.hod = true;
        toGuest += "30";
        break;
    case TOutcome::OWins:
        ++state.o;
        state.hod = false;
        toGuest += "40";
        break;
    case TOutcome::Draw: {
        const int guestOpens = draws++ % 2;
        state.hod = guestOpens == 0;
        toGuest += "50" + QByteArray::number(guestOpens);
        break;
    }
    }
    state.board = BoardFromString(".........");
}

void deliver(TForm1 *window, const TMessage &message, QByteArray &toGuest)
{
    const bool onHost = window == host;
    TState want = observe(window);

    const std::optional<qint32> code = TryStrToInt(message.code);
    const std::optional<qint32> number = TryStrToInt(message.payload);
    std::optional<QString> unconvertible;
    if (!code)
        unconvertible = message.code;
    else if ((*code == mcMove || (!onHost && *code == mcDraw)) && !number)
        unconvertible = message.payload;

    std::optional<QString> failure;
    try {
        if (onHost)
            window->HostReceived(message);
        else
            window->GuestReceived(message);
    } catch (const EOrvantoError &error) {
        failure = error.message();
    }
    if (unconvertible)
        CHECK(failure == QStringLiteral("'%1' is not a valid integer value").arg(*unconvertible));
    else
        CHECK(!failure);

    const auto empty = BoardFromString(".........");
    if (code == mcMove && number && *number >= 1 && *number <= 9) {
        // The peer's mark goes in even over one of ours: the handlers do not
        // check the cell, as a click does.
        want.board[std::size_t(*number - 1)] = onHost ? 'O' : 'X';
        want.hod = true;
        if (onHost)
            judge(want, toGuest);
    } else if (onHost) {
        if (code == mcGreeting)
            want.hod = true; // the rest change nothing that is checked here
    } else if (code == mcHostWon) {
        want = {empty, want.x + 1, want.o, false};
    } else if (code == mcGuestWon) {
        want = {empty, want.x, want.o + 1, true};
    } else if (code == mcDraw) {
        want.board = empty; // cleared before the digit is read
        if (number)
            want.hod = *number != 0;
    }
    expect(window, want);
}

void click(TForm1 *window, int cell, QByteArray &toGuest)
{
    const bool onHost = window == host;
    TState want = observe(window);
    window->field(cell)->click();
    char &mark = want.board[std::size_t(cell - 1)];
    if (want.hod && mark == EmptyCell) { // a marked cell or the peer's turn: nothing
        mark = onHost ? 'X' : 'O';
        want.hod = false;
        if (onHost) {
            toGuest += "20" + QByteArray::number(cell);
            judge(want, toGuest);
        }
    }
    expect(window, want);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (!host)
        setUp();
    if (size == 0)
        return 0;
    TForm1 *window = data[0] % 2 == 0 ? host : guest;
    reset(window);

    const QByteArray sent(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    QByteArray pending;
    QByteArray toGuest;
    for (const QByteArray &read : sent.split('|')) {
        if (read.startsWith('#')) {
            for (const char c : read)
                if (c >= '1' && c <= '9')
                    click(window, c - '0', toGuest);
            continue;
        }
        pending += read;
        while (const std::optional<TMessage> message = TakeMessage(pending))
            deliver(window, *message, toGuest);
    }

    QByteArray received;
    const QDeadlineTimer deadline(5000);
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        received += hostsGuest->readAll();
    } while (received.size() < toGuest.size() && !deadline.hasExpired());
    QCoreApplication::processEvents(); // and nothing more
    received += hostsGuest->readAll();
    CHECK(received == toGuest);
    return 0;
}
