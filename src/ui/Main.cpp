#include "ui/Main.h"

#include "common/conventions.h"
#include "net/keepalive.h"
#include "ui/accessible.h"
#include "ui/attention.h"
#include "ui/iconpixels.h"
#include "ui/widgets.h"

#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QGroupBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

#include <cerrno>
#include <utility>

namespace {

// The client area. The start screen's controls leave no free band for the
// status label inside the original 233 x 231, so the window is 14 px taller
// and the label sits below the "join" group.
constexpr int ClientWidth = 233;
constexpr int ClientHeight = 245;

// The faces the window was drawn with are not free; these stand in for them
// at the same size and weight.
void substituteFaces()
{
    static const bool done = [] {
        QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                                   {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                                    QStringLiteral("DejaVu Sans")});
        QFont::insertSubstitutions(QStringLiteral("Verdana"),
                                   {QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")});
        QFont::insertSubstitutions(QStringLiteral("Georgia"),
                                   {QStringLiteral("Gelasio"), QStringLiteral("DejaVu Serif"),
                                    QStringLiteral("Liberation Serif")});
        return true;
    }();
    Q_UNUSED(done);
}

QLabel *placeLabel(QLabel *label, const QString &text, QRect geometry,
                   Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter)
{
    label->setText(text);
    label->setTextFormat(Qt::PlainText); // names and chat come from the peer
    label->setAlignment(alignment);
    label->setGeometry(geometry);
    return label;
}

QLabel *makeLabel(QWidget *parent, const QString &text, QRect geometry,
                  Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter)
{
    return placeLabel(new QLabel(parent), text, geometry, alignment);
}

QPushButton *makeButton(QWidget *parent, const QString &caption, QRect geometry)
{
    auto *button = new TButton(caption, parent);
    button->setGeometry(geometry);
    return button;
}

// The package's icon where it is installed (hicolor on the XDG data
// directories, where the package puts it), and otherwise the same pictures
// built in as plain pixels, in the sizes window lists and task bars show.
// Every size is handed to the window manager at start, so this sits in the
// window's peak memory: the files are found by path rather than through Qt's
// icon themes, whose index files alone would cost 0.4 MiB there, and the
// built-in pictures need no PNG decoder.
QIcon installedIcon()
{
    QIcon icon;
    for (const IconPicture &picture : IconPictures) {
        const QString file = QStandardPaths::locate(
            QStandardPaths::GenericDataLocation,
            QStringLiteral("icons/hicolor/%1x%1/apps/%2.png").arg(picture.size).arg(QLatin1String(AppId)));
        if (!file.isEmpty())
            icon.addFile(file, QSize(picture.size, picture.size));
    }
    return icon;
}

QIcon builtInIcon()
{
    QIcon icon;
    for (const IconPicture &picture : IconPictures)
        icon.addPixmap(QPixmap::fromImage(QImage(reinterpret_cast<const uchar *>(picture.pixels),
                                                 picture.size, picture.size, QImage::Format_ARGB32)));
    return icon;
}

QIcon programIcon()
{
    const QIcon installed = installedIcon();
    return installed.isNull() ? builtInIcon() : installed;
}

// The cells and the scores change their captions in the middle of play. A
// widget whose size is fixed asks its parent for no relayout when that
// happens, and there is no layout to redo: the screen is placed by hand.
void holdSize(QWidget *widget)
{
    widget->setFixedSize(widget->size());
}

QLineEdit *makeEdit(QWidget *parent, int maxCharacters, QRect geometry)
{
    auto *edit = new TCharacterEdit(maxCharacters, parent);
    edit->setGeometry(geometry);
    return edit;
}

} // namespace

TForm1::TForm1(const TFormSettings &settings, QWidget *parent) : QWidget(parent), FSettings(settings)
{
    // Before any control exists: Qt keeps the first accessible interface it
    // makes for an object.
    InstallAccessibleFactory();
    substituteFaces();
    buildLayout();
    wireHandlers();
    readTimeSettings();
    dispatch([this] { FormCreate(this); });
}

TForm1::~TForm1()
{
    // The program ends without any handler running: the peer simply sees
    // its connection close.
    for (TConnection *connection : FHost.connections) {
        connection->disconnect(this);
        connection->socket()->disconnect(this);
    }
    CSocket->disconnect(this);
    delete SSocket;
    delete CSocket;
}

void TForm1::buildLayout()
{
    setWindowTitle(QStringLiteral("Orvanto"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(ClientWidth, ClientHeight);
    setWindowIcon(programIcon());
    setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    const TApplicationFontScope windowFont(font());

    SSocket = new QTcpServer(this);
    CSocket = new QTcpSocket(this);

    // The start screen.
    Panel1 = new QWidget(this);
    Panel1->setGeometry(0, 0, ClientWidth, ClientHeight);
    Label2 = makeLabel(Panel1, QStringLiteral("Логин:"), {12, 8, 34, 13});
    error = makeLabel(Panel1, QString(), {8, 227, 209, 13}, Qt::AlignCenter);
    QFont bold = error->font();
    bold.setBold(true);
    error->setFont(bold);
    QPalette red = error->palette();
    red.setColor(QPalette::WindowText, QColor(255, 0, 0));
    error->setPalette(red);
    GroupBox1 = new TEtchedGroupBox(QStringLiteral("Создать игру"), Panel1);
    GroupBox1->setGeometry(12, 48, 209, 78);
    Bserver = makeButton(GroupBox1, QStringLiteral("Сетевая игра"), {8, 16, 193, 25});
    GroupBox2 = new TEtchedGroupBox(QStringLiteral("Присоединиться"), Panel1);
    GroupBox2->setGeometry(12, 132, 209, 89);
    Label1 = makeLabel(GroupBox2, QStringLiteral("IP адрес севера"), {8, 16, 82, 13});
    ip = makeEdit(GroupBox2, 15, {8, 32, 193, 21});
    ip->setText(QStringLiteral("127.0.0.1"));
    Bclient = makeButton(GroupBox2, QStringLiteral("Присоединиться"), {8, 56, 193, 25});
    login = makeEdit(Panel1, 16, {12, 24, 208, 21});
    Button1 = makeButton(GroupBox1, QStringLiteral("Против компьютера"), {8, 47, 193, 25});
    Label2->adjustSize(); // both captions are sized to their text
    Label1->adjustSize();
    Label2->setBuddy(login); // a screen reader names each box by its caption
    Label1->setBuddy(ip);

    // The game screen, above the start screen whenever both are visible.
    Panel2 = new QWidget(this);
    Panel2->setGeometry(0, 0, ClientWidth, ClientHeight);
    Panel2->setAutoFillBackground(true);
    const QFont scoreFont(QStringLiteral("Verdana"), 20);
    auto *score1 = new TScoreLabel(Panel2);
    NP1 = placeLabel(score1, QStringLiteral("0"), {9, 40, 57, 32}, Qt::AlignCenter);
    NP1->setFont(scoreFont);
    holdSize(NP1);
    player1 = new TNameLabel({9, 12, 57, 13}, Panel2);
    player2 = new TNameLabel({167, 12, 57, 13}, Panel2);
    auto *score2 = new TScoreLabel(Panel2);
    NP2 = placeLabel(score2, QStringLiteral("0"), {167, 39, 57, 32}, Qt::AlignCenter);
    NP2->setFont(scoreFont);
    holdSize(NP2);
    score1->setOwner(player1);
    score2->setOwner(player2);
    MsgB = makeButton(Panel2, QStringLiteral("Сказать"), {152, 200, 73, 21});
    msg = makeEdit(Panel2, 100, {9, 200, 137, 21});
    msg->setAccessibleName(QStringLiteral("Сообщение"));
    // The log is a whole text editor, the one costly control of the game
    // screen: it is built when the game screen is first needed (buildLog).
    // Until then it holds no line, and a window that stays on the start
    // screen never loads the editor's code.
    Chat = nullptr;

    QFont cellFont(QStringLiteral("Georgia"), 8);
    cellFont.setBold(true);
    const auto cell = [&](int number) {
        const int row = (number - 1) / 3;
        const int column = (number - 1) % 3;
        QPushButton *button = new TCell(number, Panel2);
        button->setGeometry(72 + 32 * column, 8 + 32 * row, 25, 25);
        button->setFont(cellFont);
        holdSize(button);
        button->setObjectName(QStringLiteral("B%1").arg(number));
        return button;
    };
    B6 = cell(6);
    B3 = cell(3);
    B2 = cell(2);
    B1 = cell(1);
    B4 = cell(4);
    B5 = cell(5);
    B7 = cell(7);
    B8 = cell(8);
    B9 = cell(9);
    Panel2->hide();

    FAnnouncer = new TAnnouncer(this);
    // The score and whose turn it is, heard at any moment of a game.
    auto *whereThingsStand = new QShortcut(QKeySequence(Qt::Key_F2), this);
    connect(whereThingsStand, &QShortcut::activated, this, [this] { dispatch([this] { sayWhereThingsStand(); }); });

    // Tab order: start screen, then game screen; hidden controls are skipped.
    // The log joins it between msg and B6 when it is built.
    const QList<QWidget *> order{Bserver, Button1, ip, Bclient, login, MsgB, msg,
                                 B6, B3, B2, B1, B4, B5, B7, B8, B9};
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
}

void TForm1::buildLog()
{
    if (Chat)
        return;
    const TApplicationFontScope windowFont(font());
    Chat = new QPlainTextEdit(Panel2);
    Chat->setGeometry(8, 113, 217, 81);
    Chat->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Chat->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Chat->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Chat->setTabChangesFocus(true);
    Chat->setAccessibleName(QStringLiteral("Журнал"));
    // Where it would have stood had it been built with the screen: between
    // msg and B6 in the stacking order, which screen readers follow as
    // well, and in the tab order.
    Chat->stackUnder(B6);
    setTabOrder(msg, Chat);
    setTabOrder(Chat, B6);
    Chat->show(); // shown with its screen, even if that is up already
}

void TForm1::wireHandlers()
{
    // Every press, whatever its path (the mouse, a key, the accessibility
    // press action, which clicks from a timer), comes through pressed().
    for (QPushButton *button : {Bserver, Button1, Bclient, MsgB, B1, B2, B3, B4, B5, B6, B7, B8, B9})
        connect(button, &QPushButton::clicked, this, [this, button] { pressed(button); });

    FPause.setSingleShot(true);
    // The finished board stays for the whole pause: a coarse timer, Qt's
    // default, may fire up to 5 % early.
    FPause.setTimerType(Qt::PreciseTimer);
    connect(&FPause, &QTimer::timeout, this, [this] {
        dispatch([this] { endPause(); });
        actOnWhatWaited();
    });

    connect(SSocket, &QTcpServer::newConnection, this, [this] { dispatch([this] { acceptConnections(); }); });
    connect(SSocket, &QTcpServer::acceptError, this, &TForm1::acceptFailed);

    FClient.link = new TConnection(CSocket, this);
    connect(FClient.link, &TConnection::messagesWaiting, this,
            [this] { dispatch([this] { CSocketRead(CSocket, CSocket); }); });
    connect(CSocket, &QTcpSocket::connected, this, [this] { dispatch([this] { clientConnected(); }); });
    connect(FClient.link, &TConnection::closed, this, [this] { dispatch([this] { clientClosed(); }); });
    connect(FClient.link, &TConnection::failed, this, [this](QAbstractSocket::SocketError e, int cause) {
        dispatch([this, e, cause] { clientFailed(e, cause); });
    });
    FClient.connectTimer.setSingleShot(true);
    connect(&FClient.connectTimer, &QTimer::timeout, this, [this] { dispatch([this] { connectTimedOut(); }); });
}

void TForm1::FormCreate(QObject *Sender)
{
    Q_UNUSED(Sender);
    Randomize();
    FSolo = false;
    Fhod = false;
    FFields = {nullptr, B1, B2, B3, B4, B5, B6, B7, B8, B9};
    login->setText(QString());
}

void TForm1::FormShow(QObject *Sender)
{
    Q_UNUSED(Sender);
    login->setFocus();
}

void TForm1::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (FShown)
        return;
    FShown = true;
    CentreWhenFramed(this);
    dispatch([this] { FormShow(this); });
}

void TForm1::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LocaleChange)
        readTimeSettings();
    QWidget::changeEvent(event);
}

