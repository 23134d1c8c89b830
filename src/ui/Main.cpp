#include "ui/Main.h"

#include "common/conventions.h"
#include "net/discovery.h"
#include "net/keepalive.h"
#include "ui/accessible.h"
#include "ui/attention.h"
#include "ui/iconpixels.h"
#include "ui/widgets.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QCloseEvent>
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
#include <QKeyEvent>
#include <QScreen>
#include <QShortcut>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWindow>

#include <qpa/qwindowsysteminterface_p.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace {

// The client area. The start screen's controls leave no free band for the
// status label inside the original 233 x 231, so the window is 14 px taller
// and the label sits below the "join" group.
constexpr int ClientWidth = 233;
constexpr int ClientHeight = 245;

// How long after the first expose the games on the network are looked for:
// long enough for the event loop to wait once, and so send the first frame,
// and far below what a player notices of a list that takes a second to fill.
constexpr int DiscoveryAfterFrameMs = 100;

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

QLabel *setUpLabel(QLabel *label, const QString &text, Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter)
{
    label->setText(text);
    label->setTextFormat(Qt::PlainText); // names and chat come from the peer
    label->setAlignment(alignment);
    return label;
}

// A rectangle of the 96 dpi layout at another density. Its edges are
// scaled, not its size, so that controls that meet at 96 dpi still meet
// and those a pixel apart stay apart.
QRect scaledRect(QRect design, qreal scale)
{
    const auto edge = [scale](int at) { return qRound(at * scale); };
    return QRect(QPoint(edge(design.left()), edge(design.top())),
                 QPoint(edge(design.left() + design.width()) - 1, edge(design.top() + design.height()) - 1));
}

// The package's icon where it is installed (hicolor on the XDG data
// directories, where the package puts it), in every size the package
// installs, so that a window list at twice the density shows the 128 px
// picture rather than the 64 enlarged; otherwise the same pictures built in
// as plain pixels, in the sizes window lists and task bars show at 96 dpi
// (the two largest would add 320 KiB to the program for a build that is not
// installed). Every size is handed to the window manager at start, so this
// sits in the window's peak memory: the files are found by path rather than
// through Qt's icon themes, whose index files alone would cost 0.4 MiB
// there, and the built-in pictures need no PNG decoder. The scalable
// picture is left to the desktop, which finds it by the menu entry's name:
// the window manager takes pictures of fixed sizes only, and Qt would need
// its SVG module, which the program does not use, to draw one.
constexpr int InstalledIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

