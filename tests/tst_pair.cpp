// Two windows, a host and a guest, play a whole series over loopback.

#include "fixture.h"
#include "common/conventions.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

class TestPair : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void hostAndGuestPlayASeriesAndChat();

private:
    void move(TForm1 &mover, TForm1 &other, int cell);
    void playDraw(int digit);
    QString scores(const TForm1 &form) const { return form.NP1->text() + u':' + form.NP2->text(); }

    std::unique_ptr<TestWindows> windows;
    std::unique_ptr<TForm1> host;
    std::unique_ptr<TForm1> guest;
    int digit = 0;
};

void TestPair::init()
{
    windows = std::make_unique<TestWindows>();
    windows->setRandom([this](int) { return digit; });
    host = windows->window();
    guest = windows->window();
}

void TestPair::cleanup()
{
    guest.reset();
    host.reset();
    const QStringList reports = windows->reports;
    windows.reset();
    QVERIFY2(reports.isEmpty(), qPrintable(QStringLiteral("unexpected report: ") + reports.join(u'|')));
}

// A move that does not end the game: it shows on both boards and passes
// the turn.
void TestPair::move(TForm1 &mover, TForm1 &other, int cell)
{
    QVERIFY(mover.hod());
    const QString mark = &mover == host.get() ? QStringLiteral("X") : QStringLiteral("O");
    QTest::mouseClick(mover.field(cell), Qt::LeftButton);
    QCOMPARE(mover.field(cell)->text(), mark);
    QVERIFY(!mover.hod());
    QTRY_COMPARE(other.field(cell)->text(), mark);
    QVERIFY(other.hod());
}

void TestPair::playDraw(int drawDigit)
{
    digit = drawDigit;
    // The guest opens: O 1, X 2, O 3, X 5, O 4, X 6, O 8, X 7, O 9 fills the
    // board with no line.
    const int order[] = {1, 2, 3, 5, 4, 6, 8, 7};
    bool guestMoves = true;
    for (const int cell : order) {
        move(guestMoves ? *guest : *host, guestMoves ? *host : *guest, cell);
        guestMoves = !guestMoves;
    }
    QTest::mouseClick(guest->B9, Qt::LeftButton);
}

void TestPair::hostAndGuestPlayASeriesAndChat()
{
    host->login->setText(QStringLiteral("Хозяин"));
    QTest::mouseClick(host->Bserver, Qt::LeftButton);
    guest->login->setText(QStringLiteral("Гость"));
    QTest::mouseClick(guest->Bclient, Qt::LeftButton);
    QTRY_VERIFY(host->hod());
    QTRY_COMPARE(guest->player1->text(), QStringLiteral("Хозяин"));
    QCOMPARE(guest->player2->text(), QStringLiteral("Гость"));
    QCOMPARE(host->player1->text(), QStringLiteral("Хозяин"));
    QCOMPARE(host->player2->text(), QStringLiteral("Гость"));
    QCOMPARE(logOf(*host), QStringList({"[t] К Вам зашол Гость", "[t] Ваш ход"}));
    QCOMPARE(logOf(*guest), QStringList{"[t] Ход соперника"});

    // Game 1: the host's X line.
    move(*host, *guest, 1);
    move(*guest, *host, 4);
    move(*host, *guest, 2);
    move(*guest, *host, 5);
    QTest::mouseClick(host->B3, Qt::LeftButton);
    QTRY_COMPARE(scores(*guest), QStringLiteral("1:0"));
    QCOMPARE(scores(*host), QStringLiteral("1:0"));
    QCOMPARE(boardOf(*host), QStringLiteral("........."));
    QCOMPARE(boardOf(*guest), QStringLiteral("........."));
    QCOMPARE(logOf(*host).mid(2), QStringList({"[t] Ход соперника", "[t] Ваш ход", "[t] Ход соперника",
                                               "[t] Ваш ход", "[t] Ход соперника", "Вы выйграли! Ваш ход"}));
    QCOMPARE(logOf(*guest).mid(1), QStringList({"[t] Ваш ход", "[t] Ход соперника", "[t] Ваш ход",
                                                "[t] Ход соперника", "[t] Ваш ход",
                                                "Вы праиграли! Ход соперника"}));
    QVERIFY(host->hod());
    QVERIFY(!guest->hod());

    // Game 2: the guest's O line; the guest opens the next game.
    move(*host, *guest, 1);
    move(*guest, *host, 4);
    move(*host, *guest, 2);
    move(*guest, *host, 5);
    move(*host, *guest, 9);
    QTest::mouseClick(guest->B6, Qt::LeftButton);
    QTRY_COMPARE(scores(*guest), QStringLiteral("1:1"));
    QTRY_COMPARE(scores(*host), QStringLiteral("1:1"));
    QCOMPARE(logOf(*host).last(), QStringLiteral("Вы праиграли! Ход соперника"));
    QTRY_COMPARE(logOf(*guest).last(), QStringLiteral("Вы выйграли! Ваш ход"));
    QVERIFY(!host->hod());
    QVERIFY(guest->hod());

    // Game 3: a draw; digit 1 gives the guest the next first move.
    playDraw(1);
    QTRY_COMPARE(logOf(*guest).last(), QStringLiteral("Нечья! Ваш ход"));
    QCOMPARE(logOf(*host).last(), QStringLiteral("Нечья! Ход соперника"));
    QCOMPARE(scores(*host), QStringLiteral("1:1"));
    QCOMPARE(scores(*guest), QStringLiteral("1:1")); // a draw is no one's point, on either side
    QVERIFY(guest->hod());
    QVERIFY(!host->hod());

    // Game 4: a draw; digit 0 gives the host the next first move.
    playDraw(0);
    QTRY_COMPARE(logOf(*guest).last(), QStringLiteral("Нечья! Ход соперника"));
    QCOMPARE(logOf(*host).last(), QStringLiteral("Нечья! Ваш ход"));
    QCOMPARE(scores(*guest), QStringLiteral("1:1"));
    QVERIFY(host->hod());
    QVERIFY(!guest->hod());

    // Chat both ways: the host puts what it receives at the top.
    host->msg->setText(QStringLiteral("привет"));
    QTest::mouseClick(host->MsgB, Qt::LeftButton);
    QTRY_COMPARE(logOf(*guest).last(), QStringLiteral("[t] Хозяин->привет"));
    QCOMPARE(logOf(*host).last(), QStringLiteral("[t] Хозяин->привет"));
    guest->msg->setText(QStringLiteral("<b>ок</b>"));
    QTest::mouseClick(guest->MsgB, Qt::LeftButton);
    QTRY_COMPARE(logOf(*host).first(), QStringLiteral("[t] Гость-><b>ок</b>"));
    QCOMPARE(logOf(*guest).last(), QStringLiteral("[t] Гость-><b>ок</b>"));

    // The guest's program closes in the middle of a game.
    move(*host, *guest, 5);
    guest.reset();
    QTRY_COMPARE(host->countedAtLastDeparture(), 1);
    QCOMPARE(logOf(*host).last(), QStringLiteral("Гость Вышел"));
    QVERIFY(host->player2->text().isEmpty());
    QCOMPARE(scores(*host), QStringLiteral("1:0"));
    QCOMPARE(boardOf(*host), QStringLiteral("........."));
    QVERIFY(!host->hod());
}

QTEST_MAIN(TestPair)
#include "tst_pair.moc"
