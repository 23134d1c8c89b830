#include "ui/widgets.h"

#include <QEvent>
#include <QAbstractButton>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHash>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QTextDocument>
#include <QToolTip>
#include <QValidator>
#include <QWindow>

#include <algorithm>
#include <iterator>

namespace {

// Every change of the text passes here before it is shown, so this is the
// one place that sees typing, pasting, dropping and setText alike.
class CharacterLimit : public QValidator
{
public:
    CharacterLimit(int limit, QObject *parent) : QValidator(parent), FLimit(limit) {}

    State validate(QString &input, int &pos) const override
    {
        qsizetype excess = QStringView(input).toUcs4().size() - FLimit;
        // What went over the limit was just entered and ends at the cursor:
        // take characters back from there, a surrogate pair as one.
        while (excess > 0) {
            const int end = pos > 0 ? pos : int(input.size());
            const bool pair = end >= 2 && input[end - 1].isLowSurrogate() && input[end - 2].isHighSurrogate();
            const int width = pair ? 2 : 1;
            input.remove(end - width, width);
            if (pos > 0)
                pos -= width;
            --excess;
        }
        return Acceptable;
    }

private:
    int FLimit;
};

} // namespace

TCharacterEdit::TCharacterEdit(int maxCharacters, QWidget *parent)
    : QLineEdit(parent), FMaxCharacters(maxCharacters)
{
    // A character takes at most two units: this bound keeps a huge paste
    // from being laid out whole, and the validator cuts it to characters.
    setMaxLength(2 * maxCharacters);
    setValidator(new CharacterLimit(maxCharacters, this));
}

namespace {

constexpr int TitleLeft = 8; // where the title starts, as in the classic group box, at 96 dpi
constexpr int TitleGap = 2;  // the line stops this far short of the title on both sides, at 96 dpi

void drawFrame(QPainter &painter, QRect frame, const QColor &colour)
{
    painter.fillRect(frame.left(), frame.top(), frame.width(), 1, colour);
    painter.fillRect(frame.left(), frame.bottom(), frame.width(), 1, colour);
    painter.fillRect(frame.left(), frame.top(), 1, frame.height(), colour);
    painter.fillRect(frame.right(), frame.top(), 1, frame.height(), colour);
}

} // namespace

TEtchedGroupBox::TEtchedGroupBox(const QString &title, QWidget *parent) : QGroupBox(title, parent) {}

void TEtchedGroupBox::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event);
    QPainter painter(this);
    const QFontMetrics metrics = fontMetrics();
    // The dark line runs through the middle of the title; the light one, a
    // pixel right of and below it, makes the groove.
    const QRect frame = rect().adjusted(0, metrics.height() / 2 - 1, 0, 0);
    drawFrame(painter, frame.adjusted(1, 1, 0, 0), palette().color(QPalette::Light));
    drawFrame(painter, frame.adjusted(0, 0, -1, -1), palette().color(QPalette::Dark));
    if (title().isEmpty())
        return;
    const qreal scale = FontScale(this);
    const int gap = qRound(TitleGap * scale);
    const QRect titleArea(qRound(TitleLeft * scale), 0, metrics.horizontalAdvance(title()), metrics.height());
    painter.fillRect(titleArea.adjusted(-gap, 0, gap, 0), palette().color(QPalette::Window));
    style()->drawItemText(&painter, titleArea, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, palette(),
                          isEnabled(), title(), QPalette::WindowText);
}

TElidingLabel::TElidingLabel(TCut cut, QWidget *parent) : QLabel(parent), FCut(cut)
{
    setTextFormat(Qt::PlainText); // names come from the other player
    setAlignment(Qt::AlignCenter);
}

bool TElidingLabel::isCut() const
{
    return fontMetrics().horizontalAdvance(text()) > contentsRect().width();
}

void TElidingLabel::paintEvent(QPaintEvent *event)
{
    if (!isCut()) {
        QLabel::paintEvent(event);
        return;
    }
    // Centred, a long name would show only its middle; its beginning is
    // what tells one player from another.
    QPainter painter(this);
    const QRect area = contentsRect();
    const Qt::Alignment start = text().isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft;
    const Qt::Alignment horizontal = FCut == TCut::AtStart ? start : alignment() & Qt::AlignHorizontal_Mask;
    style()->drawItemText(&painter, area, int(horizontal | Qt::AlignVCenter | Qt::TextSingleLine), palette(),
                          isEnabled(), fontMetrics().elidedText(text(), Qt::ElideRight, area.width()),
                          foregroundRole());
}

bool TElidingLabel::event(QEvent *event)
{
    // The tooltip is made when it is asked for: the handlers change the
    // text through QLabel::setText, which tells no one.
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        const auto *help = static_cast<QHelpEvent *>(event);
        if (isCut())
            QToolTip::showText(help->globalPos(), Qt::convertFromPlainText(text(), Qt::WhiteSpacePre), this, rect());
        else
            QToolTip::hideText();
        return true;
    }
    return QLabel::event(event);
}

