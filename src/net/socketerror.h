// Socket errors by the Windows Sockets numbers that players and peers of this
// game know them by, whatever the platform numbers them.
#pragma once

#include <QAbstractSocket>

// Qt reports a reset by the peer exactly as an orderly close
// (RemoteHostClosedError), and an abort by the local system as a plain
// NetworkError. Only the system's error number of the read that failed
// tells them apart; nothing touches it between that read and Qt's error
// signal, so the connection takes it as its first step
// (TConnection::socketFailed, which hands it on as the cause of failed(),
// or 0). That holds for Qt 6.4 and 6.8 (checked); should a later Qt touch
// errno in between, tst_guest's howTheConnectionEndsShowsItsCaption fails on
// its reset and abort rows.
int WinsockErrorCode(QAbstractSocket::SocketError error, int systemError = 0);

// The peer closed the connection in order: the disconnect follows, and no
// error is to be reported.
bool ClosedInOrder(QAbstractSocket::SocketError error, int systemError);

// The system gave up on an open connection whose peer stopped answering
// (keepalive.h). It says so with the time-out, or with the last error it met
// on the way to the peer: no route to it, or no answer to finding its
// address on the link. Either way the peer is gone silent, which players
// know as a time-out.
bool PeerStoppedAnswering(int systemError);

// The caption of the start screen's status label for a guest's socket error,
// or an empty text where the error leaves the caption as it was.
QString GuestErrorCaption(int errorCode);
