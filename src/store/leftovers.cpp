#include "leftovers.h"

#include "platform/eraser/eraserlib.h"
#include "platform/text/atomicfile.h"

#include <dirent.h>
#include <sys/stat.h>

namespace {

constexpr char kAsideSuffix[] = ".old";
constexpr char kEncryptionSuffix[] = ".new";
constexpr char kKeptSuffix[] = ".damaged";

bool present(const AnsiString &path)
{
    struct stat st;
    return ::lstat(path.constData(), &st) == 0;
}

// "" or digits: the numbers a kept file's name may end in.
bool keptNumber(const AnsiString &rest)
{
    for (const char c : rest)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

AnsiString TempDatabaseFileName(const AnsiString &dbFile)
{
    // A plain write replaces the file through the durable write, whose temporary this is; a
    // Secure Mode write puts gpg's output under the same name, so one name stands for both.
    return DurableTempNameOf(dbFile);
}

AnsiString AsideDatabaseFileName(const AnsiString &dbFile)
{
    return dbFile + kAsideSuffix;
}

bool IsTempDatabaseFileName(const AnsiString &fileName)
{
    return fileName.endsWith(kDurableTempSuffix);
}

AnsiString EncryptionTempName(const AnsiString &fileName)
{
    return IsTempDatabaseFileName(fileName) ? fileName + kEncryptionSuffix
                                            : TempDatabaseFileName(fileName);
}

AnsiString KeptDatabaseFileName(const AnsiString &dbFile, int n)
{
    return n == 0 ? dbFile + kKeptSuffix : dbFile + kKeptSuffix + AnsiString::number(n);
}

QList<BesideFile> FilesBesideDatabase(const AnsiString &dbFile)
{
    QList<BesideFile> found;
    if (dbFile.isEmpty())
        return found;
    const AnsiString tmp = TempDatabaseFileName(dbFile);
    const BesideFile fixed[] = {
        { tmp, BesideKind::Temporary },
        { AsideDatabaseFileName(dbFile), BesideKind::Aside },
        { DurableTempNameOf(tmp), BesideKind::PackTemporary },
        { EncryptionTempName(tmp), BesideKind::PackEncryption },
    };
    for (const BesideFile &f : fixed)
        if (present(f.path))
            found.append(f);

    // The eraser's names and the kept files are found among the directory's entries.
    const qsizetype slash = dbFile.lastIndexOf('/');
    const AnsiString dir = slash < 0 ? AnsiString(".") : dbFile.left(slash + 1);
    const AnsiString prefix = slash < 0 ? AnsiString() : dir;
    const AnsiString keptStem = dbFile.mid(slash + 1) + kKeptSuffix;
    QList<BesideFile> erased, kept;
    if (DIR *d = ::opendir(dir.constData())) {
        while (const struct dirent *e = ::readdir(d)) {
            const AnsiString name(e->d_name);
            if (eraserIsRenamedName(e->d_name))
                erased.append({ prefix + name, BesideKind::Erased });
            else if (name.startsWith(keptStem) && keptNumber(name.mid(keptStem.size())))
                kept.append({ prefix + name, BesideKind::Kept });
        }
        ::closedir(d);
    }
    return found + erased + kept;
}
