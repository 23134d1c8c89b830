#include "common/conventions.h"

#include <QDateTime>

#include <limits>
#include <random>

std::optional<qint32> TryStrToInt(const QString &text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == u' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    int base = 10;
    if (i < n && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    if (i == n)
        return std::nullopt; // no digits at all

    // Accumulate the magnitude in 64 bits and stop as soon as it leaves the
    // 32-bit range, so that no input can overflow the accumulator.
    constexpr qint64 limit = qint64(std::numeric_limits<qint32>::max()) + 1;
    qint64 value = 0;
    for (; i < n; ++i) {
        const char16_t c = text[i].unicode();
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return std::nullopt; // anything after the digits
        value = value * base + digit;
        if (value > limit)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return qint32(value);
}

qint32 StrToInt(const QString &text)
{
    if (const auto value = TryStrToInt(text))
        return *value;
    throw EOrvantoError(QStringLiteral("'%1' is not a valid integer value").arg(text));
}

QString WithFullStop(const QString &text)
{
    if (!text.isEmpty() && text.back() > u'.')
        return text + u'.';
    return text;
}

QString LongTimeFormat(const QLocale &locale)
{
    // Qt's long form always carries the time zone ("t") and may carry
    // milliseconds; the log shows neither. Minutes and seconds always take
    // two digits; the hour and the AM/PM designator stay as the settings say.
    const QString source = locale.timeFormat(QLocale::LongFormat);
    QString out;
    for (qsizetype i = 0; i < source.size();) {
        const QChar c = source[i];
        if (c == u'\'') { // quoted literal text, copied with its quotes
            const qsizetype end = source.indexOf(u'\'', i + 1);
            const qsizetype stop = end < 0 ? source.size() : end + 1;
            out += source.mid(i, stop - i);
            i = stop;
            continue;
        }
        qsizetype run = 1;
        while (i + run < source.size() && source[i + run] == c)
            ++run;
        if (c == u't') {
            // dropped
        } else if (c == u'z') {
            if (!out.isEmpty() && !out.back().isLetterOrNumber() && !out.back().isSpace())
                out.chop(1); // the separator before the milliseconds goes with them
        } else if (c == u'm') {
            out += QStringLiteral("mm");
        } else if (c == u's') {
            out += QStringLiteral("ss");
        } else {
            out += source.mid(i, run);
        }
        i += run;
    }
    return out.simplified();
}

QString TimeStamped(const QString &text, const QTime &time, const QLocale &locale,
                    const QString &format)
{
    return u'[' + locale.toString(time, format) + QStringLiteral("] ") + text;
}

namespace {

std::mt19937 &generator()
{
    static std::mt19937 engine;
    return engine;
}

RandomSource &customSource()
{
    static RandomSource source;
    return source;
}

} // namespace

int Random(int n)
{
    if (customSource())
        return customSource()(n);
    return std::uniform_int_distribution<int>(0, n - 1)(generator());
}

void Randomize()
{
    generator().seed(quint32(QDateTime::currentMSecsSinceEpoch()));
}

void SetRandomSource(RandomSource source)
{
    customSource() = std::move(source);
}
