#pragma once

// What the PGP units need of the rest of the program, in one place: the gpg program and home
// directories, the settings file, the database settings groups, the secure eraser, the status
// line of the owner window and the message-processing wait. The shell sets these at start-up;
// tests set them to a temporary home and settings file.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <functional>

class QWidget;

// The gpg home directory (the data directory); ends with "/". Empty until set.
void GPGSetHomeDir(const AnsiString &dir);
// The gpg program; empty means "gpg" found on PATH, else /usr/bin/gpg.
void GPGSetProgramPath(const AnsiString &path);
// The settings file (section `gpg` overrides, `advanced`, `settings`).
void GPGSetIniFileName(const AnsiString &path);
AnsiString GPGIniFileName();

// name=value items of a database settings group (`pgp`).
using GPGSettingsReader = std::function<StringList(const AnsiString &group)>;
void GPGSetSettingsReader(GPGSettingsReader reader);
StringList GPGSettingGroup(const AnsiString &group);

// Secure, synchronous erasure of a file; the default overwrites with zeros, syncs and unlinks.
using GPGEraseFunction = std::function<bool(const AnsiString &path)>;
void GPGSetEraseFile(GPGEraseFunction erase);
bool GPGEraseFile(const AnsiString &path);

// A progress text for the owner's status line (WM_STATUSTEXT).
using GPGStatusTextSink = std::function<void(QWidget *owner, const AnsiString &text)>;
void GPGSetStatusTextSink(GPGStatusTextSink sink);
void GPGSendStatusText(QWidget *owner, const AnsiString &text);

// Waits while processing window messages. Tests may replace it to skip the pauses.
void GPGSetDelayFunction(std::function<void(int ms)> delay);
void GPGDelay(int ms);

// Overwrites a secret text with zeros and empties it. Bytes shared with another copy are left
// to that copy's holder.
void GPGWipeString(AnsiString &s);
void GPGWipeBytes(QByteArray &b);

// Longest a single gpg run may take before it is killed (milliseconds).
void GPGSetTimeLimit(int ms);
int GPGTimeLimit();

// The active form (owner of boxes when the caller names none).
QWidget *GPGActiveForm();
