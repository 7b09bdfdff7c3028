/*
 * Shows the program's options on tabbed pages and writes the changed ones to the settings file and
 * the database. TOptionsModel keeps copies of what is stored: Load fills them, Stored turns them
 * into typed values, and SaveSettings compares page by page and writes what differs. TOptionsDlg
 * puts those values into its controls and takes a first snapshot, m_loaded; on closing, done gives
 * it and a second snapshot to Edited, so that what the user left alone keeps its stored value.
 * Load has to come before the controls are filled, and the snapshot after the handlers have
 * adjusted them. The choosers for fonts and files and the key lister can be replaced through
 * setters; an empty one means the built-in way.
 */
#include "ui/optionsdlgs.h"
#include "ui/dlgsupport.h"

#include "pgp/gpg.h"
#include "pgp/pgpcache.h"
#include "platform/text/inifile.h"
#include "platform/ui/delay.h"
#include "platform/ui/events.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "shell/global.h"
#include "shell/help.h"
#include "shell/utility.h"
#include "store/dbs.h"
#include "store/vndbs.h"
#include "transport/proxymandlgs.h"
#include "shell/settings.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFocusEvent>
#include <QFontDialog>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

// Returns the part up to and including the last "/": "a/b/c.txt" gives "a/b/". With no "/" after
// the first character, as in "c.txt" or "/c.txt", the result is empty.
AnsiString UrlDirectory(const AnsiString &url)
{
    // From the end down to the second character: a "/" in first place does not count.
    for (int i = int(url.size()) - 1; i >= 1; --i)
        if (url[i] == '/')
            return url.left(i + 1);
    return AnsiString();
}

namespace {

const char *const kHelpTopic = "::/html/options.htm>options";
// The one entry of the MIXMixTls box. It informs the user; ControlValues does not read that box,
// and SaveSettings derives the location itself.
const char *const kMixTlsItem = "use same server/directory as allpingers.txt";

// True for an existing path that is not a directory. An empty name is turned away first, as an
// unset keyring is a normal case.
bool isFile(const AnsiString &name)
{
    if (name.isEmpty())
        return false;
    const QFileInfo fi(ToPath(name));
    return fi.exists() && !fi.isDir();
}

// The stored form of a yes or no, used for the settings file and the database groups alike.
AnsiString b2s(bool b)
{
    return b ? "1" : "0";
}

// A font text as the font labels would produce it, so that a stored text in another spelling
// ("tahoma,10,R,0") does not count as a change.
AnsiString normalFont(const AnsiString &text)
{
    return FontToString(FontFromString(text));
}

// A static inside the function exists from the first call on, so the setter can run at whatever
// moment of start-up. The reference lets the setter assign to the same object that chooseFont
// tests and calls.
OptionsFontChooser &fontChooser()
{
    static OptionsFontChooser c;
    return c;
}

OptionsFileChooser &fileChooser()
{
    static OptionsFileChooser c;
    return c;
}

OptionsKeyLister &keyLister()
{
    static OptionsKeyLister c;
    return c;
}

// Returns false on cancel and leaves the font as it was, which is what chooseFont expects of a
// replacement as well.
bool realFontChooser(QWidget *owner, TFont &font)
{
    bool ok = false;
    const QFont f = QFontDialog::getFont(&ok, font.Font, owner);
    if (ok)
        font.Font = f;
    return ok;
}

bool realFileChooser(QWidget *owner, const AnsiString &startDir, const AnsiString &defaultExt,
    const AnsiString &filter, AnsiString &fileName)
{
    // "Description|patterns|Description|patterns" becomes Qt's "Description (patterns)" filters.
    const QStringList parts = ToQString(filter).split('|');
    QStringList filters;
    // Goes through the parts in pairs and drops a last one without a partner. "Keys|*.skr;*.pgp"
    // becomes "Keys (*.skr *.pgp)", since Qt separates patterns with blanks.
    for (int i = 0; i + 1 < parts.size(); i += 2)
        filters << parts[i] + " (" + QString(parts[i + 1]).replace(';', ' ') + ")";
    // The extension is handed on without its dot: ".skr" becomes "skr".
    const AnsiString chosen = ChooseExistingFile(owner, startDir, filters, defaultExt.mid(1));
    if (chosen.isEmpty())
        return false;
    fileName = chosen;
    return true;
}

// A spin box keeps its text field as a child widget; reaching it this way gives access without a
// subclass. The result may be null, so numberBox tests it.
QLineEdit *editOf(QSpinBox *box)
{
    return box->findChild<QLineEdit *>();
}

// Makes one spin box with two object names, one for the box and one for the text field inside it.
// The range also limits what code sets: a stored word wrap of 300 appears as 256, which is one
// reason why Edited compares with the loaded snapshot.
QSpinBox *numberBox(QWidget *parent, const char *editName, const char *upDownName, int lo, int hi)
{
    auto *box = new QSpinBox(parent);
    box->setObjectName(upDownName);
    box->setRange(lo, hi);
    box->setGroupSeparatorShown(false);
    if (QLineEdit *e = editOf(box))
        e->setObjectName(editName);
    return box;
}

// Gives the id the button got in addButton, or -1 when none is checked.
int itemOf(const QButtonGroup *group)
{
    return group->checkedId();
}

} // namespace

// Passing an empty chooser brings the built-in font dialog back.
void SetOptionsFontChooser(OptionsFontChooser chooser)
{
    fontChooser() = std::move(chooser);
}

void SetOptionsFileChooser(OptionsFileChooser chooser)
{
    fileChooser() = std::move(chooser);
}

void SetOptionsKeyLister(OptionsKeyLister lister)
{
    keyLister() = std::move(lister);
}

// ---- the model ------------------------------------------------------------------------------

void TOptionsModel::Load()
{
    // The section is copied once; the getters below read this copy, not the file. A change made to
    // the file by others while the dialog is open is therefore not noticed here.
    IniFile ini(GetIniFileName());
    ini.ReadSectionValues(SEC_SETTINGS, SettingsCopy);

    AllPingersUrls.Clear();
    if (VNDB) {
        VNDB->ReadStrings(AnsiString("urls") + DB_SEPARATOR + "allpingers", AllPingersUrls);
        // Runs from the end, because Delete moves the later entries up and a forward loop would
        // skip the one after each deletion.
        for (int i = AllPingersUrls.Count() - 1; i >= 0; --i)
            if (Trim(AllPingersUrls[i]).isEmpty())
                AllPingersUrls.Delete(i);
    }
    // The addresses come from the database, else from the settings, else from the built-in one.
    // The list thus ends with at least one entry, which LoadControls relies on when it falls back
    // to entry 0.
    if (AllPingersUrls.IsEmpty()) {
        AllPingersUrls.SetCommaText(
            GetValueDef(SettingsCopy, "allpingersurls", BUILTIN_ALLPINGERS_URL));
        if (AllPingersUrls.IsEmpty())
            AllPingersUrls.Add(BUILTIN_ALLPINGERS_URL);
    }

    // Cleared first so that a second Load leaves nothing of the first. Without a store the groups
    // stay empty, and Stored gets whatever the Group functions give for a missing key.
    HttpCopy.Clear();
    PgpCopy.Clear();
    MixCopy.Clear();
    EraserCopy.Clear();
    if (VNDB) {
        GetSettingGroup(VNDB, GRP_HTTP, HttpCopy);
        GetSettingGroup(VNDB, GRP_PGP, PgpCopy);
        GetSettingGroup(VNDB, GRP_MIX, MixCopy);
        GetSettingGroup(VNDB, GRP_ERASER, EraserCopy);
    }
}

int TOptionsModel::iniInt(const char *key, int def) const
{
    return GetValueInt(SettingsCopy, key, def);
}

bool TOptionsModel::iniBool(const char *key, bool def) const
{
    return GetValueBool(SettingsCopy, key, def);
}

// The default goes through the same rewriting as a stored text, so that both compare equal to what
// FontToString makes of an untouched font.
AnsiString TOptionsModel::iniFont(const char *key, const char *def) const
{
    return normalFont(GetValueDef(SettingsCopy, key, def));
}

// Builds the values anew from the copies on each call. After SaveSettings has updated a copy, the
// next call therefore returns the saved values, and a page once written no longer counts as
// changed.
TOptionsValues TOptionsModel::Stored() const
{
    TOptionsValues v;
    // Brought down to 0 or 1, as LoadControls uses it as the id of a radio button.
    v.userMode = iniBool("expertmode", true) ? 1 : 0;
    v.gridLines = iniBool("gridlines", false);
    v.wordWrapOnSend = iniInt("wordwraponsend", 68);
    // SaveSettings writes the prefix between double quotes; they come off here, so that a saved
    // prefix reads back as it was typed, with a blank at its end.
    v.quoteMarks = StripQuotes(GetValueDef(SettingsCopy, "quotemarks", DEFAULT_QUOTE_MARKS));
    const int open = iniInt("newmessage", 1);
    // A number with no radio button of its own reads as 1: a stored 7 gives 1, so that the lookup
    // by id in LoadControls finds a button.
    v.openMessage = (open == 0 || open == 1) ? open : 1;
    v.hideCompWin = iniBool("composeproxyselector", false);
    v.hideStatsDlg = iniBool("statsproxyselector", false);
    v.maxSmtpLog = iniInt("maxsmtplog", 500);
    v.useSslCert = iniBool("usesslcert", false);
    v.subRandomDate = iniBool("subrandomdate", false);
    v.closeSmtp = iniBool("closesmtp", false);
    v.nymNewWindow = iniBool("nymnewwindow", true);
    v.dialogFont = iniFont("dialogfont", DEFAULT_DIALOG_FONT);
    v.windowFont = iniFont("windowfont", DEFAULT_DIALOG_FONT);
    v.editorFont = iniFont("editorfont", DEFAULT_EDITOR_FONT);

    v.timeout = GroupInt(HttpCopy, GRP_HTTP, "timeout");

    v.pgp = GroupBool(PgpCopy, GRP_PGP, "pgp");
    v.secring = GroupText(PgpCopy, GRP_PGP, "secring");
    v.pubring = GroupText(PgpCopy, GRP_PGP, "pubring");
    v.defKey = GroupText(PgpCopy, GRP_PGP, "defkey");
    v.encDef = GroupBool(PgpCopy, GRP_PGP, "encdef");
    v.maskVer = GroupBool(PgpCopy, GRP_PGP, "maskver");
    v.cacheMinutes = GroupInt(PgpCopy, GRP_PGP, "cacheminutes");

    v.allPingers = GroupText(MixCopy, GRP_MIX, "allpingers.txt");
    v.mixTls = GroupBool(MixCopy, GRP_MIX, "mix.tls");
    v.updateOnSend = GroupBool(MixCopy, GRP_MIX, "updateonsend");
    v.updateFreq = GroupInt(MixCopy, GRP_MIX, "updatefreq");
    v.updateAfter = GroupBool(MixCopy, GRP_MIX, "updateafter");
    v.afterTime = GroupText(MixCopy, GRP_MIX, "aftertime");
    v.pngUpdate = GroupBool(MixCopy, GRP_MIX, "pngupdate");
    v.pngUpdateFreq = GroupInt(MixCopy, GRP_MIX, "pngupdatefreq");
    v.mlist = GroupBool(MixCopy, GRP_MIX, "mlist.txt");
    v.pubringMix = GroupBool(MixCopy, GRP_MIX, "pubring.mix");
    v.rlist = GroupBool(MixCopy, GRP_MIX, "rlist.txt");
    v.pubringAsc = GroupBool(MixCopy, GRP_MIX, "pubring.asc");
    v.mxDirect = GroupBool(MixCopy, GRP_MIX, "mxdirect");
    v.tlsPreferred = GroupBool(MixCopy, GRP_MIX, "tlspreferred");

    v.eraser = GroupBool(EraserCopy, GRP_ERASER, "eraser");
    v.method = GroupText(EraserCopy, GRP_ERASER, "method");
    // The erasure engine never does more than its most thorough wipe.
    v.passes = qBound(1, GroupInt(EraserCopy, GRP_ERASER, "passes"), ERASER_MAX_PASSES);
    return v;
}

