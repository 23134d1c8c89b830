// The floor for Orvanto's start-up, memory and idle figures: the least a Qt
// Widgets program can do and still show a window of the game's client size.
// Nothing else is created, so whatever Orvanto costs above this is its own.

#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Orvanto floor"));
    window.setFixedSize(233, 245);
    window.show();
    return QApplication::exec();
}
