// Secure Mode end to end: the program database and the system's gpg in a temporary home. Only
// the passphrase prompt is answered by the test; everything else is the real path.

#include "store/vndbs.h"

#include "store/packdbdlgs.h"
#include "pgp/pgpactdlgs.h"

#include "dbgpghome.h"
#include "imagecheck.h"
#include "pgp/gpg.h"
#include "pgp/gpg2.h"
#include "pgp/gpgenv.h"
#include "pgp/gpgerrdlgs.h"
#include "pgp/pgpcache.h"
#include "platform/text/inifile.h"
#include "platform/ui/messagebox.h"
#include "secmodedriver.h"
#include "shell/global.h"
#include "storetest.h"
#include "writegate.h"
#include "support/failinglink.h"
#include "support/failingsync.h"
#include "support/gpghome.h"
#include "support/testutil.h"
#include "shell/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <utility>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QCoreApplication>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

using storetest::SecModeDriver;

namespace {

class GpgHome : public storetest::DbGpgHome {
public:
    void SetUp() override
    {
        // The progress window closes as soon as gpg is done (its minimum time has a test).
        TPGPactDlg::MinimumShowTime = 0;
        DbGpgHome::SetUp();
    }
};

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new GpgHome);

// The gpg operations with the passphrase prompt answered from a list (empty: cancel).
class Prompt : public TGPGSecureModeCrypto {
public:
    QList<AnsiString> answers;
    int prompts = 0;
    // Runs once, as the next passphrase goes into its holder, before gpg is started for it.
    std::function<void(TVNDB *)> beforeStore;
    // The store's gpg is running (its wait turns the event loop).
    bool storing = false;

    bool StoreSecureModePassphrase(TVNDB *db, AnsiString &passphrase) override
    {
        if (const std::function<void(TVNDB *)> before = std::exchange(beforeStore, nullptr))
            before(db);
        storing = true;
        const bool stored = TGPGSecureModeCrypto::StoreSecureModePassphrase(db, passphrase);
        storing = false;
        return stored;
    }

    bool AskPassphrase(QWidget *, AnsiString &passphrase) override
    {
        ++prompts;
        if (answers.isEmpty())
            return false;
        passphrase = answers.takeFirst();
        return true;
    }
};

QByteArray readAll(const AnsiString &path)
{
    return vnotest::readFile(ToPath(path));
}

quint64 trailerOf(const QByteArray &file)
{
    quint64 n = 0;
    for (int i = 0; i < 8; ++i)
        n |= quint64(uchar(file[file.size() - 8 + i])) << (8 * i);
    return n;
}

// What the gpg program itself makes of a Secure Mode file (its trailer left off), by the
// passphrase: what it writes when it runs with what.
QByteArray runGpgOn(const QByteArray &file, const char *passphrase, const QString &what)
{
    QProcess p;
    p.start(QStringLiteral("/usr/bin/gpg"),
        { QStringLiteral("--homedir"), ToPath(GpgHome::home), QStringLiteral("--batch"),
            QStringLiteral("--no-tty"), QStringLiteral("--quiet"),
            QStringLiteral("--pinentry-mode"), QStringLiteral("loopback"),
            QStringLiteral("--passphrase"), QString::fromLatin1(passphrase), what });
    p.waitForStarted();
    p.write(file.left(file.size() - 8));
    p.closeWriteChannel();
    p.waitForFinished(60000);
    return p.readAllStandardOutput();
}

// The plain image.
QByteArray gpgDecrypt(const QByteArray &file, const char *passphrase)
{
    return runGpgOn(file, passphrase, QStringLiteral("-d"));
}

StringList lines(std::initializer_list<AnsiString> l)
{
    return StringList(l);
}

// The records a session writes, and the check that they are all back.
void writeRecords(TVNDB *db)
{
    ASSERT_TRUE(WriteTemplate(db, "anon reply", lines({ "Subject: Re: %subject%", "" })));
    ASSERT_TRUE(WriteDraft(db, "half done", lines({ "To: x@example.org", "", "draft body" })));
    ASSERT_TRUE(WriteMailboxMessage(db, "outbox", "k1", lines({ "Subject: sent", "", "body" })));
    ASSERT_TRUE(WriteQueuedMessage(db, "messages", "k2", lines({ "Chain: a,b", "", "queued" })));
    ASSERT_TRUE(SetSettingGroup(db, "pgp", lines({ "cacheminutes=5" })));
}

void expectRecords(TVNDB *db)
{
    StringList l;
    ASSERT_TRUE(ReadTemplate(db, "anon reply", l));
    EXPECT_EQ(l, lines({ "Subject: Re: %subject%", "" }));
    ASSERT_TRUE(ReadDraft(db, "half done", l));
    EXPECT_EQ(l, lines({ "To: x@example.org", "", "draft body" }));
    ASSERT_TRUE(ReadMailboxMessage(db, "outbox", "k1", l));
    EXPECT_EQ(l, lines({ "Subject: sent", "", "body" }));
    StringList q;
    ASSERT_TRUE(ListQueue(db, "messages", q));
    EXPECT_EQ(q, lines({ "k2" }));
    EXPECT_EQ(GetSettingInt(db, "pgp", "cacheminutes", 0), 5);
}

class SecureMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        MessageBoxSeam::clear();
        GPGErrorSeam::clear();
        SetSecureModeCrypto(&prompt);
        QFile::remove(ToPath(GetIniFileName()));
        erased.clear();
        GPGSetEraseFile([this](const AnsiString &path) {
            erased << path;
            return QFile::remove(ToPath(path));
        });
        file = GpgHome::home + "vn.db";
        for (const AnsiString &f :
            { file, TempDatabaseFileName(file), AsideDatabaseFileName(file), file + ".damaged" })
            QFile::remove(ToPath(f));
    }
    void TearDown() override
    {
        SetSecureModeCrypto(nullptr);
        GPGSetEraseFile(nullptr);
        QFile::remove(ToPath(GetIniFileName()));
    }

    // A plain database with the test records.
    void makePlainDatabase()
    {
        TVNDB *db = OpenDatabase(file);
        ASSERT_NE(db, nullptr);
        writeRecords(db);
        db->Commit();
        CloseDatabase(db);
    }

    // The plain database switched to Secure Mode and committed.
    void makeSecureDatabase(const char *passphrase)
    {
        makePlainDatabase();
        ASSERT_TRUE(readAll(file).startsWith("VN\x02\x05"));
        TVNDB *db = OpenDatabase(file);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(prompt.prompts, 0); // a plain file is opened without a prompt
        AnsiString pass = passphrase;
        ASSERT_TRUE(db->SetSecureModePassphrase(pass));
        EXPECT_TRUE(pass.isEmpty());
        EXPECT_TRUE(db->IsSecureMode());
        db->Commit();
        EXPECT_FALSE(db->IsModified());
        CloseDatabase(db);
    }

    void setFailingEncryption()
    {
        IniFile(GetIniFileName())
            .WriteString("gpg", "cencrypttofile",
                "--status-fd %stat% --passphrase-fd %pass% --cipher-algo NOSUCH -c --output "
                "%filename%");
    }

    Prompt prompt;
    AnsiString file;
    QList<AnsiString> erased;
};

} // namespace

// Switched to Secure Mode and committed, the file is gpg's encryption of the image followed by
// its length; the plain file it replaced is erased; reopening with the passphrase brings back
// every record, and the passphrase lives on only under the new session key.
TEST_F(SecureMode, CommittedFileIsOpenPGPWithTrailerAndReopens)
{
    makeSecureDatabase("sm passphrase");
    const QByteArray enc = readAll(file);
    ASSERT_GT(enc.size(), 8);
    EXPECT_TRUE(uchar(enc[0]) & 0x80); // an OpenPGP packet, not the database signature
    EXPECT_TRUE(GPGIsOpenPGPFile(file));
    EXPECT_FALSE(QFile::exists(ToPath(TempDatabaseFileName(file))));
    EXPECT_FALSE(QFile::exists(ToPath(AsideDatabaseFileName(file))));
    EXPECT_EQ(erased, QList<AnsiString> { AsideDatabaseFileName(file) });

    // gpg itself reads it: the image, exactly as long as the trailer says, and a sound store.
    const QByteArray image = gpgDecrypt(enc, "sm passphrase");
    ASSERT_FALSE(image.isEmpty());
    EXPECT_EQ(quint64(image.size()), trailerOf(enc));
    {
        // The same as the user does it by hand: without its last 8 bytes (left as they are,
        // gpg reports damage).
        const QString gpg = "gpg --homedir '" + ToPath(GpgHome::home)
            + "' --batch --quiet --pinentry-mode loopback --passphrase 'sm passphrase' -d";
        QProcess byHand;
        byHand.setWorkingDirectory(QFileInfo(ToPath(file)).absolutePath());
        byHand.start(QStringLiteral("/bin/sh"), { QStringLiteral("-c"),
            "head -c -8 '" + QFileInfo(ToPath(file)).fileName() + "' | " + gpg });
        ASSERT_TRUE(byHand.waitForFinished(60000));
        EXPECT_EQ(byHand.exitCode(), 0) << byHand.readAllStandardError().constData();
        EXPECT_TRUE(byHand.readAllStandardOutput() == image);
        QProcess whole;
        whole.start(QStringLiteral("/bin/sh"), { QStringLiteral("-c"), gpg + " < '" + ToPath(file) + "'" });
        ASSERT_TRUE(whole.waitForFinished(60000));
        EXPECT_NE(whole.exitCode(), 0);
    }
    imagecheck::Tree tree;
    ASSERT_EQ(imagecheck::check(image, &tree), QString());
    EXPECT_EQ(tree.records["drafts/half done"], "To: x@example.org\r\n\r\ndraft body\r\n");
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_TRUE(GPGErrorSeam::shown().isEmpty());

    prompt.answers = { "sm passphrase" };
    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(prompt.prompts, 1);
    EXPECT_TRUE(db->IsSecureMode());
    EXPECT_FALSE(db->IsModified());
    expectRecords(db);
    AnsiString key;
    ASSERT_TRUE(db->GetSessionKey(key));
    EXPECT_EQ(key.size(), 44);

    // The holder gives the passphrase back under this session's key, and holds no clear text.
    EXPECT_FALSE(db->GetPassphraseStream()->RawView().contains("sm passphrase"));
    AnsiString pass;
    ASSERT_TRUE(GPGGetSecureModePassphrase(db, pass));
    EXPECT_EQ(pass, "sm passphrase");

    // The passphrase cache keeps its entries under the same key (and reads its lifetime from the
    // database's settings).
    VNDB = db;
    {
        TPGPPassphraseCache cache;
        AnsiString signing = "signing passphrase";
        cache.Add("0x12345678", signing);
        ASSERT_EQ(cache.Count(), 1);
        EXPECT_FALSE(cache.At(0)->Stream().contains("signing"));
        AnsiString out;
        ASSERT_TRUE(cache.Lookup("0x12345678", out));
        EXPECT_EQ(out, "signing passphrase");
    }
    VNDB = nullptr;

    // Nothing changed: Commit runs no gpg and the file stays as it was.
    db->Commit();
    CloseDatabase(db);
    EXPECT_EQ(readAll(file), enc);
    EXPECT_TRUE(GPGErrorSeam::shown().isEmpty());
}