// Compares with the stored state, not with what the controls showed at first. The values should
// therefore come from Edited, or a stored number that a control had to cut to its range would
// count as a change.
bool TOptionsModel::GeneralPageChanged(const TOptionsValues &v) const
{
    const TOptionsValues s = Stored();
    // The opening choice and the user mode are compared as the raw stored numbers. With 7 stored,
    // Stored gives 1, yet a user who really picks 1 has changed something, and the raw comparison
    // sees that.
    return s.quoteMarks != v.quoteMarks || s.wordWrapOnSend != v.wordWrapOnSend
        || s.gridLines != v.gridLines || iniInt("newmessage", 1) != v.openMessage
        || iniInt("expertmode", 1) != v.userMode || s.dialogFont != v.dialogFont
        || s.windowFont != v.windowFont || s.editorFont != v.editorFont
        || s.hideCompWin != v.hideCompWin || s.hideStatsDlg != v.hideStatsDlg
        || s.maxSmtpLog != v.maxSmtpLog || s.useSslCert != v.useSslCert
        || s.subRandomDate != v.subRandomDate || s.closeSmtp != v.closeSmtp
        || s.nymNewWindow != v.nymNewWindow;
}

bool TOptionsModel::HttpPageChanged(const TOptionsValues &v) const
{
    return Stored().timeout != v.timeout;
}

bool TOptionsModel::PgpPageChanged(const TOptionsValues &v) const
{
    const TOptionsValues s = Stored();
    return s.pgp != v.pgp || s.secring != v.secring || s.pubring != v.pubring
        || s.defKey != v.defKey || s.encDef != v.encDef || s.maskVer != v.maskVer
        || s.cacheMinutes != v.cacheMinutes;
}

bool TOptionsModel::MixPageChanged(const TOptionsValues &v) const
{
    const TOptionsValues s = Stored();
    return s.allPingers != v.allPingers || s.updateOnSend != v.updateOnSend
        || s.updateFreq != v.updateFreq || s.updateAfter != v.updateAfter
        || s.afterTime != v.afterTime || s.pngUpdate != v.pngUpdate
        || s.pngUpdateFreq != v.pngUpdateFreq || s.mlist != v.mlist || s.pubringMix != v.pubringMix
        || s.rlist != v.rlist || s.pubringAsc != v.pubringAsc || s.mxDirect != v.mxDirect
        || s.tlsPreferred != v.tlsPreferred || s.mixTls != v.mixTls;
}

bool TOptionsModel::EraserPageChanged(const TOptionsValues &v) const
{
    const TOptionsValues s = Stored();
    return s.eraser != v.eraser || s.method != v.method || s.passes != v.passes;
}

// The question done asks before it prompts or writes: when no page differs, the dialog closes
// without touching file or database.
bool TOptionsModel::AnythingChanged(const TOptionsValues &v) const
{
    return GeneralPageChanged(v) || HttpPageChanged(v) || PgpPageChanged(v) || MixPageChanged(v)
        || EraserPageChanged(v);
}

// Merges two snapshots of the controls with the stored state, field by field: a field that is the
// same in both snapshots takes the stored value, one that differs takes the new one. Say 20000 log
// lines are stored and the box, limited to 10000, shows 10000. Left alone, the result is 20000 and
// nothing is written; set to 500, the result is 500.
TOptionsValues TOptionsModel::Edited(const TOptionsValues &loaded, const TOptionsValues &now) const
{
    const TOptionsValues stored = Stored();
    TOptionsValues v = now;
// A field added to TOptionsValues needs an entry in this list too. Without one it would take the
// value of the control even when untouched, and a stored value the control cannot show would be
// overwritten.
#define VNO_KEEP(f)                                                                                \
    if (now.f == loaded.f)                                                                         \
        v.f = stored.f;
    VNO_KEEP(wordWrapOnSend) VNO_KEEP(quoteMarks) VNO_KEEP(maxSmtpLog) VNO_KEEP(useSslCert)
    VNO_KEEP(gridLines) VNO_KEEP(subRandomDate) VNO_KEEP(closeSmtp) VNO_KEEP(nymNewWindow)
    VNO_KEEP(userMode) VNO_KEEP(openMessage) VNO_KEEP(hideCompWin) VNO_KEEP(hideStatsDlg)
    VNO_KEEP(dialogFont) VNO_KEEP(windowFont) VNO_KEEP(editorFont) VNO_KEEP(timeout)
    VNO_KEEP(pgp) VNO_KEEP(secring) VNO_KEEP(pubring) VNO_KEEP(defKey) VNO_KEEP(encDef)
    VNO_KEEP(maskVer) VNO_KEEP(cacheMinutes) VNO_KEEP(allPingers) VNO_KEEP(mixTls)
    VNO_KEEP(updateOnSend) VNO_KEEP(updateFreq) VNO_KEEP(updateAfter) VNO_KEEP(afterTime)
    VNO_KEEP(pngUpdate) VNO_KEEP(pngUpdateFreq) VNO_KEEP(mlist) VNO_KEEP(pubringMix)
    VNO_KEEP(rlist) VNO_KEEP(pubringAsc) VNO_KEEP(mxDirect) VNO_KEEP(tlsPreferred)
    VNO_KEEP(eraser) VNO_KEEP(method) VNO_KEEP(passes)
#undef VNO_KEEP
    // The stored user mode and opening choice are read as whole numbers, not as Stored() gives
    // them; an untouched choice stays exactly as stored.
    if (now.userMode == loaded.userMode)
        v.userMode = iniInt("expertmode", 1);
    if (now.openMessage == loaded.openMessage)
        v.openMessage = iniInt("newmessage", 1);
    return v;
}

