#include "utility.h"

#include "global.h"
#include "passphrasefield.h"
#include "platform/ui/fontstandin.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QColor>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTreeView>
#include <QUrl>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

// ---- errors -------------------------------------------------------------------------------

AnsiString SysErrorMessage(int code)
{
    if (code == 0)
        return AnsiString();
    return AnsiString(std::strerror(code));
}

AnsiString GetLastErrorText(int *code)
{
    const int err = errno;
    if (code)
        *code = err;
    return SysErrorMessage(err);
}

// ---- fields and values --------------------------------------------------------------------

AnsiString GetField(int index, const AnsiString &text, char sep, const AnsiString &def)
{
    if (index < 0)
        return def;
    int count = 0;
    qsizetype start = 0;
    const qsizetype len = text.size();
    for (qsizetype pos = 0; pos <= len; ++pos) {
        if (pos == len || text[pos] == sep) {
            if (count == index) {
                const AnsiString f = text.mid(start, pos - start);
                return f.isEmpty() ? def : f;
            }
            ++count;
            start = pos + 1;
        }
    }
    return def;
}

AnsiString GetValueDef(const StringList &list, const AnsiString &name, const AnsiString &def)
{
    const int i = list.IndexOfName(name);
    if (i < 0)
        return def;
    const AnsiString v = list.ValueFromIndex(i);
    return v.isEmpty() ? def : v;
}

int GetValueInt(const StringList &list, const AnsiString &name, int def)
{
    const AnsiString v = GetValueDef(list, name, AnsiString());
    return v.isEmpty() ? def : StrToIntDef(v, def);
}

bool GetValueBool(const StringList &list, const AnsiString &name, bool def)
{
    const AnsiString v = GetValueDef(list, name, AnsiString());
    return v.isEmpty() ? def : v == "1";
}

AnsiString ReadAdvancedString(const AnsiString &key, const AnsiString &def)
{
    return IniFile(GetIniFileName()).ReadString("advanced", key, def);
}

bool ReadAdvancedBool(const AnsiString &key, bool def)
{
    return IniFile(GetIniFileName()).ReadBool("advanced", key, def);
}

// ---- texts and addresses ------------------------------------------------------------------

AnsiString StripQuotes(const AnsiString &text)
{
    qsizetype e = text.size();
    while (e > 0 && text[e - 1] == '"')
        --e;
    qsizetype b = 0;
    while (b < e && text[b] == '"')
        ++b;
    return text.mid(b, e - b);
}

AnsiString StripOuterQuotes(const AnsiString &text)
{
    AnsiString t = text;
    if (t.startsWith('"'))
        t.remove(0, 1);
    if (t.endsWith('"'))
        t.chop(1);
    return t;
}

AnsiString StripAmpersand(const AnsiString &caption)
{
    AnsiString t = caption;
    const qsizetype i = t.indexOf('&');
    if (i >= 0)
        t.remove(i, 1);
    return t;
}

namespace {

bool isAddressEnd(char c)
{
    return c == ' ' || c == ',' || c == '<' || c == '>' || c == '=' || c == '\n' || c == '\r';
}

} // namespace

AnsiString ExtractAddress(const AnsiString &text)
{
    const qsizetype at = text.indexOf('@');
    if (at < 0)
        return AnsiString();
    qsizetype b = at;
    while (b > 0 && !isAddressEnd(text[b - 1]))
        --b;
    qsizetype e = at + 1;
    while (e < text.size() && !isAddressEnd(text[e]))
        ++e;
    return Trim(text.mid(b, e - b));
}

AnsiString AddressUser(const AnsiString &address)
{
    const qsizetype at = address.indexOf('@');
    return at < 0 ? AnsiString() : address.left(at);
}

AnsiString AddressDomain(const AnsiString &address)
{
    const qsizetype at = address.indexOf('@');
    return at < 0 ? AnsiString() : address.mid(at + 1, 1024);
}

void TrimLeadingEmptyLines(StringList &lines)
{
    while (lines.Count() > 0 && Trim(lines[0]).isEmpty())
        lines.Delete(0);
}

