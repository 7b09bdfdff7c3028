/*
 * Runs a five-page setup wizard and stores its answers as records. Next lets a page go only when
 * its check passes, Back moves without checks, and the last page shows a summary before anything
 * is saved. On Finish the fields are read into one plain answers struct. The free functions turn
 * that struct into message templates, an SMTP host profile and up to two proxy profiles, written
 * to the database and the settings file. Only after that succeeds is the optional desktop entry
 * made. Closing in any other way than Finish goes through one question.
 */
#include "transport/setupdlgs2.h"

#include "message/msgmans.h"
#include "platform/text/atomicfile.h"
#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "shell/passphrasefield.h"
#include "shell/utility.h"
#include "store/vndbs.h"
#include "transport/profiles.h"
#include "shell/settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTextEdit>
#include <QVBoxLayout>

#include <functional>

namespace {

const char *const kCancelText = "You haven't completed VN setup. The program won't be installed \n"
                                "completely, but you can finish later by just running VN.\n\n"
                                "Are you sure you want to quit now?";

// The text is taken exactly as typed, with no trimming, so a field holding one blank does not
// count as empty in the page checks.
AnsiString textOf(const QLineEdit *edit)
{
    return FromQString(edit->text());
}

// The visible item text is also the stored value: "TLS" or "4a" goes from the list into the
// profile as it stands, so rewording an item changes the records.
AnsiString choiceOf(const QComboBox *box)
{
    return FromQString(box->currentText());
}

// Looks for the whole item text, case included. A text the list does not have leaves the current
// choice alone, so "tls" would change nothing where the item reads "TLS".
void selectChoice(QComboBox *box, const char *text)
{
    const int i = box->findText(QString::fromLatin1(text));
    if (i >= 0)
        box->setCurrentIndex(i);
}

// Shows the length of the password but none of its characters: "abc" comes out as "***", and an
// empty password as nothing.
AnsiString stars(const AnsiString &password)
{
    return AnsiString(password.size(), '*');
}

// The head of every ready message: the copy to the outbox, the host profile, the sender.
void addHead(const AnsiString &server, const AnsiString &email, StringList &lines)
{
    lines.Add("Fcc: outbox");
    // This must be the same text under which SaveSetupRecords stores the host profile, as the
    // message refers to the profile by that name alone.
    lines.Add("Host: " + server);
    lines.Add("From: " + email);
}

// Stores the plain password in its protected form under `password` (an empty one stays absent).
bool storePassword(StringList &config, const AnsiString &plain, AnsiString *error)
{
    // The protected form is built in a separate string, so config gets either a complete password
    // value or, on failure, none. The reason goes to the caller only if it passed an error string.
    AnsiString stored, why;
    if (!ProtectPassword(plain, stored, &why)) {
        if (error)
            *error = "the password could not be protected for storing: " + why;
        return false;
    }
    config.SetValue("password", stored);
    return true;
}

} // namespace

// ---- the answers --------------------------------------------------------------------------------

void TSetupAnswers::Wipe()
{
    // Only the passwords are overwritten; addresses, servers and user IDs keep their values, so
    // the struct still describes the setup afterwards, though it can no longer be used to store
    // it.
    WipeString(SMTPPassword);
    WipeString(SMTPProxy.Password);
    WipeString(HTTPProxy.Password);
}

// ---- the records --------------------------------------------------------------------------------

void SetupDefaultMessage(const AnsiString &server, const AnsiString &email, StringList &lines)
{
    // Clearing first lets SaveSetupRecords use one list for all its templates. The other builders
    // in this group do the same, directly or through the builder they call, and a new one has to
    // as well.
    lines.Clear();
    addHead(server, email, lines);
    lines.Add("Chain: *,*,*; copies=2;");
    // The fields that end in a blank are left for the user to fill in; the empty line further down
    // separates the headers from the body.
    lines.Add("To: ");
    lines.Add("Subject: ");
    lines.Add("");
    lines.Add("~~");
}

// A reply starts from the same text as a new message. It has a builder of its own so that it can
// stand in the template table and be changed without touching the default message.
void SetupAnonReply(const AnsiString &server, const AnsiString &email, StringList &lines)
{
    SetupDefaultMessage(server, email, lines);
}

void SetupDefaultArticle(const AnsiString &server, const AnsiString &email, StringList &lines)
{
    lines.Clear();
    addHead(server, email, lines);
    // Unlike the default message, the chain ends in a named remailer instead of a third wildcard,
    // and To: is already filled with the news gateway, which leaves the newsgroup and the subject
    // to the user.
    lines.Add("Chain: *,*,dizum; copies=2;");
    lines.Add(AnsiString("To: ") + SETUP_NEWS_GATEWAY);
    lines.Add("Newsgroups: ");
    lines.Add("Subject: ");
    lines.Add("");
    lines.Add("~~");
}

// Builds the article and then puts an empty References: line directly above Newsgroups:, so the
// order becomes To:, References:, Newsgroups:, Subject:.
void SetupAnonFollowup(const AnsiString &server, const AnsiString &email, StringList &lines)
{
    SetupDefaultArticle(server, email, lines);
    // The search text has to equal the line added by SetupDefaultArticle, trailing blank included.
    // If that line is changed there, it must be changed here too.
    lines.Insert(lines.IndexOf("Newsgroups: "), "References: ");
}

// The notice stands above the headers as lines beginning with "#". The usual head, a prefilled
// subject and a list of questions follow, for the user to answer in the body.
void SetupBugReport(const AnsiString &server, const AnsiString &email, StringList &lines)
{
    lines.Clear();
    lines.Add(AnsiString(42, '#') + " ");
    lines.Add("# ");
    lines.Add("# THIS IS NOT AN ANONYMOUS MESSAGE ");
    lines.Add("# ");
    lines.Add("# If you report a bug I may very well need to communicate with ");
    lines.Add("# you. People seldom describe their problems clearly enough that ");
    lines.Add("# I can reproduce them without further discussion. I'd appreciate");
    lines.Add("# an email address. Add a chain header if you must but chances ");
    lines.Add("# are your problem may not get fixed. ");
    // The extra notice appears only when the address constant is empty, because the To: line added
    // below then ends after its blank.
    if (*SETUP_BUG_ADDRESS == '\0')
        lines.Add("# No bug-report address is set: put the maintainers' address in To:. ");
    lines.Add("# ");
    addHead(server, email, lines);
    lines.Add(AnsiString("To: ") + SETUP_BUG_ADDRESS);
    lines.Add("Subject: VNOrb Bug Report");
    lines.Add("");
    lines.Add("VNO version: ");
    lines.Add("Operating System: ");
    lines.Add("Linux/Wine Version: ");
    lines.Add("");
    lines.Add("Description of the problem and instuctions on how to reproduce it: ");
    lines.Add("");
    lines.Add("");
    lines.Add("~~");
}

