#pragma once

// A test whose data directory is a new temporary directory, chosen as the program chooses its
// own, and which finds no box left by another test; both are undone when it ends. With
// DataDirDbTest, an empty database in memory is the program's database as well.

#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "store/vndbs.h"
#include "support/testutil.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace vnotest {

class DataDirTest : public ::testing::Test {
protected:
    // A fixture's own SetUp calls this first, through ASSERT_NO_FATAL_FAILURE; its TearDown
    // calls DataDirTest::TearDown last.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        qputenv("VNO_DATADIR", m_dir.path().toLocal8Bit());
        ASSERT_TRUE(InitDataDirectories());
        MessageBoxSeam::clear();
    }
    void TearDown() override
    {
        qunsetenv("VNO_DATADIR");
        ResetDataDirectories();
        MessageBoxSeam::clear();
    }

    // A file of the data directory.
    QString path(const QString &name) const { return m_dir.filePath(name); }
    void put(const QString &name, const QByteArray &data)
    {
        ASSERT_TRUE(writeFile(path(name), data));
    }
    QByteArray get(const QString &name) const { return readFile(path(name)); }
    bool exists(const QString &name) const { return QFile::exists(path(name)); }

    QTemporaryDir m_dir;
};

class DataDirDbTest : public DataDirTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(DataDirTest::SetUp());
        m_db = std::make_unique<TVNDB>("");
        VNDB = m_db.get();
    }
    void TearDown() override
    {
        VNDB = nullptr;
        DataDirTest::TearDown();
    }

    std::unique_ptr<TVNDB> m_db;
};

} // namespace vnotest
