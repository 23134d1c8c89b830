// The window and a game against the computer, clicked through offscreen.

#include "fixture.h"
#include "common/conventions.h"

#include <QAccessible>
#include <QClipboard>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmapCache>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolTip>
#include <QtTest>
#include <qpa/qwindowsysteminterface.h>

#include <memory>

// Drives the real window through a game against the computer and checks what a player would see:
// layout, text limits, board, scores and log. init() builds a new TestWindows and takes a window
// from it for each test and data row, and cleanup() destroys both, so no board or score carries
// over. Most of the game tests start through startComputerGame(), lay out a position with
// setBoardOf(), click a cell and then read the board, the scores and the log. Where the window
// answers later, as after the pause on a finished board or when the log scrolls, the test runs
// events until the change arrives. Tests that alter something the whole process shares, such as
// the screen density or the pixmap cache limit, restore it with a scope guard.
class TestSolo : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startScreenAtLaunch();
    void controlsSitWhereTheLayoutPutsThem();
    void statusLabelIsFullyVisible();
    void layoutFollowsTheDensityOfItsScreen();
    void tabOrderOnBothScreens();
    void editBoxesTakeTheirMaximumLength();
    void editBoxesCountCharacters_data();
    void editBoxesCountCharacters();
    void groupTitlesSitOnTheirFrames_data();
    void groupTitlesSitOnTheirFrames();
    void longNamesShowTheirBeginning_data();
    void longNamesShowTheirBeginning();
    void buildingLeavesTheApplicationFontAlone();
    void pixmapCacheAtZeroKeepsNothing();
    void emptyLoginStopsEveryStartButton_data();
    void emptyLoginStopsEveryStartButton();
    void blankLoginStartsAComputerGame();
    void computerGameStartsOnEmptyBoardKeepingScores();
    void clickOnOccupiedCellDoesNothing();
    void computerBlocksOrWins_data();
    void computerBlocksOrWins();
    void humanWinMakesTheComputerOpen();
    void computerWinLeavesTheOpeningToTheHuman();
    void drawChangesNoScoreAndLogsByTheDigit_data();
    void drawChangesNoScoreAndLogsByTheDigit();
    void refusedClickStillJudgesAndComputerMoves();
    void computerOnFullBoardOnlyGivesTheTurn();
    void finishedBoardStaysForTheFullPause();
    void uncaughtErrorEndsTheHandlerInAStopBox();
    void logHoldsEveryLineAtOnceAndShowsTheNewest();
    void undoInTheLogNeverTakesBackTheGamesLines();

private:
    void startComputerGame(const QString &name = QStringLiteral("Иван"));
    QStringList logTexts() const;
    bool logShowsLine(int number) const;
    int marks(char mark) const;
    QLineEdit *edit(const QString &name) const;

    // Members are destroyed in reverse order of declaration, which would take `windows` away
    // before the window that came from it. cleanup() therefore resets the two by hand, the window
    // first.
    std::unique_ptr<TForm1> form;
    std::unique_ptr<TestWindows> windows;
};

void TestSolo::init()
{
    windows = std::make_unique<TestWindows>();
    form = windows->window();
}

void TestSolo::cleanup()
{
    form.reset();
    windows.reset();
}

// Takes the player's way in, a name in the login box and a click on Button1, so the checks of the
// start screen run as well. An empty name would leave the window on that screen. The window need
// not be shown for the click to arrive.
void TestSolo::startComputerGame(const QString &name)
{
    form->login->setText(name);
    QTest::mouseClick(form->Button1, Qt::LeftButton);
}

// The log's lines without their time stamps.
QStringList TestSolo::logTexts() const
{
    QStringList texts = logOf(*form);
    for (QString &text : texts)
        text.remove(QRegularExpression(QStringLiteral("^\\[t\\] ")));
    return texts;
}

// True when the whole of line `number` (0 the first, -1 the last) lies
// inside the log's viewport.
bool TestSolo::logShowsLine(int number) const
{
    // A negative number means the last line. cursorRect() answers in viewport coordinates, which
    // is why it can be compared with the viewport's rectangle directly. Both ends of the line are
    // tested, since a line cut off at the bottom edge or wrapped onto a hidden row may still have
    // its start in view.
    QTextDocument *log = form->Chat->document();
    const QTextBlock block = number < 0 ? log->lastBlock() : log->findBlockByNumber(number);
    QTextCursor cursor(block);
    const QRect start = form->Chat->cursorRect(cursor);
    cursor.movePosition(QTextCursor::EndOfBlock);
    const QRect end = form->Chat->cursorRect(cursor);
    const QRect view = form->Chat->viewport()->rect();
    return view.contains(start) && view.contains(end);
}

// Used where the computer's cell is drawn at random: the tests can then say how many marks there
// are, but not where.
int TestSolo::marks(char mark) const
{
    const TBoard cells = form->board();
    return int(std::count(cells.begin(), cells.end(), mark));
}

// Lets a data row name its box as text. A name other than "login" or "ip" yields the message box.
QLineEdit *TestSolo::edit(const QString &name) const
{
    return name == u"login" ? form->login : name == u"ip" ? form->ip : form->msg;
}