// Three wrong passphrases: three prompts and three failed decryptions, each said in words with
// the tries left and gpg's own line under it, then the open fails with error 14 and the file is
// untouched. A cancel stops at once.
TEST_F(SecureMode, WrongPassphrasesLeaveTheFileAsItWas)
{
    makeSecureDatabase("right one");
    const QByteArray enc = readAll(file);

    prompt.prompts = 0;
    prompt.answers = { "wrong one", "Right one", "right one " };
    {
        TVNDB db(file);
        EXPECT_EQ(db.ErrorCode(), DBE_CANCELLED);
        EXPECT_FALSE(db.IsSecureMode());
    }
    EXPECT_EQ(prompt.prompts, 3);
    EXPECT_TRUE(GPGErrorSeam::shown().isEmpty());
    EXPECT_EQ(readAll(file), enc);
    // Each refusal says so and how many tries are left; the open ends with a word: the program
    // closes after it.
    ASSERT_EQ(MessageBoxSeam::shown().size(), 3);
    const char *const left[] = { "You have 2 tries left.", "You have 1 try left." };
    for (int i = 0; i < 2; ++i) {
        const MessageBoxRecord box = MessageBoxSeam::shown()[i];
        EXPECT_EQ(box.type, mtError);
        EXPECT_TRUE(box.text.startsWith(AnsiString("Wrong passphrase! ") + left[i])) << box.text.constData();
        // gpg's line, under it.
        EXPECT_TRUE(box.text.contains("\n\ngpg: decryption failed: Bad session key"))
            << box.text.constData();
    }
    EXPECT_EQ(MessageBoxSeam::last().type, mtError);
    EXPECT_TRUE(MessageBoxSeam::last().text.contains("refused three times"));
    EXPECT_TRUE(MessageBoxSeam::last().text.contains("\ngpg: decryption failed: Bad session key"));
    EXPECT_TRUE(MessageBoxSeam::last().text.contains("left the file as it is"));

    prompt.prompts = 0;
    prompt.answers = { "wrong", "wrong again", "wrong still", "right one" };
    EXPECT_EQ(OpenDatabase(file), nullptr);
    EXPECT_EQ(prompt.prompts, 3);
    EXPECT_EQ(prompt.answers.size(), 1);

    // A cancel is the user's own choice: nothing more is said.
    prompt.prompts = 0;
    prompt.answers.clear();
    GPGErrorSeam::clear();
    MessageBoxSeam::clear();
    EXPECT_EQ(OpenDatabase(file), nullptr);
    EXPECT_EQ(prompt.prompts, 1);
    EXPECT_TRUE(GPGErrorSeam::shown().isEmpty());
    EXPECT_EQ(readAll(file), enc);
    EXPECT_FALSE(QFile::exists(ToPath(TempDatabaseFileName(file))));
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());

    // The right one at the third try opens it.
    prompt.answers = { "no", "nope", "right one" };
    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    expectRecords(db);
    CloseDatabase(db);
}

// A damaged or cut encrypted file is told from a wrong passphrase by what gpg reports: the first
// try ends the open with a box that says what is wrong with the file, and the file is kept as it
// was.
TEST_F(SecureMode, ADamagedEncryptedFileIsToldAtOnceAndKept)
{
    makeSecureDatabase("right one");
    const QByteArray enc = readAll(file);
    QByteArray changed = enc;
    changed[enc.size() / 2] = char(changed[enc.size() / 2] ^ 0x40);
    QByteArray longer = enc;
    longer[enc.size() - 8] = char(longer[enc.size() - 8] + 1);
    struct Case {
        const char *name;
        QByteArray bytes;
        const char *said;
    } cases[] = {
        { "cut short", enc.left(enc.size() / 2), "cut short" },
        { "a byte changed", changed, "damaged" },
        { "a length that does not match", longer, "size" },
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(vnotest::writeFile(ToPath(file), c.bytes));
        MessageBoxSeam::clear();
        prompt.prompts = 0;
        prompt.answers = { "right one", "right one", "right one" };
        EXPECT_EQ(OpenDatabase(file), nullptr) << c.name;
        EXPECT_EQ(prompt.prompts, 1) << c.name;
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1) << c.name;
        const MessageBoxRecord box = MessageBoxSeam::last();
        EXPECT_EQ(box.type, mtError);
        EXPECT_TRUE(box.text.contains(file)) << box.text.constData();
        EXPECT_TRUE(box.text.contains(c.said)) << box.text.constData();
        EXPECT_TRUE(box.text.contains("left the file as it is")) << box.text.constData();
        EXPECT_EQ(readAll(file), c.bytes) << c.name;
    }
}

// A record damaged inside an encrypted database: the session keeps the file aside, and the next
// start, given the passphrase, brings every record that still reads into a new database that
// gpg encrypts with the same passphrase; the damaged record is named and the kept file stays.
TEST_F(SecureMode, WhatStillReadsInADamagedEncryptedFileComesBackEncrypted)
{
    makeSecureDatabase("sm passphrase");
    QByteArray image = gpgDecrypt(readAll(file), "sm passphrase");
    ASSERT_FALSE(image.isEmpty());
    const AnsiString plainCopy = GpgHome::home + "plain-copy.db";
    ASSERT_TRUE(vnotest::writeFile(ToPath(plainCopy), image));
    quint32 draft = 0;
    {
        TDB raw(plainCopy, true);
        ASSERT_TRUE(raw.GetPosition(storetest::P({ "drafts", "half done" }), draft));
    }
    QFile::remove(ToPath(plainCopy));
    image[draft + 12] = char(image[draft + 12] ^ 0x55); // inside its compressed bytes
    {
        TVNDB scratch { AnsiString() };
        scratch.SetFileName(file);
        TMemoryStream *m = scratch.GetMemoryStream();
        m->SetSize(0);
        m->Seek(0);
        m->Write(image.constData(), image.size());
        AnsiString pass = "sm passphrase";
        ASSERT_TRUE(GPGEncryptFileConventional(&scratch, pass));
        scratch.SetFileName(AnsiString());
    }
    prompt.answers = { "sm passphrase" };
    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    StringList l;
    MessageBoxSeam::clear();
    EXPECT_FALSE(ReadDraft(db, "half done", l));
    ASSERT_TRUE(db->IsDamaged());
    db->Commit();
    CloseDatabase(db);
    const AnsiString kept = file + ".damaged";
    const QByteArray keptBytes = readAll(kept);
    ASSERT_TRUE(GPGIsOpenPGPFile(kept));
    ASSERT_FALSE(QFile::exists(ToPath(file)));

    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrYes);
    prompt.prompts = 0;
    prompt.answers = { "sm passphrase" };
    db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(prompt.prompts, 1);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 2);
    EXPECT_EQ(MessageBoxSeam::shown()[0].type, mtConfirmation);
    const AnsiString said = MessageBoxSeam::last().text;
    EXPECT_TRUE(said.startsWith("I've brought ")) << said.constData();
    EXPECT_TRUE(said.contains("I couldn't read these, and they are not in it:  \n   drafts/half "
                              "done\n"))
        << said.constData();
    EXPECT_TRUE(GPGErrorSeam::shown().isEmpty());
    EXPECT_TRUE(db->IsSecureMode());
    EXPECT_FALSE(db->IsModified());
    ASSERT_TRUE(ReadTemplate(db, "anon reply", l));
    EXPECT_EQ(l, lines({ "Subject: Re: %subject%", "" }));
    db->Commit();
    CloseDatabase(db);
    EXPECT_EQ(readAll(kept), keptBytes);

    // The new file is gpg's, under the same passphrase, and holds what was brought over.
    ASSERT_TRUE(GPGIsOpenPGPFile(file));
    imagecheck::Tree tree;
    ASSERT_EQ(imagecheck::check(gpgDecrypt(readAll(file), "sm passphrase"), &tree), QString());
    EXPECT_EQ(tree.records.count("drafts/half done"), 0u);
    EXPECT_EQ(tree.records["templates/anon reply"], "Subject: Re: %subject%\r\n\r\n");
    MessageBoxSeam::clear();
    prompt.answers = { "sm passphrase" };
    db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    ASSERT_TRUE(ListQueue(db, "messages", l));
    EXPECT_EQ(l, lines({ "k2" }));
    CloseDatabase(db);
    QFile::remove(ToPath(kept));
}

// A file of random bytes that starts like an OpenPGP packet is no encrypted database: nobody is
// asked for a passphrase, the file is called damaged and kept, and gpg leaves nothing behind.
TEST_F(SecureMode, RandomBytesAreADamagedFileNotAnEncryptedOne)
{
    QByteArray bytes(5000, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), int(bytes.size()));
    bytes[0] = char(0xac);
    ASSERT_TRUE(vnotest::writeFile(ToPath(file), bytes));
    const QStringList before = QDir(ToPath(GpgHome::home)).entryList(QDir::AllEntries | QDir::Hidden);
    prompt.answers = { "anything" };
    EXPECT_EQ(OpenDatabase(file), nullptr);
    EXPECT_EQ(prompt.prompts, 0);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().type, mtError);
    EXPECT_TRUE(MessageBoxSeam::last().text.contains("is empty or damaged"));
    EXPECT_EQ(readAll(file), bytes);
    EXPECT_EQ(QDir(ToPath(GpgHome::home)).entryList(QDir::AllEntries | QDir::Hidden), before);
}

