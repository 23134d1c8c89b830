// The messages between host and guest; the wire format and the framing rule
// are described at the top of protocol.cpp.
#pragma once

#include <QByteArray>
#include <QString>

class QAbstractSocket;

#include <array>
#include <optional>

enum TMessageCode : int {
    mcGreeting = 0,  // "00" + login
    mcChat = 10,     // "10" + chat text
    mcMove = 20,     // "20" + cell digit
    mcHostWon = 30,  // "30"
    mcGuestWon = 40, // "40"
    mcDraw = 50,     // "50" + digit: 1 the guest opens the next game, 0 the host
    mcBusy = 99,     // "99": the host already has a guest
};

struct TCodeSize
{
    TMessageCode code;
    int size; // bytes on the wire, code included; 0 when the payload runs to the end
};

constexpr std::array<TCodeSize, 7> MessageSizes{{
    {mcGreeting, 0}, {mcChat, 0}, {mcMove, 3}, {mcHostWon, 2},
    {mcGuestWon, 2}, {mcDraw, 3}, {mcBusy, 2},
}};

// The two-digit code (leading zero included) and the payload, in one
// Windows-1251 byte string ready for a single send.
QByteArray BuildMessage(TMessageCode code, const QString &payload = {});

// Hands a built message to the connection and sends it at once, in a send
// of its own, rather than when the event loop next comes round. False when
// the connection would not take it.
bool SendMessage(QAbstractSocket &socket, const QByteArray &message);

// A received message as text: the two characters of its code, not yet
// converted, and the rest.
struct TMessage
{
    QString code;
    QString payload;
};

// Cuts the first whole message off the front of what a connection has
// buffered; nothing while the buffer holds only the start of one.
std::optional<TMessage> TakeMessage(QByteArray &buffer);
