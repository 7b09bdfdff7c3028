#include "global.h"

#include "platform/text/atomicfile.h"

#include "platform/process/childprocess.h"
#include "platform/text/inifile.h"
#include "platform/ui/messagebox.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcDirs, "vno.dirs", QtWarningMsg)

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

// Through Qt, which reads the environment on its own threads under the same lock. A variable
// that already holds the value is not set again: a thread reading the environment without
// Qt's lock (a library's getenv) never sees it change.
bool putEnv(const char *name, const AnsiString &value)
{
    if (qEnvironmentVariableIsSet(name) && qgetenv(name) == value)
        return true;
    return qputenv(name, value);
}

bool setEnv(const char *name, const AnsiString &value)
{
    if (putEnv(name, value))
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

AnsiString InfoOptionText(const QStringList &arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--version"))
            return GetVersionText() + "\n";
        if (arguments[i] == QLatin1String("--help") || arguments[i] == QLatin1String("-h"))
            return GetVersionText()
                + "\n"
                  "Sends e-mail and Usenet posts anonymously through the Mixmaster remailer "
                  "network\nand pseudonymously through nym servers, with PGP through GnuPG.\n"
                  "\n"
                  "Usage: vno [nowin]\n"
                  "  nowin      start without opening a compose window; a running copy of the\n"
                  "             program is asked to do the same\n"
                  "  --help     show this text and exit\n"
                  "  --version  show the version and exit\n"
                  "\n"
                  "Your data (settings, the database vn.db, remailer files, gpg's home) lives in\n"
                  "$XDG_DATA_HOME/veltane/vno/ (by default ~/.local/share/veltane/vno/), or in\n"
                  "the directory named by appdatadir in section [settings] of datadir.ini beside\n"
                  "the program. The environment variable VNO_DATADIR overrides both.\n";
    }
    return AnsiString();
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

AnsiString ResourceDirFor(const AnsiString &homeDir)
{
    // Beside the program (a build tree, a portable copy), else under share/ of the prefix the
    // program was installed into (bin/vno, share/veltane/vno/).
    const AnsiString home = AddBackslash(homeDir);
    if (isFile(home + "vno.defs.txt"))
        return home;
    const QString share = QDir::cleanPath(ToPath(home) + QStringLiteral("/../share/veltane/vno"));
    if (QFileInfo(share).isDir())
        return AddBackslash(FromPath(share));
    return home;
}

AnsiString ResourceDir()
{
    return ResourceDirFor(AppDir());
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
AnsiString GetDatabaseFileName() { return DatabaseFileNameIn(GetDataDir()); }
AnsiString DatabaseFileNameIn(const AnsiString &dataDir) { return GetShortPath(dataDir) + "vn.db"; }
AnsiString GetTempDatabaseFileName() { return DurableTempNameOf(GetDatabaseFileName()); }
AnsiString GetLicenseFileName() { return ResourceDir() + "copying.txt"; }
AnsiString GetIconFileName() { return ResourceDir() + "icons/vno-256.png"; }
AnsiString GetDataDirIniFileName() { return AppDir() + "datadir.ini"; }

namespace {

// $<variable> when it is absolute (a relative one is ignored, as the base directory rules
// say), else the home directory followed by fallback; empty when no home directory is known.
AnsiString xdgBaseDir(const char *variable, const char *fallback)
{
    const AnsiString base = qgetenv(variable);
    if (base.startsWith('/'))
        return AddBackslash(base);
    AnsiString home = qgetenv("HOME");
    if (!home.startsWith('/')) {
        const struct passwd *pw = ::getpwuid(::getuid());
        home = pw && pw->pw_dir ? AnsiString(pw->pw_dir) : AnsiString();
    }
    if (!home.startsWith('/') || home == "/")
        return AnsiString();
    return AddBackslash(home) + fallback;
}

} // namespace

AnsiString UserDataBaseDir()
{
    return xdgBaseDir("XDG_DATA_HOME", ".local/share/");
}

AnsiString UserConfigBaseDir()
{
    return xdgBaseDir("XDG_CONFIG_HOME", ".config/");
}

AnsiString SecretKeyFileName()
{
    const AnsiString base = UserConfigBaseDir();
    return base.isEmpty() ? AnsiString() : base + "veltane/vnsecret.key";
}

QString UserDesktopDir()
{
    // The desktop's own answer (it reads user-dirs.dirs, with its defaults and translations).
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("xdg-user-dir"));
    if (!tool.isEmpty()) {
        ChildProcess p;
        QByteArray out;
        p.SetProgram(QFile::encodeName(tool));
        p.SetArguments({ "DESKTOP" });
        p.SetStdout(&out);
        p.SetStdoutLimit(64 * 1024);
        p.SetTimeLimit(10000);
        if (p.Run() && p.ExitCode() == 0) {
            const QString answer = QFile::decodeName(out.trimmed());
            if (QDir::isAbsolutePath(answer) && !answer.contains(u'\n'))
                return QDir::cleanPath(answer);
        }
    }
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
}

QString UserApplicationsDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
}

