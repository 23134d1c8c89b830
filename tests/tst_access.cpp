// The window as a player who does not look at it meets it: by keyboard and
// through the accessibility interface that a screen reader reads. What the
// screen reader is told is taken from Qt's own accessibility events, caught
// where the platform's bridge would take them.

#include "fixture.h"
#include "ui/accessible.h"

#include <QAccessible>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

// Qt turns its accessibility on when a screen reader asks for it, and the
// offscreen platform has none to ask: Qt's own accessibility tests turn it
// on through the platform's interface, and so do these.
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformaccessibility.h>
#include <QtGui/qpa/qplatformintegration.h>

#include <memory>

namespace {

// What the accessibility interface was told, in order: "focus <name>" for
// each move of the focus, "say <text>" for each announced text.
QStringList &told()
{
    static QStringList events;
    return events;
}

// Each utterance whole, its lines joined by "\n".
QStringList &utterances()
{
    static QStringList texts;
    return texts;
}

void listen(QAccessibleEvent *event)
{
    QAccessibleInterface *source = event->accessibleInterface();
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    if (event->type() == QAccessible::Announcement) {
        // One announcement may carry several lines.
        utterances() << static_cast<QAccessibleAnnouncementEvent *>(event)->message();
        for (const QString &line : static_cast<QAccessibleAnnouncementEvent *>(event)->message().split(u'\n'))
            told() << QStringLiteral("say ") + line;
        return;
    }
#else
    // The screen reader speaks a notification that appears; one may carry
    // several lines.
    if (event->type() == QAccessible::ObjectShow && source && source->role() == QAccessible::Notification) {
        utterances() << source->text(QAccessible::Name);
        for (const QString &line : source->text(QAccessible::Name).split(u'\n'))
            told() << QStringLiteral("say ") + line;
        return;
    }
#endif
    if (event->type() == QAccessible::Focus && source)
        told() << QStringLiteral("focus ") + source->text(QAccessible::Name);
}

QStringList said()
{
    QStringList texts;
    for (const QString &event : told())
        if (event.startsWith(u"say "))
            texts << event.mid(4);
    return texts;
}

// The log's lines as a listener hears them: without their time stamps.
QStringList unstamped(const TForm1 &form)
{
    QStringList lines = logOf(form);
    for (QString &line : lines)
        line.remove(QRegularExpression(QStringLiteral("^\\[t\\] ")));
    return lines;
}

QString nameOf(QObject *object)
{
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(object);
    return accessible ? accessible->text(QAccessible::Name) : QStringLiteral("<none>");
}

} // namespace

class TestAccess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void cellsScoresAndBoxesHaveNamesToListenFor_data();
    void cellsScoresAndBoxesHaveNamesToListenFor();
    void pressingACellThroughTheAccessibilityInterfaceMoves();
    void focusLandsOnTheNewScreen_data();
    void focusLandsOnTheNewScreen();
    void enterPressesTheFocusedButton_data();
    void enterPressesTheFocusedButton();
    void enterInAnEditBoxPressesNothing_data();
    void enterInAnEditBoxPressesNothing();
    void everyLogLineIsAnnouncedAsItIsWritten();
    void linesAreAnnouncedWhileTheWindowIsInactive();
    void statusLabelIsHeardAfterTheFocusMoves();
    void textsCloseTogetherAreOneUtterance_data();
    void textsCloseTogetherAreOneUtterance();
    void peerTextIsOneLineInEveryAccessibleText_data();
    void peerTextIsOneLineInEveryAccessibleText();
    void utteranceHoldsTheNewestTextsAndCountsTheRest_data();
    void utteranceHoldsTheNewestTextsAndCountsTheRest();
    void leftOutTextsAreCountedInWords_data();
    void leftOutTextsAreCountedInWords();
    void movesAreSaidWithTheirCells();
    void scoreAndTurnAreHeard();
    void turnBehindAFinishedBoardIsTheNextGames_data();
    void turnBehindAFinishedBoardIsTheNextGames();
    void computersResultLeavesTheOpeningToThePlayerAloud_data();
    void computersResultLeavesTheOpeningToThePlayerAloud();
    void heldKeyPressesOnce_data();
    void heldKeyPressesOnce();
    void windowShowsThePackagesIcon();
    void windowShowsTheThemesIconWhereItIsInstalled();
    void windowOffersEveryInstalledSize();

private:
    void showActive(TForm1 &form);
    // A guest window that has joined a bare host; the host's end of it.
    RawPeer *joinedGuest(RawHost &server);

    std::unique_ptr<TestWindows> windows;
    std::unique_ptr<TForm1> form;
    // The data directories the window looks for its installed icon in:
    // empty, whatever this machine has installed.
    QTemporaryDir noData;
};

void TestAccess::initTestCase()
{
    // As when a screen reader listens: Qt then sends its events on, here
    // to the test instead of the platform's bridge.
    QPlatformAccessibility *platform = QGuiApplicationPrivate::platformIntegration()->accessibility();
    QVERIFY(platform);
    platform->setActive(true);
    QVERIFY(QAccessible::isActive());
    QAccessible::installUpdateHandler(listen);
    QVERIFY(noData.isValid());
    qputenv("XDG_DATA_HOME", QFile::encodeName(noData.path()));
    qputenv("XDG_DATA_DIRS", QFile::encodeName(noData.path()));
}

