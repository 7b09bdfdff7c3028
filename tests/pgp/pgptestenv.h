#pragma once

// A temporary gpg home with throwaway keys made once per test program: alice (the default
// signing key) and bob with secret keys, carol with her public key only (valid under no trust
// model but "always"), and dave, whose key expired long ago. The settings group `pgp` comes
// from a list the tests change.

#include "pgp/gpg.h"
#include "pgp/gpgerrdlgs.h"

#include "platform/text/inifile.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "support/gpgdatahome.h"
#include "shell/settings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include <cstdlib>

namespace pgptest {

inline StringList &settingsPgp()
{
    static StringList s;
    return s;
}

struct Key {
    AnsiString id; // 16 hex digits
    AnsiString uid;
    AnsiString shortId() const { return "0x" + id.right(8); }
    AnsiString longId() const { return "0x" + id; }
};

class GpgEnv : public ::testing::Environment {
public:
    static inline AnsiString home;
    static inline AnsiString otherHome;
    static inline Key alice, bob, carol, dave;

    static QByteArray gpgIn(const AnsiString &dir, const QStringList &args,
        const QByteArray &input = {}, QByteArray *status = nullptr)
    {
        QStringList all;
        if (status)
            all << QStringLiteral("--status-fd") << QStringLiteral("2");
        all << args;
        return vnotest::RunGpg(dir, all, input, status);
    }
    static QByteArray gpg(
        const QStringList &args, const QByteArray &input = {}, QByteArray *status = nullptr)
    {
        return gpgIn(home, args, input, status);
    }

    static Key makeKey(const AnsiString &dir, const char *uid, const char *pass,
        const QStringList &extra = {}, const char *expire = "0")
    {
        vnotest::MakeGpgKey(dir, uid, pass, extra, expire);
        Key k;
        k.uid = uid;
        StringList l;
        l.SetText(gpgIn(dir, { "--with-colons", "--list-keys", uid }));
        for (const AnsiString &r : l) {
            const QList<QByteArray> f = r.split(':');
            if (f[0] == "pub")
                k.id = f[4];
        }
        return k;
    }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(vnotest::MakeGpgDataHome(
            home, [](const AnsiString &g) { return g == "pgp" ? settingsPgp() : StringList(); }));
        otherHome = vnotest::MakeGpgHome();
        ASSERT_FALSE(otherHome.isEmpty());
        alice = makeKey(home, "Alice <alice@example.org>", "alice pw");
        bob = makeKey(home, "Bob <bob@example.org>", "bob pw");
        dave = makeKey(home, "Dave <dave@example.org>", "dave pw",
            { "--faked-system-time", "20200101T000000" }, "1d");
        carol = makeKey(otherHome, "Carol <carol@example.org>", "carol pw");
        gpg({ "--import" }, gpgIn(otherHome, { "--export", "-a", "carol@example.org" }));
        ASSERT_EQ(alice.id.size(), 16);
        ASSERT_EQ(bob.id.size(), 16);
        ASSERT_EQ(carol.id.size(), 16);
        ASSERT_EQ(dave.id.size(), 16);
    }

    void TearDown() override
    {
        vnotest::RemoveGpgHome(home);
        vnotest::RemoveGpgHome(otherHome);
    }
};

// The settings of a working PGP setup, gpg.conf written from them, a fresh settings file.
inline void StandardSetup()
{
    // A fresh gpg.conf: no line a test put there is kept.
    QFile::remove(ToPath(GPGConfPath()));
    ASSERT_NO_FATAL_FAILURE(vnotest::UsePgpSettings(settingsPgp(), GpgEnv::home, GpgEnv::alice.id));
}

// Replaces the trust-model line of gpg.conf (a user line the upkeep keeps).
inline void SetTrustModel(const char *model)
{
    StringList conf;
    ASSERT_TRUE(conf.LoadFromFile(GPGConfPath()));
    for (int i = 0; i < conf.Count(); ++i)
        if (conf[i].startsWith("trust-model"))
            conf.Put(i, AnsiString("trust-model ") + model);
    ASSERT_TRUE(conf.SaveToFile(GPGConfPath()));
}

inline void WriteSetting(const char *key, const char *value)
{
    IniFile ini(GetIniFileName());
    ini.WriteString("settings", key, value);
}

inline StringList Lines(std::initializer_list<const char *> items)
{
    StringList l;
    for (const char *s : items)
        l.Add(s);
    return l;
}

inline bool AnyContains(const StringList &l, const char *s)
{
    for (const AnsiString &x : l)
        if (x.contains(s))
            return true;
    return false;
}

inline QList<AnsiString> BoxTexts()
{
    QList<AnsiString> t;
    for (const MessageBoxRecord &r : MessageBoxSeam::shown())
        t << r.text;
    return t;
}

} // namespace pgptest
