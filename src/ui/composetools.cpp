// The compose window's smaller commands: viewing files, opening folders, a terminal, the sibling
// programs, the maker's web pages, attaching a file, find, print, the proxy box, and the commands
// that open a dialog of another unit.

#include "ui/composewins.h"

#include "message/decodedlgs.h"
#include "message/mimeencs.h"
#include "message/msgmans.h"
#include "pgp/gpg.h"
#include "platform/ui/events.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "remailer/barremdlgs.h"
#include "remailer/capsdlgs.h"
#include "remailer/mixmaster.h"
#include "remailer/statsdlgs.h"
#include "shell/about.h"
#include "shell/global.h"
#include "shell/help.h"
#include "shell/licensedlgs.h"
#include "shell/uninstdlgs.h"
#include "shell/utility.h"
#include "store/vndbs.h"
#include "transport/logdlgs.h"
#include "transport/profiles.h"
#include "transport/proxymandlgs.h"
#include "transport/smtpmandlgs.h"
#include "ui/addressbkdlgs.h"
#include "ui/attachdlgs.h"
#include "ui/composesend.h"
#include "ui/dsadlgs.h"
#include "ui/eheadersdlgs.h"
#include "ui/optionsdlgs.h"
#include "ui/printingdlgs.h"
#include "shell/settings.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>

