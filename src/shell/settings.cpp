/*
 * Gives typed access to the program's settings, which live in two stores: the ini file, and named
 * groups delivered by a function installed at run time. One table describes both, and a read
 * without an explicit default looks its fallback up there, as text, and converts it to the type
 * asked for. Ini reads and writes build a new IniFile per call, so no value is cached here. Group
 * reads first fetch the whole group as a list and then pick one key from it. Until a source is
 * installed, groups come back empty and their keys give the defaults.
 */
#include "settings.h"

#include "platform/text/inifile.h"
#include "shell/global.h"
#include "shell/utility.h"

namespace {

using S = SettingStore;
using T = SettingType;

// Each row holds store, section or group, key, type, default, readers and meaning. The default is
// text whatever the type, so a Bool must be written "1" or "0" to pass textBool. An empty string
// is a real default, while nullptr marks one that defaultOf works out at run time. The key "*"
// stands for every key of its section that has no row of its own. The table is built while the
// program's statics are initialised, so static initialisers in other source files must not depend
// on it.
const QList<SettingDef> kSchema = {
    // section settings
    {S::File, SEC_SETTINGS, "expertmode", T::Bool, "1", "compose window, options dialog, mailbox browser, small dialogs, outgoing PGP step, sending session, shell, remailer network", "true = Expert mode, false = Whistle Blower mode"},
    {S::File, SEC_SETTINGS, "newmessage", T::Int, "1", "compose window, options dialog", "a new compose window begins with a new message (1) or the template chooser (0)"},
    {S::File, SEC_SETTINGS, "wordwrap", T::Bool, "1", "compose window", "the compose editor wraps long lines on screen"},
    {S::File, SEC_SETTINGS, "previewsend", T::Bool, "0", "compose window, outgoing PGP step, sending session", "preview mode of the Send pipeline"},
    {S::File, SEC_SETTINGS, "wordwraponsend", T::Int, "68", "send pipeline, options dialog", "column at which the body is wrapped when queued (0: unwrapped)"},
    {S::File, SEC_SETTINGS, "quotemarks", T::QuotedText, DEFAULT_QUOTE_MARKS, "compose window, send pipeline, options dialog, message model", "quote prefix"},
    {S::File, SEC_SETTINGS, "gridlines", T::Bool, "0", "mailbox browser, options dialog", "grid lines in the mailbox index"},
    {S::File, SEC_SETTINGS, "maxsmtplog", T::Int, "500", "sending session, options dialog", "lines of the SMTP session log kept"},
    {S::File, SEC_SETTINGS, "usesslcert", T::Bool, "0", "sending session, options dialog, remailer network", "present the client certificate vn.pem on TLS connections"},
    {S::File, SEC_SETTINGS, "subrandomdate", T::Bool, "0", "sending session, options dialog", "subtract a random time from the message date"},
    {S::File, SEC_SETTINGS, "closesmtp", T::Bool, "0", "sending session, options dialog", "close the SMTP dialog on a successful send"},
    {S::File, SEC_SETTINGS, "nymnewwindow", T::Bool, "1", "options dialog", "kept by the options dialog; nothing else reads it"},
    {S::File, SEC_SETTINGS, "dialogfont", T::Font, DEFAULT_DIALOG_FONT, "every dialog and the compose window", "font of dialogs and of the compose window"},
    {S::File, SEC_SETTINGS, "editorfont", T::Font, DEFAULT_EDITOR_FONT, "sending session, SMTP log viewer, gpg error dialog, passphrase dialogs, decryption, compose window, options dialog, address book, preview, message model, remailer network", "font of message editors and text viewers"},
    {S::File, SEC_SETTINGS, "windowfont", T::Font, DEFAULT_DIALOG_FONT, "SMTP host manager, proxy manager, recipient dialog, passphrase dialogs, decryption, options dialog, mailbox browser, address book, draft and template pickers, known-header list, small dialogs, store, remailer network", "font of lists, edit boxes and drop-down boxes"},
    {S::File, SEC_SETTINGS, "smtpproxy", T::Text, "none", "compose window, sending session, profile records, proxy manager", "default SMTP proxy profile, or none"},
    {S::File, SEC_SETTINGS, "httpproxy", T::Text, "none", "profile records, proxy manager, remailer network", "default HTTP proxy profile for downloads, or none"},
    {S::File, SEC_SETTINGS, "composeproxyselector", T::Bool, "0", "compose window, options dialog", "true hides the proxy box of compose windows"},
    {S::File, SEC_SETTINGS, "statsproxyselector", T::Bool, "0", "options dialog, remailer network", "true hides the proxy box of the statistics dialog"},
    {S::File, SEC_SETTINGS, "lastattachpath", T::Text, nullptr, "small dialogs", "directory of the file last attached (default: the home directory)"},
    {S::File, SEC_SETTINGS, "send2dirmsgname", T::Text, "message.txt", "delivery to a directory", "name from which messages delivered to a directory are named"},
    {S::File, SEC_SETTINGS, "torsignon", T::Text, DEFAULT_TOR_SIGNON, "SMTP delivery", "sign-on name of SMTP connections through Tor"},
    {S::File, SEC_SETTINGS, "statssource", T::Text, "revevi", "remailer network", "pinger source last used for statistics"},
    {S::File, SEC_SETTINGS, "allpingersurls", T::CommaText, BUILTIN_ALLPINGERS_URL, "options dialog, remailer network", "fallback list of allpingers index addresses"},
    {S::File, SEC_SETTINGS, "pasteheaders", T::Bool, "1", "remailer network", "paste header lines into Mixmaster packets"},
    {S::File, SEC_SETTINGS, "IGNORECKT", T::Bool, "0", "message model", "skip the judgement of nym-server signatures"},
    {S::File, SEC_SETTINGS, "version", T::Text, "", "shell", "program version that last ran"},
    // section windows
    {S::File, SEC_WINDOWS, "window", T::Placement, "", "compose window", "every compose window"},
    {S::File, SEC_WINDOWS, "addrsbkdlg", T::Placement, "", "address book", "address book"},
    {S::File, SEC_WINDOWS, "contactdlg", T::Placement, "", "address book", "contact editor"},
    {S::File, SEC_WINDOWS, "draftdlg", T::Placement, "", "draft and template pickers", "draft chooser"},
    {S::File, SEC_WINDOWS, "tempdlg", T::Placement, "", "draft and template pickers", "template chooser"},
    {S::File, SEC_WINDOWS, "ehdrsdlg", T::Placement, "", "known-header list", "known-header list"},
    {S::File, SEC_WINDOWS, "mailboxdlg", T::Placement, "", "mailbox browser", "mailbox and queue browser (with column widths)"},
    {S::File, SEC_WINDOWS, "prevdlg", T::Placement, "", "preview", "preview window"},
    {S::File, SEC_WINDOWS, "smtpdlg", T::Placement, "", "sending session", "SMTP progress dialog"},
    {S::File, SEC_WINDOWS, "logdlg", T::Placement, "", "SMTP log viewer", "SMTP log viewer"},
    {S::File, SEC_WINDOWS, "smtpmandlg", T::Placement, "", "SMTP host manager", "SMTP host manager (with column widths)"},
    {S::File, SEC_WINDOWS, "proxymandlg", T::Placement, "", "proxy manager", "proxy manager (with column widths)"},
    {S::File, SEC_WINDOWS, "recipdlg", T::Placement, "", "recipient dialog", "PGP recipient dialog (with column widths)"},
    {S::File, SEC_WINDOWS, "statsdlg", T::Placement, "", "remailer network", "statistics download dialog"},
    {S::File, SEC_WINDOWS, "capsdlg", T::Placement, "", "remailer network", "remailer capabilities dialog (with column widths)"},
    {S::File, SEC_WINDOWS, "barremdlg", T::Placement, "", "remailer network", "barred-remailer dialog"},
    {S::File, SEC_WINDOWS, "klendlg", T::Placement, "", "remailer network", "oversize-message dialog"},
    // section dontshow
    {S::File, SEC_DONTSHOW, "knowndsadlg", T::Bool, "0", "compose tools", "do not confirm opening the known-problems page"},
    {S::File, SEC_DONTSHOW, "updatedsadlg", T::Bool, "0", "compose tools", "do not confirm opening the update page"},
    {S::File, SEC_DONTSHOW, "proxydsadlg", T::Bool, "0", "SMTP host manager", "do not repeat the Host: profile notice"},
    // section mailboxes: one key per mailbox
    {S::File, SEC_MAILBOXES, "*", T::Int, "0", "mailbox browser", "row last selected in the mailbox browser"},
    // section advanced
    {S::File, SEC_ADVANCED, "nonpasteheaders", T::CommaText, DEFAULT_NONPASTE_HEADERS, "remailer network", "pseudo-headers never pasted into packets"},
    {S::File, SEC_ADVANCED, "wipeencrypteddb", T::Bool, "0", "Secure Mode encryption", "erase an old encrypted database file securely"},
    {S::File, SEC_ADVANCED, "minpassphraselength", T::Int, "1", "passphrase dialogs, store", "minimum length of a new passphrase"},
    // section gpg: one override per gpg operation
    {S::File, SEC_GPG, "*", T::Text, "", "gpg command line", "override of a gpg argument template"},
    // section errorchecks
    {S::File, SEC_ERRORCHECKS, "mlist.txt", T::Text, "mixmaster           history  latency  uptime", "remailer network", "text a good mlist.txt contains"},
    {S::File, SEC_ERRORCHECKS, "rlist.txt", T::Text, "remailer  email address                        history  latency  uptime", "remailer network", "text a good rlist.txt contains"},
    {S::File, SEC_ERRORCHECKS, "pubring.mix", T::Text, "-----Begin Mix Key-----", "remailer network", "text a good pubring.mix contains"},
    {S::File, SEC_ERRORCHECKS, "pubring.asc", T::Text, "-----BEGIN PGP PUBLIC KEY BLOCK-----", "remailer network", "text a good pubring.asc contains"},
    {S::File, SEC_ERRORCHECKS, "allpingers.txt", T::Text, "#  A L L   P I N G E R S'   I N D E X", "remailer network", "text a good allpingers.txt contains"},
    {S::File, SEC_ERRORCHECKS, "mix.tls", T::Text, "Last update:", "remailer network", "text a good mix.tls contains"},
    // section sslciphersuites: user overrides; empty is the TLS library's default list
    {S::File, SEC_SSLCIPHERSUITES, "smtp", T::Text, "", "sending session", "cipher list of SMTP connections"},
    {S::File, SEC_SSLCIPHERSUITES, "http", T::Text, "", "remailer network", "cipher list of downloads"},

    // group http
    {S::Group, GRP_HTTP, "timeout", T::Int, "30", "options dialog, remailer network", "seconds a download may take"},
    // group pgp
    {S::Group, GRP_PGP, "pgp", T::Bool, "0", "PGP facade, compose window, compose tools, options dialog", "PGP public-key encryption is on"},
    {S::Group, GRP_PGP, "secring", T::Text, "", "PGP facade, options dialog", "the secret keyring file"},
    {S::Group, GRP_PGP, "pubring", T::Text, "", "PGP facade, options dialog", "the public keyring file"},
    {S::Group, GRP_PGP, "defkey", T::Text, "", "PGP facade, options dialog", "the default signing key"},
    {S::Group, GRP_PGP, "encdef", T::Bool, "0", "options dialog", "kept by the options dialog; nothing else reads it"},
    {S::Group, GRP_PGP, "maskver", T::NumberBool, "1", "PGP facade, options dialog", "mask the PGP version line"},
    {S::Group, GRP_PGP, "cacheminutes", T::Int, "0", "passphrase cache, options dialog", "minutes a passphrase stays cached"},
    // group mix
    {S::Group, GRP_MIX, "updateonsend", T::Bool, "1", "send pipeline, options dialog", "update the statistics from the Send command"},
    {S::Group, GRP_MIX, "updatefreq", T::Int, "0", "send pipeline, options dialog", "0 before each send, 1 once a day"},
    {S::Group, GRP_MIX, "updateafter", T::Bool, "0", "send pipeline, options dialog", "the daily update falls due at aftertime"},
    {S::Group, GRP_MIX, "aftertime", T::Text, "08:00", "send pipeline, options dialog", "hour of the daily update"},
    {S::Group, GRP_MIX, "mlist.txt", T::Bool, "1", "options dialog, remailer network", "fetch mlist.txt"},
    {S::Group, GRP_MIX, "rlist.txt", T::Bool, "1", "options dialog, remailer network", "fetch rlist.txt"},
    {S::Group, GRP_MIX, "pubring.mix", T::Bool, "1", "options dialog, remailer network", "fetch pubring.mix"},
    {S::Group, GRP_MIX, "pubring.asc", T::Bool, "1", "options dialog, remailer network", "fetch pubring.asc"},
    {S::Group, GRP_MIX, "pngupdate", T::Bool, "1", "options dialog, remailer network", "keep allpingers.txt up to date"},
    {S::Group, GRP_MIX, "pngupdatefreq", T::Int, "1", "options dialog, remailer network", "0 daily, 1 weekly, 2 monthly"},
    {S::Group, GRP_MIX, "mix.tls", T::Bool, "1", "options dialog, remailer network", "fetch mix.tls with allpingers.txt"},
    {S::Group, GRP_MIX, "allpingers.txt", T::Text, "", "options dialog, remailer network", "the allpingers index address in use"},
    {S::Group, GRP_MIX, "mixtls", T::Text, "", "nothing", "directory of the allpingers address + mix.tls (reference only)"},
    {S::Group, GRP_MIX, "mxdirect", T::Bool, "0", "SMTP delivery, options dialog", "deliver packets directly to the remailer's mail exchanger"},
    {S::Group, GRP_MIX, "tlspreferred", T::Bool, "0", "sending session, options dialog", "prefer TLS on direct delivery"},
    // group eraser
    {S::Group, GRP_ERASER, "eraser", T::Bool, "1", "options dialog, shell", "erase files securely (false: plain deletion)"},
    {S::Group, GRP_ERASER, "method", T::Text, "dod", "options dialog, shell", "dod (7 passes), gut (35 passes) or rnd"},
    {S::Group, GRP_ERASER, "passes", T::Int, "1", "options dialog, shell", "passes of rnd"},
    // group hdrs: the comma text of known header names (not key=value items)
    {S::Group, GRP_HDRS, "*", T::CommaText, "", "known-header list, pre-send validation", "known header names"},
    // group popmid: reserved
};

// Being local to the function, the source is constructed on first use and can be set or asked at
// any time, even while other statics are still being initialised. It starts empty, which
// ReadSettingGroup tests for.
SettingGroupSource &groupSource()
{
    static SettingGroupSource source;
    return source;
}

// The path is asked for on each call, so a change in what GetIniFileName returns takes effect at
// the next read or write.
IniFile settingsFile()
{
    return IniFile(GetIniFileName());
}

// Turns a row into its default text. A null row, meaning the key is unknown, gives empty text, so
// callers can pass FindSetting's result straight in.
AnsiString defaultOf(const SettingDef *d)
{
    if (!d)
        return AnsiString();
    // This tests the pointer, not the text: a default of "" is returned here as it stands, and
    // only nullptr goes on to the computed defaults below.
    if (d->def)
        return d->def;
    // The home directory is known only at run time, so this default can't stand in the table. The
    // comparison uses the row's own spelling of the key, not the caller's. Another computed
    // default needs nullptr in its row and a branch here.
    if (qstrcmp(d->key, "lastattachpath") == 0)
        return AppDir();
    // Reached by a row with nullptr and no branch above; it then behaves like an unknown key.
    return AnsiString();
}

// Fixes the store to the ini file, which keeps keys found in both stores apart: "mlist.txt" is a
// piece of expected text in the errorchecks section but an on/off switch in the mix group.
AnsiString iniDefault(const AnsiString &section, const AnsiString &key)
{
    return defaultOf(FindSetting(S::File, section, key));
}

// The counterpart of iniDefault for groups: "timeout" in GRP_HTTP gives "30", and a key without a
// row gives empty text.
AnsiString groupDefault(const AnsiString &group, const AnsiString &key)
{
    return defaultOf(FindSetting(S::Group, group, key));
}

// Any number but zero is true. Empty text and text that is no number both become 0 and so false,
// which makes false the default of a key the schema doesn't know; a schema default spelled "true"
// would count as false too.
bool textBool(const AnsiString &t)
{
    return StrToIntDef(t, 0) != 0;
}

} // namespace

