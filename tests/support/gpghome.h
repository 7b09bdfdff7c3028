#pragma once

// Throwaway gpg homes for the tests that run the real gpg: made under /tmp (gpg's agent socket
// needs a short path), filled with keys, and gone with their agent at the end.

#include "platform/text/ansistring.h"

#include <QByteArray>
#include <QStringList>

namespace vnotest {

// A new empty directory /tmp/vnogpg.XXXXXX/ (with the slash); empty if none could be made.
// With cheapAgent its gpg-agent.conf asks for cheap passphrase hashing: throwaway keys with a
// passphrase are then made and opened fast.
AnsiString MakeGpgHome(bool cheapAgent = true);

// Writes the cheap passphrase hashing line as the home's gpg-agent.conf.
bool WriteCheapAgentConf(const AnsiString &home);

// Runs /usr/bin/gpg --homedir home --batch --no-tty args, input on its stdin; its stdout.
// err (when given) receives its stderr. cLocale runs it with LC_ALL=C.
QByteArray RunGpg(const AnsiString &home, const QStringList &args, const QByteArray &input = {},
    QByteArray *err = nullptr, bool cLocale = false);

// Makes a key for uid with the passphrase ("" for none) and gpg's default algorithms. extra
// goes before the command (e.g. --faked-system-time); expire as gpg takes it ("0": never).
void MakeGpgKey(const AnsiString &home, const char *uid, const char *passphrase,
    const QStringList &extra = {}, const char *expire = "0", bool cLocale = false);

// Field `field` of the first colon-listing record of type `record` ("pub", "sub", "fpr")
// of --list-keys query; empty when there is none.
AnsiString GpgKeyField(const AnsiString &home, const QString &query, const char *record, int field,
    bool cLocale = false);

// Stops the home's agent and removes the home.
void RemoveGpgHome(const AnsiString &home);

} // namespace vnotest