QIcon installedIcon()
{
    QIcon icon;
    for (const int size : InstalledIconSizes) {
        const QString file = QStandardPaths::locate(
            QStandardPaths::GenericDataLocation,
            QStringLiteral("icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(QLatin1String(AppId)));
        if (!file.isEmpty())
            icon.addFile(file, QSize(size, size));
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


// Qt drops a close from the window system (the title bar's button, the
// window manager's close, a Wayland compositor's) for a window behind a
// modal box, and does not remember it; a close that the program makes
// itself passes. The player's close ends the program at once whatever is
// open, the report's box included: a game window behind its box gets the
// close here as any other window gets it.
class TCloseBehindTheBox : public QWindowSystemEventHandler
{
public:
    bool sendEvent(QWindowSystemInterfacePrivate::WindowSystemEvent *event) override
    {
        // Delivered as Qt delivers a close it lets through. The program's own
        // close comes this way too on later Qt versions; it is the same.
        if (event->type == QWindowSystemInterfacePrivate::Close) {
            QWindow *closing = static_cast<QWindowSystemInterfacePrivate::CloseEvent *>(event)->window;
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                auto *form = qobject_cast<TForm1 *>(widget);
                if (closing && form && form->windowHandle() == closing && form->reporting()) {
                    QCloseEvent close;
                    QCoreApplication::sendEvent(closing, &close);
                    event->eventAccepted = close.isAccepted();
                    return true;
                }
            }
        }
        return QWindowSystemEventHandler::sendEvent(event);
    }
};

void closeBehindTheBox()
{
    static TCloseBehindTheBox handler;
    static const bool installed = [] {
        QWindowSystemInterfacePrivate::installWindowSystemEventHandler(&handler);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace

TForm1::TForm1(const TFormSettings &settings, QWidget *parent) : QWidget(parent), FSettings(settings)
{
    // Before any control exists: Qt keeps the first accessible interface it
    // makes for an object.
    InstallAccessibleFactory();
    closeBehindTheBox();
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

void TForm1::place(QWidget *widget, QRect design, TFit fit)
{
    FPlaces.push_back({widget, design, fit});
    fitToDensity(FPlaces.back());
}

void TForm1::fitToDensity(const TPlace &place) const
{
    const QRect at = scaledRect(place.design, FScale);
    switch (place.fit) {
    case TFit::Geometry:
        place.widget->setGeometry(at);
        break;
    case TFit::Held:
        place.widget->setFixedSize(at.size());
        place.widget->move(at.topLeft());
        break;
    case TFit::ToText:
        place.widget->move(at.topLeft());
        place.widget->adjustSize();
        break;
    }
}

void TForm1::applyDensity()
{
    const qreal scale = FontScale(this);
    if (scale == FScale)
        return;
    FScale = scale;
    setFixedSize(scaledRect({0, 0, ClientWidth, ClientHeight}, FScale).size());
    for (const TPlace &place : FPlaces)
        fitToDensity(place);
}

void TForm1::buildLayout()
{
    setWindowTitle(QStringLiteral("Orvanto"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    applyDensity();
    setWindowIcon(programIcon());
    setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    const TApplicationFontScope windowFont(font());

    SSocket = new QTcpServer(this);
    CSocket = new QTcpSocket(this);

    const auto label = [this](QWidget *parent, const QString &text, QRect geometry, TFit fit) {
        QLabel *made = setUpLabel(new QLabel(parent), text);
        place(made, geometry, fit);
        return made;
    };
    const auto button = [this](QWidget *parent, const QString &caption, QRect geometry) {
        QPushButton *made = new TButton(caption, parent);
        place(made, geometry);
        return made;
    };
    const auto edit = [this](QWidget *parent, int maxCharacters, QRect geometry) {
        QLineEdit *made = new TCharacterEdit(maxCharacters, parent);
        place(made, geometry);
        return made;
    };

    // The start screen.
    Panel1 = new QWidget(this);
    place(Panel1, {0, 0, ClientWidth, ClientHeight});
    Label2 = label(Panel1, QStringLiteral("Логин:"), {12, 8, 34, 13}, TFit::ToText);
    // A status longer than the label, in a face wider than the window was
    // drawn with, shows its beginning; a screen reader still hears it whole.
    error = setUpLabel(new TElidingLabel(TElidingLabel::TCut::Aligned, Panel1), QString(), Qt::AlignCenter);
    place(error, {8, 227, 209, 13});
    QFont bold = error->font();
    bold.setBold(true);
    error->setFont(bold);
    QPalette red = error->palette();
    red.setColor(QPalette::WindowText, QColor(255, 0, 0));
    error->setPalette(red);
    GroupBox1 = new TEtchedGroupBox(QStringLiteral("Создать игру"), Panel1);
    place(GroupBox1, {12, 48, 209, 78});
    Bserver = button(GroupBox1, QStringLiteral("Сетевая игра"), {8, 16, 193, 25});
    GroupBox2 = new TEtchedGroupBox(QStringLiteral("Присоединиться"), Panel1);
    place(GroupBox2, {12, 132, 209, 89});
    Label1 = label(GroupBox2, QStringLiteral("IP адрес севера"), {8, 16, 82, 13}, TFit::ToText);
    ip = edit(GroupBox2, 15, {8, 32, 193, 21});
    ip->setText(QStringLiteral("127.0.0.1"));
    Bclient = button(GroupBox2, QStringLiteral("Присоединиться"), {8, 56, 193, 25});
    login = edit(Panel1, 16, {12, 24, 208, 21});
    Button1 = button(GroupBox1, QStringLiteral("Против компьютера"), {8, 47, 193, 25});
    Label2->setBuddy(login); // a screen reader names each box by its caption
    Label1->setBuddy(ip);

    // The game screen, above the start screen whenever both are visible.
    // The cells and the scores change their captions in the middle of play.
    // A widget whose size is fixed asks its parent for no relayout when that
    // happens, and there is no layout to redo: the screen is placed by hand.
    Panel2 = new QWidget(this);
    place(Panel2, {0, 0, ClientWidth, ClientHeight});
    Panel2->setAutoFillBackground(true);
    const QFont scoreFont(QStringLiteral("Verdana"), 20);
    auto *score1 = new TScoreLabel(Panel2);
    NP1 = setUpLabel(score1, QStringLiteral("0"), Qt::AlignCenter);
    NP1->setFont(scoreFont);
    place(NP1, {9, 40, 57, 32}, TFit::Held);
    player1 = new TElidingLabel(TElidingLabel::TCut::AtStart, Panel2);
    place(player1, {9, 12, 57, 13});
    player2 = new TElidingLabel(TElidingLabel::TCut::AtStart, Panel2);
    place(player2, {167, 12, 57, 13});
    auto *score2 = new TScoreLabel(Panel2);
    NP2 = setUpLabel(score2, QStringLiteral("0"), Qt::AlignCenter);
    NP2->setFont(scoreFont);
    place(NP2, {167, 39, 57, 32}, TFit::Held);
    score1->setOwner(player1);
    score2->setOwner(player2);
    MsgB = button(Panel2, QStringLiteral("Сказать"), {152, 200, 73, 21});
    msg = edit(Panel2, 100, {9, 200, 137, 21});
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
        QPushButton *made = new TCell(number, Panel2);
        made->setFont(cellFont);
        place(made, {72 + 32 * column, 8 + 32 * row, 25, 25}, TFit::Held);
        made->setObjectName(QStringLiteral("B%1").arg(number));
        return made;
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
    // In the band the taller window leaves free below the chat input, where
    // the start screen has its status label; after the cells, as a screen
    // reader walks the screen. Two addresses fill it in the window's face; in
    // a wider one the line ends in an ellipsis, and the tooltip and a screen
    // reader still have it whole.
    whereToJoin = setUpLabel(new TElidingLabel(TElidingLabel::TCut::Aligned, Panel2), QString(), Qt::AlignCenter);
    place(whereToJoin, {8, 227, 217, 13});
    whereToJoin->hide();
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
    place(Chat, {8, 113, 217, 81});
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
    // A window taken to a screen of another density, or whose screen's
    // density changes, is laid out for it.
    if (QWindow *window = windowHandle()) {
        const auto follow = [this](QScreen *screen) {
            disconnect(FDensityWatch);
            if (screen)
                FDensityWatch = connect(screen, &QScreen::logicalDotsPerInchChanged, this, [this] { applyDensity(); });
            applyDensity();
        };
        connect(window, &QWindow::screenChanged, this, follow);
        follow(window->screen());
    }
    CentreWhenFramed(this);
    dispatch([this] { FormShow(this); });
    // The games on the network are looked for once the first frame is out.
    if (QWindow *window = windowHandle())
        window->installEventFilter(this);
}

bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == windowHandle() && event->type() == QEvent::Expose && windowHandle()->isExposed()) {
        // The expose paints the window before it returns, but the platform
        // sends the frame to the display only when the event loop is about
        // to wait: a timer that lets it wait first keeps discovery (a
        // connection to the system bus, its first calls) behind the frame.
        windowHandle()->removeEventFilter(this);
        QTimer::singleShot(DiscoveryAfterFrameMs, this, [this] { startDiscovery(); });
    } else if (watched == ip && FGamesList && FGames->rowCount() > 0 && !FGamesList->popup()->isVisible()) {
        // The list opens as a combo box's would: Down or Alt+Down, or the mouse.
        const auto *key = event->type() == QEvent::KeyPress ? static_cast<QKeyEvent *>(event) : nullptr;
        const bool byKey = key && key->key() == Qt::Key_Down
                           && (key->modifiers() & ~(Qt::AltModifier | Qt::KeypadModifier)) == Qt::NoModifier;
        const bool byMouse = event->type() == QEvent::MouseButtonRelease
                             && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton;
        if (byKey || byMouse) {
            FGamesList->complete();
            FGamesList->popup()->setCurrentIndex(FGamesList->completionModel()->index(0, 0));
            return byKey;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TForm1::startDiscovery()
{
    FDiscovery = new TDiscovery(FSettings.discoveryBus, this);
    connect(FDiscovery, &TDiscovery::gamesChanged, this, &TForm1::offerGames);
    FDiscovery->start();
    if (SSocket->isListening() && !FHost.guest)
        announceGame();
}

void TForm1::announceGame()
{
    if (FDiscovery && SSocket->isListening())
        FDiscovery->announce(login->text(), FSettings.port);
}

void TForm1::withdrawGame()
{
    if (FDiscovery)
        FDiscovery->withdraw();
}

void TForm1::offerGames()
{
    const QList<TFoundGame> games = FDiscovery->games();
    if (!FGamesList) {
        if (games.isEmpty())
            return;
        // Built with the first game found: a network without games never
        // loads the list's code.
        FGames = new QStandardItemModel(this);
        FGamesList = new QCompleter(FGames, this);
        FGamesList->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
        FGamesList->setCaseSensitivity(Qt::CaseInsensitive);
        // Not ip's own completer: that one writes each entry passed over
        // into the box, and Escape would leave the last one there.
        FGamesList->setWidget(ip);
        FGamesList->popup()->setFont(font());
        // Its entries are heard as they are reached by Qt's own: the list
        // has the focus while it is open (Orca 43 checked).
        FGamesList->popup()->setAccessibleName(QStringLiteral("Игры в сети"));
        ip->installEventFilter(this);
        connect(FGamesList, qOverload<const QModelIndex &>(&QCompleter::activated), this,
                [this](const QModelIndex &index) { ip->setText(index.data(Qt::UserRole).toString()); });
    }
    QAbstractItemView *view = FGamesList->popup();
    const bool open = view->isVisible();
    const QString current = view->currentIndex().data(Qt::DisplayRole).toString();
    // Entries come and go one by one, so that the list follows the network
    // while it is open.
    for (int row = FGames->rowCount() - 1; row >= 0; --row) {
        const TFoundGame game{FGames->item(row)->data(Qt::UserRole + 1).toString(),
                              FGames->item(row)->data(Qt::UserRole).toString()};
        if (!games.contains(game))
            FGames->removeRow(row);
    }
    for (qsizetype i = 0; i < games.size(); ++i) {
        const TFoundGame &game = games.at(i);
        if (i < FGames->rowCount() && FGames->item(int(i))->data(Qt::DisplayRole) == FoundGameText(game))
            continue;
        auto *item = new QStandardItem(FoundGameText(game));
        item->setData(game.address, Qt::UserRole);
        item->setData(game.name, Qt::UserRole + 1);
        item->setEditable(false);
        FGames->insertRow(int(i), item);
    }
    if (!open)
        return;
    if (games.isEmpty()) {
        view->hide();
        return;
    }
    // Sized for the entries it holds now; the entry the player was on stays
    // current.
    FGamesList->complete();
    const QModelIndexList same = FGamesList->completionModel()->match(
        FGamesList->completionModel()->index(0, 0), Qt::DisplayRole, current, 1, Qt::MatchExactly);
    view->setCurrentIndex(same.isEmpty() ? FGamesList->completionModel()->index(0, 0) : same.first());
}

void TForm1::closeEvent(QCloseEvent *event)
{
    // The window goes, and the report's box with it: nothing is left on
    // screen of a program that has ended.
    if (FReport)
        FReport->hide();
    QWidget::closeEvent(event);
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

void TForm1::dispatch(const std::function<void()> &handler, TActsOn actsOn)
{
    // Handlers call one another through here too (a read acts on each of
    // its messages); the log settles when the outermost ends.
    const bool outer = std::exchange(FInHandler, true);
    try {
        handler();
    } catch (const EOrvantoError &failure) {
        reportError(failure.message(), actsOn);
    } catch (const std::exception &failure) {
        reportError(QString::fromLocal8Bit(failure.what()), actsOn);
    }
    FInHandler = outer;
    // The log takes a read's lines together, once its last message has been
    // acted on: a flood of messages in one read is one write of the log,
    // and one of the notices a screen reader hears of it.
    if (!outer)
        settleLog();
    // A failure of ours must not pass for the cause of the next socket
    // error that Qt reports (see WinsockErrorCode).
    errno = 0;
}

void TForm1::reportError(const QString &text, TActsOn actsOn)
{
    // A peer's messages that fail one after another are one report: the
    // first is shown, and those that follow it within the rest are not,
    // each holding the rest open a while longer. Without it a peer sending
    // nothing but bad messages would open the box again the moment its OK
    // is pressed, and the player could never reach the board or the chat.
    // The player's own failures are always shown.
    if (actsOn == TActsOn::PeersMessage && !FReport && !FPeerRest.hasExpired()) {
        FPeerRest.setRemainingTime(FSettings.peerReportRestMs);
        return;
    }
    // One box at a time: a report that arises while the box is open (the
    // connections go on being acted on) is not shown, so a peer that floods
    // us with bad messages cannot stack boxes without end.
    if (FReport)
        return;
    settleLog(); // the log behind the box shows what happened up to the failure
    // The text may quote a peer's (a number that was none).
    auto *box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Orvanto"), PeerShown(WithFullStop(text)),
                                QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    FReport = box;
    connect(box, &QDialog::finished, this, [this, box] {
        FReport = nullptr; // OK: the game takes presses again
        FPeerRest.setRemainingTime(FSettings.peerReportRestMs);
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
    // The finished board stays as it is: the press waits in its turn with
    // whatever else came, and is acted on once the board is cleared.
    if (FState.boardShown) {
        FState.holdPress(button);
        return;
    }
    act(button);
}

void TForm1::TPlayState::holdPress(QPushButton *button)
{
    if (pressesHeld >= MostPressesHeld)
        return;
    ++pressesHeld;
    const auto backlogAt = std::find_if(waiting.begin(), waiting.end(), [](const TWaiting &item) { return item.backlog; });
    waiting.insert(backlogAt, {TWaiting::TKind::Press, button});
}

void TForm1::TPlayState::pauseBegins()
{
    for (TWaiting &item : waiting)
        item.backlog = item.kind == TWaiting::TKind::Read;
}

bool TForm1::TPlayState::holds(TWaiting::TKind kind, const TConnection *connection) const
{
    return std::any_of(waiting.begin(), waiting.end(), [&](const TWaiting &item) {
        return item.kind == kind && item.connection == connection;
    });
}

void TForm1::TPlayState::forget(const TConnection *connection)
{
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                 [&](const TWaiting &item) { return item.connection == connection; }),
                  waiting.end());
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
    // A side with no player (a host still waiting, or left by its guest)
    // is not named, as the screen names no one there; the turn that is
    // heard next says that there is no opponent.
    QStringList sides;
    for (const auto &[name, score] : {std::pair{player1, NP1}, std::pair{player2, NP2}})
        if (!name->text().isEmpty())
            sides << name->text() + u' ' + score->text();
    return QStringLiteral("Счёт: ") + sides.join(QStringLiteral(", "));
}

QString TForm1::turnText() const
{
    if (!FSolo && SSocket->isListening() && !FHost.guest)
        return QStringLiteral("Соперника ещё нет");
    // Behind a finished board, the turn is the one that opens the next game.
    bool hod = Fhod;
    if (FState.boardShown)
        hod = FState.opens == TPlayState::TOpens::Player;
    return hod ? QStringLiteral("Ваш ход") : QStringLiteral("Ход соперника");
}

void TForm1::sayWhereThingsStand()
{
    if (Panel2->isHidden())
        return;
    say(scoreText());
    say(turnText());
    if (!whereToJoin->isHidden())
        say(whereToJoin->text());
}

void TForm1::showWhereToJoin()
{
    whereToJoin->setText(WhereToJoinText(LanAddresses(FSettings.interfaces())));
    whereToJoin->show();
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
