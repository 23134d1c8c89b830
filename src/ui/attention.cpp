#include "ui/attention.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

// On X11 QApplication::alert() only asks the window manager to add
// _NET_WM_STATE_DEMANDS_ATTENTION, and Qt asks it to take the state away
// again when the window is activated. Window managers and panels that go by
// the ICCCM read the urgency flag of WM_HINTS instead, and without a window
// manager the request reaches no one. So the window also sets that flag.
// Qt never touches it, and the ICCCM leaves clearing it to the client: the
// window clears it itself once the player activates it.

namespace {

// WM_HINTS holds nine 32-bit fields; the first are the flags.
constexpr std::size_t HintFields = 9;
constexpr quint32 UrgencyHint = 1u << 8;

std::array<quint32, HintFields> readHints(xcb_connection_t *connection, xcb_window_t window)
{
    std::array<quint32, HintFields> hints{};
    const xcb_get_property_cookie_t cookie =
        xcb_get_property(connection, 0, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, HintFields);
    if (xcb_get_property_reply_t *reply = xcb_get_property_reply(connection, cookie, nullptr)) {
        if (reply->format == 32) {
            const auto fields = std::min<std::size_t>(std::size_t(xcb_get_property_value_length(reply)) / 4, HintFields);
            std::memcpy(hints.data(), xcb_get_property_value(reply), fields * 4);
        }
        std::free(reply);
    }
    return hints;
}

} // namespace

TAttention::TAttention(QWidget *window) : QObject(window), FWindow(window)
{
    window->installEventFilter(this);
}

TAttention *TAttention::of(QWidget *window)
{
    if (auto *attention = window->findChild<TAttention *>(QString(), Qt::FindDirectChildrenOnly))
        return attention;
    return new TAttention(window);
}

void TAttention::ask()
{
    if (FWindow->isActiveWindow())
        return;
    emit asked();
    QApplication::alert(FWindow); // no time-out: it lasts until the player comes back
    if (!FPending)
        markUrgent(true);
    FPending = true;
}

bool TAttention::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == FWindow && event->type() == QEvent::WindowActivate && FPending) {
        FPending = false;
        markUrgent(false);
    }
    return QObject::eventFilter(watched, event);
}

void TAttention::markUrgent(bool urgent)
{
    // Through Qt's own XCB connection, which its native interface lends out,
    // and on the understanding that Qt leaves the flag alone when it writes
    // the window's other hints (Qt 6.4 and 6.8 checked; the end-to-end test
    // reads the flag with xprop as it comes and goes, and fails should a
    // later Qt withhold the connection or write over the flag).
    // The offscreen platform answers as an X11 one too, without a connection.
    const auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    const QWindow *handle = FWindow->windowHandle();
    if (!connection || !handle || !handle->handle())
        return; // not on an X server, or not on screen
    const auto window = xcb_window_t(handle->winId());
    // The other hints are Qt's: keep them as they are.
    std::array<quint32, HintFields> hints = readHints(connection, window);
    hints[0] = urgent ? hints[0] | UrgencyHint : hints[0] & ~UrgencyHint;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS,
                        XCB_ATOM_WM_HINTS, 32, HintFields, hints.data());
    xcb_flush(connection);
}
