/*
 * Runs a modal form on one proxy profile, held as named values in a list that belongs to the
 * caller. The constructor fills the widgets from that list, the click handlers keep dependent
 * widgets in step, and done() decides whether the form may close. It asks FormCloseQuery, which
 * combines RunChecks and IsModified and writes the list only once the form has passed. Until then
 * the widgets are the working copy, so a refused or discarded close leaves the list as it was. The
 * opening name and the unprotected password are kept as members because the later comparisons need
 * them.
 */
#include "transport/proxydlgs2.h"

#include "shell/help.h"
#include "shell/passphrasefield.h"
#include "shell/utility.h"
#include "transport/profiles.h"
#include "shell/settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

AnsiString textOf(const QLineEdit *edit)
{
    return FromQString(edit->text());
}

} // namespace

// The order is widgets, layout, connections, then values. An empty config stands for a new profile
// and skips the loading step. config must not be null, and both pointers are kept, so the lists
// have to outlive the dialog. records may be null: the duplicate check is then left out and the
// offered name is "proxy1".
TProxyDlg2::TProxyDlg2(QWidget *owner, StringList *config, const StringList *records)
    : QDialog(owner)
    , m_config(config)
    , m_records(records)
{
    setObjectName("ProxyDlg2");

    Name = new QLineEdit(this);
    Name->setObjectName("Name");
    Label1 = new QLabel("&Name", this);
    Label1->setObjectName("Label1");
    Label1->setBuddy(Name);
    Host = new QLineEdit(this);
    Host->setObjectName("Host");
    Label2 = new QLabel("&Proxy Server", this);
    Label2->setObjectName("Label2");
    Label2->setBuddy(Host);
    GroupBox1 = new QGroupBox("Protocol/Port", this);
    GroupBox1->setObjectName("GroupBox1");
    SMTPBox = new QCheckBox("SMTP", GroupBox1);
    SMTPBox->setObjectName("SMTPBox");
    SMTPPort = new QLineEdit(GroupBox1);
    SMTPPort->setObjectName("SMTPPort");
    HTTPBox = new QCheckBox("HTTP", GroupBox1);
    HTTPBox->setObjectName("HTTPBox");
    HTTPPort = new QLineEdit(GroupBox1);
    HTTPPort->setObjectName("HTTPPort");
    Socks = new QComboBox(this);
    Socks->setObjectName("Socks");
    // The entry texts are themselves the stored values, so SocksChoice can be written to the
    // profile unchanged. RunChecks compares with "no" and "4a" literally, so a changed spelling
    // here has to be changed there too.
    for (const char *level : { "no", "4", "4a", "5" })
        Socks->addItem(QString::fromLatin1(level));
    Socks->setCurrentIndex(0);
    Label3 = new QLabel("&Socks", this);
    Label3->setObjectName("Label3");
    Label3->setBuddy(Socks);
    TOR = new QCheckBox("&TOR", this);
    TOR->setObjectName("TOR");
    Auth = new QCheckBox("&Authentication", this);
    Auth->setObjectName("Auth");
    UserID = new QLineEdit(this);
    UserID->setObjectName("UserID");
    Label5 = new QLabel("&User ID", this);
    Label5->setObjectName("Label5");
    Label5->setBuddy(UserID);
    Password = new QLineEdit(this);
    Password->setObjectName("Password");
    Password->setEchoMode(QLineEdit::Password);
    GuardSecretField(Password);
    Label6 = new QLabel("Pass&word", this);
    Label6->setObjectName("Label6");
    Label6->setBuddy(Password);
    HideBox = new QCheckBox("&Hide typing", this);
    HideBox->setObjectName("HideBox");
    HideBox->setChecked(true);
    OkBtn = new QPushButton("Ok", this);
    OkBtn->setObjectName("OkBtn");
    OkBtn->setDefault(true);
    CancelBtn = new QPushButton("Cancel", this);
    CancelBtn->setObjectName("CancelBtn");
    // Qt makes push buttons in a dialog auto-default, so a focused Cancel would otherwise take
    // over the Enter key from Ok.
    CancelBtn->setAutoDefault(false);
    HelpBtn = new QPushButton("Help", this);
    HelpBtn->setObjectName("HelpBtn");
    HelpBtn->setAutoDefault(false);

    auto *protocols = new QGridLayout(GroupBox1);
    protocols->addWidget(SMTPBox, 0, 0);
    protocols->addWidget(SMTPPort, 0, 1);
    protocols->addWidget(HTTPBox, 1, 0);
    protocols->addWidget(HTTPPort, 1, 1);
    auto *grid = new QGridLayout;
    grid->addWidget(Label1, 0, 0);
    grid->addWidget(Name, 0, 1, 1, 2);
    grid->addWidget(Label2, 1, 0);
    grid->addWidget(Host, 1, 1, 1, 2);
    grid->addWidget(GroupBox1, 2, 0, 1, 3);
    grid->addWidget(Label3, 3, 0);
    grid->addWidget(Socks, 3, 1);
    grid->addWidget(TOR, 3, 2);
    grid->addWidget(Auth, 4, 1);
    grid->addWidget(Label5, 5, 0);
    grid->addWidget(UserID, 5, 1, 1, 2);
    grid->addWidget(Label6, 6, 0);
    grid->addWidget(Password, 6, 1, 1, 2);
    grid->addWidget(HideBox, 7, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OkBtn);
    buttons->addWidget(CancelBtn);
    buttons->addWidget(HelpBtn);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(buttons);

    // clicked is sent for a click by the user but not for setChecked, so loading a profile below
    // does not run these handlers. TORClick therefore cannot overwrite a stored Socks level while
    // the form is being filled.
    connect(SMTPBox, &QCheckBox::clicked, this, [this] { SMTPBoxClick(); });
    connect(HTTPBox, &QCheckBox::clicked, this, [this] { HTTPBoxClick(); });
    connect(Auth, &QCheckBox::clicked, this, [this] { AuthClick(); });
    connect(HideBox, &QCheckBox::clicked, this, [this] { HideBoxClick(); });
    connect(TOR, &QCheckBox::clicked, this, [this] { TORClick(); });
    connect(HelpBtn, &QPushButton::clicked, this, [this] { HelpBtnClick(); });
    connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    // Only the user's own typing counts as an edit of the Name.
    connect(Name, &QLineEdit::textEdited, this, [this] { m_nameEdited = true; });

    // 1. Fonts: the dialog's for the form and the Name, the window font for the other fields.
    ApplyFont(this, ReadIniFont("dialogfont"));
    const TFont windowFont = ReadIniFont("windowfont");
    for (QWidget *w :
        std::initializer_list<QWidget *> { Host, SMTPPort, HTTPPort, Socks, UserID, Password })
        ApplyFont(w, windowFont);

    // 2. The profile.
    if (m_config->Count() > 0) {
        // Kept so that RunChecks can let the profile retain its own name, which is already among
        // the records.
        m_openingName = m_config->Values("proxy");
        Name->setText(ToQString(m_openingName));
        Host->setText(ToQString(m_config->Values("host")));
        SMTPBox->setChecked(m_config->Values("smtpproxy") == "1");
        SMTPPort->setText(ToQString(m_config->Values("smtpport")));
        HTTPBox->setChecked(m_config->Values("httpproxy") == "1");
        HTTPPort->setText(ToQString(m_config->Values("httpport")));
        TOR->setChecked(m_config->Values("tor") == "1");
        Auth->setChecked(m_config->Values("auth") == "1");
        Socks->setCurrentIndex(socksIndexOf(m_config->Values("socks")));
        UserID->setText(ToQString(m_config->Values("userid")));
        // The plain text is kept because IsModified compares it with what is typed; the stored
        // form is protected and cannot be compared directly.
        m_plainPassword = UnprotectPassword(m_config->Values("password"));
        Password->setText(ToQString(m_plainPassword));
    }
    // Setting the tick from code sent no clicked signal, so the state of the authentication fields
    // has to be brought in line here, for a new profile as well.
    AuthClick();
    // 3. A new profile is offered the first free name.
    if (Name->text().isEmpty())
        Name->setText(ToQString(NextFreeProxyName(m_records)));
    // 4.
    m_nameEdited = false;
}

