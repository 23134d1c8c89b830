// The pure rules: lines and outcomes, the computer's choice, text-to-integer
// conversion, the full stop of the error report and the time stamp.

#include "board/rules.h"
#include "common/conventions.h"

#include <QtTest>

// Checks the rules as plain functions on a board or a text, without a window. Qt Test pairs a slot
// with the `_data` slot of the same name: the `_data` slot fills a table, and the test runs once
// for a row of it and fetches the columns by name. Boards are written as nine characters for cells
// 1 to 9, row by row, with a dot for an empty cell. The tests share one piece of state, the random
// source behind the computer's choice, which some of them replace and cleanup() takes away again.
class TestRules : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this after each test function and after each data row, failed ones too. The
    // sources installed below are lambdas, and one of them refers to local variables of its test,
    // so it must not stay in place once that test has returned.
    void cleanup() { SetRandomSource({}); }

    void judgeFindsLinesInOrder_data();
    void judgeFindsLinesInOrder();
    void computerWinsBeforeItBlocks_data();
    void computerWinsBeforeItBlocks();
    void randomFreeFieldCountsOnlyEmptyCellsInOrder();
    void randomFreeFieldIsUniformOnEmptyBoard();
    void strToIntFollowsTheConventions_data();
    void strToIntFollowsTheConventions();
    void strToIntFailureNamesTheWholeText();
    void fullStopOnlyAfterCharactersSortingAfterDot_data();
    void fullStopOnlyAfterCharactersSortingAfterDot();
    void peerTextIsShownAsOneLine_data();
    void peerTextIsShownAsOneLine();
    void longPeerTextIsCutWithAnEllipsis_data();
    void longPeerTextIsCutWithAnEllipsis();
    void timeStampFollowsTheLocale_data();
    void timeStampFollowsTheLocale();
    void everyLocaleStampsOnlyTheTime_data();
    void everyLocaleStampsOnlyTheTime();
};

void TestRules::judgeFindsLinesInOrder_data()
{
    QTest::addColumn<QByteArray>("board");
    QTest::addColumn<int>("outcome");
    QTest::newRow("empty") << QByteArray(".........") << int(TOutcome::None);
    QTest::newRow("open game") << QByteArray("XO.OX....") << int(TOutcome::None);
    QTest::newRow("top row") << QByteArray("XXXOO....") << int(TOutcome::XWins);
    // Cells 3, 6 and 9 hold the O marks: the string reads XXO, X.O, ..O from top to bottom.
    QTest::newRow("right column O") << QByteArray("XXOX.O..O") << int(TOutcome::OWins);
    QTest::newRow("diagonal 7-5-3") << QByteArray("..X.X.XOO") << int(TOutcome::XWins);
    QTest::newRow("diagonal 1-5-9 O") << QByteArray("OX.XO...O") << int(TOutcome::OWins);
    QTest::newRow("full board is a draw") << QByteArray("XOXXOOOXX") << int(TOutcome::Draw);
    // XXX, OOX, OXO has no empty cell left and also a finished top row. Lines must therefore be
    // looked for before the board is counted as full, or this would come out as a draw.
    QTest::newRow("line beats full board") << QByteArray("XXXOOXOXO") << int(TOutcome::XWins);
    // Both sides have a line here, and the O line is the upper one. X still wins, so the order
    // goes by mark first and not by the place of the line.
    QTest::newRow("X before O") << QByteArray("OOOXXX...") << int(TOutcome::XWins);
    QTest::newRow("O line on full board") << QByteArray("OOOXXOXXO") << int(TOutcome::OWins);
    // A mark that is neither X nor O belongs to no line but does occupy its cell. If "?" counted
    // as empty, the outcome would be None, because cell 4 would still be open.
    QTest::newRow("foreign caption fills a cell") << QByteArray("XOX?OOOXX") << int(TOutcome::Draw);
}

void TestRules::judgeFindsLinesInOrder()
{
    QFETCH(QByteArray, board);
    QFETCH(int, outcome);
    // The enum goes through the table as an int, a type that Qt's table columns and failure
    // messages handle without any registration.
    QCOMPARE(int(Judge(BoardFromString(board.constData()))), outcome);
}

