#pragma once

// A throwaway gpg home that is also the data directory, prepared as the program prepares its
// own: for the test programs that run the program's gpg layer against the system's gpg.

#include "pgp/gpg.h"
#include "pgp/gpgenv.h"
#include "pgp/gpgerrdlgs.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "shell/settings.h"
#include "support/gpghome.h"

#include <QFile>

#include <gtest/gtest.h>

#include <utility>

namespace vnotest {

// Makes the home into home (with cheap passphrase hashing for throwaway keys: the home keeps
// that line when it is prepared), makes it the data directory, takes the settings groups from
// groups, lets gpg's retries go on without waiting, and prepares the home. A step that fails
// fails the test: call it through ASSERT_NO_FATAL_FAILURE. RemoveGpgHome ends it.
inline void MakeGpgDataHome(AnsiString &home, SettingGroupSource groups)
{
    home = MakeGpgHome();
    ASSERT_FALSE(home.isEmpty());
    qputenv("VNO_DATADIR", home);
    ASSERT_TRUE(InitDataDirectories());
    GPGSetDelayFunction([](int) {});
    SetSettingGroupSource(std::move(groups));
    ASSERT_TRUE(GPGPrepareHome());
}

// The settings group `pgp` of a working PGP setup in settings (the home's public keyring, defkey
// the default key), a fresh settings file, gpg.conf written from them, and no box or gpg error
// left from before. Call it through ASSERT_NO_FATAL_FAILURE.
inline void UsePgpSettings(StringList &settings, const AnsiString &home, const AnsiString &defkey)
{
    settings.Clear();
    settings.SetValue("pgp", "1");
    settings.SetValue("pubring", home + "pubring.kbx");
    settings.SetValue("defkey", defkey);
    QFile::remove(ToPath(GetIniFileName()));
    ASSERT_TRUE(GPGWriteConf());
    MessageBoxSeam::clear();
    GPGErrorSeam::clear();
}

} // namespace vnotest
