/*
 * Asks for a passphrase in one dialog with four modes, and drives the change of a database into,
 * within or out of Secure Mode. SetMode picks the texts, controls and size; each way of closing
 * the dialog ends in done(), where FormCloseQuery checks the entries and may refuse or change the
 * result. The public Passphrase carries the accepted text out in the set, change and open modes,
 * but in the permission mode it must hold the current passphrase before the dialog runs. The
 * functions at the end wrap the dialog, and SecModeChangeSecureMode keeps the old passphrase
 * holder at hand until the file is written, so that a failed write can be undone.
 */
#include "dbsecmodedlgs.h"

#include "store/vndbs.h"

#include "platform/ui/delay.h"
#include "platform/ui/keyroute.h"
#include "platform/ui/messagebox.h"
#include "shell/utility.h"
#include "shell/settings.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <QTextDocument>

#include <algorithm>
#include <cmath>

// Called by done() when an open prompt was accepted, while the dialog is still up; left empty, it
// is skipped.
std::function<void(QWidget *prompt)> WhileOpenPromptCloses;

namespace {

// The form's usual width; a larger font or longer texts widen it.
constexpr int kWidth = 355;

// A passphrase box two lines of its font high.
int phraseHeight(const QPlainTextEdit *edit)
{
    // The document margin and the frame each count twice, above and below the text: a line spacing
    // of 16, a margin of 4 and a frame of 1 give 32 + 8 + 2 = 42.
    const int margin = int(edit->document()->documentMargin());
    return 2 * edit->fontMetrics().lineSpacing() + 2 * margin + 2 * edit->frameWidth();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TDBSecModeDlg

TDBSecModeDlg::TDBSecModeDlg(QWidget *owner)
    : QDialog(owner)
{
    setObjectName(QStringLiteral("DBSecModeDlg"));
    setWindowTitle(QStringLiteral(" Secure Mode "));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
        | Qt::MSWindowsFixedSizeDialogHint);
    if (owner) {
        setFont(owner->font());
    } else {
        QFont f(QStringLiteral("Microsoft Sans Serif"));
        f.setPixelSize(13);
        setFont(f);
    }

    QualityBox = new QGroupBox(QStringLiteral("Passphrase Quality"), this);
    QualityBox->setObjectName(QStringLiteral("QualityBox"));
    ProgressBar1 = new QProgressBar(QualityBox);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    (new QVBoxLayout(QualityBox))->addWidget(ProgressBar1);

    Label2 = new QLabel(QStringLiteral("&Enter encryption passphrase :"), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    HideTypeBox = new QCheckBox(QStringLiteral("&Hide Typing"), this);
    HideTypeBox->setObjectName(QStringLiteral("HideTypeBox"));
    HideTypeBox->setChecked(true);
    Phrase = new TPassphraseField(this);
    Phrase->setObjectName(QStringLiteral("Phrase"));
    Label2->setBuddy(Phrase);

    Label3 = new QLabel(QStringLiteral("&Confirmation :"), this);
    Label3->setObjectName(QStringLiteral("Label3"));
    Cnfirm = new TPassphraseField(this);
    Cnfirm->setObjectName(QStringLiteral("Cnfirm"));
    Label3->setBuddy(Cnfirm);

    ClearBox = new QCheckBox(QStringLiteral("&Quit Secure Mode"), this);
    ClearBox->setObjectName(QStringLiteral("ClearBox"));
    ClearBox->hide();

    OkBtn = new QPushButton(QStringLiteral("&Ok"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    // Auto-default is off on both buttons, so Ok stays the default button even while Cancel has
    // the focus.
    OkBtn->setDefault(true);
    OkBtn->setAutoDefault(false);
    CancelBtn = new QPushButton(QStringLiteral("&Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    CancelBtn->setAutoDefault(false);

    connect(OkBtn, &QPushButton::clicked, this, [this] { done(mrOk); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { done(mrCancel); });
    connect(HideTypeBox, &QCheckBox::toggled, this, [this] { HideTypeBoxClick(); });
    connect(Phrase, &QPlainTextEdit::textChanged, this, [this] { PhraseChange(); });

    // One chain serves all modes, since Qt passes over hidden controls when the focus moves by
    // Tab.
    setTabOrder(Phrase, Cnfirm);
    setTabOrder(Cnfirm, HideTypeBox);
    setTabOrder(HideTypeBox, ClearBox);
    setTabOrder(ClearBox, OkBtn);
    setTabOrder(OkBtn, CancelBtn);

    MinLength = ReadIniInt(SEC_ADVANCED, "minpassphraselength", 1);
    // Must come after all controls are made, because it shows, hides and measures them. Callers
    // then set the mode they want, which lays the form out again.
    SetMode(ModeSet);
}

TDBSecModeDlg::~TDBSecModeDlg()
{
    // The boxes still exist here: Qt deletes child widgets later, in the base class destructor.
    WipeEntries();
}

void TDBSecModeDlg::SetMode(int m)
{
    // A value that is none of the known modes falls back to ModeSet.
    mode = m == ModeOpen || m == ModeChange || m == ModePermission ? m : ModeSet;
    // Each mode is laid out afresh from its texts; the controls it does not show are hidden.
    delete layout();
    // The old layout has to be gone first, as Qt does not install a second one on a widget that
    // has one. Deleting it leaves the controls alive, since they belong to the dialog.
    auto *grid = new QGridLayout(this);
    auto *buttons = new QHBoxLayout;
    const bool prompt = mode == ModeOpen || mode == ModePermission;
    QualityBox->setVisible(!prompt);
    Label3->setVisible(!prompt);
    Cnfirm->setVisible(!prompt);
    ClearBox->setVisible(mode == ModePermission);
    // Only the long permission text wraps. A wrapping label makes the grid's height depend on its
    // width, which is why the height is asked for at the chosen width below.
    Label2->setWordWrap(mode == ModePermission);
    for (TPassphraseField *field : { Phrase, Cnfirm })
        field->setFixedHeight(phraseHeight(field));

    switch (mode) {
    case ModeOpen:
        setWindowTitle(QStringLiteral(" Veltane Secure Mode "));
        Label2->setText(QStringLiteral("&Enter decryption passphrase :"));
        break;
    case ModeChange:
        setWindowTitle(QStringLiteral(" Secure Mode Change Passphrase "));
        Label2->setText(QStringLiteral("&Enter new passphrase :"));
        break;
    case ModePermission:
        setWindowTitle(QStringLiteral(" Secure Mode Permission "));
        Label2->setText(QStringLiteral("In order to quit Secure Mode or change the passphrase "
                                       "you need to enter the current passphrase now :"));
        break;
    default:
        setWindowTitle(QStringLiteral(" Secure Mode "));
        Label2->setText(QStringLiteral("&Enter encryption passphrase :"));
        break;
    }

    int row = 0;
    if (!prompt)
        grid->addWidget(QualityBox, row++, 0, 1, 2);
    if (mode == ModePermission) {
        // The question takes the whole width; the typing switch sits over the box on the right.
        grid->addWidget(Label2, row++, 0, 1, 2);
        grid->addWidget(HideTypeBox, row++, 1, Qt::AlignRight);
    } else {
        // The label and the typing switch share this row, so the row number moves on only after
        // the second of them.
        grid->addWidget(Label2, row, 0);
        grid->addWidget(HideTypeBox, row++, 1, Qt::AlignRight);
    }
    grid->addWidget(Phrase, row++, 0, 1, 2);
    if (!prompt) {
        grid->addWidget(Label3, row++, 0, 1, 2);
        grid->addWidget(Cnfirm, row++, 0, 1, 2);
    }
    if (mode == ModePermission)
        buttons->addWidget(ClearBox);
    buttons->addStretch();
    buttons->addWidget(OkBtn);
    buttons->addWidget(CancelBtn);
    // An empty row sets the buttons further apart from the boxes.
    grid->addItem(new QSpacerItem(0, grid->verticalSpacing()), row++, 0);
    grid->addLayout(buttons, row, 0, 1, 2);

    // As wide as its usual width or as the texts need; as high as the texts need at that width.
    grid->activate();
    // Texts that need 300 leave the form at 355; texts that need 400 widen it to 400. The width
    // must be settled before the height is worked out.
    const int width = std::max(kWidth, grid->totalMinimumSize().width());
    const int height = grid->hasHeightForWidth() ? grid->totalHeightForWidth(width)
                                                 : grid->totalSizeHint().height();
    setFixedSize(width, height);
}

AnsiString TDBSecModeDlg::PhraseText() const
{
    return Phrase->Text();
}

// Empties only the box typed into. Passphrase is left alone, because in the permission mode the
// next try is still compared with it.
void TDBSecModeDlg::clearPhrase()
{
    WipeEditText(Phrase);
    Phrase->clear();
}

// Also wipes Passphrase, so a caller that wants the accepted text must move it out first. Each box
// is wiped before it is cleared.
void TDBSecModeDlg::WipeEntries()
{
    ProgressBar1->setValue(0);
    WipeString(Passphrase);
    WipeEditText(Phrase);
    Phrase->clear();
    WipeEditText(Cnfirm);
    Cnfirm->clear();
}

void TDBSecModeDlg::showEvent(QShowEvent *e)
{
    QDialog::showEvent(e);
    FormShow();
}

void TDBSecModeDlg::FormShow()
{
    if (parentWidget())
        CenterOverForm(this, parentWidget()->window());
    // Called directly because the box was checked before its signal was connected, so the initial
    // state has not been applied to the fields by a toggle.
    HideTypeBoxClick();
    Phrase->setFocus();
}

void TDBSecModeDlg::HideTypeBoxClick()
{
    // Hidden typing: the letters take the colour of the box they are typed into.
    ApplyHiddenTyping(Phrase, HideTypeBox->isChecked(), Qt::black);
    ApplyHiddenTyping(Cnfirm, HideTypeBox->isChecked(), Qt::black);
}

void TDBSecModeDlg::PhraseChange()
{
    // This is a copy of the typed text made on each change, so it is wiped as soon as the quality
    // is known.
    AnsiString text = PhraseText();
    ProgressBar1->setValue(PassphraseQuality(text));
    WipeString(text);
}

// Sends the user back to the first box after a refused entry. The permission mode must pass false:
// wiping everything would also take the passphrase it compares with.
void TDBSecModeDlg::refuse(bool wipeAll)
{
    if (wipeAll)
        WipeEntries();
    Phrase->setFocus();
}

// Returns whether the dialog may close. The result is passed by reference because the permission
// mode can turn an Ok into mrCancel or mrQuitSecureMode.
bool TDBSecModeDlg::FormCloseQuery(int &result)
{
    if (result != mrOk)
        return true;
    AnsiString phrase = PhraseText();
    // Wipes the local copy on every way out of the function, including the early returns below.
    struct Wipe {
        AnsiString &s;
        ~Wipe() { WipeString(s); }
    } wipe { phrase };

    switch (mode) {
    case ModeSet:
    case ModeChange: {
        if (phrase.isEmpty()) {
            ShowMessageDlg(this, "Enter a passphrase or click Cancel!   ", mtInformation, mbOK);
            refuse(false);
            return false;
        }
        // Letters the 8-bit text cannot hold would all become "?": a passphrase much weaker
        // than the one typed.
        if (!Phrase->Representable()) {
            ShowMessageDlg(this,
                "Sorry, your passphrase holds characters I can't use. Please choose other "
                "characters.   ",
                mtInformation, mbOK);
            refuse(true);
            return false;
        }
        // The length counts the characters of the 8-bit text. It is checked only when a passphrase
        // is set or changed, so raising the minimum does not shut out a shorter one already in
        // use.
        if (phrase.size() < MinLength) {
            ShowMessageDlg(this,
                "Your passphrase needs to be at least " + IntToStr(MinLength)
                    + " characters long!   ",
                mtInformation, mbOK);
            refuse(true);
            return false;
        }
        AnsiString confirm = Cnfirm->Text();
        const bool same = confirm == phrase;
        WipeString(confirm);
        if (!same) {
            ShowMessageDlg(this, "Your passphrase entries don't match.   ", mtInformation, mbOK);
            refuse(true);
            return false;
        }
        WipeString(Passphrase);
        Passphrase = phrase;
        // The guard above wipes phrase on return, so Passphrase must have bytes of its own by then
        // and not share them.
        Passphrase.detach();
        return true;
    }
    case ModeOpen:
        if (phrase.isEmpty()) {
            ShowMessageDlg(this, "Enter a passphrase or click Cancel!   ", mtInformation, mbOK);
            refuse(true);
            return false;
        }
        WipeString(Passphrase);
        Passphrase = phrase;
        Passphrase.detach();
        return true;
    case ModePermission:
        if (phrase.isEmpty()) {
            ShowMessageDlg(this, "Enter a passphrase or click Cancel!   ", mtInformation, mbOK);
            refuse(false);
            return false;
        }
        if (phrase != Passphrase) {
            ShowMessageDlg(this, "Bad passphrase!        ", mtInformation, mbOK);
            clearPhrase();
            // The first two bad entries keep the dialog open; the third makes the count 3 and
            // closes it as cancelled. Empty entries return earlier and are not counted.
            if (++BadCount >= 3) {
                result = mrCancel;
                return true;
            }
            refuse(false);
            return false;
        }
        if (ClearBox->isChecked()) {
            if (ShowMessageDlg(this,
                    "IMPORTANT!\nI'm going to CANCEL Secure Mode. Your database will no longer   "
                    "\nbe encrypted between sessions. Is that what you want?   ",
                    mtConfirmation, mbYesNo, mrNo)
                == mrYes) {
                result = mrQuitSecureMode;
                return true;
            }
            // After a No the passphrase has to be typed again, but this does not count as a bad
            // try.
            clearPhrase();
            refuse(false);
            return false;
        }
        return true; // Passphrase already holds the text
    default:
        return true;
    }
}

// The buttons and reject() all come through here. A refused entry returns before QDialog::done, so
// the dialog stays open and exec() goes on.
void TDBSecModeDlg::done(int result)
{
    if (!FormCloseQuery(result))
        return;
    if (mode == ModeOpen && result == mrOk && WhileOpenPromptCloses)
        WhileOpenPromptCloses(this);
    QDialog::done(result);
}

// Escape and the window's close button arrive here in Qt; passing mrCancel gives them the same
// result as the Cancel button.
void TDBSecModeDlg::reject()
{
    done(mrCancel);
}

// ---------------------------------------------------------------------------------------------

int PassphraseQuality(const AnsiString &passphrase)
{
    // The estimate is the length times log2 of the number of characters in the classes used, as a
    // percentage of 128 bits. "abcdefgh" uses one class of 26: 8 * 4.70 gives 37 bits, and 37 *
    // 100 / 128 gives 28.
    struct Class {
        int lo, hi;
    };
    // The ranges cover 0 to 255 without gaps or overlaps, so each byte marks exactly one class.
    // Digits share theirs with the space and some punctuation.
    static const Class classes[] = {
        { 0x00, 0x1F },
        { 0x20, 0x40 },
        { 0x41, 0x5A },
        { 0x5B, 0x60 },
        { 0x61, 0x7A },
        { 0x7B, 0x7F },
        { 0x80, 0xFF },
    };
    bool marked[std::size(classes)] = {};
    for (char ch : passphrase) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and match no
        // class.
        const int c = static_cast<unsigned char>(ch);
        for (size_t i = 0; i < std::size(classes); ++i)
            if (c >= classes[i].lo && c <= classes[i].hi) {
                marked[i] = true;
                break;
            }
    }
    int n = 0;
    for (size_t i = 0; i < std::size(classes); ++i)
        if (marked[i])
            n += classes[i].hi - classes[i].lo + 1;
    // Only an empty passphrase marks no class; log2 of 0 is not finite and must not reach the
    // conversion below.
    if (n == 0)
        return 0;
    const long long bits = static_cast<long long>(double(passphrase.size()) * std::log2(double(n)));
    return int(std::min<long long>(bits * 100 / 128, 100));
}

// The caller's string is wiped first, so it does not keep an earlier passphrase when the prompt is
// cancelled.
bool SecModeAskPassphrase(QWidget *owner, AnsiString &passphrase)
{
    WipeString(passphrase);
    TDBSecModeDlg dlg(owner);
    dlg.SetMode(TDBSecModeDlg::ModeOpen);
    const bool ok = dlg.exec() == mrOk;
    if (ok) {
        passphrase = std::move(dlg.Passphrase); // the caller holds the only copy now
        // Leaves the dialog an empty string of its own, so that WipeEntries does not touch the
        // bytes handed to the caller.
        dlg.Passphrase = AnsiString();
    }
    dlg.WipeEntries();
    return ok;
}

int SecModeAskPermission(TVNDB *db, QWidget *owner)
{
    TDBSecModeDlg dlg(owner);
    // The current passphrase, taken back from under the session key; when it cannot be, every
    // entry is a bad one and the third ends the dialog as cancelled.
    if (db && db->IsSecureMode())
        SecureModeCrypto()->GetSecureModePassphrase(db, dlg.Passphrase);
    dlg.SetMode(TDBSecModeDlg::ModePermission);
    const int result = dlg.exec();
    dlg.WipeEntries();
    // Any other result counts as a refusal, so callers need to tell only three values apart.
    return result == mrOk || result == TDBSecModeDlg::mrQuitSecureMode ? result : mrCancel;
}

// Returns true only once the file has been written in its new form. A cancelled prompt, a refused
// permission or a failed write gives false.
bool SecModeChangeSecureMode(TVNDB *db, QWidget *owner)
{
    if (!db)
        return false;
    // One step from the permission to the last box: a key typed after one dialog ends waits
    // for the next one, never reaching the message under them.
    KeyboardStep step;
    if (db->IsSecureMode()) {
        const int permission = db->AskPermission(owner);
        if (permission == TDBSecModeDlg::mrQuitSecureMode) {
            std::unique_ptr<TMemoryStream> held = db->TakePassphraseHolder();
            // The file takes its plain form before the user is told.
            db->SetModified(true);
            if (!db->WriteNow(owner)) {
                // The file is still encrypted with the passphrase held: so is the session.
                db->PutPassphraseHolder(std::move(held));
                ShowMessageDlg(owner,
                    "Problem! I couldn't write the database unencrypted, so Secure Mode is still "
                    "on.   ",
                    mtError, mbOK);
                return false;
            }
            Delay(50);
            ShowMessageDlg(owner, "Secure Mode is canceled!   ", mtInformation, mbOK);
            return true;
        }
        // With mrOk the user goes on to choose a new passphrase; Secure Mode is still on, so the
        // next dialog opens in ModeChange.
        if (permission != mrOk)
            return false;
    }
    TDBSecModeDlg dlg(owner);
    dlg.SetMode(db->IsSecureMode() ? TDBSecModeDlg::ModeChange : TDBSecModeDlg::ModeSet);
    if (dlg.exec() != mrOk) {
        dlg.WipeEntries();
        return false;
    }
    AnsiString passphrase = std::move(dlg.Passphrase);
    dlg.Passphrase = AnsiString();
    dlg.WipeEntries();
    // The passphrase the file is encrypted with now (none for a plain file), for as long as
    // the file has not taken the new one.
    const bool wasSecure = db->IsSecureMode();
    // Taken out before the new passphrase is set, so that either failure below can put it back.
    std::unique_ptr<TMemoryStream> held = db->TakePassphraseHolder();
    // Secure Mode stays as it was when the passphrase cannot be kept under the session key:
    // Commit would have nothing to encrypt with.
    if (!db->SetSecureModePassphrase(passphrase)) {
        db->PutPassphraseHolder(std::move(held));
        ShowMessageDlg(owner,
            "Problem! I couldn't keep the new passphrase, so Secure Mode is unchanged.   ", mtError,
            mbOK);
        return false;
    }
    // The file is encrypted (with the new passphrase) before the user is told.
    if (!db->WriteNow(owner)) {
        // The file has not taken the new passphrase, so the earlier holder goes back and the
        // session matches the file again.
        db->PutPassphraseHolder(std::move(held));
        ShowMessageDlg(owner,
            wasSecure ? "Problem! I couldn't write the database encrypted with the new passphrase, "
                        "so the passphrase is unchanged.   "
                      : "Problem! I couldn't write the database encrypted, so Secure Mode is not "
                        "set.   ",
            mtError, mbOK);
        return false;
    }
    Delay(100);
    ShowMessageDlg(owner, "Secure Mode is set!    ", mtInformation, mbOK);
    return true;
}