void TForm1::readTimeSettings()
{
    FLocale = QLocale::system();
    FTimeFormat = LongTimeFormat(FLocale);
}

void TForm1::dispatch(const std::function<void()> &handler)
{
    // Handlers call one another through here too (a read acts on each of
    // its messages): the log settles as each of them ends.
    const bool outer = std::exchange(FInHandler, true);
    try {
        handler();
    } catch (const EOrvantoError &failure) {
        reportError(failure.message());
    } catch (const std::exception &failure) {
        reportError(QString::fromLocal8Bit(failure.what()));
    }
    FInHandler = outer;
    settleLog();
    // A failure of ours must not pass for the cause of the next socket
    // error that Qt reports (see WinsockErrorCode).
    errno = 0;
}

void TForm1::reportError(const QString &text)
{
    // One box at a time: a report that arises while the box is open (the
    // connections go on being acted on) is not shown, so a peer that floods
    // us with bad messages cannot stack boxes without end.
    if (FReport)
        return;
    settleLog(); // the log behind the box shows what happened up to the failure
    // The text may quote a peer's (a number that was none).
    auto *box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Orvanto"), WithFullStop(OneLine(text)),
                                QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    FReport = box;
    connect(box, &QDialog::finished, this, [this, box] {
        FReport = nullptr; // OK: the game takes presses again
        box->deleteLater();
    });
    // Modal to the window, with no loop of its own: the handler that failed
    // returns at once, and the box's end is a signal like any other.
    box->open();
}

