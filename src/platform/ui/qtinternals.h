#pragma once

// A few jobs reach into the toolkit's private internals (its text store, its list of modal
// windows). Their layout may change with any release, so they are used only when the toolkit
// that runs is the very one the program was built against; otherwise each job takes its plain
// way through the public interface.

#include <QtGlobal>

#include <cstring>

namespace qtinternals {

// Tests make the program take the plain ways.
inline bool &forcedOff()
{
    static bool off = false;
    return off;
}

inline bool Usable()
{
    static const bool same = std::strcmp(qVersion(), QT_VERSION_STR) == 0;
    return same && !forcedOff();
}

inline void ForceOff(bool off)
{
    forcedOff() = off;
}

} // namespace qtinternals