// Writes the pages that differ and returns true when all those writes succeeded. The pages are
// independent: one that fails does not stop the next. A failed page keeps its old copy and still
// differs, a written one does not, so a second try writes what is left.
bool TOptionsModel::SaveSettings(const TOptionsValues &v)
{
    // All five comparisons are made before the first write, as they read the same copies that the
    // writes below change.
    const bool general = GeneralPageChanged(v);
    const bool http = HttpPageChanged(v);
    const bool pgp = PgpPageChanged(v);
    const bool mix = MixPageChanged(v);
    const bool eraser = EraserPageChanged(v);
    const TOptionsValues s = Stored();
    bool ok = true;
    // An error of an earlier try must not show up again, and the tests for an empty SaveError
    // below need a clean start.
    SaveError.clear();
    SaveTarget.clear();
    // A group the store would not take: its copy goes back to what is stored, so that the
    // change still counts as one.
    auto groupWritten = [&](const char *group, StringList &copy, const StringList &before) {
        // With no store open the call is skipped and counts as a failed write, so the user is told
        // instead of losing the change silently.
        const bool written = VNDB && SetSettingGroup(VNDB, group, copy);
        if (!written) {
            copy = before;
            // The first failure is the one reported; later ones still turn the result to false but
            // leave the text alone.
            if (SaveError.isEmpty()) {
                SaveTarget = "the database";
                SaveError = "The database did not take the change.";
            }
        }
        ok = written && ok;
        return written;
    };

    if (general) {
        // The page's keys go into the settings file in one replacement of it.
        QList<std::pair<AnsiString, AnsiString>> puts;
        auto put = [&](const char *key, const AnsiString &value) { puts.append({ key, value }); };
        put("wordwraponsend", IntToStr(v.wordWrapOnSend));
        // The quotes mark where the prefix ends; Stored takes them off again with StripQuotes.
        put("quotemarks", '"' + v.quoteMarks + '"');
        put("gridlines", b2s(v.gridLines));
        put("newmessage", IntToStr(v.openMessage));
        put("usesslcert", b2s(v.useSslCert));
        put("subrandomdate", b2s(v.subRandomDate));
        put("maxsmtplog", IntToStr(v.maxSmtpLog));
        put("closesmtp", b2s(v.closeSmtp));
        put("nymnewwindow", b2s(v.nymNewWindow));
        // Starts from false for this page; a change of user mode, fonts or proxy selectors turns
        // it on here, and so does switching PGP on or off further down. ShowOptions passes it on
        // to the main window after the dialog is gone.
        RefreshForms = false;
        if (iniInt("expertmode", 1) != v.userMode) {
            put("expertmode", IntToStr(v.userMode));
            RefreshForms = true;
        }
        const std::pair<const char *, AnsiString> fonts[] = { { "dialogfont", v.dialogFont },
            { "editorfont", v.editorFont }, { "windowfont", v.windowFont } };
        // In the same order as the table above, because the loop pairs the two by index: dialog,
        // editor, window.
        const AnsiString stored[] = { s.dialogFont, s.editorFont, s.windowFont };
        for (int i = 0; i < 3; ++i)
            if (stored[i] != fonts[i].second) {
                put(fonts[i].first, fonts[i].second);
                RefreshForms = true;
            }
        if (s.hideCompWin != v.hideCompWin) {
            put("composeproxyselector", b2s(v.hideCompWin));
            RefreshForms = true;
        }
        if (s.hideStatsDlg != v.hideStatsDlg) {
            put("statsproxyselector", b2s(v.hideStatsDlg));
            RefreshForms = true;
        }
        IniFile ini(GetIniFileName());
        if (ini.WriteStrings(SEC_SETTINGS, puts)) {
            // The copy follows after the file was written. Had it been updated before, a failed
            // write would look like a saved one, and another Ok would find nothing to do.
            for (const auto &[key, value] : puts)
                SettingsCopy.SetValue(key, value);
        } else {
            if (SaveError.isEmpty()) {
                SaveTarget = GetIniFileName();
                SaveError = ini.LastError();
            }
            ok = false;
        }
    }
    if (http) {
        // The old group is set aside before it is cleared, so that groupWritten can put it back.
        // The new group holds the timeout alone.
        const StringList before = HttpCopy;
        HttpCopy.Clear();
        HttpCopy.SetValue("timeout", IntToStr(v.timeout));
        groupWritten(GRP_HTTP, HttpCopy, before);
    }
    if (pgp) {
        const StringList before = PgpCopy;
        // Switching PGP as a whole concerns other windows, so it asks for a refresh; the other
        // fields of this page do not.
        if (s.pgp != v.pgp)
            RefreshForms = true;
        PgpCopy.SetValue("pgp", b2s(v.pgp));
        PgpCopy.SetValue("secring", v.secring);
        PgpCopy.SetValue("pubring", v.pubring);
        PgpCopy.SetValue("defkey", v.defKey);
        PgpCopy.SetValue("encdef", b2s(v.encDef));
        PgpCopy.SetValue("maskver", b2s(v.maskVer));
        PgpCopy.SetValue("cacheminutes", IntToStr(v.cacheMinutes));
        const bool written = groupWritten(GRP_PGP, PgpCopy, before);
        // gpg.conf follows the stored group.
        if (written)
            GPGWriteConf();
    }
    if (mix) {
        const StringList before = MixCopy;
        MixCopy.SetValue("allpingers.txt", v.allPingers);
        // Two keys with similar names: "mixtls" holds a location, built from the directory of the
        // chosen allpingers address, and "mix.tls" holds the yes or no of the tick box. An address
        // ending in "stats/allpingers.txt" gives one ending in "stats/mix.tls".
        MixCopy.SetValue("mixtls", UrlDirectory(v.allPingers) + "mix.tls");
        MixCopy.SetValue("mix.tls", b2s(v.mixTls));
        MixCopy.SetValue("updateonsend", b2s(v.updateOnSend));
        MixCopy.SetValue("updatefreq", IntToStr(v.updateFreq));
        MixCopy.SetValue("mlist.txt", b2s(v.mlist));
        MixCopy.SetValue("pubring.mix", b2s(v.pubringMix));
        MixCopy.SetValue("rlist.txt", b2s(v.rlist));
        MixCopy.SetValue("pubring.asc", b2s(v.pubringAsc));
        MixCopy.SetValue("mxdirect", b2s(v.mxDirect));
        MixCopy.SetValue("tlspreferred", b2s(v.tlsPreferred));
        MixCopy.SetValue("updateafter", b2s(v.updateAfter));
        MixCopy.SetValue("aftertime", v.afterTime);
        MixCopy.SetValue("pngupdate", b2s(v.pngUpdate));
        MixCopy.SetValue("pngupdatefreq", IntToStr(v.pngUpdateFreq));
        groupWritten(GRP_MIX, MixCopy, before);
    }
    if (eraser) {
        const StringList before = EraserCopy;
        EraserCopy.SetValue("eraser", b2s(v.eraser));
        EraserCopy.SetValue("method", v.method);
        EraserCopy.SetValue("passes", IntToStr(v.passes));
        groupWritten(GRP_ERASER, EraserCopy, before);
    }
    Saved = true;
    return ok;
}

// Returns 0 when the keyrings can be used, else the number of the first test that failed, with the
// text for the user in message. The numbers matter to done, which picks the control to focus by
// them: 3 and 4 mean the public ring, 7 the default key, and 1, 2, 5 and 6 the private ring.
int TOptionsModel::CheckKeyrings(const TOptionsValues &v, AnsiString &message)
{
    if (v.secring.isEmpty()) {
        message = "Problem! You have PGP Public Key Encryption enabled, but You   \n"
                  "haven't specified your PGP private keyring. You'll have to  \nfix that.";
        return 1;
    }
    // The existence of each ring is settled before the comparisons further down: a canonical path
    // is empty for a file that is not there, and two missing files would look like the same one.
    if (!isFile(v.secring)) {
        message = "Problem! The file, " + v.secring
            + ", doesn't exist!   \nYou'll need to fix it. If you aren't sure leave it blank.";
        return 2;
    }
    if (v.pubring.isEmpty()) {
        message = "Problem! You have PGP Public Key Encryption enabled, but You   \n"
                  "haven't specified your PGP public keyring. You'll have to  \nfix that.";
        return 3;
    }
    if (!isFile(v.pubring)) {
        message = "Problem! The file, " + v.pubring
            + ", doesn't exist!  \nYou'll need to fix it. If you aren't sure leave it blank.";
        return 4;
    }
    // Paths keep their case here: two names differing only in case are two files.
    const QFileInfo sec(ToPath(GetShortPath(v.secring)));
    const QFileInfo pub(ToPath(GetShortPath(v.pubring)));
    // Canonical paths have links and ".." resolved, so two spellings of one directory pass as the
    // same place.
    if (QDir(sec.absolutePath()).canonicalPath() != QDir(pub.absolutePath()).canonicalPath()) {
        message = "Problem! Your PGP private keyring and your PGP public keyring   \n"
                  "aren't in the same directory. Put them both in the same place.  \n";
        return 5;
    }
    // Catches more than equal names: a link in the same directory that points to the private ring
    // resolves to the same file.
    if (sec.canonicalFilePath() == pub.canonicalFilePath()) {
        message = "Problem! Your PGP secret keyring and your PGP public keyring   \n"
                  "are the same file. You can't do that!";
        return 6;
    }
    if (v.defKey.isEmpty()) {
        message = "Problem! You haven't selected a default PGP key. You'll need   \nto fix that.";
        return 7;
    }
    message.clear();
    return 0;
}

// Returns the reason why Whistle Blower mode cannot be chosen now, or an empty text when both
// queues are empty and the switch may go ahead.
AnsiString TOptionsModel::WhistleBlowerRefusal(int mailCount, int problemCount)
{
    // The case of both queues comes first; after it, each of the two tests below can speak of one
    // queue alone.
    if (mailCount != 0 && problemCount != 0)
        return "Sorry, you have " + IntToStr(mailCount) + " message(s) in the Mail Queue and   \n"
            + IntToStr(problemCount)
            + " message(s) in the Problem Queue. You need to clear the   \n"
              "queues before you can select Whistle Blower mode.";
    if (mailCount != 0)
        return "Sorry, you have " + IntToStr(mailCount)
            + " message(s) in the Mail Queue. You  \n"
              "need to clear the queue before you can select Whistle   \nBlower mode.";
    if (problemCount != 0)
        return "Sorry, you have " + IntToStr(problemCount)
            + " message(s) in the Problem Queue. You  \n"
              "need to clear the queue before you can select Whistle   \nBlower mode.";
    return AnsiString();
}

// ---- the dialog -------------------------------------------------------------------------------

TOptionsDlg::TOptionsDlg(QWidget *owner)
    : QDialog(owner)
{
    // The controls have to exist before the lines below can fill them and set their fonts.
    buildForm();
    // The listing is sorted but keeps equal lines. Two keys can carry identical user-id records,
    // and DefaultKeyUserIDCount counts them; with duplicates dropped, the warning about a repeated
    // user id would not come.
    m_keyListing.SetSorted(true);
    m_keyListing.SetDuplicates(StringList::Duplicates::Accept);

    Model.Load();
    m_ediFont = FontFromString(GetValueDef(Model.SettingsCopy, "editorfont", DEFAULT_EDITOR_FONT));
    m_dlgFont = FontFromString(GetValueDef(Model.SettingsCopy, "dialogfont", DEFAULT_DIALOG_FONT));
    m_winFont = FontFromString(GetValueDef(Model.SettingsCopy, "windowfont", DEFAULT_DIALOG_FONT));

    // Has to come before LoadControls, which looks up the stored address among these entries.
    for (const AnsiString &url : Model.AllPingersUrls)
        MIXAllPingersTxt->addItem(ToQString(url));
    MIXMixTls->clear();
    MIXMixTls->addItem(QString::fromLatin1(kMixTlsItem));
    MIXMixTls->setCurrentIndex(0);
    ApplyFont(MIXAfterTime, m_winFont);

    ApplyWindowFont();
    ApplyFont(this, m_dlgFont);
    showFontOn(EdiFont, m_ediFont);
    showFontOn(DlgFont, m_dlgFont);
    showFontOn(WinFont, m_winFont);
    LayoutForFont();

    LoadControls();
    // The tick boxes react to clicked, which setChecked does not raise. The handlers are therefore
    // run once by hand, to bring the enabled states in line with the loaded values.
    EnableProxySelectorBoxes();
    MIXUpdateClick();
    MIXDirectClick();
    PNGUpdateClick();
    PGPBoxClick();
    ERASBoxClick();
    MIXUpdateFreqChange();
    MIXAfterBoxClick();
    // Taken last, because the handlers above change controls as well. With "before each send" and
    // a ticked After stored, MIXUpdateFreqChange clears the tick; since the snapshot already has
    // it cleared, Edited sees no edit and keeps what is stored.
    m_loaded = ControlValues();
    // Whole pages in the dialog's fonts where the screen has room (a first show would stop at
    // two thirds of the screen); placement shrinks it to a smaller screen and the pages scroll.
    ensurePolished();
    resize(sizeHint());
}

TOptionsDlg::~TOptionsDlg() = default;