void TestAccess::init()
{
    told().clear();
    utterances().clear();
    windows = std::make_unique<TestWindows>();
    form = windows->window();
}

void TestAccess::cleanup()
{
    form.reset();
    windows.reset();
}

void TestAccess::showActive(TForm1 &window)
{
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
}

RawPeer *TestAccess::joinedGuest(RawHost &server)
{
    if (!server.listen())
        return nullptr;
    form->login->setText(QStringLiteral("Петя"));
    form->Bclient->setFocus();
    QTest::keyClick(form->Bclient, Qt::Key_Return);
    if (!QTest::qWaitFor([&] { return !server.peers.empty() && form->Panel1->isHidden(); }, 5000))
        return nullptr;
    RawPeer *host = server.peers.back().get();
    if (!QTest::qWaitFor([&] { return !host->received.isEmpty(); }, 5000))
        return nullptr;
    // The guest's first line has been heard, and nothing waits to be.
    if (!QTest::qWaitFor([&] { return said().contains(QStringLiteral("Ход соперника")); }, 5000))
        return nullptr;
    return host;
}

void TestAccess::cellsScoresAndBoxesHaveNamesToListenFor_data()
{
    QTest::addColumn<QString>("board");
    QTest::addColumn<int>("cell");
    QTest::addColumn<QString>("name");
    QTest::newRow("empty cell 1") << "........." << 1 << "Клетка 1";
    QTest::newRow("cell 5 with X") << "....X...." << 5 << "Клетка 5, X";
    QTest::newRow("cell 9 with O") << "XO......O" << 9 << "Клетка 9, O";
    QTest::newRow("cell 6 cleared") << "XOXOXOXOX" << 6 << "Клетка 6, O";
}

void TestAccess::cellsScoresAndBoxesHaveNamesToListenFor()
{
    QFETCH(QString, board);
    QFETCH(int, cell);
    QFETCH(QString, name);
    form->login->setText(QStringLiteral("Иван"));
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    setBoardOf(*form, board.toLatin1().constData());

    // The cell follows its caption, and is still a push button.
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(form->field(cell));
    QVERIFY(accessible);
    QCOMPARE(accessible->role(), QAccessible::Button);
    QCOMPARE(accessible->text(QAccessible::Name), name);
    QCOMPARE(form->field(cell)->text(), board.mid(cell - 1, 1).remove(u'.'));
    form->ClearFields();
    QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("Клетка %1").arg(cell));

    // The scores say whose they are, and their number.
    form->NP2->setText(QStringLiteral("3"));
    QAccessibleInterface *score1 = QAccessible::queryAccessibleInterface(form->NP1);
    QAccessibleInterface *score2 = QAccessible::queryAccessibleInterface(form->NP2);
    QCOMPARE(score1->text(QAccessible::Name), QStringLiteral("Счёт: Иван 0"));
    QCOMPARE(score1->text(QAccessible::Description), QStringLiteral("0"));
    QCOMPARE(score2->text(QAccessible::Name), QStringLiteral("Счёт: Компьютер 3"));
    QCOMPARE(score2->text(QAccessible::Description), QStringLiteral("3"));
    form->player2->setText(QStringLiteral("Вася"));
    QCOMPARE(score2->text(QAccessible::Name), QStringLiteral("Счёт: Вася 3"));

    QCOMPARE(nameOf(form->msg), QStringLiteral("Сообщение"));
    QCOMPARE(nameOf(form->Chat), QStringLiteral("Журнал"));
    // What a sighted player sees stays as it was.
    QCOMPARE(form->NP1->text(), QStringLiteral("0"));
    QVERIFY(form->field(cell)->text().isEmpty());
}

void TestAccess::pressingACellThroughTheAccessibilityInterfaceMoves()
{
    form->login->setText(QStringLiteral("Иван"));
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QAccessibleActionInterface *actions = QAccessible::queryAccessibleInterface(form->B5)->actionInterface();
    QVERIFY(actions);
    QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    actions->doAction(QAccessibleActionInterface::pressAction());
    QTRY_COMPARE(form->B5->text(), QStringLiteral("X"));
    QCOMPARE(nameOf(form->B5), QStringLiteral("Клетка 5, X"));
}

void TestAccess::focusLandsOnTheNewScreen_data()
{
    QTest::addColumn<QString>("occasion");
    QTest::addColumn<QString>("focus"); // the focused control's accessible name
    QTest::addColumn<QString>("next");  // and the next one in tab order
    QTest::newRow("a game against the computer") << "computer" << "Клетка 6" << "Клетка 3";
    QTest::newRow("a network game created") << "host" << "Клетка 6" << "Клетка 3";
    QTest::newRow("a guest joined") << "joined" << "Клетка 6" << "Клетка 3";
    QTest::newRow("a guest refused as the host is busy") << "refused" << "Присоединиться" << "Логин:";
    QTest::newRow("a guest whose host left") << "host left" << "Присоединиться" << "Логин:";
    QTest::newRow("a guest whose host is not there") << "no host" << "Присоединиться" << "Логин:";
}

