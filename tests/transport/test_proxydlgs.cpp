// The proxy editor (its checks, Tor recognition, what it stores) and the Proxy Manager (rows,
// default boxes, commands, the settings keys and the refresh message).

#include "transport/proxydlgs2.h"
#include "transport/proxymandlgs.h"
#include "transport/smtphostdlgs.h"
#include "transportfixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <functional>

using namespace vnotest;

namespace {

const char *kHostText = "Sorry, Host is a required field!   ";
const char *kTor4aText = "You've indicated this is a TOR proxy but you haven't chosen  \n"
                         "Socks Level 4a. TOR requires Socks 4a. Shall I correct that?   ";

// Two profiles as a manager saves them: one for mail, one for downloads.
const StringList kRecord {
    "Mail=proxy=Mail,host=127.0.0.1,socks=4a,tor=1,smtpproxy=1,smtpport=9050,httpproxy=0",
    "Web=proxy=Web,host=proxy.example,socks=no,tor=0,smtpproxy=0,httpproxy=1,httpport=8080",
};

class ProxyTest : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        SetModalHook([this](QDialog &d) -> int {
            if (auto *editor = qobject_cast<TProxyDlg2 *>(&d)) {
                ++editors;
                captions.append(editor->windowTitle());
                return editorDriver ? editorDriver(*editor) : int(QDialog::Rejected);
            }
            if (auto *manager = qobject_cast<TProxyManDlg *>(&d)) {
                ++managers;
                manager->done(QDialog::Accepted);
                return manager->result();
            }
            ADD_FAILURE() << "unexpected dialog " << d.objectName().toStdString();
            return QDialog::Rejected;
        });
    }

    struct Fields {
        const char *name = "p";
        const char *host = "proxy.example";
        bool smtp = false;
        const char *smtpPort = "";
        bool http = true;
        const char *httpPort = "8080";
        const char *socks = "no";
        bool tor = false;
        bool auth = false;
        const char *user = "";
        const char *password = "";
    };
    static void fill(TProxyDlg2 &dlg, const Fields &f)
    {
        dlg.Name->setText(ToQString(f.name));
        dlg.Host->setText(ToQString(f.host));
        dlg.SMTPBox->setChecked(f.smtp);
        dlg.SMTPPort->setText(ToQString(f.smtpPort));
        dlg.HTTPBox->setChecked(f.http);
        dlg.HTTPPort->setText(ToQString(f.httpPort));
        dlg.SelectSocks(f.socks);
        dlg.TOR->setChecked(f.tor);
        dlg.Auth->setChecked(f.auth);
        dlg.AuthClick();
        dlg.UserID->setText(ToQString(f.user));
        dlg.Password->setText(ToQString(f.password));
    }

    int editors = 0;
    int managers = 0;
    QStringList captions;
    std::function<int(TProxyDlg2 &)> editorDriver;
};

QList<AnsiString> entries(const QComboBox *box)
{
    QList<AnsiString> e;
    for (int i = 0; i < box->count(); ++i)
        e.append(BoxEntry(box, i));
    return e;
}

QTreeWidgetItem *rowNamed(TProxyManDlg &dlg, const char *name)
{
    for (int i = 0; i < dlg.ListView->topLevelItemCount(); ++i)
        if (RowOfItem(dlg.ListView->topLevelItem(i)).Caption == name)
            return dlg.ListView->topLevelItem(i);
    return nullptr;
}

void select(TProxyManDlg &dlg, const char *name)
{
    dlg.ListView->clearSelection();
    QTreeWidgetItem *item = rowNamed(dlg, name);
    ASSERT_TRUE(item) << name;
    item->setSelected(true);
}

} // namespace