TProxyDlg2::~TProxyDlg2()
{
    // The field still exists at this point: Qt deletes child widgets in the base class destructor,
    // which runs after this body.
    WipeEditText(Password);
    WipeString(m_plainPassword);
}

// Tries 1, 2, 3 and so on until a name is unused. With records named proxy1 and proxy3 the result
// is "proxy2"; with no records, or a null list, it is "proxy1".
AnsiString TProxyDlg2::NextFreeProxyName(const StringList *records)
{
    for (int n = 1;; ++n) {
        const AnsiString name = "proxy" + IntToStr(n);
        if (!records || records->IndexOfName(name) < 0)
            return name;
    }
}

// Turns a stored level into a combo box index, ignoring case: "4A" finds "4a" at index 2. An empty
// value counts as "no", and an unknown one also falls back to index 0, so the result is a valid
// index in every case.
int TProxyDlg2::socksIndexOf(const AnsiString &socks) const
{
    const AnsiString wanted = socks.isEmpty() ? AnsiString("no") : socks;
    for (int i = 0; i < Socks->count(); ++i)
        if (AnsiSameText(FromQString(Socks->itemText(i)), wanted))
            return i;
    return 0; // "no"
}

AnsiString TProxyDlg2::SocksChoice() const
{
    return FromQString(Socks->currentText());
}

