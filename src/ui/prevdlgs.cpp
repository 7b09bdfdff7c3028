/*
 * Shows a list of lines read-only in a modal window and reduces every way of closing it to 1 or 2.
 * ShowPreview builds the dialog, fills Display and waits in exec(); the buttons, Escape and the
 * close box all end in done(), which may refuse to close. The size signature taken in the
 * constructor is handed to the placement code in the destructor.
 */
#include "ui/prevdlgs.h"

#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "ui/dlgsupport.h"

#include <QAction>
#include <QHBoxLayout>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QVBoxLayout>

namespace {

// The display with its text margins settable from the form.
class TDisplayEdit : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;
    // setViewportMargins is protected in QAbstractScrollArea, so a subclass has to pass it on.
    void setMargins(int left, int top, int right, int bottom)
    {
        setViewportMargins(left, top, right, bottom);
    }
};

} // namespace

TPrevDlg::TPrevDlg(QWidget *owner)
    : QDialog(owner)
{
    setObjectName(QStringLiteral("PrevDlg"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

    Display = new TDisplayEdit(this);
    Display->setObjectName(QStringLiteral("Display"));
    Display->setReadOnly(true);
    Display->setLineWrapMode(QPlainTextEdit::NoWrap);
    Display->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Display->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Display->setContextMenuPolicy(Qt::CustomContextMenu);
    // Keeps the caller's text as it is: no undo history, no rich text.
    Display->setUndoRedoEnabled(false);
    Display->clear();
    OkBtn = new QPushButton(QStringLiteral("Ok"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));

    const TTextViewMenu menu = MakeTextViewMenu(this, Display, [this] { PopupMenuPopup(); });
    PopupMenu = menu.menu;
    Copy1 = menu.copy;
    Selectall1 = menu.selectAll;
    Resizedialog1 = menu.resizeDialog;
    Locksize1 = menu.lockSize;
    connect(OkBtn, &QPushButton::clicked, this, [this] { done(1); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { done(2); });

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OkBtn);
    buttons->addWidget(CancelBtn);
    auto *main = new QVBoxLayout(this);
    main->addWidget(Display, 1);
    main->addLayout(buttons);

    resize(546, 342);
    RestorePlacement(this, "prevdlg");
    // Taken after RestorePlacement, so the restored size is the one later compared against; taken
    // earlier, the restore itself would look like a resize.
    m_signature = SizeSignature(this);
    SetSizeableBorder(this, false);
    ApplyIniFont(this, "dialogfont");
    ApplyIniFont(Display, "editorfont");
    CenterOverForm(this, owner);
    OkBtn->setFocus();
}

TPrevDlg::~TPrevDlg()
{
    StorePlacementIfResized(this, "prevdlg", m_signature);
}

// The cast relies on the constructor creating Display as a TDisplayEdit; another widget class
// there would make it invalid.
void TPrevDlg::resizeEvent(QResizeEvent *e)
{
    QDialog::resizeEvent(e);
    // A margin of 5 pixels on the left of the text.
    static_cast<TDisplayEdit *>(Display)->setMargins(5, 0, 4, 1);
}

// The last two entries test the same border state in opposite senses, so just one of them is
// enabled.
void TPrevDlg::PopupMenuPopup()
{
    Copy1->setEnabled(Display->textCursor().hasSelection());
    Selectall1->setEnabled(!Display->document()->isEmpty());
    Resizedialog1->setEnabled(!HasSizeableBorder(this));
    Locksize1->setEnabled(HasSizeableBorder(this));
}

// Returning without calling QDialog::done keeps the window open, which is what any answer but
// mrYes does. Escape and the close box arrive as 0, get the question, and leave as 2.
void TPrevDlg::done(int result)
{
    // The program's end (a logout) cancels the send without a question.
    if (result != 1 && !ApplicationTerminated()
        && ShowMessageDlg(this, "Close and cancel the current send process?   ", mtConfirmation,
               mbYesNo, mrNo)
            != mrYes)
        return;
    QDialog::done(result == 1 ? 1 : 2);
}

int ShowPreview(QWidget *owner, const AnsiString &title, const StringList &lines)
{
    TPrevDlg dlg(owner);
    QStringList text;
    text.reserve(lines.Count());
    for (const AnsiString &line : lines)
        text.append(ToQString(line));
    // An empty list leaves the display cleared. Newlines go only between lines, so "a" followed by
    // an empty line becomes "a\n" and still shows as two lines.
    if (!text.isEmpty())
        dlg.Display->setPlainText(text.join(QLatin1Char('\n')));
    dlg.setWindowTitle(ToQString(" Preview -- " + title));
    QTextCursor cursor = dlg.Display->textCursor();
    cursor.movePosition(QTextCursor::Start);
    dlg.Display->setTextCursor(cursor);
    dlg.Display->ensureCursorVisible();
    return dlg.exec() == 1 ? 1 : 2;
}
