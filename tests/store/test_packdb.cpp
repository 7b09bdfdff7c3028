// Packing the program database (plain files; packing in Secure Mode is in test_securemode):
// the packed file holds the same records in less space, replaces the old file only by a
// rename, and a failure or a No leaves everything as it was.

#include "store/packdbdlgs.h"
#include "store/vndbs.h"

#include "imagecheck.h"
#include "pgp/gpg2.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "storetest.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <vector>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

using namespace storetest;

namespace {

class DataDir : public ::testing::Environment {
public:
    QTemporaryDir dir;
    void SetUp() override
    {
        qputenv("VNO_DATADIR", FromPath(dir.path() + "/"));
        ASSERT_TRUE(InitDataDirectories());
    }
};

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new DataDir);

StringList lines(std::initializer_list<AnsiString> l)
{
    return StringList(l);
}

StringList textLines(const QByteArray &text)
{
    StringList l;
    l.SetText(text);
    return l;
}

// An index key as the message model makes it: time and flags, who, subject, length.
AnsiString indexKey(int n, const char *subject)
{
    const char sep = char(0x87);
    return AnsiString("2612140630") + AnsiString::number(10000 + n) + "\x81\x80" + sep
        + "who@example.org" + sep + subject + sep + "42";
}

QByteArray bodyOf(int n)
{
    // Text that compresses poorly, so that deleted records leave real holes.
    QByteArray b;
    quint32 x = 2166136261u + quint32(n);
    for (int i = 0; i < 1500; ++i) {
        x = x * 16777619u ^ quint32(i);
        b += char('a' + x % 26);
        if (i % 60 == 59)
            b += "\r\n";
    }
    return b;
}

std::map<std::string, std::string> treeOf(const QByteArray &image, bool noLeaks = true)
{
    imagecheck::Tree tree;
    EXPECT_EQ(imagecheck::check(image, &tree, noLeaks).toStdString(), "");
    return tree.records;
}

class PackDB : public ::testing::Test {
protected:
    void SetUp() override
    {
        MessageBoxSeam::clear();
        SetSecureModeCrypto(&plain);
        // Window messages run after every entry here, so that a test's hook meets each step.
        TPackDBDlg::SetTurnIntervalForTest(0);
        TPackDBDlg::SetTurnHook([this] {
            if (turnHook)
                turnHook();
        });
        file = FromPath(dir.filePath("vn.db"));
    }
    void TearDown() override
    {
        if (VNDB) {
            VNDB->Commit();
            CloseDatabase(VNDB);
            VNDB = nullptr;
        }
        TPackDBDlg::SetTurnHook(nullptr);
        TPackDBDlg::SetTurnIntervalForTest(-1);
        SetSecureModeCrypto(nullptr);
    }

    // A database as a user leaves it after a while: every section, then much deleted, and one
    // record left behind by a link.
    void makeDatabase()
    {
        TVNDB *db = OpenDatabase(file);
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(SetSettingGroup(db, "pgp", lines({ "cacheminutes=5", "enabled=1" })));
        ASSERT_TRUE(WriteDefaultMessage(db, lines({ "To: ", "Subject: ", "" })));
        ASSERT_TRUE(WriteDefaultArticle(db, lines({ "Newsgroups: ", "" })));
        ASSERT_TRUE(WriteContact(db, "bob@example.org", lines({ "name=Bob" })));
        ASSERT_TRUE(WriteTemplate(db, "anon reply", lines({ "Subject: Re:", "" })));
        for (int i = 0; i < 12; ++i) {
            ASSERT_TRUE(WriteDraft(db, "draft " + AnsiString::number(i), textLines(bodyOf(i))));
            ASSERT_TRUE(
                WriteMailboxMessage(db, "inbox", indexKey(i, "hello"), textLines(bodyOf(100 + i))));
            ASSERT_TRUE(
                WriteMailboxMessage(db, "outbox", indexKey(i, "sent"), textLines(bodyOf(200 + i))));
        }
        ASSERT_TRUE(WriteQueuedMessage(
            db, "messages", indexKey(1, "queued"), lines({ "Chain: a,b", "", "queued" })));
        ASSERT_TRUE(WriteLog(db, "smtp", lines({ "Session: 2026-12-14 06:30:00" })));
        ASSERT_TRUE(WriteSmtpHosts(db, lines({ "main=host=smtp.example.org" })));
        ASSERT_TRUE(WriteProxies(db, lines({ "tor=host=127.0.0.1" })));
        ASSERT_TRUE(SetNymServer(db, "nym.example.net", "x"));
        ASSERT_TRUE(WriteBarred(db, "last", lines({ "badremailer" })));
        ASSERT_TRUE(db->WriteStrings(P({ "urls", "allpingers" }), lines({ "https://p/" })));
        for (int i = 0; i < 12; i += 2) {
            ASSERT_TRUE(DeleteDraft(db, "draft " + AnsiString::number(i)));
            ASSERT_TRUE(DeleteMailboxMessage(db, "inbox", indexKey(i, "hello")));
        }
        quint32 pos = 0;
        ASSERT_TRUE(db->GetPosition(P({ "drafts", "draft 1" }), pos));
        ASSERT_TRUE(db->Link(P({ "drafts", "draft 3" }), pos));
        ASSERT_TRUE(db->Unlink(P({ "drafts", "draft 1" })));
        db->Commit();
        CloseDatabase(db);
    }

    void openProgramDatabase()
    {
        VNDB = OpenDatabase(file);
        ASSERT_NE(VNDB, nullptr);
    }

    QByteArray readAll() const { return vnotest::readFile(ToPath(file)); }
    QByteArray imageOfProgramDatabase() const { return imageOf(*VNDB); }

    storetest::PlainFiles plain;
    QTemporaryDir dir;
    AnsiString file;
    std::function<void()> turnHook;
    TPackDBDlg *dlg = nullptr;
};

} // namespace

