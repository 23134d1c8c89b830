// The window and a game against the computer, clicked through offscreen.

#include "ui/Main.h"
#include "common/conventions.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextBlock>
#include <QTextDocument>
#include <QtTest>

#include <memory>

class TestSolo : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startScreenAtLaunch();
    void controlsSitWhereTheLayoutPutsThem();
    void statusLabelIsFullyVisible();
    void tabOrderOnBothScreens();
    void editBoxesTakeTheirMaximumLength();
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

private:
    void startComputerGame(const QString &name = QStringLiteral("Иван"));
    void setBoard(const char *cells);
    QString boardText() const;
    QStringList logLines() const;
    QStringList logTexts() const;
    bool logShowsLine(int number) const;
    int marks(char mark) const;

    std::unique_ptr<TForm1> form;
    QStringList reports;
};

void TestSolo::init()
{
    TForm1::ResultPause = 0;
    reports.clear();
    TForm1::ErrorReportHook = [this](const QString &text) { reports << text; };
    form = std::make_unique<TForm1>();
}

void TestSolo::cleanup()
{
    form.reset();
    TForm1::ErrorReportHook = {};
    SetRandomSource({});
}

void TestSolo::startComputerGame(const QString &name)
{
    form->login->setText(name);
    QTest::mouseClick(form->Button1, Qt::LeftButton);
}

void TestSolo::setBoard(const char *cells)
{
    for (int i = 1; i <= 9; ++i) {
        const char c = cells[i - 1];
        form->field(i)->setText(c == '.' ? QString() : QString(QChar(c)));
    }
}

QString TestSolo::boardText() const
{
    const TBoard cells = form->board();
    return QString::fromLatin1(cells.data(), int(cells.size()));
}

QStringList TestSolo::logLines() const
{
    const QString text = form->Chat->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(u'\n');
}

// The log's lines without their time stamps.
QStringList TestSolo::logTexts() const
{
    static const QRegularExpression stamp(QStringLiteral("^\\[[^\\]]*\\] "));
    QStringList texts = logLines();
    for (QString &text : texts)
        text.remove(stamp);
    return texts;
}

// True when the whole of line `number` (0 the first, -1 the last) lies
// inside the log's viewport.
bool TestSolo::logShowsLine(int number) const
{
    QTextDocument *log = form->Chat->document();
    const QTextBlock block = number < 0 ? log->lastBlock() : log->findBlockByNumber(number);
    QTextCursor cursor(block);
    const QRect start = form->Chat->cursorRect(cursor);
    cursor.movePosition(QTextCursor::EndOfBlock);
    const QRect end = form->Chat->cursorRect(cursor);
    const QRect view = form->Chat->viewport()->rect();
    return view.contains(start) && view.contains(end);
}

int TestSolo::marks(char mark) const
{
    const TBoard cells = form->board();
    return int(std::count(cells.begin(), cells.end(), mark));
}