TEST_F(ProxyTest, EditorOpensWithTheProfile)
{
    const StringList some { "proxy1=x", "Proxy3=y" };
    EXPECT_EQ(TProxyDlg2::NextFreeProxyName(nullptr), AnsiString("proxy1"));
    EXPECT_EQ(TProxyDlg2::NextFreeProxyName(&some), AnsiString("proxy2"));
    const StringList two { "PROXY1=x", "proxy2=y" };
    EXPECT_EQ(TProxyDlg2::NextFreeProxyName(&two), AnsiString("proxy3"));

    {
        StringList config;
        TProxyDlg2 dlg(nullptr, &config, &some);
        EXPECT_EQ(dlg.Name->text(), QString("proxy2"));
        EXPECT_FALSE(dlg.NameEdited());
        EXPECT_FALSE(dlg.IsModified());
        EXPECT_EQ(dlg.SocksChoice(), AnsiString("no"));
        EXPECT_FALSE(dlg.UserID->isEnabled() || dlg.Password->isEnabled());
        EXPECT_FALSE(dlg.HideBox->isEnabled());
        EXPECT_TRUE(dlg.HideBox->isChecked());
    }
    AnsiString pw;
    ASSERT_TRUE(ProtectPassword("pass word", pw));
    for (const char *socks : { "4A", "weird" }) {
        StringList config { "proxy=p", "host=h", "socks=" + AnsiString(socks), "auth=1", "userid=u",
            "password=" + pw };
        TProxyDlg2 dlg(nullptr, &config, &some);
        EXPECT_EQ(dlg.SocksChoice(), AnsiString(AnsiSameText(socks, "4a") ? "4a" : "no"));
        EXPECT_EQ(dlg.Password->text(), QString("pass word"));
        EXPECT_TRUE(dlg.UserID->isEnabled() && dlg.Password->isEnabled());
        // An unknown socks text shows as "no", the entry it selects: no change.
        EXPECT_FALSE(dlg.IsModified());
    }
    // Only the user's own typing marks the Name as edited.
    StringList config { "proxy=p", "host=h" };
    TProxyDlg2 dlg(nullptr, &config, nullptr);
    EXPECT_FALSE(dlg.NameEdited());
    QTest::keyClicks(dlg.Name, "q");
    EXPECT_TRUE(dlg.NameEdited());
    EXPECT_TRUE(dlg.IsModified());
    // Ticking TOR selects 4a; unticking changes nothing.
    dlg.TOR->setChecked(true);
    dlg.TORClick();
    EXPECT_EQ(dlg.SocksChoice(), AnsiString("4a"));
    dlg.SelectSocks("5");
    dlg.TOR->setChecked(false);
    dlg.TORClick();
    EXPECT_EQ(dlg.SocksChoice(), AnsiString("5"));
}

// Ok at once on a new profile is refused for its missing host; Cancel then closes quietly.
TEST_F(ProxyTest, NewProfileNeedsAHost)
{
    StringList config;
    const StringList records;
    editorDriver = [](TProxyDlg2 &e) {
        e.done(QDialog::Accepted);
        EXPECT_EQ(e.result(), 0);
        EXPECT_EQ(e.focusWidget(), e.Host);
        e.done(QDialog::Rejected);
        return e.result();
    };
    EXPECT_FALSE(NewProxyDialog(&m_main, &config, &records));
    EXPECT_EQ(captions, QStringList { "New Proxy" });
    EXPECT_EQ(texts(), QList<AnsiString> { shown(kHostText) });
    EXPECT_TRUE(config.IsEmpty());
}

