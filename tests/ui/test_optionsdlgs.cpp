// The options dialog: what it loads, what it writes (and only when something changed), its
// refusals, the Mix-only form and the refresh message it sends after a save.

#include "ui/optionsdlgs.h"

#include "pgp/gpg.h"
#include "platform/ui/events.h"
#include "platform/ui/windowlist.h"
#include "store/dbs.h"
#include "shell/settings.h"
#include "uitest.h"

#include "support/gpghome.h"
#include "support/testutil.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>

#include <sys/inotify.h>
#include <unistd.h>

using namespace uitest;

namespace {

// The two addresses differ in host and in directory. firstRun() stores the first as the one in
// use, so choosing index 1 in the address box is always a change, and the directory of the second
// shows up in the derived mix.tls address.
const char *const kUrl1 = "https://one.example/stats/allpingers.txt";
const char *const kUrl2 = "https://two.example/pingers/allpingers.txt";

// Stands in for the hidden main form: counts the refresh requests and notes whether the options
// dialog was already gone when each arrived.
class MainFormProbe : public QWidget {
public:
    // These fields add up over the life of the probe. A test that opens several dialogs must set
    // count to 0 and dialogGone to true before each one.
    int count = 0;
    // -1 stands for no message yet; the refresh message is expected to carry 0.
    qintptr lParam = -1;
    bool dialogGone = true;

protected:
    // Qt event types are compared as numbers here because WM_REFRESHFORMS is not one of Qt's own.
    // Other events go on to QWidget.
    bool event(QEvent *e) override
    {
        if (int(e->type()) == WM_REFRESHFORMS) {
            ++count;
            lParam = static_cast<TWinMessageEvent *>(e)->LParam;
            // A dialog that is hidden but not yet destroyed is still a top-level widget and counts
            // as present. The flag can only go to false here.
            for (QWidget *w : QApplication::topLevelWidgets())
                if (qobject_cast<TOptionsDlg *>(w))
                    dialogGone = false;
            return true;
        }
        return QWidget::event(e);
    }
};

// The settings file and the database are real, while whatever would need a person or a key ring is
// replaced by a function fed from the fields below. A test sets a field, clicks the button, and
// the dialog receives that value.
class OptionsTest : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        // The setting groups come from the test database. VNDB can be null for a while, as in the
        // failed-write test, and a group then reads as empty.
        SetSettingGroupSource([](const AnsiString &group) {
            StringList items;
            if (VNDB)
                GetSettingGroup(VNDB, group, items);
            return items;
        });
        // Ignores the ring it is asked about and hands out keyListing as it stands, so a test can
        // change the listing while the dialog is open.
        SetOptionsKeyLister([this](const AnsiString &, StringList &listing) {
            listing = keyListing;
            return true;
        });
        // An empty chosenFont plays a cancelled chooser. Otherwise the text is parsed into the
        // font, so the dialog gets it as it would from a real choice.
        SetOptionsFontChooser([this](QWidget *, TFont &font) {
            if (chosenFont.isEmpty())
                return false;
            StringToFont(font, chosenFont);
            return true;
        });
        // Notes the folder the dialog asked to start in, then answers with chosenFile; an empty
        // name plays a cancelled chooser.
        SetOptionsFileChooser([this](QWidget *, const AnsiString &start, const AnsiString &,
                                  const AnsiString &, AnsiString &name) {
            chooserStart = start;
            name = chosenFile;
            return !chosenFile.isEmpty();
        });
        SetMainForm(&probe);
        // Comes last because it writes to the settings file and the database that the base set-up
        // provides.
        firstRun();
    }
    // The functions installed in SetUp() hold this fixture's address and the main form is one of
    // its members, so all of them are withdrawn before the fixture goes away.
    void TearDown() override
    {
        SetMainForm(nullptr);
        SetOptionsKeyLister(nullptr);
        SetOptionsFontChooser(nullptr);
        SetOptionsFileChooser(nullptr);
        SetSettingGroupSource(nullptr);
        UiTest::TearDown();
    }

    // What a new installation holds: the mode and source in the settings file, the allpingers
    // list and the address in use in the database.
    void firstRun()
    {
        // Writes its own keys and removes no others. A test that calls it again for a fresh start
        // must first delete the settings file and empty the other groups.
        ASSERT_TRUE(WriteIniText("settings", "expertmode", "1"));
        ASSERT_TRUE(WriteIniText("settings", "statssource", "mixmin"));
        ASSERT_TRUE(VNDB->WriteStrings(
            AnsiString("urls") + DB_SEPARATOR + "allpingers", StringList { kUrl1, kUrl2 }));
        ASSERT_TRUE(
            SetSettingGroup(VNDB, "mix", StringList { AnsiString("allpingers.txt=") + kUrl1 }));
    }

    // The raw bytes of the file, so that a changed order or format shows up as well as a changed
    // value.
    QByteArray iniBytes() const { return vnotest::readFile(tmp.filePath("vno.ini")); }
    // The database record with the setting groups, one value per group name. Comparing it before
    // and after shows whether some other group was touched.
    StringList settingsRecord() const
    {
        StringList lines;
        VNDB->ReadStrings("settings", lines);
        return lines;
    }
    // One group as it is stored now, read past any dialog and its own copy.
    StringList group(const char *name) const
    {
        StringList items;
        GetSettingGroup(VNDB, name, items);
        return items;
    }
    // Makes a file that exists, together with its folders, for the boxes that check their paths.
    // The folder part matters, because the two key rings must lie in the same one.
    AnsiString makeFile(const QString &name)
    {
        const QString path = tmp.filePath(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        vnotest::writeFile(path, "ring");
        return FromPath(path);
    }
    // The flag says what the profile is for. Without a fitting profile the hide boxes on the first
    // page are disabled, so tests that tick one call this before they open the dialog.
    void addProxy(const char *name, const char *flag)
    {
        StringList items;
        items.SetValue("proxyhost", "127.0.0.1");
        items.SetValue(flag, "1");
        ASSERT_TRUE(SetProxyConfig(VNDB, name, items));
    }
    // The messages get the keys k0, k1 and so on, by which the queue test later deletes them
    // again.
    void queueMessages(const char *queue, int n)
    {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(WriteQueuedMessage(VNDB, queue, AnsiString("k") + IntToStr(i),
                StringList { "To: a@b.example", "", "body" }));
    }

    // Gives the widget as a line edit, or null if it is of another class.
    static QLineEdit *edit(QWidget *w) { return qobject_cast<QLineEdit *>(w); }

    MainFormProbe probe;
    // Read by the functions above at the moment of the call, so a new value takes effect without
    // opening the dialog again.
    StringList keyListing;
    AnsiString chosenFont;
    AnsiString chosenFile;
    // Filled by the file chooser, not by the test: the folder in which the dialog wanted to start.
    AnsiString chooserStart;
};

} // namespace

// The slash itself stays, so a file name can be added to the result directly; an address without a
// usable slash gives an empty text.
TEST(UrlDirectoryTest, CutsAfterTheLastSlash)
{
    EXPECT_EQ(
        UrlDirectory("https://a.example/x/allpingers.txt"), AnsiString("https://a.example/x/"));
    EXPECT_EQ(UrlDirectory("http://h/"), AnsiString("http://h/"));
    EXPECT_EQ(UrlDirectory("/abc"), AnsiString()); // the first character does not count
    EXPECT_EQ(UrlDirectory("noslash"), AnsiString());
}

TEST_F(OptionsTest, FormCarriesItsCaptionsPagesAndDefaults)
{
    TOptionsDlg dlg(nullptr);
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Veltane Orb Options"));
    ASSERT_EQ(dlg.PageControl->count(), 7);
    const char *captions[] = { "General", "Fonts", "SMTP", "PGP", "Mix", "SSL", "Eraser" };
    // SMTP and SSL are hidden even in Expert mode but keep their places, so PGP is page 3, Mix
    // page 4 and Eraser page 6 in the tests below.
    const bool visible[] = { true, true, false, true, true, false, true };
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(dlg.PageControl->tabText(i), QString::fromLatin1(captions[i]));
        EXPECT_EQ(dlg.PageControl->isTabVisible(i), visible[i]) << i;
    }
    EXPECT_EQ(dlg.OkBtn->text(), QStringLiteral("Ok"));
    EXPECT_EQ(child<QGroupBox>(&dlg, "GENUserMode")->title(), QStringLiteral("&User Mode"));
    EXPECT_NE(child<QLineEdit>(&dlg, "GENWrap"), nullptr);
    EXPECT_NE(child<QLineEdit>(&dlg, "ERASPasses"), nullptr);
    EXPECT_EQ(dlg.GENWrapUpDown->value(), 68);
    EXPECT_EQ(edit(dlg.GENQuoteChars)->text(), QStringLiteral("> "));
    // The label shows the quote characters between quotation marks, which makes the trailing blank
    // visible.
    EXPECT_EQ(dlg.Label21->text(), QStringLiteral("\"> \""));
    // Only the beginning is compared, because a note follows the size when the font is not
    // installed.
    EXPECT_TRUE(dlg.EdiFont->text().startsWith(QStringLiteral("Courier New  10pt")));
    EXPECT_EQ(dlg.MIXMixTls->count(), 1);
    EXPECT_EQ(dlg.MIXMixTls->currentText(),
        QStringLiteral("use same server/directory as allpingers.txt"));
    EXPECT_EQ(dlg.MIXAllPingersTxt->count(), 2);
    EXPECT_EQ(dlg.MIXAllPingersTxt->currentText(), QString::fromLatin1(kUrl1));
    // One entry for each hour, so an index is also the hour: 8 is 08:00 and 10 is 10:00.
    EXPECT_EQ(dlg.MIXAfterTime->count(), 24);
    EXPECT_EQ(dlg.MIXAfterTime->currentText(), QStringLiteral("08:00"));
    EXPECT_FALSE(dlg.MIXAfterBox->isEnabled()); // "before each send"
    EXPECT_TRUE(dlg.ERASDodWipe->isChecked());
    EXPECT_FALSE(dlg.ERASUpDown->isEnabled());
    EXPECT_FALSE(dlg.PGPSecring->isEnabled()); // PGP off
    EXPECT_FALSE(dlg.GENHideCompWinBox->isEnabled()); // no proxy profiles
    EXPECT_FALSE(dlg.GENHideStatsDlgBox->isEnabled());
}