void TrimTrailingEmptyLines(StringList &lines)
{
    while (lines.Count() > 0 && Trim(lines[lines.Count() - 1]).isEmpty())
        lines.Delete(lines.Count() - 1);
}

void TrimEmptyLines(StringList &lines)
{
    TrimLeadingEmptyLines(lines);
    TrimTrailingEmptyLines(lines);
}

// ---- files --------------------------------------------------------------------------------

int FindFiles(StringList *list, const AnsiString &pattern, int attributes)
{
    const qsizetype slash = pattern.lastIndexOf('/');
    const AnsiString dir = slash >= 0 ? pattern.left(slash + 1) : AnsiString();
    const AnsiString mask = pattern.mid(slash + 1);

    QDir::Filters filters = QDir::Files | QDir::NoDotAndDotDot;
    if (attributes & faDirectory)
        filters |= QDir::Dirs;
    if (attributes & faHidden)
        filters |= QDir::Hidden;
    if (attributes & faSysFile)
        filters |= QDir::System;
    QDir d(dir.isEmpty() ? QStringLiteral(".") : ToPath(dir));
    const bool every = mask == "*.*" || mask == "*";
    QRegularExpression re;
    if (!every)
        re = QRegularExpression(QRegularExpression::wildcardToRegularExpression(ToPath(mask)));

    StringList found;
    for (const QString &name : d.entryList(filters, QDir::Name)) {
        if (!every && !re.match(name).hasMatch())
            continue;
        found.Add(dir + FromPath(name));
    }
    if (list)
        list->Assign(found);
    return found.Count();
}

QDateTime GetFileDateTime(const AnsiString &fileName)
{
    return QFileInfo(ToPath(fileName)).lastModified();
}

qint64 GetFileSizeByName(const AnsiString &fileName)
{
    const QFileInfo fi(ToPath(fileName));
    if (!fi.exists())
        return -1;
    return fi.isFile() ? fi.size() : 0;
}

AnsiString GetShortPath(const AnsiString &path)
{
    return path;
}

// ---- other programs ------------------------------------------------------------------------

qint64 RunCommand(const QStringList &argv, int showMode)
{
    Q_UNUSED(showMode);
    if (argv.isEmpty() || argv.first().isEmpty())
        return 0;
    qint64 pid = 0;
    if (!QProcess::startDetached(argv.first(), argv.mid(1), QString(), &pid))
        return 0;
    return pid;
}

qint64 RunCommandEx(const QStringList &argv, const AnsiString &title, int x, int showMode, int y)
{
    Q_UNUSED(title);
    Q_UNUSED(x);
    Q_UNUSED(y);
    return RunCommand(argv, showMode);
}

namespace {

// The terminals desktops install, in the order they are tried, each with the option after
// which it takes a program and that program's arguments as separate words (an empty option:
// the program follows at once).
struct TerminalProgram {
    const char *name;
    const char *runOption;
};
const TerminalProgram kTerminals[] = {
    { "x-terminal-emulator", "-e" }, { "gnome-terminal", "--" }, { "konsole", "-e" },
    { "xfce4-terminal", "-x" }, { "mate-terminal", "-x" }, { "terminator", "-x" },
    { "alacritty", "-e" }, { "kitty", "" }, { "xterm", "-e" },
};

// The first terminal that is installed: its name and option, or nothing.
const TerminalProgram *installedTerminal()
{
    for (const TerminalProgram &t : kTerminals)
        if (!QStandardPaths::findExecutable(QString::fromLatin1(t.name)).isEmpty())
            return &t;
    return nullptr;
}

// Passes what the desktop's opener (xdg-open) wrote to its error output on as one line.
AnsiString openerReason(const QByteArray &errorOutput, int exitCode)
{
    QByteArray text = errorOutput.simplified();
    if (text.size() > 300)
        text = text.left(300) + "...";
    if (!text.isEmpty())
        return FromQString(QString::fromLocal8Bit(text));
    return "The desktop's opener ended with code " + AnsiString::number(exitCode) + ".";
}

} // namespace