// Creates and connects the controls but gives them no stored values. Hidden controls are created
// too, so that loading and reading back can go through the same list of members in both user
// modes.
void TOptionsDlg::buildForm()
{
    setObjectName("OptionsDlg");
    setWindowTitle("Veltane Orb Options");
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setFont(QFont("Tahoma", 10));

    auto *outer = new QVBoxLayout(this);
    PageControl = new QTabWidget(this);
    PageControl->setObjectName("PageControl");
    PageControl->setUsesScrollButtons(false);
    // The pages scroll where the screen is smaller than the dialog (a scaled desktop).
    outer->addWidget(MakeShrinkableArea(PageControl, this));

    // Takes the member pointer by reference and sets it. The order of the calls below fixes the
    // index of each page, from 0 for General to 6 for Eraser.
    auto page = [this](QWidget *&tab, const char *name, const char *caption) {
        tab = new QWidget(PageControl);
        tab->setObjectName(name);
        PageControl->addTab(tab, caption);
    };
    page(GeneralTab, "GeneralTab", "General");
    page(FontTab, "FontTab", "Fonts");
    page(SMTPTab, "SMTPTab", "SMTP");
    page(PGPTab, "PGPTab", "PGP");
    page(MixmasterTab, "MixmasterTab", "Mix");
    page(STUNTab, "STUNTab", "SSL");
    page(ERASTab, "ERASTab", "Eraser");
    // SMTP and SSL stay in the tab set though hidden, since pages are addressed by position:
    // taking out page 2 would turn PGP from 3 into 2 and upset showPage and ShowOptions.
    showPage(2, false);
    showPage(5, false);

    auto check = [](QWidget *parent, const char *name, const char *caption) {
        auto *c = new QCheckBox(caption, parent);
        c->setObjectName(name);
        return c;
    };
    auto label = [](QWidget *parent, const char *name, const char *caption) {
        auto *l = new QLabel(caption, parent);
        l->setObjectName(name);
        return l;
    };
    auto button = [](QWidget *parent, const char *name, const char *caption) {
        auto *b = new QPushButton(caption, parent);
        b->setObjectName(name);
        // Otherwise Qt would make a focused push button the default one, and Enter would press it
        // instead of Ok.
        b->setAutoDefault(false);
        return b;
    };
    auto combo = [](QWidget *parent, const char *name) {
        auto *c = new QComboBox(parent);
        c->setObjectName(name);
        return c;
    };
    auto lineEdit = [](QWidget *parent, const char *name) {
        auto *e = new QLineEdit(parent);
        e->setObjectName(name);
        return e;
    };

    // General
    {
        auto *g = new QGridLayout(GeneralTab);
        GENWrapUpDown = numberBox(GeneralTab, "GENWrap", "GENWrapUpDown", 2, 256);
        auto *wrapLabel = label(GeneralTab, "Label2", "&Word wrap on send");
        wrapLabel->setBuddy(GENWrapUpDown);
        g->addWidget(wrapLabel, 0, 0);
        g->addWidget(GENWrapUpDown, 0, 1);
        Label7 = label(GeneralTab, "Label7", "&Quote prefix");
        GENQuoteChars = lineEdit(GeneralTab, "GENQuoteChars");
        Label7->setBuddy(GENQuoteChars);
        // Shows the prefix between quotes, so that blanks at its end can be seen;
        // GENQuoteCharsChange keeps it up to date.
        Label21 = label(GeneralTab, "Label21", "");
        g->addWidget(Label7, 1, 0);
        g->addWidget(GENQuoteChars, 1, 1);
        g->addWidget(Label21, 1, 2);
        Label20 = label(GeneralTab, "Label20", "&Max lines of SMTP log to keep");
        GENMaxLogUpDown = numberBox(GeneralTab, "GENMaxLog", "GENMaxLogUpDown", 0, 10000);
        Label20->setBuddy(GENMaxLogUpDown);
        g->addWidget(Label20, 2, 0);
        g->addWidget(GENMaxLogUpDown, 2, 1);
        GENUseSSLCert = check(GeneralTab, "GENUseSSLCert", "&Use SSL Certificate  (vn.pem)");
        GENGridLines = check(GeneralTab, "GENGridLines", "Mailbox &index gridlines");
        GENSubRandom = check(GeneralTab, "GENSubRandom", "&Subtract random time from message date");
        GENCloseSmtp = check(GeneralTab, "GENCloseSmtp", "&Close SMTP Dialog on successful send");
        NYMNewWindow = check(GeneralTab, "NYMNewWindow", "&Open NYM messages in new window");
        // Not shown, yet loaded and read back like the others, so the stored value passes through
        // a save unchanged.
        NYMNewWindow->setVisible(false);
        g->addWidget(GENUseSSLCert, 3, 0, 1, 3);
        g->addWidget(GENGridLines, 4, 0, 1, 3);
        g->addWidget(GENSubRandom, 5, 0, 1, 3);
        g->addWidget(GENCloseSmtp, 6, 0, 1, 3);
        g->addWidget(NYMNewWindow, 7, 0, 1, 3);

        auto radioGroup = [&](QGroupBox *&box, QButtonGroup *&items, const char *name,
                              const char *caption, const char *item0, const char *item1) {
            box = new QGroupBox(caption, GeneralTab);
            box->setObjectName(name);
            items = new QButtonGroup(box);
            auto *l = new QVBoxLayout(box);
            const char *texts[] = { item0, item1 };
            for (int i = 0; i < 2; ++i) {
                auto *r = new QRadioButton(texts[i], box);
                r->setObjectName(QString::fromLatin1(name) + QString::number(i));
                // The ids 0 and 1 are the numbers that are stored: for the user mode 0 is Whistle
                // Blower and 1 is Expert, for the start-up choice 0 is the template dialog and 1 a
                // new message. Swapping the captions would swap the meaning of existing settings.
                items->addButton(r, i);
                l->addWidget(r);
            }
        };
        radioGroup(
            GENUserMode, GENUserModeItems, "GENUserMode", "&User Mode", "Whistle Blower", "Expert");
        radioGroup(GENOpenMessage, GENOpenMessageItems, "GENOpenMessage", "&On Start-up",
            "Open Template Dialog", "New message");
        GENHideSelectors = new QGroupBox("&Hide Proxy Selectors", GeneralTab);
        GENHideSelectors->setObjectName("GENHideSelectors");
        auto *hl = new QVBoxLayout(GENHideSelectors);
        GENHideCompWinBox = check(GENHideSelectors, "GENHideCompWinBox", "Compose Window");
        GENHideStatsDlgBox = check(GENHideSelectors, "GENHideStatsDlgBox", "Stats Dialog");
        hl->addWidget(GENHideCompWinBox);
        hl->addWidget(GENHideStatsDlgBox);
        auto *right = new QVBoxLayout;
        right->addWidget(GENUserMode);
        right->addWidget(GENOpenMessage);
        right->addWidget(GENHideSelectors);
        right->addStretch();
        g->addLayout(right, 0, 3, 8, 1);
        g->setRowStretch(8, 1);

        connect(qobject_cast<QLineEdit *>(GENQuoteChars), &QLineEdit::textChanged, this,
            [this] { GENQuoteCharsChange(); });
        // idClicked comes from the user's click and not from setChecked. Loading the stored mode
        // and putting the choice back after a refusal therefore do not run the handler again.
        connect(GENUserModeItems, &QButtonGroup::idClicked, this, [this] { GENUserModeClick(); });
    }

    // Fonts
    {
        auto *g = new QGridLayout(FontTab);
        // Builds one line of the page: caption, framed sample and button. The caption's buddy is
        // the button, so Alt with the caption's letter goes to the button.
        auto row = [&](int r, const char *caption, QLabel *&sample, const char *sampleName,
                       QPushButton *&btn, const char *btnName) {
            auto *cap = label(FontTab, "", caption);
            auto *panel = new QFrame(FontTab);
            panel->setFrameShape(QFrame::Panel);
            panel->setFrameShadow(QFrame::Sunken);
            auto *pl = new QHBoxLayout(panel);
            sample = label(panel, sampleName, "");
            pl->addWidget(sample);
            btn = button(FontTab, btnName, "...");
            cap->setBuddy(btn);
            g->addWidget(cap, r, 0);
            g->addWidget(panel, r, 1);
            g->addWidget(btn, r, 2);
        };
        row(0, "&Dialog Font", DlgFont, "DlgFont", DialogFontBtn, "DialogFontBtn");
        row(1, "&Window Font", WinFont, "WinFont", WindowFontBtn, "WindowFontBtn");
        row(2, "&Editor Font", EdiFont, "EdiFont", EditorFontBtn, "EditorFontBtn");
        g->setRowStretch(3, 1);
        connect(DialogFontBtn, &QPushButton::clicked, this, [this] { DialogFontBtnClick(); });
        connect(WindowFontBtn, &QPushButton::clicked, this, [this] { WindowFontBtnClick(); });
        connect(EditorFontBtn, &QPushButton::clicked, this, [this] { EditorFontBtnClick(); });
    }

    // PGP
    {
        auto *g = new QGridLayout(PGPTab);
        PGPBox = check(PGPTab, "PGPBox", "PGP Public Key Encryption");
        g->addWidget(PGPBox, 0, 0, 1, 3);
        Label12 = label(PGPTab, "Label12", "P&rivate keyring");
        PGPSecring = lineEdit(PGPTab, "PGPSecring");
        Label12->setBuddy(PGPSecring);
        BrowseSecBtn = button(PGPTab, "BrowseSecBtn", "...");
        g->addWidget(Label12, 1, 0);
        g->addWidget(PGPSecring, 1, 1);
        g->addWidget(BrowseSecBtn, 1, 2);
        Label14 = label(PGPTab, "Label14", "&Public keyring");
        PGPPubring = lineEdit(PGPTab, "PGPPubring");
        Label14->setBuddy(PGPPubring);
        BrowsePubBtn = button(PGPTab, "BrowsePubBtn", "...");
        g->addWidget(Label14, 2, 0);
        g->addWidget(PGPPubring, 2, 1);
        g->addWidget(BrowsePubBtn, 2, 2);
        Label13 = label(PGPTab, "Label13", "&Default key");
        PGPDefKey = combo(PGPTab, "PGPDefKey");
        PGPDefKey->setMaxVisibleItems(24);
        Label13->setBuddy(PGPDefKey);
        g->addWidget(Label13, 3, 0);
        g->addWidget(PGPDefKey, 3, 1, 1, 2);
        PGPEncToDef = check(PGPTab, "PGPEncToDef", "Encrypt to default key");
        // Hidden but still loaded and read back, so that the stored value survives a save of the
        // page.
        PGPEncToDef->setVisible(false);
        g->addWidget(PGPEncToDef, 4, 0, 1, 3);
        Label22 = label(PGPTab, "Label22", "&Cache secret-key passphrases in memory  (minutes)");
        PGPCacheUpDown = numberBox(PGPTab, "PGPCacheMins", "PGPCacheUpDown", 0, 120);
        Label22->setBuddy(PGPCacheUpDown);
        PGPCacheClrBtn = button(PGPTab, "PGPCacheClrBtn", "Clear Cache");
        g->addWidget(Label22, 5, 0, 1, 2);
        g->addWidget(PGPCacheUpDown, 5, 2);
        g->addWidget(PGPCacheClrBtn, 6, 2);
        PGPMaskVer = check(PGPTab, "PGPMaskVer", "Mask PGP Version   (i.e. Version: N/A)");
        g->addWidget(PGPMaskVer, 7, 0, 1, 3);
        g->setRowStretch(8, 1);

        connect(PGPBox, &QCheckBox::clicked, this, [this] { PGPBoxClick(); });
        connect(BrowseSecBtn, &QPushButton::clicked, this, [this] { BrowseSecBtnClick(); });
        connect(BrowsePubBtn, &QPushButton::clicked, this, [this] { BrowsePubBtnClick(); });
        connect(PGPCacheClrBtn, &QPushButton::clicked, this, [this] { PGPCacheClrBtnClick(); });
        // activated is raised by a pick of the user, not when FillDefaultKeys or LoadControls sets
        // the index, so the warning about a repeated user id does not pop up on loading.
        connect(PGPDefKey, &QComboBox::activated, this, [this] { PGPDefKeyChange(); });
        // eventFilter checks a keyring when the user leaves its box and refreshes the key list
        // when its box gets the focus.
        PGPSecring->installEventFilter(this);
        PGPPubring->installEventFilter(this);
        PGPDefKey->installEventFilter(this);
    }

    // Mix
    {
        auto *g = new QGridLayout(MixmasterTab);
        MIXUpdate = check(MixmasterTab, "MIXUpdate", "&Update remailer stats ");
        MIXUpdateFreq = combo(MixmasterTab, "MIXUpdateFreq");
        // The positions in this list are the stored numbers, 0 and 1; MIXUpdateFreqChange tests
        // for 1, as a time of day makes sense with "once a day".
        MIXUpdateFreq->addItems({ "before each send", "once a day" });
        MIXAfterBox = check(MixmasterTab, "MIXAfterBox", "&After");
        MIXAfterTime = combo(MixmasterTab, "MIXAfterTime");
        MIXAfterTime->setMaxVisibleItems(24);
        // Fills in "00:00" to "23:00", so that the position equals the hour. The two digits
        // matter: the stored text is looked up by exact match, and "8:00" would not be found.
        for (int h = 0; h < 24; ++h)
            MIXAfterTime->addItem(QString("%1:00").arg(h, 2, 10, QChar('0')));
        auto *upd = new QHBoxLayout;
        upd->addWidget(MIXUpdate);
        upd->addWidget(MIXUpdateFreq);
        upd->addWidget(MIXAfterBox);
        upd->addWidget(MIXAfterTime);
        upd->addStretch();
        g->addLayout(upd, 0, 0, 1, 3);
        auto *files = new QHBoxLayout;
        MIXMlistTxt = check(MixmasterTab, "MIXMlistTxt", "&mlist.txt");
        MIXPubringMix = check(MixmasterTab, "MIXPubringMix", "&pubring.mix");
        MIXRlistTxt = check(MixmasterTab, "MIXRlistTxt", "&rlist.txt");
        MIXPubringAsc = check(MixmasterTab, "MIXPubringAsc", "pubring.&asc");
        for (QCheckBox *c : { MIXMlistTxt, MIXPubringMix, MIXRlistTxt, MIXPubringAsc })
            files->addWidget(c);
        files->addStretch();
        g->addLayout(files, 1, 0, 1, 3);
        Label1 = label(MixmasterTab, "Label1", "Allpingers.txt");
        MIXAllPingersTxt = combo(MixmasterTab, "MIXAllPingersTxt");
        g->addWidget(Label1, 2, 0);
        g->addWidget(MIXAllPingersTxt, 2, 1, 1, 2);
        Label23 = label(MixmasterTab, "Label23", "Mix.tls");
        MIXMixTls = combo(MixmasterTab, "MIXMixTls");
        g->addWidget(Label23, 3, 0);
        g->addWidget(MIXMixTls, 3, 1, 1, 2);
        PNGUpdate = check(MixmasterTab, "PNGUpdate", "Update allpingers.txt");
        PNGUpdateFreq = combo(MixmasterTab, "PNGUpdateFreq");
        // Stored by position as well, from 0 for a day to 2 for a month.
        PNGUpdateFreq->addItems({ "once a day", "once a week", "once a month" });
        MIXMixMx = check(MixmasterTab, "MIXMixMx", "mix.tls");
        auto *png = new QHBoxLayout;
        png->addWidget(PNGUpdate);
        png->addWidget(PNGUpdateFreq);
        png->addWidget(MIXMixMx);
        png->addStretch();
        g->addLayout(png, 4, 0, 1, 3);
        MIXDirect = check(
            MixmasterTab, "MIXDirect", "&Send message directly to remailer MX when possible");
        MIXTlsPreferred = check(MixmasterTab, "MIXTlsPreferred", "TLS/SSL preferred (see Help)");
        g->addWidget(MIXDirect, 5, 0, 1, 3);
        g->addWidget(MIXTlsPreferred, 6, 0, 1, 3);
        Label6 = label(MixmasterTab, "Label6", "HTTP Timeout (seconds)");
        HTTPTimeoutUpDown = numberBox(MixmasterTab, "HTTPTimeout", "HTTPTimeoutUpDown", 10, 240);
        HTTPProxyBtn = button(MixmasterTab, "HTTPProxyBtn", "&Proxies");
        g->addWidget(Label6, 7, 0);
        g->addWidget(HTTPTimeoutUpDown, 7, 1);
        g->addWidget(HTTPProxyBtn, 7, 2);
        g->setRowStretch(8, 1);

        connect(MIXUpdate, &QCheckBox::clicked, this, [this] { MIXUpdateClick(); });
        connect(MIXUpdateFreq, &QComboBox::currentIndexChanged, this,
            [this] { MIXUpdateFreqChange(); });
        connect(MIXAfterBox, &QCheckBox::clicked, this, [this] { MIXAfterBoxClick(); });
        connect(PNGUpdate, &QCheckBox::clicked, this, [this] { PNGUpdateClick(); });
        connect(MIXDirect, &QCheckBox::clicked, this, [this] { MIXDirectClick(); });
        connect(HTTPProxyBtn, &QPushButton::clicked, this, [this] { HTTPProxyBtnClick(); });
    }

    // Eraser
    {
        auto *g = new QGridLayout(ERASTab);
        ERASBox = check(ERASTab, "ERASBox", "&Eraser");
        g->addWidget(ERASBox, 0, 0, 1, 3);
        auto radio = [&](const char *name, const char *caption) {
            auto *r = new QRadioButton(caption, ERASTab);
            r->setObjectName(name);
            // One handler serves the three buttons: it looks at whether the random wipe is the
            // chosen one, whichever of them was clicked.
            connect(r, &QRadioButton::clicked, this, [this] { ERASRndWipeClick(); });
            return r;
        };
        ERASDodWipe = radio("ERASDodWipe", "US &Department of Defense wipe  (7 passes)");
        ERASGutWipe = radio("ERASGutWipe", "&Gutmann wipe  (35 passes)");
        ERASRndWipe = radio("ERASRndWipe", "Pseudo-&random wipe");
        g->addWidget(ERASDodWipe, 1, 0, 1, 3);
        g->addWidget(ERASGutWipe, 2, 0, 1, 3);
        g->addWidget(ERASRndWipe, 3, 0);
        ERASUpDown = numberBox(ERASTab, "ERASPasses", "ERASUpDown", 1, ERASER_MAX_PASSES);
        Label19 = label(ERASTab, "Label19", "passes");
        g->addWidget(ERASUpDown, 3, 1);
        g->addWidget(Label19, 3, 2);
        auto *text = label(ERASTab, "Label18",
            "VN uses its own eraser to securely delete temporary files "
            "created during the encryption process. Only encrypted text is saved to disk--never "
            "clear text. Untick Eraser to delete files instead of wiping. See help for more.");
        text->setWordWrap(true);
        g->addWidget(text, 4, 0, 1, 3);
        g->setRowStretch(5, 1);
        connect(ERASBox, &QCheckBox::clicked, this, [this] { ERASBoxClick(); });
    }

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    OkBtn = new QPushButton("Ok", this);
    OkBtn->setObjectName("OkBtn");
    OkBtn->setDefault(true);
    CancelBtn = new QPushButton("Cancel", this);
    CancelBtn->setObjectName("CancelBtn");
    CancelBtn->setAutoDefault(false);
    HelpBtn = new QPushButton("Help", this);
    HelpBtn->setObjectName("HelpBtn");
    HelpBtn->setAutoDefault(false);
    buttons->addWidget(OkBtn);
    buttons->addWidget(CancelBtn);
    buttons->addWidget(HelpBtn);
    outer->addLayout(buttons);
    // Neither button saves anything itself: accept and reject both lead to done, which is
    // overridden and does the checks and the saving.
    connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    connect(HelpBtn, &QPushButton::clicked, this, [this] { HelpBtnClick(); });
}

