// The game log's writer. A handler's lines wait here, each with the moment
// of its step, and go into the log's text box together, once the handler is
// over (TForm1::settleLog): putting a line into
// the document costs more than the rest of an answer to the other side, and
// no one reads the log while a handler runs, not the player, not a screen
// reader, not the window's paint. Laying the lines out and scrolling to them
// wait until events run as well.
#pragma once

#include <QLocale>
#include <QString>

#include <optional>
#include <vector>

class QPlainTextEdit;

class TGameLog
{
public:
    enum class TPlace { End, Top };

    // A line to write; stamped with the time of day at `stampedAt`
    // (milliseconds since the epoch) when that is given.
    void queue(const QString &text, std::optional<qint64> stampedAt, TPlace place);

    bool pending() const { return !FQueue.empty(); }

    // Writes every waiting line into `view`, oldest first, its stamp in the
    // long time format `timeFormat` of `locale`.
    void settle(QPlainTextEdit *view, const QLocale &locale, const QString &timeFormat);

private:
    struct TLine
    {
        QString text;
        std::optional<qint64> stampedAt;
        TPlace place;
    };
    std::vector<TLine> FQueue;
};
