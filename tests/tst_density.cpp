// The window at the density of its fonts: every caption fits its control,
// no control overlaps another, and the layout drawn at 96 dpi is scaled by
// as much as the fonts are. CTest runs this program several times, each
// with the environment of one desktop (a font density with Qt's scaling
// off, or rounded to a whole pixel ratio; Qt scaling the pixels itself; a
// system with DejaVu Sans alone),
// since Qt reads the density once, when the application starts; the run
// says what it expects in two variables:
//   DENSITY_LAYOUT_SCALE  how much larger than at 96 dpi the window must be
//   DENSITY_FACE          the face the window's text must be drawn in
#include "fixture.h"

#include <QAccessible>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QTextDocument>
#include <QtTest>

#include <cmath>
#include <memory>

class TestDensity : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void layoutScalesWithTheFonts();
    void captionsFitTheirControls_data();
    void captionsFitTheirControls();
    void noControlOverlapsAnother_data();
    void noControlOverlapsAnother();
    void statusShowsItsWholeTextOrElidesIt_data();
    void statusShowsItsWholeTextOrElidesIt();
    void logShowsFiveLines();

private:
    void toGameScreen();
    QWidget *control(const QString &name) const;

    qreal scale = 1;
    std::unique_ptr<TestWindows> windows;
    std::unique_ptr<TForm1> form;
};

namespace {

// Every text the status label is given.
const QStringList StatusTexts{
    QStringLiteral("Укажите Ваш Логин!"), QStringLiteral("Сервер не найден!"),
    QStringLiteral("Ошибка: 10053!"),     QStringLiteral("Сервер выключен!"),
    QStringLiteral("Разрыв соединения!"), QStringLiteral("Сервер уже занят другим игроком!"),
    QStringLiteral("Сервер отключился"),
};

// The controls and their places at 96 dpi, as the form was drawn, the two
// captions sized to their text aside.
struct TDesigned
{
    const char *name;
    QRect at;
};
constexpr TDesigned Designed[] = {
    {"login", {12, 24, 208, 21}},    {"GroupBox1", {12, 48, 209, 78}}, {"Bserver", {8, 16, 193, 25}},
    {"Button1", {8, 47, 193, 25}},   {"GroupBox2", {12, 132, 209, 89}}, {"ip", {8, 32, 193, 21}},
    {"Bclient", {8, 56, 193, 25}},   {"error", {8, 227, 209, 13}},      {"player1", {9, 12, 57, 13}},
    {"NP1", {9, 40, 57, 32}},        {"player2", {167, 12, 57, 13}},    {"NP2", {167, 39, 57, 32}},
    {"Chat", {8, 113, 217, 81}},     {"msg", {9, 200, 137, 21}},        {"MsgB", {152, 200, 73, 21}},
    {"B1", {72, 8, 25, 25}},         {"B5", {104, 40, 25, 25}},         {"B9", {136, 72, 25, 25}},
    {"whereToJoin", {8, 227, 217, 13}},
};

QImage rendering(QWidget *widget)
{
    QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    widget->render(&image, {}, {}, QWidget::DrawChildren);
    return image;
}

// Where a control draws its caption, and in which font.
struct TCaptionArea
{
    QRect area;
    QFontMetrics metrics;
};

TCaptionArea captionArea(QWidget *widget, qreal scale)
{
    const QFontMetrics metrics = widget->fontMetrics();
    if (auto *button = qobject_cast<QPushButton *>(widget)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        return {button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button), metrics};
    }
    if (auto *edit = qobject_cast<QLineEdit *>(widget)) {
        QStyleOptionFrame option;
        option.initFrom(edit);
        option.lineWidth = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
        option.midLineWidth = 0;
        option.features = QStyleOptionFrame::None;
        // QLineEdit's own margins inside the style's contents: 1 px above and
        // below, 2 at either side.
        const QRect contents = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
        return {contents.adjusted(2, 1, -2, -1).marginsRemoved(edit->textMargins()), metrics};
    }
    if (auto *group = qobject_cast<QGroupBox *>(widget)) {
        // The etched box draws its title from the left edge inward, at the
        // top; the controls inside start below it.
        int childrenTop = group->height();
        for (QWidget *child : group->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
            childrenTop = std::min(childrenTop, child->y());
        const int left = qRound(8 * scale);
        return {QRect(left, 0, group->width() - 2 * left, childrenTop), metrics};
    }
    return {qobject_cast<QLabel *>(widget)->contentsRect(), metrics};
}

QString captionOf(QWidget *widget)
{
    if (auto *button = qobject_cast<QPushButton *>(widget))
        return button->text();
    if (auto *edit = qobject_cast<QLineEdit *>(widget))
        return edit->text();
    if (auto *group = qobject_cast<QGroupBox *>(widget))
        return group->title();
    if (auto *label = qobject_cast<QLabel *>(widget))
        return label->text();
    return QString::fromLatin1(widget->metaObject()->className());
}

} // namespace

