/*
 * Edits one SMTP host profile in a modal dialog and reminds the user which name to put into a
 * message. The constructor copies the profile's values from the caller's StringList into the
 * controls, and the handlers keep port, TLS choice, name and login fields in step while the user
 * works. Ok, Cancel and Escape end in done(), which asks FormCloseQuery; that method checks the
 * entries, protects the password and only then writes to the list, so a failed check leaves the
 * caller's values untouched. The two entry points run the editor through ExecModal and report
 * whether the profile was accepted.
 */
#include "transport/smtphostdlgs.h"

#include "shell/help.h"
#include "shell/passphrasefield.h"
#include "shell/utility.h"
#include "transport/profiles.h"
#include "transport/proxymandlgs.h"
#include "shell/settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Links the statement about the port to the question in FormCloseQuery; the wanted TLS choice and
// a question mark follow it.
const char *const kPortAskTail = "  \nThis probably won't work. Shall I change it to ";
const char *const kPortNoText = "Ok, but if the connection doesn't work, this is the first   \n"
                                "thing you need to look at.";

// Controls hold QString and the profile holds AnsiString, so comparisons and writes go through
// this one conversion.
AnsiString textOf(const QLineEdit *edit)
{
    return FromQString(edit->text());
}

} // namespace

// ---- the editor ---------------------------------------------------------------------------------

