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

// The long time form of the user's settings without the time zone: the hour
// as the settings write it, their separator, two-digit minutes and seconds,
// and the AM/PM designator where the settings use a 12-hour clock.
QString LongTimeFormat(const QLocale &locale);

// "[time] text", the time written with a format from LongTimeFormat.
QString TimeStamped(const QString &text, const QTime &time, const QLocale &locale,
                    const QString &format);

// A uniformly drawn integer r with 0 <= r < n. The generator is seeded from
// the clock by Randomize(); tests may put a source of their own in its place.
int Random(int n);
void Randomize();
using RandomSource = std::function<int(int n)>;
void SetRandomSource(RandomSource source); // an empty source restores the generator