namespace {

bool pressesButtons(int key)
{
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space || key == Qt::Key_Select;
}

// Watches every key event of the application before any widget sees it
// (see HoldKeysOnce in widgets.h).
class TKeyHold : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            break;
        case QEvent::ApplicationStateChange:
            // The key may be let go in another program's window, which the
            // release then reaches instead of ours.
            if (QGuiApplication::applicationState() != Qt::ApplicationActive)
                FKeys.clear();
            return false;
        case QEvent::WindowActivate:
            // A key let go while the focus was in another window sent its
            // release there (the error box closed by Return going down, and
            // the player turned elsewhere before letting go): once one of
            // our windows has the focus again, no key is taken for down on
            // the strength of a press alone. The repeats of a key still
            // held come as a release and a press with one time stamp, and
            // are told by it.
            FKeys.clear();
            return false;
        default:
            return false;
        }
        const auto *key = static_cast<const QKeyEvent *>(event);
        if (!pressesButtons(key->key()))
            return false;
        // An event that a widget passes on to its parent comes here again:
        // it keeps the verdict it had.
        if (event == FLast && event->type() == FLastType && key->timestamp() == FLastStamp)
            return FLastRepeat && qobject_cast<QAbstractButton *>(watched);
        FLast = event;
        FLastType = event->type();
        FLastStamp = key->timestamp();
        TKey &state = FKeys[key->key()];
        if (event->type() == QEvent::KeyRelease) {
            if (!key->isAutoRepeat())
                state.down = false;
            state.releasedAt = key->timestamp();
            FLastRepeat = false;
            return false;
        }
        // Time stamps of 0 come from no X server: such events are told
        // apart by their repeat mark alone.
        FLastRepeat = key->isAutoRepeat() || state.down
                      || (key->timestamp() != 0 && key->timestamp() == state.releasedAt);
        state.down = true;
        return FLastRepeat && qobject_cast<QAbstractButton *>(watched);
    }

private:
    struct TKey
    {
        bool down = false;
        quint64 releasedAt = 0;
    };
    QHash<int, TKey> FKeys;
    const QEvent *FLast = nullptr;
    QEvent::Type FLastType = QEvent::None;
    quint64 FLastStamp = 0;
    bool FLastRepeat = false;
};

} // namespace

void HoldKeysOnce()
{
    static TKeyHold *hold = nullptr;
    if (hold || !qApp)
        return;
    hold = new TKeyHold(qApp);
    qApp->installEventFilter(hold);
}

TButton::TButton(const QString &caption, QWidget *parent) : QPushButton(caption, parent)
{
    setAutoDefault(false); // never drawn or taken as the window's default
    HoldKeysOnce();
}

void TButton::keyPressEvent(QKeyEvent *event)
{
    // A held key does not press again and again: one move, one line of chat.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (!event->isAutoRepeat())
            click();
        event->accept();
        return;
    }
    QPushButton::keyPressEvent(event);
}

TCell::TCell(int number, QWidget *parent) : TButton(QString(), parent), FNumber(number) {}

QString TCell::spokenName() const
{
    const QString cell = QStringLiteral("Клетка %1").arg(FNumber);
    return text().isEmpty() ? cell : cell + QStringLiteral(", ") + text();
}

TScoreLabel::TScoreLabel(QWidget *parent) : QLabel(parent) {}

QString TScoreLabel::spokenName() const
{
    return QStringLiteral("Счёт: ") + (FOwner ? FOwner->text() + u' ' : QString()) + text();
}

namespace {

// A frame that holds the client and is larger: while the window manager is
// still framing the window, the frame can read as nothing at all.
bool framed(const QWidget *window)
{
    const QRect frame = window->frameGeometry();
    return frame != window->geometry() && frame.contains(window->geometry());
}

void centreByFrame(QWidget *window)
{
    if (const QScreen *screen = window->screen())
        window->move(screen->availableGeometry().center() - window->frameGeometry().center() + window->pos());
}

// Waits for the first event after which the window has a frame, and centres
// the window by it, once. A window that is never framed keeps its place.
class FrameCentring : public QObject
{
public:
    explicit FrameCentring(QWidget *window) : QObject(window), FWindow(window)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        static constexpr QEvent::Type Watched[] = {QEvent::Move, QEvent::Resize, QEvent::Paint,
                                                   QEvent::WindowActivate};
        if (watched == FWindow && std::find(std::begin(Watched), std::end(Watched), event->type()) != std::end(Watched)
            && framed(FWindow)) {
            FWindow->removeEventFilter(this);
            // Not in the middle of a paint: once the event has run its course.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    centreByFrame(FWindow);
                    deleteLater();
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    QWidget *FWindow;
};

} // namespace

qreal FontScale(const QWidget *widget)
{
    return widget->logicalDpiY() / 96.0;
}

void CentreWhenFramed(QWidget *window)
{
    centreByFrame(window);
    if (framed(window) || !window->windowHandle())
        return;
    // Ask for the frame's corner where the client's is. The window manager
    // then moves the client by the width of the frame, and that move comes
    // with the frame known. A client left where it is gets its frame round
    // it with no event at all, and a paint may come before the frame does.
    window->windowHandle()->setFramePosition(window->pos());
    new FrameCentring(window);
}

TApplicationFontScope::TApplicationFontScope(const QFont &font) : FSaved(QGuiApplication::font())
{
    // QGuiApplication's setter, not QApplication's: that one would also drop
    // the desktop's fonts for particular kinds of widget (message boxes,
    // menus, tooltips) and tell every widget of the change.
    QGuiApplication::setFont(font);
}

TApplicationFontScope::~TApplicationFontScope()
{
    QGuiApplication::setFont(FSaved);
}
