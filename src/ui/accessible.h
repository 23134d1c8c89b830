// What a screen reader hears of the window beyond what Qt's own accessible
// widgets tell it: the cells and scores by name (ui/widgets.h), and every
// line the game writes into its log, announced as it is written, whichever
// window has the focus.
#pragma once

#include <QStringList>
#include <QWidget>

// Announces texts through the accessibility interface, for the screen
// reader to speak without moving the focus.
//
// With Qt 6.8 and later, the texts are one announcement event
// (QAccessibleAnnouncementEvent), one line each, which the AT-SPI bridge
// passes on as an announcement; it is polite: a screen reader queues it
// behind what it is saying. One, because Orca (checked with Orca 48 on
// Debian 13) speaks the first of several announcements that come at once,
// and drops the rest.
//
// Before Qt 6.8 there is no such event. The screen reader of the desktop,
// Orca (checked with Orca 43 and Qt 6.4 on Debian 12), speaks an object in
// the notification role whenever it becomes showing, whatever window has
// the focus, as "notification" and the object's name, and it ignores text
// written elsewhere than at the focus. So the announcer is such an object:
// a window's child of no size, which takes the texts as its name and says
// that it has appeared. Orca interrupts whatever it is saying for each
// notification, so the texts of one announcement go out as one name, one
// line each, and none of them cuts off another.
class TAnnouncer : public QWidget
{
public:
    explicit TAnnouncer(QWidget *window);

    void announce(const QStringList &texts);

    // What the notification says, as its accessible name.
    QString spoken() const { return FSpoken; }

private:
    QString FSpoken;
};

// Lets the screen reader know the window's own classes: the cells, the
// scores and the announcer. Installed once, by the first window built.
void InstallAccessibleFactory();