void TestSolo::startScreenAtLaunch()
{
    form->show();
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
    QCOMPARE(boardText(), QStringLiteral("........."));
    QVERIFY(!form->hod());
    QVERIFY(!form->solo());
    QVERIFY(!form->SSocket->isListening());
    QCOMPARE(form->CSocket->state(), QAbstractSocket::UnconnectedState);

    const Qt::WindowFlags flags = form->windowFlags();
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QCOMPARE(form->minimumSize(), form->maximumSize()); // cannot be resized
}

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
    QCOMPARE(form->NP2->geometry(), QRect(167, 39, 57, 32));
    QCOMPARE(form->Chat->geometry(), QRect(8, 113, 217, 81));
    QCOMPARE(form->msg->geometry(), QRect(9, 200, 137, 21));
    QCOMPARE(form->MsgB->geometry(), QRect(152, 200, 73, 21));
    for (int cell = 1; cell <= 9; ++cell) {
        const QRect expected(72 + 32 * ((cell - 1) % 3), 8 + 32 * ((cell - 1) / 3), 25, 25);
        QCOMPARE(form->field(cell)->geometry(), expected);
        QCOMPARE(form->field(cell)->objectName(), QStringLiteral("B%1").arg(cell));
        QVERIFY(form->field(cell)->font().bold());
    }
    QCOMPARE(form->B7->geometry().topLeft(), QPoint(72, 72));
    QCOMPARE(form->NP1->font().pointSize(), 20);
    QCOMPARE(form->Chat->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(form->Chat->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(!form->Chat->isReadOnly());
    QCOMPARE(form->Panel1->geometry(), form->rect());
    QCOMPARE(form->Panel2->geometry(), form->rect());
}

void TestSolo::statusLabelIsFullyVisible()
{
    const QRect label = form->error->geometry();
    QCOMPARE(label.left(), 8);
    QCOMPARE(label.size(), QSize(209, 13));
    QVERIFY(form->Panel1->rect().contains(label));
    for (QWidget *other : {static_cast<QWidget *>(form->Label2), static_cast<QWidget *>(form->login),
                           static_cast<QWidget *>(form->GroupBox1), static_cast<QWidget *>(form->GroupBox2)})
        QVERIFY2(!other->geometry().intersects(label), qPrintable(other->objectName()));
    QVERIFY(form->error->font().bold());
    QCOMPARE(form->error->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    QVERIFY(form->error->alignment() & Qt::AlignHCenter);

    // The longest text it shows fits inside it.
    form->error->setText(QStringLiteral("Сервер уже занят другим игроком!"));
    QVERIFY(form->error->fontMetrics().horizontalAdvance(form->error->text()) <= label.width());
}

void TestSolo::tabOrderOnBothScreens()
{
    form->show();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    const QList<QWidget *> start{form->login, form->Bserver, form->Button1, form->ip, form->Bclient,
                                 form->login};
    for (qsizetype i = 0; i + 1 < start.size(); ++i) {
        QCOMPARE(QApplication::focusWidget(), start[i]);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QCOMPARE(QApplication::focusWidget(), form->login);

    startComputerGame();
    form->MsgB->setFocus();
    const QList<QWidget *> game{form->MsgB, form->msg, form->Chat, form->B6, form->B3, form->B2, form->B1,
                                form->B4, form->B5, form->B7, form->B8, form->B9, form->MsgB};
    for (qsizetype i = 0; i + 1 < game.size(); ++i) {
        QCOMPARE(QApplication::focusWidget(), game[i]);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QCOMPARE(QApplication::focusWidget(), form->MsgB);
}

void TestSolo::editBoxesTakeTheirMaximumLength()
{
    const QList<std::pair<QLineEdit *, int>> boxes{{form->login, 16}, {form->ip, 15}, {form->msg, 100}};
    for (const auto &[box, length] : boxes) {
        box->clear();
        QTest::keyClicks(box, QString(length + 1, u'w'));
        QCOMPARE(box->text(), QString(length, u'w'));
    }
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
    for (int attempt = 0; attempt < 2; ++attempt) {
        QTest::mouseClick(target, Qt::LeftButton);
        QCOMPARE(form->error->text(), QStringLiteral("Укажите Ваш Логин!"));
        QVERIFY(!form->Panel1->isHidden());
        QVERIFY(form->Panel2->isHidden());
        QVERIFY(!form->SSocket->isListening());
        QCOMPARE(form->CSocket->state(), QAbstractSocket::UnconnectedState);
        QVERIFY(!form->solo());
        QVERIFY(form->player1->text().isEmpty());
        QVERIFY(logLines().isEmpty());
    }
}

void TestSolo::blankLoginStartsAComputerGame()
{
    startComputerGame(QStringLiteral(" "));
    QVERIFY(form->Panel1->isHidden());
    QVERIFY(!form->Panel2->isHidden());
    QCOMPARE(form->player1->text(), QStringLiteral(" "));
    QVERIFY(form->error->text().isEmpty());
}

void TestSolo::computerGameStartsOnEmptyBoardKeepingScores()
{
    form->error->setText(QStringLiteral("Сервер отключился"));
    form->NP1->setText(QStringLiteral("3"));
    form->NP2->setText(QStringLiteral("2"));
    form->Chat->setPlainText(QStringLiteral("earlier line"));
    setBoard("XO.......");
    startComputerGame(QStringLiteral("Иван"));
    QCOMPARE(boardText(), QStringLiteral("........."));
    QCOMPARE(form->player1->text(), QStringLiteral("Иван"));
    QCOMPARE(form->player2->text(), QStringLiteral("Компьютер"));
    QVERIFY(form->hod());
    QVERIFY(form->solo());
    QCOMPARE(form->NP1->text(), QStringLiteral("3"));
    QCOMPARE(form->NP2->text(), QStringLiteral("2"));
    QCOMPARE(logLines(), QStringList{"earlier line"});
    QCOMPARE(form->error->text(), QStringLiteral("Сервер отключился"));
}

void TestSolo::clickOnOccupiedCellDoesNothing()
{
    startComputerGame();
    setBoard("O.X......");
    for (QPushButton *cell : {form->B1, form->B3}) {
        QTest::mouseClick(cell, Qt::LeftButton);
        QCOMPARE(boardText(), QStringLiteral("O.X......"));
        QVERIFY(form->hod());
        QVERIFY(logLines().isEmpty());
    }
}

void TestSolo::computerBlocksOrWins_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<int>("click");
    QTest::addColumn<QByteArray>("after");
    QTest::newRow("blocks the 1-5-9 diagonal") << QByteArray("..O.X....") << 1 << QByteArray("X.O.X...O");
    QTest::newRow("blocks line 1, leaves 7") << QByteArray("X..XO...O") << 2 << QByteArray("XXOXO...O");
}

void TestSolo::computerBlocksOrWins()
{
    QFETCH(QByteArray, before);
    QFETCH(int, click);
    QFETCH(QByteArray, after);
    startComputerGame();
    setBoard(before.constData());
    QTest::mouseClick(form->field(click), Qt::LeftButton);
    QCOMPARE(boardText(), QString::fromLatin1(after));
    QVERIFY(form->hod());
    QVERIFY(logLines().isEmpty()); // moves against the computer are not logged
}

void TestSolo::humanWinMakesTheComputerOpen()
{
    startComputerGame();
    setBoard("XX.OO....");
    QTest::mouseClick(form->B3, Qt::LeftButton);
    QCOMPARE(form->NP1->text(), QStringLiteral("1"));
    QCOMPARE(form->NP2->text(), QStringLiteral("0"));
    QCOMPARE(logLines(), QStringList{"Вы выйграли! Ваш ход"});
    QCOMPARE(marks('O'), 1); // the computer opened the next game
    QCOMPARE(marks('X'), 0);
    QVERIFY(form->hod());
}

void TestSolo::computerWinLeavesTheOpeningToTheHuman()
{
    startComputerGame();
    setBoard("OO.XX....");
    QTest::mouseClick(form->B9, Qt::LeftButton); // ignores the threat; the computer takes 3
    QCOMPARE(form->NP2->text(), QStringLiteral("1"));
    QCOMPARE(form->NP1->text(), QStringLiteral("0"));
    QCOMPARE(logLines(), QStringList{"Вы праиграли! Ход соперника"});
    QCOMPARE(boardText(), QStringLiteral("........."));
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
    SetRandomSource([&](int n) { asked << n; return n == 2 ? digit : 0; });
    setBoard("XOXXOOO.X");
    QTest::mouseClick(form->B8, Qt::LeftButton);
    QCOMPARE(asked.first(), 2);
    QCOMPARE(logLines(), QStringList{line});
    QCOMPARE(form->NP1->text(), QStringLiteral("0"));
    QCOMPARE(form->NP2->text(), QStringLiteral("0"));
    QCOMPARE(boardText(), QStringLiteral("O........")); // the computer opened on the first free cell
    QVERIFY(form->hod());
}

void TestSolo::refusedClickStillJudgesAndComputerMoves()
{
    startComputerGame();
    setBoard("XXX.O....");
    form->B9->setEnabled(false); // a disabled cell refuses the click
    form->B1Click(form->B9);
    QCOMPARE(form->NP1->text(), QStringLiteral("1")); // the check ran on the board as it was
    QCOMPARE(logLines(), QStringList{"Вы выйграли! Ваш ход"});
    QCOMPARE(marks('O'), 1); // and the computer answered
    QCOMPARE(marks('X'), 0);
}

void TestSolo::computerOnFullBoardOnlyGivesTheTurn()
{
    startComputerGame();
    setBoard("XOXXOOOXX");
    form->B1->setEnabled(false);
    form->ComputerMove();
    QCOMPARE(boardText(), QStringLiteral("XOXXOOOXX"));
    QVERIFY(logLines().isEmpty());
    QVERIFY(form->hod());
}

void TestSolo::finishedBoardStaysForTheFullPause()
{
    TForm1::ResultPause = 1000;
    startComputerGame();
    setBoard("XX.OO....");
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(form->B3, Qt::LeftButton);
    QVERIFY(clock.elapsed() >= 1000);
    QCOMPARE(form->NP1->text(), QStringLiteral("1"));
}

void TestSolo::uncaughtErrorEndsTheHandlerInAStopBox()
{
    TForm1::ErrorReportHook = {}; // the real box this time
    form->show();
    startComputerGame();
    form->NP1->setText(QStringLiteral("много")); // the score no longer converts
    setBoard("XX.OO....");

    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat format = Qt::AutoText;
    QTimer::singleShot(0, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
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

    QCOMPARE(title, QStringLiteral("Orvanto"));
    QCOMPARE(text, QStringLiteral("'много' is not a valid integer value."));
    QCOMPARE(icon, QMessageBox::Critical);
    QCOMPARE(format, Qt::PlainText);
    // The click ended where the error arose: the mark stands, nothing was
    // logged, the board was not cleared and the computer did not move.
    QCOMPARE(boardText(), QStringLiteral("XXXOO...."));
    QVERIFY(logLines().isEmpty());
    QVERIFY(!form->hod());

    // and the program goes on
    form->NP1->setText(QStringLiteral("0"));
    startComputerGame();
    setBoard("XX.OO....");
    TForm1::ErrorReportHook = [this](const QString &t) { reports << t; };
    QTest::mouseClick(form->B3, Qt::LeftButton);
    QCOMPARE(form->NP1->text(), QStringLiteral("1"));
    QVERIFY(reports.isEmpty());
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
    for (int guest = 1; guest <= 6; ++guest) {
        const QString name = QStringLiteral("Гость %1").arg(guest);
        form->HostReceived({QStringLiteral("00"), name});
        expected << QStringLiteral("К Вам зашол ") + name << QStringLiteral("Ваш ход");
        QCOMPARE(logTexts(), expected); // a reader finds the text at once
    }

    // Once events have run, the newest line is in sight, at the bottom.
    QTRY_VERIFY(logShowsLine(-1));
    QScrollBar *bar = form->Chat->verticalScrollBar();
    QVERIFY(bar->maximum() > 0); // the log had to scroll to show it
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(!logShowsLine(0));
    QVERIFY(form->Chat->textCursor().atEnd());

    // A chat line at the top is in sight once events have run, the caret
    // at its start.
    form->HostReceived({QStringLiteral("10"), QStringLiteral("привет")});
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

QTEST_MAIN(TestSolo)
#include "tst_solo.moc"