// Decides whether one profile can serve both mail and downloads. Both proxies must be enabled, so
// two disabled ones do not count as the same. The ports are left out of the comparison on purpose,
// since a shared profile has a separate port value for each use: one host with mail on 9050 and
// downloads on 8118 still shares.
bool ProxiesAreSame(const TSetupAnswers &a)
{
    const TSetupProxyAnswers &s = a.SMTPProxy;
    const TSetupProxyAnswers &h = a.HTTPProxy;
    if (!s.Enabled || !h.Enabled)
        return false;
    // The HTTP level "no" has no counterpart in the SMTP list, so a download proxy without SOCKS
    // ends up with its own profile.
    if (s.Server != h.Server || s.Socks != h.Socks || s.Tor != h.Tor || s.Auth != h.Auth)
        return false;
    // User ID and password count only when authentication is on; text left behind in disabled
    // fields does not split the profile in two.
    if (s.Auth && (s.UserID != h.UserID || s.Password != h.Password))
        return false;
    return true;
}

// Builds the profile in a local list and hands it over only when the password could be protected.
// On failure the caller's config keeps what it held.
bool SetupSmtpHostConfig(const TSetupAnswers &a, StringList &config, AnsiString *error)
{
    StringList c;
    // The profile's key and its host are the same text, which ties it to the Host: line of the
    // ready messages.
    c.SetValue("key", a.SMTPServer);
    c.SetValue("host", a.SMTPServer);
    c.SetValue("port", a.SMTPPort);
    c.SetValue("tls", a.SMTPTls);
    c.SetValue("auth", a.SMTPAuth ? "1" : "0");
    c.SetValue("userid", a.SMTPUserID);
    if (!storePassword(c, a.SMTPPassword, error))
        return false;
    config.Assign(c);
    return true;
}

// A proxy for mail alone is called SMTP even if it is a TOR proxy. Only a shared one is named by
// its kind, and the SMTP answers suffice to tell it, because sharing requires the TOR marks of
// both pages to agree.
AnsiString SetupSmtpProxyName(const TSetupAnswers &a, bool shared)
{
    if (!shared)
        return "SMTP";
    return a.SMTPProxy.Tor ? "TOR" : "SOCKS";
}

// The caller passes the result of ProxiesAreSame as shared. When it is true, this one profile also
// carries what SetupHttpProxyConfig would otherwise have stored, and that function is not used. As
// with the host profile, config changes only on success.
bool SetupSmtpProxyConfig(
    const TSetupAnswers &a, bool shared, StringList &config, AnsiString *error)
{
    const TSetupProxyAnswers &p = a.SMTPProxy;
    StringList c;
    c.SetValue("proxy", SetupSmtpProxyName(a, shared));
    // The letters add up: "s" for the mail proxy, "h" for the download proxy built below, and "sh"
    // for one that does both.
    c.SetValue("proto", shared ? "sh" : "s");
    c.SetValue("host", p.Server);
    c.SetValue("smtpproxy", "1");
    c.SetValue("smtpport", p.Port);
    // Only the port has to come from the HTTP page; the remaining values were found equal. Without
    // these two entries the shared profile would not be marked for downloads.
    if (shared) {
        c.SetValue("httpproxy", "1");
        c.SetValue("httpport", a.HTTPProxy.Port);
    }
    c.SetValue("socks", p.Socks);
    c.SetValue("tor", p.Tor ? "1" : "0");
    c.SetValue("auth", p.Auth ? "1" : "0");
    c.SetValue("userid", p.UserID);
    if (!storePassword(c, p.Password, error))
        return false;
    config.Assign(c);
    return true;
}

// Used only for a download proxy that differs from the mail proxy or stands alone. Its name is
// fixed, and SaveSetupRecords writes the same name to the settings key, so the two must be changed
// together.
bool SetupHttpProxyConfig(const TSetupAnswers &a, StringList &config, AnsiString *error)
{
    const TSetupProxyAnswers &p = a.HTTPProxy;
    StringList c;
    c.SetValue("proxy", "HTTP");
    c.SetValue("proto", "h");
    c.SetValue("host", p.Server);
    c.SetValue("httpproxy", "1");
    c.SetValue("httpport", p.Port);
    c.SetValue("socks", p.Socks);
    c.SetValue("tor", p.Tor ? "1" : "0");
    c.SetValue("auth", p.Auth ? "1" : "0");
    c.SetValue("userid", p.UserID);
    if (!storePassword(c, p.Password, error))
        return false;
    config.Assign(c);
    return true;
}

// Stops at the first step that fails and names it in error. Records written before that step stay
// written; a second call goes through the whole sequence again with the same names, which is how
// the wizard's second attempt at Finish works.
bool SaveSetupRecords(TVNDB *db, const TSetupAnswers &a, AnsiString *error)
{
    // Lets each failing step return in one statement. The error string is optional, so a null
    // pointer just drops the text.
    auto fail = [error](const AnsiString &what) {
        if (error)
            *error = what;
        return false;
    };
    if (!db)
        return fail("the database is not open");

    // 1. Every profile is built (and its password protected) before anything is written, so a
    //    password that cannot be protected leaves the records as they were.
    const bool shared = ProxiesAreSame(a);
    // The proxy lists stay empty when their page is off or, for the HTTP one, when the profile is
    // shared; the steps below test the same conditions before they use them.
    StringList host, smtpProxy, httpProxy;
    if (!SetupSmtpHostConfig(a, host, error))
        return false;
    if (a.SMTPProxy.Enabled && !SetupSmtpProxyConfig(a, shared, smtpProxy, error))
        return false;
    // Excluding the shared case matters: otherwise step 5 would point the httpproxy key back at a
    // separate HTTP profile after step 4 had set it to the shared one.
    const bool ownHttp = !shared && a.HTTPProxy.Enabled;
    if (ownHttp && !SetupHttpProxyConfig(a, httpProxy, error))
        return false;

    // 2. The ready messages, from one scratch list.
    StringList lines;
    const AnsiString &s = a.SMTPServer;
    const AnsiString &e = a.EmailAddress;
    SetupDefaultMessage(s, e, lines);
    if (!WriteDefaultMessage(db, lines))
        return fail("the default message could not be stored");
    SetupDefaultArticle(s, e, lines);
    if (!WriteDefaultArticle(db, lines))
        return fail("the default article could not be stored");
    // Pairs each template name with its builder. The builders share one signature, so a further
    // template needs just a line here and a function that fills the list from server and address.
    const struct {
        const char *name;
        void (*build)(const AnsiString &, const AnsiString &, StringList &);
    } templates[] = {
        { "bug report", SetupBugReport },
        { "anon reply", SetupAnonReply },
        { "anon follow-up", SetupAnonFollowup },
    };
    for (const auto &t : templates) {
        // The builder empties the list before filling it, so nothing of the previous template
        // carries over into this one.
        t.build(s, e, lines);
        if (!WriteTemplate(db, t.name, lines))
            return fail(AnsiString("the template '") + t.name + "' could not be stored");
    }
    lines.Clear();

    // 3. The SMTP host profile, named by the server so that the "Host:" lines find it.
    if (!SetSmtpHostConfig(db, s, host))
        return fail("the SMTP host profile '" + s + "' could not be stored");

    // 4. The SMTP proxy, serving the downloads too when both pages describe it.
    if (a.SMTPProxy.Enabled) {
        const AnsiString name = SetupSmtpProxyName(a, shared);
        // The second key is written only for a shared proxy and only after the first one
        // succeeded. With a shared TOR proxy both keys hold "TOR"; with separate proxies this
        // writes "SMTP" to the first and leaves the second to step 5.
        if (!WriteIniText(SEC_SETTINGS, "smtpproxy", name)
            || (shared && !WriteIniText(SEC_SETTINGS, "httpproxy", name)))
            return fail("the settings file " + GetIniFileName() + " could not be written");
        if (!SetProxyConfig(db, name, smtpProxy))
            return fail("the proxy profile '" + name + "' could not be stored");
    }
    // 5. A proxy of the downloads' own.
    if (ownHttp) {
        if (!WriteIniText(SEC_SETTINGS, "httpproxy", "HTTP"))
            return fail("the settings file " + GetIniFileName() + " could not be written");
        if (!SetProxyConfig(db, "HTTP", httpProxy))
            return fail("the proxy profile 'HTTP' could not be stored");
    }
    return true;
}

