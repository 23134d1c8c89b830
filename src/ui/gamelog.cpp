#include "ui/gamelog.h"

#include "common/conventions.h"

#include <QAbstractTextDocumentLayout>
#include <QDateTime>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QTextBlock>
#include <QTextDocument>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

// What the writer relies on in Qt's text classes, each checked with Qt 6.4
// (Debian 12) and Qt 6.8 (Debian 13); tst_solo's
// logHoldsEveryLineAtOnceAndShowsTheNewest fails should a later Qt's view
// want more than the hand-made notification of (2):
//
// 1. QPlainTextEdit hears of a changed document through its layout's
//    signals (documentSizeChanged, update): blocking them while a line goes
//    in keeps the view from laying out and scrolling at once.
// 2. A signal emitted by hand on the layout reaches the view as the layout's
//    own would: documentSizeChanged makes it set its scroll bar's range
//    from the size given, and the size is computed lazily, when asked for.
// 3. Placing a cursor inside an edit block asks for no layout; moving to
//    the end outside one shapes the last block.
// 4. QTextDocument::setUndoRedoEnabled(false) empties the undo history.
// 5. A block's user state stays with the block while text goes in and out
//    elsewhere in the document. Which block of a split or a join keeps it
//    is not relied on: the writer sets both.
// 6. A call queued on the view (QMetaObject::invokeMethod with
//    Qt::QueuedConnection) runs once events run, and not at all when the view
//    is gone by then.

namespace {

// One write of the program's own into the log. The layout keeps its news
// from the view meanwhile (1). And the line is no typing of the player's:
// the player may type into the log and undo that, but Ctrl+Z must never take
// back a line the game wrote, so the write is left out of the undo history
// and, as in a plain edit box that a program writes to, ends what there was
// to undo (4). Nor does the history keep a copy of every line for as long as
// the program runs.
class TLogWrite
{
public:
    explicit TLogWrite(QTextDocument *log) : FLog(log), FHeld(log->documentLayout())
    {
        FLog->setUndoRedoEnabled(false); // also forgets what there was to undo
    }
    ~TLogWrite() { FLog->setUndoRedoEnabled(true); }
    TLogWrite(const TLogWrite &) = delete;
    TLogWrite &operator=(const TLogWrite &) = delete;

private:
    QTextDocument *FLog;
    QSignalBlocker FHeld;
};

} // namespace

// Every request tells the view what the layout held back (2): the log's new
// length, which the scroll bar follows, and that it needs painting; a view
// that stood at the bottom of the log stays there. The writes of one handler,
// and of the handlers before events run, share one request, which puts the
// caret where the last of them asked, so they are laid out and scrolled to
// once, however many there are.
void TGameLog::follow(QPlainTextEdit *view, int caret)
{
    FCaret = caret;
    if (std::exchange(FFollowing, true))
        return;
    QMetaObject::invokeMethod(
        view,
        [this, view] {
            FFollowing = false;
            QTextDocument *log = view->document();
            QAbstractTextDocumentLayout *layout = log->documentLayout();
            QScrollBar *bar = view->verticalScrollBar();
            const bool atBottom = bar->value() == bar->maximum();
            emit layout->documentSizeChanged(layout->documentSize());
            view->viewport()->update();
            if (FCaret < 0) {
                if (atBottom)
                    bar->setValue(bar->maximum());
                view->moveCursor(QTextCursor::End);
            } else {
                QTextCursor at(log);
                at.setPosition(std::min(FCaret, log->characterCount() - 1));
                view->setTextCursor(at);
            }
            view->ensureCursorVisible();
        },
        Qt::QueuedConnection); // (6)
}

int TGameLog::nextAge(QTextDocument *log)
{
    // Ages only ever grow. Should they run out (some two thousand million
    // lines), the lines the log holds are numbered anew, in their order.
    if (FNextAge == std::numeric_limits<int>::max()) {
        std::vector<QTextBlock> aged;
        for (QTextBlock block = log->begin(); block.isValid(); block = block.next())
            if (block.userState() >= 0)
                aged.push_back(block);
        std::stable_sort(aged.begin(), aged.end(),
                         [](const QTextBlock &a, const QTextBlock &b) { return a.userState() < b.userState(); });
        FNextAge = 0;
        for (QTextBlock &block : aged)
            block.setUserState(FNextAge++);
    }
    return FNextAge++;
}

void TGameLog::writeAtEnd(QPlainTextEdit *view, const QStringList &lines)
{
    // Laying the lines out and scrolling to them wait until events run:
    // shaping text is most of what a log line costs. The cursor is placed
    // inside the edit block, where placing it asks for no layout (3). The
    // lines go in as one edit, which the view, and a screen reader through
    // it, hears of once.
    QTextDocument *log = view->document();
    {
        const TLogWrite write(log);
        QTextCursor end(log);
        end.beginEditBlock();
        end.setPosition(log->characterCount() - 1);
        for (const QString &line : lines) {
            const int before = end.block().userState();
            const bool first = log->isEmpty();
            if (!first)
                end.insertBlock();
            end.insertText(line);
            // A new block may take over its neighbour's user state: each is
            // given its own.
            if (!first)
                end.block().previous().setUserState(before);
            end.block().setUserState(nextAge(log));
        }
        end.endEditBlock();
        keepNewest(log);
    }
    follow(view, -1);
}