void TestAccess::focusLandsOnTheNewScreen()
{
    QFETCH(QString, occasion);
    QFETCH(QString, focus);
    QFETCH(QString, next);
    showActive(*form);
    RawHost server;
    if (occasion == u"computer" || occasion == u"host") {
        form->login->setText(QStringLiteral("Иван"));
        QPushButton *start = occasion == u"computer" ? form->Button1 : form->Bserver;
        start->setFocus();
        QTest::keyClick(start, Qt::Key_Return);
    } else if (occasion == u"no host") {
        form->login->setText(QStringLiteral("Петя"));
        form->login->setFocus(); // the join was started, and the player went on typing
        QTest::mouseClick(form->Bclient, Qt::LeftButton);
        QTRY_COMPARE(form->error->text(), QStringLiteral("Сервер не найден!"));
    } else {
        RawPeer *host = joinedGuest(server);
        QVERIFY(host);
        if (occasion == u"refused")
            host->send("99");
        else if (occasion == u"host left")
            host->socket->disconnectFromHost();
        if (occasion != u"joined")
            QTRY_VERIFY(!form->Panel1->isHidden());
    }

    QWidget *focused = QApplication::focusWidget();
    QVERIFY(focused);
    QVERIFY(focused->isVisible());
    QCOMPARE(nameOf(focused), focus);
    QVERIFY(told().contains(QStringLiteral("focus ") + focus)); // the screen reader is told where it is
    QTest::keyClick(focused, Qt::Key_Tab);
    QCOMPARE(nameOf(QApplication::focusWidget()), next);
}

void TestAccess::enterPressesTheFocusedButton_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");
    for (const char *button : {"Bserver", "Button1", "Bclient", "MsgB", "B5"}) {
        QTest::addRow("%s, Return", button) << button << int(Qt::Key_Return);
        QTest::addRow("%s, Enter on the keypad", button) << button << int(Qt::Key_Enter);
    }
}

void TestAccess::enterPressesTheFocusedButton()
{
    QFETCH(QString, button);
    QFETCH(int, key);
    showActive(*form);
    const Qt::KeyboardModifiers modifiers = key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
    if (button == u"MsgB" || button == u"B5") {
        form->login->setText(QStringLiteral("Иван"));
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        form->msg->setText(QStringLiteral("привет"));
        QPushButton *target = button == u"MsgB" ? form->MsgB : form->B5;
        target->setFocus();
        QTest::keyClick(target, Qt::Key(key), modifiers);
        if (target == form->MsgB)
            QCOMPARE(unstamped(*form), QStringList{"Иван->привет"});
        else
            QCOMPARE(form->B5->text(), QStringLiteral("X"));
        QTest::keyClick(target, Qt::Key_A); // other keys press nothing
        QCOMPARE(unstamped(*form).size(), target == form->MsgB ? 1 : 0);
    } else {
        // With no login each start button says so: the click was made.
        QPushButton *target = button == u"Bserver" ? form->Bserver : button == u"Button1" ? form->Button1 : form->Bclient;
        target->setFocus();
        QTest::keyClick(target, Qt::Key(key), modifiers);
        QCOMPARE(form->error->text(), QStringLiteral("Укажите Ваш Логин!"));
        // With a modifier, Enter is no press.
        form->error->clear();
        QTest::keyClick(target, Qt::Key(key), modifiers | Qt::ControlModifier);
        QVERIFY(form->error->text().isEmpty());
    }
    for (QPushButton *any : form->findChildren<QPushButton *>()) {
        QVERIFY(!any->isDefault());
        QVERIFY(!any->autoDefault());
    }
}

void TestAccess::enterInAnEditBoxPressesNothing_data()
{
    QTest::addColumn<QString>("box");
    QTest::newRow("login") << "login";
    QTest::newRow("ip") << "ip";
    QTest::newRow("msg") << "msg";
}

void TestAccess::enterInAnEditBoxPressesNothing()
{
    QFETCH(QString, box);
    showActive(*form);
    QLineEdit *edit = box == u"login" ? form->login : box == u"ip" ? form->ip : form->msg;
    if (edit == form->msg) {
        form->login->setText(QStringLiteral("Иван"));
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        form->msg->setText(QStringLiteral("привет"));
    }
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_Return);
    QTest::keyClick(edit, Qt::Key_Enter, Qt::KeypadModifier);
    QCoreApplication::processEvents();
    QVERIFY(form->error->text().isEmpty());
    QVERIFY(logOf(*form).isEmpty());
    QCOMPARE(form->Panel1->isHidden(), edit == form->msg);
    QVERIFY(!form->SSocket->isListening());
    QCOMPARE(form->CSocket->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(QApplication::focusWidget(), edit);
}

