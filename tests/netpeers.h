// Small pieces for network tests: a raw peer that speaks exact bytes, and a
// view of a window's log with the time stamps folded to "[t] ".
#pragma once

#include "ui/Main.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

// A port that nothing on this machine listens on right now.
inline quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::AnyIPv4, 0);
    return probe.serverPort();
}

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
        socket->connectToHost(QHostAddress::LocalHost, TForm1::Port);
        return socket->waitForConnected(5000);
    }

    void send(const QByteArray &bytes)
    {
        socket->write(bytes);
        socket->flush();
    }

    QTcpSocket *socket;
    QByteArray received;
};

// A bare listener on the game's port, standing in for a host.
class RawHost : public QObject
{
public:
    bool listen() { return server.listen(QHostAddress::AnyIPv4, TForm1::Port); }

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

inline QStringList logOf(const TForm1 &form)
{
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d{1,2}:\\d{2}:\\d{2}\\] "));
    const QString text = form.Chat->toPlainText();
    if (text.isEmpty())
        return {};
    QStringList lines = text.split(u'\n');
    for (QString &line : lines)
        line.replace(stamp, QStringLiteral("[t] "));
    return lines;
}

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