// The packed file holds every record of the old one, and nothing else but the sections a pack
// always makes, in a smaller file; the log reads as it should; the old file was replaced by a
// rename and its contents erased; a stale temporary file is gone.
TEST_F(PackDB, PacksIntoASmallerFileWithTheSameRecords)
{
    makeDatabase();
    ASSERT_TRUE(vnotest::writeFile(ToPath(TempDatabaseFileName(file)), "stale"));
    openProgramDatabase();
    TVNDB *before = VNDB;
    const QByteArray oldFile = readAll();
    auto expected = treeOf(imageOfProgramDatabase(), false);
    AnsiString sessionKey;
    ASSERT_TRUE(VNDB->GetSessionKey(sessionKey));

    struct stat oldStat;
    ASSERT_EQ(::stat(file.constData(), &oldStat), 0);
    const int oldFd = ::open(file.constData(), O_RDONLY);
    ASSERT_GE(oldFd, 0);

    TPackDBDlg d(nullptr);
    EXPECT_EQ(d.windowTitle(), " Pack Database");
    EXPECT_EQ(d.OkBtn->text(), "Pack");
    EXPECT_EQ(d.CancelBtn->text(), "Close");
    EXPECT_TRUE(d.Log->toPlainText().startsWith("\nPACKING THE VN DATABASE\n\nThere's seldom"));
    d.OkBtnClick();
    EXPECT_FALSE(d.OkBtn->isEnabled());
    EXPECT_EQ(d.CancelBtn->text(), "Close");
    EXPECT_EQ(d.info->text(), "Success!");
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());

    const StringList log = d.LogLines();
    const StringList want = lines({ "packing database", "packing system...ok",
        "packing defaults...ok", "packing contacts...", "packing drafts...ok",
        "packing templates...ok", "packing mailboxes", "   inbox...ok", "   outbox...ok",
        "packing queues...", "   messages...ok", "packing logs...ok", "packing notes...ok",
        "packing attachments...ok", "packing smtp hosts...ok", "packing pop3 hosts...ok",
        "packing proxies...ok", "packing session...ok", "packing nyms...ok", "packing barred...ok",
        "packing urls...ok", "saving packed database...ok", "wiping original...ok", "done", "OK" });
    EXPECT_EQ(log, want) << log.Text().constData();

    // The program database is the packed one now, under the old name, saved.
    ASSERT_NE(VNDB, before);
    EXPECT_EQ(VNDB->GetFileName(), file);
    EXPECT_FALSE(VNDB->IsModified());
    AnsiString key;
    ASSERT_TRUE(VNDB->GetSessionKey(key));
    EXPECT_EQ(key, sessionKey);

    // A pack always has these sections; a missing single record comes as an empty one. The
    // session key lives beside the image, never in it.
    expected["notes"] = "<dir>";
    expected["attachments"] = "<dir>";
    expected["pop3hosts"] = "";
    expected["session"] = "<dir>";
    const QByteArray packed = readAll();
    EXPECT_EQ(treeOf(packed), expected);
    EXPECT_EQ(packed, imageOf(*VNDB));
    EXPECT_LT(packed.size(), oldFile.size());

    // Replaced by a rename: a new file; the old one's contents are gone from the disk.
    struct stat newStat;
    ASSERT_EQ(::stat(file.constData(), &newStat), 0);
    EXPECT_NE(newStat.st_ino, oldStat.st_ino);
    QByteArray rest(oldFile.size(), '\0');
    const ssize_t got = ::pread(oldFd, rest.data(), size_t(rest.size()), 0);
    ::close(oldFd);
    EXPECT_NE(rest.left(qMax<ssize_t>(got, 0)), oldFile);
    EXPECT_FALSE(QFile::exists(ToPath(TempDatabaseFileName(file))));
    EXPECT_FALSE(QFile::exists(ToPath(AsideDatabaseFileName(file))));

    // The next session opens it with every record.
    VNDB->Commit();
    CloseDatabase(VNDB);
    VNDB = nullptr;
    openProgramDatabase();
    StringList l;
    ASSERT_TRUE(ReadDraft(VNDB, "draft 3", l));
    EXPECT_EQ(l.Text(), textLines(bodyOf(1)).Text());
    ASSERT_TRUE(ListMailbox(VNDB, "inbox", l));
    EXPECT_EQ(l.Count(), 6);
}

// A record that cannot be read is logged and counted once, and the records after it still
// copy; No keeps the program database and its file as they were, Yes keeps the rest.
TEST_F(PackDB, ADamagedRecordCountsOnce)
{
    makeDatabase();
    for (int answer : { mrNo, mrYes }) {
        SCOPED_TRACE(answer);
        MessageBoxSeam::clear();
        openProgramDatabase();
        TVNDB *before = VNDB;
        const QByteArray oldFile = readAll();
        // Break the compressed data of one inbox message in the memory image.
        auto expected = treeOf(imageOfProgramDatabase(), false);
        const AnsiString broken = indexKey(3, "hello");
        quint32 pos = 0;
        ASSERT_TRUE(VNDB->GetPosition(P({ "mailboxes", "inbox" }) + DB_SEPARATOR + broken, pos));
        char *mem = VNDB->GetMemoryStream()->Memory();
        for (int i = 8; i < 24; ++i)
            mem[pos + i] = char(0x5A);

        MessageBoxSeam::queueAnswer(answer);
        TPackDBDlg d(nullptr);
        d.OkBtnClick();
        const StringList log = d.LogLines();
        EXPECT_EQ(d.Failures, 1);
        EXPECT_EQ(log.IndexOf("  Read Error: hello"), log.IndexOf("   inbox...") + 1)
            << log.Text().constData();
        EXPECT_EQ(log.IndexOf("   outbox...ok"), log.IndexOf("  Read Error: hello") + 1);
        EXPECT_NE(log.IndexOf("1 items failed"), -1);
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_EQ(MessageBoxSeam::last().text,
            "You have 1 failed operations. \nDo you wish to keep this new datafile?     ");
        EXPECT_EQ(MessageBoxSeam::last().type, mtConfirmation);
        EXPECT_EQ(MessageBoxSeam::last().buttons, mbYesNo);

        if (answer == mrNo) {
            EXPECT_EQ(VNDB, before);
            EXPECT_EQ(readAll(), oldFile);
            EXPECT_EQ(d.info->text(), "");
            VNDB->SetModified(false); // the broken image is not written back
            CloseDatabase(VNDB);
            VNDB = nullptr;
        } else {
            ASSERT_NE(VNDB, before);
            const QByteArray packed = readAll();
            // Everything but the broken record, which reads as missing.
            expected.erase("mailboxes/inbox/" + std::string(broken.constData()));
            expected["notes"] = "<dir>";
            expected["attachments"] = "<dir>";
            expected["pop3hosts"] = "";
            expected["session"] = "<dir>";
            EXPECT_EQ(treeOf(packed), expected);
        }
    }
}

