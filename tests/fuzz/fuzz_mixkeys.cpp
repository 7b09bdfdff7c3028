// The remailer data readers (pubring.mix, mlist.txt, starex.txt), the random choice over what
// they read, and the message-to-payload step: outside input that must never crash the library.

#include "platform/mixlib/mixinternal.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace mixlib;
    const std::string text(reinterpret_cast<const char *>(data), size);
    static const long day = *ParseDate("2026-02-05"); // the corpus keys are valid then
    Directory dir;
    PubringKeys reading = ReadPubring(text, day);
    // A name left out is said once, with why, and never beside a usable key of it.
    for (const auto &l : reading.leftOut) {
        if (l.name.empty() || l.Text().empty() || reading.LeftOut(l.name) != &l)
            __builtin_trap();
        for (const auto &k : reading.keys)
            if (Lower(k.name) == Lower(l.name))
                __builtin_trap();
    }
    dir.keys = std::move(reading.keys);
    dir.mlist = ParseMlist(text);
    dir.starex = ParseStarex(text.substr(0, 64));
    for (const auto &k : dir.keys) {
        if (k.name.empty() || k.address.find('@') == std::string::npos || k.keyid.size() != 32)
            __builtin_trap();
        if (k.key.modulusLen * 8 != k.key.bits)
            __builtin_trap();
    }
    for (const auto &s : dir.mlist.stats)
        if (s.reliability < 0 || s.reliability > 10000 || s.latency < 0)
            __builtin_trap();
    for (const char *pattern : {"*,*,*", "*"}) {
        std::vector<std::string> chain;
        std::string error;
        if (SplitChain(pattern, chain, error))
            FillChain(dir, chain, size % 2 == 1, error);
    }
    std::vector<std::string> chain;
    std::string error;
    SplitChain(text.substr(0, 200), chain, error);
    // The plan of the packets over what was read, on a named route.
    if (dir.keys.size() >= 2) {
        size_t chunks = 0;
        if (PlanPackets(dir, size % 2 == 1 ? 2 : 1, text, dir.keys[0].name + "," + dir.keys[1].name,
                        static_cast<int>(size % 3), chunks, error) &&
            chunks != 1)
            __builtin_trap(); // a named route carries one packet or none
    }
    // Message text reaches the payload builder too (replies quote received mail).
    Payload payload;
    if (BuildPayload(text, size % 2 == 1 ? 2 : 1, payload, error)) {
        // A field holds its line alone: at most 80 bytes, no line end.
        for (const auto &f : payload.destinations)
            if (f.size() > 80 || f.find('\n') != std::string::npos)
                __builtin_trap();
        for (const auto &f : payload.headers)
            if (f.size() > 80 || f.find('\n') != std::string::npos)
                __builtin_trap();
        EncodePayload(payload, size % 3 == 0);
    }
    return 0;
}
