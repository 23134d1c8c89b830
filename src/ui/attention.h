// Pointing the player back to the game while another window has the focus:
// a host that waits for a guest, or a guest that waits for the host's move,
// is often busy elsewhere. The desktop is asked to mark the game's window
// (a blinking task bar entry, an urgent workspace) until the player comes
// back to it.
#pragma once

#include <QObject>

class QEvent;
class QWidget;

class TAttention : public QObject
{
    Q_OBJECT

public:
    // The one that belongs to window, made on first use.
    static TAttention *of(QWidget *window);

    // Asks for the player's attention, unless the window is the active one:
    // then the player is looking at it already.
    void ask();

    // Asked, and the player has not come back to the window since.
    bool pending() const { return FPending; }

signals:
    // Right before the desktop is asked.
    void asked();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit TAttention(QWidget *window);
    void markUrgent(bool urgent);

    QWidget *FWindow;
    bool FPending = false;
};
