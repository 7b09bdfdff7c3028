// Opens any bytes as a database image, walks every directory and record, and then changes it
// a little: every damaged or hostile image must end in a numbered error, never in a crash, a
// hang or a huge allocation.

#include "platform/ui/messagebox.h"
#include "store/dbs.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

void walk(TDBmanager *manager, TDBindex *dir, int depth)
{
    for (int i = 0; i < dir->Count(); ++i) {
        manager->errorCode = 0;
        const AnsiString name = dir->Names(i);
        if (dir->IsIndex(i) && depth < DB_MAXLEVELS - 1) {
            TDBindex child(manager, dir, name);
            if (manager->errorCode == 0)
                walk(manager, &child, depth + 1);
        } else {
            TDBbuffer b;
            dir->ReadRecord(name, &b);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    MessageBoxSeam::install();
    return 0;
}

// The store wipes the names it releases through the shell's routine; this harness links the
// store engine alone, so it supplies a plain one.
void WipeString(AnsiString &text)
{
    std::memset(text.data(), 0, size_t(text.size()));
    text.truncate(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto *stream = new TMemoryStream;
    if (size)
        stream->Write(data, qint64(size));
    {
        TDB db(AnsiString(), stream);
        if (db.ErrorCode() == 0) {
            walk(db.GetManager(), db.GetIndex(0), 0);
            // Changes run over the damaged structures too: frees, rewrites, moves.
            StringList root;
            db.ReadStrings(AnsiString("settings"), root);
            db.WriteStrings(AnsiString("fuzz") + DB_SEPARATOR + "k", StringList { "x", "y" });
            TDBindex *top = db.GetIndex(0);
            if (top && top->Count() > 0) {
                const AnsiString first = top->Names(0);
                db.Move(first, AnsiString("moved"));
                db.Delete(AnsiString("moved"));
                db.Delete(first);
            }
            db.Save(AnsiString());
        }
    }
    // What the salvage of a damaged file reads: from the root down, no check of the blocks first.
    {
        TMemoryStream image;
        if (size)
            image.Write(data, qint64(size));
        TDBmanager manager(nullptr, AnsiString(), &image, TDBmanager::ReadOnlyImage {});
        if (manager.errorCode == 0) {
            TDBindex root(&manager, nullptr, AnsiString());
            if (manager.errorCode == 0)
                walk(&manager, &root, 0);
        }
    }
    MessageBoxSeam::clear();
    return 0;
}