void TForm1::pressed(QPushButton *button)
{
    // While the report is open no press reaches the game: the box takes the
    // mouse and the keys, and this stops the paths that are no input event.
    if (FReport)
        return;
    // The finished board stays as it is: the press is acted on once the
    // board is cleared, in the order made. A person makes a few in a second;
    // far more is no person, and is not kept.
    if (FBoardShown) {
        constexpr std::size_t MostHeld = 64;
        if (FHeld.size() < MostHeld)
            FHeld.push_back(button);
        return;
    }
    act(button);
}

void TForm1::act(QPushButton *button)
{
    if (button == Bserver)
        dispatch([this] { BserverClick(Bserver); });
    else if (button == Button1)
        dispatch([this] { Button1Click(Button1); });
    else if (button == Bclient)
        dispatch([this] { BclientClick(Bclient); });
    else if (button == MsgB)
        dispatch([this] { MsgBClick(MsgB); });
    else
        dispatch([this, button] { B1Click(button); });
}

TBoard TForm1::board() const
{
    TBoard cells;
    for (int i = 1; i <= 9; ++i) {
        const QString caption = FFields[std::size_t(i)]->text();
        cells[std::size_t(i - 1)] = caption.isEmpty() ? EmptyCell
                                    : caption == u"X" ? 'X'
                                    : caption == u"O" ? 'O'
                                                      : '?';
    }
    return cells;
}

