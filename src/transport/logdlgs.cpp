/*
 * Reads the database log `smtp` into a modal window and shows it whole, reduced to its Mixmaster
 * chains, or empties it. ShowSMTPLog builds the dialog, LoadLog takes the log into `lines`, and
 * fill turns a list of lines into the viewer's text. `lines` stays the full copy while the window
 * is open: each click on the box filters it afresh, so going back to the whole log needs no second
 * read. The constructor restores the window's placement and keeps a size signature, which the
 * destructor hands back when it stores the placement.
 */
#include "transport/logdlgs.h"

#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "store/vndbs.h"
#include "transport/profiles.h"
#include "ui/dlgsupport.h"

#include <QAction>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QVBoxLayout>

// One pass over the log with a shared index. For example "Session: 1", "x", "Mixmaster reports", "
// a ", "", "y" gives "Session: 1", "a", "": the report line itself is dropped, and so are lines
// outside a block.
StringList SmtpLogChains(const StringList &log)
{
    StringList out;
    int i = 0;
    while (i < log.Count()) {
        const AnsiString &line = log[i];
        if (line.startsWith("Session:")) {
            out.Add(line);
            ++i;
            continue;
        }
        if (line.contains("Mixmaster reports")) {
            ++i;
            // Nothing but an empty line or the end of the log closes a block; a "Session:" line
            // met here is copied as part of it. The test comes after trimming, so a line of blanks
            // closes the block too, and the index has already moved on when the outer loop
            // resumes.
            while (i < log.Count()) {
                const AnsiString t = Trim(log[i]);
                out.Add(t);
                ++i;
                if (t.isEmpty())
                    break;
            }
            continue;
        }
        ++i;
    }
    return out;
}

