// Socket errors by the Windows Sockets numbers that players and peers of this
// game know them by, whatever the platform numbers them.
#pragma once

#include <QAbstractSocket>

int WinsockErrorCode(QAbstractSocket::SocketError error);

// The caption of the start screen's status label for a guest's socket error,
// or an empty text where the error leaves the caption as it was.
QString GuestErrorCaption(int errorCode);