void TestRules::computerWinsBeforeItBlocks_data()
{
    QTest::addColumn<QByteArray>("board");
    QTest::addColumn<int>("cell");
    // The computer plays O. Cell 3 completes 1-2-3 for O, while cell 6 would stop X on 4-5-6; the
    // win has to be tried first.
    QTest::newRow("own line beats a block") << QByteArray("OO.XX....") << 3;
    // The first empty cell is 2, so with the source fixed at 0 the answer 9 can come from the
    // block and not from the random fallback.
    QTest::newRow("blocks the 1-5-9 diagonal") << QByteArray("X.O.X....") << 9;
    // X threatens twice: cell 3 completes 1-2-3 and cell 7 completes 1-4-7. The row comes before
    // the column in the search, so 3 is blocked and 7 stays open.
    QTest::newRow("earliest line wins the block") << QByteArray("XX.XO...O") << 3;
    QTest::newRow("middle cell of a line") << QByteArray("O.O......") << 2;
    QTest::newRow("first cell of a line") << QByteArray(".XX.O....") << 1;
    // O holds 3 and 5, so 7 completes the line. The first empty cell is 1, which tells this answer
    // from a random one.
    QTest::newRow("second diagonal") << QByteArray("..O.O....") << 7;
    // O could win on 3, 6, 7, 8 or 9. The answer 3 pins the order in which the lines are searched.
    QTest::newRow("earliest line wins the win") << QByteArray("OO.OO....") << 3;
    // Zero is no cell number, so it serves as the answer "no move". A caller has to test for it
    // before using the result as a cell.
    QTest::newRow("full board: nothing") << QByteArray("XOXXOOOXX") << 0;
}

void TestRules::computerWinsBeforeItBlocks()
{
    QFETCH(QByteArray, board);
    QFETCH(int, cell);
    SetRandomSource([](int) { return 0; }); // a random choice would be the first empty cell
    QCOMPARE(ComputerChoice(BoardFromString(board.constData())), cell);
}

void TestRules::randomFreeFieldCountsOnlyEmptyCellsInOrder()
{
    const TBoard board = BoardFromString("X.O.X.O.X"); // empty: 2, 4, 6, 8
    QList<int> asked;
    for (int r = 0; r < 4; ++r) {
        // The source is asked for a number below n and answers r, which picks the empty cell with
        // r others before it. With 2, 4, 6 and 8 empty, r = 0 gives 2 and r = 3 gives 8, hence 2 +
        // 2 * r below.
        SetRandomSource([&](int n) { asked << n; return r; });
        int candidate = -1;
        QVERIFY(RandomFreeField(board, candidate));
        QCOMPARE(candidate, 2 + 2 * r);
    }
    // One question for each draw, with the count of empty cells as the bound. A version that drew
    // from all nine cells and tried again on an occupied one would ask for 9 here.
    QCOMPARE(asked, QList<int>({4, 4, 4, 4}));

    // Starting from -1 shows that the function writes 0 on a full board itself, besides returning
    // false, and does not just leave the argument as it was.
    int candidate = -1;
    QVERIFY(!RandomFreeField(BoardFromString("XOXXOOOXX"), candidate));
    QCOMPARE(candidate, 0);
}

void TestRules::randomFreeFieldIsUniformOnEmptyBoard()
{
    Randomize();
    // Indexed by the cell number itself, so there are ten counters and the one at 0 has to stay
    // empty.
    std::array<int, 10> hits{};
    const TBoard empty = BoardFromString(".........");
    constexpr int draws = 9000;
    for (int i = 0; i < draws; ++i) {
        // Set back to 0 for each draw: a call that reported success without writing a cell would
        // be counted in hits[0] and found below.
        int candidate = 0;
        QVERIFY(RandomFreeField(empty, candidate));
        ++hits[std::size_t(candidate)];
    }
    QCOMPARE(hits[0], 0);
    // The count for one cell is binomial with 9000 draws and a chance of 1/9: the mean is 1000 and
    // the deviation is the root of 9000 * 1/9 * 8/9, about 29.8. Six of those are about 179, which
    // gives the bounds 820 and 1180, so a chance failure is very rare.
    for (int cell = 1; cell <= 9; ++cell) // 1000 expected; six standard deviations either way
        QVERIFY2(hits[std::size_t(cell)] > 820 && hits[std::size_t(cell)] < 1180,
                 qPrintable(QStringLiteral("cell %1: %2").arg(cell).arg(hits[std::size_t(cell)])));
}

