#include "message/msgmans.h"
#include "pgp/gpg2.h"
#include "store/vndbs.h"
#include "shell/eraser.h"

#include "imagecheck.h"
#include "secmodedriver.h"
#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "storetest.h"
#include "writegate.h"
#include "support/failinglink.h"
#include "support/failingsync.h"
#include "support/testutil.h"

#include "platform/text/atomicfile.h"
#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>
#include <QAbstractButton>
#include <QTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <functional>
#include <utility>
#include <map>
#include <random>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/resource.h>

using namespace storetest;

namespace {

StringList lines(std::initializer_list<AnsiString> l)
{
    return StringList(l);
}

// Stands in for the gpg layer: a "encrypted" file is a marker, the image XORed with the
// passphrase's first byte, and the 8-byte length trailer.
class FakeCrypto : public TSecureModeCrypto {
public:
    QList<AnsiString> answers; // passphrases the user "types"; empty: cancel
    AnsiString right = "secret";
    int prompts = 0, decrypts = 0, encrypts = 0;
    bool failEncrypt = false;
    AnsiString stored; // what the holder would decrypt to

    static QByteArray seal(const QByteArray &img, const AnsiString &pass)
    {
        QByteArray out = "FAKEPGP";
        for (char c : img)
            out += char(c ^ pass[0]);
        imagecheck::put32(out, uint32_t(img.size()));
        imagecheck::put32(out, 0);
        return out;
    }
    // The image a sealed file holds (no check that it is one).
    static QByteArray unseal(const QByteArray &sealed, const AnsiString &pass)
    {
        QByteArray img = sealed.mid(7, sealed.size() - 15);
        for (char &c : img)
            c ^= pass[0];
        return img;
    }

    bool IsOpenPGPFile(const AnsiString &fileName) override
    {
        return vnotest::readFile(ToPath(fileName)).startsWith("FAKEPGP");
    }
    bool AskPassphrase(QWidget *, AnsiString &passphrase) override
    {
        ++prompts;
        if (answers.isEmpty())
            return false;
        passphrase = answers.takeFirst();
        return true;
    }
    bool DecryptDatabase(TVNDB *db, const AnsiString &passphrase) override
    {
        ++decrypts;
        if (passphrase != right)
            return false;
        const QByteArray f = unseal(vnotest::readFile(ToPath(db->GetFileName())), passphrase);
        db->GetMemoryStream()->Write(f.constData(), f.size());
        return true;
    }
    bool EncryptDatabase(TVNDB *db, const AnsiString &passphrase) override
    {
        ++encrypts;
        if (failEncrypt)
            return false;
        TMemoryStream *m = db->GetMemoryStream();
        return WriteFileAtomic(
            db->GetFileName(), seal(QByteArray(m->Memory(), qsizetype(m->Size())), passphrase));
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

class VndbsTest : public ::testing::Test {
protected:
    // Every file counts as plain unless a test installs its own stand-in; no gpg runs here.
    void SetUp() override
    {
        MessageBoxSeam::clear();
        SetSecureModeCrypto(&plain);
    }
    void TearDown() override { SetSecureModeCrypto(nullptr); }
    FakeCrypto plain;
    QTemporaryDir dir;
    AnsiString file(const char *name) const { return FromPath(dir.filePath(name)); }
};

} // namespace

TEST_F(VndbsTest, Base64)
{
    AnsiString out;
    const unsigned char b[] = { 'M', 'a', 'n', 0xFF, 0xEE };
    Base64Encode(b, 0, out);
    EXPECT_EQ(out, AnsiString());
    Base64Encode(b, 3, out);
    EXPECT_EQ(out, AnsiString("TWFu"));
    Base64Encode(b, 4, out);
    EXPECT_EQ(out, AnsiString("TWFu/w=="));
    Base64Encode(b, 5, out);
    EXPECT_EQ(out, AnsiString("TWFu/+4="));
}

TEST_F(VndbsTest, NewDatabaseHasASessionKeyUntilCommit)
{
    const AnsiString f = file("vn.db");
    TVNDB *db = OpenDatabase(f);
    ASSERT_NE(db, nullptr);
    EXPECT_FALSE(db->IsModified());
    EXPECT_FALSE(db->IsSecureMode());
    AnsiString key;
    ASSERT_TRUE(db->GetSessionKey(key));
    EXPECT_EQ(key.size(), 44);
    EXPECT_TRUE(key.endsWith('='));
    EXPECT_EQ(QByteArray::fromBase64(key).size(), 32);
    // Another session gets another key.
    ASSERT_TRUE(db->CreateSessionKey());
    AnsiString key2;
    db->GetSessionKey(key2);
    EXPECT_NE(key, key2);
    EXPECT_FALSE(db->IsModified());

    ASSERT_TRUE(WriteTemplate(db, "t", lines({ "Subject: x" })));
    EXPECT_TRUE(db->IsModified());
    EXPECT_TRUE(db->Commit());
    ASSERT_TRUE(db->GetSessionKey(key));
    EXPECT_TRUE(key.isEmpty());
    // A plain image is written by Commit, after the session key is gone.
    EXPECT_FALSE(db->IsModified());
    EXPECT_TRUE(QFile::exists(ToPath(f)));
    CloseDatabase(db);
    const QByteArray written = vnotest::readFile(ToPath(f));
    imagecheck::Tree tree;
    ASSERT_EQ(imagecheck::check(written, &tree), QString());
    EXPECT_EQ(tree.records["templates/t"], "Subject: x\r\n");
    EXPECT_EQ(tree.records.count("session/key"), 0u);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());

    // A whole session that changes nothing leaves the same records in a sound file. (Not the
    // same bytes: each session's random key compresses to its own length, so the block it
    // held and gave back can shape the free list differently.)
    for (int i = 0; i < 4; ++i) {
        imagecheck::Tree before;
        ASSERT_EQ(imagecheck::check(vnotest::readFile(ToPath(f)), &before), QString());
        db = OpenDatabase(f);
        ASSERT_NE(db, nullptr);
        db->Commit();
        db->Save("");
        CloseDatabase(db);
        imagecheck::Tree after;
        ASSERT_EQ(imagecheck::check(vnotest::readFile(ToPath(f)), &after), QString());
        EXPECT_EQ(after.records, before.records) << "session " << i;
    }
}

TEST_F(VndbsTest, ScratchDatabaseNeverTouchesTheDisk)
{
    FakeCrypto crypto;
    SetSecureModeCrypto(&crypto);
    const QStringList before = QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    {
        TVNDB db("");
        EXPECT_EQ(db.ErrorCode(), 0);
        WriteQueuedMessage(&db, "messages", "k", lines({ "x" }));
        EXPECT_TRUE(db.Save(""));
        EXPECT_TRUE(db.IsModified());
    }
    EXPECT_EQ(crypto.prompts + crypto.decrypts + crypto.encrypts, 0);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), before);
}

TEST_F(VndbsTest, BadFileGivesNoDatabase)
{
    const AnsiString f = file("vn.db");
    vnotest::writeFile(ToPath(f), "just some text");
    EXPECT_EQ(OpenDatabase(f), nullptr);
    EXPECT_EQ(MessageBoxSeam::last().type, mtError);
    EXPECT_TRUE(MessageBoxSeam::last().text.contains("is empty or damaged"));
    EXPECT_EQ(vnotest::readFile(ToPath(f)), QByteArray("just some text"));
    EXPECT_EQ(OpenDatabase(""), nullptr);
}

TEST_F(VndbsTest, SecureModeOpenTriesThreeTimes)
{
    const AnsiString f = file("vn.db");
    {
        TVNDB db(f);
        WriteTemplate(&db, "t", lines({ "hello" }));
        db.Commit();
    }
    const QByteArray plain = vnotest::readFile(ToPath(f));
    vnotest::writeFile(ToPath(f), FakeCrypto::seal(plain, "secret"));
    FakeCrypto crypto;
    SetSecureModeCrypto(&crypto);

    // Cancel at the first prompt.
    EXPECT_EQ(OpenDatabase(f), nullptr);
    EXPECT_EQ(crypto.prompts, 1);
    EXPECT_EQ(crypto.decrypts, 0);
    {
        TVNDB db(f);
        EXPECT_EQ(db.ErrorCode(), DBE_CANCELLED);
    }
    // Three wrong passphrases.
    crypto.prompts = crypto.decrypts = 0;
    crypto.answers = { "a", "b", "c", "secret" };
    EXPECT_EQ(OpenDatabase(f), nullptr);
    EXPECT_EQ(crypto.prompts, 3);
    EXPECT_EQ(crypto.decrypts, 3);
    // Each wrong one says so with the tries left; the failed open says why before the program
    // closes.
    ASSERT_EQ(MessageBoxSeam::shown().size(), 3);
    EXPECT_TRUE(MessageBoxSeam::shown()[0].text.startsWith("Wrong passphrase! You have 2 tries left."))
        << MessageBoxSeam::shown()[0].text.constData();
    EXPECT_TRUE(MessageBoxSeam::shown()[1].text.startsWith("Wrong passphrase! You have 1 try left."))
        << MessageBoxSeam::shown()[1].text.constData();
    EXPECT_TRUE(MessageBoxSeam::last().text.contains("refused three times"));
    MessageBoxSeam::clear();
    // The right one at the second try.
    crypto.answers = { "wrong", "secret" };
    TVNDB *db = OpenDatabase(f);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_TRUE(MessageBoxSeam::last().text.startsWith("Wrong passphrase! You have 2 tries left."));
    MessageBoxSeam::clear();
    EXPECT_TRUE(db->IsSecureMode());
    EXPECT_EQ(crypto.stored, AnsiString("secret"));
    StringList l;
    ASSERT_TRUE(ReadTemplate(db, "t", l));
    EXPECT_EQ(l, lines({ "hello" }));

    // Unmodified: Commit runs no encryption and the file stays.
    const QByteArray sealed = vnotest::readFile(ToPath(f));
    db->Commit();
    EXPECT_EQ(crypto.encrypts, 0);
    CloseDatabase(db);
    EXPECT_EQ(vnotest::readFile(ToPath(f)), sealed);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

// A Secure Mode image whose encryption fails is never written in clear: the user may retry,
// the changes stay marked, and neither Save nor the close writes the plain image.
TEST_F(VndbsTest, SecureModeNeverWritesAPlainImage)
{
    const AnsiString f = file("vn.db");
    {
        TVNDB db(f);
        db.Commit();
    }
    vnotest::writeFile(ToPath(f), FakeCrypto::seal(vnotest::readFile(ToPath(f)), "secret"));
    const QByteArray sealed = vnotest::readFile(ToPath(f));
    FakeCrypto crypto;
    SetSecureModeCrypto(&crypto);
    crypto.answers = { "secret" };
    TVNDB *db = OpenDatabase(f);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(WriteDraft(db, "d", lines({ "private" })));

    EXPECT_FALSE(db->Save(""));
    EXPECT_EQ(vnotest::readFile(ToPath(f)), sealed);

    crypto.failEncrypt = true;
    MessageBoxSeam::queueAnswer(mrYes); // try again
    MessageBoxSeam::queueAnswer(mrNo); // then give up
    EXPECT_FALSE(db->Commit());
    EXPECT_EQ(crypto.encrypts, 2);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 2);
    EXPECT_EQ(MessageBoxSeam::last().buttons, mbYesNo);
    EXPECT_TRUE(db->IsModified());
    CloseDatabase(db);
    EXPECT_EQ(vnotest::readFile(ToPath(f)), sealed);
    EXPECT_FALSE(vnotest::readFile(ToPath(f)).contains("private"));

    // When encryption works, Commit writes the sealed image with the change.
    crypto.failEncrypt = false;
    crypto.answers = { "secret" };
    db = OpenDatabase(f);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(WriteDraft(db, "d", lines({ "private" })));
    db->Commit();
    EXPECT_FALSE(db->IsModified());
    CloseDatabase(db);
    crypto.answers = { "secret" };
    db = OpenDatabase(f);
    ASSERT_NE(db, nullptr);
    StringList l;
    ReadDraft(db, "d", l);
    EXPECT_EQ(l, lines({ "private" }));
    CloseDatabase(db);
}

// The logic under the Secure Mode command: a new passphrase goes into the holder under the
// session key and marks the image, so Commit encrypts it; without a session key nothing changes.
TEST_F(VndbsTest, SecureModeSetByPassphrase)
{
    const AnsiString f = file("vn.db");
    FakeCrypto crypto;
    SetSecureModeCrypto(&crypto);
    TVNDB *db = OpenDatabase(f);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(WriteTemplate(db, "t", lines({ "kept" })));
    AnsiString empty;
    EXPECT_FALSE(db->SetSecureModePassphrase(empty));
    EXPECT_FALSE(db->IsSecureMode());
    AnsiString pass = "secret";
    ASSERT_TRUE(db->SetSecureModePassphrase(pass));
    EXPECT_TRUE(pass.isEmpty());
    EXPECT_TRUE(db->IsSecureMode());
    EXPECT_TRUE(db->IsModified());
    EXPECT_EQ(crypto.stored, AnsiString("secret"));
    db->Commit();
    EXPECT_EQ(crypto.encrypts, 1);
    EXPECT_FALSE(db->IsModified());
    // The session key is gone after Commit: a new passphrase cannot be kept, and Secure Mode
    // stays as it was.
    pass = "other";
    EXPECT_FALSE(db->SetSecureModePassphrase(pass));
    EXPECT_TRUE(pass.isEmpty());
    EXPECT_TRUE(db->IsSecureMode());
    EXPECT_EQ(crypto.stored, AnsiString("secret"));
    CloseDatabase(db);
    EXPECT_TRUE(crypto.IsOpenPGPFile(f));

    crypto.answers = { "secret" };
    db = OpenDatabase(f);
    ASSERT_NE(db, nullptr);
    StringList l;
    ASSERT_TRUE(ReadTemplate(db, "t", l));
    EXPECT_EQ(l, lines({ "kept" }));
    CloseDatabase(db);

    // A plain database whose holder cannot be filled stays plain.
    db = OpenDatabase(file("plain.db"));
    ASSERT_NE(db, nullptr);
    db->DeleteSessionKey();
    pass = "x";
    EXPECT_FALSE(db->SetSecureModePassphrase(pass));
    EXPECT_FALSE(db->IsSecureMode());
    CloseDatabase(db);
}

// Without a stand-in the gpg operations serve, and the prompts are the Secure Mode dialogs
// (cancelled here by the user).
TEST_F(VndbsTest, TheGpgOperationsAreInstalledByDefault)
{
    SetSecureModeCrypto(nullptr);
    auto *crypto = dynamic_cast<TGPGSecureModeCrypto *>(SecureModeCrypto());
    ASSERT_NE(crypto, nullptr);
    SecModeDriver driver;
    driver.steps = { SecModeDriver::cancel(), SecModeDriver::cancel(), SecModeDriver::cancel() };
    AnsiString pass = "left over";
    EXPECT_FALSE(crypto->AskPassphrase(nullptr, pass));
    EXPECT_TRUE(pass.isEmpty());
    TVNDB db("");
    EXPECT_EQ(db.AskPermission(nullptr), 2);
    EXPECT_FALSE(db.ChangeSecureMode(nullptr));
    EXPECT_EQ(driver.modes, QList<int>({ 2, 4, 1 }));
    FakeCrypto other;
    SetSecureModeCrypto(&other);
    EXPECT_EQ(SecureModeCrypto(), &other);
}

// A database file that went missing while its temporary or aside copy exists is offered back.
TEST_F(VndbsTest, AMissingDatabaseIsRecoveredFromItsCopy)
{
    const AnsiString f = file("vn.db");
    {
        TVNDB db(f);
        WriteTemplate(&db, "t", lines({ "from the copy" }));
        db.Commit();
    }
    const QByteArray image = vnotest::readFile(ToPath(f));
    struct Case {
        AnsiString copy;
        int answer;
        bool recovered;
    };
    const Case cases[] = {
        { TempDatabaseFileName(f), mrYes, true },
        { AsideDatabaseFileName(f), mrYes, true },
        { TempDatabaseFileName(f), mrNo, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.copy.constData());
        MessageBoxSeam::clear();
        QFile::remove(ToPath(f));
        ASSERT_TRUE(vnotest::writeFile(ToPath(c.copy), image));
        MessageBoxSeam::queueAnswer(c.answer);
        TVNDB *db = OpenDatabase(f);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_EQ(MessageBoxSeam::last().type, mtConfirmation);
        EXPECT_TRUE(MessageBoxSeam::last().text.contains(c.copy));
        StringList l;
        ReadTemplate(db, "t", l);
        EXPECT_EQ(l.Count(), c.recovered ? 1 : 0);
        EXPECT_EQ(QFile::exists(ToPath(c.copy)), !c.recovered);
        CloseDatabase(db);
        QFile::remove(ToPath(c.copy));
    }
    // A link under a copy's name is nothing an interrupted save left: it is neither offered nor
    // made the database file.
    {
        MessageBoxSeam::clear();
        QFile::remove(ToPath(f));
        const AnsiString elsewhere = file("elsewhere.db");
        ASSERT_TRUE(vnotest::writeFile(ToPath(elsewhere), image));
        const AnsiString link = TempDatabaseFileName(f);
        ASSERT_EQ(::symlink(elsewhere.constData(), link.constData()), 0);
        TVNDB *db = OpenDatabase(f);
        ASSERT_NE(db, nullptr);
        EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
        StringList l;
        ReadTemplate(db, "t", l);
        EXPECT_EQ(l.Count(), 0);
        CloseDatabase(db);
        EXPECT_TRUE(QFileInfo(ToPath(link)).isSymLink());
        EXPECT_EQ(vnotest::readFile(ToPath(elsewhere)), image);
        QFile::remove(ToPath(link));
        QFile::remove(ToPath(f));
    }
    // With the file present nothing is asked.
    MessageBoxSeam::clear();
    ASSERT_TRUE(vnotest::writeFile(ToPath(f), image));
    ASSERT_TRUE(vnotest::writeFile(ToPath(TempDatabaseFileName(f)), image));
    TVNDB *db = OpenDatabase(f);
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    CloseDatabase(db);
}