// Lists the answers as the user will check them. Parts that are switched off are left out, even if
// their fields still hold text, and passwords appear as asterisks only.
void SetupSummaryLines(const TSetupAnswers &a, StringList &lines)
{
    lines.Clear();
    lines.Add(" ");
    lines.Add(" Email Address = " + a.EmailAddress);
    lines.Add(" ");
    lines.Add(" SMTP Server = " + a.SMTPServer);
    lines.Add(" SMTP Port = " + a.SMTPPort);
    lines.Add(" SMTP TLS/SSL = " + a.SMTPTls);
    if (a.SMTPAuth) {
        lines.Add(" SMTP User ID = " + a.SMTPUserID);
        lines.Add(" SMTP Password = " + stars(a.SMTPPassword));
    }
    // The entries refer to the answers rather than copying them, so no further copy of the proxy
    // passwords comes into being. The table must not outlive a.
    const struct {
        const char *word;
        const TSetupProxyAnswers &p;
    } pages[] = { { "SMTP", a.SMTPProxy }, { "HTTP", a.HTTPProxy } };
    for (const auto &page : pages) {
        // The common start of the line labels, for example " SMTP Proxy", from which " SMTP Proxy
        // Port = 9050" is put together.
        const AnsiString w = AnsiString(" ") + page.word + " Proxy";
        lines.Add(" ");
        lines.Add(w + " = " + (page.p.Enabled ? "yes" : "none"));
        if (!page.p.Enabled)
            continue;
        lines.Add(w + " Server = " + page.p.Server);
        lines.Add(w + " Port = " + page.p.Port);
        lines.Add(w + " Socks Level = " + page.p.Socks);
        lines.Add(w + " TOR = " + (page.p.Tor ? "yes" : "no"));
        if (page.p.Auth) {
            lines.Add(w + " User ID = " + page.p.UserID);
            lines.Add(w + " Password = " + stars(page.p.Password));
        }
    }
}

// ---- the desktop entry --------------------------------------------------------------------------

AnsiString DesktopEntryText(const QString &programPath, const QString &iconPath)
{
    // The command word is quoted; inside the quotes ", `, $ and \ take a backslash, then the
    // value's own escaping doubles every backslash, and % is written as %%.
    QString quoted;
    // First pass, for the quoted command word: "/opt/a$b" becomes "/opt/a\$b", and a single
    // backslash becomes two.
    for (const QChar ch : programPath) {
        if (ch == u'"' || ch == u'`' || ch == u'$' || ch == u'\\')
            quoted += u'\\';
        quoted += ch;
    }
    // Second pass, over the result of the first, so the order cannot be swapped: "/opt/a\$b" turns
    // into "/opt/a\\$b", and a backslash from the path itself ends up as four. The percent sign is
    // independent of this: "50%" becomes "50%%".
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    quoted.replace(u'%', QStringLiteral("%%"));
    QString icon = iconPath;
    // The icon is a plain value, neither quoted nor scanned for field codes, so it needs only the
    // backslash doubling.
    icon.replace(u'\\', QStringLiteral("\\\\"));
    // Both texts are inserted by one call with two arguments. Chained single calls would scan the
    // inserted path again and could replace a "%2" that belongs to the path.
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=Veltane Orb\n"
                                        "Comment=Veltane Orb\n"
                                        "Exec=\"%1\"\n"
                                        "Icon=%2\n"
                                        "Terminal=false\n"
                                        "Categories=Network;Email;\n")
                             .arg(quoted, icon);
    return text.toUtf8();
}

namespace {

// True for anything below 0x20 and for 0x7F. The line feed is the case that matters most: the
// entry is read line by line, so a path containing one would end its value early and begin a new
// line.
bool hasControlCharacter(const QString &text)
{
    for (const QChar ch : text)
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7F)
            return true;
    return false;
}

// Writes one entry file, executable (desktops start only entries marked so), into dir, which
// is made when missing. False with error naming the file.
bool writeEntry(const QString &dir, const QString &name, const AnsiString &text, AnsiString *error)
{
    const QString file = QDir(dir).filePath(name);
    // An already existing folder counts as success here, so this fails only when the folder is
    // missing and cannot be created.
    if (!QDir().mkpath(dir)) {
        if (error)
            *error = "the folder " + FromQString(dir) + " could not be made";
        return false;
    }
    // The permissions come second because the file has to exist first. The owner may read, write
    // and run it, all others may read and run it, which is mode 755.
    if (!WriteFileAtomic(FromQString(file), text)
        || !QFile::setPermissions(file,
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                | QFileDevice::ExeOther)) {
        if (error)
            *error = FromQString(file) + " could not be written";
        return false;
    }
    return true;
}

} // namespace

// All inputs are checked before the first file is written. The desktop folder is required and must
// be absolute; the applications folder is optional, and an empty one just skips the menu entry. If
// the menu entry fails, the desktop entry already made remains and the call still reports failure.
bool CreateDesktopShortcutIn(const QString &desktopDir, const QString &applicationsDir,
    const QString &programPath, const QString &iconPath, AnsiString *error)
{
    auto fail = [error](const AnsiString &why) {
        if (error)
            *error = why;
        return false;
    };
    if (desktopDir.isEmpty() || !QDir::isAbsolutePath(desktopDir))
        return fail("I don't know where your desktop folder is");
    if (programPath.isEmpty())
        return fail("I don't know where my program file is");
    // A path that would break the entry's lines is not written.
    if (hasControlCharacter(programPath) || hasControlCharacter(iconPath))
        return fail("the path of my program file holds control characters");
    const AnsiString text = DesktopEntryText(programPath, iconPath);
    if (!writeEntry(desktopDir, QString::fromLatin1(DESKTOP_SHORTCUT_NAME), text, error))
        return false;
    // The applications menu finds the same entry under the program's name.
    if (!applicationsDir.isEmpty()
        && !writeEntry(applicationsDir, QString::fromLatin1(MENU_ENTRY_NAME), text, error))
        return false;
    return true;
}

// Supplies the current user's folders, the path of the running program and the icon. The work is
// kept in the function above, which takes its folders as arguments and so can be run on any
// others.
bool CreateDesktopShortcut(AnsiString *error)
{
    return CreateDesktopShortcutIn(UserDesktopDir(), UserApplicationsDir(),
        QCoreApplication::applicationFilePath(), ToPath(GetIconFileName()), error);
}

