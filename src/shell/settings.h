#pragma once

// The settings schema: every key of the settings file (vno.ini) and every item of the database
// settings groups, with its type and default, and the typed readers that apply those defaults.
//
// Settings file: opened afresh for each access. Bools there are any whole number (non-zero is
// true). Database groups: key=value lists; a bool there is true exactly for "1". In both stores
// an empty or missing value gives the default.
//
// The database half reads through one small hook (SetSettingGroupSource) that returns a group's
// item list; the store installs it when the database is open. Without it every group is empty.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QList>
#include <functional>

struct TFont;

// Sections of the settings file and groups of the database record `settings`.
inline constexpr const char *SEC_SETTINGS = "settings";
inline constexpr const char *SEC_WINDOWS = "windows";
inline constexpr const char *SEC_DONTSHOW = "dontshow";
inline constexpr const char *SEC_MAILBOXES = "mailboxes";
inline constexpr const char *SEC_ADVANCED = "advanced";
inline constexpr const char *SEC_GPG = "gpg";
inline constexpr const char *SEC_ERRORCHECKS = "errorchecks";
inline constexpr const char *SEC_SSLCIPHERSUITES = "sslciphersuites";

inline constexpr const char *GRP_HTTP = "http";
inline constexpr const char *GRP_PGP = "pgp";
inline constexpr const char *GRP_MIX = "mix";
inline constexpr const char *GRP_ERASER = "eraser";
inline constexpr const char *GRP_HDRS = "hdrs";
inline constexpr const char *GRP_POPMID = "popmid";

// Shared values.
inline constexpr const char *DEFAULT_DIALOG_FONT = "Tahoma,10,r,0";
inline constexpr const char *DEFAULT_EDITOR_FONT = "Courier New,10,r,0";
inline constexpr const char *DEFAULT_QUOTE_MARKS = "> ";
inline constexpr const char *DEFAULT_NONPASTE_HEADERS = "Chain:,Sign-On:,Host:,Fcc:";
// The built-in allpingers index address (used while nothing better is configured).
inline constexpr const char *BUILTIN_ALLPINGERS_URL = "https://www.veltane.example/remailers/allpingers.txt";
// Sign-on name of SMTP connections through Tor when no "Sign-On:" header gives one.
inline constexpr const char *DEFAULT_TOR_SIGNON = "anonymous.invalid";

enum class SettingStore { File, Group };

enum class SettingType {
    Bool,        // file: any non-zero number; group: exactly "1"
    NumberBool,  // group item read as a whole number, non-zero true (`maskver`)
    Int,
    Text,
    QuotedText,  // stored between double quotes so that trailing blanks survive (`quotemarks`)
    Font,        // "name,size,styles,colour"
    CommaText,   // a comma text list
    Placement,   // "left,top,width,height,state[,column widths]"
};

struct SettingDef
{
    SettingStore store;
    const char *where;     // section or group
    const char *key;       // "*" for a section whose keys are names (mailboxes, gpg)
    SettingType type;
    const char *def;       // default as text; nullptr when the default is computed (see below)
    const char *readers;   // the parts of the program that read it
    const char *meaning;
};

// The whole table, in the order of sections and groups.
const QList<SettingDef> &SettingsSchema();
// The entry for a key (names compared without regard to case; "*" entries match any key of
// their section); nullptr when the schema does not know it.
const SettingDef *FindSetting(SettingStore store, const AnsiString &where, const AnsiString &key);
// The default of a key as text (computed ones included: `lastattachpath` is the home directory);
// empty for unknown keys.
AnsiString SettingDefault(SettingStore store, const AnsiString &where, const AnsiString &key);

// ---- settings file ----------------------------------------------------------------------------

// With the schema's default.
bool ReadIniBool(const AnsiString &section, const AnsiString &key);
int ReadIniInt(const AnsiString &section, const AnsiString &key);
AnsiString ReadIniText(const AnsiString &section, const AnsiString &key);
// With the caller's default.
bool ReadIniBool(const AnsiString &section, const AnsiString &key, bool def);
int ReadIniInt(const AnsiString &section, const AnsiString &key, int def);
AnsiString ReadIniText(const AnsiString &section, const AnsiString &key, const AnsiString &def);

bool WriteIniBool(const AnsiString &section, const AnsiString &key, bool value);
bool WriteIniInt(const AnsiString &section, const AnsiString &key, int value);
bool WriteIniText(const AnsiString &section, const AnsiString &key, const AnsiString &value);

// `expertmode`: one default everywhere, true.
bool ExpertMode();
// `quotemarks` without its enclosing quotes (every leading and trailing quote removed); written
// between quotes.
AnsiString ReadQuoteMarks();
bool WriteQuoteMarks(const AnsiString &prefix);
// A font key of section `settings` (dialogfont, editorfont, windowfont).
TFont ReadIniFont(const AnsiString &key);
bool WriteIniFont(const AnsiString &key, const TFont &font);
// `nonpasteheaders` of section `advanced` as a list.
StringList NonPasteHeaders();
// `errorchecks`: the text a good download of the file must contain.
AnsiString ErrorCheckText(const AnsiString &fileName);
// `sslciphersuites` (client "smtp" or "http"): empty means the TLS library's default list.
AnsiString CipherListFor(const AnsiString &client);

// ---- database settings groups ---------------------------------------------------------------------

// Returns the item list of a group (empty when the group does not exist).
using SettingGroupSource = std::function<StringList(const AnsiString &group)>;
void SetSettingGroupSource(SettingGroupSource source);
StringList ReadSettingGroup(const AnsiString &group);

// With the schema's default.
bool ReadGroupBool(const AnsiString &group, const AnsiString &key);
int ReadGroupInt(const AnsiString &group, const AnsiString &key);
AnsiString ReadGroupText(const AnsiString &group, const AnsiString &key);
// From a group list already read.
bool GroupBool(const StringList &items, const AnsiString &group, const AnsiString &key);
int GroupInt(const StringList &items, const AnsiString &group, const AnsiString &key);
AnsiString GroupText(const StringList &items, const AnsiString &group, const AnsiString &key);