// Every refusal: its text, the focused field, and the profile untouched.
TEST_F(ProxyTest, Refusals)
{
    struct Case {
        Fields f;
        const char *text;
        const char *focus;
    };
    auto with = [](auto change) {
        Fields f;
        change(f);
        return f;
    };
    const Case cases[] = {
        { with([](Fields &f) { f.name = "EXISTING"; }),
            "The name you've chosen for this proxy, EXISTING,  \nalready exists!", "Name" },
        { with([](Fields &f) { f.name = ""; }), "Sorry, Name is a required field!   ", "Name" },
        { with([](Fields &f) { f.name = "a:b"; }), BAD_PROFILE_NAME_TEXT, "Name" },
        { with([](Fields &f) { f.name = "a=b"; }), BAD_PROFILE_NAME_TEXT, "Name" },
        { with([](Fields &f) { f.name = "p "; }), BAD_PROFILE_NAME_TEXT, "Name" },
        { with([](Fields &f) { f.name = "\x87p"; }), BAD_PROFILE_NAME_TEXT, "Name" },
        { with([](Fields &f) { f.host = ""; }), kHostText, "Host" },
        { with([](Fields &f) { f.http = false; }),
            "You must tick at lease 1 protocol and enter a port number!   ", "SMTPBox" },
        { with([](Fields &f) {
             f.smtp = true;
             f.socks = "5";
         }),
            "You've ticked SMTP protocol. A port number is required!   ", "SMTPPort" },
        { with([](Fields &f) {
             f.smtp = true;
             f.smtpPort = "1080";
         }),
            "You indicate this is am SMTP proxy. SMTP requires Socks Level   \nof 4 or greater!",
            "Socks" },
        { with([](Fields &f) { f.httpPort = ""; }),
            "You've ticked HTTP protocol. A port number is required!   ", "HTTPPort" },
        { with([](Fields &f) {
             f.auth = true;
             f.password = "pw";
         }),
            "Since you've enabled Authentication, both User ID and Password are required.",
            "UserID" },
        { with([](Fields &f) {
             f.auth = true;
             f.user = "u";
         }),
            "Since you've enabled Authentication, both User ID and Password are required.",
            "Password" },
        { with([](Fields &f) { f.tor = true; }),
            "You've indicated this is a TOR proxy but you have Socks set\n"
            "to 'no'. TOR is a socks proxy. You have to select a Socks level\n"
            "or untick the TOR checkbox. If the proxy is TOR you should set\n"
            "Socks to 4a.",
            "Socks" },
    };
    const StringList records { "Existing=proxy=Existing,host=e,httpproxy=1,httpport=80" };
    for (const Case &c : cases) {
        MessageBoxSeam::clear();
        StringList config;
        TProxyDlg2 dlg(nullptr, &config, &records);
        fill(dlg, c.f);
        int result = QDialog::Accepted;
        EXPECT_FALSE(dlg.FormCloseQuery(result)) << c.text;
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1) << c.text;
        EXPECT_EQ(MessageBoxSeam::last().text, shown(c.text));
        ASSERT_TRUE(dlg.focusWidget()) << c.text;
        EXPECT_EQ(dlg.focusWidget()->objectName(), QString(c.focus)) << c.text;
        EXPECT_TRUE(config.IsEmpty());
    }

    // Renaming a profile to its own name in other letters is refused: its own line matches.
    StringList config { "proxy=Existing", "host=e", "httpproxy=1", "httpport=80" };
    TProxyDlg2 dlg(nullptr, &config, &records);
    MessageBoxSeam::clear();
    int result = QDialog::Accepted;
    EXPECT_TRUE(dlg.FormCloseQuery(result)); // unchanged name: no refusal, nothing changed
    EXPECT_EQ(result, int(QDialog::Rejected));
    dlg.Name->setText("existing");
    result = QDialog::Accepted;
    EXPECT_FALSE(dlg.FormCloseQuery(result));
    EXPECT_EQ(MessageBoxSeam::last().text,
        shown("The name you've chosen for this proxy, existing,  \nalready exists!"));
}