// A database file that holds no database (empty, or without the signature) is never opened as
// a new one over it: its copies are offered, each in turn, and the damaged file is kept.
TEST_F(VndbsTest, ADamagedDatabaseIsRecoveredFromItsCopyAndKept)
{
    const AnsiString f = file("vn.db");
    const AnsiString tmp = TempDatabaseFileName(f), old = AsideDatabaseFileName(f);
    {
        TVNDB db(f);
        WriteTemplate(&db, "t", lines({ "from the copy" }));
        ASSERT_TRUE(db.Commit());
    }
    const QByteArray image = vnotest::readFile(ToPath(f));
    struct Case {
        QByteArray damaged;
        QList<int> answers;
        bool fromOld;
    };
    // Images whose header or free list every open reads first.
    const uint32_t end = imagecheck::header(image).end;
    const auto patched = [&image](qsizetype at, uint32_t v) {
        QByteArray img = image, w;
        imagecheck::put32(w, v);
        return img.replace(at, 4, w);
    };
    const Case cases[] = {
        { QByteArray(), { mrYes }, false },
        { QByteArray("not a database at all"), { mrYes }, false },
        { image.left(end + 2), { mrYes }, false }, // cut off in its free list
        { patched(15, uint32_t(image.size()) + 100), { mrYes }, false }, // the end field
        { patched(end, 0x10000), { mrYes }, false }, // a free list longer than the file
        // Declining the newer copy still offers the older one.
        { QByteArray(), { mrNo, mrYes }, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.damaged.constData());
        MessageBoxSeam::clear();
        ASSERT_TRUE(vnotest::writeFile(ToPath(f), c.damaged));
        ASSERT_TRUE(vnotest::writeFile(ToPath(tmp), image));
        ASSERT_TRUE(vnotest::writeFile(ToPath(old), image));
        for (int a : c.answers)
            MessageBoxSeam::queueAnswer(a);
        TVNDB *db = OpenDatabase(f);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(MessageBoxSeam::shown().size(), c.answers.size());
        EXPECT_TRUE(MessageBoxSeam::shown()[0].text.contains("is empty or damaged, but I found " + tmp));
        EXPECT_TRUE(MessageBoxSeam::last().text.contains(c.fromOld ? old : tmp));
        StringList l;
        ReadTemplate(db, "t", l);
        EXPECT_EQ(l.Count(), 1);
        CloseDatabase(db);
        EXPECT_EQ(QFile::exists(ToPath(tmp)), c.fromOld);
        EXPECT_EQ(QFile::exists(ToPath(old)), !c.fromOld);
        EXPECT_EQ(vnotest::readFile(ToPath(f + ".damaged")), c.damaged);
        QFile::remove(ToPath(f + ".damaged"));
        QFile::remove(ToPath(tmp));
        QFile::remove(ToPath(old));
    }

    // With no copy, or every copy declined, the damaged file is left alone and not opened.
    for (bool withCopy : { false, true }) {
        MessageBoxSeam::clear();
        ASSERT_TRUE(vnotest::writeFile(ToPath(f), QByteArray()));
        if (withCopy) {
            ASSERT_TRUE(vnotest::writeFile(ToPath(old), image));
            MessageBoxSeam::queueAnswer(mrNo);
        }
        EXPECT_EQ(OpenDatabase(f), nullptr);
        EXPECT_EQ(MessageBoxSeam::last().type, mtError);
        EXPECT_TRUE(MessageBoxSeam::last().text.contains("is empty or damaged"));
        EXPECT_TRUE(QFile::exists(ToPath(f)));
        EXPECT_EQ(QFileInfo(ToPath(f)).size(), 0);
        EXPECT_EQ(QFile::exists(ToPath(old)), withCopy);
        QFile::remove(ToPath(old));
    }
}

// The plain session is written by Commit, while the user can still be told: a failed write says
// so and offers a retry, and the old file stays as it was until a write succeeds.
TEST_F(VndbsTest, CommitWritesThePlainSessionAndOffersARetry)
{
    const AnsiString f = file("vn.db");
    TVNDB *db = OpenDatabase(f);
    ASSERT_NE(db, nullptr);
    WriteTemplate(db, "t", lines({ "first" }));
    ASSERT_TRUE(db->Commit());
    EXPECT_FALSE(db->IsModified());
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    CloseDatabase(db);
    const QByteArray before = vnotest::readFile(ToPath(f));
    ASSERT_FALSE(before.isEmpty());

    db = OpenDatabase(f);
    ASSERT_NE(db, nullptr);
    WriteTemplate(db, "t", lines({ "second" }));
    // The temporary file cannot be made: its name is taken by a directory.
    ASSERT_TRUE(QDir().mkdir(ToPath(f + ".tmp")));
    MessageBoxSeam::queueAnswer(mrYes);
    MessageBoxSeam::queueAnswer(mrNo);
    EXPECT_FALSE(db->Commit());
    ASSERT_EQ(MessageBoxSeam::shown().size(), 2);
    EXPECT_EQ(MessageBoxSeam::last().type, mtError);
    EXPECT_TRUE(MessageBoxSeam::last().text.startsWith(
        "Problem! I failed to save the database, so the changes of this session are not saved"));
    EXPECT_TRUE(MessageBoxSeam::last().text.contains("try again?"));
    EXPECT_TRUE(db->IsModified());
    EXPECT_EQ(vnotest::readFile(ToPath(f)), before);

    ASSERT_TRUE(QDir().rmdir(ToPath(f + ".tmp")));
    MessageBoxSeam::clear();
    EXPECT_TRUE(db->Commit());
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_FALSE(db->IsModified());
    {
        TVNDB check(f);
        StringList l;
        ReadTemplate(&check, "t", l);
        EXPECT_EQ(l, lines({ "second" }));
        AnsiString key;
        check.DeleteSessionKey();
        EXPECT_TRUE(check.GetSessionKey(key));
        EXPECT_TRUE(key.isEmpty());
    }
    CloseDatabase(db);
}

// The replacement of the database file: a leftover aside name that is still a second link to
// the live file is dropped without touching the live bytes, and a replacement that fails
// leaves the old file whole. Where links cannot be made, the old file moves aside and is erased.
TEST_F(VndbsTest, ReplacingTheDatabaseFileNeverLosesTheLiveOne)
{
    const AnsiString f = file("vn.db"), tmp = TempDatabaseFileName(f),
                     aside = AsideDatabaseFileName(f);
    ASSERT_TRUE(vnotest::writeFile(ToPath(f), "live image"));
    ASSERT_EQ(::link(f.constData(), aside.constData()), 0);
    AnsiString error;
    // No new file: the rename fails after the leftover was dealt with.
    EXPECT_EQ(ReplaceDatabaseFile(tmp, f, true, error), ReplaceResult::Failed);
    EXPECT_TRUE(error.startsWith(f));
    EXPECT_EQ(vnotest::readFile(ToPath(f)), "live image");
    EXPECT_FALSE(QFile::exists(ToPath(aside)));

    ASSERT_EQ(::link(f.constData(), aside.constData()), 0);
    ASSERT_TRUE(vnotest::writeFile(ToPath(tmp), "new image"));
    QList<QByteArray> erased;
    const auto erase = [&erased](const AnsiString &path) {
        erased.append(vnotest::readFile(ToPath(path)));
        return EraseFile(path, false);
    };
    EXPECT_EQ(ReplaceDatabaseFile(tmp, f, true, error, erase), ReplaceResult::Replaced);
    EXPECT_EQ(vnotest::readFile(ToPath(f)), "new image");
    EXPECT_FALSE(QFile::exists(ToPath(aside)));
    EXPECT_FALSE(QFile::exists(ToPath(tmp)));
    // The leftover (the live bytes), then the old contents through the new second name.
    EXPECT_EQ(erased, QList<QByteArray>({ "live image", "live image" }));

    // Without hard links the old file moves aside and is erased all the same.
    ASSERT_TRUE(vnotest::writeFile(ToPath(tmp), "third image"));
    erased.clear();
    vnotest::failLink = true;
    vnotest::failedLinks = 0;
    EXPECT_EQ(ReplaceDatabaseFile(tmp, f, true, error, erase), ReplaceResult::Replaced);
    // Both routes end alike: that this one was taken is seen only at the link refused.
    EXPECT_EQ(vnotest::failedLinks, 1);
    EXPECT_EQ(vnotest::readFile(ToPath(f)), "third image");
    EXPECT_EQ(erased, QList<QByteArray>({ "new image" }));
    EXPECT_FALSE(QFile::exists(ToPath(aside)));
    // A replacement that fails there puts the old file back under its name.
    EXPECT_EQ(ReplaceDatabaseFile(tmp, f, true, error, erase), ReplaceResult::Failed);
    vnotest::failLink = false;
    EXPECT_EQ(vnotest::failedLinks, 2);
    EXPECT_EQ(vnotest::readFile(ToPath(f)), "third image");
    EXPECT_FALSE(QFile::exists(ToPath(aside)));
    EXPECT_EQ(erased, QList<QByteArray>({ "new image" }));

    // A rename the disk could not make durable is no replacement: a crash may bring the old
    // file back, so its contents stay under the aside name, unerased.
    ASSERT_TRUE(vnotest::writeFile(ToPath(tmp), "fourth image"));
    erased.clear();
    error.clear();
    vnotest::failDirectorySync = true;
    EXPECT_EQ(ReplaceDatabaseFile(tmp, f, true, error, erase), ReplaceResult::Failed);
    vnotest::failDirectorySync = false;
    EXPECT_TRUE(error.contains(AnsiString(std::strerror(EIO)))) << error.constData();
    EXPECT_TRUE(erased.isEmpty());
    EXPECT_EQ(vnotest::readFile(ToPath(aside)), "third image");
}

TEST_F(VndbsTest, SettingGroups)
{
    TVNDB db("");
    StringList items { "timeout=45", "name=two words", "flag=1" };
    ASSERT_TRUE(SetSettingGroup(&db, "http", items));
    ASSERT_TRUE(SetSettingGroup(&db, "pgp", StringList { "defkey=ABC" }));
    StringList raw;
    db.ReadStrings("settings", raw);
    EXPECT_EQ(raw, lines({ "http=timeout=45,\"name=two words\",flag=1", "pgp=defkey=ABC" }));
    StringList got;
    ASSERT_TRUE(GetSettingGroup(&db, "HTTP", got));
    EXPECT_EQ(got, items);
    EXPECT_EQ(GetSettingInt(&db, "http", "timeout", 30), 45);
    EXPECT_EQ(GetSettingInt(&db, "http", "missing", 30), 30);
    EXPECT_EQ(GetSettingInt(&db, "http", "name", 30), 30);
    EXPECT_TRUE(GetSettingBool(&db, "http", "flag", false));
    EXPECT_TRUE(GetSettingBool(&db, "http", "missing", true));
    EXPECT_FALSE(GetSettingBool(&db, "http", "name", true));
    ASSERT_TRUE(SetSettingGroup(&db, "http", StringList()));
    ASSERT_TRUE(GetSettingGroup(&db, "http", got));
    EXPECT_TRUE(got.IsEmpty());
    db.ReadStrings("settings", raw);
    EXPECT_EQ(raw, lines({ "pgp=defkey=ABC" }));
}

TEST_F(VndbsTest, QueuesWriteBeforeTheyDelete)
{
    TVNDB db("");
    const AnsiString key = "20261214120000\x80\x80to\x87subj\x87"
                           "42";
    ASSERT_TRUE(QueueMessageWithOriginal(&db, key, lines({ "formatted" }), lines({ "original" })));
    EXPECT_EQ(CountQueue(&db, "messages"), 1);
    EXPECT_EQ(CountQueue(&db, "original"), 1);
    EXPECT_EQ(CountQueue(&db, "problems"), 0);
    StringList names;
    ASSERT_TRUE(ListQueue(&db, "messages", names));
    EXPECT_EQ(names, lines({ key }));

    // Filing into a mailbox that cannot be written loses nothing.
    EXPECT_FALSE(FileOriginalMessage(&db, "messages", key, "bad=name"));
    EXPECT_EQ(CountQueue(&db, "messages"), 1);
    EXPECT_EQ(CountQueue(&db, "original"), 1);

    ASSERT_TRUE(FileOriginalMessage(&db, "messages", key, "outbox"));
    EXPECT_EQ(CountQueue(&db, "messages"), 0);
    EXPECT_EQ(CountQueue(&db, "original"), 0);
    StringList l;
    ASSERT_TRUE(ReadMailboxMessage(&db, "outbox", key, l));
    EXPECT_EQ(l, lines({ "original" }));

    // Taking a message that is not there gives an empty list.
    l = lines({ "stale" });
    EXPECT_TRUE(TakeQueuedMessage(&db, "problems", "nothing", l));
    EXPECT_TRUE(l.IsEmpty());
    ASSERT_TRUE(WriteQueuedMessage(&db, "problems", "p", lines({ "failed" })));
    ASSERT_TRUE(TakeQueuedMessage(&db, "problems", "p", l));
    EXPECT_EQ(l, lines({ "failed" }));
    EXPECT_EQ(CountQueue(&db, "problems"), 0);
    EXPECT_EQ(imagecheck::check(imageOf(db)), QString());
}

TEST_F(VndbsTest, Mailboxes)
{
    TVNDB db("");
    ASSERT_TRUE(WriteMailboxMessage(&db, "Outbox", "k1", lines({ "one" })));
    ASSERT_TRUE(WriteMailboxMessage(&db, "Outbox", "k2", lines({ "two" })));
    quint32 before = 0, after = 0;
    db.GetPosition(P({ "mailboxes", "Outbox", "k1" }), before);
    ASSERT_TRUE(MoveMailboxMessage(&db, "Outbox", "k1", "Saved"));
    db.GetPosition(P({ "mailboxes", "Saved", "k1" }), after);
    EXPECT_EQ(before, after); // only the directory entries change
    StringList l;
    ListMailbox(&db, "Outbox", l);
    EXPECT_EQ(l, lines({ "k2" }));
    // Moving within one mailbox (any case) keeps the message.
    ASSERT_TRUE(MoveMailboxMessage(&db, "Saved", "k1", "SAVED"));
    ASSERT_TRUE(ReadMailboxMessage(&db, "Saved", "k1", l));
    EXPECT_EQ(l, lines({ "one" }));
    // Moving a message that is not there changes nothing.
    EXPECT_FALSE(MoveMailboxMessage(&db, "Saved", "k9", "Outbox"));

    ListMailboxes(&db, l);
    EXPECT_EQ(l, lines({ "Outbox", "Saved" }));
    EXPECT_FALSE(RenameMailbox(&db, "Nope", "Other"));
    EXPECT_FALSE(RenameMailbox(&db, "Outbox", "saved"));
    EXPECT_FALSE(RenameMailbox(&db, "Outbox", ""));
    ASSERT_TRUE(RenameMailbox(&db, "Outbox", "Sent"));
    ListMailboxes(&db, l);
    EXPECT_EQ(l, lines({ "Sent", "Saved" }));
    ASSERT_TRUE(DeleteMailbox(&db, "Sent"));
    ListMailboxes(&db, l);
    EXPECT_EQ(l, lines({ "Saved" }));
    EXPECT_EQ(imagecheck::check(imageOf(db)), QString());

    // A stored message is filed under the message model's index key.
    MsgClock::SetNow([] { return QDateTime(QDate(2026, 12, 14), QTime(12, 0, 0, 123)); });
    ASSERT_TRUE(
        StoreMailboxMessage(&db, "Filed", lines({ "To: a@b.example", "Subject: s", "", "abc" })));
    MsgClock::SetNow(nullptr);
    StringList keys;
    ListMailbox(&db, "Filed", keys);
    ASSERT_EQ(keys.Count(), 1);
    EXPECT_TRUE(keys[0].startsWith("261214120000123")) << keys[0].constData();
    EXPECT_TRUE(ReadMailboxMessage(&db, "Filed", keys[0], l));
    EXPECT_EQ(l.Count(), 4);

    AnsiString key = "261214120000123\x80\x80to\x87s\x87"
                     "1";
    SetMessageFlag(key, 0x10);
    EXPECT_EQ(key.mid(15, 2), AnsiString("\x90\x80"));
    SetMessageFlag(key, 0x0100);
    EXPECT_EQ(key.mid(15, 2), AnsiString("\x90\x81"));
}

TEST_F(VndbsTest, TypedNamesAreChecked)
{
    struct Case {
        AnsiString name;
        bool record, key;
    };
    const Case cases[] = {
        { "Friends", true, true },
        { "a b", true, true },
        { "bob@example.com", true, true },
        { "x=y", true, false },
        { "[x]", true, false },
        { "a:b", true, false },
        { " lead", true, false },
        { "trail ", true, false },
        { "", false, false },
        { "tab\there", false, false },
        { AnsiString("ff\xFF"), false, false },
        { AnsiString("x\x87y"), false, false },
        { AnsiString("x\xADy"), false, false },
        { AnsiString("\xE9t\xE9"), true, true },
    };
    for (const Case &c : cases) {
        EXPECT_EQ(IsValidRecordName(c.name, false), c.record) << c.name.toHex().constData();
        EXPECT_EQ(IsValidRecordName(c.name, true), c.key) << c.name.toHex().constData();
    }
    TVNDB db("");
    MessageBoxSeam::clear();
    EXPECT_FALSE(WriteTemplate(&db, "bad\x87", lines({ "x" })));
    EXPECT_FALSE(WriteDraft(&db, "line\nbreak", lines({ "x" })));
    EXPECT_FALSE(SetProxyConfig(&db, "tor:9050", StringList { "httpproxy=1" }));
    EXPECT_EQ(MessageBoxSeam::shown().size(), 3);
    ASSERT_TRUE(WriteTemplate(&db, "ok", lines({ "x" })));
    EXPECT_FALSE(RenameTemplate(&db, "ok", "a\x01"));
    EXPECT_TRUE(TemplateExists(&db, "ok"));
    StringList l;
    ListTemplates(&db, l);
    EXPECT_EQ(l, lines({ "ok" }));
}