// Whatever the umask, the database file is the user's alone in every form it takes: plain,
// encrypted, and plain again, even where a leftover temporary file was readable by others.
TEST_F(SecureMode, TheDatabaseFileIsTheUsersAloneInEveryForm)
{
    const mode_t mask = ::umask(022);
    const auto leftover = [this] {
        const AnsiString tmp = TempDatabaseFileName(file);
        ASSERT_TRUE(vnotest::writeFile(ToPath(tmp), "left over"));
        ASSERT_EQ(::chmod(tmp.constData(), 0644), 0);
    };
    const auto modeOf = [](const AnsiString &path) {
        struct stat st {};
        return ::stat(path.constData(), &st) == 0 ? st.st_mode & 0777 : 0u;
    };
    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    writeRecords(db);
    leftover();
    db->Commit();
    CloseDatabase(db);
    EXPECT_EQ(modeOf(file), 0600u);

    db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    AnsiString pass = "private";
    ASSERT_TRUE(db->SetSecureModePassphrase(pass));
    leftover();
    db->Commit();
    CloseDatabase(db);
    EXPECT_TRUE(GPGIsOpenPGPFile(file));
    EXPECT_EQ(modeOf(file), 0600u);

    prompt.answers = { "private" };
    db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    db->DeletePassphraseHolder();
    db->SetModified(true);
    leftover();
    db->Commit();
    CloseDatabase(db);
    EXPECT_FALSE(GPGIsOpenPGPFile(file));
    EXPECT_EQ(modeOf(file), 0600u);
    ::umask(mask);
}

// Secure Mode set over a plain file that has another name of its own (a hard link the user
// made): the eraser rightly leaves that name alone, and the user is told where the plain
// database still lies.
TEST_F(SecureMode, AnotherNameOfThePlainFileIsTold)
{
    makePlainDatabase();
    const QByteArray plain = readAll(file);
    const AnsiString other = GpgHome::home + "my copy.db";
    QFile::remove(ToPath(other));
    ASSERT_EQ(::link(file.constData(), other.constData()), 0);
    struct stat st {};
    ASSERT_EQ(::stat(other.constData(), &st), 0);

    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    AnsiString pass = "linked";
    ASSERT_TRUE(db->SetSecureModePassphrase(pass));
    EXPECT_TRUE(db->Commit());
    CloseDatabase(db);
    EXPECT_TRUE(GPGIsOpenPGPFile(file));
    EXPECT_EQ(readAll(other), plain);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    const MessageBoxRecord box = MessageBoxSeam::last();
    EXPECT_EQ(box.type, mtWarning);
    EXPECT_TRUE(box.text.contains("hard link")) << box.text.constData();
    EXPECT_TRUE(box.text.contains("-inum " + AnsiString::number(quint64(st.st_ino))))
        << box.text.constData();
    QFile::remove(ToPath(other));
}

// A failed encryption at Commit keeps the good file and the modified flag, says so and offers a
// retry; the plain image never reaches the disk, not even at close.
TEST_F(SecureMode, AFailedEncryptionKeepsTheGoodFile)
{
    makeSecureDatabase("pw");
    const QByteArray enc = readAll(file);

    prompt.answers = { "pw" };
    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(WriteDraft(db, "new draft", lines({ "unsaved words" })));
    setFailingEncryption();
    MessageBoxSeam::queueAnswer(mrYes); // try again
    MessageBoxSeam::queueAnswer(mrNo); // then give up
    EXPECT_FALSE(db->Commit());
    EXPECT_TRUE(db->IsModified());
    // Each failure is told once, in the box that asks whether to try again, in gpg's words.
    EXPECT_EQ(GPGErrorSeam::shown().size(), 0);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 2);
    for (const MessageBoxRecord &r : MessageBoxSeam::shown())
        EXPECT_TRUE(r.text.contains("gpg said: gpg:")) << r.text.constData();
    EXPECT_EQ(MessageBoxSeam::last().buttons, mbYesNo);
    EXPECT_EQ(readAll(file), enc);
    EXPECT_FALSE(db->Save(""));
    CloseDatabase(db);
    EXPECT_EQ(readAll(file), enc);
    EXPECT_FALSE(QFile::exists(ToPath(TempDatabaseFileName(file))));
    EXPECT_FALSE(QFile::exists(ToPath(AsideDatabaseFileName(file))));

    // The old file still opens with its passphrase, without the lost change.
    QFile::remove(ToPath(GetIniFileName()));
    prompt.answers = { "pw" };
    db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    expectRecords(db);
    EXPECT_FALSE(DraftExists(db, "new draft"));
    CloseDatabase(db);
}