namespace {

// An empty path answers false before the disk is asked. A folder counts as there too, since only
// existence is tested and not the kind of entry.
bool fileThere(const AnsiString &path)
{
    return !path.isEmpty() && QFileInfo::exists(ToPath(path));
}

// The reason may stay empty. Callers pass one when they have more to tell than the name of what
// failed to open.
void launchFailed(QWidget *owner, const AnsiString &what, const AnsiString &reason = AnsiString())
{
    ShowOpenFailed(owner, what, reason);
}

// Files the program ships or keeps are read in its own window: the desktop's opener may hand a
// text file to an editor that needs a terminal.
void openText(QWidget *owner, const AnsiString &path)
{
    // ShowTextFile gets the address of this string so that the box shown on failure can give its
    // reason.
    AnsiString reason;
    if (!ShowTextFile(owner, path, &reason))
        launchFailed(owner, path, reason);
}

void openFolder(QWidget *owner, const AnsiString &path)
{
    // A failure can be reported in two ways: by the false result handled here, and through what
    // TellOpenFailed supplies to the opener.
    if (!OpenInExplorer(path, TellOpenFailed(owner, path)))
        launchFailed(owner, path);
}

void openAddress(QWidget *owner, const AnsiString &url)
{
    if (!OpenUrl(url, TellOpenFailed(owner, url)))
        launchFailed(owner, url);
}

// The program ships no web address of its own: a page is opened only when the database names one.
bool noAddressSet(QWidget *owner, const AnsiString &url)
{
    // The result is the reverse of what a check usually gives: true means the user has been told
    // and the caller must stop, false means there is an address to go on with.
    if (!url.isEmpty())
        return false;
    ShowMessageDlg(owner, "No web site address is set (record urls/homepage), so there is no page to open.  ",
                   mtInformation, mbOK);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Rules without a window

AnsiString AttachmentPathProblem(const AnsiString &path)
{
    // The result is the text to show the user, and an empty string means the path can be attached.
    // AttachFile relies on that and shows whatever else comes back.
    if (path.isEmpty())
        return "Sorry, I can't attach a file without a name.  ";
    // The path goes into the field as it stands, so the encoder must read it back as exactly
    // this path with no method: a ";" would end it, a "," would start a method, quotes, TABs and
    // line breaks are dropped and outer blanks trimmed, and only 1024 characters of a field's
    // first line are read.
    const StringList entries = SplitAttachmentValue(path + ";");
    // The split must give back one entry equal to the path, which catches characters that are
    // dropped, trimmed or end the entry. The comma is tested separately because it would start a
    // method. The length limit is strict: 1023 passes, 1024 is refused.
    const bool readsBack = entries.Count() == 1 && entries[0] == path && !path.contains(',')
        && path.size() < 1024;
    if (readsBack)
        return AnsiString();
    return "Sorry, I can't attach the file\n" + path
        + "\nIts name holds a character that the Attachment: header can't carry (a semicolon, "
          "a comma, a double quote, a tab or a line break, or a blank at its start or end), "
          "or it is too long; a different file would be sent.  \n"
          "Please rename the file (or its folder) and try again.";
}

// Works on a copy of the header lines and then swaps the whole block back, so the body lines are
// never looked at or changed. The path must already have passed AttachmentPathProblem, because it
// is written here unchecked.
void AddAttachmentToLines(StringList &lines, const AnsiString &path)
{
    // The field belongs to the header's first block, the only one the encoder reads: a pasted
    // "##" block under it is part of the body for the encoder and is taken out before sending.
    int end = 0;
    // With no blank line, end becomes the line count and the whole text is treated as header. With
    // a blank first line, end is 0 and the new field lands above that blank line.
    while (end < lines.Count() && !MsgIsBlankLine(lines[end]))
        ++end;
    StringList header;
    for (int i = 0; i < end; ++i)
        header.Add(lines[i]);
    TMsgManager m(&header);
    AnsiString value = m.GetHeader("Attachment:");
    value.replace("\r\n", "\n");
    // Each earlier entry must end in ";" before another follows, and each file gets a line of its
    // own. An existing value "a.txt" plus b.txt becomes "a.txt;", a line break, then " b.txt;".
    // The leading blank makes the second line a continuation of the field.
    if (!value.isEmpty()) {
        if (!value.endsWith(';'))
            value += ";";
        value += "\n";
    }
    value += " " + path + ";";
    // The old field is removed only after its value was read above. The position it had is kept,
    // so that the longer field goes back to the same place.
    const int at = m.DeleteHeader("Attachment:");
    AnsiString field = "Attachment: " + value;
    // A first file: "Attachment:" and two blanks become one.
    if (field.indexOf("  ") == 11)
        field.remove(11, 1);
    // A negative position means there was no such field, and the new one goes after the last
    // header line, just before the blank line that ends the block.
    int index = at >= 0 ? at : header.Count();
    // The index moves on with every part, which keeps the continuation lines directly under the
    // field's first line and in order.
    for (const QByteArray &part : field.split('\n'))
        header.Insert(index++, part);
    for (int i = 0; i < end; ++i)
        lines.Delete(0);
    // Going backwards while always inserting at 0 puts the header lines back in their forward
    // order.
    for (int i = header.Count() - 1; i >= 0; --i)
        lines.Insert(0, header[i]);
}

// Takes the first line of the record that isn't blank, trimmed. Without a database, without the
// record or with blank lines only, the result is empty, which noAddressSet turns into a message.
AnsiString MakerSiteAddress()
{
    AnsiString site;
    if (VNDB) {
        StringList urls;
        if (VNDB->ReadStrings(AnsiString("urls") + DB_SEPARATOR + "homepage", urls))
            for (const AnsiString &u : urls)
                if (!Trim(u).isEmpty()) {
                    site = Trim(u);
                    break;
                }
    }
    // The slash lets the page functions below append their path directly. An empty address must
    // stay empty: a lone "/" would look like a set address.
    if (!site.isEmpty() && !site.endsWith('/'))
        site += "/";
    return site;
}

AnsiString KnownProblemsAddress()
{
    const AnsiString site = MakerSiteAddress();
    // An empty site is passed on as it is. With the path appended it would no longer be empty, and
    // noAddressSet would let a page without a host through.
    return site.isEmpty() ? site : site + "vnorb/vnoknown.html";
}

AnsiString UpdatePageAddress()
{
    const AnsiString site = MakerSiteAddress();
    return site.isEmpty() ? site : site + "vnorb";
}

// ---------------------------------------------------------------------------------------------
// Launchers

void TComposeWin::ViewmixcfgClick(QAction *item)
{
    if (!item)
        return;
    // The file name comes from the menu item's own text, without its ampersand and in lower case,
    // so changing a caption also changes which file is opened.
    AnsiString file = AnsiLowerCase(StripAmpersand(FromQString(item->text())));
    // This one caption differs from the name of its file.
    if (file == "mix errlog")
        file = "errlog";
    openText(this, AddBackslash(MixDataDir()) + file);
}

void TComposeWin::ViewmixtlsClick()
{
    openText(this, MixTlsFile());
}

void TComposeWin::HelpReleasenotesClick()
{
    const AnsiString path = ResourceDir() + "release.txt";
    // A missing file ends the command silently, without the failure box.
    if (fileThere(path))
        openText(this, path);
}

void TComposeWin::HelpHistoryClick()
{
    const AnsiString path = ResourceDir() + "history.txt";
    if (fileThere(path))
        openText(this, path);
}

void TComposeWin::FileOpenVNdatadirClick()
{
    openFolder(this, GetDataDir());
}

void TComposeWin::FileOpenVNdirClick()
{
    openFolder(this, AppDir());
}

void TComposeWin::Commandprompt1Click()
{
    const QByteArray shell = qgetenv("SHELL");
    // The user's own shell is what runs in the terminal; /bin/sh stands in when SHELL is unset or
    // empty.
    const QString program = shell.isEmpty() ? QStringLiteral("/bin/sh") : QFile::decodeName(shell);
    // The first test separates having no known terminal at all, where the names tried help the
    // user, from a terminal that was found but didn't start, which RunInTerminal reports as 0.
    if (TerminalCommand({program}).isEmpty())
        launchFailed(this, "a terminal",
            "I found none of the terminals I know installed: " + TerminalNames() + ".");
    else if (RunInTerminal({program}) == 0)
        launchFailed(this, "a terminal");
}

void TComposeWin::ToolsPGPkeyringClick()
{
    // A missing database counts as PGP being off, and so does a setting that was never stored,
    // because the default is false.
    if (!VNDB || !GetSettingBool(VNDB, GRP_PGP, "pgp", false)) {
        ShowMessageDlg(this,
                       "In order to use the PGP Keyring Manager, it's necessary   \n"
                       "to enable PGP PublicKey Encryption. To do that, go to the   \n"
                       "Options Dialog, PGP tab.",
                       mtInformation, mbOK);
        return;
    }
    // The configuration must exist before the keyring program starts, so it is written when
    // absent. If that fails, the command ends here.
    if (!fileThere(GPGConfPath()) && !GPGWriteConf())
        return;
    // vnring is preferred and vnk is the fallback, both looked for beside this program. When
    // neither is there, nothing happens.
    AnsiString prog = AppDir() + "vnring";
    if (!fileThere(prog))
        prog = AppDir() + "vnk";
    if (!fileThere(prog))
        return;
    if (::RunCommand({ToPath(prog)}, SW_SHOWNORMAL) == 0)
        launchFailed(this, prog);
}

void TComposeWin::ToolsAltAAMItemClick()
{
    const AnsiString prog = AppDir() + "vnr";
    if (!fileThere(prog))
        return;
    if (::RunCommand({ToPath(prog)}, SW_SHOWNORMAL) == 0)
        launchFailed(this, prog);
}

void TComposeWin::Knownproblems1Click()
{
    const AnsiString url = KnownProblemsAddress();
    if (noAddressSet(this, url))
        return;
    // The address was checked first, so the user is never asked about a page that can't be opened.
    // Only the answer 1 goes on.
    if (ConfirmDontShowAgain(this, "knowndsadlg",
                             "The 'Known Problems' page is located on my server. The URL is:\n" + url
                                 + "\n\nI'm going to open it to your web browser. Is that OK with you?",
                             "Confirm", true, 440, 0)
        != 1)
        return;
    openAddress(this, url);
}

void TComposeWin::Updatepage1Click()
{
    const AnsiString url = UpdatePageAddress();
    if (noAddressSet(this, url))
        return;
    if (ConfirmDontShowAgain(this, "updatedsadlg",
                             "The VNO Update Page, " + url
                                 + ", is located on my server. I'm going to pass the page to your web "
                                   "browser. Is that OK with you? \n\n\nIMPORTANT: Before you install "
                                   "any update, you MUST close this program first.",
                             "Confirm", true, 415, 250)
        != 1)
        return;
    openAddress(this, url);
}

// ---------------------------------------------------------------------------------------------
// Attach, find, print

namespace {

// Puts `after` into the editor by changing only the lines that differ, so nothing else typed
// passes through cp1252; asks first when a line it replaces holds characters cp1252 cannot hold.
// False (the editor as it was) when the user says No.
bool editEditorLines(QWidget *owner, QPlainTextEdit *editor, const StringList &after)
{
    // The question comes before any change, so a No leaves the editor untouched. Only the text of
    // the lines to be replaced is checked; odd characters elsewhere raise no question.
    if (!ConfirmLostChars(owner, RichEditLinesReplaced(editor, after)))
        return false;
    EditRichEditLines(editor, after);
    return true;
}

} // namespace

// True only when the field is in the editor. A refused path or a No to the lost characters
// question gives false, with the text, cursor and modified mark unchanged.
bool TComposeWin::AttachFile(const AnsiString &path)
{
    const AnsiString problem = AttachmentPathProblem(path);
    if (!problem.isEmpty()) {
        ShowMessageDlg(this, problem, mtInformation, mbOK);
        return false;
    }
    StringList lines = EditorLines();
    AddAttachmentToLines(lines, path);
    if (!editEditorLines(this, Editor, lines))
        return false;
    // The field sits in the header at the top, so the cursor goes to the start to bring that part
    // of a long message into view.
    QTextCursor c(Editor->document());
    c.movePosition(QTextCursor::Start);
    Editor->setTextCursor(c);
    Editor->ensureCursorVisible();
    SetEditorModified(true);
    return true;
}

void TComposeWin::ToolsAttachfileClick()
{
    const AnsiString path = ShowAttachDialog(this);
    if (!path.isEmpty())
        AttachFile(path);
}

void TComposeWin::Find1Click()
{
    // The dialog is built once and found again by its object name. Cancel only hides it, so the
    // search text and both check boxes keep their state until this window goes.
    auto *dlg = findChild<QDialog *>(QStringLiteral("FindDialog"));
    if (!dlg) {
        dlg = new QDialog(this);
        dlg->setObjectName(QStringLiteral("FindDialog"));
        dlg->setWindowTitle(QStringLiteral("Find"));
        auto *grid = new QGridLayout(dlg);
        auto *label = new QLabel(QStringLiteral("Fi&nd what:"), dlg);
        auto *text = new QLineEdit(dlg);
        text->setObjectName(QStringLiteral("FindText"));
        label->setBuddy(text);
        auto *matchCase = new QCheckBox(QStringLiteral("Match &case"), dlg);
        matchCase->setObjectName(QStringLiteral("MatchCase"));
        auto *wholeWord = new QCheckBox(QStringLiteral("Match &whole word only"), dlg);
        wholeWord->setObjectName(QStringLiteral("WholeWord"));
        auto *buttons = new QDialogButtonBox(Qt::Vertical, dlg);
        QPushButton *next = buttons->addButton(QStringLiteral("&Find Next"), QDialogButtonBox::AcceptRole);
        next->setObjectName(QStringLiteral("FindNext"));
        next->setDefault(true);
        buttons->addButton(QDialogButtonBox::Cancel);
        grid->addWidget(label, 0, 0);
        grid->addWidget(text, 0, 1);
        grid->addWidget(matchCase, 1, 0, 1, 2);
        grid->addWidget(wholeWord, 2, 0, 1, 2);
        grid->addWidget(buttons, 0, 2, 3, 1);
        // The captured widgets are children of the dialog, which is a child of this window, so
        // they live as long as the button that uses them. An empty search text is ignored.
        connect(next, &QPushButton::clicked, this, [this, text, matchCase, wholeWord] {
            if (!text->text().isEmpty())
                FindNext(text->text(), matchCase->isChecked(), wholeWord->isChecked());
        });
        connect(buttons, &QDialogButtonBox::rejected, dlg, &QDialog::hide);
    }
    dlg->move(geometry().topLeft() + QPoint(25, 25));
    dlg->show();
    dlg->raise();
}

bool TComposeWin::FindNext(const QString &text, bool matchCase, bool wholeWord)
{
    const QTextCursor sel = Editor->textCursor();
    // A search starts behind the selection, so repeated calls walk through the matches: with 10 to
    // 14 selected, the next starts at 14. Without a selection it starts at the top of the text,
    // not at the cursor.
    const int start = sel.hasSelection() ? sel.selectionEnd() : 0;
    QTextDocument::FindFlags flags;
    if (matchCase)
        flags |= QTextDocument::FindCaseSensitively;
    if (wholeWord)
        flags |= QTextDocument::FindWholeWords;
    const QTextCursor found = Editor->document()->find(text, start, flags);
    // There is no wrap to the top. The last match stays selected, so asking again gives the same
    // box until the selection is cleared or moved.
    if (found.isNull()) {
        // The dialog closes before the box shows.
        if (auto *dlg = findChild<QDialog *>(QStringLiteral("FindDialog")))
            dlg->hide();
        ShowMessageDlg(this, "Search string '" + FromQString(text) + "' not found!", mtInformation, mbOK);
        return false;
    }
    Editor->setFocus();
    Editor->setTextCursor(found);
    Editor->ensureCursorVisible();
    return true;
}

void TComposeWin::Print1Click()
{
    if (ShowMessageDlg(this, "Print this message now?   ", mtConfirmation, mbOKCancel, mrOk) != mrOk)
        return;
    PrintMessage(this, Editor, Trim(Caption()), "Printing...");
}

// ---------------------------------------------------------------------------------------------
// The proxy box

void TComposeWin::ProxyBoxDropDown()
{
    // Bold is the mark for "none" in the closed box; it is taken off here while the list is open.
    QFont f = ProxyBox->font();
    f.setBold(false);
    ProxyBox->setFont(f);
}

void TComposeWin::ProxyBoxCloseUp()
{
    // Needed for a list closed without a new choice, where the mark removed on opening must come
    // back.
    if (ProxyBox->currentText() == QLatin1String("none")) {
        QFont f = ProxyBox->font();
        f.setBold(true);
        ProxyBox->setFont(f);
    }
}

void TComposeWin::ProxyBoxSelect()
{
    QFont f = ProxyBox->font();
    // Sets the weight both ways, since the choice may go from "none" to a proxy or back.
    f.setBold(ProxyBox->currentText() == QLatin1String("none"));
    ProxyBox->setFont(f);
    ProxyName = FromQString(ProxyBox->currentText());
    WriteIniText(SEC_SETTINGS, "smtpproxy", ProxyName);
    // Every other window re-reads its settings and refills its own box.
    if (QWidget *main = MainForm())
        SendWinMessage(main, WM_REFRESHFORMS, 0, 0, AnsiString(), this);
}

void TComposeWin::ToolsProxiesClick()
{
    if (!ShowProxyManager(this))
        return;
    // The list is refilled first. ProxyBoxSelect then takes the box's current text back into
    // ProxyName, stores it and tells the other windows, so the setting matches what the box shows.
    FillSMTPProxyBox(ProxyBox, ProxyName);
    ProxyBoxSelect();
    // With one entry or none there is nothing to choose, so the box and its label are hidden. The
    // toolbar is laid out after that because the visibility has just changed.
    ProxyBox->setVisible(ProxyBox->count() > 1);
    Label1->setVisible(ProxyBox->count() > 1);
    LayoutToolbar(m_expertMode);
}

// ---------------------------------------------------------------------------------------------
// Commands that open another unit's dialog

void TComposeWin::ToolsOptionsClick()
{
    if (ShowOptions(this, 0))
        LoadSettings(false);
}

void TComposeWin::ViewSMTPlogClick()
{
    ShowSMTPLog(this);
}

void TComposeWin::ToolsAddressbookClick()
{
    ShowAddressBook(this);
}

void TComposeWin::ToolsSelectrecipientsClick()
{
    StringList lines = EditorLines();
    // Works on a copy of the lines. Cancelling the selection skips the lost characters question,
    // and the modified mark is set only when the editor really took the new lines.
    if (SelectRecipients(this, lines) && editEditorLines(this, Editor, lines))
        SetEditorModified(true);
}

void TComposeWin::ToolsUpdateStatsClick()
{
    ShowStatsDlg(this);
}

void TComposeWin::ToolsUpdateAllpingerstxtClick()
{
    ShowAllPingersDlg(this);
}

void TComposeWin::ToolsRemailercapsClick()
{
    ShowCapsDlg(this);
}

void TComposeWin::ToolsSMTPhostsClick()
{
    ShowSMTPHostManager(this);
}

void TComposeWin::ToolsBarredremailersClick()
{
    ShowBarRemDlg(this);
}

void TComposeWin::ToolsEmailheadersClick()
{
    ShowKnownHeaders(this);
}

void TComposeWin::ToolsDecoderClick()
{
    ShowDecodeWin(this);
}

void TComposeWin::Topics1Click()
{
    ShowHelp(this, ">vnohelp");
}

void TComposeWin::About1Click()
{
    ShowAboutBox(this);
}

void TComposeWin::FileNewwindowClick()
{
    composewins::OpenComposeWindowWithMessage(MainForm(), nullptr, AnsiString());
}

void TComposeWin::FileUninstallprogramClick()
{
    // Only a flag is set here; the window isn't closed inside this command, unlike in
    // FileExitClick.
    if (ShowUninstallDlg(this))
        m_closeAfterCommand = true;
}

void TComposeWin::FileExitClick()
{
    // close() sends a close event, which can be refused, so the window may still be open
    // afterwards.
    close();
}
