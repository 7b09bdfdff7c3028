/*
 * A modal window that takes the path of a saved message file, passes the file's lines to
 * DecodeMessage and reports which attachments were written to the file's own directory. The text
 * of the path field drives the window: each change runs FileNameChange, which decides whether
 * decoding and opening the directory are possible. Decode1Click checks the path again, since the
 * file can change in between, and refills the two result lists that the report and the accessors
 * read.
 */
#include "decodedlgs.h"

#include "mimedecs.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "shell/utility.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QTextEdit>

namespace {
const char kExplanation[]
    = "     VN places PGPed attachments inline in the message body. If your email program doesn't "
      "recognize these inline attachments you can use this feature to decode them. To do so, save "
      "the "
      "message to disk. Include at least one of the message headers. Attachments will be saved in "
      "the "
      "same directory as the file you've saved. \n\n     This software can also decode multipart "
      "MIME "
      "messages. In that case, all MIME related message headers must be included.";

// A long name with no place to break it would run off the box's right edge: a zero-width
// space after every few characters lets the box wrap it, and shows nothing.
QString breakableRuns(const QString &text)
{
    constexpr int kRun = 24;
    QString out;
    // Counts the characters since the last space or inserted break. A name of 50 characters
    // without spaces gets breaks before its 25th and 49th.
    int run = 0;
    for (const QChar c : text) {
        if (c.isSpace()) {
            run = 0;
        } else if (++run > kRun) {
            out += QChar(0x200B);
            // The current character is the first of the new run, hence 1 and not 0.
            run = 1;
        }
        out += c;
    }
    return out;
}

QString directoryOf(const QString &file)
{
    // An empty name stays empty so that FileNameChange can keep OpenBtn off. The file need not
    // exist: "/home/a/msg.txt" gives "/home/a", and a relative name is resolved against the
    // current directory.
    return file.isEmpty() ? QString() : QFileInfo(file).absolutePath();
}
} // namespace

TDecodeWin::TDecodeWin(QWidget *owner)
    : QDialog(owner)
{
    setObjectName("DecodeWin");
    setWindowTitle("Veltane MIME Decoder");
    setModal(true);

    RichEdit1 = new QTextEdit(this);
    RichEdit1->setObjectName("RichEdit1");
    RichEdit1->setPlainText(ToQString(kExplanation));
    RichEdit1->setReadOnly(true);
    RichEdit1->setEnabled(false);
    RichEdit1->setFrameStyle(QFrame::NoFrame);
    // A disabled view shows its text greyed, hard to read; the explanation is meant to be read.
    QPalette p = RichEdit1->palette();
    p.setColor(QPalette::Disabled, QPalette::Text, p.color(QPalette::Active, QPalette::WindowText));
    // With the base in the window's colour and no frame, the text looks like part of the dialog
    // and not like an input field.
    p.setColor(QPalette::Disabled, QPalette::Base, p.color(QPalette::Active, QPalette::Window));
    RichEdit1->setPalette(p);

    Label1 = new QLabel("&Filename of the message containing attachments", this);
    Label1->setObjectName("Label1");
    FileName = new QLineEdit(this);
    FileName->setObjectName("FileName");
    // Makes the label's shortcut key move the focus to the path field.
    Label1->setBuddy(FileName);

    BrowseBtn = new QPushButton("&Browse", this);
    BrowseBtn->setObjectName("BrowseBtn");
    DecodeBtn = new QPushButton("&Decode", this);
    DecodeBtn->setObjectName("DecodeBtn");
    DecodeBtn->setToolTip("Decode attachments");
    // The path field starts empty and sends no change signal for that, so this button and OpenBtn
    // must be switched off by hand.
    DecodeBtn->setEnabled(false);
    OpenBtn = new QPushButton("Open", this);
    OpenBtn->setObjectName("OpenBtn");
    OpenBtn->setToolTip("Open attachment directory");
    OpenBtn->setEnabled(false);
    Done = new QPushButton("Done", this);
    Done->setObjectName("Done");

    auto *grid = new QGridLayout(this);
    grid->addWidget(RichEdit1, 0, 0, 1, 2);
    grid->addWidget(Label1, 1, 0, 1, 2);
    grid->addWidget(FileName, 2, 0);
    grid->addWidget(BrowseBtn, 2, 1);
    // Created without a parent; addLayout below hands it to the grid, which then owns it.
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(DecodeBtn);
    buttons->addWidget(OpenBtn);
    buttons->addWidget(Done);
    grid->addLayout(buttons, 3, 0, 1, 2);
    // Ties the window to the layout's size hint, so the user can't resize it; the minimum size set
    // next is what gives the explanation its room.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    RichEdit1->setMinimumSize(420, 150);

    connect(BrowseBtn, &QPushButton::clicked, this, &TDecodeWin::Browse1Click);
    connect(DecodeBtn, &QPushButton::clicked, this, &TDecodeWin::Decode1Click);
    connect(OpenBtn, &QPushButton::clicked, this, &TDecodeWin::Opendirectory1Click);
    connect(Done, &QPushButton::clicked, this, &QDialog::accept);
    connect(FileName, &QLineEdit::textChanged, this, &TDecodeWin::FileNameChange);

    // The file dialog starts where the user last chose a file, or in the user's home.
}