// A new passphrase takes effect at Commit; quitting Secure Mode writes the plain image at close,
// without the session key.
// Where the file system makes no hard links, the plain file that Secure Mode replaces is still
// erased: it moves aside for the replacement and is erased from there.
TEST_F(SecureMode, WithoutHardLinksThePlainFileIsStillErased)
{
    makePlainDatabase();
    const QByteArray plain = readAll(file);
    ASSERT_TRUE(plain.startsWith("VN\x02\x05"));

    QList<QByteArray> erasedBytes;
    GPGSetEraseFile([&erasedBytes](const AnsiString &path) {
        erasedBytes << vnotest::readFile(ToPath(path));
        return QFile::remove(ToPath(path));
    });
    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    AnsiString pass = "no links";
    ASSERT_TRUE(db->SetSecureModePassphrase(pass));
    vnotest::failLink = true;
    EXPECT_TRUE(db->Commit());
    vnotest::failLink = false;
    CloseDatabase(db);
    EXPECT_TRUE(GPGIsOpenPGPFile(file));
    EXPECT_EQ(erasedBytes, QList<QByteArray> { plain });
    EXPECT_FALSE(QFile::exists(ToPath(AsideDatabaseFileName(file))));
    EXPECT_FALSE(QFile::exists(ToPath(TempDatabaseFileName(file))));
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

TEST_F(SecureMode, ChangedPassphraseAndQuitSecureMode)
{
    makeSecureDatabase("first");
    prompt.answers = { "first" };
    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    AnsiString pass = "second";
    ASSERT_TRUE(db->SetSecureModePassphrase(pass));
    db->Commit();
    CloseDatabase(db);
    // The replaced file was encrypted already: deleted, not erased (wipeencrypteddb is off).
    EXPECT_EQ(erased, QList<AnsiString> { AsideDatabaseFileName(file) });
    EXPECT_TRUE(gpgDecrypt(readAll(file), "first").isEmpty());

    // With wipeencrypteddb on, an encrypted file is erased as well when it is replaced.
    IniFile(GetIniFileName()).WriteString("advanced", "wipeencrypteddb", "1");
    prompt.prompts = 0;
    prompt.answers = { "first", "second" };
    db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(prompt.prompts, 2);
    pass = "third";
    ASSERT_TRUE(db->SetSecureModePassphrase(pass));
    db->Commit();
    CloseDatabase(db);
    EXPECT_EQ(erased.size(), 2);
    EXPECT_FALSE(QFile::exists(ToPath(AsideDatabaseFileName(file))));

    prompt.answers = { "third" };
    db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    db->DeletePassphraseHolder();
    db->SetModified(true);
    db->Commit();
    CloseDatabase(db);
    const QByteArray plain = readAll(file);
    imagecheck::Tree tree;
    ASSERT_EQ(imagecheck::check(plain, &tree), QString());
    EXPECT_EQ(tree.records.count("session/key"), 0u);
    EXPECT_FALSE(GPGIsOpenPGPFile(file));

    prompt.prompts = 0;
    db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(prompt.prompts, 0);
    EXPECT_FALSE(db->IsSecureMode());
    expectRecords(db);
    CloseDatabase(db);
}

// A database that never had a file goes straight to Secure Mode: nothing to erase, and the first
// file it gets is the encrypted one.
TEST_F(SecureMode, ANewDatabaseIsWrittenEncryptedFromTheStart)
{
    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    writeRecords(db);
    AnsiString pass = "from the start";
    ASSERT_TRUE(db->SetSecureModePassphrase(pass));
    db->Commit();
    CloseDatabase(db);
    EXPECT_TRUE(erased.isEmpty());
    const QByteArray enc = readAll(file);
    EXPECT_TRUE(GPGIsOpenPGPFile(file));
    EXPECT_EQ(quint64(gpgDecrypt(enc, "from the start").size()), trailerOf(enc));

    prompt.answers = { "from the start" };
    db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    expectRecords(db);
    CloseDatabase(db);
}

// ---------------------------------------------------------------------------------------------
// The program's own dialogs on the real gpg path.

namespace {

AnsiString shownText(const char *text)
{
    return AnsiString(text) + "     ";
}

QList<AnsiString> shownTexts()
{
    QList<AnsiString> out;
    for (const MessageBoxRecord &r : MessageBoxSeam::shown())
        out << r.text;
    return out;
}

} // namespace

// The prompt at open is the passphrase dialog: three tries, each decryption in the progress
// window; the third right one opens, three wrong ones end with error 14, Cancel at once.
TEST_F(SecureMode, ThreeTriesAtOpenThroughTheDialog)
{
    makeSecureDatabase("right one");
    const QByteArray enc = readAll(file);
    SetSecureModeCrypto(nullptr);
    SecModeDriver driver;

    driver.steps = { SecModeDriver::typeReturn("wrong"), SecModeDriver::enter("Right one"),
        SecModeDriver::enter("right one") };
    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(driver.modes, QList<int>({ 2, 2, 2 }));
    EXPECT_EQ(driver.captions.first(), " Veltane Secure Mode ");
    // Each refusal is said in words (with gpg's line), not in gpg's error window.
    EXPECT_TRUE(GPGErrorSeam::shown().isEmpty());
    ASSERT_EQ(MessageBoxSeam::shown().size(), 2);
    EXPECT_TRUE(MessageBoxSeam::shown()[0].text.startsWith("Wrong passphrase! You have 2 tries left."));
    EXPECT_TRUE(MessageBoxSeam::shown()[1].text.startsWith("Wrong passphrase! You have 1 try left."));
    MessageBoxSeam::clear();
    EXPECT_TRUE(db->IsSecureMode());
    expectRecords(db);
    AnsiString pass;
    ASSERT_TRUE(GPGGetSecureModePassphrase(db, pass));
    EXPECT_EQ(pass, "right one");
    db->Commit();
    CloseDatabase(db);

    driver.modes.clear();
    driver.steps = { SecModeDriver::enter("a"), SecModeDriver::enter("b"),
        SecModeDriver::enter("c"), SecModeDriver::enter("right one") };
    EXPECT_EQ(OpenDatabase(file), nullptr);
    EXPECT_EQ(driver.modes.size(), 3);
    EXPECT_EQ(driver.steps.size(), 1);
    // Two refusals with the tries left, then the end.
    EXPECT_EQ(MessageBoxSeam::shown().size(), 3);
    MessageBoxSeam::clear();

    driver.modes.clear();
    driver.steps = { SecModeDriver::cancel() };
    EXPECT_EQ(OpenDatabase(file), nullptr);
    EXPECT_EQ(driver.modes.size(), 1);
    EXPECT_EQ(driver.unexpected, 0);
    EXPECT_EQ(readAll(file), enc);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

// The Secure Mode command: set with a new passphrase, change it after proving the current one,
// refuse after three bad ones, and quit; each takes effect in the file at once.
TEST_F(SecureMode, TheSecureModeCommandSetsChangesAndQuits)
{
    SetSecureModeCrypto(nullptr);
    SecModeDriver driver;
    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    writeRecords(db);

    driver.steps = { SecModeDriver::enter("first", "first") };
    ASSERT_TRUE(db->ChangeSecureMode(nullptr));
    EXPECT_EQ(driver.modes, QList<int> { 1 });
    EXPECT_EQ(shownTexts(), QList<AnsiString> { shownText("Secure Mode is set!") });
    EXPECT_TRUE(db->IsSecureMode());
    EXPECT_FALSE(db->IsModified());
    EXPECT_FALSE(db->GetPassphraseStream()->RawView().contains("first"));
    EXPECT_TRUE(GPGIsOpenPGPFile(file));
    db->Commit();
    CloseDatabase(db);
    EXPECT_TRUE(GPGIsOpenPGPFile(file));
    EXPECT_FALSE(gpgDecrypt(readAll(file), "first").isEmpty());

    MessageBoxSeam::clear();
    driver.modes.clear();
    driver.captions.clear();
    driver.steps = { SecModeDriver::typeReturn("first"), SecModeDriver::enter("first"),
        SecModeDriver::enter("second", "second") };
    db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->ChangeSecureMode(nullptr));
    EXPECT_EQ(driver.modes, QList<int>({ 2, 4, 3 }));
    EXPECT_EQ(driver.captions[1], " Secure Mode Permission ");
    EXPECT_EQ(driver.captions[2], " Secure Mode Change Passphrase ");
    db->Commit();
    CloseDatabase(db);
    EXPECT_TRUE(gpgDecrypt(readAll(file), "first").isEmpty());
    EXPECT_FALSE(gpgDecrypt(readAll(file), "second").isEmpty());

    // Three bad proofs: nothing changes and nothing more is said.
    MessageBoxSeam::clear();
    driver.modes.clear();
    driver.steps = { SecModeDriver::enter("second"), SecModeDriver::enter("x"),
        SecModeDriver::enter("y"), SecModeDriver::enter("z") };
    db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    EXPECT_FALSE(db->ChangeSecureMode(nullptr));
    EXPECT_EQ(driver.modes, QList<int>({ 2, 4, 4, 4 }));
    EXPECT_EQ(shownTexts(),
        QList<AnsiString>({ shownText("Bad passphrase!"), shownText("Bad passphrase!"),
            shownText("Bad passphrase!") }));
    EXPECT_TRUE(db->IsSecureMode());
    EXPECT_FALSE(db->IsModified());

    // Quit: the right passphrase, the box ticked, Yes to the warning.
    MessageBoxSeam::clear();
    driver.modes.clear();
    driver.steps = { SecModeDriver::quit("second") };
    MessageBoxSeam::queueAnswer(mrYes);
    ASSERT_TRUE(db->ChangeSecureMode(nullptr));
    EXPECT_EQ(driver.modes, QList<int> { 4 });
    ASSERT_EQ(MessageBoxSeam::shown().size(), 2);
    EXPECT_EQ(MessageBoxSeam::shown()[0].type, mtConfirmation);
    EXPECT_EQ(MessageBoxSeam::last().text, shownText("Secure Mode is canceled!"));
    EXPECT_FALSE(db->IsSecureMode());
    EXPECT_FALSE(db->IsModified());
    EXPECT_FALSE(GPGIsOpenPGPFile(file));
    db->Commit();
    CloseDatabase(db);
    EXPECT_FALSE(GPGIsOpenPGPFile(file));
    imagecheck::Tree tree;
    ASSERT_EQ(imagecheck::check(readAll(file), &tree), QString());
    EXPECT_EQ(tree.records.count("session/key"), 0u);

    driver.modes.clear();
    db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(driver.modes.isEmpty());
    expectRecords(db);
    CloseDatabase(db);
    EXPECT_EQ(driver.unexpected, 0);
}

// A change of the passphrase while a write behind is due: the write comes due inside the wait
// for gpg that puts the new passphrase into its holder. The change takes the pending change in
// and writes it with the new passphrase; it never fails for the write, and the next open takes
// the new passphrase and finds the change. The store's gpg starts only once the test's timer,
// queued after the write's, has run (a stand-in waits for the timer's mark, then becomes gpg):
// however fast or slow gpg is, the write comes due while the store waits for it. The last rounds
// hold gpg two seconds more after the mark (a slow gpg); the others let it run at once.
TEST_F(SecureMode, APassphraseChangeTakesInAWriteBehindDueDuringIt)
{
    makeSecureDatabase("pw0");
    const AnsiString mark = GpgHome::home + "due", gate = GpgHome::home + "gpg-after-the-due";
    const AnsiString hold = GpgHome::home + "gpg-hold";
    ASSERT_TRUE(vnotest::writeScript(ToPath(gate),
        "#!/bin/sh\n"
        "i=0\n"
        "while [ ! -e '" + QByteArray(mark.constData()) + "' ]; do\n"
        "  i=$((i+1)); [ $i -gt 6000 ] && exit 2\n"
        "  sleep 0.01\n"
        "done\n"
        "[ -e '" + QByteArray(hold.constData()) + "' ] && sleep 2\n"
        "exec '" + QByteArray(GPGExePath().constData()) + "' \"$@\"\n"));
    const auto unheld = qScopeGuard([&] { QFile::remove(ToPath(hold)); });
    const auto ungated = qScopeGuard([] { GPGSetProgramPath(AnsiString()); });
    SecModeDriver driver;
    for (int round = 1; round <= 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const QString old = "pw" + QString::number(round - 1), now = "pw" + QString::number(round);
        prompt.answers = { old.toLatin1() };
        TVNDB *db = OpenDatabase(file);
        ASSERT_NE(db, nullptr) << "the open refused the passphrase the last change set";
        StringList l;
        if (round > 1) {
            ASSERT_TRUE(ReadDraft(db, "round", l));
            EXPECT_EQ(l, lines({ AnsiString::number(round - 1) }));
        }
        db->SetWriteBehind(true);
        MessageBoxSeam::clear();
        driver.steps = { SecModeDriver::enter(old), SecModeDriver::enter(now, now) };
        bool dueInWait = false;
        QFile::remove(ToPath(mark));
        if (round > 47) {
            ASSERT_TRUE(vnotest::writeFile(ToPath(hold), "2 s"));
        }
        prompt.beforeStore = [&](TVNDB *d) {
            // A change the write behind is to carry at once, and a mark of the event loop's
            // turn inside the store's wait (timers of no interval run in the order they began):
            // the mark lets the store's gpg start.
            ASSERT_TRUE(WriteDraft(d, "round", lines({ AnsiString::number(round) })));
            d->WriteSoon(true);
            QTimer::singleShot(0, [&] {
                dueInWait = prompt.storing;
                vnotest::writeFile(ToPath(mark), "due");
            });
            GPGSetProgramPath(gate);
        };
        ASSERT_TRUE(db->ChangeSecureMode(nullptr));
        GPGSetProgramPath(AnsiString());
        EXPECT_TRUE(dueInWait);
        EXPECT_EQ(shownTexts(), QList<AnsiString> { shownText("Secure Mode is set!") });
        EXPECT_TRUE(db->IsSecureMode());
        EXPECT_FALSE(db->IsModified());
        db->Commit();
        CloseDatabase(db);
        if (HasFatalFailure() || HasFailure())
            break;
    }
    EXPECT_EQ(driver.unexpected, 0);
    prompt.beforeStore = nullptr;
    prompt.answers = { "pw50" };
    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    StringList l;
    ASSERT_TRUE(ReadDraft(db, "round", l));
    EXPECT_EQ(l, lines({ "50" }));
    expectRecords(db);
    CloseDatabase(db);
}

namespace {

// What the event loop still had to do when the dialogs were done (windows deleted later).
void settle()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

} // namespace

// A passphrase typed into the Secure Mode dialogs (set; permission, then change) is gone from the
// process once they are done: no copy in any form, not even in blocks freed on the way, remains
// in its memory. The session keeps it only under the session key.
TEST_F(SecureMode, ATypedPassphraseLeavesNoCopyInMemory)
{
    SetSecureModeCrypto(nullptr);
    SecModeDriver driver;
    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    const vnotest::ScanSecret first, second;

    driver.steps = { SecModeDriver::enterSecret(first, true) };
    ASSERT_TRUE(db->ChangeSecureMode(nullptr));
    EXPECT_EQ(driver.modes, QList<int> { 1 });
    settle();
    QList<vnotest::ScanSecret::Hit> hits = first.find(first.size() / 2);
    EXPECT_TRUE(hits.isEmpty()) << "set:" << qPrintable(vnotest::ScanSecret::describe(hits));

    driver.modes.clear();
    driver.steps = { SecModeDriver::enterSecret(first, false),
        SecModeDriver::enterSecret(second, true) };
    ASSERT_TRUE(db->ChangeSecureMode(nullptr));
    EXPECT_EQ(driver.modes, QList<int>({ 4, 3 }));
    settle();
    hits = first.find(first.size() / 2);
    EXPECT_TRUE(hits.isEmpty()) << "permission:" << qPrintable(vnotest::ScanSecret::describe(hits));
    hits = second.find(second.size() / 2);
    EXPECT_TRUE(hits.isEmpty()) << "change:" << qPrintable(vnotest::ScanSecret::describe(hits));
    db->Commit();
    CloseDatabase(db);

    // At open, after a wrong entry; then a wrong proof before a cancelled change.
    driver.modes.clear();
    driver.steps = { SecModeDriver::enterSecret(first, false),
        SecModeDriver::enterSecret(second, false) };
    db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(driver.modes, QList<int>({ 2, 2 }));
    driver.steps = { SecModeDriver::enterSecret(first, false), SecModeDriver::cancel() };
    EXPECT_FALSE(db->ChangeSecureMode(nullptr));
    settle();
    for (const vnotest::ScanSecret *secret : { &first, &second }) {
        hits = secret->find(secret->size() / 2);
        EXPECT_TRUE(hits.isEmpty()) << "open:" << qPrintable(vnotest::ScanSecret::describe(hits));
    }
    EXPECT_EQ(driver.unexpected, 0);
    CloseDatabase(db);
}

// A change of Secure Mode the file could not take (No at "try again") is told as a failure,
// never as done, and the session stays in the form the file has: plain and not set, encrypted
// with the old passphrase, or still encrypted after a quit.
TEST_F(SecureMode, AChangeTheFileCouldNotTakeIsToldAndUndone)
{
    SetSecureModeCrypto(nullptr);
    SecModeDriver driver;
    const auto expectTold = [](const char *text) {
        bool failure = false;
        for (const MessageBoxRecord &r : MessageBoxSeam::shown()) {
            EXPECT_FALSE(r.text.startsWith("Secure Mode is set!")) << r.text.constData();
            EXPECT_FALSE(r.text.startsWith("Secure Mode is canceled!")) << r.text.constData();
            failure = failure || (r.type == mtError && r.text.startsWith(text));
        }
        EXPECT_TRUE(failure) << text;
    };
    const auto heldPassphrase = [](TVNDB *db) {
        AnsiString pass;
        EXPECT_TRUE(GPGGetSecureModePassphrase(db, pass));
        return pass;
    };

    // Set: the encryption fails, the file stays plain and so does the session.
    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    writeRecords(db);
    ASSERT_TRUE(db->WriteNow());
    setFailingEncryption();
    driver.steps = { SecModeDriver::enter("first", "first") };
    MessageBoxSeam::queueAnswer(mrNo); // try again?
    EXPECT_FALSE(db->ChangeSecureMode(nullptr));
    expectTold("Problem! I couldn't write the database encrypted, so Secure Mode is not set.");
    EXPECT_FALSE(db->IsSecureMode());
    EXPECT_FALSE(GPGIsOpenPGPFile(file));
    QFile::remove(ToPath(GetIniFileName()));
    ASSERT_TRUE(db->WriteNow());
    EXPECT_FALSE(GPGIsOpenPGPFile(file));

    // Change: the file keeps the old passphrase, and so does the session.
    MessageBoxSeam::clear();
    driver.steps = { SecModeDriver::enter("first", "first") };
    ASSERT_TRUE(db->ChangeSecureMode(nullptr));
    ASSERT_TRUE(GPGIsOpenPGPFile(file));
    MessageBoxSeam::clear();
    setFailingEncryption();
    driver.steps = { SecModeDriver::enter("first"), SecModeDriver::enter("second", "second") };
    MessageBoxSeam::queueAnswer(mrNo);
    EXPECT_FALSE(db->ChangeSecureMode(nullptr));
    expectTold("Problem! I couldn't write the database encrypted with the new passphrase, so the "
               "passphrase is unchanged.");
    EXPECT_TRUE(db->IsSecureMode());
    EXPECT_EQ(heldPassphrase(db), "first");
    EXPECT_FALSE(gpgDecrypt(readAll(file), "first").isEmpty());
    QFile::remove(ToPath(GetIniFileName()));

    // Quit: the plain file cannot be written (nothing can be made under the temporary name), so
    // the file stays encrypted and Secure Mode stays on.
    MessageBoxSeam::clear();
    ASSERT_TRUE(QDir().mkdir(ToPath(TempDatabaseFileName(file))));
    driver.steps = { SecModeDriver::quit("first") };
    MessageBoxSeam::queueAnswer(mrYes);
    MessageBoxSeam::queueAnswer(mrNo);
    EXPECT_FALSE(db->ChangeSecureMode(nullptr));
    expectTold("Problem! I couldn't write the database unencrypted, so Secure Mode is still on.");
    EXPECT_TRUE(db->IsSecureMode());
    EXPECT_EQ(heldPassphrase(db), "first");
    EXPECT_TRUE(GPGIsOpenPGPFile(file));
    ASSERT_TRUE(QDir().rmdir(ToPath(TempDatabaseFileName(file))));

    db->Commit();
    CloseDatabase(db);
    const QByteArray image = gpgDecrypt(readAll(file), "first");
    imagecheck::Tree tree;
    ASSERT_EQ(imagecheck::check(image, &tree), QString());
    EXPECT_EQ(tree.records["drafts/half done"], "To: x@example.org\r\n\r\ndraft body\r\n");
    EXPECT_EQ(driver.unexpected, 0);
}

// The progress window names its work, stays up long enough to be read, and a failure reads as
// one: gpg's error window, false, and the file as it was.
TEST_F(SecureMode, TheProgressWindow)
{
    makeSecureDatabase("pw");
    prompt.answers = { "pw" };
    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);

    QString caption, label;
    QTimer::singleShot(20, [&] {
        if (auto *w = qobject_cast<TPGPactDlg *>(QApplication::activeModalWidget())) {
            caption = w->windowTitle();
            label = w->Label1->text();
        }
    });
    TPGPactDlg::MinimumShowTime = 300;
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(EncryptDatabase(db, "pw"));
    EXPECT_GE(clock.elapsed(), 300);
    TPGPactDlg::MinimumShowTime = 0;
    EXPECT_EQ(caption, "Secure Mode");
    EXPECT_EQ(label, "...encrypting database...");
    EXPECT_FALSE(gpgDecrypt(readAll(file), "pw").isEmpty());

    const QByteArray now = readAll(file);
    setFailingEncryption();
    QString last;
    GPGSetDelayFunction([&](int) {
        if (auto *w = qobject_cast<TPGPactDlg *>(QApplication::activeModalWidget()))
            last = w->Label1->text();
    });
    EXPECT_FALSE(EncryptDatabase(db, "pw"));
    GPGSetDelayFunction([](int) {});
    EXPECT_EQ(last, "FAILED!");
    EXPECT_EQ(GPGErrorSeam::shown().size(), 1);
    EXPECT_EQ(readAll(file), now);
    QFile::remove(ToPath(GetIniFileName()));
    db->Commit();
    CloseDatabase(db);

    // The label blinks while gpg works.
    TPGPactDlg blink(nullptr, false, "x", nullptr);
    EXPECT_EQ(blink.Label1->text(), "...decrypting database...");
    blink.Timer2Timer();
    EXPECT_EQ(blink.Label1->text(), "");
    blink.Timer2Timer();
    EXPECT_EQ(blink.Label1->text(), "...decrypting database...");
}

