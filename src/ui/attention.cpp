#include "ui/attention.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

// On X11 QApplication::alert() only asks the window manager to add
// _NET_WM_STATE_DEMANDS_ATTENTION, and Qt asks it to take the state away
// again when the window is activated. Window managers and panels that go by
// the ICCCM read the urgency flag of WM_HINTS instead, and without a window
// manager the request reaches no one. So the window also sets that flag.
// Qt never touches it, and the ICCCM leaves clearing it to the client: the
// window clears it itself once the player activates it.
//
// Whether the player looks at the window is asked of the X server. Qt learns
// late that the input focus has left the program: after the focus-out it
// waits 100 ms for a focus-in on another of its windows, and until then the
// window is still the active one, to Qt and to its alert(), which does
// nothing for an active window (Qt 6.4 checked). A guest that arrived in
// that moment asked no one (e2e_attention_race: 0 rounds of 20 marked). So
// the window reads where the focus is, and asks the window manager for the
// state itself as well.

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

xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    xcb_atom_t found = XCB_ATOM_NONE;
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name);
    if (xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr)) {
        found = reply->atom;
        std::free(reply);
    }
    return found;
}

// The window's root and parent, or none when it is gone.
std::pair<xcb_window_t, xcb_window_t> rootAndParent(xcb_connection_t *connection, xcb_window_t window)
{
    std::pair<xcb_window_t, xcb_window_t> found{XCB_WINDOW_NONE, XCB_WINDOW_NONE};
    if (xcb_query_tree_reply_t *reply = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr)) {
        found = {reply->root, reply->parent};
        std::free(reply);
    }
    return found;
}

xcb_connection_t *xConnection()
{
    // Through Qt's own XCB connection, which its native interface lends out.
    // The offscreen platform answers as an X11 one too, without a connection.
    const auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

} // namespace

TAttention::TAttention(QWidget *window) : QObject(window), FWindow(window)
{
    window->installEventFilter(this);
    if (xConnection())
        QCoreApplication::instance()->installNativeEventFilter(this);
}

TAttention::~TAttention()
{
    if (QCoreApplication *application = QCoreApplication::instance())
        application->removeNativeEventFilter(this);
}

TAttention *TAttention::of(QWidget *window)
{
    if (auto *attention = window->findChild<TAttention *>(QString(), Qt::FindDirectChildrenOnly))
        return attention;
    return new TAttention(window);
}

bool TAttention::lookedAt() const
{
    xcb_connection_t *connection = xConnection();
    if (!connection)
        return FWindow->isActiveWindow(); // not on an X server: Qt's word is all there is
    xcb_window_t focus = XCB_WINDOW_NONE;
    if (xcb_get_input_focus_reply_t *reply =
            xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)) {
        focus = reply->focus;
        std::free(reply);
    }
    // No focus, or the focus that follows the pointer: X says nothing of a
    // window of its own.
    if (focus == XCB_WINDOW_NONE || focus == XCB_INPUT_FOCUS_POINTER_ROOT)
        return FWindow->isActiveWindow();
    // The window with the focus or one it lies in is one of ours; or none
    // is, and the player is elsewhere.
    for (xcb_window_t window = focus; window != XCB_WINDOW_NONE;) {
        if (QWidget::find(WId(window)))
            return ours(window);
        const auto [root, parent] = rootAndParent(connection, window);
        window = parent == root ? xcb_window_t(XCB_WINDOW_NONE) : parent;
    }
    return false;
}

bool TAttention::ours(quint32 xWindow) const
{
    for (const QWidget *widget = QWidget::find(WId(xWindow)); widget; widget = widget->parentWidget())
        if (widget == FWindow)
            return true;
    return false;
}

void TAttention::ask()
{
    if (lookedAt())
        return;
    emit asked();
    QApplication::alert(FWindow); // no time-out: it lasts until the player comes back
    if (!FPending)
        markUrgent(true);
    FPending = true;
}

bool TAttention::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == FWindow && event->type() == QEvent::WindowActivate)
        cameBack();
    return QObject::eventFilter(watched, event);
}

bool TAttention::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result)
{
    Q_UNUSED(result);
    // A player who comes back within Qt's wait after the focus left gets no
    // activation from Qt, which never took the window for inactive; the X
    // server's focus-in says it. Focus that merely follows the pointer into
    // the window is no coming back, as Qt has it too.
    if (!FPending || eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    if ((event->response_type & 0x7f) != XCB_FOCUS_IN)
        return false;
    const auto *focusIn = static_cast<const xcb_focus_in_event_t *>(message);
    if (focusIn->detail != XCB_NOTIFY_DETAIL_POINTER && ours(focusIn->event))
        cameBack();
    return false;
}

void TAttention::cameBack()
{
    if (!FPending)
        return;
    FPending = false;
    markUrgent(false);
}

void TAttention::markUrgent(bool urgent)
{
    // On the understanding that Qt leaves the flag alone when it writes the
    // window's other hints (Qt 6.4 and 6.8 checked; the end-to-end test
    // reads the flag with xprop as it comes and goes, and fails should a
    // later Qt withhold the connection or write over the flag).
    xcb_connection_t *connection = xConnection();
    const QWindow *handle = FWindow->windowHandle();
    if (!connection || !handle || !handle->handle())
        return; // not on an X server, or not on screen
    const auto window = xcb_window_t(handle->winId());
    // The other hints are Qt's: keep them as they are.
    std::array<quint32, HintFields> hints = readHints(connection, window);
    hints[0] = urgent ? hints[0] | UrgencyHint : hints[0] & ~UrgencyHint;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS,
                        XCB_ATOM_WM_HINTS, 32, HintFields, hints.data());

    // The state, asked of the window manager as a client asks for it (EWMH:
    // a message to the root), since Qt's own request may not have gone out.
    // A window manager takes it away itself when the window is activated.
    static const xcb_atom_t state = atom(connection, "_NET_WM_STATE");
    static const xcb_atom_t demandsAttention = atom(connection, "_NET_WM_STATE_DEMANDS_ATTENTION");
    const xcb_window_t root = rootAndParent(connection, window).first;
    if (state != XCB_ATOM_NONE && demandsAttention != XCB_ATOM_NONE && root != XCB_WINDOW_NONE) {
        constexpr quint32 Remove = 0, Add = 1, FromAnApplication = 1;
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = state;
        message.data.data32[0] = urgent ? Add : Remove;
        message.data.data32[1] = demandsAttention;
        message.data.data32[3] = FromAnApplication;
        xcb_send_event(connection, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&message));
    }
    xcb_flush(connection);
}
