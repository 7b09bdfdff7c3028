/*
 * Builds the About box as a fixed-size modal dialog and answers its licence link. ShowAboutBox
 * runs it; the constructor lays out a raised panel with an OK button beneath. A click on the link
 * label reaches LicenseClick, which opens the licence dialog over the box or reports that the file
 * is missing.
 */
#include "about.h"

#include "global.h"
#include "licensedlgs.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"

#include <QApplication>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

// The click counts on release and only while the pointer is still over the label, so dragging off
// before letting go cancels it. Both rect() and the event position are in the label's own
// coordinates.
void TLinkLabel::mouseReleaseEvent(QMouseEvent *e)
{
    QLabel::mouseReleaseEvent(e);
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
        emit clicked();
}

TAboutBox::TAboutBox(QWidget *owner)
    : QDialog(owner)
{
    setObjectName(QStringLiteral("AboutBox"));
    setWindowTitle(QStringLiteral("About"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint
        | Qt::WindowCloseButtonHint);

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);

    ProgramIcon = new QLabel(Panel1);
    ProgramIcon->setObjectName(QStringLiteral("ProgramIcon"));
    ProgramIcon->setFixedSize(48, 48);
    QIcon icon = QApplication::windowIcon();
    // A null icon would give an empty pixmap, so the style's standard computer icon stands in for
    // it.
    if (icon.isNull())
        icon = QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
    ProgramIcon->setPixmap(icon.pixmap(48, 48));

    ProductName = new QLabel(ToQString(GetVersionText()), Panel1);
    ProductName->setObjectName(QStringLiteral("ProductName"));
    QFont big(QStringLiteral("Times New Roman"));
    big.setPointSize(16);
    ProductName->setFont(big);

    Copyright
        = new QLabel(QStringLiteral("Copyright \u00a9 the authors of Veltane Orb.\nFree software "
                                    "under the GNU GPL, version 3 or later:\nthe License below "
                                    "gives the terms."),
            Panel1);
    Copyright->setObjectName(QStringLiteral("Copyright"));

    License = new TLinkLabel(QStringLiteral("License"), Panel1);
    License->setObjectName(QStringLiteral("License"));
    QFont uf = License->font();
    uf.setUnderline(true);
    License->setFont(uf);
    // QLabel paints its text in the WindowText role, so that role is given the link colour of the
    // same palette.
    QPalette lp = License->palette();
    lp.setColor(QPalette::WindowText, lp.color(QPalette::Link));
    License->setPalette(lp);
    License->setCursor(Qt::PointingHandCursor);
    connect(License, &TLinkLabel::clicked, this, &TAboutBox::LicenseClick);

    OKButton = new QPushButton(QStringLiteral("OK"), this);
    OKButton->setObjectName(QStringLiteral("OKButton"));
    OKButton->setDefault(true);
    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);

    auto *top = new QHBoxLayout;
    top->addWidget(ProgramIcon, 0, Qt::AlignTop);
    top->addWidget(ProductName, 1);
    auto *panel = new QVBoxLayout(Panel1);
    panel->addLayout(top);
    panel->addWidget(Copyright);
    panel->addWidget(License, 0, Qt::AlignLeft);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OKButton);
    buttons->addStretch();
    auto *main = new QVBoxLayout(this);
    main->addWidget(Panel1);
    main->addLayout(buttons);
    // The size is fixed once the layouts hold all the widgets, since sizeHint() is worked out from
    // them, and before the box is placed over its owner.
    adjustSize();
    setFixedSize(sizeHint());
    CenterOverForm(this, owner);
}

void TAboutBox::LicenseClick()
{
    const AnsiString file = GetLicenseFileName();
    // Tested at every click; isFile() also turns down a directory of that name.
    if (!QFileInfo(ToPath(file)).isFile()) {
        ShowMessageDlg(this,
            "Sorry to say, the license file, " + FromPath(QFileInfo(ToPath(file)).fileName())
                + ", is missing from my home   \ndirectory. Reinstalling the program should fix "
                  "the problem.",
            mtError, mbOK);
        return;
    }
    ShowLicenseDlg(this);
}

void ShowAboutBox(QWidget *owner)
{
    TAboutBox dlg(owner);
    dlg.exec();
}