// Packing in Secure Mode: the packed file is the Secure Mode form, readable with the same
// passphrase, holding the same records; the session key, the passphrase and the passphrase
// cache go on working. When the encryption fails, the old file stays and the session's image
// is encrypted at its end instead.
TEST_F(SecureMode, PackingInSecureMode)
{
    makeSecureDatabase("pack pw");
    prompt.answers = { "pack pw" };
    VNDB = OpenDatabase(file);
    ASSERT_NE(VNDB, nullptr);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(WriteDraft(
            VNDB, "tmp " + AnsiString::number(i), lines({ QByteArray(2000, char('a' + i)) })));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(DeleteDraft(VNDB, "tmp " + AnsiString::number(i)));
    const QByteArray oldImage = storetest::imageOf(*VNDB);
    imagecheck::Tree before;
    ASSERT_EQ(imagecheck::check(oldImage, &before), QString());
    TPGPPassphraseCache cache;
    AnsiString signing = "signing passphrase";
    cache.Add("0xABCDEF01", signing);
    TVNDB *old = VNDB;
    AnsiString sessionKey;
    ASSERT_TRUE(VNDB->GetSessionKey(sessionKey));
    ASSERT_FALSE(sessionKey.isEmpty());

    {
        TPackDBDlg d(nullptr);
        d.OkBtnClick();
        const StringList log = d.LogLines();
        EXPECT_NE(log.IndexOf("saving packed database...ok"), -1) << log.Text().constData();
        EXPECT_NE(log.IndexOf("wiping original...ok"), -1);
        EXPECT_EQ(d.info->text(), "Success!");
    }
    ASSERT_NE(VNDB, old);
    EXPECT_TRUE(VNDB->IsSecureMode());
    EXPECT_FALSE(VNDB->IsModified());
    EXPECT_EQ(VNDB->GetFileName(), file);
    EXPECT_TRUE(GPGIsOpenPGPFile(file));
    EXPECT_FALSE(QFile::exists(ToPath(TempDatabaseFileName(file))));
    EXPECT_FALSE(QFile::exists(ToPath(AsideDatabaseFileName(file))));
    const QByteArray image = gpgDecrypt(readAll(file), "pack pw");
    ASSERT_FALSE(image.isEmpty());
    EXPECT_LT(image.size(), oldImage.size());
    imagecheck::Tree after;
    ASSERT_EQ(imagecheck::check(image, &after), QString());
    auto expected = before.records;
    // The session key lives beside the image, never in it.
    for (const char *dir : { "contacts", "default", "logs", "notes", "attachments", "session" })
        expected[dir] = "<dir>";
    expected["pop3hosts"] = "";
    expected["smtphosts"] = "";
    expected["proxies"] = "";
    EXPECT_EQ(after.records, expected);
    EXPECT_FALSE(image.contains(sessionKey));
    AnsiString key;
    ASSERT_TRUE(VNDB->GetSessionKey(key));
    EXPECT_EQ(key, sessionKey);
    AnsiString pass;
    ASSERT_TRUE(GPGGetSecureModePassphrase(VNDB, pass));
    EXPECT_EQ(pass, "pack pw");
    AnsiString out;
    ASSERT_TRUE(cache.Lookup("0xABCDEF01", out));
    EXPECT_EQ(out, "signing passphrase");

    // A pack whose encryption fails keeps the file; the end of the session encrypts.
    const QByteArray packedFile = readAll(file);
    ASSERT_TRUE(WriteDraft(VNDB, "after the pack", lines({ "kept" })));
    setFailingEncryption();
    {
        TPackDBDlg d(nullptr);
        d.OkBtnClick();
        EXPECT_NE(d.LogLines().IndexOf("saving packed database...FAILED"), -1);
        EXPECT_EQ(d.LogLines().IndexOf("wiping original..."), -1);
    }
    EXPECT_EQ(readAll(file), packedFile);
    EXPECT_TRUE(VNDB->IsModified());
    EXPECT_EQ(VNDB->GetFileName(), file);
    QFile::remove(ToPath(GetIniFileName()));
    VNDB->Commit();
    CloseDatabase(VNDB);
    VNDB = nullptr;

    prompt.answers = { "pack pw" };
    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    expectRecords(db);
    EXPECT_TRUE(DraftExists(db, "after the pack"));
    CloseDatabase(db);
}

