// The two files of the allpingers download: allpingers.txt (the index of statistics sources,
// read into the sources box and the file addresses) and mix.tls (the remailers' mail hosts).
// Both arrive from a web server and replace the files we have only when they parse whole.

#include "fuzzenv.h"
#include "remailer/mixfiles.h"
#include "remailer/statsdlgs.h"

using fuzzenv::check;

namespace {

bool hasLineEnd(const AnsiString &s)
{
    return s.contains('\r') || s.contains('\n');
}

// A page must fail once a line it cannot read is added (a substituted or damaged page).
void checkWholeness(const char *file, const StringList &lines)
{
    const bool whole = RemailerFileIsWhole(file, lines);
    // Line ends do not matter: the page read back from its own text gets the same verdict.
    StringList again;
    again.SetText(lines.Text());
    check(RemailerFileIsWhole(file, again) == whole);
    if (!whole)
        return;
    StringList damaged = lines;
    damaged.Add("<html><body>Not Found</body></html>");
    check(!RemailerFileIsWhole(file, damaged));
    // A comment changes nothing.
    StringList commented = lines;
    commented.Insert(0, "# comment");
    check(RemailerFileIsWhole(file, commented));
}

void checkIndex(const StringList &file)
{
    StringList index;
    PrepareAllPingersIndex(file, index);
    int sections = 0;
    for (const AnsiString &line : index) {
        check(!hasLineEnd(line));
        if (line.startsWith('['))
            ++sections;
        if (Trim(line).startsWith('['))
            continue;
        // "file=url": one of the four files, a trimmed address without a further "=".
        const qsizetype eq = line.indexOf('=');
        check(eq > 0);
        const AnsiString name = line.left(eq);
        check(name == "mlist.txt" || name == "rlist.txt" || name == "pubring.mix"
            || name == "pubring.asc");
        const AnsiString url = line.mid(eq + 1);
        check(url == Trim(url) && !url.contains('='));
    }
    StringList names;
    AllPingersSourceNames(index, names);
    check(names.Count() == sections);
    for (const AnsiString &n : names)
        check(n.size() <= 16 && !n.contains(']') && !hasLineEnd(n));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    StringList lines;
    lines.SetText(fuzzenv::bytes(data, size));
    checkIndex(lines);
    checkWholeness("allpingers.txt", lines);
    checkWholeness("mix.tls", lines);
    return 0;
}