// Hands out the table itself, not a copy. It is const and lives as long as the program, so
// pointers to its rows may be kept.
const QList<SettingDef> &SettingsSchema()
{
    return kSchema;
}

// Finds the row for a key: an exact match wins, then the "*" row of the same section or group,
// then null. A mailbox name in SEC_MAILBOXES has no row of its own and so gets the "*" row, an Int
// with default "0". The pointer refers into the table and must not be deleted.
const SettingDef *FindSetting(SettingStore store, const AnsiString &where, const AnsiString &key)
{
    const SettingDef *wild = nullptr;
    for (const SettingDef &d : kSchema) {
        // Store and section must both match before the key is looked at, because the same key may
        // occur in several places with different types.
        if (d.store != store || !AnsiSameText(d.where, where))
            continue;
        // An exact row ends the search at once, so of two rows with the same store, section and
        // key the later one would never be used.
        if (AnsiSameText(d.key, key))
            return &d;
        // The wildcard is remembered rather than returned, so an exact row further down still
        // beats it and the order of rows within a section doesn't matter.
        if (qstrcmp(d.key, "*") == 0)
            wild = &d;
    }
    return wild;
}

// Empty text can mean either an empty default or no row at all; a caller that must tell them apart
// has to use FindSetting and test for null.
AnsiString SettingDefault(SettingStore store, const AnsiString &where, const AnsiString &key)
{
    return defaultOf(FindSetting(store, where, key));
}