bool TOptionsDlg::eventFilter(QObject *watched, QEvent *event)
{
    // m_inExit is up while an exit handler runs. The handler may open a message box and set the
    // focus, and the focus changes this causes must not start a second check.
    if (event->type() == QEvent::FocusOut && !m_inExit) {
        // Only the user moving on counts as leaving the box: a message box taking the focus, or
        // the focus put back on the other keyring box, would otherwise start a chain of boxes.
        const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
        const bool moved = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason
            || reason == Qt::MouseFocusReason || reason == Qt::ShortcutFocusReason;
        if (moved && (watched == PGPSecring || watched == PGPPubring)) {
            m_inExit = true;
            if (watched == PGPSecring)
                PGPSecringExit();
            else
                PGPPubringExit();
            m_inExit = false;
        }
    } else if (event->type() == QEvent::FocusIn && watched == PGPDefKey) {
        // The ring may have been changed since the list was filled, so the list is made current
        // before the user picks from it.
        PGPDefKeyEnter();
    }
    // The filter looks on and hands the event to the base; swallowing a focus event would leave
    // the control drawn in the wrong state.
    return QDialog::eventFilter(watched, event);
}

void TOptionsDlg::showFontOn(QLabel *label, const TFont &font)
{
    ApplyFont(label, font);
    // A font set in pixels reports a point size of -1. It is shown by its negative pixel size: 10
    // points gives 10, a font of 13 pixels gives -13.
    const int size = font.Font.pointSize() > 0 ? font.Font.pointSize() : -font.Font.pixelSize();
    QString text = font.Font.family() + "  " + QString::number(size) + "pt";
    // The setting keeps the family it names; the box says what the windows show instead.
    const QString standIn = FontStandIn(font.Font);
    if (!standIn.isEmpty())
        text += "  (not installed; shown in " + standIn + ")";
    label->setText(text);
}