void TestDensity::initTestCase()
{
    bool given = false;
    scale = qEnvironmentVariable("DENSITY_LAYOUT_SCALE").toDouble(&given);
    QVERIFY2(given, "DENSITY_LAYOUT_SCALE is not set: run through CTest");
    const QString face = qEnvironmentVariable("DENSITY_FACE");
    QVERIFY2(!face.isEmpty(), "DENSITY_FACE is not set: run through CTest");
    auto window = std::make_unique<TForm1>();
    // A run whose fonts are not the ones it means to try checks nothing.
    QCOMPARE(QFontInfo(window->error->font()).family(), face);
    qInfo("logical density %d dpi, device pixel ratio %g, layout scale %g", window->logicalDpiY(),
          window->devicePixelRatioF(), scale);
}

void TestDensity::init()
{
    windows = std::make_unique<TestWindows>();
    form = windows->window();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
}

void TestDensity::cleanup()
{
    form.reset();
    windows.reset();
}

void TestDensity::toGameScreen()
{
    form->login->setText(QStringLiteral("Иван"));
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QVERIFY(form->Panel2->isVisible());
}

QWidget *TestDensity::control(const QString &name) const
{
    if (name == u"Chat")
        return form->Chat;
    const QList<QWidget *> all = form->findChildren<QWidget *>();
    for (QWidget *widget : all) {
        if (widget->objectName() == name)
            return widget;
    }
    const std::pair<const char *, QWidget *> byField[] = {
        {"Label2", form->Label2}, {"login", form->login},     {"GroupBox1", form->GroupBox1},
        {"Bserver", form->Bserver}, {"Button1", form->Button1}, {"GroupBox2", form->GroupBox2},
        {"Label1", form->Label1}, {"ip", form->ip},           {"Bclient", form->Bclient},
        {"error", form->error},   {"player1", form->player1}, {"NP1", form->NP1},
        {"player2", form->player2}, {"NP2", form->NP2},       {"msg", form->msg},
        {"MsgB", form->MsgB},     {"whereToJoin", form->whereToJoin},
    };
    for (const auto &[field, widget] : byField)
        if (name == QLatin1String(field))
            return widget;
    return nullptr;
}

// Every control where the form puts it at 96 dpi, scaled as the fonts are;
// a pixel either way for the rounding of each edge.
void TestDensity::layoutScalesWithTheFonts()
{
    toGameScreen();
    const QSize window(qRound(233 * scale), qRound(245 * scale));
    QCOMPARE(form->size(), window);
    QCOMPARE(form->minimumSize(), form->maximumSize());
    QCOMPARE(form->Panel1->size(), window);
    QCOMPARE(form->Panel2->size(), window);
    const auto near = [](qreal expected, int actual) { return std::abs(expected - actual) <= 1.0; };
    for (const TDesigned &designed : Designed) {
        QWidget *widget = control(QLatin1String(designed.name));
        QVERIFY2(widget, designed.name);
        const QRect actual = widget->geometry();
        const QRectF expected(designed.at.x() * scale, designed.at.y() * scale, designed.at.width() * scale,
                              designed.at.height() * scale);
        QVERIFY2(near(expected.left(), actual.left()) && near(expected.top(), actual.top())
                     && near(expected.width(), actual.width()) && near(expected.height(), actual.height()),
                 qPrintable(QStringLiteral("%1 at %2,%3 %4x%5")
                                .arg(QLatin1String(designed.name))
                                .arg(actual.x())
                                .arg(actual.y())
                                .arg(actual.width())
                                .arg(actual.height())));
    }
    // The captions sized to their text start where the form puts them.
    QVERIFY(near(12 * scale, form->Label2->x()) && near(8 * scale, form->Label2->y()));
    QVERIFY(near(8 * scale, form->Label1->x()) && near(16 * scale, form->Label1->y()));
}