// ---- settings file ----------------------------------------------------------------------------

bool ReadIniBool(const AnsiString &section, const AnsiString &key)
{
    // The schema default goes in as a bool: "wordwrap" has "1" and falls back to true,
    // "usesslcert" has "0" and falls back to false.
    return ReadIniBool(section, key, textBool(iniDefault(section, key)));
}

int ReadIniInt(const AnsiString &section, const AnsiString &key)
{
    // For "maxsmtplog" the fallback is 500, from the text "500". An unknown key, or a default that
    // isn't a number, falls back to 0.
    return ReadIniInt(section, key, StrToIntDef(iniDefault(section, key), 0));
}

AnsiString ReadIniText(const AnsiString &section, const AnsiString &key)
{
    return ReadIniText(section, key, iniDefault(section, key));
}

// This overload and the two after it take the caller's default and don't consult the schema, so
// they also serve keys that have no row.
bool ReadIniBool(const AnsiString &section, const AnsiString &key, bool def)
{
    return settingsFile().ReadBool(section, key, def);
}

int ReadIniInt(const AnsiString &section, const AnsiString &key, int def)
{
    return settingsFile().ReadInteger(section, key, def);
}

// A key that is present but blank counts as missing. A setting with a non-empty default therefore
// can't be blanked through the file: an empty "smtpproxy" reads as "none" when the default comes
// from the schema.
AnsiString ReadIniText(const AnsiString &section, const AnsiString &key, const AnsiString &def)
{
    // Asking with an empty default makes a missing key and a blank one look alike, so the single
    // test below covers both.
    const AnsiString v = settingsFile().ReadString(section, key, AnsiString());
    return v.isEmpty() ? def : v;
}