void TestAccess::everyLogLineIsAnnouncedAsItIsWritten()
{
    form->login->setText(QStringLiteral("Хозяин"));
    QTest::mouseClick(form->Bserver, Qt::LeftButton);
    QVERIFY(form->SSocket->isListening());
    RawPeer guest;
    QVERIFY(guest.connectToGame());
    QVERIFY(sendAlone(guest, "00\xC2\xE0\xF1\xFF", *form)); // 00Вася: two lines
    QTRY_COMPARE(said(), unstamped(*form));
    QCOMPARE(said(), (QStringList{"К Вам зашол Вася", "Ваш ход"}));

    // Each line as it is written: a move, the guest's chat (at the top of
    // the log), the host's own, a move that wins, the guest leaving.
    QStringList expected = said();
    const auto heardNext = [&](const QStringList &lines) {
        expected += lines;
        return QTest::qWaitFor([&] { return said() == expected; }, 5000);
    };
    QVERIFY(sendAlone(guest, "205", *form));
    QVERIFY(heardNext({"Соперник: клетка 5", "Ваш ход"}));
    QVERIFY(sendAlone(guest, "10Hi!", *form));
    QVERIFY(heardNext({"Вася->Hi!"}));
    QCOMPARE(unstamped(*form).first(), QStringLiteral("Вася->Hi!"));
    form->msg->setText(QStringLiteral("Сам держись"));
    QTest::mouseClick(form->MsgB, Qt::LeftButton);
    QVERIFY(heardNext({"Хозяин->Сам держись"}));
    setBoardOf(*form, "XX..O.O..");
    QTest::mouseClick(form->B3, Qt::LeftButton);
    QVERIFY(heardNext({"Вы: клетка 3", "Ход соперника", "Вы выйграли! Ваш ход", "Счёт: Хозяин 1, Вася 0"}));
    guest.socket->disconnectFromHost();
    QVERIFY(heardNext({"Вася Вышел"}));

    // Everything the log holds was heard, each line once; the rest of what
    // was heard is where marks went and the score.
    QStringList log = unstamped(*form);
    QStringList heard = said();
    heard.removeIf([](const QString &text) { return text.contains(u"клетка") || text.startsWith(u"Счёт: "); });
    log.sort();
    heard.sort();
    QCOMPARE(heard, log);
}

void TestAccess::linesAreAnnouncedWhileTheWindowIsInactive()
{
    // A guest window, never shown and so never active, as when the player
    // is in another window.
    RawHost server;
    RawPeer *host = joinedGuest(server);
    QVERIFY(host);
    QVERIFY(!form->isActiveWindow());
    QTRY_COMPARE(said(), QStringList{"Ход соперника"});
    for (const QByteArray message : {"00Host", "205", "10hello", "30"})
        QVERIFY(sendAlone(*host, message, *form));
    QTRY_COMPARE(said(), (QStringList{"Ход соперника", "Соперник: клетка 5", "Ваш ход", "Host->hello",
                                      "Вы праиграли! Ход соперника", "Счёт: Host 1, Петя 0"}));
}

void TestAccess::statusLabelIsHeardAfterTheFocusMoves()
{
    showActive(*form);
    // A start button without a login: the label's text is heard, again on
    // the second press, though it does not change.
    form->Button1->setFocus();
    QTest::keyClick(form->Button1, Qt::Key_Return);
    QTest::keyClick(form->Button1, Qt::Key_Space);
    QTRY_COMPARE(said(), (QStringList{"Укажите Ваш Логин!", "Укажите Ваш Логин!"}));

    // The host leaves: the focus goes to the join button first, then the
    // label is heard, so that moving the focus does not cut it short.
    RawHost server;
    RawPeer *host = joinedGuest(server);
    QVERIFY(host);
    told().clear();
    host->socket->disconnectFromHost();
    QTRY_VERIFY(told().contains(QStringLiteral("say Сервер отключился")));
    const qsizetype focusAt = told().indexOf(QStringLiteral("focus Присоединиться"));
    QVERIFY2(focusAt >= 0, qPrintable(told().join(u'|')));
    QVERIFY2(focusAt < told().indexOf(QStringLiteral("say Сервер отключился")), qPrintable(told().join(u'|')));
    QCOMPARE(said(), QStringList{"Сервер отключился"});
}

void TestAccess::textsCloseTogetherAreOneUtterance_data()
{
    // What the host sends in one segment, handled as several messages, one
    // after the other, with no turn of the event loop between them.
    QTest::addColumn<QByteArray>("segment");
    QTest::addColumn<QString>("utterance");
    QTest::newRow("a winning move and its result")
        << QByteArray("20530") << "Соперник: клетка 5\nВаш ход\nВы праиграли! Ход соперника\nСчёт: Host 1, Петя 0";
    QTest::newRow("a move and a chat line") << QByteArray("20710hello") << "Соперник: клетка 7\nВаш ход\nHost->hello";
    QTest::newRow("a draw") << QByteArray("20150110hi") << "Соперник: клетка 1\nВаш ход\nНечья! Ваш ход\nHost->hi";
}

void TestAccess::textsCloseTogetherAreOneUtterance()
{
    // A screen reader drops an announcement that comes hard on the heels of
    // another: everything said at once must be one.
    QFETCH(QByteArray, segment);
    QFETCH(QString, utterance);
    RawHost server;
    RawPeer *host = joinedGuest(server);
    QVERIFY(host);
    QVERIFY(sendAlone(*host, "00Host", *form));
    utterances().clear();
    QVERIFY(sendAlone(*host, segment, *form));
    QTRY_COMPARE(utterances(), QStringList{utterance});
}