TLogDlg::TLogDlg(QWidget *owner)
    : QDialog(owner)
{
    setObjectName(QStringLiteral("LogDlg"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Viewer = new QPlainTextEdit(Panel1);
    Viewer->setObjectName(QStringLiteral("Viewer"));
    Viewer->setReadOnly(true);
    Viewer->setUndoRedoEnabled(false);
    Viewer->setLineWrapMode(QPlainTextEdit::NoWrap);
    Viewer->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Viewer->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Without this policy the viewer would open Qt's own menu and never send the
    // customContextMenuRequested signal that is connected below.
    Viewer->setContextMenuPolicy(Qt::CustomContextMenu);
    Viewer->clear();
    auto *panelLayout = new QVBoxLayout(Panel1);
    panelLayout->setContentsMargins(3, 3, 3, 3);
    panelLayout->addWidget(Viewer);

    CloseBtn = new QPushButton(QStringLiteral("Done"), this);
    CloseBtn->setObjectName(QStringLiteral("CloseBtn"));
    CloseBtn->setDefault(true);
    ChainsBox = new QCheckBox(QStringLiteral("Chains only"), this);
    ChainsBox->setObjectName(QStringLiteral("ChainsBox"));

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    Copy1 = PopupMenu1->addAction(QStringLiteral("&Copy"));
    Copy1->setObjectName(QStringLiteral("Copy1"));
    Copy1->setShortcut(QKeySequence(QStringLiteral("Ctrl+C")));
    Selectall1 = PopupMenu1->addAction(QStringLiteral("Select &all"));
    Selectall1->setObjectName(QStringLiteral("Selectall1"));
    Selectall1->setShortcut(QKeySequence(QStringLiteral("Ctrl+A")));
    PopupMenu1->addSeparator()->setObjectName(QStringLiteral("N2"));
    Clear1 = PopupMenu1->addAction(QStringLiteral("Cl&ear"));
    Clear1->setObjectName(QStringLiteral("Clear1"));
    PopupMenu1->addSeparator()->setObjectName(QStringLiteral("N1"));
    Resizedialog1 = PopupMenu1->addAction(QStringLiteral("&Resize dialog"));
    Resizedialog1->setObjectName(QStringLiteral("Resizedialog1"));
    Locksize1 = PopupMenu1->addAction(QStringLiteral("&Lock size"));
    Locksize1->setObjectName(QStringLiteral("Locksize1"));

    connect(Copy1, &QAction::triggered, Viewer, &QPlainTextEdit::copy);
    connect(Selectall1, &QAction::triggered, Viewer, &QPlainTextEdit::selectAll);
    connect(Clear1, &QAction::triggered, this, [this] { Clear1Click(); });
    connect(Resizedialog1, &QAction::triggered, this, [this] { SetSizeableBorder(this, true); });
    connect(Locksize1, &QAction::triggered, this, [this] { SetSizeableBorder(this, false); });
    // The items are switched on or off first, because exec returns only when the menu has closed.
    // For a scroll area such as this viewer the signal's point is in viewport coordinates, so the
    // viewport does the mapping.
    connect(Viewer, &QWidget::customContextMenuRequested, this, [this](const QPoint &p) {
        PopupMenu1Popup();
        PopupMenu1->exec(Viewer->viewport()->mapToGlobal(p));
    });
    connect(CloseBtn, &QPushButton::clicked, this, [this] { done(1); });
    connect(ChainsBox, &QCheckBox::clicked, this, [this] { ChainsBoxClick(); });

    auto *bottom = new QHBoxLayout;
    bottom->addWidget(ChainsBox);
    bottom->addStretch();
    bottom->addWidget(CloseBtn);
    auto *main = new QVBoxLayout(this);
    main->setContentsMargins(4, 4, 4, 4);
    main->addWidget(Panel1, 1);
    main->addLayout(bottom);

    resize(546, 342);
    RestorePlacement(this, "logdlg");
    // Taken after the restore, so that it describes the size the window comes up with and not the
    // 546 by 342 set as the default.
    sizeSignature = SizeSignature(this);
    SetSizeableBorder(this, false);
    ApplyIniFont(this, "dialogfont");
    ApplyIniFont(Viewer, "editorfont");
    CenterOverForm(this, owner);
    Viewer->setFocus();
}

TLogDlg::~TLogDlg()
{
    StorePlacementIfResized(this, "logdlg", sizeSignature);
}

// Replaces the whole text. caretFromEnd counts characters back from the end, a line break being
// one; 0 leaves the caret at the very end.
void TLogDlg::fill(const StringList &shown, int caretFromEnd)
{
    QStringList text;
    for (const AnsiString &l : shown)
        text << ToQString(l);
    Viewer->setPlainText(text.join('\n'));
    QTextCursor c = Viewer->textCursor();
    c.movePosition(QTextCursor::End);
    if (caretFromEnd > 0)
        c.movePosition(QTextCursor::PreviousCharacter, QTextCursor::MoveAnchor, caretFromEnd);
    // textCursor gave a copy, so the moves above take effect only once it is set back.
    Viewer->setTextCursor(c);
    Viewer->ensureCursorVisible();
}

// With no database open, both `lines` and the viewer end up empty.
void TLogDlg::LoadLog()
{
    lines.Clear();
    if (VNDB)
        ReadLog(VNDB, "smtp", lines);
    fill(lines, 0);
}

void TLogDlg::ChainsBoxClick()
{
    Viewer->clear();
    Delay(200);
    // A chain block normally ends in an empty line. For the text "Session: 1\na\n" the end is
    // position 13, and 2 back is 11, which puts the caret on the "a" line instead of the blank one
    // below it.
    if (ChainsBox->isChecked())
        fill(SmtpLogChains(lines), 2);
    else
        fill(lines, 0);
    Viewer->setFocus();
}

void TLogDlg::Clear1Click()
{
    // Any answer but mrOk leaves the viewer, `lines` and the stored log as they were.
    if (ShowMessageDlg(this, "Clear the SMTP log now?   ", mtConfirmation, mbOKCancel, mrCancel) != mrOk)
        return;
    Viewer->clear();
    // Must come before WriteLog, since the emptied list is what gets written as the new log.
    lines.Clear();
    if (VNDB && !WriteLog(VNDB, "smtp", lines))
        ShowMessageDlg(this, "Problem! I couldn't clear the SMTP log. ", mtError, mbOK);
}

void TLogDlg::PopupMenu1Popup()
{
    // Select all and Clear go by the text on show, not by `lines`. The two size items exclude each
    // other: whichever matches the present border is off.
    const bool empty = Viewer->document()->isEmpty();
    Copy1->setEnabled(Viewer->textCursor().hasSelection());
    Selectall1->setEnabled(!empty);
    Clear1->setEnabled(!empty);
    Resizedialog1->setEnabled(!HasSizeableBorder(this));
    Locksize1->setEnabled(HasSizeableBorder(this));
}

void ShowSMTPLog(QWidget *owner)
{
    TLogDlg dlg(owner);
    dlg.setWindowTitle(QStringLiteral("SMTP Log"));
    dlg.LoadLog();
    ExecModal(dlg);
}