// Stop during the mailboxes ends after the current entry; nothing changes.
TEST_F(PackDB, StopLeavesEverythingAsItWas)
{
    makeDatabase();
    openProgramDatabase();
    TVNDB *before = VNDB;
    const QByteArray oldFile = readAll();
    TPackDBDlg d(nullptr);
    int turnsAfterStop = 0;
    turnHook = [&] {
        if (d.Cancelled)
            ++turnsAfterStop;
        else if (d.LogLines().Count() > 0
            && d.LogLines()[d.LogLines().Count() - 1] == "   inbox...")
            d.CancelBtn->click(); // reads "Stop" while packing
    };
    d.OkBtnClick();
    EXPECT_TRUE(d.Cancelled);
    EXPECT_EQ(turnsAfterStop, 0);
    const StringList log = d.LogLines();
    ASSERT_GE(log.Count(), 2);
    EXPECT_EQ(log[log.Count() - 2], "");
    EXPECT_EQ(log[log.Count() - 1], "operation canceled!");
    EXPECT_EQ(log.IndexOf("   outbox..."), -1);
    EXPECT_EQ(log.IndexOf("packing queues..."), -1);
    EXPECT_EQ(d.info->text(), "");
    EXPECT_EQ(d.CancelBtn->text(), "Close");
    EXPECT_FALSE(d.OkBtn->isEnabled());
    EXPECT_EQ(VNDB, before);
    EXPECT_EQ(readAll(), oldFile);
    EXPECT_FALSE(QFile::exists(ToPath(TempDatabaseFileName(file))));

    // Close now closes the dialog.
    d.show();
    d.CancelBtn->click();
    EXPECT_FALSE(d.isVisible());
}

// When the packed file cannot be written the original stays, byte for byte; the packed
// database goes on in memory under the original name and is written at the end of the session.
TEST_F(PackDB, AFailedSaveKeepsTheOriginal)
{
    makeDatabase();
    openProgramDatabase();
    const QByteArray oldFile = readAll();
    auto expected = treeOf(imageOfProgramDatabase(), false);
    // Nothing can be written under the temporary name.
    ASSERT_TRUE(QDir().mkdir(ToPath(TempDatabaseFileName(file))));

    TPackDBDlg d(nullptr);
    d.OkBtnClick();
    const StringList log = d.LogLines();
    EXPECT_NE(log.IndexOf("saving packed database...FAILED"), -1) << log.Text().constData();
    EXPECT_EQ(log.IndexOf("wiping original..."), -1);
    EXPECT_EQ(log[log.Count() - 2], "done");
    EXPECT_EQ(log[log.Count() - 1], "OK");
    bool told = false;
    for (const MessageBoxRecord &r : MessageBoxSeam::shown())
        told = told
            || r.text.startsWith("I failed to save packed database. I'm keeping the original!  \n"
                                 "The exception reported was: \n");
    EXPECT_TRUE(told);
    EXPECT_EQ(readAll(), oldFile);
    EXPECT_EQ(VNDB->GetFileName(), file);
    EXPECT_TRUE(VNDB->IsModified());

    QDir().rmdir(ToPath(TempDatabaseFileName(file)));
    VNDB->Commit();
    CloseDatabase(VNDB);
    VNDB = nullptr;
    expected["notes"] = "<dir>";
    expected["attachments"] = "<dir>";
    expected["pop3hosts"] = "";
    expected["session"] = "<dir>";
    EXPECT_EQ(treeOf(readAll()), expected);
}

// A database that never had a file gets its first one from the pack: nothing to wipe.
TEST_F(PackDB, ADatabaseWithoutAFileGetsThePackedOne)
{
    openProgramDatabase();
    ASSERT_TRUE(WriteTemplate(VNDB, "t", lines({ "only in memory" })));
    ASSERT_FALSE(QFile::exists(ToPath(file)));
    TPackDBDlg d(nullptr);
    d.OkBtnClick();
    const StringList log = d.LogLines();
    EXPECT_NE(log.IndexOf("saving packed database...ok"), -1) << log.Text().constData();
    EXPECT_EQ(log.IndexOf("wiping original..."), -1);
    EXPECT_EQ(log[log.Count() - 1], "OK");
    EXPECT_FALSE(VNDB->IsModified());
    const auto tree = treeOf(readAll());
    ASSERT_EQ(tree.count("templates/t"), 1u);
    EXPECT_EQ(tree.at("templates/t"), "only in memory\r\n");
    EXPECT_FALSE(QFile::exists(ToPath(TempDatabaseFileName(file))));
}