void TestAccess::peerTextIsOneLineInEveryAccessibleText_data()
{
    // What a bare host sends after its greeting, and what the guest shows of
    // it: the name label, the log's last line and the box, each exactly as
    // a screen reader is given them.
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("box");
    QTest::newRow("a forged line of the log")
        << QByteArray("00Host") << QByteArray("10hi\r\n[01:02:03] \xC2\xFB \xE2\xFB\xE9\xE3\xF0\xE0\xEB\xE8!")
        << "Host" << "Host->hi\u240D\u240A[01:02:03] Вы выйграли!" << "";
    QTest::newRow("a line break in the name") << QByteArray("00Ho\nst") << QByteArray("10x") << "Ho\u240Ast"
                                              << "Ho\u240Ast->x" << "";
    QTest::newRow("NUL in a chat text") << QByteArray("00Host") << QByteArray("10a\0b", 5) << "Host"
                                        << "Host->a\u2400b" << "";
    QTest::newRow("NUL for a cell") << QByteArray("00Host") << QByteArray("20\0", 3) << "Host" << "Ход соперника"
                                    << "'\u2400' is not a valid integer value.";
}

void TestAccess::peerTextIsOneLineInEveryAccessibleText()
{
    QFETCH(QByteArray, greeting);
    QFETCH(QByteArray, message);
    QFETCH(QString, name);
    QFETCH(QString, line);
    QFETCH(QString, box);
    RawHost server;
    RawPeer *host = joinedGuest(server);
    QVERIFY(host);
    QVERIFY(sendAlone(*host, greeting, *form));
    QString boxSaid;
    windows->whileBoxOpen = [&] {
        auto *shown = form->findChild<QMessageBox *>();
        boxSaid = shown ? nameOf(shown->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) : QString();
    };
    utterances().clear();
    QVERIFY(sendAlone(*host, message, *form));
    QTRY_VERIFY(!utterances().isEmpty() || !windows->reports.isEmpty());

    QCOMPARE(nameOf(form->player1), name);
    QCOMPARE(form->player1->text(), name);
    // The log as a screen reader reads it: one line more, and that line
    // the one the game wrote.
    QAccessibleTextInterface *log = QAccessible::queryAccessibleInterface(form->Chat)->textInterface();
    QVERIFY(log);
    const QStringList lines = log->text(0, log->characterCount()).split(u'\n');
    QCOMPARE(lines.size(), 1 + int(!box.isEmpty() ? 0 : 1));
    QVERIFY2(lines.last().endsWith(QStringLiteral("] ") + line), qPrintable(lines.last()));
    for (const QString &said : utterances())
        QVERIFY2(!said.contains(u'\0') && !said.contains(QStringLiteral("\n[01")), qPrintable(said));
    if (!box.isEmpty()) {
        QTRY_COMPARE(windows->reports, QStringList{box});
        QCOMPARE(boxSaid, box);
    } else {
        QCOMPARE(utterances().join(u'\n').split(u'\n').last(), line);
        QVERIFY(windows->reports.isEmpty());
    }
}

void TestAccess::utteranceHoldsTheNewestTextsAndCountsTheRest_data()
{
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QString>("utterance");
    QStringList flood;
    for (int i = 1; i <= 1000; ++i)
        flood << QStringLiteral("Соперник: клетка %1").arg(i % 9 + 1) << QStringLiteral("Ваш ход");
    QTest::newRow("a flood") << flood
                             << LeftOutSaid(1994) + QStringLiteral("\n") + flood.mid(1994).join(u'\n');
    const QString longer(100, u'ж');
    QTest::newRow("as many characters as fit") << QStringList{"a", longer, longer, longer}
                                               << LeftOutSaid(2) + u'\n' + longer + u'\n' + longer;
    const QString huge(100000, u'ы');
    QTest::newRow("one text too long by itself") << QStringList{"Ваш ход", huge}
                                                 << LeftOutSaid(1) + u'\n' + huge.left(239) + u'\u2026';
    QTest::newRow("a move and its result")
        << QStringList{"Соперник: клетка 5", "Ваш ход", "Вы праиграли! Ход соперника", "Счёт: Host 1, Петя 0"}
        << "Соперник: клетка 5\nВаш ход\nВы праиграли! Ход соперника\nСчёт: Host 1, Петя 0";
}

void TestAccess::utteranceHoldsTheNewestTextsAndCountsTheRest()
{
    // Gathered from handler after handler, as a flood's reads bring them.
    QFETCH(QStringList, texts);
    QFETCH(QString, utterance);
    QWidget window;
    auto *announcer = new TAnnouncer(&window);
    for (const QString &text : texts)
        announcer->announce({text});
    QTRY_VERIFY(!announcer->gathering());
    QCOMPARE(utterances(), QStringList{utterance});
    QCOMPARE(announcer->spoken(), utterance);
    QVERIFY(utterance.size() <= LeftOutSaid(1994).size() + 1 + TAnnouncer::MostSpokenCharacters
                                    + TAnnouncer::MostSpokenTexts);
}