TEST_F(OptionsTest, OkWithoutChangesWritesNothing)
{
    // A stored state with every value set, all in range, must read back as unchanged.
    addProxy("tor", "smtpproxy");
    // Both kinds of profile are needed. Without one its hide box would be unticked while 1 is
    // stored, and that counts as a change.
    addProxy("web", "httpproxy");
    IniFile ini(GetIniFileName());
    // The quote marks are stored inside quotation marks, which keeps their trailing blank.
    const std::pair<const char *, const char *> keys[]
        = { { "wordwraponsend", "72" }, { "quotemarks", "\"| \"" }, { "gridlines", "1" },
              { "newmessage", "0" }, { "maxsmtplog", "200" }, { "usesslcert", "1" },
              { "subrandomdate", "1" }, { "closesmtp", "1" }, { "nymnewwindow", "0" },
              { "composeproxyselector", "1" }, { "statsproxyselector", "1" },
              { "dialogfont", "Tahoma,11,b,0" }, { "editorfont", "Courier New,9,r,255" } };
    for (const auto &kv : keys)
        ASSERT_TRUE(ini.WriteString("settings", kv.first, kv.second));
    ASSERT_TRUE(SetSettingGroup(VNDB, "http", StringList { "timeout=45" }));
    ASSERT_TRUE(SetSettingGroup(VNDB, "mix",
        StringList { AnsiString("allpingers.txt=") + kUrl2, "updatefreq=1", "updateafter=1",
            "aftertime=13:00", "pngupdatefreq=2", "mxdirect=1", "rlist.txt=0" }));
    ASSERT_TRUE(SetSettingGroup(VNDB, "eraser", StringList { "method=rnd", "passes=12" }));
    ASSERT_TRUE(SetSettingGroup(VNDB, "pgp", StringList { "cacheminutes=5", "maskver=0" }));

    // Ok and Cancel must behave alike here: nothing written, nothing asked.
    for (bool accept : { true, false }) {
        const QByteArray before = iniBytes();
        // Cleared before the dialog is made, so a write while loading would be noticed as well as
        // one on closing.
        VNDB->SetModified(false);
        TOptionsDlg dlg(nullptr);
        // Compared before the dialog is shown: loading the stored values into the controls must
        // not change any of them by itself.
        EXPECT_FALSE(dlg.Model.AnythingChanged(dlg.ControlValues()));
        EXPECT_EQ(dlg.ControlValues().afterTime, AnsiString("13:00"));
        EXPECT_TRUE(dlg.GENHideCompWinBox->isChecked());
        dlg.show();
        if (accept)
            dlg.accept();
        else
            dlg.reject();
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_FALSE(dlg.Model.Saved);
        EXPECT_EQ(iniBytes(), before);
        EXPECT_FALSE(VNDB->IsModified());
        EXPECT_TRUE(MessageBoxSeam::shown().isEmpty()); // no save question either
    }
}

// Each row changes one setting and names the one place it must land in. The test then checks the
// value there, checks that the other store is untouched, and opens the dialog again to see the
// value come back.
TEST_F(OptionsTest, EachControlRoundTripsItsKey)
{
    addProxy("tor", "smtpproxy");
    addProxy("web", "httpproxy");
    chosenFont = "DejaVu Sans,12,b,0";
    // PGP stays off in these rows, so a single ring path can be saved; with PGP on, the Ok would
    // ask for both rings and a key.
    const AnsiString ring = makeFile("keys/sec.skr");

    struct Row {
        const char *name;
        std::function<void(TOptionsDlg &)> act;
        const char *where; // "ini" or a group
        const char *key;
        AnsiString value;
    };
    const QList<Row> rows = {
        { "wrap", [](TOptionsDlg &d) { d.GENWrapUpDown->setValue(100); }, "ini", "wordwraponsend",
            "100" },
        { "quote", [](TOptionsDlg &d) { edit(d.GENQuoteChars)->setText("| "); }, "ini",
            "quotemarks", "| " },
        { "maxlog", [](TOptionsDlg &d) { d.GENMaxLogUpDown->setValue(1234); }, "ini", "maxsmtplog",
            "1234" },
        { "sslcert", [](TOptionsDlg &d) { d.GENUseSSLCert->click(); }, "ini", "usesslcert", "1" },
        { "grid", [](TOptionsDlg &d) { d.GENGridLines->click(); }, "ini", "gridlines", "1" },
        { "subrandom", [](TOptionsDlg &d) { d.GENSubRandom->click(); }, "ini", "subrandomdate",
            "1" },
        { "closesmtp", [](TOptionsDlg &d) { d.GENCloseSmtp->click(); }, "ini", "closesmtp", "1" },
        { "nymwin", [](TOptionsDlg &d) { d.NYMNewWindow->setChecked(false); }, "ini",
            "nymnewwindow", "0" },
        { "open", [](TOptionsDlg &d) { d.GENOpenMessageItems->button(0)->click(); }, "ini",
            "newmessage", "0" },
        { "hidecomp", [](TOptionsDlg &d) { d.GENHideCompWinBox->click(); }, "ini",
            "composeproxyselector", "1" },
        { "hidestats", [](TOptionsDlg &d) { d.GENHideStatsDlgBox->click(); }, "ini",
            "statsproxyselector", "1" },
        { "mode", [](TOptionsDlg &d) { d.GENUserModeItems->button(0)->click(); }, "ini",
            "expertmode", "0" },
        { "dlgfont", [](TOptionsDlg &d) { d.DialogFontBtn->click(); }, "ini", "dialogfont",
            "DejaVu Sans,12,b,0" },
        { "winfont", [](TOptionsDlg &d) { d.WindowFontBtn->click(); }, "ini", "windowfont",
            "DejaVu Sans,12,b,0" },
        { "edifont", [](TOptionsDlg &d) { d.EditorFontBtn->click(); }, "ini", "editorfont",
            "DejaVu Sans,12,b,0" },
        { "timeout", [](TOptionsDlg &d) { d.HTTPTimeoutUpDown->setValue(90); }, "http", "timeout",
            "90" },
        { "secring", [ring](TOptionsDlg &d) { edit(d.PGPSecring)->setText(ToQString(ring)); },
            "pgp", "secring", ring },
        { "pubring", [ring](TOptionsDlg &d) { edit(d.PGPPubring)->setText(ToQString(ring)); },
            "pgp", "pubring", ring },
        { "encdef", [](TOptionsDlg &d) { d.PGPEncToDef->setChecked(true); }, "pgp", "encdef", "1" },
        { "maskver", [](TOptionsDlg &d) { d.PGPMaskVer->setChecked(false); }, "pgp", "maskver",
            "0" },
        { "cache", [](TOptionsDlg &d) { d.PGPCacheUpDown->setValue(15); }, "pgp", "cacheminutes",
            "15" },
        { "update", [](TOptionsDlg &d) { d.MIXUpdate->click(); }, "mix", "updateonsend", "0" },
        { "freq", [](TOptionsDlg &d) { d.MIXUpdateFreq->setCurrentIndex(1); }, "mix", "updatefreq",
            "1" },
        { "after",
            [](TOptionsDlg &d) {
                // The box for the time is disabled while the updates run before each send, index
                // 0, so the frequency has to be changed first.
                d.MIXUpdateFreq->setCurrentIndex(1);
                d.MIXAfterBox->click();
            },
            "mix", "updateafter", "1" },
        { "aftertime", [](TOptionsDlg &d) { d.MIXAfterTime->setCurrentIndex(10); }, "mix",
            "aftertime", "10:00" },
        { "png", [](TOptionsDlg &d) { d.PNGUpdate->click(); }, "mix", "pngupdate", "0" },
        { "pngfreq", [](TOptionsDlg &d) { d.PNGUpdateFreq->setCurrentIndex(2); }, "mix",
            "pngupdatefreq", "2" },
        { "mixtls", [](TOptionsDlg &d) { d.MIXMixMx->click(); }, "mix", "mix.tls", "0" },
        { "direct", [](TOptionsDlg &d) { d.MIXDirect->click(); }, "mix", "mxdirect", "1" },
        { "tlspref",
            [](TOptionsDlg &d) {
                // The TLS preference is disabled until direct sending is on, so the order of the
                // two clicks matters.
                d.MIXDirect->click();
                d.MIXTlsPreferred->click();
            },
            "mix", "tlspreferred", "1" },
        { "mlist", [](TOptionsDlg &d) { d.MIXMlistTxt->click(); }, "mix", "mlist.txt", "0" },
        { "pubmix", [](TOptionsDlg &d) { d.MIXPubringMix->click(); }, "mix", "pubring.mix", "0" },
        { "rlist", [](TOptionsDlg &d) { d.MIXRlistTxt->click(); }, "mix", "rlist.txt", "0" },
        { "pubasc", [](TOptionsDlg &d) { d.MIXPubringAsc->click(); }, "mix", "pubring.asc", "0" },
        { "url", [](TOptionsDlg &d) { d.MIXAllPingersTxt->setCurrentIndex(1); }, "mix",
            "allpingers.txt", kUrl2 },
        { "eraser", [](TOptionsDlg &d) { d.ERASBox->click(); }, "eraser", "eraser", "0" },
        { "gut", [](TOptionsDlg &d) { d.ERASGutWipe->click(); }, "eraser", "method", "gut" },
        { "passes",
            [](TOptionsDlg &d) {
                // The number of passes belongs to the random method and its box is disabled under
                // the others, so that method is chosen first.
                d.ERASRndWipe->click();
                d.ERASUpDown->setValue(20);
            },
            "eraser", "passes", "20" },
    };

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Start each row from the same stored state.
        QFile::remove(tmp.filePath("vno.ini"));
        // The mix group is not in this list because firstRun() sets it again.
        for (const char *g : { "http", "pgp", "eraser" })
            ASSERT_TRUE(SetSettingGroup(VNDB, g, StringList()));
        firstRun();
        const QByteArray iniBefore = iniBytes();
        const StringList recordBefore = settingsRecord();

        // Declared outside the block so that it outlives the first dialog and can be compared with
        // what the second one loads.
        TOptionsValues shown;
        {
            TOptionsDlg dlg(nullptr);
            dlg.show();
            row.act(dlg);
            // Taken before the close, so it holds what the user saw and not what the saving made
            // of it.
            shown = dlg.ControlValues();
            dlg.accept();
            EXPECT_FALSE(dlg.isVisible());
            EXPECT_TRUE(dlg.Model.Saved);
        }
        if (QByteArray(row.where) == "ini") {
            // The quote marks are read with their own function, which takes off the quotation
            // marks they are stored in.
            if (QByteArray(row.key) == "quotemarks")
                EXPECT_EQ(ReadQuoteMarks(), row.value);
            else
                EXPECT_EQ(ReadIniText("settings", row.key, ""), row.value);
            EXPECT_EQ(settingsRecord(), recordBefore); // no group written
        } else {
            EXPECT_EQ(group(row.where).Values(row.key), row.value);
            EXPECT_EQ(iniBytes(), iniBefore); // the settings file untouched
            // The group that was saved may gain further items, since a group is written whole, but
            // the other groups must keep their text.
            for (const char *g : { "http", "pgp", "mix", "eraser" })
                if (QByteArray(g) != row.where) {
                    EXPECT_EQ(settingsRecord().Values(g), recordBefore.Values(g)) << g;
                }
        }
        // Opened again, the dialog shows what was saved and counts it as unchanged.
        TOptionsDlg again(nullptr);
        // Equal control values show that the saved text reads back as the same setting; the next
        // check shows that the model agrees.
        EXPECT_TRUE(again.ControlValues() == shown);
        EXPECT_FALSE(again.Model.AnythingChanged(again.ControlValues()));
    }
}

