#pragma once

// Shared routines used by every part of the program: message boxes, fields and values,
// waiting, error texts, text and address routines, file searches and facts, starting other
// programs, wiping secrets, window placement and font texts.

#include "platform/text/ansistring.h"
#include "platform/text/inifile.h"
#include "platform/text/stringlist.h"
#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"

#include <QDateTime>
#include <QFont>
#include <QStringList>

#include <functional>

class QAbstractScrollArea;
class QColor;
class QLineEdit;
class QPlainTextEdit;
class QTextEdit;
class QTreeView;
class QWidget;

// ---- errors -------------------------------------------------------------------------------

// The system's text for the calling thread's last error (errno); the code is stored in *code
// when given. Empty when errno is 0.
AnsiString GetLastErrorText(int *code = nullptr);
// The system's text for a given error number.
AnsiString SysErrorMessage(int code);

// ---- fields and values --------------------------------------------------------------------

// Field index (from 0) of text cut at sep; def when that field is empty or missing.
AnsiString GetField(int index, const AnsiString &text, char sep, const AnsiString &def);

// Value of the first "name=value" line whose name equals name (ignoring case); def when the
// value is empty or there is no such line.
AnsiString GetValueDef(const StringList &list, const AnsiString &name, const AnsiString &def);
// The same read as a whole number; def when empty or not a number.
int GetValueInt(const StringList &list, const AnsiString &name, int def);
// True exactly for "1", false for any other non-empty value, def when empty or missing.
bool GetValueBool(const StringList &list, const AnsiString &name, bool def);

// Keys of section `advanced` of the settings file (read afresh at every call).
AnsiString ReadAdvancedString(const AnsiString &key, const AnsiString &def);
// Any whole number other than 0 is true; absent or not a number gives def.
bool ReadAdvancedBool(const AnsiString &key, bool def);

// ---- texts and addresses ------------------------------------------------------------------

AnsiString StripQuotes(const AnsiString &text);        // all trailing, then all leading '"'
AnsiString StripOuterQuotes(const AnsiString &text);   // one leading, then one trailing '"'
AnsiString StripAmpersand(const AnsiString &caption);  // the first '&' removed
// The address around the first "@", bounded by blank, ",", "<", ">", "=", LF, CR or the
// text's ends; trimmed; case kept. Empty without "@".
AnsiString ExtractAddress(const AnsiString &text);
AnsiString AddressUser(const AnsiString &address);     // before the first "@"
AnsiString AddressDomain(const AnsiString &address);   // after the first "@" (max 1024 chars)

void TrimLeadingEmptyLines(StringList &lines);
void TrimTrailingEmptyLines(StringList &lines);
void TrimEmptyLines(StringList &lines);

// ---- files --------------------------------------------------------------------------------

// Attribute bits of a file search.
constexpr int faReadOnly = 0x01;
constexpr int faHidden = 0x02;    // names starting with "."
constexpr int faSysFile = 0x04;   // sockets, devices, fifos
constexpr int faVolumeID = 0x08;
constexpr int faDirectory = 0x10;
constexpr int faArchive = 0x20;
constexpr int faAnyFile = 0x3F;

// Entries matching pattern (a directory, "/", and a mask with * and ?; "*.*" and "*" mean
// every entry) whose kind the attribute mask admits (plain files always; directories with
// faDirectory; hidden ones with faHidden; special files with faSysFile). "." and ".." are
// skipped. When list is given it is replaced by the full names (the pattern's directory followed
// by the entry's name), in name order. Returns the count.
int FindFiles(StringList *list, const AnsiString &pattern, int attributes);

// Last-write time (local time) of the file. Callers check that the file exists first.
QDateTime GetFileDateTime(const AnsiString &fileName);
// Size in bytes, or -1 when there is no such entry.
qint64 GetFileSizeByName(const AnsiString &fileName);
// Short (8.3) paths do not exist here: the path unchanged.
AnsiString GetShortPath(const AnsiString &path);

// ---- other programs ------------------------------------------------------------------------

// Show modes as the callers pass them (kept for their signature; windows open as they like).
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;

// Starts argv[0] with the arguments argv[1..] (no shell), detached, in the program's environment
// and current directory. Returns the new process id, or 0 when it could not be started.
qint64 RunCommand(const QStringList &argv, int showMode = SW_SHOWNORMAL);
// The same; title and position are hints a Linux window manager does not take from us.
qint64 RunCommandEx(const QStringList &argv, const AnsiString &title, int x, int showMode, int y);
// The terminals tried, in turn, for a command prompt ("x-terminal-emulator, gnome-terminal, ...").
AnsiString TerminalNames();
// argv as the first installed terminal runs it in its window (x-terminal-emulator -e argv...,
// gnome-terminal -- argv...); empty when no terminal is installed.
QStringList TerminalCommand(const QStringList &argv);
// Runs argv in a terminal window (TerminalCommand). 0 when no terminal could be started.
qint64 RunInTerminal(const QStringList &argv);