void TestAccess::leftOutTextsAreCountedInWords_data()
{
    QTest::addColumn<qint64>("count");
    QTest::addColumn<QString>("said");
    QTest::newRow("1") << qint64(1) << "Пропущена одна строка";
    QTest::newRow("2") << qint64(2) << "Пропущены две строки";
    QTest::newRow("4") << qint64(4) << "Пропущены четыре строки";
    QTest::newRow("5") << qint64(5) << "Пропущено пять строк";
    QTest::newRow("11") << qint64(11) << "Пропущено одиннадцать строк";
    QTest::newRow("14") << qint64(14) << "Пропущено четырнадцать строк";
    QTest::newRow("20") << qint64(20) << "Пропущено двадцать строк";
    QTest::newRow("21") << qint64(21) << "Пропущена двадцать одна строка";
    QTest::newRow("22") << qint64(22) << "Пропущены двадцать две строки";
    QTest::newRow("111") << qint64(111) << "Пропущено сто одиннадцать строк";
    QTest::newRow("1000") << qint64(1000) << "Пропущено тысяча строк";
    QTest::newRow("1001") << qint64(1001) << "Пропущена тысяча одна строка";
    QTest::newRow("1994") << qint64(1994) << "Пропущены тысяча девятьсот девяносто четыре строки";
    QTest::newRow("2000") << qint64(2000) << "Пропущено две тысячи строк";
    QTest::newRow("21000") << qint64(21000) << "Пропущено двадцать одна тысяча строк";
    QTest::newRow("131072") << qint64(131072) << "Пропущены сто тридцать одна тысяча семьдесят две строки";
    QTest::newRow("1000000") << qint64(1000000) << "Пропущено миллион строк";
    QTest::newRow("3500000") << qint64(3500000) << "Пропущено три миллиона пятьсот тысяч строк";
    QTest::newRow("1002003004") << qint64(1002003004) << "Пропущены миллиард два миллиона три тысячи четыре строки";
    QTest::newRow("5000000000000") << qint64(5000000000000) << "Пропущено пять триллионов строк";
}

void TestAccess::leftOutTextsAreCountedInWords()
{
    QFETCH(qint64, count);
    QFETCH(QString, said);
    QCOMPARE(LeftOutSaid(count), said);
}

void TestAccess::movesAreSaidWithTheirCells()
{
    // Against the computer: the player's own move, the computer's answer
    // and whose turn it is, with no need to walk the board.
    showActive(*form);
    form->login->setText(QStringLiteral("Иван"));
    form->Button1->setFocus();
    QTest::keyClick(form->Button1, Qt::Key_Return);
    QCOMPARE(QApplication::focusWidget(), form->B6);
    QTest::keyClick(form->B6, Qt::Key_Return);
    int computer = 0;
    for (int cell = 1; cell <= 9; ++cell)
        if (form->field(cell)->text() == u"O")
            computer = cell;
    QVERIFY(computer);
    QTRY_COMPARE(said(), (QStringList{"Вы: клетка 6", QStringLiteral("Компьютер: клетка %1").arg(computer), "Ваш ход"}));
    QCOMPARE(utterances().size(), 1);
    QVERIFY(logOf(*form).isEmpty()); // heard, not written

    // On a network game, the guest's own move.
    RawHost server;
    form.reset();
    windows.reset();
    windows = std::make_unique<TestWindows>();
    form = windows->window();
    RawPeer *host = joinedGuest(server);
    QVERIFY(host);
    QVERIFY(sendAlone(*host, "202", *form));
    QTRY_VERIFY(said().contains(QStringLiteral("Соперник: клетка 2")));
    told().clear();
    QTest::mouseClick(form->B4, Qt::LeftButton);
    QTRY_COMPARE(said(), (QStringList{"Вы: клетка 4", "Ход соперника"}));
    QCOMPARE(unstamped(*form).last(), QStringLiteral("Ход соперника"));
}

void TestAccess::scoreAndTurnAreHeard()
{
    // The score is heard when it changes, after the result, and can be
    // asked for with F2 at any moment of a game, with whose turn it is.
    showActive(*form);
    form->login->setText(QStringLiteral("Хозяин"));
    QTest::mouseClick(form->Bserver, Qt::LeftButton);
    QTest::keyClick(form.get(), Qt::Key_F2);
    // No one is named on the side with no player yet, as on the screen.
    QTRY_COMPARE(said(), (QStringList{"Счёт: Хозяин 0", "Соперника ещё нет", "Адрес для соперника: 192.168.1.5"}));
    RawPeer guest;
    QVERIFY(guest.connectToGame());
    QVERIFY(sendAlone(guest, "00\xC2\xE0\xF1\xFF", *form));
    QTRY_VERIFY(said().size() == 5);
    setBoardOf(*form, "XX..O.O..");
    told().clear();
    QTest::mouseClick(form->B3, Qt::LeftButton);
    QTRY_COMPARE(said().value(3), QStringLiteral("Счёт: Хозяин 1, Вася 0"));
    QCOMPARE(nameOf(form->NP1), QStringLiteral("Счёт: Хозяин 1"));
    QCOMPARE(nameOf(form->NP2), QStringLiteral("Счёт: Вася 0"));
    told().clear();
    QVERIFY(sendAlone(guest, "209", *form));
    QTRY_COMPARE(said(), (QStringList{"Соперник: клетка 9", "Ваш ход"}));
    told().clear();
    QTest::keyClick(form.get(), Qt::Key_F2);
    QTRY_COMPARE(said(), (QStringList{"Счёт: Хозяин 1, Вася 0", "Ваш ход"}));
    QCOMPARE(unstamped(*form).last(), QStringLiteral("Ваш ход")); // F2 writes nothing
}

void TestAccess::turnBehindAFinishedBoardIsTheNextGames_data()
{
    // The host's board before its click on cell 3, and the turn F2 names
    // while the finished board is shown: the one that opens the next game.
    QTest::addColumn<QString>("board");
    QTest::addColumn<QString>("score");
    QTest::addColumn<QString>("turn");
    QTest::newRow("the host won: the host opens") << "XX..O.O.." << "Счёт: Хозяин 1, Вася 0" << "Ваш ход";
    QTest::newRow("a draw the guest opens") << "OX.XOOOXX" << "Счёт: Хозяин 0, Вася 0" << "Ход соперника"; // digit 1
}