namespace {

// Each character in a key event of its own, as a keyboard or an input
// method delivers it: an emoji is one key press with two UTF-16 units.
void typeCharacters(QWidget *target, const QString &text)
{
    // toUcs4() joins surrogate pairs. A loop over the QChars would send an emoji as two halves,
    // neither of which is a character.
    for (const char32_t character : QStringView(text).toUcs4())
        QTest::sendKeyEvent(QTest::Click, target, Qt::Key_unknown, QString::fromUcs4(&character, 1), Qt::NoModifier);
}

QString times(int count, const QString &text)
{
    return text.repeated(count);
}

// What the widget shows, at the given scale, on the window's background.
QImage rendering(QWidget *widget, qreal scale)
{
    // The image has widget size times scale in pixels, and the device pixel ratio keeps the
    // painting in the widget's own coordinates. A new QImage holds undefined pixels, so it is
    // filled first, or two renderings of the same widget could differ. The final conversion drops
    // alpha, which leaves colours alone to be compared.
    QImage image(widget->size() * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    widget->render(&image);
    return image.convertToFormat(QImage::Format_RGB32);
}

bool isInk(QRgb pixel)
{
    return qGray(pixel) < 110; // text, not the grey of a frame line or the background
}

} // namespace

void TestSolo::startScreenAtLaunch()
{
    form->show();
    // A widget reports focus only while its window is active, so hasFocus() below would fail
    // before this.
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    QVERIFY(form->Panel1->isVisible());
    QVERIFY(!form->Panel2->isVisible());
    QVERIFY(form->login->text().isEmpty());
    QVERIFY(form->login->hasFocus());
    QCOMPARE(form->ip->text(), QStringLiteral("127.0.0.1"));
    QVERIFY(form->error->text().isEmpty());
    QCOMPARE(form->windowTitle(), QStringLiteral("Orvanto"));
    QCOMPARE(form->NP1->text(), QStringLiteral("0"));
    QCOMPARE(form->NP2->text(), QStringLiteral("0"));
    QCOMPARE(boardOf(*form), QStringLiteral("........."));
    QVERIFY(!form->hod());
    QVERIFY(!form->solo());
    // Opening the window must not touch the network: neither the listening nor the connecting
    // socket is in use until a button asks for it.
    QVERIFY(!form->SSocket->isListening());
    QCOMPARE(form->CSocket->state(), QAbstractSocket::UnconnectedState);

    const Qt::WindowFlags flags = form->windowFlags();
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QCOMPARE(form->minimumSize(), form->maximumSize()); // cannot be resized
}

// Geometry is relative to the parent, so a control in a group box is measured from the corner of
// that box; the parents are compared for the same reason. The numbers hold at 96 dpi.
void TestSolo::controlsSitWhereTheLayoutPutsThem()
{
    QCOMPARE(form->login->geometry(), QRect(12, 24, 208, 21));
    QCOMPARE(form->GroupBox1->geometry(), QRect(12, 48, 209, 78));
    QCOMPARE(form->Bserver->geometry(), QRect(8, 16, 193, 25));
    QCOMPARE(form->Button1->geometry(), QRect(8, 47, 193, 25));
    QCOMPARE(form->GroupBox2->geometry(), QRect(12, 132, 209, 89));
    QCOMPARE(form->ip->geometry(), QRect(8, 32, 193, 21));
    QCOMPARE(form->Bclient->geometry(), QRect(8, 56, 193, 25));
    QCOMPARE(form->Bserver->parentWidget(), form->GroupBox1);
    QCOMPARE(form->ip->parentWidget(), form->GroupBox2);
    QCOMPARE(form->Label2->pos(), QPoint(12, 8));
    QCOMPARE(form->Label1->pos(), QPoint(8, 16));

    QCOMPARE(form->player1->geometry(), QRect(9, 12, 57, 13));
    QCOMPARE(form->NP1->geometry(), QRect(9, 40, 57, 32));
    QCOMPARE(form->player2->geometry(), QRect(167, 12, 57, 13));
    // NP1 starts at 40 and NP2 at 39, so the two scores cannot share one vertical position in the
    // layout.
    QCOMPARE(form->NP2->geometry(), QRect(167, 39, 57, 32));
    // The log is built with the game screen, in the place it has among the
    // screen's controls for the stacking order and screen readers.
    QVERIFY(!form->Chat);
    // Before the first game `Chat` is null, and code that can run on the start screen has to allow
    // for that.
    startComputerGame();
    QVERIFY(form->Chat);
    const QObjectList controls = form->Panel2->children();
    // The log is created later than its neighbours, and a new child goes to the end of the list.
    // It has to be moved between msg and B6 to get this index.
    QCOMPARE(controls.indexOf(form->Chat), controls.indexOf(form->msg) + 1);
    QCOMPARE(controls.indexOf(form->B6), controls.indexOf(form->Chat) + 1);
    QCOMPARE(form->Chat->geometry(), QRect(8, 113, 217, 81));
    // isVisible() would be false here because the window itself has not been shown. isVisibleTo()
    // asks whether the log would appear along with it.
    QVERIFY(form->Chat->isVisibleTo(form.get()));
    QCOMPARE(form->msg->geometry(), QRect(9, 200, 137, 21));
    QCOMPARE(form->MsgB->geometry(), QRect(152, 200, 73, 21));
    QCOMPARE(form->whereToJoin->geometry(), QRect(8, 227, 217, 13)); // shown by a waiting host only
    QVERIFY(form->whereToJoin->isHidden());
    // The cells where the form puts them, written out as the form gives them.
    constexpr QRect cells[10] = {{},
                                 QRect(72, 8, 25, 25),  QRect(104, 8, 25, 25),  QRect(136, 8, 25, 25),
                                 QRect(72, 40, 25, 25), QRect(104, 40, 25, 25), QRect(136, 40, 25, 25),
                                 QRect(72, 72, 25, 25), QRect(104, 72, 25, 25), QRect(136, 72, 25, 25)};
    // Entry 0 of the table is empty so that the cell number is the index. Columns and rows are 32
    // pixels apart: cell 6 is in the third column and second row, at 72 + 2 * 32 = 136 and 8 + 32
    // = 40.
    for (int cell = 1; cell <= 9; ++cell) {
        QCOMPARE(form->field(cell)->geometry(), cells[cell]);
        QCOMPARE(form->field(cell)->objectName(), QStringLiteral("B%1").arg(cell));
        QVERIFY(form->field(cell)->font().bold());
    }
    QCOMPARE(form->B7->geometry().topLeft(), QPoint(72, 72));
    QCOMPARE(form->NP1->font().pointSize(), 20);
    QCOMPARE(form->Chat->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(form->Chat->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(!form->Chat->isReadOnly());
    // Both screens cover the whole window, so one has to be hidden for the other to be seen.
    QCOMPARE(form->Panel1->geometry(), form->rect());
    QCOMPARE(form->Panel2->geometry(), form->rect());
}

void TestSolo::statusLabelIsFullyVisible()
{
    const QRect label = form->error->geometry();
    QCOMPARE(label.left(), 8);
    QCOMPARE(label.size(), QSize(209, 13));
    QVERIFY(form->Panel1->rect().contains(label));
    // The casts give the list one element type, which the compiler could not deduce from three
    // different widget classes.
    for (QWidget *other : {static_cast<QWidget *>(form->Label2), static_cast<QWidget *>(form->login),
                           static_cast<QWidget *>(form->GroupBox1), static_cast<QWidget *>(form->GroupBox2)})
        QVERIFY2(!other->geometry().intersects(label), qPrintable(other->objectName()));
    QVERIFY(form->error->font().bold());
    QCOMPARE(form->error->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    QVERIFY(form->error->alignment() & Qt::AlignHCenter);

    // The longest text it shows fits inside it.
    form->error->setText(QStringLiteral("Сервер уже занят другим игроком!"));
    // Measured with the label's own bold font; bold text runs wider than plain, so measuring with
    // another font could pass while the text is cut off.
    QVERIFY(form->error->fontMetrics().horizontalAdvance(form->error->text()) <= label.width());
}

// The desktop's font density changes while the window is up (the fonts
// alone, as Xft.dpi does with Qt's scaling off): the window is laid out
// again at the new scale, and back.
void TestSolo::layoutFollowsTheDensityOfItsScreen()
{
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QScreen *screen = form->screen();
    QVERIFY(screen);
    // The expected sizes start from 96 dpi. A screen with another density, or a density forced
    // through the environment, would make them wrong without any change in the window.
    if (screen->logicalDotsPerInchY() != 96 || !qEnvironmentVariableIsEmpty("QT_FONT_DPI"))
        QSKIP("the screen's density is not the platform's own 96 dpi");
    // Hands Qt the notice that the platform plugin would send for a real change. It goes through
    // the window system's event queue, and the flush delivers it at once, so the caller can check
    // the new layout on the next line.
    const auto setDensity = [screen](qreal dpi) {
        QWindowSystemInterface::handleScreenLogicalDotsPerInchChange(screen, dpi, dpi);
        QWindowSystemInterface::flushWindowSystemEvents();
    };
    setDensity(144);
    // QCOMPARE leaves the function when it fails, so a plain call at the end would be skipped and
    // the following tests would run at 144 dpi.
    const auto back = qScopeGuard([&] { setDensity(96); }); // for the tests that follow
    QCOMPARE(form->logicalDpiY(), 144);
    // 144 / 96 is 1.5. The window of 233 by 245 becomes 349.5 by 367.5, rounded up to 350 by 368;
    // the login box moves from 12, 24 to 18, 36, and its height of 21 becomes 31.5, hence 32.
    QCOMPARE(form->size(), QSize(350, 368));
    QCOMPARE(form->login->geometry(), QRect(18, 36, 312, 32));
    QCOMPARE(form->error->geometry(), QRect(12, 341, 314, 19));
    // Fonts and boxes have to grow together. If the font alone followed the density, the line of
    // text would be taller than the label.
    QVERIFY(form->error->fontMetrics().height() <= form->error->contentsRect().height());
    QVERIFY(form->Label2->geometry().bottom() < form->login->geometry().top());
    setDensity(96);
    // Exactly the first numbers again, so going up and back must not lose or gain a pixel through
    // rounding.
    QCOMPARE(form->size(), QSize(233, 245));
    QCOMPARE(form->login->geometry(), QRect(12, 24, 208, 21));
    QCOMPARE(form->Label2->pos(), QPoint(12, 8));
}

void TestSolo::tabOrderOnBothScreens()
{
    form->show();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    // The first control is repeated at the end to check that Tab wraps round. The loop compares an
    // entry and then presses Tab, and the last entry is compared after it.
    const QList<QWidget *> start{form->login, form->Bserver, form->Button1, form->ip, form->Bclient,
                                 form->login};
    for (qsizetype i = 0; i + 1 < start.size(); ++i) {
        QCOMPARE(QApplication::focusWidget(), start[i]);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QCOMPARE(QApplication::focusWidget(), form->login);

    startComputerGame();
    // Sets a known starting point, so this test does not depend on where a new game puts the
    // focus.
    form->MsgB->setFocus();
    // The log is in the middle of this chain although it can be edited, so Tab must move on from
    // it. An editable QPlainTextEdit would by default insert a tab character instead and the chain
    // would end there.
    const QList<QWidget *> game{form->MsgB, form->msg, form->Chat, form->B6, form->B3, form->B2, form->B1,
                                form->B4, form->B5, form->B7, form->B8, form->B9, form->MsgB};
    for (qsizetype i = 0; i + 1 < game.size(); ++i) {
        QCOMPARE(QApplication::focusWidget(), game[i]);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QCOMPARE(QApplication::focusWidget(), form->MsgB);
}

// One character more than the limit is typed, and the box must hold exactly the limit: the extra
// one is refused, and nothing before it is lost.
void TestSolo::editBoxesTakeTheirMaximumLength()
{
    const QList<std::pair<QLineEdit *, int>> boxes{{form->login, 16}, {form->ip, 15}, {form->msg, 100}};
    for (const auto &[box, length] : boxes) {
        box->clear();
        QTest::keyClicks(box, QString(length + 1, u'w'));
        QCOMPARE(box->text(), QString(length, u'w'));
    }
}

void TestSolo::editBoxesCountCharacters_data()
{
    // One character for the player, but two UTF-16 units in a QString. QLineEdit's own maximum
    // length counts units and would stop at 8 of these with a limit of 16.
    const QString smile = QStringLiteral("😀");
    const QString cyrillic15 = QStringLiteral("абвгдеёжзийклмн");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("cursor"); // -1: at the end
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("after");
    QTest::newRow("login: 16 emoji, the 17th refused")
        << "login" << QString() << -1 << "type" << times(17, smile) << times(16, smile);
    QTest::newRow("login: 15 Cyrillic letters and an emoji")
        << "login" << QString() << -1 << "type" << cyrillic15 + smile + u'ж' << cyrillic15 + smile;
    QTest::newRow("login: 20 pasted emoji leave 16") << "login" << QString() << -1 << "paste" << times(20, smile)
                                                     << times(16, smile);
    // Fifteen letters leave room for one character, so the first of the three emoji goes in whole
    // and the other two are dropped.
    QTest::newRow("login: a paste cut to the one place left")
        << "login" << cyrillic15 << -1 << "paste" << times(3, smile) << cyrillic15 + smile;
    // Fourteen letters leave two places. At position 3 two of the three emoji are inserted, and
    // the 11 letters behind the cursor stay: 3 + 2 + 11 = 16. Cutting the finished text at its end
    // would have kept the third emoji and lost a letter.
    QTest::newRow("login: a paste in the middle keeps what follows")
        << "login" << cyrillic15.left(14) << 3 << "paste" << times(3, smile)
        << cyrillic15.left(3) + times(2, smile) + cyrillic15.mid(3, 11);
    QTest::newRow("login: set to 20 emoji") << "login" << QString() << -1 << "set" << times(20, smile)
                                            << times(16, smile);
    QTest::newRow("login: 16 ASCII, the 17th refused") << "login" << QString() << -1 << "type" << times(17, "w")
                                                       << times(16, "w");
    QTest::newRow("ip: 15 ASCII, the 16th refused") << "ip" << QString() << -1 << "type" << times(16, "1")
                                                    << times(15, "1");
    QTest::newRow("ip: 15 Cyrillic letters") << "ip" << QString() << -1 << "type" << cyrillic15 + u'ж'
                                             << cyrillic15;
    QTest::newRow("msg: 100 emoji, the 101st refused") << "msg" << QString() << -1 << "type" << times(101, smile)
                                                       << times(100, smile);
    QTest::newRow("msg: 120 pasted emoji leave 100") << "msg" << QString() << -1 << "paste" << times(120, smile)
                                                     << times(100, smile);
    // The box holds 99 units before the first emoji and 101 after it, yet that is 100 characters.
    // The second emoji is refused.
    QTest::newRow("msg: an emoji in the last place") << "msg" << times(99, "w") << -1 << "type" << smile + smile
                                                     << times(99, "w") + smile;
    QTest::newRow("msg: 100 ASCII, the 101st refused") << "msg" << QString() << -1 << "type" << times(101, "w")
                                                       << times(100, "w");
}

void TestSolo::editBoxesCountCharacters()
{
    QFETCH(QString, box);
    QFETCH(QString, before);
    QFETCH(int, cursor);
    QFETCH(QString, how);
    QFETCH(QString, input);
    QFETCH(QString, after);
    QLineEdit *target = edit(box);
    target->setText(before);
    // Makes sure the starting text was not shortened itself, or the row would test something other
    // than what it says.
    QCOMPARE(target->text(), before);
    // setText() leaves the cursor at the end, which is what -1 stands for, so it is moved only for
    // a real position.
    if (cursor >= 0)
        target->setCursorPosition(cursor);
    if (how == u"type") {
        typeCharacters(target, input);
    } else if (how == u"paste") {
        QApplication::clipboard()->setText(input);
        // A platform without a working clipboard shows up here and not as a puzzling result of the
        // paste.
        QCOMPARE(QApplication::clipboard()->text(), input);
        target->paste();
    } else {
        target->setText(input);
    }
    QCOMPARE(target->text(), after);
}

void TestSolo::groupTitlesSitOnTheirFrames_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<qreal>("scale");
    for (const qreal scale : {1.0, 2.0}) {
        QTest::addRow("create a game, %gx", scale) << "GroupBox1" << scale;
        QTest::addRow("join, %gx", scale) << "GroupBox2" << scale;
    }
}

// The frame's top line runs through the middle of the title, the title
// interrupts it, and no control in the group reaches up to it.
void TestSolo::groupTitlesSitOnTheirFrames()
{
    QFETCH(QString, group);
    QFETCH(qreal, scale);
    QGroupBox *box = group == u"GroupBox1" ? form->GroupBox1 : form->GroupBox2;
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    const QImage image = rendering(form->Panel1, scale);
    const QRect area(box->geometry().topLeft() * scale, box->geometry().size() * scale);
    // Takes coordinates in image pixels from the corner of the group box, so 0, 0 is the box's top
    // left corner at either scale.
    const auto at = [&](int x, int y) { return image.pixel(area.left() + x, area.top() + y); };
    // The top row of the box, close to its left edge, lies above the frame line and away from the
    // title, so it shows the bare background. The check that `line` is above 0 confirms it.
    const QRgb background = at(int(3 * scale), 0);

    // Down the left edge, three pixels in, the first thing met is the line.
    const int leftColumn = int(3 * scale);
    int line = -1;
    for (int y = 0; y < area.height() && line < 0; ++y)
        if (at(leftColumn, y) != background)
            line = y;
    QVERIFY2(line > 0, "no top line at the left edge of the frame");
    const QRgb lineColour = at(leftColumn, line);
    QCOMPARE(at(area.width() - 1 - leftColumn, line), lineColour); // it runs to the right edge too
    // The frame line is drawn in two tones, one under the other and one unit each: 2 rows at scale
    // 1 and 4 at scale 2. Ink is looked for below both.
    const int belowLine = line + int(2 * scale); // past the dark and the light row

    // Starts at the full height so that the first child lowers it. In GroupBox1 the highest child
    // begins at 16, which gives row 16 at scale 1 and 32 at scale 2. Direct children are enough,
    // as deeper ones have geometry relative to another parent.
    int childrenTop = area.height();
    for (QWidget *child : box->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        childrenTop = std::min(childrenTop, int(child->geometry().top() * scale));
    QVERIFY2(childrenTop >= belowLine,
             qPrintable(QStringLiteral("a control starts at row %1, on the line at row %2").arg(childrenTop).arg(line)));

    // The title's ink straddles the line, and the line stops where it is.
    int inkLeft = area.width(), inkRight = -1;
    bool inkBelow = false;
    // The width of the title is taken from its ink above the line, where nothing else is drawn.
    // The search below stops at the first control, or the caption of a button would pass for the
    // lower part of the title.
    for (int x = 0; x < area.width(); ++x) {
        for (int y = 0; y < line; ++y) {
            if (isInk(at(x, y))) {
                inkLeft = std::min(inkLeft, x);
                inkRight = std::max(inkRight, x);
            }
        }
        for (int y = belowLine; y < childrenTop; ++y)
            inkBelow = inkBelow || isInk(at(x, y));
    }
    QVERIFY2(inkRight >= 0, "no title above the line");
    QVERIFY2(inkBelow, "no title below the line");
    QVERIFY(inkLeft > leftColumn);
    QVERIFY(inkRight < area.width() - 1 - leftColumn);
    // Between the first and last ink column no pixel may have the line's colour, gaps between
    // letters included. That means the line is interrupted for the whole title and not merely
    // painted over by it.
    int lineUnderTitle = 0;
    for (int x = inkLeft; x <= inkRight; ++x)
        lineUnderTitle += at(x, line) == lineColour;
    QVERIFY2(lineUnderTitle == 0, qPrintable(QStringLiteral("%1 pixels of line cross the title").arg(lineUnderTitle)));
}

void TestSolo::longNamesShowTheirBeginning_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qreal>("scale");
    QTest::addColumn<bool>("fits");
    for (const qreal scale : {1.0, 2.0}) {
        QTest::addRow("short, %gx", scale) << "Иван" << scale << true;
        QTest::addRow("16 letters, %gx", scale) << "Константинополец" << scale << false;
        QTest::addRow("16 wide Latin letters, %gx", scale) << "WWWWWWWWWWWWWWWW" << scale << false;
        // Sixteen characters, so it fits the login box unchanged. It has to appear with its tags
        // as letters, both in the label and in the tooltip.
        QTest::addRow("markup from the peer, %gx", scale) << "<b>Константи</b>" << scale << false;
    }
}

void TestSolo::longNamesShowTheirBeginning()
{
    QFETCH(QString, name);
    QFETCH(qreal, scale);
    QFETCH(bool, fits);
    QLabel *label = form->player1;
    startComputerGame(name);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QCOMPARE(label->text(), name);
    // A screen reader must get the whole name even when the label shows it shortened.
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(label);
    QVERIFY(accessible);
    QCOMPARE(accessible->text(QAccessible::Name), name);

    // What a plain label of the same size and font shows: centred for a name
    // that fits; for one that does not, the same beginning at the left edge,
    // but cut in the middle of a letter where this one has an ellipsis.
    QLabel reference(name);
    // A QLabel guesses the format by default and would show the row with tags as bold text.
    reference.setTextFormat(Qt::PlainText);
    QFont font = label->font(); // all of it, not only what the label set itself
    // A font set on a widget passes on just the properties marked as set, and the rest comes from
    // the surroundings. Marking all of them makes the reference label draw with exactly the font
    // the tested label has.
    font.setResolveMask(QFont::AllPropertiesResolved);
    reference.setFont(font);
    reference.setPalette(label->palette());
    reference.setAlignment(fits ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
    reference.resize(label->size());
    const QImage shown = rendering(label, scale);
    const QImage expected = rendering(&reference, scale);
    if (fits) {
        QCOMPARE(shown, expected);
    } else {
        // The ellipsis falls in the right half, so the left half has to match the plain label
        // pixel by pixel. The check on the whole image then makes sure that the end does differ.
        const QRect leftHalf(0, 0, shown.width() / 2, shown.height());
        QCOMPARE(shown.copy(leftHalf), expected.copy(leftHalf));
        QVERIFY(shown != expected);
    }

    const QPoint inside(label->width() / 2, label->height() / 2);
    // Sends the event that Qt would send after the mouse has rested on the label, which spares the
    // test the waiting time.
    QHelpEvent help(QEvent::ToolTip, inside, label->mapToGlobal(inside));
    QApplication::sendEvent(label, &help);
    if (fits) {
        QVERIFY(!QToolTip::isVisible());
    } else {
        QVERIFY(QToolTip::isVisible());
        // A tooltip may be read as rich text. Reading it as HTML and taking the plain text back
        // gives what the player sees; a name put in without escaping would lose its tags on the
        // way.
        QTextDocument tip;
        tip.setHtml(QToolTip::text());
        QCOMPARE(tip.toPlainText(), name);
    }
    QToolTip::hideText();
    // hideText() hides the tip after a short delay. The tip is shared by the application, so one
    // left over could make the next row find a tooltip where none belongs.
    QTRY_VERIFY(!QToolTip::isVisible());
}

// The window is built in its own font, and message boxes, which do not take
// the window's font, must still find the desktop's.
void TestSolo::buildingLeavesTheApplicationFontAlone()
{
    const QFont desktop = QApplication::font();
    // The rest of the test shows something only if the window's font differs from the desktop's,
    // so that is checked first.
    QVERIFY(desktop != form->font());
    TForm1 another;
    QCOMPARE(QApplication::font(), desktop);
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Orvanto"), QStringLiteral("x"), QMessageBox::Ok, form.get());
    QCOMPARE(box.font(), desktop);
}

// The program sets the pixmap cache's limit to zero so that the cache never
// holds anything to trim by a timer. The window must look the same either
// way, on both screens and both scales, and at zero the cache must refuse
// what it is offered: a Qt that read zero as "no limit" would keep it all.
void TestSolo::pixmapCacheAtZeroKeepsNothing()
{
    const int limit = QPixmapCache::cacheLimit();
    const auto restore = qScopeGuard([limit] { QPixmapCache::setCacheLimit(limit); });
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    // Returns four images in a fixed order: the start screen and the game screen at scale 1, then
    // both at scale 2. The number in a failure message refers to this order. It leaves the start
    // screen showing, so the second call begins like the first.
    const auto screens = [&] {
        QList<QImage> images;
        for (const qreal scale : {1.0, 2.0}) {
            form->Panel1->show();
            form->Panel2->hide();
            images << rendering(form.get(), scale);
            form->Panel1->hide();
            form->Panel2->show();
            images << rendering(form.get(), scale);
        }
        form->Panel2->hide();
        form->Panel1->show();
        return images;
    };
    const QString probe = QStringLiteral("orvanto-probe");
    QPixmap offered(16, 16);
    offered.fill(Qt::red);
    QPixmap found;

    QPixmapCache::clear();
    const QList<QImage> cached = screens();
    // Shows that the probe is accepted while there is room, so its refusal later must come from
    // the limit of zero.
    QVERIFY(QPixmapCache::insert(probe, offered)); // a cache with room takes it
    QVERIFY(QPixmapCache::find(probe, &found));

    QPixmapCache::setCacheLimit(0);
    // Empties the cache so that the second set of images is drawn without pixmaps left from the
    // first.
    QPixmapCache::clear();
    const QList<QImage> uncached = screens();
    for (qsizetype i = 0; i < cached.size(); ++i)
        QVERIFY2(uncached[i] == cached[i], qPrintable(QStringLiteral("rendering %1 differs").arg(i)));
    QVERIFY(!QPixmapCache::insert(probe, offered));
    QVERIFY(!QPixmapCache::find(probe, &found));
}

void TestSolo::emptyLoginStopsEveryStartButton_data()
{
    QTest::addColumn<QString>("button");
    QTest::newRow("network game") << "Bserver";
    QTest::newRow("against the computer") << "Button1";
    QTest::newRow("join") << "Bclient";
}

void TestSolo::emptyLoginStopsEveryStartButton()
{
    QFETCH(QString, button);
    QPushButton *target = button == u"Bserver" ? form->Bserver : button == u"Button1" ? form->Button1 : form->Bclient;
    // The second click finds the error message already in place and must end the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
        QTest::mouseClick(target, Qt::LeftButton);
        QCOMPARE(form->error->text(), QStringLiteral("Укажите Ваш Логин!"));
        // The window is not shown in this test, so isVisible() would be false for both panels.
        // isHidden() tells which one was hidden on purpose.
        QVERIFY(!form->Panel1->isHidden());
        QVERIFY(form->Panel2->isHidden());
        QVERIFY(!form->SSocket->isListening());
        QCOMPARE(form->CSocket->state(), QAbstractSocket::UnconnectedState);
        QVERIFY(!form->solo());
        QVERIFY(form->player1->text().isEmpty());
        QVERIFY(logOf(*form).isEmpty());
    }
}

void TestSolo::blankLoginStartsAComputerGame()
{
    // One blank is a name: the login is compared with the empty text and is not trimmed first.
    startComputerGame(QStringLiteral(" "));
    QVERIFY(form->Panel1->isHidden());
    QVERIFY(!form->Panel2->isHidden());
    QCOMPARE(form->player1->text(), QStringLiteral(" "));
    QVERIFY(form->error->text().isEmpty());
}

void TestSolo::computerGameStartsOnEmptyBoardKeepingScores()
{
    // Every value is set to something a new game would not produce by itself. Scores of 0 could
    // not show whether they were kept or reset.
    form->error->setText(QStringLiteral("Сервер отключился"));
    form->NP1->setText(QStringLiteral("3"));
    form->NP2->setText(QStringLiteral("2"));
    // "00" announces a guest by name and writes two lines, the arrival and the turn.
    form->HostReceived({QStringLiteral("00"), QStringLiteral("Гость")}); // earlier lines
    const QStringList earlier = logOf(*form);
    QCOMPARE(earlier.size(), 2);
    setBoardOf(*form, "XO.......");
    startComputerGame(QStringLiteral("Иван"));
    QCOMPARE(boardOf(*form), QStringLiteral("........."));
    QCOMPARE(form->player1->text(), QStringLiteral("Иван"));
    QCOMPARE(form->player2->text(), QStringLiteral("Компьютер"));
    QVERIFY(form->hod());
    QVERIFY(form->solo());
    QCOMPARE(form->NP1->text(), QStringLiteral("3"));
    QCOMPARE(form->NP2->text(), QStringLiteral("2"));
    QCOMPARE(logOf(*form), earlier);
    QCOMPARE(form->error->text(), QStringLiteral("Сервер отключился"));
}

void TestSolo::clickOnOccupiedCellDoesNothing()
{
    startComputerGame();
    setBoardOf(*form, "O.X......");
    // One cell with the other side's mark and one with the player's own. The turn stays with the
    // player after both, so the computer must not answer a click that placed nothing.
    for (QPushButton *cell : {form->B1, form->B3}) {
        QTest::mouseClick(cell, Qt::LeftButton);
        QCOMPARE(boardOf(*form), QStringLiteral("O.X......"));
        QVERIFY(form->hod());
        QVERIFY(logOf(*form).isEmpty());
    }
}

void TestSolo::computerBlocksOrWins_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<int>("click");
    QTest::addColumn<QByteArray>("after");
    // The click on 1 gives X the cells 1 and 5, and the computer must take 9.
    QTest::newRow("blocks the 1-5-9 diagonal") << QByteArray("..O.X....") << 1 << QByteArray("X.O.X...O");
    // The click on 2 leaves X with two threats, 3 on the top row and 7 on the left column. The
    // computer stops the first one, as in the table for ComputerChoice.
    QTest::newRow("blocks line 1, leaves 7") << QByteArray("X..XO...O") << 2 << QByteArray("XXOXO...O");
}

void TestSolo::computerBlocksOrWins()
{
    QFETCH(QByteArray, before);
    QFETCH(int, click);
    QFETCH(QByteArray, after);
    startComputerGame();
    setBoardOf(*form, before.constData());
    QTest::mouseClick(form->field(click), Qt::LeftButton);
    QCOMPARE(boardOf(*form), QString::fromLatin1(after));
    QVERIFY(form->hod());
    QVERIFY(logOf(*form).isEmpty()); // moves against the computer are not logged
}

void TestSolo::humanWinMakesTheComputerOpen()
{
    startComputerGame();
    setBoardOf(*form, "XX.OO....");
    QTest::mouseClick(form->B3, Qt::LeftButton);
    QCOMPARE(form->NP1->text(), QStringLiteral("1"));
    QCOMPARE(form->NP2->text(), QStringLiteral("0"));
    QCOMPARE(logOf(*form), QStringList{"Вы выйграли! Ваш ход"});
    // One O and no X: the board was cleared and the computer made the opening move within the same
    // click.
    QCOMPARE(marks('O'), 1); // the computer opened the next game
    QCOMPARE(marks('X'), 0);
    QVERIFY(form->hod());
}

void TestSolo::computerWinLeavesTheOpeningToTheHuman()
{
    startComputerGame();
    setBoardOf(*form, "OO.XX....");
    QTest::mouseClick(form->B9, Qt::LeftButton); // ignores the threat; the computer takes 3
    QCOMPARE(form->NP2->text(), QStringLiteral("1"));
    QCOMPARE(form->NP1->text(), QStringLiteral("0"));
    QCOMPARE(logOf(*form), QStringList{"Вы праиграли! Ход соперника"});
    // Quite empty, in contrast to the player's win: after its own win the computer does not move
    // again.
    QCOMPARE(boardOf(*form), QStringLiteral("........."));
    QVERIFY(form->hod()); // the human opens, whatever the log line says
}

void TestSolo::drawChangesNoScoreAndLogsByTheDigit_data()
{
    QTest::addColumn<int>("digit");
    QTest::addColumn<QString>("line");
    QTest::newRow("1") << 1 << "Нечья! Ход соперника";
    QTest::newRow("0") << 0 << "Нечья! Ваш ход";
}

void TestSolo::drawChangesNoScoreAndLogsByTheDigit()
{
    QFETCH(int, digit);
    QFETCH(QString, line);
    startComputerGame();
    QList<int> asked;
    // A draw asks for a number below 2 to choose the log line, and that question gets the digit of
    // the row. Other questions come from the choice of a free cell, where 0 means the first one.
    windows->setRandom([&](int n) { asked << n; return n == 2 ? digit : 0; });
    setBoardOf(*form, "XOXXOOO.X");
    QTest::mouseClick(form->B8, Qt::LeftButton);
    // The line is chosen before the computer opens. With the order reversed the first question
    // would be about the free cells.
    QCOMPARE(asked.first(), 2);
    QCOMPARE(logOf(*form), QStringList{line});
    QCOMPARE(form->NP1->text(), QStringLiteral("0"));
    QCOMPARE(form->NP2->text(), QStringLiteral("0"));
    // The same for both digits: the number decides the words in the log but not who opens.
    QCOMPARE(boardOf(*form), QStringLiteral("O........")); // the computer opened on the first free cell
    QVERIFY(form->hod());
}

void TestSolo::refusedClickStillJudgesAndComputerMoves()
{
    startComputerGame();
    setBoardOf(*form, "XXX.O....");
    form->B9->setEnabled(false); // a disabled cell refuses the click
    // Called directly because a disabled button sends no click. The handler takes the cell as its
    // argument, so it serves B9 as well.
    form->B1Click(form->B9);
    QCOMPARE(form->NP1->text(), QStringLiteral("1")); // the check ran on the board as it was
    QCOMPARE(logOf(*form), QStringList{"Вы выйграли! Ваш ход"});
    QCOMPARE(marks('O'), 1); // and the computer answered
    QCOMPARE(marks('X'), 0);
}

void TestSolo::computerOnFullBoardOnlyGivesTheTurn()
{
    startComputerGame();
    setBoardOf(*form, "XOXXOOOXX");
    form->B1->setEnabled(false);
    form->ComputerMove();
    // A full board gives ComputerChoice nothing to return but 0, so no cell changes. The move also
    // does not judge the board, or this draw would have been logged.
    QCOMPARE(boardOf(*form), QStringLiteral("XOXXOOOXX"));
    QVERIFY(logOf(*form).isEmpty());
    QVERIFY(form->hod());
}

void TestSolo::finishedBoardStaysForTheFullPause()
{
    // The pause is set before a new window is made, and the window that init() had already taken
    // is replaced.
    windows->settings.resultPauseMs = 1000;
    form = windows->window();
    startComputerGame();
    setBoardOf(*form, "XX.OO....");
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(form->B3, Qt::LeftButton);
    // Scored at once, and the finished board stays untouched, the computer's
    // answer held back, while the window goes on running events.
    QCOMPARE(form->NP1->text(), QStringLiteral("1"));
    QVERIFY(form->boardShown());
    // Looked at between events for as long as the pause lasts.
    int looks = 0;
    QString changed;
    // Runs events between the looks until the board is released, for at most five seconds. The
    // predicate notes the first deviation and goes on, so a change in the middle of the pause is
    // found even if the board looks right again at the end.
    QVERIFY(QTest::qWaitFor([&] {
        if (!form->boardShown())
            return true;
        ++looks;
        if (changed.isEmpty() && boardOf(*form) != u"XXXOO....")
            changed = boardOf(*form);
        return false;
    }, 5000));
    QVERIFY2(changed.isEmpty(), qPrintable(changed));
    // With a single look or none, the comparison above would have proved next to nothing; two or
    // more show that events were handled during the pause.
    QVERIFY(looks > 1);
    QTRY_COMPARE_WITH_TIMEOUT(marks('O'), 1, 3000); // cleared, and the computer opened
    QCOMPARE(marks('X'), 0);
    // Measured from before the click, so an opening move that came too early fails here.
    QVERIFY(clock.elapsed() >= 1000);
    QCOMPARE(form->NP1->text(), QStringLiteral("1"));
}

void TestSolo::uncaughtErrorEndsTheHandlerInAStopBox()
{
    form->show();
    startComputerGame();
    // Adding to the score first converts this text to a number, which throws in the middle of the
    // click handler.
    form->NP1->setText(QStringLiteral("много")); // the score no longer converts
    setBoardOf(*form, "XX.OO....");

    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat format = Qt::AutoText;
    // Queued before the click, as a modal box may hold up the code behind it until someone closes
    // it. The lambda reads the box into the locals and then presses OK; the checks follow outside.
    QTimer::singleShot(0, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // A failure here leaves the lambda and not the test. The title then stays empty, and the
        // wait for it below fails as well.
        QVERIFY(box);
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        format = box->textFormat();
        QCOMPARE(box->buttons().size(), 1);
        QCOMPARE(box->standardButton(box->buttons().first()), QMessageBox::Ok);
        box->button(QMessageBox::Ok)->click();
    });
    QTest::mouseClick(form->B3, Qt::LeftButton);

    QTRY_VERIFY(!title.isEmpty());
    // Waits until the report is over, so that the state checked next is the one the program goes
    // on with.
    QTRY_VERIFY(!form->reporting());
    QCOMPARE(title, QStringLiteral("Orvanto"));
    // The message of StrToInt with a full stop added, since it ends in a letter.
    QCOMPARE(text, QStringLiteral("'много' is not a valid integer value."));
    QCOMPARE(icon, QMessageBox::Critical);
    QCOMPARE(format, Qt::PlainText);
    // The click ended where the error arose: the mark stands, nothing was
    // logged, the board was not cleared and the computer did not move.
    QCOMPARE(boardOf(*form), QStringLiteral("XXXOO...."));
    QVERIFY(logOf(*form).isEmpty());
    // The turn had already been taken from the player when the error arose, and nothing gave it
    // back.
    QVERIFY(!form->hod());

    // and the program goes on
    form->NP1->setText(QStringLiteral("0"));
    // A new game gives the turn back, and with a number in the score again the same click is
    // counted.
    startComputerGame();
    setBoardOf(*form, "XX.OO....");
    QTest::mouseClick(form->B3, Qt::LeftButton);
    QCOMPARE(form->NP1->text(), QStringLiteral("1"));
    QCOMPARE(windows->reports.size(), 1); // the first box only
}

void TestSolo::logHoldsEveryLineAtOnceAndShowsTheNewest()
{
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    startComputerGame();
    QTest::qWait(50);

    // More lines than the log shows at a time, straight from the handlers,
    // with no events run in between.
    QStringList expected;
    // Six guests with two lines each make twelve lines. The text is compared after each guest
    // before events have run, so writing it may not be put off to the event loop; scrolling may.
    for (int guest = 1; guest <= 6; ++guest) {
        const QString name = QStringLiteral("Гость %1").arg(guest);
        form->HostReceived({QStringLiteral("00"), name});
        expected << QStringLiteral("К Вам зашол ") + name << QStringLiteral("Ваш ход");
        QCOMPARE(logTexts(), expected); // a reader finds the text at once
    }

    // Once events have run, the newest line is in sight, at the bottom.
    QTRY_VERIFY(logShowsLine(-1));
    QScrollBar *bar = form->Chat->verticalScrollBar();
    // Without something to scroll, the newest line would be in sight in any case and the checks on
    // the position would mean nothing.
    QVERIFY(bar->maximum() > 0); // the log had to scroll to show it
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(!logShowsLine(0));
    QVERIFY(form->Chat->textCursor().atEnd());

    // A chat line at the top is in sight once events have run, the caret
    // at its start.
    form->HostReceived({QStringLiteral("10"), QStringLiteral("привет")});
    // "10" carries a chat line, which goes to the top under the name of the guest announced last,
    // while the lines for "00" go to the bottom.
    expected.prepend(QStringLiteral("Гость 6->привет"));
    QCOMPARE(logTexts(), expected);
    QTRY_VERIFY(logShowsLine(0));
    QCOMPARE(bar->value(), 0);
    QCOMPARE(form->Chat->textCursor().position(), 0);

    // And an append after it brings the newest line back into sight.
    form->HostReceived({QStringLiteral("00"), QStringLiteral("Гость 7")});
    expected << QStringLiteral("К Вам зашол Гость 7") << QStringLiteral("Ваш ход");
    QCOMPARE(logTexts(), expected);
    QTRY_VERIFY(logShowsLine(-1));
    QVERIFY(form->Chat->textCursor().atEnd());
}

void TestSolo::undoInTheLogNeverTakesBackTheGamesLines()
{
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    startComputerGame();
    form->HostReceived({QStringLiteral("00"), QStringLiteral("Гость")});
    const QStringList started = logTexts();
    QCOMPARE(started.size(), 2);

    // The player's own typing can be undone...
    form->Chat->setFocus();
    form->Chat->moveCursor(QTextCursor::End);
    QTest::keyClicks(form->Chat, QStringLiteral("abc"));
    QVERIFY(form->Chat->toPlainText().endsWith(QStringLiteral("abc")));
    // Typing without a break forms a single undo step, so one Ctrl+Z removes all three letters.
    QTest::keyClick(form->Chat, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(logTexts(), started);

    // ...but once the game has written, Ctrl+Z takes nothing back: neither
    // the game's lines nor typing from before them.
    QTest::keyClicks(form->Chat, QStringLiteral("xyz"));
    // This line goes in at the top, in front of "xyz". The undo step for the typing is older than
    // the line, and both must survive the key presses below.
    form->HostReceived({QStringLiteral("10"), QStringLiteral("привет")});
    const QString written = form->Chat->toPlainText();
    QVERIFY(written.contains(QStringLiteral("Гость->привет")));
    QVERIFY(written.endsWith(QStringLiteral("xyz")));
    // Pressed more than once so that earlier steps would be reached too if the history still held
    // them.
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(form->Chat, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(form->Chat->toPlainText(), written);
    QVERIFY(!form->Chat->document()->isUndoAvailable());
}

// Creates a full application object, which widgets, the clipboard and tooltips need.
QTEST_MAIN(TestSolo)
#include "tst_solo.moc"
