#pragma once

// Text in this program is 8-bit cp1252 bytes end to end (messages, headers, keys, record
// names, file contents). It becomes a QString only at a widget, through ToQString/FromQString.

#include <QByteArray>
#include <QString>

using AnsiString = QByteArray;

// cp1252 <-> Unicode. Bytes without a cp1252 character (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the
// control code points of the same value, as Windows does; characters cp1252 cannot hold become '?'.
QString ToQString(const AnsiString &text);
AnsiString FromQString(const QString &text);

// File names: FromPath gives raw bytes as the file system holds them (UTF-8). ToPath reads
// those and also a name as the user types it in a message (an Attachment: field, cp1252 like
// all text): bytes that are not the file system's encoding are read as cp1252.
QString ToPath(const AnsiString &path);
AnsiString FromPath(const QString &path);
// A file name as text for the editor (cp1252), which ToPath reads back as the same name; false
// when cp1252 cannot hold it (text then holds it with question marks).
bool PathAsText(const QString &path, AnsiString *text);

// Case mapping and comparison over cp1252 letters (not only ASCII).
char AnsiLowerChar(char c);
char AnsiUpperChar(char c);
AnsiString AnsiLowerCase(const AnsiString &s);
AnsiString AnsiUpperCase(const AnsiString &s);
int AnsiCompareText(const AnsiString &a, const AnsiString &b);   // <0, 0, >0; ignores case
bool AnsiSameText(const AnsiString &a, const AnsiString &b);
int AnsiCompareStr(const AnsiString &a, const AnsiString &b);    // byte order, case matters
// Position of needle in haystack ignoring case, or -1.
qsizetype AnsiPosText(const AnsiString &needle, const AnsiString &haystack, qsizetype from = 0);

// Trimming removes every byte up to and including the blank (0x00..0x20).
AnsiString Trim(const AnsiString &s);
AnsiString TrimLeft(const AnsiString &s);
AnsiString TrimRight(const AnsiString &s);

AnsiString IntToStr(long long value);
// Whole number in decimal (or 0x/$ hexadecimal), optional sign and surrounding blanks;
// the default for anything else, including overflow of int.
int StrToIntDef(const AnsiString &s, int def);
bool TryStrToInt(const AnsiString &s, int &out);
