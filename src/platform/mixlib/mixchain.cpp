// Random choice of remailers for the "*" positions of a chain.

#include "platform/mixlib/mixinternal.h"

#include <algorithm>
#include <cctype>

namespace mixlib {

namespace {

// Tells whether k may stand at pos, given the names already in the chain. It applies to random
// picks; names written out by the user do not pass through here.
bool Eligible(const Directory &dir, const KeyInfo &k, size_t pos, const std::vector<std::string> &chain, bool post)
{
    const bool isExit = pos + 1 == chain.size();
    const Stats *s = dir.FindStats(k.name);
    if (!s) // never picked without statistics
        return false;
    if (dir.starex.count(Lower(k.name)))
        return false;
    // The exit is held to its own reliability threshold.
    if (s->reliability < (isExit ? dir.params.relFinal : dir.params.minRel))
        return false;
    if (s->latency < dir.params.minLat || s->latency > dir.params.maxLat)
        return false;
    // The last hop must deliver, so middlemen are out, and for a post also remailers that do not
    // take posts.
    if (isExit && (k.middleman() || (post && !k.posts())))
        return false;
    // A pair (a, b) is a link from a to b that does not work, with "*" for any remailer. The
    // sending side does not matter at the exit, nor the receiving side at the entry, as no
    // remailer link exists there.
    for (const auto &[a, b] : dir.mlist.broken) {
        if (a == k.name && b == "*" && !isExit)
            return false;
        if (b == k.name && a == "*" && pos > 0)
            return false;
        if (a == k.name && !isExit && chain[pos + 1] == b)
            return false;
        if (b == k.name && pos > 0 && chain[pos - 1] == a)
            return false;
    }
    const size_t d = static_cast<size_t>(std::max(0, dir.params.distance));
    // With distance 2 and pos 3, positions 1 to 5 must not hold the same name. The test pos > d
    // keeps the unsigned subtraction from wrapping.
    for (size_t j = pos > d ? pos - d : 0; j <= pos + d && j < chain.size(); ++j)
        if (j != pos && chain[j] == k.name)
            return false;
    return true;
}

// Replaces chain[pos] with a uniformly drawn eligible remailer; on failure the chain stays
// unchanged and error is set.
bool Pick(const Directory &dir, std::vector<std::string> &chain, size_t pos, bool post, std::string &error)
{
    std::vector<const KeyInfo *> candidates;
    for (const auto &k : dir.keys)
        if (Eligible(dir, k, pos, chain, post))
            candidates.push_back(&k);
    if (candidates.empty()) {
        // Without a single remailer that has both a key and statistics the position is not
        // the trouble: the keys are.
        const bool anyKnown = std::any_of(dir.keys.begin(), dir.keys.end(),
                                          [&dir](const KeyInfo &k) { return dir.FindStats(k.name) != nullptr; });
        if (!anyKnown) {
            error = "No remailer has a usable key: the remailer keys have expired or are missing. "
                    "An update of the remailer statistics and keys brings new ones.";
            return false;
        }
        error = pos + 1 == chain.size()
                    ? std::string("No remailer qualifies as the random exit of the chain.")
                    : "No remailer qualifies for random position " + std::to_string(pos + 1) + " of the chain.";
        return false;
    }
    chain[pos] = candidates[RandomNumber(static_cast<int>(candidates.size()))]->name;
    return true;
}

} // namespace

// "a, b,*" gives a, b and "*". An empty item is an error, so an empty chain or a trailing comma
// fails; out may then hold the names read so far.
bool SplitChain(const std::string &chain, std::vector<std::string> &out, std::string &error)
{
    out.clear();
    size_t start = 0;
    for (;;) {
        const size_t comma = chain.find(',', start);
        const std::string item = Trim(chain.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (item.empty() || item.find_first_of(" \t\r\n") != std::string::npos) {
            error = "Invalid remailer chain: " + chain;
            return false;
        }
        out.push_back(item);
        // Tested after the push, so exactly kMaxChainNames names still pass.
        if (out.size() > static_cast<size_t>(kMaxChainNames)) {
            error = "Chain too long: at most 20 remailers.";
            return false;
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return true;
}

// Fills only a "*" in last place; an empty chain or a named exit succeeds untouched.
bool PickExit(const Directory &dir, std::vector<std::string> &chain, bool post, std::string &error)
{
    if (chain.empty() || chain.back() != "*")
        return true;
    return Pick(dir, chain, chain.size() - 1, post, error);
}

bool FillChain(const Directory &dir, std::vector<std::string> &chain, bool post, std::string &error)
{
    // For "*,mid,*" this settles the last place, and the loop below then picks the first one with
    // "mid" as its next hop.
    if (!PickExit(dir, chain, post, error))
        return false;
    // From the exit back towards the entry, so each pick sees the hop it leads to.
    for (size_t i = chain.size(); i-- > 0;)
        if (chain[i] == "*" && !Pick(dir, chain, i, post, error))
            return false;
    return true;
}

} // namespace mixlib
