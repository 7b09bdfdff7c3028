// The client certificate file and the question when it is missing.

#include "platform/net/sslcontext.h"
#include "platform/ui/messagebox.h"
#include "remailer/sslcert.h"
#include "shell/global.h"
#include "support/testutil.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Checks how UseSslClientCert settles on a client certificate: a regular file vn.pem in the data
// directory goes into the TSslContext, and without one the user is asked whether to go on. Every
// test gets its own temporary directory and a context that already names another certificate, so a
// kept path can be told from a replaced one. Answers are queued in MessageBoxSeam before the call
// and the boxes shown are read back after it; the seam is shared by the whole program, so it is
// cleared around each test.
class SslCertTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MessageBoxSeam::clear();
        dataDir = FromPath(dir.path()) + "/";
        ctx.SslCertFile = "/previous/cert.pem";
    }
    void TearDown() override { MessageBoxSeam::clear(); }

    QTemporaryDir dir;
    AnsiString dataDir;
    TSslContext ctx;
};

TEST_F(SslCertTest, PresentFileBecomesTheContextsCertificateWithoutAQuestion)
{
    ASSERT_TRUE(vnotest::writeFile(dir.path() + "/vn.pem", "-----BEGIN CERTIFICATE-----\n"));
    EXPECT_TRUE(UseSslClientCert(nullptr, &ctx, dataDir));
    EXPECT_EQ(ctx.SslCertFile, dataDir + "vn.pem");
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    // A data directory given without its final slash names the same file.
    EXPECT_EQ(SslClientCertFile(FromPath(dir.path())), dataDir + "vn.pem");
}

TEST_F(SslCertTest, MissingFileAsksEveryTime)
{
    // Answers are taken in the order queued, so the first two calls return true and the third
    // returns false.
    MessageBoxSeam::queueAnswer(mrYes);
    MessageBoxSeam::queueAnswer(mrYes);
    MessageBoxSeam::queueAnswer(mrNo);
    EXPECT_TRUE(UseSslClientCert(nullptr, &ctx, dataDir));
    EXPECT_EQ(ctx.SslCertFile, "/previous/cert.pem"); // kept as it was
    EXPECT_TRUE(UseSslClientCert(nullptr, &ctx, dataDir));
    EXPECT_FALSE(UseSslClientCert(nullptr, &ctx, dataDir));
    const QList<MessageBoxRecord> boxes = MessageBoxSeam::shown();
    ASSERT_EQ(boxes.size(), 3);
    for (const MessageBoxRecord &b : boxes) {
        EXPECT_EQ(b.type, mtConfirmation);
        EXPECT_EQ(b.buttons, mbYesNo);
        EXPECT_TRUE(b.text.contains("vn.pem"));
        EXPECT_TRUE(b.text.contains(dataDir + "vn.pem"));
        EXPECT_TRUE(b.text.contains("continue without"));
    }
}

TEST_F(SslCertTest, ADirectoryNamedLikeTheFileIsNoCertificate)
{
    // The path exists here, so a bare test for existence would take it for a certificate.
    ASSERT_TRUE(QDir(dir.path()).mkdir("vn.pem"));
    MessageBoxSeam::queueAnswer(mrNo);
    EXPECT_FALSE(UseSslClientCert(nullptr, &ctx, dataDir));
    EXPECT_EQ(MessageBoxSeam::shown().size(), 1);
}

TEST_F(SslCertTest, ProgramDataDirectoryIsUsed)
{
    // Set before InitDataDirectories, which takes the directory from it, and removed at once so
    // that later tests do not inherit it.
    qputenv("VNO_DATADIR", QFile::encodeName(dir.path()));
    ASSERT_TRUE(InitDataDirectories());
    qunsetenv("VNO_DATADIR");
    ASSERT_TRUE(vnotest::writeFile(dir.path() + "/vn.pem", "-----BEGIN CERTIFICATE-----\n"));
    EXPECT_TRUE(UseSslClientCert(nullptr, &ctx));
    EXPECT_EQ(ctx.SslCertFile, AddBackslash(GetDataDir()) + "vn.pem");
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

} // namespace
