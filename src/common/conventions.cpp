#include "common/conventions.h"

#include <QDateTime>

#include <algorithm>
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

QString OneLine(const QString &peerText)
{
    // Most texts hold no control character at all: they are returned as
    // they are, without a copy.
    const auto harmful = [](QChar c) {
        return c.category() == QChar::Other_Control || c == QChar::LineSeparator
               || c == QChar::ParagraphSeparator;
    };
    if (std::none_of(peerText.begin(), peerText.end(), harmful))
        return peerText;
    QString shown = peerText;
    for (QChar &c : shown) {
        if (!harmful(c))
            continue;
        const char16_t code = c.unicode();
        if (code < 0x20)
            c = QChar(char16_t(0x2400 + code)); // the control's picture: NUL, LF, CR ...
        else if (code == 0x7F)
            c = QChar(char16_t(0x2421)); // DEL's
        else if (c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QChar(u' ');
        else
            c = QChar(QChar::ReplacementCharacter);
    }
    return shown;
}

QString PeerShown(const QString &peerText)
{
    if (peerText.size() <= MostShownCharacters)
        return OneLine(peerText);
    return OneLine(peerText.left(MostShownCharacters - 1)) + u'\u2026';
}

QString WithFullStop(const QString &text)
{
    if (!text.isEmpty() && text.back() > u'.')
        return text + u'.';
    return text;
}

namespace {

// A Qt time pattern cut into its fields (each a run of one ASCII letter) and
// the literal text between them, taken out of its quotes.
struct TPatternPiece
{
    QString text;
    bool field = false;
};

QList<TPatternPiece> SplitPattern(const QString &pattern)
{
    QList<TPatternPiece> pieces;
    const auto literal = [&pieces](const QString &text) {
        if (pieces.isEmpty() || pieces.back().field)
            pieces.append({text, false});
        else
            pieces.back().text += text;
    };
    const qsizetype n = pattern.size();
    for (qsizetype i = 0; i < n;) {
        const QChar c = pattern[i];
        if (c == u'\'') {
            // Quoted text up to the closing quote; a doubled quote, inside or
            // outside, stands for one quote.
            QString text;
            qsizetype j = i + 1;
            if (j < n && pattern[j] == u'\'') {
                literal(QStringLiteral("'"));
                i = j + 1;
                continue;
            }
            while (j < n) {
                if (pattern[j] == u'\'' && j + 1 < n && pattern[j + 1] == u'\'') {
                    text += u'\'';
                    j += 2;
                } else if (pattern[j] == u'\'') {
                    break;
                } else {
                    text += pattern[j++];
                }
            }
            literal(text);
            i = j + 1;
            continue;
        }
        if (c.unicode() < 128 && c.isLetter()) {
            qsizetype run = 1;
            while (i + run < n && pattern[i + run] == c)
                ++run;
            pieces.append({pattern.mid(i, run), true});
            i += run;
            continue;
        }
        literal(QString(c));
        ++i;
    }
    return pieces;
}

// The index of the first field written with one of the letters, or -1.
qsizetype FirstField(const QList<TPatternPiece> &pieces, QStringView letters)
{
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (pieces[i].field && letters.contains(pieces[i].text.front()))
            return i;
    }
    return -1;
}

// Hours in the patterns: h 1-12, K 0-11, H 0-23, k 1-24. Day periods:
// a (Qt writes it AP or ap), and B or b, which CLDR uses for Chinese and
// Qt does not know.
constexpr QStringView HourLetters = u"hHkK";
constexpr QStringView DayPeriodLetters = u"aAbB";

// The text between the hour and the minutes when it is a separator, that
// is, punctuation only; empty when the pattern writes words there (Japanese
// 時, Korean 시, Thai, Canadian French "h") or nothing.
QString HourMinuteSeparator(const QString &pattern)
{
    const QList<TPatternPiece> pieces = SplitPattern(pattern);
    const qsizetype hour = FirstField(pieces, HourLetters);
    if (hour < 0 || hour + 2 >= pieces.size() || pieces[hour + 1].field
        || !pieces[hour + 2].field || pieces[hour + 2].text.front() != u'm')
        return {};
    const QString &between = pieces[hour + 1].text;
    for (const QChar c : between) {
        if (!c.isPunct() && !c.isSymbol())
            return {};
    }
    return between;
}

QString Quoted(QString text)
{
    return u'\'' + text.replace(u'\'', QStringLiteral("''")) + u'\'';
}

} // namespace

QString LongTimeFormat(const QLocale &locale)
{
    // Qt's long form brings the time zone, sometimes in brackets or after a
    // comma, and words such as "Klock"; copying it and taking the zone out
    // leaves such remains behind. So only the parts are read from it, and
    // the format is built anew from them.
    const QString pattern = locale.timeFormat(QLocale::LongFormat);
    const QList<TPatternPiece> pieces = SplitPattern(pattern);
    const qsizetype hour = FirstField(pieces, HourLetters);
    const QString hourField = hour < 0 ? QStringLiteral("H") : pieces[hour].text;
    const bool twelveHour = hourField.front() == u'h' || hourField.front() == u'K';
    const qsizetype dayPeriod = FirstField(pieces, DayPeriodLetters);
    const bool dayPeriodFirst = dayPeriod >= 0 && dayPeriod < hour;

    // Where the long form writes words between hour and minutes, the short
    // form still has the separator; ":" where neither has one.
    QString separator = HourMinuteSeparator(pattern);
    if (separator.isEmpty())
        separator = HourMinuteSeparator(locale.timeFormat(QLocale::ShortFormat));
    if (separator.isEmpty())
        separator = QStringLiteral(":");

    // Qt writes 1 to 12 for "h" only beside a designator, so a 12-hour clock
    // always has one. K (0 to 11) is shown 1 to 12 like any 12-hour clock.
    const QString hours(hourField.size() > 1 ? 2 : 1, twelveHour ? u'h' : u'H');
    const QString time = hours + Quoted(separator) + QStringLiteral("mm") + Quoted(separator)
                         + QStringLiteral("ss");
    if (!twelveHour)
        return time;
    // "aP" writes amText() or pmText() as the locale spells them ("AP" would
    // capitalize them). Before or after the time, one blank stands between
    // designator and time, also where the locale writes them together
    // (Chinese "上午9:05:07"), so the stamps of all languages read alike.
    return dayPeriodFirst ? QStringLiteral("aP ") + time : time + QStringLiteral(" aP");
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
