// The wire: building messages, the Windows-1251 code page and the framing of
// what a connection delivers into whole messages.

#include "net/codepage.h"
#include "net/protocol.h"
#include "net/socketerror.h"

#include <QtTest>

#include <cerrno>
#include <iconv.h>

// Checks the free functions behind the wire format directly, with no socket, window or event loop.
// Most cases are table-driven: QtTest runs each slot ending in _data to fill a table, then runs
// the slot of the same name once for each row. The column names and types there must match the
// QFETCH lines of the partner slot. Text goes out through BuildMessage and ToAnsi and comes back
// through TakeMessage and FromAnsi, and the last two tables cover how system errors are sorted.
// The slots share no state, so they may run in any order or alone.
class TestProtocol : public QObject
{
    Q_OBJECT

private slots:
    void messagesAreTheDocumentedBytes_data();
    void messagesAreTheDocumentedBytes();
    void codePageMatchesTheSystemsWindows1251();
    void unrepresentableCharactersGoOutAsQuestionMarks_data();
    void unrepresentableCharactersGoOutAsQuestionMarks();
    void cyrillicRoundTripsOneByteALetter();
    void readsAreSplitIntoWholeMessages_data();
    void readsAreSplitIntoWholeMessages();
    void aMessageSplitOverReadsIsOneMessage();
    void socketErrorsGetTheNumbersPlayersKnow_data();
    void socketErrorsGetTheNumbersPlayersKnow();
    void silentPeerIsToldFromOtherFailures_data();
    void silentPeerIsToldFromOtherFailures();
};

void TestProtocol::messagesAreTheDocumentedBytes_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QByteArray>("bytes");
    // A message is two ASCII digits of code followed directly by the payload: code 20 with payload
    // 5 is the text 205, bytes 32 30 35. There is no length field and no terminator.
    QTest::newRow("move to cell 5") << int(mcMove) << "5" << QByteArray::fromHex("323035");
    QTest::newRow("draw, guest opens") << int(mcDraw) << "1" << QByteArray::fromHex("353031");
    QTest::newRow("draw, host opens") << int(mcDraw) << "0" << QByteArray::fromHex("353030");
    QTest::newRow("host won") << int(mcHostWon) << "" << QByteArray::fromHex("3330");
    QTest::newRow("guest won") << int(mcGuestWon) << "" << QByteArray::fromHex("3430");
    QTest::newRow("busy") << int(mcBusy) << "" << QByteArray::fromHex("3939");
    QTest::newRow("greeting abc") << int(mcGreeting) << "abc" << QByteArray::fromHex("3030616263");
    QTest::newRow("chat ok") << int(mcChat) << "ok" << QByteArray::fromHex("31306F6B");
    // Four letters give four bytes after the code; UTF-8 would need eight.
    QTest::newRow("Cyrillic greeting") << int(mcGreeting) << "Вася" << QByteArray::fromHex("3030C2E0F1FF");
}

void TestProtocol::messagesAreTheDocumentedBytes()
{
    QFETCH(int, code);
    QFETCH(QString, payload);
    QFETCH(QByteArray, bytes);
    QCOMPARE(BuildMessage(TMessageCode(code), payload), bytes);
}

void TestProtocol::codePageMatchesTheSystemsWindows1251()
{
    // glibc's converter is an independent account of the code page.
    iconv_t cd = iconv_open("UTF-16LE", "WINDOWS-1251");
    // iconv_open reports failure as -1 cast to its handle type, so a null check would miss it.
    QVERIFY(cd != iconv_t(-1));
    // The counter is an int because an 8-bit one would wrap after 255 and never reach 256.
    for (int b = 0; b < 256; ++b) {
        char in = char(b);
        char16_t out = 0;
        char *inp = &in;
        auto *outp = reinterpret_cast<char *>(&out);
        // iconv advances the pointers and counts these sizes down, so they are set afresh for
        // every byte.
        size_t inLeft = 1, outLeft = sizeof out;
        const bool defined = iconv(cd, &inp, &inLeft, &outp, &outLeft) != size_t(-1);
        const QByteArray byte(1, char(b));
        const QString decoded = FromAnsi(byte);
        // Even an undefined byte must decode to exactly one character; this also guards the at(0)
        // calls below.
        QCOMPARE(decoded.size(), 1);
        // An undefined byte does not round trip: 0x98 decodes to U+FFFD, which has no place in the
        // code page and goes out as a question mark, 0x3F.
        if (!defined) {
            QCOMPARE(decoded.at(0), QChar(QChar::ReplacementCharacter));
            QCOMPARE(ToAnsi(decoded), QByteArray("?"));
            continue;
        }
        // The loop has no data rows to name a failure, so the message gives the byte in hex.
        QVERIFY2(decoded.at(0).unicode() == out, qPrintable(QString::number(b, 16)));
        QCOMPARE(ToAnsi(decoded), byte);
    }
    iconv_close(cd);
}

