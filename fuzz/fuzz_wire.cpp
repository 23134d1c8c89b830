// Fuzz target: what the bytes of a connection go through before a handler
// sees them. Every input is checked three ways:
//   - the code page: its bytes as Windows-1251 text and back, and its bytes
//     read as UTF-16 text sent out and read back;
//   - framing: TakeMessage over the whole input as one read, and over reads
//     of 1 + (first byte % 5) bytes each, against the sizes of the wire;
//   - text to integer: TryStrToInt and StrToInt on the input's text and on
//     every code and payload, against a reference written out plainly here.

#include "check.h"
#include "net/codepage.h"
#include "net/protocol.h"
#include "common/conventions.h"

#include <QList>
#include <QStringList>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace {

// The accepted forms once more, step by step: blanks, a sign, a prefix, the
// digits, then the range of their value.
std::optional<qint32> referenceToInt(const QString &text)
{
    std::string s;
    for (const QChar c : text) {
        if (c.unicode() > 0x7F)
            return std::nullopt; // every character of a number is ASCII
        s += char(c.unicode());
    }
    std::size_t start = s.find_first_not_of(' ');
    if (start == std::string::npos)
        return std::nullopt;
    std::string rest = s.substr(start);
    bool negative = false;
    if (rest[0] == '+' || rest[0] == '-') {
        negative = rest[0] == '-';
        rest.erase(0, 1);
    }
    int base = 10;
    for (const char *prefix : {"0x", "0X", "$", "x", "X"}) {
        if (rest.compare(0, std::strlen(prefix), prefix) == 0) {
            base = 16;
            rest.erase(0, std::strlen(prefix));
            break;
        }
    }
    const char *digits = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
    if (rest.empty() || rest.find_first_not_of(digits) != std::string::npos)
        return std::nullopt;
    rest.erase(0, std::min(rest.find_first_not_of('0'), rest.size() - 1));
    if (rest.size() > (base == 16 ? 8u : 10u))
        return std::nullopt; // far beyond 32 bits
    const long long magnitude = std::stoll(rest, nullptr, base);
    const long long value = negative ? -magnitude : magnitude;
    if (value < std::numeric_limits<qint32>::min() || value > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return qint32(value);
}

void checkConversion(const QString &text)
{
    const std::optional<qint32> value = TryStrToInt(text);
    CHECK(value == referenceToInt(text));
    try {
        const qint32 converted = StrToInt(text);
        CHECK(value && converted == *value);
    } catch (const EOrvantoError &failure) {
        CHECK(!value);
        CHECK(failure.message() == QStringLiteral("'%1' is not a valid integer value").arg(text));
    }
}

// Every spelling of a value that the conversion must read back.
void checkSpellings(qint32 value)
{
    const qint64 magnitude = value < 0 ? -qint64(value) : qint64(value);
    const QString sign = value < 0 ? QStringLiteral("-") : QString();
    const QString hex = QString::number(magnitude, 16);
    for (const QString &text : {QString::number(value), QStringLiteral("  ") + QString::number(value),
                                sign + u'$' + hex, sign + QStringLiteral("0x") + hex,
                                sign + u'X' + hex.toUpper()})
        CHECK(TryStrToInt(text) == value);
    if (value >= 0)
        CHECK(TryStrToInt(u'+' + QString::number(value)) == value);
}

void checkCodePage(const QByteArray &bytes)
{
    const QString text = FromAnsi(bytes);
    CHECK(text.size() == bytes.size());
    QByteArray expected = bytes; // what goes back out: 0x98 has no character
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        const char16_t c = text[i].unicode();
        if (b < 0x80)
            CHECK(c == b);
        else if (b >= 0xC0)
            CHECK(c == u'\u0410' + (b - 0xC0)); // А to я
        else if (b == 0x98)
            CHECK(c == u'\uFFFD');
        else
            CHECK(c >= 0x80 && c != u'\uFFFD');
        if (b == 0x98)
            expected[i] = '?';
    }
    CHECK(ToAnsi(text) == expected);

    // The other way: the same bytes as UTF-16, one byte out for each
    // character (a surrogate pair is one), and back unchanged unless it went
    // out as "?" because the code page lacks it.
    static const QString codePage = [] { // the character of every byte
        QByteArray all;
        for (int b = 0; b <= 0xFF; ++b)
            all += char(b);
        return FromAnsi(all);
    }();
    const QString wide(reinterpret_cast<const QChar *>(bytes.constData()), bytes.size() / 2);
    const QByteArray out = ToAnsi(wide);
    qsizetype at = 0;
    for (qsizetype i = 0; i < wide.size(); ++i, ++at) {
        CHECK(at < out.size());
        const QChar c = wide[i];
        if (c.isHighSurrogate() && i + 1 < wide.size() && wide[i + 1].isLowSurrogate()) {
            CHECK(out[at] == '?');
            ++i;
        } else if (out[at] != '?') {
            CHECK(codePage[static_cast<unsigned char>(out[at])] == c);
        } else {
            CHECK(c == u'?' || (c.unicode() >= 0x80 && (c == u'\uFFFD' || !codePage.contains(c))));
        }
    }
    CHECK(at == out.size());
}

