/*
 * Works out which directories and stray files make up the installation, words that as a message,
 * and shows it in a dialog that opens the directories on Ok; nothing is deleted here.
 * CurrentUninstallPlan gathers the real paths and hands them to MakeUninstallPlan, which only
 * compares strings and picks a text and a folder list. The dialog keeps the resulting plan in
 * m_plan from construction on: build() displays its caption and text, and done() later walks its
 * folders.
 */
#include "uninstdlgs.h"

#include "global.h"
#include "platform/ui/delay.h"
#include "platform/ui/windowlist.h"
#include "utility.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

// These texts end without naming a directory, although they say "shown below": MakeUninstallPlan
// appends the headings and paths. The number of directories a text mentions must therefore match
// the branch that uses it.
const char *const T1
    = "I see all of your VNO program and data files are kept in the single directory shown below. "
      "Click "
      "Ok and I'll open the directory in a file manager window. You can delete the entire "
      "directory. If "
      "you wish to save your VNO data file, that would be vn.db. Copy it to a safe location before "
      "deleting.";
const char *const T2 = "I see your VNO program files and data files are kept in the 2 separate "
                       "directories shown below. "
                       "Click Ok and I'll open those directories in file manager windows. You can "
                       "delete the entire "
                       "directories. If you wish to save your VNO data file, that would be vn.db "
                       "in the data directory. "
                       "Copy it to a safe location before deleting.";
const char *const T3
    = "I see all of your VNO/VNR program and data files are kept in the single directory shown "
      "below. "
      "Click Ok and I'll open the directory in a file manager window. You can delete the entire "
      "directory. If you wish to save your data files, those would be vn.db and vnr.db. Copy those "
      "to a "
      "safe location before deleting.";
const char *const T4
    = "I see your VNO and VNR program files and data files are kept in the 3 separate directories "
      "shown "
      "below. Click Ok and I'll open those directories in file manager windows. You can delete "
      "the "
      "entire directories. If you wish to save your data files, those would be vn.db in the VNO "
      "data "
      "directory and vnr.db and in the VNR data directory. Copy those to a safe location before "
      "deleting.";
const char *const T5 = "I see your VNO and VNR program files and data files are kept in the 2 "
                       "separate directories shown "
                       "below. Click Ok and I'll open those directories in file manager windows. "
                       "You can delete the "
                       "entire directories. If you wish to save your data files, those would be "
                       "vn.db for VNO and vnr.db "
                       "for VNR. Copy those to a safe location before deleting.";

} // namespace

// The paths are compared as plain text, so h, d and r must be spelled alike, down to a trailing
// slash, for equal directories to be recognised.
UninstallPlan MakeUninstallPlan(
    const AnsiString &h, const AnsiString &d, const AnsiString &r, bool readerInstalled)
{
    UninstallPlan p;
    if (readerInstalled) {
        p.caption = "Uninstall VNOrb & VNRix";
        if (d == h) {
            // The constant is wrapped in AnsiString first because two plain C strings cannot be
            // joined with +.
            p.text = AnsiString(T3) + "\n\nVNO/VNR Home and Data Directory\n" + h;
            p.waitFirst = true;
            p.folders = { { h, "VNO/VNR Home Directory" } };
        } else if (d == r) {
            // For example, h = /a/ with d and r both /b/ lands here: the text names /a/ before
            // /b/, but the folders open as /b/, then /a/.
            p.text = AnsiString(T5) + "\n\nVNO/VNR Home Directory\n" + h
                + "\n\nVNO/VNR Data Directory\n" + d;
            p.folders = { { d, "VNO/VNR Data Directory" }, { h, "VNO/VNR Home Directory" } };
        } else {
            p.text = AnsiString(T4) + "\n\nVNO/VNR Home Directory\n" + h
                + "\n\nVNO Data Directory\n" + d + "\n\nVNR Data Directory\n" + r;
            p.folders = { { r, "VNR Data Directory" }, { d, "VNO Data Directory" },
                { h, "VNO/VNR Home Directory" } };
        }
    } else {
        // Without the reader, r plays no part and the choice rests on d and h alone.
        p.caption = "Uninstall VNOrb";
        p.waitFirst = true;
        if (d != h) {
            p.text
                = AnsiString(T2) + "\n\nVNO Home Directory\n" + h + "\n\nVNO Data Directory\n" + d;
            p.folders = { { h, "VNO Home Directory" }, { d, "VNO Data Directory" } };
        } else {
            p.text = AnsiString(T1) + "\n\nVNO Home and Data Directory\n" + h;
            p.folders = { { d, "VNO Home and Data Directory" } };
        }
    }
    return p;
}

