// What the window tests share: one set-up for their windows, raw peers that
// speak exact bytes, and readers of a window's board and log.
//
// The error report is the real modal box. The fixture records each box's
// text and leaves it open for a while before it presses OK, as a player
// would: peers keep sending, leave and arrive meanwhile, exactly as they do
// in front of a real player.
#pragma once

#include "common/conventions.h"
#include "net/keepalive.h"
#include "ui/Main.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

// A port that nothing on this machine listens on right now.
inline quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::AnyIPv4, 0);
    return probe.serverPort();
}

class TestWindows : public QObject
{
public:
    // boxOpenMs: how long each error box stays open.
    explicit TestWindows(int boxOpenMs = 30) : boxOpenMs(boxOpenMs)
    {
        settings.port = freePort();
        settings.resultPauseMs = 0;
        // Every failure has its box, however soon after the last one's OK:
        // tests of the report count one box for each bad message.
        settings.peerReportRestMs = 0;
        // A host on a home LAN, wherever the tests run: what a waiting host
        // shows and says must not depend on this machine's networks.
        settings.interfaces = [] {
            return QList<TInterfaceInfo>{{QStringLiteral("enp3s0"), QNetworkInterface::Ethernet,
                                          QNetworkInterface::IsUp | QNetworkInterface::IsRunning
                                              | QNetworkInterface::CanBroadcast,
                                          {QHostAddress(QStringLiteral("192.168.1.5"))}}};
        };
        // No mDNS service: the windows of a test never announce on the
        // machine's network.
        settings.discoveryBus = QStringLiteral("unix:path=/nonexistent/orvanto-test-bus");
        live() = this;
        qApp->installEventFilter(this);
    }

    ~TestWindows() override
    {
        qApp->removeEventFilter(this);
        SetRandomSource({});
        live() = nullptr;
    }

    // The port of the windows of the running test.
    static quint16 port() { return live()->settings.port; }

    std::unique_ptr<TForm1> window() const { return std::make_unique<TForm1>(settings); }

    // Until the fixture ends.
    void setRandom(RandomSource source) { SetRandomSource(std::move(source)); }

    int boxesOpen() const { return int(open.size()); }

    TFormSettings settings;
    QStringList reports; // the text of every box, in the order shown
    int mostBoxesOpen = 0;
    int boxOpenMs;
    // Runs once, while the next box is open, which closes when it
    // returns: what a test does while a player looks at the box.
    std::function<void()> whileBoxOpen;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *box = qobject_cast<QMessageBox *>(watched);
        if (!box)
            return false;
        if (event->type() == QEvent::Show) {
            reports << box->text();
            open.append(box);
            mostBoxesOpen = std::max(mostBoxesOpen, boxesOpen());
            const auto pressOk = [box] { box->button(QMessageBox::Ok)->click(); };
            if (whileBoxOpen) {
                QTimer::singleShot(0, box, [pressOk, then = std::exchange(whileBoxOpen, {})] {
                    then();
                    pressOk();
                });
            } else {
                QTimer::singleShot(boxOpenMs, box, pressOk);
            }
        } else if (event->type() == QEvent::Hide) {
            open.removeAll(box);
        }
        return false;
    }

private:
    static TestWindows *&live()
    {
        static TestWindows *fixture = nullptr;
        return fixture;
    }

    QList<QPointer<QMessageBox>> open;
};

// A raw connection that records every byte it receives.
class RawPeer : public QObject
{
public:
    explicit RawPeer(QTcpSocket *socket = new QTcpSocket) : socket(socket)
    {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this] { received += this->socket->readAll(); });
    }

    bool connectToGame()
    {
        socket->connectToHost(QHostAddress::LocalHost, TestWindows::port());
        return socket->waitForConnected(5000);
    }

    void send(const QByteArray &bytes)
    {
        socket->write(bytes);
        socket->flush();
    }

    // Everything sent has left this end: Qt's buffer is empty and the
    // other end's system has acknowledged every byte, so that it waits
    // there to be read, or has been.
    bool sentOut() const { return socket->socketDescriptor() >= 0 && !SendOutstanding(*socket); }

    // Ends the connection with a reset instead of an orderly close.
    void reset()
    {
        const linger drop{1, 0};
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
        socket->abort();
    }

    QTcpSocket *socket;
    QByteArray received;
};

// A bare listener on the game's port, standing in for a host.
class RawHost : public QObject
{
public:
    bool listen() { return server.listen(QHostAddress::AnyIPv4, TestWindows::port()); }