// A local Tor client is recognised by host and port; the 4a question and its answers.
TEST_F(ProxyTest, TorRecognition)
{
    struct Case {
        Fields f;
        QList<int> answers;
        QList<AnsiString> asked;
        bool closes;
        const char *tor, *socks;
    };
    auto with = [](auto change) {
        Fields f;
        change(f);
        return f;
    };
    const AnsiString smtpQ = "Your host is '127.0.0.1' and your SMTP port is '9050'.  \n"
                             "Is this a TOR proxy?";
    const AnsiString httpQ = "Your host is '127.0.0.1' and your HTTP port is '9050'.  \n"
                             "Is this a TOR proxy?";
    const Case cases[] = {
        { with([](Fields &f) {
             f.host = "127.0.0.1";
             f.smtp = true;
             f.smtpPort = "9050";
             f.http = false;
             f.socks = "5";
         }),
            { mrYes }, { smtpQ }, true, "1", "4a" },
        { with([](Fields &f) {
             f.host = "127.0.0.1";
             f.httpPort = "9050";
         }),
            { mrNo }, { httpQ }, true, "0", "no" },
        // Both ports: Yes to the first question settles the second.
        { with([](Fields &f) {
             f.host = "127.0.0.1";
             f.smtp = true;
             f.smtpPort = "9050";
             f.httpPort = "9050";
             f.socks = "4";
         }),
            { mrYes }, { smtpQ }, true, "1", "4a" },
        { with([](Fields &f) {
             f.tor = true;
             f.socks = "5";
         }),
            { mrNo }, { kTor4aText }, true, "1", "5" },
        { with([](Fields &f) {
             f.tor = true;
             f.socks = "4";
         }),
            { mrYes }, { kTor4aText }, true, "1", "4a" },
        { with([](Fields &f) {
             f.tor = true;
             f.socks = "5";
         }),
            { mrCancel }, { kTor4aText }, false, "", "" },
    };
    for (const Case &c : cases) {
        MessageBoxSeam::clear();
        for (int a : c.answers)
            MessageBoxSeam::queueAnswer(a);
        StringList config;
        TProxyDlg2 dlg(nullptr, &config, nullptr);
        fill(dlg, c.f);
        int result = QDialog::Accepted;
        EXPECT_EQ(dlg.FormCloseQuery(result), c.closes) << c.asked.first().constData();
        QList<AnsiString> expected;
        for (const AnsiString &q : c.asked)
            expected.append(shown(q));
        EXPECT_EQ(texts(), expected);
        EXPECT_EQ(config.Values("tor"), AnsiString(c.tor));
        EXPECT_EQ(config.Values("socks"), AnsiString(c.socks));
        if (!c.closes) {
            EXPECT_EQ(dlg.focusWidget(), dlg.Socks);
        }
    }
}

// What an accepted profile holds, in the editor's order, with the password protected.
TEST_F(ProxyTest, AcceptedProfileItems)
{
    StringList config { "proxy=old", "proto=sh", "host=h" };
    TProxyDlg2 dlg(nullptr, &config, nullptr);
    Fields f;
    f.name = "renamed";
    f.smtp = true;
    f.smtpPort = "1080";
    f.http = false;
    f.httpPort = "";
    f.socks = "5";
    f.auth = true;
    f.user = "u";
    f.password = "p, w";
    fill(dlg, f);
    int result = QDialog::Accepted;
    ASSERT_TRUE(dlg.FormCloseQuery(result));
    EXPECT_EQ(result, int(QDialog::Accepted));
    QList<AnsiString> keys;
    for (int i = 0; i < config.Count(); ++i)
        keys.append(config.Names(i));
    // Items the editor does not know stay where they were; the rest follow its order, an
    // empty port leaving no item.
    EXPECT_EQ(keys,
        (QList<AnsiString> { "proxy", "proto", "host", "smtpproxy", "smtpport", "httpproxy",
            "socks", "tor", "auth", "userid", "password" }));
    EXPECT_EQ(config.Values("proxy"), AnsiString("renamed"));
    EXPECT_EQ(config.Values("host"), AnsiString("proxy.example"));
    EXPECT_EQ(config.Values("httpproxy"), AnsiString("0"));
    EXPECT_EQ(config.Values("tor"), AnsiString("0"));
    EXPECT_TRUE(IsProtectedSecret(config.Values("password")));
    EXPECT_EQ(UnprotectPassword(config.Values("password")), AnsiString("p, w"));
}