// The result starts with a blank line so that it can be appended directly to a finished plan text.
// If one of two files exists, only that one is listed, on a line of its own; if neither does, the
// result is empty and the heading is left out too.
AnsiString FilesOutsideText(const QStringList &files)
{
    AnsiString text;
    for (const QString &file : files)
        if (QFileInfo::exists(file))
            text += "\n" + FromPath(file);
    if (text.isEmpty())
        return text;
    return "\n\nI also wrote these files outside my directories; delete them too:" + text;
}

UninstallPlan CurrentUninstallPlan()
{
    const AnsiString home = AppDir();
    // The name is appended without a separator, so home has to end in a slash. The test looks
    // beside the program even when the resources lie elsewhere, and a directory called vnr does
    // not count.
    const bool readerInstalled = QFileInfo(ToPath(home + "vnr")).isFile();
    const AnsiString resources = ResourceDir();
    UninstallPlan p;
    // Equal paths mean that the program sits in a directory of its own, which may be deleted
    // whole.
    if (resources == home) {
        p = MakeUninstallPlan(home, GetDataDir(), GetVNRDataDir(), readerInstalled);
    } else {
        // Installed into a prefix: the program's directory (bin/) holds other programs too and
        // must not be deleted; the directory of our own is the one holding the resources.
        p = MakeUninstallPlan(resources, GetDataDir(), GetVNRDataDir(), readerInstalled);
        p.text += "\n\nThe program itself was installed as " + home + PROGRAM_NAME
            + " (with a desktop entry and icons under share/): delete those files alone, never "
              "the directories that hold them.";
    }
    // Added after both branches, so the stray files close the message whichever way the program
    // was installed.
    p.text += FilesOutsideText(FilesOutsideDataDir());
    return p;
}

TUninstDlg::TUninstDlg(QWidget *owner)
    : QDialog(owner)
    , m_plan(CurrentUninstallPlan())
{
    build();
}

// Takes a ready plan instead of examining the installation. Both constructors fill m_plan before
// calling build(), which reads it.
TUninstDlg::TUninstDlg(const UninstallPlan &plan, QWidget *owner)
    : QDialog(owner)
    , m_plan(plan)
{
    build();
}

void TUninstDlg::build()
{
    setObjectName(QStringLiteral("UninstDlg"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    resize(520, 360);

    Display = new QTextEdit(this);
    Display->setObjectName(QStringLiteral("Display"));
    Display->setAcceptRichText(false);
    // Set as plain text so that characters such as < or & in a path appear literally and are not
    // taken for markup.
    Display->setPlainText(ToQString(m_plan.text));
    Display->setFrameStyle(QFrame::NoFrame);
    Display->setEnabled(false);
    // Disabled, yet readable, on the dialog's own colour.
    QPalette p = Display->palette();
    // Only the Disabled colour group is changed, since that is the one a disabled control paints
    // with; its colours are copied from the active window's.
    p.setColor(QPalette::Disabled, QPalette::Text, p.color(QPalette::Active, QPalette::WindowText));
    p.setColor(QPalette::Disabled, QPalette::Base, p.color(QPalette::Active, QPalette::Window));
    Display->setPalette(p);

    OkBtn = new QPushButton(QStringLiteral("Ok"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    // Escape and the title bar's close button also end in reject(), so they count as Cancel.
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OkBtn);
    buttons->addWidget(CancelBtn);
    buttons->addStretch();
    auto *main = new QVBoxLayout(this);
    main->addWidget(Display, 1);
    main->addLayout(buttons);

    setWindowTitle(ToQString(m_plan.caption));
    // Comes after resize(), because centring depends on the dialog's final size.
    CenterOverForm(this, parentWidget());
}

// Accept and reject both pass through here, so overriding this one method covers each way of
// closing. A rejected dialog skips straight to the base class and opens nothing.
void TUninstDlg::done(int result)
{
    if (result != QDialog::Rejected) {
        if (m_plan.waitFirst)
            Delay(300);
        hide();
        Delay(100);
        // Nothing here shows the owner again, so the caller is expected to close it once
        // ShowUninstallDlg returns true.
        if (QWidget *owner = parentWidget())
            owner->hide();
        Delay(500);
        // The pause falls between folders, not before the first. Three folders without waitFirst
        // take 100 + 500 + 2 × 500 = 1600 ms of waiting; one folder with it takes 300 + 100 + 500
        // = 900 ms.
        for (int i = 0; i < m_plan.folders.size(); ++i) {
            if (i > 0)
                Delay(500);
            // Where the file manager puts its window is its own affair.
            OpenInExplorerEx(m_plan.folders[i].dir, m_plan.folders[i].title, 0, 0);
        }
    }
    // Sets the result last, so ShowUninstallDlg gets its answer only after the folders have been
    // handed to the file manager.
    QDialog::done(result);
}

bool ShowUninstallDlg(QWidget *owner)
{
    TUninstDlg dlg(owner);
    return dlg.exec() == QDialog::Accepted;
}