void TOptionsDlg::ApplyWindowFont()
{
    // The controls that hold data use the window font, while captions and tick boxes keep the
    // dialog font. The constructor and WindowFontBtnClick both call this, so a newly chosen font
    // shows at once.
    for (QWidget *w : std::initializer_list<QWidget *> { GENWrapUpDown, GENQuoteChars,
             GENMaxLogUpDown, HTTPTimeoutUpDown, PGPSecring, PGPPubring, PGPDefKey, PGPCacheUpDown,
             MIXAllPingersTxt, MIXUpdateFreq, ERASUpDown })
        ApplyFont(w, m_winFont);
}

void TOptionsDlg::LayoutForFont()
{
    // The layouts place the controls after their captions in whatever font the dialog has.
    if (layout())
        layout()->activate();
}

void TOptionsDlg::LoadControls()
{
    // Fills the controls from one reading of the stored values. A value that a control cannot show
    // is replaced on the screen by a near one or a default; the stored value itself is protected
    // by Edited, not here.
    const TOptionsValues v = Model.Stored();
    GENUserModeItems->button(v.userMode)->setChecked(true);
    // Has to come before the two Hide boxes are set below: for Whistle Blower it clears them, and
    // the stored ticks then go in after it.
    ApplyUserMode(v.userMode != 0);

    GENGridLines->setChecked(v.gridLines);
    GENWrapUpDown->setValue(v.wordWrapOnSend);
    qobject_cast<QLineEdit *>(GENQuoteChars)->setText(ToQString(v.quoteMarks));
    // Called by hand because textChanged is not raised when the text stays the same: an empty
    // prefix in a new, empty box would leave Label21 without its pair of quotes.
    GENQuoteCharsChange();
    GENOpenMessageItems->button(v.openMessage)->setChecked(true);

    GENHideCompWinBox->setChecked(v.hideCompWin);
    GENHideStatsDlgBox->setChecked(v.hideStatsDlg);
    GENMaxLogUpDown->setValue(v.maxSmtpLog);
    GENUseSSLCert->setChecked(v.useSslCert);
    GENSubRandom->setChecked(v.subRandomDate);
    GENCloseSmtp->setChecked(v.closeSmtp);
    HTTPTimeoutUpDown->setValue(v.timeout);
    NYMNewWindow->setChecked(v.nymNewWindow);

    PGPBox->setChecked(v.pgp);
    qobject_cast<QLineEdit *>(PGPSecring)->setText(ToQString(v.secring));
    // The key list has to be filled before the stored default key is looked up in it. The test is
    // the precondition of FillDefaultKeys.
    if (isFile(v.secring))
        FillDefaultKeys();
    qobject_cast<QLineEdit *>(PGPPubring)->setText(ToQString(v.pubring));
    // A key that is not on the ring gives -1, and the box shows nothing. As long as the user picks
    // no other, Edited keeps the stored key.
    PGPDefKey->setCurrentIndex(PGPDefKey->findText(ToQString(v.defKey), Qt::MatchExactly));
    PGPEncToDef->setChecked(v.encDef);
    PGPMaskVer->setChecked(v.maskVer);
    PGPCacheUpDown->setValue(v.cacheMinutes);

    const int url = MIXAllPingersTxt->findText(ToQString(v.allPingers), Qt::MatchExactly);
    // An address that is no longer offered shows the first entry instead; untouched, it does not
    // count as a change.
    MIXAllPingersTxt->setCurrentIndex(url >= 0 ? url : 0);
    MIXMixMx->setChecked(v.mixTls);
    MIXUpdate->setChecked(v.updateOnSend);
    MIXUpdateFreq->setCurrentIndex(v.updateFreq == 0 || v.updateFreq == 1 ? v.updateFreq : 0);
    MIXAfterBox->setChecked(v.updateAfter);
    const int hour = MIXAfterTime->findText(ToQString(v.afterTime), Qt::MatchExactly);
    // Position 8 is "08:00", shown when the stored time is not a full hour from the list.
    MIXAfterTime->setCurrentIndex(hour >= 0 ? hour : 8);
    MIXAfterBox->setEnabled(MIXUpdate->isChecked() && MIXUpdateFreq->currentIndex() == 1);
    MIXAfterTime->setEnabled(MIXUpdate->isChecked() && MIXAfterBox->isChecked());
    // Ends an earlier hold before the stored choice goes into the box; the call of MIXUpdateClick
    // in the constructor then starts a new one if updating is off.
    m_pngHeld = false;
    PNGUpdate->setChecked(v.pngUpdate);
    // A value outside the list shows the default, once a week.
    PNGUpdateFreq->setCurrentIndex(
        v.pngUpdateFreq >= 0 && v.pngUpdateFreq <= 2 ? v.pngUpdateFreq : 1);
    MIXMlistTxt->setChecked(v.mlist);
    MIXPubringMix->setChecked(v.pubringMix);
    MIXRlistTxt->setChecked(v.rlist);
    MIXPubringAsc->setChecked(v.pubringAsc);
    MIXDirect->setChecked(v.mxDirect);
    MIXTlsPreferred->setChecked(v.tlsPreferred);

    ERASBox->setChecked(v.eraser);
    SetEraserMethodRadio(v.method);
    ERASUpDown->setValue(v.passes);
}

TOptionsValues TOptionsDlg::ControlValues() const
{
    // Reads the controls as they stand, without judging them. It is called twice, after loading
    // and on closing, and the two results are comparable because both come from this one place.
    TOptionsValues v;
    v.wordWrapOnSend = GENWrapUpDown->value();
    v.quoteMarks = FromQString(qobject_cast<QLineEdit *>(GENQuoteChars)->text());
    v.maxSmtpLog = GENMaxLogUpDown->value();
    v.useSslCert = GENUseSSLCert->isChecked();
    v.gridLines = GENGridLines->isChecked();
    v.subRandomDate = GENSubRandom->isChecked();
    v.closeSmtp = GENCloseSmtp->isChecked();
    v.nymNewWindow = NYMNewWindow->isChecked();
    v.userMode = itemOf(GENUserModeItems);
    v.openMessage = itemOf(GENOpenMessageItems);
    v.hideCompWin = GENHideCompWinBox->isChecked();
    v.hideStatsDlg = GENHideStatsDlgBox->isChecked();
    // Taken from the font objects and not from the labels, which may say that another font is
    // shown in their place.
    v.dialogFont = FontToString(m_dlgFont);
    v.windowFont = FontToString(m_winFont);
    v.editorFont = FontToString(m_ediFont);
    v.timeout = HTTPTimeoutUpDown->value();
    v.pgp = PGPBox->isChecked();
    v.secring = FromQString(qobject_cast<QLineEdit *>(PGPSecring)->text());
    v.pubring = FromQString(qobject_cast<QLineEdit *>(PGPPubring)->text());
    // With nothing selected the key is empty, which CheckKeyrings reports as 7 when PGP is on.
    v.defKey = PGPDefKey->currentIndex() >= 0 ? FromQString(PGPDefKey->currentText()) : "";
    v.encDef = PGPEncToDef->isChecked();
    v.maskVer = PGPMaskVer->isChecked();
    v.cacheMinutes = PGPCacheUpDown->value();
    v.allPingers = FromQString(MIXAllPingersTxt->currentText());
    v.mixTls = MIXMixMx->isChecked();
    v.updateOnSend = MIXUpdate->isChecked();
    v.updateFreq = MIXUpdateFreq->currentIndex();
    v.updateAfter = MIXAfterBox->isChecked();
    v.afterTime = FromQString(MIXAfterTime->currentText());
    // While remailer updates are off the box is shown unticked, though the user did not untick it.
    // The remembered choice is what gets saved.
    v.pngUpdate = m_pngHeld ? m_pngChoice : PNGUpdate->isChecked();
    v.pngUpdateFreq = PNGUpdateFreq->currentIndex();
    v.mlist = MIXMlistTxt->isChecked();
    v.pubringMix = MIXPubringMix->isChecked();
    v.rlist = MIXRlistTxt->isChecked();
    v.pubringAsc = MIXPubringAsc->isChecked();
    v.mxDirect = MIXDirect->isChecked();
    v.tlsPreferred = MIXTlsPreferred->isChecked();
    v.eraser = ERASBox->isChecked();
    v.method = EraserMethodFromRadio();
    v.passes = ERASUpDown->value();
    return v;
}

void TOptionsDlg::showPage(int index, bool shown)
{
    // Ctrl+Tab steps over the pages that are off, not over those only hidden: a hidden page left
    // on would come up blank, with no tab marked as the one showing.
    PageControl->setTabVisible(index, shown);
    PageControl->setTabEnabled(index, shown);
}

void TOptionsDlg::ShowMixPageOnly()
{
    // Set before the pages go, as ApplyUserMode tests it and would otherwise bring PGP and Eraser
    // back on a change of mode. It also tells done to leave out the keyring check, whose controls
    // cannot be reached here.
    m_mixOnly = true;
    // Hides all but page 4, the Mix page; page 2 is missing from the list because buildForm has
    // hidden it already.
    for (int i : { 0, 1, 3, 5, 6 })
        showPage(i, false);
    PageControl->setCurrentWidget(MixmasterTab);
}

void TOptionsDlg::refuseOn(QWidget *focus)
{
    // The page comes to the front first, since a control on a page that is not showing cannot take
    // the keyboard focus.
    PageControl->setCurrentWidget(PGPTab);
    focus->setFocus();
}

// All ways of closing pass through here. Returning without a call of QDialog::done keeps the
// dialog open, which is how a refused keyring, a Cancel to the question and a failed write are
// handled.
void TOptionsDlg::done(int result)
{
    if (MIXAllPingersTxt->currentIndex() < 0 && MIXAllPingersTxt->count() > 0)
        MIXAllPingersTxt->setCurrentIndex(0);
    // From here on v holds the stored values plus what the user really changed; the checks and the
    // saving work on this, not on the raw controls.
    TOptionsValues v = Model.Edited(m_loaded, ControlValues());

    // The keyrings can be put right only where the PGP page can be reached.
    if (result == QDialog::Accepted && v.pgp && !m_mixOnly) {
        AnsiString message;
        const int failed = TOptionsModel::CheckKeyrings(v, message);
        if (failed != 0) {
            ShowMessageDlg(this, message, mtInformation, mbOK);
            // Puts the user on the control that the failed test was about; the default branch
            // covers 1, 2, 5 and 6, which are put right at the private ring.
            refuseOn(failed == 3 || failed == 4 ? PGPPubring
                    : failed == 7               ? static_cast<QWidget *>(PGPDefKey)
                                                : PGPSecring);
            return;
        }
    }
    if (Model.AnythingChanged(v)) {
        // Leaving by Cancel, Escape or the close box with changes pending asks first. Cancel goes
        // back to the dialog, No closes and drops the edits, and the remaining answer carries on
        // to the saving below.
        if (result != QDialog::Accepted) {
            const int answer
                = AskSaveChangesOnClose(this, "Your options are modified. Save your changes? ");
            if (answer == mrCancel)
                return;
            if (answer == mrNo) {
                QDialog::done(result);
                return;
            }
        }
        // A Yes to the question turns a cancelled dialog into an accepted one, so the caller sees
        // the same result as after Ok.
        result = QDialog::Accepted;
        // A failed write is told, never passed off as saved: the dialog stays open with the
        // edits, to try again or to leave with Cancel.
        if (!Model.SaveSettings(v)) {
            ShowMessageDlg(this,
                "Problem! I couldn't save your options to " + Model.SaveTarget
                    + ". The error reported was:   \n" + Model.SaveError,
                mtError, mbOK);
            return;
        }
    }
    QDialog::done(result);
}

