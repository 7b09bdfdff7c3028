/*
 * Asks for the passphrase that opens an encrypted message or one layer of a nym message. The three
 * Ask functions each pick a TDecryptUse and go through ask(), which calls an installed hook or
 * else builds the dialog, fills it with Prepare and runs it modally. The buttons and reject() end
 * in done(), which lets FormCloseQuery refuse an Ok with nothing typed. The passphrase lives in
 * the Phrase field, is copied out on Ok, and is wiped from the field when the dialog is destroyed.
 */
#include "pgpdpassdlgs.h"

#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "shell/utility.h"
#include "shell/settings.h"

#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>

// A const at namespace scope is local to its file by default; the extern declaration in the header
// is what lets other files link to this text.
const char *const ThrowKeyIdsText
    = "What is Throw-KeyIDs?\n\nWhen GPG encrypts a message it includes the Key ID of the key "
      "used. This way, when the message is decrypted, GPG looks for the Key ID so it knows which "
      "key to use for the decryption task. However, GPG has a feature that allows it to encrypt "
      "the message without including the Key ID. It's called throw-keyids. The point is to hide "
      "which key encrypted the message. It's an additional security measure used occasionally to "
      "help foil attackers. In order for GPG to decrypt the message, it tries each secret key on "
      "the users keyring until the correct key succeeds. Currently, we have an experimental type "
      "of nymserver that uses this tactic. If you see a reference to throw-keyids then you're "
      "using this new type of nymserver.";

namespace {

// The static sits inside the function so that it is built on first use, whatever order the files'
// own statics are initialised in. Until SetDecrypt stores something it is an empty function, which
// ask() reads as "show the dialog".
PGPPassphraseSeam::DecryptHook &decryptHook()
{
    static PGPPassphraseSeam::DecryptHook h;
    return h;
}

// Changes WindowText alone and takes the new colour from another role of the same palette. Those
// source roles stay untouched, so the label can switch between Highlight and Link any number of
// times with no colour saved.
void setLabelColour(QLabel *label, QPalette::ColorRole role)
{
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, label->palette().color(role));
    label->setPalette(p);
}

// Returns the empty text for Cancel. An Ok cannot give that result from an empty field, because
// FormCloseQuery keeps the dialog open until something is typed.
AnsiString ask(QWidget *owner, TDecryptUse use, const StringList &keys)
{
    if (decryptHook())
        return decryptHook()(owner, use, keys);
    TPGPDPassDlg dlg(owner);
    dlg.Prepare(use, keys);
    AnsiString result;
    // The text has to be read while dlg still exists, since its destructor wipes the field.
    if (dlg.exec() == mrOk)
        result = dlg.Phrase->Text();
    return result;
}

} // namespace

// Replaces the earlier hook; an empty function brings the dialog back.
void PGPPassphraseSeam::SetDecrypt(DecryptHook hook)
{
    decryptHook() = std::move(hook);
}