// The packed database writes each change behind, as the program database did before the pack:
// a contact added after the pack reaches the disk as one added before it did.
TEST_F(PackDB, ChangesAfterAPackAreWrittenBehindAsBefore)
{
    makeDatabase();
    openProgramDatabase();
    VNDB->SetWriteBehind(true);
    const auto reachesTheDisk = [this](const AnsiString &address) {
        EXPECT_TRUE(WriteContact(VNDB, address, lines({ "name=X" })));
        EXPECT_TRUE(VNDB->WritePending());
        QElapsedTimer t;
        t.start();
        while (VNDB->IsModified() && t.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        EXPECT_FALSE(VNDB->IsModified());
        EXPECT_EQ(treeOf(readAll(), false).count("contacts/" + address.toStdString()), 1u) << address.constData();
    };
    reachesTheDisk("before@example.org");

    TVNDB *old = VNDB;
    TPackDBDlg d(nullptr);
    d.OkBtnClick();
    ASSERT_NE(VNDB, old);
    EXPECT_EQ(d.info->text(), "Success!");
    EXPECT_TRUE(VNDB->WritesBehind());
    reachesTheDisk("after@example.org");
}

// A change made to the program database while the pack copies it (here in a section copied
// already, and one not copied yet) is in the packed database: a copy that may have missed it
// replaces nothing, and the pack copies again. A database that goes on changing is left as it
// was, its changes still to be written.
TEST_F(PackDB, ChangesMadeWhileThePackCopiesAreKept)
{
    makeDatabase();
    for (const bool always : { false, true }) {
        SCOPED_TRACE(always ? "changed in every copy" : "changed once");
        MessageBoxSeam::clear();
        openProgramDatabase();
        TVNDB *old = VNDB;
        const QByteArray oldFile = readAll();
        TPackDBDlg d(nullptr);
        int changes = 0;
        turnHook = [&] {
            const StringList log = d.LogLines();
            int rounds = 0;
            for (int i = 0; i < log.Count(); ++i)
                rounds += log[i] == "packing database";
            // Once in the first copy, or once in each.
            if (VNDB != old || log.Count() == 0 || log[log.Count() - 1] != "   inbox..."
                || changes >= (always ? rounds : 1))
                return;
            const AnsiString n = AnsiString::number(changes++);
            EXPECT_TRUE(WriteContact(VNDB, "late" + n + "@example.org", lines({ "name=Late" })));
            EXPECT_TRUE(DeleteDraft(VNDB, "draft " + AnsiString::number(always ? 3 + 2 * changes : 3)));
            EXPECT_TRUE(WriteLog(VNDB, "smtp", lines({ "Session " + n })));
        };
        d.OkBtnClick();
        turnHook = nullptr;
        const StringList log = d.LogLines();
        EXPECT_NE(log.IndexOf("The database changed while I packed it: packing it again."), -1)
            << log.Text().constData();
        if (always) {
            EXPECT_EQ(changes, 3);
            EXPECT_EQ(log[log.Count() - 1],
                "The database kept changing while I packed it, so I've left it as it was. Pack "
                "it again later.");
            EXPECT_EQ(VNDB, old);
            EXPECT_TRUE(VNDB->IsModified());
            EXPECT_EQ(readAll(), oldFile);
        } else {
            EXPECT_EQ(changes, 1);
            ASSERT_NE(VNDB, old);
            EXPECT_FALSE(VNDB->IsModified());
            const auto tree = treeOf(readAll());
            EXPECT_EQ(tree.count("contacts/late0@example.org"), 1u);
            EXPECT_EQ(tree.count("drafts/draft 3"), 0u);
            ASSERT_EQ(tree.count("logs/smtp"), 1u);
            EXPECT_EQ(tree.at("logs/smtp"), "Session 0\r\n");
            EXPECT_EQ(treeOf(imageOfProgramDatabase()), tree);
        }
        VNDB->Commit();
        CloseDatabase(VNDB);
        VNDB = nullptr;
    }
}

// A database found damaged (its file kept aside, nothing more saved, as the user was told) is
// not packed: no new database file appears, and the program database stays as it is.
TEST_F(PackDB, ADamagedDatabaseIsNotPacked)
{
    makeDatabase();
    openProgramDatabase();
    TVNDB *before = VNDB;
    const QByteArray oldFile = readAll();
    const AnsiString broken = indexKey(3, "hello");
    quint32 pos = 0;
    ASSERT_TRUE(VNDB->GetPosition(P({ "mailboxes", "inbox" }) + DB_SEPARATOR + broken, pos));
    char *mem = VNDB->GetMemoryStream()->Memory();
    for (int i = 8; i < 24; ++i)
        mem[pos + i] = char(0x5A);
    StringList l;
    EXPECT_FALSE(ReadMailboxMessage(VNDB, "inbox", broken, l));
    ASSERT_TRUE(VNDB->IsDamaged());
    ASSERT_FALSE(QFile::exists(ToPath(file)));

    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrYes); // keep what could be copied, were it asked
    TPackDBDlg d(nullptr);
    d.OkBtnClick();
    const StringList log = d.LogLines();
    EXPECT_EQ(log.IndexOf("The database is damaged, so I won't pack it: nothing of this session "
                          "is saved from now on."),
        0)
        << log.Text().constData();
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_EQ(VNDB, before);
    EXPECT_FALSE(QFile::exists(ToPath(file)));
    EXPECT_FALSE(QFile::exists(ToPath(TempDatabaseFileName(file))));
    EXPECT_EQ(vnotest::readFile(ToPath(file + ".damaged")), oldFile);
}

namespace {

// Secure Mode without gpg: a sealed file is a marker, the image XORed with the passphrase's
// first byte, and the length trailer. The encryption may run something while it turns the event
// loop (once the image is taken, as gpg's runs do).
class SealingCrypto : public storetest::PlainFiles {
public:
    AnsiString stored;
    std::function<void()> duringEncryption;

    static QByteArray unseal(const QByteArray &sealed, char key)
    {
        QByteArray img = sealed.mid(7, sealed.size() - 15);
        for (char &c : img)
            c ^= key;
        return img;
    }
    bool IsOpenPGPFile(const AnsiString &f) override
    {
        return vnotest::readFile(ToPath(f)).startsWith("FAKEPGP");
    }
    bool EncryptDatabase(TVNDB *db, const AnsiString &passphrase) override
    {
        TMemoryStream *m = db->GetMemoryStream();
        QByteArray out = "FAKEPGP";
        for (qint64 i = 0; i < m->Size(); ++i)
            out += char(m->Memory()[i] ^ passphrase[0]);
        imagecheck::put32(out, uint32_t(m->Size()));
        imagecheck::put32(out, 0);
        if (const std::function<void()> during = std::exchange(duringEncryption, {}))
            during();
        return vnotest::writeFile(ToPath(db->GetFileName()), out);
    }
    bool StoreSecureModePassphrase(TVNDB *db, AnsiString &passphrase) override
    {
        AnsiString key;
        if (!db->GetSessionKey(key) || key.isEmpty())
            return false;
        stored = passphrase;
        db->GetPassphraseStream()->Write("x", 1);
        passphrase.fill('\0');
        passphrase.clear();
        return true;
    }
    bool GetSecureModePassphrase(TVNDB *, AnsiString &passphrase) override
    {
        passphrase = stored;
        return true;
    }
};

} // namespace

