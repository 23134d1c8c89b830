// What a screen reader hears of the window beyond what Qt's own accessible
// widgets tell it: the cells and scores by name (ui/widgets.h), and every
// line the game writes into its log, announced as it is written, whichever
// window has the focus.
#pragma once

#include <QElapsedTimer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

// Announces texts through the accessibility interface, for the screen
// reader to speak without moving the focus.
//
// Texts are gathered for a moment and spoken together, one line each, in
// the order they came: a screen reader loses announcements that follow one
// another closely. Orca 48 drops an announcement that comes within 0.1 s of
// the one before; Orca 43 reads a notification's name only after it has
// been told that it appeared, and a later text written into the name
// before then takes the earlier one's place. So what one handler and the
// handlers right after it have to say, say a move that comes with its
// result in one segment, or a chat line right after a move, goes out as
// one utterance, GatherMs after the last text, and no utterance follows
// another closer than that. A text never waits longer than MaxGatherMs,
// however many come after it. The moment is short enough that no player
// notices it, and it needs nothing of the event loop but a timer.
//
// With Qt 6.8 and later, an utterance is one announcement event
// (QAccessibleAnnouncementEvent), which the AT-SPI bridge passes on as an
// announcement; it is polite: a screen reader queues it behind what it is
// saying. It comes from the announcer, an object in the notification role,
// whose events Orca 48 never takes for the spam of a busy program.
//
// Before Qt 6.8 there is no such event. The screen reader of the desktop,
// Orca (checked with Orca 43 and Qt 6.4 on Debian 12), speaks an object in
// the notification role whenever it becomes showing, whatever window has
// the focus, as "notification" and the object's name, and it ignores text
// written elsewhere than at the focus. So the announcer is such an object:
// a window's child of no size, which takes the texts as its name and says
// that it has appeared. Orca interrupts whatever it is saying for each
// notification, which gathering, too, keeps from cutting a text short.
//
// What is spoken is bounded: an utterance holds the newest texts gathered,
// at most MostSpokenTexts of them and MostSpokenCharacters in all, some
// fifteen seconds of speech at a screen reader's usual rate; a text longer
// than that by itself is cut short. A player's moves, a result and a chat
// line stay far inside it. Only a peer's flood goes past it, and then the
// utterance starts by saying how many texts it left out (LeftOutSaid), so
// that a screen reader is never handed a flood to read out.
class TAnnouncer : public QWidget
{
public:
    static constexpr int GatherMs = 200;
    static constexpr int MaxGatherMs = 600;
    static constexpr int MostSpokenTexts = 6;
    static constexpr int MostSpokenCharacters = 240;

    explicit TAnnouncer(QWidget *window);

    // Gathers texts, to be spoken a moment after the last of them.
    void announce(const QStringList &texts);

    // What the notification says, as its accessible name: the last
    // utterance.
    QString spoken() const { return FSpoken; }
    // Texts gathered and not spoken yet.
    bool gathering() const { return !FGathered.isEmpty(); }

private:
    void speak();

    QStringList FGathered; // the newest, at most MostSpokenTexts
    qint64 FLeftOut = 0;   // the texts gathered before them
    QTimer FGather;
    QElapsedTimer FFirstGathered;
    QString FSpoken;
};

// The opening of an utterance that leaves out `count` texts, in words:
// "Пропущены двадцать две строки".
QString LeftOutSaid(qint64 count);

// Lets the screen reader know the window's own classes: the cells, the
// scores and the announcer. Installed once, by the first window built.
void InstallAccessibleFactory();