TEST_F(VndbsTest, TemplatesDraftsContactsNymsLogs)
{
    TVNDB db("");
    ASSERT_TRUE(WriteTemplate(&db, "bug report", lines({ "To: x", "", "body" })));
    ASSERT_TRUE(RenameTemplate(&db, "bug report", "Bug Report 2"));
    EXPECT_FALSE(TemplateExists(&db, "bug report"));
    EXPECT_TRUE(TemplateExists(&db, "bug report 2"));
    ASSERT_TRUE(DeleteTemplate(&db, "BUG REPORT 2"));
    StringList l;
    ListTemplates(&db, l);
    EXPECT_TRUE(l.IsEmpty());

    ASSERT_TRUE(WriteDraft(&db, "d1", lines({ "x" })));
    EXPECT_TRUE(DraftExists(&db, "d1"));
    ASSERT_TRUE(RenameDraft(&db, "d1", "d2"));
    ListDrafts(&db, l);
    EXPECT_EQ(l, lines({ "d2" }));
    ASSERT_TRUE(DeleteDraft(&db, "d2"));

    ASSERT_TRUE(WriteContact(&db, "bob@example.com", lines({ "note" })));
    ListContacts(&db, l);
    EXPECT_EQ(l, lines({ "bob@example.com" }));
    ASSERT_TRUE(ReadContact(&db, "BOB@example.com", l));
    EXPECT_EQ(l, lines({ "note" }));
    ASSERT_TRUE(DeleteContact(&db, "bob@example.com"));

    ASSERT_TRUE(SetNymServer(&db, "nym.example", "2"));
    EXPECT_EQ(GetNymServer(&db, "NYM.example"), AnsiString("2"));
    EXPECT_EQ(GetNymServer(&db, "other"), AnsiString());
    ASSERT_TRUE(SetNymAccount(&db, "Me <me@nym.example>;x=1"));
    db.ReadStrings(P({ "nyms", "accounts" }), l);
    EXPECT_EQ(l, lines({ "me@nym.example=Me <me@nym.example>;x=1" }));

    ASSERT_TRUE(WriteDefaultMessage(&db, lines({ "To: " })));
    ASSERT_TRUE(ReadDefaultMessage(&db, l));
    EXPECT_EQ(l, lines({ "To: " }));
    ASSERT_TRUE(WriteDefaultArticle(&db, lines({ "Newsgroups: " })));

    ASSERT_TRUE(WriteLog(&db, "smtp", lines({})));
    ASSERT_TRUE(ReadLog(&db, "smtp", l));
    EXPECT_TRUE(l.IsEmpty());
    EXPECT_TRUE(db.Exists(P({ "logs", "smtp" })));
    EXPECT_FALSE(ReadLog(&db, "", l));

    ASSERT_TRUE(WriteBarred(&db, "last", lines({ "remailer1", "remailer2" })));
    ASSERT_TRUE(ReadBarred(&db, "last", l));
    EXPECT_EQ(l.Count(), 2);
}

