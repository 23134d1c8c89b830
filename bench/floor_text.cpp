// The text floor: the bare floor (floor.cpp) plus one line of text, drawn
// the way Orvanto's start screen draws its first caption. The first text a
// Qt program shows is expensive in itself: it loads fontconfig, FreeType and
// HarfBuzz, matches a face and builds the accessibility object of a label.
// Every Qt program that shows a word pays that, so it belongs to the floor a
// game with captions is measured against, not to the game.

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // The same stand-ins for the start screen's face as the game takes, so
    // that fontconfig has the same matching to do.
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                                QStringLiteral("DejaVu Sans")});
    QWidget window;
    window.setWindowTitle(QStringLiteral("Orvanto text floor"));
    window.setFixedSize(233, 245);
    window.setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    QLabel label(QStringLiteral("Логин:"), &window);
    label.move(12, 8);
    label.adjustSize();
    window.show();
    return QApplication::exec();
}
