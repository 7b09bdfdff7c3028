#pragma once

// Every name a write of the database, the pack and the eraser make beside the database file, in
// one list: what a crash leaves under any of them, the next start knows. Each name is made here
// (or, for the durable write's temporary and the eraser's renamed files, by the maker that this
// list takes it from), and nowhere else.

#include "platform/text/ansistring.h"

#include <QList>

enum class BesideKind {
    // <db>.tmp: where a new database file is written before it takes the file's place (the
    // durable write's temporary of a plain write, gpg's output in Secure Mode), and the packed
    // database's own file. A finished one stands in for a missing or damaged database file.
    Temporary,
    // <db>.old: the replaced database file waiting for its erasure, so that the database file is
    // never missing. A finished one stands in for a missing or damaged database file too.
    Aside,
    // <db>.tmp.tmp: the durable write's temporary of the packed database (a plain pack).
    PackTemporary,
    // <db>.tmp.new: gpg's output for the packed database (a pack in Secure Mode).
    PackEncryption,
    // A name the eraser gave a file it had overwritten, on its way out.
    Erased,
    // <db>.damaged, <db>.damaged1, ...: a damaged database kept for the user, never erased.
    Kept,
};

struct BesideFile {
    AnsiString path;
    BesideKind kind;
};

// Where a new database file is written before it takes the database file's place.
AnsiString TempDatabaseFileName(const AnsiString &dbFile);
// Where the replaced database file waits for its erasure, so vn.db itself is never missing.
AnsiString AsideDatabaseFileName(const AnsiString &dbFile);
// True for a database file that is itself a temporary one (the packed database's file).
bool IsTempDatabaseFileName(const AnsiString &fileName);
// Where gpg writes the encryption of the database file fileName: its temporary, or beside the
// packed database's file (which keeps what it has until the encryption is whole).
AnsiString EncryptionTempName(const AnsiString &fileName);
// The n-th name a damaged database file is kept under: <db>.damaged, then <db>.damaged<n>.
AnsiString KeptDatabaseFileName(const AnsiString &dbFile, int n);

// Every name of the list that is there now beside dbFile (as a file, a link or anything else),
// the eraser's and the kept ones included, in the order above.
QList<BesideFile> FilesBesideDatabase(const AnsiString &dbFile);
