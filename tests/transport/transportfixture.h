#pragma once

// What the profile tests share: a data directory of their own (settings file and key file), a
// database held in memory, the message-box seam emptied, a hidden main form that counts the
// refresh messages it receives, and the profile windows run through a hook.

#include "platform/secrets/secrets.h"
#include "platform/text/inifile.h"
#include "platform/ui/events.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "shell/global.h"
#include "store/vndbs.h"
#include "transport/profiles.h"
#include "shell/settings.h"

#include <QDialog>
#include <QTemporaryDir>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>

namespace vnotest {

// The text of a box as the seam records it: right end trimmed, five blanks appended.
inline AnsiString shown(const AnsiString &text)
{
    return TrimRight(text) + "     ";
}

// Stands in for the hidden main form and counts WM_REFRESHFORMS.
class RefreshCounter : public QWidget {
public:
    int refreshes = 0;
    bool event(QEvent *e) override
    {
        if (e->type() == WinMessageType(WM_REFRESHFORMS)) {
            ++refreshes;
            return true;
        }
        return QWidget::event(e);
    }
};

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        qputenv("VNO_DATADIR", m_dir.path().toLocal8Bit());
        ASSERT_TRUE(InitDataDirectories());
        MessageBoxSeam::clear();
        m_db = std::make_unique<TVNDB>("");
        VNDB = m_db.get();
        SetMainForm(&m_main);
    }
    void TearDown() override
    {
        SetModalHook(nullptr);
        SetMainForm(nullptr);
        VNDB = nullptr;
        qunsetenv("VNO_DATADIR");
        ResetDataDirectories();
        MessageBoxSeam::clear();
    }

    AnsiString ini(const char *section, const char *key)
    {
        return IniFile(GetIniFileName()).ReadString(section, key, "<missing>");
    }
    void setIni(const char *section, const char *key, const AnsiString &value)
    {
        ASSERT_TRUE(WriteIniText(section, key, value));
    }
    StringList proxies()
    {
        StringList l;
        EXPECT_TRUE(ReadProxies(VNDB, l));
        return l;
    }
    StringList smtpHosts()
    {
        StringList l;
        EXPECT_TRUE(ReadSmtpHosts(VNDB, l));
        return l;
    }
    static QList<AnsiString> texts()
    {
        QList<AnsiString> t;
        for (const MessageBoxRecord &r : MessageBoxSeam::shown())
            t.append(r.text);
        return t;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<TVNDB> m_db;
    RefreshCounter m_main;
};

} // namespace vnotest