    RawPeer *peer(std::size_t i) { return i < peers.size() ? peers[i].get() : nullptr; }

    RawHost()
    {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection())
                peers.push_back(std::make_unique<RawPeer>(socket));
        });
    }

    QTcpServer server;
    std::vector<std::unique_ptr<RawPeer>> peers;
};

// How many reads a window has taken from its connections so far.
inline int readsOf(const TForm1 &window)
{
    int reads = 0;
    for (const TConnection *connection : window.findChildren<TConnection *>())
        reads += connection->reads();
    return reads;
}

// The connections a host has accepted, those that left and are not yet let
// go included (the window's own link to a host is not one of them).
inline QList<TConnection *> acceptedBy(const TForm1 &window)
{
    QList<TConnection *> accepted = window.findChildren<TConnection *>();
    accepted.removeIf([&](const TConnection *c) { return c->socket() == window.CSocket; });
    return accepted;
}

inline int connectionsOf(const TForm1 &window)
{
    return int(acceptedBy(window).size());
}

// Waits, without running any event, until what a peer sent (bytes, or its
// close) has reached the host's one accepted connection: the window has it
// to read, and has not read it yet.
inline bool deliveredTo(const TForm1 &window, int timeoutMs = 5000)
{
    const QList<TConnection *> accepted = acceptedBy(window);
    if (accepted.size() != 1)
        return false;
    pollfd waiting{int(accepted[0]->socket()->socketDescriptor()), POLLIN | POLLRDHUP, 0};
    return ::poll(&waiting, 1, timeoutMs) == 1;
}

// Whether a window has read and acted on all that reached its connections:
// nothing waits in the system, in Qt's buffers or in their queues.
inline bool readToTheEnd(const TForm1 &window)
{
    for (const TConnection *connection : window.findChildren<TConnection *>()) {
        int queued = 0;
        const auto fd = int(connection->socket()->socketDescriptor());
        if (fd >= 0 && ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0)
            return false;
        if (connection->socket()->bytesAvailable() > 0 || connection->waitingBytes() > 0)
            return false;
    }
    return true;
}

// Sends bytes and waits until the window has read them and acted on what
// they hold, so that the next bytes sent come in a read of their own.
inline bool sendAlone(RawPeer &peer, const QByteArray &bytes, const TForm1 &window)
{
    const int before = readsOf(window);
    peer.send(bytes);
    if (!QTest::qWaitFor([&] { return readsOf(window) > before; }, 5000))
        return false;
    // The window acted inside the read itself; one more turn runs what its
    // handler left to the event loop (the log's layout, the repaint).
    QCoreApplication::processEvents();
    return true;
}

// The log's lines, with every time stamp folded to "[t] ".
inline QStringList logOf(const TForm1 &form)
{
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d{1,2}:\\d{2}:\\d{2}\\] "));
    if (!form.Chat)
        return {}; // built with the game screen: until then there is no line
    const QString text = form.Chat->toPlainText();
    if (text.isEmpty())
        return {};
    QStringList lines = text.split(u'\n');
    for (QString &line : lines)
        line.replace(stamp, QStringLiteral("[t] "));
    return lines;
}

// The board as nine characters, "X", "O" or "." row by row.
inline QString boardOf(const TForm1 &form)
{
    const TBoard cells = form.board();
    return QString::fromLatin1(cells.data(), int(cells.size()));
}

inline void setBoardOf(TForm1 &form, const char *cells)
{
    for (int i = 1; i <= 9; ++i)
        form.field(i)->setText(cells[i - 1] == '.' ? QString() : QString(QChar(cells[i - 1])));
}

// Sends `raise`, which the window cannot read, and while the error box it
// opens is up, `move` on the same connection: the board as the window shows
// it under the box once the move is applied, or nothing if it never is.
inline QString boardUnderTheBox(TestWindows &windows, const TForm1 &window, RawPeer &peer,
                                const QByteArray &raise, const QByteArray &move)
{
    QString underTheBox;
    windows.whileBoxOpen = [&] {
        const QString before = boardOf(window);
        peer.send(move);
        if (QTest::qWaitFor([&] { return boardOf(window) != before; }, 5000))
            underTheBox = boardOf(window);
    };
    peer.send(raise);
    const bool closed = QTest::qWaitFor([&] { return !underTheBox.isEmpty() && windows.boxesOpen() == 0; }, 10000);
    return closed ? underTheBox : QString();
}