// A change made during the last steps of a pack (while the packed image is encrypted, in the
// pause after the old file is wiped) reaches the file: it stays marked as a change, and the
// packed database, writing behind as the old one did, writes it without waiting for another.
TEST_F(PackDB, ChangesMadeWhileThePackSavesReachTheFile)
{
    makeDatabase();
    for (const bool secure : { false, true }) {
        SCOPED_TRACE(secure ? "Secure Mode" : "plain");
        MessageBoxSeam::clear();
        SealingCrypto crypto;
        SetSecureModeCrypto(&crypto);
        openProgramDatabase();
        if (secure) {
            AnsiString pass = "secret";
            ASSERT_TRUE(VNDB->SetSecureModePassphrase(pass));
            ASSERT_TRUE(VNDB->WriteNow());
        }
        VNDB->SetWriteBehind(true);
        TVNDB *old = VNDB;
        const auto change = [] {
            EXPECT_TRUE(WriteRecoveryCopy(VNDB, "w1", lines({ "typed during the pack" })));
        };
        TPackDBDlg d(nullptr);
        if (secure)
            crypto.duringEncryption = change;
        else
            turnHook = [&] {
                const StringList log = d.LogLines();
                if (VNDB != old && log[log.Count() - 1] == "wiping original...")
                    change();
            };
        d.OkBtnClick();
        turnHook = nullptr;
        ASSERT_NE(VNDB, old);
        EXPECT_FALSE(crypto.duringEncryption);
        const QDeadlineTimer bound(60000);
        while (VNDB->IsModified() && !bound.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_FALSE(VNDB->IsModified());
        const QByteArray bytes = readAll();
        const auto tree = treeOf(secure ? SealingCrypto::unseal(bytes, 's') : bytes, false);
        ASSERT_EQ(tree.count("recovery/w1"), 1u) << d.LogLines().Text().constData();
        EXPECT_EQ(tree.at("recovery/w1"), "typed during the pack\r\n");
        VNDB->SetWriteBehind(false);
        VNDB->Commit();
        CloseDatabase(VNDB);
        VNDB = nullptr;
        SetSecureModeCrypto(&plain);
    }
}

namespace {

// What the pack always adds to a database (a missing single record comes as an empty one; the
// session key lives beside the image, never in it).
void withPackSections(std::map<std::string, std::string> &tree)
{
    tree.emplace("notes", "<dir>");
    tree.emplace("attachments", "<dir>");
    tree.emplace("pop3hosts", "");
    tree.emplace("session", "<dir>");
}

QByteArray noise(int n, quint32 seed)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        b[i] = char(seed >> 24);
    }
    return b;
}

// The compressed length L of the record whose payload starts at p.
quint32 lengthOf(const char *p)
{
    quint32 v;
    std::memcpy(&v, p + 4, 4);
    return qFromLittleEndian(v);
}

void setLength(char *p, quint32 length)
{
    const quint32 v = qToLittleEndian(length);
    std::memcpy(p + 4, &v, 4);
}

// Flips a byte of the compressed stream of the record whose payload starts at p (past its zlib
// header, short of its check sum): a different one in each of rounds.
void damageStream(char *p, int round, int rounds)
{
    p[8 + 2 + (lengthOf(p) - 6) * quint32(round + 1) / quint32(rounds + 1)] ^= 0x5A;
}

qint64 residentBytes()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * ::sysconf(_SC_PAGESIZE) : -1;
}

} // namespace

// Every record comes over byte for byte, plain and in Secure Mode: text, binary records of every
// byte value, an empty record, one that compresses to almost nothing and a large one that hardly
// compresses.
TEST_F(PackDB, EveryRecordComesOverByteForByte)
{
    makeDatabase();
    for (const bool secure : { false, true }) {
        SCOPED_TRACE(secure ? "Secure Mode" : "plain");
        MessageBoxSeam::clear();
        SealingCrypto crypto;
        SetSecureModeCrypto(&crypto);
        openProgramDatabase();
        const QByteArray binary = noise(70000, secure ? 7 : 8);
        ASSERT_TRUE(VNDB->WriteData(
            P({ "attachments", "bin" }), binary.constData(), quint32(binary.size())));
        ASSERT_TRUE(VNDB->WriteStrings(P({ "notes", "empty" }), StringList()));
        const QByteArray flat(3 << 20, 'x');
        ASSERT_TRUE(
            VNDB->WriteData(P({ "attachments", "flat" }), flat.constData(), quint32(flat.size())));
        const QByteArray large = noise(1 << 20, secure ? 9 : 10);
        ASSERT_TRUE(VNDB->WriteData(
            P({ "attachments", "large" }), large.constData(), quint32(large.size())));
        if (secure) {
            AnsiString pass = "secret";
            ASSERT_TRUE(VNDB->SetSecureModePassphrase(pass));
        }
        ASSERT_TRUE(VNDB->WriteNow());
        auto expected = treeOf(imageOfProgramDatabase(), false);
        ASSERT_EQ(expected.at("attachments/bin"), binary.toStdString());
        withPackSections(expected);

        TPackDBDlg d(nullptr);
        d.OkBtnClick();
        EXPECT_EQ(d.info->text(), "Success!") << d.LogLines().Text().constData();
        const QByteArray bytes = readAll();
        EXPECT_EQ(treeOf(secure ? SealingCrypto::unseal(bytes, 's') : bytes), expected);
        VNDB->Commit();
        CloseDatabase(VNDB);
        VNDB = nullptr;
        SetSecureModeCrypto(&plain);
    }
}