TEST_F(VndbsTest, SmtpHostsAndProxies)
{
    TVNDB db("");
    StringList items;
    EXPECT_FALSE(SmtpHostExists(&db, "main"));
    ASSERT_TRUE(SetSmtpHostConfig(&db, "main", StringList { "host=smtp.example", "port=465" }));
    EXPECT_TRUE(SmtpHostExists(&db, "MAIN"));
    ASSERT_TRUE(GetSmtpHostConfig(&db, "main", items));
    EXPECT_EQ(items, (StringList { "host=smtp.example", "port=465" }));
    EXPECT_FALSE(GetSmtpHostConfig(&db, "", items));

    ASSERT_TRUE(SetProxyConfig(&db, "tor", StringList { "httpproxy=1", "smtpproxy=1" }));
    ASSERT_TRUE(SetProxyConfig(&db, "web", StringList { "httpproxy=1", "smtpproxy=0" }));
    ASSERT_TRUE(SetProxyConfig(&db, "news", StringList { "nntpproxy=1", "pop3proxy=1" }));
    EXPECT_TRUE(ProxyExists(&db, "Tor"));
    StringList http, smtp, nntp, pop3 { "stale" };
    ASSERT_TRUE(ListProxiesByProtocol(&db, &http, &smtp, &nntp, &pop3));
    EXPECT_EQ(http, lines({ "tor", "web" }));
    EXPECT_EQ(smtp, lines({ "tor" }));
    EXPECT_EQ(nntp, lines({ "news" }));
    EXPECT_EQ(pop3, lines({ "news" }));
    ASSERT_TRUE(ListProxiesByProtocol(&db, nullptr, &smtp, nullptr, nullptr));
    EXPECT_FALSE(ListProxiesByProtocol(&db, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(GetProxyConfig(&db, "missing", items));
    EXPECT_TRUE(items.IsEmpty());
    ASSERT_TRUE(SetProxyConfig(&db, "web", StringList()));
    EXPECT_FALSE(ProxyExists(&db, "web"));
}

// ---- durable writes -------------------------------------------------------------------------

namespace {

const AnsiString kSessionKey = AnsiString("session") + DB_SEPARATOR + "key";

// What a file holds, read by the independent checker: the tree, or a failure.
imagecheck::Tree treeOnDisk(const AnsiString &f)
{
    imagecheck::Tree tree;
    const QString problem = imagecheck::check(vnotest::readFile(ToPath(f)), &tree);
    EXPECT_EQ(problem, QString());
    return tree;
}

} // namespace

// Every write (the durable one, Save, the write-behind) leaves the session key out of the file
// and leaves the running session's key as it was; the file passes the checker.
TEST_F(VndbsTest, NoWrittenImageHoldsTheSessionKey)
{
    const AnsiString f = file("vn.db");
    TVNDB db(f);
    AnsiString key;
    ASSERT_TRUE(db.GetSessionKey(key));
    ASSERT_EQ(key.size(), 44);
    const auto check = [&](const char *what) {
        SCOPED_TRACE(what);
        const imagecheck::Tree tree = treeOnDisk(f);
        EXPECT_EQ(tree.records.count("session/key"), 0u);
        EXPECT_FALSE(vnotest::readFile(ToPath(f)).contains(key));
        AnsiString now;
        EXPECT_TRUE(db.GetSessionKey(now));
        EXPECT_EQ(now, key);
        EXPECT_FALSE(db.IsModified());
    };
    ASSERT_TRUE(WriteDraft(&db, "d1", lines({ "To: a@example.org", "", "one" })));
    ASSERT_TRUE(db.WriteNow());
    check("WriteNow");
    EXPECT_EQ(treeOnDisk(f).records["drafts/d1"], "To: a@example.org\r\n\r\none\r\n");

    ASSERT_TRUE(WriteDraft(&db, "d2", lines({ "two" })));
    ASSERT_TRUE(db.Save(AnsiString()));
    check("Save");

    db.SetWriteBehind(true);
    ASSERT_TRUE(WriteDraft(&db, "d3", lines({ "three" })));
    ASSERT_TRUE(WriteContact(&db, "c@example.org", lines({ "name=C" })));
    EXPECT_TRUE(db.WritePending());
    EXPECT_EQ(treeOnDisk(f).records.count("drafts/d3"), 0u); // gathered, not written yet
    QElapsedTimer t;
    t.start();
    while (db.IsModified() && t.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    check("write-behind");
    EXPECT_EQ(treeOnDisk(f).records.count("drafts/d3"), 1u);
    EXPECT_EQ(treeOnDisk(f).records.count("contacts/c@example.org"), 1u);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

// A session key an older session left in the file goes at the next open, and the image counts
// as changed until a write has taken it out of the file as well.
TEST_F(VndbsTest, AnOldSessionKeyLeavesTheFileWithTheNextWrite)
{
    const AnsiString f = file("vn.db");
    const AnsiString oldKey = "an older session's key, left in its file";
    {
        TDB raw(f, true);
        ASSERT_TRUE(raw.WriteData(kSessionKey, oldKey.constData(), quint32(oldKey.size())));
        ASSERT_TRUE(raw.WriteData(AnsiString("drafts") + DB_SEPARATOR + "d", "kept", 4));
    }
    ASSERT_EQ(treeOnDisk(f).records.count("session/key"), 1u);
    TVNDB db(f);
    ASSERT_EQ(db.ErrorCode(), 0);
    EXPECT_FALSE(db.Exists(kSessionKey));
    EXPECT_TRUE(db.IsModified());
    ASSERT_TRUE(db.WriteNow());
    EXPECT_EQ(treeOnDisk(f).records.count("session/key"), 0u);
    EXPECT_EQ(treeOnDisk(f).records["drafts/d"], "kept");
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

// A write reads the image as it stood when the write began, whatever changes come meanwhile
// (the image grows past its pages, shrinks, changes in place), and each file is the image as it
// stood: the reading is taken, the next change made, and only then is the reading read.
TEST_F(VndbsTest, EachWriteIsTheImageAsItStoodWhileItGrowsAndShrinks)
{
    const AnsiString f = file("vn.db");
    TVNDB db(f);
    std::mt19937 rng(3);
    const auto noise = [&rng](int lines) {
        StringList l;
        for (int i = 0; i < lines; ++i) {
            AnsiString line(70, ' ');
            for (char &c : line)
                c = char('!' + rng() % 90);
            l.Add(line);
        }
        return l;
    };
    std::map<std::string, std::string> drafts;
    const auto put = [&](const AnsiString &name, int lines) {
        const StringList l = noise(lines);
        ASSERT_TRUE(WriteDraft(&db, name, l));
        drafts["drafts/" + name.toStdString()] = l.Text().toStdString();
    };
    const auto drop = [&](const AnsiString &name) {
        ASSERT_TRUE(DeleteDraft(&db, name));
        drafts.erase("drafts/" + name.toStdString());
    };
    const struct {
        const char *step;
        std::function<void()> change;
    } steps[] = {
        { "small", [&] { put("a", 10); } },
        { "grown", [&] { for (int i = 0; i < 8; ++i) put("big" + IntToStr(i), 4000); } },
        { "shrunk", [&] { for (int i = 0; i < 8; ++i) drop("big" + IntToStr(i)); } },
        { "grown further", [&] { for (int i = 0; i < 12; ++i) put("big" + IntToStr(i), 4000); } },
        { "changed in place", [&] { put("a", 12); drop("big3"); } },
    };
    std::unique_ptr<TMemoryStream::Reading> reading;
    QByteArray stood;
    std::map<std::string, std::string> draftsThen;
    const auto readingHolds = [&] {
        QByteArray got(qsizetype(reading->Size()), '\0');
        for (qint64 at = 0, k; (k = reading->Read(got.data() + at, got.size() - at)) > 0;)
            at += k;
        EXPECT_TRUE(got == stood);
        imagecheck::Tree tree;
        EXPECT_EQ(imagecheck::check(got, &tree), QString());
        std::map<std::string, std::string> read;
        for (const auto &[path, text] : tree.records)
            if (path.rfind("drafts/", 0) == 0)
                read[path] = text;
        EXPECT_EQ(read, draftsThen);
        reading.reset();
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.step);
        s.change();
        if (reading)
            readingHolds();
        ASSERT_TRUE(db.WriteNow());
        std::map<std::string, std::string> onDisk;
        for (const auto &[path, text] : treeOnDisk(f).records)
            if (path.rfind("drafts/", 0) == 0)
                onDisk[path] = text;
        EXPECT_EQ(onDisk, drafts);
        // The reading the next step's change runs into.
        reading = db.ReadImage();
        ASSERT_NE(reading, nullptr);
        EXPECT_EQ(db.ReadImage(), nullptr); // one at a time
        stood = db.GetMemoryStream()->RawView();
        stood.detach();
        draftsThen = drafts;
    }
    readingHolds();
}

// In Secure Mode the durable write is the encrypted file, made from a copy without the key; a
// failed encryption keeps the mark, offers another try and leaves the old file.
TEST_F(VndbsTest, SecureModeWritesEncryptedWithoutTheKey)
{
    FakeCrypto crypto;
    SetSecureModeCrypto(&crypto);
    const AnsiString f = file("vn.db");
    TVNDB db(f);
    ASSERT_TRUE(WriteDraft(&db, "d", lines({ "secret text" })));
    AnsiString pass = "secret";
    ASSERT_TRUE(db.SetSecureModePassphrase(pass));
    ASSERT_TRUE(db.WriteNow());
    EXPECT_EQ(crypto.encrypts, 1);
    QByteArray sealed = vnotest::readFile(ToPath(f));
    ASSERT_TRUE(sealed.startsWith("FAKEPGP"));
    imagecheck::Tree tree;
    ASSERT_EQ(imagecheck::check(FakeCrypto::unseal(sealed, "s"), &tree), QString());
    EXPECT_EQ(tree.records.count("session/key"), 0u);
    EXPECT_EQ(tree.records["drafts/d"], "secret text\r\n");
    AnsiString key;
    EXPECT_TRUE(db.GetSessionKey(key));
    EXPECT_FALSE(db.Exists(kSessionKey)); // beside the image, never in it

    crypto.failEncrypt = true;
    ASSERT_TRUE(WriteDraft(&db, "d", lines({ "changed" })));
    MessageBoxSeam::queueAnswer(mrNo);
    EXPECT_FALSE(db.WriteNow());
    EXPECT_TRUE(db.IsModified());
    EXPECT_TRUE(MessageBoxSeam::last().text.startsWith("Problem! I failed to encrypt the database"));
    EXPECT_EQ(vnotest::readFile(ToPath(f)), sealed);
    db.DeletePassphraseHolder();
    db.SetModified(false);
    SetSecureModeCrypto(&plain);
}

// A record that fails its checksum: the read fails, the database is
// marked damaged and the user is told once, in one box naming the file and the record; the file
// is kept as it was under its own name and nothing (write, save, commit, destruction) writes a
// database file again.
namespace {

// A database file at f with a draft "d" and proxies, whose record "proxies" fails its
// checksum (the open finds nothing wrong with the blocks; only a read of the record does); the
// file's bytes, empty when it could not be made.
QByteArray writeDamagedDatabase(const AnsiString &f)
{
    {
        TVNDB db(f);
        if (!WriteProxies(&db, lines({ "tor=127.0.0.1,9050" }))
            || !WriteDraft(&db, "d", lines({ "kept" })) || !db.WriteNow())
            return {};
    }
    QByteArray img = vnotest::readFile(ToPath(f));
    quint32 proxies = 0;
    {
        TDB raw(f, true);
        if (!raw.GetPosition("proxies", proxies))
            return {};
    }
    // The last byte of the zlib stream belongs to its checksum.
    const quint32 length = imagecheck::u32(img, proxies + 4);
    img[proxies + 8 + length - 1] = char(img[proxies + 8 + length - 1] ^ 0x5A);
    return vnotest::writeFile(ToPath(f), img) ? img : QByteArray();
}

} // namespace

TEST_F(VndbsTest, ADamagedDatabaseIsNeverWrittenOver)
{
    const AnsiString f = file("vn.db");
    const QByteArray img = writeDamagedDatabase(f);
    ASSERT_FALSE(img.isEmpty());

    MessageBoxSeam::clear();
    {
        TVNDB db(f);
        ASSERT_EQ(db.ErrorCode(), 0);
        db.SetWriteBehind(true);
        StringList l;
        EXPECT_FALSE(ReadProxies(&db, l));
        EXPECT_FALSE(ReadProxies(&db, l));
        EXPECT_TRUE(db.IsDamaged());
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        const AnsiString text = MessageBoxSeam::last().text;
        EXPECT_TRUE(text.contains(f)) << text.constData();
        EXPECT_TRUE(text.contains("'proxies'")) << text.constData();
        EXPECT_TRUE(text.contains(f + ".damaged")) << text.constData();
        // What was readable still is; changes stay in memory.
        ASSERT_TRUE(ReadDraft(&db, "d", l));
        EXPECT_EQ(l, lines({ "kept" }));
        ASSERT_TRUE(WriteQueuedMessage(&db, "messages", "k", lines({ "queued" })));
        EXPECT_FALSE(db.WriteNow());
        EXPECT_FALSE(db.Save(AnsiString()));
        db.Commit();
        EXPECT_EQ(MessageBoxSeam::shown().size(), 1);
    }
    EXPECT_FALSE(QFile::exists(ToPath(f)));
    EXPECT_EQ(vnotest::readFile(ToPath(f + ".damaged")), img);
}

// The next start after damage: the kept file is named, and every record that still reads in it is
// offered for the new database; the one that does not read is named, and the kept file stays
// byte for byte. Declined, the new database starts empty; once a database file exists again,
// nothing more is said.
TEST_F(VndbsTest, TheNextStartOffersWhatStillReadsInTheDamagedFile)
{
    const AnsiString f = file("vn.db");
    const AnsiString kept = f + ".damaged";
    const QByteArray img = writeDamagedDatabase(f);
    ASSERT_FALSE(img.isEmpty());
    {
        TVNDB db(f);
        StringList l;
        EXPECT_FALSE(ReadProxies(&db, l));
    }
    ASSERT_EQ(vnotest::readFile(ToPath(kept)), img);
    ASSERT_FALSE(QFile::exists(ToPath(f)));
    const AnsiString found = "I found no database file " + f + ", but the damaged database " + kept
        + " is kept beside it, as it was.  \n";
    const AnsiString question = found
        + "Do you want me to bring every record I can still read from it into a new database?  \n"
          "The damaged file stays as it is either way.     ";

    for (const int answer : { mrNo, mrYes }) {
        SCOPED_TRACE(answer);
        MessageBoxSeam::clear();
        MessageBoxSeam::queueAnswer(answer);
        TVNDB *db = OpenDatabase(f);
        ASSERT_NE(db, nullptr);
        const QList<MessageBoxRecord> boxes = MessageBoxSeam::shown();
        ASSERT_EQ(boxes.size(), answer == mrYes ? 2 : 1);
        EXPECT_EQ(boxes[0].text, question);
        EXPECT_EQ(boxes[0].type, mtConfirmation);
        EXPECT_EQ(boxes[0].defaultResult, mrYes);
        StringList l;
        if (answer == mrYes) {
            EXPECT_EQ(boxes[1].type, mtWarning);
            EXPECT_EQ(boxes[1].text,
                "I've brought 1 record from " + kept
                    + " into the new database.  \nI couldn't read these, and they are not in "
                      "it:  \n   proxies\nThe damaged file stays as it is; delete it when you no "
                      "longer need it.     ");
            ASSERT_TRUE(ReadDraft(db, "d", l));
            EXPECT_EQ(l, lines({ "kept" }));
            // Written at once, as a sound database.
            EXPECT_FALSE(db->IsModified());
            EXPECT_EQ(treeOnDisk(f).records["drafts/d"], "kept\r\n");
        } else {
            EXPECT_FALSE(ReadDraft(db, "d", l) && l.Count() > 0);
            EXPECT_FALSE(QFile::exists(ToPath(f)));
        }
        CloseDatabase(db);
        EXPECT_EQ(vnotest::readFile(ToPath(kept)), img);
    }
    MessageBoxSeam::clear();
    TVNDB *db = OpenDatabase(f);
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    CloseDatabase(db);

    // A kept file whose root is damaged too is named, and nothing is offered from it.
    QFile::remove(ToPath(f));
    QByteArray cut = img, root;
    imagecheck::put32(root, uint32_t(img.size()) + 100); // a root cell past the file's end
    cut.replace(11, 4, root);
    ASSERT_TRUE(vnotest::writeFile(ToPath(kept), cut));
    MessageBoxSeam::clear();
    db = OpenDatabase(f);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().type, mtWarning);
    EXPECT_EQ(MessageBoxSeam::last().text,
        found
            + "Its header or its directories are damaged, so I can't read anything from it.  \n"
              "I've started a new, empty database; the damaged file stays as it is.     ");
    CloseDatabase(db);
    EXPECT_EQ(vnotest::readFile(ToPath(kept)), cut);
}

namespace {

AnsiString draftPath(int i)
{
    return "drafts" + AnsiString(1, char(0xFF)) + "d" + AnsiString::number(i);
}

// A database at f with the drafts d0 .. d(n-1) and proxies; its bytes (empty if it failed).
QByteArray writeDraftsDatabase(const AnsiString &f, int n)
{
    {
        TVNDB db(f);
        if (!WriteProxies(&db, lines({ "tor=127.0.0.1,9050" })))
            return {};
        for (int i = 0; i < n; ++i)
            if (!WriteDraft(&db, "d" + AnsiString::number(i),
                    lines({ "draft " + AnsiString::number(i) + " " + AnsiString(i * 7, 'x') })))
                return {};
        if (!db.WriteNow())
            return {};
    }
    return vnotest::readFile(ToPath(f));
}

} // namespace

// Damage the open refuses a file for (a block's size, a record's length, the header's end, a
// position no block starts at) leaves the other records readable: the salvage reads the kept
// file from its root down without the open's check of the blocks, and brings every record that
// reads; a key that leads back to the root is a loop like any other. In Secure Mode too.
TEST_F(VndbsTest, TheSalvageBringsWhatReadsPastTheDamageThatGotTheFileKeptAside)
{
    const AnsiString f = file("vn.db");
    const AnsiString kept = f + ".damaged";
    const QByteArray img = writeDraftsDatabase(f, 10);
    ASSERT_FALSE(img.isEmpty());
    QFile::remove(ToPath(f));
    const imagecheck::Header h = imagecheck::header(img);
    quint32 d3 = 0, d4 = 0, d5 = 0, d6 = 0, rootDir = imagecheck::u32(img, h.root), draftsDir = 0;
    {
        ASSERT_TRUE(vnotest::writeFile(ToPath(f + ".probe"), img));
        TDB raw(f + ".probe", true);
        ASSERT_TRUE(raw.GetPosition(draftPath(3), d3));
        ASSERT_TRUE(raw.GetPosition(draftPath(4), d4));
        ASSERT_TRUE(raw.GetPosition(draftPath(5), d5));
        ASSERT_TRUE(raw.GetPosition(draftPath(6), d6));
        ASSERT_TRUE(raw.GetPosition("drafts", draftsDir));
    }
    QFile::remove(ToPath(f + ".probe"));
    const auto set32 = [](QByteArray &b, quint32 at, quint32 v) {
        QByteArray w;
        imagecheck::put32(w, v);
        b.replace(at, 4, w);
    };
    // Where the drafts directory names d3.
    const auto nameOf = [&](const QByteArray &b, quint32 record) {
        const quint32 names = draftsDir + 8 + imagecheck::u32(b, draftsDir + 4);
        quint32 at = names;
        while (imagecheck::u32(b, at) != record)
            at += 4;
        return at;
    };
    struct Case {
        const char *name;
        std::function<void(QByteArray &)> damage;
        int brought; // of the 11 records
        QList<AnsiString> lost;
        bool refusedAtOpen = true;
    };
    const Case cases[] = {
        { "a record's size field 4 more", [&](QByteArray &b) { set32(b, d3 - 4, imagecheck::u32(b, d3 - 4) + 4); },
            11, {} },
        { "a record's length of 1 GB", [&](QByteArray &b) { set32(b, d3 + 4, 1u << 30); }, 10,
            { "drafts/d3" } },
        { "the header's end past the file",
            [&](QByteArray &b) { set32(b, 15, quint32(b.size()) + 100); }, 11, {} },
        { "a free entry over the drafts directory",
            [&](QByteArray &b) {
                const quint32 n = imagecheck::u32(b, h.end);
                b.resize(h.end + 4 + 8 * (n + 1));
                QList<imagecheck::FreeEntry> list = h.freeList;
                list.append({ draftsDir - 4, imagecheck::u32(b, draftsDir - 4) });
                std::sort(list.begin(), list.end(),
                    [](const auto &x, const auto &y) { return x.pos < y.pos; });
                set32(b, h.end, n + 1);
                for (quint32 i = 0; i <= n; ++i) {
                    set32(b, h.end + 4 + 4 * i, list[int(i)].pos);
                    set32(b, h.end + 4 + 4 * (n + 1 + i), list[int(i)].size);
                }
            },
            11, {} },
        { "d3 named in the middle of d4", [&](QByteArray &b) { set32(b, nameOf(b, d3), d4 + 2); },
            10, { "drafts/d3" } },
        { "d3 named as the root directory",
            [&](QByteArray &b) { set32(b, nameOf(b, d3), rootDir); }, 10, { "drafts/d3" } },
        // Nothing tells whose the block is: neither name has it, and neither holds the other's
        // text.
        { "d5 named at d6's block", [&](QByteArray &b) { set32(b, nameOf(b, d5), d6); }, 9,
            { "drafts/d5", "drafts/d6" }, false },
        { "the free list's count 0x7fffffff",
            [&](QByteArray &b) { set32(b, h.end, 0x7fffffffu); }, 11, {} },
    };
    const auto brought = [&](TVNDB *db, const Case &c, const imagecheck::Tree &tree) {
        StringList l;
        for (int i = 0; i < 10; ++i) {
            const bool lost = c.lost.contains("drafts/d" + AnsiString::number(i));
            EXPECT_EQ(ReadDraft(db, "d" + AnsiString::number(i), l) && l.Count() == 1, !lost) << i;
            if (!lost) {
                EXPECT_EQ(l, lines({ "draft " + AnsiString::number(i) + " " + AnsiString(i * 7, 'x') }));
            }
        }
        ASSERT_TRUE(ReadProxies(db, l));
        EXPECT_EQ(l, lines({ "tor=127.0.0.1,9050" }));
        // Nothing more than the file held: no key brought twice through a loop.
        int records = 0;
        for (const auto &[path, content] : tree.records)
            if (content != "<dir>" && path != "session/key")
                ++records;
        EXPECT_EQ(records, c.brought);
        const AnsiString text = MessageBoxSeam::last().text;
        EXPECT_TRUE(text.startsWith("I've brought " + AnsiString::number(c.brought) + " records from "
                        + kept + " into the new database."))
            << text.constData();
        for (const AnsiString &lost : c.lost)
            EXPECT_TRUE(text.contains("   " + lost + "\n")) << text.constData();
        if (c.lost.isEmpty()) {
            EXPECT_FALSE(text.contains("I couldn't read these")) << text.constData();
        }
    };
    FakeCrypto crypto;
    for (const Case &c : cases) {
        for (const bool secure : { false, true }) {
            SCOPED_TRACE(std::string(c.name) + (secure ? ", encrypted" : ""));
            QByteArray b = img;
            c.damage(b);
            // The open keeps such a file aside.
            ASSERT_TRUE(vnotest::writeFile(ToPath(f), b));
            MessageBoxSeam::clear();
            {
                TDB probe(f, true);
                EXPECT_EQ(TDB::IsDamageCode(probe.ErrorCode()), c.refusedAtOpen)
                    << probe.ErrorCode();
            }
            QFile::remove(ToPath(f));
            ASSERT_TRUE(vnotest::writeFile(
                ToPath(kept), secure ? FakeCrypto::seal(b, "secret") : b));
            if (secure) {
                crypto.answers = { "secret" };
                SetSecureModeCrypto(&crypto);
            }
            MessageBoxSeam::clear();
            MessageBoxSeam::queueAnswer(mrYes);
            TVNDB *db = OpenDatabase(f);
            ASSERT_NE(db, nullptr);
            ASSERT_EQ(MessageBoxSeam::shown().size(), 2);
            imagecheck::Tree tree;
            const QByteArray written = vnotest::readFile(ToPath(f));
            ASSERT_EQ(imagecheck::check(secure ? FakeCrypto::unseal(written, "secret") : written,
                          &tree),
                QString());
            brought(db, c, tree);
            EXPECT_EQ(db->IsSecureMode(), secure);
            if (secure) {
                db->DeletePassphraseHolder();
                db->SetModified(false);
            }
            CloseDatabase(db);
            SetSecureModeCrypto(&plain);
            QFile::remove(ToPath(f));
            QFile::remove(ToPath(kept));
        }
    }
}

namespace {

// Sets the key at index i of the directory record at dir (payload position) to name position.
void repoint(QByteArray &img, quint32 dir, int i, quint32 position)
{
    QByteArray w;
    imagecheck::put32(w, position);
    img.replace(dir + 8 + imagecheck::u32(img, dir + 4) + 4 * quint32(i), 4, w);
}

// The number of names a salvage's report lists as not brought.
int lostNamed(const AnsiString &text)
{
    const qsizetype at = text.indexOf("I couldn't read these");
    return at < 0 ? 0 : int(text.mid(at).count("\n   "));
}

} // namespace

// Directories shared between keys, fanning out level under level, and a key that leads back to
// the root: each directory block is walked once and each record brought once, every other path
// to them named as lost, however many paths the file holds. In Secure Mode too.
TEST_F(VndbsTest, TheSalvageWalksEachSharedDirectoryOnce)
{
    const AnsiString f = file("vn.db");
    const AnsiString kept = f + ".damaged";
    // x0..x9 in the root, y0..y9 in x0, z0..z9 in x0/y0, the records r0..r4 and "up" in
    // x0/y0/z0; every other directory holds one record.
    {
        TVNDB db(f);
        for (int r = 0; r < 5; ++r)
            ASSERT_TRUE(db.WriteData(P({ "x0", "y0", "z0", ("r" + std::to_string(r)).c_str() }),
                ("record " + std::to_string(r)).c_str(), 8));
        ASSERT_TRUE(db.WriteData(P({ "x0", "y0", "z0", "up", "q" }), "q", 1));
        for (int i = 1; i < 10; ++i) {
            const std::string n = std::to_string(i);
            ASSERT_TRUE(db.WriteData(P({ ("x" + n).c_str(), "q" }), "q", 1));
            ASSERT_TRUE(db.WriteData(P({ "x0", ("y" + n).c_str(), "q" }), "q", 1));
            ASSERT_TRUE(db.WriteData(P({ "x0", "y0", ("z" + n).c_str(), "q" }), "q", 1));
        }
        ASSERT_TRUE(db.WriteNow());
    }
    QByteArray img = vnotest::readFile(ToPath(f));
    quint32 root = imagecheck::u32(img, imagecheck::header(img).root), x0 = 0, y0 = 0, z0 = 0;
    {
        TDB raw(f, true);
        ASSERT_TRUE(raw.GetPosition("x0", x0));
        ASSERT_TRUE(raw.GetPosition(P({ "x0", "y0" }), y0));
        ASSERT_TRUE(raw.GetPosition(P({ "x0", "y0", "z0" }), z0));
    }
    QFile::remove(ToPath(f));
    // Every x names x0, every y names y0, every z names z0 (a thousand paths to z0), and "up"
    // names the root.
    for (int i = 0; i < 10; ++i) {
        repoint(img, root, i, x0);
        repoint(img, x0, i, y0);
        repoint(img, y0, i, z0);
    }
    repoint(img, z0, 5, root);
    FakeCrypto crypto;
    for (const bool secure : { false, true }) {
        SCOPED_TRACE(secure ? "encrypted" : "plain");
        ASSERT_TRUE(
            vnotest::writeFile(ToPath(kept), secure ? FakeCrypto::seal(img, "secret") : img));
        if (secure) {
            crypto.answers = { "secret" };
            SetSecureModeCrypto(&crypto);
        }
        int turns = 0;
        SetSalvageProgressForTest([&](QWidget *) { ++turns; });
        MessageBoxSeam::clear();
        MessageBoxSeam::queueAnswer(mrYes);
        TVNDB *db = OpenDatabase(f);
        SetSalvageProgressForTest(nullptr);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(MessageBoxSeam::shown().size(), 2);
        const AnsiString text = MessageBoxSeam::last().text;
        EXPECT_TRUE(text.startsWith("I've brought 5 records from " + kept)) << text.constData();
        // x1..x9, x0/y1..y9, x0/y0/z1..z9 and the way up.
        EXPECT_EQ(lostNamed(text), 28) << text.constData();
        EXPECT_TRUE(text.contains("   x1\n")) << text.constData();
        EXPECT_TRUE(text.contains("   x0/y0/z0/up\n")) << text.constData();
        // Four directories and five records, each once.
        EXPECT_EQ(turns, 9);
        const QByteArray written = vnotest::readFile(ToPath(f));
        imagecheck::Tree tree;
        ASSERT_EQ(imagecheck::check(secure ? FakeCrypto::unseal(written, "secret") : written, &tree),
            QString());
        std::map<std::string, std::string> records;
        for (const auto &[path, content] : tree.records)
            if (content != "<dir>" && path != "session/key")
                records[path] = content;
        std::map<std::string, std::string> expected;
        for (int r = 0; r < 5; ++r)
            expected["x0/y0/z0/r" + std::to_string(r)] = "record " + std::to_string(r);
        EXPECT_EQ(records, expected);
        if (secure) {
            db->DeletePassphraseHolder();
            db->SetModified(false);
        }
        CloseDatabase(db);
        SetSecureModeCrypto(&plain);
        QFile::remove(ToPath(f));
    }
}

// A message two mailboxes name under one key (a move cut short between its link and its
// unlink) comes over once, under the name met first; the other is named as not brought.
TEST_F(VndbsTest, ARecordLinkedUnderOneNameIsBroughtOnce)
{
    const AnsiString f = file("vn.db");
    const AnsiString kept = f + ".damaged";
    {
        TVNDB db(f);
        ASSERT_TRUE(db.WriteData(P({ "inbox", "m1" }), "one", 3));
        ASSERT_TRUE(db.WriteData(P({ "trash", "m1" }), "two", 3));
        ASSERT_TRUE(db.WriteData(P({ "trash", "m2" }), "three", 5));
        ASSERT_TRUE(db.WriteNow());
    }
    QByteArray img = vnotest::readFile(ToPath(f));
    quint32 inboxM1 = 0, trash = 0;
    {
        TDB raw(f, true);
        ASSERT_TRUE(raw.GetPosition(P({ "inbox", "m1" }), inboxM1));
        ASSERT_TRUE(raw.GetPosition("trash", trash));
    }
    QFile::remove(ToPath(f));
    repoint(img, trash, 0, inboxM1);
    ASSERT_TRUE(vnotest::writeFile(ToPath(kept), img));
    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrYes);
    TVNDB *db = OpenDatabase(f);
    ASSERT_NE(db, nullptr);
    const AnsiString text = MessageBoxSeam::last().text;
    EXPECT_TRUE(text.startsWith("I've brought 2 records")) << text.constData();
    EXPECT_EQ(lostNamed(text), 1) << text.constData();
    EXPECT_TRUE(text.contains("   trash/m1\n")) << text.constData();
    std::map<std::string, std::string> records;
    for (const auto &[path, content] : treeOnDisk(f).records)
        if (content != "<dir>" && path != "session/key")
            records[path] = content;
    EXPECT_EQ(records,
        (std::map<std::string, std::string> { { "inbox/m1", "one" }, { "trash/m2", "three" } }));
    CloseDatabase(db);
}

// A file of many directories and no record that reads: the window counts the directories, and
// the user can stop the salvage while it reads them.
TEST_F(VndbsTest, TheSalvageCanBeStoppedAmongDirectories)
{
    const AnsiString f = file("vn.db");
    const AnsiString kept = f + ".damaged";
    constexpr int kDirectories = 200;
    {
        TVNDB db(f);
        for (int i = 0; i < kDirectories; ++i)
            ASSERT_TRUE(db.WriteData(P({ ("a" + std::to_string(i)).c_str(), "q" }), "q", 1));
        ASSERT_TRUE(db.WriteNow());
    }
    QByteArray img = vnotest::readFile(ToPath(f));
    std::vector<quint32> dirs(kDirectories);
    {
        TDB raw(f, true);
        for (int i = 0; i < kDirectories; ++i)
            ASSERT_TRUE(raw.GetPosition(("a" + std::to_string(i)).c_str(), dirs[size_t(i)]));
    }
    QFile::remove(ToPath(f));
    // Every record named past the file's end.
    for (const quint32 d : dirs)
        repoint(img, d, 0, quint32(img.size()) + 100);
    ASSERT_TRUE(vnotest::writeFile(ToPath(kept), img));
    int turns = 0, lastValue = -1;
    bool rising = true;
    SetSalvageProgressForTest([&](QWidget *w) {
        auto *dialog = qobject_cast<QProgressDialog *>(w);
        ASSERT_NE(dialog, nullptr);
        rising = rising && dialog->value() >= lastValue;
        lastValue = dialog->value();
        if (++turns == 50)
            dialog->cancel();
    });
    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrYes);
    TVNDB *db = OpenDatabase(f);
    SetSalvageProgressForTest(nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(turns, 50);
    EXPECT_TRUE(rising);
    EXPECT_GT(lastValue, 0);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 2);
    const AnsiString text = MessageBoxSeam::last().text;
    EXPECT_TRUE(text.startsWith("I've brought 0 records")) << text.constData();
    EXPECT_TRUE(text.contains("You stopped me before I had read everything")) << text.constData();
    CloseDatabase(db);
    EXPECT_EQ(vnotest::readFile(ToPath(kept)), img);
}

// A database file whose header is damaged (its free list's count, its end field) and no copy
// to take its place: its records still read from the root down, so it is kept aside as any
// other damage is, and what reads in it is offered for a new database.
TEST_F(VndbsTest, ADamagedHeaderAtTheStartIsKeptAsideAndOffered)
{
    const AnsiString f = file("vn.db");
    const AnsiString kept = f + ".damaged";
    const QByteArray img = writeDraftsDatabase(f, 10);
    ASSERT_FALSE(img.isEmpty());
    const imagecheck::Header h = imagecheck::header(img);
    const auto set32 = [](QByteArray &b, quint32 at, quint32 v) {
        QByteArray w;
        imagecheck::put32(w, v);
        b.replace(at, 4, w);
    };
    const std::pair<const char *, std::function<void(QByteArray &)>> cases[] = {
        { "free count 0x7fffffff", [&](QByteArray &b) { set32(b, h.end, 0x7fffffffu); } },
        { "end past the file", [&](QByteArray &b) { set32(b, 15, quint32(b.size()) + 100); } },
    };
    for (const auto &[name, damage] : cases) {
        for (const int answer : { mrNo, mrYes }) {
            SCOPED_TRACE(std::string(name) + (answer == mrYes ? ", brought" : ", declined"));
            QByteArray b = img;
            damage(b);
            ASSERT_TRUE(vnotest::writeFile(ToPath(f), b));
            MessageBoxSeam::clear();
            MessageBoxSeam::queueAnswer(answer);
            TVNDB *db = OpenDatabase(f);
            ASSERT_NE(db, nullptr);
            const QList<MessageBoxRecord> boxes = MessageBoxSeam::shown();
            ASSERT_EQ(boxes.size(), answer == mrYes ? 2 : 1);
            EXPECT_EQ(boxes[0].type, mtConfirmation);
            EXPECT_EQ(boxes[0].text,
                "The database file " + f
                    + " is damaged: its header or its list of free space doesn't hold together.  "
                      "\nI won't write anything over it: it is kept as "
                    + kept
                    + ", as it was.  \nDo you want me to bring every record I can still read "
                      "from it into a new database?  \nThe damaged file stays as it is either "
                      "way.     ");
            StringList l;
            if (answer == mrYes) {
                EXPECT_TRUE(boxes[1].text.startsWith("I've brought 11 records from " + kept
                    + " into the new database.  \nThe damaged file"))
                    << boxes[1].text.constData();
                ASSERT_TRUE(ReadDraft(db, "d7", l));
                EXPECT_EQ(l, lines({ "draft 7 " + AnsiString(49, 'x') }));
                EXPECT_EQ(treeOnDisk(f).records["drafts/d7"], "draft 7 " + std::string(49, 'x') + "\r\n");
            } else {
                EXPECT_FALSE(ReadDraft(db, "d7", l) && l.Count() > 0);
            }
            CloseDatabase(db);
            EXPECT_EQ(vnotest::readFile(ToPath(kept)), b);
            QFile::remove(ToPath(kept));
            QFile::remove(ToPath(f));
        }
    }
}

// Bringing the records of a large damaged file takes a while: a window shows how far it has
// come, and the user can stop it between two records; what was brought by then is kept and the
// user is told the rest is not.
TEST_F(VndbsTest, TheSalvageShowsItsProgressAndCanBeStopped)
{
    const AnsiString f = file("vn.db");
    const AnsiString kept = f + ".damaged";
    const QByteArray img = writeDraftsDatabase(f, 200);
    ASSERT_FALSE(img.isEmpty());
    QFile::remove(ToPath(f));
    QByteArray b = img, end;
    imagecheck::put32(end, uint32_t(img.size()) + 100);
    b.replace(15, 4, end);
    ASSERT_TRUE(vnotest::writeFile(ToPath(kept), b));
    int turns = 0;
    int lastValue = -1;
    bool shown = false, rising = true;
    SetSalvageProgressForTest([&](QWidget *w) {
        auto *dialog = qobject_cast<QProgressDialog *>(w);
        ASSERT_NE(dialog, nullptr);
        shown = shown || (dialog->isVisible() && dialog->labelText().contains(ToQString(kept)));
        rising = rising && dialog->value() >= lastValue;
        lastValue = dialog->value();
        if (++turns == 50)
            dialog->cancel();
    });
    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrYes);
    TVNDB *db = OpenDatabase(f);
    SetSalvageProgressForTest(nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(turns, 50);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(rising);
    EXPECT_GT(lastValue, 0);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 2);
    const AnsiString text = MessageBoxSeam::last().text;
    EXPECT_TRUE(text.contains("You stopped me before I had read everything")) << text.constData();
    // The records before the stop are in the new database, and written.
    int drafts = 0;
    for (const auto &[path, content] : treeOnDisk(f).records)
        drafts += path.rfind("drafts/", 0) == 0 && content != "<dir>";
    EXPECT_GT(drafts, 40);
    EXPECT_LT(drafts, 200);
    EXPECT_TRUE(text.startsWith("I've brought " + AnsiString::number(drafts + 1)))
        << text.constData();
    EXPECT_FALSE(db->IsModified());
    CloseDatabase(db);
    EXPECT_EQ(vnotest::readFile(ToPath(kept)), b);
}

