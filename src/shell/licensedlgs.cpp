/*
 * Shows long read-only texts in one dialog class, used in two ways: modal for the licence,
 * modeless for a text file. The licence text is joined from the installed file and the system's
 * copy of the GPL, and a file that can't be read is replaced by an explanation in the window
 * itself. Both constructors pass their strings to build, which creates the widgets that
 * resizeEvent later relies on.
 */
#include "licensedlgs.h"

#include "global.h"
#include "platform/ui/windowlist.h"
#include "utility.h"

#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Bigger than any licence text we ship; a larger file is shown cut.
constexpr qint64 kMaxLicenseBytes = 4 << 20;

} // namespace

QString LicenseDialogText(const AnsiString &licenseFile, const QString &fullTextFile)
{
    QFile f(ToPath(licenseFile));
    if (!QFileInfo(f).isFile() || !f.open(QIODevice::ReadOnly))
        return ToQString("Sorry to say, the license file, "
            + FromPath(QFileInfo(ToPath(licenseFile)).fileName())
            + ", is missing from my home \r\ndirectory. Reinstalling the program should correct "
              "the problem.");
    QString text = ToQString(f.read(kMaxLicenseBytes));
    // Ends the last line if the file didn't, so the newline added next always leaves one blank
    // line before the GPL part: "x" and "x\n" both become "x\n\n".
    if (!text.endsWith(u'\n'))
        text += u'\n';
    text += u'\n';
    QFile full(fullTextFile);
    if (QFileInfo(full).isFile() && full.open(QIODevice::ReadOnly))
        text += QString::fromUtf8(full.read(kMaxLicenseBytes));
    else
        text += QStringLiteral("The full text of the GNU General Public License, version 3, is "
                               "not at %1 on this\nsystem. It is published at "
                               "https://www.gnu.org/licenses/gpl-3.0.html.\n")
                    .arg(fullTextFile);
    return text;
}

TLicenseDlg::TLicenseDlg(QWidget *owner)
    : QDialog(owner)
{
    setObjectName(QStringLiteral("LicenseDlg"));
    build(owner, QStringLiteral("Veltane Orb License"), ToQString(GetVersionText()),
        LicenseDialogText(GetLicenseFileName(), QString::fromLatin1(GPL_TEXT_FILE)));
}

TLicenseDlg::TLicenseDlg(QWidget *owner, const QString &heading, const QString &title,
    const QString &text)
    : QDialog(owner)
{
    setObjectName(QStringLiteral("TextFileDlg"));
    build(owner, heading, title, text);
}

void TLicenseDlg::build(QWidget *owner, const QString &heading, const QString &title,
    const QString &text)
{
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // The dialog is still hidden, so Qt holds the resize event back until it is shown. By then
    // RichEdit1 exists, which resizeEvent needs.
    resize(640, 480);

    Label1 = new QLabel(heading, this);
    Label1->setObjectName(QStringLiteral("Label1"));
    QFont big(QStringLiteral("Times New Roman"));
    big.setPointSize(16);
    Label1->setFont(big);

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setAutoFillBackground(true);
    Panel1->setBackgroundRole(QPalette::Base);

    RichEdit1 = new QPlainTextEdit(Panel1);
    RichEdit1->setObjectName(QStringLiteral("RichEdit1"));
    RichEdit1->setReadOnly(true);
    RichEdit1->setFrameStyle(QFrame::NoFrame);
    QFont mono(QStringLiteral("Courier New"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSize(9);
    RichEdit1->setFont(mono);
    RichEdit1->setLineWrapMode(QPlainTextEdit::NoWrap);
    RichEdit1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    RichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    RichEdit1->setBackgroundRole(QPalette::Base);
    SetEditMargins(RichEdit1);

    RichEdit1->setPlainText(text);
    // Inside the panel at left 4, top 1, following the panel's size.
    auto *inner = new QVBoxLayout(Panel1);
    inner->setContentsMargins(4, 1, 0, 1);
    inner->addWidget(RichEdit1);

    OkBtn = new QPushButton(QStringLiteral("Ok"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OkBtn);
    buttons->addStretch();
    auto *main = new QVBoxLayout(this);
    main->addWidget(Label1);
    // The stretch of 1 gives the panel all extra height; the heading and the button row keep
    // theirs.
    main->addWidget(Panel1, 1);
    main->addLayout(buttons);

    setWindowTitle(title);
    OkBtn->setDefault(true);
    OkBtn->setFocus();
    CenterOverForm(this, owner);
}

void TLicenseDlg::resizeEvent(QResizeEvent *e)
{
    QDialog::resizeEvent(e);
    // Repeats the call made in build, as the margins have to be applied to the editor again after
    // a change of size.
    SetEditMargins(RichEdit1);
}

void ShowLicenseDlg(QWidget *owner)
{
    TLicenseDlg dlg(owner);
    dlg.exec();
}

// Returns as soon as the window is up, without waiting for it to close. On false no window was
// opened, and reason, which may be null, holds the error text; on true it is left untouched.
bool ShowTextFile(QWidget *owner, const AnsiString &path, AnsiString *reason)
{
    QFile f(ToPath(path));
    if (!QFileInfo(f).isFile() || !f.open(QIODevice::ReadOnly)) {
        if (reason)
            *reason = FromQString(f.errorString());
        return false;
    }
    QString text = ToQString(AnsiString(f.read(kMaxLicenseBytes)));
    // Tests for leftover data, not for the length read: a file of exactly 4194304 bytes gets no
    // notice, one byte more does.
    if (!f.atEnd())
        text += QStringLiteral("\n[... the file goes on: only its first 4 MB are shown here]\n");
    // On the heap because the window outlives this call; WA_DeleteOnClose then frees it when the
    // user closes it.
    auto *dlg = new TLicenseDlg(owner, QFileInfo(f).fileName(), ToQString(path), text);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setModal(false);
    dlg->show();
    dlg->raise();
    dlg->activateWindow();
    return true;
}