// The size of the message at the front of a buffer, as the wire defines
// it; 0 while it is incomplete. Only the exact bytes "20", "30", "40", "50"
// and "99" have a fixed size: no other two characters convert to them.
qsizetype messageSize(const QByteArray &buffer)
{
    if (buffer.size() < 2)
        return 0;
    const QByteArray code = buffer.left(2);
    qsizetype size = buffer.size();
    if (code == "20" || code == "50")
        size = 3;
    else if (code == "30" || code == "40" || code == "99")
        size = 2;
    return size <= buffer.size() ? size : 0;
}

// TakeMessage until it has nothing whole, each cut checked against the
// bytes it came from.
void takeAll(QByteArray &buffer, QList<TMessage> &messages)
{
    for (;;) {
        const QByteArray before = buffer;
        const qsizetype size = messageSize(before);
        const std::optional<TMessage> message = TakeMessage(buffer);
        if (size == 0) {
            CHECK(!message);
            CHECK(buffer == before);
            return;
        }
        CHECK(message);
        CHECK(message->code == FromAnsi(before.left(2)));
        CHECK(message->payload == FromAnsi(before.mid(2, size - 2)));
        CHECK(buffer == before.mid(size));
        messages.append(*message);
    }
}

// 00, 10 and every code without a size of its own take all that is buffered.
bool takesTheRest(const TMessage &message)
{
    static const QStringList sized{"20", "30", "40", "50", "99"};
    return !sized.contains(message.code);
}

void checkFraming(const QByteArray &stream)
{
    QByteArray whole = stream;
    QList<TMessage> fromWhole;
    takeAll(whole, fromWhole);

    const qsizetype step = 1 + static_cast<unsigned char>(stream[0]) % 5;
    QByteArray pending;
    QList<TMessage> fromReads;
    for (qsizetype at = 0; at < stream.size(); at += step) {
        pending += stream.mid(at, step);
        takeAll(pending, fromReads);
    }
    // Both ways cut the same messages up to the first that takes the rest;
    // in reads that one ends where its read ends.
    bool restTaken = false;
    for (qsizetype i = 0; i < fromWhole.size() && !restTaken; ++i) {
        CHECK(i < fromReads.size());
        CHECK(fromReads[i].code == fromWhole[i].code);
        restTaken = takesTheRest(fromWhole[i]);
        if (restTaken)
            CHECK(fromWhole[i].payload.startsWith(fromReads[i].payload));
        else
            CHECK(fromReads[i].payload == fromWhole[i].payload);
    }
    if (!restTaken)
        CHECK(fromReads.size() == fromWhole.size() && pending == whole);

    // The handlers convert codes and payloads; StrToInt itself is checked
    // once for each input below, as its exceptions are slow to fuzz.
    for (const QList<TMessage> *messages : {&fromWhole, &fromReads})
        for (const TMessage &message : *messages) {
            CHECK(TryStrToInt(message.code) == referenceToInt(message.code));
            CHECK(TryStrToInt(message.payload) == referenceToInt(message.payload));
        }

    // A message built for sending comes back whole from a read of its own.
    QByteArray built = BuildMessage(mcChat, FromAnsi(stream));
    const std::optional<TMessage> chat = TakeMessage(built);
    CHECK(chat && chat->code == u"10" && built.isEmpty());
    CHECK(chat->payload == FromAnsi(ToAnsi(FromAnsi(stream))));
    built = BuildMessage(mcMove, FromAnsi(stream.left(1)));
    const std::optional<TMessage> move = TakeMessage(built);
    CHECK(move && move->code == u"20" && move->payload == FromAnsi(stream.left(1)).replace(u'\uFFFD', u'?'));
    CHECK(built.isEmpty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    checkCodePage(input);
    checkFraming(input);
    checkConversion(FromAnsi(input));
    if (size >= 4) {
        qint32 value;
        std::memcpy(&value, data, sizeof value);
        checkSpellings(value);
    }
    return 0;
}