AnsiString TerminalNames()
{
    AnsiString names;
    for (const TerminalProgram &t : kTerminals)
        names += (names.isEmpty() ? "" : ", ") + AnsiString(t.name);
    return names;
}

QStringList TerminalCommand(const QStringList &argv)
{
    const TerminalProgram *t = installedTerminal();
    if (!t || argv.isEmpty())
        return {};
    QStringList command { QString::fromLatin1(t->name) };
    if (*t->runOption)
        command << QString::fromLatin1(t->runOption);
    return command + argv;
}

qint64 RunInTerminal(const QStringList &argv)
{
    const QStringList command = TerminalCommand(argv);
    return command.isEmpty() ? 0 : RunCommand(command);
}

bool OpenWithDesktop(const QString &target, const LaunchFailure &failed)
{
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        const QUrl url = QUrl::fromUserInput(target);
        return QDesktopServices::openUrl(url);
    }
    // The opener runs a program that wants a terminal in x-terminal-emulator, or in $TERMINAL
    // when that is set (taken whole when it holds a blank): where the former is missing, the
    // first terminal that is installed stands in.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!env.contains(QStringLiteral("TERMINAL"))
        && QStandardPaths::findExecutable(QStringLiteral("x-terminal-emulator")).isEmpty()) {
        if (const TerminalProgram *t = installedTerminal())
            env.insert(QStringLiteral("TERMINAL"),
                QString::fromLatin1(t->name) + QLatin1Char(' ')
                    + QString::fromLatin1(*t->runOption ? t->runOption : "-e"));
    }
    // The opener is watched: it may hand over and end at once, or run the viewer and end with
    // it; either way a failure it reports is told to the caller, not lost on our error output.
    auto *p = new QProcess(qApp);
    p->setProcessEnvironment(env);
    p->setStandardOutputFile(QProcess::nullDevice());
    p->setStandardInputFile(QProcess::nullDevice());
    auto error = std::make_shared<QByteArray>();
    QObject::connect(p, &QProcess::readyReadStandardError, p, [p, error] {
        const QByteArray more = p->readAllStandardError();
        if (error->size() < 4096)
            *error += more.left(4096 - error->size());
    });
    QObject::connect(p, &QProcess::finished, p,
        [p, error, failed](int exitCode, QProcess::ExitStatus status) {
            *error += p->readAllStandardError();
            p->deleteLater();
            if (failed && (status != QProcess::NormalExit || exitCode != 0))
                failed(openerReason(*error, exitCode));
        });
    p->start(opener, { target });
    if (!p->waitForStarted(5000)) {
        p->disconnect();
        delete p;
        return false;
    }
    return true;
}

void ShowOpenFailed(QWidget *owner, const AnsiString &what, const AnsiString &reason)
{
    ShowMessageDlg(owner,
        "Problem! I couldn't open " + what + ".  " + (reason.isEmpty() ? "" : "\n" + reason),
        mtError, mbOK);
}

LaunchFailure TellOpenFailed(QWidget *owner, const AnsiString &what)
{
    return [o = QPointer<QWidget>(owner), what](const AnsiString &reason) {
        ShowOpenFailed(o, what, reason);
    };
}

bool OpenInExplorer(const AnsiString &path, const LaunchFailure &failed)
{
    if (path.isEmpty())
        return false;
    return OpenWithDesktop(ToPath(path), failed);
}

bool OpenInExplorerEx(const AnsiString &path, const AnsiString &title, int x, int y)
{
    Q_UNUSED(title);
    Q_UNUSED(x);
    Q_UNUSED(y);
    return OpenInExplorer(path);
}

bool OpenUrl(const AnsiString &url, const LaunchFailure &failed)
{
    const QUrl u(ToQString(Trim(url)), QUrl::StrictMode);
    const QString scheme = u.scheme().toLower();
    if (!u.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")
                         && scheme != QLatin1String("mailto")))
        return false;
    return OpenWithDesktop(u.toString(QUrl::FullyEncoded), failed);
}

