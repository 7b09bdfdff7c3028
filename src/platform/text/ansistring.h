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

// File names: FromPath gives raw bytes as the file system holds them (UTF-8), and ToPath reads
// those back; bytes that are not the file system's encoding are read as cp1252.
QString ToPath(const AnsiString &path);
AnsiString FromPath(const QString &path);

// A file named in a message's text (an Attachment: field). The text is cp1252 and is read so
// first; a name that cp1252 cannot hold stands there as the file system's bytes of it, so those
// bytes read as UTF-8 name the file where no file has the cp1252 reading's name.
struct TextPath
{
    QString path;       // the file named (the cp1252 reading when neither reading exists)
    QString other;      // the UTF-8 reading, when a file has that name as well as path: the
                        // text then names two files, and neither may be taken for it
    bool utf8 = false;  // path is the UTF-8 reading, so the name's bytes are UTF-8
};
TextPath ResolveTextPath(const AnsiString &text);
// A file's name as text for a message: the cp1252 text of it, or where cp1252 cannot hold the
// name (false) its file system bytes, which ResolveTextPath reads back as the same file unless a
// file has the name those bytes spell in cp1252.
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
