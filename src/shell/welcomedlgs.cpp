#include "welcomedlgs.h"

#include "global.h"

#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>
#include <QVBoxLayout>

const char *const WelcomeText
    = "Hi !\nI'm happy you've decided to give my program a try! I wrote it so you might take part "
      "in "
      "internet discussions without fear of harassment or reprisal because your ideas might be "
      "unpopular.\n\nWhen used correctly, Veltane makes your emails untraceable. If someone tells "
      "you "
      "that isn't possible, they're very wrong. The worldwide mixmaster remailer network has "
      "existed "
      "for more than 10 years and it transmits thousands of messages daily. We offer it freely and "
      "hope it's useful to you as well.";

TWelcomeDlg::TWelcomeDlg(QWidget *owner)
    : QDialog(owner)
{
    setObjectName(QStringLiteral("WelcomeDlg"));
    setWindowTitle(QStringLiteral("Welcome!"));
    resize(480, 340);

    Bevel1 = new QFrame(this);
    Bevel1->setObjectName(QStringLiteral("Bevel1"));
    Bevel1->setFrameStyle(QFrame::Box | QFrame::Sunken);

    Label1 = new QLabel(ToQString(GetVersionText()), Bevel1);
    Label1->setObjectName(QStringLiteral("Label1"));
    QFont big(QStringLiteral("Times New Roman"));
    big.setPointSize(16);
    Label1->setFont(big);
    Label1->setAlignment(Qt::AlignCenter);

    RichEdit1 = new QTextEdit(Bevel1);
    RichEdit1->setObjectName(QStringLiteral("RichEdit1"));
    RichEdit1->setPlainText(ToQString(WelcomeText));
    QTextCursor all(RichEdit1->document());
    all.select(QTextCursor::Document);
    QTextBlockFormat centred;
    centred.setAlignment(Qt::AlignHCenter);
    all.mergeBlockFormat(centred);
    RichEdit1->setFrameStyle(QFrame::NoFrame);
    RichEdit1->setEnabled(false);
    // A disabled view shows its text greyed; the welcome is meant to be read.
    QPalette p = RichEdit1->palette();
    p.setColor(QPalette::Disabled, QPalette::Text, p.color(QPalette::Active, QPalette::WindowText));
    p.setColor(QPalette::Disabled, QPalette::Base, p.color(QPalette::Active, QPalette::Window));
    p.setColor(QPalette::Active, QPalette::Base, p.color(QPalette::Active, QPalette::Window));
    RichEdit1->setPalette(p);

    auto *inner = new QVBoxLayout(Bevel1);
    inner->addWidget(Label1);
    inner->addWidget(RichEdit1, 1);

    OkBtn = new QPushButton(QStringLiteral("Setup"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    OkBtn->setDefault(true);
    connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
    CancelBtn = new QPushButton(QStringLiteral("Quit"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OkBtn);
    buttons->addWidget(CancelBtn);
    buttons->addStretch();
    auto *main = new QVBoxLayout(this);
    main->addWidget(Bevel1, 1);
    main->addLayout(buttons);

    // Centred on the screen.
    if (QScreen *s = QGuiApplication::primaryScreen()) {
        const QRect r = s->availableGeometry();
        move(r.left() + (r.width() - width()) / 2, r.top() + (r.height() - height()) / 2);
    }
}

bool ShowWelcomeDlg()
{
    TWelcomeDlg dlg(nullptr);
    return dlg.exec() == QDialog::Accepted;
}