TSMTPHostDlg::TSMTPHostDlg(QWidget *owner, StringList *config, const StringList *names)
    : QDialog(owner)
    , m_config(config)
    , m_names(names)
{
    // Both lists are borrowed and used again on closing, so they must outlive the dialog. A null
    // names list skips the uniqueness check; config is used without a null check.
    setObjectName("SMTPHostDlg");
    setWindowTitle("SMTP Host Profile");

    Label6 = new QLabel("When specifying this server in your message 'Host' header, use the "
                        "host's Name rather than the Server itself.",
        this);
    Label6->setObjectName("Label6");
    Label6->setWordWrap(true);
    SMTPKey = new QLineEdit(this);
    SMTPKey->setObjectName("SMTPKey");
    Label1 = new QLabel("&Name", this);
    Label1->setObjectName("Label1");
    Label1->setBuddy(SMTPKey);
    ProxyBtn = new QPushButton("&Proxies", this);
    ProxyBtn->setObjectName("ProxyBtn");
    // Push buttons in a QDialog are auto-default unless told otherwise, so a focused one would
    // take the Enter key away from Ok.
    ProxyBtn->setAutoDefault(false);
    SMTPServer = new QLineEdit(this);
    SMTPServer->setObjectName("SMTPServer");
    Label3 = new QLabel("&SMTP Server", this);
    Label3->setObjectName("Label3");
    Label3->setBuddy(SMTPServer);
    SMTPPort = new QLineEdit("25", this);
    SMTPPort->setObjectName("SMTPPort");
    Label4 = new QLabel("&Port", this);
    Label4->setObjectName("Label4");
    Label4->setBuddy(SMTPPort);
    SMTPTls = new QComboBox(this);
    SMTPTls->setObjectName("SMTPTls");
    // These texts are also the stored values: SelectTls looks them up, TlsChoice returns them and
    // FormCloseQuery compares them with its rules. After renaming one, profiles saved with the old
    // text would fall back to the first entry.
    for (const char *choice : { "none", "TLS", "SSL" })
        SMTPTls->addItem(QString::fromLatin1(choice));
    SMTPTls->setCurrentIndex(0);
    Label7 = new QLabel("&TLS/SSL", this);
    Label7->setObjectName("Label7");
    Label7->setBuddy(SMTPTls);
    SMTPAuth = new QCheckBox("&Authentication", this);
    SMTPAuth->setObjectName("SMTPAuth");
    SMTPUserID = new QLineEdit(this);
    SMTPUserID->setObjectName("SMTPUserID");
    Label2 = new QLabel("&User ID:", this);
    Label2->setObjectName("Label2");
    Label2->setBuddy(SMTPUserID);
    SMTPPassword = new QLineEdit(this);
    SMTPPassword->setObjectName("SMTPPassword");
    SMTPPassword->setEchoMode(QLineEdit::Password);
    GuardSecretField(SMTPPassword);
    Label5 = new QLabel("Pass&word", this);
    Label5->setObjectName("Label5");
    Label5->setBuddy(SMTPPassword);
    HideBox = new QCheckBox("&Hide typing", this);
    HideBox->setObjectName("HideBox");
    HideBox->setChecked(true);
    OkBtn = new QPushButton("Ok", this);
    OkBtn->setObjectName("OkBtn");
    OkBtn->setDefault(true);
    CancelBtn = new QPushButton("Cancel", this);
    CancelBtn->setObjectName("CancelBtn");
    CancelBtn->setAutoDefault(false);
    HelpBtn = new QPushButton("Help", this);
    HelpBtn->setObjectName("HelpBtn");
    HelpBtn->setAutoDefault(false);

    auto *grid = new QGridLayout;
    grid->addWidget(Label1, 0, 0);
    grid->addWidget(SMTPKey, 0, 1);
    grid->addWidget(ProxyBtn, 0, 2);
    grid->addWidget(Label3, 1, 0);
    grid->addWidget(SMTPServer, 1, 1, 1, 2);
    grid->addWidget(Label4, 2, 0);
    grid->addWidget(SMTPPort, 2, 1);
    grid->addWidget(Label7, 3, 0);
    grid->addWidget(SMTPTls, 3, 1);
    grid->addWidget(SMTPAuth, 4, 1);
    grid->addWidget(Label2, 5, 0);
    grid->addWidget(SMTPUserID, 5, 1, 1, 2);
    grid->addWidget(Label5, 6, 0);
    grid->addWidget(SMTPPassword, 6, 1, 1, 2);
    grid->addWidget(HideBox, 7, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OkBtn);
    buttons->addWidget(CancelBtn);
    buttons->addWidget(HelpBtn);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(Label6);
    layout->addLayout(grid);
    layout->addLayout(buttons);

    // The clicked signal reports user clicks and not setChecked, so loading the profile does not
    // run this handler. textChanged does fire for setText, so loading the port runs
    // SMTPPortChange.
    connect(SMTPAuth, &QCheckBox::clicked, this, [this] { SMTPAuthClick(); });
    connect(HideBox, &QCheckBox::clicked, this, [this] { HideBoxClick(); });
    connect(SMTPPort, &QLineEdit::textChanged, this, [this] { SMTPPortChange(); });
    connect(SMTPPort, &QLineEdit::editingFinished, this, [this] { SMTPPortExit(); });
    connect(SMTPServer, &QLineEdit::editingFinished, this, [this] { SMTPServerExit(); });
    connect(ProxyBtn, &QPushButton::clicked, this, [this] { ProxyBtnClick(); });
    connect(HelpBtn, &QPushButton::clicked, this, [this] { HelpBtnClick(); });
    connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

    // Fonts: the dialog's for the form, the window font for the edits.
    ApplyFont(this, ReadIniFont("dialogfont"));
    const TFont windowFont = ReadIniFont("windowfont");
    for (QLineEdit *edit : { SMTPKey, SMTPServer, SMTPPort, SMTPUserID, SMTPPassword })
        ApplyFont(edit, windowFont);

    // The profile. The port first: its change handler picks a TLS choice, which the stored one
    // then replaces.
    SMTPKey->setText(ToQString(m_config->Values("key")));
    SMTPServer->setText(ToQString(m_config->Values("host")));
    SMTPPort->setText(ToQString(m_config->Values("port")));
    SMTPUserID->setText(ToQString(m_config->Values("userid")));
    // Unprotected once and kept, so that an untouched password compares equal in IsModified.
    m_plainPassword = UnprotectPassword(m_config->Values("password"));
    SMTPPassword->setText(ToQString(m_plainPassword));
    SMTPAuth->setChecked(m_config->Values("auth") == "1");
    // A profile with port 465 and the choice TLS gets SSL from the port handler first and ends
    // with TLS here.
    SelectTls(m_config->Values("tls"));
    // Called by hand because setChecked emits no clicked signal; otherwise the login fields would
    // not follow the loaded state.
    SMTPAuthClick();
    SMTPKey->setFocus();
}