void TestDensity::captionsFitTheirControls_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("text"); // empty: the caption it has
    QTest::addColumn<bool>("elides"); // may show its beginning and an ellipsis
    QTest::addColumn<bool>("heightOnly"); // an edit box, which scrolls sideways
    const auto row = [](const char *control, const QString &text = {}, bool elides = false, bool heightOnly = false) {
        QTest::addRow("%s %s", control, qPrintable(text)) << QString::fromLatin1(control) << text << elides
                                                          << heightOnly;
    };
    row("Label2");
    row("Label1");
    row("GroupBox1");
    row("GroupBox2");
    row("Bserver");
    row("Button1");
    row("Bclient");
    row("login", QStringLiteral("Ш").repeated(16), false, true);
    row("ip", QStringLiteral("255.255.255.255"));
    for (const QString &status : StatusTexts)
        row("error", status, true);
    for (const char *name : {"player1", "player2"}) {
        row(name, QStringLiteral("Иван"), true);
        row(name, QStringLiteral("W").repeated(16), true);
        row(name, QStringLiteral("Ш").repeated(16), true);
        row(name, QStringLiteral("Щуруп-Йоджу-Ёлка"), true); // descenders and accents
    }
    row("NP1", QStringLiteral("0"));
    row("NP2", QStringLiteral("99"));
    row("msg", QStringLiteral("Щуп, рой, дуб: уж йог"), false, true);
    row("MsgB");
    for (const char *cell : {"B1", "B5", "B9"}) {
        row(cell, QStringLiteral("X"));
        row(cell, QStringLiteral("O"));
    }
    // The waiting host's address line, with the longest addresses: whole in
    // the face the window is drawn with, elided in a wider one.
    const bool wider = qEnvironmentVariable("DENSITY_FACE") != u"Liberation Sans";
    row("whereToJoin", QStringLiteral("Адрес для соперника: 192.168.100.200"), wider);
    row("whereToJoin", QStringLiteral("Адреса: 192.168.100.200, 192.168.101.201"), wider);
    row("whereToJoin", QStringLiteral("Нет адреса в локальной сети"), wider);
}

// The text fits its control whole, descenders and all, or, where the
// control elides, shows its beginning and an ellipsis that fit.
void TestDensity::captionsFitTheirControls()
{
    QFETCH(QString, control);
    QFETCH(QString, text);
    QFETCH(bool, elides);
    QFETCH(bool, heightOnly);
    toGameScreen();
    form->Panel1->show(); // both screens at once: each control's own place
    QWidget *widget = this->control(control);
    QVERIFY(widget);
    if (!text.isEmpty()) {
        if (auto *button = qobject_cast<QPushButton *>(widget))
            button->setText(text);
        else if (auto *edit = qobject_cast<QLineEdit *>(widget))
            edit->setText(text);
        else
            qobject_cast<QLabel *>(widget)->setText(text);
    }
    const QString caption = captionOf(widget);
    QVERIFY(!caption.isEmpty());
    const auto [area, metrics] = captionArea(widget, scale);
    const QString details = QStringLiteral("%1: text %2x%3 in %4x%5")
                                .arg(caption)
                                .arg(metrics.horizontalAdvance(caption))
                                .arg(metrics.height())
                                .arg(area.width())
                                .arg(area.height());
    QVERIFY2(metrics.height() <= area.height(), qPrintable(details));
    if (heightOnly)
        return;
    const QString shown = elides ? metrics.elidedText(caption, Qt::ElideRight, area.width()) : caption;
    QVERIFY2(metrics.horizontalAdvance(shown) <= area.width(), qPrintable(details));
    QVERIFY2(shown.size() > 1 || caption.size() == 1, qPrintable(details)); // more than an ellipsis
    // The text itself stays whole, for the screen reader too.
    if (elides) {
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
        QVERIFY(accessible);
        QCOMPARE(accessible->text(QAccessible::Name), caption);
    }
}

