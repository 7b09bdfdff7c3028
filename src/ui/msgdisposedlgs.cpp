/*
 * Asks what to do with a modified message and returns the choice as one of the disp numbers.
 * AskDisposition runs the dialog modally on the stack; a button's handler writes its number into
 * m_answer and then ends the dialog, after which Answer is read. The result code given to done is
 * not looked at here: m_answer alone carries the choice.
 */
#include "ui/msgdisposedlgs.h"

#include "platform/ui/windowlist.h"
#include "ui/dlgsupport.h"
#include "shell/settings.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

TMsgDisposeDlg::TMsgDisposeDlg(QWidget *owner)
    : QDialog(owner)
{
    setObjectName(QStringLiteral("MsgDisposeDlg"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Message Disposition"));
    const bool expert = ExpertMode();

    Label1 = new QLabel(
        QStringLiteral("Your current message is modified. How would you like to handle it?"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setWordWrap(true);
    SendBtn = new QPushButton(QStringLiteral("Queue"), this);
    SendBtn->setObjectName(QStringLiteral("SendBtn"));
    SendBtn->setDefault(true);
    SaveBtn = new QPushButton(QStringLiteral("Save"), this);
    SaveBtn->setObjectName(QStringLiteral("SaveBtn"));
    DiscardBtn = new QPushButton(QStringLiteral("Discard"), this);
    DiscardBtn->setObjectName(QStringLiteral("DiscardBtn"));
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    // The answer is set before done, which ends the exec loop the caller waits in: a click on
    // Queue leaves 5 to be read there.
    connect(SendBtn, &QPushButton::clicked, this, [this] { m_answer = dispQueue; done(1); });
    connect(SaveBtn, &QPushButton::clicked, this, [this] { m_answer = dispSave; done(1); });
    connect(DiscardBtn, &QPushButton::clicked, this, [this] { m_answer = dispDiscard; done(1); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { m_answer = dispCancel; done(2); });

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    // Outside Expert mode there is no Save: Queue takes its place.
    if (expert) {
        buttons->addWidget(SaveBtn);
        buttons->addWidget(SendBtn);
    } else {
        // Still created, so the pointer stays valid in both modes; hidden, because a child left
        // out of the layout would otherwise show at the corner of the dialog.
        SaveBtn->hide();
        buttons->addWidget(SendBtn);
    }
    buttons->addWidget(DiscardBtn);
    buttons->addWidget(CancelBtn);
    auto *main = new QVBoxLayout(this);
    main->addWidget(Label1);
    main->addLayout(buttons);

    ApplyIniFont(this, "dialogfont");
    // Measured after the font is applied, as the hint depends on it. Width and height are raised
    // separately: a hint of 420 by 90 gives 420 by 110.
    setFixedSize(sizeHint().expandedTo(QSize(380, 110)));
    SendBtn->setFocus();
    CenterOverForm(this, owner);
}

int AskDisposition(QWidget *owner)
{
    TMsgDisposeDlg dlg(owner);
    dlg.exec();
    // The close box and Escape set no answer: they cancel.
    return dlg.Answer() != 0 ? dlg.Answer() : dispCancel;
}