TSMTPHostDlg::~TSMTPHostDlg()
{
    // The field still exists here, since Qt deletes child widgets after this body has run. The
    // field's text and the copy kept for comparison are wiped separately.
    WipeEditText(SMTPPassword);
    WipeString(m_plainPassword);
}

AnsiString TSMTPHostDlg::TlsChoice() const
{
    return FromQString(SMTPTls->currentText());
}

// Finds the entry by its text without regard to case, so "ssl" selects SSL. An empty or unknown
// text selects entry 0, which is "none".
void TSMTPHostDlg::SelectTls(const AnsiString &choice)
{
    for (int i = 0; i < SMTPTls->count(); ++i)
        if (AnsiSameText(FromQString(SMTPTls->itemText(i)), choice)) {
            SMTPTls->setCurrentIndex(i);
            return;
        }
    SMTPTls->setCurrentIndex(0);
}

// Hands the whole login group to one helper, so its state depends on the check box alone.
void TSMTPHostDlg::SMTPAuthClick()
{
    SetAuthFieldsOn(SMTPAuth->isChecked(), SMTPUserID, Label2, SMTPPassword, Label5, HideBox);
}

void TSMTPHostDlg::HideBoxClick()
{
    ShowPasswordTyping(SMTPPassword, HideBox);
}

// Runs on each change of the text, so typing 587 gives "none" for 5 and for 58, then TLS. A port
// outside these four texts resets the choice to "none", so a TLS choice made by hand lasts only if
// it is made after the port is typed.
void TSMTPHostDlg::SMTPPortChange()
{
    const AnsiString port = textOf(SMTPPort);
    if (port == "587" || port == "submission")
        SelectTls("TLS");
    else if (port == "465" || port == "smtps")
        SelectTls("SSL");
    else
        SelectTls("none");
}

// Runs when editing of the port ends. Unlike SMTPPortChange it leaves the choice alone for other
// ports: with 2525 a chosen TLS stays, while 465 puts SSL back over another choice.
void TSMTPHostDlg::SMTPPortExit()
{
    const AnsiString port = textOf(SMTPPort);
    if (port == "587" || port == "submission")
        SelectTls("TLS");
    else if (port == "465" || port == "smtps")
        SelectTls("SSL");
}

// Offers the server as the name, but never replaces a name that is already there.
void TSMTPHostDlg::SMTPServerExit()
{
    if (SMTPKey->text().isEmpty())
        SMTPKey->setText(SMTPServer->text());
}

void TSMTPHostDlg::ProxyBtnClick()
{
    ShowProxyManager(this);
}

void TSMTPHostDlg::HelpBtnClick()
{
    ShowHelp(this, "::/html/smtphost.htm>smtphosts");
}

// Compares with the profile as it was on opening, since nothing is written back before the checks
// pass. The auth value is compared as a truth value, so a missing one equals "0"; the others are
// compared as text, so a missing tls value differs from "none".
bool TSMTPHostDlg::IsModified() const
{
    return textOf(SMTPKey) != m_config->Values("key")
        || textOf(SMTPServer) != m_config->Values("host")
        || textOf(SMTPPort) != m_config->Values("port")
        || textOf(SMTPUserID) != m_config->Values("userid")
        || textOf(SMTPPassword) != m_plainPassword || TlsChoice() != m_config->Values("tls")
        || SMTPAuth->isChecked() != (m_config->Values("auth") == "1");
}