// ---- file dialogs --------------------------------------------------------------------------

namespace {

// The toolkit's dialogs keep settings of their own (the file dialog: the folders visited, its
// side bar) in QtProject.conf; that file is kept in the data directory, never the user's
// configuration folder.
void keepToolkitSettingsInDataDir()
{
    const AnsiString dir = GetDataDir();
    if (dir.isEmpty())
        return;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, ToPath(dir));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, ToPath(dir));
}

// What the file dialog wrote when it closed is dropped at once (and the file with it when
// nothing else is in it).
void forgetFileDialogHistory()
{
    QSettings settings(QSettings::UserScope, QStringLiteral("QtProject"));
    settings.remove(QStringLiteral("FileDialog"));
    settings.sync();
    if (settings.allKeys().isEmpty())
        QFile::remove(settings.fileName());
}

// The folder of the file last chosen in this session (not kept beyond it).
QString &lastChosenFolder()
{
    static QString folder;
    return folder;
}

// Size, Type and Date take the width of their texts; the name takes the rest.
void fitDetailColumns(QFileDialog &dialog)
{
    auto *view = dialog.findChild<QTreeView *>(QStringLiteral("treeView"));
    if (!view)
        return;
    QHeaderView *header = view->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < header->count(); ++column)
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
}

} // namespace

AnsiString FileChooserStartFolder(const AnsiString &startDir)
{
    if (!startDir.isEmpty() && QFileInfo(ToPath(startDir)).isDir())
        return startDir;
    if (!lastChosenFolder().isEmpty() && QFileInfo(lastChosenFolder()).isDir())
        return FromPath(lastChosenFolder());
    return FromPath(QDir::homePath());
}

AnsiString ChooseExistingFile(QWidget *owner, const AnsiString &startDir,
    const QStringList &nameFilters, const AnsiString &defaultSuffix, const char *objectName)
{
    keepToolkitSettingsInDataDir();
    QString chosen;
    {
        // The toolkit's own dialog: the desktop's dialogs note the files opened in a list of
        // recent files of their own.
        QFileDialog dialog(owner);
        if (objectName)
            dialog.setObjectName(QString::fromLatin1(objectName));
        dialog.setOption(QFileDialog::DontUseNativeDialog, true);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setViewMode(QFileDialog::Detail);
        dialog.setHistory({});
        // Never the program's own or the current directory: the caller's folder, else the one
        // last chosen from, else the user's home.
        dialog.setDirectory(ToPath(FileChooserStartFolder(startDir)));
        fitDetailColumns(dialog);
        if (!defaultSuffix.isEmpty())
            dialog.setDefaultSuffix(ToQString(defaultSuffix));
        dialog.setNameFilters(nameFilters.isEmpty() ? QStringList { QStringLiteral("All files (*)") }
                                                    : nameFilters);
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
            chosen = dialog.selectedFiles().first();
            lastChosenFolder() = QFileInfo(chosen).absolutePath();
        }
    }
    forgetFileDialogHistory();
    return chosen.isEmpty() ? AnsiString() : FromPath(chosen);
}

// ---- wiping secrets ------------------------------------------------------------------------

namespace {

template <typename Array>
void wipeArray(Array &a)
{
    auto &d = a.data_ptr();
    // Wipe the whole allocation (bytes beyond the size may hold an earlier, longer secret),
    // but only when this holder owns it alone: a shared buffer still serves another holder.
    if (d.d_ptr() && !d.isShared()) {
        using T = std::remove_pointer_t<decltype(d.data())>;
        T *begin = d.data() - d.freeSpaceAtBegin();
        OPENSSL_cleanse(begin, size_t(d.constAllocatedCapacity()) * sizeof(T));
    }
    // The (zeroed) allocation stays with the text until it goes away.
    a.truncate(0);
}

} // namespace

void WipeString(AnsiString &text)
{
    wipeArray(text);
}

void WipeString(QString &text)
{
    wipeArray(text);
}