// A record whose block or stream does not hold together is refused as a read refuses it (logged,
// counted, the user asked), never copied as it stands: damage inside the stream, in its check
// sum, a length past its block, a length of 0.
TEST_F(PackDB, ADamagedRecordIsNeverCopied)
{
    makeDatabase();
    {
        // Enough records in the inbox for their checks to be shared among threads.
        TVNDB *db = OpenDatabase(file);
        ASSERT_NE(db, nullptr);
        for (int i = 20; i < 80; ++i)
            ASSERT_TRUE(WriteMailboxMessage(
                db, "inbox", indexKey(i, "more"), textLines(bodyOf(300 + i))));
        db->Commit();
        CloseDatabase(db);
    }
    const AnsiString broken = indexKey(3, "hello");
    const struct {
        const char *what;
        std::function<void(char *payload)> damage;
    } cases[] = {
        { "a byte inside the stream", [](char *p) { p[8 + lengthOf(p) / 2] ^= 0x10; } },
        { "the check sum", [](char *p) { p[8 + lengthOf(p) - 1] ^= 0x01; } },
        { "a length past the block", [](char *p) { setLength(p, lengthOf(p) + 4); } },
        { "a length of 0", [](char *p) { setLength(p, 0); } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MessageBoxSeam::clear();
        openProgramDatabase();
        TVNDB *before = VNDB;
        const QByteArray oldFile = readAll();
        quint32 pos = 0;
        ASSERT_TRUE(VNDB->GetPosition(P({ "mailboxes", "inbox" }) + DB_SEPARATOR + broken, pos));
        c.damage(VNDB->GetMemoryStream()->Memory() + pos);

        MessageBoxSeam::queueAnswer(mrNo);
        TPackDBDlg d(nullptr);
        d.OkBtnClick();
        const StringList log = d.LogLines();
        EXPECT_EQ(d.Failures, 1) << log.Text().constData();
        EXPECT_EQ(log.IndexOf("  Read Error: hello"), log.IndexOf("   inbox...") + 1);
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_EQ(MessageBoxSeam::last().text,
            "You have 1 failed operations. \nDo you wish to keep this new datafile?     ");
        EXPECT_EQ(VNDB, before);
        EXPECT_EQ(readAll(), oldFile);
        VNDB->SetModified(false); // the broken image is not written back
        CloseDatabase(VNDB);
        VNDB = nullptr;
    }
}

// A record that does not inflate stops the pack wherever it lies in the file, the first record,
// one in the middle or the last, while the packed image's pages still come in beside the copy:
// it is named, counted once, the user is asked, and a No leaves the program database and its
// file as they were. Many rounds (VNO_STORE_STRESS_ROUNDS), for the threads that check the
// records and bring the pages in to meet in every order.
TEST_F(PackDB, ARecordThatDoesNotInflateStopsThePackAtTheStartMiddleAndEnd)
{
    const int rounds = StressRounds(8);
    constexpr int kMessages = 90;
    {
        TVNDB *db = OpenDatabase(file);
        ASSERT_NE(db, nullptr);
        for (int i = 0; i < kMessages; ++i)
            ASSERT_TRUE(WriteMailboxMessage(db, "inbox",
                indexKey(i, ("m" + std::to_string(i)).c_str()), textLines(bodyOf(400 + i))));
        db->Commit();
        CloseDatabase(db);
    }
    const QByteArray oldFile = readAll();
    // The inbox's messages by where their records lie in the file.
    std::vector<std::pair<quint32, int>> byPlace;
    {
        openProgramDatabase();
        for (int i = 0; i < kMessages; ++i) {
            quint32 pos = 0;
            ASSERT_TRUE(VNDB->GetPosition(P({ "mailboxes", "inbox" }) + DB_SEPARATOR
                    + indexKey(i, ("m" + std::to_string(i)).c_str()),
                pos));
            byPlace.emplace_back(pos, i);
        }
        CloseDatabase(VNDB);
        VNDB = nullptr;
        std::sort(byPlace.begin(), byPlace.end());
    }
    const struct {
        const char *where;
        size_t at;
    } places[] = {
        { "first", 0 },
        { "middle", byPlace.size() / 2 },
        { "last", byPlace.size() - 1 },
    };
    for (int round = 0; round < rounds; ++round) {
        for (const auto &place : places) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", the " << place.where
                                            << " record");
            MessageBoxSeam::clear();
            openProgramDatabase();
            TVNDB *before = VNDB;
            const auto [pos, n] = byPlace[place.at];
            damageStream(VNDB->GetMemoryStream()->Memory() + pos, round, rounds);

            MessageBoxSeam::queueAnswer(mrNo);
            TPackDBDlg d(nullptr);
            d.OkBtnClick();
            const StringList log = d.LogLines();
            const AnsiString named = "  Read Error: m" + AnsiString::number(n);
            EXPECT_EQ(d.Failures, 1) << log.Text().constData();
            EXPECT_EQ(log.IndexOf(named), log.IndexOf("   inbox...") + 1)
                << log.Text().constData();
            ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
            EXPECT_EQ(MessageBoxSeam::last().text,
                "You have 1 failed operations. \nDo you wish to keep this new datafile?     ");
            EXPECT_EQ(d.info->text(), "");
            EXPECT_EQ(VNDB, before);
            EXPECT_EQ(readAll(), oldFile);
            VNDB->SetModified(false); // the broken image is not written back
            CloseDatabase(VNDB);
            VNDB = nullptr;
        }
    }
}