void TProxyDlg2::SelectSocks(const AnsiString &socks)
{
    Socks->setCurrentIndex(socksIndexOf(socks));
}

void TProxyDlg2::SMTPBoxClick()
{
    SetProfileEditOn(SMTPPort, SMTPBox->isChecked());
}

void TProxyDlg2::HTTPBoxClick()
{
    SetProfileEditOn(HTTPPort, HTTPBox->isChecked());
}

// The labels and the hide box are passed along with the two fields, so the whole group follows the
// tick together.
void TProxyDlg2::AuthClick()
{
    SetAuthFieldsOn(Auth->isChecked(), UserID, Label5, Password, Label6, HideBox);
}

void TProxyDlg2::HideBoxClick()
{
    ShowPasswordTyping(Password, HideBox);
}

// Ticking picks level 4a, but unticking leaves the level alone. The user can still choose another
// level afterwards, which is why RunChecks looks at the pair again.
void TProxyDlg2::TORClick()
{
    if (TOR->isChecked())
        SelectSocks("4a");
}

void TProxyDlg2::HelpBtnClick()
{
    ShowHelp(this, "::/html/proxyhost.htm>vncshelp");
}

// Stops at the first failure, so the user sees one message at a time. Required fields come before
// the Tor questions, and those can change the form: a "yes" may tick TOR or switch Socks to 4a.
// Callers must therefore read the widgets after this call, not before it.
bool TProxyDlg2::RunChecks()
{
    const AnsiString name = textOf(Name);
    // Returns false so that each check below can show its message, move the focus and leave in a
    // single statement.
    auto refuse = [this](const AnsiString &text, QWidget *focus) {
        ShowMessageDlg(this, text, mtInformation, mbOK);
        if (focus)
            focus->setFocus();
        return false;
    };
    // The name becomes a record line's name and a "Proxy:" value.
    if (name.isEmpty())
        return refuse("Sorry, Name is a required field!   ", Name);
    if (!IsValidProfileName(name))
        return refuse(BAD_PROFILE_NAME_TEXT, Name);
    // The opening name is exempt, since an edited profile finds itself in the records. For a new
    // profile the opening name is empty, and an empty name was refused above, so each new name is
    // looked up.
    if (name != m_openingName && m_records && m_records->IndexOfName(name) >= 0)
        return refuse(
            "The name you've chosen for this proxy, " + name + ",  \nalready exists!", Name);
    if (Host->text().isEmpty())
        return refuse("Sorry, Host is a required field!   ", Host);
    if (!SMTPBox->isChecked() && !HTTPBox->isChecked())
        return refuse("You must tick at lease 1 protocol and enter a port number!   ", SMTPBox);
    if (SMTPBox->isChecked() && SMTPPort->text().isEmpty())
        return refuse("You've ticked SMTP protocol. A port number is required!   ", SMTPPort);
    // This comes before the Tor questions, so an SMTP proxy set to "no" is refused here, even if a
    // later answer would have picked 4a.
    if (SMTPBox->isChecked() && SocksChoice() == "no")
        return refuse("You indicate this is am SMTP proxy. SMTP requires Socks Level   \n"
                      "of 4 or greater!",
            Socks);
    if (HTTPBox->isChecked() && HTTPPort->text().isEmpty())
        return refuse("You've ticked HTTP protocol. A port number is required!   ", HTTPPort);
    // The focus goes to the first of the two fields that is empty: User ID if it is blank,
    // otherwise Password.
    if (Auth->isChecked() && (UserID->text().isEmpty() || Password->text().isEmpty()))
        return refuse(
            "Since you've enabled Authentication, both User ID and Password are required.",
            UserID->text().isEmpty() ? UserID : Password);

    // A local Tor client is recognised by its usual port.
    const AnsiString host = textOf(Host);
    // Pairs each port field with the word that names it in the question, so both protocols share
    // one loop.
    const struct {
        QLineEdit *port;
        const char *word;
    } torPorts[] = { { SMTPPort, "SMTP" }, { HTTPPort, "HTTP" } };
    for (const auto &p : torPorts) {
        // TOR is tested again on each pass. If both ports are 9050 and the first question is
        // answered with yes, TOR is ticked and the second question is skipped; after a no, it is
        // asked for HTTP too.
        if (host == "127.0.0.1" && textOf(p.port) == "9050" && !TOR->isChecked()) {
            if (ShowMessageDlg(this,
                    AnsiString("Your host is '127.0.0.1' and your ") + p.word
                        + " port is '9050'.  \nIs this a TOR proxy?",
                    mtConfirmation, mbYesNo, mrYes)
                == mrYes) {
                TOR->setChecked(true);
                // The tick set from code does not run TORClick, so the level has to be selected
                // here as well.
                SelectSocks("4a");
            }
        }
    }
    // Reached when the user ticked TOR, which picked 4a, and then set Socks back to "no", or when
    // a profile was loaded that way. Level "no" is refused outright, while the next check lets
    // other levels through on request.
    if (TOR->isChecked() && SocksChoice() == "no") {
        ShowMessageDlg(this,
            "You've indicated this is a TOR proxy but you have Socks set\n"
            "to 'no'. TOR is a socks proxy. You have to select a Socks level\n"
            "or untick the TOR checkbox. If the proxy is TOR you should set\n"
            "Socks to 4a.",
            mtConfirmation, mbOK);
        Socks->setFocus();
        return false;
    }
    // Only levels 4 and 5 get this far. Yes switches to 4a, No keeps the chosen level and accepts
    // it, and any other answer returns to the form with the focus on Socks.
    if (TOR->isChecked() && SocksChoice() != "4a") {
        const int answer = ShowMessageDlg(this,
            "You've indicated this is a TOR proxy but you haven't chosen  \n"
            "Socks Level 4a. TOR requires Socks 4a. Shall I correct that?   ",
            mtConfirmation, mbYesNoCancel, mrYes);
        if (answer == mrYes) {
            SelectSocks("4a");
        } else if (answer != mrNo) {
            Socks->setFocus();
            return false;
        }
    }
    return true;
}

