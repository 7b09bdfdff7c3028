#pragma once

// Readers of the remailer data files in the data directory: the statistics (mlist.txt), the
// capability list (rlist.txt) and the remailers' keyring (pubring.mix); and the operator-group
// pruning of mlist.txt around an encryption. The files come from outside: every reader accepts
// any text, picks out only the lines it knows, and refuses a file of more than
// kMaxRemailerFileSize bytes.
// Every call reads its file afresh, but pubring.mix: what was parsed of it is kept while the file
// stays as it was.

#include "platform/mixlib/mixlib.h"
#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QList>
#include <QPair>

class QWidget;

// The packet library's limit: a file refused here is refused there too.
inline constexpr qint64 kMaxRemailerFileSize = MIX_MAX_FILE_SIZE;
// The size a remailer without a "klen" limit accepts; also the ceiling of every klen size.
inline constexpr int kNoSizeLimit = 100000000;

// The remailers of pubring.mix the packet library has a usable key for, by its own reading of
// the file (the chain check's reading, so that no name is offered that a chain may not hold),
// each name once, in file order. True also when the file is missing (the list then stays empty);
// false after a read error, which is shown with the owner as the box's owner.
bool LoadRemailerNames(QWidget *owner, StringList &list);
// Those of them whose capability flags hold "M".
bool LoadMiddlemen(QWidget *owner, StringList &list);
// Both for a chain check, each list sorted (its IndexOf a binary search, without regard to case
// as ever). False after a read error, shown as LoadRemailerNames shows it.
bool LoadChainRemailers(QWidget *owner, StringList &names, StringList &middlemen);
// Why pubring.mix names a remailer the packets can't be made for, as the end of a sentence ("its
// key expired on 2026-03-01"); "" when it has a usable key or the file doesn't name it.
AnsiString RemailerLeftOutReason(const AnsiString &name);
// Whether the packets can be made at all: Usable when some remailer of mlist.txt has a usable key
// in pubring.mix (a remailer without statistics is never chosen), or when either file is absent
// (the send's own file check speaks of that); Expired when none has one and a key was left out
// because it expired; Missing when none has one otherwise.
enum class RemailerKeys { Usable, Expired, Missing };
RemailerKeys RemailerKeysState();
// The remailers a pubring.mix text names without a usable key today, each with why, in file
// order (for the report of a download).
QList<QPair<AnsiString, AnsiString>> LeftOutRemailers(const AnsiString &pubringText);
// Reduces names to the remailers that are not middlemen and have a line in rlist.txt; sizes
// receives, item for item, the largest message each accepts in bytes (kNoSizeLimit without a
// limit). With rlist.txt missing, names stay as they are, sizes is filled with kNoSizeLimit and
// the result is true; false after a read error of rlist.txt.
bool LoadRemailerMaxSizes(QWidget *owner, StringList &names, QList<int> &sizes);
// Every remailer line of pubring.mix unchanged; nothing when the file is missing.
void LoadPubringLines(StringList &list);
// "a,b" for each pair of the broken type-II chain section of mlist.txt; true when any.
bool LoadBrokenChains(StringList &list);
// True when the chain's last remailer is a hybrid exit by rlist.txt (or rlist.txt is missing).
bool IsHybridExit(const AnsiString &chain);

// Rewrites mlist.txt so that of every same-operator group only one random member stays in the
// statistics; the downloaded text is kept as mlist.txt.org. True when the file was rewritten.
bool PruneRemailerGroups();
// Puts the downloaded statistics back after a pruning.
void RestoreMlist();
// At start-up: undoes a pruning that an interrupted encryption left in place; removes a stale
// backup when mlist.txt was replaced since. True when mlist.txt was restored.
bool RecoverMlist();

// ---- The parsers behind the readers (whole files as line lists) --------------------------------

void ParseRemailerNames(const StringList &pubring, StringList &list, bool middlemenOnly);
// Size in bytes from an rlist.txt line: the digits right after the first "klen", times 1000,
// at most kNoSizeLimit; kNoSizeLimit without "klen" or without digits after it.
int KlenSize(const AnsiString &line);
// Index of the rlist.txt line for a remailer ($remailer{"name"}, exact and case-sensitive), or -1.
int FindRemailerLine(const StringList &rlist, const AnsiString &name);
void ParseBrokenChains(const StringList &mlist, StringList &pairs);
// The groups of the same-operator section(s), each group a list of names.
QList<StringList> ParseRemailerGroups(const StringList &mlist);
// Index of the first statistics line (two below "last update:"), or -1.
int StatisticsStart(const StringList &mlist);

// True when a downloaded remailer file parses whole: every key block complete and matching its
// key ID (pubring.mix), every armour block complete with its checksum (pubring.asc), every table
// and entry line well formed, no NUL byte anywhere, and at least one remailer (or pinger
// source). file is the page's
// name: mlist.txt, rlist.txt, pubring.mix, pubring.asc, allpingers.txt or mix.tls. A page that
// was cut short or substituted must never take the place of a good file.
bool RemailerFileIsWhole(const AnsiString &file, const StringList &lines);
