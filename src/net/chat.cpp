// Chat: the player's own text goes to the other side and into the log.

#include "ui/Main.h"

#include <QLineEdit>
#include <QTcpServer>

void TForm1::MsgBClick(QObject *Sender)
{
    Q_UNUSED(Sender);
    const QString text = msg->text();
    if (!text.isEmpty()) {
        if (SSocket->isListening())
            sendToGuest(BuildMessage(mcChat, text));
        else
            sendToHost(BuildMessage(mcChat, text));
    }
    appendStamped(login->text() + QStringLiteral("->") + text);
}