// The records of a run are checked together while those already checked go over: damaged
// records at the edges of the runs (the first record, the last of the first run, the first of
// the next, the last of all) are each named in the order of the keys, counted, and asked about;
// No leaves everything as it was, Yes keeps every other record byte for byte and none of the
// damaged ones. Stop between the runs ends the copy with nothing changed. Many rounds
// (VNO_STORE_STRESS_ROUNDS), for the checks and the copy to meet in every order.
TEST_F(PackDB, DamagedRecordsAtTheEdgesOfTheRunsAreNamedInOrder)
{
    const int rounds = StressRounds(2);
    constexpr int kMessages = 1100; // two runs of records
    const auto keyOf = [](int i) { return indexKey(i, ("m" + std::to_string(i)).c_str()); };
    {
        TVNDB *db = OpenDatabase(file);
        ASSERT_NE(db, nullptr);
        for (int i = 0; i < kMessages; ++i)
            ASSERT_TRUE(WriteMailboxMessage(db, "inbox", keyOf(i), textLines(bodyOf(i))));
        db->Commit();
        CloseDatabase(db);
    }
    const QByteArray oldFile = readAll();
    const std::vector<int> damaged { 0, 1023, 1024, kMessages - 1 };
    const auto inboxOf = [](const QByteArray &image) {
        std::map<std::string, std::string> inbox;
        for (const auto &[path, content] : treeOf(image, false))
            if (path.rfind("mailboxes/inbox/", 0) == 0)
                inbox[path] = content;
        return inbox;
    };
    for (int round = 0; round < rounds; ++round) {
        for (int answer : { mrNo, mrYes }) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", answer " << answer);
            ASSERT_TRUE(vnotest::writeFile(ToPath(file), oldFile));
            MessageBoxSeam::clear();
            openProgramDatabase();
            TVNDB *before = VNDB;
            auto expected = inboxOf(imageOfProgramDatabase());
            ASSERT_EQ(int(expected.size()), kMessages);
            for (int n : damaged) {
                quint32 pos = 0;
                ASSERT_TRUE(VNDB->GetPosition(
                    P({ "mailboxes", "inbox" }) + DB_SEPARATOR + keyOf(n), pos));
                damageStream(VNDB->GetMemoryStream()->Memory() + pos, round, rounds);
                expected.erase("mailboxes/inbox/" + std::string(keyOf(n).constData()));
            }

            MessageBoxSeam::queueAnswer(answer);
            TPackDBDlg d(nullptr);
            d.OkBtnClick();
            const StringList log = d.LogLines();
            EXPECT_EQ(d.Failures, int(damaged.size())) << log.Text().constData();
            const int inbox = log.IndexOf("   inbox...");
            for (size_t k = 0; k < damaged.size(); ++k)
                EXPECT_EQ(log.IndexOf("  Read Error: m" + AnsiString::number(damaged[k])),
                    inbox + 1 + int(k))
                    << log.Text().constData();
            ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
            EXPECT_EQ(MessageBoxSeam::last().text,
                "You have 4 failed operations. \nDo you wish to keep this new datafile?     ");
            if (answer == mrNo) {
                EXPECT_EQ(VNDB, before);
                EXPECT_EQ(readAll(), oldFile);
                VNDB->SetModified(false); // the broken image is not written back
                CloseDatabase(VNDB);
            } else {
                ASSERT_NE(VNDB, before);
                EXPECT_EQ(inboxOf(readAll()), expected);
                CloseDatabase(VNDB);
            }
            VNDB = nullptr;
        }
    }

    // Stop as the inbox's first run has gone over.
    ASSERT_TRUE(vnotest::writeFile(ToPath(file), oldFile));
    openProgramDatabase();
    TVNDB *before = VNDB;
    TPackDBDlg d(nullptr);
    turnHook = [&] {
        const StringList log = d.LogLines();
        if (!d.Cancelled && log.Count() > 0 && log[log.Count() - 1] == "   inbox...")
            d.CancelBtn->click();
    };
    d.OkBtnClick();
    turnHook = nullptr;
    EXPECT_TRUE(d.Cancelled);
    EXPECT_EQ(d.LogLines()[d.LogLines().Count() - 1], "operation canceled!");
    EXPECT_EQ(VNDB, before);
    EXPECT_EQ(readAll(), oldFile);
    EXPECT_FALSE(QFile::exists(ToPath(TempDatabaseFileName(file))));
}

// Under a constant stream of changes (every turn of the event loop changes the database, writing
// behind, as a busy window could) the pack ends after its third copy, says why, and leaves the
// database as it was, its changes still to be written.
TEST_F(PackDB, AConstantStreamOfChangesEndsThePackAfterThreeCopies)
{
    makeDatabase();
    openProgramDatabase();
    VNDB->SetWriteBehind(true);
    TVNDB *old = VNDB;
    const QByteArray oldFile = readAll();
    int changes = 0;
    QTimer stream;
    stream.setInterval(0);
    QObject::connect(&stream, &QTimer::timeout, [&] {
        if (VNDB == old) {
            EXPECT_TRUE(WriteContact(
                VNDB, "c" + AnsiString::number(changes++) + "@example.org", lines({ "name=C" })));
        }
    });
    stream.start();
    TPackDBDlg d(nullptr);
    d.OkBtnClick();
    stream.stop();
    const StringList log = d.LogLines();
    int rounds = 0;
    for (int i = 0; i < log.Count(); ++i)
        rounds += log[i] == "packing database";
    EXPECT_EQ(rounds, 3) << log.Text().constData();
    EXPECT_EQ(log[log.Count() - 1],
        "The database kept changing while I packed it, so I've left it as it was. Pack it again "
        "later.");
    EXPECT_GE(changes, 3);
    EXPECT_EQ(VNDB, old);
    EXPECT_EQ(d.CancelBtn->text(), "Close");
    EXPECT_NE(d.info->text(), "Success!");
    VNDB->SetWriteBehind(false);
    EXPECT_TRUE(VNDB->WriteNow());
    EXPECT_EQ(treeOf(readAll(), false).count("contacts/c0@example.org"), 1u);
}

// "Success!" comes once the packed file is in place and the log says so. From the save on Stop
// is dead (there is nothing left it could stop), and neither it nor closing the window then
// reports the pack as cancelled.
TEST_F(PackDB, SuccessComesAfterTheSaveAndStopIsDeadMeanwhile)
{
    makeDatabase();
    for (const bool secure : { false, true }) {
        SCOPED_TRACE(secure ? "Secure Mode" : "plain");
        MessageBoxSeam::clear();
        SealingCrypto crypto;
        SetSecureModeCrypto(&crypto);
        openProgramDatabase();
        if (secure) {
            AnsiString pass = "secret";
            ASSERT_TRUE(VNDB->SetSecureModePassphrase(pass));
            ASSERT_TRUE(VNDB->WriteNow());
        }
        TVNDB *old = VNDB;
        TPackDBDlg d(nullptr);
        bool met = false, stopLive = true;
        QString infoThen;
        const auto duringSave = [&] {
            met = true;
            infoThen = d.info->text();
            stopLive = d.CancelBtn->isEnabled();
            d.CancelBtn->click();
            d.reject();
        };
        if (secure)
            crypto.duringEncryption = duringSave;
        else
            turnHook = [&] {
                const StringList log = d.LogLines();
                if (!met && VNDB != old && log[log.Count() - 1] == "saving packed database...")
                    duringSave();
            };
        d.OkBtnClick();
        turnHook = nullptr;
        const StringList log = d.LogLines();
        EXPECT_TRUE(met) << log.Text().constData();
        EXPECT_NE(infoThen, "Success!");
        EXPECT_FALSE(stopLive);
        EXPECT_FALSE(d.Cancelled);
        EXPECT_EQ(d.info->text(), "Success!");
        EXPECT_NE(log.IndexOf("saving packed database...ok"), -1) << log.Text().constData();
        EXPECT_EQ(log[log.Count() - 1], "OK");
        EXPECT_EQ(log.IndexOf("operation canceled!"), -1);
        EXPECT_TRUE(d.CancelBtn->isEnabled());
        EXPECT_EQ(d.CancelBtn->text(), "Close");
        ASSERT_NE(VNDB, old);
        VNDB->Commit();
        CloseDatabase(VNDB);
        VNDB = nullptr;
        SetSecureModeCrypto(&plain);
    }
}