namespace {

// Counts the replacements of one file in a directory (renames onto its name) from now on.
class ReplacementCounter
{
public:
    // The watch starts here, so what was written to the folder earlier, such as the files of the
    // set-up, is not counted.
    ReplacementCounter(const QString &dir, const QByteArray &name) : m_name(name)
    {
        // Non-blocking, because count() reads until nothing is left and would otherwise wait
        // forever for one more event. The descriptor is closed in any program started from here.
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0)
            ::inotify_add_watch(m_fd, QFile::encodeName(dir).constData(), IN_MOVED_TO);
    }
    // Closing the descriptor ends its watch too.
    ~ReplacementCounter()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    // Takes in the events that have piled up since the last call and adds them to the total, so a
    // second call returns the sum and does not start again at 0.
    int count()
    {
        // The events are read in place through a pointer, so the buffer needs their alignment. It
        // must also hold at least one event with the longest file name, or the read would fail.
        alignas(inotify_event) char buf[8192];
        for (;;) {
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            // With a non-blocking descriptor an empty queue gives -1, and that is the normal way
            // out of the loop.
            if (n <= 0)
                return m_count;
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
                // len counts the name with its padding of zero bytes and is 0 for an event without
                // a name. The text itself ends at the first zero, so the padding does not disturb
                // the comparison.
                if (e->len && QByteArray(e->name) == m_name)
                    ++m_count;
                // One read can return several events of different lengths. For vno.ini the name
                // takes 8 bytes with its zero and is padded to 16; with the 16 bytes of the
                // structure the next event begins 32 bytes further on.
                at += ssize_t(sizeof(inotify_event)) + e->len;
            }
        }
    }

private:
    QByteArray m_name;
    int m_fd = -1;
    int m_count = 0;
};

} // namespace

// Ok with many changed keys of the settings file replaces the file once, not once a key.
TEST_F(OptionsTest, OkReplacesTheSettingsFileOnce)
{
    chosenFont = "DejaVu Sans,12,b,0";
    // Created after the set-up and before the dialog, so the only replacements it can see are
    // those of the dialog.
    ReplacementCounter replacements(tmp.path(), "vno.ini");
    ASSERT_TRUE(replacements.ok());
    {
        TOptionsDlg dlg(nullptr);
        dlg.show();
        dlg.GENWrapUpDown->setValue(100);
        dlg.GENMaxLogUpDown->setValue(1234);
        dlg.GENGridLines->click();
        dlg.GENSubRandom->click();
        dlg.GENCloseSmtp->click();
        dlg.GENUserModeItems->button(0)->click();
        dlg.DialogFontBtn->click();
        dlg.EditorFontBtn->click();
        dlg.accept();
        EXPECT_TRUE(dlg.Model.Saved);
    }
    // Eight keys have changed. Saving them one at a time would give a higher count, with the file
    // half updated in between.
    EXPECT_EQ(replacements.count(), 1);
    // The single replacement must hold all eight values, so each is looked up in the file.
    for (const auto &[key, value] : { std::pair { "wordwraponsend", "100" },
             { "maxsmtplog", "1234" }, { "gridlines", "1" }, { "subrandomdate", "1" },
             { "closesmtp", "1" }, { "expertmode", "0" }, { "dialogfont", "DejaVu Sans,12,b,0" },
             { "editorfont", "DejaVu Sans,12,b,0" } })
        EXPECT_EQ(ReadIniText("settings", key, ""), AnsiString(value)) << key;
    TOptionsDlg again(nullptr);
    EXPECT_FALSE(again.Model.AnythingChanged(again.ControlValues()));
}

TEST_F(OptionsTest, SavedGroupsHoldTheirWholeItemSets)
{
    // "stale" is an item the dialog does not know. It has to be gone after the save, while the
    // unknown "statsextra" in the mix group has to stay.
    ASSERT_TRUE(SetSettingGroup(VNDB, "http", StringList { "timeout=20", "stale=1" }));
    ASSERT_TRUE(SetSettingGroup(
        VNDB, "mix", StringList { AnsiString("allpingers.txt=") + kUrl1, "statsextra=keep" }));
    TOptionsDlg dlg(nullptr);
    dlg.HTTPTimeoutUpDown->setValue(25);
    dlg.MIXAllPingersTxt->setCurrentIndex(1);
    dlg.show();
    dlg.accept();
    // The http group is cleared before it is written; mix keeps items it does not know.
    EXPECT_EQ(group("http"), StringList { "timeout=25" });
    const StringList mix = group("mix");
    EXPECT_EQ(mix.Values("statsextra"), AnsiString("keep"));
    // Derived, not typed: the directory of the chosen allpingers.txt with mix.tls added. "mixtls"
    // holds this address, while "mix.tls" is the tick of the box.
    EXPECT_EQ(mix.Values("mixtls"), AnsiString("https://two.example/pingers/mix.tls"));
    // Nobody touched this setting, yet it is stored now: one change on the page writes the whole
    // set, defaults included.
    EXPECT_EQ(mix.Values("aftertime"), AnsiString("08:00"));
    EXPECT_EQ(mix.Values("updateonsend"), AnsiString("1"));
    // Only the timeout changed among the refresh-worthy keys: no refresh.
    EXPECT_FALSE(dlg.Model.RefreshForms);
}

// Stored values that fit no entry of a control must still give a usable dialog. Some of these
// replacements count as a change and are saved at Ok, others do not, and the end of the test tells
// them apart.
TEST_F(OptionsTest, StoredValuesLoadAsDesigned)
{
    // The address is not in the list, 08:30 is not a full hour and 7 is past the last frequency,
    // so each of these boxes falls back to an entry it has.
    ASSERT_TRUE(SetSettingGroup(VNDB, "mix",
        StringList { "allpingers.txt=https://gone.example/a.txt", "pngupdatefreq=2",
            "aftertime=08:30", "updatefreq=7" }));
    ASSERT_TRUE(SetSettingGroup(VNDB, "eraser", StringList { "method=zzz", "passes=50" }));
    // Doubled quotation marks are taken off as well, and the blank after the > survives.
    ASSERT_TRUE(WriteIniText("settings", "quotemarks", "\"\"> \"\""));
    TOptionsDlg dlg(nullptr);
    EXPECT_EQ(dlg.PNGUpdateFreq->currentText(), QStringLiteral("once a month"));
    EXPECT_EQ(dlg.MIXAfterTime->currentText(), QStringLiteral("08:00"));
    EXPECT_EQ(dlg.MIXUpdateFreq->currentIndex(), 0);
    EXPECT_EQ(dlg.MIXAllPingersTxt->currentIndex(), 0);
    EXPECT_TRUE(dlg.ERASRndWipe->isChecked());
    EXPECT_TRUE(dlg.ERASUpDown->isEnabled());
    EXPECT_EQ(edit(dlg.GENQuoteChars)->text(), QStringLiteral("> "));
    // More passes than the engine ever does show as its maximum, without counting as a change.
    EXPECT_EQ(dlg.ERASUpDown->value(), ERASER_MAX_PASSES);
    EXPECT_EQ(dlg.ERASUpDown->maximum(), ERASER_MAX_PASSES);
    TOptionsValues v = dlg.ControlValues();
    EXPECT_TRUE(dlg.Model.EraserPageChanged(v)); // the unknown method is saved as "rnd"
    // With the stored method put back into the copy, the passes are the only difference left on
    // the page, and they must not count.
    v.method = "zzz";
    EXPECT_FALSE(dlg.Model.EraserPageChanged(v));
    // An address that is not in the list counts as a change (the first address is selected).
    EXPECT_TRUE(dlg.Model.MixPageChanged(dlg.ControlValues()));
}