// An unencrypted copy that an interrupted switch to Secure Mode (the aside copy) or an interrupted
// plain save (the temporary) left beside an encrypted database is erased securely once the
// database is open, and the user is told; an encrypted leftover is not the user's secret.
TEST_F(SecureMode, AnUnencryptedLeftoverIsErasedWhenTheEncryptedDatabaseOpens)
{
    makePlainDatabase();
    const QByteArray plainImage = readAll(file);
    makeSecureDatabase("left pw");
    const QByteArray encrypted = readAll(file);
    const AnsiString aside = AsideDatabaseFileName(file), tmp = TempDatabaseFileName(file);

    for (const bool encryptedTmp : { false, true }) {
        SCOPED_TRACE(encryptedTmp ? "an encrypted temporary" : "an unencrypted temporary");
        MessageBoxSeam::clear();
        ASSERT_TRUE(vnotest::writeFile(ToPath(aside), plainImage));
        ASSERT_TRUE(vnotest::writeFile(ToPath(tmp), encryptedTmp ? encrypted : plainImage));
        // What the disk still holds where the aside copy was.
        const int held = ::open(aside.constData(), O_RDONLY);
        ASSERT_GE(held, 0);
        prompt.answers = { "left pw" };
        VNDB = OpenDatabase(file);
        ASSERT_NE(VNDB, nullptr);
        EraseLeftovers(VNDB);
        EXPECT_FALSE(QFile::exists(ToPath(aside)));
        // An encrypted one is a write cut short too: the open removes it.
        EXPECT_FALSE(QFile::exists(ToPath(tmp)));
        QByteArray rest(plainImage.size(), '\0');
        const ssize_t got = ::pread(held, rest.data(), size_t(rest.size()), 0);
        ::close(held);
        EXPECT_NE(rest.left(qMax<ssize_t>(got, 0)), plainImage); // overwritten, not only unlinked
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        const AnsiString told = MessageBoxSeam::last().text;
        EXPECT_TRUE(told.startsWith("An interrupted save left an unencrypted copy of your database"))
            << told.constData();
        EXPECT_TRUE(told.contains(aside));
        EXPECT_EQ(told.contains(tmp + "\n"), !encryptedTmp);
        expectRecords(VNDB);
        VNDB->Commit();
        CloseDatabase(VNDB);
        VNDB = nullptr;
        QFile::remove(ToPath(tmp));
    }

    // Nothing left, nothing said.
    MessageBoxSeam::clear();
    prompt.answers = { "left pw" };
    VNDB = OpenDatabase(file);
    ASSERT_NE(VNDB, nullptr);
    EraseLeftovers(VNDB);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());

    // One that turns up during the session goes through the eraser before the next encrypted
    // write takes its name.
    ASSERT_TRUE(vnotest::writeFile(ToPath(tmp), plainImage));
    erased.clear();
    ASSERT_TRUE(WriteDraft(VNDB, "later", lines({ "x" })));
    ASSERT_TRUE(VNDB->WriteNow());
    EXPECT_TRUE(erased.contains(tmp));
    EXPECT_TRUE(GPGIsOpenPGPFile(file));
    VNDB->Commit();
    CloseDatabase(VNDB);
    VNDB = nullptr;
}

// A Secure Mode write cut off at any of its first 64 bytes leaves a temporary that holds nothing
// in the clear: the open and the look for unencrypted copies remove it without a word. A plain
// image cut the same way is named once it holds the image's signature, and only then.
TEST_F(SecureMode, AWriteCutAtItsStartIsNoUnencryptedCopy)
{
    makePlainDatabase();
    const QByteArray plainImage = readAll(file);
    makeSecureDatabase("cut pw");
    const QByteArray encrypted = readAll(file);
    const AnsiString tmp = TempDatabaseFileName(file);
    constexpr int signatureSize = 9;

    for (const bool plain : { false, true }) {
        for (int cut = 0; cut <= 64; ++cut) {
            SCOPED_TRACE((plain ? "a plain image cut at " : "an encryption cut at ")
                + std::to_string(cut));
            const bool aCopy = plain && cut >= signatureSize;
            const QByteArray whole = plain ? plainImage : encrypted;
            ASSERT_TRUE(vnotest::writeFile(ToPath(tmp), whole.left(cut)));
            // Far enough to show its first packets: an encrypted leftover (it holds nothing in
            // the clear either), which goes unsaid too.
            const bool looksEncrypted = GPGIsOpenPGPFile(tmp);
            EXPECT_FALSE(plain && looksEncrypted);
            MessageBoxSeam::clear();
            // Every eighth cut goes through the whole open, the rest through the look alone.
            if (cut % 8 == 0 || cut == signatureSize - 1 || cut == signatureSize || !VNDB) {
                if (VNDB) {
                    CloseDatabase(VNDB);
                    VNDB = nullptr;
                }
                prompt.answers = { "cut pw" };
                VNDB = OpenDatabase(file);
                ASSERT_NE(VNDB, nullptr);
                expectRecords(VNDB);
                // The open leaves a copy in the clear for the secure erasure, and removes the
                // rest.
                EXPECT_EQ(QFile::exists(ToPath(tmp)), aCopy);
                EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
            }
            // The look that follows the open takes every leftover, whatever the open took.
            EraseLeftovers(VNDB);
            EXPECT_FALSE(QFile::exists(ToPath(tmp)));
            QFile::remove(ToPath(tmp));
            bool spoke = false;
            for (const auto &box : MessageBoxSeam::shown())
                spoke = spoke || box.text.contains("unencrypted");
            EXPECT_EQ(spoke, aCopy);
            EXPECT_EQ(MessageBoxSeam::shown().size(), aCopy ? 1 : 0);
        }
    }
    CloseDatabase(VNDB);
    VNDB = nullptr;
    EXPECT_EQ(readAll(file), encrypted);
}

// A database file that is a link (the user keeps the database on an encrypted volume) stays a
// link through every kind of write: plain, the switch to Secure Mode, an encrypted write and a
// pack all replace the file it leads to, beside that file. A link that leads nowhere is not
// opened as a new, empty database.
TEST_F(SecureMode, ADatabaseThatIsALinkIsWrittenWhereItLeads)
{
    const AnsiString volume = GpgHome::home + "volume";
    ASSERT_TRUE(QDir().mkpath(ToPath(volume)));
    const AnsiString real = volume + "/vn.db";
    QFile::remove(ToPath(real));
    ASSERT_EQ(::symlink(real.constData(), file.constData()), 0);
    const auto isLink = [this] {
        struct stat st;
        return ::lstat(file.constData(), &st) == 0 && S_ISLNK(st.st_mode);
    };
    const auto onlyTheFile = [&] {
        EXPECT_EQ(QDir(ToPath(volume)).entryList(QDir::Files | QDir::Hidden | QDir::System),
            QStringList { "vn.db" });
        for (const AnsiString &beside : { TempDatabaseFileName(file), AsideDatabaseFileName(file) })
            EXPECT_FALSE(QFile::exists(ToPath(beside))) << beside.constData();
    };

    // A link to nowhere (the volume is not mounted): told, and nothing made.
    MessageBoxSeam::clear();
    EXPECT_EQ(OpenDatabase(file), nullptr);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_TRUE(MessageBoxSeam::last().text.contains(file + " is a link to " + real));
    EXPECT_TRUE(isLink());
    EXPECT_FALSE(QFile::exists(ToPath(real)));

    {
        // A first plain database, made where the link leads.
        TVNDB *db = new TVNDB(real);
        writeRecords(db);
        ASSERT_TRUE(db->WriteNow());
        db->Commit();
        CloseDatabase(db);
    }
    MessageBoxSeam::clear();
    VNDB = OpenDatabase(file);
    ASSERT_NE(VNDB, nullptr);
    ASSERT_TRUE(WriteDraft(VNDB, "through the link", lines({ "plain" })));
    ASSERT_TRUE(VNDB->WriteNow());
    EXPECT_TRUE(isLink());
    imagecheck::Tree tree;
    ASSERT_EQ(imagecheck::check(readAll(real), &tree), QString());
    EXPECT_EQ(tree.records["drafts/through the link"], "plain\r\n");
    onlyTheFile();

    AnsiString pass = "link pw";
    ASSERT_TRUE(VNDB->SetSecureModePassphrase(pass));
    ASSERT_TRUE(VNDB->WriteNow());
    EXPECT_TRUE(isLink());
    EXPECT_TRUE(GPGIsOpenPGPFile(real));
    onlyTheFile();

    ASSERT_TRUE(WriteDraft(VNDB, "encrypted", lines({ "secret" })));
    ASSERT_TRUE(VNDB->WriteNow());
    {
        TPackDBDlg d(nullptr);
        d.OkBtnClick();
        EXPECT_EQ(d.info->text(), "Success!");
    }
    EXPECT_TRUE(isLink());
    EXPECT_TRUE(GPGIsOpenPGPFile(real));
    onlyTheFile();
    VNDB->Commit();
    CloseDatabase(VNDB);
    VNDB = nullptr;

    prompt.answers = { "link pw" };
    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    expectRecords(db);
    EXPECT_TRUE(DraftExists(db, "through the link"));
    EXPECT_TRUE(DraftExists(db, "encrypted"));
    CloseDatabase(db);
    EXPECT_TRUE(isLink());
    QFile::remove(ToPath(file));
    QDir(ToPath(volume)).removeRecursively();
}

