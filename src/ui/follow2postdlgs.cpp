#include "ui/follow2postdlgs.h"

#include "platform/ui/windowlist.h"
#include "ui/dlgsupport.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

TFollow2PostDlg::TFollow2PostDlg(QWidget *owner)
    : QDialog(owner)
{
    setObjectName(QStringLiteral("Follow2PostDlg"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral(" Special Header"));

    Heading = new QLabel(QStringLiteral("Followup-To: poster"), this);
    Heading->setObjectName(QStringLiteral("Heading"));
    QFont bold = Heading->font();
    bold.setBold(true);
    Explanation = new QLabel(
        QStringLiteral("This article contains a 'Followup-To: poster' header. The use of 'poster' "
                       "indicates the author wants followups sent directly to her/him--not to "
                       "the newsgroup."),
        this);
    Explanation->setObjectName(QStringLiteral("Explanation"));
    Explanation->setWordWrap(true);
    ReplyBox = new QCheckBox(QStringLiteral("&Reply directly to author"), this);
    ReplyBox->setObjectName(QStringLiteral("ReplyBox"));
    ReplyBox->setChecked(true);
    FollowBox = new QCheckBox(QStringLiteral("Followup to &newsgroup"), this);
    FollowBox->setObjectName(QStringLiteral("FollowBox"));
    FollowBox->setChecked(false);
    OkBtn = new QPushButton(QStringLiteral("&Ok"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    OkBtn->setDefault(true);
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    connect(OkBtn, &QPushButton::clicked, this, [this] { done(1); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { done(2); });

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OkBtn);
    buttons->addWidget(CancelBtn);
    auto *main = new QVBoxLayout(this);
    main->addWidget(Heading);
    main->addWidget(Explanation);
    main->addWidget(ReplyBox);
    main->addWidget(FollowBox);
    main->addLayout(buttons);

    ApplyIniFont(this, "dialogfont");
    Heading->setFont(bold);
    resize(400, 220);
    setFixedSize(size().expandedTo(sizeHint()));
    CenterOverForm(this, owner);
}

bool AskFollowupToPoster(QWidget *owner, bool &replyToAuthor, bool &followupToNewsgroup)
{
    TFollow2PostDlg dlg(owner);
    if (dlg.exec() != 1)
        return false;
    replyToAuthor = dlg.ReplyBox->isChecked();
    followupToNewsgroup = dlg.FollowBox->isChecked();
    return true;
}
