#include "ui/Main.h"
#include "ui/widgets.h"
#include "net/descriptors.h"

#include <QApplication>
#include <QPixmapCache>

int main(int argc, char *argv[])
{
    // A host holds every connection it refuses; let it hold as many as the
    // system allows rather than the small default of a desktop session.
    RaiseDescriptorLimit();

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvanto"));
    QGuiApplication::setDesktopFileName(QLatin1String(AppId)); // the menu entry it belongs to
    // A steady caret: a blinking one wakes the program twice a second while
    // it waits on the start screen for nothing but the player.
    QApplication::setCursorFlashTime(0);
    // The style keeps what it draws of buttons and scroll bars in the
    // application's pixmap cache, and the cache trims itself by a timer
    // that wakes an idle window every 10 to 30 seconds until it is empty,
    // starting over at the next repaint. This window is small and repaints
    // little: keep nothing, and there is nothing to trim. The style draws
    // the same pixels either way; it only draws them afresh. At zero the
    // cache takes nothing in and so never starts its timer (Qt 6.4 and 6.8
    // checked; tst_solo's pixmapCacheAtZeroKeepsNothing fails should a later
    // Qt read zero otherwise).
    QPixmapCache::setCacheLimit(0);
    TForm1 window;
    window.show();
    return QApplication::exec();
}