void TestDensity::noControlOverlapsAnother_data()
{
    QTest::addColumn<QString>("screen");
    QTest::newRow("start screen") << "Panel1";
    QTest::newRow("game screen") << "Panel2";
}

// Within each screen and each group, the controls lie inside their
// container and apart from each other; the captions sized to their text
// with them.
void TestDensity::noControlOverlapsAnother()
{
    QFETCH(QString, screen);
    toGameScreen();
    form->error->setText(StatusTexts[5]);
    form->player1->setText(QStringLiteral("W").repeated(16));
    QWidget *panel = screen == u"Panel1" ? form->Panel1 : form->Panel2;
    QList<QWidget *> containers{panel};
    for (QGroupBox *group : panel->findChildren<QGroupBox *>(QString(), Qt::FindDirectChildrenOnly))
        containers << group;
    for (QWidget *container : containers) {
        const QList<QWidget *> children = container->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
        QVERIFY(children.size() >= 2);
        for (qsizetype i = 0; i < children.size(); ++i) {
            const QRect one = children[i]->geometry();
            QVERIFY2(container->rect().contains(one),
                     qPrintable(QStringLiteral("%1 at %2,%3 %4x%5 in %6x%7")
                                    .arg(captionOf(children[i]))
                                    .arg(one.x())
                                    .arg(one.y())
                                    .arg(one.width())
                                    .arg(one.height())
                                    .arg(container->width())
                                    .arg(container->height())));
            for (qsizetype j = i + 1; j < children.size(); ++j) {
                QVERIFY2(!one.intersects(children[j]->geometry()),
                         qPrintable(QStringLiteral("%1 and %2").arg(captionOf(children[i]), captionOf(children[j]))));
            }
        }
    }
}

void TestDensity::statusShowsItsWholeTextOrElidesIt_data()
{
    QTest::addColumn<QString>("text");
    for (const QString &status : StatusTexts)
        QTest::newRow(qPrintable(status)) << status;
}

// What the status label draws is what a plain label of its font, colour
// and alignment draws for the text when it fits, and for the text cut to
// its beginning and an ellipsis when it does not: never a middle cut off
// at both ends.
void TestDensity::statusShowsItsWholeTextOrElidesIt()
{
    QFETCH(QString, text);
    QLabel *status = form->error;
    status->setText(text);
    const int room = status->contentsRect().width();
    const bool fits = status->fontMetrics().horizontalAdvance(text) <= room;
    QLabel reference(fits ? text : status->fontMetrics().elidedText(text, Qt::ElideRight, room));
    reference.setTextFormat(Qt::PlainText);
    QFont font = status->font();
    font.setResolveMask(QFont::AllPropertiesResolved);
    reference.setFont(font);
    reference.setPalette(status->palette());
    reference.setAlignment(status->alignment());
    reference.resize(status->size());
    QCOMPARE(rendering(status), rendering(&reference));
    QCOMPARE(QAccessible::queryAccessibleInterface(status)->text(QAccessible::Name), text);
}

// The log shows as many lines at every density as the form shows at 96 dpi.
void TestDensity::logShowsFiveLines()
{
    toGameScreen();
    QPlainTextEdit *log = form->Chat;
    const qreal margin = log->document()->documentMargin();
    const int lines = int((log->viewport()->height() - 2 * margin) / log->fontMetrics().lineSpacing());
    QVERIFY2(lines >= 5, qPrintable(QString::number(lines)));
}

QTEST_MAIN(TestDensity)
#include "tst_density.moc"