// An encrypted kept file: the records that still read come over only with its passphrase, and
// the new database is kept in Secure Mode with it, so nothing that was encrypted is ever
// written in the clear.
TEST_F(VndbsTest, AnEncryptedDamagedFileIsSalvagedOnlyIntoSecureMode)
{
    const AnsiString f = file("vn.db");
    const AnsiString kept = f + ".damaged";
    const QByteArray img = writeDamagedDatabase(f);
    ASSERT_FALSE(img.isEmpty());
    QFile::remove(ToPath(f));
    const QByteArray sealed = FakeCrypto::seal(img, "secret");
    ASSERT_TRUE(vnotest::writeFile(ToPath(kept), sealed));
    FakeCrypto crypto;
    SetSecureModeCrypto(&crypto);
    const AnsiString found = "I found no database file " + f + ", but the damaged database " + kept
        + " is kept beside it, as it was.  \n";

    // Declined, or the passphrase prompt cancelled: a plain, empty database, and nothing written.
    for (const bool cancel : { false, true }) {
        MessageBoxSeam::clear();
        MessageBoxSeam::queueAnswer(cancel ? mrYes : mrNo);
        crypto.answers.clear();
        TVNDB *db = OpenDatabase(f);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_EQ(MessageBoxSeam::last().text,
            found
                + "It is encrypted. Do you want me to bring every record I can still read from it "
                  "into a new database? I'll need its passphrase, and the new database is kept in "
                  "Secure Mode with that passphrase.  \nThe damaged file stays as it is either "
                  "way.     ");
        EXPECT_FALSE(db->IsSecureMode());
        EXPECT_FALSE(db->IsModified());
        CloseDatabase(db);
        EXPECT_FALSE(QFile::exists(ToPath(f)));
    }

    // A wrong passphrase, then the right one.
    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrYes);
    crypto.answers = { "wrong", "secret" };
    TVNDB *db = OpenDatabase(f);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(crypto.decrypts, 2);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 2);
    EXPECT_TRUE(MessageBoxSeam::last().text.contains("I couldn't read these, and they are not in "
                                                     "it:  \n   proxies\n"))
        << MessageBoxSeam::last().text.constData();
    EXPECT_TRUE(db->IsSecureMode());
    StringList l;
    ASSERT_TRUE(ReadDraft(db, "d", l));
    EXPECT_EQ(l, lines({ "kept" }));
    const QByteArray written = vnotest::readFile(ToPath(f));
    ASSERT_TRUE(written.startsWith("FAKEPGP"));
    imagecheck::Tree tree;
    ASSERT_EQ(imagecheck::check(FakeCrypto::unseal(written, "secret"), &tree), QString());
    EXPECT_EQ(tree.records["drafts/d"], "kept\r\n");
    db->DeletePassphraseHolder();
    db->SetModified(false);
    CloseDatabase(db);
    EXPECT_EQ(vnotest::readFile(ToPath(kept)), sealed);

    // Three refusals: said once, and the new database starts empty.
    QFile::remove(ToPath(f));
    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrYes);
    crypto.answers = { "a", "b", "c" };
    db = OpenDatabase(f);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 2);
    EXPECT_EQ(MessageBoxSeam::last().text,
        found
            + "I couldn't decrypt it: the passphrase was refused three times.\nI've started a "
              "new, empty database; the damaged file stays as it is.     ");
    EXPECT_FALSE(db->IsSecureMode());
    CloseDatabase(db);
    SetSecureModeCrypto(&plain);
}

// A directory that holds itself is damage: in the file, the open finds it and writes nothing;
// made in the session (a key linked to its own directory), it is found outside a read of a
// record and takes the road a damaged read takes: one box, the file kept aside, nothing written
// and no further boxes.
TEST_F(VndbsTest, ADirectoryLoopIsDamage)
{
    const AnsiString f = file("vn.db");
    {
        TVNDB db(f);
        ASSERT_TRUE(db.WriteData(P({ "a", "self" }), "x", 1));
        ASSERT_TRUE(WriteDraft(&db, "d", lines({ "kept" })));
        ASSERT_TRUE(db.WriteNow());
    }
    const QByteArray whole = vnotest::readFile(ToPath(f));
    QByteArray img = whole;
    quint32 a = 0;
    {
        TDB raw(f, true);
        ASSERT_TRUE(raw.GetPosition("a", a));
    }
    // "a" holds one key: its one position now names "a" itself.
    const uint32_t nameBytes = imagecheck::u32(img, a + 4);
    QByteArray w;
    imagecheck::put32(w, a);
    img.replace(a + 8 + nameBytes, 4, w);
    ASSERT_TRUE(vnotest::writeFile(ToPath(f), img));
    MessageBoxSeam::clear();
    {
        TVNDB db(f);
        EXPECT_TRUE(TDB::IsDamageCode(db.ErrorCode())) << db.ErrorCode();
        EXPECT_TRUE(db.IsDamaged());
    }
    EXPECT_EQ(vnotest::readFile(ToPath(QFile::exists(ToPath(f)) ? f : f + ".damaged")), img);
    QFile::remove(ToPath(f + ".damaged"));

    ASSERT_TRUE(vnotest::writeFile(ToPath(f), whole));
    MessageBoxSeam::clear();
    {
        TVNDB db(f);
        ASSERT_EQ(db.ErrorCode(), 0);
        db.SetWriteBehind(true);
        ASSERT_TRUE(db.Link(P({ "a", "self" }), a));
        EXPECT_FALSE(db.WriteData(P({ "a", "self", "y" }), "y", 1));
        EXPECT_TRUE(db.IsDamaged());
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1u);
        const AnsiString text = MessageBoxSeam::last().text;
        EXPECT_TRUE(text.contains(f + " is damaged")) << text.constData();
        EXPECT_TRUE(text.contains(f + ".damaged")) << text.constData();
        ASSERT_TRUE(WriteDraft(&db, "d2", lines({ "more" })));
        EXPECT_FALSE(db.WriteNow());
        db.Commit();
        EXPECT_EQ(MessageBoxSeam::shown().size(), 1u);
    }
    EXPECT_FALSE(QFile::exists(ToPath(f)));
    EXPECT_EQ(vnotest::readFile(ToPath(f + ".damaged")), whole);
}

// A record too large to read back is refused when it is queued, and says why; one that an
// older store wrote and that cannot be read now is no damage: the file stays, the session is
// saved.
TEST_F(VndbsTest, ARecordTooLargeToReadIsNoDamage)
{
    struct Limit {
        ~Limit() { TDBmanager::SetRecordLimitForTest(0); }
    } restore;
    const AnsiString f = file("vn.db");
    StringList big;
    for (int i = 0; i < 40000; ++i)
        big.Add("line " + AnsiString::number(i) + " of a large attachment, encoded");
    {
        TVNDB db(f);
        ASSERT_TRUE(WriteDraft(&db, "large", big));
        ASSERT_TRUE(db.WriteNow());
    }
    TDBmanager::SetRecordLimitForTest(quint64(1) << 20);
    MessageBoxSeam::clear();
    {
        TVNDB db(f);
        ASSERT_EQ(db.ErrorCode(), 0);
        db.SetWriteBehind(true);
        EXPECT_FALSE(WriteQueuedMessage(&db, "messages", "k", big));
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1u);
        EXPECT_TRUE(MessageBoxSeam::last().text.contains("too large")) << MessageBoxSeam::last().text.constData();
        EXPECT_EQ(CountQueue(&db, "messages"), 0);

        StringList l;
        EXPECT_FALSE(ReadDraft(&db, "large", l));
        EXPECT_FALSE(db.IsDamaged());
        EXPECT_EQ(MessageBoxSeam::shown().size(), 2u);
        ASSERT_TRUE(WriteDraft(&db, "small", lines({ "saved" })));
        EXPECT_TRUE(db.WriteNow());
    }
    EXPECT_FALSE(QFile::exists(ToPath(f + ".damaged")));
    TDBmanager::SetRecordLimitForTest(0);
    TVNDB db(f);
    StringList l;
    ASSERT_TRUE(ReadDraft(&db, "small", l));
    EXPECT_EQ(l, lines({ "saved" }));
    ASSERT_TRUE(ReadDraft(&db, "large", l));
    EXPECT_EQ(l.Count(), big.Count());
}

namespace {

// An encryption on the worker that reads the image in pieces, as gpg does with a large database,
// and starts only once the test lets it when asked to wait (Hold): whatever the test does
// meanwhile on the event loop (the wait for the worker turns it) is done while the write runs,
// however fast the machine. A minute without Let only says when to give up.
class GatedCrypto : public FakeCrypto {
public:
    // The writes from now on wait on the worker until Let.
    void Hold()
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        held = true;
    }
    void Let()
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        held = false;
        gate.notify_all();
    }

    class Write : public TSecureModeWrite {
    public:
        Write(GatedCrypto *crypto, std::unique_ptr<TMemoryStream::Reading> image,
            const AnsiString &file)
            : crypto(crypto)
            , image(std::move(image))
            , file(file)
        {
        }
        bool Run() override
        {
            {
                std::unique_lock<std::mutex> lock(crypto->gateMutex);
                crypto->gate.wait_for(
                    lock, std::chrono::minutes(1), [this] { return !crypto->held; });
            }
            QByteArray bytes;
            char piece[4096];
            qint64 k;
            while ((k = image->Read(piece, sizeof piece)) > 0)
                bytes.append(piece, qsizetype(k));
            image.reset(); // as the real write does, before it returns
            ok = k == 0 && !crypto->failEncrypt
                && WriteFileAtomic(file, seal(bytes, crypto->stored));
            ++crypto->encrypts;
            return ok;
        }
        bool Finish() override { return ok; }

    private:
        GatedCrypto *crypto;
        std::unique_ptr<TMemoryStream::Reading> image;
        AnsiString file;
        bool ok = false;
    };
    std::unique_ptr<TSecureModeWrite> PrepareWrite(
        std::unique_ptr<TMemoryStream::Reading> image, TVNDB *db) override
    {
        return std::make_unique<Write>(this, std::move(image), db->GetFileName());
    }

private:
    std::mutex gateMutex;
    std::condition_variable gate;
    bool held = false;
};

} // namespace

// Damage found while a write runs (an event handled during its wait reads the bad record):
// the file is kept aside only once that write is over, so the write cannot put a new database
// file in its place afterwards.
TEST_F(VndbsTest, DamageFoundDuringAWriteKeepsTheFileAsideAfterIt)
{
    const AnsiString f = file("vn.db");
    ASSERT_FALSE(writeDamagedDatabase(f).isEmpty());
    GatedCrypto crypto;
    SetSecureModeCrypto(&crypto);
    MessageBoxSeam::clear();
    TVNDB db(f);
    ASSERT_EQ(db.ErrorCode(), 0);
    AnsiString pass = "secret";
    ASSERT_TRUE(db.SetSecureModePassphrase(pass));
    bool read = false;
    crypto.Hold();
    QTimer::singleShot(0, [&] {
        StringList l;
        EXPECT_FALSE(ReadProxies(&db, l));
        read = true;
        crypto.Let();
    });
    db.WriteNow();
    EXPECT_TRUE(read);
    EXPECT_TRUE(db.IsDamaged());
    EXPECT_FALSE(QFile::exists(ToPath(f)));
    EXPECT_TRUE(vnotest::readFile(ToPath(f + ".damaged")).startsWith("FAKEPGP"));
    db.DeletePassphraseHolder();
    db.SetModified(false);
    SetSecureModeCrypto(&plain);
}

// The worker writes from the live image: changes made while it runs (from events handled during
// the wait: here, timers) do not reach that file, and go into the next write whole.
TEST_F(VndbsTest, ChangesMadeWhileAWriteRunsGoIntoTheNextWrite)
{
    GatedCrypto crypto;
    SetSecureModeCrypto(&crypto);
    const AnsiString f = file("vn.db");
    TVNDB db(f);
    const StringList big = [] {
        StringList l;
        for (int i = 0; i < 30000; ++i)
            l.Add("line " + IntToStr(i) + " of a long draft that fills many areas of the image");
        return l;
    }();
    ASSERT_TRUE(WriteDraft(&db, "big", big));
    ASSERT_TRUE(WriteDraft(&db, "small", lines({ "before" })));
    AnsiString pass = "secret";
    ASSERT_TRUE(db.SetSecureModePassphrase(pass));
    const auto onDisk = [&] {
        const QByteArray sealed = vnotest::readFile(ToPath(f));
        EXPECT_TRUE(sealed.startsWith("FAKEPGP"));
        imagecheck::Tree tree;
        EXPECT_EQ(imagecheck::check(FakeCrypto::unseal(sealed, "s"), &tree), QString());
        return tree.records;
    };
    int changes = 0;
    QTimer during;
    during.setInterval(40);
    QObject::connect(&during, &QTimer::timeout, [&] {
        // Over what the write has not read yet, and past the image's end.
        EXPECT_TRUE(WriteDraft(&db, "small", lines({ "during " + IntToStr(changes) })));
        EXPECT_TRUE(DeleteDraft(&db, "big"));
        EXPECT_TRUE(WriteDraft(&db, "big", lines({ "cut short" })));
        EXPECT_TRUE(WriteDraft(&db, "new" + IntToStr(changes), big));
        ++changes;
        crypto.Let();
    });
    crypto.Hold();
    during.start();
    ASSERT_TRUE(db.WriteNow());
    during.stop();
    ASSERT_GT(changes, 0);
    auto records = onDisk();
    EXPECT_EQ(records["drafts/small"], "before\r\n");
    EXPECT_EQ(records["drafts/big"], big.Text().toStdString());
    EXPECT_EQ(records.count("drafts/new0"), 0u);
    EXPECT_TRUE(db.IsModified()); // what changed meanwhile waits for the next write

    ASSERT_TRUE(db.WriteNow());
    EXPECT_FALSE(db.IsModified());
    records = onDisk();
    EXPECT_EQ(records["drafts/small"], "during " + IntToStr(changes - 1).toStdString() + "\r\n");
    EXPECT_EQ(records["drafts/big"], "cut short\r\n");
    EXPECT_EQ(records["drafts/new" + IntToStr(changes - 1).toStdString()], big.Text().toStdString());
    db.DeletePassphraseHolder();
    db.SetModified(false);
    SetSecureModeCrypto(&plain);
}