// Cancel on a changed profile: Cancel stays, No drops the changes, Yes runs the checks.
TEST_F(ProxyTest, CancelOnAChangedProfile)
{
    const AnsiString question = shown("Your proxy info is modified. Save your changes? ");
    StringList config { "proxy=p", "host=h", "httpproxy=1", "httpport=80" };
    const StringList original = config;
    StringList records { "p=proxy=p,host=h,httpproxy=1,httpport=80" };
    TProxyDlg2 dlg(nullptr, &config, &records);
    int result = QDialog::Rejected;
    EXPECT_TRUE(dlg.FormCloseQuery(result)); // unchanged: no question
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());

    dlg.Host->clear();
    MessageBoxSeam::queueAnswer(mrCancel);
    result = QDialog::Rejected;
    EXPECT_FALSE(dlg.FormCloseQuery(result));
    MessageBoxSeam::queueAnswer(mrYes);
    EXPECT_FALSE(dlg.FormCloseQuery(result));
    EXPECT_EQ(texts(), (QList<AnsiString> { question, question, shown(kHostText) }));
    MessageBoxSeam::queueAnswer(mrNo);
    result = QDialog::Rejected;
    EXPECT_TRUE(dlg.FormCloseQuery(result));
    EXPECT_EQ(result, int(QDialog::Rejected));
    EXPECT_EQ(config, original);

    dlg.Host->setText("h2");
    MessageBoxSeam::queueAnswer(mrYes);
    result = QDialog::Rejected;
    EXPECT_TRUE(dlg.FormCloseQuery(result));
    EXPECT_EQ(result, int(QDialog::Accepted));
    EXPECT_EQ(config.Values("host"), AnsiString("h2"));
}

// Rows: protocol letters, the Tor mark, eleven sub-items; the way back drops what rows do not
// hold (the wizard's "proto") and always stores "tor".
TEST_F(ProxyTest, ManagerRows)
{
    TProxyManDlg dlg(nullptr);
    auto *item = new QTreeWidgetItem(dlg.ListView);
    StringList config;
    config.SetCommaText("proxy=Tor,host=127.0.0.1,proto=sh,smtpproxy=1,smtpport=9050,"
                        "httpproxy=1,httpport=9050,tor=1,socks=4a,auth=1,userid=u,password=pw");
    dlg.ProxyConfigToItem(item, config);
    const TProfileRow row = RowOfItem(item);
    EXPECT_EQ(row.Caption, AnsiString("Tor"));
    EXPECT_EQ(row.SubItems,
        (QList<AnsiString> {
            "127.0.0.1", "SH", "4a", "*", "1", "9050", "1", "9050", "1", "u", "pw" }));
    EXPECT_EQ(item->text(2), QString("SH"));
    EXPECT_EQ(item->text(3), QString("4a"));
    StringList back;
    dlg.ItemToProxyConfig(item, back);
    EXPECT_EQ(back.CommaText(),
        AnsiString("proxy=Tor,host=127.0.0.1,socks=4a,tor=1,smtpproxy=1,smtpport=9050,"
                   "httpproxy=1,httpport=9050,auth=1,userid=u,password=pw"));

    StringList plain { "proxy=web", "host=h", "httpproxy=1", "httpport=80" };
    auto *second = new QTreeWidgetItem(dlg.ListView);
    dlg.ProxyConfigToItem(second, plain);
    EXPECT_EQ(RowOfItem(second).SubItems[1], AnsiString("H"));
    dlg.ItemToProxyConfig(second, back);
    EXPECT_EQ(back.CommaText(), AnsiString("proxy=web,host=h,tor=0,httpproxy=1,httpport=80"));

    // A later row of the same name in other letters replaces the earlier row's line.
    auto *third = new QTreeWidgetItem(dlg.ListView);
    dlg.ProxyConfigToItem(third, StringList { "proxy=TOR", "host=other" });
    StringList lines;
    dlg.ListToProxyRecords(lines);
    EXPECT_EQ(lines.Items(),
        (QList<AnsiString> { "TOR=proxy=TOR,host=other,tor=0",
            "web=proxy=web,host=h,tor=0,httpproxy=1,httpport=80" }));
}

