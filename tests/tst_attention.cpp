// The window asks for the player's attention when something happens in the
// game while the player works in another window: for each such event, never
// for the rest, and never while the game's window is the active one.
//
// Offscreen there is no window manager to show a hint, so the tests count
// the window's asks where it makes them, right before it asks the desktop.

#include "fixture.h"
#include "ui/attention.h"

#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>

namespace {

enum class TRole { Host, Guest };

// What happens to the window after the preparations.
enum class TAction {
    PeerWrites,      // the other side sends the row's writes, one read each
    PeerCloses,      // the other side ends the connection
    ConnectionFails, // the connection to the host fails while open
    OwnWinningClick, // the host's player completes a line of X
};

const QByteArray HostGreeting("00\xD5\xEE\xE7\xFF\xE8\xED"); // 00Хозяин
const QByteArray GuestGreeting("00\xC2\xE0\xF1\xFF");        // 00Вася

// Chat that follows each row's writes: once it is in the log, everything
// sent before it has been handled. It asks as well.
const QByteArray Marker("10~");

} // namespace

Q_DECLARE_METATYPE(TRole)
Q_DECLARE_METATYPE(TAction)

class TestAttention : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void asksForTheEventsOfTheGame_data();
    void asksForTheEventsOfTheGame();
    void comingBackClearsTheHintAndTheNextEventAsksAgain();
    void aJoinThatFailsDoesNotAsk();

private:
    RawPeer *hostAGame();
    RawPeer *joinAHost();
    bool lookAt(QWidget *window);

    std::unique_ptr<TForm1> form;
    std::unique_ptr<QWidget> elsewhere; // the window the player works in meanwhile
    std::unique_ptr<RawHost> server;
    std::unique_ptr<RawPeer> guest;
    std::unique_ptr<TestWindows> windows;
};

void TestAttention::init()
{
    windows = std::make_unique<TestWindows>();
    form = windows->window();
    form->show();
    elsewhere = std::make_unique<QWidget>();
    elsewhere->setWindowTitle(QStringLiteral("elsewhere"));
    elsewhere->setGeometry(300, 300, 100, 100);
    elsewhere->show();
}

void TestAttention::cleanup()
{
    guest.reset();
    server.reset();
    form.reset();
    elsewhere.reset();
    windows.reset();
}

// Creates a game and lets a raw guest connect, not yet greeted.
RawPeer *TestAttention::hostAGame()
{
    form->login->setText(QStringLiteral("Хозяин"));
    QTest::mouseClick(form->Bserver, Qt::LeftButton);
    guest = std::make_unique<RawPeer>();
    if (!guest->connectToGame() || !QTest::qWaitFor([&] { return guest->received == HostGreeting; }, 5000))
        return nullptr;
    guest->received.clear();
    return guest.get();
}

// Joins a raw host, which has not greeted yet.
RawPeer *TestAttention::joinAHost()
{
    server = std::make_unique<RawHost>();
    if (!server->listen())
        return nullptr;
    form->login->setText(QStringLiteral("Петя"));
    QTest::mouseClick(form->Bclient, Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return server->peer(0) && server->peer(0)->received == "00\xCF\xE5\xF2\xFF"; }, 5000))
        return nullptr;
    return server->peer(0);
}

// Makes window the one the player works in.
bool TestAttention::lookAt(QWidget *window)
{
    window->activateWindow();
    return QTest::qWaitForWindowActive(window) && form->isActiveWindow() == (window == form.get());
}

void TestAttention::asksForTheEventsOfTheGame_data()
{
    QTest::addColumn<TRole>("role");
    QTest::addColumn<QList<QByteArray>>("greetings"); // before the event, not counted
    QTest::addColumn<QByteArray>("before");           // the board the event finds; empty: as it is
    QTest::addColumn<TAction>("action");
    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::addColumn<bool>("active");
    QTest::addColumn<int>("asks");

    const QList<QByteArray> greeted{GuestGreeting};
    const QList<QByteArray> welcomed{HostGreeting};
    const auto event = [](const char *name, TRole role, const QList<QByteArray> &greetings, const QByteArray &before,
                          TAction action, const QList<QByteArray> &writes, int asks) {
        QTest::addRow("%s, player elsewhere", name) << role << greetings << before << action << writes << false << asks;
        QTest::addRow("%s, window active", name) << role << greetings << before << action << writes << true << 0;
    };
    const auto host = TRole::Host;
    const auto guest = TRole::Guest;
    const auto writes = TAction::PeerWrites;

    event("host: the guest greets", host, {}, {}, writes, {GuestGreeting}, 1);
    event("host: the guest moves", host, greeted, {}, writes, {"205"}, 1);
    event("host: the guest chats", host, greeted, {}, writes, {"10hi"}, 1);
    // The move gives the turn, and the result check finds the game over.
    event("host: the guest's move wins", host, greeted, "XX.OO.X..", writes, {"206"}, 2);
    event("host: the guest's move draws", host, greeted, "XOXXO.OXX", writes, {"206"}, 2);
    event("host: the guest leaves", host, greeted, {}, TAction::PeerCloses, {}, 1);
    event("host: a move to no cell", host, greeted, {}, writes, {"200"}, 0);
    event("host: codes it does not take", host, greeted, {}, writes, {"30", "99", "07"}, 0);

    event("guest: the host greets", guest, {}, {}, writes, {HostGreeting}, 0);
    event("guest: the host moves", guest, welcomed, {}, writes, {"207"}, 1);
    event("guest: the host chats", guest, welcomed, {}, writes, {"10hi"}, 1);
    event("guest: the host won", guest, welcomed, "XXXOO....", writes, {"30"}, 1);
    event("guest: the guest won", guest, welcomed, "OOOXX.X..", writes, {"40"}, 1);
    event("guest: a draw, the host opens", guest, welcomed, "XOXXOOOXX", writes, {"500"}, 1);
    event("guest: a draw, the guest opens", guest, welcomed, "XOXXOOOXX", writes, {"501"}, 1);
    event("guest: the host is busy", guest, {}, {}, writes, {"99"}, 1);
    event("guest: the host goes away", guest, welcomed, {}, TAction::PeerCloses, {}, 1);
    event("guest: the connection fails", guest, welcomed, {}, TAction::ConnectionFails, {}, 1);
    event("guest: a code it does not take", guest, welcomed, {}, writes, {"07"}, 0);

    // A click makes its window the active one, so the host's own winning
    // move never asks.
    QTest::newRow("host: its own winning click, window active")
        << host << greeted << QByteArray("XX.OO....") << TAction::OwnWinningClick << QList<QByteArray>{} << true << 0;
}