// The three writers store whatever key they are given without checking it against the schema, so a
// misspelt key is written as a new one. The result is IniFile's own, passed on for the caller to
// act on.
bool WriteIniBool(const AnsiString &section, const AnsiString &key, bool value)
{
    IniFile ini = settingsFile();
    return ini.WriteBool(section, key, value);
}

bool WriteIniInt(const AnsiString &section, const AnsiString &key, int value)
{
    IniFile ini = settingsFile();
    return ini.WriteInteger(section, key, value);
}

// Writing empty text in effect restores the default, since ReadIniText answers a blank value with
// it.
bool WriteIniText(const AnsiString &section, const AnsiString &key, const AnsiString &value)
{
    IniFile ini = settingsFile();
    return ini.WriteString(section, key, value);
}

// Asked anew on each call, so a changed setting counts from the next call on. Without a stored
// value the schema's "1" makes it true.
bool ExpertMode()
{
    return ReadIniBool(SEC_SETTINGS, "expertmode");
}

// Reads the raw value instead of going through ReadIniText, because the value may become empty at
// either of two stages, before or after the quotes are stripped, and both must end in the default
// prefix.
AnsiString ReadQuoteMarks()
{
    // The ini reader drops one pair of enclosing quotes; older files may hold more.
    const AnsiString raw = settingsFile().ReadString(SEC_SETTINGS, "quotemarks", AnsiString());
    if (raw.isEmpty())
        return DEFAULT_QUOTE_MARKS;
    const AnsiString v = StripQuotes(raw);
    // A value made of nothing but quotes is left empty by the stripping and gets the default too.
    return v.isEmpty() ? AnsiString(DEFAULT_QUOTE_MARKS) : v;
}

