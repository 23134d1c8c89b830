// The Qt floor for the turnaround figures: the least a Qt Widgets program
// that serves TCP does between a read and a reply. A window of the game's
// size is shown, as the host's is; a QTcpServer on 127.0.0.1 greets each
// connection with "00echo" from its newConnection signal, and every
// readyRead is sent back at once with write and flush. No framing, no log,
// no board. Against echo.cpp it shows what the event loop, QTcpServer and
// QTcpSocket cost by themselves on this machine; the game pays that too.
// It prints the port it was given and runs until it is killed.

#include <QApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWidget>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Orvanto Qt echo"));
    window.setFixedSize(233, 245);
    window.show();

    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "echo_qt: listen: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server] {
        while (QTcpSocket *peer = server.nextPendingConnection()) {
            QObject::connect(peer, &QTcpSocket::readyRead, peer, [peer] {
                peer->write(peer->readAll());
                peer->flush();
            });
            QObject::connect(peer, &QTcpSocket::disconnected, peer, &QObject::deleteLater);
            peer->write("00echo");
            peer->flush();
        }
    });
    std::printf("%d\n", server.serverPort());
    std::fflush(stdout);
    return QApplication::exec();
}
