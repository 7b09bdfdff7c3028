/*
 * Asks for a confirmation that the user can silence, key by key. ConfirmDontShowAgain reads the
 * key's flag first and builds a TDSADlg only when it is unset. It then fills in the texts and
 * places the controls itself, because the constructor creates them without positions.
 */
#include "ui/dsadlgs.h"

#include "platform/ui/windowlist.h"
#include "ui/dlgsupport.h"
#include "shell/settings.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

namespace {
constexpr int kDesignWidth = 380;
constexpr int kDesignHeight = 180;
}

TDSADlg::TDSADlg(QWidget *owner)
    : QDialog(owner)
{
    setObjectName(QStringLiteral("DSADlg"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    Message = new QLabel(this);
    Message->setObjectName(QStringLiteral("Message"));
    Message->setWordWrap(true);
    Message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    DontBox = new QCheckBox(QStringLiteral("Don't show me this again"), this);
    DontBox->setObjectName(QStringLiteral("DontBox"));
    OkBtn = new QPushButton(QStringLiteral("Ok"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    OkBtn->setDefault(true);
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    connect(OkBtn, &QPushButton::clicked, this, [this] { done(1); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { done(2); });
    ApplyIniFont(this, "dialogfont");
    setFixedSize(kDesignWidth, kDesignHeight);
}

int ConfirmDontShowAgain(QWidget *owner, const AnsiString &key, const AnsiString &text,
    const AnsiString &caption, bool showCancel, int width, int height)
{
    if (ReadIniBool(SEC_DONTSHOW, key, false))
        return 1;

    TDSADlg dlg(owner);
    dlg.Message->setText(ToQString(text));
    dlg.setWindowTitle(ToQString(caption));
    const int w = width != 0 ? width : kDesignWidth;
    const int h = height != 0 ? height : kDesignHeight;
    dlg.setFixedSize(w, h);
    // Laid out by hand: the buttons keep to the lower right corner at any size.
    const int bw = 75, bh = 25;
    dlg.Message->setGeometry(12, 12, w - 24, h - 90);
    dlg.DontBox->setGeometry(12, h - 70, w - 24, 22);
    if (showCancel) {
        // At 380 by 180 Ok spans 210 to 285 and Cancel 293 to 368, which leaves 8 pixels between
        // them and 12 at the right edge.
        dlg.OkBtn->setGeometry(w - 2 * bw - 20, h - 40, bw, bh);
        dlg.CancelBtn->setGeometry(w - bw - 12, h - 40, bw, bh);
    } else {
        // Without the button the user can still refuse, by Escape or the title bar, so the result
        // matters here too.
        dlg.CancelBtn->hide();
        dlg.OkBtn->setGeometry(w - 90, h - 40, bw, bh);
    }
    CenterOverForm(&dlg, owner);

    // Escape and the title bar close with 0, which becomes 2 here, so callers see just two
    // results.
    const int result = dlg.exec() == 1 ? 1 : 2;
    // Silenced only by an answer that lets the action go on: a Cancel never turns into a
    // standing Ok.
    if (result == 1 && dlg.DontBox->isChecked())
        WriteIniBool(SEC_DONTSHOW, key, true);
    return result;
}