void WipeEditText(QLineEdit *edit)
{
    if (!edit)
        return;
    // A guarded secret field kept every text the edit dropped while it was typed into.
    HoldSecretFieldCopies(edit);
    if (!edit->text().isEmpty()) {
        // text() shares the control's buffer: once the control holds the blanks, this copy is
        // the buffer's last holder and is zeroed.
        QString old = edit->text();
        edit->setText(QString(old.size(), QLatin1Char(' ')));
        WipeString(old);
    }
    WipeSecretFieldCopies(edit);
}

void WipeEditText(QPlainTextEdit *edit)
{
    if (auto *field = qobject_cast<TPassphraseField *>(edit)) {
        field->Wipe();
        return;
    }
    if (!edit || edit->document()->isEmpty())
        return;
    QString old = edit->toPlainText();
    edit->setPlainText(QString(old.size(), QLatin1Char(' ')));
    edit->document()->clearUndoRedoStacks();
    WipeString(old);
}

void WipeEditText(QTextEdit *edit)
{
    if (!edit || edit->document()->isEmpty())
        return;
    QString old = edit->toPlainText();
    edit->setPlainText(QString(old.size(), QLatin1Char(' ')));
    edit->document()->clearUndoRedoStacks();
    WipeString(old);
}

// ---- fonts -----------------------------------------------------------------------------------

QColor ColorToQColor(TColor color, const QColor &systemDefault)
{
    if (color < 0)
        return systemDefault;
    const quint32 c = quint32(color);
    return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
}

TColor QColorToColor(const QColor &color)
{
    return TColor(quint32(color.red()) | (quint32(color.green()) << 8) | (quint32(color.blue()) << 16));
}

void StringToFont(TFont &font, const AnsiString &text)
{
    QFont f;
    f.setFamily(ToQString(GetField(0, text, ',', "ms sans serif")));
    int size = StrToIntDef(GetField(1, text, ',', "8"), 8);
    // A negative size counts pixels; the lowest number has no positive count and reads as no
    // size at all.
    if (size == std::numeric_limits<int>::min())
        size = 8;
    if (size > 0)
        f.setPointSize(size);
    else if (size < 0)
        f.setPixelSize(-size);
    const AnsiString styles = AnsiLowerCase(GetField(2, text, ',', ""));
    f.setBold(styles.contains('b'));
    f.setItalic(styles.contains('i'));
    f.setUnderline(styles.contains('u'));
    f.setStrikeOut(styles.contains('s'));
    font.Font = f;
    font.Color = StrToIntDef(GetField(3, text, ',', "0"), 0);
}

TFont FontFromString(const AnsiString &text)
{
    TFont f;
    StringToFont(f, text);
    return f;
}

AnsiString FontToString(const TFont &font)
{
    const QFont &f = font.Font;
    AnsiString styles;
    if (f.italic())
        styles += 'i';
    if (f.bold())
        styles += 'b';
    if (f.underline())
        styles += 'u';
    if (f.strikeOut())
        styles += 's';
    if (styles.isEmpty())
        styles = "r";
    const int size = f.pointSize() > 0 ? f.pointSize() : -f.pixelSize();
    return FromQString(f.family()) + ',' + IntToStr(size) + ',' + styles + ',' + IntToStr(font.Color);
}

QFont DisplayFont(const QFont &font)
{
    const QString family = font.family();
    if (family.isEmpty() || QFontDatabase::hasFamily(family))
        return font;
    // The desktop's font database tells a fixed-pitch family it lacks ("Courier New") from
    // a proportional one ("Tahoma") by the family it would use in its place: as fontconfig
    // declares it where it does, else by loading and measuring that font.
    const bool fixed = font.styleHint() == QFont::TypeWriter || font.styleHint() == QFont::Monospace
        || StandInDeclaredFixedPitch(family) || QFontInfo(font).fixedPitch()
        || QFontMetrics(font).horizontalAdvance(QLatin1Char('i'))
            == QFontMetrics(font).horizontalAdvance(QLatin1Char('W'));
    QFont shown = QFontDatabase::systemFont(fixed ? QFontDatabase::FixedFont : QFontDatabase::GeneralFont);
    if (font.pointSize() > 0)
        shown.setPointSize(font.pointSize());
    else if (font.pixelSize() > 0)
        shown.setPixelSize(font.pixelSize());
    shown.setBold(font.bold());
    shown.setItalic(font.italic());
    shown.setUnderline(font.underline());
    shown.setStrikeOut(font.strikeOut());
    return shown;
}

