// The window's own controls where Qt's stock ones do not behave or look as
// the window needs: edit boxes that count characters, group boxes drawn with
// an etched frame, name labels that show the beginning of a long name,
// buttons that Enter presses, cells and scores that a screen reader names;
// and how the window is placed and built.
#pragma once

#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

// The name the program goes by on the desktop: its menu entry and its icon.
inline constexpr char AppId[] = "org.orvanto.Orvanto";

// A one-line edit box that takes at most a number of characters (Unicode
// code points), however many UTF-16 units they need: QLineEdit's maxLength
// counts units, so an emoji would take two places and could be cut in half.
// Whatever goes over the limit, typed, pasted or set, is cut off at the end
// of what was just entered, at a character boundary, as a classic edit box
// cuts a paste that is too long.
class TCharacterEdit : public QLineEdit
{
public:
    TCharacterEdit(int maxCharacters, QWidget *parent);

    int maxCharacters() const { return FMaxCharacters; }

private:
    int FMaxCharacters;
};

// A group box with an etched frame whose top line runs through the middle
// of the title, the title standing on the window's background over it.
// Drawn here rather than by the style: the controls inside sit where the
// window was laid out for such a frame, and Fusion's frame, a pixmap, would
// load the image format plugins just to show the start screen. Where the
// style puts the title and the contents still counts; Qt 6.4 and 6.8 are
// checked, and tst_solo's groupTitlesSitOnTheirFrames fails should a later
// Fusion move them.
class TEtchedGroupBox : public QGroupBox
{
public:
    TEtchedGroupBox(const QString &title, QWidget *parent);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// A caption that may be longer than its control: a player's name, the
// status of the start screen. One that fits is drawn as a plain label draws
// it; one that does not shows its beginning and an ellipsis, at the start
// of the control or where the label's alignment puts it, and the whole text
// in a tooltip. The text stays whole, and so does the accessible name,
// which follows the text.
class TElidingLabel : public QLabel
{
public:
    enum class TCut { AtStart, Aligned };
    TElidingLabel(TCut cut, QWidget *parent);

    bool isCut() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;

private:
    TCut FCut;
};

// A push button that Enter presses as well as Space, as the buttons of every
// desktop toolkit do, without being the window's default button: Enter in an
// edit box still presses nothing. Qt's QPushButton takes Enter only as an
// auto-default button, and then draws itself as the default one while it has
// the focus (Qt 6.4).
//
// A held Enter or Space presses once, whichever button or cell the focus
// reaches while the key is down: see HoldKeysOnce().
class TButton : public QPushButton
{
public:
    TButton(const QString &caption, QWidget *parent);

protected:
    void keyPressEvent(QKeyEvent *event) override;
};

// Makes a held Enter or Space press a button once, however long it is held
// and wherever the focus goes meanwhile: the first press of a start button
// switches the screen and puts the focus on a cell, which the key's
// repeats must not press. An X server repeats a held key as pairs of a
// release and a press with the same time stamp. Qt marks such a pair as a
// repeat only when the press has come in by the time it reads the release;
// a pair that arrives in two reads passes for a new press. So a press of
// these keys counts as new only once the key has really been let go: no
// repeat mark, no press since the last release, and a time stamp other than
// that release's. Every other press of them is kept from the application's
// buttons. A release that went to another program's window is not waited
// for: once a window of ours is activated again, no key counts as down.
// Installed once, by the first button built.
void HoldKeysOnce();

// A cell of the board. Its caption is its mark; a screen reader calls it by
// its number and its mark, "Клетка 5, X" ("Клетка 5" while it is empty).
class TCell : public TButton
{
public:
    TCell(int number, QWidget *parent);

    int number() const { return FNumber; }
    QString spokenName() const;

private:
    int FNumber;
};

// A score. Its caption is the number; a screen reader calls it by whose it
// is and what it is, "Счёт: ", the caption of the name label above it and
// the number ("Счёт: Алиса 2"), and gives the number as its description.
class TScoreLabel : public QLabel
{
public:
    explicit TScoreLabel(QWidget *parent);

    void setOwner(const QLabel *name) { FOwner = name; }
    QString spokenName() const;

private:
    const QLabel *FOwner = nullptr;
};

// How much larger than at 96 dpi the window's fonts are drawn, in the
// window's own (device-independent) pixels: the logical density over 96.
// Where Qt scales the pixels itself the fonts keep their size in these
// pixels and this is 1; where the desktop gives its density to the fonts
// alone (Qt's scaling off, or rounded down to a whole device pixel ratio)
// it is the share the pixel ratio left to the fonts. The layout, drawn for
// 96 dpi, is scaled by the same amount, as a classic form is.
qreal FontScale(const QWidget *widget);

// Centres a window on its screen by its frame. Before the window manager
// has framed a new window its frame is not known, and a window centred by
// its client area alone sits too high; so it is centred again, once, when
// the frame is first known.
void CentreWhenFramed(QWidget *window);

// Makes a font the application's font for as long as it lives, so that
// controls built meanwhile, which lay out their text before they take their
// parent's font, load no face of their own; gives the old one back after.
class TApplicationFontScope
{
public:
    explicit TApplicationFontScope(const QFont &font);
    ~TApplicationFontScope();
    TApplicationFontScope(const TApplicationFontScope &) = delete;
    TApplicationFontScope &operator=(const TApplicationFontScope &) = delete;

private:
    QFont FSaved;
};