// The text shown on the first page. File names come from the same constants and function that the
// program uses, so they follow a rename, but a new kind of file written elsewhere has to be added
// here by hand. When the key file has no name, the brackets are left out.
AnsiString OutsideFilesPromise()
{
    const AnsiString keyFile = SecretKeyFileName();
    return "Outside its own folders VN writes only "
        + (keyFile.isEmpty() ? AnsiString("the key of your stored passwords")
                             : "the key of your stored passwords (" + keyFile + ")")
        + ", when no desktop keyring keeps it, and, if you so desire, a desktop shortcut ("
        + DESKTOP_SHORTCUT_NAME + ") and a menu entry (" + MENU_ENTRY_NAME + ").";
}

// ---- the form -----------------------------------------------------------------------------------

namespace {

// Texts are read as Latin-1, here and in the helpers below, so literals should stay within ASCII;
// a character stored as several UTF-8 bytes would show as several wrong ones.
QLabel *textLabel(const char *text, QWidget *parent)
{
    auto *l = new QLabel(QString::fromLatin1(text), parent);
    l->setWordWrap(true);
    return l;
}

QLabel *heading(const char *text, QWidget *parent)
{
    auto *l = new QLabel(QString::fromLatin1(text), parent);
    QFont f = l->font();
    f.setBold(true);
    // Relative to the label's own font, so a heading grows with it: 10 points become 14.
    f.setPointSizeF(f.pointSizeF() * 1.4);
    l->setFont(f);
    return l;
}

// Hands back the same pointer with its own type, so a control can be created, named and assigned
// to its member in a single expression.
template <class W> W *named(W *w, const QByteArray &name)
{
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

// The letter after "&" becomes the shortcut that moves the focus to the buddy. The field therefore
// has to exist before its label, which is why the pages create them in that order.
QLabel *buddyLabel(const char *text, QWidget *buddy, const QByteArray &name, QWidget *parent)
{
    auto *l = named(new QLabel(QString::fromLatin1(text), parent), name);
    l->setBuddy(buddy);
    return l;
}

// The order of the items matters to callers: the first is the initial choice, and
// HProxySameBtnClick relies on positions in the SOCKS lists.
QComboBox *dropDown(
    std::initializer_list<const char *> items, const QByteArray &name, QWidget *parent)
{
    auto *box = named(new QComboBox(parent), name);
    for (const char *item : items)
        box->addItem(QString::fromLatin1(item));
    box->setCurrentIndex(0);
    return box;
}

} // namespace

TSetupDlg2::TSetupDlg2(QWidget *owner)
    : QDialog(owner)
{
    setObjectName("SetupDlg2");
    setWindowTitle(ToQString(GetVersionText()));
    ApplyFont(this, ReadIniFont("dialogfont"));

    PageControl1 = named(new QStackedWidget(this), "PageControl1");

    // Start
    Start = named(new QWidget, "Start");
    CreateShortcut = named(new QCheckBox("Create desktop shortcut", Start), "CreateShortcut");
    EmailAddress = named(new QLineEdit(Start), "EmailAddress");
    EmailLabel = buddyLabel("&Email Address", EmailAddress, "EmailLabel", Start);
    {
        auto *v = new QVBoxLayout(Start);
        v->addWidget(heading("Veltane Setup", Start));
        v->addWidget(textLabel("I need to get some information from you. That includes your email "
                               "address, the SMTP host you'll be using, and the SMTP and HTTP "
                               "proxies you use, if any.",
            Start));
        v->addWidget(textLabel("Your email address can be real or something bogus. It'll have to "
                               "get past your SMTP server and that might require something real. "
                               "Don't be concerned, Your info is stripped away at the first "
                               "remailer.",
            Start));
        QLabel *outside = textLabel("", Start);
        outside->setText(ToQString(OutsideFilesPromise()));
        v->addWidget(outside);
        v->addWidget(CreateShortcut);
        auto *row = new QHBoxLayout;
        row->addWidget(EmailLabel);
        row->addWidget(EmailAddress, 1);
        v->addLayout(row);
        v->addStretch();
    }

    // SMTPHost
    SMTPHost = named(new QWidget, "SMTPHost");
    SMTPServer = named(new QLineEdit(SMTPHost), "SMTPServer");
    SMTPServerLabel = buddyLabel("&SMTP Server", SMTPServer, "SMTPServerLabel", SMTPHost);
    SMTPPort = named(new QLineEdit("25", SMTPHost), "SMTPPort");
    SMTPPortLabel = buddyLabel("&Port", SMTPPort, "SMTPPortLabel", SMTPHost);
    // The first item fits the preset port 25. SMTPPortChange and CheckSMTPHostPage look these
    // texts up by name, so a changed item must be changed there as well.
    SMTPTls = dropDown({ "none", "TLS", "SSL" }, "SMTPTls", SMTPHost);
    SMTPTlsLabel = buddyLabel("&TLS/SSL", SMTPTls, "SMTPTlsLabel", SMTPHost);
    SMTPAuth = named(new QCheckBox("&Authentication", SMTPHost), "SMTPAuth");
    SMTPUserID = named(new QLineEdit(SMTPHost), "SMTPUserID");
    SMTPUserIDLabel = buddyLabel("&User ID", SMTPUserID, "SMTPUserIDLabel", SMTPHost);
    SMTPPassword = named(new QLineEdit(SMTPHost), "SMTPPassword");
    SMTPPassword->setEchoMode(QLineEdit::Password);
    GuardSecretField(SMTPPassword);
    SMTPPasswordLabel = buddyLabel("Pass&word", SMTPPassword, "SMTPPasswordLabel", SMTPHost);
    SMTPHideType = named(new QCheckBox("&Hide typing", SMTPHost), "SMTPHideType");
    // Has to agree with the echo mode set above. The handler runs on a click only, so it would not
    // correct a box and field that start out different.
    SMTPHideType->setChecked(true);
    {
        auto *v = new QVBoxLayout(SMTPHost);
        v->addWidget(heading("Email Address and SMTP Host", SMTPHost));
        v->addWidget(textLabel("The SMTP host you enter here can be anywhere you have an "
                               "account. It may be your Internet provider's mail server or one "
                               "of the public email services; VN treats them all alike.",
            SMTPHost));
        auto *g = new QGridLayout;
        g->addWidget(SMTPServerLabel, 0, 0);
        g->addWidget(SMTPServer, 0, 1, 1, 3);
        g->addWidget(SMTPPortLabel, 1, 0);
        g->addWidget(SMTPPort, 1, 1);
        g->addWidget(SMTPTlsLabel, 1, 2);
        g->addWidget(SMTPTls, 1, 3);
        g->addWidget(SMTPAuth, 2, 1);
        g->addWidget(SMTPUserIDLabel, 3, 0);
        g->addWidget(SMTPUserID, 3, 1, 1, 3);
        g->addWidget(SMTPPasswordLabel, 4, 0);
        g->addWidget(SMTPPassword, 4, 1, 1, 3);
        g->addWidget(SMTPHideType, 5, 1);
        v->addLayout(g);
        v->addStretch();
    }

    // The two proxy pages share their build; only names, texts and the SOCKS list differ.
    struct ProxyControls {
        // References to the dialog's own pointers, so that the builder below fills the members
        // directly. The brace lists at the two calls are matched by position, so a new control
        // must go in the same place in all three.
        QCheckBox *&box;
        QLabel *&serverLabel;
        QLineEdit *&server;
        QLabel *&portLabel;
        QLineEdit *&port;
        QLabel *&socksLabel;
        QComboBox *&socks;
        QCheckBox *&tor;
        QCheckBox *&auth;
        QLabel *&userLabel;
        QLineEdit *&user;
        QLabel *&passwordLabel;
        QLineEdit *&password;
        QCheckBox *&hide;
    };
    // Creates the controls of one page and lays them out. The enabling box gets its name
    // separately because it does not follow the prefix. The extra button, which only the HTTP page
    // has, is made by the caller and merely placed here.
    auto buildProxyPage = [](QWidget *page, const ProxyControls &c, const char *prefix,
                              const char *boxName, std::initializer_list<const char *> levels,
                              const char *title, const char *text, QPushButton *extra) {
        // Joins prefix and suffix to the object name, so "SProxy" with "Server" gives
        // "SProxyServer".
        auto n = [prefix](const char *suffix) { return QByteArray(prefix) + suffix; };
        c.box = named(new QCheckBox("Enable", page), boxName);
        c.server = named(new QLineEdit(page), n("Server"));
        c.serverLabel = buddyLabel("&Proxy Server", c.server, n("ServerLabel"), page);
        c.port = named(new QLineEdit(page), n("Port"));
        c.portLabel = buddyLabel("P&ort", c.port, n("PortLabel"), page);
        c.socks = dropDown(levels, n("Socks"), page);
        c.socksLabel = buddyLabel("&Socks", c.socks, n("SocksLabel"), page);
        c.tor = named(new QCheckBox("&TOR", page), n("TOR"));
        c.auth = named(new QCheckBox("&Authentication", page), n("Auth"));
        c.user = named(new QLineEdit(page), n("UserID"));
        c.userLabel = buddyLabel("&User ID", c.user, n("UserIDLabel"), page);
        c.password = named(new QLineEdit(page), n("Password"));
        c.password->setEchoMode(QLineEdit::Password);
        GuardSecretField(c.password);
        c.passwordLabel = buddyLabel("Pass&word", c.password, n("PasswordLabel"), page);
        c.hide = named(new QCheckBox("&Hide typing", page), n("HideType"));
        c.hide->setChecked(true);

        auto *v = new QVBoxLayout(page);
        v->addWidget(heading(title, page));
        v->addWidget(textLabel(text, page));
        auto *top = new QHBoxLayout;
        top->addWidget(c.box);
        if (extra)
            top->addWidget(extra);
        top->addStretch();
        v->addLayout(top);
        auto *g = new QGridLayout;
        g->addWidget(c.serverLabel, 0, 0);
        g->addWidget(c.server, 0, 1, 1, 3);
        g->addWidget(c.portLabel, 1, 0);
        g->addWidget(c.port, 1, 1);
        g->addWidget(c.socksLabel, 1, 2);
        g->addWidget(c.socks, 1, 3);
        g->addWidget(c.tor, 2, 1);
        g->addWidget(c.auth, 2, 3);
        g->addWidget(c.userLabel, 3, 0);
        g->addWidget(c.user, 3, 1, 1, 3);
        g->addWidget(c.passwordLabel, 4, 0);
        g->addWidget(c.password, 4, 1, 1, 3);
        g->addWidget(c.hide, 5, 1);
        v->addLayout(g);
        v->addStretch();
    };

    SMTPProxy = named(new QWidget, "SMTPProxy");
    buildProxyPage(SMTPProxy,
        { SMTPProxyBox, SProxyServerLabel, SProxyServer, SProxyPortLabel, SProxyPort,
            SProxySocksLabel, SProxySocks, SProxyTOR, SProxyAuth, SProxyUserIDLabel, SProxyUserID,
            SProxyPasswordLabel, SProxyPassword, SProxyHideType },
        "SProxy", "SMTPProxyBox", { "4", "4a", "5" }, "SMTP Proxy",
        "If you are required to use a proxy for SMTP access, enter that info here. IMPORTANT:  If "
        "your proxy is TOR, you MUST check the TOR box. Also, if it's a TOR proxy, set Socks to "
        "4a.",
        nullptr);

    HTTPProxy = named(new QWidget, "HTTPProxy");
    HProxySameBtn = named(new QPushButton("Same as SMTP proxy", HTTPProxy), "HProxySameBtn");
    // Keeps Enter for Next: an auto-default button that has the focus would take the key for
    // itself.
    HProxySameBtn->setAutoDefault(false);
    // The list is the SMTP list with "no" in front. The copy from the SMTP page counts on exactly
    // this shift of one, so a level added to one list belongs in the other at the matching place.
    buildProxyPage(HTTPProxy,
        { HTTPProxyBox, HProxyServerLabel, HProxyServer, HProxyPortLabel, HProxyPort,
            HProxySocksLabel, HProxySocks, HProxyTOR, HProxyAuth, HProxyUserIDLabel, HProxyUserID,
            HProxyPasswordLabel, HProxyPassword, HProxyHideType },
        "HProxy", "HTTPProxyBox", { "no", "4", "4a", "5" }, "HTTP Proxy",
        "Veltane uses HTTP to download remailer statistics and keyring pages. If you require a "
        "proxy for this purpose, add that info here.",
        HProxySameBtn);

    // Finish
    Finish = named(new QWidget, "Finish");
    Spec = named(new QTextEdit(Finish), "Spec");
    Spec->setReadOnly(true);
    // With the wrapping off and the text plain, one summary line stays one line on the screen,
    // however long a server name is.
    Spec->setAcceptRichText(false);
    Spec->setLineWrapMode(QTextEdit::NoWrap);
    Spec->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Spec->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    ApplyFont(Spec, FontFromString(DEFAULT_EDITOR_FONT));
    {
        auto *v = new QVBoxLayout(Finish);
        v->addWidget(heading("Finished!", Finish));
        v->addWidget(textLabel("That's all I need to get from you. Please review your info below. "
                               "Click Back to return to previous pages for corrections. When "
                               "you're satisfied, click Finish to complete setup and open VN.",
            Finish));
        v->addWidget(Spec, 1);
    }

    // The pages were created without a parent; adding them makes the stack their owner, which
    // deletes them with the dialog. Navigation compares page pointers, not positions, so the order
    // here does not set the order of the steps.
    for (QWidget *page : { Start, SMTPHost, SMTPProxy, HTTPProxy, Finish })
        PageControl1->addWidget(page);
    PageControl1->setCurrentWidget(Start);

    BackBtn = named(new QPushButton("Back", this), "BackBtn");
    NextBtn = named(new QPushButton("Next", this), "NextBtn");
    CancelBtn = named(new QPushButton("Cancel", this), "CancelBtn");
    for (QPushButton *b : { BackBtn, NextBtn, CancelBtn })
        b->setAutoDefault(false);
    // Enter goes on: Next, and Finish on the last page (the same button).
    NextBtn->setDefault(true);
    BackBtn->setEnabled(false);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(BackBtn);
    buttons->addWidget(NextBtn);
    buttons->addWidget(CancelBtn);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(PageControl1, 1);
    layout->addLayout(buttons);

    // Initial states: everything behind an unticked box starts disabled.
    SMTPAuthClick();
    // The handlers can be called only now, with all pages built: this one also sets the copy
    // button on the HTTP page. They run by hand because no click has happened yet.
    SMTPProxyBoxClick();
    HTTPProxyBoxClick();

    connect(NextBtn, &QPushButton::clicked, this, [this] { NextBtnClick(); });
    connect(BackBtn, &QPushButton::clicked, this, [this] { BackBtnClick(); });
    // Goes through done like every other way out, so that Cancel gets its question.
    connect(CancelBtn, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
    connect(SMTPPort, &QLineEdit::textChanged, this, [this] { SMTPPortChange(); });
    // The clicked signal comes from the user, not from setChecked. Code that ticks one of these
    // boxes must therefore call the matching handler itself or the dependent fields keep their old
    // state.
    connect(SMTPAuth, &QCheckBox::clicked, this, [this] { SMTPAuthClick(); });
    connect(SMTPHideType, &QCheckBox::clicked, this, [this] { SMTPHideTypeClick(); });
    connect(SMTPProxyBox, &QCheckBox::clicked, this, [this] { SMTPProxyBoxClick(); });
    connect(SProxyAuth, &QCheckBox::clicked, this, [this] { SProxyAuthClick(); });
    connect(SProxyHideType, &QCheckBox::clicked, this, [this] { SProxyHideTypeClick(); });
    connect(SProxyTOR, &QCheckBox::clicked, this, [this] { SProxyTORClick(); });
    connect(HTTPProxyBox, &QCheckBox::clicked, this, [this] { HTTPProxyBoxClick(); });
    connect(HProxyAuth, &QCheckBox::clicked, this, [this] { HProxyAuthClick(); });
    connect(HProxyHideType, &QCheckBox::clicked, this, [this] { HProxyHideTypeClick(); });
    connect(HProxyTOR, &QCheckBox::clicked, this, [this] { HProxyTORClick(); });
    connect(HProxySameBtn, &QPushButton::clicked, this, [this] { HProxySameBtnClick(); });

    // Fixed border; the design size unless the texts need more.
    resize(558, 359);
    // Takes the larger value in each direction: a hint of 600 by 340 gives a window of 600 by 359.
    // Setting a fixed size afterwards stops the user from resizing it.
    setFixedSize(sizeHint().expandedTo(QSize(558, 359)));
    EmailAddress->setFocus();
}

TSetupDlg2::~TSetupDlg2()
{
    // The fields still exist at this point, as the base class deletes the child widgets only after
    // this body has run.
    WipeEditText(SMTPPassword);
    WipeEditText(SProxyPassword);
    WipeEditText(HProxyPassword);
}

QWidget *TSetupDlg2::CurrentPage() const
{
    return PageControl1->currentWidget();
}

// A null focus leaves the focus to Qt, as for the summary page, which has nothing to fill in. The
// buttons are not touched here; the callers bring them up to date after the change.
void TSetupDlg2::showPage(QWidget *page, QWidget *focus)
{
    PageControl1->setCurrentWidget(page);
    if (focus)
        focus->setFocus();
}

// Works from the page now showing, so it has to run after the switch. The same button reads Next
// or Finish, and its handler decides by page, not by caption.
void TSetupDlg2::updateButtons()
{
    NextBtn->setText(CurrentPage() == Finish ? "Finish" : "Next");
    BackBtn->setEnabled(CurrentPage() != Start);
}

// Moves on by at most one page per click. A failed check has already told the user and set the
// focus, so the page simply stays.
void TSetupDlg2::NextBtnClick()
{
    QWidget *page = CurrentPage();
    if (page == Start) {
        if (CheckStartPage())
            showPage(SMTPHost, SMTPServer);
    } else if (page == SMTPHost) {
        if (CheckSMTPHostPage())
            showPage(SMTPProxy, SMTPProxyBox);
    } else if (page == SMTPProxy) {
        if (CheckSMTPProxyPage()) {
            // Runs after the page has passed its check, so only a complete SMTP proxy is copied,
            // and before the HTTP page is shown, so the user sees the filled fields and can change
            // them.
            offerSMTPProxyForDownloads();
            showPage(HTTPProxy, HTTPProxyBox);
        }
    } else if (page == HTTPProxy) {
        if (CheckHTTPProxyPage()) {
            // Built anew on each arrival, so corrections made after going back appear in the text.
            ShowSetupSummary();
            showPage(Finish, nullptr);
        }
    } else if (page == Finish) {
        // A setup that could not be stored is not reported as done: the wizard stays open.
        if (SaveSetup())
            done(QDialog::Accepted);
        // Leaves before the button update: the dialog is either closing or still on the same page,
        // with nothing to change.
        return;
    }
    updateButtons();
}

void TSetupDlg2::offerSMTPProxyForDownloads()
{
    // Downloads that went out directly would show the user's address to the pingers while the
    // mail goes through TOR. A page the user has set (ticked, or a server typed) stays as it is.
    if (!SMTPProxyBox->isChecked() || !SProxyTOR->isChecked())
        return;
    // This also limits the offer to one time. Once copied, the server field is not empty, so
    // unticking the HTTP proxy is respected on the next pass, and later changes to the SMTP page
    // are not carried over.
    if (HTTPProxyBox->isChecked() || !HProxyServer->text().isEmpty())
        return;
    // The order is needed: the copy does nothing unless both boxes are ticked, and the handler
    // between them enables the fields, because ticking by code does not trigger it.
    HTTPProxyBox->setChecked(true);
    HTTPProxyBoxClick();
    HProxySameBtnClick();
}

// Nothing is checked or cleared on the way back, so half-filled pages keep their text and are
// checked when Next is pressed again.
void TSetupDlg2::BackBtnClick()
{
    QWidget *page = CurrentPage();
    if (page == Finish)
        showPage(HTTPProxy, HTTPProxyBox);
    else if (page == HTTPProxy)
        showPage(SMTPProxy, SMTPProxyBox);
    else if (page == SMTPProxy)
        showPage(SMTPHost, SMTPServer);
    else if (page == SMTPHost)
        showPage(Start, EmailAddress);
    // Going back can never end on the last page, so the caption is the same in every case.
    NextBtn->setText("Next");
    BackBtn->setEnabled(CurrentPage() != Start);
}

// ---- checks

bool TSetupDlg2::CheckStartPage()
{
    // Shows the message, puts the cursor where the correction is needed and yields false, so a
    // check can return its result directly. The other checks have the same helper with a choice of
    // field.
    auto refuse = [this](const char *text) {
        ShowMessageDlg(this, text, mtInformation, mbOK);
        EmailAddress->setFocus();
        return false;
    };
    const AnsiString email = textOf(EmailAddress);
    if (email.isEmpty())
        return refuse("The Email Address field is required!");
    if (!TMsgManager::IsValidAddress(email))
        return refuse("Sorry to say, your Email Address doesn't appear to be valid!");
    return true;
}

// Checks the required fields in the order they appear and stops at the first problem. The port
// questions come last and never refuse the page: answering No keeps the user's combination.
bool TSetupDlg2::CheckSMTPHostPage()
{
    auto refuse = [this](const char *text, QWidget *focus) {
        ShowMessageDlg(this, text, mtInformation, mbOK);
        focus->setFocus();
        return false;
    };
    const AnsiString server = textOf(SMTPServer);
    if (server.isEmpty())
        return refuse("The SMTP Host field is required!", SMTPServer);
    // The server text also names the host profile and stands in "Host:" lines: it must be a
    // name a profile line can hold.
    if (!TMsgManager::IsValidHost(server) || !IsValidProfileName(server))
        return refuse("Sorry to say, your SMTP Server doesn't appear to be valid!", SMTPServer);
    if (SMTPPort->text().isEmpty())
        return refuse("The SMTP Port field is required!", SMTPPort);
    if (SMTPAuth->isChecked()) {
        if (SMTPUserID->text().isEmpty())
            return refuse(
                "With Authentication enabled, the User ID field is required!", SMTPUserID);
        if (SMTPPassword->text().isEmpty())
            return refuse(
                "With Authentication enabled, the Password field is required!", SMTPPassword);
    }
    const AnsiString port = textOf(SMTPPort);
    // SMTPPortChange has already picked the usual choice while the port was typed, so this
    // question arises only if the user changed the list afterwards, for example to "none" with
    // port 587.
    if (port == "587" && choiceOf(SMTPTls) != "TLS"
        && ShowMessageDlg(this,
               "You have SMTP port 587 but TLS/SSL is not set to TLS. Normally, port  \n"
               "587 is used for TLS connections. Shall I change it for you?",
               mtConfirmation, mbYesNo, mrYes)
            == mrYes)
        selectChoice(SMTPTls, "TLS");
    if (port == "465" && choiceOf(SMTPTls) != "SSL"
        && ShowMessageDlg(this,
               "You have SMTP port 465 but TLS/SSL is not set to SSL. Normally, port  \n"
               "465 is used for SSL connections. Shall I change it for you?",
               mtConfirmation, mbYesNo, mrYes)
            == mrYes)
        selectChoice(SMTPTls, "SSL");
    return true;
}

// One check for both proxy pages. The flag selects the set of controls and the word used in the
// messages; the rules themselves are the same.
bool TSetupDlg2::checkProxyPage(bool smtpPage)
{
    QCheckBox *box = smtpPage ? SMTPProxyBox : HTTPProxyBox;
    QLineEdit *server = smtpPage ? SProxyServer : HProxyServer;
    QLineEdit *port = smtpPage ? SProxyPort : HProxyPort;
    QComboBox *socks = smtpPage ? SProxySocks : HProxySocks;
    QCheckBox *tor = smtpPage ? SProxyTOR : HProxyTOR;
    QCheckBox *auth = smtpPage ? SProxyAuth : HProxyAuth;
    QLineEdit *user = smtpPage ? SProxyUserID : HProxyUserID;
    QLineEdit *password = smtpPage ? SProxyPassword : HProxyPassword;
    const AnsiString word = smtpPage ? "SMTP" : "HTTP";

    // A page that is switched off passes at once, whatever its disabled fields contain, because
    // those values are not used without the box.
    if (!box->isChecked())
        return true;
    auto refuse = [this](const AnsiString &text, QWidget *focus) {
        ShowMessageDlg(this, text, mtInformation, mbOK);
        focus->setFocus();
        return false;
    };
    if (server->text().isEmpty())
        return refuse(
            "With " + word + " Proxy enabled, the Proxy Server field is required!", server);
    if (!TMsgManager::IsValidHost(textOf(server)))
        return refuse("Sorry to say, your Proxy Server doesn't appear valid!", server);
    if (port->text().isEmpty())
        return refuse("With " + word + " Proxy enabled, the Port field is required!", port);
    if (auth->isChecked()) {
        if (user->text().isEmpty())
            return refuse("With Authentication enabled User ID is a required field!", user);
        if (password->text().isEmpty())
            return refuse("With Authentication enabled Password is a required field!", password);
    }
    // Compares the exact texts, so another name for the local machine does not bring up the
    // question.
    if (textOf(server) == "127.0.0.1" && textOf(port) == "9050" && !tor->isChecked()
        && ShowMessageDlg(this,
               "Your Proxy Host is 127.0.0.1 and your Port is 9050.   \nIs this a TOR proxy?",
               mtConfirmation, mbYesNo, mrYes)
            == mrYes) {
        // Ticking by code does not run the box's handler, so the level is set here as well. With
        // "4a" selected, the next question is then skipped instead of asking a second time.
        tor->setChecked(true);
        selectChoice(socks, "4a");
    }
    // Catches a level changed after TOR was ticked, such as "5". If the user declines, the page is
    // accepted with that level.
    if (tor->isChecked() && choiceOf(socks) != "4a"
        && ShowMessageDlg(this,
               "You have the TOR proxy box ticked but you don't have SocksLevel 4a  \n"
               "selected. With TOR it should be 4a. Shall I change it?",
               mtConfirmation, mbYesNo, mrYes)
            == mrYes)
        selectChoice(socks, "4a");
    return true;
}

bool TSetupDlg2::CheckSMTPProxyPage()
{
    return checkProxyPage(true);
}

bool TSetupDlg2::CheckHTTPProxyPage()
{
    return checkProxyPage(false);
}

// ---- field handlers

void TSetupDlg2::SMTPPortChange()
{
    const AnsiString port = textOf(SMTPPort);
    // Runs at each keystroke: typing 587 passes through "5" and "58", both giving "none", before
    // "TLS" is set. Any edit of the port therefore replaces a choice made by hand, so a special
    // combination has to be picked after the port.
    selectChoice(SMTPTls, port == "587" ? "TLS" : port == "465" ? "SSL" : "none");
}

void TSetupDlg2::SMTPAuthClick()
{
    const bool on = SMTPAuth->isChecked();
    // Disabling keeps the contents, so unticking and ticking again brings the typed user ID and
    // password back.
    for (QWidget *w : std::initializer_list<QWidget *> {
             SMTPUserIDLabel, SMTPUserID, SMTPPasswordLabel, SMTPPassword, SMTPHideType })
        w->setEnabled(on);
}

void TSetupDlg2::SMTPHideTypeClick()
{
    SMTPPassword->setEchoMode(SMTPHideType->isChecked() ? QLineEdit::Password : QLineEdit::Normal);
}

void TSetupDlg2::SMTPProxyBoxClick()
{
    const bool on = SMTPProxyBox->isChecked();
    for (QWidget *w : std::initializer_list<QWidget *> { SProxyServerLabel, SProxyServer,
             SProxyPortLabel, SProxyPort, SProxySocksLabel, SProxySocks, SProxyTOR, SProxyAuth })
        w->setEnabled(on);
    // The login fields depend on two boxes and are left to their own handler. Enabling them in the
    // loop above would open them even with authentication unticked.
    SProxyAuthClick();
    // The copy needs an SMTP proxy, so the button follows this box as well.
    HProxySameBtn->setEnabled(HTTPProxyBox->isChecked() && on);
}

void TSetupDlg2::SProxyAuthClick()
{
    // Both boxes must be ticked. With the proxy off, the authentication tick is kept but has no
    // effect until the proxy is enabled again.
    const bool on = SMTPProxyBox->isChecked() && SProxyAuth->isChecked();
    for (QWidget *w : std::initializer_list<QWidget *> {
             SProxyUserIDLabel, SProxyUserID, SProxyPasswordLabel, SProxyPassword, SProxyHideType })
        w->setEnabled(on);
}

void TSetupDlg2::SProxyHideTypeClick()
{
    SProxyPassword->setEchoMode(
        SProxyHideType->isChecked() ? QLineEdit::Password : QLineEdit::Normal);
}

void TSetupDlg2::SProxyTORClick()
{
    // The level can still be changed by hand afterwards; checkProxyPage asks about it when the
    // page is left.
    selectChoice(SProxySocks, "4a");
}

void TSetupDlg2::HTTPProxyBoxClick()
{
    const bool on = HTTPProxyBox->isChecked();
    for (QWidget *w : std::initializer_list<QWidget *> { HProxyServerLabel, HProxyServer,
             HProxyPortLabel, HProxyPort, HProxySocksLabel, HProxySocks, HProxyTOR, HProxyAuth })
        w->setEnabled(on);
    HProxyAuthClick();
    // The same condition as in SMTPProxyBoxClick. Both handlers set the button, since a click on
    // either box can change the outcome.
    HProxySameBtn->setEnabled(on && SMTPProxyBox->isChecked());
}

void TSetupDlg2::HProxyAuthClick()
{
    const bool on = HTTPProxyBox->isChecked() && HProxyAuth->isChecked();
    for (QWidget *w : std::initializer_list<QWidget *> {
             HProxyUserIDLabel, HProxyUserID, HProxyPasswordLabel, HProxyPassword, HProxyHideType })
        w->setEnabled(on);
}

void TSetupDlg2::HProxyHideTypeClick()
{
    HProxyPassword->setEchoMode(
        HProxyHideType->isChecked() ? QLineEdit::Password : QLineEdit::Normal);
}

void TSetupDlg2::HProxyTORClick()
{
    selectChoice(HProxySocks, "4a");
}

// Copies the whole SMTP page, port included. Left unchanged, the two pages then pass
// ProxiesAreSame and are stored as one shared profile.
void TSetupDlg2::HProxySameBtnClick()
{
    // The button is disabled in these cases, but offerSMTPProxyForDownloads calls this directly,
    // so the condition is tested here too.
    if (!SMTPProxyBox->isChecked() || !HTTPProxyBox->isChecked())
        return;
    HProxyServer->setText(SProxyServer->text());
    HProxyPort->setText(SProxyPort->text());
    // The HTTP list has "no" in front of the same levels.
    HProxySocks->setCurrentIndex(SProxySocks->currentIndex() + 1);
    // The level set just above follows by position: "4a" is entry 1 in the SMTP list and entry 2
    // in the HTTP list.
    HProxyTOR->setChecked(SProxyTOR->isChecked());
    HProxyAuth->setChecked(SProxyAuth->isChecked());
    HProxyUserID->setText(SProxyUserID->text());
    HProxyPassword->setText(SProxyPassword->text());
    // The authentication box was set by code, so its login fields have to be enabled or disabled
    // by this call.
    HProxyAuthClick();
}

// ---- summary, records, closing

TSetupAnswers TSetupDlg2::Answers() const
{
    // Takes a snapshot of all fields, disabled ones included, so a reader has to look at Enabled
    // and Auth before using the values behind them. The passwords are in it as plain text.
    TSetupAnswers a;
    a.EmailAddress = textOf(EmailAddress);
    a.SMTPServer = textOf(SMTPServer);
    a.SMTPPort = textOf(SMTPPort);
    a.SMTPTls = choiceOf(SMTPTls);
    a.SMTPAuth = SMTPAuth->isChecked();
    a.SMTPUserID = textOf(SMTPUserID);
    a.SMTPPassword = textOf(SMTPPassword);
    // Fills one proxy part from the controls of one page. The parameters are matched by position,
    // and several share a type, so a swap of server and user, for instance, would compile without
    // complaint.
    auto proxy = [](TSetupProxyAnswers &p, const QCheckBox *box, const QLineEdit *server,
                     const QLineEdit *port, const QComboBox *socks, const QCheckBox *tor,
                     const QCheckBox *auth, const QLineEdit *user, const QLineEdit *password) {
        p.Enabled = box->isChecked();
        p.Server = textOf(server);
        p.Port = textOf(port);
        p.Socks = choiceOf(socks);
        p.Tor = tor->isChecked();
        p.Auth = auth->isChecked();
        p.UserID = textOf(user);
        p.Password = textOf(password);
    };
    proxy(a.SMTPProxy, SMTPProxyBox, SProxyServer, SProxyPort, SProxySocks, SProxyTOR, SProxyAuth,
        SProxyUserID, SProxyPassword);
    proxy(a.HTTPProxy, HTTPProxyBox, HProxyServer, HProxyPort, HProxySocks, HProxyTOR, HProxyAuth,
        HProxyUserID, HProxyPassword);
    a.CreateShortcut = CreateShortcut->isChecked();
    return a;
}

void TSetupDlg2::ShowSetupSummary()
{
    StringList lines;
    SetupSummaryLines(Answers(), lines);
    QStringList text;
    for (const AnsiString &line : lines)
        text.append(ToQString(line));
    Spec->clear();
    // Set as plain text so that characters such as "<" in an answer are shown and not read as
    // markup.
    Spec->setPlainText(text.join(u'\n'));
}

bool TSetupDlg2::ProxiesAreSame() const
{
    // The leading "::" is needed: without it the name would find this method, which takes no
    // argument, and not the function above.
    return ::ProxiesAreSame(Answers());
}

bool TSetupDlg2::SaveSetup()
{
    AnsiString error;
    // One snapshot serves both the records and the shortcut decision, so they cannot differ.
    const TSetupAnswers answers = Answers();
    if (!SaveSetupRecords(VNDB, answers, &error)) {
        ShowMessageDlg(this,
            "Problem! I couldn't store your setup:   \n" + error
                + ".\nClick Finish to try again, or Cancel to quit.",
            mtError, mbOK);
        return false;
    }
    // The setup is stored either way; a shortcut that could not be made is said.
    if (answers.CreateShortcut && !CreateDesktopShortcut(&error))
        ShowMessageDlg(this,
            "Sorry, I couldn't create the desktop shortcut:   \n" + error
                + ".\nYour setup is stored; you can start me without it.",
            mtWarning, mbOK);
    return true;
}

bool TSetupDlg2::FormCloseQuery(int result)
{
    // When the program is asked to end (a logout), it ends: no question holds it up.
    if (result == QDialog::Accepted || ApplicationTerminated())
        return true;
    // Any answer other than Yes keeps the wizard open.
    return ShowMessageDlg(this, kCancelText, mtConfirmation, mbYesNo, mrNo) == mrYes;
}

void TSetupDlg2::done(int result)
{
    // Cancel, closing the window and Finish all arrive here, so this is the one place where the
    // question can be asked. Returning without calling the base class leaves the dialog running
    // with its fields intact.
    if (!FormCloseQuery(result))
        return;
    QDialog::done(result);
}

void TSetupDlg2::keyPressEvent(QKeyEvent *event)
{
    // Escape does not press Cancel.
    if (event->key() == Qt::Key_Escape) {
        // Accepting the event ends it here; passed on, it would make QDialog reject the dialog,
        // which would lead to the question about quitting.
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool RunSetupWizard(QWidget *owner)
{
    // The dialog lives on the stack, so its destructor, which wipes the password fields, runs
    // before the caller gets the result. True means that the setup was stored, since only a
    // successful save closes the dialog as accepted.
    TSetupDlg2 dlg(owner);
    return ExecModal(dlg) == QDialog::Accepted;
}