// Works in stages: look for changes, ask the user, check the entries, protect the password, write.
// A failed check of an entry shows a message, moves the focus to the field concerned and returns
// false, so that done() keeps the editor open.
bool TSMTPHostDlg::FormCloseQuery(int &result)
{
    if (!IsModified()) {
        // Nothing changed: the caller sees no new profile, whatever button closed.
        result = QDialog::Rejected;
        return true;
    }
    switch (AskSaveChanges(this, "Your host info is modified. Save your changes? ", result)) {
    case TSaveAnswer::Discard:
        return true;
    case TSaveAnswer::Stay:
        return false;
    // Only this answer leads on to the checks; the other two return with the profile unwritten.
    case TSaveAnswer::Save:
        break;
    }

    const char *const colonText = "Sorry, colons ':' not allowed in Name and Server fields.   ";
    if (textOf(SMTPServer).contains(':')) {
        ShowMessageDlg(this, colonText, mtInformation, mbOK);
        SMTPServer->setFocus();
        return false;
    }
    if (textOf(SMTPKey).contains(':')) {
        ShowMessageDlg(this, colonText, mtInformation, mbOK);
        SMTPKey->setFocus();
        return false;
    }
    // Covers a name that is still empty or was cleared again. The server has passed the colon
    // check by now, so the copied name passes it as well.
    if (SMTPKey->text().isEmpty() && !SMTPServer->text().isEmpty())
        SMTPKey->setText(SMTPServer->text());
    // An empty port becomes 25 without TLS. Setting both keeps the rules below from asking about a
    // port the user never typed.
    if (SMTPPort->text().isEmpty()) {
        SMTPPort->setText("25");
        SelectTls("none");
    }

    // The port and the TLS mode belong together.
    const AnsiString port = textOf(SMTPPort);
    // a and b are the two port texts that match, number is the port shown in the question, choice
    // is the TLS entry that fits, and asked is its text at the end of the question.
    struct PortRule {
        const char *a, *b, *number, *choice, *asked;
    };
    const PortRule rules[] = {
        { "587", "submission", "587", "TLS", "TLS" },
        { "465", "smtps", "465", "SSL", "SSL" },
        { "25", "smtp", "25", "none", "none" },
    };
    for (const PortRule &rule : rules) {
        // Passes over a rule for another port or one whose TLS choice already fits. A port outside
        // the table, such as 2525, is therefore not questioned.
        if ((port != rule.a && port != rule.b) || TlsChoice() == rule.choice)
            continue;
        // With port "submission" and "none" selected, the first rule applies: the question speaks
        // of port 587 and TLS, and Yes selects TLS. With port 25 and SSL selected, the last rule
        // applies and 'none' appears in quotes.
        const AnsiString setTo = AnsiString(rule.choice) == "none" ? "'none'" : rule.choice;
        const int answer = ShowMessageDlg(this,
            AnsiString("You have set the SMTP port to ") + rule.number
                + " but TLS/SSL is not set to " + setTo + "." + kPortAskTail + rule.asked + "?",
            mtConfirmation, mbYesNo, mrYes);
        // A No is no error: the advice is shown, the user's combination is kept and the remaining
        // checks go on.
        if (answer == mrYes)
            SelectTls(rule.choice);
        else
            ShowMessageDlg(this, kPortNoText, mtInformation, mbOK);
        break;
    }

    if (SMTPServer->text().isEmpty()) {
        ShowMessageDlg(this,
            "Problem! You have to provide an SMTP server to accept your \n"
            "outgoing mail. If you're not sure what it is, check your regular \n"
            "email program.",
            mtInformation, mbOK);
        SMTPServer->setFocus();
        return false;
    }
    // Without authentication both login fields may stay empty.
    if (SMTPAuth->isChecked() && (SMTPUserID->text().isEmpty() || SMTPPassword->text().isEmpty())) {
        ShowMessageDlg(this,
            "Problem! You have SMTP Authentication enabled. That also \n"
            "requires you provide User ID and Password.",
            mtInformation, mbOK);
        (SMTPUserID->text().isEmpty() ? SMTPUserID : SMTPPassword)->setFocus();
        return false;
    }
    const AnsiString name = textOf(SMTPKey);
    // The name becomes a record line's name and the "Host:" value.
    if (!IsValidProfileName(name)) {
        ShowMessageDlg(this, BAD_PROFILE_NAME_TEXT, mtInformation, mbOK);
        SMTPKey->setFocus();
        return false;
    }
    // The list must not hold the edited profile's own name, or saving it without renaming would be
    // refused.
    if (m_names && m_names->IndexOf(name) >= 0) {
        ShowMessageDlg(this, "Sorry, your 'Name' value already exists! It must be unique!   ",
            mtInformation, mbOK);
        SMTPKey->setFocus();
        return false;
    }

    AnsiString stored;
    // Done before the first SetValue, so that a failure here leaves the profile as it was and not
    // half written.
    if (!ProtectTypedPassword(this, SMTPPassword, stored))
        return false;
    m_config->SetValue("key", name);
    m_config->SetValue("host", textOf(SMTPServer));
    // This text was read after the default had been filled in, so an emptied field is stored as
    // 25.
    m_config->SetValue("port", port);
    m_config->SetValue("auth", SMTPAuth->isChecked() ? "1" : "0");
    m_config->SetValue("userid", textOf(SMTPUserID));
    m_config->SetValue("password", stored);
    m_config->SetValue("tls", TlsChoice());
    ShowSMTPHostNameNotice(this, name);
    return true;
}