// Leading blanks, one sign and then an optional hex prefix ($, x, X, 0x or 0X) are accepted in
// that order, followed by at least one digit up to the end of the text. For rows that fail, the
// value column is a filler and is not compared.
void TestRules::strToIntFollowsTheConventions_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("value");
    QTest::newRow("digits") << "42" << true << 42;
    QTest::newRow("leading zero") << "05" << true << 5;
    QTest::newRow("leading blanks") << "   7" << true << 7;
    QTest::newRow("plus") << "+3" << true << 3;
    QTest::newRow("minus") << "-12" << true << -12;
    QTest::newRow("dollar hex") << "$1F" << true << 31;
    QTest::newRow("x hex") << "x10" << true << 16;
    QTest::newRow("X hex") << "Xff" << true << 255;
    QTest::newRow("0x hex") << "0x7fffffff" << true << 2147483647;
    QTest::newRow("0X hex") << "0XA" << true << 10;
    // The sign stands before the prefix and applies to the converted number: $10 is 16, so the
    // result is -16.
    QTest::newRow("signed hex") << "-$10" << true << -16;
    QTest::newRow("max") << "2147483647" << true << 2147483647;
    // 2147483648 does not fit an int by itself, so the smallest int is built from two numbers that
    // do.
    QTest::newRow("min") << "-2147483648" << true << int(-2147483647 - 1);
    QTest::newRow("just above max") << "2147483648" << false << 0;
    QTest::newRow("just below min") << "-2147483649" << false << 0;
    // $80000000 is 2147483648, one above the largest int. It must fail like its decimal form and
    // not wrap round to the negative minimum.
    QTest::newRow("hex above max") << "$80000000" << false << 0;
    // This is too long for 64 bits as well, so collecting the digits in a wider integer and
    // checking the range at the end would not be enough.
    QTest::newRow("far too long") << "99999999999999999999999" << false << 0;
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("blanks only") << "   " << false << 0;
    QTest::newRow("sign only") << "-" << false << 0;
    QTest::newRow("dollar only") << "$" << false << 0;
    QTest::newRow("0x only") << "0x" << false << 0;
    // Blanks are skipped in front only; behind the digits a blank is an unexpected character like
    // a letter.
    QTest::newRow("trailing blank") << "5 " << false << 0;
    QTest::newRow("trailing letter") << "5a" << false << 0;
    QTest::newRow("letters") << "ab" << false << 0;
    QTest::newRow("hex digit in decimal") << "1f" << false << 0;
    QTest::newRow("blank after sign") << "- 5" << false << 0;
    QTest::newRow("Cyrillic") << "пр" << false << 0;
    // Unicode counts U+0665 as a decimal digit with the value 5, and QChar::digitValue would
    // return it. The conversion has to keep to the ASCII digits.
    QTest::newRow("Arabic-Indic digit") << QString::fromUtf16(u"\u0665") << false << 0;
}

void TestRules::strToIntFollowsTheConventions()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(int, value);
    const auto result = TryStrToInt(text);
    QCOMPARE(result.has_value(), ok);
    // The result is read only when a value was expected and, after the comparison above, is known
    // to be there; reading an empty optional is undefined.
    if (ok)
        QCOMPARE(*result, value);
}

void TestRules::strToIntFailureNamesTheWholeText()
{
    try {
        StrToInt(QStringLiteral("1x"));
        // Reached only if StrToInt returns normally. The message must quote the whole text "1x"
        // and not just the "x" that stopped the conversion.
        QFAIL("no failure");
    } catch (const EOrvantoError &failure) {
        QCOMPARE(failure.message(), QStringLiteral("'1x' is not a valid integer value"));
    }
}