QStringList FilesOutsideDataDir()
{
    QStringList files;
    if (!SecretKeyFileName().isEmpty())
        files << ToPath(SecretKeyFileName());
    const QString desktop = UserDesktopDir();
    if (!desktop.isEmpty())
        files << desktop + QLatin1Char('/') + QString::fromLatin1(DESKTOP_SHORTCUT_NAME);
    const QString applications = UserApplicationsDir();
    if (!applications.isEmpty())
        files << applications + QLatin1Char('/') + QString::fromLatin1(MENU_ENTRY_NAME);
    return files;
}

DataDirChoice ChooseDataDirectories(const AnsiString &homeDirIn)
{
    const AnsiString homeDir = AddBackslash(homeDirIn);

    const AnsiString overrideDir = qgetenv("VNO_DATADIR");
    if (!overrideDir.isEmpty())
        return chooseFromGiven(homeDir, overrideDir,
                               "The data directory named by VNO_DATADIR doesn't exist!");

    // A portable set-up, by choice only.
    const AnsiString iniName = homeDir + "datadir.ini";
    if (isFile(iniName)) {
        const AnsiString given = IniFile(iniName).ReadString("settings", "appdatadir", "");
        return chooseFromGiven(homeDir, given,
                               "The 'appdatadir' directory specified in datadir.ini doesn't exist!");
    }

    // Otherwise the user's data directory, wherever the program lies (a build tree included),
    // so that removing or replacing the program never removes the user's mail.
    DataDirChoice c;
    const AnsiString base = UserDataBaseDir();
    if (base.isEmpty()) {
        c.errorText = "I was unable to find your home directory, so I have no place for my "
                      "data.\nSet HOME or XDG_DATA_HOME, or name a directory in datadir.ini.";
        return c;
    }
    const AnsiString dataDir = base + "veltane/vno/";
    if (!makePrivatePath(dataDir)) {
        c.errorText = "I was unable to create the data directory '" + dataDir
            + "'.\nThe error reported was:\n\n" + GetLastErrorText();
        return c;
    }
    // The user's mail lives here: a directory made readable to others (by hand, or by an older
    // copy) is made private again.
    struct stat st;
    if (::stat(dataDir.constData(), &st) == 0 && (st.st_mode & 077) != 0)
        ::chmod(dataDir.constData(), 0700);
    c.ok = true;
    c.dataDir = dataDir;
    if (isDir(base + "veltane/vnr/"))
        c.vnrDataDir = base + "veltane/vnr/";
    else if (isFile(dataDir + "vnr.ini"))
        c.vnrDataDir = dataDir;
    c.gpgProgramDir = gpgProgramDirFor(homeDir);
    c.gpgHomeDir = GetShortPath(dataDir);
    return c;
}

bool SetChildEnvironment(const DataDirChoice &c)
{
    return c.ok && putEnv("GNUPGHOME", c.gpgHomeDir) && putEnv("MIX3PATH", c.dataDir);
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
    // Data of an earlier build that kept it beside the program stays where it is; say where.
    if (c.dataDir != AppDir() && isFile(AppDir() + "vn.db"))
        qCWarning(lcDirs, "%svn.db is not used: the data directory is %s (name the old one in "
                           "datadir.ini to keep using it)",
            AppDir().constData(), c.dataDir.constData());
    if (!setEnv("GNUPGHOME", GPGHomeDir()))
        return false;
    if (!setEnv("MIX3PATH", GetDataDir()))
        return false;
    return true;
}

void ResetDataDirectories()
{
    g_dirs = DataDirChoice();
}

QList<QByteArray> GPGEnvironmentOverrides()
{
    // LANGUAGE names gpg's translation file that is installed with the program; it is set for
    // gpg alone, never for the other programs we start (terminals, browsers, file managers).
    QList<QByteArray> envs { "LC_ALL=C", "LANGUAGE=user@example.com" };
    if (!GPGHomeDir().isEmpty())
        envs << "GNUPGHOME=" + GPGHomeDir();
    return envs;
}

QProcessEnvironment GPGEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QByteArray &item : GPGEnvironmentOverrides()) {
        const qsizetype eq = item.indexOf('=');
        env.insert(QString::fromLatin1(item.left(eq)), QFile::decodeName(item.mid(eq + 1)));
    }
    return env;
}

bool DisableCoreDumps()
{
    const struct rlimit none = { 0, 0 };
    const bool noCore = ::setrlimit(RLIMIT_CORE, &none) == 0;
    const bool notDumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    return noCore && notDumpable;
}
