/*
 * Builds and runs the dialog in which a new conventional encryption passphrase is typed twice.
 * AskConventionalPassphrase lets an installed hook answer first; otherwise it runs the dialog
 * modally and copies the text out before the destructor wipes both fields. Ok, Cancel, Escape and
 * the close button all end in done(), which lets the window close only when FormCloseQuery agrees.
 * The copies of the typed text made for checking or rating it are wiped as soon as they have been
 * used.
 */
#include "pgpcpassdlgs.h"

#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "shell/utility.h"
#include "store/dbsecmodedlgs.h"
#include "shell/settings.h"

#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

namespace {

// The hook lives in a function-local static, so it exists from its first use on. An empty hook
// means the real dialog is shown.
PGPPassphraseSeam::ConventionalHook &conventionalHook()
{
    static PGPPassphraseSeam::ConventionalHook h;
    return h;
}

} // namespace

void PGPPassphraseSeam::SetConventional(ConventionalHook hook)
{
    conventionalHook() = std::move(hook);
}

// ---------------------------------------------------------------------------------------------
// TPGPcpassDlg

TPGPcpassDlg::TPGPcpassDlg(QWidget *owner)
    : QDialog(owner)
{
    setObjectName(QStringLiteral("PGPcpassDlg"));
    setWindowTitle(QStringLiteral(" PGP Conventional Encryption Passphrase"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
        | Qt::MSWindowsFixedSizeDialogHint);
    ApplyFont(this, ReadIniFont("dialogfont"));

    QualityBox = new QGroupBox(QStringLiteral("Passphrase Quality"), this);
    QualityBox->setObjectName(QStringLiteral("QualityBox"));
    QualityBox->setGeometry(12, 10, 358, 56);
    ProgressBar1 = new QProgressBar(QualityBox);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setGeometry(12, 24, 334, 18);

    Label1 = new QLabel(QStringLiteral("&Enter encryption passphrase"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(12, 78, 230, 18);
    HideBox = new QCheckBox(QStringLiteral("&Hide typing"), this);
    HideBox->setObjectName(QStringLiteral("HideBox"));
    HideBox->setChecked(true);
    HideBox->setFocusPolicy(Qt::ClickFocus); // the Tab key skips it
    HideBox->setGeometry(250, 76, 120, 22);
    Phrase = new TPassphraseField(this);
    Phrase->setObjectName(QStringLiteral("Phrase"));
    Phrase->setGeometry(12, 100, 358, 70);
    Label1->setBuddy(Phrase);

    Label2 = new QLabel(QStringLiteral("&Confirmation"), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(12, 180, 230, 18);
    Confirm = new TPassphraseField(this);
    Confirm->setObjectName(QStringLiteral("Confirm"));
    Confirm->setGeometry(12, 202, 358, 70);
    Label2->setBuddy(Confirm);

    Bevel1 = new QFrame(this);
    Bevel1->setObjectName(QStringLiteral("Bevel1"));
    Bevel1->setFrameShape(QFrame::Panel);
    Bevel1->setFrameShadow(QFrame::Raised);
    Bevel1->setGeometry(6, 4, 370, 304);
    // The frame spans the area of both fields and is created after them, so it would lie on top
    // and take their mouse clicks if it were not lowered.
    Bevel1->lower();

    OkBtn = new QPushButton(QStringLiteral("Ok"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    OkBtn->setDefault(true);
    OkBtn->setGeometry(212, 320, 75, 25);
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    // A focused auto-default button takes over the Enter key in a QDialog; switching that off here
    // keeps Enter on Ok.
    CancelBtn->setAutoDefault(false);
    CancelBtn->setGeometry(295, 320, 75, 25);
    setFixedSize(382, 356);

    connect(OkBtn, &QPushButton::clicked, this, [this] { done(mrOk); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { done(mrCancel); });
    connect(HideBox, &QCheckBox::toggled, this, [this] { HideBoxClick(); });
    connect(Phrase, &QPlainTextEdit::textChanged, this, [this] { PhraseChange(); });
    setTabOrder(Phrase, Confirm);
    setTabOrder(Confirm, OkBtn);
    setTabOrder(OkBtn, CancelBtn);

    if (owner)
        CenterOverForm(this, owner->window());

    const TFont windowFont = ReadIniFont("windowfont");
    ApplyFont(Phrase, windowFont);
    ApplyFont(Confirm, windowFont);
    m_minLength = ReadIniInt(SEC_ADVANCED, "minpassphraselength", 1);
    // Read before the first HideBoxClick, which gives the letters the background colour. Read
    // later, this would save the hidden colour and typing could never be shown again.
    m_phraseColour = Phrase->palette().color(QPalette::Text);
    // HideBox was checked before its signal was connected, so the hidden state has to be applied
    // once by hand.
    HideBoxClick();
    Phrase->setFocus();
}

TPGPcpassDlg::~TPGPcpassDlg()
{
    WipeEditText(Confirm);
    WipeEditText(Phrase);
}

void TPGPcpassDlg::HideBoxClick()
{
    ApplyHiddenTyping(Phrase, HideBox->isChecked(), m_phraseColour);
    ApplyHiddenTyping(Confirm, HideBox->isChecked(), m_phraseColour);
}

void TPGPcpassDlg::PhraseChange()
{
    // Text() returns a separate copy on each change, so this one is wiped after rating.
    // QProgressBar ignores values outside its range of 0 to 100.
    AnsiString text = Phrase->Text();
    ProgressBar1->setValue(PassphraseQuality(text));
    WipeString(text);
}

// Results other than mrOk pass at once, so Cancel works whatever has been typed. For mrOk the
// tests run in order: empty, unrepresentable characters, length, then confirmation. The first
// failure shows its message and keeps the dialog open with both fields unchanged.
bool TPGPcpassDlg::FormCloseQuery(int result)
{
    if (result != mrOk)
        return true;
    AnsiString phrase = Phrase->Text();
    AnsiString confirm = Confirm->Text();
    // Every refusal goes through here so that both copies are wiped before the message box, which
    // may stay open for a long time.
    auto refuse = [&](const AnsiString &text) {
        WipeString(phrase);
        WipeString(confirm);
        ShowMessageDlg(this, text, mtInformation, mbOK);
        Phrase->setFocus();
        return false;
    };
    if (phrase.isEmpty())
        return refuse("You must enter a passphrase or click Cancel!   ");
    // Otherwise the message would be locked with a passphrase other than the one typed.
    if (!Phrase->Representable())
        return refuse("Sorry, your passphrase holds characters I can't use. Please choose other "
                      "characters.   ");
    // The length counts 8-bit bytes, and the minimum itself is accepted: with a minimum of 8, 7
    // bytes are refused and 8 pass. A minimum of 0 still does not admit an empty passphrase,
    // because the earlier test stops it.
    if (phrase.size() < m_minLength)
        return refuse(
            "Your passphrase must be at least " + IntToStr(m_minLength) + " characters long!   ");
    // Compared before the wipe, since afterwards both texts are empty and would look equal.
    const bool same = confirm == phrase;
    WipeString(phrase);
    WipeString(confirm);
    if (!same)
        return refuse("Your confirm phrase doesn't match your first phrase!   ");
    return true;
}

void TPGPcpassDlg::done(int result)
{
    if (!FormCloseQuery(result))
        return;
    QDialog::done(result);
}

void TPGPcpassDlg::reject()
{
    // Escape and the title-bar close button arrive here and report mrCancel, just as the Cancel
    // button does.
    done(mrCancel);
}

AnsiString AskConventionalPassphrase(QWidget *owner)
{
    if (conventionalHook())
        return conventionalHook()(owner);
    TPGPcpassDlg dlg(owner);
    AnsiString result;
    // An accepted passphrase is never empty, so an empty result from the dialog can only mean that
    // the user cancelled.
    if (dlg.exec() == mrOk)
        result = dlg.Phrase->Text();
    return result;
}