// A write asked for while another runs (the program told to end while the write-behind writes,
// a Queue from a timer) waits for it and then writes: it is not refused for the reading the
// other one used.
TEST_F(VndbsTest, AWriteAskedForWhileAnotherRunsFollowsIt)
{
    for (const bool secure : { false, true }) {
        SCOPED_TRACE(secure ? "Secure Mode" : "plain");
        GatedCrypto crypto;
        SetSecureModeCrypto(&crypto);
        MessageBoxSeam::clear();
        const AnsiString f = file(secure ? "secure.db" : "plain.db");
        TVNDB db(f);
        ASSERT_TRUE(WriteDraft(&db, "d", lines({ "first" })));
        if (secure) {
            AnsiString pass = "secret";
            ASSERT_TRUE(db.SetSecureModePassphrase(pass));
        }
        // The first write is held open until the inner one has been asked for.
        WriteGate gate;
        bool inner = false;
        QTimer::singleShot(0, [&] {
            EXPECT_TRUE(db.WriteRunning());
            EXPECT_TRUE(WriteDraft(&db, "d", lines({ "second" })));
            gate.Let(2);
            inner = db.WriteNow();
        });
        EXPECT_TRUE(db.WriteNow());
        EXPECT_TRUE(inner);
        EXPECT_EQ(gate.Arrived(), 2);
        EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
        EXPECT_FALSE(db.IsModified());
        const QByteArray bytes = vnotest::readFile(ToPath(f));
        imagecheck::Tree tree;
        ASSERT_EQ(imagecheck::check(secure ? FakeCrypto::unseal(bytes, "s") : bytes, &tree),
            QString());
        EXPECT_EQ(tree.records["drafts/d"], "second\r\n");
        db.DeletePassphraseHolder();
        db.SetModified(false);
        SetSecureModeCrypto(&plain);
    }
}

namespace {

// What a plain or encrypted database file holds.
std::map<std::string, std::string> recordsOnDisk(const AnsiString &f, bool secure)
{
    const QByteArray bytes = vnotest::readFile(ToPath(f));
    imagecheck::Tree tree;
    const QString problem
        = imagecheck::check(secure ? FakeCrypto::unseal(bytes, "s") : bytes, &tree);
    EXPECT_EQ(problem, QString());
    return tree.records;
}

// A key pressed as the window system delivers it: through the queue that a wait holding user
// input leaves alone.
void pressKey(QWidget *w, Qt::Key key, const QString &text)
{
    QWindow *window = w->window()->windowHandle();
    QWindowSystemInterface::handleKeyEvent(window, QEvent::KeyPress, key, Qt::NoModifier, text);
    QWindowSystemInterface::handleKeyEvent(window, QEvent::KeyRelease, key, Qt::NoModifier, text);
}

// An editor with the keyboard.
struct Typist {
    QLineEdit edit;
    Typist()
    {
        edit.show();
        QApplication::setActiveWindow(&edit);
        edit.setFocus();
        QCoreApplication::processEvents();
    }
};

} // namespace

// The write behind runs on its worker while the user goes on: keys are handled while it runs;
// its end clears the modified mark when nothing changed after it began.
TEST_F(VndbsTest, AWriteBehindLetsTheUserGoOn)
{
    for (const bool secure : { false, true }) {
        SCOPED_TRACE(secure ? "Secure Mode" : "plain");
        const AnsiString f = file(secure ? "secure.db" : "plain.db");
        TVNDB db(f);
        if (secure) {
            AnsiString pass = "secret";
            ASSERT_TRUE(db.SetSecureModePassphrase(pass));
        }
        WriteGate gate;
        db.SetWriteBehind(true);
        ASSERT_TRUE(WriteDraft(&db, "d", lines({ "typed" })));
        ASSERT_TRUE(Until([&] { return gate.Arrived() == 1; }));
        EXPECT_TRUE(db.WriteRunning());

        Typist typist;
        pressKey(&typist.edit, Qt::Key_A, QStringLiteral("a"));
        ASSERT_TRUE(Until([&] { return typist.edit.text() == QLatin1String("a"); }));
        EXPECT_TRUE(db.WriteRunning());
        EXPECT_TRUE(db.IsModified());

        gate.Let(1);
        ASSERT_TRUE(Until([&] { return !db.WriteRunning(); }));
        EXPECT_FALSE(db.IsModified());
        EXPECT_FALSE(db.WritePending());
        EXPECT_EQ(recordsOnDisk(f, secure)["drafts/d"], "typed\r\n");
        EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
        db.SetWriteBehind(false);
        db.DeletePassphraseHolder();
        db.SetModified(false);
    }
}

// A change made while a write behind runs keeps the modified mark at its end and starts the
// next write, which takes it to the disk.
TEST_F(VndbsTest, AChangeDuringAWriteBehindStartsTheNext)
{
    const AnsiString f = file("vn.db");
    TVNDB db(f);
    WriteGate gate;
    db.SetWriteBehind(true);
    ASSERT_TRUE(WriteDraft(&db, "d", lines({ "first" })));
    ASSERT_TRUE(Until([&] { return gate.Arrived() == 1; }));
    ASSERT_TRUE(WriteDraft(&db, "d", lines({ "second" })));
    gate.Let(1);
    ASSERT_TRUE(Until([&] { return gate.Arrived() == 2; }));
    // The first write's end: its image is on disk, and the change still waits.
    EXPECT_TRUE(db.IsModified());
    EXPECT_EQ(recordsOnDisk(f, false)["drafts/d"], "first\r\n");
    gate.Let(1);
    ASSERT_TRUE(Until([&] { return !db.WriteRunning(); }));
    EXPECT_FALSE(db.IsModified());
    EXPECT_EQ(recordsOnDisk(f, false)["drafts/d"], "second\r\n");
    EXPECT_EQ(gate.Arrived(), 2);
    db.SetWriteBehind(false);
}

// A commit point that finds a write behind running, which its own write makes useless, makes
// it give way rather than waiting it out: the abandoned write leaves the file as it was (no
// temporary of it left), marks nothing written and shows nothing, and the commit point's write
// carries every change.
TEST_F(VndbsTest, ACommitPointMakesAnOutdatedWriteBehindGiveWay)
{
    for (const bool secure : { false, true }) {
        SCOPED_TRACE(secure ? "Secure Mode" : "plain");
        MessageBoxSeam::clear();
        const AnsiString f = file(secure ? "secure.db" : "plain.db");
        TVNDB db(f);
        ASSERT_TRUE(WriteDraft(&db, "d", lines({ "on disk" })));
        if (secure) {
            AnsiString pass = "secret";
            ASSERT_TRUE(db.SetSecureModePassphrase(pass));
        }
        ASSERT_TRUE(db.WriteNow());
        const QByteArray before = vnotest::readFile(ToPath(f));
        const int encryptsBefore = plain.encrypts;

        WriteGate gate;
        db.SetWriteBehind(true);
        ASSERT_TRUE(WriteDraft(&db, "d", lines({ "behind" })));
        ASSERT_TRUE(Until([&] { return gate.Arrived() == 1; }));
        ASSERT_TRUE(WriteDraft(&db, "e", lines({ "committed" })));
        const PastAGivenWayWrite past = CommitPastAGivenWayWrite(gate, [&] { return db.WriteNow(); },
            [&] {
                return vnotest::readFile(ToPath(f)) == before
                    && !QFileInfo::exists(ToPath(TempDatabaseFileName(f)))
                    && !QFileInfo::exists(ToPath(f + ".new"));
            });
        EXPECT_TRUE(past.committed);
        EXPECT_TRUE(past.looked);
        EXPECT_TRUE(past.untouched);
        EXPECT_EQ(gate.Arrived(), 2);
        EXPECT_FALSE(db.IsModified());
        EXPECT_FALSE(db.WriteRunning());
        EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
        if (secure) {
            EXPECT_EQ(plain.encrypts, encryptsBefore + 1);
        }
        const auto onDisk = recordsOnDisk(f, secure);
        EXPECT_EQ(onDisk.at("drafts/d"), "behind\r\n");
        EXPECT_EQ(onDisk.at("drafts/e"), "committed\r\n");
        EXPECT_FALSE(QFileInfo::exists(ToPath(TempDatabaseFileName(f))));
        db.SetWriteBehind(false);
        db.DeletePassphraseHolder();
        db.SetModified(false);
    }
}

namespace {

// A Secure Mode write that fails, and says why.
class RefusingCrypto : public FakeCrypto {
public:
    class Write : public TSecureModeWrite {
    public:
        explicit Write(std::unique_ptr<TMemoryStream::Reading> image) : image(std::move(image)) { }
        bool Run() override
        {
            image.reset();
            return false;
        }
        bool Finish() override { return false; }
        AnsiString Problem() const override { return "gpg said: no space left on device"; }

    private:
        std::unique_ptr<TMemoryStream::Reading> image;
    };
    std::unique_ptr<TSecureModeWrite> PrepareWrite(
        std::unique_ptr<TMemoryStream::Reading> image, TVNDB *) override
    {
        return std::make_unique<Write>(std::move(image));
    }
};

} // namespace

// A write behind that fails shows the failure box once, saying why; the changes stay pending
// (the old file as it was), and Yes tries again.
TEST_F(VndbsTest, AFailedWriteBehindSaysWhyOnce)
{
    for (const bool secure : { false, true }) {
        SCOPED_TRACE(secure ? "Secure Mode" : "plain");
        RefusingCrypto refusing;
        SetSecureModeCrypto(&refusing);
        MessageBoxSeam::clear();
        const AnsiString f = file(secure ? "secure.db" : "plain.db");
        TVNDB db(f);
        ASSERT_TRUE(WriteDraft(&db, "d", lines({ "kept" })));
        ASSERT_TRUE(db.WriteNow());
        if (secure) {
            AnsiString pass = "secret";
            ASSERT_TRUE(db.SetSecureModePassphrase(pass));
        } else {
            ASSERT_TRUE(QDir().mkdir(ToPath(f + ".tmp")));
        }
        WriteGate gate;
        db.SetWriteBehind(true);
        ASSERT_TRUE(WriteDraft(&db, "d", lines({ "lost?" })));
        ASSERT_TRUE(Until([&] { return gate.Arrived() == 1; }));
        MessageBoxSeam::queueAnswer(mrNo);
        gate.Let(1);
        ASSERT_TRUE(Until([&] { return !db.WriteRunning() && !MessageBoxSeam::shown().isEmpty(); }));
        QCoreApplication::processEvents();
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1u);
        const AnsiString text = MessageBoxSeam::last().text;
        EXPECT_TRUE(text.startsWith(secure ? "Problem! I failed to encrypt the database"
                                           : "Problem! I failed to save the database"))
            << text.constData();
        EXPECT_TRUE(text.contains(secure ? "no space left on device" : ".tmp")) << text.constData();
        EXPECT_TRUE(db.IsModified());
        EXPECT_EQ(recordsOnDisk(f, false)["drafts/d"], "kept\r\n");

        // Yes: the write is tried again at once (and succeeds once the way is clear).
        if (!secure) {
            MessageBoxSeam::queueAnswer(mrYes);
            ASSERT_TRUE(WriteDraft(&db, "d", lines({ "again" })));
            ASSERT_TRUE(Until([&] { return gate.Arrived() == 2; }));
            gate.Let(1);
            ASSERT_TRUE(Until([&] { return gate.Arrived() == 3; }));
            ASSERT_TRUE(QDir().rmdir(ToPath(f + ".tmp")));
            gate.Let(1);
            ASSERT_TRUE(Until([&] { return !db.WriteRunning(); }));
            EXPECT_EQ(MessageBoxSeam::shown().size(), 2u);
            EXPECT_FALSE(db.IsModified());
            EXPECT_EQ(recordsOnDisk(f, false)["drafts/d"], "again\r\n");
        }
        db.SetWriteBehind(false);
        db.DeletePassphraseHolder();
        db.SetModified(false);
        SetSecureModeCrypto(&plain);
    }
}

// Want of memory is said once, as what it is: a change refused for it gives one box, and the
// writes after it (while memory is still short, and once it is there again) add none; memory
// wanting to write the changed directories fails the write with one box, the one that asks
// whether to try again, naming want of memory, never a failure to read the database.
TEST_F(VndbsTest, WantOfMemoryForAChangeIsSaidOnce)
{
    constexpr qint64 MB = qint64(1) << 20;
    const auto plenty = storetest::plentyOfMemory;
    const storetest::PlentyOfMemoryOnExit restore;
    std::mt19937 rng(7);
    const auto noise = [&rng](qint64 n) {
        AnsiString b(qsizetype(n), '\0');
        for (char &c : b)
            c = char(' ' + rng() % 95);
        return b;
    };
    struct Case {
        const char *name;
        std::function<void()> shortOf;
        qint64 size;
    };
    const Case cases[] = {
        { "deflate's state",
            [] { TDBmanager::SetShortOfMemoryForTest(TDBmanager::ShortOf::Deflate); }, 4096 },
        { "the keys of a directory",
            [] { TDBmanager::SetShortOfMemoryForTest(TDBmanager::ShortOf::DirectoryKeys); }, 4096 },
        { "the growth of the image", [&] { TMemoryStream::SetReservationForTest(4 * MB); },
            5 * MB },
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const AnsiString f = file(("mem" + std::to_string(n++) + ".db").c_str());
        auto db = std::make_unique<TVNDB>(f);
        ASSERT_TRUE(WriteDraft(db.get(), "old", lines({ "old" })));
        ASSERT_TRUE(WriteDraft(db.get(), "big", lines({ noise(3 * MB / 2) })));
        ASSERT_TRUE(db->WriteNow());
        // Opened again: its directories and the compressor are made only when first needed.
        db = std::make_unique<TVNDB>(f);
        ASSERT_EQ(db->ErrorCode(), 0);
        c.shortOf();
        MessageBoxSeam::clear();
        EXPECT_FALSE(WriteDraft(db.get(), "new", lines({ noise(c.size) })));
        // Still short: the write of what the database holds goes on, and says nothing new.
        EXPECT_TRUE(db->WriteNow());
        plenty();
        EXPECT_TRUE(db->Commit());
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1u) << [] {
            std::string all;
            for (const MessageBoxRecord &r : MessageBoxSeam::shown())
                all += r.text.toStdString() + "\n";
            return all;
        }();
        const AnsiString text = MessageBoxSeam::last().text;
        EXPECT_TRUE(text.contains("There isn't enough memory to store")) << text.constData();
        EXPECT_FALSE(text.contains("read")) << text.constData();
        db.reset();
        EXPECT_EQ(recordsOnDisk(f, false)["drafts/old"], "old\r\n");
        EXPECT_EQ(recordsOnDisk(f, false).count("drafts/new"), 0u);
    }

    // The change itself fits, its directory cannot be written.
    const AnsiString f = file("dirs.db");
    TVNDB db(f);
    ASSERT_TRUE(WriteDraft(&db, "old", lines({ "old" })));
    ASSERT_TRUE(db.WriteNow());
    ASSERT_TRUE(WriteDraft(&db, "new", lines({ "new" })));
    TDBmanager::SetShortOfMemoryForTest(TDBmanager::ShortOf::DirectoryWrite);
    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrNo);
    EXPECT_FALSE(db.WriteNow());
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1u);
    const AnsiString text = MessageBoxSeam::last().text;
    EXPECT_TRUE(text.contains("there isn't enough memory to write its directories"))
        << text.constData();
    EXPECT_FALSE(text.contains("read")) << text.constData();
    EXPECT_EQ(MessageBoxSeam::last().buttons, mbYesNo);
    EXPECT_EQ(recordsOnDisk(f, false).count("drafts/new"), 0u);
    plenty();
    EXPECT_TRUE(db.WriteNow());
    EXPECT_EQ(MessageBoxSeam::shown().size(), 1u);
    EXPECT_EQ(recordsOnDisk(f, false)["drafts/new"], "new\r\n");
}

// Memory that runs out on the worker fails the write (the old file stays) and says so; it does
// not end the program.
TEST_F(VndbsTest, MemoryRunningOutOnTheWorkerFailsTheWrite)
{
    const AnsiString f = file("vn.db");
    TVNDB db(f);
    ASSERT_TRUE(WriteDraft(&db, "d", lines({ "kept" })));
    ASSERT_TRUE(db.WriteNow());
    ASSERT_TRUE(WriteDraft(&db, "d", lines({ "new" })));
    SetImageWriteHoldForTest([] { throw std::bad_alloc(); });
    MessageBoxSeam::queueAnswer(mrNo);
    EXPECT_FALSE(db.WriteNow());
    SetImageWriteHoldForTest({});
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1u);
    EXPECT_TRUE(MessageBoxSeam::last().text.contains("Cannot allocate memory"))
        << MessageBoxSeam::last().text.constData();
    EXPECT_TRUE(db.IsModified());
    EXPECT_EQ(recordsOnDisk(f, false)["drafts/d"], "kept\r\n");
    ASSERT_TRUE(db.WriteNow());
    EXPECT_EQ(recordsOnDisk(f, false)["drafts/d"], "new\r\n");
}

// A commit point that finds a write behind running waits for it and then writes what it did
// not take; keys pressed meanwhile wait, and are handled as soon as the wait is over.
TEST_F(VndbsTest, ACommitPointWaitsForTheWriteBehindThenWrites)
{
    const AnsiString f = file("vn.db");
    TVNDB db(f);
    WriteGate gate;
    db.SetWriteBehind(true);
    ASSERT_TRUE(WriteDraft(&db, "d", lines({ "behind" })));
    ASSERT_TRUE(Until([&] { return gate.Arrived() == 1; }));
    ASSERT_TRUE(WriteDraft(&db, "d", lines({ "queued" })));

    Typist typist;
    QString duringWait = QStringLiteral("none");
    QTimer::singleShot(0, [&] {
        pressKey(&typist.edit, Qt::Key_B, QStringLiteral("b"));
        // Timers still run; the key does not reach the editor while the commit point waits.
        QTimer::singleShot(0, [&] {
            duringWait = typist.edit.text();
            gate.Let(2);
        });
    });
    EXPECT_TRUE(db.WriteNow());
    EXPECT_EQ(duringWait, QString());
    EXPECT_EQ(gate.Arrived(), 2);
    EXPECT_FALSE(db.IsModified());
    EXPECT_EQ(recordsOnDisk(f, false)["drafts/d"], "queued\r\n");
    // The next turn of the event loop hands the key on.
    QCoreApplication::processEvents();
    EXPECT_EQ(typist.edit.text(), QStringLiteral("b"));
    db.SetWriteBehind(false);
}