// Places the controls at fixed coordinates for the tallest layout, with room for the explanation
// and the link. Prepare must follow, as Label1 and Label3 have no text until then.
TPGPDPassDlg::TPGPDPassDlg(QWidget *owner)
    : QDialog(owner)
{
    setObjectName(QStringLiteral("PGPDPassDlg"));
    setWindowTitle(QStringLiteral(" Decrypt Message"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
        | Qt::MSWindowsFixedSizeDialogHint);
    // Set before the labels are created, so that the font read back from Label4 further down, to
    // be underlined, already derives from the dialog's font.
    ApplyFont(this, ReadIniFont("dialogfont"));

    Label1 = new QLabel(this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(12, 10, 388, 18);
    KeyBox = new QPlainTextEdit(this);
    KeyBox->setObjectName(QStringLiteral("KeyBox"));
    // Focus by click keeps the key list out of the Tab chain, yet its text can still be selected
    // and copied.
    KeyBox->setFocusPolicy(Qt::ClickFocus);
    KeyBox->setLineWrapMode(QPlainTextEdit::NoWrap);
    KeyBox->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    KeyBox->setReadOnly(true);
    KeyBox->setGeometry(12, 30, 388, 90);
    Label1->setBuddy(KeyBox);

    Label2 = new QLabel(QStringLiteral("&Enter passphrase "), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(12, 130, 230, 18);
    HideBox = new QCheckBox(QStringLiteral("&Hide typing"), this);
    HideBox->setObjectName(QStringLiteral("HideBox"));
    HideBox->setChecked(true);
    HideBox->setFocusPolicy(Qt::ClickFocus); // the Tab key skips it
    HideBox->setGeometry(280, 128, 120, 22);
    Phrase = new TPassphraseField(this);
    Phrase->setObjectName(QStringLiteral("Phrase"));
    Phrase->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Phrase->setGeometry(12, 152, 388, 70);
    Label2->setBuddy(Phrase);

    Label3 = new QLabel(this);
    Label3->setObjectName(QStringLiteral("Label3"));
    Label3->setWordWrap(true);
    Label3->setGeometry(12, 230, 388, 36);
    Label4 = new QLabel(QStringLiteral("What is throw-keyids?"), this);
    Label4->setObjectName(QStringLiteral("Label4"));
    QFont underlined = Label4->font();
    underlined.setUnderline(true);
    Label4->setFont(underlined);
    Label4->setCursor(Qt::PointingHandCursor);
    Label4->setGeometry(12, 268, 200, 18);
    // QLabel has no signal for a plain click or for the mouse entering and leaving, so eventFilter
    // picks these up to make the label act as a link.
    Label4->installEventFilter(this);
    Label4->hide();
    TryAllKeys = new QCheckBox(QStringLiteral("&Try all secret keys"), this);
    TryAllKeys->setObjectName(QStringLiteral("TryAllKeys"));
    TryAllKeys->setGeometry(220, 268, 180, 18);
    TryAllKeys->hide();

    Bevel1 = new QFrame(this);
    Bevel1->setObjectName(QStringLiteral("Bevel1"));
    Bevel1->setFrameShape(QFrame::Panel);
    Bevel1->setFrameShadow(QFrame::Raised);
    Bevel1->setGeometry(6, 4, 400, 306);
    Bevel1->lower();

    OkBtn = new QPushButton(QStringLiteral("Ok"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    OkBtn->setDefault(true);
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    // An auto-default button takes over the Enter key when it gets the focus. Turning that off
    // leaves Ok as the default even while Cancel is focused.
    CancelBtn->setAutoDefault(false);
    OkBtn->setGeometry(242, 322, 75, 25);
    CancelBtn->setGeometry(325, 322, 75, 25);
    setFixedSize(412, 357);

    connect(OkBtn, &QPushButton::clicked, this, [this] { done(mrOk); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { done(mrCancel); });
    connect(HideBox, &QCheckBox::toggled, this, [this] { HideBoxClick(); });
    setTabOrder(Phrase, OkBtn);
    setTabOrder(OkBtn, CancelBtn);

    if (owner)
        CenterOverForm(this, owner->window());

    Phrase->clear();
    KeyBox->clear();
    ApplyFont(Phrase, ReadIniFont("editorfont"));
    ApplyFont(KeyBox, ReadIniFont("windowfont"));
    // Taken before the first HideBoxClick, because hiding the typing may change the field's colour
    // and this is the one to go back to.
    m_phraseColour = Phrase->palette().color(QPalette::Text);
    // HideBox was ticked before its signal was connected, so the initial hidden state has to be
    // applied by hand.
    HideBoxClick();
    Phrase->setFocus();
}

// Phrase is a child widget and is deleted by the base class destructor, after this body, so it
// still exists here to be wiped.
TPGPDPassDlg::~TPGPDPassDlg()
{
    WipeEditText(Phrase);
}

void TPGPDPassDlg::Prepare(TDecryptUse use, const StringList &keys)
{
    AnsiString text;
    // The line break goes before each key but the first: three keys give two breaks and no blank
    // line at the end.
    for (int i = 0; i < keys.Count(); ++i)
        text += (i ? "\n" : "") + keys[i];
    KeyBox->setPlainText(ToQString(text));
    switch (use) {
    case TDecryptUse::Message:
        setWindowTitle(QStringLiteral("Decrypting PGP Encrypted Message"));
        Label1->setText(QStringLiteral("&Message is encrypted with these keys"));
        Label3->hide();
        Label4->hide();
        // Without the explanation and link the form closes up by 35 pixels: the buttons go from y
        // 322 to 287, the frame from 306 to 271 high and the dialog from 357 to 322. The steps are
        // relative to the current geometry, so Prepare is meant to run once on a new dialog.
        OkBtn->move(OkBtn->x(), OkBtn->y() - 35);
        CancelBtn->move(CancelBtn->x(), CancelBtn->y() - 35);
        Bevel1->resize(Bevel1->width(), Bevel1->height() - 35);
        setFixedSize(width(), height() - 35);
        break;
    case TDecryptUse::NymKeyLayerThrown:
        setWindowTitle(QStringLiteral("Decrypting NYM Message Public-Key Layer"));
        Label1->setText(QStringLiteral("&Message should be encrypted to this key"));
        Label3->setText(QStringLiteral(
            "The key shown above is the expected key of a throw-keyids encrypted message."));
        Label3->show();
        Label4->show();
        // Gives the link its resting colour before the mouse has been over it.
        Label4MouseLeave();
        break;
    case TDecryptUse::NymKeyLayer:
        setWindowTitle(QStringLiteral("Decrypting NYM Message Public-Key Layer"));
        Label1->setText(QStringLiteral("&Message is encrypted with this key"));
        Label3->setText(QStringLiteral(
            "This is the public-key encrypted, nymserver signed layer of your NYM message."));
        Label3->show();
        Label4->hide();
        break;
    case TDecryptUse::NymSymmetricLayer:
        setWindowTitle(QStringLiteral("Decrypting NYM Message Symmetric Layer"));
        Label1->setText(QStringLiteral("&Message is encrypted with a passphrase"));
        Label3->setText(
            QStringLiteral("This is a symmetrically encrypted layer of your NYM message."));
        Label3->show();
        Label4->hide();
        break;
    }
}

// Cancel passes with no check. For Ok the document itself is asked whether it is empty, which
// avoids making another copy of the passphrase.
bool TPGPDPassDlg::FormCloseQuery(int result)
{
    if (result != mrOk)
        return true;
    if (Phrase->document()->isEmpty()) {
        ShowMessageDlg(this, "You need enter a passphrase--or click Cancel!", mtInformation, mbOK);
        Phrase->setFocus();
        return false;
    }
    return true;
}

void TPGPDPassDlg::HideBoxClick()
{
    ApplyHiddenTyping(Phrase, HideBox->isChecked(), m_phraseColour);
}

void TPGPDPassDlg::Label4Click()
{
    ShowMessageDlg(this, ThrowKeyIdsText, mtInformation, mbOK);
}

void TPGPDPassDlg::Label4MouseEnter()
{
    setLabelColour(Label4, QPalette::Highlight);
}

void TPGPDPassDlg::Label4MouseLeave()
{
    setLabelColour(Label4, QPalette::Link);
}

// The label's events are acted on and then handed to the base class, so the label still receives
// them. The mouse button is not looked at: a release of any button opens the text.
bool TPGPDPassDlg::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == Label4) {
        if (event->type() == QEvent::Enter)
            Label4MouseEnter();
        else if (event->type() == QEvent::Leave)
            Label4MouseLeave();
        else if (event->type() == QEvent::MouseButtonRelease)
            Label4Click();
    }
    return QDialog::eventFilter(watched, event);
}

// Returning without calling QDialog::done leaves the modal loop running, which is how a refused Ok
// keeps the dialog on screen.
void TPGPDPassDlg::done(int result)
{
    if (!FormCloseQuery(result))
        return;
    QDialog::done(result);
}

// Qt calls this for the Esc key and the window's close box, so both end the same way as the Cancel
// button.
void TPGPDPassDlg::reject()
{
    done(mrCancel);
}

AnsiString AskDecryptPassphrase(QWidget *owner, const StringList &keys)
{
    return ask(owner, TDecryptUse::Message, keys);
}

AnsiString AskNymKeyLayerPassphrase(QWidget *owner, const StringList &keys, bool throwKeyIds)
{
    return ask(owner, throwKeyIds ? TDecryptUse::NymKeyLayerThrown : TDecryptUse::NymKeyLayer, keys);
}

AnsiString AskNymSymmetricLayerPassphrase(QWidget *owner, const StringList &keys)
{
    return ask(owner, TDecryptUse::NymSymmetricLayer, keys);
}
