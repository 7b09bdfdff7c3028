/*
 * Drives the real gpg in child processes against a throwaway home directory. A test makes the
 * home, fills it with keys, reads their fields from gpg's colon listing and removes the home at
 * the end; the path with its closing slash is all that ties these calls together. RunGpg hands
 * back output and no exit status, so key making judges its success by listing the keys again.
 */
#include "gpghome.h"

#include "platform/text/stringlist.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <cstdlib>

namespace vnotest {

AnsiString MakeGpgHome(bool cheapAgent)
{
    char tmpl[] = "/tmp/vnogpg.XXXXXX";
    // mkdtemp writes the name it chose over the X's, so the template has to be a writable array.
    if (!::mkdtemp(tmpl))
        return AnsiString();
    const AnsiString home = AnsiString(tmpl) + "/";
    if (cheapAgent && !WriteCheapAgentConf(home))
        return AnsiString();
    return home;
}

bool WriteCheapAgentConf(const AnsiString &home)
{
    QFile agent(ToPath(home + "gpg-agent.conf"));
    if (!agent.open(QIODevice::WriteOnly))
        return false;
    return agent.write("s2k-count 65536\n") > 0;
}

QByteArray RunGpg(const AnsiString &home, const QStringList &args, const QByteArray &input,
    QByteArray *err, bool cLocale)
{
    QProcess p;
    if (cLocale) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        p.setProcessEnvironment(env);
    }
    QStringList all { QStringLiteral("--homedir"), ToPath(home), QStringLiteral("--batch"),
        QStringLiteral("--no-tty") };
    all << args;
    p.start(QStringLiteral("/usr/bin/gpg"), all);
    p.waitForStarted();
    p.write(input);
    // Closing stdin gives gpg its end of input; without it a command that reads stdin would wait
    // until the timeout below.
    p.closeWriteChannel();
    p.waitForFinished(60000);
    if (err)
        *err = p.readAllStandardError();
    return p.readAllStandardOutput();
}

void MakeGpgKey(const AnsiString &home, const char *uid, const char *passphrase,
    const QStringList &extra, const char *expire, bool cLocale)
{
    QStringList args { QStringLiteral("--pinentry-mode"), QStringLiteral("loopback"),
        QStringLiteral("--passphrase"), QString::fromUtf8(passphrase) };
    args << extra
         << QStringList { QStringLiteral("--quick-gen-key"), QString::fromUtf8(uid),
                QStringLiteral("future-default"), QStringLiteral("default"),
                QString::fromUtf8(expire) };
    // On a loaded machine gpg may give up waiting for the agent it starts; a second try finds
    // it running.
    const auto keyCount = [&] {
        // The newline put in front lets the first line count as well: a listing that begins with
        // "pub:" would otherwise come out one key short.
        const QByteArray listing = "\n"
            + RunGpg(home, { QStringLiteral("--with-colons"), QStringLiteral("--list-keys") }, {},
                nullptr, cLocale);
        return listing.count("\npub:");
    };
    // Success is a count higher than this one, so keys already in the home do no harm. After three
    // tries without a new key the method just returns.
    const qsizetype before = keyCount();
    for (int attempt = 0; attempt < 3; ++attempt) {
        RunGpg(home, args, {}, nullptr, cLocale);
        if (keyCount() > before)
            return;
    }
}

AnsiString GpgKeyField(
    const AnsiString &home, const QString &query, const char *record, int field, bool cLocale)
{
    StringList l;
    l.SetText(
        RunGpg(home, { QStringLiteral("--with-colons"), QStringLiteral("--list-keys"), query }, {},
            nullptr, cLocale));
    const AnsiString type = AnsiString(record) + ":";
    for (const AnsiString &r : l) {
        if (!r.startsWith(type))
            continue;
        // Fields count from 0, and field 0 is the record type itself: in "pub:u:255:" field 2 is
        // "255". A field past the end gives an empty string.
        const QList<QByteArray> f = r.split(':');
        return field < f.size() ? f[field] : AnsiString();
    }
    return AnsiString();
}

void RemoveGpgHome(const AnsiString &home)
{
    // QDir takes an empty path for the current directory, so an empty home must not reach the
    // removal below.
    if (home.isEmpty())
        return;
    // No agent outlives the tests.
    QProcess::execute(QStringLiteral("/usr/bin/gpgconf"),
        { QStringLiteral("--homedir"), ToPath(home), QStringLiteral("--kill"),
            QStringLiteral("gpg-agent") });
    QDir(ToPath(home)).removeRecursively();
}

} // namespace vnotest