// The dialog opens with its pages whole where the screen has room; on a screen smaller than the
// dialog (a scaled desktop, here a large dialog font) it shrinks to the screen and its pages scroll.
TEST_F(OptionsTest, TheDialogFitsTheScreen)
{
    QWidget owner;
    owner.setGeometry(100, 100, 400, 300);
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    {
        TOptionsDlg dlg(&owner);
        EXPECT_EQ(dlg.size(), dlg.sizeHint());
        // Centring may also shrink the dialog, so the size is compared again: on a screen with
        // room it has to stay whole.
        CenterOverForm(&dlg, &owner);
        EXPECT_EQ(dlg.size(), dlg.sizeHint());
        EXPECT_TRUE(avail.contains(dlg.geometry()));
    }
    ASSERT_TRUE(WriteIniText("settings", "dialogfont", "Sans,40,r,0"));
    TOptionsDlg dlg(&owner);
    // Makes sure the large font really gives a dialog too big for this screen; if it fitted, the
    // check below would prove nothing.
    ASSERT_TRUE(dlg.sizeHint().width() > avail.width() || dlg.sizeHint().height() > avail.height());
    CenterOverForm(&dlg, &owner);
    EXPECT_TRUE(avail.contains(dlg.geometry())) << avail.width() << "x" << avail.height();
}

// The stored 1 cannot be shown without a proxy profile: the box is grey and unticked. The control
// then says 0 against the stored 1, so the next save will clear it.
TEST_F(OptionsTest, TickedHideBoxWithoutProxyProfileCountsAsChange)
{
    ASSERT_TRUE(WriteIniText("settings", "composeproxyselector", "1"));
    TOptionsDlg dlg(nullptr);
    EXPECT_FALSE(dlg.GENHideCompWinBox->isEnabled());
    EXPECT_FALSE(dlg.GENHideCompWinBox->isChecked());
    EXPECT_TRUE(dlg.Model.GeneralPageChanged(dlg.ControlValues()));
}

TEST_F(OptionsTest, CancelAfterAChangeAsksFirst)
{
    // The answer given to the question, and whether the dialog is then still open and the options
    // stored.
    struct Case {
        int answer;
        bool open;
        bool saved;
    };
    // Yes has to come last. Its save leaves PGP switched on in the database, and the loop renews
    // the settings file and the mix group but not the pgp group.
    for (const Case &c : { Case { mrCancel, true, false }, Case { mrNo, false, false },
             Case { mrYes, false, true } }) {
        MessageBoxSeam::clear();
        // Removes the wrap width that an earlier case might have stored, so that 0, the default
        // given to the read below, means nothing was written.
        QFile::remove(tmp.filePath("vno.ini"));
        firstRun();
        // PGP on with no keyrings: a Yes saves without the keyring checks.
        TOptionsDlg dlg(nullptr);
        dlg.show();
        dlg.PGPBox->click();
        dlg.GENWrapUpDown->setValue(70);
        MessageBoxSeam::queueAnswer(c.answer);
        dlg.reject();
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_EQ(MessageBoxSeam::last().text,
            AnsiString("Your options are modified. Save your changes?     "));
        EXPECT_EQ(MessageBoxSeam::last().type, mtConfirmation);
        EXPECT_EQ(MessageBoxSeam::last().buttons, mbYesNoCancel);
        EXPECT_EQ(dlg.isVisible(), c.open);
        EXPECT_EQ(dlg.Model.Saved, c.saved);
        EXPECT_EQ(ReadIniInt("settings", "wordwraponsend", 0), c.saved ? 70 : 0);
        EXPECT_EQ(ReadGroupBool("pgp", "pgp"), c.saved);
        if (c.saved) {
            // Although the close began as a Cancel, a save makes the dialog report Accepted, so
            // the caller learns that the options changed.
            EXPECT_EQ(dlg.result(), int(QDialog::Accepted));
        }
    }
}

TEST_F(OptionsTest, KeyringChecksRefuseTheOkClose)
{
    const AnsiString sec = makeFile("rings/sec.skr");
    const AnsiString pub = makeFile("rings/pub.pkr");
    const AnsiString other = makeFile("elsewhere/pub.pkr");
    const AnsiString missing = FromPath(tmp.filePath("rings/none.skr"));
    // The two ring paths, whether a default key is chosen, the expected message, and the name of
    // the control that must have the focus afterwards.
    struct Case {
        AnsiString sec, pub;
        bool key;
        AnsiString text;
        const char *focus;
    };
    // The rows follow the checks: the private ring missing or not there, the same for the public
    // ring, then two folders, one file for both, and last no default key. Each row gets past the
    // earlier checks and fails at its own.
    const QList<Case> cases = {
        { "", pub, true,
            "Problem! You have PGP Public Key Encryption enabled, but You   \nhaven't specified "
            "your "
            "PGP private keyring. You'll have to  \nfix that.",
            "PGPSecring" },
        { missing, pub, true,
            "Problem! The file, " + missing
                + ", doesn't exist!   \nYou'll need to fix it. If you "
                  "aren't sure leave it blank.",
            "PGPSecring" },
        { sec, "", true,
            "Problem! You have PGP Public Key Encryption enabled, but You   \nhaven't specified "
            "your "
            "PGP public keyring. You'll have to  \nfix that.",
            "PGPPubring" },
        { sec, missing, true,
            "Problem! The file, " + missing
                + ", doesn't exist!  \nYou'll need to fix it. If you "
                  "aren't sure leave it blank.",
            "PGPPubring" },
        { sec, other, true,
            "Problem! Your PGP private keyring and your PGP public keyring   \naren't in the same "
            "directory. Put them both in the same place.",
            "PGPSecring" },
        { sec, sec, true,
            "Problem! Your PGP secret keyring and your PGP public keyring   \nare the same file. "
            "You "
            "can't do that!",
            "PGPSecring" },
        { sec, pub, false,
            "Problem! You haven't selected a default PGP key. You'll need   \nto fix that.",
            "PGPDefKey" },
    };
    // The fifth field is the key id. Its last eight digits name the key in the list, so
    // 1111222233334444 becomes 0x33334444.
    keyListing = StringList { "sec:u:2048:1:1111222233334444:1:::::::", "uid:u::::::::A <a@x>:" };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.focus);
        MessageBoxSeam::clear();
        VNDB->SetModified(false);
        const QByteArray before = iniBytes();
        TOptionsDlg dlg(nullptr);
        dlg.show();
        // Leaves another page in front, so that the refusal has to bring the PGP page forward
        // itself.
        dlg.PageControl->setCurrentIndex(0);
        dlg.PGPBox->click();
        edit(dlg.PGPSecring)->setText(ToQString(c.sec));
        edit(dlg.PGPPubring)->setText(ToQString(c.pub));
        // The key list can only be filled from a secret ring that exists. In the other rows no key
        // is chosen, which does no harm because a ring check refuses first.
        if (c.key && c.sec == sec) {
            dlg.FillDefaultKeys();
            ASSERT_EQ(dlg.PGPDefKey->count(), 1);
            dlg.PGPDefKey->setCurrentIndex(0);
        } else {
            dlg.PGPDefKey->setCurrentIndex(-1);
        }
        dlg.accept();
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        // A shown message has its trailing blanks replaced by five, so the expected text is
        // brought into the same form.
        EXPECT_EQ(MessageBoxSeam::last().text, TrimRight(c.text) + "     ");
        EXPECT_EQ(MessageBoxSeam::last().type, mtInformation);
        EXPECT_TRUE(dlg.isVisible());
        // A refusal has to show the user the place to mend: the PGP page in front and the focus in
        // the box at fault.
        EXPECT_EQ(dlg.PageControl->currentWidget(), dlg.PGPTab);
        EXPECT_EQ(dlg.focusWidget(), dlg.findChild<QWidget *>(c.focus));
        EXPECT_FALSE(dlg.Model.Saved);
        EXPECT_EQ(iniBytes(), before);
        EXPECT_FALSE(VNDB->IsModified());
        // Fixed up, the same close goes through and stores the PGP group and gpg.conf.
        if (c.focus == std::string("PGPDefKey")) {
            // In this row both rings are in order and only the key is missing, so choosing one is
            // enough for the second Ok.
            dlg.FillDefaultKeys();
            dlg.PGPDefKey->setCurrentIndex(0);
            dlg.accept();
            EXPECT_FALSE(dlg.isVisible());
            EXPECT_EQ(group("pgp").Values("defkey"), AnsiString("0x33334444"));
            EXPECT_EQ(group("pgp").Values("pgp"), AnsiString("1"));
            // The save also writes gpg.conf, where the public ring is named with its path.
            EXPECT_TRUE(vnotest::readFile(tmp.filePath("gpg.conf")).contains("keyring " + pub));
            EXPECT_TRUE(dlg.Model.RefreshForms);
        }
    }
}

