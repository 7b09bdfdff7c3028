/*
 * Warns, in a modal dialog, that a message was addressed to one nym but encrypted to another.
 * ShowBlendWarning builds the dialog, writes the two identities into labels the constructor left
 * empty, and blocks until the user closes it. The constructor fixes the layout and loads the
 * explanation, and each showing returns that text to its top.
 */
#include "blenddlgs.h"

#include "platform/ui/windowlist.h"
#include "shell/utility.h"
#include "shell/settings.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QVBoxLayout>

AnsiString BlendExplanation()
{
    return "Your nym identities may be in danger. Let me explain a blending attack. You have more "
           "than 1 nym. Lets say, you have NymA and NymB. Someone believes both NymA and NymB "
           "belong to you. Their tactic for exposing this is:"
           "\n\n"
           "They address the message to NymA but they encrypt the message to NymB. If you "
           "unknowingly decrypt the message and reply as NymA, the attacker knows both nyms "
           "belong to you. If this is truely a blending attack, your only safe reply to the "
           "sender is, \"your message wouldn't decrypt.\""
           "\n\n"
           "NOTICE: This problem can also be caused by a misconfiguration of your nym's AAM "
           "Subject Line."
           "\n\n"
           "Take care.";
}

void ShowBlendWarning(QWidget *owner, const AnsiString &addressedTo, const AnsiString &encryptedTo)
{
    auto *dlg = new TBlendDlg(owner);
    dlg->Label3->setText(ToQString("Addressed To: \t" + addressedTo));
    dlg->Label4->setText(ToQString("Encrypted To: \t" + encryptedTo));
    // Runs a nested event loop until the dialog closes. The result is dropped because Ok and the
    // close button mean the same here: the warning was seen.
    dlg->exec();
    // Without this, a dialog with an owner would stay behind, hidden, as its child after each
    // warning.
    delete dlg;
}

TBlendDlg::TBlendDlg(QWidget *owner)
    : QDialog(owner)
{
    setObjectName("BlendDlg");
    setWindowTitle(" Blending Attack");
    setModal(true);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint
        | Qt::WindowCloseButtonHint);
    // Comes before the labels are made, because Label1 scales its own font from the one it picks
    // up here.
    ApplyFont(this, ReadIniFont("dialogfont"));

    Label1 = new QLabel("! WARNING !", this);
    Label1->setObjectName("Label1");
    Label1->setAlignment(Qt::AlignHCenter);
    QFont big = Label1->font();
    // Doubles the inherited size, so 9 points become 18. This needs a font sized in points: for
    // one sized in pixels pointSize() gives -1.
    big.setPointSize(big.pointSize() * 2);
    big.setBold(true);
    Label1->setFont(big);

    Label2 = new QLabel("Possible Blending Attack", this);
    Label2->setObjectName("Label2");
    Label2->setAlignment(Qt::AlignHCenter);
    // The identities hold a TAB after the caption: labels show it as plain text.
    Label3 = new QLabel(this);
    Label3->setObjectName("Label3");
    Label3->setAlignment(Qt::AlignHCenter);
    // The default format guesses at rich text, where a name in angle brackets could vanish as a
    // tag.
    Label3->setTextFormat(Qt::PlainText);
    Label4 = new QLabel(this);
    Label4->setObjectName("Label4");
    Label4->setAlignment(Qt::AlignHCenter);
    Label4->setTextFormat(Qt::PlainText);

    RichEdit1 = new QTextEdit(this);
    RichEdit1->setObjectName("RichEdit1");
    RichEdit1->setReadOnly(true);
    RichEdit1->setFrameStyle(QFrame::NoFrame);
    RichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    RichEdit1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // In the form's colour: the text reads as part of the dialog, not as an input.
    QPalette pal = RichEdit1->palette();
    pal.setColor(QPalette::Base, palette().color(QPalette::Window));
    RichEdit1->setPalette(pal);
    RichEdit1->setPlainText(ToQString(BlendExplanation()));
    RichEdit1->setMinimumSize(460, 170);

    OkBtn = new QPushButton("Ok", this);
    OkBtn->setObjectName("OkBtn");
    OkBtn->setDefault(true);
    connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(Label1);
    layout->addWidget(Label2);
    layout->addWidget(Label3);
    layout->addWidget(Label4);
    layout->addWidget(RichEdit1, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OkBtn);
    buttons->addStretch();
    layout->addLayout(buttons);

    adjustSize();
    // The order matters: adjustSize takes the size the layout asks for, this freezes it, and
    // centring then works from the final size.
    setFixedSize(size());
    CenterOverForm(this, owner);
}

void TBlendDlg::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // The explanation is read from its first line.
    QTextCursor start = RichEdit1->textCursor();
    start.movePosition(QTextCursor::Start);
    // textCursor() returned a copy, so the move to the start takes effect only once it is handed
    // back.
    RichEdit1->setTextCursor(start);
    RichEdit1->verticalScrollBar()->setValue(RichEdit1->verticalScrollBar()->minimum());
}