// QDialog's accept and reject both call this virtual method. Returning without the base call keeps
// the dialog open; otherwise the base gets the result as FormCloseQuery left it.
void TSMTPHostDlg::done(int result)
{
    if (!FormCloseQuery(result))
        return;
    QDialog::done(result);
}

// ---- the notice
// -----------------------------------------------------------------------------------

TSMTPHostDSADlg::TSMTPHostDSADlg(QWidget *owner)
    : QDialog(owner)
{
    setObjectName("SMTPHostDSADlg");
    setWindowTitle("SMTP Host Name");
    Label1 = new QLabel("***IMPORTANT***", this);
    Label1->setObjectName("Label1");
    RichEdit1 = new QPlainTextEdit(this);
    RichEdit1->setObjectName("RichEdit1");
    RichEdit1->setReadOnly(true);
    DontShow = new QCheckBox("Don't show me this again", this);
    DontShow->setObjectName("DontShow");
    Button1 = new QPushButton("Ok", this);
    Button1->setObjectName("Button1");
    Button1->setDefault(true);
    auto *bottom = new QHBoxLayout;
    bottom->addWidget(DontShow);
    bottom->addStretch();
    bottom->addWidget(Button1);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(Label1, 0, Qt::AlignHCenter);
    layout->addWidget(RichEdit1, 1);
    layout->addLayout(bottom);
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);

    ApplyFont(this, ReadIniFont("dialogfont"));
    // Set after the dialog font so the heading keeps its own. The style hint steers Qt to another
    // serif font where the named family is absent.
    QFont big("Times New Roman");
    big.setStyleHint(QFont::Serif);
    big.setPointSize(14);
    big.setBold(true);
    Label1->setFont(big);
    resize(420, 260);
}

// For the name "work" the text ends with a blank line and then "Host: work".
AnsiString SMTPHostNameNoticeText(const AnsiString &name)
{
    return "When you use this host in your VN message Host header, you MUST use the value in the "
           "NAME field rather than the host name itself. Granted, they may be the same, but "
           "nonetheless, VN keys on the name field. The correct header for this host would "
           "be:\n\nHost: "
        + name;
}

void ShowSMTPHostNameNotice(QWidget *owner, const AnsiString &name)
{
    // The key read here has to be the one written below, or the user's choice would have no
    // effect.
    if (ReadIniBool(SEC_DONTSHOW, "proxydsadlg", false))
        return;
    TSMTPHostDSADlg dlg(owner);
    dlg.RichEdit1->setPlainText(ToQString(SMTPHostNameNoticeText(name)));
    const int result = ExecModal(dlg);
    // The answer counts only when the notice was closed with its Ok button.
    if (result == QDialog::Accepted && dlg.DontShow->isChecked())
        WriteIniBool(SEC_DONTSHOW, "proxydsadlg", true);
}

// ---- entry points
// ----------------------------------------------------------------------------------

bool NewSMTPHostDialog(QWidget *owner, StringList *config, const StringList *names)
{
    // The defaults go in before the dialog opens, so IsModified compares against them: a new
    // profile closed untouched counts as unmodified and gives false. They remain in config after a
    // cancel too.
    if (config->Values("port").isEmpty())
        config->SetValue("port", "25");
    if (config->Values("tls").isEmpty())
        config->SetValue("tls", "none");
    TSMTPHostDlg dlg(owner, config, names);
    return ExecModal(dlg) == QDialog::Accepted;
}

// Fills in nothing beforehand, so an empty stored port shows as empty until FormCloseQuery turns
// it into 25. Ok without a change gives false, because FormCloseQuery makes it Rejected.
bool EditSMTPHostDialog(QWidget *owner, StringList *config, const StringList *names)
{
    TSMTPHostDlg dlg(owner, config, names);
    return ExecModal(dlg) == QDialog::Accepted;
}