TEST_F(OptionsTest, KeyringBoxesReportMissingFilesAndFillTheKeyList)
{
    // The first two ids end in the same eight digits, so they share the entry 0x11112222; the
    // third gives 0xDDDDEEEE.
    keyListing = StringList { "sec:u:2048:1:AAAA000011112222:1:::::::",
        "sec:u:2048:1:BBBB000011112222:1:::::::", "sec:u:2048:1:CCCC0000DDDDEEEE:1:::::::" };
    TOptionsDlg dlg(nullptr);
    dlg.show();
    dlg.PGPBox->click();
    edit(dlg.PGPSecring)->setText(FromPath(tmp.filePath("nothere.skr")));
    // The handler for leaving the box is called directly, so the check runs without moving the
    // real focus.
    dlg.PGPSecringExit();
    EXPECT_EQ(MessageBoxSeam::last().text,
        AnsiString("Problem! Your PGP secret key ring doesn't exist!     "));
    EXPECT_EQ(dlg.PageControl->currentWidget(), dlg.PGPTab);
    edit(dlg.PGPPubring)->setText(FromPath(tmp.filePath("nothere.pkr")));
    dlg.PGPPubringExit();
    EXPECT_EQ(MessageBoxSeam::last().text,
        AnsiString("Problem! Your PGP public key ring doesn't exist!     "));

    // Browsing: the secret ring's chooser starts beside an existing public ring.
    const AnsiString pub = makeFile("r/pub.pkr");
    chosenFile = pub;
    // The public ring is chosen first, so that the secret ring's chooser has an existing neighbour
    // to start beside.
    dlg.BrowsePubBtn->click();
    EXPECT_EQ(edit(dlg.PGPPubring)->text(), ToQString(pub));
    chosenFile = makeFile("r/sec.skr");
    dlg.BrowseSecBtn->click();
    EXPECT_EQ(chooserStart, FromPath(tmp.filePath("r")));
    EXPECT_EQ(edit(dlg.PGPSecring)->text(), ToQString(chosenFile));
    // Two keys whose ids end alike give one entry, sorted; choosing it warns with the count.
    ASSERT_EQ(dlg.PGPDefKey->count(), 2);
    EXPECT_EQ(dlg.PGPDefKey->itemText(0), QStringLiteral("0x11112222"));
    EXPECT_EQ(dlg.PGPDefKey->itemText(1), QStringLiteral("0xDDDDEEEE"));
    MessageBoxSeam::clear();
    dlg.PGPDefKey->setCurrentIndex(0);
    // The test calls the handler itself after setting the index, and exactly one warning must come
    // of the two steps together.
    dlg.PGPDefKeyChange();
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().text,
        AnsiString("Warning! The user ID you've chosen appears 2 times  \non your secret keyring. "
                   "If you use this ID, only the first key   \non the ring, with this ID, will be "
                   "used when signing. It is best   \nyour user ID be unique.     "));
    MessageBoxSeam::clear();
    dlg.PGPDefKey->setCurrentIndex(1);
    dlg.PGPDefKeyChange();
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    // A new listing keeps the selected key when it is still there.
    keyListing.Delete(0);
    // The key that went shared its entry with another, so the list looks as before; the selection
    // is found again by its text.
    dlg.FillDefaultKeys();
    EXPECT_EQ(dlg.PGPDefKey->currentText(), QStringLiteral("0xDDDDEEEE"));
}

// gpg 2.2's own colon listing of secret keys: a user id that only one key has draws no warning
// (its key id stands on the key's record and again inside its fingerprint's); two keys with
// one user id do, with the count 2.
TEST_F(OptionsTest, TheDefaultKeyWarningCountsUserIdsOfGpgsListing)
{
    const AnsiString home = vnotest::MakeGpgHome();
    ASSERT_FALSE(home.isEmpty());
    vnotest::MakeGpgKey(home, "Unique <unique@example.org>", "");
    vnotest::MakeGpgKey(home, "Twin <twin@example.org>", "");
    // gpg does not make a second key with the same user id without being told to go ahead, hence
    // the extra argument.
    vnotest::MakeGpgKey(home, "Twin <twin@example.org>", "", { "--yes" });
    StringList listing;
    listing.SetText(vnotest::RunGpg(home, { "--with-colons", "--list-secret-keys" }, {}, nullptr, true));
    // Only the text of the listing is needed from here on, so the key ring can go before the
    // dialog is opened.
    vnotest::RemoveGpgHome(home);
    GPGMergeUidRecords(listing); // as the keyring lister hands it on
    QMap<AnsiString, QString> entry; // user id -> the entry of (one of) its keys
    int keys = 0;
    for (const AnsiString &l : listing) {
        // The fields are counted from 0: 4 is the key id and 9 the user id. gpg puts the user id
        // on a line of its own, and the merge above has brought it onto the key's line.
        const QList<QByteArray> f = l.split(':');
        if (f[0] == "sec") {
            ++keys;
            // Both Twin keys write to the same map entry and the later one stays. Either would do,
            // as the warning counts user ids.
            entry[f[9]] = "0x" + QString::fromLatin1(f[4].right(8));
        }
    }
    // The two Twin keys must both be there, or the count of 2 below would have nothing to find.
    ASSERT_EQ(keys, 3) << listing.Text().constData();
    ASSERT_TRUE(entry.contains("Unique <unique@example.org>"));
    ASSERT_TRUE(entry.contains("Twin <twin@example.org>"));
    ASSERT_TRUE(listing.Text().contains("\nfpr:")); // the record that held the key id twice

    keyListing = listing;
    TOptionsDlg dlg(nullptr);
    dlg.show();
    dlg.PGPBox->click();
    // Any existing file will do as the ring, because the lister answers with the listing above.
    // Choosing it is what fills the key list.
    chosenFile = makeFile("gpg/sec.skr");
    dlg.BrowseSecBtn->click();
    ASSERT_EQ(dlg.PGPDefKey->count(), 3);
    // Clears the boxes, selects the entry by its text and runs the change handler, so that the
    // checks after each call see the boxes of that choice alone.
    const auto choose = [&](const QString &text) {
        MessageBoxSeam::clear();
        dlg.PGPDefKey->setCurrentIndex(dlg.PGPDefKey->findText(text));
        ASSERT_GE(dlg.PGPDefKey->currentIndex(), 0);
        dlg.PGPDefKeyChange();
    };
    choose(entry["Unique <unique@example.org>"]);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty()) << MessageBoxSeam::last().text.constData();
    choose(entry["Twin <twin@example.org>"]);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_TRUE(MessageBoxSeam::last().text.startsWith(
        "Warning! The user ID you've chosen appears 2 times  \non your secret keyring."));
    EXPECT_EQ(MessageBoxSeam::last().type, mtWarning);

    // The same rules read off the listing: lower-case digits name the key too; an entry that
    // names no key counts nothing.
    EXPECT_EQ(DefaultKeyUserIDCount(listing, entry["Unique <unique@example.org>"].toLower().toLatin1()), 1);
    // The Twin keys have different key ids, so counting the key id would give 1; the user id
    // behind it is what stands there twice.
    EXPECT_EQ(DefaultKeyUserIDCount(listing, entry["Twin <twin@example.org>"].toLatin1()), 2);
    EXPECT_EQ(DefaultKeyUserIDCount(listing, "0x00000000"), 0);
}

