// Fuzz target: what a peer sends, acted on by a host window or a guest
// window as their read loops do it (see readMessages in net/host.cpp).
//
// Input: the first byte picks the window, even for the host and odd for the
// guest (so "h..." and "g..." in the corpus); the rest is what the peer
// sent, each "|" ending one read. The host has a real guest connection, so
// that its results go out; the harness reads them at the other end.
//
// After every message: each cell shows "", "X" or "O"; the scores are
// decimal counts that rose by one exactly where the message ended a game; a
// board changed only as the message says; a conversion failure was thrown
// exactly where the code or the number it carries is not an integer; no
// error report was shown. After every input the host's guest has received
// one "40" for each game the messages won, and nothing else.

#include "board/rules.h"
#include "check.h"
#include "net/protocol.h"
#include "ui/Main.h"
#include "ui/conventions.h"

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

void reset(TForm1 *window)
{
    window->ClearFields();
    window->NP1->setText(QStringLiteral("0"));
    window->NP2->setText(QStringLiteral("0"));
    window->Chat->clear();
    window->player2->setText(window == host ? QString() : window->login->text());
    window->player1->setText(window == host ? window->login->text() : QString());
    window->error->clear();
}

int score(const QLabel *label)
{
    static const QRegularExpression count(QStringLiteral("^(0|[1-9][0-9]*)$"));
    CHECK(count.match(label->text()).hasMatch());
    return label->text().toInt();
}

TBoard emptyBoard()
{
    return BoardFromString(".........");
}

// Acts on one message and checks what it did; returns the games it won.
int deliver(TForm1 *window, const TMessage &message)
{
    const bool onHost = window == host;
    const TBoard before = window->board();
    const int x = score(window->NP1);
    const int o = score(window->NP2);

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

    // The board the message should leave, and the scores.
    const bool move = code == mcMove && number && *number >= 1 && *number <= 9;
    TBoard after = before;
    if (move)
        after[std::size_t(*number - 1)] = onHost ? 'O' : 'X';
    int wins = 0;
    int newX = x;
    int newO = o;
    if (onHost) {
        if (Judge(after) == TOutcome::OWins) { // the host itself never moves here
            wins = 1;
            ++newO;
            after = emptyBoard();
        }
    } else if (code == mcHostWon) {
        ++newX;
        after = emptyBoard();
    } else if (code == mcGuestWon) {
        ++newO;
        after = emptyBoard();
    } else if (code == mcDraw) {
        after = emptyBoard();
    }
    CHECK(window->board() == after); // a caption other than "", "X" or "O" reads as '?'
    CHECK(score(window->NP1) == newX);
    CHECK(score(window->NP2) == newO);
    CHECK(reports == 0);
    return wins;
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
    int wins = 0;
    for (const QByteArray &read : sent.split('|')) {
        pending += read;
        while (const std::optional<TMessage> message = TakeMessage(pending))
            wins += deliver(window, *message);
    }

    // Every game the guest's moves won was told to it once, in order.
    const QByteArray told = QByteArray("40").repeated(wins);
    QByteArray received;
    const QDeadlineTimer deadline(5000);
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        received += hostsGuest->readAll();
    } while (received.size() < told.size() && !deadline.hasExpired());
    CHECK(received == told);
    return 0;
}
