// The statistics pages as downloaded: rlist.txt (capabilities and statistics), mlist.txt and
// pubring.mix through the checks that decide whether a page may replace the file we have, the
// middleman marking of an accepted pubring.mix, and the capabilities dialog's reading of all
// three. Every byte comes from a web server.

#include "fuzzenv.h"
#include "remailer/capsdlgs.h"
#include "remailer/mixfiles.h"
#include "remailer/statsdlgs.h"
#include "shell/utility.h"

using fuzzenv::check;

namespace {

bool hasLineEnd(const AnsiString &s)
{
    return s.contains('\r') || s.contains('\n');
}

// The name of an rlist.txt entry line: between $remailer{" and the next "}.
AnsiString entryName(const AnsiString &line)
{
    const qsizetype at = line.indexOf("$remailer{\"");
    if (at < 0)
        return AnsiString();
    const qsizetype start = at + 11;
    const qsizetype end = line.indexOf("\"}", start);
    return end < 0 ? AnsiString() : line.mid(start, end - start);
}

void checkRlist(const StringList &lines)
{
    if (!RemailerFileIsWhole("rlist.txt", lines))
        return;
    // Every entry of a whole page is found again by its name, with a size in bounds.
    for (const AnsiString &l : lines) {
        if (!l.contains("$remailer{"))
            continue;
        const AnsiString name = entryName(l);
        const int at = FindRemailerLine(lines, name);
        check(at >= 0 && lines[at].contains("$remailer{\"" + name + "\"}"));
        const int klen = KlenSize(lines[at]);
        check(klen >= 0 && klen <= kNoSizeLimit);
    }
}

void checkPubring(const StringList &lines)
{
    const bool whole = RemailerFileIsWhole("pubring.mix", lines);
    StringList names;
    ParseRemailerNames(lines, names, false);
    for (const AnsiString &n : names)
        check(!n.isEmpty() && !n.contains(' ') && !hasLineEnd(n));
    if (!whole)
        return;
    // A page cut inside its last key block never passes.
    int lastBegin = -1;
    for (int i = 0; i < lines.Count(); ++i)
        if (Trim(lines[i]) == "-----Begin Mix Key-----")
            lastBegin = i;
    if (lastBegin >= 0) {
        int end = lastBegin + 1;
        while (end < lines.Count() && Trim(lines[end]) != "-----End Mix Key-----")
            ++end;
        check(end < lines.Count());
        StringList cut;
        for (int i = 0; i < end; ++i)
            cut.Add(lines[i]);
        check(!RemailerFileIsWhole("pubring.mix", cut));
    }

    // Marking every remailer a middleman changes only capability fields, and only once.
    StringList marked = lines;
    MarkMiddlemen(marked, names);
    check(marked.Count() == lines.Count());
    for (int i = 0; i < lines.Count(); ++i) {
        if (marked[i] == lines[i])
            continue;
        check(marked[i].size() == lines[i].size() + 1);
        check(GetField(4, marked[i], ' ', "").contains('M'));
        check(!GetField(4, lines[i], ' ', "").contains('M'));
        for (int f = 0; f < 4; ++f)
            check(GetField(f, marked[i], ' ', "") == GetField(f, lines[i], ' ', ""));
    }
    StringList again = marked;
    MarkMiddlemen(again, names);
    check(again == marked);
}

void checkCaps(const StringList &lines)
{
    TCapsData caps;
    caps.Parse(lines, lines, lines);
    for (const AnsiString &item : TCapsData::Items(true)) {
        const TCapsView view = caps.View(item);
        for (const TCapsRow &row : view.rows)
            for (const AnsiString &col : row.cols)
                check(!hasLineEnd(col));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    StringList lines;
    lines.SetText(fuzzenv::bytes(data, size));
    RemailerFileIsWhole("mlist.txt", lines);
    checkRlist(lines);
    checkPubring(lines);
    checkCaps(lines);
    return 0;
}
