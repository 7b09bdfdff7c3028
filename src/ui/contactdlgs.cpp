/*
 * Edits one contact in a modal dialog and stores its notes under the address text. Ok, Cancel and
 * the window's close box all end in done(), which closes the dialog only when FormCloseQuery()
 * agrees. That check asks Modified() whether there is anything to store, and runs checkAddress()
 * before save(). The address the dialog was opened with stays in m_address, so that save() can
 * tell a new contact, an unchanged name and a renamed one apart. NewContact() and EditContact()
 * run the dialog and read the outcome from it.
 */
#include "ui/contactdlgs.h"

#include "message/msgmans.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "shell/utility.h"
#include "store/vndbs.h"
#include "ui/composesend.h"
#include "ui/dlgsupport.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

const char *const kBadNameText
    = "Sorry, I can't use that name! It holds a character that names can't have.   ";

} // namespace

TContactDlg::TContactDlg(QWidget *owner, const AnsiString &address)
    : QDialog(owner)
    , m_address(address)
{
    setObjectName(QStringLiteral("ContactDlg"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Contact Profile"));

    Label1 = new QLabel(QStringLiteral("&Email Address "), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Email = new QLineEdit(this);
    Email->setObjectName(QStringLiteral("Email"));
    Label1->setBuddy(Email);
    Label2 = new QLabel(QStringLiteral("&Notes"), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Notes = new QPlainTextEdit(this);
    Notes->setObjectName(QStringLiteral("Notes"));
    Notes->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Label2->setBuddy(Notes);
    OkBtn = new QPushButton(QStringLiteral("Ok"), this);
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
    main->addWidget(Label1);
    main->addWidget(Email);
    main->addWidget(Label2);
    main->addWidget(Notes, 1);
    main->addLayout(buttons);

    resize(440, 358);
    RestorePlacement(this, "contactdlg");
    // Taken after the stored placement is restored, because the destructor passes it on as the
    // size the dialog started with.
    m_signature = SizeSignature(this);
    SetSizeableBorder(this, false);
    ApplyIniFont(this, "dialogfont");
    ApplyIniFont(Email, "windowfont");
    ApplyIniFont(Notes, "editorfont");

    Notes->clear();
    Email->setText(ToQString(address));
    // A new contact, or a missing database, leaves the notes empty.
    if (!address.isEmpty() && VNDB) {
        StringList notes;
        ReadContact(VNDB, address, notes);
        QStringList text;
        for (const AnsiString &line : notes)
            text.append(ToQString(line));
        Notes->setPlainText(text.join(QLatin1Char('\n')));
    }
    QTextCursor start = Notes->textCursor();
    start.movePosition(QTextCursor::Start);
    Notes->setTextCursor(start);
    // Filling the fields is not a user's edit: with both marks cleared here, Modified() reports
    // only what happens afterwards.
    Email->setModified(false);
    Notes->document()->setModified(false);
    CenterOverForm(this, owner);
}

TContactDlg::~TContactDlg()
{
    StorePlacementIfResized(this, "contactdlg", m_signature);
}

AnsiString TContactDlg::Address() const
{
    return FromQString(Email->text());
}

bool TContactDlg::Modified() const
{
    return Email->isModified() || Notes->document()->isModified();
}

// Tests run in order and the first failure shows its message, puts the focus back on the field and
// returns false, which keeps the dialog open.
bool TContactDlg::checkAddress()
{
    const AnsiString text = Address();
    if (text.isEmpty()) {
        ShowMessageDlg(this, "Problem! The 'Email' field can't be empty.  ", mtInformation, mbOK);
        Email->setFocus();
        return false;
    }
    // The address becomes the record's name: nothing of it is turned into question marks
    // unasked, as nothing of the notes is.
    if (!ConfirmLostChars(this, Email->text(), "The address you typed", "the contact")) {
        Email->setFocus();
        return false;
    }
    // Only the part that ExtractAddress returns is tested here; the record name checked next is
    // the whole text of the field.
    if (!TMsgManager::IsValidAddress(TMsgManager::ExtractAddress(text))) {
        ShowMessageDlg(
            this, "Problem! You email address isn't a valid address!   ", mtInformation, mbOK);
        Email->setFocus();
        return false;
    }
    // The address text becomes the record's name.
    if (!IsValidRecordName(text, false)) {
        ShowMessageDlg(this, kBadNameText, mtError, mbOK);
        Email->setFocus();
        return false;
    }
    // The store keeps one record per name: another contact of the same name would lose its notes.
    if (!AnsiSameText(text, m_address) && VNDB) {
        StringList names;
        ListContacts(VNDB, names);
        if (names.IndexOf(text) >= 0) {
            ShowMessageDlg(this, "The value, " + text + ", already exists!", mtInformation, mbOK);
            Email->setFocus();
            return false;
        }
    }
    return true;
}

// Returns true only when the record was written; on false the dialog stays open with the text
// still in it.
bool TContactDlg::save()
{
    if (!VNDB)
        return false;
    // Nothing is stored with question marks for characters unasked.
    if (!ConfirmLostChars(this, Notes->toPlainText(), "The text of your notes", "the contact")) {
        Notes->setFocus();
        return false;
    }
    StringList notes;
    GetRichEditText(Notes, notes);
    const AnsiString name = Address();
    bool ok;
    if (m_address.isEmpty() || name == m_address) {
        ok = WriteContact(VNDB, name, notes);
    } else if (AnsiSameText(name, m_address)) {
        // Only the letter case changes: the same record, under its new spelling.
        ok = WriteContact(VNDB, m_address, notes)
            && VNDB->RenameKey(AnsiString("contacts") + DB_SEPARATOR + m_address, name);
    } else {
        // The new record is in place before the old one goes.
        ok = WriteContact(VNDB, name, notes);
        // After a failed write the old record is kept, so the contact is not lost.
        if (ok)
            DeleteContact(VNDB, m_address);
    }
    // Lets the callers learn of a save made while cancelling, when the dialog's result is 2 and
    // not 1.
    if (ok) {
        m_saved = true;
        m_savedAddress = name;
    }
    return ok;
}

// Ok checks the address even when nothing changed, so an empty new contact can't be confirmed, but
// it writes only after a change. Cancel with no changes closes without any check.
bool TContactDlg::FormCloseQuery(int result)
{
    if (result == 1) {
        if (!checkAddress())
            return false;
        if (!Modified())
            return true;
        return save();
    }
    if (!Modified())
        return true;
    switch (AskSaveChangesOnClose(this, "Your contact info is modified. Save your changes?   ")) {
    case mrCancel:
        return false;
    case mrNo:
        return true;
    default:
        // Saving on the way out takes the same checks as Ok.
        return checkAddress() && save();
    }
}

void TContactDlg::done(int result)
{
    // Escape and the close box arrive as 0 through QDialog::reject(), and count as Cancel.
    result = result == 1 ? 1 : 2;
    if (!FormCloseQuery(result))
        return;
    QDialog::done(result);
}

AnsiString NewContact(QWidget *owner)
{
    TContactDlg dlg(owner, AnsiString());
    if (dlg.exec() == 1)
        return dlg.Address();
    // Reached after Cancel: the address is returned if the user chose to save when asked, else an
    // empty string.
    return dlg.Saved() ? dlg.SavedAddress() : AnsiString();
}

AnsiString EditContact(QWidget *owner, const AnsiString &address)
{
    TContactDlg dlg(owner, address);
    // Ok returns the address even when nothing was modified and so nothing was stored.
    if (dlg.exec() == 1)
        return dlg.Address();
    return dlg.Saved() ? dlg.SavedAddress() : AnsiString();
}
