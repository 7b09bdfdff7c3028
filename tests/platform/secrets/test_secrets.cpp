// Protected passwords: the key file, the stored form, old plain values and damaged ones.

#include "platform/secrets/secrets.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

class SecretsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    AnsiString keyFile() const { return QFile::encodeName(m_dir.filePath("vnsecret.key")); }
    QTemporaryDir m_dir;
};

} // namespace

TEST_F(SecretsTest, RoundTripCreatesAPrivateKeyFile)
{
    AnsiString stored, plain, error;
    ASSERT_TRUE(ProtectSecret(keyFile(), "s3cret, with \"quotes\" and blanks", stored, &error))
        << error.constData();
    EXPECT_TRUE(IsProtectedSecret(stored));
    EXPECT_TRUE(stored.startsWith(SECRET_MARKER));
    // Nothing of the plain text shows, and the value needs no quoting in comma text.
    EXPECT_LT(stored.indexOf("s3cret"), 0);
    for (char c : stored)
        EXPECT_TRUE(static_cast<unsigned char>(c) > ' ' && c != ',' && c != '"') << c;

    struct stat st { };
    ASSERT_EQ(::stat(keyFile().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, SECRET_KEY_BYTES);

    ASSERT_TRUE(UnprotectSecret(keyFile(), stored, plain, &error)) << error.constData();
    EXPECT_EQ(plain, AnsiString("s3cret, with \"quotes\" and blanks"));

    // A second value uses the same key and a new nonce.
    AnsiString again;
    ASSERT_TRUE(ProtectSecret(keyFile(), "s3cret, with \"quotes\" and blanks", again));
    EXPECT_NE(again, stored);
    ASSERT_TRUE(UnprotectSecret(keyFile(), again, plain));
    EXPECT_EQ(plain, AnsiString("s3cret, with \"quotes\" and blanks"));
    // No temporary file is left beside the key.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files).size(), 1);
}

TEST_F(SecretsTest, EmptyAndPlainValues)
{
    AnsiString stored = "x", plain;
    ASSERT_TRUE(ProtectSecret(keyFile(), "", stored));
    EXPECT_TRUE(stored.isEmpty());
    // Nothing was protected, so no key was needed.
    EXPECT_FALSE(QFile::exists(QString::fromLocal8Bit(keyFile())));

    // Older records hold plain passwords: taken as they stand, even without any key file.
    for (const char *old : { "hunter2", "", "vnsec", "pass=word", "\xe9t\xe9" }) {
        ASSERT_TRUE(UnprotectSecret(keyFile(), old, plain)) << old;
        EXPECT_EQ(plain, AnsiString(old));
    }
}

TEST_F(SecretsTest, DamagedOrForeignValuesAreNotDecrypted)
{
    AnsiString stored, plain, error;
    ASSERT_TRUE(ProtectSecret(keyFile(), "password", stored));

    // A flipped byte in the cipher text fails the tag check.
    QByteArray raw = QByteArray::fromBase64(stored.mid(qsizetype(strlen(SECRET_MARKER))));
    raw[14] = char(raw[14] ^ 1);
    const AnsiString tampered = AnsiString(SECRET_MARKER) + raw.toBase64();
    EXPECT_FALSE(UnprotectSecret(keyFile(), tampered, plain, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(plain, tampered); // handed back as it stands, never half-decrypted

    // Not Base64, or too short to hold nonce and tag.
    EXPECT_FALSE(UnprotectSecret(keyFile(), AnsiString(SECRET_MARKER) + "!!", plain));
    EXPECT_FALSE(UnprotectSecret(keyFile(), AnsiString(SECRET_MARKER) + "AAAA", plain));

    // Another user's key (another key file) cannot read it.
    const AnsiString other = QFile::encodeName(m_dir.filePath("other.key"));
    AnsiString mine;
    ASSERT_TRUE(ProtectSecret(other, "x", mine));
    EXPECT_FALSE(UnprotectSecret(other, stored, plain));
    // Without the key file nothing can be read either.
    ASSERT_TRUE(QFile::remove(QString::fromLocal8Bit(keyFile())));
    EXPECT_FALSE(UnprotectSecret(keyFile(), stored, plain));
}

TEST_F(SecretsTest, BadKeyFilesAreRefused)
{
    AnsiString stored, error;
    // A key file of the wrong size is never used, nor replaced.
    QFile f(QString::fromLocal8Bit(keyFile()));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("short");
    f.close();
    EXPECT_FALSE(ProtectSecret(keyFile(), "pw", stored, &error));
    EXPECT_TRUE(stored.isEmpty());
    EXPECT_EQ(QFileInfo(f).size(), 5);

    // A symbolic link in the key's place is not followed.
    ASSERT_TRUE(QFile::remove(f.fileName()));
    const AnsiString target = QFile::encodeName(m_dir.filePath("target.key"));
    ASSERT_TRUE(ProtectSecret(target, "pw", stored));
    ASSERT_TRUE(QFile::link(QString::fromLocal8Bit(target), f.fileName()));
    AnsiString plain;
    EXPECT_FALSE(UnprotectSecret(keyFile(), stored, plain));
    EXPECT_FALSE(ProtectSecret(keyFile(), "pw", stored));

    // A directory that cannot take the key file.
    EXPECT_FALSE(ProtectSecret("/nonexistent-dir/vnsecret.key", "pw", stored, &error));
    EXPECT_FALSE(error.isEmpty());
}

// Without a Secret Service: the key file of the places, made with a private folder; values
// of the old key files still read, and a value no key opens is given back as it stands.
TEST_F(SecretsTest, StoredSecretsUseTheKeyFileAndReadOldOnes)
{
    ASSERT_FALSE(SecretServiceRunning());   // the test main switches it off
    SecretKeyPlaces places;
    places.keyFile = QFile::encodeName(m_dir.filePath("config/veltane/vnsecret.key"));
    places.oldKeyFiles = { QFile::encodeName(m_dir.filePath("data/vnsecret.key")) };
    ASSERT_TRUE(QDir(m_dir.path()).mkpath("data"));

    AnsiString stored, plain, error;
    ASSERT_TRUE(ProtectStoredSecret(places, "pw one", stored, &error)) << error.constData();
    struct stat st { };
    ASSERT_EQ(::stat(places.keyFile.constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const char *dir : { "config", "config/veltane" }) {
        ASSERT_EQ(::stat(QFile::encodeName(m_dir.filePath(dir)).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    EXPECT_FALSE(QFile::exists(m_dir.filePath("data/vnsecret.key")));
    ASSERT_TRUE(UnprotectStoredSecret(places, stored, plain, &error)) << error.constData();
    EXPECT_EQ(plain, AnsiString("pw one"));

    // Stored the old way, under the data directory's key.
    AnsiString old;
    ASSERT_TRUE(ProtectSecret(places.oldKeyFiles[0], "old pw", old));
    ASSERT_TRUE(UnprotectStoredSecret(places, old, plain));
    EXPECT_EQ(plain, AnsiString("old pw"));
    // Plain values of older records, and values of a key that is gone.
    ASSERT_TRUE(UnprotectStoredSecret(places, "plain pw", plain));
    EXPECT_EQ(plain, AnsiString("plain pw"));
    QFile::remove(m_dir.filePath("data/vnsecret.key"));
    EXPECT_FALSE(UnprotectStoredSecret(places, old, plain, &error));
    EXPECT_EQ(plain, old);
    EXPECT_FALSE(error.isEmpty());

    // No place for a key file: refused, nothing stored.
    SecretKeyPlaces nowhere;
    EXPECT_FALSE(ProtectStoredSecret(nowhere, "pw", stored, &error));
    EXPECT_TRUE(stored.isEmpty());
}