// The last character decides by its code: one above "." (U+002E) gets a full stop, the others do
// not. So "/" (U+002F), digits and letters are followed by a dot, while ")", "'" and "!" have
// lower codes and end the text as they are. An empty text has no last character and stays empty.
void TestRules::fullStopOnlyAfterCharactersSortingAfterDot_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter") << "'ab' is not a valid integer value" << "'ab' is not a valid integer value.";
    QTest::newRow("digit") << "Asynchronous socket error 10054" << "Asynchronous socket error 10054.";
    QTest::newRow("parenthesis") << "List index out of bounds (0)" << "List index out of bounds (0)";
    QTest::newRow("quote") << "on API 'bind'" << "on API 'bind'";
    QTest::newRow("exclamation") << "Стоп!" << "Стоп!";
    QTest::newRow("full stop") << "Done." << "Done.";
    QTest::newRow("slash sorts after dot") << "a/" << "a/.";
    QTest::newRow("Cyrillic letter") << "ошибка" << "ошибка.";
    QTest::newRow("empty") << "" << "";
}

void TestRules::fullStopOnlyAfterCharactersSortingAfterDot()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(WithFullStop(text), shown);
}

// Control characters below U+0020 turn into the picture at U+2400 plus their code, so a carriage
// return (0x0D) becomes U+240D. DEL has its own picture at U+2421, C1 controls become U+FFFD, and
// the two Unicode separators become blanks.
void TestRules::peerTextIsShownAsOneLine_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << QStringLiteral("Привет, hi!") << QStringLiteral("Привет, hi!");
    QTest::newRow("blanks stay") << QStringLiteral(" a  b ") << QStringLiteral(" a  b ");
    QTest::newRow("empty") << QString() << QString();
    // With its line break kept, this text would put a second line in the log that looks like one
    // of the game's own, time stamp included.
    QTest::newRow("forged line") << QStringLiteral("hi\r\n[01:02:03] Вы выйграли! Ваш ход")
                                 << QStringLiteral("hi\u240D\u240A[01:02:03] Вы выйграли! Ваш ход");
    QTest::newRow("NUL") << QString(QChar(0)) << QStringLiteral("\u2400");
    QTest::newRow("NUL inside") << QStringLiteral("a") + QChar(0) + QStringLiteral("b") << QStringLiteral("a\u2400b");
    QTest::newRow("tab and escape") << QStringLiteral("\t\x1b[2J") << QStringLiteral("\u2409\u241B[2J");
    QTest::newRow("last C0") << QStringLiteral("\x1f") << QStringLiteral("\u241F");
    QTest::newRow("DEL") << QStringLiteral("\x7f") << QStringLiteral("\u2421");
    QTest::newRow("C1 control") << QStringLiteral("a\u0085b\u009f") << QStringLiteral("a\uFFFDb\uFFFD");
    QTest::newRow("line and paragraph separators") << QStringLiteral("a\u2028b\u2029c") << QStringLiteral("a b c");
    // Pictures pass through unchanged, so converting a text twice gives the same as converting it
    // once.
    QTest::newRow("pictures themselves stay") << QStringLiteral("\u2400\u240A") << QStringLiteral("\u2400\u240A");
}

void TestRules::peerTextIsShownAsOneLine()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(OneLine(text), shown);
    // As the length does not change, a limit on the length means the same before and after the
    // conversion.
    QCOMPARE(OneLine(text).size(), text.size()); // one symbol for one character
}