// Whistle Blower mode is refused while messages wait in a queue. The wording is tested on the
// plain function first, the refusal and the switch then on the dialog.
TEST_F(OptionsTest, WhistleBlowerNeedsEmptyQueues)
{
    struct Case {
        int mail, problems;
        AnsiString text;
    };
    const QList<Case> cases = {
        { 2, 0,
            "Sorry, you have 2 message(s) in the Mail Queue. You  \nneed to clear the queue "
            "before you can select Whistle   \nBlower mode." },
        { 0, 1,
            "Sorry, you have 1 message(s) in the Problem Queue. You  \nneed to clear the queue "
            "before you can select Whistle   \nBlower mode." },
        { 3, 1,
            "Sorry, you have 3 message(s) in the Mail Queue and   \n1 message(s) in the Problem "
            "Queue. You need to clear the   \nqueues before you can select Whistle Blower mode." },
    };
    // The function takes just the two counts, so every mix can be tried without filling queues. An
    // empty text means the switch is allowed.
    for (const Case &c : cases)
        EXPECT_EQ(TOptionsModel::WhistleBlowerRefusal(c.mail, c.problems), c.text);
    EXPECT_TRUE(TOptionsModel::WhistleBlowerRefusal(0, 0).isEmpty());

    addProxy("tor", "smtpproxy");
    queueMessages("messages", 2);
    {
        TOptionsDlg dlg(nullptr);
        dlg.GENUserModeItems->button(0)->click();
        EXPECT_EQ(MessageBoxSeam::last().text, TrimRight(cases[0].text) + "     ");
        // A refusal has to put the selection back: button 1, Expert, is checked again and the
        // pages stay as they were.
        EXPECT_EQ(dlg.GENUserModeItems->checkedId(), 1);
        EXPECT_TRUE(dlg.ExpertShown());
        EXPECT_TRUE(dlg.PageControl->isTabVisible(3));
    }
    // Deletes k0 and k1, the keys queueMessages() gave them, so the next dialog finds both queues
    // empty.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(DeleteQueuedMessage(VNDB, "messages", AnsiString("k") + IntToStr(i)));
    MessageBoxSeam::clear();
    // Gives the hide box a stored tick, so that the switch below has something to clear.
    ASSERT_TRUE(WriteIniText("settings", "composeproxyselector", "1"));
    TOptionsDlg dlg(nullptr);
    dlg.show();
    EXPECT_TRUE(dlg.GENHideCompWinBox->isChecked());
    dlg.GENUserModeItems->button(0)->click();
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_FALSE(dlg.ExpertShown());
    // Whistle Blower mode hides the PGP page, 3, and the Eraser page, 6.
    EXPECT_FALSE(dlg.PageControl->isTabVisible(3));
    EXPECT_FALSE(dlg.PageControl->isTabVisible(6));
    EXPECT_FALSE(dlg.GENQuoteChars->isVisible());
    // The Mix page is not in front, so isVisible() would be false in either mode. isVisibleTo()
    // tells whether the box itself has been hidden.
    EXPECT_FALSE(dlg.MIXDirect->isVisibleTo(&dlg));
    EXPECT_TRUE(dlg.GENUseSSLCert->isVisible());
    // Hiding the compose selector is an Expert choice, so the switch also takes the tick away.
    EXPECT_FALSE(dlg.GENHideCompWinBox->isChecked());
    // Back to Expert needs no check.
    dlg.GENUserModeItems->button(1)->click();
    EXPECT_TRUE(dlg.ExpertShown());
    EXPECT_TRUE(dlg.PageControl->isTabVisible(3));
}

TEST_F(OptionsTest, ShowMixOptionsShowsOnlyTheMixPage)
{
    // Broken PGP settings cannot be mended from the Mix page, so they do not hold it up.
    ASSERT_TRUE(SetSettingGroup(VNDB, "pgp", StringList { "pgp=1" }));
    // The checks stand in a step that runs later; this flag proves that it ran at all.
    bool checked = false;
    whenModal([&](QWidget *w) {
        auto *dlg = qobject_cast<TOptionsDlg *>(w);
        ASSERT_NE(dlg, nullptr);
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(dlg->PageControl->isTabVisible(i), i == 4) << i;
        EXPECT_EQ(dlg->PageControl->currentWidget(), dlg->MixmasterTab);
        dlg->MIXAllPingersTxt->setCurrentIndex(1);
        dlg->PNGUpdateFreq->setCurrentIndex(0);
        checked = true;
        dlg->OkBtn->click();
    });
    // The call returns true because something was saved. The step above clicks Ok before it
    // returns.
    EXPECT_TRUE(ShowMixOptions(nullptr));
    EXPECT_TRUE(checked);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_EQ(group("mix").Values("allpingers.txt"), AnsiString(kUrl2));
    EXPECT_EQ(group("mix").Values("pngupdatefreq"), AnsiString("0"));
    // Changes made on the Mix page send no refresh to the main form.
    EXPECT_EQ(probe.count, 0);

    // Nothing changed: false, nothing written.
    VNDB->SetModified(false);
    // The dialog now loads what the first one saved, so an Ok without an edit has nothing to
    // write.
    whenModal([](QWidget *w) { qobject_cast<TOptionsDlg *>(w)->OkBtn->click(); });
    EXPECT_FALSE(ShowMixOptions(nullptr));
    EXPECT_FALSE(VNDB->IsModified());
}

TEST_F(OptionsTest, CtrlTabStepsOnlyThroughThePagesShown)
{
    // Each form: the pages Ctrl+Tab and Ctrl+Shift+Tab must reach, in order, from the first shown.
    struct Form {
        const char *name;
        const char *expertMode;
        bool mixOnly;
        QList<int> pages;
    };
    // Expert shows all pages but SMTP and SSL, Whistle Blower also leaves out PGP and Eraser, and
    // the Mix form has one page, so each key press must stay on it.
    const Form forms[] = {
        { "expert", "1", false, { 0, 1, 3, 4, 6 } },
        { "whistle blower", "0", false, { 0, 1, 4 } },
        { "mix only", "1", true, { 4 } },
    };
    for (const Form &form : forms) {
        SCOPED_TRACE(form.name);
        ASSERT_TRUE(WriteIniText("settings", "expertmode", form.expertMode));
        TOptionsDlg dlg(nullptr);
        if (form.mixOnly)
            dlg.ShowMixPageOnly();
        dlg.show();
        QTabWidget *tabs = dlg.PageControl;
        // The expected order is counted from the first page shown, so the test makes sure the
        // dialog starts there.
        ASSERT_EQ(tabs->currentIndex(), form.pages.first());
        // As many steps as there are pages make a full circle, so the backward round starts from
        // the same page as the forward one.
        for (const bool back : { false, true }) {
            QList<int> reached;
            for (int step = 0; step < form.pages.size(); ++step) {
                // With Shift held, Qt reports the Tab key as Backtab, so both the key and the
                // modifiers change for the way back.
                QKeyEvent press(QEvent::KeyPress, back ? Qt::Key_Backtab : Qt::Key_Tab,
                    back ? Qt::ControlModifier | Qt::ShiftModifier : Qt::ControlModifier);
                QApplication::sendEvent(tabs, &press);
                EXPECT_TRUE(tabs->isTabVisible(tabs->currentIndex())) << tabs->currentIndex();
                reached << tabs->currentIndex();
            }
            QList<int> wanted;
            for (int i = 1; i <= form.pages.size(); ++i) {
                const int n = form.pages.size();
                // With the five Expert pages, forwards gives the positions 1, 2, 3, 4, 0, that is
                // the pages 1, 3, 4, 6, 0. Backwards gives 4, 3, 2, 1, 0, that is 6, 4, 3, 1, 0.
                // With a single page both give 0.
                wanted << form.pages[back ? (n - i % n) % n : i % n];
            }
            EXPECT_EQ(reached, wanted) << (back ? "backwards" : "forwards");
        }
    }
}