void TestProtocol::unrepresentableCharactersGoOutAsQuestionMarks_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("Latin-1 letter") << QString::fromUtf16(u"caf\u00E9") << QByteArray("caf?");
    QTest::newRow("CJK") << QString::fromUtf16(u"\u4E2D\u6587") << QByteArray("??");
    QTest::newRow("emoji is one character") << QString::fromUtf16(u"a\U0001F600b") << QByteArray("a?b");
    QTest::newRow("replacement character") << QString(QChar(QChar::ReplacementCharacter)) << QByteArray("?");
    // The length is given explicitly because a NUL would end an ordinary C string and leave the
    // expected value empty.
    QTest::newRow("NUL survives") << QString(QChar(0)) << QByteArray(1, '\0');
}

void TestProtocol::unrepresentableCharactersGoOutAsQuestionMarks()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(ToAnsi(text), bytes);
}

void TestProtocol::cyrillicRoundTripsOneByteALetter()
{
    // Ё and № lie outside the unbroken run of А to я in the code page, so a plain offset from А
    // would fail here.
    const QString text = QStringLiteral("Съешь же ещё этих мягких французских булок, ЁЖ №1");
    const QByteArray bytes = ToAnsi(text);
    QCOMPARE(bytes.size(), text.size());
    QCOMPARE(FromAnsi(bytes), text);
}

void TestProtocol::readsAreSplitIntoWholeMessages_data()
{
    QTest::addColumn<QByteArray>("read");
    QTest::addColumn<QStringList>("messages"); // "code|payload"
    QTest::addColumn<QByteArray>("left");
    QTest::newRow("one move") << QByteArray("205") << QStringList{"20|5"} << QByteArray();
    QTest::newRow("move and result") << QByteArray("20530") << QStringList{"20|5", "30|"} << QByteArray();
    // Moves (20) and draws (50) take exactly one payload character, while 30, 40 and 99 take none.
    // So 209501 can only be cut as 20 with 9, then 50 with 1.
    QTest::newRow("move and draw") << QByteArray("209501") << QStringList{"20|9", "50|1"} << QByteArray();
    QTest::newRow("result, move, busy") << QByteArray("4020199") << QStringList{"40|", "20|1", "99|"} << QByteArray();
    // Chat has no end mark, so it swallows whatever arrived in the same read, even bytes that look
    // like a move.
    QTest::newRow("chat takes the rest") << QByteArray("10hi205") << QStringList{"10|hi205"} << QByteArray();
    QTest::newRow("move then chat") << QByteArray("20310hi") << QStringList{"20|3", "10|hi"} << QByteArray();
    QTest::newRow("greeting takes the rest") << QByteArray("00abc30") << QStringList{"00|abc30"} << QByteArray();
    QTest::newRow("empty chat") << QByteArray("10") << QStringList{"10|"} << QByteArray();
    QTest::newRow("chat of digits") << QByteArray("1042") << QStringList{"10|42"} << QByteArray();
    QTest::newRow("unknown code takes the rest") << QByteArray("07205") << QStringList{"07|205"} << QByteArray();
    QTest::newRow("bad code takes the rest") << QByteArray("ab20530") << QStringList{"ab|20530"} << QByteArray();
    QTest::newRow("one byte waits") << QByteArray("2") << QStringList{} << QByteArray("2");
    // The complete 30 is taken, but the unfinished move stays in the buffer with its code, ready
    // for the digit to be appended.
    QTest::newRow("move without digit waits") << QByteArray("3020") << QStringList{"30|"} << QByteArray("20");
    QTest::newRow("draw without digit waits") << QByteArray("50") << QStringList{} << QByteArray("50");
    QTest::newRow("trailing byte waits") << QByteArray("2053") << QStringList{"20|5"} << QByteArray("3");
    // Framing counts characters and does not check that the payload is a digit; the letter is
    // passed on to the caller.
    QTest::newRow("move with a letter") << QByteArray("20x30") << QStringList{"20|x", "30|"} << QByteArray();
    QTest::newRow("Cyrillic name") << QByteArray::fromHex("3030C2E0F1FF") << QStringList{"00|Вася"} << QByteArray();
    QTest::newRow("undefined byte") << QByteArray::fromHex("313098") << QStringList{QString::fromUtf16(u"10|\uFFFD")} << QByteArray();
}

