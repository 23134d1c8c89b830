// Helpers that every part of the program shares: the error that ends a
// handler, text-to-integer conversion, the time-stamped log line and the
// random generator. Nothing here needs a window.
#pragma once

#include <QLocale>
#include <QString>
#include <QTime>

#include <exception>
#include <functional>
#include <optional>

// An error that no handler expects. It ends the handler it arises in; the
// window's single catch site shows its text in the general error report.
class EOrvantoError : public std::exception
{
public:
    explicit EOrvantoError(QString message) : FMessage(std::move(message)) {}
    const QString &message() const { return FMessage; }
    const char *what() const noexcept override { return "Orvanto error"; }

private:
    QString FMessage;
};

// Optional leading blanks, an optional sign, then decimal digits, or
// hexadecimal digits after "$", "x", "X", "0x" or "0X". Nothing may follow
// the digits and the value must fit a signed 32-bit integer.
std::optional<qint32> TryStrToInt(const QString &text);

// As TryStrToInt, but a failure throws "'text' is not a valid integer value".
qint32 StrToInt(const QString &text);

// The general error report appends a full stop when the last character
// sorts after "." (so "value" gets one, "(0)" and "!" do not).
QString WithFullStop(const QString &text);

// A Qt time format for the log, built from the parts of the settings' long
// time form: the hour on their clock (0-23 or 1-12, two digits where they
// write two), their separator, two-digit minutes and seconds, and on a
// 12-hour clock their AM/PM text, one blank after the time or, where they put
// it first, one blank before it. Nothing else: no zone, no words.
QString LongTimeFormat(const QLocale &locale);

// "[time] text", the time written with a format from LongTimeFormat.
QString TimeStamped(const QString &text, const QTime &time, const QLocale &locale,
                    const QString &format);

// A peer's text (a name, a chat line) as the window shows it: one line of
// the log, whatever it holds. Every control character, line breaks and NUL
// among them, stands as a visible symbol of its own (the Unicode picture of
// C0 controls and DEL, U+FFFD for the rest), and the line and paragraph
// separators as a space, so that a peer can neither start a line of the log
// that the game never wrote nor cut what a screen reader is given. The rest
// is left as it came; what goes on the wire is never changed.
QString OneLine(const QString &peerText);

// A peer's text as the window shows it: one line (OneLine), and no longer
// than MostShownCharacters, cut with an ellipsis past that. A player's own
// chat is at most 100 characters and a login 16; only a flood is ever cut,
// and a line of tens of thousands of characters with no place to wrap
// would cost the log's layout seconds for each one.
constexpr int MostShownCharacters = 1000;
QString PeerShown(const QString &peerText);

// A uniformly drawn integer r with 0 <= r < n. The generator is seeded from
// the clock by Randomize(); tests may put a source of their own in its place.
int Random(int n);
void Randomize();
using RandomSource = std::function<int(int n)>;
void SetRandomSource(RandomSource source); // an empty source restores the generator
