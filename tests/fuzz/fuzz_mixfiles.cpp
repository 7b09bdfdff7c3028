// The program's readers of the downloaded remailer files: the broken-chain and same-operator
// sections of mlist.txt, the statistics start, the klen sizes and $remailer{} lookups of
// rlist.txt, and the names of pubring.mix. Every byte of these files comes from outside.

#include "remailer/mixfiles.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    StringList lines;
    lines.SetText(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));

    StringList pairs;
    ParseBrokenChains(lines, pairs);
    for (const AnsiString &p : pairs)
        if (p.contains('(') || p.contains(')'))
            __builtin_trap();

    const QList<StringList> groups = ParseRemailerGroups(lines);
    for (const StringList &g : groups)
        for (const AnsiString &n : g)
            if (n.isEmpty() || n.contains(' '))
                __builtin_trap();

    const int start = StatisticsStart(lines);
    if (start != -1 && (start < 2 || start > lines.Count() + 1))
        __builtin_trap();

    StringList names, middlemen;
    ParseRemailerNames(lines, names, false);
    ParseRemailerNames(lines, middlemen, true);
    if (middlemen.Count() > names.Count())
        __builtin_trap();

    for (int i = 0; i < lines.Count() && i < 200; ++i) {
        const int klen = KlenSize(lines[i]);
        if (klen < 0 || klen > kNoSizeLimit)
            __builtin_trap();
    }
    // Look every name up, and names cut from the input itself.
    for (int i = 0; i < names.Count() && i < 50; ++i) {
        const int at = FindRemailerLine(lines, names[i]);
        if (at < -1 || at >= lines.Count())
            __builtin_trap();
    }
    const AnsiString head = AnsiString(reinterpret_cast<const char *>(data), qsizetype(size < 16 ? size : 16));
    const int at = FindRemailerLine(lines, head);
    if (at >= 0 && !lines[at].contains("$remailer{\"" + head + "\"}"))
        __builtin_trap();
    return 0;
}