QString FontStandIn(const QFont &font)
{
    const QFont shown = DisplayFont(font);
    if (shown.family() == font.family())
        return QString();
    return QFontInfo(shown).family();
}

void ApplyFont(QWidget *widget, const TFont &font)
{
    if (!widget)
        return;
    widget->setFont(DisplayFont(font.Font));
    QPalette pal = widget->palette();
    const QColor c = ColorToQColor(font.Color, QApplication::palette().color(QPalette::Text));
    // The enabled look only: a disabled control keeps the desktop's greyed text, so that it
    // shows it cannot be used.
    for (const QPalette::ColorGroup group : { QPalette::Active, QPalette::Inactive }) {
        pal.setColor(group, QPalette::Text, c);
        pal.setColor(group, QPalette::WindowText, c);
    }
    widget->setPalette(pal);
}

// ---- window placement ------------------------------------------------------------------------

AnsiString WindowPlacementText(QWidget *form)
{
    int state = 0;
    if (form->windowState() & Qt::WindowMinimized)
        state = 1;
    else if (form->windowState() & Qt::WindowMaximized)
        state = 2;
    const QRect g = form->geometry();
    return IntToStr(g.x()) + ',' + IntToStr(g.y()) + ',' + IntToStr(g.width()) + ','
        + IntToStr(g.height()) + ',' + IntToStr(state);
}

namespace {

void applyPlacement(QWidget *form, const AnsiString &text)
{
    // Nothing stored yet: the window goes where a new window belongs (over its owner, or in the
    // middle of the screen) unless its constructor already placed it. The geometry of a window
    // that was never shown is no place at all (the screen's top-left corner).
    if (text.isEmpty()) {
        if (!form->testAttribute(Qt::WA_Moved))
            CenterOverOwner(form);
        return;
    }
    const QRect g = form->geometry();
    const int left = StrToIntDef(GetField(0, text, ',', ""), g.x());
    const int top = StrToIntDef(GetField(1, text, ',', ""), g.y());
    const int width = StrToIntDef(GetField(2, text, ',', ""), g.width());
    const int height = StrToIntDef(GetField(3, text, ',', ""), g.height());
    const int state = StrToIntDef(GetField(4, text, ',', ""), 0);
    const QRect r = ClampToScreen(QRect(left, top, qMax(width, 1), qMax(height, 1)));
    form->setGeometry(r);
    Qt::WindowStates ws = form->windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized);
    if (state == 1)
        ws |= Qt::WindowMinimized;
    else if (state == 2)
        ws |= Qt::WindowMaximized;
    form->setWindowState(ws);
}

bool isNormal(QWidget *form)
{
    return !(form->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
}

} // namespace

void LoadWindowPlacement(QWidget *form, const AnsiString &key, IniFile &ini)
{
    if (!form)
        return;
    applyPlacement(form, ini.ReadString("windows", key, ""));
}

void LoadWindowLayout(QWidget *form, const AnsiString &key, QTreeView *listView, IniFile &ini)
{
    if (!form)
        return;
    const AnsiString text = ini.ReadString("windows", key, "");
    applyPlacement(form, text);
    if (!listView || !listView->header())
        return;
    const int columns = listView->header()->count();
    for (int i = 0; i < columns; ++i) {
        const int w = StrToIntDef(GetField(5 + i, text, ',', ""), -1);
        if (w >= 0)
            listView->setColumnWidth(i, w);
    }
}

bool SaveWindowPlacement(QWidget *form, const AnsiString &key, IniFile &ini)
{
    if (!form || !isNormal(form))
        return true;
    return ini.WriteString("windows", key, WindowPlacementText(form));
}