// A key pressed while a commit point waits is aimed at the editor: when the wait ends in a
// question (the write failed), the key reaches the editor before the box appears, and the box
// waits for an answer given to it (Space would otherwise press its focused button).
TEST_F(VndbsTest, AKeyHeldByAWaitIsNotTheAnswerToTheQuestionAfterIt)
{
    const AnsiString f = file("vn.db");
    TVNDB db(f);
    ASSERT_TRUE(db.WriteNow());
    WriteGate gate;
    db.SetWriteBehind(true);
    ASSERT_TRUE(WriteDraft(&db, "d", lines({ "behind" })));
    ASSERT_TRUE(Until([&] { return gate.Arrived() == 1; }));
    // Every write from now on fails: the commit point's own write ends in its question.
    ASSERT_TRUE(QDir().mkdir(ToPath(f + ".tmp")));

    Typist typist;
    QTimer::singleShot(0, [&] {
        pressKey(&typist.edit, Qt::Key_Space, QStringLiteral(" "));
        QTimer::singleShot(0, [&] { gate.Let(1 << 10); });
    });
    MessageBoxSeam::uninstall();
    QString textWhenAsked = QStringLiteral("not asked");
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        textWhenAsked = typist.edit.text();
        for (QAbstractButton *b : box->buttons())
            if (b->text() == "&No") {
                b->click();
                break;
            }
    });
    poll.start();
    EXPECT_FALSE(db.WriteNow());
    poll.stop();
    MessageBoxSeam::install();
    EXPECT_EQ(textWhenAsked, QStringLiteral(" "));
    EXPECT_TRUE(db.IsModified());
    db.SetWriteBehind(false);
    ASSERT_TRUE(QDir().rmdir(ToPath(f + ".tmp")));
    db.SetModified(false);
}

// A write that fails asks whether to try again in one box: a change made while the box shows
// does not start a second write (and a second box) from inside it; it waits for the next one.
TEST_F(VndbsTest, AFailedWriteAsksOnceWhileChangesWait)
{
    const AnsiString f = file("vn.db");
    TVNDB db(f);
    ASSERT_TRUE(WriteDraft(&db, "d", lines({ "first" })));
    ASSERT_TRUE(db.WriteNow());
    db.SetWriteBehind(true);
    ASSERT_TRUE(QDir().mkdir(ToPath(f + ".tmp")));
    ASSERT_TRUE(WriteDraft(&db, "d", lines({ "second" })));

    MessageBoxSeam::uninstall(); // real boxes, each with its own event loop
    int most = 0;
    bool changed = false;
    QElapsedTimer clock;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        int boxes = 0;
        for (QWidget *w : QApplication::topLevelWidgets())
            boxes += qobject_cast<QMessageBox *>(w) && w->isVisible();
        most = std::max(most, boxes);
        if (!changed && boxes > 0) {
            changed = true;
            EXPECT_TRUE(WriteDraft(&db, "e", lines({ "made while asked" })));
        }
        // Long after the write-behind delay: the user answers No.
        if (clock.elapsed() > 1500)
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
                for (QAbstractButton *b : box->buttons())
                    if (b->text() == "&No") {
                        b->click();
                        break;
                    }
    });
    clock.start();
    poll.start();
    EXPECT_FALSE(db.WriteNow());
    poll.stop();
    MessageBoxSeam::install();
    EXPECT_TRUE(changed);
    EXPECT_EQ(most, 1);
    EXPECT_TRUE(db.IsModified());

    ASSERT_TRUE(QDir().rmdir(ToPath(f + ".tmp")));
    ASSERT_TRUE(db.WriteNow());
    TVNDB check(f);
    StringList l;
    ASSERT_TRUE(ReadDraft(&check, "e", l));
    EXPECT_EQ(l, lines({ "made while asked" }));
}

// The new file in place, and only the directory's sync after the rename failed: the write is
// not done (the changes are not known to be on disk), the box says the new file is in place,
// and trying again syncs the directory alone: the file is not written again (it keeps its
// inode) until something changes.
TEST_F(VndbsTest, AWriteWhoseDirectorySyncFailedIsDoneOnlyOnceTheSyncIs)
{
    struct stat st;
    const auto inode = [&st](const AnsiString &path) {
        return ::stat(path.constData(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    const AnsiString f = file("vn.db");
    TVNDB db(f);
    ASSERT_TRUE(WriteDraft(&db, "d", lines({ "first" })));
    ASSERT_TRUE(db.WriteNow());
    ASSERT_TRUE(WriteDraft(&db, "d", lines({ "second" })));

    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrYes); // tried again: the sync alone, which fails again
    MessageBoxSeam::queueAnswer(mrNo);
    vnotest::failDirectorySync = true;
    EXPECT_FALSE(db.WriteNow());
    vnotest::failDirectorySync = false;
    ASSERT_EQ(MessageBoxSeam::shown().size(), 2u);
    for (const MessageBoxRecord &box : MessageBoxSeam::shown()) {
        EXPECT_TRUE(box.text.contains("not saved yet")) << box.text.constData();
        EXPECT_TRUE(box.text.contains(
            "the new database file is in place, but not yet known to be on disk"))
            << box.text.constData();
        EXPECT_TRUE(box.text.contains(std::strerror(EIO))) << box.text.constData();
    }
    EXPECT_TRUE(db.IsModified());
    EXPECT_TRUE(db.WritePending());
    EXPECT_EQ(recordsOnDisk(f, false)["drafts/d"], "second\r\n");
    const ino_t placed = inode(f);
    ASSERT_NE(placed, ino_t(0));

    // The sync succeeds: the write is done, with no box and the same file.
    MessageBoxSeam::clear();
    EXPECT_TRUE(db.WriteNow());
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_FALSE(db.IsModified());
    EXPECT_EQ(inode(f), placed);

    // Once more, with a change made after the failed sync: that write takes the change, and so
    // writes the file anew.
    ASSERT_TRUE(WriteDraft(&db, "d", lines({ "third" })));
    MessageBoxSeam::queueAnswer(mrNo);
    vnotest::failDirectorySync = true;
    EXPECT_FALSE(db.WriteNow());
    vnotest::failDirectorySync = false;
    const ino_t third = inode(f);
    ASSERT_TRUE(WriteDraft(&db, "e", lines({ "later" })));
    MessageBoxSeam::clear();
    EXPECT_TRUE(db.WriteNow());
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_NE(inode(f), third);
    EXPECT_EQ(recordsOnDisk(f, false)["drafts/d"], "third\r\n");
    EXPECT_EQ(recordsOnDisk(f, false)["drafts/e"], "later\r\n");
    EXPECT_FALSE(db.IsModified());
}

// A commit point's write whose end reaches the event loop while the commit point still waits
// for it (the wait turns the loop, and a busy machine may bring the end there first): the
// commit point alone takes that end. Its failure is asked about once, and the user's No is the
// last word: no other write starts and no other box comes. Each write is held at the gate until
// the commit point's wait turns the loop; it then goes on, and the loop turns inside that same
// turn until the write's end has been delivered, before the wait can see the write done.
TEST_F(VndbsTest, ACommitPointAloneTakesTheEndOfItsWriteThatComesDuringItsWait)
{
    struct Syncs {
        ~Syncs() { vnotest::failDirectorySync = false; }
    } syncs;
    const AnsiString f = file("vn.db");
    TVNDB db(f);
    ASSERT_TRUE(WriteDraft(&db, "d", lines({ "first" })));
    ASSERT_TRUE(db.WriteNow());
    ASSERT_TRUE(WriteDraft(&db, "d", lines({ "second" })));

    // The store's only events of its own kind are the ends of its writes.
    struct EndsDelivered : QObject {
        int count = 0;
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() >= QEvent::User && e->type() <= QEvent::MaxUser)
                ++count;
            return false;
        }
    } ends;
    qApp->installEventFilter(&ends);
    int let = 0;
    bool delivered = true;
    {
        storetest::WriteGate gate;
        QTimer step;
        QObject::connect(&step, &QTimer::timeout, [&] {
            if (gate.Arrived() <= let)
                return;
            // Were a No not the end, writes would go on failing and asking: the third is let
            // succeed, so that such a fault ends the test rather than hanging it.
            if (++let == 3)
                vnotest::failDirectorySync = false;
            const int before = ends.count;
            gate.Let(1);
            delivered = storetest::Until([&] { return ends.count > before; }) && delivered;
        });
        step.start(1);

        MessageBoxSeam::clear();
        MessageBoxSeam::queueAnswer(mrNo);
        MessageBoxSeam::queueAnswer(mrNo); // only ever asked when the No above was not the end
        vnotest::failDirectorySync = true;
        EXPECT_FALSE(db.WriteNow());
        vnotest::failDirectorySync = false;
    }
    qApp->removeEventFilter(&ends);
    EXPECT_TRUE(delivered);
    EXPECT_EQ(let, 1);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1u);
    EXPECT_TRUE(MessageBoxSeam::last().text.contains("not yet known to be on disk"))
        << MessageBoxSeam::last().text.constData();
    EXPECT_FALSE(db.WriteRunning());
    EXPECT_TRUE(db.IsModified());

    MessageBoxSeam::clear();
    EXPECT_TRUE(db.WriteNow());
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_EQ(recordsOnDisk(f, false)["drafts/d"], "second\r\n");
}