// Opening: rows from the record, boxes from the flags, the defaults checked and rewritten in
// the profiles' own spelling; the wizard's proto item lasts until the manager saves.
TEST_F(ProxyTest, ManagerOpening)
{
    StringList record = kRecord;
    record.Add("Wiz=proxy=Wiz,host=w,proto=h,httpproxy=1,httpport=3128,socks=no");
    ASSERT_TRUE(WriteProxies(VNDB, record));
    setIni("settings", "smtpproxy", "MAIL");
    setIni("settings", "httpproxy", "gone");
    {
        TProxyManDlg dlg(nullptr);
        EXPECT_EQ(dlg.windowTitle(), QString("Proxy Manager"));
        EXPECT_EQ(dlg.ListView->topLevelItemCount(), 3);
        EXPECT_EQ(entries(dlg.SMTPBox), (QList<AnsiString> { "none", "Mail" }));
        // A missing default stays chosen, as an entry of its own: it never falls back to "none",
        // which would make the next download connect directly.
        EXPECT_EQ(entries(dlg.HTTPBox), (QList<AnsiString> { "none", "Web", "Wiz", "gone" }));
        EXPECT_EQ(BoxText(dlg.HTTPBox), AnsiString("gone"));
        EXPECT_EQ(texts(),
            QList<AnsiString> { shown("The HTTP proxy you've been using, gone, is missing! I won't  \n"
                                      "connect without it: pick another proxy, or none.") });
        EXPECT_EQ(ini("settings", "smtpproxy"), AnsiString("Mail"));
        EXPECT_EQ(ini("settings", "httpproxy"), AnsiString("gone"));
        EXPECT_FALSE(dlg.HTTPBox->font().bold());
        EXPECT_FALSE(dlg.SMTPBox->font().bold());
        // The timer's check finds nothing more to say.
        MessageBoxSeam::clear();
        dlg.Timer1Timer();
        EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
        EXPECT_FALSE(dlg.Timer1->isActive());
        // Unmodified: Done writes nothing.
        dlg.done(QDialog::Accepted);
        EXPECT_EQ(proxies(), record);
    }
    EXPECT_EQ(m_main.refreshes, 0);

    // Saved once: the proto item is gone, nothing else changes.
    {
        TProxyManDlg dlg(nullptr);
        select(dlg, "Web");
        editorDriver = [](TProxyDlg2 &e) {
            e.HTTPPort->setText("8081");
            e.done(QDialog::Accepted);
            return e.result();
        };
        dlg.Edit1Click();
        EXPECT_EQ(captions, QStringList { "Editing Proxy" });
        dlg.done(QDialog::Accepted);
    }
    const StringList saved = proxies();
    ASSERT_EQ(saved.Count(), 3);
    EXPECT_EQ(saved[0], kRecord[0]);
    EXPECT_EQ(saved[1],
        AnsiString("Web=proxy=Web,host=proxy.example,socks=no,tor=0,smtpproxy=0,httpproxy=1,"
                   "httpport=8081,auth=0"));
    EXPECT_EQ(
        saved[2], AnsiString("Wiz=proxy=Wiz,host=w,socks=no,tor=0,httpproxy=1,httpport=3128"));

    // A record that cannot be read, or none at all: only "none" and the missing defaults, which
    // stay chosen.
    ASSERT_TRUE(WriteProxies(VNDB, StringList()));
    setIni("settings", "smtpproxy", "Mail");
    setIni("settings", "httpproxy", "none");
    MessageBoxSeam::clear();
    TProxyManDlg empty(nullptr);
    EXPECT_EQ(entries(empty.SMTPBox), (QList<AnsiString> { "none", "Mail" }));
    EXPECT_EQ(texts(),
        QList<AnsiString> { shown("The SMTP proxy you've been using, Mail, is missing! I won't  \n"
                                  "connect without it: pick another proxy, or none.") });
    EXPECT_EQ(ini("settings", "smtpproxy"), AnsiString("Mail"));
}

