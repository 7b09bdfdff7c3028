#pragma once

// Program-wide paths, file names and the environment of child programs.
//
// The home directory is where the program file lies; the resource directory holds what is
// installed with it (defaults file, licence text, help pages): the home directory itself, or
// share/veltane/vno beside an installed program. The data directory holds everything the user
// owns. Directory values end with "/"; paths are bytes and their case is kept.

#include "platform/text/ansistring.h"
#include "platform/ui/windowlist.h"

#include <QProcessEnvironment>

// Version and titles.
inline constexpr const char *VNO_VERSION = "1.0.7";
inline constexpr const char *APP_TITLE = "Veltane Orb";
// The program file's base name, from which the settings and old database names are made.
inline constexpr const char *PROGRAM_NAME = "vno";

// "Veltane Orb  " (two blanks) followed by the version.
AnsiString GetVersionText();

// text with "/" appended when it is not empty and does not end with one.
AnsiString AddBackslash(const AnsiString &text);

// The home directory: the program file's directory, ending with "/".
AnsiString AppDir();
// Tests and tools may move the home directory (an empty text restores the real one).
void SetAppDir(const AnsiString &dir);

// Where the installed resources lie (ends with "/").
AnsiString ResourceDir();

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
AnsiString GetTempDatabaseFileName();   // database file name + ".tmp"
AnsiString GetLicenseFileName();        // resource dir + "copying.txt"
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
//     `appdatadir` of section `settings` in homeDir/datadir.ini when that file exists: it must
//     name an existing directory;
//  2. else homeDir itself when the program is not installed under /usr/ or /opt/ (portable);
//  3. else $XDG_DATA_HOME/veltane/vno/ (default ~/.local/share/veltane/vno/), created with
//     mode 0700 when missing; the sibling reader's data directory is .../veltane/vnr/ when it
//     exists, else the data directory when it holds vnr.ini.
DataDirChoice ChooseDataDirectories(const AnsiString &homeDir);

// True when a program in homeDir counts as installed (under /usr/ or /opt/).
bool IsInstalledHome(const AnsiString &homeDir);

// Chooses the directories (ChooseDataDirectories on AppDir), keeps them, and sets GNUPGHOME,
// LANGUAGE and MIX3PATH for child programs. A failure shows the "ERROR" box and returns false;
// the start-up goes on.
bool InitDataDirectories();

// No core file and no debugger attach by another user's process: a crash would otherwise write
// the decrypted database image and messages to disk. True when both took effect.
bool DisableCoreDumps();

// Forgets the chosen directories (tests).
void ResetDataDirectories();

// The environment for a gpg child: the process environment with GNUPGHOME set and LC_ALL=C,
// so that gpg's status and error texts are the untranslated ones the program parses.
QProcessEnvironment GPGEnvironment();
