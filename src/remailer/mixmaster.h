#pragma once

// The program's one contact with the Mixmaster client library: the names of the remailer
// directories and files, the library's configuration file, the start-up binding and shutdown, and
// one thin wrapper per library entry point. Every other unit calls the wrappers, never the
// library itself.
//
// The library is linked into the program (platform/mixlib), so there is no library file to look
// for: the binding checks instead that the library answers and is recent enough.

#include "platform/mixlib/mixlib.h"
#include "platform/text/ansistring.h"

#include <QtGlobal>

class QWidget;

using MixBuffer = BUFFER;

// ---- Directories and file names ----------------------------------------------------------------
// Directories end with "/".

AnsiString MixHomeDir();        // where the program file lies (AppDir)
AnsiString MixDataDir();        // the data directory (GetDataDir), home of every remailer file
AnsiString MixCfgFile();        // mix.cfg
AnsiString MixConfigFile();     // mix.cfg (the view menu's name for it)
AnsiString MixIniFile();        // mix.ini, offered for viewing only
AnsiString MixErrLogFile();     // errlog, the library's error log
AnsiString MixPoolDir();        // pool/, where finished packets are left
AnsiString MixRandFile();       // mixrand.bin, the library's entropy file
AnsiString MixMlistFile();      // mlist.txt
AnsiString MixMlistBackupFile(); // mlist.txt.org, the downloaded statistics while pruned
AnsiString MixRlistFile();      // rlist.txt
AnsiString MixPubringFile();    // pubring.mix
AnsiString MixPubringUpdFile(); // pubring.upd
AnsiString MixPgpPubringFile(); // pubring.asc
AnsiString MixStarexFile();     // starex.txt
AnsiString MixAllPingersFile(); // allpingers.txt
AnsiString MixTlsFile();        // mix.tls
AnsiString MixType2ListFile();  // type2.list

// There is no mixlib.dll or libeay32.dll to test for: a caller that used to check that those
// files exist asks MixLibAvailable() instead.
bool MixLibAvailable();

// ---- Configuration file ------------------------------------------------------------------------

// The seven lines written to a missing mix.cfg (LF line ends).
AnsiString MixCfgText();
// Writes mix.cfg when it does not exist (an existing file is never touched); atomically. False,
// with error, when it could not be written (for example a missing data directory).
bool WriteMixCfg(AnsiString *error = nullptr);

// ---- Start-up and shutdown ---------------------------------------------------------------------

// The start-up binding. False means that the program must end; the reason has been shown.
bool LoadMixLib();
// Calls mix_exit when the binding got that far, and marks the library as released.
void UnloadMixLib();
bool MixLibLoaded();

// The oldest library version the program works with.
inline constexpr const char *kRequiredMixVersion = "3.0.2";
// Compares dotted version texts part by part as numbers ("3.0.10" > "3.0.2"; "3.0" == "3.0.0";
// the leading digits of a part count, "3.1-alpha2" is 3.1). <0, 0, >0.
int CompareMixVersions(const AnsiString &a, const AnsiString &b);

// ---- Library wrappers --------------------------------------------------------------------------

AnsiString MixlibVersion();
int MixlibInit(const AnsiString &dataDir);
void MixlibExit();
// type: 1 mail, 2 Usenet post. 0 = success.
int MixlibEncrypt(int type, MixBuffer *message, const AnsiString &chain, int copies,
                  MixBuffer *feedback);
int MixlibSend();
// The percentage of the library's entropy pool filled so far.
int MixlibRndMouse(quint32 msg, quint32 wparam, quint32 lparam);
int MixlibRndBytes(unsigned char *buffer, int count);
int MixlibRndNumber(int n);
// Buffers made here carry the sensitive flag, so the library wipes them when they are freed.
MixBuffer *MixlibBufNew();
void MixlibBufFree(MixBuffer *buffer);
void MixlibBufAppend(MixBuffer *buffer, const void *data, int length);

// A whole number from 0 to n - 1 from the strong random source; 0 when n <= 1.
int RandomIndex(int n);

// ---- Entry-point table -------------------------------------------------------------------------
// The wrappers call through this table; it holds the linked library's functions. Tests put in
// their own (a library that reports another version, counts mouse events, or lacks an entry).
struct MixlibEntryPoints
{
    const char *(*version)(void) = nullptr;
    int (*init)(const char *) = nullptr;
    void (*exit)(void) = nullptr;
    int (*encrypt)(int, BUFFER *, const char *, int, BUFFER *) = nullptr;
    int (*send)(void) = nullptr;
    int (*rndMouse)(uint32_t, uint32_t, uint32_t) = nullptr;
    int (*rndBytes)(unsigned char *, int) = nullptr;
    int (*rndNumber)(int) = nullptr;
    BUFFER *(*bufNew)(void) = nullptr;
    void (*bufFree)(BUFFER *) = nullptr;
    void (*bufAppend)(BUFFER *, const unsigned char *, int) = nullptr;
};

MixlibEntryPoints LinkedMixlibEntryPoints();
void SetMixlibEntryPoints(const MixlibEntryPoints &entries);