bool SaveWindowLayout(QWidget *form, const AnsiString &key, QTreeView *listView, IniFile &ini)
{
    if (!form || !isNormal(form))
        return true;
    AnsiString text = WindowPlacementText(form);
    if (listView && listView->header())
        for (int i = 0; i < listView->header()->count(); ++i)
            text += ',' + IntToStr(listView->columnWidth(i));
    return ini.WriteString("windows", key, text);
}

namespace {

// setViewportMargins is protected; reaching it through a derived class's member pointer is
// the sanctioned way to call it on any scroll area.
class MarginAccess : public QAbstractScrollArea
{
public:
    static void set(QAbstractScrollArea *area, const QMargins &m)
    {
        void (QAbstractScrollArea::*fn)(const QMargins &) = &MarginAccess::setViewportMargins;
        (area->*fn)(m);
    }
};

} // namespace

void SetEditMargins(QAbstractScrollArea *edit)
{
    if (edit)
        MarginAccess::set(edit, QMargins(7, 3, 5, 0));
}

void SetRedraw(QWidget *control, bool on)
{
    if (!control)
        return;
    if (!on) {
        control->setUpdatesEnabled(false);
        return;
    }
    QCoreApplication::processEvents();
    control->setUpdatesEnabled(true);
    control->update();
    for (QWidget *child : control->findChildren<QWidget *>())
        child->update();
}

namespace {

void textToLines(QString text, StringList &lines)
{
    if (text.isEmpty())
        return;
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    lines.SetText(FromQString(text));
}

} // namespace

void GetRichEditText(QPlainTextEdit *edit, StringList &lines)
{
    if (edit)
        textToLines(edit->document()->toRawText(), lines);
}

void GetRichEditText(QTextEdit *edit, StringList &lines)
{
    if (edit)
        textToLines(edit->document()->toRawText(), lines);
}

namespace {

// A line of an editor's raw text: where it starts and where its text ends (before its break).
struct TextLine
{
    qsizetype start = 0;
    qsizetype end = 0;
};

// The lines of text as GetRichEditText splits them: a line ends at CR LF, LF, a lone CR or a
// paragraph or line separator; text after the last break is a line only when it is not empty.
QList<TextLine> splitTextLines(const QString &text)
{
    QList<TextLine> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c != QLatin1Char('\n') && c != QLatin1Char('\r') && c != QChar::ParagraphSeparator
            && c != QChar::LineSeparator)
            continue;
        lines.append({start, i});
        if (c == QLatin1Char('\r') && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n'))
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines.append({start, text.size()});
    return lines;
}

// Lines [oldFrom, oldTo) of the old text become lines [newFrom, newTo) of the new one.
struct LineHunk
{
    int oldFrom, oldTo, newFrom, newTo;
};

// The hunks that turn `before` into `after`, in order: equal lines at both ends are kept, and in
// between the longest common run of lines (a middle too large for that is replaced whole).
QList<LineHunk> lineHunks(const QList<AnsiString> &before, const StringList &after)
{
    const int n = int(before.size());
    const int m = after.Count();
    int head = 0;
    while (head < n && head < m && before[head] == after[head])
        ++head;
    int tail = 0;
    while (tail < n - head && tail < m - head && before[n - 1 - tail] == after[m - 1 - tail])
        ++tail;
    const int rows = n - head - tail;
    const int cols = m - head - tail;
    if (rows == 0 && cols == 0)
        return {};
    constexpr qint64 kMostCells = 4'000'000;
    if (rows == 0 || cols == 0 || qint64(rows + 1) * (cols + 1) > kMostCells)
        return {{head, n - tail, head, m - tail}};
    // lcs[i][j]: the longest common run of before[head+i..] and after[head+j..].
    QList<int> lcs((rows + 1) * (cols + 1), 0);
    auto at = [&](int i, int j) -> int & { return lcs[i * (cols + 1) + j]; };
    for (int i = rows - 1; i >= 0; --i)
        for (int j = cols - 1; j >= 0; --j)
            at(i, j) = before[head + i] == after[head + j] ? at(i + 1, j + 1) + 1
                                                            : std::max(at(i + 1, j), at(i, j + 1));
    QList<LineHunk> hunks;
    int i = 0;
    int j = 0;
    LineHunk open{-1, -1, -1, -1};
    auto close = [&] {
        if (open.oldFrom >= 0)
            hunks.append({open.oldFrom, head + i, open.newFrom, head + j});
        open.oldFrom = -1;
    };
    while (i < rows || j < cols) {
        if (i < rows && j < cols && before[head + i] == after[head + j]) {
            close();
            ++i;
            ++j;
            continue;
        }
        if (open.oldFrom < 0)
            open = {head + i, -1, head + j, -1};
        if (j < cols && (i == rows || at(i, j + 1) >= at(i + 1, j)))
            ++j;
        else
            ++i;
    }
    close();
    return hunks;
}

struct EditorLinesPlan
{
    QString text;
    QList<TextLine> lines;
    QList<LineHunk> hunks;
};

EditorLinesPlan planEditorLines(QPlainTextEdit *edit, const StringList &after)
{
    EditorLinesPlan plan;
    plan.text = edit->document()->toRawText();
    plan.lines = splitTextLines(plan.text);
    QList<AnsiString> before;
    before.reserve(plan.lines.size());
    for (const TextLine &l : plan.lines)
        before.append(FromQString(plan.text.mid(l.start, l.end - l.start)));
    plan.hunks = lineHunks(before, after);
    return plan;
}

} // namespace

