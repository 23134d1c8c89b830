// Wire format
// -----------
// Host and guest exchange short messages over one TCP connection on port
// 17788. A message is a two-digit decimal code ("00" to "99") followed by its
// payload, encoded in Windows-1251, one byte a character; there is no length
// field, no terminator and no checksum, and each message leaves in one send.
//
//   00<login>  greeting          10<text>  chat
//   20<digit>  move to a cell    50<digit> draw (1: the guest opens next)
//   30 the host won   40 the guest won   99 the host is busy
//
// Framing: TCP delivers bytes, not sends, so a read may hold several
// messages ("205" and "30" sent back to back usually arrive as "20530") or
// only part of one. The receiver splits what it has buffered by the fixed
// sizes: 20 and 50 carry one character, 30, 40 and 99 none; 00, 10 and any
// other code take everything buffered after them. An incomplete message (one
// byte, or 20 or 50 without its digit) waits for the next read. A code that
// is not a number takes the rest of the buffer with it, so one bad read is
// one conversion failure.

#include "net/protocol.h"

#include "common/conventions.h"
#include "net/codepage.h"

#include <QAbstractSocket>

#include <algorithm>

QByteArray BuildMessage(TMessageCode code, const QString &payload)
{
    return ToAnsi(QStringLiteral("%1").arg(int(code), 2, 10, QLatin1Char('0')) + payload);
}

bool SendMessage(QAbstractSocket &socket, const QByteArray &message)
{
    if (socket.write(message) != message.size())
        return false;
    socket.flush();
    return true;
}

std::optional<TMessage> TakeMessage(QByteArray &buffer)
{
    if (buffer.size() < 2)
        return std::nullopt;

    qsizetype size = buffer.size();
    if (const auto code = TryStrToInt(FromAnsi(buffer.left(2)))) {
        const auto known = std::find_if(MessageSizes.begin(), MessageSizes.end(),
                                        [&](const TCodeSize &entry) { return entry.code == *code; });
        if (known != MessageSizes.end() && known->size > 0) {
            if (buffer.size() < known->size)
                return std::nullopt;
            size = known->size;
        }
    }
    TMessage message{FromAnsi(buffer.left(2)), FromAnsi(buffer.mid(2, size - 2))};
    buffer.remove(0, size);
    return message;
}