TEST_F(OptionsTest, RefreshFormsOnlyForTheDesignedChanges)
{
    addProxy("tor", "smtpproxy");
    const AnsiString sec = makeFile("rings/sec.skr");
    const AnsiString pub = makeFile("rings/pub.pkr");
    keyListing = StringList { "sec:u:2048:1:1111222233334444:1:::::::" };
    chosenFont = "DejaVu Serif,14,i,0";
    // What the step does in the dialog, whether the call then reports a save, and whether the main
    // form must be told.
    struct Case {
        const char *name;
        std::function<void(TOptionsDlg *)> act;
        bool saved;
        bool refresh;
    };
    // User mode, fonts, hide boxes and PGP itself are announced to the main form; wrap width,
    // timeout, wiping method and cache time are saved silently. The PGP row must stay last, since
    // the end of the test switches PGP off again.
    const QList<Case> cases = {
        { "nothing", [](TOptionsDlg *) {}, false, false },
        { "wrap", [](TOptionsDlg *d) { d->GENWrapUpDown->setValue(50); }, true, false },
        { "timeout", [](TOptionsDlg *d) { d->HTTPTimeoutUpDown->setValue(99); }, true, false },
        { "eraser", [](TOptionsDlg *d) { d->ERASGutWipe->click(); }, true, false },
        { "cache", [](TOptionsDlg *d) { d->PGPCacheUpDown->setValue(3); }, true, false },
        { "mode", [](TOptionsDlg *d) { d->GENUserModeItems->button(0)->click(); }, true, true },
        { "font", [](TOptionsDlg *d) { d->DialogFontBtn->click(); }, true, true },
        { "hidebox", [](TOptionsDlg *d) { d->GENHideCompWinBox->click(); }, true, true },
        { "pgpon",
            [&](TOptionsDlg *d) {
                // Switching PGP on is accepted only with both rings in one folder and a default
                // key, so the step supplies all of them.
                d->PGPBox->click();
                edit(d->PGPSecring)->setText(ToQString(sec));
                edit(d->PGPPubring)->setText(ToQString(pub));
                d->FillDefaultKeys();
                d->PGPDefKey->setCurrentIndex(0);
            },
            true, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the row before: the "mode" row, for one, leaves Whistle Blower mode in the
        // settings file.
        QFile::remove(tmp.filePath("vno.ini"));
        for (const char *g : { "http", "pgp", "eraser" })
            ASSERT_TRUE(SetSettingGroup(VNDB, g, StringList()));
        firstRun();
        probe.count = 0;
        probe.dialogGone = true;
        // Runs inside ShowOptions(), which makes the dialog, waits for its close and sends the
        // refresh. The test sees the dialog only through this step.
        whenModal([&](QWidget *w) {
            auto *dlg = qobject_cast<TOptionsDlg *>(w);
            ASSERT_NE(dlg, nullptr);
            EXPECT_EQ(dlg->PageControl->currentIndex(), 0);
            c.act(dlg);
            dlg->OkBtn->click();
        });
        EXPECT_EQ(ShowOptions(nullptr, 0), c.saved);
        EXPECT_EQ(probe.count, c.refresh ? 1 : 0);
        if (c.refresh) {
            EXPECT_EQ(probe.lParam, 0);
            // The message has to come after the dialog is destroyed, so that the main form
            // refreshes with no options dialog left among the windows.
            EXPECT_TRUE(probe.dialogGone);
        }
    }
    // Turning PGP off again is announced too.
    probe.count = 0;
    // PGP is on from the last row, so this click turns it off. With PGP off, the ring checks do
    // not run.
    whenModal([](QWidget *w) {
        qobject_cast<TOptionsDlg *>(w)->PGPBox->click();
        qobject_cast<TOptionsDlg *>(w)->OkBtn->click();
    });
    // The second argument is the page to open on; 3 is PGP.
    EXPECT_TRUE(ShowOptions(nullptr, 3));
    EXPECT_EQ(probe.count, 1);
    EXPECT_EQ(group("pgp").Values("pgp"), AnsiString("0"));
}

TEST_F(OptionsTest, FontButtonsShowTheChosenFont)
{
    chosenFont = "DejaVu Sans Mono,13,bi,0";
    TOptionsDlg dlg(nullptr);
    dlg.EditorFontBtn->click();
    EXPECT_EQ(dlg.EdiFont->text(), QStringLiteral("DejaVu Sans Mono  13pt"));
    // The font is written out afresh and not copied from the input, so the style letters come in a
    // fixed order: "bi" went in and "ib" comes out.
    EXPECT_EQ(dlg.ControlValues().editorFont, AnsiString("DejaVu Sans Mono,13,ib,0"));
    // A cancelled chooser changes nothing.
    chosenFont.clear();
    // chosenFont is empty now, so the chooser answers that it was cancelled and the default font
    // stays.
    dlg.DialogFontBtn->click();
    EXPECT_EQ(dlg.ControlValues().dialogFont, AnsiString("Tahoma,10,r,0"));
    // Puts the stored editor font back into a copy of the values. If the page then counts as
    // unchanged, the editor font was the only difference.
    EXPECT_FALSE(dlg.Model.GeneralPageChanged([&] {
        TOptionsValues v = dlg.ControlValues();
        v.editorFont = dlg.Model.Stored().editorFont;
        return v;
    }()));
}

// The stored defaults name Windows fonts. A desktop without them shows its general and fixed
// fonts, the boxes say which, and the settings keep the names they had.
TEST_F(OptionsTest, FontBoxesNameTheFontShownForAMissingFamily)
{
    TOptionsDlg dlg(nullptr);
    struct Box { QLabel *label; const char *family; bool fixed; };
    const Box boxes[] = {
        { dlg.DlgFont, "Tahoma", false }, { dlg.WinFont, "Tahoma", false }, { dlg.EdiFont, "Courier New", true },
    };
    for (const Box &b : boxes) {
        const QString head = QString::fromLatin1(b.family) + "  10pt";
        // The result depends on the machine: an installed family is named without a note, and the
        // checks below are for a missing one.
        if (QFontDatabase::hasFamily(b.family)) {
            EXPECT_EQ(b.label->text(), head);
            continue;
        }
        // A QFont keeps the family that was asked for; QFontInfo tells which one is really drawn,
        // and that is the name the note must give.
        const QFontInfo shown(b.label->font());
        EXPECT_EQ(b.label->text(), head + "  (not installed; shown in " + shown.family() + ")");
        EXPECT_TRUE(QFontDatabase::hasFamily(shown.family())) << qPrintable(shown.family());
        // The editor's box shows the desktop's fixed-pitch font, the others its general font.
        const QFont desktop = QFontDatabase::systemFont(b.fixed ? QFontDatabase::FixedFont : QFontDatabase::GeneralFont);
        // Both sides go through QFontInfo, because the desktop's font may itself be a name that
        // stands for another family.
        EXPECT_EQ(shown.family(), QFontInfo(desktop).family()) << b.family;
    }
    // The dialog itself is shown in what the desktop has.
    EXPECT_TRUE(QFontDatabase::hasFamily(QFontInfo(dlg.font()).family()));
    // Nothing counts as changed: the stored names are written back as they were.
    EXPECT_EQ(dlg.ControlValues().dialogFont, AnsiString("Tahoma,10,r,0"));
    EXPECT_EQ(dlg.ControlValues().editorFont, AnsiString("Courier New,10,r,0"));
    EXPECT_FALSE(dlg.Model.GeneralPageChanged(dlg.ControlValues()));

    // The chooser starts on the font shown, one the desktop can offer.
    QFont offered;
    // Replaces the chooser of the fixture to catch the font it is offered. It answers as
    // cancelled, so the dialog must keep its value; TearDown() removes it.
    SetOptionsFontChooser([&](QWidget *, TFont &font) {
        offered = font.Font;
        return false;
    });
    dlg.EditorFontBtn->click();
    EXPECT_TRUE(QFontDatabase::hasFamily(offered.family())) << qPrintable(offered.family());
    EXPECT_EQ(offered.pointSize(), 10);
    // The chooser was offered a substitute, yet the setting still names the stored font.
    EXPECT_EQ(dlg.ControlValues().editorFont, AnsiString("Courier New,10,r,0"));
}

// With the statistics updates off nothing refreshes allpingers.txt by itself: its greyed box shows
// that, unticked, while the user's own choice is kept, saved as it was and shown again with the
// updates.
TEST_F(OptionsTest, TheGreyedAllpingersBoxShowsWhatTheUpdatesDo)
{
    {
        TOptionsDlg dlg(nullptr);
        ASSERT_TRUE(dlg.PNGUpdate->isChecked());
        ASSERT_TRUE(dlg.PNGUpdate->isEnabled());
        dlg.MIXUpdate->click();
        EXPECT_FALSE(dlg.PNGUpdate->isEnabled());
        EXPECT_FALSE(dlg.PNGUpdate->isChecked());
        EXPECT_FALSE(dlg.PNGUpdateFreq->isEnabled());
        // The value to be saved comes from the remembered choice and not from the unticked box;
        // otherwise turning the updates off would lose the user's tick.
        EXPECT_TRUE(dlg.ControlValues().pngUpdate);
        dlg.MIXUpdate->click();
        EXPECT_TRUE(dlg.PNGUpdate->isEnabled());
        EXPECT_TRUE(dlg.PNGUpdate->isChecked());
        EXPECT_TRUE(dlg.PNGUpdateFreq->isEnabled());
        // Unticked by the user, it stays so through the switch.
        dlg.PNGUpdate->click();
        // Off and on again: the remembered choice is now "no", so the box comes back enabled but
        // unticked.
        dlg.MIXUpdate->click();
        dlg.MIXUpdate->click();
        EXPECT_FALSE(dlg.PNGUpdate->isChecked());
        EXPECT_FALSE(dlg.ControlValues().pngUpdate);
    }
    {
        // Opened with the updates off: greyed and unticked, and Ok changes nothing.
        StringList mix = group("mix");
        // The group is read, changed and written back whole, so it keeps its address; without one
        // the page could count as changed for another reason.
        mix.SetValue("updateonsend", "0");
        mix.SetValue("pngupdate", "1");
        ASSERT_TRUE(SetSettingGroup(VNDB, "mix", mix));
        TOptionsDlg dlg(nullptr);
        EXPECT_FALSE(dlg.PNGUpdate->isEnabled());
        EXPECT_FALSE(dlg.PNGUpdate->isChecked());
        EXPECT_FALSE(dlg.MIXMixMx->isEnabled());
        // The box shows no tick while 1 is stored, and that difference must not be taken for an
        // edit.
        EXPECT_FALSE(dlg.Model.AnythingChanged(dlg.ControlValues()));
        // Saved as the user left it when another change is saved.
        dlg.MIXMlistTxt->click();
        dlg.show();
        dlg.accept();
        EXPECT_TRUE(dlg.Model.Saved);
        // Changing the other box writes the whole mix group, and the hidden tick has to be in it.
        EXPECT_EQ(group("mix").Values("pngupdate"), AnsiString("1"));
        EXPECT_EQ(group("mix").Values("updateonsend"), AnsiString("0"));
    }
    {
        // A third dialog loads what was just saved, with the updates off. Turning them on brings
        // the tick back from the stored value, since this dialog never saw the box ticked.
        TOptionsDlg dlg(nullptr);
        dlg.MIXUpdate->click();
        EXPECT_TRUE(dlg.PNGUpdate->isChecked());
        EXPECT_TRUE(dlg.PNGUpdateFreq->isEnabled());
    }
}

// The boxes depend on each other in chains, so the test walks one dialog through a sequence in
// which every step builds on the state left by the one before.
TEST_F(OptionsTest, EnablingFollowsTheBoxes)
{
    TOptionsDlg dlg(nullptr);
    dlg.MIXUpdateFreq->setCurrentIndex(1);
    EXPECT_TRUE(dlg.MIXAfterBox->isEnabled());
    EXPECT_FALSE(dlg.MIXAfterTime->isEnabled());
    dlg.MIXAfterBox->click();
    EXPECT_TRUE(dlg.MIXAfterTime->isEnabled());
    // Going back to "before each send" takes the tick away as well as greying the box, and the
    // time box follows it.
    dlg.MIXUpdateFreq->setCurrentIndex(0);
    EXPECT_FALSE(dlg.MIXAfterBox->isChecked());
    EXPECT_FALSE(dlg.MIXAfterTime->isEnabled());
    dlg.MIXUpdate->click();
    // The list type is spelled out because the controls are of different classes, from which no
    // common type could be deduced.
    for (QWidget *w : std::initializer_list<QWidget *> { dlg.MIXUpdateFreq, dlg.MIXAllPingersTxt,
             dlg.MIXMixTls, dlg.PNGUpdate, dlg.PNGUpdateFreq, dlg.MIXMixMx })
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    dlg.MIXUpdate->click();
    // The updates are on again here, so the frequency is greyed by this box alone.
    dlg.PNGUpdate->click();
    EXPECT_FALSE(dlg.PNGUpdateFreq->isEnabled());
    EXPECT_FALSE(dlg.MIXMixMx->isEnabled());
    EXPECT_FALSE(dlg.MIXTlsPreferred->isEnabled());
    dlg.MIXDirect->click();
    EXPECT_TRUE(dlg.MIXTlsPreferred->isEnabled());
    dlg.ERASRndWipe->click();
    EXPECT_TRUE(dlg.ERASUpDown->isEnabled());
    // The wipe switch overrules the method: the random method is still chosen, yet its pass count
    // goes grey.
    dlg.ERASBox->click();
    EXPECT_FALSE(dlg.ERASRndWipe->isEnabled());
    EXPECT_FALSE(dlg.ERASUpDown->isEnabled());
    dlg.PGPBox->click();
    EXPECT_TRUE(dlg.PGPDefKey->isEnabled());
    EXPECT_TRUE(dlg.Label22->isEnabled());
    dlg.PGPCacheClrBtn->click();
    EXPECT_EQ(MessageBoxSeam::last().text, AnsiString("Passphrase cache cleared!     "));
}

// The save fails, the dialog reports it and stays open with the edit, and a second Ok works once
// the cause is gone.
TEST_F(OptionsTest, AFailedSettingsWriteIsReported)
{
    // A settings file that cannot be replaced (a directory stands in its place).
    QFile::remove(tmp.filePath("vno.ini"));
    // A file cannot be renamed onto a directory, so the replacement of the settings file is bound
    // to fail.
    ASSERT_TRUE(QDir(tmp.path()).mkdir("vno.ini"));
    TOptionsDlg dlg(nullptr);
    dlg.show();
    dlg.GENWrapUpDown->setValue(80);
    dlg.accept();
    // Not saved, so not closed: the edit waits for another try or a Cancel.
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(dlg.GENWrapUpDown->value(), 80);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().type, mtError);
    EXPECT_TRUE(MessageBoxSeam::last().text.startsWith(
        "Problem! I couldn't save your options to " + GetIniFileName()));
    // The model keeps the error text after the message has been closed.
    EXPECT_FALSE(dlg.Model.SaveError.isEmpty());
    // The copy keeps what is really stored.
    EXPECT_TRUE(dlg.Model.SettingsCopy.Values("wordwraponsend").isEmpty());

    // Once the file can be written, the same Ok saves and closes.
    ASSERT_TRUE(QDir(tmp.path()).rmdir("vno.ini"));
    // Drops the error box of the first try, so that the check below speaks for the second Ok
    // alone.
    MessageBoxSeam::clear();
    dlg.accept();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), int(QDialog::Accepted));
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_EQ(ReadIniInt("settings", "wordwraponsend", 0), 80);
}