void TestRules::longPeerTextIsCutWithAnEllipsis_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    const QString most(MostShownCharacters, u'я');
    QTest::newRow("a player's chat") << QString(100, u'я') << QString(100, u'я');
    QTest::newRow("at the bound") << most << most;
    // The ellipsis counts towards the bound: one character too many costs two, and
    // MostShownCharacters - 1 letters plus the ellipsis fill the bound exactly.
    QTest::newRow("one past it") << most + u'я' << most.left(MostShownCharacters - 1) + u'\u2026';
    QTest::newRow("a read's worth") << QString(65536, u'1') << QString(MostShownCharacters - 1, u'1') + u'\u2026';
    // The two control characters and `most` are two over the bound. Two pictures,
    // MostShownCharacters - 3 letters and the ellipsis add up to the bound again, so the pictures
    // take up room like letters.
    QTest::newRow("cut and one line") << QStringLiteral("\r\n") + most << QStringLiteral("\u240D\u240A")
                                                                            + most.left(MostShownCharacters - 3)
                                                                            + u'\u2026';
}

void TestRules::longPeerTextIsCutWithAnEllipsis()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(PeerShown(text), shown);
}

void TestRules::timeStampFollowsTheLocale_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QTime>("time");
    QTest::addColumn<QString>("line");
    // 24-hour clocks: Russian and German write a leading zero, Finnish takes
    // "." as separator and no leading zero.
    QTest::newRow("ru morning") << "ru_RU" << QTime(9, 5, 7) << "[09:05:07] Ваш ход";
    QTest::newRow("ru evening") << "ru_RU" << QTime(21, 5, 7) << "[21:05:07] Ваш ход";
    QTest::newRow("ru afternoon") << "ru_RU" << QTime(14, 30, 0) << "[14:30:00] Ваш ход";
    QTest::newRow("de") << "de_DE" << QTime(9, 5, 7) << "[09:05:07] Ваш ход";
    QTest::newRow("fi") << "fi_FI" << QTime(9, 5, 7) << "[9.05.07] Ваш ход";
    QTest::newRow("fi evening") << "fi_FI" << QTime(21, 5, 7) << "[21.05.07] Ваш ход";
    // 12-hour clocks: the designator after the time in English.
    QTest::newRow("en morning") << "en_US" << QTime(9, 5, 7) << "[9:05:07 AM] Ваш ход";
    QTest::newRow("en evening") << "en_US" << QTime(21, 5, 7) << "[9:05:07 PM] Ваш ход";
    QTest::newRow("en afternoon") << "en_US" << QTime(14, 30, 0) << "[2:30:00 PM] Ваш ход";
    // Hour 0 is shown as 12 on a 12-hour clock, with the morning designator.
    QTest::newRow("en midnight") << "en_US" << QTime(0, 0, 1) << "[12:00:01 AM] Ваш ход";
    // Zones that Qt puts in brackets or after a comma leave nothing behind.
    QTest::newRow("es evening") << "es_ES" << QTime(21, 5, 7) << "[21:05:07] Ваш ход";
    QTest::newRow("be evening") << "be_BY" << QTime(21, 5, 7) << "[21:05:07] Ваш ход";
    // Albanian: 12-hour clock, designator after a comma and the zone; the
    // designator keeps its own small letters.
    QTest::newRow("sq morning") << "sq_AL" << QTime(9, 5, 7) << "[9:05:07 e paradites] Ваш ход";
    QTest::newRow("sq evening") << "sq_AL" << QTime(21, 5, 7) << "[9:05:07 e pasdites] Ваш ход";
    // Low German writes "Klock 21.05:07": no word, and one separator.
    QTest::newRow("nds evening") << "nds_DE" << QTime(21, 5, 7) << "[21.05.07] Ваш ход";
    // Persian keeps its own digits.
    QTest::newRow("fa evening") << "fa_IR" << QTime(21, 5, 7) << "[۲۱:۰۵:۰۷] Ваш ход";
    // Designator first: Korean writes hours and minutes with words in its
    // long form and ":" in its short one; Taiwanese Chinese marks its
    // 12-hour clock with CLDR's "B", which Qt does not know.
    QTest::newRow("ko morning") << "ko_KR" << QTime(9, 5, 7) << "[오전 9:05:07] Ваш ход";
    QTest::newRow("ko evening") << "ko_KR" << QTime(21, 5, 7) << "[오후 9:05:07] Ваш ход";
    QTest::newRow("zh_TW morning") << "zh_TW" << QTime(9, 5, 7) << "[上午 9:05:07] Ваш ход";
    QTest::newRow("zh_TW evening") << "zh_TW" << QTime(21, 5, 7) << "[下午 9:05:07] Ваш ход";
}

