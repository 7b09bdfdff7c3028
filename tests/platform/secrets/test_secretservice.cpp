// Stored passwords with a real Secret Service: a GNOME Keyring daemon on a private D-Bus
// session (tests/platform/secrets/with-keyring.sh starts both), never the user's own keyring.

#include "platform/secrets/secrets.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only on the private bus that the wrapper script made.
        ASSERT_EQ(qgetenv("VNO_TEST_PRIVATE_KEYRING"), QByteArray("1"))
            << "run through ctest: tests/platform/secrets/with-keyring.sh";
        ASSERT_TRUE(m_dir.isValid());
        SetSecretServiceEnabled(true);
        ClearServiceSecret();
        m_places.keyFile = QFile::encodeName(m_dir.filePath("config/veltane/vnsecret.key"));
        m_places.oldKeyFiles = { QFile::encodeName(m_dir.filePath("data/vnsecret.key")) };
        QDir(m_dir.path()).mkpath("data");
    }
    void TearDown() override
    {
        SetSecretServiceEnabled(true);
        ClearServiceSecret();
        SetSecretServiceEnabled(false);
    }
    bool keyFileExists() const { return QFile::exists(QString::fromLocal8Bit(m_places.keyFile)); }

    QTemporaryDir m_dir;
    SecretKeyPlaces m_places;
};

} // namespace

TEST_F(SecretServiceTest, TheKeyLivesInTheKeyringAndNowhereOnDisk)
{
    ASSERT_TRUE(SecretServiceRunning());
    AnsiString text;
    EXPECT_EQ(LookupServiceSecret(text), SecretServiceResult::Missing);

    AnsiString stored, plain, error;
    ASSERT_TRUE(ProtectStoredSecret(m_places, "smtp pw, \"quoted\"", stored, &error))
        << error.constData();
    EXPECT_TRUE(IsProtectedSecret(stored));
    EXPECT_LT(stored.indexOf("smtp pw"), 0);
    EXPECT_FALSE(keyFileExists());
    ASSERT_EQ(LookupServiceSecret(text), SecretServiceResult::Found);
    EXPECT_EQ(QByteArray::fromBase64(text).size(), SECRET_KEY_BYTES);

    ASSERT_TRUE(UnprotectStoredSecret(m_places, stored, plain, &error)) << error.constData();
    EXPECT_EQ(plain, AnsiString("smtp pw, \"quoted\""));
    // The next value uses the same key.
    AnsiString second;
    ASSERT_TRUE(ProtectStoredSecret(m_places, "proxy pw", second));
    AnsiString again;
    ASSERT_EQ(LookupServiceSecret(again), SecretServiceResult::Found);
    EXPECT_EQ(again, text);

    // Without the keyring nothing on disk opens the value.
    SetSecretServiceEnabled(false);
    EXPECT_FALSE(UnprotectStoredSecret(m_places, stored, plain));
    EXPECT_EQ(plain, stored);
    SetSecretServiceEnabled(true);
    ASSERT_TRUE(UnprotectStoredSecret(m_places, second, plain));
    EXPECT_EQ(plain, AnsiString("proxy pw"));
}

// Values protected before the keyring was used (the key file of the configuration directory,
// the data directory's of earlier versions) still read while the keyring serves new ones.
TEST_F(SecretServiceTest, ValuesStoredTheOldWayStillRead)
{
    ASSERT_TRUE(SecretServiceRunning());
    AnsiString fromFile, fromOld, plain;
    ASSERT_TRUE(ProtectSecret(m_places.oldKeyFiles[0], "old pw", fromOld));
    QDir(m_dir.path()).mkpath("config/veltane");
    ASSERT_TRUE(ProtectSecret(m_places.keyFile, "file pw", fromFile));
    AnsiString fresh;
    ASSERT_TRUE(ProtectStoredSecret(m_places, "new pw", fresh));
    for (const auto &[stored, expected] :
        { std::pair { fromOld, "old pw" }, { fromFile, "file pw" }, { fresh, "new pw" } }) {
        ASSERT_TRUE(UnprotectStoredSecret(m_places, stored, plain)) << expected;
        EXPECT_EQ(plain, AnsiString(expected));
    }
}

// Without the service (switched off, as on a machine without a desktop) the key file serves.
TEST_F(SecretServiceTest, WithoutTheServiceTheKeyFileServes)
{
    SetSecretServiceEnabled(false);
    EXPECT_FALSE(SecretServiceRunning());
    AnsiString stored, plain;
    ASSERT_TRUE(ProtectStoredSecret(m_places, "pw", stored));
    EXPECT_TRUE(keyFileExists());
    SetSecretServiceEnabled(true);
    AnsiString text;
    EXPECT_EQ(LookupServiceSecret(text), SecretServiceResult::Missing);
    ASSERT_TRUE(UnprotectStoredSecret(m_places, stored, plain));
    EXPECT_EQ(plain, AnsiString("pw"));
}