TEST_F(OptionsTest, AFailedDatabaseWriteKeepsTheDialogOpen)
{
    TOptionsDlg dlg(nullptr);
    dlg.show();
    // This setting lives in the mix group, so the save has to go to the database.
    dlg.MIXDirect->click();
    // The pointer is kept so that the database can be put back after the failed save; the object
    // itself is not touched.
    TVNDB *db = VNDB;
    VNDB = nullptr; // the store takes nothing
    dlg.accept();
    // Restored before the checks, because group() reads through VNDB and so does the second Ok.
    VNDB = db;
    EXPECT_TRUE(dlg.isVisible());
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().type, mtError);
    EXPECT_TRUE(MessageBoxSeam::last().text.startsWith(
        "Problem! I couldn't save your options to the database."));
    EXPECT_FALSE(group("mix").Values("mxdirect") == "1");
    MessageBoxSeam::clear();
    // The edit was neither stored nor lost, so the same Ok now finds the change still open and
    // saves it.
    dlg.accept();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(group("mix").Values("mxdirect"), "1");
}

// Stored values a control cannot show (outside a spin box's range) survive an Ok that edited
// nothing, and an Ok that edited something else.
TEST_F(OptionsTest, NothingChangesWithoutAnEdit)
{
    // Each of the five values lies outside what its control can show. A plain comparison with the
    // control would take every one of them for an edit and overwrite it.
    ASSERT_TRUE(WriteIniText("settings", "wordwraponsend", "0"));
    ASSERT_TRUE(WriteIniText("settings", "maxsmtplog", "99999"));
    ASSERT_TRUE(WriteIniText("settings", "newmessage", "7"));
    ASSERT_TRUE(SetSettingGroup(VNDB, "http", StringList { "timeout=5" }));
    ASSERT_TRUE(SetSettingGroup(VNDB, "pgp", StringList { "cacheminutes=500" }));
    const StringList record = settingsRecord();
    {
        TOptionsDlg dlg(nullptr);
        dlg.show();
        // The stored 0 shows as 2, the lowest value of the box, yet closing must not turn it into
        // a 2 in the file.
        EXPECT_EQ(dlg.GENWrapUpDown->value(), 2); // all the spin box can show
        dlg.accept();
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
        EXPECT_FALSE(dlg.Model.Saved);
    }
    EXPECT_EQ(ReadIniText("settings", "wordwraponsend", ""), "0");
    EXPECT_EQ(ReadIniText("settings", "maxsmtplog", ""), "99999");
    EXPECT_EQ(ReadIniText("settings", "newmessage", ""), "7");
    // This key was never stored, so the fallback must come back; a save of all settings would have
    // written it.
    EXPECT_EQ(ReadIniText("settings", "gridlines", "none"), "none");
    EXPECT_EQ(settingsRecord(), record);

    // Now one box is really clicked. Its key must be written while the values out of range stay as
    // stored, both in the file and in the groups.
    TOptionsDlg dlg(nullptr);
    dlg.show();
    dlg.GENGridLines->click();
    dlg.accept();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(ReadIniText("settings", "gridlines", ""), "1");
    EXPECT_EQ(ReadIniText("settings", "wordwraponsend", ""), "0");
    EXPECT_EQ(ReadIniText("settings", "maxsmtplog", ""), "99999");
    EXPECT_EQ(ReadIniText("settings", "newmessage", ""), "7");
    EXPECT_EQ(group("http").Values("timeout"), "5");
    EXPECT_EQ(group("pgp").Values("cacheminutes"), "500");
}

// Leaving a ring box runs its file check only when the user moved on with Tab or the mouse.
// Otherwise switching windows, or the message box itself, would set off a warning.
TEST_F(OptionsTest, OnlyTheUserLeavingAKeyringBoxChecksIt)
{
    TOptionsDlg dlg(nullptr);
    dlg.show();
    dlg.PGPBox->click();
    // Both paths lead nowhere, so either box would complain as soon as its check ran.
    edit(dlg.PGPSecring)->setText(FromPath(tmp.filePath("nothere.skr")));
    edit(dlg.PGPPubring)->setText(FromPath(tmp.filePath("nothere.pkr")));
    // A box or window taking the focus says nothing.
    for (Qt::FocusReason r :
        { Qt::ActiveWindowFocusReason, Qt::PopupFocusReason, Qt::OtherFocusReason }) {
        // The event is sent straight to the box with the reason to be tested, so nothing depends
        // on where the real focus is.
        QFocusEvent out(QEvent::FocusOut, r);
        QApplication::sendEvent(dlg.PGPSecring, &out);
    }
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    // Tabbing on reports once, and putting the focus back does not set off the other box.
    QFocusEvent tab(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(dlg.PGPSecring, &tab);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().text,
        AnsiString("Problem! Your PGP secret key ring doesn't exist!     "));
    // The public ring's box is left by a mouse click, so its own message adds up to two in all.
    QFocusEvent click(QEvent::FocusOut, Qt::MouseFocusReason);
    QApplication::sendEvent(dlg.PGPPubring, &click);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 2);
    EXPECT_EQ(MessageBoxSeam::last().text,
        AnsiString("Problem! Your PGP public key ring doesn't exist!     "));
}

// The hide boxes are tied to the proxy profiles, and those can change while the options are open.
// The test removes the profile behind the dialog's back and expects the boxes to be right once the
// manager closes.
TEST_F(OptionsTest, ProxyManagerRefreshesTheHideBoxes)
{
    addProxy("tor", "smtpproxy");
    TOptionsDlg dlg(nullptr);
    dlg.show();
    dlg.GENHideCompWinBox->click();
    ASSERT_TRUE(dlg.GENHideCompWinBox->isChecked());
    // The profile goes away while the options are open; the manager closed with Done re-reads.
    ASSERT_TRUE(WriteProxies(VNDB, StringList()));
    // Set inside the step, so it stays false if the manager never opens.
    bool seen = false;
    whenModal(
        [&](QWidget *w) {
            // Makes sure that the window reached is another one than the options dialog, which has
            // an OkBtn of its own.
            seen = w->objectName() != QStringLiteral("OptionsDlg");
            QPushButton *done = w->findChild<QPushButton *>("OkBtn");
            ASSERT_NE(done, nullptr);
            done->click();
        },
        &dlg);
    // Returns when the manager has been closed, so the boxes can be checked right after it.
    dlg.HTTPProxyBtn->click();
    EXPECT_TRUE(seen);
    // With no profile left there is no selector to hide, so the box goes grey and loses the tick
    // it was given above.
    EXPECT_FALSE(dlg.GENHideCompWinBox->isEnabled());
    EXPECT_FALSE(dlg.GENHideCompWinBox->isChecked());
}