// New adds a row and refills the boxes; the editor sees the current rows as records.
TEST_F(ProxyTest, ManagerNew)
{
    ASSERT_TRUE(WriteProxies(VNDB, kRecord));
    TProxyManDlg dlg(nullptr);
    editorDriver = [](TProxyDlg2 &e) {
        EXPECT_EQ(e.Name->text(), QString("proxy1"));
        e.Name->setText("web"); // taken, in other letters
        e.Host->setText("h");
        e.HTTPBox->setChecked(true);
        e.HTTPPort->setText("3128");
        e.done(QDialog::Accepted);
        EXPECT_EQ(e.result(), 0);
        e.Name->setText("Alpha");
        e.done(QDialog::Accepted);
        return e.result();
    };
    dlg.Add1Click();
    EXPECT_TRUE(
        texts().contains(shown("The name you've chosen for this proxy, web,  \nalready exists!")));
    EXPECT_EQ(dlg.ListView->topLevelItemCount(), 3);
    EXPECT_EQ(entries(dlg.HTTPBox), (QList<AnsiString> { "none", "Alpha", "Web" }));
    EXPECT_TRUE(dlg.Modified());
    EXPECT_EQ(proxies(), kRecord); // nothing written before Done
    dlg.done(QDialog::Accepted);
    EXPECT_EQ(proxies().Count(), 3);
    EXPECT_TRUE(proxies()[2].startsWith("Alpha=proxy=Alpha,host=h,"));
}

// Deleting the default proxy resets its key at once, whatever the manager's closing answer.
TEST_F(ProxyTest, ManagerDeleteTheDefault)
{
    ASSERT_TRUE(WriteProxies(VNDB, kRecord));
    setIni("settings", "smtpproxy", "Mail");
    setIni("settings", "httpproxy", "Web");
    {
        TProxyManDlg dlg(nullptr);
        select(dlg, "Mail");
        EXPECT_TRUE(dlg.EditBtn->isEnabled() && dlg.DeleteBtn->isEnabled());
        MessageBoxSeam::clear();
        MessageBoxSeam::queueAnswer(mrCancel);
        dlg.Delete1Click();
        EXPECT_EQ(dlg.ListView->topLevelItemCount(), 2);
        EXPECT_EQ(MessageBoxSeam::last().text, shown("Delete the proxy, Mail?  \n"));
        EXPECT_EQ(MessageBoxSeam::last().buttons, mbOKCancel);

        MessageBoxSeam::clear();
        MessageBoxSeam::queueAnswer(mrOk);
        dlg.Delete1Click();
        EXPECT_EQ(dlg.ListView->topLevelItemCount(), 1);
        EXPECT_EQ(texts(),
            (QList<AnsiString> { shown("Delete the proxy, Mail?  \n"),
                shown("That was you default SMTP proxy. Now, there's none assigned.  ") }));
        EXPECT_EQ(ini("settings", "smtpproxy"), AnsiString("none"));
        EXPECT_EQ(ini("settings", "httpproxy"), AnsiString("Web"));
        EXPECT_EQ(entries(dlg.SMTPBox), QList<AnsiString> { "none" });
        EXPECT_EQ(BoxText(dlg.SMTPBox), AnsiString("none"));
        EXPECT_EQ(dlg.SMTPDefault(), AnsiString("none"));

        // Nothing is selected now: Edit and Delete do nothing.
        EXPECT_EQ(SelectedRowItem(dlg.ListView), nullptr);
        EXPECT_FALSE(dlg.EditBtn->isEnabled() || dlg.DeleteBtn->isEnabled());
        dlg.PopupMenu1Popup();
        EXPECT_FALSE(dlg.Edit1->isEnabled() || dlg.Delete1->isEnabled());
        MessageBoxSeam::clear();
        dlg.Edit1Click();
        dlg.Delete1Click();
        EXPECT_EQ(editors, 0);
        EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());

        // Closed through the close box without saving: the profile stays in the record.
        MessageBoxSeam::queueAnswer(mrNo);
        dlg.done(QDialog::Rejected);
        EXPECT_EQ(texts(),
            QList<AnsiString> {
                shown("Your proxy info has been modified. If you cancel you'll lose all  \n"
                      "your changes. Save your changes? ") });
    }
    EXPECT_EQ(proxies(), kRecord);
    EXPECT_EQ(ini("settings", "smtpproxy"), AnsiString("none"));
    EXPECT_EQ(m_main.refreshes, 0);
}