void TestAccess::turnBehindAFinishedBoardIsTheNextGames()
{
    QFETCH(QString, board);
    QFETCH(QString, score);
    QFETCH(QString, turn);
    form.reset();
    windows->settings.resultPauseMs = 1000; // the program's own pause
    windows->setRandom([](int) { return 1; });
    form = windows->window();
    showActive(*form);
    form->login->setText(QStringLiteral("Хозяин"));
    QTest::mouseClick(form->Bserver, Qt::LeftButton);
    RawPeer guest;
    QVERIFY(guest.connectToGame());
    QVERIFY(sendAlone(guest, "00\xC2\xE0\xF1\xFF", *form));
    setBoardOf(*form, qPrintable(board));
    told().clear();
    QTest::mouseClick(form->B3, Qt::LeftButton);
    QVERIFY(form->boardShown());
    QTest::keyClick(form.get(), Qt::Key_F2); // asked while the finished board is shown
    // Heard after what the click said, whether in one utterance with it or
    // in the next.
    QTRY_COMPARE(said().mid(said().size() - 2), (QStringList{score, turn}));
    QTRY_VERIFY_WITH_TIMEOUT(!form->boardShown(), 10000);
    QCOMPARE(form->hod(), turn == u"Ваш ход");
}

void TestAccess::computersResultLeavesTheOpeningToThePlayerAloud_data()
{
    // The board before the player's click on cell 9, and what is heard
    // from the click until the player may open the next game.
    QTest::addColumn<int>("pauseMs");
    QTest::addColumn<QString>("board");
    QTest::addColumn<QStringList>("heard");
    const QStringList win{"Вы: клетка 9", "Компьютер: клетка 3", "Вы праиграли! Ход соперника",
                          "Счёт: Иван 0, Компьютер 1", "Ваш ход"};
    const QStringList draw{"Вы: клетка 9", "Компьютер: клетка 6", "Нечья! Ход соперника", "Ваш ход"};
    QTest::newRow("the computer wins") << 1000 << "OO.X...X." << win;
    QTest::newRow("the computer draws") << 1000 << "XOXXO.OX." << draw; // digit 1
    // With no pause the board is cleared in the check itself, and the score
    // is heard when the click's handler ends, after the turn.
    QTest::newRow("the computer wins, no pause")
        << 0 << "OO.X...X." << QStringList{win[0], win[1], win[2], win[4], win[3]};
    QTest::newRow("the computer draws, no pause") << 0 << "XOXXO.OX." << draw;
}

// After the computer's winning or drawing move, the log's last line names
// the opponent's turn, but the player opens the cleared board: that is the
// last thing heard. The log stays as it is.
void TestAccess::computersResultLeavesTheOpeningToThePlayerAloud()
{
    QFETCH(int, pauseMs);
    QFETCH(QString, board);
    QFETCH(QStringList, heard);
    form.reset();
    windows->settings.resultPauseMs = pauseMs;
    windows->setRandom([](int) { return 1; });
    form = windows->window();
    showActive(*form);
    form->login->setText(QStringLiteral("Иван"));
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    setBoardOf(*form, qPrintable(board));
    told().clear();
    QTest::mouseClick(form->B9, Qt::LeftButton);
    if (pauseMs > 0) {
        QVERIFY(form->boardShown());
        QTRY_VERIFY(said().contains(heard[2]));
        if (form->boardShown()) // not before the board is cleared
            QVERIFY(!said().contains(QStringLiteral("Ваш ход")));
        QTRY_VERIFY_WITH_TIMEOUT(!form->boardShown(), 10000);
    }
    QTRY_COMPARE(said(), heard);
    QVERIFY(form->hod());
    QCOMPARE(boardOf(*form), QStringLiteral("........."));
    QCOMPARE(unstamped(*form), QStringList{heard[2]}); // heard, not written
}

void TestAccess::heldKeyPressesOnce_data()
{
    // How a held key reaches the window from an X server, after its first
    // press: pairs of a release and a press with one time stamp, which Qt
    // marks as repeats only when it reads both at once; or presses alone.
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("repeats");
    for (const int key : {int(Qt::Key_Return), int(Qt::Key_Space)}) {
        const char *name = key == Qt::Key_Return ? "Return" : "Space";
        for (const char *button : {"Button1", "MsgB"}) {
            QTest::addRow("%s on %s, marked pairs", name, button) << key << button << "marked";
            QTest::addRow("%s on %s, pairs read apart", name, button) << key << button << "apart";
            QTest::addRow("%s on %s, presses alone", name, button) << key << button << "presses";
        }
    }
}