void EditRichEditLines(QPlainTextEdit *edit, const StringList &after)
{
    if (!edit)
        return;
    const EditorLinesPlan plan = planEditorLines(edit, after);
    if (plan.hunks.isEmpty())
        return;
    const int n = int(plan.lines.size());
    QTextCursor c(edit->document());
    c.beginEditBlock();
    // From the last hunk up, so the positions of those above stay valid.
    for (qsizetype h = plan.hunks.size() - 1; h >= 0; --h) {
        const LineHunk &k = plan.hunks[h];
        QStringList added;
        for (int i = k.newFrom; i < k.newTo; ++i)
            added.append(ToQString(after[i]));
        QString insert = added.join(QLatin1Char('\n'));
        qsizetype from = 0;
        qsizetype to = 0;
        if (k.oldFrom < k.oldTo) {
            from = plan.lines[k.oldFrom].start;
            to = plan.lines[k.oldTo - 1].end;
            if (added.isEmpty()) {
                // Lines taken out go with one line break.
                if (k.oldTo < n)
                    to = plan.lines[k.oldTo].start;
                else if (k.oldFrom > 0)
                    from = plan.lines[k.oldFrom - 1].end;
                else
                    to = plan.text.size();
            }
        } else if (k.oldFrom < n) {
            from = to = plan.lines[k.oldFrom].start;
            insert += QLatin1Char('\n');
        } else {
            // Added at the end, after the last line's break when it has one.
            from = to = plan.text.size();
            if (n > 0 && plan.lines[n - 1].end == plan.text.size())
                insert.prepend(QLatin1Char('\n'));
        }
        c.setPosition(int(from));
        c.setPosition(int(to), QTextCursor::KeepAnchor);
        c.insertText(insert);
    }
    c.endEditBlock();
}

QString RichEditLinesReplaced(QPlainTextEdit *edit, const StringList &after)
{
    if (!edit)
        return QString();
    const EditorLinesPlan plan = planEditorLines(edit, after);
    QStringList lines;
    lines.reserve(plan.lines.size());
    for (qsizetype i = 0; i < plan.lines.size(); ++i)
        lines.append(QString());
    for (const LineHunk &k : plan.hunks)
        for (int i = k.oldFrom; i < k.oldTo; ++i)
            lines[i] = plan.text.mid(plan.lines[i].start, plan.lines[i].end - plan.lines[i].start);
    return lines.join(QLatin1Char('\n'));
}
