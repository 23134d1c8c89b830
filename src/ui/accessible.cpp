#include "ui/accessible.h"

#include "ui/widgets.h"

#include <QAccessible>
#include <QAccessibleWidget>

#include <algorithm>
#include <array>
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
    // Only the newest can be spoken: the rest is counted, not kept.
    if (FGathered.size() > MostSpokenTexts) {
        const qsizetype over = FGathered.size() - MostSpokenTexts;
        FLeftOut += over;
        FGathered.erase(FGathered.begin(), FGathered.begin() + over);
    }
    // A moment after the last text, but never later than MaxGatherMs after
    // the first.
    const qint64 left = MaxGatherMs - FFirstGathered.elapsed();
    FGather.start(int(std::clamp<qint64>(left, 0, GatherMs)));
}

void TAnnouncer::speak()
{
    if (FGathered.isEmpty())
        return;
    // The newest texts that fit, the newest always, cut short if it must.
    QStringList gathered = std::exchange(FGathered, {});
    qint64 leftOut = std::exchange(FLeftOut, 0);
    qsizetype characters = 0;
    qsizetype first = gathered.size();
    while (first > 0 && (first == gathered.size()
                         || characters + gathered[first - 1].size() <= MostSpokenCharacters)) {
        --first;
        characters += gathered[first].size();
    }
    leftOut += first;
    QStringList spoken = gathered.mid(first);
    if (spoken.first().size() > MostSpokenCharacters)
        spoken.first() = spoken.first().left(MostSpokenCharacters - 1) + u'\u2026';
    if (leftOut > 0)
        spoken.prepend(LeftOutSaid(leftOut));
    FSpoken = spoken.join(u'\n');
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

// Russian numerals, as words: the units in the feminine (одна, две) where
// they count a feminine noun, as строка and тысяча are.
constexpr std::array<const char16_t *, 20> UnitsMasculine{
    u"", u"один", u"два", u"три", u"четыре", u"пять", u"шесть", u"семь", u"восемь", u"девять",
    u"десять", u"одиннадцать", u"двенадцать", u"тринадцать", u"четырнадцать", u"пятнадцать",
    u"шестнадцать", u"семнадцать", u"восемнадцать", u"девятнадцать"};
constexpr std::array<const char16_t *, 10> Tens{
    u"", u"", u"двадцать", u"тридцать", u"сорок", u"пятьдесят", u"шестьдесят", u"семьдесят",
    u"восемьдесят", u"девяносто"};
constexpr std::array<const char16_t *, 10> Hundreds{
    u"", u"сто", u"двести", u"триста", u"четыреста", u"пятьсот", u"шестьсот", u"семьсот",
    u"восемьсот", u"девятьсот"};

// The three forms a Russian noun takes after a number: 1, 21 (one); 2-4,
// 22-24 (few); 0, 5-20, 25-30 (many).
enum class TPlural { One, Few, Many };

TPlural pluralOf(qint64 n)
{
    if (n % 100 >= 11 && n % 100 <= 14)
        return TPlural::Many;
    if (n % 10 == 1)
        return TPlural::One;
    if (n % 10 >= 2 && n % 10 <= 4)
        return TPlural::Few;
    return TPlural::Many;
}

struct TNoun
{
    const char16_t *one, *few, *many;
    bool feminine;
};

constexpr TNoun Line{u"строка", u"строки", u"строк", true};
constexpr std::array<TNoun, 4> Groups{{
    {u"тысяча", u"тысячи", u"тысяч", true},
    {u"миллион", u"миллиона", u"миллионов", false},
    {u"миллиард", u"миллиарда", u"миллиардов", false},
    {u"триллион", u"триллиона", u"триллионов", false},
}};

QString nounFor(qint64 n, const TNoun &noun)
{
    switch (pluralOf(n)) {
    case TPlural::One:
        return QString::fromUtf16(noun.one);
    case TPlural::Few:
        return QString::fromUtf16(noun.few);
    case TPlural::Many:
        break;
    }
    return QString::fromUtf16(noun.many);
}

// 1 to 999 in words, agreeing with a noun of the given gender.
QStringList belowThousand(int n, bool feminine)
{
    QStringList words;
    if (n >= 100)
        words << QString::fromUtf16(Hundreds[std::size_t(n / 100)]);
    n %= 100;
    if (n >= 20) {
        words << QString::fromUtf16(Tens[std::size_t(n / 10)]);
        n %= 10;
    }
    if (n == 1 && feminine)
        words << QStringLiteral("одна");
    else if (n == 2 && feminine)
        words << QStringLiteral("две");
    else if (n > 0)
        words << QString::fromUtf16(UnitsMasculine[std::size_t(n)]);
    return words;
}

// A count of a noun, in words: "двадцать одна строка", "тысяча пять строк".
// A group of one (1000, 1000000) goes without its "одна", as it is said.
QString countedInWords(qint64 n, const TNoun &noun)
{
    if (n <= 0)
        return QStringLiteral("ноль ") + QString::fromUtf16(noun.many);
    QStringList words;
    qint64 scale = 1000LL * 1000 * 1000 * 1000;
    for (std::size_t group = Groups.size(); group-- > 0; scale /= 1000) {
        qint64 count = n / scale;
        if (group + 1 < Groups.size())
            count %= 1000;
        if (count == 0)
            continue;
        if (count >= 1000) // past the trillions: digits, which a screen reader reads
            words << QString::number(count);
        else if (count != 1)
            words << belowThousand(int(count), Groups[group].feminine);
        words << nounFor(count, Groups[group]);
    }
    if (const int rest = int(n % 1000); rest > 0)
        words << belowThousand(rest, noun.feminine);
    words << nounFor(n, noun);
    return words.join(u' ');
}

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

QString LeftOutSaid(qint64 count)
{
    // The verb agrees with the count: "пропущена одна строка", "пропущены
    // две строки", "пропущено пять строк".
    static constexpr std::array<const char16_t *, 3> Verbs{u"Пропущена", u"Пропущены", u"Пропущено"};
    return QString::fromUtf16(Verbs[std::size_t(pluralOf(count))]) + u' ' + countedInWords(count, Line);
}

void InstallAccessibleFactory()
{
    static const bool installed = [] {
        QAccessible::installFactory(accessibleFactory);
        return true;
    }();
    Q_UNUSED(installed);
}