void TestAccess::heldKeyPressesOnce()
{
    QFETCH(int, key);
    QFETCH(QString, button);
    QFETCH(QString, repeats);
    showActive(*form);
    form->login->setText(QStringLiteral("Иван"));
    if (button == u"MsgB") {
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        form->msg->setText(QStringLiteral("привет"));
    }
    QPushButton *target = button == u"MsgB" ? form->MsgB : form->Button1;
    target->setFocus();

    // Each event goes where the focus is at that moment, as the X server's do.
    ulong stamp = 1000;
    const auto send = [&](QEvent::Type type, bool marked) {
        QKeyEvent event(type, key, Qt::NoModifier, key == Qt::Key_Space ? QStringLiteral(" ") : QStringLiteral("\r"),
                        marked);
        event.setTimestamp(stamp);
        QApplication::sendEvent(QApplication::focusWidget(), &event);
    };
    send(QEvent::KeyPress, false);
    for (int i = 0; i < 12; ++i) {
        stamp += 40;
        if (repeats != u"presses")
            send(QEvent::KeyRelease, repeats == u"marked");
        send(QEvent::KeyPress, repeats == u"marked");
    }
    stamp += 40;
    send(QEvent::KeyRelease, false);
    QCoreApplication::processEvents();

    if (target == form->Button1) {
        QVERIFY(form->Panel1->isHidden());
        QCOMPARE(QApplication::focusWidget(), form->B6);
        QCOMPARE(boardOf(*form), QStringLiteral("........."));
    } else {
        QCOMPARE(unstamped(*form), QStringList{"Иван->привет"});
    }

    // Let go, the key presses again.
    stamp += 500;
    send(QEvent::KeyPress, false);
    send(QEvent::KeyRelease, false);
    if (target == form->Button1)
        QCOMPARE(form->B6->text(), QStringLiteral("X"));
    else
        QCOMPARE(unstamped(*form).size(), 2);
}

void TestAccess::windowShowsThePackagesIcon()
{
    // Where the package is not installed: the built-in pictures, the very
    // ones the package installs, in the sizes window lists show.
    const QIcon icon = form->windowIcon();
    QVERIFY(!icon.isNull());
    for (const int size : {16, 24, 32, 48, 64}) {
        QVERIFY2(icon.availableSizes().contains(QSize(size, size)), qPrintable(QString::number(size)));
        const QImage installed(QStringLiteral(ORVANTO_ICONS "/%1x%1/org.orvanto.Orvanto.png").arg(size));
        QVERIFY(!installed.isNull());
        QCOMPARE(icon.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
                 installed.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    }
}

void TestAccess::windowShowsTheThemesIconWhereItIsInstalled()
{
    // The program's icon installed as the package installs it, into the
    // hicolor theme of a data directory that is not the first, in a colour
    // of its own and in one size only.
    QTemporaryDir data;
    QVERIFY(data.isValid());
    QDir root(data.path());
    QVERIFY(root.mkpath(QStringLiteral("icons/hicolor/32x32/apps")));
    QImage green(32, 32, QImage::Format_ARGB32);
    green.fill(QColor(0, 255, 0));
    QVERIFY(green.save(root.filePath(QStringLiteral("icons/hicolor/32x32/apps/org.orvanto.Orvanto.png"))));
    qputenv("XDG_DATA_DIRS", QFile::encodeName(noData.path() + u':' + data.path()));

    const auto themed = windows->window();
    qputenv("XDG_DATA_DIRS", QFile::encodeName(noData.path()));
    const QIcon icon = themed->windowIcon();
    // The installed icon as a whole, not mixed with the built-in pictures.
    QCOMPARE(icon.availableSizes(), QList<QSize>{QSize(32, 32)});
    QCOMPARE(icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32), green);
}

void TestAccess::windowOffersEveryInstalledSize()
{
    // The package's pictures installed as the package installs them: the
    // window offers each, so that at twice the density a 64 px icon is the
    // 128 px picture, not the 64 px one enlarged.
    QTemporaryDir data;
    QVERIFY(data.isValid());
    QDir root(data.path());
    const QList<int> sizes{16, 24, 32, 48, 64, 128, 256};
    for (const int size : sizes) {
        const QString folder = QStringLiteral("icons/hicolor/%1x%1/apps").arg(size);
        QVERIFY(root.mkpath(folder));
        QVERIFY(QFile::copy(QStringLiteral(ORVANTO_ICONS "/%1x%1/org.orvanto.Orvanto.png").arg(size),
                            root.filePath(folder + QStringLiteral("/org.orvanto.Orvanto.png"))));
    }
    qputenv("XDG_DATA_DIRS", QFile::encodeName(data.path()));
    const auto installed = windows->window();
    qputenv("XDG_DATA_DIRS", QFile::encodeName(noData.path()));
    const QIcon icon = installed->windowIcon();
    QList<QSize> offered = icon.availableSizes();
    std::sort(offered.begin(), offered.end(), [](QSize a, QSize b) { return a.width() < b.width(); });
    QList<QSize> expected;
    for (const int size : sizes)
        expected << QSize(size, size);
    QCOMPARE(offered, expected);
    QImage large(QStringLiteral(ORVANTO_ICONS "/128x128/org.orvanto.Orvanto.png"));
    QVERIFY(!large.isNull());
    large.setDevicePixelRatio(2.0);
    const QImage shown = icon.pixmap(QSize(64, 64), 2.0).toImage();
    QCOMPARE(shown.size(), QSize(128, 128));
    QCOMPARE(shown.convertToFormat(QImage::Format_ARGB32_Premultiplied),
             large.convertToFormat(QImage::Format_ARGB32_Premultiplied));
}

QTEST_MAIN(TestAccess)
#include "tst_access.moc"