void TestRules::timeStampFollowsTheLocale()
{
    QFETCH(QString, locale);
    QFETCH(QTime, time);
    QFETCH(QString, line);
    const QLocale settings(locale);
    // Time and locale are handed in, so the expected line depends neither on the clock nor on the
    // settings of the machine that runs the test.
    QCOMPARE(TimeStamped(QStringLiteral("Ваш ход"), time, settings, LongTimeFormat(settings)), line);
}

void TestRules::everyLocaleStampsOnlyTheTime_data()
{
    QTest::addColumn<QTime>("time");
    QTest::newRow("morning") << QTime(9, 5, 7);
    QTest::newRow("evening") << QTime(21, 5, 7);
}

void TestRules::everyLocaleStampsOnlyTheTime()
{
    // Whatever the settings, the stamp is the hour, a separator, two-digit
    // minutes, the same separator, two-digit seconds, and at most a
    // designator before or after with one blank. A zone, a bracket or a
    // comma left from it, a word or a pattern letter Qt did not know would
    // not match, unless it sticks to the designator. \d takes every
    // script's digits.
    static const QRegularExpression shape(
        QStringLiteral(R"(^(?:(?<before>\S.*) )?(?<hour>\d{1,2})(?<sep>[^\d\s\p{L}]+))"
                       R"((?<minutes>\d{2})\k<sep>(?<seconds>\d{2})(?: (?<after>.*\S))?$)"),
        QRegularExpression::UseUnicodePropertiesOption);
    // An invalid pattern matches nothing, and the loop would then blame the first locale for it.
    QVERIFY(shape.isValid());
    const auto number = [](const QString &digits) {
        int value = 0;
        for (const char32_t c : digits.toUcs4()) // Chakma digits lie beyond 16 bits
            value = value * 10 + QChar::digitValue(c);
        return value;
    };
    QFETCH(QTime, time);
    for (const QLocale &locale : QLocale::matchingLocales(QLocale::AnyLanguage, QLocale::AnyScript,
                                                           QLocale::AnyTerritory)) {
        const QString stamp = locale.toString(time, LongTimeFormat(locale));
        // Goes into the failure messages, since one data row runs through all the locales Qt knows
        // and the row name alone would not tell which of them failed.
        const QString where = locale.name() + QStringLiteral(": ") + stamp;
        const QRegularExpressionMatch parts = shape.match(stamp);
        QVERIFY2(parts.hasMatch(), qPrintable(where));
        QVERIFY2(number(parts.captured(u"minutes")) == time.minute()
                     && number(parts.captured(u"seconds")) == time.second(),
                 qPrintable(where));

        // A designator is exactly the locale's own, so nothing of the zone
        // can hide in it (Albanian once gave "E PASDITES,"); it stands on
        // one side only and turns the hour into 1 to 12. Without one the
        // hour runs 0 to 23.
        const QString before = parts.captured(u"before");
        const QString after = parts.captured(u"after");
        QVERIFY2(before.isEmpty() || after.isEmpty(), qPrintable(where));
        const QString designator = before + after;
        if (designator.isEmpty()) {
            QVERIFY2(number(parts.captured(u"hour")) == time.hour(), qPrintable(where));
        } else {
            const QString own = time.hour() < 12 ? locale.amText() : locale.pmText();
            QVERIFY2(designator == own, qPrintable(where + QStringLiteral(" / ") + own));
            // Maps 0 to 23 onto 1 to 12: 21 gives 32 % 12 + 1 = 9, 9 gives 20 % 12 + 1 = 9, and 0
            // would give 12.
            QVERIFY2(number(parts.captured(u"hour")) == (time.hour() + 11) % 12 + 1,
                     qPrintable(where));
        }
    }
}

// Runs the tests without creating an application object; they open no window and need no event
// loop.
QTEST_APPLESS_MAIN(TestRules)
#include "tst_rules.moc"