void TestProtocol::readsAreSplitIntoWholeMessages()
{
    QFETCH(QByteArray, read);
    QFETCH(QStringList, messages);
    QFETCH(QByteArray, left);
    QStringList taken;
    // Each successful call removes one message from the front of read. The loop ends when no whole
    // message is left, and read then holds the unfinished rest.
    while (const auto message = TakeMessage(read))
        taken << message->code + u'|' + message->payload;
    QCOMPARE(taken, messages);
    QCOMPARE(read, left);
}

void TestProtocol::aMessageSplitOverReadsIsOneMessage()
{
    QByteArray buffer("2");
    // A failed take must leave the buffer as it was, or the bytes appended next would not complete
    // 207.
    QVERIFY(!TakeMessage(buffer));
    buffer += "0";
    QVERIFY(!TakeMessage(buffer));
    buffer += "7";
    const auto message = TakeMessage(buffer);
    QVERIFY(message);
    QCOMPARE(message->code, QStringLiteral("20"));
    QCOMPARE(message->payload, QStringLiteral("7"));
    QVERIFY(buffer.isEmpty());
}

// The number each failure is reported with; the captions the guest shows for
// these numbers are checked through its error handler, in tst_guest.
void TestProtocol::socketErrorsGetTheNumbersPlayersKnow_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("systemError");
    QTest::addColumn<int>("number");
    QTest::addColumn<bool>("inOrder");
    QTest::newRow("refused") << int(QAbstractSocket::ConnectionRefusedError) << ECONNREFUSED << 10061 << false;
    QTest::newRow("timed out") << int(QAbstractSocket::SocketTimeoutError) << 0 << 10060 << false;
    // This row and the next share Qt's error and the number 10054; only the system error tells an
    // orderly close (0) from a reset.
    QTest::newRow("closed in order") << int(QAbstractSocket::RemoteHostClosedError) << 0 << 10054 << true;
    QTest::newRow("reset") << int(QAbstractSocket::RemoteHostClosedError) << ECONNRESET << 10054 << false;
    // Qt gives the same NetworkError here and in the next row, so the number has to come from the
    // system error.
    QTest::newRow("aborted") << int(QAbstractSocket::NetworkError) << ECONNABORTED << 10053 << false;
    QTest::newRow("unreachable") << int(QAbstractSocket::NetworkError) << ENETUNREACH << 10051 << false;
    QTest::newRow("lookup") << int(QAbstractSocket::HostNotFoundError) << 0 << 11001 << false;
    QTest::newRow("anything else") << int(QAbstractSocket::UnknownSocketError) << 0 << 10022 << false;
}

void TestProtocol::socketErrorsGetTheNumbersPlayersKnow()
{
    QFETCH(int, error);
    QFETCH(int, systemError);
    QFETCH(int, number);
    QFETCH(bool, inOrder);
    const auto condition = QAbstractSocket::SocketError(error);
    QCOMPARE(WinsockErrorCode(condition, systemError), number);
    QCOMPARE(ClosedInOrder(condition, systemError), inOrder);
}

// How the system says it gave up on a peer that went silent: a time-out,
// or the last error it met trying to reach it; anything else is no silence.
void TestProtocol::silentPeerIsToldFromOtherFailures_data()
{
    QTest::addColumn<int>("systemError");
    QTest::addColumn<bool>("silent");
    QTest::newRow("timed out") << ETIMEDOUT << true;
    QTest::newRow("no route to the peer") << EHOSTUNREACH << true;
    QTest::newRow("no route to its network") << ENETUNREACH << true;
    QTest::newRow("peer's machine down") << EHOSTDOWN << true;
    // A reset, like a refusal, is itself a reply from the other side, so it does not count as
    // silence.
    QTest::newRow("reset") << ECONNRESET << false;
    QTest::newRow("aborted") << ECONNABORTED << false;
    QTest::newRow("refused") << ECONNREFUSED << false;
    // Zero means the system reported no failure, which must not be taken for a silent peer.
    QTest::newRow("no error number") << 0 << false;
}

void TestProtocol::silentPeerIsToldFromOtherFailures()
{
    QFETCH(int, systemError);
    QFETCH(bool, silent);
    QCOMPARE(PeerStoppedAnswering(systemError), silent);
}

// The appless main creates no application object, which suffices while no test here needs an event
// loop.
QTEST_APPLESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
