#pragma once

// Pieces the small forms of the user interface share: their fonts, their stored placement
// (kept only when the user changed the size), and the switch between the fixed dialog border
// and a sizeable one.

#include "platform/text/ansistring.h"

#include <QSize>

#include <functional>

class QWidget;

// The form's font from key `dialogfont` of section `settings`; a control's from another key.
void ApplyIniFont(QWidget *widget, const char *key);

// "width" directly followed by "height", in decimal.
AnsiString SizeSignature(const QWidget *form);

// Placement under key of section `windows` (the settings file opened afresh).
void RestorePlacement(QWidget *form, const char *key);
// Stores it when the size signature differs from the one taken at construction.
void StorePlacementIfResized(QWidget *form, const char *key, const AnsiString &signature);

// Fixed dialog border: the form keeps its current size. Sizeable: any size from minimum up.
void SetSizeableBorder(QWidget *form, bool sizeable, QSize minimum = QSize(0, 0));
bool HasSizeableBorder(const QWidget *form);

class QListWidget;

// A list of names in a fixed number of columns, filled top to bottom, items 16 pixels high;
// the columns share the list's width whatever its size.
void MakeColumnList(QListWidget *list, int columns);

class QScrollArea;

// A frameless scroll area around content that asks for the content's whole size, so the form
// shows it unscrolled where the screen has room and can shrink to a small or scaled screen.
QScrollArea *MakeShrinkableArea(QWidget *content, QWidget *parent);

class QAction;
class QMenu;
class QPlainTextEdit;

// The context menu of a form's read-only text view: "&Copy", "Select &all", a separator,
// "&Resize dialog" and "&Lock size", wired to the view and to the form's border. onPopup runs
// before the menu shows (it enables the border items).
struct TTextViewMenu
{
    QMenu *menu = nullptr;
    QAction *copy = nullptr;
    QAction *selectAll = nullptr;
    QAction *resizeDialog = nullptr;
    QAction *lockSize = nullptr;
};
TTextViewMenu MakeTextViewMenu(QWidget *form, QPlainTextEdit *view, std::function<void()> onPopup);