// ---- handlers ---------------------------------------------------------------------------------

void TOptionsDlg::HelpBtnClick()
{
    ShowHelp(this, kHelpTopic);
}

void TOptionsDlg::GENQuoteCharsChange()
{
    Label21->setText('"' + qobject_cast<QLineEdit *>(GENQuoteChars)->text() + '"');
}

void TOptionsDlg::GENUserModeClick()
{
    const int item = itemOf(GENUserModeItems);
    // The queues are looked at when the user goes from Expert to Whistle Blower. A click on the
    // mode already in force, or on Expert, needs no check.
    if (m_expertShown && item == 0) {
        const AnsiString refusal = TOptionsModel::WhistleBlowerRefusal(
            VNDB ? CountQueue(VNDB, "messages") : 0, VNDB ? CountQueue(VNDB, "problems") : 0);
        if (!refusal.isEmpty()) {
            ShowMessageDlg(this, refusal, mtInformation, mbOK);
            // Puts the choice back to Expert. The page was not switched yet, so there is nothing
            // else to undo.
            GENUserModeItems->button(1)->setChecked(true);
            return;
        }
        ApplyUserMode(false);
        return;
    }
    ApplyUserMode(item != 0);
}

// Shows or hides what belongs to Expert mode. Hidden controls keep their values, so those still
// take part in loading and saving; the two Hide boxes are the exception.
void TOptionsDlg::ApplyUserMode(bool expert)
{
    for (QWidget *w :
        std::initializer_list<QWidget *> { Label7, GENQuoteChars, Label21, GENGridLines,
            GENOpenMessage, GENHideSelectors, GENMaxLogUpDown, Label20, GENSubRandom, GENCloseSmtp,
            MIXUpdate, MIXUpdateFreq, MIXAfterBox, MIXAfterTime, PNGUpdate, PNGUpdateFreq, MIXMixMx,
            MIXDirect, MIXTlsPreferred, MIXMlistTxt, MIXPubringMix, MIXRlistTxt, MIXPubringAsc })
        w->setVisible(expert);
    // When just the Mix page is wanted, the mode must not bring other tabs back.
    if (!m_mixOnly) {
        showPage(3, expert);
        showPage(6, expert);
    }
    // Whistle Blower mode runs with the proxy selectors not hidden. Going back to Expert does not
    // restore the ticks: the user has to set them again.
    if (!expert) {
        GENHideCompWinBox->setChecked(false);
        GENHideStatsDlgBox->setChecked(false);
    }
    // Remembers the mode last applied, since at the time of a click the radio buttons already show
    // the new one.
    m_expertShown = expert;
}

// Hiding the selector of the compose window depends on SMTP proxies, hiding that of the stats
// dialog on HTTP proxies. With none of a kind its box is cleared and disabled; with no store open
// both lists are empty and both boxes go off.
void TOptionsDlg::EnableProxySelectorBoxes()
{
    StringList http, smtp;
    if (VNDB)
        ListProxiesByProtocol(VNDB, &http, &smtp, nullptr, nullptr);
    GENHideCompWinBox->setEnabled(!smtp.IsEmpty());
    if (smtp.IsEmpty())
        GENHideCompWinBox->setChecked(false);
    GENHideStatsDlgBox->setEnabled(!http.IsEmpty());
    if (http.IsEmpty())
        GENHideStatsDlgBox->setChecked(false);
}

void TOptionsDlg::HTTPProxyBtnClick()
{
    // The user may have added or removed proxies in there, so the two Hide boxes are worked out
    // again.
    if (ShowProxyManager(this))
        EnableProxySelectorBoxes();
}

void TOptionsDlg::chooseFont(QLabel *label, TFont &font)
{
    TFont chosen = font;
    // A family the desktop lacks cannot be chosen: the chooser starts on the one shown instead.
    const QString standIn = FontStandIn(font.Font);
    if (!standIn.isEmpty()) {
        chosen.Font = DisplayFont(font.Font);
        chosen.Font.setFamily(standIn);
    }
    // A replacement set through SetOptionsFontChooser takes the place of the Qt dialog and has to
    // follow the same rule: true means the font was chosen.
    const bool ok = fontChooser() ? fontChooser()(this, chosen) : realFontChooser(this, chosen);
    if (!ok)
        return;
    font = chosen;
    showFontOn(label, font);
}

void TOptionsDlg::DialogFontBtnClick()
{
    const AnsiString before = FontToString(m_dlgFont);
    chooseFont(DlgFont, m_dlgFont);
    // Compares the text forms, which are what gets saved; a cancel or the same font again costs no
    // new layout.
    if (FontToString(m_dlgFont) != before) {
        ApplyFont(this, m_dlgFont);
        LayoutForFont();
    }
}

void TOptionsDlg::WindowFontBtnClick()
{
    chooseFont(WinFont, m_winFont);
    ApplyWindowFont();
}

void TOptionsDlg::EditorFontBtnClick()
{
    chooseFont(EdiFont, m_ediFont);
}

void TOptionsDlg::PGPBoxClick()
{
    // Greys out the page but clears nothing: the paths and the key stay in their boxes and come
    // back to use when PGP is ticked again.
    const bool on = PGPBox->isChecked();
    for (QWidget *w : std::initializer_list<QWidget *> { PGPSecring, BrowseSecBtn, PGPPubring,
             BrowsePubBtn, PGPDefKey, PGPEncToDef, PGPCacheUpDown, PGPCacheClrBtn, PGPMaskVer,
             Label12, Label14, Label13, Label22 })
        w->setEnabled(on);
}

void TOptionsDlg::FillDefaultKeys()
{
    // The ring has to exist: the three handlers and LoadControls that call this test it with
    // isFile first.
    const AnsiString ring = FromQString(qobject_cast<QLineEdit *>(PGPSecring)->text());
    Q_ASSERT(isFile(ring));
    m_keyListing.Clear();
    StringList listing;
    const bool ok
        = keyLister() ? keyLister()(ring, listing) : GPGListSecretKeysOfRing(ring, listing);
    // When the listing fails, m_keyListing stays empty after the Clear above, and the box ends up
    // without entries rather than with keys of the former ring.
    if (ok)
        for (const AnsiString &line : listing)
            m_keyListing.Add(line);
    StringList entries;
    entries.SetSorted(true);
    for (const AnsiString &line : m_keyListing.Items()) {
        // gpg's colon listing has one record to a line, named by its first field; "sec" lines
        // stand for the secret keys themselves, and others such as "uid" are skipped here but stay
        // in m_keyListing for the count.
        if (!line.startsWith("sec"))
            continue;
        // Field 4, counted from 0, is the key id. Its last eight digits are shown:
        // "0123456789ABCDEF" becomes "0x89ABCDEF".
        const AnsiString id = GetField(4, line, ':', "");
        entries.Add("0x" + id.right(8));
    }
    QStringList items;
    for (const AnsiString &e : entries)
        items << ToQString(e);
    QStringList current;
    for (int i = 0; i < PGPDefKey->count(); ++i)
        current << PGPDefKey->itemText(i);
    // This runs whenever the box gets the focus. With the same keys as before the box is left
    // alone, so its selection is not disturbed.
    if (items == current)
        return;
    const QString previous = PGPDefKey->currentIndex() >= 0 ? PGPDefKey->currentText() : QString();
    // Clearing and refilling would raise index changes for states that do not last; the signals
    // are held back until the selection is settled.
    const QSignalBlocker block(PGPDefKey);
    PGPDefKey->clear();
    PGPDefKey->addItems(items);
    // The former key stays selected if it is still there. If not, indexOf gives -1 and nothing is
    // selected, rather than some other key taking its place unnoticed.
    PGPDefKey->setCurrentIndex(previous.isEmpty() ? -1 : items.indexOf(previous));
}

void TOptionsDlg::PGPDefKeyEnter()
{
    if (isFile(FromQString(qobject_cast<QLineEdit *>(PGPSecring)->text())))
        FillDefaultKeys();
}

void TOptionsDlg::PGPSecringExit()
{
    // An empty box is accepted without a word, since the user may be on the way to the browse
    // button; done insists on a ring before saving.
    const AnsiString name = FromQString(qobject_cast<QLineEdit *>(PGPSecring)->text());
    if (isFile(name)) {
        FillDefaultKeys();
        return;
    }
    if (!name.isEmpty()) {
        ShowMessageDlg(
            this, "Problem! Your PGP secret key ring doesn't exist!  ", mtInformation, mbOK);
        refuseOn(PGPSecring);
    }
}

void TOptionsDlg::PGPPubringExit()
{
    // Works like the check of the private ring, but fills no key list: the default key is chosen
    // from secret keys.
    const AnsiString name = FromQString(qobject_cast<QLineEdit *>(PGPPubring)->text());
    if (!name.isEmpty() && !isFile(name)) {
        ShowMessageDlg(
            this, "Problem! Your PGP public key ring doesn't exist!  ", mtInformation, mbOK);
        refuseOn(PGPPubring);
    }
}

void TOptionsDlg::BrowseSecBtnClick()
{
    const AnsiString pub = FromQString(qobject_cast<QLineEdit *>(PGPPubring)->text());
    // Starts the search where the public ring is, because CheckKeyrings wants both rings in one
    // directory. With no usable public ring the start is left empty.
    const AnsiString start = isFile(pub) ? FromPath(QFileInfo(ToPath(pub)).absolutePath()) : "";
    AnsiString name;
    const AnsiString filter = "Private Keyring Files|*.skr;*.prvkr;*.pgp;*.gpg|All Files|*.*";
    const bool ok = fileChooser() ? fileChooser()(this, start, ".skr", filter, name)
                                  : realFileChooser(this, start, ".skr", filter, name);
    if (!ok)
        return;
    // Setting the text by code moves no focus, so the exit check does not run; the key list is
    // refilled right below instead.
    qobject_cast<QLineEdit *>(PGPSecring)->setText(ToQString(name));
    if (isFile(name))
        FillDefaultKeys();
}