bool TForm1::loginGiven()
{
    if (!login->text().isEmpty())
        return true;
    showStatus(QStringLiteral("Укажите Ваш Логин!"));
    return false;
}

void TForm1::appendLine(const QString &line)
{
    queueLine(line, std::nullopt, TGameLog::TPlace::End);
}

void TForm1::appendStamped(const QString &text)
{
    // The clock is read now, as the step happens; the local time, which
    // asks the system for the time zone each time, when the line goes in.
    queueLine(text, QDateTime::currentMSecsSinceEpoch(), TGameLog::TPlace::End);
}

void TForm1::insertStampedAtTop(const QString &text)
{
    queueLine(text, QDateTime::currentMSecsSinceEpoch(), TGameLog::TPlace::Top);
}

void TForm1::queueLine(const QString &text, std::optional<qint64> stampedAt, TGameLog::TPlace place)
{
    FLog.queue(text, stampedAt, place);
    say(text); // heard without the stamp, which reads badly aloud
}

void TForm1::showStatus(const QString &text)
{
    error->setText(text);
    // Heard with the log's lines, after any change of screens and focus
    // that the handler makes: a screen reader cuts short what it is saying
    // when the focus moves.
    say(text);
}

void TForm1::say(const QString &text)
{
    FToAnnounce << text;
    if (!FInHandler)
        settleLog(); // said from outside any handler
}

QString TForm1::scoreText() const
{
    // A side with no player yet (a host waiting) goes by its number alone.
    const auto side = [](const QLabel *name, const QLabel *score) {
        return name->text().isEmpty() ? score->text() : name->text() + u' ' + score->text();
    };
    return QStringLiteral("Счёт: ") + side(player1, NP1) + QStringLiteral(", ") + side(player2, NP2);
}

QString TForm1::turnText() const
{
    if (!FSolo && SSocket->isListening() && !FHost.guest)
        return QStringLiteral("Соперника ещё нет");
    // Behind a finished board, the turn is the one that opens the next game.
    bool hod = Fhod;
    if (FBoardShown)
        hod = FAfterPause == TAfterPause::TurnToPlayer
              || (FAfterPause == TAfterPause::Nothing && FHodAfterPause);
    return hod ? QStringLiteral("Ваш ход") : QStringLiteral("Ход соперника");
}

void TForm1::sayWhereThingsStand()
{
    if (Panel2->isHidden())
        return;
    say(scoreText());
    say(turnText());
}

void TForm1::settleLog()
{
    // Once events run, the log holds every line, in the order of the steps
    // that wrote them (ui/gamelog.h), and the screen reader has been told.
    if (FLog.pending()) {
        buildLog();
        FLog.settle(Chat, FLocale, FTimeFormat);
    }
    announceNews();
}

void TForm1::announceNews()
{
    if (std::exchange(FScoreChanged, false))
        FToAnnounce << scoreText();
    if (FToAnnounce.isEmpty())
        return;
    FAnnouncer->announce(std::exchange(FToAnnounce, {}));
}

void TForm1::raiseScore(QLabel *score)
{
    score->setText(QString::number(qint64(StrToInt(score->text())) + 1));
    FScoreChanged = true;
}

// After a change of screens the focus goes where a player who cannot see
// the screen finds it at once, and the screen reader says where that is:
// back on the start screen, on the button that joins again (only a guest
// comes back there); on the game screen, on the first cell in tab order.
// The tab order itself stays as it is.
void TForm1::showStartScreen()
{
    Panel1->show();
    Panel2->hide();
    Bclient->setFocus(Qt::OtherFocusReason);
}

void TForm1::showGameScreen()
{
    buildLog();
    Panel1->hide();
    Panel2->show();
    B6->setFocus(Qt::OtherFocusReason);
}

void TForm1::askForAttention()
{
    TAttention::of(this)->ask();
}
