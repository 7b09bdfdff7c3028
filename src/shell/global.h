#pragma once

// Program-wide paths, file names and the environment of child programs.
//
// The home directory is where the program file lies; the resource directory holds what is
// installed with it (defaults file, licence text, help pages): the home directory itself, or
// share/veltane/vno beside an installed program. The data directory holds everything the user
// owns. Directory values end with "/"; paths are bytes and their case is kept.

#include "platform/text/ansistring.h"
#include "platform/ui/windowlist.h"
#include "shell/version.h"

#include <QProcessEnvironment>
#include <QStringList>

// Titles (VNO_VERSION comes from the build's project version).
inline constexpr const char *APP_TITLE = "Veltane Orb";
// The program file's base name, from which the settings and old database names are made.
inline constexpr const char *PROGRAM_NAME = "vno";

// "Veltane Orb  " (two blanks) followed by the version.
AnsiString GetVersionText();

// The text that `--help` or `--version` among the arguments (argument 0 is the program) asks
// for; the program prints it and ends before anything else starts. Empty for any other
// command line.
AnsiString InfoOptionText(const QStringList &arguments);

// text with "/" appended when it is not empty and does not end with one.
AnsiString AddBackslash(const AnsiString &text);

// The home directory: the program file's directory, ending with "/".
AnsiString AppDir();
// Tests and tools may move the home directory (an empty text restores the real one).
void SetAppDir(const AnsiString &dir);

// Where the installed resources lie (ends with "/"): homeDir when it holds the defaults file,
// else <prefix>/share/veltane/vno/ for a program installed as <prefix>/bin/vno.
AnsiString ResourceDirFor(const AnsiString &homeDir);
AnsiString ResourceDir();   // ResourceDirFor(AppDir())

// Values chosen by InitDataDirectories (empty before, or after a failed choice).
AnsiString GetDataDir();
AnsiString GetVNRDataDir();
// gpg's program directory (where the gpg executable lies) and gpg's home (the data directory).
AnsiString GPGProgramDir();
AnsiString GPGHomeDir();

// File names, computed afresh at each call from the current values.
AnsiString GetIniFileName();            // data dir + "vno.ini"
AnsiString GetDefaultsFileName();       // resource dir + "vno.defs.txt"
AnsiString GetHelpFileName();           // resource dir + "help/vno.htm" (Expert mode help)
AnsiString GetWhistleHelpFileName();    // resource dir + "help/vnhelp.htm" (Whistle Blower help)
AnsiString GetOldDatabaseFileName();    // data dir + "vno.db"
AnsiString GetDatabaseFileName();       // data dir + "vn.db"
AnsiString DatabaseFileNameIn(const AnsiString &dataDir); // the database file of a data dir
AnsiString GetTempDatabaseFileName();   // the durable write's temporary of the database file
AnsiString GetLicenseFileName();        // resource dir + "copying.txt"
AnsiString GetIconFileName();           // resource dir + "icons/vno-256.png" (the program's icon)
AnsiString GetDataDirIniFileName();     // home dir + "datadir.ini"

// The outcome of the directory decision, without side effects on the program-wide values.
struct DataDirChoice
{
    bool ok = false;
    AnsiString dataDir;
    AnsiString vnrDataDir;
    AnsiString gpgProgramDir;
    AnsiString gpgHomeDir;
    AnsiString errorText;   // the box text when ok is false
};

// Decides the directories for a program whose home directory is homeDir:
//  1. VNO_DATADIR in the environment (an override for tests and side-by-side runs), else
//     `appdatadir` of section `settings` in homeDir/datadir.ini when that file exists (a
//     portable set-up, by choice): it must name an existing directory;
//  2. else $XDG_DATA_HOME/veltane/vno/ (default ~/.local/share/veltane/vno/), created with mode
//     0700 when missing, wherever the program lies; the sibling reader's data directory is
//     .../veltane/vnr/ when it exists, else the data directory when it holds vnr.ini.
DataDirChoice ChooseDataDirectories(const AnsiString &homeDir);

// Sets the variables that InitDataDirectories sets for child programs (GNUPGHOME, MIX3PATH) as
// the choice gives them, without a message; false when the choice failed or a variable could
// not be set. Called before any thread starts, it leaves InitDataDirectories nothing to change
// when it chooses the same (a variable that holds its value is not set again).
bool SetChildEnvironment(const DataDirChoice &c);

// The base directories of user data and configuration: $XDG_DATA_HOME or $XDG_CONFIG_HOME when
// absolute, else ~/.local/share/ or ~/.config/ (ending with "/"); empty when no home directory
// is known.
AnsiString UserDataBaseDir();
AnsiString UserConfigBaseDir();

// ---- files outside the data directory ----

// The per-user key file of the protected passwords when no Secret Service keeps the key:
// $XDG_CONFIG_HOME/veltane/vnsecret.key, outside the data directory (empty without a home).
AnsiString SecretKeyFileName();
// The user's desktop folder: what `xdg-user-dir DESKTOP` says, else Qt's reading of the same
// user-dirs.dirs (~/Desktop by default).
QString UserDesktopDir();
// $XDG_DATA_HOME/applications (~/.local/share/applications by default).
QString UserApplicationsDir();
// The names of the desktop shortcut and of the menu entry the setup wizard writes when asked.
inline constexpr const char *DESKTOP_SHORTCUT_NAME = "Veltane Orb.desktop";
inline constexpr const char *MENU_ENTRY_NAME = "vno.desktop";
// Every file the program may write outside its data directory, as full names: the key file of
// the stored passwords, the desktop shortcut and the menu entry.
QStringList FilesOutsideDataDir();

// Chooses the directories (ChooseDataDirectories on AppDir), keeps them, and sets GNUPGHOME
// and MIX3PATH for child programs. A failure shows the "ERROR" box and returns false; the
// start-up then ends.
bool InitDataDirectories();

// No core file and no debugger attach by another user's process: a crash would otherwise write
// the decrypted database image and messages to disk. True when both took effect.
bool DisableCoreDumps();

// Forgets the chosen directories (tests).
void ResetDataDirectories();

// What a gpg child gets on top of the process environment: GNUPGHOME, LC_ALL=C (so that gpg's
// status and error texts are the untranslated ones the program parses) and LANGUAGE, as
// "NAME=value" items. The process itself never sets them.
QList<QByteArray> GPGEnvironmentOverrides();
// The process environment with those items.
QProcessEnvironment GPGEnvironment();
