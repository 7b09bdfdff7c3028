/*
 * Builds and runs a small modal dialog that greets the user and asks whether to go on. The
 * constructor puts a version label and a text view in a frame above two buttons, which end the
 * dialog through accept and reject. Showing it first fits the height to the text and then centres
 * the window, in that order because the centring uses the final height. ShowWelcomeDlg turns the
 * outcome into a bool.
 */
#include "welcomedlgs.h"

#include "global.h"


#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShowEvent>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QtMath>

// A const pointer at namespace scope has internal linkage by default; the extern declaration in
// the header is what lets other sources link to it.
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
    // A dialog of one fixed size, as its text needs it: a window manager then draws no resize
    // handle along its bottom edge, which showed as a stray line under the buttons.
    setFixedSize(480, 340);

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
    // Alignment belongs to each paragraph, so it is merged over the whole document, and only after
    // the text is set.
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
    // The stretch here and on Bevel1 below gives added dialog height to the text view, which
    // fitToText relies on.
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

    // With no scroll bar and the view disabled, text below the viewport can't be reached, so the
    // height has to fit it.
    RichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The text's needs are known once the layout has placed it, as the dialog shows.
    placeOnScreen();
}

// Each round measures the text wrapped at the viewport's width and adds the missing height: text
// of 260 in a viewport of 200 takes the dialog from 340 to 400. It stops when nothing is missing,
// at maxHeight, or after eight rounds.
void TWelcomeDlg::fitToText()
{
    QScreen *s = screen() ? screen() : QGuiApplication::primaryScreen();
    const QRect avail = s ? s->availableGeometry() : QRect(0, 0, 1 << 14, 1 << 14);
    // Room for a window manager's frame, which is not known before the window shows.
    const int frameRoom = 48;
    const int maxHeight = qMax(200, avail.height() - frameRoom);
    if (height() > maxHeight)
        setFixedSize(width(), maxHeight);
    for (int round = 0; round < 8; ++round) {
        // Brings the viewport to the dialog's current size before it is measured.
        if (QLayout *l = layout())
            l->activate();
        QTextDocument *doc = RichEdit1->document();
        doc->setTextWidth(RichEdit1->viewport()->width());
        const int need = qCeil(doc->size().height()) - RichEdit1->viewport()->height();
        if (need <= 0 || height() >= maxHeight)
            break;
        setFixedSize(width(), qMin(maxHeight, height() + need));
    }
}

void TWelcomeDlg::placeOnScreen()
{
    QScreen *s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!s)
        return;
    const QRect avail = s->availableGeometry();
    // The frame, once the window has one, counts: its title bar above and its edge below.
    const QRect frame = frameGeometry();
    const int extraW = qMax(0, frame.width() - width());
    const int extraH = qMax(0, frame.height() - height());
    // With 1000 free, a height of 340 and 30 of frame, the offset is 315. The qMax keeps the top
    // edge on screen when the window is taller than the area.
    const int top = avail.top() + qMax(0, (avail.height() - height() - extraH) / 2);
    const int left = avail.left() + qMax(0, (avail.width() - width() - extraW) / 2);
    move(left, top);
}

void TWelcomeDlg::showEvent(QShowEvent *e)
{
    QDialog::showEvent(e);
    // Spontaneous events come from the window system, such as a restore after minimising; skipping
    // them leaves the window where the user put it.
    if (e->spontaneous())
        return;
    fitToText();
    placeOnScreen();
}

bool ShowWelcomeDlg()
{
    TWelcomeDlg dlg(nullptr);
    // Escape or closing the window rejects the dialog too, so both give false like Quit.
    return dlg.exec() == QDialog::Accepted;
}