// Encloses the prefix in the pair of quotes that reading removes again: > followed by a blank is
// stored as "> ". An empty prefix is stored as "" and comes back as DEFAULT_QUOTE_MARKS, so having
// no prefix can't be expressed.
bool WriteQuoteMarks(const AnsiString &prefix)
{
    return WriteIniText(SEC_SETTINGS, "quotemarks", '"' + prefix + '"');
}

// A font with no stored value is parsed from the schema's default text. A key without a row hands
// FontFromString empty text.
TFont ReadIniFont(const AnsiString &key)
{
    return FontFromString(ReadIniText(SEC_SETTINGS, key));
}

// FontToString must keep writing what FontFromString can parse, as ReadIniFont reads this same
// text back.
bool WriteIniFont(const AnsiString &key, const TFont &font)
{
    return WriteIniText(SEC_SETTINGS, key, FontToString(font));
}

StringList NonPasteHeaders()
{
    StringList l;
    // The default is passed explicitly here and also stands in the schema row; both use the same
    // constant and should stay so, or the two would disagree.
    l.SetCommaText(ReadAdvancedString("nonpasteheaders", DEFAULT_NONPASTE_HEADERS));
    return l;
}

// The file name itself is the key, so "mix.tls" gives "Last update:" unless the user's file
// overrides it. Empty text means there is nothing to look for under that name.
AnsiString ErrorCheckText(const AnsiString &fileName)
{
    return ReadIniText(SEC_ERRORCHECKS, fileName);
}

