#include "Main.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvanto"));
    TForm1 window;
    Form1 = &window;
    window.show();
    return QApplication::exec();
}