void TOptionsDlg::BrowsePubBtnClick()
{
    const AnsiString sec = FromQString(qobject_cast<QLineEdit *>(PGPSecring)->text());
    // The other way round: the search for the public ring starts beside the private one.
    const AnsiString start = isFile(sec) ? FromPath(QFileInfo(ToPath(sec)).absolutePath()) : "";
    AnsiString name;
    const AnsiString filter = "Public Keyring Files|*.pkr;*.pubkr;*.pgp;*.gpg|All Files|*.*";
    const bool ok = fileChooser() ? fileChooser()(this, start, ".pkr", filter, name)
                                  : realFileChooser(this, start, ".pkr", filter, name);
    if (ok)
        qobject_cast<QLineEdit *>(PGPPubring)->setText(ToQString(name));
}

// Tells how many times the user id behind a chosen entry occurs on the secret ring; more than 1
// makes PGPDefKeyChange warn. Take two "sec" records ending in 11111111 and 22222222, each
// followed by a "uid" record "Test": the entry "0x11111111" matches one key, its user id is found
// in two records, and the result is 2.
int DefaultKeyUserIDCount(const StringList &listing, const AnsiString &entry)
{
    // The entries carry "0x" before the digits; the listing has the bare key ids.
    const AnsiString digits = AnsiUpperCase(entry.startsWith("0x") ? entry.mid(2) : entry);
    if (digits.isEmpty())
        return 0;
    QList<AnsiString> userIds;
    int keys = 0;
    for (const AnsiString &line : listing.Items()) {
        // Matches by the end of the id, as the entry holds the last eight digits. Both sides are
        // in upper case, so "0x89abcdef" finds "...89ABCDEF" too.
        if (GetField(0, line, ':', "") != "sec"
            || !AnsiUpperCase(GetField(4, line, ':', "")).endsWith(digits))
            continue;
        ++keys;
        userIds << GetField(9, line, ':', "");
    }
    // Two keys behind one entry: the entry itself names more than one key.
    if (keys != 1)
        return keys;
    // The key's user id (gpg puts the first one into its record) counted among the user ids of
    // every secret key; a listing without user-id records has each on its key's record alone.
    const AnsiString uid = userIds.first();
    // A key without a user id in its own record has nothing to compare; it counts once, for
    // itself.
    if (uid.isEmpty())
        return 1;
    // The records are counted apart from the matches, to tell a listing without user-id records
    // from one that has them but none that is equal.
    int uidRecords = 0, same = 0;
    for (const AnsiString &line : listing.Items()) {
        const AnsiString type = GetField(0, line, ':', "");
        if (type == "uid") {
            ++uidRecords;
            if (GetField(9, line, ':', "") == uid)
                ++same;
        }
    }
    if (uidRecords > 0)
        return same;
    // Without "uid" records the names on the key records are compared; the chosen key finds
    // itself, so the result is at least 1.
    for (const AnsiString &line : listing.Items())
        if (GetField(0, line, ':', "") == "sec" && GetField(9, line, ':', "") == uid)
            ++same;
    return same;
}

void TOptionsDlg::PGPDefKeyChange()
{
    const AnsiString text = FromQString(PGPDefKey->currentText());
    if (text.isEmpty())
        return;
    // Works on the listing kept by FillDefaultKeys, so gpg is not run again. The choice stays as
    // made: this is a warning, not a refusal.
    const int count = DefaultKeyUserIDCount(m_keyListing, text);
    if (count > 1) {
        Delay(200);
        ShowMessageDlg(this,
            "Warning! The user ID you've chosen appears " + IntToStr(count)
                + " times  \non your secret keyring. If you use this ID, only the first key   \n"
                  "on the ring, with this ID, will be used when signing. It is best   \n"
                  "your user ID be unique.",
            mtWarning, mbOK);
    }
}

void TOptionsDlg::PGPCacheClrBtnClick()
{
    // Acts at once and apart from the options: a later Cancel of the dialog does not bring the
    // passphrases back.
    if (PassphraseCache)
        PassphraseCache->Clear();
    ShowMessageDlg(this, "Passphrase cache cleared!   ", mtInformation, mbOK);
}

void TOptionsDlg::MIXUpdateClick()
{
    const bool on = MIXUpdate->isChecked();
    // Switching updates off shows the allpingers update as off too, but remembers the user's
    // choice first. The test of m_pngHeld matters on a repeated call: by then the box is unticked,
    // and reading it again would overwrite a remembered yes with no.
    if (!on && !m_pngHeld) {
        m_pngChoice = PNGUpdate->isChecked();
        m_pngHeld = true;
        PNGUpdate->setChecked(false);
    } else if (on && m_pngHeld) {
        // Gives the remembered choice back: ticked before, ticked again after updates were off and
        // on.
        m_pngHeld = false;
        PNGUpdate->setChecked(m_pngChoice);
    }
    MIXUpdateFreq->setEnabled(on);
    MIXAfterBox->setEnabled(on && MIXUpdateFreq->currentIndex() == 1);
    // A time needs three things: updates on, "once a day", and After ticked.
    MIXAfterTime->setEnabled(on && MIXUpdateFreq->currentIndex() == 1 && MIXAfterBox->isChecked());
    for (QWidget *w : std::initializer_list<QWidget *> {
             Label1, Label23, MIXAllPingersTxt, MIXMixTls, PNGUpdate })
        w->setEnabled(on);
    // Read after the lines above have set PNGUpdate, so these two follow its new state and not the
    // one before the click.
    PNGUpdateFreq->setEnabled(on && PNGUpdate->isChecked());
    MIXMixMx->setEnabled(on && PNGUpdate->isChecked());
}

void TOptionsDlg::MIXUpdateFreqChange()
{
    // "before each send" leaves no room for a time of day, so After loses its tick as well as its
    // use. Going back to "once a day" enables it again, unticked.
    if (MIXUpdateFreq->currentIndex() != 1) {
        MIXAfterBox->setChecked(false);
        MIXAfterBox->setEnabled(false);
        MIXAfterTime->setEnabled(false);
    } else if (MIXUpdate->isChecked()) {
        MIXAfterBox->setEnabled(true);
        MIXAfterTime->setEnabled(MIXAfterBox->isChecked());
    }
}

void TOptionsDlg::MIXAfterBoxClick()
{
    MIXAfterTime->setEnabled(MIXUpdate->isChecked() && MIXAfterBox->isChecked());
}

void TOptionsDlg::PNGUpdateClick()
{
    PNGUpdateFreq->setEnabled(PNGUpdate->isChecked());
    MIXMixMx->setEnabled(PNGUpdate->isChecked());
}

void TOptionsDlg::MIXDirectClick()
{
    // TLS is offered for direct delivery alone; the tick itself is kept while the box is grey.
    MIXTlsPreferred->setEnabled(MIXDirect->isChecked());
}

// A name that is not known, or none, selects the random wipe. EraserMethodFromRadio then reads
// "rnd", but as both snapshots say the same, Edited keeps the stored name until the user picks
// another method.
void TOptionsDlg::SetEraserMethodRadio(const AnsiString &method)
{
    if (method == "dod")
        ERASDodWipe->setChecked(true);
    else if (method == "gut")
        ERASGutWipe->setChecked(true);
    else
        ERASRndWipe->setChecked(true);
}

// The inverse of SetEraserMethodRadio; the three short names are what is stored, so the two
// methods have to be changed together.
AnsiString TOptionsDlg::EraserMethodFromRadio() const
{
    if (ERASDodWipe->isChecked())
        return "dod";
    if (ERASGutWipe->isChecked())
        return "gut";
    return "rnd";
}

void TOptionsDlg::ERASRndWipeClick()
{
    // The other two methods have a fixed number of passes, as their captions say, so the box can
    // be set for the random wipe alone. Its value stays while it is grey and is still saved.
    const bool rnd = ERASRndWipe->isChecked();
    ERASUpDown->setEnabled(rnd);
    Label19->setEnabled(rnd);
}

void TOptionsDlg::ERASBoxClick()
{
    const bool on = ERASBox->isChecked();
    ERASDodWipe->setEnabled(on);
    ERASGutWipe->setEnabled(on);
    ERASRndWipe->setEnabled(on);
    if (on) {
        ApplyFont(ERASUpDown, m_winFont);
        // Switching the eraser on does not simply enable the passes: that depends on the method,
        // so the radio handler decides.
        ERASRndWipeClick();
    } else {
        ERASUpDown->setEnabled(false);
        Label19->setEnabled(false);
    }
}

// ---- entry functions ------------------------------------------------------------------------

bool ShowOptions(QWidget *owner, int page)
{
    // The assertions stop a wrong page number in a debug build; in a release build they are gone,
    // and the test below falls back to the General page.
    Q_ASSERT(page >= 0);
    Q_ASSERT(page < 6);
    if (page < 0 || page >= 6)
        page = 0;
    bool saved = false;
    bool refresh = false;
    {
        // The inner block destroys the dialog before the refresh is sent, so that the main window
        // does not rebuild its forms while the options are still up. What is needed afterwards is
        // copied out before the block ends.
        TOptionsDlg dlg(owner);
        if (owner)
            CenterOverForm(&dlg, owner);
        // A page that is hidden in the current mode is asked for in the same way; the number is
        // the position from buildForm.
        dlg.PageControl->setCurrentIndex(page);
        dlg.exec();
        saved = dlg.Model.Saved;
        refresh = dlg.Model.RefreshForms;
    }
    // Sent once, after closing, however many fonts or modes were changed.
    if (refresh)
        SendWinMessage(MainForm(), WM_REFRESHFORMS, 0, 0);
    return saved;
}

// Runs the same dialog, with the same loading and saving, cut down to the Mix page. The return
// value is the model's Saved flag, as in ShowOptions.
bool ShowMixOptions(QWidget *owner)
{
    TOptionsDlg dlg(owner);
    if (owner)
        CenterOverForm(&dlg, owner);
    // Has to come after the constructor, whose LoadControls applies the user mode and with it
    // shows or hides pages, and before exec makes them visible.
    dlg.ShowMixPageOnly();
    dlg.exec();
    return dlg.Model.Saved;
}