// Told, later, when the desktop's opener could not open what it was given; the text is its
// reason as it gave it.
using LaunchFailure = std::function<void(const AnsiString &reason)>;
// Hands a file, folder or address to the desktop's opener (xdg-open; the toolkit's own way
// where that is missing). False when it could not be started; a failure it reports afterwards
// goes to failed.
bool OpenWithDesktop(const QString &target, const LaunchFailure &failed = {});
// "Problem! I couldn't open <what>." with the reason, when one is known, on a line of its own.
void ShowOpenFailed(QWidget *owner, const AnsiString &what, const AnsiString &reason = {});
// A LaunchFailure that shows that box over owner (or with no owner once owner is gone).
LaunchFailure TellOpenFailed(QWidget *owner, const AnsiString &what);
// Opens a folder (or a file) with the desktop's file manager or viewer. True when handed over.
bool OpenInExplorer(const AnsiString &path, const LaunchFailure &failed = {});
bool OpenInExplorerEx(const AnsiString &path, const AnsiString &title, int x, int y);
// Opens an http, https or mailto address in the desktop's handler; other schemes are refused.
bool OpenUrl(const AnsiString &url, const LaunchFailure &failed = {});

// ---- file dialogs --------------------------------------------------------------------------

// Asks for an existing file; empty when none was chosen. Every file dialog of the program goes
// through here, so none keeps a record outside the data directory: the toolkit's own dialog is
// used (never the desktop's, which notes recent files), its settings file lies in the data
// directory, and the folders it visited are dropped when it closes. nameFilters as the toolkit
// takes them ("All files (*)" when none), defaultSuffix without its dot.
// Where the file dialog opens: startDir when it is a folder, else the folder of the file last
// chosen in this session, else the user's home.
AnsiString FileChooserStartFolder(const AnsiString &startDir);
AnsiString ChooseExistingFile(QWidget *owner, const AnsiString &startDir,
    const QStringList &nameFilters = {}, const AnsiString &defaultSuffix = {},
    const char *objectName = nullptr);

// ---- wiping secrets ------------------------------------------------------------------------

// Overwrites the text's storage with zero bytes (when this is the last holder of the buffer; a
// buffer shared with another holder is that holder's to wipe), then empties the text.
void WipeString(AnsiString &text);
void WipeString(QString &text);
// Overwrites an edit control's copy of a secret: the control's buffer is replaced by as many
// blanks as it held characters, and the old buffer is zeroed; undo history is dropped.
void WipeEditText(QLineEdit *edit);
void WipeEditText(QPlainTextEdit *edit);
void WipeEditText(QTextEdit *edit);

// ---- fonts -----------------------------------------------------------------------------------

// Colours as the settings store them: 0x00BBGGRR; negative values are system colours.
using TColor = qint32;
QColor ColorToQColor(TColor color, const QColor &systemDefault);
TColor QColorToColor(const QColor &color);

// A font with its colour (what a font text describes).
struct TFont
{
    QFont Font;
    TColor Color = 0;
};

// Font text "name,size,styles,colour"; missing fields give "ms sans serif", 8, no style, 0.
void StringToFont(TFont &font, const AnsiString &text);
AnsiString FontToString(const TFont &font);
// Sets a widget's font and its text colour. A family the desktop does not have is shown in
// the desktop's general font, or its fixed-pitch font for a fixed-pitch family, at the font's
// size and styles (DisplayFont); the font itself, as stored, keeps the family it names.
void ApplyFont(QWidget *widget, const TFont &font);
QFont DisplayFont(const QFont &font);
// The family shown in place of font's when the desktop lacks it; empty when it has it.
QString FontStandIn(const QFont &font);
TFont FontFromString(const AnsiString &text);

// ---- window placement and window routines ----------------------------------------------------

// Placement text "left,top,width,height,state" (state 0 normal, 1 minimised, 2 maximised) of
// key in section `windows`; each missing or bad field keeps the form's value (state: normal).
// A restored placement that would lie off every screen is moved back onto one. With nothing
// stored, a window its constructor has not placed goes over its owner, or to the middle of the
// screen without one (CenterOverOwner).
void LoadWindowPlacement(QWidget *form, const AnsiString &key, IniFile &ini);
// ...followed by the list view's column widths (negative or missing: column unchanged).
void LoadWindowLayout(QWidget *form, const AnsiString &key, QTreeView *listView, IniFile &ini);
// Written only while the form is in the normal state.
bool SaveWindowPlacement(QWidget *form, const AnsiString &key, IniFile &ini);
bool SaveWindowLayout(QWidget *form, const AnsiString &key, QTreeView *listView, IniFile &ini);

// The placement text of a form as it stands (left,top,width,height,state).
AnsiString WindowPlacementText(QWidget *form);

// Text margins of an editor: left 7, top 3, right 5, bottom 0 pixels.
void SetEditMargins(QAbstractScrollArea *edit);
// Off: the control stops repainting. On: pending events are processed, repainting resumes and
// the control with its children is repainted.
void SetRedraw(QWidget *control, bool on);
// The editor's whole plain text into lines; lines stay as they were when the editor is empty.
void GetRichEditText(QPlainTextEdit *edit, StringList &lines);
void GetRichEditText(QTextEdit *edit, StringList &lines);
// Turns the editor's text into `after` (lines as GetRichEditText reads them) by replacing only
// the lines that differ, in one undo step: every line the edit keeps stays as typed, characters
// cp1252 cannot hold included.
void EditRichEditLines(QPlainTextEdit *edit, const StringList &after);
// The editor's text with only the lines that EditRichEditLines would replace (the others empty,
// so lines keep their numbers): what such an edit would turn into cp1252.
QString RichEditLinesReplaced(QPlainTextEdit *edit, const StringList &after);