void TGameLog::writeAtTop(QPlainTextEdit *view, const QStringList &lines)
{
    // As writeAtEnd(), each line above the one before it. The caret goes to
    // the start of the newest line, or after it when it is the only one.
    QTextDocument *log = view->document();
    bool only = false;
    {
        const TLogWrite write(log);
        QTextCursor start(log);
        start.beginEditBlock();
        for (const QString &line : lines) {
            only = log->isEmpty();
            start.setPosition(0);
            const int before = log->firstBlock().userState();
            start.insertText(line);
            if (!only)
                start.insertBlock();
            log->firstBlock().setUserState(nextAge(log));
            if (!only)
                log->firstBlock().next().setUserState(before);
        }
        start.endEditBlock();
        keepNewest(log);
    }
    follow(view, only ? int(lines.last().size()) : 0);
}

void TGameLog::keepNewest(QTextDocument *log)
{
    if (log->blockCount() <= MostLines && log->characterCount() <= MostCharacters)
        return;
    // The game's lines, oldest first; the player's own typing has no age
    // and is kept.
    struct TAged
    {
        int age;
        int length;
    };
    std::vector<TAged> lines;
    lines.reserve(std::size_t(log->blockCount()));
    for (QTextBlock block = log->begin(); block.isValid(); block = block.next())
        if (block.userState() >= 0)
            lines.push_back({block.userState(), block.length()});
    std::sort(lines.begin(), lines.end(), [](const TAged &a, const TAged &b) { return a.age < b.age; });
    int blocks = log->blockCount();
    qint64 characters = log->characterCount();
    int oldestKept = -1;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) { // the newest stays, whatever its length
        if (blocks <= MostLines / 8 * 7 && characters <= MostCharacters / 8 * 7)
            break;
        --blocks;
        characters -= lines[i].length;
        oldestKept = lines[i + 1].age;
    }
    if (oldestKept < 0)
        return;
    const auto dropped = [oldestKept](const QTextBlock &block) {
        return block.userState() >= 0 && block.userState() < oldestKept;
    };
    // Each run of dropped lines goes at once, from the end of the log back;
    // they are usually a single run, where the end's lines meet the top's.
    QTextCursor cut(log);
    cut.beginEditBlock();
    QTextBlock block = log->lastBlock();
    while (block.isValid()) {
        if (!dropped(block)) {
            block = block.previous();
            continue;
        }
        QTextBlock first = block;
        while (first.previous().isValid() && dropped(first.previous()))
            first = first.previous();
        const QTextBlock above = first.previous();
        const QTextBlock below = block.next();
        const int aboveAge = above.userState();
        const int belowAge = below.userState();
        const int abovePosition = above.isValid() ? above.position() : -1;
        if (below.isValid()) {
            cut.setPosition(first.position());
            cut.setPosition(below.position(), QTextCursor::KeepAnchor);
        } else if (above.isValid()) { // the run ends the log: the line above it ends it now
            cut.setPosition(first.position() - 1);
            cut.setPosition(log->characterCount() - 1, QTextCursor::KeepAnchor);
        } else {
            break; // never: the newest line is kept
        }
        cut.removeSelectedText();
        // The lines either side keep their own ages, whichever block the
        // document kept of the join.
        if (abovePosition >= 0) {
            QTextBlock kept = log->findBlock(abovePosition);
            kept.setUserState(aboveAge);
            if (below.isValid() && kept.next().isValid())
                kept.next().setUserState(belowAge);
            block = kept;
        } else {
            log->firstBlock().setUserState(belowAge);
            break;
        }
    }
    cut.endEditBlock();
}

void TGameLog::queue(const QString &text, std::optional<qint64> stampedAt, TPlace place)
{
    FQueue.push_back({text, stampedAt, place});
}

void TGameLog::settle(QPlainTextEdit *view, const QLocale &locale, const QString &timeFormat)
{
    std::vector<TLine> lines;
    lines.swap(FQueue);
    // What a flood queued beyond the bound would only be dropped again: the
    // newest lines that the log can keep are written, the newest always.
    std::size_t first = lines.size();
    qint64 characters = 0;
    while (first > 0 && lines.size() - first < std::size_t(MostLines)
           && (first == lines.size() || characters + lines[first - 1].text.size() < MostCharacters)) {
        --first;
        characters += lines[first].text.size();
    }
    // Each run of lines for the same place is one write.
    for (std::size_t i = first; i < lines.size();) {
        const TPlace place = lines[i].place;
        QStringList texts;
        for (; i < lines.size() && lines[i].place == place; ++i) {
            // The local time, which asks the system for the time zone each
            // time, is worked out only now.
            const TLine &line = lines[i];
            texts << (line.stampedAt ? TimeStamped(line.text, QDateTime::fromMSecsSinceEpoch(*line.stampedAt).time(),
                                                   locale, timeFormat)
                                     : line.text);
        }
        if (place == TPlace::Top)
            writeAtTop(view, texts);
        else
            writeAtEnd(view, texts);
    }
}