// The last write of a session encrypts the file even when a quit has already been asked for
// (every nested event loop then returns at once, a logout's SIGTERM while a window is open):
// the encryption does not depend on one.
TEST_F(SecureMode, TheLastWriteEncryptsAfterAQuitWasAskedFor)
{
    makeSecureDatabase("quit passphrase");
    prompt.answers = { "quit passphrase" };
    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(WriteDraft(db, "late", lines({ "written at the end" })));
    QCoreApplication::exit(0);
    db->Commit();
    // The quit asked for above is taken back for the tests that follow.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    EXPECT_FALSE(db->IsModified());
    CloseDatabase(db);
    const QByteArray enc = readAll(file);
    ASSERT_TRUE(GPGIsOpenPGPFile(file));
    imagecheck::Tree tree;
    ASSERT_EQ(imagecheck::check(gpgDecrypt(enc, "quit passphrase"), &tree), QString());
    EXPECT_EQ(tree.records["drafts/late"], "written at the end\r\n");
    EXPECT_EQ(tree.records.count("session/key"), 0u);
    EXPECT_TRUE(GPGErrorSeam::shown().isEmpty());
}

namespace {

// gpg's account of the packets of an encrypted database file.
QByteArray gpgPackets(const QByteArray &file, const char *passphrase)
{
    return runGpgOn(file, passphrase, QStringLiteral("--list-packets"));
}

} // namespace

// The image's records are compressed already: gpg encrypts it as it is, without compressing
// it a second time. A file that gpg did compress (an earlier version's) still opens.
TEST_F(SecureMode, TheImageIsEncryptedWithoutCompressingItAgain)
{
    makeSecureDatabase("plain packets");
    const QByteArray packets = gpgPackets(readAll(file), "plain packets");
    EXPECT_TRUE(packets.contains(":literal data packet:")) << packets.constData();
    EXPECT_FALSE(packets.contains(":compressed packet:")) << packets.constData();

    // The same image as gpg writes it by default, compressed, with the trailer.
    const QByteArray encrypted = readAll(file);
    const QByteArray image = gpgDecrypt(encrypted, "plain packets");
    ASSERT_FALSE(image.isEmpty());
    QProcess p;
    p.start(QStringLiteral("/usr/bin/gpg"),
        { QStringLiteral("--homedir"), ToPath(GpgHome::home), QStringLiteral("--batch"),
            QStringLiteral("--no-tty"), QStringLiteral("--pinentry-mode"),
            QStringLiteral("loopback"), QStringLiteral("--passphrase"),
            QStringLiteral("plain packets"), QStringLiteral("-c") });
    p.waitForStarted();
    p.write(image);
    p.closeWriteChannel();
    p.waitForFinished(60000);
    QByteArray compressed = p.readAllStandardOutput();
    ASSERT_TRUE(gpgPackets(compressed + encrypted.right(8), "plain packets")
                    .contains(":compressed packet:"));
    compressed += encrypted.right(8);
    QFile out(ToPath(file));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(out.write(compressed), compressed.size());
    out.close();
    prompt.answers = { "plain packets" };
    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    StringList l;
    EXPECT_TRUE(ReadDraft(db, "half done", l));
    EXPECT_EQ(l, lines({ "To: x@example.org", "", "draft body" }));
    db->Commit();
    CloseDatabase(db);
}

// The durable write of a large Secure Mode database keeps the event loop turning: gpg runs on
// a worker thread over a copy of the image.
TEST_F(SecureMode, TheDurableWriteKeepsTheEventLoopTurning)
{
    makeSecureDatabase("busy passphrase");
    prompt.answers = { "busy passphrase" };
    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    QByteArray noise(4 << 20, '\0');
    for (int i = 0; i < noise.size(); ++i)
        noise[i] = char('A' + (unsigned(i) * 7919u + unsigned(i >> 5)) % 26u);
    ASSERT_TRUE(WriteDraft(db, "big", lines({ AnsiString(noise) })));
    // The write is held on its worker until the timer has ticked: it can tick only while the
    // wait turns the event loop.
    std::atomic<int> ticks { 0 };
    storetest::WriteGate gate;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (++ticks == 3)
            gate.Let(1);
    });
    timer.start(5);
    ASSERT_TRUE(db->WriteNow());
    timer.stop();
    EXPECT_GE(ticks.load(), 3);
    EXPECT_FALSE(db->IsModified());
    db->Commit();
    CloseDatabase(db);
    EXPECT_TRUE(GPGIsOpenPGPFile(file));
}

// A Secure Mode write that fails says why once: in the box that asks whether to try again, and
// nowhere before it. A database grown beyond what an encrypted file can bring back is refused in
// one box that gives its size and the limit to the byte, and no question follows (trying again
// cannot help). The file stays as it was every time.
TEST_F(SecureMode, AFailedWriteSaysWhyOnceWithTheFacts)
{
    makeSecureDatabase("pw");
    const QByteArray enc = readAll(file);
    prompt.answers = { "pw" };
    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(WriteDraft(db, "new draft", lines({ "unsaved words" })));
    struct Case {
        const char *name;
        const char *command; // cencrypttofile; none: as it is
        const char *said;
    };
    const Case cases[] = {
        { "gpg refuses", "--status-fd %stat% --passphrase-fd %pass% --cipher-algo NOSUCH -c "
                         "--output %filename%",
            "gpg said:" },
        { "gpg writes armour", "--status-fd %stat% --passphrase-fd %pass% --yes -c -a --output "
                               "%filename%",
            "cencrypttofile" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IniFile(GetIniFileName()).WriteString("gpg", "cencrypttofile", c.command);
        MessageBoxSeam::clear();
        GPGErrorSeam::clear();
        MessageBoxSeam::queueAnswer(mrNo);
        EXPECT_FALSE(db->WriteNow());
        EXPECT_TRUE(GPGErrorSeam::shown().isEmpty());
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        const AnsiString text = MessageBoxSeam::last().text;
        EXPECT_TRUE(text.startsWith("Problem! I failed to encrypt the database")) << text.constData();
        EXPECT_TRUE(text.contains(c.said)) << text.constData();
        EXPECT_EQ(MessageBoxSeam::last().buttons, mbYesNo);
        EXPECT_EQ(readAll(file), enc);
        EXPECT_FALSE(QFile::exists(ToPath(TempDatabaseFileName(file))));
        EXPECT_TRUE(db->IsModified());
    }
    QFile::remove(ToPath(GetIniFileName()));

    // Too large: one box, to the byte.
    struct Limit {
        Limit() { GPGSetSecureModeImageLimitForTest(100); }
        ~Limit() { GPGSetSecureModeImageLimitForTest(0); }
    } limit;
    MessageBoxSeam::clear();
    ASSERT_TRUE(db->IsModified());
    EXPECT_FALSE(db->WriteNow());
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    const qint64 size = db->GetMemoryStream()->Size();
    AnsiString digits = AnsiString::number(size);
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, ',');
    EXPECT_EQ(MessageBoxSeam::last().text.trimmed().toStdString(),
        ("Problem! The database has grown to " + digits
            + " bytes, and I can open an encrypted database of at most 100 bytes.  \nSo I "
              "haven't encrypted it: the database file stays as it was. Delete what you don't "
              "need and pack the database, or quit Secure Mode.")
            .toStdString());
    EXPECT_EQ(MessageBoxSeam::last().buttons, mbOK);
    EXPECT_TRUE(GPGErrorSeam::shown().isEmpty());
    EXPECT_EQ(readAll(file), enc);
    db->SetModified(false);
    CloseDatabase(db);
}