// The schema knows "smtp" and "http" as clients; another name gives what the file holds for it,
// else empty text.
AnsiString CipherListFor(const AnsiString &client)
{
    return ReadIniText(SEC_SSLCIPHERSUITES, client);
}

// ---- database settings groups ---------------------------------------------------------------------

void SetSettingGroupSource(SettingGroupSource source)
{
    // Replaces any earlier source. An empty one uninstalls it, after which group reads give
    // defaults.
    groupSource() = std::move(source);
}

StringList ReadSettingGroup(const AnsiString &group)
{
    // The source is tested before it is called, so settings can be read before the database is
    // there. The empty list then makes every key look missing.
    return groupSource() ? groupSource()(group) : StringList();
}

// Takes a list already fetched, so several keys can be read from one state of the group. The group
// name serves only to find the row with the type and default.
bool GroupBool(const StringList &items, const AnsiString &group, const AnsiString &key)
{
    const SettingDef *d = FindSetting(S::Group, group, key);
    const bool def = textBool(defaultOf(d));
    // NumberBool values are judged here as numbers, the other types by GetValueBool. In the schema
    // "maskver" is the one such key: a missing or blank value gives its default "1", so true; "0"
    // gives false and "2" true.
    if (d && d->type == T::NumberBool) {
        const AnsiString v = GetValueDef(items, key, AnsiString());
        if (v.isEmpty())
            return def;
        int n = 0;
        // Text that isn't a number gives false, not the default: for "maskver" a blank value means
        // true but "yes" means false.
        return TryStrToInt(v, n) && n != 0;
    }
    return GetValueBool(items, key, def);
}

// With no "timeout" item in the list, GRP_HTTP gives 30. A key without a row falls back to 0.
int GroupInt(const StringList &items, const AnsiString &group, const AnsiString &key)
{
    return GetValueInt(items, key, StrToIntDef(groupDefault(group, key), 0));
}

AnsiString GroupText(const StringList &items, const AnsiString &group, const AnsiString &key)
{
    return GetValueDef(items, key, groupDefault(group, key));
}

// The ReadGroup functions fetch the whole group for a single key. To read several keys, call
// ReadSettingGroup once and pass the list to GroupBool, GroupInt and GroupText, which also keeps
// the values consistent with each other.
bool ReadGroupBool(const AnsiString &group, const AnsiString &key)
{
    return GroupBool(ReadSettingGroup(group), group, key);
}

int ReadGroupInt(const AnsiString &group, const AnsiString &key)
{
    return GroupInt(ReadSettingGroup(group), group, key);
}

AnsiString ReadGroupText(const AnsiString &group, const AnsiString &key)
{
    return GroupText(ReadSettingGroup(group), group, key);
}
