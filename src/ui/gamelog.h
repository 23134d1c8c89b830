// The game log's writer. A handler's lines wait here, each with the moment
// of its step, and go into the log's text box together, once the handler is
// over (TForm1::settleLog): putting a line into
// the document costs more than the rest of an answer to the other side, and
// no one reads the log while a handler runs, not the player, not a screen
// reader, not the window's paint. Laying the lines out and scrolling to them
// wait until events run as well.
//
// The log is bounded: it keeps its newest lines, at most MostLines of them
// and MostCharacters of text, and drops the oldest whole lines past that,
// without a word. An evening of play writes a few hundred lines of some
// thirty characters; only a peer's flood comes near the bound, and each line
// a document holds costs it about a kilobyte, so an unbounded log is memory
// a peer takes at will. Lines go in at the end (the game's) and at the top
// (the host's received chat), so the oldest sit where the two runs meet,
// not at an edge: each line the game writes carries its age in its block's
// user state, and the oldest ages are dropped, some at a time, once the log
// is past a bound, down to seven eighths of it.
#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

class QPlainTextEdit;
class QTextDocument;

class TGameLog
{
public:
    enum class TPlace { End, Top };

    static constexpr int MostLines = 5000;
    static constexpr int MostCharacters = 1 << 18;

    // A line to write; stamped with the time of day at `stampedAt`
    // (milliseconds since the epoch) when that is given.
    void queue(const QString &text, std::optional<qint64> stampedAt, TPlace place);

    bool pending() const { return !FQueue.empty(); }

    // Writes every waiting line into `view`, oldest first, its stamp in the
    // long time format `timeFormat` of `locale`.
    void settle(QPlainTextEdit *view, const QLocale &locale, const QString &timeFormat);

private:
    void writeAtEnd(QPlainTextEdit *view, const QStringList &lines);
    void writeAtTop(QPlainTextEdit *view, const QStringList &lines);
    // Drops the oldest lines once the log is past a bound.
    void keepNewest(QTextDocument *log);
    int nextAge(QTextDocument *log);
    // Brings the view up to date once events run, the caret at `caret`
    // (-1: the end); one request for all the writes until then.
    void follow(QPlainTextEdit *view, int caret);

    struct TLine
    {
        QString text;
        std::optional<qint64> stampedAt;
        TPlace place;
    };
    std::vector<TLine> FQueue;
    int FNextAge = 0;
    bool FFollowing = false; // a request to follow is on its way
    int FCaret = -1;         // where it puts the caret
};