// The encrypted file in place, and only the directory's sync after its rename failed: the write
// is not done, the box says the new file is in place, and the plain file it replaced stays under
// its aside name unerased (a crash may still bring it back). Trying again syncs the directory
// alone: gpg does not run again, the file keeps its inode, and only then is the plain file
// erased. A change made after such a failure is written anew.
TEST_F(SecureMode, AWriteWhoseDirectorySyncFailedIsDoneOnlyOnceTheSyncIs)
{
    struct stat st;
    const auto inode = [&st](const AnsiString &path) {
        return ::stat(path.constData(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    struct Syncs {
        ~Syncs() { vnotest::failDirectorySync = false; }
    } syncs;
    makePlainDatabase();
    const QByteArray plain = readAll(file);
    const AnsiString aside = AsideDatabaseFileName(file);
    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    AnsiString pass = "synced";
    ASSERT_TRUE(db->SetSecureModePassphrase(pass));
    ASSERT_TRUE(WriteDraft(db, "d", lines({ "second" })));

    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrYes); // tried again: the sync alone, which fails again
    MessageBoxSeam::queueAnswer(mrNo);
    vnotest::failDirectorySync = true;
    EXPECT_FALSE(db->WriteNow());
    vnotest::failDirectorySync = false;
    ASSERT_EQ(MessageBoxSeam::shown().size(), 2);
    for (const MessageBoxRecord &box : MessageBoxSeam::shown()) {
        EXPECT_TRUE(box.text.contains("not saved yet")) << box.text.constData();
        EXPECT_TRUE(box.text.contains(
            "the new database file is in place, but not yet known to be on disk"))
            << box.text.constData();
        EXPECT_TRUE(box.text.contains(std::strerror(EIO))) << box.text.constData();
    }
    EXPECT_TRUE(db->IsModified());
    EXPECT_TRUE(db->WritePending());
    EXPECT_TRUE(GPGIsOpenPGPFile(file));
    const ino_t placed = inode(file);
    ASSERT_NE(placed, ino_t(0));
    EXPECT_EQ(readAll(aside), plain);
    EXPECT_TRUE(erased.isEmpty());
    const QByteArray encrypted = readAll(file);

    // The sync succeeds: the write is done, with no box, the same file, and the plain one erased.
    MessageBoxSeam::clear();
    EXPECT_TRUE(db->WriteNow());
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_FALSE(db->IsModified());
    EXPECT_EQ(inode(file), placed);
    EXPECT_EQ(readAll(file), encrypted);
    EXPECT_EQ(erased, QList<AnsiString> { aside });
    EXPECT_FALSE(QFile::exists(ToPath(aside)));
    EXPECT_FALSE(QFile::exists(ToPath(TempDatabaseFileName(file))));

    // Once more, with a change made after the failed sync: that write takes the change, and so
    // encrypts and writes the file anew.
    ASSERT_TRUE(WriteDraft(db, "d", lines({ "third" })));
    MessageBoxSeam::queueAnswer(mrNo);
    vnotest::failDirectorySync = true;
    EXPECT_FALSE(db->WriteNow());
    vnotest::failDirectorySync = false;
    const ino_t third = inode(file);
    EXPECT_NE(third, placed);
    ASSERT_TRUE(WriteDraft(db, "e", lines({ "later" })));
    MessageBoxSeam::clear();
    EXPECT_TRUE(db->WriteNow());
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_NE(inode(file), third);
    EXPECT_FALSE(db->IsModified());
    CloseDatabase(db);

    prompt.answers = { "synced" };
    db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    expectRecords(db);
    StringList l;
    ASSERT_TRUE(ReadDraft(db, "d", l));
    EXPECT_EQ(l, lines({ "third" }));
    ASSERT_TRUE(ReadDraft(db, "e", l));
    EXPECT_EQ(l, lines({ "later" }));
    CloseDatabase(db);
}

// A Queue (a commit point) that finds the write behind running, which its own write makes
// useless, makes it give way: its gpg is ended, nothing of it reaches the file or stays beside
// it, and the commit point's write carries every change.
TEST_F(SecureMode, AnOutdatedWriteBehindGivesWayToACommitPoint)
{
    makeSecureDatabase("pw");
    const QByteArray enc = readAll(file);
    prompt.answers = { "pw" };
    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    storetest::WriteGate gate;
    db->SetWriteBehind(true);
    ASSERT_TRUE(WriteDraft(db, "behind", lines({ "written behind" })));
    ASSERT_TRUE(storetest::Until([&] { return gate.Arrived() == 1; }));
    ASSERT_TRUE(WriteQueuedMessage(db, "messages", "k9", lines({ "Chain: a", "", "queued" })));
    MessageBoxSeam::clear();
    GPGErrorSeam::clear();
    const storetest::PastAGivenWayWrite past = storetest::CommitPastAGivenWayWrite(gate,
        [&] { return db->WriteNow(); },
        [&] {
            return readAll(file) == enc && !QFile::exists(ToPath(TempDatabaseFileName(file)))
                && !QFile::exists(ToPath(AsideDatabaseFileName(file)));
        });
    EXPECT_TRUE(past.committed);
    EXPECT_TRUE(past.looked);
    EXPECT_TRUE(past.untouched);
    EXPECT_EQ(gate.Arrived(), 2);
    EXPECT_FALSE(db->IsModified());
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_TRUE(GPGErrorSeam::shown().isEmpty());
    db->SetWriteBehind(false);
    db->Commit();
    CloseDatabase(db);
    EXPECT_FALSE(QFile::exists(ToPath(TempDatabaseFileName(file))));
    imagecheck::Tree tree;
    ASSERT_EQ(imagecheck::check(gpgDecrypt(readAll(file), "pw"), &tree), QString());
    EXPECT_EQ(tree.records["drafts/behind"], "written behind\r\n");
    EXPECT_EQ(tree.records["queues/messages/k9"], "Chain: a\r\n\r\nqueued\r\n");
}

// A write behind whose gpg is ended halfway because a commit point made it useless leaves no
// lock file of gpg's in its home (gpg takes one for each keyring it opens, and only removes it
// when it ends of itself). The gpg program is a stand-in that runs the real one (exec: ending
// the program's child ends gpg itself) but lets the encryption of the write behind read only the
// first megabyte of the image until the test goes on: the commit point comes while that gpg is
// writing the encrypted file, every time.
TEST_F(SecureMode, AWriteThatGaveWayLeavesNoLockFileOfGpgs)
{
    makeSecureDatabase("pw");
    prompt.answers = { "pw" };
    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    // An image of a few megabytes: gpg is held well before its end.
    AnsiString noise(qsizetype(4) << 20, '\0');
    unsigned state = 52;
    for (char &c : noise) {
        state = state * 1103515245u + 12345u;
        c = char(' ' + (state >> 16 & 63));
    }
    ASSERT_TRUE(WriteDraft(db, "large", lines({ noise })));
    noise = AnsiString();
    ASSERT_TRUE(db->WriteNow());
    const QString tmp = ToPath(TempDatabaseFileName(file));
    const auto lockFiles = [] {
        return QDir(ToPath(GpgHome::home))
            .entryList({ QStringLiteral(".#lk*") }, QDir::Files | QDir::Hidden | QDir::System);
    };
    ASSERT_TRUE(lockFiles().isEmpty()) << lockFiles().join(' ').toStdString();

    // The stand-in holds the first encryption (-c) it runs while the file "hold" exists; it
    // says "held" once gpg has had the first megabyte, and lets the rest through once "go"
    // exists or gpg is gone.
    QTemporaryDir standIn(QDir::tempPath() + QStringLiteral("/vnogpgstandin.XXXXXX"));
    ASSERT_TRUE(standIn.isValid());
    const QString dir = standIn.path();
    ASSERT_TRUE(vnotest::writeScript(dir + "/gpg",
        "#!/bin/bash\n"
        "d='" + dir.toLocal8Bit() + "'\n"
        "case \" $* \" in\n"
        "*' -c '*)\n"
        "  if rm \"$d/hold\" 2>/dev/null; then\n"
        "    mkfifo \"$d/in\" || exit 2\n"
        "    exec {image}<&0\n"
        "    {\n"
        "      head -c 1048576\n"
        "      : >\"$d/held\"\n"
        "      while [ ! -e \"$d/go\" ] && kill -0 $$ 2>/dev/null; do sleep 0.01; done\n"
        "      exec cat\n"
        "    } <&$image >\"$d/in\" 2>/dev/null &\n"
        "    exec /usr/bin/gpg \"$@\" <\"$d/in\" {image}<&-\n"
        "  fi\n"
        "esac\n"
        "exec /usr/bin/gpg \"$@\"\n"));
    GPGSetProgramPath(FromPath(dir + "/gpg"));
    const auto restore = qScopeGuard([&] {
        vnotest::writeFile(dir + "/go", {});
        GPGSetProgramPath(AnsiString());
    });
    ASSERT_TRUE(vnotest::writeFile(dir + "/hold", {}));

    db->SetWriteBehind(true);
    ASSERT_TRUE(WriteDraft(db, "small", lines({ "behind" })));
    // gpg is at work on the write behind: it has written part of the encryption and waits for
    // the rest of the image.
    ASSERT_TRUE(storetest::Until([&] {
        return QFile::exists(dir + "/held") && QFileInfo(tmp).size() > 0;
    }));
    EXPECT_TRUE(db->WriteRunning());
    EXPECT_FALSE(QFile::exists(dir + "/hold"));
    ASSERT_TRUE(WriteDraft(db, "small", lines({ "committed" })));
    MessageBoxSeam::clear();
    ASSERT_TRUE(db->WriteNow());
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    // The write behind gave way (held, its gpg could not have ended of itself).
    EXPECT_FALSE(db->WriteRunning());
    EXPECT_TRUE(lockFiles().isEmpty()) << lockFiles().join(' ').toStdString();
    EXPECT_FALSE(QFile::exists(tmp));
    db->SetWriteBehind(false);
    db->Commit();
    CloseDatabase(db);
    EXPECT_TRUE(lockFiles().isEmpty()) << lockFiles().join(' ').toStdString();
    imagecheck::Tree tree;
    ASSERT_EQ(imagecheck::check(gpgDecrypt(readAll(file), "pw"), &tree), QString());
    EXPECT_EQ(tree.records["drafts/small"], "committed\r\n");
}

// Opening an encrypted database keeps the event loop turning while the passphrase is put under
// the session key (gpg's key derivation), and the passphrase is gone afterwards as before. The
// gpg of that step starts only once a timer of the window's event loop has run (a stand-in
// waits for the timer's mark, then becomes gpg): an event loop that stood still for the step
// would never let it end. However fast gpg is, the turn is seen, and only a turn lets it go on.
TEST_F(SecureMode, StoringThePassphraseAtOpenKeepsTheEventLoopTurning)
{
    makeSecureDatabase("turning");
    const AnsiString mark = GpgHome::home + "turned", gate = GpgHome::home + "gpg-after-a-turn";
    QFile::remove(ToPath(mark));
    ASSERT_TRUE(vnotest::writeFile(ToPath(gate),
        "#!/bin/sh\n"
        "i=0\n"
        "while [ ! -e '" + QByteArray(mark.constData()) + "' ]; do\n"
        "  i=$((i+1)); [ $i -gt 3000 ] && exit 2\n"
        "  sleep 0.01\n"
        "done\n"
        "exec '" + QByteArray(GPGExePath().constData()) + "' \"$@\"\n"));
    ASSERT_TRUE(QFile::setPermissions(ToPath(gate), QFile::ReadOwner | QFile::ExeOwner));
    class Counting : public Prompt {
    public:
        AnsiString mark, gate;
        int ticks = 0;
        bool StoreSecureModePassphrase(TVNDB *db, AnsiString &passphrase) override
        {
            QTimer timer;
            QObject::connect(&timer, &QTimer::timeout, [this] {
                if (++ticks == 1)
                    vnotest::writeFile(ToPath(mark), "turned");
            });
            timer.start(0);
            GPGSetProgramPath(gate);
            const bool ok = Prompt::StoreSecureModePassphrase(db, passphrase);
            GPGSetProgramPath(AnsiString());
            EXPECT_TRUE(passphrase.isEmpty());
            return ok;
        }
    } counting;
    counting.mark = mark;
    counting.gate = gate;
    counting.answers = { "turning" };
    SetSecureModeCrypto(&counting);
    TVNDB *db = OpenDatabase(file);
    ASSERT_NE(db, nullptr);
    EXPECT_GT(counting.ticks, 0);
    AnsiString held;
    EXPECT_TRUE(GPGGetSecureModePassphrase(db, held));
    EXPECT_EQ(held, "turning");
    expectRecords(db);
    db->Commit();
    CloseDatabase(db);
}
