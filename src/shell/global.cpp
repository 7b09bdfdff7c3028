#include "global.h"

#include "platform/text/inifile.h"
#include "platform/ui/messagebox.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

AnsiString g_appDirOverride;
DataDirChoice g_dirs;

bool isDir(const AnsiString &path)
{
    return !path.isEmpty() && QFileInfo(ToPath(path)).isDir();
}

bool isFile(const AnsiString &path)
{
    return QFileInfo(ToPath(path)).isFile();
}

// Creates dir and every missing folder above it; folders it creates get mode 0700.
bool makePrivatePath(const AnsiString &dir)
{
    const QString path = QDir::cleanPath(ToPath(dir));
    if (QFileInfo(path).isDir())
        return true;
    QStringList missing;
    QString p = path;
    while (!p.isEmpty() && !QFileInfo::exists(p)) {
        missing.prepend(p);
        const QString parent = QFileInfo(p).path();
        if (parent == p)
            break;
        p = parent;
    }
    for (const QString &m : missing) {
        if (::mkdir(QFile::encodeName(m).constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return QFileInfo(path).isDir();
}

AnsiString gpgProgramDirFor(const AnsiString &homeDir)
{
    // gpg is the system's: the home directory only when a gpg was shipped beside the program.
    if (QFileInfo(ToPath(homeDir + "gpg")).isExecutable())
        return homeDir;
    const QString found = QStandardPaths::findExecutable(QStringLiteral("gpg"));
    if (!found.isEmpty())
        return AddBackslash(FromPath(QFileInfo(found).absolutePath()));
    return homeDir;
}

DataDirChoice chooseFromGiven(const AnsiString &homeDir, const AnsiString &given, const char *errorText)
{
    DataDirChoice c;
    if (given.isEmpty() || !isDir(given)) {
        c.errorText = errorText;
        return c;
    }
    c.ok = true;
    c.dataDir = AddBackslash(given);
    c.gpgProgramDir = gpgProgramDirFor(homeDir);
    c.gpgHomeDir = GetShortPath(c.dataDir);
    return c;
}

bool setEnv(const char *name, const AnsiString &value)
{
    if (::setenv(name, value.constData(), 1) == 0)
        return true;
    const AnsiString text = AnsiString("I was unable to set the environment variable '") + name
        + "'.\nThe error reported was:\n\n" + GetLastErrorText();
    ShowCaptionBox(nullptr, text, "ERROR", mtCustom, mbOK);
    return false;
}

} // namespace

AnsiString GetVersionText()
{
    return AnsiString(APP_TITLE) + "  " + VNO_VERSION;
}

AnsiString AddBackslash(const AnsiString &text)
{
    if (text.isEmpty() || text.endsWith('/'))
        return text;
    return text + '/';
}

AnsiString AppDir()
{
    if (!g_appDirOverride.isEmpty())
        return g_appDirOverride;
    if (!QCoreApplication::instance())
        return AddBackslash(FromPath(QDir::currentPath()));
    return AddBackslash(FromPath(QCoreApplication::applicationDirPath()));
}

void SetAppDir(const AnsiString &dir)
{
    g_appDirOverride = AddBackslash(dir);
}

AnsiString ResourceDir()
{
    const AnsiString home = AppDir();
    if (IsInstalledHome(home)) {
        const QString share = QDir::cleanPath(ToPath(home) + QStringLiteral("../share/veltane/vno"));
        if (QFileInfo(share).isDir())
            return AddBackslash(FromPath(share));
    }
    return home;
}

AnsiString GetDataDir() { return g_dirs.dataDir; }
AnsiString GetVNRDataDir() { return g_dirs.vnrDataDir; }
AnsiString GPGProgramDir() { return g_dirs.gpgProgramDir; }
AnsiString GPGHomeDir() { return g_dirs.gpgHomeDir; }

AnsiString GetIniFileName() { return GetDataDir() + PROGRAM_NAME + ".ini"; }
AnsiString GetDefaultsFileName() { return ResourceDir() + "vno.defs.txt"; }
AnsiString GetHelpFileName() { return ResourceDir() + "help/" + PROGRAM_NAME + ".htm"; }
AnsiString GetWhistleHelpFileName() { return ResourceDir() + "help/vnhelp.htm"; }
AnsiString GetOldDatabaseFileName() { return GetShortPath(GetDataDir()) + PROGRAM_NAME + ".db"; }
AnsiString GetDatabaseFileName() { return GetShortPath(GetDataDir()) + "vn.db"; }
AnsiString GetTempDatabaseFileName() { return GetDatabaseFileName() + ".tmp"; }
AnsiString GetLicenseFileName() { return ResourceDir() + "copying.txt"; }
AnsiString GetDataDirIniFileName() { return AppDir() + "datadir.ini"; }

bool IsInstalledHome(const AnsiString &homeDir)
{
    return homeDir.startsWith("/usr/") || homeDir.startsWith("/opt/");
}

DataDirChoice ChooseDataDirectories(const AnsiString &homeDirIn)
{
    const AnsiString homeDir = AddBackslash(homeDirIn);

    const AnsiString overrideDir = qgetenv("VNO_DATADIR");
    if (!overrideDir.isEmpty())
        return chooseFromGiven(homeDir, overrideDir,
                               "The data directory named by VNO_DATADIR doesn't exist!");

    const AnsiString iniName = homeDir + "datadir.ini";
    if (isFile(iniName)) {
        const AnsiString given = IniFile(iniName).ReadString("settings", "appdatadir", "");
        return chooseFromGiven(homeDir, given,
                               "The 'appdatadir' directory specified in datadir.ini doesn't exist!");
    }

    DataDirChoice c;
    c.gpgProgramDir = gpgProgramDirFor(homeDir);
    if (!IsInstalledHome(homeDir)) {
        c.ok = true;
        c.dataDir = homeDir;
        c.gpgHomeDir = GetShortPath(homeDir);
        return c;
    }

    AnsiString base = qgetenv("XDG_DATA_HOME");
    if (base.isEmpty() || !base.startsWith('/')) {
        const AnsiString home = qgetenv("HOME");
        base = home.startsWith('/') ? AddBackslash(home) + ".local/share" : AnsiString();
    }
    if (!base.isEmpty()) {
        base = AddBackslash(base);
        c.dataDir = base + "veltane/vno/";
        if (isDir(base + "veltane/vnr/"))
            c.vnrDataDir = base + "veltane/vnr/";
        else if (isFile(c.dataDir + "vnr.ini"))
            c.vnrDataDir = c.dataDir;
    } else {
        c.dataDir = homeDir;
        if (isFile(homeDir + "vnr.ini"))
            c.vnrDataDir = homeDir;
    }
    if (!makePrivatePath(c.dataDir)) {
        const int err = errno;
        c = DataDirChoice();
        errno = err;
        c.errorText = "I was unable to create the data directory '" + (base + "veltane/vno/")
            + "'.\nThe error reported was:\n\n" + GetLastErrorText();
        return c;
    }
    // The user's mail lives here: a directory made readable to others (by hand, or by an older
    // copy) is made private again.
    struct stat st;
    if (!base.isEmpty() && ::stat(c.dataDir.constData(), &st) == 0 && (st.st_mode & 077) != 0)
        ::chmod(c.dataDir.constData(), 0700);
    c.ok = true;
    c.gpgHomeDir = GetShortPath(c.dataDir);
    return c;
}

bool InitDataDirectories()
{
    DataDirChoice c = ChooseDataDirectories(AppDir());
    if (!c.ok) {
        g_dirs = DataDirChoice();
        ShowCaptionBox(nullptr, c.errorText, "ERROR", mtCustom, mbOK);
        return false;
    }
    g_dirs = c;
    if (!setEnv("GNUPGHOME", GPGHomeDir()))
        return false;
    if (!setEnv("LANGUAGE", "user@example.com"))
        return false;
    if (!setEnv("MIX3PATH", GetDataDir()))
        return false;
    return true;
}

void ResetDataDirectories()
{
    g_dirs = DataDirChoice();
}

QProcessEnvironment GPGEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!GPGHomeDir().isEmpty())
        env.insert(QStringLiteral("GNUPGHOME"), ToPath(GPGHomeDir()));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    return env;
}

bool DisableCoreDumps()
{
    const struct rlimit none = { 0, 0 };
    const bool noCore = ::setrlimit(RLIMIT_CORE, &none) == 0;
    const bool notDumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    return noCore && notDumpable;
}