void TDecodeWin::Browse1Click()
{
    // "All files": on this system "*.*" would hide every name without a dot.
    const AnsiString chosen = ChooseExistingFile(this, AnsiString());
    if (chosen.isEmpty())
        return;
    const QString file = ToPath(chosen);
    // A text that differs from the old one runs FileNameChange before the next line, and that is
    // what updates OpenBtn.
    FileName->setText(file);
    DecodeBtn->setEnabled(true);
}

void TDecodeWin::FileNameChange()
{
    const QString file = FileName->text();
    // Decoding needs an existing file, opening just an existing directory: a mistyped name in a
    // real directory turns DecodeBtn off and leaves OpenBtn on.
    DecodeBtn->setEnabled(!file.isEmpty() && QFileInfo(file).isFile());
    const QString dir = directoryOf(file);
    OpenBtn->setEnabled(!dir.isEmpty() && QFileInfo(dir).isDir());
}

void TDecodeWin::Opendirectory1Click()
{
    OpenInExplorer(FromPath(directoryOf(FileName->text())));
}

// Done is left out, so this never blocks the way to close the window. Switching on doesn't repeat
// the tests of FileNameChange; Decode1Click does it only after the file could be read.
void TDecodeWin::setControlsEnabled(bool on)
{
    Label1->setEnabled(on);
    FileName->setEnabled(on);
    DecodeBtn->setEnabled(on);
    BrowseBtn->setEnabled(on);
    OpenBtn->setEnabled(on);
}

void TDecodeWin::Decode1Click()
{
    if (ShowMessageDlg(this, "Decode the messages attachments now? ", mtConfirmation, mbOKCancel, mrOk)
        != mrOk)
        return;
    const QString file = FileName->text();
    // The button's state dates from the last change of the text, and the file may have gone since
    // then.
    if (file.isEmpty() || !QFileInfo(file).isFile()) {
        ShowMessageDlg(this, "The specified file doesn't exist! ", mtError, mbOK);
        return;
    }
    // A file that can't be read whole (a device, a file the system makes up as it is read, one
    // larger than a message can be) is said as such: it is not a message without attachments.
    StringList lines;
    AnsiString why;
    // Cleared before loading, so that after a failed read LastSaved and LastNotSaved don't show
    // the results of an earlier decode.
    m_saved.Clear();
    m_notSaved.Clear();
    if (!lines.LoadFromFile(FromPath(file), &why)) {
        ShowMessageDlg(this, MessageFileUnreadableText(FromPath(file), why), mtError, mbOK);
        return;
    }
    DecodeMessage(this, &lines, FromPath(directoryOf(file)), &m_saved, &m_notSaved);

    setControlsEnabled(false);
    Delay(500);
    // The breaks go into the displayed copy alone; the names in m_saved stay as they are.
    ShowUnicodeMessageDlg(
        this, breakableRuns(ToQString(DecodeReportText(m_saved, m_notSaved))), mtInformation, mbOK);
    setControlsEnabled(true);
}

AnsiString MessageFileUnreadableText(const AnsiString &path, const AnsiString &why)
{
    return "The message file \"" + path + "\" can't be read: " + why + ". ";
}

AnsiString DecodeReportText(const StringList &saved, const StringList &notSaved)
{
    if (saved.IsEmpty() && notSaved.IsEmpty())
        return "Sorry, no attachments were found! ";
    AnsiString text;
    if (!saved.IsEmpty()) {
        text += "These files were found and decoded: \n\n";
        for (const AnsiString &name : saved)
            text += name + "\n";
    }
    if (!notSaved.IsEmpty()) {
        // The empty line separates the two sections, so it is added only when saved files were
        // listed first.
        if (!text.isEmpty())
            text += "\n";
        text += "These attachments were found but couldn't be saved: \n\n";
        for (const AnsiString &line : notSaved)
            text += line + "\n";
    }
    return text;
}

void ShowDecodeWin(QWidget *owner)
{
    // The window lives on the stack and its result lists go with it; a caller that needs LastSaved
    // must create its own TDecodeWin.
    TDecodeWin win(owner);
    win.exec();
}