// Renaming the HTTP default renames its box entry and key and makes the manager ask the other
// windows to refresh; a pick in the HTTP box writes the key without that message, a pick in
// the SMTP box (its change event) sends it.
TEST_F(ProxyTest, ManagerRenameAndPicksRefreshForms)
{
    ASSERT_TRUE(WriteProxies(VNDB, kRecord));
    setIni("settings", "httpproxy", "Web");
    {
        TProxyManDlg dlg(nullptr);
        select(dlg, "Web");
        editorDriver = [](TProxyDlg2 &e) {
            e.Name->setFocus();
            e.Name->end(false);
            QTest::keyClicks(e.Name, "2");
            e.done(QDialog::Accepted);
            return e.result();
        };
        dlg.Edit1Click();
        EXPECT_EQ(RowOfItem(rowNamed(dlg, "Web2")).Caption, AnsiString("Web2"));
        EXPECT_EQ(BoxText(dlg.HTTPBox), AnsiString("Web2"));
        EXPECT_EQ(entries(dlg.HTTPBox), (QList<AnsiString> { "none", "Web2" }));
        EXPECT_EQ(ini("settings", "httpproxy"), AnsiString("Web2"));
        EXPECT_TRUE(dlg.HTTPDefaultChanged());
        EXPECT_EQ(m_main.refreshes, 0);
        dlg.done(QDialog::Accepted);
    }
    EXPECT_EQ(m_main.refreshes, 1);
    EXPECT_TRUE(proxies()[1].startsWith("Web2=proxy=Web2,"));

    m_main.refreshes = 0;
    {
        TProxyManDlg dlg(nullptr);
        dlg.HTTPBox->setCurrentIndex(0);
        emit dlg.HTTPBox->activated(0);
        EXPECT_EQ(ini("settings", "httpproxy"), AnsiString("none"));
        EXPECT_TRUE(dlg.HTTPBox->font().bold());
        dlg.done(QDialog::Rejected);
    }
    EXPECT_EQ(m_main.refreshes, 0);
    {
        TProxyManDlg dlg(nullptr);
        dlg.SMTPBox->setCurrentIndex(1);
        emit dlg.SMTPBox->activated(1);
        EXPECT_EQ(ini("settings", "smtpproxy"), AnsiString("Mail"));
        EXPECT_FALSE(dlg.SMTPBox->font().bold());
        EXPECT_TRUE(dlg.SMTPDefaultChanged());
        dlg.done(QDialog::Rejected);
    }
    EXPECT_EQ(m_main.refreshes, 1);
}

// The manager opens from the SMTP host editor, and returns true when closed with Done.
TEST_F(ProxyTest, ManagerFromTheSmtpHostEditor)
{
    StringList config { "port=25", "tls=none" };
    TSMTPHostDlg host(nullptr, &config, nullptr);
    host.ProxyBtnClick();
    EXPECT_EQ(managers, 1);
    EXPECT_TRUE(ShowProxyManager(nullptr));
    EXPECT_EQ(managers, 2);
}

// A record that cannot be written keeps the manager open with its rows (the store has said
// why), so nothing is reported as saved that was not.
TEST_F(ProxyTest, ManagerStaysOpenWhenTheRecordCannotBeWritten)
{
    TProxyManDlg dlg(nullptr);
    editorDriver = [](TProxyDlg2 &e) {
        e.Host->setText("h");
        e.HTTPBox->setChecked(true);
        e.HTTPPort->setText("3128");
        e.done(QDialog::Accepted);
        return e.result();
    };
    dlg.Add1Click();
    ASSERT_EQ(dlg.ListView->topLevelItemCount(), 1);
    // The database is gone (closed under the window): nothing can be written.
    VNDB = nullptr;
    dlg.done(QDialog::Accepted);
    EXPECT_EQ(dlg.result(), 0);
    EXPECT_TRUE(dlg.Modified());
    EXPECT_EQ(dlg.ListView->topLevelItemCount(), 1);
    // The user can still leave without saving.
    MessageBoxSeam::queueAnswer(mrNo);
    dlg.done(QDialog::Rejected);
    EXPECT_EQ(dlg.result(), int(QDialog::Rejected));
}
