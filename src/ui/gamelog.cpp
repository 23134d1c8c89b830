#include "ui/gamelog.h"

#include "common/conventions.h"

#include <QAbstractTextDocumentLayout>
#include <QDateTime>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QTextDocument>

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
// 5. QTextDocument::revision() grows with every edit block, so a request
//    made before a later write can tell that it was overtaken.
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

// Brings the view up to date once events run, the caret at `caret` (-1: the
// end) and in sight. Each write asks once. Every request tells the view what
// the layout held back (2): the log's new length, which the scroll bar
// follows, and that it needs painting; a view that stood at the bottom of
// the log stays there. A request that a later write has overtaken (5) leaves
// the caret to that write's request, so the lines of one handler are laid
// out and scrolled to once.
void follow(QPlainTextEdit *view, int caret)
{
    const int revision = view->document()->revision();
    QMetaObject::invokeMethod(
        view,
        [view, revision, caret] {
            QTextDocument *log = view->document();
            QAbstractTextDocumentLayout *layout = log->documentLayout();
            QScrollBar *bar = view->verticalScrollBar();
            const bool atBottom = bar->value() == bar->maximum();
            emit layout->documentSizeChanged(layout->documentSize());
            view->viewport()->update();
            if (caret < 0 && atBottom)
                bar->setValue(bar->maximum());
            if (log->revision() != revision)
                return;
            if (caret < 0) {
                view->moveCursor(QTextCursor::End);
            } else {
                QTextCursor at(log);
                at.setPosition(caret);
                view->setTextCursor(at);
            }
            view->ensureCursorVisible();
        },
        Qt::QueuedConnection); // (6)
}

void writeAtEnd(QPlainTextEdit *view, const QString &line)
{
    // Laying the line out and scrolling to it wait until events run:
    // shaping text is most of what a log line costs. The cursor is placed
    // inside the edit block, where placing it asks for no layout (3).
    QTextDocument *log = view->document();
    {
        const TLogWrite write(log);
        QTextCursor end(log);
        end.beginEditBlock();
        end.setPosition(log->characterCount() - 1);
        if (!log->isEmpty())
            end.insertBlock();
        end.insertText(line);
        end.endEditBlock();
    }
    follow(view, -1);
}

void writeAtTop(QPlainTextEdit *view, const QString &line)
{
    // As writeAtEnd(). The caret goes to the start of the new line, or
    // after it when it is the only one.
    QTextDocument *log = view->document();
    const bool first = log->isEmpty();
    {
        const TLogWrite write(log);
        QTextCursor start(log);
        start.beginEditBlock();
        start.insertText(line);
        if (!first)
            start.insertBlock();
        start.endEditBlock();
    }
    follow(view, first ? int(line.size()) : 0);
}

} // namespace

void TGameLog::queue(const QString &text, std::optional<qint64> stampedAt, TPlace place)
{
    FQueue.push_back({text, stampedAt, place});
}

void TGameLog::settle(QPlainTextEdit *view, const QLocale &locale, const QString &timeFormat)
{
    std::vector<TLine> lines;
    lines.swap(FQueue);
    for (const TLine &line : lines) {
        // The local time, which asks the system for the time zone each
        // time, is worked out only now.
        const QString text =
            line.stampedAt
                ? TimeStamped(line.text, QDateTime::fromMSecsSinceEpoch(*line.stampedAt).time(), locale, timeFormat)
                : line.text;
        if (line.place == TPlace::Top)
            writeAtTop(view, text);
        else
            writeAtEnd(view, text);
    }
}
