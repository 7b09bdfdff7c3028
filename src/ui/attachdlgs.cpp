/*
 * Lets the user pick one existing file to attach and hands its path back as message text.
 * ShowAttachDialog runs the dialog modally; Browse leads through BrowseBtnClick to FileChosen,
 * which checks the pick, stores it in m_fileName and ends the dialog with 1. That result alone
 * marks a valid choice, so m_fileName must be set before done(1). The folder of the last pick is
 * kept in the settings and read back at the next Browse.
 */
#include "ui/attachdlgs.h"

#include "message/mimeencs.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "shell/global.h"
#include "shell/help.h"
#include "shell/utility.h"
#include "ui/dlgsupport.h"
#include "shell/settings.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

const char *const ATTACH_HELP_TEXT =
    "   If you aren't familiar with the way the mixmaster network handles attachments, please "
    "take a look at the help below. It won't take long and it will prevent confusion and "
    "possible loss of mail later.\r\n\r\nClick [Browse] to select your file...";

TAttachDlg::TAttachDlg(QWidget *owner)
    : QDialog(owner)
{
    setObjectName(QStringLiteral("AttachDlg"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Attachments"));
    RichEdit1 = new QTextEdit(this);
    RichEdit1->setObjectName(QStringLiteral("RichEdit1"));
    RichEdit1->setReadOnly(true);
    RichEdit1->setFrameStyle(0);
    RichEdit1->viewport()->setAutoFillBackground(false);
    RichEdit1->setPlainText(ToQString(ATTACH_HELP_TEXT));
    BrowseBtn = new QPushButton(QStringLiteral("Browse"), this);
    BrowseBtn->setObjectName(QStringLiteral("BrowseBtn"));
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    HelpBtn = new QPushButton(QStringLiteral("Help"), this);
    HelpBtn->setObjectName(QStringLiteral("HelpBtn"));
    // Enter does what the text asks for: it picks the file. Help is a click away.
    BrowseBtn->setDefault(true);
    connect(BrowseBtn, &QPushButton::clicked, this, [this] { BrowseBtnClick(); });
    // Ends with 2, which ShowAttachDialog treats like the 0 that Escape or the close box gives: no
    // file.
    connect(CancelBtn, &QPushButton::clicked, this, [this] { done(2); });
    connect(HelpBtn, &QPushButton::clicked, this,
        [this] { ShowHelp(this, "::/html/attach.htm>vncshelp"); });

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(BrowseBtn);
    buttons->addWidget(CancelBtn);
    buttons->addWidget(HelpBtn);
    auto *main = new QVBoxLayout(this);
    // The stretch of 1 gives spare height to the text, so the button row keeps its own.
    main->addWidget(RichEdit1, 1);
    main->addLayout(buttons);
    ApplyIniFont(this, "dialogfont");
    resize(420, 220);
    CenterOverForm(this, owner);
    BrowseBtn->setFocus();
}

void TAttachDlg::BrowseBtnClick()
{
    const AnsiString chosen = ChooseExistingFile(this,
        ReadIniText(SEC_SETTINGS, "lastattachpath", ""), {}, {}, "OpenDialog");
    if (chosen.isEmpty())
        return;   // the attachment dialog stays open
    FileChosen(chosen);
}

void TAttachDlg::FileChosen(const AnsiString &path)
{
    const QFileInfo info(ToPath(path));
    // A folder or a path that no longer exists is dropped without a message, and the dialog stays
    // open for another try.
    if (!info.isFile())
        return;
    // The message names the file in its own text (cp1252); a name that cp1252 cannot hold stands
    // there as the file system's bytes of it, which find the file and are declared as UTF-8
    // when it is sent, so that it arrives under its own name.
    const QString file = info.absoluteFilePath();
    AnsiString text;
    const bool fits = PathAsText(file, &text);
    // A text that could stand for two files is refused before anything is stored, so m_fileName
    // and the remembered folder keep their values and the dialog stays open.
    if (!ResolveTextPath(text).other.isEmpty()) {
        ShowUnicodeMessageDlg(this, AttachmentNamesTwoFiles(text), mtError, mbOK);
        return;
    }
    // This box only informs: after it the file is accepted just like one whose name fits.
    if (!fits)
        ShowUnicodeMessageDlg(this,
            QStringLiteral("The name of the file\n\n   ") + file
                + QStringLiteral("\n\nholds characters that the program's character set "
                                 "(Windows-1252) can't hold. \nIn your message it stands as\n\n   ")
                + ToQString(text)
                + QStringLiteral("\n\nbut it goes out under its own name, as you see it above."),
            mtInformation, mbOK);
    m_fileName = text;
    // Only the folder is stored: for /home/u/a.txt, absolutePath() gives /home/u.
    WriteIniText(SEC_SETTINGS, "lastattachpath", AddBackslash(FromPath(info.absolutePath())));
    done(1);
}

AnsiString ShowAttachDialog(QWidget *owner)
{
    TAttachDlg dlg(owner);
    if (dlg.exec() == 1)
        return dlg.FileName();
    // An empty string means no file was chosen, so callers need no separate flag.
    return AnsiString();
}