void TestAttention::asksForTheEventsOfTheGame()
{
    QFETCH(TRole, role);
    QFETCH(QList<QByteArray>, greetings);
    QFETCH(QByteArray, before);
    QFETCH(TAction, action);
    QFETCH(QList<QByteArray>, writes);
    QFETCH(bool, active);
    QFETCH(int, asks);

    RawPeer *peer = role == TRole::Host ? hostAGame() : joinAHost();
    QVERIFY(peer);
    for (const QByteArray &greeting : greetings) {
        peer->send(greeting);
        QTRY_VERIFY(!(role == TRole::Host ? form->player2 : form->player1)->text().isEmpty());
    }
    if (!before.isEmpty())
        setBoardOf(*form, before.constData());
    QVERIFY(lookAt(active ? static_cast<QWidget *>(form.get()) : elsewhere.get()));
    QSignalSpy asked(TAttention::of(form.get()), &TAttention::asked);

    switch (action) {
    case TAction::PeerWrites:
        for (const QByteArray &bytes : writes + QList<QByteArray>{Marker})
            QVERIFY(sendAlone(*peer, bytes, *form)); // a read of its own
        QTRY_VERIFY(form->Chat->toPlainText().contains(QStringLiteral("->~")));
        asks += active ? 0 : 1;
        break;
    case TAction::PeerCloses:
        peer->socket->disconnectFromHost();
        if (role == TRole::Host)
            QTRY_VERIFY(logOf(*form).last().endsWith(QStringLiteral(" Вышел")));
        else
            QTRY_COMPARE(form->error->text(), QStringLiteral("Сервер отключился"));
        break;
    case TAction::ConnectionFails:
        // Qt reports a network failure on a live connection as NetworkError.
        emit form->CSocket->errorOccurred(QAbstractSocket::NetworkError);
        QVERIFY(!form->Panel1->isHidden());
        break;
    case TAction::OwnWinningClick:
        QTest::mouseClick(form->B3, Qt::LeftButton);
        QTRY_COMPARE(peer->received, QByteArray("20330"));
        QCOMPARE(boardOf(*form), QStringLiteral("........."));
        break;
    }
    QCOMPARE(asked.count(), asks);
    QCOMPARE(form->isActiveWindow(), active);
    QCOMPARE(windows->reports, QStringList());
}

void TestAttention::comingBackClearsTheHintAndTheNextEventAsksAgain()
{
    RawPeer *peer = hostAGame();
    QVERIFY(peer);
    TAttention *attention = TAttention::of(form.get());
    QSignalSpy asked(attention, &TAttention::asked);
    QVERIFY(lookAt(elsewhere.get()));

    peer->send(GuestGreeting);
    QTRY_COMPARE(asked.count(), 1);
    QVERIFY(attention->pending());
    QVERIFY(lookAt(form.get()));
    QVERIFY(!attention->pending());

    QVERIFY(lookAt(elsewhere.get()));
    peer->send("205");
    QTRY_COMPARE(asked.count(), 2);
    QVERIFY(attention->pending());
    QCOMPARE(TAttention::of(form.get()), attention); // one for the window, whoever asks
}

void TestAttention::aJoinThatFailsDoesNotAsk()
{
    // The player has just clicked "join": the answer is no news to them.
    QVERIFY(lookAt(elsewhere.get()));
    QSignalSpy asked(TAttention::of(form.get()), &TAttention::asked);
    form->login->setText(QStringLiteral("Петя"));
    QTest::mouseClick(form->Bclient, Qt::LeftButton);
    QTRY_COMPARE(form->error->text(), QStringLiteral("Сервер не найден!"));
    QCOMPARE(asked.count(), 0);
    QVERIFY(!TAttention::of(form.get())->pending());
}

QTEST_MAIN(TestAttention)
#include "tst_attention.moc"