// The name is judged by the typing flag rather than by comparison, because the name offered for a
// new profile differs from the empty config without the user having done anything. Missing values
// read as empty, unticked or "no", so an untouched new form counts as unmodified.
bool TProxyDlg2::IsModified() const
{
    return m_nameEdited || textOf(Host) != m_config->Values("host")
        || textOf(SMTPPort) != m_config->Values("smtpport")
        || textOf(HTTPPort) != m_config->Values("httpport")
        || textOf(UserID) != m_config->Values("userid") || textOf(Password) != m_plainPassword
        || SMTPBox->isChecked() != (m_config->Values("smtpproxy") == "1")
        || HTTPBox->isChecked() != (m_config->Values("httpproxy") == "1")
        || TOR->isChecked() != (m_config->Values("tor") == "1")
        || Auth->isChecked() != (m_config->Values("auth") == "1")
        || Socks->currentIndex() != socksIndexOf(m_config->Values("socks"));
}

bool TProxyDlg2::FormCloseQuery(int &result)
{
    // The checks run before the comparison for two reasons: Ok on an unchanged but invalid profile
    // is still refused, and the Tor answers may alter widgets that IsModified then has to see.
    if (result == QDialog::Accepted && !RunChecks())
        return false;
    // Ok without a change is reported as Rejected, so a true result from the dialog functions
    // means that config was really written. The manager relies on this to avoid marking its list
    // as modified.
    if (!IsModified()) {
        result = QDialog::Rejected;
        return true;
    }
    // Noted before result is handed to AskSaveChanges. It is true for a close by any way other
    // than Ok, in which case RunChecks has not run yet.
    const bool asked = result != QDialog::Accepted;
    switch (AskSaveChanges(this, "Your proxy info is modified. Save your changes? ", result)) {
    case TSaveAnswer::Discard:
        return true;
    case TSaveAnswer::Stay:
        return false;
    case TSaveAnswer::Save:
        break;
    }
    // Checked already when the Ok button closed it.
    if (asked && !RunChecks())
        return false;

    // The password is converted before the first SetValue. If that fails, the form stays open and
    // config has not been half written.
    AnsiString stored;
    if (!ProtectTypedPassword(this, Password, stored))
        return false;
    m_config->SetValue("proxy", textOf(Name));
    m_config->SetValue("host", textOf(Host));
    m_config->SetValue("smtpproxy", SMTPBox->isChecked() ? "1" : "0");
    m_config->SetValue("smtpport", textOf(SMTPPort));
    m_config->SetValue("httpproxy", HTTPBox->isChecked() ? "1" : "0");
    m_config->SetValue("httpport", textOf(HTTPPort));
    m_config->SetValue("socks", SocksChoice());
    m_config->SetValue("tor", TOR->isChecked() ? "1" : "0");
    m_config->SetValue("auth", Auth->isChecked() ? "1" : "0");
    m_config->SetValue("userid", textOf(UserID));
    m_config->SetValue("password", stored);
    return true;
}

// Ok, Cancel, Escape and the window's close button all end here in Qt, so one check covers them.
// Returning without calling the base class keeps the dialog open, and the base class receives the
// result as FormCloseQuery left it.
void TProxyDlg2::done(int result)
{
    if (!FormCloseQuery(result))
        return;
    QDialog::done(result);
}

// Expects an empty config, since any entry in it would be loaded as an existing profile.
bool NewProxyDialog(QWidget *owner, StringList *config, const StringList *records)
{
    TProxyDlg2 dlg(owner, config, records);
    dlg.setWindowTitle("New Proxy");
    return ExecModal(dlg) == QDialog::Accepted;
}

// Expects config to hold the profile, with its present name under "proxy"; otherwise that name
// would be refused as a duplicate.
bool EditProxyDialog(QWidget *owner, StringList *config, const StringList *records)
{
    TProxyDlg2 dlg(owner, config, records);
    dlg.setWindowTitle("Editing Proxy");
    return ExecModal(dlg) == QDialog::Accepted;
}
