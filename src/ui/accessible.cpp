#include "ui/accessible.h"

#include "ui/widgets.h"

#include <QAccessible>
#include <QAccessibleWidget>

#include <algorithm>
#include <utility>

TAnnouncer::TAnnouncer(QWidget *window) : QWidget(window)
{
    // Never shown: a sighted player has nothing to see of it, and a window
    // shown with it would make Orca announce an empty notification.
    setGeometry(0, 0, 0, 0);
    setFocusPolicy(Qt::NoFocus);
    hide();
    FGather.setSingleShot(true);
    connect(&FGather, &QTimer::timeout, this, [this] { speak(); });
    // Its accessible object is made now, with the window, rather than with
    // the first text: a screen reader that meets an object for the first
    // time in the event that asks it to speak may not speak it.
    QAccessible::queryAccessibleInterface(this);
}

void TAnnouncer::announce(const QStringList &texts)
{
    if (texts.isEmpty())
        return;
    if (FGathered.isEmpty())
        FFirstGathered.start();
    FGathered += texts;
    // A moment after the last text, but never later than MaxGatherMs after
    // the first.
    const qint64 left = MaxGatherMs - FFirstGathered.elapsed();
    FGather.start(int(std::clamp<qint64>(left, 0, GatherMs)));
}

void TAnnouncer::speak()
{
    if (FGathered.isEmpty())
        return;
    FSpoken = std::exchange(FGathered, {}).join(u'\n');
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    // From the announcer, a notification: Orca 48 passes every event of a
    // notification on, and drops an event of a plain window's that follows
    // another of the same kind from the same program within 0.1 s.
    QAccessibleAnnouncementEvent announcement(this, FSpoken);
    announcement.setPoliteness(QAccessible::AnnouncementPoliteness::Polite);
    QAccessible::updateAccessibility(&announcement);
#else
    // The new name first, so that a reader that keeps names (the AT-SPI
    // client caches them) has it when it comes to speak; then the
    // appearance, which Orca speaks.
    QAccessibleEvent renamed(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&renamed);
    QAccessibleEvent shown(this, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
#endif
}

namespace {

// A cell: a push button, called by its number and its mark.
class TCellAccessible : public QAccessibleWidget
{
public:
    explicit TCellAccessible(TCell *cell) : QAccessibleWidget(cell, QAccessible::Button) {}

    QString text(QAccessible::Text t) const override
    {
        return t == QAccessible::Name ? cell()->spokenName() : QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.pressed = cell()->isDown();
        return state;
    }

    QStringList actionNames() const override { return QStringList(pressAction()) + QAccessibleWidget::actionNames(); }

    void doAction(const QString &action) override
    {
        // As Qt's own buttons do: the click comes from the event loop, not
        // from inside the screen reader's request.
        if (action == pressAction())
            cell()->animateClick();
        else
            QAccessibleWidget::doAction(action);
    }

private:
    TCell *cell() const { return static_cast<TCell *>(widget()); }
};

// A score: called by whose it is, described by the number it shows.
class TScoreAccessible : public QAccessibleWidget
{
public:
    explicit TScoreAccessible(TScoreLabel *score) : QAccessibleWidget(score, QAccessible::StaticText) {}

    QString text(QAccessible::Text t) const override
    {
        const auto *score = static_cast<const TScoreLabel *>(widget());
        switch (t) {
        case QAccessible::Name:
            return score->spokenName();
        case QAccessible::Description:
            return score->text();
        default:
            return QAccessibleWidget::text(t);
        }
    }
};

// The announcer: a notification that says what it was last given.
class TAnnouncerAccessible : public QAccessibleWidget
{
public:
    explicit TAnnouncerAccessible(TAnnouncer *announcer) : QAccessibleWidget(announcer, QAccessible::Notification) {}

    QString text(QAccessible::Text t) const override
    {
        return t == QAccessible::Name ? static_cast<const TAnnouncer *>(widget())->spoken()
                                      : QAccessibleWidget::text(t);
    }
};

// Qt asks once for each class of an object, the most derived first; the
// object itself tells which of ours it is.
QAccessibleInterface *accessibleFactory(const QString &key, QObject *object)
{
    Q_UNUSED(key);
    if (auto *cell = dynamic_cast<TCell *>(object))
        return new TCellAccessible(cell);
    if (auto *score = dynamic_cast<TScoreLabel *>(object))
        return new TScoreAccessible(score);
    if (auto *announcer = dynamic_cast<TAnnouncer *>(object))
        return new TAnnouncerAccessible(announcer);
    return nullptr;
}

} // namespace

void InstallAccessibleFactory()
{
    static const bool installed = [] {
        QAccessible::installFactory(accessibleFactory);
        return true;
    }();
    Q_UNUSED(installed);
}