// A pack holds the program database and one copy of it at most: a copy that changes made useless
// goes before the next one is made.
TEST_F(PackDB, APackHoldsOneCopyAtATime)
{
    {
        TVNDB *db = OpenDatabase(file);
        ASSERT_NE(db, nullptr);
        for (int i = 0; i < 800; ++i)
            ASSERT_TRUE(WriteDraft(db, "big " + AnsiString::number(i),
                textLines(noise(30000, quint32(i)).toBase64())));
        db->Commit();
        CloseDatabase(db);
    }
    const qint64 imageSize = readAll().size();
    ASSERT_GT(imageSize, 20 << 20);
    openProgramDatabase();
    TVNDB *old = VNDB;
    TPackDBDlg d(nullptr);
    std::vector<qint64> resident; // at the same step of each copy
    turnHook = [&] {
        const StringList log = d.LogLines();
        size_t copy = 0;
        for (int i = 0; i < log.Count(); ++i)
            copy += log[i] == "packing database";
        if (VNDB != old || log[log.Count() - 1] != "packing logs..." || resident.size() >= copy)
            return;
        resident.push_back(residentBytes());
        EXPECT_TRUE(WriteLog(VNDB, "smtp", lines({ "Session " + AnsiString::number(resident.size()) })));
    };
    d.OkBtnClick();
    turnHook = nullptr;
    ASSERT_EQ(resident.size(), 3u) << d.LogLines().Text().constData();
    // Between two copies the process grows by far less than a copy (the sanitizer's quarantine
    // keeps some megabytes of what each copy freed on the heap).
    for (size_t i = 1; i < resident.size(); ++i)
        EXPECT_LT(resident[i] - resident[i - 1], imageSize / 2) << "copy " << i + 1;
    EXPECT_EQ(VNDB, old);
}

// Hundreds of single damages to a record's block (its header or its stream): the pack's copy
// takes a record exactly when a read of it takes it, and then with the content the read gives;
// what the open already refuses never reaches it.
TEST_F(PackDB, ACopyAcceptsExactlyWhatAReadAccepts)
{
    QByteArray whole;
    std::vector<quint32> blocks;
    {
        TDB db("", true);
        for (int i = 0; i < 24; ++i) {
            const QByteArray content = i % 3 == 0 ? noise(3000 + 97 * i, quint32(i))
                : i % 3 == 1                       ? QByteArray(5000 + i, char('a' + i))
                                                   : bodyOf(i);
            ASSERT_TRUE(db.WriteData(P({ "d", ("k" + std::to_string(i)).c_str() }),
                content.constData(), quint32(content.size())));
        }
        whole = imageOf(db);
        TDBindex *root = db.GetIndex(0);
        TDBindex dir(root->manager, root, "d");
        for (int i = 0; i < dir.Count(); ++i)
            blocks.push_back(dir.Positions(i) - 4);
    }
    quint32 seed = 12345;
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    int opened = 0, refusedByRead = 0;
    for (int round = 0; round < 400; ++round) {
        QByteArray img = whole;
        const quint32 block = blocks[next() % blocks.size()];
        quint32 size;
        std::memcpy(&size, img.constData() + block, 4);
        const quint32 at = block + next() % qFromLittleEndian(size);
        img[at] = char(img[at] ^ char(1 + next() % 255));
        auto *s = new TMemoryStream;
        s->Write(img.constData(), img.size());
        TDB source(AnsiString(), s);
        if (source.ErrorCode() != 0)
            continue; // the open's check refused it
        ++opened;
        TDB target("", true);
        TDBindex *sourceRoot = source.GetIndex(0);
        TDBindex sourceDir(sourceRoot->manager, sourceRoot, "d");
        ASSERT_EQ(sourceRoot->manager->errorCode, 0);
        TDBindex *targetRoot = target.GetIndex(0);
        TDBindex targetDir(targetRoot->manager, targetRoot, "d");
        // Every other round with the workers kept (records taken as they are checked).
        sourceRoot->manager->KeepCheckers(round % 2 == 1);
        const auto results = sourceDir.CopyRecordsTo(0, sourceDir.Count(), &targetDir);
        ASSERT_EQ(int(results.size()), sourceDir.Count());
        for (int i = 0; i < sourceDir.Count(); ++i) {
            const AnsiString key = sourceDir.Names(i);
            TDBbuffer read;
            const int readCode = sourceDir.ReadRecord(key, &read);
            sourceRoot->manager->errorCode = 0;
            SCOPED_TRACE(testing::Message() << "round " << round << " key " << key.constData());
            EXPECT_EQ(results[size_t(i)].write, 0);
            EXPECT_EQ(results[size_t(i)].read != 0, readCode != 0);
            if (readCode != 0) {
                ++refusedByRead;
                EXPECT_EQ(targetDir.GetPosition(key), DB_NOPOS);
                continue;
            }
            TDBbuffer copied;
            ASSERT_EQ(targetDir.ReadRecord(key, &copied), 0);
            EXPECT_EQ(copied.Data(), read.Data());
        }
    }
    // Both kinds of damage were met.
    EXPECT_GT(opened, 40);
    EXPECT_GT(refusedByRead, 40);
}