// The write behind's own failure box says the same, and its retry syncs alone as well.
TEST_F(VndbsTest, AWriteBehindWhoseDirectorySyncFailedSaysTheFileIsInPlace)
{
    const AnsiString f = file("vn.db");
    TVNDB db(f);
    ASSERT_TRUE(WriteDraft(&db, "d", lines({ "first" })));
    ASSERT_TRUE(db.WriteNow());
    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrNo);
    vnotest::failDirectorySync = true;
    db.SetWriteBehind(true);
    ASSERT_TRUE(WriteDraft(&db, "d", lines({ "behind" })));
    ASSERT_TRUE(Until([&] { return !db.WriteRunning() && !MessageBoxSeam::shown().isEmpty(); }));
    vnotest::failDirectorySync = false;
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1u);
    const AnsiString text = MessageBoxSeam::last().text;
    EXPECT_TRUE(text.contains("the new database file is in place, but not yet known to be on disk"))
        << text.constData();
    EXPECT_TRUE(db.IsModified());
    struct stat before, after;
    ASSERT_EQ(::stat(f.constData(), &before), 0);
    db.SetWriteBehind(false);
    EXPECT_TRUE(db.WriteNow());
    ASSERT_EQ(::stat(f.constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(db.IsModified());
    EXPECT_EQ(recordsOnDisk(f, false)["drafts/d"], "behind\r\n");
}

namespace {

// A stand-in whose Secure Mode command may always go on (the permission asked before a change of
// passphrase is granted).
class PermittingCrypto : public FakeCrypto {
public:
    int AskPermission(TVNDB *, QWidget *) override { return mrOk; }
};

} // namespace

// Secure Mode set, or its passphrase changed, while a write behind runs (plain, or under the old
// passphrase): the running write does not carry the change, so its end leaves it marked, and the
// command's own write puts the file under the new passphrase before it says so.
TEST_F(VndbsTest, SecureModeSetOrChangedWhileAWriteBehindRunsReachesTheFile)
{
    for (const bool change : { false, true }) {
        SCOPED_TRACE(change ? "passphrase changed" : "Secure Mode set");
        PermittingCrypto crypto;
        SetSecureModeCrypto(&crypto);
        MessageBoxSeam::clear();
        const AnsiString f = file(change ? "changed.db" : "set.db");
        TVNDB db(f);
        ASSERT_TRUE(WriteDraft(&db, "d", lines({ "first" })));
        if (change) {
            AnsiString old = "old";
            ASSERT_TRUE(db.SetSecureModePassphrase(old));
        }
        ASSERT_TRUE(db.WriteNow());
        WriteGate gate;
        db.SetWriteBehind(true);
        ASSERT_TRUE(WriteDraft(&db, "d", lines({ "second" })));
        ASSERT_TRUE(Until([&] { return gate.Arrived() == 1; }));

        // The user answers the dialog while that write is still held; it goes on once the new
        // passphrase is kept.
        SecModeDriver driver;
        driver.steps = { [&](TDBSecModeDlg *d) {
            SecModeDriver::enter("new words", "new words")(d);
            gate.Let(1 << 10);
        } };
        ASSERT_TRUE(SecModeChangeSecureMode(&db, nullptr));
        EXPECT_EQ(driver.modes, QList<int> { change ? TDBSecModeDlg::ModeChange : TDBSecModeDlg::ModeSet });
        ASSERT_FALSE(MessageBoxSeam::shown().isEmpty());
        EXPECT_TRUE(MessageBoxSeam::last().text.startsWith("Secure Mode is set!"))
            << MessageBoxSeam::last().text.constData();
        EXPECT_FALSE(db.IsModified());
        const QByteArray sealed = vnotest::readFile(ToPath(f));
        ASSERT_TRUE(sealed.startsWith("FAKEPGP"));
        imagecheck::Tree tree;
        EXPECT_EQ(imagecheck::check(FakeCrypto::unseal(sealed, "n"), &tree), QString());
        EXPECT_EQ(tree.records["drafts/d"], "second\r\n");
        db.SetWriteBehind(false);
        db.DeletePassphraseHolder();
        db.SetModified(false);
        SetSecureModeCrypto(&plain);
    }
}

// Text a compose window keeps when typing pauses asks for a write at once: asked while a write
// runs, it is written as soon as that one ends, not a write-behind delay later.
TEST_F(VndbsTest, AWriteAskedForAtOnceDuringAWriteFollowsItAtOnce)
{
    const AnsiString f = file("vn.db");
    TVNDB db(f);
    WriteGate gate;
    db.SetWriteBehind(true);
    ASSERT_TRUE(WriteDraft(&db, "d", lines({ "typed" })));
    ASSERT_TRUE(Until([&] { return gate.Arrived() == 1; }));
    ASSERT_TRUE(WriteRecoveryCopy(&db, "w1", lines({ "paused" })));
    db.WriteSoon(true);
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(gate.Arrived(), 1);

    // The running write ends; the next turns of the event loop (far quicker than any delay a
    // write behind waits) start the one asked for.
    gate.Let(1);
    int idleTurns = 0;
    ASSERT_TRUE(Until([&] {
        return gate.Arrived() == 2 || (!db.WriteRunning() && ++idleTurns > 5);
    }));
    EXPECT_EQ(gate.Arrived(), 2);
    gate.Let(1);
    ASSERT_TRUE(Until([&] { return !db.WriteRunning() && !db.IsModified(); }));
    StringList l;
    TVNDB check(f);
    ASSERT_TRUE(ReadRecoveryCopy(&check, "w1", l));
    EXPECT_EQ(l, lines({ "paused" }));
    db.SetWriteBehind(false);
}

namespace {

// A Secure Mode write whose end shows a box (a failure said by the encryption itself): the box's
// event loop runs what is due meanwhile, here a change asked to be written at once.
class BoxAtTheEndCrypto : public FakeCrypto {
public:
    std::function<void()> inBox;
    class Write : public TSecureModeWrite {
    public:
        Write(BoxAtTheEndCrypto *crypto, std::unique_ptr<TMemoryStream::Reading> image)
            : crypto(crypto)
            , image(std::move(image))
        {
        }
        bool Run() override
        {
            image.reset();
            return true;
        }
        bool Finish() override
        {
            if (const std::function<void()> box = std::exchange(crypto->inBox, {}))
                box();
            return false;
        }

    private:
        BoxAtTheEndCrypto *crypto;
        std::unique_ptr<TMemoryStream::Reading> image;
    };
    std::unique_ptr<TSecureModeWrite> PrepareWrite(
        std::unique_ptr<TMemoryStream::Reading> image, TVNDB *) override
    {
        return std::make_unique<Write>(this, std::move(image));
    }
};

} // namespace

// Waiting for a write (before the image is replaced or dropped) leaves none running, whatever
// its end's box let happen: the database can then go without a worker posting to it.
TEST_F(VndbsTest, AwaitingAWriteLeavesNoneRunning)
{
    BoxAtTheEndCrypto crypto;
    SetSecureModeCrypto(&crypto);
    const AnsiString f = file("vn.db");
    {
        TVNDB db(f);
        AnsiString pass = "secret";
        ASSERT_TRUE(db.SetSecureModePassphrase(pass));
        WriteGate gate;
        db.SetWriteBehind(true);
        ASSERT_TRUE(WriteDraft(&db, "d", lines({ "first" })));
        ASSERT_TRUE(Until([&] { return gate.Arrived() == 1; }));
        crypto.inBox = [&] {
            EXPECT_TRUE(WriteRecoveryCopy(&db, "w1", lines({ "paused" })));
            db.WriteSoon(true);
            for (int i = 0; i < 5; ++i)
                QCoreApplication::processEvents();
        };
        gate.Let(1 << 10);
        db.AwaitWrite();
        EXPECT_FALSE(db.WriteRunning());
        EXPECT_EQ(gate.Arrived(), 1);
        EXPECT_TRUE(db.IsModified());
        db.DeletePassphraseHolder();
        db.SetModified(false);
    }
    SetSecureModeCrypto(&plain);
}

// Records written into databases of 1 to 8 MB while writes behind run: each write makes room
// for its record, which may move the image's bytes (a new database grows through 2 MB) while a
// worker reads them for the file. The worker waits meanwhile: no crash, every file written is a
// whole database, and at the end each file holds every record as last written.
// VNO_STORE_STRESS_ROUNDS sets the number of records written (a soak writes many thousands).
TEST_F(VndbsTest, RecordsWrittenWhileWritesBehindRunKeepEveryFileWhole)
{
    const int rounds = StressRounds(400);
    // In memory where the system has it: the test is about the image, not the disk.
    QTemporaryDir shm(QDir(QStringLiteral("/dev/shm")).exists()
            ? QStringLiteral("/dev/shm/vno-stress-XXXXXX")
            : QDir::tempPath() + QStringLiteral("/vno-stress-XXXXXX"));
    ASSERT_TRUE(shm.isValid());
    constexpr qint64 MB = qint64(1) << 20;
    QByteArray noise(256 * 1024, '\0');
    std::mt19937 rng(47);
    for (char &c : noise)
        c = char('!' + rng() % 90);
    int round = 0, databases = 0, writesSeen = 0;
    while (round < rounds && !HasFailure()) {
        const AnsiString f = FromPath(shm.filePath(QStringLiteral("vn%1.db").arg(databases++)));
        const qint64 largest = MB + qint64(rng() % quint32(7 * MB));
        std::map<std::string, std::string> expected;
        {
            TVNDB db(f);
            db.SetWriteBehind(true);
            while (db.GetManager()->GetEnd() < largest && round < rounds && !HasFailure()) {
                ++round;
                const std::string key = "r" + std::to_string(rng() % 64);
                if (rng() % 4 == 0) {
                    if (expected.erase("drafts/" + key)) {
                        ASSERT_TRUE(DeleteDraft(&db, key.c_str()));
                    }
                } else {
                    // A line that compresses little, of any length up to 128 KB.
                    const quint32 n = 1 + rng() % quint32(128 * 1024);
                    const quint32 from = rng() % quint32(noise.size() - n);
                    StringList l;
                    l.Add(noise.mid(from, n));
                    ASSERT_TRUE(WriteDraft(&db, key.c_str(), l));
                    expected["drafts/" + key] = l.Text().toStdString();
                }
                if (round % 5 == 0)
                    db.WriteSoon(true);
                writesSeen += db.WriteRunning();
                QCoreApplication::processEvents();
                if (round % 40 == 0) {
                    // Whatever was last written is a whole database.
                    const QByteArray bytes = vnotest::readFile(ToPath(f));
                    if (!bytes.isEmpty()) {
                        ASSERT_EQ(imagecheck::check(bytes, nullptr, false), QString());
                    }
                }
            }
            ASSERT_TRUE(db.WriteNow());
            db.SetWriteBehind(false);
        }
        auto onDisk = recordsOnDisk(f, false);
        for (auto it = onDisk.begin(); it != onDisk.end();)
            it = it->first.rfind("drafts/", 0) == 0 ? std::next(it) : onDisk.erase(it);
        ASSERT_EQ(onDisk, expected) << "database " << databases;
        QFile::remove(ToPath(f));
    }
    EXPECT_GT(writesSeen, 0);
    EXPECT_GT(databases, 1);
}

// A temporary copy that a write cut short left beside the database is gone once the database
// has opened whole: plain or encrypted, or a link there (removed itself; what it leads to stays).
// An unencrypted one (it begins with the image's signature) beside an encrypted database is
// left for the secure erasure of such copies, and one beside no database file at all, which the
// user chose not to take, stays.
TEST_F(VndbsTest, TheOpenRemovesTheTemporaryOfAWriteCutShort)
{
    struct Case {
        const char *name;
        bool secure;     // the database is encrypted
        bool database;   // a database file is there
        const char *tmp; // what the temporary holds; empty: a link to an outside file
        bool removed;
    };
    const Case cases[] = {
        { "plain beside plain", false, true, "plain", true },
        { "encrypted beside plain", false, true, "FAKEPGP...", true },
        { "encrypted beside encrypted", true, true, "FAKEPGP...", true },
        { "plain beside encrypted", true, true, "whole", false },
        // A write cut before a whole signature holds nothing in the clear.
        { "cut at its start beside encrypted", true, true, "VN", true },
        { "a link", false, true, "", true },
        { "no database file, not taken", false, false, "whole", false },
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(dir.path()).mkdir(QString::number(n));
        const AnsiString f = file((std::to_string(n) + "/vn.db").c_str());
        const AnsiString outside = file((std::to_string(n) + "/outside").c_str());
        ++n;
        {
            TVNDB db(f);
            ASSERT_TRUE(WriteDraft(&db, "d", lines({ "kept" })));
            db.Commit();
        }
        const QByteArray image = vnotest::readFile(ToPath(f));
        const QString tmp = ToPath(TempDatabaseFileName(f));
        if (!*c.tmp) {
            ASSERT_TRUE(vnotest::writeFile(ToPath(outside), "not ours to remove"));
            ASSERT_EQ(::symlink(outside.constData(), tmp.toLocal8Bit().constData()), 0);
        } else {
            ASSERT_TRUE(vnotest::writeFile(
                tmp, std::strcmp(c.tmp, "whole") == 0 ? image : QByteArray(c.tmp)));
        }
        if (!c.database)
            QFile::remove(ToPath(f));
        if (c.secure)
            vnotest::writeFile(ToPath(f), FakeCrypto::seal(image, "secret"));
        FakeCrypto crypto;
        SetSecureModeCrypto(&crypto);
        crypto.answers = { "secret" };
        MessageBoxSeam::clear();
        MessageBoxSeam::queueAnswer(mrNo); // the copy is not taken for the database
        TVNDB *db = OpenDatabase(f);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(db->IsSecureMode(), c.secure);
        EXPECT_EQ(QFileInfo(tmp).isSymLink() || QFileInfo::exists(tmp), !c.removed);
        if (!*c.tmp) {
            EXPECT_EQ(vnotest::readFile(ToPath(outside)), QByteArray("not ours to remove"));
        }
        db->SetModified(false);
        CloseDatabase(db);
        SetSecureModeCrypto(&plain);
    }
}

namespace {

// The address space this process uses now, in bytes (VmSize).
qint64 addressSpaceInUse()
{
    const QByteArray status = vnotest::readFile(QStringLiteral("/proc/self/status"));
    for (const QByteArray &line : status.split('\n'))
        if (line.startsWith("VmSize:"))
            return line.mid(7).trimmed().split(' ').value(0).toLongLong() * 1024;
    return 0;
}

constexpr const char *kLimitedDatabase = "VNO_TEST_LIMITED_DATABASE";
constexpr const char *kLimitedRoom = "VNO_TEST_LIMITED_ROOM";
constexpr const char *kLimitedFrom = "VNO_TEST_LIMITED_FROM";

} // namespace

// The half of the test below that runs in a child process: it opens the database the parent
// made, limits its address space to what it uses then and the room it is given, and queues
// large messages into it as Queue does (both copies stored, then written at once; a write that
// fails and is not tried again takes them out) until memory runs out. It prints each round and
// the boxes shown in it.
TEST_F(VndbsTest, DISABLED_QueueingUnderAnAddressSpaceLimit)
{
    const QByteArray f = qgetenv(kLimitedDatabase);
    const qint64 room = qgetenv(kLimitedRoom).toLongLong();
    ASSERT_FALSE(f.isEmpty());
    ASSERT_GT(room, 0);
    std::mt19937 rng(52);
    AnsiString noise(qsizetype(2) << 20, '\0');
    for (char &c : noise)
        c = char(' ' + rng() % 95);
    const StringList message = lines({ noise });
    // Limited from the start, as the whole program would be, or from once the database is open
    // (its image then has the room it set aside, and the rest of memory is short).
    const bool fromTheStart = qgetenv(kLimitedFrom) == "start";
    const auto limitNow = [room] {
        const rlim_t limit = rlim_t(addressSpaceInUse() + room);
        const struct rlimit lim = { limit, limit };
        return ::setrlimit(RLIMIT_AS, &lim) == 0;
    };
    if (fromTheStart) {
        ASSERT_TRUE(limitNow());
    }
    auto db = std::make_unique<TVNDB>(AnsiString(f));
    ASSERT_EQ(db->ErrorCode(), 0);
    db->SetWriteBehind(true);
    if (!fromTheStart) {
        ASSERT_TRUE(limitNow());
    }
    bool failed = false;
    for (int round = 0; round < 40 && !failed; ++round) {
        MessageBoxSeam::clear();
        for (int i = 0; i < 8; ++i)
            MessageBoxSeam::queueAnswer(mrNo);
        const AnsiString key = "m" + AnsiString::number(round);
        bool stored = QueueMessageWithOriginal(db.get(), key, message, message);
        if (stored && !db->WriteNow(nullptr)) {
            DeleteQueuedMessage(db.get(), "messages", key);
            DeleteQueuedMessage(db.get(), "original", key);
            stored = false;
        }
        failed = !stored;
        // The writes behind that follow (of what a failed Queue took out again) come and go.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < (failed ? 2000 : 0) || db->WriteRunning())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::printf("@@round\t%d\t%d\n", round, int(stored));
        for (const MessageBoxRecord &r : MessageBoxSeam::shown()) {
            AnsiString text = r.text;
            text.replace('\n', ' ');
            std::printf("@@box\t%d\t%s\n", round, text.constData());
        }
        std::fflush(stdout);
    }
    db->SetWriteBehind(false);
    MessageBoxSeam::clear();
    for (int i = 0; i < 8; ++i)
        MessageBoxSeam::queueAnswer(mrNo);
    db.reset();
}

// Want of memory under a real address-space limit, a large database open and large messages
// queued into it until memory runs out: one Queue that fails shows one box, which says that
// memory is short (the record refused, or the write that asks whether to try again), never a
// second one for the writes behind that follow it; the file stays whole. With little room once
// the database is open the write fails; limited from the start, the change itself is refused.
TEST_F(VndbsTest, WantOfMemoryUnderAnAddressSpaceLimitShowsOneBox)
{
    if (kSanitizerHoldsTheAddressSpace)
        GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than any limit";
    const AnsiString f = file("vn.db");
    {
        TVNDB db(f);
        std::mt19937 rng(22);
        AnsiString noise(qsizetype(2) << 20, '\0');
        for (int i = 0; i < 13; ++i) {
            for (char &c : noise)
                c = char(' ' + rng() % 95);
            ASSERT_TRUE(WriteDraft(&db, ("d" + std::to_string(i)).c_str(), lines({ noise })));
        }
        ASSERT_TRUE(db.WriteNow());
    }
    ASSERT_GT(QFileInfo(ToPath(f)).size(), qint64(20) << 20);
    const struct {
        qint64 room;
        const char *from;
    } limits[] = { { qint64(512) << 10, "open" }, { qint64(80) << 20, "start" } };
    for (const auto &[room, from] : limits) {
        SCOPED_TRACE("room " + std::to_string(room >> 10) + " KB from the " + from);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kLimitedDatabase), ToPath(f));
        env.insert(QString::fromLatin1(kLimitedRoom), QString::number(room));
        env.insert(QString::fromLatin1(kLimitedFrom), QString::fromLatin1(from));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
            { QStringLiteral("--gtest_also_run_disabled_tests"),
                QStringLiteral(
                    "--gtest_filter=VndbsTest.DISABLED_QueueingUnderAnAddressSpaceLimit") });
        ASSERT_TRUE(child.waitForFinished(180000));
        const QByteArray out = child.readAllStandardOutput();
        ASSERT_EQ(child.exitStatus(), QProcess::NormalExit) << out.constData();
        EXPECT_EQ(child.exitCode(), 0) << out.constData();
        std::map<int, bool> stored;
        std::map<int, QList<QByteArray>> boxes;
        for (const QByteArray &line : out.split('\n')) {
            const QList<QByteArray> parts = line.split('\t');
            if (parts.value(0) == "@@round")
                stored[parts.value(1).toInt()] = parts.value(2) == "1";
            else if (parts.value(0) == "@@box")
                boxes[parts.value(1).toInt()].append(parts.value(2));
        }
        int failures = 0;
        for (const auto &[round, ok] : stored) {
            SCOPED_TRACE("round " + std::to_string(round));
            const QList<QByteArray> &shown = boxes[round];
            if (ok) {
                EXPECT_TRUE(shown.isEmpty()) << shown.value(0).constData();
                continue;
            }
            ++failures;
            ASSERT_EQ(shown.size(), 1) << out.constData();
            EXPECT_TRUE(shown[0].contains("memory")) << shown[0].constData();
            EXPECT_FALSE(shown[0].contains("read")) << shown[0].constData();
        }
        EXPECT_EQ(failures, 1) << "memory never ran out: " << out.constData();
        EXPECT_EQ(imagecheck::check(vnotest::readFile(ToPath(f)), nullptr, false), QString());
    }
}

// A key that names a block of the free list names what a deleted record left there, never a
// record: the salvage names it as lost and brings none of the freed bytes, whether the key's
// directory entry was pointed into the free list or the free list was laid over the key's
// record. The other records come over. In Secure Mode too.
TEST_F(VndbsTest, TheSalvageNeverBringsAFreeBlockAsARecord)
{
    const AnsiString f = file("vn.db");
    const AnsiString kept = f + ".damaged";
    // Longer than any directory block of the file, so that the directory written after the
    // delete does not take the freed block.
    AnsiString secret = "DELETED-SECRET";
    for (int i = 0; i < 400; ++i)
        secret += char('a' + (i * 7919) % 26) + AnsiString::number(i);
    {
        // Before the others, so that its block is not the last one (freed, that would shorten
        // the data area), after one deleted with it, whose room takes the directory written
        // after the delete.
        TVNDB db(f);
        AnsiString pad;
        quint32 x = 2166136261u;
        for (int i = 0; i < 600; ++i) {
            x = x * 16777619u ^ quint32(i);
            pad += char('a' + x % 26);
        }
        ASSERT_TRUE(WriteDraft(&db, "pad", lines({ pad })));
        ASSERT_TRUE(WriteDraft(&db, "x", lines({ secret })));
        for (int i = 1; i <= 5; ++i)
            ASSERT_TRUE(WriteDraft(&db, "d" + AnsiString::number(i),
                lines({ "draft " + AnsiString::number(i) })));
        ASSERT_TRUE(db.WriteNow());
    }
    quint32 gone = 0;
    {
        TDB raw(f, true);
        ASSERT_TRUE(raw.GetPosition(P({ "drafts", "x" }), gone));
    }
    // The deleted record's block as it was: the store zeroes a block it frees, so these bytes
    // are put back into the free block, as a file written otherwise (or made by hand) holds them.
    const QByteArray before = vnotest::readFile(ToPath(f));
    const QByteArray stale = before.mid(gone - 4, 12 + imagecheck::u32(before, gone + 4));
    {
        TVNDB db(f);
        ASSERT_TRUE(DeleteDraft(&db, "pad"));
        ASSERT_TRUE(DeleteDraft(&db, "x"));
        ASSERT_TRUE(db.WriteNow());
    }
    QByteArray img = vnotest::readFile(ToPath(f));
    img.replace(gone - 4, stale.size(), stale);
    quint32 d5 = 0, drafts = 0;
    {
        TDB raw(f, true);
        ASSERT_EQ(raw.ErrorCode(), 0);
        ASSERT_TRUE(raw.GetPosition(P({ "drafts", "d5" }), d5));
        ASSERT_TRUE(raw.GetPosition("drafts", drafts));
    }
    QFile::remove(ToPath(f));
    const imagecheck::Header h = imagecheck::header(img);
    // The deleted record's block is free, whole, and holds what the record held.
    bool freed = false;
    for (const imagecheck::FreeEntry &e : h.freeList)
        freed = freed || (e.pos <= gone - 4 && gone - 4 + stale.size() <= e.pos + e.size);
    ASSERT_TRUE(freed);
    bool inflated = false;
    ASSERT_TRUE(imagecheck::inflateAll(img.mid(gone + 8, imagecheck::u32(img, gone + 4)), &inflated)
                    .contains("DELETED-SECRET"));
    ASSERT_TRUE(inflated);

    const auto set32 = [](QByteArray &b, quint32 at, quint32 v) {
        QByteArray w;
        imagecheck::put32(w, v);
        b.replace(at, 4, w);
    };
    struct Case {
        const char *name;
        std::function<void(QByteArray &)> damage;
    };
    const Case cases[] = {
        { "d5's directory entry pointed into the free list",
            [&](QByteArray &b) {
                const quint32 names = drafts + 8 + imagecheck::u32(b, drafts + 4);
                quint32 at = names;
                while (imagecheck::u32(b, at) != d5)
                    at += 4;
                set32(b, at, gone);
            } },
        { "a free entry laid over d5's record",
            [&](QByteArray &b) {
                const quint32 n = imagecheck::u32(b, h.end);
                b.resize(h.end + 4 + 8 * (n + 1));
                QList<imagecheck::FreeEntry> list = h.freeList;
                list.append({ d5 - 4, imagecheck::u32(b, d5 - 4) });
                std::sort(list.begin(), list.end(),
                    [](const auto &x, const auto &y) { return x.pos < y.pos; });
                set32(b, h.end, n + 1);
                for (quint32 i = 0; i <= n; ++i) {
                    set32(b, h.end + 4 + 4 * i, list[int(i)].pos);
                    set32(b, h.end + 4 + 4 * (n + 1 + i), list[int(i)].size);
                }
            } },
    };
    FakeCrypto crypto;
    for (const Case &c : cases) {
        for (const bool secure : { false, true }) {
            SCOPED_TRACE(std::string(c.name) + (secure ? ", encrypted" : ""));
            QByteArray b = img;
            c.damage(b);
            ASSERT_TRUE(vnotest::writeFile(ToPath(f), b));
            {
                TDB probe(f, true);
                EXPECT_TRUE(TDB::IsDamageCode(probe.ErrorCode())) << probe.ErrorCode();
            }
            QFile::remove(ToPath(f));
            ASSERT_TRUE(
                vnotest::writeFile(ToPath(kept), secure ? FakeCrypto::seal(b, "secret") : b));
            if (secure) {
                crypto.answers = { "secret" };
                SetSecureModeCrypto(&crypto);
            }
            MessageBoxSeam::clear();
            MessageBoxSeam::queueAnswer(mrYes);
            TVNDB *db = OpenDatabase(f);
            ASSERT_NE(db, nullptr);
            ASSERT_EQ(MessageBoxSeam::shown().size(), 2);
            const AnsiString text = MessageBoxSeam::last().text;
            EXPECT_TRUE(text.startsWith("I've brought 4 records from " + kept)) << text.constData();
            EXPECT_TRUE(text.contains("I couldn't read these")) << text.constData();
            EXPECT_TRUE(text.contains("   drafts/d5\n")) << text.constData();
            EXPECT_EQ(lostNamed(text), 1) << text.constData();
            StringList l;
            for (int i = 1; i <= 4; ++i) {
                ASSERT_TRUE(ReadDraft(db, "d" + AnsiString::number(i), l)) << i;
                EXPECT_EQ(l, lines({ "draft " + AnsiString::number(i) }));
            }
            EXPECT_FALSE(DraftExists(db, "d5"));
            EXPECT_FALSE(DraftExists(db, "x"));
            // No record of the new database holds the freed bytes.
            imagecheck::Tree tree;
            const QByteArray written = vnotest::readFile(ToPath(f));
            ASSERT_EQ(imagecheck::check(
                          secure ? FakeCrypto::unseal(written, "secret") : written, &tree),
                QString());
            for (const auto &[path, content] : tree.records)
                EXPECT_EQ(content.find("DELETED-SECRET"), std::string::npos) << path;
            if (secure) {
                db->DeletePassphraseHolder();
                db->SetModified(false);
            }
            CloseDatabase(db);
            SetSecureModeCrypto(&plain);
            QFile::remove(ToPath(f));
            QFile::remove(ToPath(kept));
        }
    }
}
