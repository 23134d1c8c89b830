#include "ui/Main.h"

#include <QApplication>

#include <sys/resource.h>

int main(int argc, char *argv[])
{
    // A host holds every connection it refuses; let it hold as many as the
    // system allows rather than the small default of a desktop session.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvanto"));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.orvanto.Orvanto")); // the menu entry it belongs to
    // A steady caret: a blinking one wakes the program twice a second while
    // it waits on the start screen for nothing but the player.
    QApplication::setCursorFlashTime(0);
    TForm1 window;
    Form1 = &window;
    window.show();
    return QApplication::exec();
}
