// Pointing the player back to the game while another window has the focus:
// a host that waits for a guest, or a guest that waits for the host's move,
// is often busy elsewhere. The desktop is asked to mark the game's window
// (a blinking task bar entry, an urgent workspace) until the player comes
// back to it.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>

class QEvent;
class QWidget;

class TAttention : public QObject, public QAbstractNativeEventFilter
{
    Q_OBJECT

public:
    // The one that belongs to window, made on first use.
    static TAttention *of(QWidget *window);
    ~TAttention() override;

    // Asks for the player's attention, unless the player is looking at the
    // window already: it, or its error box, has the input focus.
    void ask();

    // Asked, and the player has not come back to the window since.
    bool pending() const { return FPending; }

signals:
    // Right before the desktop is asked.
    void asked();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    // The X server's focus-in on the window, which Qt turns into no
    // activation when it had not yet taken the window for inactive.
    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    explicit TAttention(QWidget *window);
    bool lookedAt() const;
    bool ours(quint32 xWindow) const; // the game's window or its error box
    void cameBack();
    void markUrgent(bool urgent);

    QWidget *FWindow;
    bool FPending = false;
};
